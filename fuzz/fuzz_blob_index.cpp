// Fuzzes the BLOB index file and the values it points at.
//
// Input: one flags byte (bits 0-1 the table's BLOB compression level, bit 2
// an encrypted table, bits 3-4 the table format: 2.2, 2.15 or 1.242), a
// 16-bit little-endian length n (at most 4096), n bytes of BLOB data file,
// and the rest as the BLOB index file. The table around them has four
// records and three BLOB fields. The table is opened, every value read, a
// value written and read back, and the table closed and opened again.
//
// A damaged input must end in a bidlark::Exception, never a crash or an
// allocation driven by its counts. A table that opened must save an index
// that opens again, and a value written must read back as written.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "codec/Exception.h"
#include "engine/blob/BLOBStore.h"
#include "engine/blob/BlobStream.h"
#include "engine/DataManager.h"
#include "engine/support/LittleEndian.h"
#include "engine/host/PlainDatabaseAccess.h"
#include "files/MemoryPlainFileSystem.h"

namespace {

using namespace bidlark;
using namespace bidlark::engine;

constexpr const char* kPassword = "fuzz-pass";
constexpr double kVersions[] = {2.2, 2.15, 1.242, 2.2};

std::vector<TaaFieldDef> Fields() {
  return {{"ID", ftAutoInc, 0, false},
          {"Title", ftString, 12, false},
          {"Body", ftMemo, 0, false},
          {"Picture", ftGraphic, 0, false},
          {"Data", ftBlob, 0, false}};
}

std::vector<std::uint8_t> FileBytes(files::TAbstractPlainFileSystem& fs, const std::string& name) {
  files::TAbstractFile* f = fs.GetOpenFile(name);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(f->GetSize()));
  f->SetPosition(0);
  if (!bytes.empty()) f->ReadBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  return bytes;
}

void PutFile(files::TAbstractPlainFileSystem& fs, const std::string& name,
             const std::vector<std::uint8_t>& bytes) {
  files::TAbstractFile* f = fs.OpenFile(name, true, false, false);
  if (!bytes.empty()) f->WriteBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  fs.CloseFile(f);
}

// The .dat and .idx files of the table for one flags value, made once.
struct TTemplate {
  std::vector<std::uint8_t> Dat, Idx;
};

const TTemplate& TemplateFor(std::uint8_t flags) {
  static std::map<std::uint8_t, TTemplate> templates;
  auto it = templates.find(flags);
  if (it != templates.end()) return it->second;
  files::TMemoryPlainFileSystem fs("fuzz");
  TaaPlainDatabaseAccess db(&fs, files::fsmInMemory);
  TTemplate t;
  {
    TDareDataManager dm("Notes", &db);
    dm.SetNewTableOptions(flags & 3, (flags & 4) != 0);
    dm.SetTablePassword(kPassword);
    dm.CreateTable(Fields(), {});
    if (dm.OpenTable() != otrSuccess) std::abort();
    for (int i = 0; i < 4; ++i) {
      std::vector<std::uint8_t> record(static_cast<std::size_t>(dm.GetRecordBufferSize()), 0);
      std::memcpy(record.data(), "title", 5);
      dm.aaAddBLOBRecord();
      (void)dm.aaAddRecord(record.data(), 0);
    }
    dm.CloseTable();
    t.Dat = FileBytes(fs, "Notes.dat");
    t.Idx = FileBytes(fs, "Notes.idx");
  }
  le::StoreF64(t.Dat.data() + 40, kVersions[(flags >> 3) & 3]);
  return templates.emplace(flags, std::move(t)).first->second;
}

// Reads every value; the names of the BLOB fields are 1, 2, 3.
void ReadEveryValue(TDareDataManager& dm) {
  for (std::int32_t row = 0; row < dm.BLOBRowCount(); ++row) {
    for (std::int32_t field = 1; field <= 3; ++field) {
      TaaMemoryBlobStream value;
      try {
        dm.aaReadBLOBValue(&value, field, row);
      } catch (const bidlark::Exception&) {
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t flags = data[0] & 0x1F;
  const std::size_t bdfSize = std::min<std::size_t>(data[1] | (data[2] << 8), 4096);
  if (size < 3 + bdfSize) return 0;
  const std::vector<std::uint8_t> bdf(data + 3, data + 3 + bdfSize);
  const std::vector<std::uint8_t> bif(data + 3 + bdfSize, data + size);
  TEST_SetMinPasswordTestTime(std::chrono::milliseconds(0));
  const TTemplate& t = TemplateFor(flags);

  files::TMemoryPlainFileSystem fs("fuzz");
  TaaPlainDatabaseAccess db(&fs, files::fsmInMemory);
  PutFile(fs, "Notes.dat", t.Dat);
  PutFile(fs, "Notes.idx", t.Idx);
  PutFile(fs, "Notes.bif", bif);
  PutFile(fs, "Notes.bdf", bdf);

  TDareDataManager dm("Notes", &db);
  dm.SetTablePassword(kPassword);
  try {
    if (dm.OpenTable() != otrSuccess) return 0;
  } catch (const bidlark::Exception&) {
    return 0;
  }
  ReadEveryValue(dm);

  // A value written over whatever the free runs and the end of the data
  // file give must read back as written.
  std::vector<std::uint8_t> written(700);
  for (std::size_t i = 0; i < written.size(); ++i) written[i] = static_cast<std::uint8_t>(i * 31 + (i >> 4));
  TaaMemoryBlobStream in(written);
  bool stored = false;
  try {
    dm.aaWriteBLOBValue(&in, 1, 0);
    stored = true;
  } catch (const bidlark::Exception&) {
  }
  if (stored && dm.BLOBRowCount() > 0) {
    TaaMemoryBlobStream out;
    dm.aaReadBLOBValue(&out, 1, 0);  // must not fail
    if (out.Bytes() != written) std::abort();
  }
  ReadEveryValue(dm);
  dm.CloseTable();

  // What this engine saved opens again.
  if (dm.OpenTable() != otrSuccess) std::abort();
  if (stored && dm.BLOBRowCount() > 0) {
    TaaMemoryBlobStream out;
    dm.aaReadBLOBValue(&out, 1, 0);
    if (out.Bytes() != written) std::abort();
  }
  ReadEveryValue(dm);
  dm.CloseTable();
  return 0;
}

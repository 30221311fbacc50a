// Loads a table from untrusted bytes and uses it: the input is the .dat file
// and the .idx file (a little-endian uint32 giving the length of the .dat
// part, then the .dat bytes, then the .idx bytes). The table is opened (with
// a password, in case the header says it is encrypted), every record is
// read, the header and index file checks run, every index checked, one record added and the table closed,
// which writes the files back. Damage must come out as the engine's exceptions, never as a crash, a hang or
// an allocation sized by a damaged count.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/Exception.h"
#include "engine/DataManager.h"
#include "engine/host/EngineClock.h"
#include "engine/host/PlainDatabaseAccess.h"
#include "files/MemoryPlainFileSystem.h"

namespace {

void writeFile(bidlark::files::TAbstractPlainFileSystem& fs, const char* name, const std::uint8_t* data,
               std::size_t size) {
  bidlark::files::TAbstractFile* file = fs.OpenFile(name, true, false, false);
  if (size > 0) file->WriteBuffer(data, static_cast<std::int32_t>(size));
  fs.CloseFile(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bidlark;
  static const bool configured = [] {
    // Small, fixed limits: the page cache sizes itself by free memory.
    engine::TEST_SetAvailableMemorySource([] { return std::uint64_t{64} << 20; });
    engine::TEST_SetMinPasswordTestTime(std::chrono::milliseconds(0));
    return true;
  }();
  (void)configured;
  if (size < 4) return 0;
  std::uint32_t datSize = 0;
  std::memcpy(&datSize, data, 4);
  data += 4;
  size -= 4;
  if (datSize > size) datSize = static_cast<std::uint32_t>(size);

  files::TMemoryPlainFileSystem fs("fuzz");
  writeFile(fs, "T.dat", data, datSize);
  writeFile(fs, "T.idx", data + datSize, size - datSize);
  engine::TaaPlainDatabaseAccess database(&fs, files::fsmInMemory);
  engine::TDareDataManager dm("T", &database);
  dm.SetTablePassword("fuzz");
  try {
    if (dm.OpenTable() != engine::otrSuccess) return 0;
    // The checks of bidlark-db check read both files again, as stored.
    (void)dm.TableHeaderProblems();
    try {
      (void)dm.IndexFileProblems();
    } catch (const bidlark::Exception&) {
    }
    for (std::int32_t r = 0; r < dm.GetRecordCount(); ++r) {
      try {
        (void)dm.GetRecordData(r);
      } catch (const bidlark::Exception&) {
      }
    }
    for (std::int32_t i = 0; i < dm.GetIndexCount(); ++i) (void)dm.CheckIndex(i);
    std::vector<std::uint8_t> record(static_cast<std::size_t>(dm.GetRecordBufferSize()), 0);
    (void)dm.aaAddRecord(record.data(), 0);
    dm.CloseTable();
  } catch (const bidlark::Exception&) {
  }
  return 0;
}

// The index file written in pieces after an edit: the file is byte for byte
// what a whole rewrite makes, a single edit writes a few entries of it and
// not its arrays, and whatever the piece write cannot vouch for (adds,
// deletes, other definitions, a file changed behind its back) falls back to
// the whole rewrite.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "codec/Exception.h"
#include "engine/EngineTestAccess.h"
#include "engine/collation/LocaleSettings.h"
#include "engine/index/IndexFilePieces.h"
#include "engine/support/LittleEndian.h"
#include "files/MemoryFile.h"

namespace bidlark::engine::test {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

std::vector<TaaFieldDef> Fields() {
  return {{"ID", ftAutoInc, 0}, {"Name", ftString, 16}, {"City", ftString, 10}, {"Qty", ftInteger, 0}};
}

std::vector<TaaIndexDef> Indexes() {
  return {{"ByCityQty", "City;Qty", 0, "Qty", "City"}};
}

constexpr std::int32_t kRecords = 400;
const char* const kCities[] = {"Dallas", "dallas", "Austin", "Zurich", "Berlin", "Aachen"};

class IndexPiecesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLocaleSettings(TaaLocaleSettings{});
    for (std::int32_t i = 0; i < kRecords; ++i) table.Add(Record(i, 0));
    Flush();
  }

  std::vector<std::uint8_t> Record(std::int32_t i, std::int32_t version) {
    return TRecordBuilder(table.dm())
        .Text("Name", "name " + std::to_string((i * 37 + version * 101) % 97))
        .Text("City", kCities[static_cast<std::size_t>((i + version) % 6)])
        .Int("Qty", (i * 7 + version * 3) % 11)
        .Build();
  }

  // Edits record recNo (its ID kept) the way a post does.
  void Edit(std::int32_t recNo, std::int32_t version) {
    TDareDataManager& dm = table.dm();
    std::vector<std::uint8_t> r = Record(recNo, version);
    r.resize(static_cast<std::size_t>(dm.GetRecordBufferSize()));
    dm.SetRecordID(r.data(), dm.GetRecordID(dm.GetRecordData(recNo)));
    (void)dm.aaUpdateRecord(r.data(), 0, recNo);
  }

  void Flush() {
    table.dm().FlushBuffers();
    table.dm().FlushIndexesToDisk();
  }

  // The bytes of the index file written now, and what a whole rewrite of
  // the same indexes makes of it.
  void ExpectTheFileAWholeRewriteMakes(const std::string& when) {
    SCOPED_TRACE(when);
    const std::vector<std::uint8_t> pieces = table.FileBytes(".idx");
    ASSERT_GE(pieces.size(), 4u);
    EXPECT_EQ(le::LoadI32(pieces.data()), table.dm().GetChangeCount()) << "the stamp";
    table.dm().SaveIndexesToDisk();
    EXPECT_EQ(pieces, table.FileBytes(".idx"));
  }

  // The bytes written to the index file since `from`.
  std::int64_t IndexBytesWrittenSince(std::size_t from) {
    std::int64_t total = 0;
    for (std::size_t k = from; k < table.Writes().size(); ++k) {
      if (table.Writes()[k].File.find(".idx") != std::string::npos) total += table.Writes()[k].Count;
    }
    return total;
  }

  TEngineTestTable table{Fields(), Indexes(), {TStorage::Recording, "T", "", true}};
};

TEST_F(IndexPiecesTest, EditsAreWrittenAsTheWholeRewriteWouldWriteThem) {
  for (std::int32_t e = 0; e < 25; ++e) {
    const std::size_t fileSize = table.FileBytes(".idx").size();
    const std::size_t before = table.Writes().size();
    Edit((e * 53) % kRecords, e + 1);
    Flush();
    EXPECT_LT(IndexBytesWrittenSince(before), static_cast<std::int64_t>(fileSize)) << "edit " << e;
    ExpectTheFileAWholeRewriteMakes("edit " + std::to_string(e));
  }
}

TEST_F(IndexPiecesTest, AnEditWritesTheEntriesAroundItsRecordOnly) {
  // The quantity one up: the record moves a run of equal quantities in the
  // two indexes over Qty, and perhaps within its runs of equal keys in the
  // others (where the search places it among its equals); nothing else of
  // the arrays is written.
  TDareDataManager& dm = table.dm();
  const std::int32_t recNo = 10;
  std::vector<std::uint8_t> r(dm.GetRecordData(recNo), dm.GetRecordData(recNo) + dm.GetRecordSize());
  const std::int32_t qty = dm.GetFieldOffset(dm.InternalGetFieldNo("Qty"));
  le::StoreI32(r.data() + qty, le::LoadI32(r.data() + qty) + 1);
  r.resize(static_cast<std::size_t>(dm.GetRecordBufferSize()));
  const std::size_t before = table.Writes().size();
  (void)dm.aaUpdateRecord(r.data(), 0, recNo);
  Flush();
  EXPECT_LT(IndexBytesWrittenSince(before), 2 * 4 * kRecords) << "less than two of the eight arrays";
  ExpectTheFileAWholeRewriteMakes("one quantity");
}

TEST_F(IndexPiecesTest, AfterReopeningArraysStillInTheFileStayTrusted) {
  table.Close();
  ASSERT_EQ(table.Open(), otrSuccess);
  TDareDataManager& dm = table.dm();
  // No array is read until the first change reads them; the edit is written
  // in pieces, and the next open trusts the file.
  Edit(5, 3);
  Flush();
  ExpectTheFileAWholeRewriteMakes("after reopening");
  Edit(6, 4);
  Flush();
  table.Close();
  ASSERT_EQ(table.Open(), otrSuccess);
  for (std::int32_t i = 0; i < dm.GetIndexCount(); ++i) {
    EXPECT_TRUE(engine::TEngineTestAccess::IndexArrays(dm).IsStored(static_cast<std::size_t>(i)))
        << "index " << i << " was rebuilt";
    EXPECT_EQ(dm.CheckIndex(i), -1);
  }
}

TEST_F(IndexPiecesTest, AddsDeletesAndNewIndexesRewriteTheFileWhole) {
  TDareDataManager& dm = table.dm();
  table.Add(Record(kRecords, 1));
  Flush();
  ExpectTheFileAWholeRewriteMakes("after an add");
  Edit(3, 2);
  (void)dm.aaDeleteRecord(0, 7);
  Flush();
  ExpectTheFileAWholeRewriteMakes("after a delete");
  dm.AddIndex("ByName", "Name", 0, "", "", true);
  Edit(4, 5);
  Flush();
  ExpectTheFileAWholeRewriteMakes("after a new index");
}

TEST_F(IndexPiecesTest, AFileChangedBehindTheTablesBackIsWrittenWhole) {
  Edit(1, 1);
  Flush();
  // Another writer left the file longer (and stamped as the table's).
  std::vector<std::uint8_t> bytes = table.FileBytes(".idx");
  bytes.resize(bytes.size() + 12, 0);
  table.WriteFile(".idx", bytes);
  Edit(2, 2);
  Flush();
  ExpectTheFileAWholeRewriteMakes("after the file grew");
  EXPECT_EQ(table.FileBytes(".idx").size(), bytes.size() - 12);
}

// ---- the index file as the source of pieces ----

// A file of headers for no index, stamped 5, and 64 entries 0 .. 63.
class IndexFileSourceTest : public ::testing::Test {
 protected:
  static constexpr std::int32_t kEntries = 64;
  IndexFileSourceTest() {
    file.Open(true);
    image.Headers = IndexFileHeaderBytes(5, 1.0, {});
    file.WriteBuffer(image.Headers.data(), static_cast<std::int32_t>(image.Headers.size()));
    for (std::int32_t v = 0; v < kEntries; ++v) {
      std::uint8_t b[4];
      le::StoreI32(b, v);
      file.WriteBuffer(b, 4);
    }
    image.File = &file;
    image.Stamp = 5;
    image.RecordCount = kEntries;
    image.Size = file.GetSize();
    source.File = &file;
    source.OnDamage = [this] { ++damaged; };
  }
  void Stamp(std::int32_t stamp) {
    std::uint8_t b[4];
    le::StoreI32(b, stamp);
    file.Seek(0, 0);
    file.WriteBuffer(b, 4);
  }
  // Entries at..at+3 (entry k stands at byte 16 + 4k).
  std::int32_t Read(std::int32_t at) {
    std::int32_t dest[4] = {};
    source.ReadEntries(16 + 4 * at, dest, 4, kEntries);
    return dest[0];
  }

  files::TMemoryFile file{nullptr, "T.idx", false, false};
  TaaIndexFileImage image;
  TaaIndexFileSource source{image};
  int damaged = 0;
};

const char* const kChangedByAnother =
    "Error in TDareDataManager.LoadIndexArray - the index file was changed by another program; the indexes "
    "are sorted afresh from the records when next used.";

TEST_F(IndexFileSourceTest, EveryReadOutsideAnOperationChecksTheFile) {
  EXPECT_EQ(Read(8), 8);
  Stamp(6);
  EXPECT_THAT([&] { (void)Read(12); }, ThrowsMessage<Exception>(StrEq(kChangedByAnother)));
  EXPECT_EQ(damaged, 1);
}

TEST_F(IndexFileSourceTest, AnOperationChecksTheFileAtItsFirstReadOnly) {
  {
    const TaaIndexFileSource::Operation operation(source);
    EXPECT_EQ(Read(0), 0);
    // Nothing of this process writes the file within an operation: its
    // later reads take the check of the first.
    Stamp(6);
    EXPECT_EQ(Read(20), 20);
    // The size found then still bounds them.
    EXPECT_THAT([&] { (void)Read(kEntries - 2); }, ThrowsMessage<Exception>(StrEq(kChangedByAnother)));
  }
  EXPECT_EQ(damaged, 1);
  // The next operation meets the change at its first read.
  const TaaIndexFileSource::Operation next(source);
  EXPECT_THAT([&] { (void)Read(4); }, ThrowsMessage<Exception>(StrEq(kChangedByAnother)));
  EXPECT_EQ(damaged, 2);
}

TEST_F(IndexFileSourceTest, AnOperationStartingOnAChangedFileFailsAtOnce) {
  Stamp(9);
  const TaaIndexFileSource::Operation operation(source);
  EXPECT_THAT([&] { (void)Read(0); }, ThrowsMessage<Exception>(StrEq(kChangedByAnother)));
  // Not checked, so checked again.
  Stamp(5);
  EXPECT_EQ(Read(4), 4);
}

}  // namespace
}  // namespace bidlark::engine::test

// The repair steps of the engine: records that a lost page left as zero
// bytes are dropped with their BLOB rows, and index definitions that the
// index file lost are given back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "BLOBTestSupport.h"
#include "EngineTestSupport.h"
#include "engine/EngineTestAccess.h"

namespace bidlark::engine::test {
namespace {

std::vector<std::uint8_t> MemoOf(const std::string& title) {
  return std::vector<std::uint8_t>(title.begin(), title.end());
}

TEST(RepairStepsTest, DropZeroRecordsTakesTheLostRecordsAndTheirBLOBRowsOnly) {
  TBLOBTable t;
  TDareDataManager& dm = t.dm();
  for (int i = 0; i < 7; ++i) {
    const std::string title = "lot " + std::to_string(i);
    const std::int32_t r = t.AddRecord(title);
    t.Write(kBodyField, r, MemoOf(title));
  }
  // Records 1 and 4 as a lost page leaves them: the trailer (ID on) zero;
  // record 5 loses only field bytes, which is not what a lost page of its
  // own looks like.
  for (const std::int32_t r : {1, 4}) {
    std::uint8_t* p = engine::TEngineTestAccess::RecordsArray(dm)->GetRecordDataPtr(r);
    std::memset(p + dm.GetDataSize(), 0, static_cast<std::size_t>(dm.GetRecordSize() - dm.GetDataSize()));
  }
  std::memset(engine::TEngineTestAccess::RecordsArray(dm)->GetRecordDataPtr(5), 0, 4);
  EXPECT_TRUE(dm.IsLostRecord(dm.GetRecordData(1)));
  EXPECT_FALSE(dm.IsLostRecord(dm.GetRecordData(5)));
  const std::int32_t changes = dm.GetChangeCount();

  EXPECT_THAT(dm.DropZeroRecords(), testing::ElementsAre(1, 4));
  ASSERT_EQ(dm.GetRecordCount(), 5);
  EXPECT_EQ(dm.BLOBRowCount(), 5);
  EXPECT_EQ(dm.GetChangeCount(), changes + 2);
  std::vector<std::int32_t> ids;
  for (std::int32_t r = 0; r < 5; ++r) {
    const std::uint8_t* p = engine::TEngineTestAccess::RecordsArray(dm)->GetRecordDataPtr(r);
    const std::int32_t id = dm.GetRecordID(p);
    ids.push_back(id);
    // Every record keeps its own memo: rows moved with the records (ID 6
    // lost the start of its title).
    const std::string title = FieldText(dm, p, "Title");
    if (id != 6) {
      EXPECT_EQ(t.Read(kBodyField, r), MemoOf(title)) << "ID " << id;
    }
  }
  EXPECT_THAT(ids, testing::UnorderedElementsAre(1, 3, 4, 6, 7));
  for (std::int32_t i = 0; i < dm.GetIndexCount(); ++i) EXPECT_EQ(dm.CheckIndex(i), -1);

  // What was dropped stays dropped on disk.
  t.table().Reopen();
  EXPECT_EQ(dm.GetRecordCount(), 5);
  EXPECT_TRUE(dm.DropZeroRecords().empty());
}

// An encrypted table: a record whose field values fail their check string
// once deciphered (a flipped byte) is lost as a record of a lost page is,
// and both go; the page cache, which refuses a page holding either, reads
// every record left.
TEST(RepairStepsTest, DropZeroRecordsTakesTheUndecipherableRecordsOfAnEncryptedTable) {
  TEngineTestTable t({{"ID", ftAutoInc, 0, false}, {"Name", ftString, 12, false}},
                     {{"ByName", "Name", 0, "", ""}}, {TStorage::Memory, "T", "secret", true});
  for (int i = 0; i < 9; ++i) t.Add(TRecordBuilder(t.dm()).Text("Name", "lot " + std::to_string(i)).Build());
  const std::int32_t dataOffset = t.dm().GetDataOffset();
  const std::int32_t recordSize = t.dm().GetRecordSize();
  const std::int32_t dataSize = t.dm().GetDataSize();
  t.Close();
  std::vector<std::uint8_t> dat = t.FileBytes(".dat");
  dat[static_cast<std::size_t>(dataOffset + 2 * recordSize + 3)] ^= 0x40;  // record 2, ID 3
  std::fill_n(dat.begin() + dataOffset + 6 * recordSize + dataSize, recordSize - dataSize, 0);  // record 6
  t.WriteFile(".dat", dat);
  ASSERT_EQ(t.Open(), otrSuccess);
  TDareDataManager& dm = t.dm();
  EXPECT_THAT([&] { (void)dm.GetRecordData(3); },
              testing::ThrowsMessage<Exception>(
                  testing::StrEq("Error in TDareDataManager.ChangeBufferEncryption - crc error, decoding")));

  std::vector<std::int32_t> undecipherable;
  EXPECT_THAT(dm.DropZeroRecords(&undecipherable), testing::ElementsAre(6));
  EXPECT_THAT(undecipherable, testing::ElementsAre(2));
  ASSERT_EQ(dm.GetRecordCount(), 7);
  auto names = [&] {
    std::vector<std::string> out;
    for (std::int32_t r = 0; r < t.dm().GetRecordCount(); ++r)
      out.push_back(FieldText(t.dm(), t.dm().GetRecordData(r), "Name"));
    return out;
  };
  const auto kept =
      testing::UnorderedElementsAre("lot 0", "lot 1", "lot 3", "lot 4", "lot 5", "lot 7", "lot 8");
  EXPECT_THAT(names(), kept);
  for (std::int32_t i = 0; i < dm.GetIndexCount(); ++i) EXPECT_EQ(dm.CheckIndex(i), -1);

  // The records reach the file enciphered, and read back after a reopen.
  dm.FlushBuffers();
  dm.SaveIndexesToDisk();
  t.Reopen();
  EXPECT_EQ(t.dm().GetRecordCount(), 7);
  EXPECT_THAT(names(), kept);
  EXPECT_TRUE(t.dm().DropZeroRecords(&undecipherable).empty());
  EXPECT_TRUE(undecipherable.empty());

  // A blank stand-in that reached the file (a repair stopped half-way)
  // deciphers, but its record ID 0 is no record's: the next repair drops it.
  std::vector<std::uint8_t> blank(static_cast<std::size_t>(t.dm().GetRecordBufferSize()), 0);
  t.dm().ChangeBufferEncryption(blank.data(), 1);
  t.Close();
  dat = t.FileBytes(".dat");
  std::copy_n(blank.begin(), recordSize, dat.begin() + dataOffset + recordSize);
  t.WriteFile(".dat", dat);
  ASSERT_EQ(t.Open(), otrSuccess);
  EXPECT_TRUE(t.dm().DropZeroRecords(&undecipherable).empty());
  EXPECT_THAT(undecipherable, testing::ElementsAre(1));
  EXPECT_EQ(t.dm().GetRecordCount(), 6);
}

TEST(RepairStepsTest, IndexDefinitionsTheIndexFileLostAreGivenBack) {
  TEngineTestTable t({{"ID", ftAutoInc, 0, false}, {"Name", ftString, 12, false}},
                     {{"ByName", "Name", ixDescending, "", ""}}, {TStorage::Disk, "T", "", true});
  for (const char* name : {"b", "c", "a"}) t.Add(TRecordBuilder(t.dm()).Text("Name", name).Build());
  const std::vector<IndexHeaderType> before = t.dm().GetIndexList();
  t.Close();
  std::filesystem::remove(t.folder() / "T.idx");
  ASSERT_EQ(t.Open(), otrSuccess);
  TDareDataManager& dm = t.dm();
  ASSERT_THROW((void)dm.InternalGetIndexNo("ByName"), Exception) << "only the automatic indexes were made";

  EXPECT_THAT(dm.RestoreIndexDefinitions(before), testing::ElementsAre("ByName"));
  const std::int32_t byName = dm.InternalGetIndexNo("ByName");
  EXPECT_EQ(dm.CheckIndex(byName), -1);
  EXPECT_EQ(FieldText(dm, dm.GetRecordData(dm.GetIndexArray(byName)[0]), "Name"), "c");
  EXPECT_TRUE(dm.RestoreIndexDefinitions(before).empty()) << "nothing twice";
  dm.SaveIndexesToDisk();
  t.Reopen();
  EXPECT_NO_THROW((void)t.dm().InternalGetIndexNo("ByName"));
}

}  // namespace
}  // namespace bidlark::engine::test

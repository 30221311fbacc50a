// The record page cache: whole-table mode and one-record pages, slot choice
// and eviction, pinning, appends and deletes, and reads that see the log.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "EngineTestSupport.h"
#include "engine/EngineTestAccess.h"

namespace bidlark::engine::test {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// ID, Name String 10, Price Currency: RecordSize 51.
std::vector<TaaFieldDef> Fields() {
  return {{"ID", ftAutoInc, 0, false}, {"Name", ftString, 10, false}, {"Price", ftCurrency, 0, false}};
}

class RecordPagesTest : public ::testing::Test {
 protected:
  // Enough memory for `fit` records of 51 bytes in a third of it: whole-table
  // pages of fit / 3 + 1 records.
  static std::uint64_t MemoryFor(std::uint64_t fit) { return fit * 51 * 3; }

  // The number goes into both the name and the price. It matches the physical record number when
  // records are added in order from 0, while the ID is one higher.
  std::vector<std::uint8_t> Record(int i) {
    return TRecordBuilder(table->dm()).Text("Name", "r" + std::to_string(i)).Number("Price", i).Build();
  }
  void AddRecords(int count) {
    for (int i = 0; i < count; ++i) table->Add(Record(i));
  }
  std::string NameAt(std::int32_t r) { return FieldText(table->dm(), records().GetRecordDataPtr(r), "Name"); }
  TaaRecordsArray& records() { return table->dm().GetRecords(); }

  TFakeTick tick;
  // Comes before the table because the table picks its page mode from the memory it finds on
  // opening. Room for 30 records is 30 * 51 * 3 = 4590 bytes, a third of which is 1530.
  TFakeMemory memory{MemoryFor(30)};
  std::unique_ptr<TEngineTestTable> table = std::make_unique<TEngineTestTable>(Fields());
};

TEST_F(RecordPagesTest, WholeTableModeFillsPageZeroThenTakesAnotherSlot) {
  ASSERT_TRUE(records().WholeTableMode);
  EXPECT_EQ(records().PageCount, 3);
  EXPECT_EQ(records().RecordsPerPage, 11);  // 30 / 3 + 1
  // Exactly fills page 0, so the next add is the first that needs a second page.
  AddRecords(11);
  EXPECT_EQ(records().PageMap.Count(), 1);
  EXPECT_EQ(records().Page(records().EndSlot)->PageRecordCount, 11);
  const std::int32_t firstSlot = records().EndSlot;

  AddRecords(1);
  EXPECT_EQ(records().PageMap.Count(), 2);
  // The end moves on to the new page's slot while the full page stays in its own. Page 1 starts at
  // record 11, as page 0 holds 0 to 10.
  EXPECT_NE(records().EndSlot, firstSlot);
  EXPECT_EQ(records().Page(records().EndSlot)->PageNo, 1);
  EXPECT_EQ(records().Page(records().EndSlot)->FirstRecNo, 11);
  EXPECT_EQ(records().Page(firstSlot)->PageRecordCount, 11);
  EXPECT_TRUE(records().WholeTableMode);
}

TEST_F(RecordPagesTest, OutgrowingTheThreePagesSwitchesToOneRecordPagesAndKeepsEveryRecord) {
  // The three pages hold 33 records, so the mode has to change during these adds, with records
  // already in the pages.
  AddRecords(40);  // more than 3 x 11
  EXPECT_FALSE(records().WholeTableMode);
  EXPECT_EQ(records().PageCount, 25);
  EXPECT_EQ(records().RecordsPerPage, 1);
  // Nothing was flushed: evicted pages come back from the log.
  for (std::int32_t r = 0; r < 40; ++r) EXPECT_EQ(NameAt(r), "r" + std::to_string(r));
  table->Reopen();
  for (std::int32_t r = 0; r < 40; ++r) EXPECT_EQ(NameAt(r), "r" + std::to_string(r));
}

TEST_F(RecordPagesTest, TablesLargerThanAThirdOfMemoryUseOneRecordPages) {
  AddRecords(40);
  table->Close();
  // A third of this memory holds 39 records, one fewer than the table has.
  memory.Bytes = MemoryFor(39);
  ASSERT_EQ(table->Open(), otrSuccess);
  EXPECT_FALSE(records().WholeTableMode);
  EXPECT_EQ(records().RecordsPerPage, 1);
  table->Close();
  // Exactly 40 fit, which is still enough: the limit is inclusive. Each page then takes 40 / 3 + 1
  // = 14 records.
  memory.Bytes = MemoryFor(40);
  ASSERT_EQ(table->Open(), otrSuccess);
  EXPECT_TRUE(records().WholeTableMode);
  EXPECT_EQ(records().RecordsPerPage, 14);
}

TEST_F(RecordPagesTest, InMemoryTablesUseOneRecordPages) {
  table->Close();
  // Changed while the table is closed, as the shape is chosen on opening. The table is empty and
  // memory is ample, so only the store mode can rule out the big pages.
  engine::TEngineTestAccess::FileStoreMode(table->dm()) = files::fsmInMemory;
  ASSERT_EQ(table->Open(), otrSuccess);
  EXPECT_FALSE(records().WholeTableMode);
  EXPECT_EQ(records().PageCount, 25);
}

class OneRecordPagesTest : public RecordPagesTest {
 protected:
  // Reopening empties the cache, so each test starts from known slots, and all 40 records can be
  // read from the file.
  void SetUp() override {
    AddRecords(40);
    table->Close();
    memory.Bytes = MemoryFor(10);  // too small: one-record pages
    ASSERT_EQ(table->Open(), otrSuccess);
    ASSERT_FALSE(records().WholeTableMode);
  }
  // Takes the record number as the page number, which holds only with one record to a page. The
  // result is -1 when the page is not in memory.
  std::int32_t SlotOf(std::int32_t r) { return records().GetPageIndex(r); }
};

TEST_F(OneRecordPagesTest, WithinTheIdleTimeTheFirstUnlockedSlotIsReused) {
  // The end page (record 39) takes a slot first; records 0..23 fill the rest.
  for (std::int32_t r = 0; r < 24; ++r) (void)records().GetRecordDataPtr(r);
  // Records 0 to 23 and the end page fill all 25 slots, so the next read has to evict one.
  ASSERT_EQ(records().PageMap.Count(), 25);
  const std::int32_t slotOfFirst = SlotOf(0);
  // Too short for any page to count as idle, so the choice goes by slot order and falls on record
  // 0's page.
  tick.Advance(50);
  (void)records().GetRecordDataPtr(24);
  EXPECT_EQ(SlotOf(0), -1);
  EXPECT_EQ(SlotOf(24), slotOfFirst);
  EXPECT_NE(SlotOf(39), -1) << "the end page is never chosen";
}

TEST_F(OneRecordPagesTest, ThePageIdleLongestIsReusedOnceOthersAreIdle) {
  for (std::int32_t r = 0; r < 24; ++r) {
    (void)records().GetRecordDataPtr(r);
    // Spreads out the times of last use, so that one page is clearly the oldest.
    tick.Advance(10);
  }
  (void)records().GetRecordDataPtr(0);  // page 0 is now the most recent
  // Now all the pages have been idle long enough, and the one unused longest goes. That is page 1,
  // as page 0 was read again just before.
  tick.Advance(500);
  (void)records().GetRecordDataPtr(30);
  EXPECT_NE(SlotOf(0), -1);
  EXPECT_EQ(SlotOf(1), -1) << "page 1 had been idle longest";
  EXPECT_EQ(NameAt(30), "r30");
}

TEST_F(OneRecordPagesTest, APinnedPageIsNeverReused) {
  records().LockRecordPage(0);
  const std::uint8_t* pinned = records().GetRecordDataPtr(0);
  // 38 other records pass through the slots that are left, enough to evict page 0 many times over
  // if the pin did not hold.
  for (std::int32_t r = 1; r < 39; ++r) (void)records().GetRecordDataPtr(r);
  EXPECT_EQ(records().GetRecordDataPtr(0), pinned);
  EXPECT_EQ(FieldText(table->dm(), pinned, "Name"), "r0");
  records().UnlockRecordPage(0);
  // The same reads again, now without the pin, show that it was the pin that kept the page.
  for (std::int32_t r = 1; r < 39; ++r) (void)records().GetRecordDataPtr(r);
  EXPECT_EQ(SlotOf(0), -1);
}

TEST_F(OneRecordPagesTest, WithEveryOtherPagePinnedThereIsNoFreePage) {
  // These 24 pins and the end page, which is not up for reuse, take all 25 slots.
  for (std::int32_t r = 0; r < 24; ++r) records().LockRecordPage(r);
  EXPECT_THAT(
      [&] { (void)records().GetRecordDataPtr(30); },
      ThrowsMessage<bidlark::Exception>(StrEq("TaaRecordsArray.GetPageToUse - There are no free pages.")));
  for (std::int32_t r = 0; r < 24; ++r) records().UnlockRecordPage(r);
  // The failed read did no lasting harm: once the pins are gone, the same record loads.
  EXPECT_EQ(NameAt(30), "r30");
}

TEST_F(OneRecordPagesTest, UpdatesReadBackFromTheLogAfterThePageWasReplaced) {
  // Record 3 has ID 4, as IDs start at 1.
  auto changed = TRecordBuilder(table->dm()).Text("Name", "changed").ID(4).Build();
  (void)table->dm().aaUpdateRecord(changed.data(), 0, 3);
  // 29 other pages push record 3 out, so the read below cannot be served from the page that was
  // updated.
  for (std::int32_t r = 10; r < 39; ++r) (void)records().GetRecordDataPtr(r);
  ASSERT_EQ(SlotOf(3), -1);
  EXPECT_EQ(NameAt(3), "changed");
}

TEST_F(RecordPagesTest, DeletingAMiddleRecordMovesTheLastIntoItsSlot) {
  AddRecords(10);
  TDareDataManager& dm = table->dm();
  const std::vector<std::uint8_t> last(records().GetRecordDataPtr(9),
                                       records().GetRecordDataPtr(9) + dm.GetRecordSize());
  // Delete expects the count to be lowered already and takes it as the number of the record to
  // move: with 9 left, record 9 goes into slot 5.
  engine::TEngineTestAccess::TableHeader(dm).RecordCount = 9;
  records().Delete(5);
  EXPECT_EQ(std::vector<std::uint8_t>(records().GetRecordDataPtr(5),
                                      records().GetRecordDataPtr(5) + dm.GetRecordSize()),
            last);
  EXPECT_EQ(records().Page(records().EndSlot)->PageRecordCount, 9);
  engine::TEngineTestAccess::TableHeader(dm).RecordCount = 8;
  // The record removed has the same number as the new count, so nothing is left to move.
  records().Delete(8);  // the last record: only the end page shrinks
  EXPECT_EQ(records().Page(records().EndSlot)->PageRecordCount, 8);
  EXPECT_EQ(NameAt(7), "r7");
}

TEST_F(RecordPagesTest, DeletingTheOnlyRecordOfTheLastPageMakesThePreviousPageTheEnd) {
  AddRecords(12);  // page 1 holds record 11 only
  const std::int32_t page0Slot = records().GetPageIndex(0);
  // The eleven records left fill page 0 exactly, so page 1 must go rather than stay behind empty.
  engine::TEngineTestAccess::TableHeader(table->dm()).RecordCount = 11;
  records().Delete(11);
  EXPECT_EQ(records().EndSlot, page0Slot);
  EXPECT_EQ(records().GetPageIndex(1), -1);
  // Page 0 is full, so this add has to open page 1 afresh; the new record gets number 11 again.
  table->Add(Record(99));
  EXPECT_EQ(NameAt(11), "r99");
}

TEST_F(RecordPagesTest, GuardMessages) {
  AddRecords(3);
  // Three records make 0 to 2 valid; 3 is the first number past the end.
  EXPECT_THAT([&] { (void)records().GetRecordDataPtr(3); },
              ThrowsMessage<bidlark::Exception>(StrEq("TRecordsPage.GetRecordPtr - Cannot find record")));
  EXPECT_THAT([&] { (void)records().GetRecordDataPtr(-1); },
              ThrowsMessage<bidlark::Exception>(StrEq("TRecordsPage.GetRecordPtr - Cannot find record")));
  // Page 50 was never loaded, so there is no pin to give back.
  EXPECT_THAT([&] { records().UnlockRecordPage(50); },
              ThrowsMessage<bidlark::Exception>(
                  StrEq("TaaRecordsArray.UnlockRecordPage - Page is already unloaded.")));
  // A page on its own with room for two records, so that its limits can be reached without filling
  // a table.
  TRecordsPage page(2, records());
  page.Init(0);
  EXPECT_THAT(
      [&] { page.DeleteLastRecord(); },
      ThrowsMessage<bidlark::Exception>(StrEq("TRecordsPage.DeleteLastRecord - Page is already empty.")));
  (void)page.AppendRecord(nullptr);
  (void)page.AppendRecord(nullptr);
  // The two appends above filled the page, so a third has no room.
  EXPECT_THAT([&] { (void)page.AppendRecord(nullptr); },
              ThrowsMessage<bidlark::Exception>(StrEq("TRecordsPage.AppendRecord - Page overflow.")));
  std::vector<std::uint8_t> out(51 * 3);
  EXPECT_THAT(
      [&] { page.CopyRecords(2, out.data(), 1); },
      ThrowsMessage<bidlark::Exception>(StrEq("TRecordsPage.CopyRecords - StartRecNo is not in this page.")));
  // Record 1 is in the page but is its last, so only one record can be copied from there.
  EXPECT_THAT([&] { page.CopyRecords(1, out.data(), 2); },
              ThrowsMessage<bidlark::Exception>(
                  StrEq("TRecordsPage.CopyRecords - Copy more records than available.")));
  EXPECT_THAT(
      [&] { page.ReadRecords(0, 3); },
      ThrowsMessage<bidlark::Exception>(StrEq("TRecordsPage.ReadRecords - Cannot read so many records.")));
}

}  // namespace
}  // namespace bidlark::engine::test

// Block allocation (the walk over the free runs) and BLOB rows in step with
// records.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BLOBTestSupport.h"
#include "codec/Exception.h"

namespace bidlark::engine::test {
namespace {

using Runs = std::vector<TaaBLOBPart>;

// ---- the walk ----

struct TWalkCase {
  const char* Name;
  Runs Free;            // FreeRuns before, oldest first
  std::int32_t Needed;  // blocks
  Runs Taken;           // the value's runs, in order
  Runs FreeAfter;
  std::int32_t BlockCountAfter;  // BlockCount starts at 30
};

// The walk starts at the back of Free, with the run freed last, and moves forward until Needed is
// met; only a shortfall raises BlockCount. In WhatIsStillMissingComesFromTheEnd, 7 blocks take
// {20,1}, {10,3} and {0,2}, 6 in all, and the seventh is new block 30, so BlockCount becomes 31.
const TWalkCase kWalkCases[] = {
    {"NoFreeRunsGivesOneNewRun", {}, 5, {{30, 5}}, {}, 35},
    {"LastFreedIsTakenFirst", {{0, 2}, {10, 3}, {20, 1}}, 1, {{20, 1}}, {{0, 2}, {10, 3}}, 30},
    {"ALargerRunGivesItsFirstBlocksAndEndsTheWalk",
     {{0, 2}, {10, 3}, {20, 1}},
     2,
     {{20, 1}, {10, 1}},
     {{0, 2}, {11, 2}},
     30},
    {"ExactlyEnoughEndsTheWalk", {{0, 2}, {10, 3}, {20, 1}}, 4, {{20, 1}, {10, 3}}, {{0, 2}}, 30},
    {"WhatIsStillMissingComesFromTheEnd",
     {{0, 2}, {10, 3}, {20, 1}},
     7,
     {{20, 1}, {10, 3}, {0, 2}, {30, 1}},
     {},
     31},
    {"OnlyOneRunIsSplit", {{0, 9}, {10, 9}}, 3, {{10, 3}}, {{0, 9}, {13, 6}}, 30},
    {"AdjacentRunsAreNotMerged", {{4, 1}, {5, 1}}, 2, {{5, 1}, {4, 1}}, {}, 30},
};

class BLOBAllocationWalkTest : public testing::TestWithParam<TWalkCase> {};

TEST_P(BLOBAllocationWalkTest, TakesRunsAsTheWalkGoes) {
  const TWalkCase& c = GetParam();
  Runs freeRuns = c.Free;
  std::int32_t blockCount = 30;
  const TaaBLOBAllocation plan = PlanBLOBBlocks(freeRuns, c.Needed, blockCount);
  EXPECT_EQ(freeRuns, c.Free);  // a plan changes nothing
  EXPECT_EQ(blockCount, 30);
  CommitBLOBBlocks(freeRuns, plan, blockCount);
  EXPECT_EQ(plan.Runs, c.Taken);
  EXPECT_EQ(freeRuns, c.FreeAfter);
  EXPECT_EQ(blockCount, c.BlockCountAfter);
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, BLOBAllocationWalkTest, testing::ValuesIn(kWalkCases),
                         [](const auto& tp) { return std::string(tp.param.Name); });

// ---- reuse through the data manager ----

TEST(BLOBAllocationTest, DeletedValuesAreReusedLastFirstOnceTheIndexThatFreesThemIsSaved) {
  TBLOBTable t(codec::clNone, "", 100);
  for (int i = 0; i < 4; ++i) t.AddRecord("r" + std::to_string(i));
  // Rows 0..3 take blocks 0-1, 2-4, 5, 6-9.
  const std::vector<std::vector<std::uint8_t>> values = {TextBytes(150, 1), TextBytes(300, 2),
                                                         TextBytes(60, 3), TextBytes(400, 4)};
  // Values fill whole blocks of 100 bytes: 150 bytes take 2, 300 take 3, 60 take 1 and 400 take 4.
  // That makes 10 blocks, so the next new one is block 10.
  for (int i = 0; i < 4; ++i) t.Write(kDataField, i, values[static_cast<std::size_t>(i)]);
  t.dm().aaDeleteBLOBValue(kDataField, 1);  // frees {2,3}
  t.dm().aaDeleteBLOBValue(kDataField, 2);  // frees {5,1}
  EXPECT_EQ(t.blobs().PendingFreeRuns(), (Runs{{2, 3}, {5, 1}}));
  // Freed blocks wait for the image that frees them: until it is saved,
  // a value written takes new blocks.
  t.Write(kPictureField, 0, TextBytes(90, 5));
  // 90 bytes need one block. Freed block 5 would do but is still pending, so new block 10 is used.
  // The second argument of Header counts the BLOB fields from 0: body, picture, data.
  EXPECT_EQ(t.Header(0, 1).Parts, (Runs{{10, 1}}));
  t.dm().FlushBuffers();
  EXPECT_TRUE(t.blobs().PendingFreeRuns().empty());
  EXPECT_EQ(t.blobs().FreeRuns(), (Runs{{2, 3}, {5, 1}}));

  // 250 bytes = 3 blocks: {5,1} whole, then 2 blocks split off {2,3}.
  const std::vector<std::uint8_t> fresh = RandomBytes(250, 7);
  t.Write(kBodyField, 0, fresh);
  EXPECT_EQ(t.Header(0, 0).Parts, (Runs{{5, 1}, {2, 2}}));
  EXPECT_EQ(t.blobs().FreeRuns(), (Runs{{4, 1}}));
  // Still 11, the count since block 10 was added, because all 3 blocks of the new value came from
  // freed runs.
  EXPECT_EQ(t.blobs().BlockCount(), 11);

  t.table().Reopen();
  EXPECT_EQ(t.Read(kBodyField, 0), fresh);
  EXPECT_EQ(t.Read(kDataField, 0), values[0]);
  EXPECT_EQ(t.Read(kDataField, 3), values[3]);
  EXPECT_TRUE(t.Read(kDataField, 1).empty());
  EXPECT_EQ(t.Read(kPictureField, 0), TextBytes(90, 5));
  EXPECT_EQ(t.blobs().FreeRuns(), (Runs{{4, 1}}));
}

// ---- rows ----

TEST(BLOBRowTest, ADeletedRowIsTakenByTheLastAsItsRecordIs) {
  TBLOBTable t;
  for (int i = 0; i < 5; ++i) {
    const std::int32_t r = t.AddRecord("r" + std::to_string(i));
    t.Write(kBodyField, r, TextBytes(100 + static_cast<std::size_t>(i), static_cast<std::uint32_t>(i)));
    t.Write(kDataField, r, RandomBytes(700 + static_cast<std::size_t>(i), static_cast<std::uint32_t>(i)));
  }
  // Noted before the delete, while row 2 still has its headers: the body run, then the data run,
  // in the order the delete frees them. The picture was never written and adds none.
  const std::vector<TaaBLOBPart> row2Runs = {t.Header(2, 0).Parts[0], t.Header(2, 2).Parts[0]};

  // The BLOB row and the record must be removed in step. Each delete moves its last entry into the
  // gap, so leaving one call out would pair titles with another record's values.
  t.dm().aaDeleteBLOBRecord(2);
  (void)t.dm().aaDeleteRecord(0, 2);
  ASSERT_EQ(t.dm().BLOBRowCount(), 4);
  EXPECT_EQ(t.blobs().PendingFreeRuns(), row2Runs);
  const auto check = [&] {
    const std::vector<std::string> titles = {"r0", "r1", "r4", "r3"};
    for (std::int32_t r = 0; r < 4; ++r) {
      // The digit in the title is the row the record was added as, which set its lengths and
      // seeds. Row 2 now holds r4, so 104 body bytes and 704 data bytes made with seed 4 are
      // expected.
      const auto former = static_cast<std::uint32_t>(titles[static_cast<std::size_t>(r)][1] - '0');
      EXPECT_EQ(FieldText(t.dm(), t.dm().GetRecordData(r), "Title"), titles[static_cast<std::size_t>(r)]);
      EXPECT_EQ(t.Read(kBodyField, r), TextBytes(100 + former, former)) << "row " << r;
      EXPECT_EQ(t.Read(kDataField, r), RandomBytes(700 + former, former)) << "row " << r;
      EXPECT_TRUE(t.Read(kPictureField, r).empty());
    }
  };
  check();
  t.table().Reopen();
  EXPECT_EQ(t.dm().BLOBRowCount(), 4);
  // With three BLOB fields to a row, row 3 starts at entry 3 * 3 = 9.
  EXPECT_EQ(t.blobs().RowMap()[3], 9);  // rows are contiguous again after loading
  check();
}

TEST(BLOBRowTest, RemovingTheLastRecordAndItsRowSurvivesReopening) {
  // Deleting the last record logs no record bytes, so nothing else would
  // make the close save the BLOB index.
  TBLOBTable t;
  t.AddRecord("a");
  t.AddRecord("b");
  t.Write(kBodyField, 1, TextBytes(300));
  // Puts an index with both rows on disk, so the removal below is a change the close has to
  // notice.
  t.dm().FlushBuffers();
  t.dm().aaDeleteBLOBRecord(1);
  (void)t.dm().aaDeleteRecord(0, 1);
  t.table().Reopen();
  EXPECT_EQ(t.dm().GetRecordCount(), 1);
  EXPECT_EQ(t.dm().BLOBRowCount(), 1);
  // The next record starts without the removed record's value.
  const std::int32_t r = t.AddRecord("c");
  EXPECT_TRUE(t.Read(kBodyField, r).empty());
}

TEST(BLOBRowTest, RowsOutOfStepWithTheRecordsAreBroughtInStepOnOpening) {
  TBLOBTable t;
  t.AddRecord("a");
  t.Write(kBodyField, 0, TextBytes(300));
  t.dm().aaAddBLOBRecord();  // a row whose record never got stored
  t.Write(kBodyField, 1, TextBytes(400));
  t.table().Reopen();
  // Opening drops rows beyond the record count: with one record, one row stays, and the 400-byte
  // value goes with the other.
  EXPECT_EQ(t.dm().BLOBRowCount(), 1);
  EXPECT_EQ(t.Read(kBodyField, 0), TextBytes(300));
  const std::int32_t r = t.AddRecord("b");
  EXPECT_EQ(r, 1);
  EXPECT_TRUE(t.Read(kBodyField, 1).empty());
}

TEST(BLOBRowTest, DeletingARowOutOfRangeIsRefused) {
  TBLOBTable t;
  t.AddRecord("a");
  // Valid rows run from 0 to BLOBRowCount - 1, so with a single row, 1 is the first index refused.
  EXPECT_THAT(
      [&] { t.dm().aaDeleteBLOBRecord(1); },
      testing::ThrowsMessage<bidlark::Exception>(testing::StrEq(
          "Error in TDareDataManager.aaDeleteBLOBRecord - invalid BLOB row, row = 1, BLOBRowCount = 1.")));
  EXPECT_EQ(t.dm().BLOBRowCount(), 1);
}

TEST(BLOBRowTest, AfterTheLastRowIsRemovedTheDataFileIsEmpty) {
  TBLOBTable t;
  t.AddRecord("a");
  t.Write(kDataField, 0, TextBytes(5000));
  t.dm().FlushBuffers();
  // Blocks are written whole, so 5000 bytes take 5120 on disk.
  ASSERT_EQ(t.table().FileBytes(".bdf").size(), 5120u);
  t.dm().aaDeleteBLOBRecord(0);
  (void)t.dm().aaDeleteRecord(0, 0);
  t.dm().FlushBuffers();
  EXPECT_TRUE(t.table().FileBytes(".bdf").empty());
  EXPECT_EQ(t.table().FileBytes(".bif").size() >= 4, true);
  // Once no row is left, the freed blocks are dropped instead of being listed as free, and the
  // block count is back at 0.
  EXPECT_EQ(t.blobs().FreeRunCount(), 0);
  EXPECT_EQ(t.blobs().BlockCount(), 0);
}

TEST(BLOBRowTest, EmptyingTheTableEmptiesTheBLOBFiles) {
  TBLOBTable t;
  t.AddRecord("a");
  t.Write(kDataField, 0, TextBytes(5000));
  t.table().Close();
  t.dm().EmptyTable();
  // EmptyTable ran on the closed table, so it has to be opened again before rows and blocks can be
  // checked.
  ASSERT_EQ(t.table().Open(), otrSuccess) << t.dm().GetOpenErrorMessage();
  EXPECT_EQ(t.dm().BLOBRowCount(), 0);
  EXPECT_EQ(t.blobs().BlockCount(), 0);
  EXPECT_TRUE(t.table().FileBytes(".bdf").empty());
  const std::int32_t r = t.AddRecord("b");
  EXPECT_TRUE(t.Read(kDataField, r).empty());
}

}  // namespace
}  // namespace bidlark::engine::test

// Page allocation: the PFS, GAM and SGAM bitmaps, growth by whole extents.

#include <gtest/gtest.h>

#include <memory>

#include "ContainerTestSupport.h"
#include "container/ContainerArrays.h"
#include "container/FreeSpaceManager.h"
#include "container/PageFileManager.h"
#include "support/TestSupport.h"

namespace bidlark::container {
namespace {

std::vector<std::int32_t> items(const TIntegerArray& a) {
  return a.Items();
}

// Both ends are included: range(4, 15) has 12 elements.
std::vector<std::int32_t> range(std::int32_t first, std::int32_t last) {
  std::vector<std::int32_t> v;
  for (std::int32_t i = first; i <= last; ++i) v.push_back(i);
  return v;
}

TIntegerArray array(const std::vector<std::int32_t>& v) {
  TIntegerArray a;
  for (auto x : v) a.Append(x);
  return a;
}

// The space manager is built on the page manager, so the member order matters: space_ is destroyed
// first, then pages_, and the directory last, once the file is closed.
class AllocationTest : public ::testing::Test {
 protected:
  // Not done in SetUp, because a test may want another page size. Each test has to call it before
  // it uses pages_ or space_.
  void open(std::int32_t pageSizeKB = 4, std::int32_t extent = 16) {
    pages_ = std::make_unique<TPageFileManager>((dir_ / "a.edb").string(), fmCreate, "", "", "", false,
                                                pageSizeKB, extent);
    space_ = std::make_unique<TFreeSpaceManager>(*pages_);
  }
  // Reloads the maps from the file, as an open of the container would.
  void reload() {
    // The old managers go first, the dependent one before the other, so that the file is closed
    // before it is opened again. The 4 KB and 16 pages below match only an open() with default
    // arguments.
    space_.reset();
    pages_.reset();
    pages_ = std::make_unique<TPageFileManager>((dir_ / "a.edb").string(), fmOpenReadWrite, "", "", "", false,
                                                4, 16);
    space_ = std::make_unique<TFreeSpaceManager>(*pages_);
  }
  std::vector<std::int32_t> get(std::int32_t count, std::int32_t nearPage, bool whole) {
    TIntegerArray out;
    EXPECT_TRUE(space_->GetPages(count, nearPage, whole, out));
    return items(out);
  }
  bool gam(std::int32_t extent) const { return TFreeSpaceManager::GetBit(space_->GAMMap(), extent); }
  bool sgam(std::int32_t extent) const { return TFreeSpaceManager::GetBit(space_->SGAMMap(), extent); }

  bidlark::test::TempDir dir_;
  std::unique_ptr<TPageFileManager> pages_;
  std::unique_ptr<TFreeSpaceManager> space_;
};

TEST_F(AllocationTest, FirstAllocationAddsExtentZeroWithItsMaps) {
  open();
  // Page 0 is the header, and extent 0 covers pages 1 to 16. Its first three pages become PFS, GAM
  // and SGAM, so page 4 is the first one to hand out. The total is 1 + 16 = 17.
  EXPECT_EQ(get(1, 0, false), std::vector<std::int32_t>{4});
  EXPECT_EQ(pages_->Header().TotalPageCount, 17);
  EXPECT_EQ(pages_->Header().PFSPageCount, 1);
  EXPECT_EQ(pages_->Header().GAMPageCount, 1);
  EXPECT_EQ(space_->ExtentCount(), 1);
  // A set GAM bit means a wholly free extent; a set SGAM bit means a mixed one that still has free
  // pages.
  EXPECT_FALSE(gam(0));
  EXPECT_TRUE(sgam(0));
  EXPECT_EQ(space_->MixedExtentCount(), 1);
  EXPECT_EQ(space_->FreeExtentCount(), 0);
  for (std::int32_t p = 1; p <= 4; ++p) EXPECT_FALSE(space_->IsPageFree(p)) << p;
  EXPECT_TRUE(space_->IsPageFree(5));
  reload();  // the maps reached the file
  EXPECT_FALSE(space_->IsPageFree(4));
  EXPECT_TRUE(space_->IsPageFree(5));
  EXPECT_EQ(space_->MixedExtentCount(), 1);
}

TEST_F(AllocationTest, TakingTheLastFreePageOfAMixedExtentMakesItFull) {
  open();
  // Three of the 16 pages in extent 0 are maps, which leaves 13. Taking 12 of them keeps page 16
  // free and the extent mixed.
  EXPECT_EQ(get(12, 0, false), range(4, 15));
  EXPECT_TRUE(sgam(0));
  EXPECT_EQ(get(1, 0, false), std::vector<std::int32_t>{16});
  // With both bits clear the extent is full, and a search for single pages no longer looks there.
  EXPECT_FALSE(sgam(0));
  EXPECT_FALSE(gam(0));
  EXPECT_EQ(space_->MixedExtentCount(), 0);
  // The next request needs a new, wholly free extent.
  EXPECT_EQ(get(1, 0, false), std::vector<std::int32_t>{17});
  EXPECT_EQ(space_->ExtentCount(), 2);
  EXPECT_TRUE(sgam(1));
}

TEST_F(AllocationTest, WholeExtentsStayReservedAndAreReachedThroughTheHint) {
  open();
  (void)get(1, 0, false);  // extent 0 is mixed
  // A hint beyond the container names no extent: a new, wholly free one is
  // taken, not the mixed one.
  EXPECT_EQ(get(3, 9999, true), range(17, 19));
  // Extent 1 covers pages 17 to 32. It has 13 free pages left, yet neither map offers it, so only
  // a hint inside it can reach them.
  EXPECT_FALSE(gam(1));
  EXPECT_FALSE(sgam(1));                        // neither free nor mixed: reserved
  EXPECT_EQ(get(2, 9999, false), range(5, 6));  // others do not get its pages
  EXPECT_EQ(get(2, 20, false), range(20, 21));  // the hint reaches them, in order
  // Extent 1 still has 22 to 32, which is 11 pages; the other 9 must come from elsewhere.
  EXPECT_EQ(get(20, 25, false).front(), 22);    // the hint's extent first, then elsewhere
}

TEST_F(AllocationTest, GrowingAddsEnoughExtentsAtOnce) {
  open();
  const auto got = get(40, 0, false);
  EXPECT_EQ(got.size(), 40u);
  EXPECT_EQ(got.front(), 4);
  EXPECT_EQ(pages_->Header().TotalPageCount, 1 + 3 * 16);  // 13 + 16 + 16 >= 40
  // The size is 49 pages exactly, so the partition header in front of page 0 is not counted.
  EXPECT_EQ(pages_->File().GetSize(), 49 * 4096);
}

TEST_F(AllocationTest, FreeingAWholeExtentMarksItFree) {
  open();
  (void)get(1, 0, false);
  // Extent 1 does not exist yet, so the request has to add it and then takes all 16 pages.
  const auto second = get(16, 17, true);  // all of extent 1
  EXPECT_EQ(second, range(17, 32));
  EXPECT_FALSE(gam(1));
  // The pages themselves are released, but the extent stays reserved with both bits clear. Its GAM
  // bit is set only when its last used page goes.
  space_->FreePages(array(range(17, 24)));  // part of a full extent: no change
  EXPECT_FALSE(gam(1));
  EXPECT_FALSE(sgam(1));
  EXPECT_EQ(space_->FreeExtentCount(), 0);
  space_->FreePages(array(range(25, 32)));  // now all of it
  EXPECT_TRUE(gam(1));
  EXPECT_FALSE(sgam(1));
  EXPECT_EQ(space_->FreeExtentCount(), 1);
  // A 4 KB page carries 4,064 bytes after its 32-byte header, so the result is 65,024 bytes for
  // the 16 pages of extent 1. The free pages in mixed extent 0 are not included.
  EXPECT_EQ(space_->GetFreePageCount(), 16 * 4064);
}

TEST_F(AllocationTest, FreeingSkipsPagesThatAreNotOrdinaryPages) {
  open();
  (void)get(5, 0, false);
  // Page 0 is the header, 1 to 3 are maps, 99 lies past the 17 pages and -5 is negative. Such
  // numbers are passed over without an error.
  space_->FreePages(array({0, 1, 2, 3, 99, -5}));
  for (std::int32_t p = 1; p <= 3; ++p) EXPECT_FALSE(space_->IsPageFree(p)) << p;
  EXPECT_EQ(space_->FreeExtentCount(), 0);
}

TEST_F(AllocationTest, FreedPagesOfAMixedExtentAreReusedFirst) {
  open();
  (void)get(6, 0, false);  // 4..9
  space_->FreePages(array({5, 7}));
  // Free pages are taken in ascending order, so the gaps at 5 and 7 are filled before the
  // untouched page 10.
  EXPECT_EQ(get(3, 0, false), (std::vector<std::int32_t>{5, 7, 10}));
}

TEST_F(AllocationTest, ASecondPFSPageComesAfterItsExtents) {
  // 1 KB pages: a PFS page covers 7,936 pages, so the second one is page 7,937.
  open(1, 16);
  // A 1 KB page has 1024 - 32 = 992 bytes of map, and one bit per page gives 992 * 8 = 7936 pages,
  // or 496 extents.
  EXPECT_EQ(space_->ExtentsPerPFS() * 16, 7936);
  // The first 7936 pages include map pages, so they cannot meet this request alone, and growth
  // must cross into the range of a second PFS page.
  const auto got = get(7936, 0, false);
  EXPECT_EQ(pages_->Header().PFSPageCount, 2);
  EXPECT_EQ(space_->PFSPageMap()[1], 7937);
  // The new map page lies among the pages handed out, so it must be marked in use before the
  // allocation can reach it.
  EXPECT_EQ(std::count(got.begin(), got.end(), 7937), 0);
  EXPECT_FALSE(space_->IsPageFree(7937));
  EXPECT_TRUE(space_->IsMapPage(7937));
  EXPECT_TRUE(space_->IsMapPage(2));
  EXPECT_FALSE(space_->IsMapPage(7938));
}

TEST(IntegerArray, InsertDeleteMove) {
  TIntegerArray a;
  for (int i = 0; i < 5; ++i) a.Append(i * 10);  // 0 10 20 30 40
  a.Insert(1, 5);                                // 0 5 10 20 30 40
  a.Delete(3);                                   // 0 5 10 30 40
  EXPECT_EQ(a.Items(), (std::vector<std::int32_t>{0, 5, 10, 30, 40}));
  // The target is the index after the move: 0 is taken out first and then lands at index 3.
  a.MoveTo(0, 3);
  EXPECT_EQ(a.Items(), (std::vector<std::int32_t>{5, 10, 30, 0, 40}));
  a.MoveTo(4, 1);
  EXPECT_EQ(a.Items(), (std::vector<std::int32_t>{5, 40, 10, 30, 0}));
  a.SetSize(0);
  EXPECT_EQ(a.ItemCount(), 0);
}

TEST(SortedPtrArray, KeysStayOrderedAndMessagesNameTheKey) {
  TSortedPtrArray<int> a;
  // An empty array has a message of its own, which names no key.
  EXPECT_EQ(test::messageOf([&] { a.Delete(1); }), "TSortedPtrArray.Delete - no elements in array!");
  // Inserted out of order on purpose, so that KeyAt shows the sorting and not the order of
  // insertion.
  for (int k : {5, 1, 3}) a.Insert(k, std::make_unique<int>(k * 100));
  EXPECT_EQ(a.KeyAt(0), 1);
  EXPECT_EQ(a.KeyAt(2), 5);
  EXPECT_EQ(*a.Find(3), 300);
  EXPECT_EQ(a.Find(4), nullptr);
  EXPECT_EQ(a.FindPosition(5), 2);
  EXPECT_EQ(test::messageOf([&] { a.Delete(4); }),
            "TSortedPtrArray.Delete - element not found, key = 4, itemCount = 3!");
  // The values count up from 0 without regard to the keys held: the second call gives 1 although
  // key 1 is present.
  EXPECT_EQ(a.GetNextKeyValue(), 0);
  EXPECT_EQ(a.GetNextKeyValue(), 1);
}

}  // namespace
}  // namespace bidlark::container

// Closing a table gives back the memory of its BLOB rows, headers, free runs
// and value buffers; opening it again loads them from its files.

#include <gtest/gtest.h>

#include "BLOBTestSupport.h"

namespace bidlark::engine::test {
namespace {

TEST(BLOBReleaseTest, ClosingReleasesTheBLOBStoreAndOpeningLoadsItAgain) {
  TBLOBTable t(codec::clFastest);
  for (const char* title : {"a", "b", "c"}) t.AddRecord(title);
  const std::vector<std::uint8_t> body = TextBytes(200000);
  const std::vector<std::uint8_t> data = RandomBytes(300);
  t.Write(kBodyField, 1, body);
  t.Write(kDataField, 2, RandomBytes(5000));
  t.dm().aaDeleteBLOBValue(kDataField, 2);  // its blocks become a free run
  t.Write(kDataField, 2, data);
  ASSERT_EQ(t.Read(kBodyField, 1), body);  // saves the image: the run is reusable
  ASSERT_FALSE(t.blobs().FreeRuns().empty());
  ASSERT_GT(t.blobs().ScratchCapacity(), 0u);

  t.table().Close();
  // What BLOBs() gives a closed table is an empty store holding no memory.
  const TaaBLOBStore& closed = t.blobs();
  EXPECT_EQ(closed.RowCount(), 0);
  EXPECT_EQ(closed.RowMap().Capacity(), 0);
  EXPECT_EQ(closed.Headers().capacity(), 0u);
  EXPECT_EQ(closed.FreeRuns().capacity(), 0u);
  EXPECT_EQ(closed.PendingFreeRuns().capacity(), 0u);
  EXPECT_EQ(closed.ScratchCapacity(), 0u);

  ASSERT_EQ(t.table().Open(), otrSuccess);
  EXPECT_EQ(t.dm().BLOBRowCount(), 3);
  EXPECT_FALSE(t.blobs().FreeRuns().empty());
  EXPECT_EQ(t.Read(kBodyField, 1), body);
  EXPECT_EQ(t.Read(kDataField, 2), data);
  EXPECT_TRUE(t.Read(kBodyField, 0).empty());
}

}  // namespace
}  // namespace bidlark::engine::test

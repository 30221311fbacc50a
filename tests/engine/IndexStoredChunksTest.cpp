// Index arrays attached to their place in a file and read chunk by chunk
// as they are touched, over a source that serves a memory image and counts
// what is read.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "codec/Exception.h"
#include "engine/index/IndexArray.h"
#include "engine/index/IndexBounds.h"
#include "engine/support/IntArrays.h"

namespace bidlark::engine {
namespace {

// A file image of int32 entries from byte offset kBase on.
class TMemorySource final : public TaaIndexArraySource {
 public:
  static constexpr std::int64_t kBase = 40;
  explicit TMemorySource(std::vector<std::int32_t> entries) : entries_(std::move(entries)) {}
  void ReadEntries(std::int64_t at, std::int32_t* dest, std::int32_t n, std::int32_t limit) override {
    if (failNext) {
      failNext = false;
      throw Exception("read failed");
    }
    const auto first = static_cast<std::size_t>((at - kBase) / 4);
    ASSERT_LE(first + static_cast<std::size_t>(n), entries_.size());
    for (std::int32_t j = 0; j < n; ++j) {
      const std::int32_t v = entries_[first + static_cast<std::size_t>(j)];
      if (v < 0 || v >= limit) throw Exception("entry names no record");
      dest[j] = v;
    }
    reads.insert(at);
    ++calls;
  }
  std::vector<std::int32_t>& entries() { return entries_; }
  std::set<std::int64_t> reads;  // the offsets of the reads
  std::int32_t calls = 0;
  bool failNext = false;

 private:
  std::vector<std::int32_t> entries_;
};

std::vector<std::int32_t> Shuffled(std::int32_t n, std::uint32_t seed) {
  std::vector<std::int32_t> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), 0);
  std::shuffle(v.begin(), v.end(), std::mt19937(seed));
  return v;
}

constexpr std::int32_t kFill = TaaIndexArray::kLoadFill;

class StoredChunksTest : public ::testing::Test {
 protected:
  static constexpr std::int32_t kCount = 50 * kFill + 17;
  StoredChunksTest() : source(Shuffled(kCount, 7)) {
    array.AttachStored(source, TMemorySource::kBase, kCount);
  }
  std::size_t ChunksRead() const { return source.reads.size(); }
  TMemorySource source;
  TaaIndexArray array;
};

TEST_F(StoredChunksTest, AttachingReadsNothingAndEachAccessReadsOnlyItsChunk) {
  EXPECT_EQ(array.Count(), kCount);
  EXPECT_EQ(ChunksRead(), 0u);
  EXPECT_TRUE(array.HasStoredChunks());
  EXPECT_EQ(array.ChangedFirst(), array.ChangedEnd()) << "attached as the file holds it";
  EXPECT_EQ(array[kFill * 3 + 5], source.entries()[kFill * 3 + 5]);
  EXPECT_EQ(array.Items(kCount - 1), source.entries().back());
  EXPECT_EQ(source.reads, (std::set<std::int64_t>{TMemorySource::kBase + 4 * 3 * kFill,
                                                  TMemorySource::kBase + 4 * 50 * kFill}));
  EXPECT_EQ(array.StoredChunkCount(), array.ChunkCount() - 2);
  EXPECT_LT(array.MemoryUsed(), 8u * 4096u + 64u * 50u);
  EXPECT_EQ(array.ToVector(), source.entries());
  EXPECT_FALSE(array.HasStoredChunks());
}

TEST_F(StoredChunksTest, AHalvingSearchReadsAboutLogNChunks) {
  // An array in key order (the entry's value is its key): a bound search
  // touches the chunks it halves through, no more.
  std::vector<std::int32_t>& e = source.entries();
  std::sort(e.begin(), e.end());
  const std::int32_t key = 31234;
  const std::int32_t p = LowerBoundPosition(kCount, [&](std::int32_t x) {
    return key < array[x] ? -1 : key > array[x] ? 1 : 0;
  });
  EXPECT_EQ(p, key);
  EXPECT_LE(ChunksRead(), 8u);
}

TEST_F(StoredChunksTest, ASearchProbesTheChunksItPassesAndReadsWholeOnlyThoseItStaysIn) {
  std::vector<std::int32_t>& e = source.entries();
  std::sort(e.begin(), e.end());
  for (const std::int32_t key : {31234, 0, kCount - 1, 17 * kFill}) {
    SCOPED_TRACE(key);
    const std::int32_t stored = array.StoredChunkCount();
    const std::int32_t p = LowerBoundPosition(kCount, [&](std::int32_t x) {
      return key < array.Probe(x) ? -1 : key > array.Probe(x) ? 1 : 0;
    });
    EXPECT_EQ(p, key);
    EXPECT_LE(stored - array.StoredChunkCount(), 2) << "the chunk the search ends in, maybe a neighbour";
  }
  EXPECT_GT(array.StoredChunkCount(), array.ChunkCount() - 8);
  // Probed chunks are read whole for a change, and hold the file's entries.
  array.Insert(kCount / 2, 5);
  std::vector<std::int32_t> expected = e;
  expected.insert(expected.begin() + kCount / 2, 5);
  EXPECT_EQ(array.ToVector(), expected);
}

TEST_F(StoredChunksTest, ChunksReadOneByOneInAnyOrderHoldTheFileEntries) {
  // More chunks than one block of their memory holds, with failed reads in
  // between: each chunk holds its own entries.
  std::vector<std::int32_t> order(static_cast<std::size_t>(array.ChunkCount()));
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(9));
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::int32_t p = order[k] * kFill + (order[k] * 31) % std::min(kFill, kCount - order[k] * kFill);
    if (k % 5 == 0) {
      source.failNext = true;
      EXPECT_THROW((void)array[p], Exception);
    }
    EXPECT_EQ(array[p], source.entries()[static_cast<std::size_t>(p)]) << p;
  }
  EXPECT_FALSE(array.HasStoredChunks());
  EXPECT_EQ(array.ToVector(), source.entries());
}

TEST_F(StoredChunksTest, EditsReadOnlyTheChunksTheyChangeAndMatchTheFlatArray) {
  // Inserts, deletes, moves and stores at a few places, checked against the
  // flat array the file would hold after an eager read.
  TaaIntArray flat;
  for (const std::int32_t v : source.entries()) flat.Append(v);
  std::mt19937 rng(3);
  std::set<std::int32_t> chunksTouched;
  for (int step = 0; step < 40; ++step) {
    const auto n = static_cast<std::uint32_t>(flat.Count());
    const std::int32_t p = static_cast<std::int32_t>(rng() % n);
    switch (step % 4) {
      case 0:
        array.Insert(p, 7);
        flat.Insert(p, 7);
        break;
      case 1:
        array.Delete(p);
        flat.Delete(p);
        break;
      case 2: {
        // A move close by, as an edit of a key usually makes.
        const std::int32_t to = std::min<std::int32_t>(p + 30, flat.Count());
        array.MoveTo(p, to);
        flat.MoveTo(p, to);
        break;
      }
      default:
        array.SetItems(p, 11);
        flat.SetItems(p, 11);
    }
  }
  EXPECT_LE(ChunksRead(), 45u) << "one or two chunks per edit";
  EXPECT_GT(array.StoredChunkCount(), 0);
  EXPECT_EQ(array.ToVector(), std::vector<std::int32_t>(flat.data(), flat.data() + flat.Count()));
}

TEST_F(StoredChunksTest, DeletesNextToChunksNotReadLeaveThemUnread) {
  // Emptying chunk 1 would merge it with its neighbours: those not read stay
  // in the file.
  for (std::int32_t k = 0; k < kFill; ++k) array.Delete(kFill);
  EXPECT_EQ(source.reads, (std::set<std::int64_t>{TMemorySource::kBase + 4 * kFill}));
  std::vector<std::int32_t> expected = source.entries();
  expected.erase(expected.begin() + kFill, expected.begin() + 2 * kFill);
  EXPECT_EQ(array.ToVector(), expected);
}

TEST_F(StoredChunksTest, ARangeCopiedOutReadsTheChunksBackToBackInOneRead) {
  (void)array[kFill * 5];  // chunk 5 is in memory already
  std::vector<std::int32_t> out(static_cast<std::size_t>(kFill * 8));
  array.CopyTo(out.data(), kFill * 2 + 3, kFill * 8);
  EXPECT_EQ(source.calls, 3) << "chunk 5, then chunks 2-4 and 6-10";
  EXPECT_TRUE(std::equal(out.begin(), out.end(), source.entries().begin() + kFill * 2 + 3));
  array.Delete(kFill * 12);  // reads chunk 12
  array.LoadStoredChunks();
  EXPECT_EQ(source.calls, 7) << "then chunks 0-1, 11 and 13-50";
  std::vector<std::int32_t> expected = source.entries();
  expected.erase(expected.begin() + kFill * 12);
  EXPECT_EQ(array.ToVector(), expected);
}

TEST_F(StoredChunksTest, AFailedReadLeavesTheChunkInTheSourceForTheNextTry) {
  source.failNext = true;
  EXPECT_THROW((void)array[5], Exception);
  EXPECT_EQ(array.StoredChunkCount(), array.ChunkCount());
  EXPECT_EQ(array[5], source.entries()[5]);
}

TEST_F(StoredChunksTest, ADamagedChunkRaisesAndAnAssignReplacesTheArray) {
  source.entries()[kFill * 2] = kCount;  // no such record
  EXPECT_THROW((void)array[kFill * 2 + 1], Exception);
  EXPECT_EQ(array[0], source.entries()[0]) << "the other chunks still read";
  array.Assign(Shuffled(100, 1));
  EXPECT_FALSE(array.HasStoredChunks());
  EXPECT_EQ(array.Count(), 100);
}

TEST_F(StoredChunksTest, FindingARecordNumberWorksAcrossUnreadChunks) {
  const std::int32_t at = kFill * 20 + 3;
  const std::int32_t value = source.entries()[static_cast<std::size_t>(at)];
  EXPECT_EQ(array.FindValueAround(value, at - 40, kCount), at);
  // The map of record numbers reads everything, once the scans have cost
  // as much as the array.
  for (int k = 0; k < 3; ++k) (void)array.FindValueAround(source.entries()[7], kCount - 1, kCount);
  EXPECT_EQ(array.FindValueAround(source.entries()[kCount - 9], 0, kCount), kCount - 9);
  EXPECT_FALSE(array.HasStoredChunks());
}

}  // namespace
}  // namespace bidlark::engine

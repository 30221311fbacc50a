/*
 * Checks a growable integer array, a halving search and a sorted key/value array through their
 * public calls. The array tests fix exact capacities, shifts and the entries left after failed
 * calls. The search tests pass the length and a callback that compares the sought key with the
 * entry at a position, so no array type is involved there. The sorted array is checked against a
 * separately sorted vector of the same keys. Random inputs come from fixed seeds, so a failing
 * trial repeats on the next run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "codec/Exception.h"
#include "engine/support/IntArrays.h"

namespace bidlark::engine {
namespace {

using testing::StrEq;
using testing::ThrowsMessage;

// Reads up to Count(), not Capacity(), so reserved but unused storage never shows in a comparison.
std::vector<std::int32_t> Contents(const TaaIntArray& a) {
  std::vector<std::int32_t> v;
  for (std::int32_t i = 0; i < a.Count(); ++i) v.push_back(a[i]);
  return v;
}

TaaIntArray Make(std::initializer_list<std::int32_t> values) {
  TaaIntArray a;
  for (auto v : values) a.Append(v);
  return a;
}

TEST(TaaIntArrayTest, CapacityGrowsInDoublingStepsUpToTheMaximum) {
  TaaIntArray a;
  EXPECT_EQ(a.Capacity(), 0);
  a.Append(7);
  EXPECT_EQ(a.Capacity(), 2000);  // the grow step doubles before it is used
  // Records each capacity that differs from the one before the append. From 2000 the increments
  // are 4000, 8000, then 10000 three times: the step doubles until it reaches its maximum of
  // 10000.
  std::vector<std::int32_t> capacities;
  for (std::int32_t i = 1; i < 40000; ++i) {
    const std::int32_t before = a.Capacity();
    a.Append(i);
    if (a.Capacity() != before) capacities.push_back(a.Capacity());
  }
  EXPECT_EQ(capacities, (std::vector<std::int32_t>{6000, 14000, 24000, 34000, 44000}));
  EXPECT_EQ(a.Count(), 40000);
  EXPECT_EQ(a[0], 7);
  EXPECT_EQ(a[39999], 39999);
}

TEST(TaaIntArrayTest, SetSizeJumpsToALargeCountAndShrinksOnlyPastTheStep) {
  TaaIntArray a;
  a.SetSize(50000);  // larger than capacity + step: exactly n
  EXPECT_EQ(a.Capacity(), 50000);
  EXPECT_EQ(a[49999], 0);
  a.SetSize(49500);  // the shrink step (1000) is not below capacity - n (500)
  EXPECT_EQ(a.Capacity(), 50000);
  a.SetSize(48000);  // 1000 < 2000: the step doubles and the storage is cut to n
  EXPECT_EQ(a.Capacity(), 48000);
  a.SetSize(46500);  // now the step is 2000, not below 1500
  EXPECT_EQ(a.Capacity(), 48000);
  // The drop of 48000 exceeds the step, so the storage is cut to n again, which here means none is
  // left.
  a.SetSize(0);
  EXPECT_EQ(a.Count(), 0);
  EXPECT_EQ(a.Capacity(), 0);
}

TEST(TaaIntArrayTest, InsertAndDeleteShiftTheEntries) {
  TaaIntArray a = Make({1, 2, 3});
  a.Insert(0, 10);
  a.Insert(2, 20);
  a.Insert(99, 30);  // past the end: stored last
  EXPECT_EQ(Contents(a), (std::vector<std::int32_t>{10, 1, 20, 2, 3, 30}));
  // Each index refers to the array as the previous delete left it: removing 10 gives {1, 20, 2, 3,
  // 30}, index 4 is then 30, and index 1 is 20.
  a.Delete(0);
  a.Delete(4);
  a.Delete(1);
  EXPECT_EQ(Contents(a), (std::vector<std::int32_t>{1, 2, 3}));
}

struct MoveCase {
  // Becomes part of the generated test name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  // The target may equal the entry count, which means the end of the array.
  std::int32_t from, to;
  std::vector<std::int32_t> expected;
};

class TaaIntArrayMoveTest : public testing::TestWithParam<MoveCase> {};

TEST_P(TaaIntArrayMoveTest, EndsWhereTheRuleSays) {
  // Every value equals its starting index, so the expected lists show directly which entry went
  // where.
  TaaIntArray a = Make({0, 1, 2, 3, 4, 5});
  a.MoveTo(GetParam().from, GetParam().to);
  EXPECT_EQ(Contents(a), GetParam().expected);
}

// A forward move places the entry before the one that stood at the target: 1 to 4 ends at index 3.
// Under that rule alone a move to the next position would change nothing, so neighbours are
// swapped instead. A backward move ends exactly at the target.
INSTANTIATE_TEST_SUITE_P(Cases, TaaIntArrayMoveTest,
                         testing::Values(MoveCase{"same", 2, 2, {0, 1, 2, 3, 4, 5}},
                                         MoveCase{"next_swaps", 2, 3, {0, 1, 3, 2, 4, 5}},
                                         MoveCase{"previous_swaps", 3, 2, {0, 1, 3, 2, 4, 5}},
                                         MoveCase{"forward_ends_before_target", 1, 4, {0, 2, 3, 1, 4, 5}},
                                         MoveCase{"forward_to_end", 0, 6, {1, 2, 3, 4, 5, 0}},
                                         MoveCase{"backward_ends_at_target", 4, 1, {0, 4, 1, 2, 3, 5}},
                                         MoveCase{"backward_to_start", 5, 0, {5, 0, 1, 2, 3, 4}}),
                         [](const testing::TestParamInfo<MoveCase>& c) { return std::string(c.param.name); });

TEST(TaaIntArrayTest, CopyToAndOutOfRangeCalls) {
  TaaIntArray a = Make({5, 6, 7, 8});
  std::int32_t out[2] = {0, 0};
  a.CopyTo(out, 1, 2);
  EXPECT_EQ(out[0], 6);
  EXPECT_EQ(out[1], 7);
  TaaIntArray empty;
  empty.CopyTo(nullptr, 0, 5);  // nothing happens on an empty array
  // Entry 3 exists but a count of 2 would also need entry 4, so the range is refused as a whole.
  EXPECT_THROW(a.CopyTo(out, 3, 2), Exception);
  EXPECT_THROW(a.Delete(4), Exception);
  EXPECT_THROW(a.Delete(-1), Exception);
  EXPECT_THROW((void)a.Items(4), Exception);
  EXPECT_THROW(a.MoveTo(4, 0), Exception);
  EXPECT_THROW(a.SetSize(-1), Exception);
  // The refused calls must leave both the count and the entries untouched.
  EXPECT_EQ(Contents(a), (std::vector<std::int32_t>{5, 6, 7, 8}));
}

// The halving search over every sorted sequence shape up to a size: for
// distinct keys it must find every present key and give the insertion point
// of every absent one; with duplicates it must land inside the run.
TEST(HalvingPositionSearchTest, FindsEveryKeyAndInsertionPointOfDistinctKeys) {
  for (std::int32_t n = 0; n <= 300; ++n) {
    std::vector<std::int32_t> keys(static_cast<std::size_t>(n));
    // Keys are the odd numbers 1, 3, 5 and so on, so odd k up to 2n - 1 is present and the other k
    // fall before, between or after them. Both cases give k / 2: with n = 3, key 3 is found at 1,
    // key 4 belongs at 2 and key 7 at 3, the end.
    for (std::int32_t i = 0; i < n; ++i) keys[static_cast<std::size_t>(i)] = 2 * i + 1;
    for (std::int32_t k = 0; k <= 2 * n + 1; ++k) {
      // The callback returns the sign of the sought key relative to the entry: negative means the
      // key belongs before it. With n = 0 it must not be called, as there is no entry to read.
      const std::int32_t p = HalvingPositionSearch(n, [&](std::int32_t x) {
        const auto v = keys[static_cast<std::size_t>(x)];
        return k < v ? -1 : (k > v ? 1 : 0);
      });
      ASSERT_EQ(p, k / 2) << "n = " << n << ", key = " << k;
    }
  }
}

TEST(HalvingPositionSearchTest, LandsInsideARunOfEqualKeys) {
  std::mt19937 rng(1234);
  for (int trial = 0; trial < 3000; ++trial) {
    const std::int32_t n = 1 + static_cast<std::int32_t>(rng() % 120);
    std::vector<std::int32_t> keys(static_cast<std::size_t>(n));
    // Just eight even values over up to 120 entries give long runs, while odd k, -1 and 16 are
    // always absent.
    for (auto& v : keys) v = static_cast<std::int32_t>(rng() % 8) * 2;
    std::sort(keys.begin(), keys.end());
    for (std::int32_t k = -1; k <= 16; ++k) {
      const std::int32_t p = HalvingPositionSearch(n, [&](std::int32_t x) {
        const auto v = keys[static_cast<std::size_t>(x)];
        return k < v ? -1 : (k > v ? 1 : 0);
      });
      // Equal bounds mean the key is absent and the insertion point is exact; otherwise any
      // position from lo up to but excluding hi is accepted.
      const auto lo = std::lower_bound(keys.begin(), keys.end(), k) - keys.begin();
      const auto hi = std::upper_bound(keys.begin(), keys.end(), k) - keys.begin();
      if (lo == hi) {
        ASSERT_EQ(p, lo) << "trial " << trial << ", key " << k;
      } else {
        ASSERT_GE(p, lo) << "trial " << trial << ", key " << k;
        ASSERT_LT(p, hi) << "trial " << trial << ", key " << k;
      }
    }
  }
}

TEST(HalvingPositionSearchTest, ProbeSequenceIsStable) {
  // The order of equal keys after inserts depends on which entry the probes
  // hit first; fix a few of them.
  const std::vector<std::int32_t> keys = {1, 3, 3, 3, 3, 3, 3, 3, 9, 9};
  auto search = [&](std::int32_t k) {
    return HalvingPositionSearch(10, [&](std::int32_t x) {
      const auto v = keys[static_cast<std::size_t>(x)];
      return k < v ? -1 : (k > v ? 1 : 0);
    });
  };
  // The run of 3s covers positions 1 to 7, so the run test would accept any of them; a change in
  // how the midpoint is rounded can pass there and still fail here.
  EXPECT_EQ(search(3), 5);
  EXPECT_EQ(search(9), 8);
  EXPECT_EQ(search(1), 0);
}

TEST(HalvingPositionSearchTest, TerminatesOnInconsistentComparisons) {
  // An unsorted sequence (a stale index) must not hang the search.
  std::mt19937 rng(99);
  for (int trial = 0; trial < 2000; ++trial) {
    const std::int32_t n = 1 + static_cast<std::int32_t>(rng() % 200);
    // The callback ignores the position and answers -1, 0 or 1 at random, so the result has no
    // meaning beyond lying in 0 to n, where n is the place after the last entry.
    const std::int32_t p =
        HalvingPositionSearch(n, [&](std::int32_t) { return static_cast<int>(rng() % 3) - 1; });
    ASSERT_GE(p, 0);
    ASSERT_LE(p, n);
  }
}

TEST(TaaSortedIntArrayTest, KeepsKeysSortedAndFindsValues) {
  TaaSortedIntArray a;
  EXPECT_EQ(a.Find(5), -1);
  std::mt19937 rng(7);
  std::vector<std::int32_t> keys;
  for (int i = 0; i < 3000; ++i) {
    const auto k = static_cast<std::int32_t>(rng() % 100000);
    // Duplicates are skipped because the checks below expect each key at one exact position with
    // one value.
    if (a.FindPosition(k) >= 0) continue;
    a.Insert(k, k * 3);
    keys.push_back(k);
  }
  std::sort(keys.begin(), keys.end());
  ASSERT_EQ(a.Count(), static_cast<std::int32_t>(keys.size()));
  for (std::int32_t i = 0; i < a.Count(); ++i) {
    ASSERT_EQ(a.Key(i), keys[static_cast<std::size_t>(i)]);
    ASSERT_EQ(a.Find(a.Key(i)), a.Key(i) * 3);
    ASSERT_EQ(a.FindPosition(a.Key(i)), i);
  }
  // Removes every second key in sorted order, so each survivor has lost its neighbours and must
  // still be found with its own value.
  for (std::size_t i = 0; i < keys.size(); i += 2) a.Delete(keys[i]);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ASSERT_EQ(a.Find(keys[i]), i % 2 == 0 ? -1 : keys[i] * 3);
  }
}

TEST(TaaSortedIntArrayTest, InsertPositionsForSmallArrays) {
  TaaSortedIntArray a;
  EXPECT_EQ(a.Insert(10, 1), 0);
  EXPECT_EQ(a.Insert(10, 2), 1);  // one entry: an equal key goes after it
  EXPECT_EQ(a.Insert(5, 3), 0);
  EXPECT_EQ(a.Insert(20, 4), 3);
  // Arguments are position, key, value. Key 7 fits between 5 and 10, so the caller's chosen
  // position keeps the order.
  a.InsertByPosition(1, 7, 5);
  EXPECT_EQ(a.Key(1), 7);
  EXPECT_EQ(a.Value(1), 5);
  a.DeleteByPosition(1);
  EXPECT_EQ(a.Count(), 4);
  EXPECT_EQ(a.Key(1), 10);
}

// An empty array and a missing key give different messages, compared in full, and a failed delete
// leaves the count as it was.
TEST(TaaSortedIntArrayTest, DeleteMessages) {
  TaaSortedIntArray a;
  EXPECT_THAT([&] { a.Delete(3); },
              ThrowsMessage<Exception>(StrEq("TaaSortedIntArray.Delete - no elements in array!")));
  a.Insert(1, 1);
  a.Insert(2, 2);
  EXPECT_THAT([&] { a.Delete(3); },
              ThrowsMessage<Exception>(
                  StrEq("TaaSortedIntArray.Delete - element not found, key = 3, itemCount = 2!")));
  EXPECT_EQ(a.Count(), 2);
}

}  // namespace
}  // namespace bidlark::engine

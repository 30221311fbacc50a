/*
 * Checks an array of 32-bit numbers kept in chunks, and the sort that orders record numbers by
 * key, by running them beside simpler models. Random inserts, deletes, moves and overwrites go to
 * the index array and to a flat array or vector, and the contents are then compared. The sort is
 * compared entry by entry with a plain recursive quicksort, over records that count their pins.
 * The random generators start from fixed seeds, so a failing trial comes back on the next run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "codec/Exception.h"
#include "engine/index/IndexArray.h"
#include "engine/index/IndexSort.h"
#include "engine/support/IntArrays.h"

namespace bidlark::engine {
namespace {

// A failed ASSERT_EQ leaves only this helper, so the calling test goes on. Every 97th entry is
// also read by position, which ToVector alone would not exercise.
void ExpectSame(const TaaIndexArray& a, const std::vector<std::int32_t>& ref) {
  ASSERT_EQ(a.Count(), static_cast<std::int32_t>(ref.size()));
  ASSERT_EQ(a.ToVector(), ref);
  for (std::size_t i = 0; i < ref.size(); i += 97) ASSERT_EQ(a[static_cast<std::int32_t>(i)], ref[i]);
}

// The index array must behave exactly like the flat TaaIntArray it stands
// for, across chunk splits and merges.
TEST(TaaIndexArrayTest, BehavesLikeTheFlatArray) {
  std::mt19937 rng(42);
  TaaIndexArray a;
  TaaIntArray flat;
  std::vector<std::int32_t> ref;
  auto pick = [&](std::int32_t n) {
    return static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(n));
  };
  for (int step = 0; step < 60000; ++step) {
    const std::int32_t n = static_cast<std::int32_t>(ref.size());
    // Grow for the first part, then shrink, so chunks both split and merge.
    const int op = static_cast<int>(rng() % 10);
    const bool growing = step < 30000;
    // Of the ten values of op, five insert and two delete while growing; afterwards two insert and
    // five delete. That is about 0.3 entries per step up, then down: near 9000 after 30000 steps,
    // and few or none at the end.
    if (n == 0 || op < (growing ? 5 : 2)) {
      const std::int32_t p = pick(n + 1);
      const std::int32_t v = static_cast<std::int32_t>(rng());
      a.Insert(p, v);
      flat.Insert(p, v);
      ref.insert(ref.begin() + p, v);
    } else if (op < 7) {
      const std::int32_t p = pick(n);
      a.Delete(p);
      flat.Delete(p);
      ref.erase(ref.begin() + p);
    } else if (op < 9) {
      const std::int32_t from = pick(n);
      const std::int32_t to = pick(n + 1);
      a.MoveTo(from, to);
      flat.MoveTo(from, to);
    } else {
      const std::int32_t p = pick(n);
      a.SetItems(p, step);
      flat.SetItems(p, step);
    }
    // For moves and overwrites the flat array is the model and ref is copied from it; for inserts
    // and deletes ref is worked out on its own.
    if (op >= 7) {
      ref.assign(flat.data(), flat.data() + flat.Count());
    }
    if (step % 5000 == 0) ExpectSame(a, ref);
  }
  ExpectSame(a, ref);
  std::vector<std::int32_t> copied(10);
  if (ref.size() > 20) {
    a.CopyTo(copied.data(), 5, 10);
    EXPECT_TRUE(std::equal(copied.begin(), copied.end(), ref.begin() + 5));
  }
}

// The memory limit works out to 440000 bytes: 400000 for the numbers plus a tenth for everything
// else. Chunks left half full by appending would need about twice the 400000 and fail.
TEST(TaaIndexArrayTest, AppendsInOrderFillWholeChunks) {
  TaaIndexArray a;
  for (std::int32_t i = 0; i < 100000; ++i) a.Append(i);
  EXPECT_EQ(a.Count(), 100000);
  // Entries added at the end leave full chunks: about 4 bytes per entry.
  EXPECT_LT(a.MemoryUsed(), 100000u * 4u * 11u / 10u);
  std::int32_t expected = 0;
  bool inOrder = true;
  a.ForEach([&](std::int32_t v) { inOrder = inOrder && v == expected++; });
  EXPECT_TRUE(inOrder);
}

TEST(TaaIndexArrayTest, AssignSetSizeAndRangeErrors) {
  TaaIndexArray a;
  std::vector<std::int32_t> v(5000);
  std::iota(v.begin(), v.end(), 0);
  a.Assign(v);
  EXPECT_EQ(a.ToVector(), v);
  a.SetSize(5002);
  EXPECT_EQ(a[5001], 0);
  a.SetSize(3);
  EXPECT_EQ(a.ToVector(), (std::vector<std::int32_t>{0, 1, 2}));
  // Three entries are left, so the valid positions are 0 to 2. The move target 5 lies beyond the
  // end, and copying two entries from position 2 would need entry 3.
  EXPECT_THROW((void)a.Items(3), Exception);
  EXPECT_THROW(a.Delete(-1), Exception);
  EXPECT_THROW(a.MoveTo(0, 5), Exception);
  EXPECT_THROW(a.CopyTo(v.data(), 2, 2), Exception);
  a.Clear();
  EXPECT_EQ(a.Count(), 0);
  EXPECT_EQ(a.FindValueAround(1, 0, 10), -1);
}

// Finding a record number: in an index every number occurs once, so the
// outward scan from p finds its one position (or nothing within the first n
// entries). That must hold before and after the array changes.
TEST(TaaIndexArrayTest, FindValueAroundFindsTheOnePosition) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 12; ++trial) {
    const std::int32_t n = 1 + static_cast<std::int32_t>(rng() % 6000);
    std::vector<std::int32_t> v(static_cast<std::size_t>(n));
    std::iota(v.begin(), v.end(), 0);
    std::shuffle(v.begin(), v.end(), rng);
    TaaIndexArray a;
    a.Assign(v);
    auto check = [&](int probes) {
      const std::int32_t count = a.Count();
      for (int k = 0; k < probes; ++k) {
        // Values run up to count + 2 so that some look-ups miss, and p may be count, one past the
        // last entry. The limit is between 1 and count, which needs a non-empty array.
        const auto value = static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(count + 3));
        const auto p = static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(count + 1));
        const auto limit = 1 + static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(count));
        // p takes no part in the expected answer: it only says where the scan starts, while the
        // limit counts entries from the front.
        const auto it = std::find(v.begin(), v.begin() + limit, value);
        const std::int32_t expected =
            it == v.begin() + limit ? -1 : static_cast<std::int32_t>(it - v.begin());
        ASSERT_EQ(a.FindValueAround(value, p, limit), expected) << "trial " << trial << " value " << value;
      }
    };
    check(50);
    // Changes after the first look-up: inserts (chunk splits), renumbering,
    // moves and deletes (merges).
    for (int k = 0; k < 3000; ++k) {
      const std::int32_t count = a.Count();
      const int op = static_cast<int>(rng() % 4);
      // With fewer than two entries only an insert is done, so a delete leaves at least one and
      // the remainders by count stay defined.
      if (op == 0 || count < 2) {
        const auto p = static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(count + 1));
        // Size plus k never falls, since a delete takes one from the size while k rises by one, so
        // a new number is above all present ones. With 100 entries at k = 0 it is 110; after a
        // renumbering to 111, an insert at k = 2 gives 113.
        const std::int32_t value = static_cast<std::int32_t>(v.size() + 10 + k);
        a.Insert(p, value);
        v.insert(v.begin() + p, value);
      } else if (op == 1) {
        const auto p = static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(count));
        a.Delete(p);
        v.erase(v.begin() + p);
      } else if (op == 2) {
        // Renumber: the entry holding the largest number takes a new one.
        const auto it = std::max_element(v.begin(), v.end());
        const auto p = static_cast<std::int32_t>(it - v.begin());
        *it += 1;
        a.SetItems(p, *it);
      } else {
        const auto from = static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(count));
        const auto to = static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(count + 1));
        a.MoveTo(from, to);
        // The new order is read back from the array itself, so a move is followed here by look-up
        // checks only; where a moved entry lands is checked against the flat array above.
        v = a.ToVector();
      }
      if (k % 500 == 0) check(20);
    }
    ASSERT_EQ(a.ToVector(), v);
    check(50);
  }
}

TEST(TaaIndexArrayTest, FindValueAroundScansOutwardWhenAValueIsMissing) {
  TaaIndexArray a;
  a.Assign(std::vector<std::int32_t>{4, 2, 0, 3});
  EXPECT_EQ(a.FindValueAround(1, 2, 4), -1);
  EXPECT_EQ(a.FindValueAround(3, 0, 4), 3);
  EXPECT_EQ(a.FindValueAround(3, 0, 3), -1) << "only the first three entries";
  a.SetItems(3, -5);  // a number no record has
  EXPECT_EQ(a.FindValueAround(-5, 0, 4), 3);
  EXPECT_EQ(a.FindValueAround(3, 0, 4), -1);
}

// The sort as written, recursive and unguarded, for reference.
template <typename Compare>
void ReferenceQuickSort(std::vector<std::int32_t>& a, std::int32_t l, std::int32_t r, Compare cmp) {
  std::int32_t i = l;
  std::int32_t j = r;
  // The pivot is kept as a value, because swaps may move the entry it came from. With keys 2, 1, 2
  // for records 0, 1, 2 the first pass gives the order 1, 0, 2 and the second swaps the two equal
  // keys into 1, 2, 0, so the place of ties depends on these exact steps.
  const std::int32_t pivot = a[static_cast<std::size_t>((l + r) / 2)];
  do {
    while (cmp(pivot, a[static_cast<std::size_t>(i)]) > 0) ++i;
    while (cmp(pivot, a[static_cast<std::size_t>(j)]) < 0) --j;
    // Equal positions are swapped too: that moves i and j past each other and ends the loop.
    if (i <= j) {
      std::swap(a[static_cast<std::size_t>(i)], a[static_cast<std::size_t>(j)]);
      ++i;
      --j;
    }
  } while (i <= j);
  if (l < j) ReferenceQuickSort(a, l, j, cmp);
  if (i < r) ReferenceQuickSort(a, i, r, cmp);
}

// Records are one int32 key each; tracks pins.
struct FakeRecords {
  std::vector<std::int32_t> keys;
  int locked = 0;
  int maxLocked = 0;
  const std::uint8_t* Get(std::int32_t rec) { return reinterpret_cast<const std::uint8_t*>(&keys[rec]); }
  // Keeps the highest number of pins held at one time, so a pin kept through a recursion would
  // show as 2 or more.
  void Lock(std::int32_t) { maxLocked = std::max(maxLocked, ++locked); }
  void Unlock(std::int32_t) { --locked; }
};

int CompareKeys(const std::uint8_t* a, const std::uint8_t* b) {
  const auto x = *reinterpret_cast<const std::int32_t*>(a);
  const auto y = *reinterpret_cast<const std::int32_t*>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

TEST(QuickSortRecordsTest, LeavesEqualKeysExactlyWhereTheAlgorithmPutsThem) {
  std::mt19937 rng(77);
  for (int trial = 0; trial < 300; ++trial) {
    const std::int32_t n = 1 + static_cast<std::int32_t>(rng() % 3000);
    FakeRecords records;
    const std::uint32_t distinct = 1 + rng() % 50;
    for (std::int32_t i = 0; i < n; ++i) records.keys.push_back(static_cast<std::int32_t>(rng() % distinct));
    if (trial % 3 == 0) std::sort(records.keys.begin(), records.keys.end());  // already in order
    std::vector<std::int32_t> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    std::vector<std::int32_t> reference = order;
    QuickSortRecords(order.data(), 0, n - 1, records, CompareKeys);
    ReferenceQuickSort(reference, 0, n - 1, [&](std::int32_t a, std::int32_t b) {
      return CompareKeys(records.Get(a), records.Get(b));
    });
    ASSERT_EQ(order, reference) << "trial " << trial;
    EXPECT_EQ(records.locked, 0);
    EXPECT_EQ(records.maxLocked, 1);  // the pivot is released before the parts are sorted
  }
}

TEST(QuickSortRecordsTest, InconsistentComparisonsStayInBounds) {
  // A comparison that answers at random (a damaged key) must neither read
  // outside the array nor lose entries.
  std::mt19937 rng(3);
  FakeRecords records;
  records.keys.assign(5000, 0);
  std::vector<std::int32_t> order(5000);
  std::iota(order.begin(), order.end(), 0);
  // The keys are ignored and each call answers -1, 0 or 1 at random. The reference sort is not run
  // here, since its scans stop only when a comparison tells them to.
  QuickSortRecords(order.data(), 0, 4999, records,
                   [&](const std::uint8_t*, const std::uint8_t*) { return static_cast<int>(rng() % 3) - 1; });
  // Sorted again, the entries must be 0 to 4999 once each, which a lost or doubled record number
  // would break.
  std::sort(order.begin(), order.end());
  std::vector<std::int32_t> all(5000);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(order, all);
}

}  // namespace
}  // namespace bidlark::engine

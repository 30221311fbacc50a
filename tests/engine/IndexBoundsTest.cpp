// Lower- and upper-bound searches: over plain sequences against the
// standard library's, and over a table's indexes against the walk outwards
// from the halving search that callers used to take, and against the
// records themselves.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "codec/Exception.h"
#include "engine/collation/LocaleSettings.h"
#include "engine/index/IndexBounds.h"

namespace bidlark::engine::test {
namespace {

// Values must be ascending, as the halving searches on both sides rely on it. Name becomes part of
// the test's name.
struct TBoundsCase {
  const char* Name;
  std::vector<int> Values;  // in order
  int Key;
};

class SequenceBoundsTest : public ::testing::TestWithParam<TBoundsCase> {};

TEST_P(SequenceBoundsTest, GiveTheFirstAndThePastTheEndPositionOfTheKey) {
  const TBoundsCase& c = GetParam();
  const auto n = static_cast<std::int32_t>(c.Values.size());
  // Negative means the key comes before entry x, positive after it. x is used unchecked, so a
  // search must ask only for 0 to n - 1, and in the empty case not at all.
  auto compareAt = [&](std::int32_t x) {
    const int v = c.Values[static_cast<std::size_t>(x)];
    return c.Key < v ? -1 : (c.Key > v ? 1 : 0);
  };
  // For the key 4 in 1, 2, 4, 4, 4, 4, 7, 8, 9 the two positions are 2 and 6, so their difference
  // is the number of equal entries. A missing key gives the same position twice: 5 in 1, 2, 4, 4,
  // 7, 8 gives 4 and 4.
  EXPECT_EQ(LowerBoundPosition(n, compareAt),
            std::lower_bound(c.Values.begin(), c.Values.end(), c.Key) - c.Values.begin());
  EXPECT_EQ(UpperBoundPosition(n, compareAt),
            std::upper_bound(c.Values.begin(), c.Values.end(), c.Key) - c.Values.begin());
}

INSTANTIATE_TEST_SUITE_P(Cases, SequenceBoundsTest,
                         ::testing::Values(TBoundsCase{"Empty", {}, 3}, TBoundsCase{"OneEqual", {3}, 3},
                                           TBoundsCase{"OneAfter", {3}, 4}, TBoundsCase{"OneBefore", {3}, 2},
                                           TBoundsCase{"AllEqual", {5, 5, 5, 5, 5, 5, 5}, 5},
                                           TBoundsCase{"RunAtTheStart", {1, 1, 1, 2, 3, 4, 5, 6}, 1},
                                           TBoundsCase{"RunAtTheEnd", {1, 2, 3, 4, 9, 9, 9}, 9},
                                           TBoundsCase{"RunInTheMiddle", {1, 2, 4, 4, 4, 4, 7, 8, 9}, 4},
                                           TBoundsCase{"InAGap", {1, 2, 4, 4, 7, 8}, 5},
                                           TBoundsCase{"BeforeAll", {1, 2, 4, 4, 7, 8}, 0},
                                           TBoundsCase{"AfterAll", {1, 2, 4, 4, 7, 8}, 10}),
                         [](const ::testing::TestParamInfo<TBoundsCase>& row) { return row.param.Name; });

// The three spellings of Dallas are separate keys with case and one key without it. Da is the
// start of other names, so a match by prefix would be noticed.
const char* const kCities[] = {"Dallas", "dallas", "Austin", "DALLAS", "Dalton", "Da", "Zurich", "Aachen"};

class IndexBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLocaleSettings(TaaLocaleSettings{});
    std::uint32_t seed = 777;
    for (std::int32_t i = 0; i < 400; ++i) {
      seed = seed * 1103515245u + 12345u;
      // Uses the upper bits because the lowest bits of such a generator repeat quickly. The
      // remainder by 9 gives 0 to 7 for a city and 8 for a null.
      const std::uint32_t pick = (seed >> 16) % (std::size(kCities) + 1);
      TRecordBuilder b(table.dm());
      if (pick == std::size(kCities)) {
        b.Null("City");
        // cities grows in step with the table, so a position in it is the record number; an empty
        // string stands for a record without a city.
        cities.emplace_back();
      } else {
        b.Text("City", kCities[pick]);
        cities.emplace_back(kCities[pick]);
      }
      b.Int("Qty", static_cast<std::int64_t>(i % 5));
      table.Add(b.Build());
    }
  }

  // A key is a record image with only City set, padded with zero bytes to the length of a full
  // record buffer.
  std::vector<std::uint8_t> Key(const std::string& city) {
    std::vector<std::uint8_t> key = TRecordBuilder(table.dm()).Text("City", city).Build();
    key.resize(static_cast<std::size_t>(table.dm().GetRecordBufferSize()));
    return key;
  }

  // The run of equal entries the halving search and a walk outwards find.
  std::pair<std::int32_t, std::int32_t> WalkedRange(const std::uint8_t* key, std::int32_t indexNo) {
    TDareDataManager& dm = table.dm();
    const std::int32_t n = dm.GetRecordCount();
    // The search may land on any entry of an equal run, or at n, where there is no entry to
    // compare. From a landing at 12 in a run from 10 to 14, the walk returns 10 and 15, the end
    // being one past the last.
    std::int32_t p = dm.FindKeyPositionInIndex(key, indexNo, -1, 1);
    if (p >= n || dm.CompareKeyWithIndexEntry(key, indexNo, p, 1) != 0) return {-1, -1};
    std::int32_t first = p;
    while (first > 0 && dm.CompareKeyWithIndexEntry(key, indexNo, first - 1, 1) == 0) --first;
    while (p + 1 < n && dm.CompareKeyWithIndexEntry(key, indexNo, p + 1, 1) == 0) ++p;
    return {first, p + 1};
  }

  TEngineTestTable table{
      std::vector<TaaFieldDef>{{"ID", ftAutoInc, 0}, {"City", ftString, 10}, {"Qty", ftSmallint, 0}}};
  std::vector<std::string> cities;
};

TEST_F(IndexBoundsTest, KeyRangesAreTheRunsAWalkFindsAndHoldEveryMatchingRecord) {
  TDareDataManager& dm = table.dm();
  for (const char* name : {"@City", "@@City"}) {
    const std::int32_t indexNo = dm.InternalGetIndexNo(name);
    ASSERT_GE(indexNo, 0) << name;
    dm.BuildIndex(indexNo);
    const bool caseInsensitive = std::string(name) == "@@City";
    for (const std::string city :
         {"Dallas", "dallas", "Austin", "Dalton", "Da", "Aachen", "Zurich", "Dal", "Berlin", "A", "Zz"}) {
      SCOPED_TRACE(std::string(name) + " " + city);
      const std::vector<std::uint8_t> key = Key(city);
      const auto [first, end] = KeyRangeInIndex(dm, key.data(), indexNo, 1);
      const auto walked = WalkedRange(key.data(), indexNo);
      // For a missing key such as Dal the range is empty, and both ends must be the position the
      // halving search gives.
      if (walked.first < 0) {
        EXPECT_EQ(first, end);
        EXPECT_EQ(first, dm.FindKeyPositionInIndex(key.data(), indexNo, -1, 1));
      } else {
        EXPECT_EQ(std::make_pair(first, end), walked);
      }
      // Works on the original strings, without the index, so the count below is an independent
      // answer. Records without a city never match, as no searched name is empty.
      auto same = [&](const std::string& c) {
        if (!caseInsensitive) return c == city;
        std::string a = c;
        std::string b = city;
        for (char& ch : a) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        for (char& ch : b) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return a == b;
      };
      const auto expected = std::count_if(cities.begin(), cities.end(), same);
      EXPECT_EQ(CountKeyInIndex(dm, key.data(), indexNo, 1), expected);
      const TaaIndexArray& a = dm.GetIndexArray(indexNo);
      // The count alone could be right with the wrong records in the range, so each entry is
      // checked as well.
      for (std::int32_t x = first; x < end; ++x)
        EXPECT_TRUE(same(cities[static_cast<std::size_t>(a[x])])) << x;
    }
  }
}

TEST_F(IndexBoundsTest, ANullKeyCountsTheRecordsWithoutAValue) {
  TDareDataManager& dm = table.dm();
  const std::int32_t indexNo = dm.InternalGetIndexNo("@City");
  dm.BuildIndex(indexNo);
  std::vector<std::uint8_t> key = TRecordBuilder(dm).Null("City").Build();
  key.resize(static_cast<std::size_t>(dm.GetRecordBufferSize()));
  const auto [first, end] = KeyRangeInIndex(dm, key.data(), indexNo, 1);
  EXPECT_EQ(first, 0) << "nulls sort first";
  // No city in the list is an empty string, so the empty ones counted here are exactly the null
  // records.
  EXPECT_EQ(end, std::count(cities.begin(), cities.end(), std::string()));
}

TEST_F(IndexBoundsTest, AnIndexThatDoesNotExistIsRefused) {
  const std::vector<std::uint8_t> key = Key("Dallas");
  // Index numbers run from 0 to the count less one, so these two calls use the nearest numbers
  // outside either end.
  EXPECT_THROW((void)KeyRangeInIndex(table.dm(), key.data(), table.dm().GetIndexCount()), Exception);
  EXPECT_THROW((void)KeyRangeInIndex(table.dm(), key.data(), -1), Exception);
}

}  // namespace
}  // namespace bidlark::engine::test

// The indexes of a table as a component of their own: definitions, arrays
// and compiled keys, searched over a fake record reader (no table, no page
// cache).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engine/index/IndexSet.h"
#include "engine/support/IntArrays.h"
#include "engine/support/LittleEndian.h"

namespace bidlark::engine {
namespace {

// Records of a City (string of 10) and a Qty (integer), then the record ID
// and the null flags, as the table lays them out.
constexpr std::uint16_t kDataSize = 11 + 4;
const std::vector<FieldHeaderType> kFields = {{"City", ftString, 11, 0}, {"Qty", ftInteger, 4, 0}};
const std::vector<std::int32_t> kOffsets = {0, 11};

class TFakeRecords {
 public:
  void Add(const std::string& city, std::int32_t qty) {
    std::vector<std::uint8_t> r(kDataSize + 4 + 1, 0);
    std::memcpy(r.data(), city.data(), std::min<std::size_t>(city.size(), 10));
    le::StoreI32(r.data() + 11, qty);
    le::StoreI32(r.data() + kDataSize, static_cast<std::int32_t>(records_.size()) + 1);
    records_.push_back(std::move(r));
  }
  const std::uint8_t* Get(std::int32_t recNo) {
    ++reads;
    return records_.at(static_cast<std::size_t>(recNo)).data();
  }
  [[nodiscard]] std::int32_t Count() const { return static_cast<std::int32_t>(records_.size()); }
  std::int64_t reads = 0;

 private:
  std::vector<std::vector<std::uint8_t>> records_;
};

IndexHeaderType Definition(const std::string& name, std::vector<std::int32_t> fields, bool caseInsensitive) {
  IndexHeaderType h;
  h.Name = name;
  h.FieldCount = static_cast<std::int32_t>(fields.size());
  h.FieldNumbers = std::move(fields);
  h.AscendingBits = {0xff};
  h.CaseInsensitiveBits = {static_cast<std::uint8_t>(caseInsensitive ? 0xff : 0)};
  h.CaseInsensitive = caseInsensitive ? 1 : 0;
  return h;
}

std::string Lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  return s;
}

const char* const kCities[] = {"Dallas", "austin", "Austin", "dallas", "Zurich", "Aachen", "Dallas"};

class IndexSetTest : public ::testing::Test {
 protected:
  IndexSetTest() {
    for (std::int32_t i = 0; i < 500; ++i) records.Add(kCities[i % 7], (i * 37) % 11);
    set.Append(Definition("ByCity", {0, 1}, false), true);  // City, then Qty
    set.Append(Definition("@@City", {0}, true), true);
    for (std::int32_t i = 0; i < set.Count; ++i) Sort(i);
  }
  const TaaIndexKey& Key(std::int32_t i) { return set.Key(i, TaaIndexLayout{kFields, kOffsets, kDataSize}); }
  // Sorted as a build would (a stable order of record numbers by the key).
  void Sort(std::int32_t i) {
    std::vector<std::int32_t> order(static_cast<std::size_t>(records.Count()));
    std::iota(order.begin(), order.end(), 0);
    const TaaIndexKey& k = Key(i);
    std::stable_sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
      const std::vector<std::uint8_t> ra(records.Get(a), records.Get(a) + kDataSize + 5);
      return CompareRecordKeys(k, ra.data(), records.Get(b)) < 0;
    });
    set.Arrays[static_cast<std::size_t>(i)].Assign(order);
  }
  std::vector<std::uint8_t> Probe(const std::string& city, std::int32_t qty = 0) {
    TFakeRecords one;
    one.Add(city, qty);
    return std::vector<std::uint8_t>(one.Get(0), one.Get(0) + kDataSize + 5);
  }

  TFakeRecords records;
  TaaIndexSet set;
};

TEST_F(IndexSetTest, KeyRangeIsTheRunOfEqualKeysAndTheHalvingSearchLandsInIt) {
  const TaaIndexArray& byCity = set.Arrays[0];
  const TaaIndexArray& noCase = set.Arrays[1];
  const std::int32_t n = records.Count();
  auto count = [&](const std::string& city, bool withoutCase) {
    std::int32_t k = 0;
    for (std::int32_t i = 0; i < n; ++i) {
      const std::string c = kCities[i % 7];
      k += c == city || (withoutCase && Lower(c) == Lower(city)) ? 1 : 0;
    }
    return k;
  };
  for (const char* city : {"Dallas", "austin", "Berlin"}) {
    SCOPED_TRACE(city);
    const std::vector<std::uint8_t> key = Probe(city);
    const auto [first, end] = TaaIndexSet::KeyRange(Key(0), byCity, records, key.data(), n, 1);
    EXPECT_EQ(end - first, count(city, false));
    const auto [f2, e2] = TaaIndexSet::KeyRange(Key(1), noCase, records, key.data(), n);
    EXPECT_EQ(e2 - f2, count(city, true));
    const std::int32_t p = TaaIndexSet::Search(Key(0), byCity, records, key.data(), n, 1);
    EXPECT_GE(p, first);
    EXPECT_LE(p, end);
    // Exactly the position the halving search of the flat array gives.
    EXPECT_EQ(p, HalvingPositionSearch(n, [&](std::int32_t x) {
                return CompareRecordKeys(Key(0), key.data(), records.Get(byCity[x]), 1);
              }));
  }
}

TEST_F(IndexSetTest, FindRecordFindsEveryRecordAndNoneThatIsNotThere) {
  const TaaIndexArray& a = set.Arrays[0];
  const std::int32_t n = records.Count();
  for (std::int32_t r = 0; r < n; r += 13) {
    const std::vector<std::uint8_t> key(records.Get(r), records.Get(r) + kDataSize + 5);
    const std::int32_t p = TaaIndexSet::FindRecord(Key(0), a, records, key.data(), r, n);
    ASSERT_GE(p, 0) << r;
    EXPECT_EQ(a[p], r);
  }
  const std::vector<std::uint8_t> key(records.Get(3), records.Get(3) + kDataSize + 5);
  EXPECT_EQ(TaaIndexSet::FindRecord(Key(0), a, records, key.data(), n + 4, n), -1);
  EXPECT_EQ(TaaIndexSet::FindRecord(Key(0), a, records, key.data(), 3, 0), -1) << "no entries";
}

TEST_F(IndexSetTest, LookUpsAnsweredByTheMapGiveTheSearchesPositions) {
  // Keys with long runs of ties, entries moved about as edits move them:
  // once the look-ups have read enough records the map answers them, and
  // every answer is the unique place of the record in the array.
  TaaIndexArray& a = set.Arrays[1];
  const std::int32_t n = records.Count();
  std::mt19937 rng(17);
  std::int64_t readsByFind = 0;
  for (int round = 0; round < 300; ++round) {
    const auto r = static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(n));
    const std::vector<std::uint8_t> key(records.Get(r), records.Get(r) + kDataSize + 5);
    const std::int64_t readsBefore = records.reads;
    const std::int32_t p = TaaIndexSet::FindRecord(Key(1), a, records, key.data(), r, n);
    readsByFind = records.reads - readsBefore;
    const std::vector<std::int32_t> flat = a.ToVector();
    ASSERT_EQ(p, std::find(flat.begin(), flat.end(), r) - flat.begin()) << "round " << round;
    // The entry moves within its run of equal keys, as an edit that keeps
    // the key may leave it.
    const std::int32_t to = TaaIndexSet::Search(Key(1), a, records, key.data(), n);
    if (to != p && to != p + 1) a.MoveTo(p, to);
  }
  EXPECT_EQ(readsByFind, 0) << "the last look-up read no record";
  // A record number the array does not hold, and a bound below its place.
  const std::vector<std::uint8_t> key(records.Get(3), records.Get(3) + kDataSize + 5);
  EXPECT_EQ(TaaIndexSet::FindRecord(Key(1), a, records, key.data(), n + 4, n), -1);
  const std::vector<std::int32_t> flat = a.ToVector();
  const auto at = static_cast<std::int32_t>(std::find(flat.begin(), flat.end(), 3) - flat.begin());
  EXPECT_EQ(TaaIndexSet::FindRecord(Key(1), a, records, key.data(), 3, at), -1);
}

TEST_F(IndexSetTest, KeysAreCompiledAgainWhenTheDefinitionOrTheLayoutChanges) {
  const TaaIndexLayout layout{kFields, kOffsets, kDataSize};
  EXPECT_EQ(set.Key(0, layout).Fields.size(), 2u);
  set.Definitions[0] = Definition("ByQty", {1}, false);
  EXPECT_EQ(set.Key(0, layout).Fields.size(), 1u);
  EXPECT_EQ(set.Key(0, layout).Fields[0].Offset, 11);
  const std::vector<std::int32_t> moved = {4, 15};
  EXPECT_EQ(set.Key(0, TaaIndexLayout{kFields, moved, kDataSize + 4}).Fields[0].Offset, 15);
  EXPECT_EQ(set.Key(0, TaaIndexLayout{kFields, moved, kDataSize + 4}).IDOffset, kDataSize + 4);
}

TEST_F(IndexSetTest, RemovingAnIndexMovesTheLaterOnesDownWithTheirKeys) {
  set.Append(Definition("ByQty", {1}, false), false);
  ASSERT_EQ(set.Key(2, TaaIndexLayout{kFields, kOffsets, kDataSize}).Fields.size(), 1u);
  set.RemoveAt(0);
  ASSERT_EQ(set.Count, 2);
  EXPECT_EQ(set.Definitions[0].Name, "@@City");
  EXPECT_EQ(set.Valid, (std::vector<std::uint8_t>{1, 0}));
  EXPECT_TRUE(set.Key(0, TaaIndexLayout{kFields, kOffsets, kDataSize}).Fields[0].CaseInsensitive);
  EXPECT_EQ(set.Arrays[0].Count(), records.Count());
  set.Clear();
  EXPECT_EQ(set.Count, 0);
  EXPECT_TRUE(set.Arrays.empty());
}

}  // namespace
}  // namespace bidlark::engine

// The sort with key prefixes carried in the array leaves every record where
// the record-number sort over the same key table leaves it, equal keys and
// keys that share their first eight bytes included.

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "engine/collation/LocaleSettings.h"
#include "engine/index/KeyedSort.h"
#include "engine/records/IndexRecordAccess.h"

namespace bidlark::engine::test {
namespace {

TEST(KeyedSortTest, GivesTheOrderOfTheRecordNumberSort) {
  SetLocaleSettings(TaaLocaleSettings{});
  TEngineTestTable table{
      std::vector<TaaFieldDef>{{"ID", ftAutoInc, 0}, {"Name", ftString, 24}, {"Qty", ftInteger, 0}},
      {{"Desc", "Name;Qty", 0, "Qty", "Name"}}};
  TDareDataManager& dm = table.dm();
  // Few distinct names, most sharing long beginnings, some only by case.
  const char* const names[] = {"Anderson-Miller",   "Anderson-Millet", "anderson-miller", "Anderson", "B", "",
                               "Anderson-Miller Jr"};
  std::mt19937 random(5);
  for (int i = 0; i < 3000; ++i) {
    TRecordBuilder b(dm);
    if (random() % 11 == 0) {
      b.Null("Name");
    } else {
      b.Text("Name", names[random() % std::size(names)]);
    }
    table.Add(b.Int("Qty", static_cast<std::int64_t>(random() % 5)).Build());
  }
  const std::int32_t n = dm.GetRecordCount();
  TaaRecordReader records(dm.GetRecords(), n, dm.GetRecordSize());
  for (const char* name : {"@Name", "@@Name", "Desc", "@Qty"}) {
    SCOPED_TRACE(name);
    const TaaSortKeyEncoder encoder(dm.GetIndexKey(dm.InternalGetIndexNo(name)));
    ASSERT_TRUE(encoder.Supported());
    TaaSortKeyTable keys(encoder, records, n);
    ASSERT_TRUE(keys.Ok());
    std::vector<std::int32_t> expected(static_cast<std::size_t>(n));
    std::iota(expected.begin(), expected.end(), 0);
    QuickSortRecords(expected.data(), 0, n - 1, keys,
                     [&keys](const std::uint8_t* a, const std::uint8_t* b) { return keys.Compare(a, b); });
    std::vector<std::int32_t> order;
    SortRecordsByKeys(keys, n, order);
    EXPECT_EQ(order, expected);
  }
}

// The sort over the key table's record numbers, for comparison.
std::vector<std::int32_t> RecordNumberSort(TaaSortKeyTable& keys, std::int32_t n) {
  std::vector<std::int32_t> expected(static_cast<std::size_t>(n));
  std::iota(expected.begin(), expected.end(), 0);
  QuickSortRecords(expected.data(), 0, n - 1, keys,
                   [&keys](const std::uint8_t* a, const std::uint8_t* b) { return keys.Compare(a, b); });
  return expected;
}

TEST(KeyedSortTest, KeysWithACommonBeginningAndLongTiesSortAlike) {
  SetLocaleSettings(TaaLocaleSettings{});
  TEngineTestTable table{
      std::vector<TaaFieldDef>{{"ID", ftAutoInc, 0}, {"Lot", ftString, 40}, {"Day", ftDate, 0}},
      {{"LotDay", "Lot;Day", 0, "", ""}, {"DayLot", "Day;Lot", 0, "Lot", "Lot"}}};
  TDareDataManager& dm = table.dm();
  // Every text begins alike (no nulls: the null marker is shared too); the
  // rest ends within eight, within sixteen or past sixteen bytes, often
  // equal; the days share their high bytes.
  const char* const tails[] = {"",
                               "A",
                               "Box",
                               "Box 1",
                               "Box 12 of 2",
                               "Box 12 of 20",
                               "Box 12 of 20 with papers",
                               "Box 12 of 20 with paperz",
                               "box 12 of 20"};
  std::mt19937 random(9);
  for (int i = 0; i < 2000; ++i) {
    TRecordBuilder b(dm);
    b.Text("Lot", std::string("Consignment ") + tails[random() % std::size(tails)]);
    table.Add(b.Int("Day", 738000 + static_cast<std::int64_t>(random() % 40)).Build());
  }
  const std::int32_t n = dm.GetRecordCount();
  TaaRecordReader records(dm.GetRecords(), n, dm.GetRecordSize());
  for (const char* name : {"LotDay", "DayLot", "@@Lot", "@Day"}) {
    SCOPED_TRACE(name);
    const TaaSortKeyEncoder encoder(dm.GetIndexKey(dm.InternalGetIndexNo(name)));
    TaaSortKeyTable keys(encoder, records, n);
    ASSERT_TRUE(keys.Ok());
    EXPECT_GT(keys.CommonPrefixLength(), 0u);
    std::vector<std::int32_t> order;
    SortRecordsByKeys(keys, n, order);
    EXPECT_EQ(order, RecordNumberSort(keys, n));
    // With memory handed on from an earlier sort, the same.
    TaaKeyedSortStorage storage;
    SortRecordsByKeys(keys, n, order, &storage);
    SortRecordsByKeys(keys, n, order, &storage);
    EXPECT_EQ(order, RecordNumberSort(keys, n));
  }
}

}  // namespace
}  // namespace bidlark::engine::test

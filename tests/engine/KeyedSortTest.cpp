// The sort with key prefixes carried in the array leaves every record where
// the record-number sort over the same key table leaves it, equal keys and
// keys that share their first eight bytes included.

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "engine/records/IndexRecordAccess.h"
#include "engine/collation/LocaleSettings.h"
#include "engine/index/KeyedSort.h"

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
  const std::int32_t n = dm.TableHeader.RecordCount;
  TaaRecordReader records(*dm.RecordsArray, n, dm.RecordSize);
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

}  // namespace
}  // namespace bidlark::engine::test

// Same key bytes: two records an index cannot tell apart by what its
// comparison reads, and so every search treats alike.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "engine/index/KeyBytes.h"

namespace bidlark::engine::test {
namespace {

struct TKeyBytesCase {
  const char* Name;
  const char* Index;
  bool Same;
};

class KeyBytesTest : public ::testing::TestWithParam<TKeyBytesCase> {
 protected:
  TEngineTestTable table{std::vector<TaaFieldDef>{
      {"ID", ftAutoInc, 0}, {"Name", ftString, 12}, {"City", ftString, 10}, {"Qty", ftInteger, 0}}};
};

// Record a: Name "Smith", City null (garbage under the null), Qty 4.
// Record b: Name "Smith", City null (other garbage), Qty 5.
TEST_P(KeyBytesTest, TellWhetherTheKeyFieldsHoldTheSameBytes) {
  TDareDataManager& dm = table.dm();
  std::vector<std::uint8_t> a =
      TRecordBuilder(dm).Text("Name", "Smith").Text("City", "Austin").Int("Qty", 4).Build();
  std::vector<std::uint8_t> b =
      TRecordBuilder(dm).Text("Name", "Smith").Text("City", "Boston").Int("Qty", 5).Build();
  const std::int32_t city = dm.InternalGetFieldNo("City");
  dm.SetFieldNull(a.data(), city, true);
  dm.SetFieldNull(b.data(), city, true);
  const TaaIndexKey& key = dm.GetIndexKey(dm.InternalGetIndexNo(GetParam().Index));
  EXPECT_EQ(SameKeyBytes(key, a.data(), b.data()), GetParam().Same);
  EXPECT_EQ(SameKeyBytes(key, b.data(), a.data()), GetParam().Same);
  if (GetParam().Same) {
    EXPECT_EQ(CompareRecordKeys(key, a.data(), b.data()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyBytesTest,
                         ::testing::Values(TKeyBytesCase{"EqualText", "@Name", true},
                                           TKeyBytesCase{"EqualTextWithoutCase", "@@Name", true},
                                           TKeyBytesCase{"BothNullWhateverTheBytesUnder", "@City", true},
                                           TKeyBytesCase{"OtherNumber", "@Qty", false}),
                         [](const ::testing::TestParamInfo<TKeyBytesCase>& row) { return row.param.Name; });

TEST(KeyBytesFieldsTest, ANullAgainstAValueAndAnotherCaseDiffer) {
  TEngineTestTable table{std::vector<TaaFieldDef>{{"ID", ftAutoInc, 0}, {"Name", ftString, 12}}};
  TDareDataManager& dm = table.dm();
  const std::vector<std::uint8_t> upper = TRecordBuilder(dm).Text("Name", "SMITH").Build();
  const std::vector<std::uint8_t> lower = TRecordBuilder(dm).Text("Name", "smith").Build();
  const std::vector<std::uint8_t> none = TRecordBuilder(dm).Null("Name").Build();
  const TaaIndexKey& caseless = dm.GetIndexKey(dm.InternalGetIndexNo("@@Name"));
  // Equal to the comparison, but not the same bytes: no shortcut is taken.
  EXPECT_EQ(CompareRecordKeys(caseless, upper.data(), lower.data()), 0);
  EXPECT_FALSE(SameKeyBytes(caseless, upper.data(), lower.data()));
  EXPECT_FALSE(SameKeyBytes(caseless, upper.data(), none.data()));
  EXPECT_TRUE(SameKeyBytes(dm.GetIndexKey(0), upper.data(), lower.data()))
      << "both IDs are the provisional one";
}

}  // namespace
}  // namespace bidlark::engine::test

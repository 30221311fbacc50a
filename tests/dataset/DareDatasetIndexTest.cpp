// Ordering and key search of a table dataset: IndexName, IndexFieldNames,
// index definitions, FindKey, FindNearest, ranges, master-detail.

#include <gmock/gmock.h>

#include "DareDatasetTestSupport.h"
#include "engine/collation/Collation.h"
#include "engine/DataManager.h"

namespace bidlark::dataset::test {
namespace {

using framework::TVariant;

std::vector<std::string> column(framework::TDataSet& ds, const std::string& field) {
  std::vector<std::string> values;
  for (ds.First(); !ds.Eof(); ds.Next()) values.push_back(ds.FieldByName(field).AsString());
  return values;
}

TEST_P(DareDatasetTest, IndexDefinitionsListEveryIndex) {
  MakeSales(5);
  auto ds = OpenSales();
  std::vector<std::string> names;
  ds->GetIndexNames(names);
  EXPECT_EQ(names.front(), "@ID");
  EXPECT_NE(std::find(names.begin(), names.end(), "@@BuyersName"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Index1"), names.end());
  const auto& defs = ds->IndexDefs();
  EXPECT_EQ(defs[0].Fields, "ID");
  EXPECT_NE(defs[0].Options & engine::ixPrimary, 0);
  const std::int32_t index1 = defs.IndexOf("index1");
  ASSERT_GE(index1, 0);
  EXPECT_EQ(defs[index1].Fields, "Date;ItemNumber");
  ASSERT_EQ(ds->UserIndexDefs().Count(), 1);
  EXPECT_EQ(ds->UserIndexDefs()[0].Name, "Index1");
}

TEST_P(DareDatasetTest, IndexFieldNamesSortsAndKeepsTheCurrentRecord) {
  MakeSales(200);
  auto ds = OpenSales();
  ds->SetRecNoValue(17);
  ds->SetIndexFieldNames("buyersname");  // letter case does not matter
  EXPECT_EQ(ds->IndexFieldNames(), "buyersname");
  EXPECT_EQ(ds->DataManager()->GetIndex(ds->IndexNo()).Name, "@@BuyersName");
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 17);
  const std::vector<std::string> names = column(*ds, "BuyersName");
  ASSERT_EQ(names.size(), 200u);
  for (std::size_t i = 1; i < names.size(); ++i)
    EXPECT_LE(engine::Collation().CompareAnsi(names[i - 1], names[i], true), 0) << i;
  // Price: its "@" index, nulls first, ascending.
  ds->SetIndexFieldNames("Price");
  EXPECT_EQ(ds->DataManager()->GetIndex(ds->IndexNo()).Name, "@Price");
  double previous = -1;
  for (ds->First(); !ds->Eof(); ds->Next()) {
    const double price = ds->FieldByName("Price").AsFloat();
    EXPECT_GE(price, previous);
    previous = price;
  }
  // Back to natural order.
  ds->SetIndexFieldNames(" ; ");
  EXPECT_EQ(ds->IndexNo(), 0);
  EXPECT_EQ(ds->IndexFieldNames(), "");
}

TEST_P(DareDatasetTest, UnknownOrdersLeaveTheNaturalOrder) {
  MakeSales(10);
  auto ds = OpenSales();
  ds->SetIndexFieldNames("Nope");
  EXPECT_EQ(ds->IndexNo(), 0);
  EXPECT_EQ(ds->IndexFieldNames(), "");
  EXPECT_EQ(errorOf([&] { ds->SetIndexName("Nope"); }),
            "Error in TDareDataSet.OpenIndex - index \"Nope\" not found!");
  EXPECT_EQ(ds->IndexName(), "Nope");
  EXPECT_EQ(ds->IndexNo(), 0);
  EXPECT_EQ(errorOf([&] { ds->OpenIndex("", 999); }),
            "Error in TDareDataSet.OpenIndex - index number \"999\" not found!");
  ds->SetIndexName("Index1");
  EXPECT_EQ(ds->IndexFieldNames(), "");
  ds->SetIndexFieldNames("City");
  EXPECT_EQ(ds->IndexName(), "");
  ds->Close();
  // Closed: the text is kept and applied (or cleared) at open.
  ds->SetIndexName("Nope");
  ds->Open();
  EXPECT_EQ(ds->IndexName(), "");
  EXPECT_EQ(ds->IndexNo(), 0);
  ds->Close();
  ds->SetIndexName("INDEX1");
  ds->Open();
  EXPECT_EQ(ds->DataManager()->GetIndex(ds->IndexNo()).Name, "Index1");
  EXPECT_EQ(errorOf([&] { (void)ds->GetIndexField(2); }),
            "Error in TDareDataSet.GetIndexField - invalid index, index = 2.");
}

TEST_P(DareDatasetTest, FindKeyAndFindNearestOnATextIndex) {
  MakeSales(300);
  auto ds = OpenSales();
  ds->SetIndexFieldNames("BuyersName");
  ds->SetRecNoValue(150);
  const std::string name = ds->FieldByName("BuyersName").AsString();
  ASSERT_GE(name.size(), 5u);
  ds->First();
  ASSERT_TRUE(ds->FindKey({TVariant(name)}));
  EXPECT_EQ(ds->FieldByName("BuyersName").AsString(), name);
  // The first of the records with that key.
  const std::int32_t found = ds->RecNo();
  if (found > 1) {
    ds->Prior();
    EXPECT_NE(engine::Collation().CompareAnsi(ds->FieldByName("BuyersName").AsString(), name, true), 0);
  }
  // Letter case is ignored by the case-insensitive index.
  std::string upper = engine::Collation().AnsiUpperCase(name);
  EXPECT_TRUE(ds->FindKey({TVariant(upper)}));
  // A prefix is no key.
  ds->First();
  const std::int32_t before = ds->RecNo();
  EXPECT_FALSE(ds->FindKey({TVariant(name.substr(0, 3))}));
  EXPECT_EQ(ds->RecNo(), before);
  ds->FindNearest({TVariant(name.substr(0, 3))});
  EXPECT_LE(
      engine::Collation().CompareAnsi(name.substr(0, 3), ds->FieldByName("BuyersName").AsString(), true), 0);
  ds->FindNearest({TVariant("zzzzzzzz")});
  EXPECT_EQ(ds->RecNo(), 300);
  EXPECT_EQ(errorOf([&] {
              (void)ds->FindKey({TVariant("a"), TVariant("b")});
            }),
            "Error in TDareDataSet.GetIndexField - invalid index, index = 1.");
}

TEST_P(DareDatasetTest, SetKeyAndGotoKeyUseTheKeyBuffer) {
  MakeSales(50);
  auto ds = OpenSales();
  ds->SetIndexName("@ID");
  ds->SetKey();
  EXPECT_EQ(ds->State(), framework::dsSetKey);
  ds->FieldByName("ID").SetAsInteger(33);
  EXPECT_EQ(ds->GetKeyFieldCount(), 1);
  EXPECT_TRUE(ds->GotoKey());
  EXPECT_EQ(ds->State(), framework::dsBrowse);
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 33);
  ds->SetKey();
  ds->FieldByName("ID").SetAsInteger(999);
  EXPECT_FALSE(ds->GotoKey());
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 33);
}

TEST_P(DareDatasetTest, RangesWithInclusiveAndExclusiveBounds) {
  MakeSales(40);
  auto ds = OpenSales();
  ds->SetIndexName("@ID");
  ds->SetRange({TVariant(10)}, {TVariant(20)});
  EXPECT_EQ(ds->RecordCount(), 11);
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 10);  // on the first record of the range
  ds->SetRangeStart();
  ds->FieldByName("ID").SetAsInteger(10);
  ds->SetKeyExclusive(true);
  ds->SetRangeEnd();
  ds->FieldByName("ID").SetAsInteger(20);
  ds->SetKeyExclusive(true);
  ds->ApplyRange();
  EXPECT_EQ(ds->RecordCount(), 9);
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 11);
  ds->SetRecNoValue(4);
  ds->CancelRange();
  EXPECT_EQ(ds->RecordCount(), 40);
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 14);  // the current record stays
  ds->SetRange({TVariant(30)}, {TVariant(20)});
  EXPECT_EQ(ds->RecordCount(), 0);
  EXPECT_TRUE(ds->IsEmpty());
  // A change of the active index cancels the range.
  ds->SetIndexFieldNames("City");
  EXPECT_FALSE(ds->RangeActive());
  EXPECT_EQ(ds->RecordCount(), 40);
}

TEST_P(DareDatasetTest, ExclusiveRangeEndLeavesEqualKeysOut) {
  MakeSales(60);
  auto ds = OpenSales();
  ds->SetIndexFieldNames("State");
  // A state that occurs at least twice.
  std::string state;
  std::string previous;
  for (ds->First(); !ds->Eof() && state.empty(); ds->Next()) {
    const std::string s = ds->FieldByName("State").AsString();
    if (!s.empty() && s == previous) state = s;
    previous = s;
  }
  ASSERT_FALSE(state.empty());
  ds->SetRange({TVariant(state)}, {TVariant(state)});
  const std::int32_t equal = ds->RecordCount();
  EXPECT_GE(equal, 2);
  for (ds->First(); !ds->Eof(); ds->Next()) EXPECT_EQ(ds->FieldByName("State").AsString(), state);
  ds->SetRangeStart();
  ds->SetRangeEnd();
  ds->FieldByName("State").SetAsString(state);
  ds->SetKeyExclusive(true);
  ds->ApplyRange();
  for (ds->First(); !ds->Eof(); ds->Next()) EXPECT_LT(ds->FieldByName("State").AsString(), state);
}

TEST_P(DareDatasetTest, EditMovesTheRecordInTheOrderAndKeepsItCurrent) {
  MakeSales(20);
  auto ds = OpenSales();
  ds->SetIndexFieldNames("BuyersName");
  ds->First();
  const std::int32_t id = ds->FieldByName("ID").AsInteger();
  ds->Edit();
  ds->FieldByName("BuyersName").SetAsString("zzzz Last");
  ds->Post();
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), id);
  EXPECT_EQ(ds->RecNo(), 20);
  ds->Next();
  EXPECT_TRUE(ds->Eof());
}

TEST_P(DareDatasetTest, UniqueIndexRefusesADuplicateKey) {
  MakeSales(5);
  auto ds = OpenSales();
  ds->DataManager()->AddIndex("ByItem", "ItemNumber", engine::ixUnique, "", "", false);
  ds->UpdateIndexDefs();
  ds->SetRecNoValue(2);
  const std::string item = ds->FieldByName("ItemNumber").AsString();
  ds->SetRecNoValue(3);
  ds->Edit();
  ds->FieldByName("City").SetAsString("Unchanged key");
  ds->Post();  // its own key is no violation
  ds->Edit();
  ds->FieldByName("ItemNumber").SetAsString(item);
  EXPECT_EQ(errorOf([&] { ds->Post(); }),
            "TDareDataSet.InternalPost - key violation.\r\nTable name = \"Sales\".\r\nUnique index name = "
            "\"ByItem\".");
  EXPECT_EQ(ds->State(), framework::dsEdit);
  ds->Cancel();
}

TEST_P(DareDatasetTest, DetailFollowsItsMaster) {
  MakeSales(80);
  auto master = OpenSales();
  master->SetIndexFieldNames("State");
  framework::TDataSource source;
  source.SetDataSet(master.get());
  auto detail = NewDataset();
  detail->SetIndexName("@State");
  detail->SetMasterFields("State");
  detail->SetMasterSource(&source);
  detail->Open();
  EXPECT_EQ(errorOf([&] { master->SetMasterSource(&source); }),
            "TDareDataSet.SetDataSource - Invalid DataSource");
  for (int step = 0; step < 5; ++step, master->MoveBy(7)) {
    const std::string state = master->FieldByName("State").AsString();
    ASSERT_GT(detail->RecordCount(), 0);
    for (detail->First(); !detail->Eof(); detail->Next())
      EXPECT_EQ(detail->FieldByName("State").AsString(), state);
    EXPECT_EQ(detail->MasterCondition(), state.empty() ? "(State IS NULL )" : "(State = '" + state + "')");
  }
  detail->Append();
  EXPECT_EQ(detail->FieldByName("State").AsString(), master->FieldByName("State").AsString());
  detail->Cancel();
}

}  // namespace
}  // namespace bidlark::dataset::test

namespace bidlark::dataset::test {
namespace {

TEST_P(DareDatasetTest, IndexBuildReportsItsProgress) {
  MakeSales(30);
  auto ds = OpenSales();
  std::vector<std::string> calls;
  ds->OnBuildIndexesProgress = [&](TDareDataset&, double percent, bool start, bool finish) {
    calls.push_back((start ? "start " : finish ? "finish " : "") + std::to_string(static_cast<int>(percent)));
  };
  ds->DataManager()->AddIndex("ByCity", "City;State", 0, "", "", false);
  ds->DataManager()->BuildAllIndexes();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_THAT(calls.front(), testing::StartsWith("start"));
  EXPECT_THAT(calls.back(), testing::StartsWith("finish"));
  ds->UpdateIndexDefs();
  ds->SetIndexFieldNames("City;State");
  EXPECT_EQ(ds->DataManager()->GetIndex(ds->IndexNo()).Name, "ByCity");
}

TEST_P(DareDatasetTest, RecordNumbersBeyondARangeAreRefused) {
  MakeSales(40);
  auto ds = OpenSales();
  ds->SetIndexName("@ID");
  ds->SetRange({TVariant(10)}, {TVariant(20)});
  ds->SetRecNoValue(3);
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 12);
  // Within the stored records but beyond the visible ones: the fetch fails
  // and the cursor stays where it was.
  EXPECT_EQ(errorOf([&] { ds->SetRecNoValue(30); }), "TDareDataSet.GetRecord - No records");
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 12);
  ds->Next();
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 13);
}

}  // namespace
}  // namespace bidlark::dataset::test

// The visible-records list in its two forms (the active index itself, or a
// list of its own under a selection), and the key searches over it and over
// the indexes: runs of equal keys, ranges with equal keys at their bounds,
// positions of physical records, and the current record kept current when
// the index the list stands for changes under it.

#include <gmock/gmock.h>

#include "DareDatasetTestSupport.h"
#include "engine/DataManager.h"

namespace bidlark::dataset::test {
namespace {

using framework::TVariant;

// Names with long runs of equal keys, and a null (the empty string).
const std::vector<std::string> kRunNames = {"d", "b", "", "f", "d", "d", "b"};

class VisibleListTest : public DareDatasetTest {
 protected:
  // Runs: ID, Name (index "ByName"), Qty (index "ByQty", made first), with
  // `count` records, record i (from 1) named kRunNames[i % 7], Qty i % 4.
  std::unique_ptr<TZureVuzoz> MakeRuns(std::int32_t count) {
    auto ds = NewDataset("Runs");
    ds->FieldDefs().Add("ID", engine::ftAutoInc);
    ds->FieldDefs().Add("Name", engine::ftString, 10);
    ds->FieldDefs().Add("Qty", engine::ftInteger);
    ds->CreateTable({{"ByQty", "Qty", 0, "", ""}, {"ByName", "Name", 0, "", ""}});
    ds->Open();
    for (std::int32_t i = 1; i <= count; ++i)
      AppendRun(*ds, kRunNames[static_cast<std::size_t>(i % 7)], i % 4);
    return ds;
  }

  static void AppendRun(TZureVuzoz& ds, const std::string& name, std::int32_t qty) {
    ds.Append();
    if (!name.empty()) ds.FieldByName("Name").SetAsString(name);
    ds.FieldByName("Qty").SetAsInteger(qty);
    ds.Post();
  }

  static std::vector<std::int32_t> Ids(framework::TDataSet& ds) {
    std::vector<std::int32_t> ids;
    for (ds.First(); !ds.Eof(); ds.Next()) ids.push_back(ds.FieldByName("ID").AsInteger());
    return ids;
  }

  // The comparison the searches make: the key with the visible record at p
  // under the active index's first key field.
  static int CompareAt(TZureVuzoz& ds, const std::uint8_t* key, std::int32_t p) {
    engine::TDareDataManager& dm = *ds.DataManager();
    return dm.CompareRecordsWithIndex(key, dm.GetRecordData(ds.GetVisRecValue(p)), ds.IndexNo(), 1);
  }

  // What a search must answer, found by looking at every position.
  static std::int32_t LinearSearch(TZureVuzoz& ds, const std::uint8_t* key, bool toLast, bool exactOnly) {
    const std::int32_t n = ds.VisibleCount();
    std::int32_t first = -1;
    std::int32_t last = -1;
    std::int32_t after = -1;
    for (std::int32_t p = 0; p < n; ++p) {
      const int c = CompareAt(ds, key, p);
      if (c == 0 && first < 0) first = p;
      if (c == 0) last = p;
      if (c < 0 && after < 0) after = p;
    }
    if (first >= 0) return toLast ? last : first;
    if (exactOnly) return -1;
    return after >= 0 ? after : n - 1;
  }

  // Every search over the visible list (and, without a selection, over the
  // active index) against the linear answer, for keys present, between,
  // before the first and after the last.
  static void ExpectSearchesMatchALinearScan(TZureVuzoz& ds) {
    for (const char* probe : {"", "a", "b", "c", "d", "e", "f", "g"}) {
      ds.FindNearest({*probe == 0 ? TVariant::Null() : TVariant(probe)});
      const std::vector<std::uint8_t> key = ds.KeyBuffer(kiLookup).Record;
      for (const bool toLast : {false, true}) {
        for (const bool exactOnly : {false, true}) {
          SCOPED_TRACE(std::string("key '") + probe + "' toLast " + std::to_string(toLast) + " exactOnly " +
                       std::to_string(exactOnly));
          const std::int32_t expected = LinearSearch(ds, key.data(), toLast, exactOnly);
          EXPECT_EQ(ds.FindInVisibleRecords(key.data(), 1, toLast, exactOnly), expected);
          if (ds.TEST_VisibleListShowsIndex()) {
            EXPECT_EQ(ds.FindInIndex(key.data(), ds.IndexNo(), 1, toLast, exactOnly), expected);
          }
        }
      }
    }
  }

  // What a dataset opened afresh in the order of index `name` shows.
  std::vector<std::int32_t> FreshIds(const std::string& name) {
    auto fresh = NewDataset("Runs");
    fresh->SetIndexName(name);
    fresh->Open();
    return Ids(*fresh);
  }

  // Every visible record is found at its position.
  static void ExpectPositionsOfEveryRecord(TZureVuzoz& ds) {
    for (std::int32_t p = 0; p < ds.VisibleCount(); ++p)
      ASSERT_EQ(ds.GetTablePositionByPhysRecNo(ds.GetVisRecValue(p)), p) << p;
  }
};

TEST_P(VisibleListTest, TheListIsTheIndexUnlessASelectionIsInForce) {
  auto ds = MakeRuns(30);
  EXPECT_TRUE(ds->TEST_VisibleListShowsIndex());
  ds->SetIndexName("ByName");
  EXPECT_TRUE(ds->TEST_VisibleListShowsIndex());
  const std::vector<std::int32_t> all = Ids(*ds);
  ds->SetFilterText("Qty = 1");
  ds->SetFilteredValue(true);
  EXPECT_FALSE(ds->TEST_VisibleListShowsIndex());
  EXPECT_EQ(ds->RecordCount(), 8);
  ds->SetFilteredValue(false);
  EXPECT_TRUE(ds->TEST_VisibleListShowsIndex());
  ds->SetRange({TVariant("d")}, {TVariant("f")});
  EXPECT_FALSE(ds->TEST_VisibleListShowsIndex());
  ds->CancelRange();
  EXPECT_TRUE(ds->TEST_VisibleListShowsIndex());
  EXPECT_EQ(Ids(*ds), all);
  // A record handler is a selection too: the list is its own.
  ds->SetFilterText("");
  ds->OnFilterRecord = [](framework::TDataSet& d, bool& accept) {
    accept = d.FieldByName("Qty").AsInteger() != 2;
  };
  ds->SetFilteredValue(true);
  EXPECT_FALSE(ds->TEST_VisibleListShowsIndex());
  EXPECT_EQ(Ids(*ds).size(), 22u);
}

TEST_P(VisibleListTest, AFilterTextThatFailsLeavesTheListAsItWas) {
  auto ds = MakeRuns(12);
  ds->SetIndexName("ByName");
  const std::vector<std::int32_t> all = Ids(*ds);
  ds->SetFilterText("Nonsense = 'x'");
  EXPECT_THAT(errorOf([&] { ds->SetFilteredValue(true); }), testing::HasSubstr("Nonsense"));
  EXPECT_EQ(ds->RecordCount(), 12);
  EXPECT_EQ(Ids(*ds), all);
}

TEST_P(VisibleListTest, KeySearchesOverRunsOfEqualKeysMatchALinearScan) {
  auto ds = MakeRuns(70);
  ds->SetIndexName("ByName");
  ASSERT_TRUE(ds->TEST_VisibleListShowsIndex());
  ExpectSearchesMatchALinearScan(*ds);
  ExpectPositionsOfEveryRecord(*ds);
  ds->SetFilterText("Qty <> 3");
  ds->SetFilteredValue(true);
  ASSERT_FALSE(ds->TEST_VisibleListShowsIndex());
  ExpectSearchesMatchALinearScan(*ds);
  ExpectPositionsOfEveryRecord(*ds);
}

TEST_P(VisibleListTest, FindKeyLandsOnTheFirstOfARun) {
  auto ds = MakeRuns(70);
  ds->SetIndexName("ByName");
  for (const char* name : {"b", "d", "f"}) {
    ASSERT_TRUE(ds->FindKey({TVariant(name)})) << name;
    const std::int32_t at = ds->TablePosition();
    EXPECT_EQ(ds->FieldByName("Name").AsString(), name);
    ds->Prior();
    EXPECT_TRUE(ds->Bof() || ds->FieldByName("Name").AsString() != name) << name << " at " << at;
  }
  EXPECT_FALSE(ds->FindKey({TVariant("c")}));
  ds->FindNearest({TVariant("c")});
  EXPECT_EQ(ds->FieldByName("Name").AsString(), "d");
  ds->FindNearest({TVariant("z")});
  EXPECT_EQ(ds->TablePosition(), ds->VisibleCount() - 1);
  EXPECT_EQ(ds->FieldByName("Name").AsString(), "f");
}

TEST_P(VisibleListTest, RangesWithEqualKeysAtTheirBoundsMatchALinearFilter) {
  auto ds = MakeRuns(70);
  ds->SetIndexName("ByName");
  std::vector<std::pair<std::string, std::int32_t>> order;
  for (ds->First(); !ds->Eof(); ds->Next())
    order.emplace_back(ds->FieldByName("Name").AsString(), ds->FieldByName("ID").AsInteger());
  const std::vector<std::string> bounds = {"a", "b", "c", "d", "f", "g"};
  for (const std::string& low : bounds) {
    for (const std::string& high : bounds) {
      for (const int exclusive : {0, 1, 2, 3}) {
        const bool exclusiveStart = (exclusive & 1) != 0;
        const bool exclusiveEnd = (exclusive & 2) != 0;
        SCOPED_TRACE(low + " .. " + high + " exclusive " + std::to_string(exclusive));
        ds->SetRangeStart();
        ds->FieldByName("Name").SetAsString(low);
        ds->SetKeyExclusive(exclusiveStart);
        ds->SetRangeEnd();
        ds->FieldByName("Name").SetAsString(high);
        ds->SetKeyExclusive(exclusiveEnd);
        ds->ApplyRange();
        std::vector<std::int32_t> expected;
        for (const auto& [name, id] : order) {
          // The names are single letters or empty (null, sorting first).
          const bool afterStart = exclusiveStart ? name > low : name >= low;
          const bool beforeEnd = exclusiveEnd ? name < high : name <= high;
          if (!name.empty() && afterStart && beforeEnd) expected.push_back(id);
        }
        EXPECT_EQ(Ids(*ds), expected);
        ds->CancelRange();
      }
    }
  }
}

TEST_P(VisibleListTest, AnotherDatasetsChangesKeepTheCurrentRecordInAnIndexOrder) {
  auto ds = MakeRuns(40);
  ds->SetIndexName("ByName");
  ASSERT_TRUE(ds->TEST_VisibleListShowsIndex());
  ds->SetRecNoValue(25);
  const std::int32_t id = ds->FieldByName("ID").AsInteger();
  const std::string name = ds->FieldByName("Name").AsString();
  ASSERT_EQ(name, "d");
  auto other = NewDataset("Runs");
  other->Open();
  // Records sorting before the current one, and deletes that renumber
  // physical records (the last one moves into the freed slot).
  AppendRun(*other, "a", 9);
  AppendRun(*other, "b", 9);
  other->SetRecNoValue(3);
  other->Delete();
  other->SetRecNoValue(1);
  other->Delete();
  // Asked before any fetch: the dataset's own idea of its current record.
  EXPECT_EQ(ds->GetCurrentID(), id);
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), id);
  EXPECT_EQ(ds->RecordCount(), 40);
  EXPECT_EQ(ds->RecNo(), ds->TablePosition() + 1);
  EXPECT_EQ(Ids(*ds), FreshIds("ByName"));
}

TEST_P(VisibleListTest, DeletingALowerNumberedIndexKeepsTheOrderAndTheRecord) {
  auto ds = MakeRuns(20);
  ds->SetIndexName("ByName");
  const engine::TDareDataManager& dm = *ds->DataManager();
  ASSERT_LT(dm.InternalGetIndexNo("ByQty"), dm.InternalGetIndexNo("ByName"));
  const std::vector<std::int32_t> order = Ids(*ds);
  ds->SetRecNoValue(11);
  const std::int32_t id = ds->FieldByName("ID").AsInteger();
  ds->DeleteIndex("ByQty");
  EXPECT_EQ(ds->IndexName(), "ByName");
  EXPECT_EQ(ds->GetCurrentID(), id);
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), id);
  EXPECT_EQ(Ids(*ds), order);
  ds->AddIndex("ByQty", "Qty", 0);
  EXPECT_EQ(Ids(*ds), order);
}

TEST_P(VisibleListTest, EditsInAnIndexOrderKeepTheListInStep) {
  auto ds = MakeRuns(25);
  ds->SetIndexName("ByName");
  AppendRun(*ds, "c", 1);
  EXPECT_EQ(ds->FieldByName("Name").AsString(), "c");
  ds->Edit();
  ds->FieldByName("Name").SetAsString("e");
  ds->Post();
  EXPECT_EQ(ds->FieldByName("Name").AsString(), "e");
  ds->Next();
  EXPECT_EQ(ds->FieldByName("Name").AsString(), "f");
  ds->First();
  ds->Delete();
  ds->Last();
  ds->Delete();
  ASSERT_TRUE(ds->TEST_VisibleListShowsIndex());
  EXPECT_EQ(ds->RecordCount(), 24);
  ExpectPositionsOfEveryRecord(*ds);
  EXPECT_EQ(Ids(*ds), FreshIds("ByName"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, VisibleListTest, testing::Values(DbKind::Container, DbKind::Folder),
                         [](const testing::TestParamInfo<DbKind>& row) { return kindName(row.param); });

}  // namespace
}  // namespace bidlark::dataset::test

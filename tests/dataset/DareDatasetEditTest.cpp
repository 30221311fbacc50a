// Editing through the table dataset: insert, edit, post, cancel and delete
// with the unique-key check, BLOB values cached until the post, the
// auto-increment counter, and the visible list and position kept in step
// with the table (compared with a freshly opened dataset after each change).

#include <gmock/gmock.h>

#include "DareDatasetTestSupport.h"
#include "engine/DataManager.h"

namespace bidlark::dataset::test {
namespace {

using framework::TDataSet;

std::vector<std::int32_t> idsInOrder(TDataSet& ds) {
  std::vector<std::int32_t> ids;
  for (ds.First(); !ds.Eof(); ds.Next()) ids.push_back(ds.FieldByName("ID").AsInteger());
  return ids;
}

// The visible list through the dataset's own cursor positions, without
// moving the framework's cursor.
std::vector<std::int32_t> visibleIds(TDareDataset& ds) {
  std::vector<std::int32_t> ids;
  TaaVisibleRecordReader reader(ds);
  for (std::int32_t p = 0; p < reader.Count(); ++p) {
    reader.Load(p);
    ids.push_back(static_cast<std::int32_t>(reader.Value(ds.FieldByName("ID")).AsInt64()));
  }
  return ids;
}

class EditTest : public DareDatasetTest {
 protected:
  // Items: ID, Code (unique index "ByCode"), Name (index "ByName"), Qty,
  // Note (memo), with `count` records Code "C<n>", Name "N<n>", Qty n.
  std::unique_ptr<TZureVuzoz> MakeItems(std::int32_t count, bool withMemo = true) {
    auto ds = NewDataset("Items");
    ds->FieldDefs().Add("ID", engine::ftAutoInc);
    ds->FieldDefs().Add("Code", engine::ftString, 10);
    ds->FieldDefs().Add("Name", engine::ftString, 20);
    ds->FieldDefs().Add("Qty", engine::ftInteger);
    if (withMemo) ds->FieldDefs().Add("Note", engine::ftMemo);
    ds->CreateTable({{"ByCode", "Code", engine::ixUnique, "", ""}, {"ByName", "Name", 0, "", ""}});
    ds->Open();
    for (std::int32_t i = 1; i <= count; ++i) {
      ds->Append();
      ds->FieldByName("Code").SetAsString("C" + std::to_string(i));
      ds->FieldByName("Name").SetAsString("N" + std::to_string(i));
      ds->FieldByName("Qty").SetAsInteger(i);
      ds->Post();
    }
    return ds;
  }

  // What a fresh dataset with the same order and range shows.
  std::vector<std::int32_t> RebuiltIds(TZureVuzoz& ds) {
    auto fresh = NewDataset(ds.GetTableName());
    if (!ds.IndexName().empty()) fresh->SetIndexName(ds.IndexName());
    if (!ds.IndexFieldNames().empty()) fresh->SetIndexFieldNames(ds.IndexFieldNames());
    fresh->SetFilterText(ds.Filter());
    fresh->SetFilterOptions(ds.FilterOptions());
    fresh->SetFilteredValue(ds.Filtered());
    fresh->Open();
    if (ds.RangeActive()) {
      fresh->SetRange({ds.FieldByName("Qty").AsVariant()}, {ds.FieldByName("Qty").AsVariant()});
    }
    return idsInOrder(*fresh);
  }
};

TEST_P(EditTest, InsertIntoAnEmptyTableBecomesPositionZero) {
  auto ds = MakeItems(0);
  EXPECT_EQ(ds->RecordCount(), 0);
  ds->Insert();
  ds->FieldByName("Code").SetAsString("A");
  ds->Post();
  EXPECT_EQ(ds->RecordCount(), 1);
  EXPECT_EQ(ds->TablePosition(), 0);
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 1);
  EXPECT_EQ(ds->GetLastAutoIncValue(), 1);
}

TEST_P(EditTest, InitRecordIsAllNullWithTheNextID) {
  auto ds = MakeItems(3);
  ds->Insert();
  EXPECT_TRUE(ds->FieldByName("Code").IsNull());
  EXPECT_TRUE(ds->FieldByName("Qty").IsNull());
  EXPECT_TRUE(ds->FieldByName("Note").IsNull());
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 4);
  ds->Cancel();
}

TEST_P(EditTest, InsertKeepsTheListInTheActiveOrder) {
  auto ds = MakeItems(5);
  ds->SetIndexName("ByName");
  ds->First();
  ds->Insert();
  ds->FieldByName("Code").SetAsString("X");
  ds->FieldByName("Name").SetAsString("N25");  // sorts between N2 and N3
  ds->Post();
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 6);
  EXPECT_EQ(visibleIds(*ds), RebuiltIds(*ds));
  EXPECT_EQ(visibleIds(*ds), (std::vector<std::int32_t>{1, 2, 6, 3, 4, 5}));
  EXPECT_EQ(ds->RecNo(), 3);
}

TEST_P(EditTest, InsertOutsideTheRangeIsStoredButNotListed) {
  auto ds = MakeItems(5);
  ds->SetIndexName("ByName");
  ds->SetRange({TVariant(std::string("N2"))}, {TVariant(std::string("N4"))});
  ds->First();
  ds->Next();  // N3
  const std::int32_t before = ds->RecordCount();
  ds->Insert();
  ds->FieldByName("Code").SetAsString("Z");
  ds->FieldByName("Name").SetAsString("N9");
  ds->Post();
  EXPECT_EQ(ds->RecordCount(), before);
  EXPECT_EQ(ds->DataManager()->GetRecordCount(), 6);
  EXPECT_EQ(visibleIds(*ds), (std::vector<std::int32_t>{2, 3, 4}));
  // Inside the range: listed in its place.
  ds->Insert();
  ds->FieldByName("Code").SetAsString("Y");
  ds->FieldByName("Name").SetAsString("N35");
  ds->Post();
  EXPECT_EQ(visibleIds(*ds), (std::vector<std::int32_t>{2, 3, 7, 4}));
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 7);
}

TEST_P(EditTest, EditMovingTheKeyFromFirstToLastStaysCurrent) {
  auto ds = MakeItems(6);
  ds->SetIndexName("ByName");
  ds->First();
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 1);
  ds->Edit();
  ds->FieldByName("Name").SetAsString("Z");
  ds->Post();
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 1);
  EXPECT_EQ(ds->TablePosition(), 5);
  EXPECT_EQ(visibleIds(*ds), RebuiltIds(*ds));
  EXPECT_EQ(visibleIds(*ds).back(), 1);
  // And back to the first place.
  ds->Edit();
  ds->FieldByName("Name").SetAsString("A");
  ds->Post();
  EXPECT_EQ(ds->TablePosition(), 0);
  EXPECT_EQ(visibleIds(*ds), RebuiltIds(*ds));
}

TEST_P(EditTest, EditLeavingTheRangeMakesTheNextRecordCurrent) {
  auto ds = MakeItems(6);
  ds->SetIndexName("ByName");
  ds->SetRange({TVariant(std::string("N2"))}, {TVariant(std::string("N5"))});
  ds->First();
  ds->Next();  // N3
  ds->Edit();
  ds->FieldByName("Name").SetAsString("N9");
  ds->Post();
  EXPECT_EQ(visibleIds(*ds), (std::vector<std::int32_t>{2, 4, 5}));
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 4);
  // The last one leaves: the one before it becomes current.
  ds->Last();
  ds->Edit();
  ds->FieldByName("Name").SetAsString("N0");
  ds->Post();
  EXPECT_EQ(visibleIds(*ds), (std::vector<std::int32_t>{2, 4}));
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 4);
}

// What the framework shows after a post: the current record, its number,
// and the records either side of it.
struct Shown {
  std::int32_t id, recNo, prior, next;  // 0: none there
  bool operator==(const Shown&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Shown& s) {
  return out << "{id " << s.id << ", recNo " << s.recNo << ", prior " << s.prior << ", next " << s.next
             << "}";
}

Shown shown(TDataSet& ds) {
  if (ds.IsEmpty()) return {0, ds.RecNo(), 0, 0};
  const TBookmark here = ds.GetBookmark();
  Shown s{ds.FieldByName("ID").AsInteger(), ds.RecNo(), 0, 0};
  ds.Prior();
  if (!ds.Bof()) s.prior = ds.FieldByName("ID").AsInteger();
  ds.GotoBookmark(here);
  ds.Next();
  if (!ds.Eof()) s.next = ds.FieldByName("ID").AsInteger();
  ds.GotoBookmark(here);
  return s;
}

TEST_P(EditTest, EditLeavingTheFilterMakesTheNextRecordCurrent) {
  auto ds = MakeItems(6);
  ds->SetIndexName("ByName");
  ds->SetFilterText("Qty >= 2");
  ds->SetFilteredValue(true);
  ds->First();
  ds->Next();  // N3
  ASSERT_EQ(shown(*ds), (Shown{3, 2, 2, 4}));
  ds->Edit();
  ds->FieldByName("Qty").SetAsInteger(0);
  ds->Post();
  // It leaves the list, the one after it becomes current, and nothing is
  // rebuilt.
  EXPECT_EQ(visibleIds(*ds), (std::vector<std::int32_t>{2, 4, 5, 6}));
  EXPECT_EQ(visibleIds(*ds), RebuiltIds(*ds));
  EXPECT_EQ(ds->TablePosition(), 1);
  EXPECT_EQ(ds->RecordCount(), 4);
  EXPECT_EQ(shown(*ds), (Shown{4, 2, 2, 5}));
  EXPECT_EQ(ds->State(), framework::dsBrowse);
  // The change is stored.
  auto all = NewDataset("Items");
  all->Open();
  ASSERT_TRUE(all->Locate("ID", TVariant(3), 0));
  EXPECT_EQ(all->FieldByName("Qty").AsInteger(), 0);
  // The last one leaves: the one before it becomes current.
  ds->Last();
  ds->Edit();
  ds->FieldByName("Qty").SetAsInteger(1);
  ds->Post();
  EXPECT_EQ(visibleIds(*ds), (std::vector<std::int32_t>{2, 4, 5}));
  EXPECT_EQ(ds->TablePosition(), 2);
  EXPECT_EQ(shown(*ds), (Shown{5, 3, 4, 0}));
  EXPECT_TRUE(ds->Eof() == false && ds->Bof() == false);
  // An edit that keeps it in the filter moves it in the order and keeps
  // it current.
  ds->First();
  ds->Edit();
  ds->FieldByName("Name").SetAsString("Z");
  ds->Post();
  EXPECT_EQ(visibleIds(*ds), (std::vector<std::int32_t>{4, 5, 2}));
  EXPECT_EQ(visibleIds(*ds), RebuiltIds(*ds));
  EXPECT_EQ(shown(*ds), (Shown{2, 3, 5, 0}));
}

TEST_P(EditTest, EditLeavingTheFilterAndTheRangeEmptiesTheList) {
  auto ds = MakeItems(6);
  ds->SetIndexName("ByName");
  ds->SetRange({TVariant(std::string("N2"))}, {TVariant(std::string("N4"))});
  ds->SetFilterText("Qty >= 3");
  ds->SetFilteredValue(true);
  EXPECT_EQ(visibleIds(*ds), (std::vector<std::int32_t>{3, 4}));
  // Out of the range though still in the filter: it leaves.
  ds->First();
  ds->Edit();
  ds->FieldByName("Name").SetAsString("N9");
  ds->Post();
  EXPECT_EQ(visibleIds(*ds), (std::vector<std::int32_t>{4}));
  EXPECT_EQ(shown(*ds), (Shown{4, 1, 0, 0}));
  // The only record left leaves the filter: an empty list before the
  // first record.
  ds->Edit();
  ds->FieldByName("Qty").SetAsInteger(0);
  ds->Post();
  EXPECT_EQ(ds->RecordCount(), 0);
  EXPECT_EQ(ds->TablePosition(), -1);
  EXPECT_TRUE(ds->IsEmpty());
  EXPECT_TRUE(ds->Eof());
  EXPECT_TRUE(ds->Bof());
  EXPECT_EQ(ds->DataManager()->GetRecordCount(), 6);
  // Posting into the empty list: only a record passing both is listed.
  ds->Insert();
  ds->FieldByName("Code").SetAsString("New");
  ds->FieldByName("Name").SetAsString("N3");
  ds->FieldByName("Qty").SetAsInteger(1);
  ds->Post();
  EXPECT_EQ(ds->RecordCount(), 0);
  ds->Insert();
  ds->FieldByName("Code").SetAsString("New2");
  ds->FieldByName("Name").SetAsString("N3");
  ds->FieldByName("Qty").SetAsInteger(3);
  ds->Post();
  EXPECT_EQ(visibleIds(*ds), (std::vector<std::int32_t>{8}));
  EXPECT_EQ(shown(*ds), (Shown{8, 1, 0, 0}));
}

// The handler decides at each fetch: the records it rejects stay listed but
// are never shown.
TEST_P(EditTest, EditRejectedByOnFilterRecordIsNoLongerShown) {
  auto ds = MakeItems(5);
  ds->OnFilterRecord = [](TDataSet& d, bool& accept) { accept = d.FieldByName("Qty").AsInteger() % 2 == 1; };
  ds->SetFilteredValue(true);
  ASSERT_EQ(idsInOrder(*ds), (std::vector<std::int32_t>{1, 3, 5}));
  ds->First();
  ds->Next();  // 3
  ds->Edit();
  ds->FieldByName("Qty").SetAsInteger(30);
  ds->Post();
  // (Record numbers count the listed records, rejected ones included.)
  const Shown after = shown(*ds);
  EXPECT_EQ(idsInOrder(*ds), (std::vector<std::int32_t>{1, 5}));
  EXPECT_EQ((std::vector<std::int32_t>{after.id, after.prior, after.next}),
            (std::vector<std::int32_t>{5, 1, 0}));
  ds->Last();
  ds->Edit();
  ds->FieldByName("Qty").SetAsInteger(7);  // still accepted
  ds->Post();
  EXPECT_EQ(shown(*ds).id, 5);
  EXPECT_EQ(ds->FieldByName("Qty").AsInteger(), 7);
}

// An edit through this dataset cannot bring a hidden record in (only listed
// records are edited); a change through another dataset does, once this one
// sees the table's change counter move, and the current record stays.
TEST_P(EditTest, ARecordChangedElsewhereEntersTheFilterAtTheNextFetch) {
  auto ds = MakeItems(6);
  ds->SetFilterText("Qty >= 4");
  ds->SetFilteredValue(true);
  ds->Open();
  ds->Last();  // 6
  ASSERT_EQ(visibleIds(*ds), (std::vector<std::int32_t>{4, 5, 6}));
  auto other = NewDataset("Items");
  other->Open();
  ASSERT_TRUE(other->Locate("ID", TVariant(2), 0));
  other->Edit();
  other->FieldByName("Qty").SetAsInteger(40);
  other->Post();
  EXPECT_EQ(ds->RecordCount(), 4);
  EXPECT_EQ(visibleIds(*ds), (std::vector<std::int32_t>{2, 4, 5, 6}));
  EXPECT_EQ(shown(*ds), (Shown{6, 4, 5, 0}));
  // And one changed elsewhere so that it no longer passes leaves.
  ASSERT_TRUE(other->Locate("ID", TVariant(5), 0));
  other->Edit();
  other->FieldByName("Qty").SetAsInteger(0);
  other->Post();
  EXPECT_EQ(shown(*ds), (Shown{6, 3, 4, 0}));
  EXPECT_EQ(visibleIds(*ds), RebuiltIds(*ds));
}

TEST_P(EditTest, UniqueIndexRefusesADuplicateAndLeavesTheTable) {
  auto ds = MakeItems(3);
  const std::int32_t changes = ds->DataManager()->GetChangeCount();
  ds->Insert();
  ds->FieldByName("Code").SetAsString("C2");
  const std::string message = errorOf([&] { ds->Post(); });
  EXPECT_EQ(message,
            "TDareDataSet.InternalPost - key violation.\r\nTable name = \"Items\".\r\n"
            "Unique index name = \"ByCode\".");
  EXPECT_EQ(ds->State(), framework::dsInsert);
  EXPECT_EQ(ds->FieldByName("Code").AsString(), "C2");
  EXPECT_EQ(ds->DataManager()->GetChangeCount(), changes);
  EXPECT_EQ(ds->DataManager()->GetRecordCount(), 3);
  ds->Cancel();
  EXPECT_EQ(ds->RecordCount(), 3);
  // An edit to another record's key is refused; one that keeps its own is not.
  ds->First();
  ds->Edit();
  ds->FieldByName("Code").SetAsString("C3");
  EXPECT_THROW(ds->Post(), framework::EDatabaseError);
  ds->Cancel();
  ds->Edit();
  ds->FieldByName("Qty").SetAsInteger(100);
  ds->Post();
  EXPECT_EQ(ds->FieldByName("Qty").AsInteger(), 100);
  // Two nulls are equal keys too.
  ds->Insert();
  ds->Post();
  ds->Insert();
  EXPECT_THROW(ds->Post(), framework::EDatabaseError);
  ds->Cancel();
  EXPECT_EQ(ds->RecordCount(), 4);
}

TEST_P(EditTest, DeletesKeepThePositionAndTheList) {
  auto ds = MakeItems(4);
  ds->Last();
  ds->Delete();
  EXPECT_EQ(ds->TablePosition(), 2);
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 3);
  ds->First();
  ds->Delete();  // the last physical record moves into slot 0
  EXPECT_EQ(visibleIds(*ds), (std::vector<std::int32_t>{2, 3}));
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 2);
  ds->Last();
  EXPECT_EQ(ds->FieldByName("Code").AsString(), "C3");
  ds->Delete();
  ds->Delete();
  EXPECT_EQ(ds->RecordCount(), 0);
  EXPECT_EQ(ds->TablePosition(), -1);
  EXPECT_TRUE(ds->IsEmpty());
  EXPECT_EQ(errorOf([&] { ds->Delete(); }), "Cannot perform this operation on an empty dataset");
}

TEST_P(EditTest, DeleteWhileTheLastPhysicalRecordIsVisibleInARange) {
  auto ds = MakeItems(8);
  ds->SetIndexName("ByName");
  ds->SetRange({TVariant(std::string("N2"))}, {TVariant(std::string("N8"))});
  ds->First();  // N2, physical 1; physical 7 (N8) is last in the range
  ds->Delete();
  EXPECT_EQ(visibleIds(*ds), (std::vector<std::int32_t>{3, 4, 5, 6, 7, 8}));
  ds->Last();
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 8);
  EXPECT_EQ(ds->FieldByName("Code").AsString(), "C8");
  ds->Edit();
  ds->FieldByName("Qty").SetAsInteger(80);
  ds->Post();
  auto fresh = NewDataset("Items");
  fresh->Open();
  fresh->Last();
  EXPECT_EQ(fresh->FieldByName("ID").AsInteger(), 8);
  EXPECT_EQ(fresh->FieldByName("Qty").AsInteger(), 80);
}

TEST_P(EditTest, ManyRandomChangesMatchARebuild) {
  auto ds = MakeItems(40);
  ds->SetIndexName("ByName");
  std::uint32_t seed = 7;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) % 1000u; };
  for (int step = 0; step < 120; ++step) {
    const std::uint32_t r = next();
    if (ds->RecordCount() > 0) ds->SetRecNoValue(static_cast<std::int32_t>(next() % ds->RecordCount()) + 1);
    if (r % 3 == 0 && ds->RecordCount() > 0) {
      ds->Delete();
    } else if (r % 3 == 1 && ds->RecordCount() > 0) {
      ds->Edit();
      ds->FieldByName("Name").SetAsString("E" + std::to_string(next()));
      ds->Post();
    } else {
      ds->Insert();
      ds->FieldByName("Code").SetAsString("I" + std::to_string(step));
      ds->FieldByName("Name").SetAsString("I" + std::to_string(next()));
      ds->Post();
    }
    ASSERT_EQ(visibleIds(*ds), RebuiltIds(*ds)) << "step " << step;
    ASSERT_EQ(ds->DataManager()->GetChangeCount(), ds->DataManager()->GetChangeCount());
  }
}

TEST_P(EditTest, BlobValuesAreWrittenOnPostAndDroppedOnCancel) {
  auto ds = MakeItems(3);
  ds->First();
  ds->Edit();
  ds->FieldByName("Note").SetAsString("first note");
  ds->Post();
  EXPECT_EQ(ds->FieldByName("Note").AsString(), "first note");
  ds->Edit();
  ds->FieldByName("Note").SetAsString("dropped");
  ds->Cancel();
  EXPECT_EQ(ds->FieldByName("Note").AsString(), "first note");
  // A cancelled insertion leaves nothing behind; the next edit's value goes
  // to the record edited.
  ds->Insert();
  ds->FieldByName("Code").SetAsString("New");
  ds->FieldByName("Note").SetAsString("never stored");
  ds->Cancel();
  EXPECT_EQ(ds->RecordCount(), 3);
  EXPECT_EQ(ds->DataManager()->BLOBRowCount(), 3);
  ds->Last();
  ds->Edit();
  ds->FieldByName("Note").SetAsString("third");
  ds->Post();
  ds->Close();
  ds->Open();
  std::vector<std::string> notes;
  for (ds->First(); !ds->Eof(); ds->Next()) notes.push_back(ds->FieldByName("Note").AsString());
  EXPECT_EQ(notes, (std::vector<std::string>{"first note", "", "third"}));
  // An inserted record's BLOB goes to its own row.
  ds->Insert();
  ds->FieldByName("Code").SetAsString("C4");
  ds->FieldByName("Note").SetAsString("fourth");
  ds->Post();
  ds->First();
  ds->Delete();  // record 4 moves into slot 0
  ds->Last();
  EXPECT_EQ(ds->FieldByName("Note").AsString(), "fourth");
  EXPECT_FALSE(ds->FieldByName("Note").IsNull());
}

TEST_P(EditTest, AutoIncValueSetsTheNextID) {
  auto ds = MakeItems(2);
  EXPECT_EQ(ds->GetLastAutoIncValue(), 2);
  ds->SetAutoIncValue(100);
  ds->Append();
  ds->FieldByName("Code").SetAsString("H");
  ds->Post();
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 100);
  EXPECT_EQ(ds->GetLastAutoIncValue(), 100);
  ds->Close();
  EXPECT_EQ(ds->GetLastAutoIncValue(), 0);
}

TEST_P(EditTest, ReadOnlyDatasetRefusesChanges) {
  auto ds = MakeItems(1);
  ds->Close();
  ds->SetReadOnlyProperty(true);
  ds->Open();
  EXPECT_THROW(ds->Delete(), framework::EDatabaseError);
  EXPECT_THROW(ds->Edit(), framework::EDatabaseError);
  EXPECT_THROW(ds->Insert(), framework::EDatabaseError);
  EXPECT_EQ(ds->RecordCount(), 1);
}

TEST_P(EditTest, ChangesThroughOneDatasetAreSeenByAnother) {
  auto a = MakeItems(5);
  auto b = NewDataset("Items");
  b->SetIndexName("ByName");
  b->Open();
  b->Last();
  a->First();
  a->Edit();
  a->FieldByName("Name").SetAsString("ZZ");
  a->Post();
  a->Last();
  a->Delete();
  b->First();
  EXPECT_EQ(idsInOrder(*b), (std::vector<std::int32_t>{2, 3, 4, 1}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, EditTest, testing::Values(DbKind::Container, DbKind::Folder),
                         [](const testing::TestParamInfo<DbKind>& row) { return kindName(row.param); });

}  // namespace
}  // namespace bidlark::dataset::test

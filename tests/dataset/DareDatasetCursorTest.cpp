// The cursor of a table dataset: navigation, record numbers, bookmarks,
// changes seen through another dataset, random access by position, data
// link notifications.

#include <gmock/gmock.h>

#include "DareDatasetTestSupport.h"
#include "engine/DataManager.h"

namespace bidlark::dataset::test {
namespace {

// Drives a table dataset's cursor and compares where it lands, mostly by the ID of the current
// record. MakeSales(n) gives IDs 1 to n in natural order, so ID and record number agree until a
// sort, filter or delete parts them. idsInOrder walks the cursor from First to Eof and leaves it
// there, so a test that needs a position afterwards sets it again. RecordingLink objects, attached
// through a TDataSource, record what a bound control would be told, and errorOf gives the text of
// an exception for comparison.
std::vector<std::int32_t> idsInOrder(framework::TDataSet& ds) {
  std::vector<std::int32_t> ids;
  for (ds.First(); !ds.Eof(); ds.Next()) ids.push_back(ds.FieldByName("ID").AsInteger());
  return ids;
}

TEST_P(DareDatasetTest, NavigatesInNaturalOrder) {
  MakeSales(30);
  auto ds = OpenSales();
  EXPECT_TRUE(ds->Bof());
  EXPECT_EQ(ds->RecNo(), 1);
  std::vector<std::int32_t> expected(30);
  for (std::int32_t i = 0; i < 30; ++i) expected[static_cast<std::size_t>(i)] = i + 1;
  EXPECT_EQ(idsInOrder(*ds), expected);
  EXPECT_TRUE(ds->Eof());
  ds->Last();
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 30);
  EXPECT_EQ(ds->RecNo(), 30);
  ds->Prior();
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 29);
  // MoveBy returns the signed distance really travelled: -5 from ID 29 to 24, then 6 for a wish of
  // 100, as six records lie between 24 and 30. The move cut short sets Eof.
  EXPECT_EQ(ds->MoveBy(-5), -5);
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 24);
  EXPECT_EQ(ds->MoveBy(100), 6);
  EXPECT_TRUE(ds->Eof());
  ds->SetRecNoValue(7);
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 7);
  // Record numbers run from 1 to 30, so 0 and 31 lie just outside; the cursor stays on 7 and
  // nothing is raised.
  ds->SetRecNoValue(0);  // ignored
  ds->SetRecNoValue(31);
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 7);
}

TEST_P(DareDatasetTest, ARingOfBuffersFollowsTheCursor) {
  MakeSales(50);
  auto ds = OpenSales();
  framework::TDataSource source;
  source.SetDataSet(ds.get());
  RecordingLink grid;
  // The link's buffer count becomes the dataset's: ten records are held while the cursor runs over
  // fifty, so the walks below must shift the window.
  grid.SetBufferCount(10);
  grid.SetDataSource(&source);
  EXPECT_EQ(ds->BufferCount(), 10);
  EXPECT_EQ(ds->RecordCountInBuffers(), 10);
  std::vector<std::int32_t> ids;
  for (ds->First(); !ds->Eof(); ds->Next()) ids.push_back(ds->FieldByName("ID").AsInteger());
  ASSERT_EQ(ids.size(), 50u);
  EXPECT_EQ(ids.back(), 50);
  // One ID is dropped for each step back, so fifty steps empty the list. This compares the number
  // of records visited, not their IDs.
  for (ds->Last(); !ds->Bof(); ds->Prior()) ids.pop_back();
  EXPECT_TRUE(ids.empty());
  ds->SetRecNoValue(25);
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 25);
  EXPECT_EQ(grid.RecordCount(), 10);
  // Index 4 in a window of ten leaves four records before the cursor and five after it: around 25
  // that is 21 to 30.
  EXPECT_EQ(ds->ActiveRecord(), 4);  // centred
  grid.SetDataSource(nullptr);
}

TEST_P(DareDatasetTest, EmptyTableHasNoRecords) {
  MakeSales(0);
  auto ds = OpenSales();
  EXPECT_TRUE(ds->IsEmpty());
  EXPECT_EQ(ds->RecordCount(), 0);
  EXPECT_EQ(ds->RecNo(), 0);
  // Moving on an empty table raises nothing and ends at Eof; Delete, which needs a record, does
  // raise.
  ds->Next();
  ds->Prior();
  ds->Last();
  EXPECT_TRUE(ds->Eof());
  EXPECT_TRUE(ds->GetBookmark().empty());
  EXPECT_EQ(errorOf([&] { ds->Delete(); }), "Cannot perform this operation on an empty dataset");
}

TEST_P(DareDatasetTest, ClosedDatasetRefusesCursorCalls) {
  MakeSales(3);
  auto ds = NewDataset();
  EXPECT_EQ(errorOf([&] { ds->First(); }), "Cannot perform this operation on a closed dataset");
  EXPECT_EQ(errorOf([&] { ds->Edit(); }), "Cannot perform this operation on a closed dataset");
  EXPECT_EQ(errorOf([&] { (void)ds->RecordCount(); }),
            "Error in TDareDataSet.GetRecordCount - no table was opened.");
  EXPECT_EQ(errorOf([&] { ds->SetKey(); }), "Cannot perform this operation on a closed dataset");
  // SetIndexName is accepted while closed; the message shows that OpenIndex is the call that
  // fails.
  EXPECT_EQ(errorOf([&] {
              ds->SetIndexName("Index1");
              ds->OpenIndex("Index1", -1);
            }),
            "Error in TDareDataSet.OpenIndex - table is not opened.");
  std::vector<std::string> tables;
  // Listing the tables needs no open table, so it works before Open.
  ds->GetTableNameList(tables);
  EXPECT_EQ(tables, std::vector<std::string>{"Sales"});
  ds->Open();
  // Positions count from 0 here, unlike RecNo, so with three records 2 is the last valid one.
  EXPECT_GE(ds->GetVisRecValue(2), 0);
  EXPECT_EQ(errorOf([&] { (void)ds->GetVisRecValue(3000); }),
            "Error in TDareDataSet.GetVisRecValue - position 3000 out of range, recCount = 3");
  EXPECT_EQ(errorOf([&] { ds->Post(); }), "Dataset not in edit or insert mode");
  EXPECT_EQ(errorOf([&] { ds->Fields().Add<framework::TIntegerField>("X"); }),
            "Cannot perform this operation on an open dataset");
  EXPECT_EQ(errorOf([&] { (void)ds->GetKeyFieldCount(); }),
            "TDareDataset.CheckSetKeyMode: Current state is not dsSetKey");
  EXPECT_EQ(errorOf([&] { ds->SetExclusive(true); }), "Cannot perform this operation on an open dataset");
}

TEST_P(DareDatasetTest, BookmarksFindTheirRecord) {
  MakeSales(20);
  auto ds = OpenSales();
  ds->SetRecNoValue(5);
  const framework::TBookmark five = ds->GetBookmark();
  ds->SetRecNoValue(12);
  const framework::TBookmark twelve = ds->GetBookmark();
  EXPECT_EQ(ds->CompareBookmarks(five, twelve), -1);
  EXPECT_EQ(ds->CompareBookmarks(twelve, five), 1);
  EXPECT_EQ(ds->CompareBookmarks(five, five), 0);
  // An empty bookmark sorts before a real one and raises nothing.
  EXPECT_EQ(ds->CompareBookmarks({}, five), -1);
  EXPECT_TRUE(ds->BookmarkValid(five));
  ds->GotoBookmark(five);
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 5);
  // After a sort the bookmark still finds its record.
  ds->SetIndexFieldNames("BuyersName");
  ds->GotoBookmark(twelve);
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 12);
  // A deleted record's bookmark is no longer valid.
  ds->GotoBookmark(five);
  ds->Delete();
  EXPECT_FALSE(ds->BookmarkValid(five));
  EXPECT_EQ(ds->RecordCount(), 19);
  // The failed jump leaves the dataset on no stored record, which TablePosition reports as -1.
  EXPECT_EQ(errorOf([&] { ds->GotoBookmark(five); }), "TDareDataSet.GetRecord - No records");
  EXPECT_EQ(ds->TablePosition(), -1);
}

TEST_P(DareDatasetTest, ChangesThroughAnotherDatasetAreSeen) {
  MakeSales(10);
  auto first = OpenSales();
  // Both datasets work on one table, each with its own cursor. The second changes the table, and
  // the first has to notice when it next fetches.
  auto second = OpenSales();
  first->SetRecNoValue(4);
  second->Append();
  second->FieldByName("BuyersName").SetAsString("Zed Newcomer");
  second->Post();
  // The test sets no ID: the table numbers the record itself, 11 after ten.
  EXPECT_EQ(second->FieldByName("ID").AsInteger(), 11);
  // The next fetch rebuilds the list and stays on the same record.
  EXPECT_EQ(first->RecordCount(), 11);
  EXPECT_EQ(first->FieldByName("ID").AsInteger(), 4);
  first->Next();
  EXPECT_EQ(first->FieldByName("ID").AsInteger(), 5);
  first->Last();
  EXPECT_EQ(first->FieldByName("BuyersName").AsString(), "Zed Newcomer");
  // A delete in the second moves the last record into the freed slot.
  second->SetRecNoValue(2);
  second->Delete();
  first->SetRecNoValue(1);
  // 11 still comes last although its record moved into the slot of 2, so the order seen is not the
  // slot order.
  EXPECT_EQ(idsInOrder(*first), (std::vector<std::int32_t>{1, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

TEST_P(DareDatasetTest, InsertedRecordNumberAndPosition) {
  MakeSales(5);
  auto ds = OpenSales();
  ds->SetRecNoValue(3);
  ds->Insert();
  EXPECT_EQ(ds->RecNo(), 6);  // stored count + 1
  ds->FieldByName("BuyersName").SetAsString("Inserted");
  ds->Post();
  EXPECT_EQ(ds->RecordCount(), 6);
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 6);
  EXPECT_EQ(ds->RecNo(), 6);  // natural order: last
  ds->Insert();
  ds->Cancel();
  EXPECT_EQ(ds->RecordCount(), 6);
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 6);
  // Cancelling returns to the record the insertion stood at.
  ds->SetRecNoValue(3);
  ds->Insert();
  ds->Cancel();
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 3);
  // Append goes to the end first, so cancelling it lands on the last record, 6, and not on 3,
  // where the cursor stood before.
  ds->Append();
  ds->Cancel();
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 6);
}

TEST_P(DareDatasetTest, ReaderGivesRowsWithoutMovingTheCursor) {
  MakeSales(100);
  auto ds = OpenSales();
  // Sorting by City parts position from ID, so a reader going by stored order would give the wrong
  // rows.
  ds->SetIndexFieldNames("City");
  ds->SetRecNoValue(10);
  const std::int32_t id = ds->FieldByName("ID").AsInteger();
  framework::TDataSource source;
  source.SetDataSet(ds.get());
  RecordingLink link;
  link.SetDataSource(&source);
  // Drops what attaching the link recorded, so that the empty list checked below speaks for the
  // reader alone.
  link.events.clear();
  TaaVisibleRecordReader reader(*ds);
  EXPECT_EQ(reader.Count(), 100);
  std::vector<std::string> cities;
  for (std::int32_t p = 40; p < 80; ++p) {
    ASSERT_TRUE(reader.Load(p));
    cities.push_back(reader.DisplayText(ds->FieldByName("City")));
  }
  // Valid positions are 0 to 99. A failed Load also gives up the row loaded before, here position
  // 79, so Value raises instead of returning stale data.
  EXPECT_FALSE(reader.Load(100));
  EXPECT_FALSE(reader.Load(-1));
  EXPECT_EQ(errorOf([&] { (void)reader.Value(ds->FieldByName("City")); }), "No record loaded");
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), id);
  EXPECT_EQ(ds->RecNo(), 10);
  EXPECT_TRUE(link.events.empty());
  // The rows are those the cursor reaches at the same positions.
  ds->SetRecNoValue(41);
  for (std::size_t i = 0; i < cities.size(); ++i, ds->Next())
    EXPECT_EQ(ds->FieldByName("City").DisplayText(), cities[i]) << i;
}

TEST_P(DareDatasetTest, LinksHearStateAndScrolls) {
  MakeSales(10);
  // The link is attached before the table is opened, so it hears the opening too.
  auto ds = NewDataset();
  framework::TDataSource source;
  source.SetDataSet(ds.get());
  RecordingLink link;
  link.SetDataSource(&source);
  ds->Open();
  EXPECT_EQ(link.events.front(), "active");
  link.events.clear();
  ds->Next();
  EXPECT_EQ(link.events, (std::vector<std::string>{"check", "scrolled 0"}));
  link.events.clear();
  ds->Edit();
  ds->FieldByName("City").SetAsString("Dallas");
  ds->Post();
  // "field City" marks the assignment: what stands before it comes from Edit, what follows from
  // Post. A "check" precedes both the switch into editing and the switch out of it.
  EXPECT_THAT(link.events, testing::ElementsAre("check", "editing", "record", "field City", "update", "check",
                                                "not editing", "changed"));
  link.events.clear();
  // Moves made while controls are disabled go unheard; enabling them again sends a single
  // "changed" in place of two scroll events.
  ds->DisableControls();
  ds->Next();
  ds->Next();
  EXPECT_TRUE(link.events.empty());
  ds->EnableControls();
  EXPECT_EQ(link.events, (std::vector<std::string>{"changed"}));
  ds->Close();
  EXPECT_EQ(link.events.back(), "inactive");
}

}  // namespace
}  // namespace bidlark::dataset::test

namespace bidlark::dataset::test {
namespace {

TEST_P(DareDatasetTest, FindWithoutFilterTextMovesPlainly) {
  MakeSales(10);
  auto ds = OpenSales();
  // Without a filter text the Find calls act like Last, Prior, First and Next. Their result tells
  // whether a record was reached, and Found repeats it for the latest call.
  EXPECT_TRUE(ds->FindLast());
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 10);
  EXPECT_TRUE(ds->FindPrior());
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 9);
  EXPECT_TRUE(ds->FindFirst());
  EXPECT_TRUE(ds->FindNext());
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 2);
  EXPECT_TRUE(ds->Found());
  // A filter text goes through the filter language.
  ds->SetFilterText("ID = 4");
  // The text steers the Find calls although filtering is not switched on. ID 4 is the sole match,
  // so FindNext returns false.
  EXPECT_TRUE(ds->FindFirst());
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 4);
  EXPECT_FALSE(ds->FindNext());
}

TEST_P(DareDatasetTest, OnFilterRecordHidesFetchedRecords) {
  MakeSales(12);
  auto ds = OpenSales();
  // The handler sees the record under test as the current one of d, and accept decides whether the
  // cursor may stop there. Of IDs 1 to 12 it lets 3, 6, 9 and 12 through.
  ds->OnFilterRecord = [](framework::TDataSet& d, bool& accept) {
    accept = d.FieldByName("ID").AsInteger() % 3 == 0;
  };
  ds->SetFilteredValue(true);
  EXPECT_EQ(idsInOrder(*ds), (std::vector<std::int32_t>{3, 6, 9, 12}));
  ds->Last();
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 12);
  ds->SetFilteredValue(false);
  EXPECT_EQ(idsInOrder(*ds).size(), 12u);
}

TEST_P(DareDatasetTest, EncryptedTableNeedsItsPassword) {
  makeSalesTable(Database(), 3, "", "Table-secret-1");
  auto ds = NewDataset();
  EXPECT_TRUE(ds->IsTableEncrypted());
  EXPECT_EQ(errorOf([&] { ds->Open(); }), "TDareDataset.OpenTable - invalid password.");
  // A refused open leaves the dataset closed, so the same object can take the password and be
  // opened again.
  EXPECT_FALSE(ds->Active());
  ds->SetPassword("Table-secret-1");
  ds->Open();
  EXPECT_TRUE(ds->Encrypted());
  EXPECT_EQ(ds->RecordCount(), 3);
}

}  // namespace
}  // namespace bidlark::dataset::test

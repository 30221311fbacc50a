// Selection of a table dataset: Filter, FilterOptions, Filtered and
// OnFilterRecord; the filter with ranges and the master condition; records
// posted under a filter; the find operations; Locate and Lookup.

#include <gmock/gmock.h>

#include <algorithm>
#include <set>

#include "DareDatasetTestSupport.h"
#include "dataset/Database.h"
#include "engine/DataManager.h"
#include "engine/EngineTestAccess.h"
#include "engine/collation/Collation.h"
#include "engine/records/IndexRecordAccess.h"

namespace bidlark::dataset::test {
namespace {

using framework::TVariant;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Walks with the framework's cursor, so records that an OnFilterRecord handler rejects are left
// out. The order is the active one, and the caller's position is lost: the cursor is left at Eof.
std::vector<std::int32_t> visibleIDs(TZureVuzoz& ds) {
  std::vector<std::int32_t> ids;
  for (ds.First(); !ds.Eof(); ds.Next()) ids.push_back(ds.FieldByName("ID").AsInteger());
  return ids;
}

// The same walk as visibleIDs for one field's text. Duplicates are kept, so the size of the result
// is a record count and the sequence can be checked against an order.
std::vector<std::string> visibleTexts(TZureVuzoz& ds, const std::string& field) {
  std::vector<std::string> out;
  for (ds.First(); !ds.Eof(); ds.Next()) out.push_back(ds.FieldByName(field).AsString());
  return out;
}

// Drops duplicates and the dataset's order. The set sorts by plain byte comparison, so capitals
// come before small letters, which matters wherever ElementsAre is applied to the result.
std::set<std::string> visibleSet(TZureVuzoz& ds, const std::string& field) {
  const std::vector<std::string> texts = visibleTexts(ds, field);
  return {texts.begin(), texts.end()};
}

// Filtered must be written last: that write is what puts the text and options in force, even when
// Filtered is already true. A text the engine refuses therefore throws from the third call, after
// text and options have been stored. The filter stays on after the return.
void filterBy(TZureVuzoz& ds, const std::string& text, framework::TFilterOptions options = 0) {
  ds.SetFilterText(text);
  ds.SetFilterOptions(options);
  ds.SetFilteredValue(true);
}

// Every physical record is in the visible list exactly when the per-record
// test accepts it.
void expectListMatchesPerRecordTest(TZureVuzoz& ds, const std::string& label) {
  engine::TDareDataManager& dm = *ds.DataManager();
  std::set<std::int32_t> visible;
  // Reads the list by position, turning each place into a physical record number, so neither the
  // cursor nor an OnFilterRecord handler takes part in the comparison.
  for (std::int32_t p = 0; p < ds.VisibleCount(); ++p) visible.insert(ds.GetVisRecValue(p));
  for (std::int32_t r = 0; r < dm.GetRecordCount(); ++r) {
    // The pin is made before the record's data is fetched and lives until the end of the
    // iteration, so it spans the whole test of this record.
    engine::TaaRecordPin pin(dm.GetRecords(), r);
    // Compares in both directions: a listed record the test rejects fails, and so does an accepted
    // record missing from the list.
    EXPECT_EQ(ds.IsRecordVisible(dm.GetRecordData(r)), visible.count(r) == 1)
        << label << ": physical record " << r;
  }
}

// A sales table of generated records plus records with chosen corners.
class DareDatasetFilterTest : public DareDatasetTest {
 protected:
  // Builds 300 generated records and appends six chosen ones after them. The six differ in letter
  // case and in how much of a name or city they share, and their prices sit closely around 10.
  // They leave State and Completed unset, so those fields are null in them.
  std::unique_ptr<TZureVuzoz> OpenCorners() {
    MakeSales(300);
    auto ds = OpenSales();
    struct Row {
      const char* name;
      const char* city;
      const char* status;
      const char* price;  // "" = null
    };
    const Row rows[] = {
        {"Sm", "Dallas", "", "5"},         {"Smith", "dallas", "PAID", "10"}, {"Smalley", "Dalton", "", ""},
        {"smith", "Kansas", "PAID", "20"}, {"Smz", "Dollas", "HOLD", "9.99"}, {"Sl", "", "", "10.01"},
    };
    for (const Row& row : rows) {
      ds->Append();
      ds->FieldByName("BuyersName").SetAsString(row.name);
      ds->FieldByName("City").SetAsString(row.city);
      ds->FieldByName("Status").SetAsString(row.status);
      // An empty price string starts with its terminator, so the assignment is skipped and Price
      // stays null, as for Smalley. City and Status are assigned even when empty; the tests below
      // rely on such empty strings reading back as null.
      if (*row.price != 0) ds->FieldByName("Price").SetAsString(row.price);
      // Marks the six rows so that a filter handler can tell them from the generated ones.
      ds->FieldByName("ItemNumber").SetAsString("CORNER");
      ds->Post();
    }
    return ds;
  }
};

// The filter texts checked against the per-record test, each with its
// options and the order shown.
struct FilterCase {
  // The order goes to SetIndexFieldNames, so an empty string means that no index order is chosen.
  // The name appears only in failure messages.
  const char* name;
  const char* text;
  framework::TFilterOptions options;
  const char* order;
};

// The cases pair each kind of comparison with different orders, because the list must come out
// right both when the filtered field is the ordering field and when it is another one.
const FilterCase kFilterCases[] = {
    {"EqualPrefix", "City = 'Dal'", 0, ""},
    {"EqualCaseInsensitive", "City = 'dallas'", framework::foCaseInsensitive, "City"},
    {"EqualExact", "City = 'Dallas'", framework::foNoPartialCompare, "BuyersName"},
    {"EqualExactNoCase", "City = 'DALLAS'", framework::foNoPartialCompare | framework::foCaseInsensitive, ""},
    {"TrailingStar", "BuyersName = 'Sm*'", 0, "Price"},
    {"GreaterPrefix", "BuyersName > 'Sm'", 0, ""},
    {"PriceBelow", "Price < 10", 0, "Price"},
    {"PriceAbove", "Price > 10", 0, ""},
    {"PriceNotEqual", "Price <> 10", 0, ""},
    {"LikeStart", "City like 'Da%'", 0, "City"},
    {"LikeEnd", "City like '%as'", 0, ""},
    {"LikeOneLetter", "City like 'D_llas'", framework::foCaseInsensitive, ""},
    {"NotLike", "City not like '%a%'", 0, ""},
    {"StatusNull", "Status is null", 0, "State"},
    {"StatusEmpty", "Status = ''", 0, ""},
    {"Joined", "(City = 'Dallas' or Price >= 900) and not State = 'TX'", 0, "Date;ItemNumber"},
    {"Dates", "Date >= '1/1/2005' and Date < '1/1/2006'", 0, "Date"},
    {"RecordID", "ID <= 50 or ID > 300", 0, ""},
};

TEST_P(DareDatasetFilterTest, FilteredListsAgreeWithThePerRecordTest) {
  auto ds = OpenCorners();
  // Second round: deletions have moved records out of record-ID order.
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      // Clears the order before deleting, so that the positions below count through the unordered
      // list and not through some index.
      ds->SetIndexFieldNames("");
      for (int i = 0; i < 6; ++i) {
        // Positions 5, 25, 45, 65, 85 and 105, each counted in the list already shortened by the
        // deletions before it. A deletion moves the last physical record into the freed slot, so
        // the six corner rows, which were last, end up among the early records.
        ds->SetRecNoValue(5 + 20 * i);
        ds->Delete();
      }
    }
    for (const FilterCase& c : kFilterCases) {
      SCOPED_TRACE(round);
      ds->SetIndexFieldNames(c.order);
      filterBy(*ds, c.text, c.options);
      expectListMatchesPerRecordTest(*ds, c.name);
      // In the active order.
      engine::TDareDataManager& dm = *ds->DataManager();
      // Compares each neighbouring pair through the active index. A result of zero is allowed,
      // since records with equal keys may stand next to each other.
      for (std::int32_t p = 1; p < ds->VisibleCount(); ++p) {
        EXPECT_LE(dm.CompareRecordsWithIndex(dm.GetRecordData(ds->GetVisRecValue(p - 1)),
                                             dm.GetRecordData(ds->GetVisRecValue(p)), ds->IndexNo(), -1),
                  0)
            << c.name << " at " << p;
      }
      // Switches the filter off so that the next case's change of order does not rebuild the list
      // under the old text, and so that the deletions of the second round see the whole table.
      ds->SetFilteredValue(false);
    }
  }
}

TEST_P(DareDatasetFilterTest, StringEqualityFollowsTheOptions) {
  auto ds = OpenCorners();
  const std::string f = "BuyersName = 'Sm'";
  // Filters by the same text under the given options and keeps just the short names starting with
  // Sm or sm. Seven letters is the length of Smalley, the longest corner name. Generated names can
  // still pass, hence the superset checks below.
  auto names = [&](framework::TFilterOptions options) {
    filterBy(*ds, f, options);
    std::vector<std::string> out;
    for (const std::string& n : visibleTexts(*ds, "BuyersName"))
      if (n.size() <= 7 && (n.rfind("Sm", 0) == 0 || n.rfind("sm", 0) == 0)) out.push_back(n);
    return out;
  };
  // With no options a string equality is a prefix match that respects case: 'Sm' selects Smith and
  // Smalley but not smith.
  EXPECT_THAT(names(0), ::testing::IsSupersetOf({"Sm", "Smith", "Smalley", "Smz"}));
  EXPECT_THAT(names(0), ::testing::Not(::testing::Contains("smith")));
  EXPECT_THAT(names(framework::foCaseInsensitive), ::testing::IsSupersetOf({"Sm", "Smith", "smith", "Smz"}));
  // Without partial compare the value must equal the whole field, so the longer names drop out and
  // one record is left.
  filterBy(*ds, f, framework::foNoPartialCompare);
  EXPECT_THAT(visibleTexts(*ds, "BuyersName"), ElementsAre("Sm"));
  // Greater than a prefix: after every name beginning with it.
  filterBy(*ds, "BuyersName > 'Sm'", 0);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // name begins with Sm. Under prefix comparison such a name counts as equal to 'Sm' and so is not
  // greater.
  for (const std::string& n : visibleTexts(*ds, "BuyersName")) EXPECT_NE(n.rfind("Sm", 0), 0u) << n;
}

TEST_P(DareDatasetFilterTest, NullsSortFirstAndLikeNeverSelectsThem) {
  auto ds = OpenCorners();
  // Each call replaces the filter in force, so the counts have to be read one after another and
  // the last text stays active.
  auto count = [&](const std::string& text) {
    filterBy(*ds, text);
    return ds->RecordCount();
  };
  auto nullPriceIDs = [&] {
    filterBy(*ds, "Price is null");
    return visibleIDs(*ds);
  };
  const std::vector<std::int32_t> nullPrices = nullPriceIDs();
  ASSERT_FALSE(nullPrices.empty());
  filterBy(*ds, "Price < 10");
  const std::vector<std::int32_t> below = visibleIDs(*ds);
  // A null price sorts before every number, so "Price < 10" includes it, while the "Price > 10"
  // check below must find none.
  for (std::int32_t id : nullPrices) EXPECT_NE(std::find(below.begin(), below.end(), id), below.end());
  filterBy(*ds, "Price > 10");
  for (std::int32_t id : visibleIDs(*ds))
    EXPECT_EQ(std::find(nullPrices.begin(), nullPrices.end(), id), nullPrices.end());
  // Taken from the table and not from the list, because a filter is still active here.
  const std::int32_t all = ds->DataManager()->GetRecordCount();
  // A null price counts as unequal to 10, so the two conditions split the table with no record
  // left over.
  EXPECT_EQ(count("Price <> 10") + count("Price = 10"), all);
  // A null City is selected by neither LIKE nor NOT LIKE.
  const std::int32_t nullCities = count("City is null");
  ASSERT_GT(nullCities, 0);
  // Three groups make up the table here: cities matched by LIKE '%', cities refused by it, and
  // null cities, which neither form selects.
  EXPECT_EQ(count("City like '%'") + count("City not like '%'") + nullCities, all);
  EXPECT_EQ(count("City like '%as'"), count("City like '%as' and City is not null"));
  filterBy(*ds, "City like 'D_llas'");
  // The underscore stands for exactly one letter, so 'D_llas' takes Dallas and Dollas. The row
  // with dallas is left out because case counts without the option.
  EXPECT_THAT(visibleSet(*ds, "City"), ::testing::ElementsAre("Dallas", "Dollas"));
  EXPECT_EQ(count("Status is null"), count("Status = ''"));
}

TEST_P(DareDatasetFilterTest, FilteredWritesDecideWhenTextAndOptionsApply) {
  auto ds = OpenCorners();
  const std::int32_t all = ds->RecordCount();
  // Blank filter: every record, no error.
  filterBy(*ds, "   ");
  // IsFiltered tells whether a condition is in force, while Filtered holds what was written. A
  // blank text gives false for the first although the second was set to true.
  EXPECT_FALSE(ds->IsFiltered());
  EXPECT_EQ(ds->RecordCount(), all);
  // A syntax error is raised by the write, which stays.
  ds->SetFilterText("(City = 'Dallas'");
  EXPECT_THAT(errorOf([&] { ds->SetFilteredValue(true); }), ::testing::Not(::testing::IsEmpty()));
  // The property keeps its new value even though the write threw, so a caller that catches the
  // error still has Filtered on.
  EXPECT_TRUE(ds->Filtered());
  filterBy(*ds, "City = 'dallas'");
  const std::int32_t sensitive = ds->RecordCount();
  // Options alone change nothing until Filtered is written again.
  ds->SetFilterOptions(framework::foCaseInsensitive);
  // A refresh keeps the options taken at the last write of Filtered, so the count stays at the
  // case-sensitive one.
  ds->Refresh();
  EXPECT_EQ(ds->RecordCount(), sensitive);
  ds->SetFilteredValue(true);
  EXPECT_GT(ds->RecordCount(), sensitive);
  // A new text alone applies at the next rebuild, with the options in force.
  ds->SetFilterText("City = 'KANSAS'");
  // Changing the order rebuilds the list, and that picks up the new text. KANSAS finds Kansas
  // because the case-insensitive option was put in force by the Filtered write above.
  ds->SetIndexFieldNames("City");
  EXPECT_THAT(visibleSet(*ds, "City"), ::testing::Each(::testing::StartsWith("Kansas")));
  // Unknown field and LIKE on a number carry the engine's messages.
  ds->SetFilterText("Town = 'x'");
  EXPECT_EQ(errorOf([&] { ds->SetFilteredValue(true); }),
            "Error in TDareDataManager.InternalGetFieldNo - field \"Town\" not found!");
}

TEST_P(DareDatasetFilterTest, OnFilterRecordNarrowsTheList) {
  auto ds = OpenCorners();
  ds->OnFilterRecord = [](framework::TDataSet& d, bool& accept) {
    accept = d.FieldByName("ItemNumber").AsString() == "CORNER";
  };
  filterBy(*ds, "City = 'Dal'");
  // Both conditions must hold. Among the six marked rows 'Dal' matches Dallas and Dalton; dallas
  // fails on case and Dollas on its second letter.
  EXPECT_THAT(visibleTexts(*ds, "BuyersName"), UnorderedElementsAre("Sm", "Smalley"));
  // Without a text the handler alone decides.
  filterBy(*ds, "");
  EXPECT_EQ(visibleTexts(*ds, "BuyersName").size(), 6u);
}

TEST_P(DareDatasetFilterTest, RangeAndMasterIntersectWithTheFilter) {
  auto ds = OpenCorners();
  ds->SetIndexFieldNames("State");
  // The bounds are compared as strings, so TX lies beyond T and is outside this range.
  ds->SetRange({TVariant("M")}, {TVariant("T")});
  filterBy(*ds, "Price > 500");
  ASSERT_GT(ds->RecordCount(), 0);
  for (ds->First(); !ds->Eof(); ds->Next()) {
    EXPECT_GE(ds->FieldByName("State").AsString(), "M");
    EXPECT_LE(ds->FieldByName("State").AsString(), "T");
    EXPECT_GT(ds->FieldByName("Price").AsFloat(), 500);
  }
  expectListMatchesPerRecordTest(*ds, "range and filter");
  // A record posted under the filter and an exclusive range bound.
  ds->SetRangeStart();
  ds->FieldByName("State").SetAsString("M");
  ds->SetRangeEnd();
  ds->FieldByName("State").SetAsString("TX");
  ds->SetKeyExclusive(true);
  ds->ApplyRange();
  const std::int32_t before = ds->RecordCount();
  auto add = [&](const char* state, const char* price) {
    ds->Append();
    ds->FieldByName("State").SetAsString(state);
    ds->FieldByName("Price").SetAsString(price);
    ds->Post();
  };
  // NY lies between M and TX, so the range accepts this record and the price of 10 alone keeps it
  // out.
  add("NY", "10");   // filtered out
  add("TX", "900");  // on the exclusive end
  add("AL", "900");  // before the start
  EXPECT_EQ(ds->RecordCount(), before);
  add("NY", "900");
  // NY with a price of 900 passes both the range and the filter, so the list grows by one and the
  // posted record is current.
  EXPECT_EQ(ds->RecordCount(), before + 1);
  EXPECT_EQ(ds->FieldByName("State").AsString(), "NY");
  expectListMatchesPerRecordTest(*ds, "after posts");

  // Master condition and filter.
  auto master = OpenSales();
  master->SetIndexFieldNames("State");
  framework::TDataSource source;
  source.SetDataSet(master.get());
  auto detail = NewDataset();
  // The order is chosen through IndexName because the master condition is not applied under
  // IndexFieldNames.
  detail->SetIndexName("@State");
  detail->SetMasterFields("State");
  detail->SetMasterSource(&source);
  detail->SetFilterText("Price >= 300");
  detail->SetFilteredValue(true);
  detail->Open();
  // The master moves 37 records after each pass, and the detail list must follow through the data
  // source without being reopened.
  for (int step = 0; step < 4; ++step, master->MoveBy(37)) {
    const std::string state = master->FieldByName("State").AsString();
    for (detail->First(); !detail->Eof(); detail->Next()) {
      EXPECT_EQ(detail->FieldByName("State").AsString(), state);
      EXPECT_GE(detail->FieldByName("Price").AsFloat(), 300);
    }
    expectListMatchesPerRecordTest(*detail, "master " + state);
  }
}

TEST_P(DareDatasetFilterTest, FindRestartsExactUnlessTheValueEndsInAStar) {
  auto ds = OpenCorners();
  ds->SetIndexFieldNames("BuyersName");
  ds->SetFilterText("City = 'Dal'");
  // The find operations use the filter text although Filtered is off. They compare whole values,
  // and no city is exactly 'Dal', so nothing is found.
  EXPECT_FALSE(ds->FindFirst());  // evaluated with no partial compare
  EXPECT_FALSE(ds->Found());
  ds->SetFilterText("City = 'Dal*'");
  std::vector<std::string> forward;
  for (bool found = ds->FindFirst(); found; found = ds->FindNext()) {
    forward.push_back(ds->FieldByName("BuyersName").AsString());
    EXPECT_EQ(ds->FieldByName("City").AsString().rfind("Dal", 0), 0u);
  }
  // Two corner rows qualify, Sm in Dallas and Smalley in Dalton, so reaching three means that
  // generated records were found too.
  ASSERT_GE(forward.size(), 3u);
  // Uses the engine's collation, since the index order is not a byte order. Equal names are
  // accepted as sorted.
  EXPECT_TRUE(std::is_sorted(forward.begin(), forward.end(), [](const std::string& a, const std::string& b) {
    return engine::Collation().CompareAnsi(a, b, true) < 0;
  }));
  std::vector<std::string> backward;
  for (bool found = ds->FindLast(); found; found = ds->FindPrior())
    backward.push_back(ds->FieldByName("BuyersName").AsString());
  std::reverse(backward.begin(), backward.end());
  // The backward run must be the exact mirror of the forward one, so no match is skipped or
  // repeated in either direction.
  EXPECT_EQ(backward, forward);
  // Exact, case-insensitive: Dallas and dallas.
  ds->SetFilterText("City = 'DALLAS'");
  ds->SetFilterOptions(framework::foCaseInsensitive);
  std::set<std::string> cities;
  for (bool found = ds->FindFirst(); found; found = ds->FindNext())
    cities.insert(ds->FieldByName("City").AsString());
  EXPECT_THAT(cities, ElementsAre("Dallas", "dallas"));
  // Only visible records are found.
  ds->SetFilterText("Price > 0");
  ds->SetFilteredValue(false);
  ds->SetRange({TVariant("Sm")}, {TVariant("Smz")});
  ds->SetFilterText("City = 'Dallas'");
  ds->SetFilterOptions(framework::foNoPartialCompare);
  ASSERT_TRUE(ds->FindFirst());
  EXPECT_EQ(ds->FieldByName("BuyersName").AsString(), "Sm");
  // Within Sm to Smz, Smith is in dallas and Smz in Dollas, so an exact, case-sensitive search has
  // no second match. Cities outside the range are not reached.
  EXPECT_FALSE(ds->FindNext());
  // No text: plain moves.
  ds->SetFilterText("");
  EXPECT_TRUE(ds->FindLast());
  EXPECT_TRUE(ds->Eof() || ds->RecNo() == ds->RecordCount());
}

TEST_P(DareDatasetFilterTest, LocateFindsTheFirstInTheCurrentOrder) {
  auto ds = OpenCorners();
  for (const char* order : {"", "City", "BuyersName"}) {
    SCOPED_TRACE(order);
    ds->SetIndexFieldNames(order);
    ds->First();
    ASSERT_TRUE(ds->Locate("City", TVariant("Dallas"), 0));
    // Remembers where the search landed, so the walk that follows can show that each earlier
    // record has another city.
    const std::int32_t reached = ds->RecNo();
    EXPECT_EQ(ds->FieldByName("City").AsString(), "Dallas");
    // No earlier record in this order has that city.
    for (ds->First(); ds->RecNo() < reached; ds->Next())
      EXPECT_NE(ds->FieldByName("City").AsString(), "Dallas");
    EXPECT_FALSE(ds->Locate("City", TVariant("dallas"), framework::loPartialKey) &&
                 ds->FieldByName("City").AsString() != "dallas");
    ASSERT_TRUE(ds->Locate("City", TVariant("DALLAS"), framework::loCaseInsensitive));
    // Either spelling is right, because which of them comes first depends on the order being
    // tried.
    EXPECT_THAT(ds->FieldByName("City").AsString(), ::testing::AnyOf("Dallas", "dallas"));
    ASSERT_TRUE(ds->Locate("BuyersName", TVariant("Smal"), framework::loPartialKey));
    EXPECT_EQ(ds->FieldByName("BuyersName").AsString(), "Smalley");
    const std::int32_t here = ds->RecNo();
    EXPECT_FALSE(ds->Locate("BuyersName", TVariant("Smal"), 0));
    // A failed Locate must leave the cursor where it was.
    EXPECT_EQ(ds->RecNo(), here);
  }
  ASSERT_TRUE(ds->Locate("BuyersName;City", TVariant::Array({TVariant("Smith"), TVariant("dallas")}), 0));
  EXPECT_EQ(ds->FieldByName("Status").AsString(), "PAID");
  EXPECT_TRUE(ds->Locate("Price", TVariant(9.99), 0));
  EXPECT_EQ(ds->FieldByName("BuyersName").AsString(), "Smz");
  // Searching for null finds nothing, even though the table holds records with a null city.
  EXPECT_FALSE(ds->Locate("City", TVariant::Null(), 0));
  // Hidden by the filter: never reached.
  filterBy(*ds, "Price > 6");
  EXPECT_FALSE(ds->Locate("BuyersName", TVariant("Sm"), 0));
  // The filter hides Sm, whose price is 5, but a partial search still reaches another name with
  // that prefix, such as Smith at 10.
  EXPECT_TRUE(ds->Locate("BuyersName", TVariant("Sm"), framework::loPartialKey));
  EXPECT_NE(ds->FieldByName("BuyersName").AsString(), "Sm");
  // Errors.
  EXPECT_EQ(errorOf([&] { (void)ds->Locate("Town", TVariant("x"), 0); }),
            "Error in TDareDataManager.InternalGetFieldNo - field \"Town\" not found!");
  EXPECT_EQ(errorOf([&] { (void)ds->Locate("City", TVariant::Bytes("x"), 0); }),
            "TDareDataset.PrepareAndLocate - Unsupported variant type 257");
}

// Many matches (a boolean field): the first of them in the list, under a
// filter and a filter handler too.
TEST_P(DareDatasetFilterTest, LocateAmongManyMatchesReachesTheFirstShown) {
  auto ds = OpenCorners();
  // Works out the expected answer by walking what is shown, so a filter handler is respected. Null
  // values are skipped explicitly, because null must not count as false.
  auto firstShown = [&](bool completed) {
    for (ds->First(); !ds->Eof(); ds->Next())
      if (!ds->FieldByName("Completed").IsNull() && ds->FieldByName("Completed").AsBoolean() == completed)
        return ds->FieldByName("ID").AsInteger();
    return -1;
  };
  auto located = [&](bool completed) {
    return ds->Locate("Completed", TVariant(completed), 0) ? ds->FieldByName("ID").AsInteger() : -1;
  };
  for (const char* order : {"", "State"}) {
    ds->SetIndexFieldNames(order);
    // Clears the filter and handler left by the previous order, so each order starts from the full
    // list.
    ds->SetFilteredValue(false);
    ds->OnFilterRecord = nullptr;
    for (bool completed : {false, true}) EXPECT_EQ(located(completed), firstShown(completed)) << order;
    filterBy(*ds, "ID > 40");
    for (bool completed : {false, true}) EXPECT_EQ(located(completed), firstShown(completed)) << order;
    ds->OnFilterRecord = [](framework::TDataSet& d, bool& accept) {
      accept = d.FieldByName("ID").AsInteger() > 90;
    };
    filterBy(*ds, "");
    for (bool completed : {false, true}) {
      EXPECT_EQ(located(completed), firstShown(completed)) << order;
      // Both helpers return -1 when nothing is found and would then agree, so this makes sure that
      // a record the handler accepts was really reached.
      EXPECT_GT(located(completed), 90);
    }
  }
}

// A Locate whose index waits for a rebuild finds its matches by a scan of
// the records, leaves the index unsorted, and reaches what the index would
// have reached: in every order, under a filter, with ties in the order.
TEST_P(DareDatasetFilterTest, LocateWithoutAUsableIndexScansToTheSameRecord) {
  auto ds = OpenCorners();
  engine::TDareDataManager& dm = *ds->DataManager();
  struct Query {
    const char* field;
    TVariant value;
    framework::TLocateOptions options;
    // The index that answers this query. A case-insensitive search has its own, with a doubled
    // prefix.
    const char* index;
  };
  const Query queries[] = {
      {"City", TVariant("Dallas"), 0, "@City"},
      {"City", TVariant("DALLAS"), framework::loCaseInsensitive, "@@City"},
      {"BuyersName", TVariant("Smal"), framework::loPartialKey, "@BuyersName"},
      {"BuyersName", TVariant("Sm"), 0, "@BuyersName"},
      {"Completed", TVariant(true), 0, "@Completed"},
      {"Price", TVariant(9.99), 0, "@Price"},
      {"City", TVariant("Nowhere"), 0, "@City"},
  };
  // Runs one query with its index either built or marked unsorted, and returns the ID reached, or
  // -1, together with whether the index is sorted afterwards.
  auto located = [&](const Query& q, bool usable) {
    const auto at = static_cast<std::size_t>(dm.InternalGetIndexNo(q.index));
    if (usable) {
      dm.BuildIndex(static_cast<std::int32_t>(at));
    } else {
      engine::TEngineTestAccess::IndexValid(dm)[at] = 0;
      // Without this the dataset could take the query for a repeat of an earlier scan and sort the
      // index instead of scanning.
      ds->TEST_ForgetLocateScan();
    }
    ds->First();
    const std::int32_t id = ds->Locate(q.field, q.value, q.options) ? ds->FieldByName("ID").AsInteger() : -1;
    return std::pair{id, engine::TEngineTestAccess::IndexValid(dm)[at] != 0};
  };
  int scanOnly = 0;
  int tiesOrdered = 0;
  for (const bool filtered : {false, true}) {
    if (filtered) filterBy(*ds, "Price > 6");
    for (const char* order : {"", "City", "State", "BuyersName"}) {
      ds->SetIndexFieldNames(order);
      for (const Query& q : queries) {
        SCOPED_TRACE(std::string(order) + " / " + q.field + (filtered ? " filtered" : ""));
        const auto [scanned, sortedAfterScan] = located(q, false);
        const auto [indexed, sorted] = located(q, true);
        EXPECT_EQ(scanned, indexed);
        EXPECT_TRUE(sorted);
        // An index still unsorted means that the scan alone gave the answer. Otherwise the case
        // falls through and must be one where tied candidates needed ordering.
        if (!sortedAfterScan) {
          ++scanOnly;
          continue;
        }
        // Sorted only to put tied candidates in the index's order.
        EXPECT_STRNE(order, "");
        ++tiesOrdered;
      }
    }
  }
  // Confirms that both outcomes occurred; the comparisons above would also pass if one of them had
  // never been exercised.
  EXPECT_GT(scanOnly, 0);
  EXPECT_GT(tiesOrdered, 0);

  // The same search again on the unchanged table sorts the index, so that
  // a run of searches costs one sort rather than a scan each; after a
  // change the next one scans again.
  ds->SetFilteredValue(false);
  ds->SetIndexFieldNames("");
  const auto city = static_cast<std::size_t>(dm.InternalGetIndexNo("@City"));
  engine::TEngineTestAccess::IndexValid(dm)[city] = 0;
  ds->TEST_ForgetLocateScan();
  ASSERT_TRUE(ds->Locate("City", TVariant("Dallas"), 0));
  EXPECT_EQ(engine::TEngineTestAccess::IndexValid(dm)[city], 0);
  // The value differs from the first search, but the field and the index are the same, and that is
  // enough to count as a repeat.
  ASSERT_TRUE(ds->Locate("City", TVariant("Dalton"), 0));
  EXPECT_EQ(engine::TEngineTestAccess::IndexValid(dm)[city], 1);
  engine::TEngineTestAccess::IndexValid(dm)[city] = 0;
  ds->Edit();
  ds->FieldByName("Status").SetAsString("HOLD");
  ds->Post();
  // Marked unsorted again after the post, so the check below depends on what Locate does and not
  // on the state the post left behind.
  engine::TEngineTestAccess::IndexValid(dm)[city] = 0;
  ASSERT_TRUE(ds->Locate("City", TVariant("Dallas"), 0));
  EXPECT_EQ(engine::TEngineTestAccess::IndexValid(dm)[city], 0);
}

TEST_P(DareDatasetFilterTest, LookupAnswersValuesAndKeepsThePosition) {
  auto ds = OpenCorners();
  ds->SetIndexFieldNames("City");
  ds->SetRecNoValue(40);
  // Kept to show at the end that none of the lookups moved the cursor.
  const std::int32_t id = ds->FieldByName("ID").AsInteger();
  // One result field gives a plain value, while several give an array in the order named, with
  // Price as a currency value.
  EXPECT_EQ(ds->Lookup("BuyersName", TVariant("Smz"), "City"), TVariant("Dollas"));
  EXPECT_EQ(
      ds->Lookup("BuyersName;City", TVariant::Array({TVariant("smith"), TVariant("Kansas")}), "Status;Price"),
      TVariant::Array({TVariant("PAID"), TVariant::Currency(20)}));
  EXPECT_TRUE(ds->Lookup("BuyersName", TVariant("Smal"), "City").IsNull());  // exact only
  EXPECT_TRUE(ds->Lookup("BuyersName", TVariant("SMZ"), "City").IsNull());   // case significant
  // The record is found, but its City is null, so the answer looks the same as when nothing
  // matches.
  EXPECT_TRUE(ds->Lookup("BuyersName", TVariant("Sl"), "City").IsNull());    // a null value
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), id);
}

// The master condition applies while the detail's order was chosen by
// IndexName; under another order neither the list nor the per-record test
// uses it.
TEST_P(DareDatasetFilterTest, MasterConditionAppliesAlikeToListAndRecordTest) {
  MakeSales(120);
  auto master = OpenSales();
  master->SetIndexFieldNames("State");
  framework::TDataSource source;
  source.SetDataSet(master.get());
  auto detail = NewDataset();
  detail->SetIndexFieldNames("State");
  detail->SetMasterFields("State");
  detail->SetMasterSource(&source);
  detail->Open();
  master->MoveBy(30);
  // The master is linked and has moved, yet the detail still lists all 120 records, because its
  // order came from IndexFieldNames.
  EXPECT_EQ(detail->RecordCount(), 120);
  expectListMatchesPerRecordTest(*detail, "IndexFieldNames");
  ASSERT_TRUE(detail->Locate("ID", TVariant(7), 0));
  EXPECT_EQ(detail->FieldByName("ID").AsInteger(), 7);
  // Choosing the order by IndexName brings the master condition into force for the link already
  // set up.
  detail->SetIndexName("@State");
  const std::string state = master->FieldByName("State").AsString();
  EXPECT_LT(detail->RecordCount(), 120);
  expectListMatchesPerRecordTest(*detail, "IndexName");
  for (detail->First(); !detail->Eof(); detail->Next())
    EXPECT_EQ(detail->FieldByName("State").AsString(), state);
}

TEST_P(DareDatasetFilterTest, AMemoFieldHasNoIndexToFilterBy) {
  auto creator = NewDataset("Notes");
  creator->FieldDefs().Add("Title", engine::ftString, 20);
  creator->FieldDefs().Add("Body", engine::ftMemo, 0);
  creator->FieldDefs().Add("ID", engine::ftAutoInc, 0);
  if (GetParam() == DbKind::Container) {
    // A container keeps its tables in one database file, which must exist before CreateTable; the
    // folder kind skips this step.
    TDareDatabase database;
    database.SetDatabaseFileName(Database().string());
    database.CreateDatabase();
  }
  creator->CreateTable();
  auto ds = NewDataset("Notes");
  ds->Open();
  ds->Append();
  ds->FieldByName("Title").SetAsString("first");
  ds->FieldByName("Body").SetAsString("a long text");
  ds->Post();
  ds->SetFilterText("Body is null");
  // The filter looks up an index named after the field, and the memo field has none, so even a
  // null test is refused.
  EXPECT_EQ(errorOf([&] { ds->SetFilteredValue(true); }),
            "Error in TDareDataManager.InternalGetIndexNo - Index \"@Body\" not found!");
  EXPECT_TRUE(ds->Filtered());
  // Shows that the dataset is still usable after the refused filter: the prefix 'fi' selects the
  // record titled first.
  filterBy(*ds, "Title = 'fi'");
  EXPECT_EQ(ds->RecordCount(), 1);
}

// Runs every test of this fixture once for each storage kind and uses the kind's name in the test
// name.
INSTANTIATE_TEST_SUITE_P(Kinds, DareDatasetFilterTest, testing::Values(DbKind::Container, DbKind::Folder),
                         [](const testing::TestParamInfo<DbKind>& row) { return kindName(row.param); });

}  // namespace
}  // namespace bidlark::dataset::test

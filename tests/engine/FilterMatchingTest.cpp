// Filters over a real table: what each comparison selects through the
// automatic indexes, checked against the per-record test on every record
// and, for the cases that matter to users, against the records expected;
// the messages of texts that name the wrong fields or values; values under
// other locales.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "codec/Exception.h"
#include "engine/EngineTestAccess.h"
#include "engine/collation/Collation.h"
#include "engine/collation/LocaleSettings.h"
#include "engine/filter/RecordMatching.h"
#include "engine/filter/SearchParser.h"
#include "sample/SalesSample.h"

namespace bidlark::engine::test {
namespace {

// The field types cover both sides of what a filter can do: most take a comparison value, Amount
// can only be tested for null, and Notes and Raw have no automatic index, so even a null test on
// them fails in Parse. Field names and sizes are repeated in the filter texts below.
std::vector<TaaFieldDef> FilterFields() {
  return {{"ID", ftAutoInc, 0},      {"Name", ftString, 12}, {"City", ftString, 10}, {"Qty", ftSmallint, 0},
          {"Count", ftInteger, 0},   {"Code", ftWord, 0},    {"Done", ftBoolean, 0}, {"Price", ftFloat, 0},
          {"Cost", ftCurrency, 0},   {"Sold", ftDate, 0},    {"At", ftTime, 0},      {"Stamp", ftDateTime, 0},
          {"Wide", ftWideString, 8}, {"Big", ftLargeint, 0}, {"Notes", ftMemo, 0},   {"Raw", ftBytes, 4},
          {"Amount", ftBCD, 0},      {"Status", ftString, 8}};
}

// Sn and Sl sit just outside the names beginning with Sm, so an index range that is one entry too
// wide shows up. The case variants separate the case-sensitive answers from the case-insensitive
// ones.
const char* const kNames[] = {"Sm",    "Smith",   "Smalley", "smith", "SMALL",
                              "Brown", "O'Brien", "Sn",      "Sl",    "s"};
// "Dallas*" holds a real asterisk, which tells a star dropped from the value apart from one
// compared literally. "Da" is there for patterns whose wildcard matches nothing.
const char* const kCities[] = {"Dallas", "Dalton", "Austin", "dallas", "Dellas", "Kansas", "Da", "Dallas*"};
// "z_y" and "a%b" hold the LIKE wildcards as plain data, where they must not act as wildcards.
const char* const kWides[] = {"abc", "ABD", "ab", "b", "Abc", "z_y", "a%b"};

// Also the physical number of the next record added, since records count from 0:
// SelectionFollowsChangesOfTheTable looks for its new record at bit 90.
constexpr std::int32_t kRecords = 90;

// Each test gets a new fixture object and so its own freshly filled table. Tests may therefore add
// records or invalidate an index without touching one another.
class FilterMatchingTest : public ::testing::Test {
 protected:
  // The locale is set before any filter text is read, because numbers, dates and collation all
  // follow it. The table itself is a member and already exists, still empty, at this point.
  void SetUp() override {
    SetLocaleSettings(TaaLocaleSettings{});
    // A fixed seed gives the same 90 records on every run, so a failing record number can be
    // looked up again. Adding, removing or reordering a draw below changes all the values drawn
    // after it.
    std::uint32_t seed = 12345;
    // A linear congruential generator that relies on unsigned 32-bit wraparound. It uses the upper
    // 16 bits, as the low bits of such a generator repeat in short cycles, and returns a value
    // from 0 to n - 1.
    auto next = [&seed](std::uint32_t n) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 16) % n;
    };
    TDareDataManager& dm = table.dm();
    for (std::int32_t i = 0; i < kRecords; ++i) {
      TRecordBuilder b(dm);
      // Makes about one value in seven null. The null draw comes first and the value is drawn only
      // when needed, so a null uses up one number of the sequence and a value two or more.
      auto maybeNull = [&](const char* field, auto&& set) {
        if (next(7) == 0) {
          b.Null(field);
        } else {
          set();
        }
      };
      maybeNull("Name", [&] { b.Text("Name", kNames[next(std::size(kNames))]); });
      maybeNull("City", [&] { b.Text("City", kCities[next(std::size(kCities))]); });
      // Runs from -3 to 3, so "Qty >= 3" and "Qty <= -3" test the two ends of the index.
      maybeNull("Qty", [&] { b.Int("Qty", static_cast<std::int64_t>(next(7)) - 3); });
      maybeNull("Count", [&] { b.Int("Count", static_cast<std::int64_t>(next(5)) * 1000 - 2000); });
      // Gives 0, 20000, 40000 or 60000. The upper two do not fit a signed 16-bit integer, so a
      // word read as signed would sort and compare wrongly.
      maybeNull("Code", [&] { b.Int("Code", next(4) * 20000); });
      maybeNull("Done", [&] { b.Int("Done", next(2)); });
      maybeNull("Price", [&] { b.Number("Price", static_cast<double>(next(8)) * 2.5); });
      // Quarters from 0 to 1 are exact in binary, which lets the tests compare with == and no
      // tolerance.
      maybeNull("Cost", [&] { b.Number("Cost", static_cast<double>(next(5)) / 4); });
      maybeNull("Sold", [&] { b.Int("Sold", DateToDayNumber({2020, 1 + static_cast<int>(next(3)), 30})); });
      // Milliseconds since midnight: a draw of 1 gives 3600000 + 1500 = 3601500, which is
      // 1:00:01.5.
      maybeNull("At", [&] { b.Int("At", static_cast<std::int64_t>(next(4)) * 3600000 + 1500); });
      maybeNull("Stamp", [&] {
        // Day number times the milliseconds of a day, plus zero, one or two half days. Two halves
        // on March 1 give the same stamp as midnight on March 2, so equal values arise in two
        // ways.
        b.Number("Stamp",
                 static_cast<double>(DateToDayNumber({2021, 3, 1 + static_cast<int>(next(3))})) * 86400000.0 +
                     static_cast<double>(next(3)) * 43200000.0);
      });
      maybeNull("Wide", [&] { b.Text("Wide", kWides[next(std::size(kWides))]); });
      // Gives -1099511627776, 0 or 1099511627776. The outer two need more than 32 bits, so a
      // comparison cut to 32 bits would see them all as 0.
      maybeNull("Big", [&] { b.Int("Big", (static_cast<std::int64_t>(next(3)) - 1) << 40); });
      // The value does not matter, because a filter rejects any comparison value for this type.
      // Only null against not null is tested.
      maybeNull("Amount", [&] { b.Int("Amount", 0); });
      // Status is empty (null) or one of three words.
      if (next(3) == 0) {
        // Null for about a third of the records, far more often than the other fields, to give the
        // null tests plenty of rows.
        b.Null("Status");
      } else {
        b.Text("Status", next(2) == 0 ? "Paid" : "Shipped");
      }
      b.Null("Notes");
      b.Null("Raw");
      table.Add(b.Build());
    }
  }
  // The locale settings are global to the process, so a test that switches them must not leave
  // them to the next one.
  void TearDown() override { SetLocaleSettings(TaaLocaleSettings{}); }

  const std::uint8_t* Record(std::int32_t r) { return table.dm().GetRecordData(r); }

  // The records a text selects over the whole table (physical numbers),
  // after checking that the per-record test agrees on every record.
  std::vector<std::int32_t> Select(const std::string& text, TFilterOptions options = 0) {
    // Options are set before PreParse so that they apply to both steps: PreParse turns the text
    // into operations and converts the values, and Parse then evaluates them into one bit per
    // record.
    parser.FilterOptions = options;
    parser.PreParse(text);
    parser.Parse();
    std::vector<std::int32_t> selected;
    for (std::int32_t r = 0; r < table.dm().GetRecordCount(); ++r) {
      const bool whole = parser.Result().GetBit(r) != 0;
      // A non-fatal check, so one run reports every record on which the two answers differ. The
      // per-record test works on the operations PreParse left in the parser, so both answers come
      // from the same parsed text.
      EXPECT_EQ(parser.IsRecordMatches(Record(r)), whole)
          << "record " << r << " of " << text << " with options " << int(options);
      // Physical numbers are collected in ascending order, which lets results be compared directly
      // with Where and searched with binary_search.
      if (whole) selected.push_back(r);
    }
    return selected;
  }
  // The same selection, by the value of one text field.
  std::multiset<std::string> SelectNames(const std::string& text, TFilterOptions options = 0,
                                         const std::string& field = "Name") {
    // A multiset keeps repeats: two records named Sm must both be selected, and a lost duplicate
    // makes the comparison fail.
    std::multiset<std::string> out;
    for (const std::int32_t r : Select(text, options)) {
      // Nulls get a marker of their own, so that a selected null can be named in an expected list.
      out.insert(table.dm().IsFieldNull(Record(r), table.dm().InternalGetFieldNo(field))
                     ? "<null>"
                     : FieldText(table.dm(), Record(r), field));
    }
    return out;
  }
  // The records for which pred holds.
  template <typename Pred>
  std::vector<std::int32_t> Where(Pred&& pred) {
    // Walks the records in the same order as Select, so the two vectors are equal exactly when the
    // same records are chosen.
    std::vector<std::int32_t> out;
    for (std::int32_t r = 0; r < table.dm().GetRecordCount(); ++r) {
      if (pred(Record(r))) out.push_back(r);
    }
    return out;
  }
  bool IsNull(const std::uint8_t* record, const char* field) {
    return table.dm().IsFieldNull(record, table.dm().InternalGetFieldNo(field));
  }
  // Leaves parse off for messages that PreParse raises, so a message that moved to the evaluation
  // would show up as "(no error)". Only Exception is caught; anything else ends the test as a
  // failure.
  std::string Error(const std::string& text, bool parse = false, TFilterOptions options = 0) {
    parser.FilterOptions = options;
    try {
      parser.PreParse(text);
      if (parse) parser.Parse();
    } catch (const Exception& e) {
      return e.what();
    }
    return "(no error)";
  }

  // The order of these members matters: target points to the table's data manager and parser
  // points to target. They are built in this order and destroyed in reverse, so no pointer
  // outlives what it points to.
  TEngineTestTable table{FilterFields()};
  TaaDataManagerSearchTarget target{&table.dm()};
  TSearchParser parser{&target};
};

std::multiset<std::string> Names(std::initializer_list<const char*> names) {
  return {names.begin(), names.end()};
}

// Each name as often as the table holds it.
std::multiset<std::string> Expand(const std::multiset<std::string>& all,
                                  const std::set<std::string>& wanted) {
  // Walks the multiset and not the wanted set, so each wanted name comes out as often as it
  // occurs. A wanted name that the table lacks adds nothing.
  std::multiset<std::string> out;
  for (const auto& n : all) {
    if (wanted.count(n) != 0) out.insert(n);
  }
  return out;
}

TEST_F(FilterMatchingTest, TextComparesByPrefixUnlessToldOtherwise) {
  const auto all = SelectNames("Name is not null");
  EXPECT_EQ(SelectNames("Name = 'Sm'"), Expand(all, {"Sm", "Smith", "Smalley"}));
  EXPECT_EQ(SelectNames("Name = 'Sm'", foNoPartialCompare), Expand(all, {"Sm"}));
  EXPECT_EQ(SelectNames("Name = 'Sm'", foCaseInsensitive),
            Expand(all, {"Sm", "Smith", "Smalley", "smith", "SMALL"}));
  // Without prefix comparison only the whole value counts. Case is ignored, so 'sm' finds Sm, but
  // Smith and SMALL are longer and drop out.
  EXPECT_EQ(SelectNames("Name = 'sm'", foCaseInsensitive | foNoPartialCompare), Expand(all, {"Sm"}));
  EXPECT_EQ(SelectNames("Name = 'Sm*'"), Expand(all, {"Sm", "Smith", "Smalley"}));
  // With foNoPartialCompare the asterisk is an ordinary character, and no name is literally "Sm*".
  EXPECT_EQ(SelectNames("Name = 'Sm*'", foNoPartialCompare), Names({}));
  // After every name beginning with Sm, under the locale's collation.
  EXPECT_EQ(SelectNames("Name > 'Sm'"), Expand(all, {"Sn", "SMALL"}));
  // The sum of the "=" and ">" answers: the prefix matches Sm, Smith and Smalley plus the later Sn
  // and SMALL. The lowercase smith is in neither, since it counts as before 'Sm'.
  EXPECT_EQ(SelectNames("Name >= 'Sm'"), Expand(all, {"Sm", "Smith", "Smalley", "Sn", "SMALL"}));
  // The base list is taken with nulls included, because "<>" selects null records as well.
  EXPECT_EQ(SelectNames("Name <> 'Sm'", foNoPartialCompare),
            Expand(SelectNames("Name is null or Name is not null"),
                   {"Smith", "Smalley", "smith", "SMALL", "Brown", "O'Brien", "Sn", "Sl", "s", "<null>"}));
}

TEST_F(FilterMatchingTest, NullsSortBeforeEveryValue) {
  // A null counts as lower than any value, so "<" and "<>" select it and ">" does not. This
  // differs from SQL, where a comparison with null selects nothing.
  EXPECT_EQ(Select("Price < 10"), Where([&](const std::uint8_t* r) {
              return IsNull(r, "Price") || FieldNumber(table.dm(), r, "Price") < 10;
            }));
  EXPECT_EQ(Select("Price > 10"), Where([&](const std::uint8_t* r) {
              return !IsNull(r, "Price") && FieldNumber(table.dm(), r, "Price") > 10;
            }));
  EXPECT_EQ(Select("Price <> 10"), Where([&](const std::uint8_t* r) {
              return IsNull(r, "Price") || FieldNumber(table.dm(), r, "Price") != 10;
            }));
  // For text an empty value and null are the same thing. Compared as a prefix, '' would begin
  // every text, so this also shows that an empty value is not handled as a prefix.
  EXPECT_EQ(Select("Status is null"), Select("Status = ''"));
  EXPECT_EQ(Select("Status is null"), Select("Status = ''", foNoPartialCompare));
  EXPECT_EQ(Select("Status is null"), Where([&](const std::uint8_t* r) { return IsNull(r, "Status"); }));
  EXPECT_EQ(Select("Status is not null"), Select("Status <> ''"));
}

TEST_F(FilterMatchingTest, NotSelectsTheComplement) {
  const auto dallas = Select("City = 'Dallas'");
  const auto notDallas = Select("not City = 'Dallas'");
  // Together with the loop below this proves a true split: the sizes add up to all 90 records and
  // no record is in both. Records with a null City therefore fall on the "not" side, unlike with
  // "not like".
  EXPECT_EQ(dallas.size() + notDallas.size(), static_cast<std::size_t>(kRecords));
  for (const std::int32_t r : dallas) EXPECT_FALSE(std::binary_search(notDallas.begin(), notDallas.end(), r));
}

TEST_F(FilterMatchingTest, LikePatterns) {
  const auto cities = SelectNames("City is not null", 0, "City");
  EXPECT_EQ(SelectNames("City like 'Da%'", 0, "City"), Expand(cities, {"Dallas", "Dalton", "Da", "Dallas*"}));
  // The pattern must cover the whole value, so "Dallas*" fails because it ends in an asterisk. The
  // lowercase dallas passes because the percent sign takes in its first letters.
  EXPECT_EQ(SelectNames("City like '%as'", 0, "City"),
            Expand(cities, {"Dallas", "dallas", "Dellas", "Kansas"}));
  EXPECT_EQ(SelectNames("City like 'D_llas'", 0, "City"), Expand(cities, {"Dallas", "Dellas"}));
  EXPECT_EQ(SelectNames("City like 'dallas'", foCaseInsensitive, "City"),
            Expand(cities, {"Dallas", "dallas"}));
  // A pattern is a text value: its trailing "*" goes unless foNoPartialCompare.
  EXPECT_EQ(SelectNames("City like 'Dallas*'", 0, "City"), Expand(cities, {"Dallas"}));
  EXPECT_EQ(SelectNames("City like 'Dallas*'", foNoPartialCompare, "City"), Expand(cities, {"Dallas*"}));
  // Doubling the percent sign is not the same as writing it once: the bare "Da" drops out, while
  // the longer Dallas, Dalton and "Dallas*" stay.
  EXPECT_EQ(SelectNames("City like 'Da%%'", 0, "City"), Expand(cities, {"Dallas", "Dalton", "Dallas*"}));
  // A null City is selected by neither.
  const auto like = Select("City like '%'");
  const auto notLike = Select("City not like '%'");
  EXPECT_TRUE(notLike.empty());
  EXPECT_EQ(like, Where([&](const std::uint8_t* r) { return !IsNull(r, "City"); }));
  // "like" and "not like" divide only the records that have a City, so their sizes add up to the
  // non-null count and not to 90.
  EXPECT_EQ(Select("City not like 'Da%'").size() + Select("City like 'Da%'").size(), like.size());
  // The underscore stands for exactly one character, so of the values starting with "a" only "ab"
  // fits, the same as an exact comparison with 'ab'.
  EXPECT_EQ(SelectNames("Wide like 'a_'", 0, "Wide").size(),
            Select("Wide = 'ab'", foNoPartialCompare).size());
  // A pattern with only a trailing percent sign must equal a prefix comparison. Ignoring case,
  // both take abc, ABD, ab and Abc.
  EXPECT_EQ(Select("Wide like 'ab%'", foCaseInsensitive), Select("Wide = 'ab'", foCaseInsensitive));
}

TEST_F(FilterMatchingTest, ValuesOfEveryType) {
  TDareDataManager& dm = table.dm();
  auto intIs = [&](const char* field, std::int64_t v) {
    return Where(
        [&, field, v](const std::uint8_t* r) { return !IsNull(r, field) && FieldInt(dm, r, field) == v; });
  };
  EXPECT_EQ(Select("Qty = -2"), intIs("Qty", -2));
  // An integer may be written in quotes as well as bare.
  EXPECT_EQ(Select("Count = '-1000'"), intIs("Count", -1000));
  EXPECT_EQ(Select("Code = 40000"), intIs("Code", 40000));
  EXPECT_EQ(Select("Done = true"), intIs("Done", 1));
  EXPECT_EQ(Select("Done = False"), intIs("Done", 0));
  EXPECT_EQ(Select("Big = -1099511627776"), intIs("Big", -(std::int64_t{1} << 40)));
  // A valid leap day that no record holds: the text must convert without an error and select
  // nothing.
  EXPECT_EQ(Select("Sold = '2/29/2020'").size(), 0u);
  EXPECT_EQ(Select("Sold = '1/30/2020'"), intIs("Sold", DateToDayNumber({2020, 1, 30})));
  // The two-digit year is read as 2020, and the leading zeros are accepted.
  EXPECT_EQ(Select("Sold >= '02/01/20'"), Where([&](const std::uint8_t* r) {
              return !IsNull(r, "Sold") && FieldInt(dm, r, "Sold") >= DateToDayNumber({2020, 2, 1});
            }));
  EXPECT_EQ(Select("At = '1:00:01.5 AM'"), intIs("At", 3601500));
  EXPECT_EQ(Select("At = '13:00:01.500'"), Select("At = '1:00:01.5 pm'"));
  // Noon on March 2 is its day number times 86400000 plus 43200000. A time without seconds is
  // accepted.
  EXPECT_EQ(Select("Stamp = '3/2/2021 12:00'"), Where([&](const std::uint8_t* r) {
              return !IsNull(r, "Stamp") &&
                     FieldNumber(dm, r, "Stamp") == DateToDayNumber({2021, 3, 2}) * 86400000.0 + 43200000.0;
            }));
  EXPECT_EQ(Select("Cost = 0.25"), Where([&](const std::uint8_t* r) {
              return !IsNull(r, "Cost") && FieldNumber(dm, r, "Cost") == 0.25;
            }));
  // ID is checked against the record's own ID from GetRecordID and not through a field read.
  EXPECT_EQ(Select("ID <= 10"), Where([&](const std::uint8_t* r) { return dm.GetRecordID(r) <= 10; }));
  EXPECT_EQ(Select("Amount is null"), Where([&](const std::uint8_t* r) { return IsNull(r, "Amount"); }));
}

// Every comparison over every field under every option set: the index
// answers what the per-record test answers (Select checks it).
TEST_F(FilterMatchingTest, WholeTableAgreesWithPerRecordTest) {
  // Many values sit on the edges of the data, such as Price = 17.5, the highest price, or Qty <=
  // -3, the lowest quantity. 'Smalley and more' has 16 characters, more than the 12 of Name, and
  // holds the word "and" inside the quotes.
  const char* const texts[] = {
      "Name = 'Sm'",
      "Name < 'Sm'",
      "Name <= 'sm'",
      "Name >= 'O'",
      "Name > 'Smi'",
      "Name <> 'Smith'",
      "Name = 'Smalley and more'",
      "Name = '*'",
      "Name > ''",
      "Name < ''",
      "Name <> 'x' and Name < 'T'",
      "City = 'Dallas'",
      "City <> 'dallas'",
      "City > 'Dal'",
      "City <= 'Dallas*'",
      "City like 'd%s'",
      "City not like '%a%'",
      "Qty < 0",
      "Qty >= 3",
      "Qty <> 0",
      "Qty <= -3",
      "Count > -1000",
      "Count = 2000",
      "Code < 20000",
      "Code >= 0",
      "Done <> true",
      "Done < true",
      "Price <= 7.5",
      "Price > 0",
      "Price = 17.5",
      "Cost >= 0.5",
      "Sold < '3/1/2020'",
      "Sold <> '2/28/2020'",
      "At > '2:00'",
      "At <= '3:00:01.500'",
      "Stamp < '3/2/2021'",
      "Stamp >= '3/3/2021 12:00 PM'",
      "Wide = 'ab'",
      "Wide < 'Ab'",
      "Wide >= 'b'",
      "Wide <> 'abc'",
      "Wide like '%b%'",
      "Wide not like 'a%b'",
      "Big > 0",
      "Big <= -1099511627776",
      "ID > 45",
      "ID <> 3",
      "ID is null",
      "Status = 'P'",
      "Status <> 'Shipped'",
      "Amount is not null",
      "City = 'Dallas' or State = 'TX' and Price > 5",
      "not (Name = 'Sm' or City like 'Da%') and (Qty > 0 or Price is null)",
      "(Done = true and not Big = 0) or (Code > 20000 and Wide < 'b') or Sold is null",
      "not not not Status is null and ((Count < 0))"};
  for (const char* text : texts) {
    // The two options choose the index and the way text is compared, so each of the four
    // combinations goes through its own path.
    for (const TFilterOptions options :
         {TFilterOptions{0}, TFilterOptions{foCaseInsensitive}, TFilterOptions{foNoPartialCompare},
          TFilterOptions{foCaseInsensitive | foNoPartialCompare}}) {
      // The table has no State field, so PreParse would throw for this text. "Status" does not
      // contain "State" and is not skipped.
      if (std::string(text).find("State") != std::string::npos) continue;
      SCOPED_TRACE(text);
      (void)Select(text, options);
    }
  }
}

TEST_F(FilterMatchingTest, PerRecordTestPassesOverOperationsItDoesNotNeed) {
  // A record whose City is Dallas matches at once; what follows the "or"
  // is passed over, not misread.
  const auto rows = Select("City = 'Dallas' or Qty = 1 and Price > 5");
  // Written with "and" binding tighter than "or", as the parser must read it. A left-to-right
  // reading would drop Dallas records priced at 5 or less.
  EXPECT_EQ(rows, Where([&](const std::uint8_t* r) {
              const bool dallas =
                  !IsNull(r, "City") && FieldText(table.dm(), r, "City").rfind("Dallas", 0) == 0;
              const bool qty = !IsNull(r, "Qty") && FieldInt(table.dm(), r, "Qty") == 1;
              const bool price = !IsNull(r, "Price") && FieldNumber(table.dm(), r, "Price") > 5;
              return dallas || (qty && price);
            }));
}

TEST_F(FilterMatchingTest, MatchedRecordsArrayModes) {
  TDareDataManager& dm = table.dm();
  // PreParse alone is enough here: GetMatchedRecordsArray works from one operation and does not
  // need the evaluated bits.
  parser.PreParse("City = 'Dal'");
  const TSearchOperation& op = parser.Operation(0);
  std::vector<std::int32_t> records;
  const std::int32_t count = GetMatchedRecordsArray(dm, op, 0, aagmrReturnArray, &records);
  ASSERT_EQ(count, static_cast<std::int32_t>(records.size()));
  EXPECT_EQ(count, static_cast<std::int32_t>(Select("City = 'Dal'").size()));
  // Counting writes no records, so the output vector may be null in this mode.
  EXPECT_EQ(GetMatchedRecordsArray(dm, op, 0, aagmrReturnCountOnly, nullptr), count);
  // In index order: the "@City" index holds them in one stretch.
  const std::int32_t index = dm.InternalGetIndexNo("@City");
  const auto order = dm.GetIndexArray(index).ToVector();
  // std::search looks for the whole result as one unbroken run, so a record out of index order or
  // a gap in the range makes it return end().
  const auto at = std::search(order.begin(), order.end(), records.begin(), records.end());
  EXPECT_NE(at, order.end());
  std::vector<std::int32_t> one;
  EXPECT_EQ(GetMatchedRecordsArray(dm, op, 0, aagmrReturnOneRecordOnly, &one), 1);
  EXPECT_EQ(one, std::vector<std::int32_t>{records.front()});
  parser.PreParse("City = 'Nowhere'");
  EXPECT_EQ(GetMatchedRecordsArray(dm, parser.Operation(0), 0, aagmrReturnOneRecordOnly, &one), 0);
  // The vector still held a record from the previous call, so this also shows that a search
  // without a match empties it.
  EXPECT_TRUE(one.empty());
  parser.PreParse("City like 'D%'");
  // The inner handler checks the message and throws again, because EXPECT_THROW must see the
  // exception itself. PreParse accepts the LIKE text; only GetMatchedRecordsArray rejects it.
  EXPECT_THROW(
      {
        try {
          (void)GetMatchedRecordsArray(dm, parser.Operation(0), 0, aagmrReturnArray, &records);
        } catch (const Exception& e) {
          EXPECT_STREQ(e.what(),
                       "TDareDataSet.GetMatchedRecordsArray - Like operator is not supported in "
                       "GetMatchedRecordsArray procedure.");
          throw;
        }
      },
      Exception);
}

// The scan of a search without a usable index selects what the index does,
// LIKE included, in physical order, and stops at its limit.
TEST_F(FilterMatchingTest, ScanMatchedRecordsAgreesWithTheIndexedSelection) {
  TDareDataManager& dm = table.dm();
  const std::pair<const char*, TFilterOptions> cases[] = {
      {"City = 'Dal'", 0},
      {"City = 'dallas'", foCaseInsensitive},
      {"City = 'Dallas'", foNoPartialCompare},
      {"Qty > 0", 0},
      {"Name <> 'Smith'", 0},
      {"Wide like 'a%'", foCaseInsensitive},
      {"City not like '%a%'", 0},
      {"City = 'Nowhere'", 0},
  };
  for (const auto& [text, options] : cases) {
    SCOPED_TRACE(text);
    // Must come before the operation is fetched, since the PreParse inside Select is what creates
    // it.
    const std::vector<std::int32_t> selected = Select(text, options);
    const TSearchOperation& op = parser.Operation(0);
    std::vector<std::int32_t> scanned;
    // A limit of -1 means no limit. The scan goes through the records in physical order, so its
    // result equals Select's without sorting.
    EXPECT_EQ(ScanMatchedRecords(dm, op, options, -1, &scanned), static_cast<std::int32_t>(selected.size()));
    EXPECT_EQ(scanned, selected);
    std::vector<std::int32_t> first;
    // With a limit of 1 the scan ends at the first match, which is the lowest physical number. For
    // 'Nowhere' there is none and the count is 0.
    EXPECT_EQ(ScanMatchedRecords(dm, op, options, 1, &first), selected.empty() ? 0 : 1);
    EXPECT_EQ(first,
              std::vector<std::int32_t>(selected.begin(), selected.begin() + (selected.empty() ? 0 : 1)));
    EXPECT_EQ(ScanMatchedRecords(dm, op, options, 0, nullptr), 0);
  }
  // Usable: an index that is sorted or trusted; one waiting for a rebuild is not.
  parser.PreParse("City = 'Dal'");
  const auto at = static_cast<std::size_t>(dm.InternalGetIndexNo("@City"));
  EXPECT_TRUE(HasUsableIndex(dm, parser.Operation(0), 0));
  // Clears the valid flag of this one index directly, which puts it in the state of waiting for a
  // rebuild while its data stays as it was.
  engine::TEngineTestAccess::IndexValid(dm)[at] = 0;
  EXPECT_FALSE(HasUsableIndex(dm, parser.Operation(0), 0));
  EXPECT_TRUE(HasUsableIndex(dm, parser.Operation(0), foCaseInsensitive)) << "the @@City index is another";
}

TEST_F(FilterMatchingTest, SelectionFollowsChangesOfTheTable) {
  parser.PreParse("Name = 'Zed'");
  parser.Parse();
  EXPECT_EQ(parser.Result().Count(), 0);
  table.Add(TRecordBuilder(table.dm()).Text("Name", "Zed").Build());
  // Parse runs again without PreParse: the operations stay valid while the table changes, and the
  // result is rebuilt at the new size of 91 bits.
  parser.Parse();
  EXPECT_EQ(parser.Result().Size(), kRecords + 1);
  EXPECT_EQ(parser.Result().Count(), 1);
  EXPECT_EQ(parser.Result().GetBit(kRecords), 1);
}

// One filter text with the exact message it must raise. The name becomes part of the test's name,
// so it must be unique and made of letters and digits.
struct MessageCase {
  const char* name;
  const char* text;
  bool parse;  // the message comes from the evaluation
  const char* message;
};

// Range cases lie outside their type: 70000 is above the smallint limit of 32767, and 2147483648
// and 9223372036854775808 are each one past the largest 32-bit and 64-bit value. Only the two
// missing indexes surface in Parse; all other errors come from PreParse.
const MessageCase kMessageCases[] = {
    {"UnknownField", "Town = 'x'", false,
     "Error in TDareDataManager.InternalGetFieldNo - field \"Town\" not found!"},
    {"LikeOnNumber", "Price like '1%'", false,
     "Error in TDareDataSet.PrepareValueBuffer - 'like / not like' operation call with not string field!"},
    {"NotLikeOnMemo", "[Notes] not like 'x'", false,
     "Error in TDareDataSet.PrepareValueBuffer - 'like / not like' operation call with not string field!"},
    {"LikeOnRecordId", "ID like 5", false,
     "Error in TDareDataSet.PrepareValueBuffer - 'like / not like' operation call with not string field!"},
    {"ValueForMemo", "[Notes] = 'x'", false,
     "Error in TDareDataSet.PrepareValueBuffer - unsupported field type!"},
    {"ValueForBytes", "Raw = 'x'", false,
     "Error in TDareDataSet.PrepareValueBuffer - unsupported field type!"},
    {"ValueForBCD", "Amount = 1", false,
     "Error in TDareDataSet.PrepareValueBuffer - unsupported field type!"},
    {"MemoHasNoIndex", "[Notes] is null", true,
     "Error in TDareDataManager.InternalGetIndexNo - Index \"@Notes\" not found!"},
    {"BytesHaveNoIndex", "Price > 1 or Raw is not null", true,
     "Error in TDareDataManager.InternalGetIndexNo - Index \"@Raw\" not found!"},
    {"NotAnInteger", "Qty = 'abc'", false, "'abc' is not a valid integer value"},
    {"SmallintOutOfRange", "Qty = 70000", false, "'70000' is not a valid integer value"},
    {"WordBelowZero", "Code = -1", false, "'-1' is not a valid integer value"},
    {"IntegerOutOfRange", "Count > 2147483648", false, "'2147483648' is not a valid integer value"},
    {"SignsInTheMiddle", "Count = 1-2", false, "'1-2' is not a valid integer value"},
    {"RecordIdNotANumber", "ID = 'x'", false, "'x' is not a valid integer value"},
    {"LargeintOutOfRange", "Big = 9223372036854775808", false,
     "'9223372036854775808' is not a valid integer value"},
    {"NotAFloat", "Price = '1.2.3'", false, "'1.2.3' is not a valid floating point value"},
    {"FloatSignOnly", "Price > -", false, "'-' is not a valid floating point value"},
    {"NotADate", "Sold = '13/45/2020'", false, "'13/45/2020' is not a valid date and time"},
    {"DateWithJunk", "Sold = '1/2/2020x'", false, "'1/2/2020x' is not a valid date and time"},
    {"NotATime", "At = '25:00'", false, "'25:00' is not a valid date and time"},
    {"BareNumberIsNoTime", "At = 5", false, "'5' is not a valid date and time"},
};

class FilterMessageTest : public FilterMatchingTest, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(FilterMessageTest, FailsWithMessage) {
  EXPECT_EQ(Error(GetParam().text, GetParam().parse), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Texts, FilterMessageTest, ::testing::ValuesIn(kMessageCases),
                         [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(FilterMatchingTest, ValueTextsFollowTheLocale) {
  TaaLocaleSettings german = TaaLocaleSettings::ForLocale("de_DE");
  // Stops the test at once if the locale does not bring a decimal comma, since every expectation
  // below depends on it.
  ASSERT_EQ(german.DecimalSeparator, ',');
  SetLocaleSettings(german);
  const auto above = Select("Price > 1,5");
  EXPECT_EQ(above, Where([&](const std::uint8_t* r) {
              return !IsNull(r, "Price") && FieldNumber(table.dm(), r, "Price") > 1.5;
            }));
  // Outside quotes the number ends at the first character that cannot belong to it. With a decimal
  // comma "1" is complete, and ".5" is left over as unexpected text.
  EXPECT_EQ(Error("Price > 1.5"), "End of line expected, but \".5\" found");
  // In quotes the whole text reaches the number conversion, so the same value fails with a
  // different message.
  EXPECT_EQ(Error("Price > '1.5'"), "'1.5' is not a valid floating point value");
  EXPECT_EQ(Select("Price > '2,5'"), Select("Price > 2,5"));
  // Day, month and year in the locale's order and with its separator.
  EXPECT_EQ(Select("Sold = '30.01.2020'"), Where([&](const std::uint8_t* r) {
              return !IsNull(r, "Sold") && FieldInt(table.dm(), r, "Sold") == DateToDayNumber({2020, 1, 30});
            }));
  EXPECT_EQ(Error("Sold = '1/30/2020'"), "'1/30/2020' is not a valid date and time");
}

// Prefix comparisons over mixed-case text: the index answer (whole-table
// selection and the matched-records array in each mode) equals the answer
// of the per-record test on every record, for 8-bit and 16-bit text,
// through the case-sensitive and the case-insensitive index. Under the
// 16-bit collation "Aa" sorts before "ab" and "A" after "a", so the
// records beginning with a prefix are spread over the index.
struct PrefixTableCase {
  const char* name;
  const char* locale;
  bool ranksDistinct;  // false: 8-bit text compared by the collator
};

// GoogleTest finds this function by argument lookup and prints the case's name in place of the raw
// bytes of the struct.
void PrintTo(const PrefixTableCase& c, std::ostream* os) {
  *os << c.name;
}

class PrefixFilterTest : public ::testing::TestWithParam<PrefixTableCase> {
 protected:
  void SetUp() override {
    TaaLocaleSettings settings;
    settings.LocaleName = GetParam().locale;
    SetLocaleSettings(settings);
    // Must follow SetLocaleSettings, as it reads the flag of the collation just chosen. The "and"
    // can only turn the flag off: a case never claims distinct ranks for a locale that does not
    // have them.
    TEST_MutableCollation().TEST_SetRanksDistinct(GetParam().ranksDistinct && Collation().RanksDistinct());
  }
  void TearDown() override { SetLocaleSettings(TaaLocaleSettings{}); }

  // A null pointer stores a null field. The text is copied into a std::string for the builder, so
  // the pointers need to last only for this call.
  void AddRecord(const char* name, const char* wide) {
    TRecordBuilder b(table.dm());
    if (name != nullptr) {
      b.Text("Name", name);
    } else {
      b.Null("Name");
    }
    if (wide != nullptr) {
      b.Text("Wide", wide);
    } else {
      b.Null("Wide");
    }
    table.Add(b.Build());
  }
  // Random texts of up to five characters over a few letters in both cases,
  // accented ones (windows-1252) and a punctuation mark; some nulls.
  void AddRandomRecords(std::int32_t count, std::uint32_t seed) {
    // A plain array without a terminating zero, so sizeof is exactly the number of letters and no
    // draw can return a zero byte.
    static constexpr char kLetters[] = {'a', 'A', 'b', 'B', 'c',    'C',    'i',
                                        'I', 's', 'S', 'z', '\xE1', '\xC1', '-'};
    auto next = [&seed](std::uint32_t n) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 16) % n;
    };
    auto text = [&] {
      std::string t;
      // At least one character, so an empty text, which would count as null, never arises by
      // chance.
      const std::uint32_t length = 1 + next(5);
      for (std::uint32_t i = 0; i < length; ++i) t += kLetters[next(sizeof kLetters)];
      return t;
    };
    for (std::int32_t i = 0; i < count; ++i) {
      const std::string name = text();
      const std::string wide = text();
      // Both texts are drawn even when the field becomes null, so the nulls do not change how many
      // numbers a record uses.
      AddRecord(next(9) == 0 ? nullptr : name.c_str(), next(9) == 0 ? nullptr : wide.c_str());
    }
  }

  // Checks one filter text: the whole-table selection, and each mode of the
  // matched-records array, against the per-record test of every record.
  void ExpectIndexAnswersAsPerRecordTest(const std::string& text, TFilterOptions options) {
    SCOPED_TRACE(text + " with options " + std::to_string(options));
    TDareDataManager& dm = table.dm();
    parser.FilterOptions = options;
    parser.PreParse(text);
    parser.Parse();
    const TSearchOperation& op = parser.Operation(0);
    std::vector<std::int32_t> perRecord;
    for (std::int32_t r = 0; r < dm.GetRecordCount(); ++r) {
      // The reference answer: it looks at the record's bytes alone and uses no index, so a fault
      // in an index range cannot hide in it.
      const bool matches = IsRecordMatches(dm, op, options, dm.GetRecordData(r));
      if (matches) perRecord.push_back(r);
      EXPECT_EQ(parser.Result().GetBit(r) != 0, matches) << "record " << r;
    }
    std::vector<std::int32_t> array;
    const std::int32_t count = GetMatchedRecordsArray(dm, op, options, aagmrReturnArray, &array);
    EXPECT_EQ(count, static_cast<std::int32_t>(array.size()));
    // Sorted in a copy, because the array is in index order and the reference in physical order.
    // The original order is still needed for the one-record check at the end.
    std::vector<std::int32_t> sorted = array;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, perRecord);
    EXPECT_EQ(GetMatchedRecordsArray(dm, op, options, aagmrReturnCountOnly, nullptr), count);
    std::vector<std::int32_t> one;
    EXPECT_EQ(GetMatchedRecordsArray(dm, op, options, aagmrReturnOneRecordOnly, &one), count > 0 ? 1 : 0);
    if (count > 0) {
      // The first in index order.
      ASSERT_EQ(one.size(), 1u);
      EXPECT_EQ(one.front(), array.front());
    }
  }
  // The Name of every record a text selects (the tests that use it give
  // Name and Wide the same value).
  std::multiset<std::string> Selected(const std::string& text, TFilterOptions options) {
    parser.FilterOptions = options;
    parser.PreParse(text);
    parser.Parse();
    std::multiset<std::string> out;
    for (std::int32_t r = 0; r < table.dm().GetRecordCount(); ++r) {
      if (parser.Result().GetBit(r) != 0) {
        out.insert(FieldText(table.dm(), table.dm().GetRecordData(r), "Name"));
      }
    }
    return out;
  }

  // Name holds 8-bit text and Wide 16-bit text, which are compared in different ways. Both have
  // room for the longest text the tests store, five characters.
  TEngineTestTable table{{{"ID", ftAutoInc, 0}, {"Name", ftString, 8}, {"Wide", ftWideString, 12}}};
  TaaDataManagerSearchTarget target{&table.dm()};
  TSearchParser parser{&target};
};

TEST_P(PrefixFilterTest, MixedCaseValuesBeginningWithThePrefix) {
  for (const char* v : {"ab", "Ab", "abc", "aB", "Aab", "A", "a", "AB", "abZ", "b", "Ac", "aa"})
    AddRecord(v, v);
  for (const char* field : {"Name", "Wide"}) {
    SCOPED_TRACE(field);
    const std::string f = field;
    EXPECT_EQ(Selected(f + " = 'ab*'", 0), Names({"ab", "abc", "abZ"}));
    EXPECT_EQ(Selected(f + " = 'ab'", 0), Names({"ab", "abc", "abZ"}));
    EXPECT_EQ(Selected(f + " = 'ab*'", foCaseInsensitive), Names({"ab", "Ab", "abc", "aB", "AB", "abZ"}));
    // Case counts in the prefix: Aab and Ac begin with 'A', while a, aB and aa do not.
    EXPECT_EQ(Selected(f + " = 'A'", 0), Names({"Ab", "Aab", "A", "AB", "Ac"}));
    EXPECT_EQ(Selected(f + " = 'ab'", foNoPartialCompare), Names({"ab"}));
    for (const char* op : {"=", "<>", "<", "<=", ">", ">="}) {
      // The values include ones that sort right next to each other and differ only in case, where
      // the start and end of an index range are hardest to place.
      for (const char* value : {"ab", "A", "a", "aB", "Aa", "b", "abc"}) {
        for (const TFilterOptions options : {TFilterOptions{0}, TFilterOptions{foCaseInsensitive}}) {
          ExpectIndexAnswersAsPerRecordTest(f + " " + op + " '" + value + "'", options);
        }
      }
    }
  }
}

TEST_P(PrefixFilterTest, RandomPrefixesAgreeWithTheWholeTablePass) {
  // 400 short texts over few letters give many shared beginnings, so the random prefixes of one to
  // three letters often match several records.
  AddRandomRecords(400, 2027);
  std::uint32_t seed = 99;
  auto next = [&seed](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  static constexpr char kLetters[] = {'a', 'A', 'b', 'B', 's', 'S', 'c', 'i', 'I', '\xE1', '\xC1', '-'};
  static const char* const kOperators[] = {"=", "<>", "<", "<=", ">", ">="};
  for (int i = 0; i < 60; ++i) {
    std::string value;
    const std::uint32_t length = 1 + next(3);
    for (std::uint32_t k = 0; k < length; ++k) value += kLetters[next(sizeof kLetters)];
    const std::string field = next(2) == 0 ? "Name" : "Wide";
    const std::string op = kOperators[next(std::size(kOperators))];
    for (const TFilterOptions options : {TFilterOptions{0}, TFilterOptions{foCaseInsensitive}}) {
      ExpectIndexAnswersAsPerRecordTest(field + " " + op + " '" + value + "'", options);
    }
  }
}

// Where the value ends with the start of a contraction ("c" of the
// Hungarian letter "cs"), a record continuing the contraction still begins
// with the value.
TEST_P(PrefixFilterTest, ValueEndingWithTheStartOfAContraction) {
  for (const char* v : {"c", "ca", "cs", "csa", "Cs", "cz", "d", "b", "CSZ"}) AddRecord(v, v);
  // Hungarian sorts "cs" as a letter of its own after the other words with c, so cs and csa lie
  // beyond cz. A range that ended with plain c would lose them. The expected names are the same in
  // every locale.
  EXPECT_EQ(Selected("Wide = 'c'", 0), Names({"c", "ca", "cs", "csa", "cz"}));
  EXPECT_EQ(Selected("Wide = 'c'", foCaseInsensitive), Names({"c", "ca", "cs", "csa", "Cs", "cz", "CSZ"}));
  for (const char* value : {"c", "cs", "C", "cz"}) {
    for (const TFilterOptions options : {TFilterOptions{0}, TFilterOptions{foCaseInsensitive}}) {
      ExpectIndexAnswersAsPerRecordTest(std::string("Wide = '") + value + "'", options);
      ExpectIndexAnswersAsPerRecordTest(std::string("Wide <> '") + value + "'", options);
    }
  }
}

// Stands outside the fixture, so it has to set the locale and put the default back itself.
TEST(PrefixFilterCollationTest, ContractionStartsOfTheLocale) {
  TaaLocaleSettings hungarian;
  hungarian.LocaleName = "hu_HU";
  SetLocaleSettings(hungarian);
  // The second argument is the length of the text in 16-bit units. "ac" ends in c, which can go on
  // to form "cs", while nothing in Hungarian starts with the b of "ab".
  EXPECT_TRUE(Collation().EndsWithContractionStart(u"ac", 2, false));
  EXPECT_TRUE(Collation().EndsWithContractionStart(u"ac", 2, true));
  EXPECT_FALSE(Collation().EndsWithContractionStart(u"ab", 2, false));
  SetLocaleSettings(TaaLocaleSettings{});
  // English text is bounded by its letters: no Latin letter starts one.
  EXPECT_FALSE(Collation().EndsWithContractionStart(u"ac", 2, false));
  EXPECT_FALSE(Collation().EndsWithContractionStart(u"sab", 3, true));
}

// English appears twice so that 8-bit text is tested both by ranks and by the collator. The others
// bring letter pairs sorted as one letter, such as Danish "aa", and the Turkish pairing of i and
// I.
constexpr PrefixTableCase kPrefixTableCases[] = {
    {"English", "en_US", true},   {"EnglishByCollator", "en_US", false},
    {"Hungarian", "hu_HU", true}, {"Danish", "da_DK", true},
    {"Turkish", "tr_TR", true},
};

INSTANTIATE_TEST_SUITE_P(Locales, PrefixFilterTest, ::testing::ValuesIn(kPrefixTableCases),
                         [](const auto& tp) { return std::string(tp.param.name); });

}  // namespace
}  // namespace bidlark::engine::test

// bidlark-db dump --filter, find, locate and lookup on a container and a
// folder database: what they print, their exit status and messages, and
// the locale of value texts.

#include <gmock/gmock.h>

#include <algorithm>
#include <cstdlib>

#include "TableCommandsTestSupport.h"

namespace bidlark::tools::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// Runs each case on two fresh 300-record samples: the container file shop.edb when the parameter
// is false, the folder shop when it is true. Run hands back the raw result, while Lines also
// demands exit status 0 and an empty error stream. AllRows and Keep work out what a filter should
// select by plain string comparison on an unfiltered dump, so expectations come from the database
// at hand and not from fixed texts.
class SearchCommandsTest : public TableToolTest, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    TableToolTest::SetUp();
    const std::filesystem::path path = dir_.path() / (GetParam() ? "shop" : "shop.edb");
    // The directory is made beforehand only for the folder case; the container path is left for
    // create-sample to create.
    if (GetParam()) std::filesystem::create_directories(path);
    const ToolRun run = runTableTool({"create-sample", path.string(), "--records", "300"});
    // A fatal failure in SetUp makes gtest skip the test body, so no case runs on a sample that
    // was not made.
    ASSERT_EQ(run.code, 0) << run.err;
    db_ = path.string();
  }
  ToolRun Run(const std::string& command, std::vector<std::string> words) {
    // Every command here takes the database and the table first, so callers pass options alone.
    // The vector is a copy, and the insertion does not reach the caller's list.
    words.insert(words.begin(), {command, db_, "Sales"});
    return runTableTool(words);
  }
  std::vector<std::string> Lines(const std::string& command, std::vector<std::string> words) {
    const ToolRun run = Run(command, std::move(words));
    // EXPECT and not ASSERT, because ASSERT needs a function returning void. The lines are
    // returned even after a failed run, so callers that index into them check the size first where
    // it matters.
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    return splitLines(run.out);
  }
  // "City,ID" CSV rows of every record, unfiltered, in the order given.
  std::vector<std::string> AllRows(std::vector<std::string> order = {}) {
    order.insert(order.end(), {"--fields", "City,ID", "--format", "csv"});
    std::vector<std::string> rows = Lines("dump", order);
    // The first CSV line is the column header, not a record.
    rows.erase(rows.begin());
    return rows;
  }
  // Keeps the rows that start with the prefix, in their given order. rfind with position 0 can
  // match only at the start. Callers pass "Dallas," with the comma, so a longer city name
  // beginning with Dallas would not count.
  static std::vector<std::string> Keep(const std::vector<std::string>& rows, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& r : rows)
      if (r.rfind(prefix, 0) == 0) out.push_back(r);
    return out;
  }
  std::string db_;
};

TEST_P(SearchCommandsTest, DumpFilterSelectsInTheActiveOrder) {
  // Once in natural order and once by price. The rows are compared as lists, so a filter that
  // found the right records but disturbed the order would fail.
  for (const std::vector<std::string>& order : {std::vector<std::string>{}, {"--sort", "Price"}}) {
    const std::vector<std::string> all = AllRows(order);
    std::vector<std::string> words = order;
    words.insert(words.end(), {"--filter", "City = 'Dallas'", "--fields", "City,ID", "--format", "csv"});
    std::vector<std::string> rows = Lines("dump", words);
    ASSERT_FALSE(rows.empty());
    rows.erase(rows.begin());
    EXPECT_EQ(rows, Keep(all, "Dallas,"));
    // Guards against a comparison of two empty lists passing unnoticed.
    EXPECT_FALSE(rows.empty());
  }
  // Options, a blank filter, --limit and a range combine.
  EXPECT_EQ(Lines("dump", {"--filter", "city = 'DALLAS'", "--filter-options",
                           "case-insensitive, no-partial-compare", "--fields", "ID"})
                .size(),
            Keep(AllRows(), "Dallas,").size());
  // Two spaces count as no filter. Without --format csv there is no header line, so the number of
  // lines equals the number of records.
  EXPECT_EQ(Lines("dump", {"--filter", "  ", "--fields", "ID"}).size(), 300u);
  EXPECT_EQ(Lines("dump", {"--filter", "Price > 0", "--limit", "3", "--fields", "ID"}).size(), 3u);
  // City values from D up to E, of which the filter keeps those ending in "as". Dallas passes both
  // tests.
  const std::vector<std::string> ranged =
      Lines("dump", {"--sort", "City", "--range-start", "D", "--range-end", "E", "--filter",
                     "City like '%as'", "--fields", "City", "--format", "csv"});
  ASSERT_GT(ranged.size(), 1u);
  for (std::size_t i = 1; i < ranged.size(); ++i) EXPECT_EQ(ranged[i].substr(0, 1), "D") << ranged[i];
  for (std::size_t i = 1; i < ranged.size(); ++i) EXPECT_EQ(ranged[i].substr(ranged[i].size() - 2), "as");
}

struct BadFilter {
  // Identifies the row in failure output.
  const char* name;
  const char* text;
  // The whole error output except its newline, compared character by character; even the two
  // spaces before "found" count.
  const char* message;
};

const BadFilter kBadFilters[] = {
    {"UnknownField", "Town = 'x'",
     "Error in TDareDataManager.InternalGetFieldNo - field \"Town\" not found!"},
    {"NotANumber", "Price = 'abc'", "'abc' is not a valid floating point value"},
    {"LikeOnANumber", "Price like '1%'",
     "Error in TDareDataSet.PrepareValueBuffer - 'like / not like' operation call with not string field!"},
    {"MissingOperator", "City", "Operator expected, but \"\"  found"},
};

TEST_P(SearchCommandsTest, RefusedFilterTextsEndWithTheMessageAlone) {
  for (const BadFilter& bad : kBadFilters) {
    // The loop variable is a std::string so that the comparison with "locate" below compares text
    // and not pointers.
    for (const std::string command : {"dump", "find", "locate"}) {
      std::vector<std::string> words = {"--filter", bad.text};
      // locate also gets a field and a value, leaving the filter as the only thing wrong with its
      // words.
      if (command == "locate") words.insert(words.end(), {"--fields", "City", "--values", "Dallas"});
      const ToolRun run = Run(command, words);
      EXPECT_EQ(run.code, 1) << bad.name << " " << command;
      EXPECT_EQ(run.err, std::string(bad.message) + "\n") << bad.name << " " << command;
      EXPECT_EQ(run.out, "") << bad.name << " " << command;
    }
  }
  // The filter itself is valid here, so the refusal must come from the unknown option word
  // "exact".
  const ToolRun options = Run("dump", {"--filter", "ID > 1", "--filter-options", "exact"});
  EXPECT_EQ(options.code, 1);
  EXPECT_THAT(options.err, HasSubstr("--filter-options is a comma list"));
}

TEST_P(SearchCommandsTest, FindWalksTheMatchesBothWays) {
  const std::vector<std::string> forward = Lines(
      "find", {"--filter", "City = 'Dallas'", "--sort", "Price", "--fields", "City,ID", "--format", "csv"});
  // A header and at least one match are needed before forward[0] and begin() + 1 are used.
  ASSERT_GT(forward.size(), 1u);
  EXPECT_EQ(forward[0], "City,ID");
  const std::vector<std::string> expected = Keep(AllRows({"--sort", "Price"}), "Dallas,");
  EXPECT_EQ(std::vector<std::string>(forward.begin() + 1, forward.end()), expected);
  std::vector<std::string> backward = Lines("find", {"--filter", "City = 'Dallas'", "--sort", "Price",
                                                     "--backward", "--fields", "City,ID", "--format", "csv"});
  // The header comes first in backward output too, so it has to go before the reversal, or it
  // would end up last.
  backward.erase(backward.begin());
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(backward, expected);
  // Exact unless the value ends in "*".
  EXPECT_TRUE(Lines("find", {"--filter", "City = 'Dall'", "--fields", "ID"}).empty());
  // The trailing "*" turns the comparison into a prefix test, which finds as many records as the
  // full name does.
  EXPECT_EQ(Lines("find", {"--filter", "City = 'Dall*'", "--fields", "ID"}).size(), expected.size());
  // An empty filter given explicitly selects every record; leaving the option out, as on the next
  // line, is an error.
  EXPECT_EQ(Lines("find", {"--filter", "", "--fields", "ID"}).size(), 300u);
  EXPECT_EQ(Run("find", {}).err, "bidlark-db: missing option --filter\n");
}

TEST_P(SearchCommandsTest, LocateReachesTheFirstInTheOrderOrExitsThree) {
  const std::vector<std::string> byPrice = Keep(AllRows({"--sort", "Price"}), "Dallas,");
  const std::vector<std::string> natural = Keep(AllRows(), "Dallas,");
  // The cases below use natural[1] as well as natural[0].
  ASSERT_GE(natural.size(), 2u);
  // The part after the first comma: "Dallas,17" gives "17".
  auto idOf = [](const std::string& row) { return row.substr(row.find(',') + 1); };
  auto locatedID = [&](std::vector<std::string> words) {
    words.insert(words.end(), {"--format", "csv"});
    const std::vector<std::string> rows = Lines("locate", words);
    EXPECT_EQ(rows.size(), 2u);
    // ID is the first column, so the text before the first comma identifies the record found. If
    // the output is not a header and one record, the empty string makes the caller's comparison
    // fail without reading past the end.
    return rows.size() == 2 ? rows[1].substr(0, rows[1].find(',')) : std::string();
  };
  EXPECT_EQ(locatedID({"--fields", "City", "--values", "Dallas"}), idOf(natural[0]));
  EXPECT_EQ(locatedID({"--fields", "City", "--values", "Dallas", "--sort", "Price"}), idOf(byPrice[0]));
  EXPECT_EQ(locatedID({"--fields", "City", "--values", "dALLAS", "--case-insensitive"}), idOf(natural[0]));
  EXPECT_EQ(locatedID({"--fields", "City", "--values", "Dall", "--partial-key"}), idOf(natural[0]));
  // Field names and values pair up by position around ";". The first Dallas record fails on its
  // ID, so the second is reached.
  EXPECT_EQ(locatedID({"--fields", "City;ID", "--values", "Dallas;" + idOf(natural[1])}), idOf(natural[1]));
  // The first match hidden by a filter is not reached.
  EXPECT_EQ(locatedID({"--fields", "City", "--values", "Dallas", "--filter", "ID <> " + idOf(natural[0])}),
            idOf(natural[1]));
  // Three misses: other letter case without --case-insensitive, a prefix without --partial-key,
  // and an ID no record has. Status 3 with both streams empty tells "not found" apart from an
  // error, which is 1.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"--fields", "City", "--values", "dallas"},
        {"--fields", "City", "--values", "Dall"},
        {"--fields", "City;ID", "--values", "Dallas;0"}}) {
    const ToolRun run = Run("locate", words);
    EXPECT_EQ(run.code, 3);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
  // Two fields with one value is a mistake in the words, hence 1 and not 3.
  EXPECT_EQ(Run("locate", {"--fields", "City;ID", "--values", "Dallas"}).code, 1);
}

TEST_P(SearchCommandsTest, LookupPrintsOneJsonLine) {
  const std::vector<std::string> first = Lines("dump", {"--limit", "1", "--fields", "ID,City,Price"});
  ASSERT_EQ(first.size(), 1u);
  const std::vector<std::string> city =
      Lines("dump", {"--limit", "1", "--fields", "City", "--format", "csv"});
  // A single result field prints as a bare JSON value. The expected city is that of the first
  // dumped record, which has ID 1.
  EXPECT_THAT(Lines("lookup", {"--fields", "ID", "--values", "1", "--result-fields", "City"}),
              ElementsAre("\"" + city[1] + "\""));
  const std::vector<std::string> both =
      Lines("lookup", {"--fields", "ID", "--values", "1", "--result-fields", "ID;Price;Date"});
  ASSERT_EQ(both.size(), 1u);
  // Several result fields print as one JSON array in the order asked for, such as [1, 12.34,
  // "2001-02-03"]. The expression has to match the whole line.
  EXPECT_THAT(both[0], testing::MatchesRegex(R"(\[1, [0-9.]+, "[0-9]{4}-[0-9]{2}-[0-9]{2}"\])"));
  // No record has this ID, yet lookup prints null and exits 0, where locate would exit 3.
  EXPECT_THAT(Lines("lookup", {"--fields", "ID", "--values", "100000", "--result-fields", "City"}),
              ElementsAre("null"));
  // The record exists this time but its field has no value, so null alone does not tell the two
  // situations apart.
  EXPECT_THAT(Lines("lookup", {"--fields", "ID", "--values", "1", "--result-fields", "Tracking"}),
              ElementsAre("null"));
}

TEST_P(SearchCommandsTest, ValueTextsFollowTheLocale) {
  const std::vector<std::string> row =
      Lines("dump", {"--limit", "1", "--fields", "Price,Date", "--format", "csv"});
  ASSERT_EQ(row.size(), 2u);
  // In "$12.34," the comma is at 6, so five characters are taken from position 1.
  const std::string price = row[1].substr(1, row[1].find(',') - 1);  // "$12.34" -> "12.34"
  std::string german = price;
  std::replace(german.begin(), german.end(), '.', ',');
  // ID picks the first record and Price must then match it, so success proves that the number was
  // read correctly.
  const std::vector<std::string> ok = {"--fields", "ID;Price", "--values", "1;" + german, "--format", "csv"};
  EXPECT_EQ(Run("locate", ok).code, 1);  // "12,34" is no number in the default locale
  std::vector<std::string> withLocale = ok;
  withLocale.insert(withLocale.end(), {"--locale", "de_DE"});
  EXPECT_EQ(Run("locate", withLocale).code, 0);
  // From the environment: LC_ALL before LC_NUMERIC before LANG; C means the defaults.
  ::setenv("LANG", "de_DE.UTF-8", 1);
  EXPECT_EQ(Run("locate", ok).code, 0);
  ::setenv("LC_NUMERIC", "C", 1);
  EXPECT_EQ(Run("locate", ok).code, 1);
  ::setenv("LC_ALL", "de_DE", 1);
  EXPECT_EQ(Run("locate", ok).code, 0);
  const std::vector<std::string> dates =
      Lines("dump", {"--limit", "1", "--fields", "Date", "--format", "csv"});
  // Output follows the locale as well as input: the day comes first, with dots.
  EXPECT_THAT(dates[1], testing::MatchesRegex(R"([0-9]{2}\.[0-9]{2}\.[0-9]{4})"));
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_NUMERIC");
  ::setenv("LANG", "C.UTF-8", 1);
}

TEST_P(SearchCommandsTest, HelpListsEveryOption) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
      {"find", {"--filter", "--filter-options", "--index", "--sort", "--backward", "--fields", "--format"}},
      {"locate",
       {"--fields", "--values", "--case-insensitive", "--partial-key", "--filter", "--filter-options",
        "--index", "--sort"}},
      {"lookup", {"--fields", "--values", "--result-fields", "--filter", "--index", "--sort"}},
      {"dump", {"--filter", "--filter-options"}},
  };
  for (const auto& [command, options] : commands) {
    const ToolRun run = runTableTool({command, "--help"});
    EXPECT_EQ(run.code, 0);
    // The two spaces before and the one after matter: without the latter, "--filter-options" would
    // satisfy the search for "--filter".
    for (const std::string& option : options) EXPECT_THAT(run.out, HasSubstr("  " + option + " ")) << command;
  }
  EXPECT_THAT(runTableTool({"--help"}).out, HasSubstr("--locale NAME"));
}

INSTANTIATE_TEST_SUITE_P(Databases, SearchCommandsTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& row) {
                           // The suffix of each test's name, in place of gtest's default index.
                           return row.param ? "Folder" : "Container";
                         });

// Records of pages the storage lost (zero bytes from their record ID on)
// are no records: find and locate leave them out as dump does, with the
// same note and exit status. "City not like '_%'" selects them alone (every
// sale has a city; a lost record's is empty), and LIKE tests every record.
class LostRecordSearchTest : public TableToolTest {
 protected:
  void SetUp() override {
    TableToolTest::SetUp();
    // Three of the 300 records are lost: the neighbours 37 and 38, and 150 by itself. That is
    // where the 3 and the 297 below come from.
    db_ = sampleWithLostRecords(dir_ / "shop", 300, {37, 38, 150}).string();
  }
  ToolRun Run(const std::string& command, std::vector<std::string> words) {
    words.insert(words.begin(), {command, db_, "Sales"});
    return runTableTool(words);
  }
  // The complete error output of a run that came upon this many lost records.
  static std::string Note(int lost) {
    return "bidlark-db: " + std::to_string(lost) +
           " record(s) of table \"Sales\" read as zero bytes from their record ID on (their pages were lost) "
           "and were not dumped; repair drops them\n";
  }
  std::string db_;
};

TEST_F(LostRecordSearchTest, FindAndLocateLeaveThemOutAsDumpDoes) {
  const ToolRun dump = Run("dump", {"--fields", "ID"});
  EXPECT_EQ(dump.code, 1);
  EXPECT_EQ(dump.err, Note(3));
  EXPECT_EQ(splitLines(dump.out).size(), 297u);
  // A record of zero bytes would show up as ID 0 if it were printed.
  EXPECT_THAT(dump.out, testing::Not(HasSubstr("{\"ID\": 0}")));

  for (const bool backward : {false, true}) {
    SCOPED_TRACE(backward ? "backward" : "forward");
    // This pattern matches any city, even an empty one, so find should return just what dump does.
    // The filter text is words[1], which is replaced further down.
    std::vector<std::string> words = {"--filter", "City like '%'", "--fields", "ID"};
    if (backward) words.push_back("--backward");
    ToolRun run = Run("find", words);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, Note(3));
    std::vector<std::string> found = splitLines(run.out);
    if (backward) std::reverse(found.begin(), found.end());
    EXPECT_EQ(found, splitLines(dump.out));
    // Only lost records match: nothing is printed.
    words[1] = "City not like '_%'";
    run = Run("find", words);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, Note(3));
    EXPECT_EQ(run.out, "");
  }

  // The filter leaves only lost records, and false is what their zero bytes give for Completed.
  // The note counts 1 although three records qualify, and the status is 1, not the 3 of an
  // ordinary miss.
  ToolRun run =
      Run("locate", {"--filter", "City not like '_%'", "--fields", "Completed", "--values", "false"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, Note(1));
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace bidlark::tools::test

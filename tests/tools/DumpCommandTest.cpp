// bidlark-db dump through the table dataset: orders, ranges, keys, fields,
// windows and formats, on a container and a folder database.

#include <gmock/gmock.h>

#include <algorithm>

#include "TableCommandsTestSupport.h"

namespace bidlark::tools::test {
namespace {

using testing::StartsWith;

// Each test runs twice, once per parameter value, and every run builds its own 60-record database
// in SetUp(), so no test sees another's data.
class DumpCommandTest : public TableToolTest, public testing::WithParamInterface<bool> {
 protected:
  // A sample database of 60 sales (a folder when the parameter is true).
  std::string Sample() {
    const std::filesystem::path path = dir_.path() / (GetParam() ? "shop" : "shop.edb");
    if (GetParam()) std::filesystem::create_directories(path);
    const ToolRun run = runTableTool({"create-sample", path.string(), "--records", "60"});
    EXPECT_EQ(run.code, 0) << run.err;
    return path.string();
  }
  // Puts the command, database and table in front of `words` and expects exit code 0. A test of a
  // refusal has to call runTableTool() itself.
  std::vector<std::string> Dump(std::vector<std::string> words) {
    words.insert(words.begin(), {"dump", db_, "Sales"});
    const ToolRun run = runTableTool(words);
    EXPECT_EQ(run.code, 0) << run.err;
    return splitLines(run.out);
  }
  void SetUp() override {
    TableToolTest::SetUp();
    db_ = Sample();
  }
  std::string db_;
};

TEST_P(DumpCommandTest, SortedByAFieldWithChosenFields) {
  const std::vector<std::string> rows = Dump({"--sort", "City", "--fields", "City,ID", "--format", "csv"});
  // One header line and 60 records.
  ASSERT_EQ(rows.size(), 61u);
  EXPECT_EQ(rows[0], "City,ID");
  std::vector<std::string> cities;
  // ID is the last column, so cutting at the last comma leaves the city: "Austin,12" gives
  // "Austin".
  for (std::size_t i = 1; i < rows.size(); ++i) cities.push_back(rows[i].substr(0, rows[i].rfind(',')));
  // Case-insensitive order of the "@@City" index (plain ASCII names here).
  EXPECT_TRUE(std::is_sorted(cities.begin(), cities.end(), [](const std::string& a, const std::string& b) {
    // Both sides are lowered as copies. The cast to unsigned char is needed because std::tolower
    // is undefined for negative char values.
    std::string la = a, lb = b;
    for (char& c : la) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : lb) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return la < lb;
  }));
}

TEST_P(DumpCommandTest, RangesOnTheRecordIDWithExclusiveBounds) {
  std::vector<std::string> rows =
      Dump({"--index", "@ID", "--range-start", "10", "--range-end", "14", "--fields", "ID"});
  // Both bounds belong to the range, and without --format each record prints as one JSON object
  // per line.
  EXPECT_EQ(rows, (std::vector<std::string>{"{\"ID\": 10}", "{\"ID\": 11}", "{\"ID\": 12}", "{\"ID\": 13}",
                                            "{\"ID\": 14}"}));
  rows = Dump({"--index", "@ID", "--range-start", "10", "--range-end", "14", "--range-exclusive-start",
               "--range-exclusive-end", "--fields", "ID"});
  EXPECT_EQ(rows, (std::vector<std::string>{"{\"ID\": 11}", "{\"ID\": 12}", "{\"ID\": 13}"}));
  // With no end bound the range runs on to the last record, 60.
  rows = Dump({"--index", "@ID", "--range-start", "58", "--fields", "ID"});
  EXPECT_EQ(rows, (std::vector<std::string>{"{\"ID\": 58}", "{\"ID\": 59}", "{\"ID\": 60}"}));
}

TEST_P(DumpCommandTest, KeyPositionsTheDump) {
  // The key sets where the dump starts and does not filter it: after 30 comes 31, and only --limit
  // stops it there.
  std::vector<std::string> rows = Dump({"--index", "@ID", "--key", "30", "--limit", "2", "--fields", "ID"});
  EXPECT_EQ(rows, (std::vector<std::string>{"{\"ID\": 30}", "{\"ID\": 31}"}));
  // The offset counts from the key's position, not from the first record: 57 is skipped and 58 to
  // 60 remain.
  rows = Dump({"--key", "57", "--offset", "1", "--fields", "ID", "--sort", "ID"});
  EXPECT_EQ(rows, (std::vector<std::string>{"{\"ID\": 58}", "{\"ID\": 59}", "{\"ID\": 60}"}));
  // A key that is not found exits with 3 and prints nothing, so this run cannot go through Dump(),
  // which expects 0.
  const ToolRun missing = runTableTool({"dump", db_, "Sales", "--index", "@ID", "--key", "99"});
  EXPECT_EQ(missing.code, 3);
  EXPECT_EQ(missing.out, "");
  // 99 lies past the end, so the nearest record is the last one, 60.
  rows = Dump({"--index", "@ID", "--key", "99", "--nearest", "--fields", "ID"});
  EXPECT_EQ(rows, (std::vector<std::string>{"{\"ID\": 60}"}));
}

TEST_P(DumpCommandTest, TypedJsonAndDisplayTexts) {
  const std::vector<std::string> json = Dump({"--limit", "1", "--fields", "ID,Date,Price,Completed"});
  ASSERT_EQ(json.size(), 1u);
  EXPECT_THAT(json[0],
              testing::MatchesRegex("\\{\"ID\": 1, \"Date\": \"20[0-9][0-9]-[0-9][0-9]-[0-9][0-9]\", "
                                    "\"Price\": [0-9.]+, \"Completed\": (true|false)\\}"));
  const std::vector<std::string> csv = Dump({"--limit", "1", "--fields", "Date,Price", "--format", "csv"});
  ASSERT_EQ(csv.size(), 2u);
  // A price with a thousands separator holds a comma and must be quoted in CSV, as in "$1,234.50";
  // a smaller one such as $950.00 may stand bare. Either form passes.
  EXPECT_THAT(csv[1], testing::MatchesRegex("[0-9]+/[0-9]+/20[0-9][0-9],\"\\$[0-9,]+\\.[0-9][0-9]\"|"
                                            "[0-9]+/[0-9]+/20[0-9][0-9],\\$[0-9]+\\.[0-9][0-9]"));
  // Without --fields the records print as they always did.
  const std::vector<std::string> whole = Dump({"--offset", "59"});
  // Skipping 59 of 60 records leaves the one with ID 60.
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_THAT(whole[0], StartsWith("{\"ID\": 60, \"ItemNumber\": \""));
}

TEST_P(DumpCommandTest, UnknownNamesFailWithTheDatasetsMessage) {
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const Case cases[] = {
      {{"--index", "Nope"}, "bidlark-db: Error in TDareDataSet.OpenIndex - index \"Nope\" not found!\n"},
      {{"--fields", "ID,Nope"}, "bidlark-db: Field 'Nope' not found\n"},
      {{"--sort", "Nope"}, "bidlark-db: no index of table \"Sales\" starts with the fields \"Nope\"\n"},
      {{"--limit", "-1"}, "bidlark-db: --limit needs a whole number from 0 to 2147483647, not \"-1\"\n"},
      {{"--nearest"}, "bidlark-db: --nearest needs --key\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = {"dump", db_, "Sales"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    const ToolRun run = runTableTool(words);
    // The first word of the case labels a failure, since all the cases share this loop.
    EXPECT_NE(run.code, 0) << c.words[0];
    EXPECT_EQ(run.err, c.err) << c.words[0];
    // Nothing may reach stdout, so the refusal has to come before the first record is printed.
    EXPECT_EQ(run.out, "") << c.words[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, DumpCommandTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& row) {
                           // The suffix replaces the numbers gtest would give, so a failing run
                           // shows which kind of database it used.
                           return row.param ? "Folder" : "Container";
                         });

}  // namespace
}  // namespace bidlark::tools::test

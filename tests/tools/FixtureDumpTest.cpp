// bidlark-db dump of every fixture database equals the fixture's JSON lines,
// line for line, and check finds nothing wrong with it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TableCommandsTestSupport.h"

namespace bidlark::tools::test {
namespace {

// An empty password string means that the fixture needs no such password; the pointers must not be
// null, since passwordOptions reads their first character.
struct DumpFixture {
  const char* database;
  const char* jsonl;
  const char* table;
  const char* containerPassword;
  const char* tablePassword;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DumpFixture; without it a failing parameter would be shown as raw bytes.
void PrintTo(const DumpFixture& fixture, std::ostream* os) {
  *os << fixture.database;
}

const DumpFixture kDumpFixtures[] = {
    {"sales-plain.edb", "sales-plain.jsonl", "Sales", "", ""},
    {"sales-container-pw.edb", "sales-container-pw.jsonl", "Sales", "Bidlark-test-1", ""},
    {"sales-table-pw.edb", "sales-table-pw.jsonl", "Sales", "", "Table-test-2"},
    {"folder-db", "folder-db.jsonl", "Sales", "", ""},
    {"notes-blob.edb", "notes-blob.jsonl", "Notes", "", ""},
};

class FixtureDumpTest : public TableToolTest, public testing::WithParamInterface<DumpFixture> {
 protected:
  // Writes each non-empty password to a file in the test's own directory and returns the options
  // that name it. A fixture without passwords gives an empty list, so the same test body serves
  // protected and plain databases.
  std::vector<std::string> passwordOptions() {
    std::vector<std::string> words;
    if (*GetParam().containerPassword != '\0') {
      words.insert(words.end(),
                   {"--password-file", secretFile(dir_.path(), "c", GetParam().containerPassword)});
    }
    if (*GetParam().tablePassword != '\0') {
      words.insert(words.end(),
                   {"--table-password-file", secretFile(dir_.path(), "t", GetParam().tablePassword)});
    }
    return words;
  }
};

TEST_P(FixtureDumpTest, DumpEqualsTheFixtureLinesAndCheckFindsNothing) {
  const std::string db = copyFixtureDatabase(GetParam().database, dir_.path()).string();
  std::vector<std::string> words = {"dump", db, GetParam().table};
  const std::vector<std::string> passwords = passwordOptions();
  words.insert(words.end(), passwords.begin(), passwords.end());
  const ToolRun run = runTableTool(words);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> expected =
      splitLines(readText(bidlark::test::testdataDir() / "databases" / GetParam().jsonl));
  const std::vector<std::string> actual = splitLines(run.out);
  // Fatal on purpose: the loop indexes both vectors with one counter, so their sizes must agree.
  ASSERT_EQ(actual.size(), expected.size());
  int differences = 0;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    // The increment stands after the &&, so it counts each differing line while only the first
    // three are printed: five differences give three reports and a final count of 5.
    if (actual[i] != expected[i] && differences++ < 3) {
      ADD_FAILURE() << "line " << i + 1 << "\n  ours:    " << actual[i] << "\n  fixture: " << expected[i];
    }
  }
  EXPECT_EQ(differences, 0);

  std::vector<std::string> check = {"check", db};
  check.insert(check.end(), passwords.begin(), passwords.end());
  const ToolRun checked = runTableTool(check);
  EXPECT_EQ(checked.code, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.out, "no problems found\n");
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureDumpTest, testing::ValuesIn(kDumpFixtures),
                         [](const testing::TestParamInfo<DumpFixture>& param) {
                           // A gtest name may not hold dots or dashes, so sales-plain.edb becomes
                           // sales_plain_edb. The cast matters because isalnum is undefined for
                           // negative char values.
                           std::string name = param.param.database;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace bidlark::tools::test

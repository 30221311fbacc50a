// bidlark-db's guards around the table commands: paths that name nothing or
// a folder without tables, passwords that cannot apply, the new password
// typed twice, and a help that names every option and variable.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TableCommandsTestSupport.h"

namespace bidlark::tools::test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// Runs bidlark-db in this process and compares its exit code, standard output and standard error,
// mostly as whole strings, so a reworded message fails a test here. Most expectations sit in
// tables of cases, and SCOPED_TRACE names the case that failed. The steps of one test share its
// temporary folder, so earlier ones prepare what later ones open. Where a command that writes is
// refused, the test goes on to look at what is left on disk.
class ToolGuardsTest : public TableToolTest {
 protected:
  // A trailing slash in `name` survives the join, and the tests rely on it: `newdir/` asks for a
  // folder database where nothing exists yet, and messages quote the path with its slash.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
};

TEST_F(ToolGuardsTest, CreateSampleMakesAMissingFolderAndRefusesWhatCannotApply) {
  // This folder must exist and stay empty: its case then fails because of the password option, and
  // the is_empty check below shows that the refusal wrote no files.
  fs::create_directories(dir_ / "folder");
  const std::string pw = secretFile(dir_.path(), "pw", "secret");
  ASSERT_EQ(runTableTool({"create-sample", path("plain.edb"), "--records", "3"}).code, 0);
  struct Case {
    const char* name;
    std::vector<std::string> words;
    int code;
    std::string out, err;
  };
  const Case cases[] = {
      {"a new folder database",
       {"create-sample", path("newdir/"), "--records", "3"},
       0,
       "created table \"Sales\" with 3 records in \"" + path("newdir/") + "\"\n",
       ""},
      {"a container password for a folder",
       {"create-sample", path("folder"), "--password-file", pw},
       1,
       "",
       "bidlark-db: --password-file does not apply to \"" + path("folder") +
           "\": a folder database has no container password (a table password is given with "
           "--table-password-file)\n"},
      {"a container password for a container without one",
       {"create-sample", path("plain.edb"), "--password-file", pw},
       1,
       "",
       "bidlark-db: the container \"" + path("plain.edb") +
           "\" has no password, and --password-file cannot give it one here (use passwd); nothing was "
           "changed\n"},
      {"a container in a missing folder",
       {"create-sample", path("nodir/s.edb")},
       1,
       "",
       "bidlark-db: the folder \"" + path("nodir") + "\" of \"" + path("nodir/s.edb") +
           "\" does not exist\n"},
      {"an unknown option",
       {"create-sample", path("x.edb"), "--bogus"},
       1,
       "",
       "bidlark-db: unknown option --bogus\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun run = runTableTool(c.words);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
  // These are the traces of several cases: the slash path became a folder, while the missing
  // parent folder and the container named beside an unknown option must not appear.
  EXPECT_TRUE(fs::exists(dir_ / "newdir" / "Sales.dat"));
  EXPECT_TRUE(fs::is_empty(dir_ / "folder"));
  EXPECT_FALSE(fs::exists(dir_ / "nodir"));
  EXPECT_FALSE(fs::exists(dir_ / "x.edb"));
  const ToolRun tables = runTableTool({"tables", path("newdir")});
  EXPECT_EQ(tables.out, "Sales\n");
}

TEST_F(ToolGuardsTest, CreateSampleReplacesWhatAnInterruptedRunLeft) {
  const fs::path folder = dir_ / "shop";
  ASSERT_EQ(runTableTool({"create-sample", folder.string() + "/", "--records", "4"}).code, 0);
  // The files of a run that was killed before it could rename its table.
  for (const char* ext : {".dat", ".idx"})
    fs::rename(folder / ("Sales" + std::string(ext)), folder / ("Sales-incomplete" + std::string(ext)));
  // Makes sure the renamed files are seen as a table; otherwise the rerun below would have nothing
  // to replace.
  ASSERT_EQ(runTableTool({"tables", folder.string()}).out, "Sales-incomplete\n");
  // Six records instead of the four made before, so the count taken from the dump tells the new
  // table from the old one.
  const ToolRun run = runTableTool({"create-sample", folder.string(), "--records", "6"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(runTableTool({"tables", folder.string()}).out, "Sales\n");
  // The default format gives one line for each record and no heading, hence 6 lines.
  EXPECT_EQ(splitLines(runTableTool({"dump", folder.string(), "Sales"}).out).size(), 6u);
}

TEST_F(ToolGuardsTest, CheckAndRepairNameAMissingDatabaseAndAFolderWithoutTables) {
  fs::create_directories(dir_ / "empty");
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::string err;
  };
  // The final slash decides the wording: `missing.edb` is reported as a File, `missing/` as a
  // Directory. In the last case the folder has no tables either, yet only the option is reported,
  // so the option error has to come first.
  const Case cases[] = {
      {"a missing container",
       {"check", path("missing.edb")},
       "bidlark-db: TDareDatabase.SetConnected - File \"" + path("missing.edb") + "\" doesn't exist.\n"},
      {"a missing folder",
       {"check", path("missing/")},
       "bidlark-db: TDareDatabase.SetConnected - Directory \"" + path("missing/") + "\" doesn't exist.\n"},
      {"a folder without tables",
       {"check", path("empty")},
       "bidlark-db: the folder \"" + path("empty") + "\" holds no tables (is it a folder database?)\n"},
      {"an unknown option at the end",
       {"check", path("empty"), "--bogus"},
       "bidlark-db: unknown option --bogus\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun run = runTableTool(c.words);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
}

TEST_F(ToolGuardsTest, PasswdOnATerminalAsksTwiceAndRefusesAMismatch) {
  const std::string db = path("locked.edb");
  const std::string pw = secretFile(dir_.path(), "pw", "old secret");
  ASSERT_EQ(runTableTool({"create-sample", db, "--records", "2", "--password-file", pw}).code, 0);
  // Both prompts go to standard error, leaving standard output to the result, and both appear even
  // on a mismatch, which can only be found after the second answer.
  const std::string prompts =
      "New container password for " + db + ": \nType the new container password again: \n";

  // The answers differ in their last letter only, so comparing just their beginnings would miss
  // the mismatch.
  ToolRun run = runTableToolWithInput({"passwd", db, "--password-file", pw}, "new one\nnew onf\n", true);
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, prompts + "bidlark-db: the two new passwords differ; nothing was changed\n");
  // The old password must still open the container.
  EXPECT_EQ(runTableTool({"tables", db, "--password-file", pw}).out, "Sales\n");

  run = runTableToolWithInput({"passwd", db, "--password-file", pw}, "new one\nnew one\n", true);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, prompts);
  EXPECT_EQ(run.out, "container password changed for \"" + db + "\"\n");
  EXPECT_EQ(runTableTool({"tables", db, "--password-file", secretFile(dir_.path(), "new", "new one")}).out,
            "Sales\n");

  // From a file the new password is taken once, as written.
  const std::string third = secretFile(dir_.path(), "third", "third");
  // The container is under `new one` by now. The input is empty although the terminal is
  // interactive, so a prompt would show up in the standard error that is expected to be empty.
  run = runTableToolWithInput({"passwd", db, "--password-file", secretFile(dir_.path(), "new", "new one"),
                               "--new-password-file", third},
                              "", true);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "");
}

// Each command's help names every option it takes and the variable that
// stands in for each password option.
TEST_F(ToolGuardsTest, EveryCommandsHelpNamesItsOptionsAndVariables) {
  struct Case {
    std::vector<std::string> command;
    std::vector<std::string> options;
    std::vector<std::string> variables;
  };
  // The command is a list because `container` and `codec` take a second word. An empty list of
  // variables is an expectation too: the help must then have no Environment section.
  const Case cases[] = {
      {{"create-sample"},
       {"--records", "--seed", "--password-file", "--table-password-file"},
       {"BIDLARK_PASSWORD", "BIDLARK_TABLE_PASSWORD"}},
      {{"tables"}, {"--password-file"}, {"BIDLARK_PASSWORD"}},
      {{"info"},
       {"--password-file", "--table-password-file"},
       {"BIDLARK_PASSWORD", "BIDLARK_TABLE_PASSWORD"}},
      {{"dump"},
       {"--format", "--blobs", "--password-file", "--table-password-file"},
       {"BIDLARK_PASSWORD", "BIDLARK_TABLE_PASSWORD"}},
      {{"check"},
       {"--password-file", "--table-password-file"},
       {"BIDLARK_PASSWORD", "BIDLARK_TABLE_PASSWORD"}},
      {{"compact"}, {"--password-file"}, {"BIDLARK_PASSWORD"}},
      {{"repair"},
       {"--password-file", "--table-password-file"},
       {"BIDLARK_PASSWORD", "BIDLARK_TABLE_PASSWORD"}},
      {{"passwd"}, {"--password-file", "--new-password-file"}, {"BIDLARK_PASSWORD", "BIDLARK_NEW_PASSWORD"}},
      {{"container", "cat"},
       {"--password-file", "--file-password-file"},
       {"BIDLARK_PASSWORD", "BIDLARK_FILE_PASSWORD"}},
      {{"container", "passwd"},
       {"--password-file", "--new-password-file"},
       {"BIDLARK_PASSWORD", "BIDLARK_NEW_PASSWORD"}},
      {{"codec", "compress"}, {"--level"}, {}},
      {{"codec", "encipher"}, {"--key-file"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.command));
    std::vector<std::string> words = c.command;
    words.push_back("--help");
    const ToolRun run = runTableTool(words);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    // The space after the name makes it match to its end, so a longer option that merely starts
    // with the same letters does not count.
    for (const std::string& option : c.options) EXPECT_THAT(run.out, HasSubstr(option + " "));
    // The two spaces in front look for an indented entry, not a mention within a sentence.
    for (const std::string& variable : c.variables) EXPECT_THAT(run.out, HasSubstr("  " + variable + " "));
    if (c.variables.empty()) {
      EXPECT_THAT(run.out, testing::Not(HasSubstr("Environment:")));
    }
  }
  // The repair's help says that a table left as it was is named and fails.
  EXPECT_THAT(runTableTool({"repair", "--help"}).out, HasSubstr("the exit status is 1"));
}

}  // namespace
}  // namespace bidlark::tools::test

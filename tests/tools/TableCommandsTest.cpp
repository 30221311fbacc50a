// bidlark-db's table commands on sample databases (a container and a folder)
// and on copies of the fixtures: whole output lines and exit codes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "TableCommandsTestSupport.h"
#include "codec/JsonText.h"
#include "dataset/Database.h"
#include "dataset/DatabaseRegistry.h"
#include "dataset/TableSession.h"
#include "engine/DataManager.h"
#include "engine/EngineTestAccess.h"
#include "engine/blob/BlobStream.h"
#include "tools/TableCheck.h"
#include "tools/TableRecordText.h"

namespace bidlark::tools::test {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::StartsWith;

// 34 columns: the record ID, then the table's 33 fields in definition order. The info test below
// finds the same 33 fields without the ID, which is reported separately as idField.
constexpr const char* kSalesCsvHeader =
    "ID,ItemNumber,AuctionTitle,Date,BuyersName,Address,City,State,Zip,Price,Shipping,Tax,Shipped,Tracking,"
    "UserId,"
    "email,Completed,Country,Status,AreaCode,Phone,Address2,Payment,Consignor,ConsignAddress,ConsignCity,"
    "ConsignState,ConsignZip,ConsignPhone,Investment,Expenses,AuctionFees,BankingFees,Commission";

class TableCommandsTest : public TableToolTest {
 protected:
  // A sample database with `records` sales: a container file, or a folder.
  std::string sample(const std::string& name, int records, bool folder) {
    // The directory is created only for a folder database. For a container the path must not exist
    // yet, so that create-sample makes the file.
    const fs::path path = dir_ / name;
    if (folder) fs::create_directories(path);
    const ToolRun run = runTableTool({"create-sample", path.string(), "--records", std::to_string(records)});
    EXPECT_EQ(run.code, 0) << run.err;
    // The success message is checked here, so every test that uses a sample also covers it. EXPECT
    // is used because a function that returns a value cannot hold ASSERT.
    EXPECT_EQ(run.out, "created table \"Sales\" with " + std::to_string(records) + " records in \"" +
                           path.string() + "\"\n");
    return path.string();
  }
};

// Compares texts only; nothing is parsed back. A whole number keeps ".0", and negative zero keeps
// its sign.
TEST(TableRecordTextTest, NumbersReadBackAsTheSameDouble) {
  struct Case {
    double value;
    const char* text;
  };
  // The pairs around the switch to exponent form matter most: 0.0001 and 1e15 are still written
  // out, while 0.00001 and 1e16 are not. Exponents have a sign and at least two digits, as in
  // "1e-05".
  const Case cases[] = {
      {0.0, "0.0"},         {-0.0, "-0.0"},
      {1448.86, "1448.86"}, {20.6, "20.6"},
      {100.0, "100.0"},     {0.1, "0.1"},
      {0.0001, "0.0001"},   {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},  {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},      {1.2345e20, "1.2345e+20"},
      {-3.25, "-3.25"},     {1.0 / 3.0, "0.3333333333333333"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatShortestDouble(c.value), c.text) << c.text;
}

TEST(TableRecordTextTest, TextIsQuotedAsJsonAndCsvWant) {
  EXPECT_EQ(codec::JsonQuoted("Résumé \"x\" \\ \n\t\x01"), "\"Résumé \\\"x\\\" \\\\ \\n\\t\\u0001\"");
  EXPECT_EQ(CsvField("plain"), "plain");
  // CSV text is quoted only when it holds a comma, a quote or a newline. Inner quotes are doubled,
  // and a newline stays raw inside the quotes, so such a record spans two lines of output.
  EXPECT_EQ(CsvField("a,b"), "\"a,b\"");
  EXPECT_EQ(CsvField("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(CsvField("two\nlines"), "\"two\nlines\"");
  // Lengths 0, 1, 2 and 6 cover empty input, two padding signs, one, and none.
  EXPECT_EQ(Base64(""), "");
  EXPECT_EQ(Base64("f"), "Zg==");
  EXPECT_EQ(Base64("fo"), "Zm8=");
  EXPECT_EQ(Base64("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(TableCommandsTest, SampleDatabasesListDumpAndDescribeTheirTable) {
  for (const bool folder : {false, true}) {
    const std::string db = sample(folder ? "shop" : "shop.edb", 25, folder);
    ToolRun run = runTableTool({"tables", db});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "Sales\n");

    run = runTableTool({"dump", db, "Sales"});
    EXPECT_EQ(run.code, 0) << run.err;
    const std::vector<std::string> lines = splitLines(run.out);
    ASSERT_EQ(lines.size(), 25u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_THAT(lines[i], StartsWith("{\"ID\": " + std::to_string(i + 1) + ", \"ItemNumber\": \""));
    }

    run = runTableTool({"dump", db, "Sales", "--format", "csv"});
    EXPECT_EQ(run.code, 0) << run.err;
    const std::vector<std::string> rows = splitLines(run.out);
    // 25 records and the header.
    ASSERT_EQ(rows.size(), 26u);
    EXPECT_EQ(rows[0], kSalesCsvHeader);
    EXPECT_THAT(rows[1], StartsWith("1,"));

    run = runTableTool({"info", db, "Sales"});
    EXPECT_EQ(run.code, 0) << run.err;
    const std::vector<std::string> info = splitLines(run.out);
    // 10 header lines, 33 fields, 2 lines, 58 indexes, 2 closing lines.
    ASSERT_EQ(info.size(), 10u + 33u + 2u + 58u + 2u);
    // The ten header lines and the first field. A field list that moved would shift every index
    // used below.
    EXPECT_THAT(
        std::vector<std::string>(info.begin(), info.begin() + 11),
        ElementsAre(
            "{", "  \"table\": \"Sales\",", "  \"version\": 2.2,", "  \"recordCount\": 25,",
            "  \"autoIncValue\": 25,", "  \"changeCount\": 25,", "  \"blobCompression\": \"none\",",
            "  \"encrypted\": false,", "  \"idField\": \"ID\",", "  \"fields\": [",
            "    {\"name\": \"ItemNumber\", \"type\": \"String\", \"size\": 10, \"required\": false},"));
    // info[10 + n] is field n counted from 0, so Date is field 2 and Commission, the last, is
    // field 32. The last entry of a JSON list has no trailing comma.
    EXPECT_EQ(info[10 + 2],
              "    {\"name\": \"Date\", \"type\": \"Date\", \"size\": 0, \"required\": false},");
    EXPECT_EQ(info[10 + 32],
              "    {\"name\": \"Commission\", \"type\": \"Float\", \"size\": 0, \"required\": false}");
    EXPECT_EQ(info[10 + 33], "  ],");
    EXPECT_EQ(info[10 + 34], "  \"indexes\": [");
    EXPECT_EQ(info[10 + 35],
              "    {\"name\": \"@ID\", \"fields\": \"ID\", \"options\": [], \"valid\": true},");
    EXPECT_EQ(
        info[10 + 36],
        "    {\"name\": \"@@ItemNumber\", \"fields\": \"ItemNumber\", \"options\": [\"caseInsensitive\"], "
        "\"caseInsensitiveFields\": [\"ItemNumber\"], \"valid\": true},");
    EXPECT_EQ(
        info[info.size() - 3],
        "    {\"name\": \"Index1\", \"fields\": \"Date;ItemNumber\", \"options\": [], \"valid\": true}");
    EXPECT_EQ(info[info.size() - 2], "  ]");
    EXPECT_EQ(info.back(), "}");

    run = runTableTool({"check", db});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "no problems found\n");

    // A second create-sample must refuse to touch a table that is already there.
    run = runTableTool({"create-sample", db});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "bidlark-db: table \"Sales\" already exists in \"" + db + "\"; nothing was changed\n");
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(TableCommandsTest, SameSeedGivesTheSameRecordsAndTheCountIsChecked) {
  // Made without --seed. That it equals b, made with seed 1, shows that 1 is the default; a is a
  // container and b a folder, so the records do not depend on the storage either.
  const std::string a = sample("a.edb", 10, false);
  const fs::path b = dir_ / "b";
  fs::create_directories(b);
  ASSERT_EQ(runTableTool({"create-sample", b.string(), "--records", "10", "--seed", "1"}).code, 0);
  EXPECT_EQ(runTableTool({"dump", a, "Sales"}).out, runTableTool({"dump", b.string(), "Sales"}).out);
  const fs::path c = dir_ / "c";
  fs::create_directories(c);
  ASSERT_EQ(runTableTool({"create-sample", c.string(), "--records", "10", "--seed", "2"}).code, 0);
  EXPECT_NE(runTableTool({"dump", a, "Sales"}).out, runTableTool({"dump", c.string(), "Sales"}).out);

  // A negative number, a word, an empty text, and a number beyond the upper limit of 2147483647.
  for (const char* bad : {"-1", "ten", "", "99999999999"}) {
    const ToolRun run = runTableTool({"create-sample", (dir_ / "d.edb").string(), "--records", bad});
    EXPECT_EQ(run.code, 1) << bad;
    EXPECT_EQ(run.err,
              std::string("bidlark-db: --records needs a whole number from 0 to 2147483647, not \"") + bad +
                  "\"\n");
  }
  // The count is checked before anything is created.
  EXPECT_FALSE(fs::exists(dir_ / "d.edb"));
}

TEST_F(TableCommandsTest, ContainerPasswordMissingOrWrongIsNamed) {
  const std::string db = sample("shop.edb", 5, false);
  const std::string newPassword = secretFile(dir_.path(), "new", "secret-1");
  // The container has no password yet, so none has to be given to set the first one.
  ToolRun run = runTableTool({"passwd", db, "--new-password-file", newPassword});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "container password changed for \"" + db + "\"\n");

  const std::string wrong = secretFile(dir_.path(), "wrong", "secret-2");
  const std::string right = secretFile(dir_.path(), "right", "secret-1");
  // Used when no password was given, as opposed to a wrong one; the two must stay distinguishable
  // to the user.
  const std::string missingLine =
      "bidlark-db: the container \"" + db +
      "\" is password-protected: give its password with --password-file FILE or BIDLARK_PASSWORD\n";
  const std::string wrongLine =
      "bidlark-db: wrong container password for \"" + db +
      "\": TDareDatabaseManager.SetConnected - Invalid password or corrupted database file.\n";
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  // compact and passwd test the password in operations of their own, so the text after the file
  // name differs from the one tables and info give.
  const Case cases[] = {
      {{"tables", db}, missingLine},
      {{"tables", db, "--password-file", wrong}, wrongLine},
      {{"dump", db, "Sales"}, missingLine},
      {{"info", db, "Sales", "--password-file", wrong}, wrongLine},
      {{"check", db}, missingLine},
      {{"compact", db}, missingLine},
      {{"compact", db, "--password-file", wrong},
       "bidlark-db: wrong container password for \"" + db +
           "\": TDareDatabase.CompactDatabase - Invalid password.\n"},
      {{"passwd", db, "--password-file", wrong, "--new-password-file", newPassword},
       "bidlark-db: wrong container password for \"" + db +
           "\": TDareDatabase.ChangeEncryption - Invalid password.\n"},
  };
  // None of these runs may alter the container. The run after the loop still opens it with the
  // first password, although one case asked for a password change and two for compaction.
  for (const Case& c : cases) {
    run = runTableTool(c.words);
    EXPECT_EQ(run.code, 1) << c.words[0];
    EXPECT_EQ(run.err, c.err) << c.words[0];
    EXPECT_EQ(run.out, "") << c.words[0];
  }
  run = runTableTool({"tables", db, "--password-file", right});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "Sales\n");
  // The environment variable serves as well.
  setenv("BIDLARK_PASSWORD", "secret-1", 1);
  run = runTableTool({"dump", db, "Sales"});
  // Cleared straight after the run, so that the steps below depend on their own options alone.
  unsetenv("BIDLARK_PASSWORD");
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(splitLines(run.out).size(), 5u);

  // An empty new password removes the protection.
  run = runTableTool(
      {"passwd", db, "--password-file", right, "--new-password-file", secretFile(dir_.path(), "empty", "")});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "container password removed from \"" + db + "\"\n");
  // Opens without any password now, which proves that the protection is really gone and not merely
  // reported so.
  EXPECT_EQ(runTableTool({"tables", db}).out, "Sales\n");
}

TEST_F(TableCommandsTest, TablePasswordMissingOrWrongIsNamed) {
  // Works on a copy, so the repair attempts below cannot alter the fixture.
  const fs::path db = copyFixtureDatabase("sales-table-pw.edb", dir_.path());
  const std::string wrong = secretFile(dir_.path(), "wrong", "Table-test-3");
  const std::string right = secretFile(dir_.path(), "right", "Table-test-2");
  const std::string missingLine =
      "bidlark-db: table \"Sales\" is encrypted: give its table password with --table-password-file FILE or "
      "BIDLARK_TABLE_PASSWORD\n";
  // Ends with the dataset's own message; repair, in the last case below, stops at the table name.
  const std::string wrongLine =
      "bidlark-db: wrong table password for table \"Sales\": TDareDataset.OpenTable - invalid password.\n";
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const Case cases[] = {
      {{"dump", db.string(), "Sales"}, missingLine},
      {{"info", db.string(), "Sales", "--table-password-file", wrong}, wrongLine},
      {{"repair", db.string()}, missingLine},
      {{"repair", db.string(), "--table-password-file", wrong},
       "bidlark-db: wrong table password for table \"Sales\"\n"},
  };
  for (const Case& c : cases) {
    const ToolRun run = runTableTool(c.words);
    EXPECT_EQ(run.code, 1) << c.words[0];
    EXPECT_EQ(run.err, c.err) << c.words[0];
  }
  // check names the table and goes on.
  ToolRun run = runTableTool({"check", db.string()});
  EXPECT_EQ(run.code, 1);
  // For check a missing password is a finding about the table, so it goes to standard output
  // without the 12 characters of "bidlark-db: ". The error stream only gives the number of
  // problems.
  EXPECT_EQ(run.out, "table \"Sales\": " + missingLine.substr(std::strlen("bidlark-db: ")));
  EXPECT_EQ(run.err, "bidlark-db: 1 problem(s) found\n");

  run = runTableTool({"info", db.string(), "Sales", "--table-password-file", right});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_THAT(splitLines(run.out), testing::Contains("  \"encrypted\": true,"));
  setenv("BIDLARK_TABLE_PASSWORD", "Table-test-2", 1);
  run = runTableTool({"check", db.string()});
  unsetenv("BIDLARK_TABLE_PASSWORD");
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "no problems found\n");
}

TEST_F(TableCommandsTest, TablesThatCannotBeOpenedGiveTheDatasetMessage) {
  // The copy holds Sales but no Orders table.
  const fs::path folder = copyFixtureDatabase("folder-db", dir_.path());
  ToolRun run = runTableTool({"info", folder.string(), "Orders"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "bidlark-db: TDareDataset.OpenTable - table \"Orders\" does not exist.\n");

  auto bytes = bidlark::test::readBytes(folder / "Sales.dat");
  const double version = 2.5;
  // Overwrites the version number in the table header, a double at byte 40. The message then shows
  // 2.50 against the 2.20 the engine supports. memcpy avoids any assumption about the alignment of
  // the bytes.
  std::memcpy(bytes.data() + 40, &version, sizeof version);
  bidlark::test::writeBytes(folder / "Sales.dat", bytes);
  run = runTableTool({"dump", folder.string(), "Sales"});
  EXPECT_EQ(run.code, 1);
  // The engine's own error is carried in parentheses inside the general message, so the real cause
  // is not lost.
  EXPECT_EQ(run.err,
            "bidlark-db: TDareDataset.OpenTable - some table files are missed or locked. (Error in "
            "TDareDataManager.OpenTable - Invalid db engine version in file Sales.dat (version = 2.50, "
            "internalCurrentVersion = 2.20) !)\n");
  EXPECT_EQ(run.out, "");

  const fs::path junk = dir_ / "junk.edb";
  // 3000 equal bytes are no container. The tool cannot tell this from a wrong password, and its
  // message names both possibilities.
  bidlark::test::writeBytes(junk, std::vector<std::uint8_t>(3000, 7));
  run = runTableTool({"tables", junk.string()});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err,
            "bidlark-db: TDareDatabaseManager.SetConnected - Invalid password or corrupted database file.\n");
  // A path that does not exist gets a message of its own and is not created.
  run = runTableTool({"tables", (dir_ / "none.edb").string()});
  EXPECT_EQ(run.err, "bidlark-db: TDareDatabase.SetConnected - File \"" + (dir_ / "none.edb").string() +
                         "\" doesn't exist.\n");
}

TEST_F(TableCommandsTest, CompactShrinksTheContainerAndKeepsTheRecords) {
  const std::string db = sample("shop.edb", 300, false);
  {
    // Half the records go.
    dataset::TaaTableSession session;
    session.SetDatabaseFileName(db);
    session.SetTableName("Sales");
    session.Open();
    // 150 of 300 records are removed through the engine, which leaves space in the container for
    // compact to give back.
    for (int i = 0; i < 150; ++i) (void)session.DataManager()->aaDeleteRecord(0, 0);
    session.Close();
    // The session is closed and the engine shut down before the tool works on the same file.
    dataset::aaShutdownEngine();
  }
  // Taken after the deletions and before compacting: the reference for what must survive.
  const std::string dumped = runTableTool({"dump", db, "Sales"}).out;
  const auto before = fs::file_size(db);
  ToolRun run = runTableTool({"compact", db});
  EXPECT_EQ(run.code, 0) << run.err;
  const auto after = fs::file_size(db);
  // Strictly smaller; an equal size would mean that the freed space stayed in the file.
  EXPECT_LT(after, before);
  EXPECT_EQ(run.out, "compacted \"" + db + "\": " + std::to_string(before) + " -> " + std::to_string(after) +
                         " bytes\n");
  EXPECT_EQ(runTableTool({"dump", db, "Sales"}).out, dumped);

  const std::string folder = sample("shop", 3, true);
  run = runTableTool({"compact", folder});
  // Having nothing to do counts as success, not as an error.
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, "nothing to compact: \"" + folder + "\" is a folder database\n");
}

TEST_F(TableCommandsTest, RepairOfASoundDatabaseChangesNoRecordAndSucceeds) {
  for (const bool folder : {false, true}) {
    const std::string db = sample(folder ? "shop" : "shop.edb", 20, folder);
    // The reference for the comparison after the repair; a sound table must come out record for
    // record the same.
    const std::string dumped = runTableTool({"dump", db, "Sales"}).out;
    const ToolRun run = runTableTool({"repair", db});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "repaired \"" + db + "\"\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(runTableTool({"dump", db, "Sales"}).out, dumped);
    // The repair must not leave a further table behind in the database.
    EXPECT_EQ(runTableTool({"tables", db}).out, "Sales\n");
  }
}

// A database cut in half: the container step fills the lost pages with
// zeros; the table repair drops the records they held, names them, and
// exits non-zero; the records left are those that were there, the user
// index stays, and a second repair finds nothing to do.
TEST_F(TableCommandsTest, RepairDropsTheRecordsOfLostPagesAndSaysSo) {
  const std::string db = sample("shop.edb", 500, false);
  // Every record as printed before the damage. Whatever remains at the end is looked up in this
  // list.
  const std::vector<std::string> before = splitLines(runTableTool({"dump", db, "Sales"}).out);
  fs::resize_file(db, fs::file_size(db) / 2);
  // Until the repair, the container fills the lost pages with zeros: dump
  // shows no record for them and says how many it left out.
  ToolRun run = runTableTool({"container", "repair", db});
  // The loss is expected, so any status other than 2 will do for this step.
  ASSERT_NE(run.code, 2) << run.err;
  run = runTableTool({"dump", db, "Sales"});
  EXPECT_EQ(run.code, 1);
  // A record of zero bytes would print with ID 0.
  for (const std::string& record : splitLines(run.out))
    EXPECT_THAT(record, testing::Not(StartsWith("{\"ID\": 0,")));
  // Where the cut falls decides how many records are lost, so the number is left open and only the
  // wording is fixed.
  EXPECT_THAT(run.err,
              testing::MatchesRegex("bidlark-db: [0-9]+ record\\(s\\) of table \"Sales\" read as zero bytes "
                                    "from their record ID on \\(their pages were lost\\) and were not "
                                    "dumped; repair drops them\n"));
  run = runTableTool({"repair", db});
  // Non-zero although the repair ran to its end, so that a script notices that records were
  // dropped.
  EXPECT_EQ(run.code, 1);
  const std::vector<std::string> lines = splitLines(run.out);
  EXPECT_THAT(lines, testing::Contains("Table \"Sales\" repaired with errors. Error log:"));
  EXPECT_THAT(lines,
              testing::Contains(testing::HasSubstr(
                  " record(s) read as zero bytes from their record ID on (the pages that held them were "
                  "lost) and were dropped: physical record #")));
  EXPECT_THAT(lines, testing::Contains("the indexes were sorted again from the records and saved"));
  EXPECT_EQ(run.err, "bidlark-db: the database \"" + db + "\" was repaired with losses (see above)\n");

  // With the lost records dropped and the indexes sorted again, nothing is left for check to
  // report.
  run = runTableTool({"check", db});
  EXPECT_EQ(run.code, 0) << run.out;
  const std::vector<std::string> after = splitLines(runTableTool({"dump", db, "Sales"}).out);
  // Some records must be gone and some must remain; either extreme would make the loop below prove
  // nothing.
  EXPECT_LT(after.size(), before.size());
  EXPECT_GT(after.size(), 0u);
  for (const std::string& record : after) {
    EXPECT_THAT(record, testing::Not(StartsWith("{\"ID\": 0,")));
    // Each remaining record must match an earlier one in every printed field, so a half-restored
    // or made-up record is caught.
    EXPECT_NE(std::find(before.begin(), before.end(), record), before.end()) << "a record was invented";
  }
  EXPECT_THAT(splitLines(runTableTool({"info", db, "Sales"}).out),
              testing::Contains(testing::HasSubstr("{\"name\": \"Index1\"")));
  // The second repair reports plain success, which shows that the first one left no loss to be
  // counted again.
  run = runTableTool({"repair", db});
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "repaired \"" + db + "\"\n");
}

TEST_F(TableCommandsTest, PasswdRefusesAFolderAndAMissingNewPassword) {
  const std::string folder = sample("shop", 1, true);
  // A new password is supplied, so the folder is the only reason left to refuse.
  ToolRun run = runTableTool({"passwd", folder, "--new-password-file", secretFile(dir_.path(), "n", "x")});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "bidlark-db: \"" + folder + "\" is a folder database: it has no container password\n");
  const std::string db = sample("shop.edb", 1, false);
  // Giving no new password is an error, whereas giving an empty file is the request to remove the
  // password. The message points out the difference.
  run = runTableTool({"passwd", db});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err,
            "bidlark-db: the new container password is missing: give it with --new-password-file FILE or "
            "BIDLARK_NEW_PASSWORD (an empty file removes the password)\n");
}

TEST_F(TableCommandsTest, CheckFindsDamagedEncryptedRecordsAndRepairDropsThem) {
  const fs::path folder = dir_ / "shop";
  fs::create_directories(folder);
  const std::string tablePassword = secretFile(dir_.path(), "t", "tpw");
  ToolRun run = runTableTool(
      {"create-sample", folder.string(), "--records", "8", "--table-password-file", tablePassword});
  ASSERT_EQ(run.code, 0) << run.err;
  // One byte of record 3's enciphered fields flipped (record 0 stays: the
  // password is tested on it).
  auto bytes = bidlark::test::readBytes(folder / "Sales.dat");
  // 1112 bytes stand before the first record: a 56-byte header and 33 field descriptors of 32
  // bytes.
  const std::size_t dataOffset = 56 + 32 * 33;
  const std::size_t recordSize = 722;
  // Record 3 starts at 1112 + 3 * 722 = 3278, so this is byte 3298. The XOR flips a single bit.
  bytes[dataOffset + 3 * recordSize + 20] ^= 0x40;
  bidlark::test::writeBytes(folder / "Sales.dat", bytes);
  run = runTableTool({"check", folder.string(), "Sales", "--table-password-file", tablePassword});
  EXPECT_EQ(run.code, 1);
  // Physical records count from 0 and IDs from 1, so #3 is ID 4. An index cannot be compared with
  // a record that cannot be read, so the index check is left out and reported as a second problem.
  EXPECT_EQ(
      run.out,
      "table \"Sales\": record #3 (ID 4): Error in TDareDataManager.ChangeBufferEncryption - crc error, "
      "decoding\n"
      "table \"Sales\": indexes not checked: 1 record(s) cannot be read\n");
  EXPECT_EQ(run.err, "bidlark-db: 2 problem(s) found\n");

  // The repair drops it as it drops the records of lost pages, and says so.
  run = runTableTool({"repair", folder.string(), "--table-password-file", tablePassword});
  EXPECT_EQ(run.code, 1);
  const std::vector<std::string> lines = splitLines(run.out);
  EXPECT_THAT(lines, testing::Contains("Table \"Sales\" repaired with errors. Error log:"));
  EXPECT_THAT(lines, testing::Contains(testing::HasSubstr(
                         "1 record(s) failed their check string once deciphered (their bytes were damaged) "
                         "and were dropped: physical record #3")));
  EXPECT_EQ(run.err,
            "bidlark-db: the database \"" + folder.string() + "\" was repaired with losses (see above)\n");
  run = runTableTool({"check", folder.string(), "Sales", "--table-password-file", tablePassword});
  EXPECT_EQ(run.code, 0) << run.out;
  run = runTableTool({"dump", folder.string(), "Sales", "--table-password-file", tablePassword});
  EXPECT_EQ(run.code, 0) << run.err;
  // Eight records less the damaged one; the next check makes sure that it was ID 4 that went.
  EXPECT_EQ(splitLines(run.out).size(), 7u);
  EXPECT_THAT(run.out, testing::Not(testing::HasSubstr("{\"ID\": 4,")));
  run = runTableTool({"repair", folder.string(), "--table-password-file", tablePassword});
  EXPECT_EQ(run.code, 0) << run.out << run.err;
}

TEST_F(TableCommandsTest, CheckReportsContainerDamageAndTheRecordsItCosts) {
  const std::string db = sample("shop.edb", 50, false);
  auto bytes = bidlark::test::readBytes(db);
  // The file must be long enough for the byte changed next.
  ASSERT_GT(bytes.size(), 60000u);
  bytes[60000] ^= 0x10;  // inside a data page of Sales.dat
  bidlark::test::writeBytes(db, bytes);
  const ToolRun run = runTableTool({"check", db});
  EXPECT_EQ(run.code, 1);
  const std::vector<std::string> lines = splitLines(run.out);
  ASSERT_FALSE(lines.empty());
  // The order of the report is fixed: container damage comes first, and the skipped index check of
  // the table comes last.
  EXPECT_THAT(lines.front(), StartsWith("container: "));
  EXPECT_THAT(lines.back(), StartsWith("table \"Sales\": indexes not checked: "));
  // One line stands for one problem, so the count must equal the number of lines.
  EXPECT_EQ(run.err, "bidlark-db: " + std::to_string(lines.size()) + " problem(s) found\n");
}

TEST_F(TableCommandsTest, CheckFindsIndexesOutOfOrderOrIncomplete) {
  const std::string db = sample("shop.edb", 40, false);
  // Calls CheckTable directly. The index arrays of the open table are altered through the test
  // access, and the session is read-only.
  dataset::TaaTableSession session;
  session.SetDatabaseFileName(db);
  session.SetTableName("Sales");
  session.SetReadOnlyProperty(true);
  session.Open();
  engine::TDareDataManager& dm = *session.DataManager();
  // The table must be sound to begin with, or the problems below could have another cause.
  EXPECT_TRUE(CheckTable(dm).empty());
  const std::int32_t last = dm.GetIndexCount() - 1;  // Index1
  // Swap two neighbours of Index1; repeat a record in @ID.
  const std::int32_t a = dm.GetIndexArray(last).Items(10);
  const std::int32_t b = dm.GetIndexArray(last).Items(11);
  engine::TEngineTestAccess::IndexArrays(dm)[static_cast<std::size_t>(last)].SetItems(10, b);
  engine::TEngineTestAccess::IndexArrays(dm)[static_cast<std::size_t>(last)].SetItems(11, a);
  // Position 5 now repeats the record of position 6, and the record that was at 5 is missing. The
  // number of entries is still right, so only a test for "exactly once" finds this.
  engine::TEngineTestAccess::IndexArrays(dm)[0].SetItems(5, dm.GetIndexArray(0).Items(6));
  const std::vector<std::string> problems = CheckTable(dm);
  // Named by the later of the two swapped positions, where the order is first seen to break.
  EXPECT_THAT(problems, testing::Contains("index \"Index1\" is out of order at position 11"));
  EXPECT_THAT(problems, testing::Contains("index \"@ID\" does not hold every record exactly once"));
}

TEST_F(TableCommandsTest, ASecondProgramGetsTheDatabaseReadOnlyAndChangesNothing) {
  const std::string db = sample("shop.edb", 12, false);
  const fs::path empty = dir_ / "empty.edb";
  {
    // The inner scope ends the creating object before the same file is opened for writing below.
    dataset::TDareDatabase create;
    create.CreateDatabase(empty.string());
  }
  // This program holds both containers open for writing.
  dataset::TDareDatabase first;
  first.SetDatabaseFileName(db);
  first.Open();
  dataset::TaaTableSession session;
  session.SetDatabaseFileName(db);
  session.SetTableName("Sales");
  session.Open();
  dataset::TDareDatabase second;
  second.SetDatabaseFileName(empty.string());
  second.Open();
  // Taken while both containers are open, just before the tool runs, so that any later difference
  // is the tool's doing.
  const auto dbBytes = bidlark::test::readBytes(db);
  const auto emptyBytes = bidlark::test::readBytes(empty);

  // What the tool reads must be one consistent state: while another program
  // writes, its reads are refused rather than shown half-written.
  for (const std::vector<std::string>& words : {std::vector<std::string>{"dump", db, "Sales"},
                                                {"info", db, "Sales"},
                                                {"tables", db, "--read-only"},
                                                {"export", db, "Sales", "-"}}) {
    SCOPED_TRACE(words[0]);
    // These runs go through runToolProgram and not runTableTool, since the test is about a program
    // other than the one holding the file.
    const ToolRun refused = runToolProgram(words);
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "bidlark-db: the database \"" + db + "\" is in use by another program\n");
  }
  ToolRun run;
  // Commands that write get this line. It states that nothing was changed, and the byte comparison
  // at the end verifies that.
  const std::string readOnlyLine =
      "bidlark-db: the database \"" + db +
      "\" is open read-only (another program is using it); nothing was changed\n";
  run = runToolProgram({"compact", db});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, readOnlyLine);
  run = runToolProgram({"passwd", db, "--new-password-file", secretFile(dir_.path(), "n", "x")});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, readOnlyLine);
  run = runToolProgram({"create-sample", empty.string()});
  EXPECT_EQ(run.code, 1);
  // create-sample is refused with the wording used for the readers, not with the read-only line.
  EXPECT_EQ(run.err, "bidlark-db: the database \"" + empty.string() + "\" is in use by another program\n");
  // None of the refused commands may have written a single byte to either container.
  EXPECT_EQ(bidlark::test::readBytes(db), dbBytes);
  EXPECT_EQ(bidlark::test::readBytes(empty), emptyBytes);
}

// ---- check: damage opening passes over ----

// One damaged copy of a 40-record folder sample, and a line check must print.
struct TCheckDamageCase {
  // Becomes part of the test's name, so it has to be unique and made of letters and digits.
  const char* Name;
  const char* File;  // "Sales.dat" or "Sales.idx"
  // Receives the whole file and may change its length. The lambdas of the table below capture
  // nothing, which lets them convert to a plain function pointer.
  void (*Damage)(std::vector<std::uint8_t>& bytes);
  // Must appear as one complete line of the output; other lines may stand beside it.
  const char* Line;
};

// 1112 bytes; with 40 records of 722 bytes the undamaged file has 29992, the figure that one of
// the cases quotes.
constexpr std::size_t kSalesDataOffset = 56 + 32 * 33;
constexpr std::size_t kSalesRecordSize = 722;

// Where the arrays of the sample's index file start: after the 16-byte file
// header and the 58 index headers, whose size follows from the file size.
std::size_t idxArraysStart(const std::vector<std::uint8_t>& bytes) {
  // 58 arrays of 40 entries of 4 bytes take 9280 bytes. In the intact file of 11272 bytes they
  // start at 1992. This holds only for a 40-record sample that has not been cut.
  return bytes.size() - 58u * 4u * 40u;
}

// Field n's descriptor starts at 56 + 32 * n with a name-length byte and 20 characters, which is
// why 21 bytes are copied to duplicate a name. In the size case one byte less per record gives
// 1112 + 40 * 721 = 29952 against the 29992 present. The index file cut by 6 bytes holds 11266 of
// 11272.
const TCheckDamageCase kCheckDamageCases[] = {
    {"NulInFieldName", "Sales.dat", [](std::vector<std::uint8_t>& b) { b[56 + 32 * 2 + 2] = 0; },
     "table \"Sales\": header: field 2: its name holds NUL bytes"},
    {"OverlongIDFieldName", "Sales.dat", [](std::vector<std::uint8_t>& b) { b[4] = 25; },
     "table \"Sales\": header: the record-ID field name has a length byte of 25, more than the 20 characters "
     "it holds"},
    {"DuplicateFieldName", "Sales.dat",
     [](std::vector<std::uint8_t>& b) { std::memcpy(&b[56 + 32 * 4], &b[56 + 32 * 5], 21); },
     "table \"Sales\": header: field 5 \"City\" has the name of an earlier field"},
    {"StringSizeDisagreesWithTheRecords", "Sales.dat",
     [](std::vector<std::uint8_t>& b) { b[56 + 32 * 1 + 24] = 45; },  // AuctionTitle 46 -> 45 bytes
     "table \"Sales\": header: the data file holds 29992 bytes; 40 records of 721 bytes (from the field "
     "sizes) "
     "after 1112 bytes of headers take 29952"},
    {"UnknownCompression", "Sales.dat", [](std::vector<std::uint8_t>& b) { b[49] = 7; },
     "table \"Sales\": header: the BLOB compression level 7 is not one of 0 to 3"},
    {"ZeroedRecords", "Sales.dat",
     [](std::vector<std::uint8_t>& b) {
       // Clears records 37, 38 and 39, the last three of 40: from byte 1112 + 37 * 722 = 27826 to
       // the end of the file.
       std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(kSalesDataOffset + 37 * kSalesRecordSize),
                   3 * kSalesRecordSize, 0);
     },
     "table \"Sales\": 3 record(s) read as zero bytes from their record ID on (the first is record #37): the "
     "pages that held them were lost; repair drops them"},
    {"RepeatedRecordID", "Sales.dat",
     [](std::vector<std::uint8_t>& b) {
       // The 4-byte record ID sits at offset 690 of a record. Record 9 takes over the ID of record
       // 8, and the repetition is counted once.
       std::memcpy(&b[kSalesDataOffset + 9 * kSalesRecordSize + 690],
                   &b[kSalesDataOffset + 8 * kSalesRecordSize + 690], 4);
     },
     "table \"Sales\": 1 record(s) repeat the ID of another record"},
    {"IndexArrayEntryChanged", "Sales.idx", [](std::vector<std::uint8_t>& b) { b[b.size() - 8] ^= 0x01; },
     "table \"Sales\": the index file: the array of index \"Index1\" does not hold every record exactly "
     "once"},
    {"IndexArrayEntriesSwapped", "Sales.idx",
     [](std::vector<std::uint8_t>& b) {
       // The array of @ID comes first, so position 10 lies at byte 1992 + 40 = 2032.
       const std::size_t at = idxArraysStart(b) + 4 * 10;  // @ID, positions 10 and 11
       // Exchanges the two 4-byte entries byte by byte. Every record is still present once, so
       // only the order is wrong.
       for (int k = 0; k < 4; ++k)
         std::swap(b[at + static_cast<std::size_t>(k)], b[at + 4 + static_cast<std::size_t>(k)]);
     },
     "table \"Sales\": the index file: the array of index \"@ID\" is out of order at position 11"},
    {"IndexFileCutShort", "Sales.idx", [](std::vector<std::uint8_t>& b) { b.resize(b.size() - 6); },
     "table \"Sales\": the index file holds 11266 bytes, its headers and 58 arrays of 40 records take 11272"},
    {"IndexHeaderDamaged", "Sales.idx", [](std::vector<std::uint8_t>& b) { b[16 + 21] = 0x7F; },
     "table \"Sales\": the index file: its 58 index headers are cut short or name fields the table does not "
     "have (the index definitions in use were made afresh)"},
};

// Runs the same test once for each row of the table above.
class CheckDamageTest : public TableToolTest, public testing::WithParamInterface<TCheckDamageCase> {};

TEST_P(CheckDamageTest, IsFoundAndNamed) {
  const TCheckDamageCase& c = GetParam();
  const fs::path folder = dir_ / "shop";
  fs::create_directories(folder);
  ASSERT_EQ(runTableTool({"create-sample", folder.string(), "--records", "40"}).code, 0);
  // The sample must pass before it is damaged, so the line found later can only come from the
  // damage.
  ASSERT_EQ(runTableTool({"check", folder.string()}).out, "no problems found\n");
  auto bytes = bidlark::test::readBytes(folder / c.File);
  c.Damage(bytes);
  bidlark::test::writeBytes(folder / c.File, bytes);
  // Read back after the damage was written: check has to leave even a damaged file as it found it.
  const auto before = bidlark::test::readBytes(folder / c.File);
  const ToolRun run = runTableTool({"check", folder.string()});
  EXPECT_EQ(run.code, 1);
  EXPECT_THAT(splitLines(run.out), testing::Contains(std::string(c.Line))) << run.out << run.err;
  EXPECT_THAT(run.err, testing::EndsWith(" problem(s) found\n"));
  EXPECT_EQ(bidlark::test::readBytes(folder / c.File), before) << "check changed the file";
}

INSTANTIATE_TEST_SUITE_P(Damage, CheckDamageTest, testing::ValuesIn(kCheckDamageCases),
                         [](const testing::TestParamInfo<TCheckDamageCase>& row) {
                           // Shows the case's name in test reports instead of its index.
                           return std::string(row.param.Name);
                         });

// gtest finds this through argument-dependent lookup and prints the case by name; otherwise it
// would show the raw bytes of the struct.
void PrintTo(const TCheckDamageCase& c, std::ostream* os) {
  *os << c.Name;
}

// Records the header counts whose rows the BLOB index file does not hold
// (an index saved before the records it should name): check names them.
TEST_F(TableCommandsTest, CheckNamesRecordsWhoseBLOBValuesAreGone) {
  const fs::path folder = dir_ / "notes";
  fs::create_directories(folder);
  // Keeps the BLOB index as it stood after three records, outliving the session that wrote it.
  std::vector<std::uint8_t> oldIndex;
  {
    dataset::TaaTableSession session;
    session.SetDatabaseName(folder.string());
    session.SetTableName("Notes");
    session.CreateTable({{"ID", engine::ftAutoInc, 0, false},
                         {"Title", engine::ftString, 20, false},
                         {"Body", engine::ftMemo, 0, false}},
                        {});
    session.Open();
    engine::TDareDataManager& dm = *session.DataManager();
    // Appends a zero-filled record and then writes its memo. The last argument of the write is the
    // number of the record just added, the count less one. Record n gets 100 copies of the letter
    // 'a' + n.
    auto add = [&](int n) {
      std::vector<std::uint8_t> record(static_cast<std::size_t>(dm.GetRecordBufferSize()), 0);
      (void)session.AddRecord(record.data());
      engine::TaaMemoryBlobStream memo(std::vector<std::uint8_t>(100, static_cast<std::uint8_t>('a' + n)));
      dm.aaWriteBLOBValue(&memo, 1, dm.GetRecordCount() - 1);
    };
    for (int n = 0; n < 3; ++n) add(n);
    // The buffers must reach the disk before the file is read, or the saved copy might lack the
    // first three rows.
    session.FlushTableBuffers();
    oldIndex = bidlark::test::readBytes(folder / "Notes.bif");
    // Two more records, which the saved copy does not know.
    for (int n = 3; n < 5; ++n) add(n);
    session.Close();
    dataset::aaShutdownEngine();
  }
  // With its own index the table is sound, so the finding below is due to the exchange alone.
  ASSERT_EQ(runTableTool({"check", folder.string()}).out, "no problems found\n");
  // Puts the three-row index beside a table of five records, which leaves records 3 and 4 without
  // a row.
  bidlark::test::writeBytes(folder / "Notes.bif", oldIndex);
  const ToolRun run = runTableTool({"check", folder.string()});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(
      run.out,
      "table \"Notes\": 2 record(s) have no row in the BLOB index file: their BLOB values are lost (read as "
      "empty)\n");
}

// ---- commands that only read ----

// The bytes and modification times of a database's files.
std::vector<std::pair<std::vector<std::uint8_t>, fs::file_time_type>> fileStates(const fs::path& db) {
  // A folder gives one entry per file and a container a single one. For a folder, a file that is
  // added or removed changes the length of the result and so shows up as well.
  std::vector<fs::path> files;
  if (fs::is_directory(db)) {
    for (const auto& entry : fs::directory_iterator(db)) files.push_back(entry.path());
    // The order of directory_iterator is unspecified; sorting makes two snapshots comparable.
    std::sort(files.begin(), files.end());
  } else {
    files.push_back(db);
  }
  std::vector<std::pair<std::vector<std::uint8_t>, fs::file_time_type>> states;
  for (const fs::path& file : files)
    states.emplace_back(bidlark::test::readBytes(file), fs::last_write_time(file));
  return states;
}

TEST_F(TableToolTest, CommandsThatOnlyReadChangeNothing) {
  // Both passwords are set for all fixtures, so one loop serves the protected and the plain ones.
  setenv("BIDLARK_PASSWORD", "Bidlark-test-1", 1);
  setenv("BIDLARK_TABLE_PASSWORD", "Table-test-2", 1);
  struct Fixture {
    const char* Name;
    const char* Table;
  };
  for (const Fixture& f : {Fixture{"sales-plain.edb", "Sales"}, Fixture{"sales-container-pw.edb", "Sales"},
                           Fixture{"sales-table-pw.edb", "Sales"}, Fixture{"folder-db", "Sales"},
                           Fixture{"notes-blob.edb", "Notes"}}) {
    // The fixtures' index files are out of date: a writer would save them.
    const fs::path db = copyFixtureDatabase(f.Name, dir_.path());
    for (const fs::path& file : fs::is_directory(db)
                                    ? std::vector<fs::path>{db / "Sales.dat", db / "Sales.idx"}
                                    : std::vector<fs::path>{db}) {
      // Moves the times a day back. A file that is rewritten, even with the same bytes, then gets
      // a clearly different time, whatever the resolution of the file system's clock.
      fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(24));
    }
    // Taken once after the times were moved and used for all four commands, so a change made by
    // any of them is noticed.
    const auto before = fileStates(db);
    for (const std::vector<std::string>& words : {std::vector<std::string>{"info", db.string(), f.Table},
                                                  {"dump", db.string(), f.Table, "--blobs"},
                                                  {"check", db.string()},
                                                  {"tables", db.string(), "--read-only"}}) {
      const ToolRun run = runTableTool(words);
      EXPECT_EQ(run.code, 0) << f.Name << " " << words[0] << ": " << run.err;
      // Compares inside EXPECT_TRUE so that a failure does not print the contents of whole files.
      EXPECT_TRUE(fileStates(db) == before) << f.Name << " " << words[0] << " changed the database";
    }
  }
}

// What an interrupted rebuild leaves beside a database is named by every
// table command that opens it, and by the missing-database line.
TEST_F(TableCommandsTest, LeftoversOfAnInterruptedRebuildAreNamed) {
  const std::string db = sample("left.edb", 3, false);
  // Imitates the leftover: a file named like the database with "_new" appended.
  fs::copy_file(db, db + "_new");
  const std::string note =
      "bidlark-db: note: \"" + db + "\" (an interrupted rebuild left \"" + db + "_new\" beside it)\n";
  for (const std::vector<std::string>& words : {std::vector<std::string>{"tables", db},
                                                {"info", db, "Sales"},
                                                {"dump", db, "Sales", "--limit", "1"},
                                                {"check", db}}) {
    SCOPED_TRACE(words[0]);
    const ToolRun run = runToolProgram(words);
    // The note is information only; the command still does its work and succeeds.
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, note);
  }
  // A rebuild never writes over what the interrupted one left.
  const auto leftover = bidlark::test::readBytes(db + "_new");
  // compact must fail here, and the comparison below shows that the file left behind is untouched.
  EXPECT_NE(runToolProgram({"compact", db}).code, 0);
  EXPECT_EQ(bidlark::test::readBytes(db + "_new"), leftover);
  // With the database gone and only the leftover there, the error has to mention it, since it may
  // be all that remains of the data.
  fs::remove(db);
  const ToolRun missing = runToolProgram({"check", db});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "bidlark-db: TDareDatabase.SetConnected - File \"" + db +
                             "\" doesn't exist. (an interrupted rebuild left \"" + db +
                             "_new\" beside it)\n");
}

}  // namespace
}  // namespace bidlark::tools::test

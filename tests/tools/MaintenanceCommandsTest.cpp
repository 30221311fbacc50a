// bidlark-db's table maintenance commands on container and folder
// databases: schemas, import and export, restructure, repair, the file-level
// operations, indexes, and edits by key, with their refusals.

#include <gmock/gmock.h>

#include <fstream>

#include "TableCommandsTestSupport.h"

namespace bidlark::tools::test {
namespace {

namespace fs = std::filesystem;

class MaintenanceCommandsTest : public TableToolTest, public ::testing::WithParamInterface<bool> {
 protected:
  // A database with Sales of `count` records (a folder when the parameter
  // says so).
  std::string Sample(std::int32_t count) {
    const bool folder = GetParam();
    const fs::path db = dir_.path() / (folder ? "shop" : "shop.edb");
    if (folder) fs::create_directories(db);
    const ToolRun run = runTableTool({"create-sample", db.string(), "--records", std::to_string(count)});
    EXPECT_EQ(run.code, 0) << run.err;
    return db.string();
  }
  std::string File(const std::string& name, const std::string& text) {
    const fs::path p = dir_.path() / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  std::string Path(const std::string& name) { return (dir_.path() / name).string(); }
  std::string Dump(const std::string& db, const std::string& table) {
    return runTableTool({"dump", db, table}).out;
  }
};

TEST_P(MaintenanceCommandsTest, SchemaMakesAnIdenticalEmptyTable) {
  const std::string db = Sample(10);
  runTableTool({"add-index", db, "Sales", "ByCity", "City;Price", "--unique", "--descending", "Price"});
  const ToolRun schema = runTableTool({"info", db, "Sales", "--schema"});
  ASSERT_EQ(schema.code, 0) << schema.err;
  EXPECT_THAT(schema.out,
              testing::HasSubstr("{\"name\": \"ByCity\", \"fields\": \"City;Price\", \"options\": "
                                 "[\"unique\"], \"descendingFields\": [\"Price\"]"));
  const std::string file = File("schema.json", schema.out);
  ToolRun run = runTableTool({"create-table", db, "Empty", "--schema", file});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(runTableTool({"info", db, "Empty", "--schema"}).out, schema.out);
  EXPECT_EQ(Dump(db, "Empty"), "");
  // Not over an existing table; a bad schema is named with its line.
  run = runTableTool({"create-table", db, "Empty", "--schema", file});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "bidlark-db: table \"Empty\" already exists in \"" + db + "\"\n");
  run = runTableTool({"create-table", db, "Bad", "--schema",
                      File("bad.json", "{\n\"fields\": [{\"name\": \"A\", \"type\": \"Str\"}]\n}")});
  EXPECT_EQ(run.code, 1);
  EXPECT_THAT(run.err, testing::HasSubstr("field \"A\": unknown type \"Str\""));
  run = runTableTool({"create-table", db, "Bad", "--schema", File("broken.json", "{\n\"fields\": [\n")});
  EXPECT_THAT(run.err, testing::HasSubstr("broken.json: line 3: a value expected"));
}

TEST_P(MaintenanceCommandsTest, ExportThenImportRoundTrips) {
  const std::string db = Sample(60);
  for (const std::string ext : {".csv", ".jsonl"}) {
    const std::string file = Path("sales" + ext);
    ToolRun run = runTableTool({"export", db, "Sales", file});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "exported 60 records of \"Sales\" to \"" + file + "\"\n");
    // Into a new table with the same schema: the same records, IDs too.
    runTableTool({"create-table", db, "Back", "--schema",
                  File("schema.json", runTableTool({"info", db, "Sales", "--schema"}).out)});
    run = runTableTool({"import", db, "Back", file});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(Dump(db, "Back"), Dump(db, "Sales"));
    // Into a table made from the file: the values export the same way.
    run = runTableTool({"import", db, "Guessed", file});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(readText(file), [&] {
      runTableTool({"export", db, "Guessed", Path("again" + ext)});
      return readText(Path("again" + ext));
    }());
    runTableTool({"drop", db, "Back"});
    runTableTool({"drop", db, "Guessed"});
  }
}

TEST_P(MaintenanceCommandsTest, ImportReportsBadLinesAndKeepsTheRest) {
  const std::string db = Sample(3);
  const std::string before = Dump(db, "Sales");
  const std::string file = File("new.csv",
                                "BuyersName,Price,Date,Nothing\n"
                                "Ann,1.5,2024-01-02,x\n"
                                "Bob,1,5,2024-01-02,x\n"
                                "Cy,abc,2024-01-02,x\n"
                                "Dee,2,2024-13-01,x\n"
                                "Eve,3,2024-01-03,x\n"
                                "A name much longer than thirty-five letters,1,2024-01-03,x\n"
                                "\"Fay,3,2024-01-03,x\n");
  const ToolRun run = runTableTool({"import", db, "Sales", file});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "imported into \"Sales\": 2 records read, table now holds 5 (was 3)\n");
  EXPECT_EQ(run.err, file + ": line 1: \"Nothing\" is not a field; the column is left out\n" + file +
                         ": line 3: 5 values for 4 columns\n" + file +
                         ": line 4: field Price: \"abc\" is not a number\n" + file +
                         ": line 5: field Date: \"2024-13-01\" is not a date (YYYY-MM-DD)\n" + file +
                         ": line 7: field BuyersName: the value is longer than 35 characters\n" + file +
                         ": line 8: the quoted value is not closed\n"
                         "bidlark-db: 6 line(s) of \"" +
                         file + "\" could not be read; the rest was imported\n");
  EXPECT_THAT(Dump(db, "Sales"), testing::StartsWith(before));
}

TEST_P(MaintenanceCommandsTest, ExportTakesOnlyWhatTheFilterSelects) {
  const std::string db = Sample(4);
  ASSERT_EQ(runTableTool({"update", db, "Sales", "--key", "ID=2", "--set", "City=O'Brien Falls"}).code, 0);
  ASSERT_EQ(runTableTool({"update", db, "Sales", "--key", "ID=4", "--set", "City=o'brien falls"}).code, 0);
  EXPECT_EQ(
      runTableTool({"export", db, "Sales", "-", "--fields", "ID,City", "--filter", "City = 'O''Brien'"}).out,
      "ID,City\r\n2,O'Brien Falls\r\n");
  EXPECT_EQ(runTableTool({"export", db, "Sales", "-", "--fields", "ID,City", "--filter", "City = 'O''Brien'",
                          "--filter-options", "case-insensitive", "--sort", "City"})
                .out,
            "ID,City\r\n4,o'brien falls\r\n2,O'Brien Falls\r\n");  // the collation puts lower case first
  EXPECT_EQ(runTableTool({"export", db, "Sales", "-", "--filter", "ID > 9"}).out.find("\r\n"),
            runTableTool({"export", db, "Sales", "-", "--filter", "ID > 9"}).out.size() - 2)
      << "a filter that selects nothing exports the header alone";
  const ToolRun refused = runTableTool({"export", db, "Sales", "-", "--filter", "City = ("});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Number expected, but \"(\"  found\n");
}

TEST_P(MaintenanceCommandsTest, ImportModesAndAUniqueIndex) {
  const std::string db = Sample(4);
  ASSERT_EQ(runTableTool({"add-index", db, "Sales", "ByItem", "ItemNumber", "--unique"}).code, 0);
  const std::string changes = File("changes.csv",
                                   "ID,ItemNumber,BuyersName\n"
                                   "2,X2,Changed\n"
                                   "9,X9,New\n");
  ToolRun run = runTableTool({"import", db, "Sales", changes, "--mode", "update"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "imported into \"Sales\": 2 records read, table now holds 4 (was 4)\n");
  EXPECT_THAT(runTableTool({"export", db, "Sales", "-", "--fields", "ID,BuyersName"}).out,
              testing::HasSubstr("\r\n2,Changed\r\n"));
  run = runTableTool({"import", db, "Sales", changes, "--mode", "append-update"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_THAT(runTableTool({"export", db, "Sales", "-", "--fields", "ID,ItemNumber"}).out,
              testing::HasSubstr("\r\n9,X9\r\n"));
  // An append that repeats a unique key is refused for that record only.
  run = runTableTool({"import", db, "Sales", File("dup.csv", "ItemNumber\nX2\nX3\n")});
  EXPECT_EQ(run.code, 1);
  EXPECT_THAT(run.err,
              testing::HasSubstr("Adding records error, record number = 1 TDareDataSet.InternalPost - key "
                                 "violation.\nTable name = \"Sales\".\nUnique index name = \"ByItem\"."));
  EXPECT_THAT(run.out, testing::HasSubstr("table now holds 6 (was 5)"));
  run = runTableTool({"import", db, "Sales", changes, "--mode", "replace"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(runTableTool({"export", db, "Sales", "-", "--fields", "ID,ItemNumber"}).out,
            "ID,ItemNumber\r\n2,X2\r\n9,X9\r\n");
  EXPECT_EQ(runTableTool({"import", db, "Sales", changes, "--mode", "sideways"}).err,
            "bidlark-db: --mode is append, update, append-update or replace, not \"sideways\"\n");
}

TEST_P(MaintenanceCommandsTest, RestructureRepairAndTableOperations) {
  const std::string db = Sample(30);
  const std::string dumped = Dump(db, "Sales");
  const std::string pw = secretFile(dir_.path(), "pw", "secret");
  ToolRun run = runTableTool({"restructure", db, "Sales", "--encrypt"});
  EXPECT_EQ(run.code, 1);
  EXPECT_THAT(run.err, testing::HasSubstr("--encrypt needs the table password to set"));
  run = runTableTool({"restructure", db, "Sales", "--encrypt", "--table-password-file", pw,
                      "--blob-compression", "max", "--blob-block-size", "128"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_THAT(runTableTool({"info", db, "Sales", "--schema", "--table-password-file", pw}).out,
              testing::HasSubstr("\"encrypted\": true"));
  EXPECT_EQ(runTableTool({"dump", db, "Sales"}).code, 1);
  EXPECT_EQ(runTableTool({"dump", db, "Sales", "--table-password-file", pw}).out, dumped);
  run = runTableTool({"repair-table", db, "Sales", "--table-password-file", pw});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "repaired table \"Sales\"\n");
  ASSERT_EQ(runTableTool({"restructure", db, "Sales", "--decrypt", "--table-password-file", pw}).code, 0);
  EXPECT_EQ(Dump(db, "Sales"), dumped);
  EXPECT_EQ(runTableTool({"tables", db}).out, "Sales\n");

  ASSERT_EQ(runTableTool({"copy", db, "Sales", "Spare"}).code, 0);
  ASSERT_EQ(runTableTool({"rename", db, "Spare", "Kept"}).code, 0);
  EXPECT_EQ(runTableTool({"rename", db, "Kept", "Sales"}).err,
            "bidlark-db: table \"Sales\" already exists\n");
  EXPECT_EQ(Dump(db, "Kept"), dumped);
  ASSERT_EQ(runTableTool({"empty", db, "Kept"}).code, 0);
  EXPECT_EQ(Dump(db, "Kept"), "");
  ASSERT_EQ(runTableTool({"drop", db, "Kept"}).code, 0);
  EXPECT_EQ(runTableTool({"drop", db, "Kept"}).err,
            "bidlark-db: table \"Kept\" does not exist in \"" + db + "\"\n");
  const std::string other = Path("other.edb");
  ASSERT_EQ(runTableTool({"copy", db, "Sales", "Moved", "--to", other}).code, 0);
  EXPECT_EQ(Dump(other, "Moved"), dumped);
}

TEST_P(MaintenanceCommandsTest, IndexesAndEditsByKey) {
  const std::string db = Sample(20);
  ToolRun run =
      runTableTool({"update", db, "Sales", "--key", "ID=5", "--set", "City=Paris", "--set", "Price=9.5"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "updated 1 record\n");
  EXPECT_THAT(runTableTool({"export", db, "Sales", "-", "--fields", "ID,City,Price"}).out,
              testing::HasSubstr("\r\n5,Paris,9.5\r\n"));
  run = runTableTool({"update", db, "Sales", "--key", "State=NY", "--set", "City=X"});
  if (run.code != 0) {
    EXPECT_THAT(run.err, testing::HasSubstr("records match the key: add --all"));
  }
  run = runTableTool({"delete", db, "Sales", "--key", "City=Paris"});
  ASSERT_EQ(run.code, 0) << run.err;
  run = runTableTool({"delete", db, "Sales", "--key", "City=Paris"});
  EXPECT_EQ(run.code, 3);
  EXPECT_EQ(run.err, "bidlark-db: no record matches the key\n");
  // A change that breaks a unique index is refused; the record stays.
  ASSERT_EQ(runTableTool({"add-index", db, "Sales", "ByItem", "ItemNumber", "--unique"}).code, 0);
  const std::string before = Dump(db, "Sales");
  const std::string item2 = [&] {
    const std::string csv = runTableTool({"export", db, "Sales", "-", "--fields", "ID,ItemNumber"}).out;
    const auto at = csv.find("\r\n2,");
    return csv.substr(at + 4, csv.find("\r\n", at + 2) - at - 4);
  }();
  run = runTableTool({"update", db, "Sales", "--key", "ID=3", "--set", "ItemNumber=" + item2});
  EXPECT_EQ(run.code, 1);
  EXPECT_THAT(run.err, testing::HasSubstr("key violation"));
  EXPECT_EQ(Dump(db, "Sales"), before);
  EXPECT_EQ(runTableTool({"drop-index", db, "Sales", "@ID"}).err,
            "bidlark-db: the automatic index \"@ID\" cannot be dropped\n");
  ASSERT_EQ(runTableTool({"drop-index", db, "Sales", "ByItem"}).code, 0);
  EXPECT_EQ(runTableTool({"drop-index", db, "Sales", "ByItem"}).err,
            "bidlark-db: table \"Sales\" has no index \"ByItem\"\n");
}

TEST_P(MaintenanceCommandsTest, HelpNamesEveryOption) {
  const ToolRun run = runTableTool({"import", "--help"});
  EXPECT_EQ(run.code, 0);
  for (const char* option : {"--format", "--mode", "--schema", "--password-file", "--table-password-file",
                             "BIDLARK_PASSWORD", "BIDLARK_TABLE_PASSWORD"}) {
    EXPECT_THAT(run.out, testing::HasSubstr(option));
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, MaintenanceCommandsTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& row) {
                           return row.param ? "Folder" : "Container";
                         });

}  // namespace
}  // namespace bidlark::tools::test

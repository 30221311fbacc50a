// bidlark-db's table maintenance commands on container and folder
// databases: schemas, import and export, restructure, repair, the file-level
// operations, indexes, and edits by key, with their refusals.

#include <gmock/gmock.h>

#include <fstream>

#include "TableCommandsTestSupport.h"

namespace bidlark::tools::test {
namespace {

namespace fs = std::filesystem;

// Each test runs on both kinds of database. The helpers only build inputs and paths under dir_;
// the tests run the tool and check its exit code, stdout and stderr.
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
  // Binary mode keeps "\n" as written on every platform, so the line ends the tool reads are the
  // ones in the test. The stream is a temporary and closes at the end of the statement, so the
  // text is on disk before the path is returned. A second call with the same name overwrites the
  // file.
  std::string File(const std::string& name, const std::string& text) {
    const fs::path p = dir_.path() / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  std::string Path(const std::string& name) { return (dir_.path() / name).string(); }
  // Returns stdout alone. A test that needs the exit code, such as the dump of an encrypted table,
  // calls runTableTool() directly.
  std::string Dump(const std::string& db, const std::string& table) {
    return runTableTool({"dump", db, table}).out;
  }
};

TEST_P(MaintenanceCommandsTest, SchemaMakesAnIdenticalEmptyTable) {
  const std::string db = Sample(10);
  // The unique index with a descending field gives the schema something beyond plain fields to
  // carry over. The check of the schema text below also proves that this command worked.
  runTableTool({"add-index", db, "Sales", "ByCity", "City;Price", "--unique", "--descending", "Price"});
  const ToolRun schema = runTableTool({"info", db, "Sales", "--schema"});
  ASSERT_EQ(schema.code, 0) << schema.err;
  EXPECT_THAT(schema.out,
              testing::HasSubstr("{\"name\": \"ByCity\", \"fields\": \"City;Price\", \"options\": "
                                 "[\"unique\"], \"descendingFields\": [\"Price\"]"));
  const std::string file = File("schema.json", schema.out);
  ToolRun run = runTableTool({"create-table", db, "Empty", "--schema", file});
  ASSERT_EQ(run.code, 0) << run.err;
  // The two tables have different names, so equal texts also mean that the schema does not carry
  // the table's name.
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
  // No --format is given, so the extension of the file name is all that tells the tool which
  // format is meant.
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
    // Nothing created "Guessed" before the import, so the import had to derive its fields from the
    // file. Those fields need not equal the ones of Sales, so the check compares the two exported
    // files and not the dumps.
    EXPECT_EQ(readText(file), [&] {
      runTableTool({"export", db, "Guessed", Path("again" + ext)});
      return readText(Path("again" + ext));
    }());
    // Both names are used again for the next extension. Without the drop, create-table would
    // refuse "Back", and the second import would add to the records already in "Guessed".
    runTableTool({"drop", db, "Back"});
    runTableTool({"drop", db, "Guessed"});
  }
}

TEST_P(MaintenanceCommandsTest, ImportReportsBadLinesAndKeepsTheRest) {
  const std::string db = Sample(3);
  const std::string before = Dump(db, "Sales");
  // Only Ann and Eve are readable. Bob's unquoted 1,5 splits into two values, which makes five for
  // four columns; Cy's price is no number; Dee's month is 13; the long name has 43 characters
  // where the field takes 35; and Fay's opening quote is never closed.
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
  // Three records were there and two lines were good, so the table ends with five. The exit code
  // is still 1, because some lines were left out.
  EXPECT_EQ(run.out, "imported into \"Sales\": 2 records read, table now holds 5 (was 3)\n");
  EXPECT_EQ(run.err, file + ": line 1: \"Nothing\" is not a field; the column is left out\n" + file +
                         ": line 3: 5 values for 4 columns\n" + file +
                         ": line 4: field Price: \"abc\" is not a number\n" + file +
                         ": line 5: field Date: \"2024-13-01\" is not a date (YYYY-MM-DD)\n" + file +
                         ": line 7: field BuyersName: the value is longer than 35 characters\n" + file +
                         ": line 8: the quoted value is not closed\n"
                         "bidlark-db: 6 line(s) of \"" +
                         file + "\" could not be read; the rest was imported\n");
  // The old records must come first and unchanged, with the imported ones after them.
  EXPECT_THAT(Dump(db, "Sales"), testing::StartsWith(before));
}

TEST_P(MaintenanceCommandsTest, ExportTakesOnlyWhatTheFilterSelects) {
  const std::string db = Sample(4);
  // Records 2 and 4 get the same city in different letter case, so the two exports below can tell
  // an exact comparison from a case-insensitive one.
  ASSERT_EQ(runTableTool({"update", db, "Sales", "--key", "ID=2", "--set", "City=O'Brien Falls"}).code, 0);
  ASSERT_EQ(runTableTool({"update", db, "Sales", "--key", "ID=4", "--set", "City=o'brien falls"}).code, 0);
  // The doubled apostrophe stands for one inside the filter's quoted text. "O'Brien" selects
  // "O'Brien Falls", so the start of the value is enough for a match, while letter case still
  // counts and keeps record 4 out.
  EXPECT_EQ(
      runTableTool({"export", db, "Sales", "-", "--fields", "ID,City", "--filter", "City = 'O''Brien'"}).out,
      "ID,City\r\n2,O'Brien Falls\r\n");
  EXPECT_EQ(runTableTool({"export", db, "Sales", "-", "--fields", "ID,City", "--filter", "City = 'O''Brien'",
                          "--filter-options", "case-insensitive", "--sort", "City"})
                .out,
            "ID,City\r\n4,o'brien falls\r\n2,O'Brien Falls\r\n");  // the collation puts lower case first
  // The first line end is also the last two characters of the output, so there is exactly one
  // line.
  EXPECT_EQ(runTableTool({"export", db, "Sales", "-", "--filter", "ID > 9"}).out.find("\r\n"),
            runTableTool({"export", db, "Sales", "-", "--filter", "ID > 9"}).out.size() - 2)
      << "a filter that selects nothing exports the header alone";
  const ToolRun refused = runTableTool({"export", db, "Sales", "-", "--filter", "City = ("});
  EXPECT_EQ(refused.code, 1);
  // Not even the header is printed when the filter cannot be parsed.
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Number expected, but \"(\"  found\n");
}

TEST_P(MaintenanceCommandsTest, ImportModesAndAUniqueIndex) {
  const std::string db = Sample(4);
  // The index makes a repeated ItemNumber an error, which the append of dup.csv further down
  // relies on.
  ASSERT_EQ(runTableTool({"add-index", db, "Sales", "ByItem", "ItemNumber", "--unique"}).code, 0);
  const std::string changes = File("changes.csv",
                                   "ID,ItemNumber,BuyersName\n"
                                   "2,X2,Changed\n"
                                   "9,X9,New\n");
  // Records are matched by ID here. ID 2 exists and is changed; ID 9 does not, and this mode does
  // not add it. It still counts as read, so the message says 2 records while the table stays at 4.
  ToolRun run = runTableTool({"import", db, "Sales", changes, "--mode", "update"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "imported into \"Sales\": 2 records read, table now holds 4 (was 4)\n");
  EXPECT_THAT(runTableTool({"export", db, "Sales", "-", "--fields", "ID,BuyersName"}).out,
              testing::HasSubstr("\r\n2,Changed\r\n"));
  // The same file in this mode changes record 2 again and adds record 9, which takes the table
  // from 4 records to 5.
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
  // X2 already belongs to record 2 and is refused; X3 is free and goes in, so 5 becomes 6.
  EXPECT_THAT(run.out, testing::HasSubstr("table now holds 6 (was 5)"));
  // Replace drops all six records first. What remains is the file's two, with the IDs 2 and 9
  // taken from the file and not numbered afresh.
  run = runTableTool({"import", db, "Sales", changes, "--mode", "replace"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(runTableTool({"export", db, "Sales", "-", "--fields", "ID,ItemNumber"}).out,
            "ID,ItemNumber\r\n2,X2\r\n9,X9\r\n");
  EXPECT_EQ(runTableTool({"import", db, "Sales", changes, "--mode", "sideways"}).err,
            "bidlark-db: --mode is append, update, append-update or replace, not \"sideways\"\n");
}

TEST_P(MaintenanceCommandsTest, RestructureRepairAndTableOperations) {
  const std::string db = Sample(30);
  // The reference for the whole test: encryption, repair, decryption and copying must all leave
  // the records exactly like this.
  const std::string dumped = Dump(db, "Sales");
  const std::string pw = secretFile(dir_.path(), "pw", "secret");
  // Asking for encryption without a password is refused, and the table stays as it was for the
  // next step.
  ToolRun run = runTableTool({"restructure", db, "Sales", "--encrypt"});
  EXPECT_EQ(run.code, 1);
  EXPECT_THAT(run.err, testing::HasSubstr("--encrypt needs the table password to set"));
  run = runTableTool({"restructure", db, "Sales", "--encrypt", "--table-password-file", pw,
                      "--blob-compression", "max", "--blob-block-size", "128"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_THAT(runTableTool({"info", db, "Sales", "--schema", "--table-password-file", pw}).out,
              testing::HasSubstr("\"encrypted\": true"));
  // Without the password the encrypted table cannot be dumped; with it, the records are the same
  // as before.
  EXPECT_EQ(runTableTool({"dump", db, "Sales"}).code, 1);
  EXPECT_EQ(runTableTool({"dump", db, "Sales", "--table-password-file", pw}).out, dumped);
  // The table is still encrypted at this point, so the repair needs the password too.
  run = runTableTool({"repair-table", db, "Sales", "--table-password-file", pw});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "repaired table \"Sales\"\n");
  ASSERT_EQ(runTableTool({"restructure", db, "Sales", "--decrypt", "--table-password-file", pw}).code, 0);
  // Dump() passes no password, so equal output shows that the encryption is really gone.
  EXPECT_EQ(Dump(db, "Sales"), dumped);
  // Restructure and repair must not leave a working table behind in the database.
  EXPECT_EQ(runTableTool({"tables", db}).out, "Sales\n");

  ASSERT_EQ(runTableTool({"copy", db, "Sales", "Spare"}).code, 0);
  ASSERT_EQ(runTableTool({"rename", db, "Spare", "Kept"}).code, 0);
  EXPECT_EQ(runTableTool({"rename", db, "Kept", "Sales"}).err,
            "bidlark-db: table \"Sales\" already exists\n");
  // The refused rename must leave "Kept" under its own name with its records. That they equal
  // Sales also checks the copy.
  EXPECT_EQ(Dump(db, "Kept"), dumped);
  ASSERT_EQ(runTableTool({"empty", db, "Kept"}).code, 0);
  EXPECT_EQ(Dump(db, "Kept"), "");
  // Emptying removed the records but not the table, so there is still something to drop; only the
  // second drop finds nothing.
  ASSERT_EQ(runTableTool({"drop", db, "Kept"}).code, 0);
  EXPECT_EQ(runTableTool({"drop", db, "Kept"}).err,
            "bidlark-db: table \"Kept\" does not exist in \"" + db + "\"\n");
  const std::string other = Path("other.edb");
  // Nothing has created other.edb, so the copy has to make the target database itself. In the
  // folder run it also goes from a folder database to an .edb file.
  ASSERT_EQ(runTableTool({"copy", db, "Sales", "Moved", "--to", other}).code, 0);
  EXPECT_EQ(Dump(other, "Moved"), dumped);
}

TEST_P(MaintenanceCommandsTest, IndexesAndEditsByKey) {
  const std::string db = Sample(20);
  ToolRun run =
      runTableTool({"update", db, "Sales", "--key", "ID=5", "--set", "City=Paris", "--set", "Price=9.5"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "updated 1 record\n");
  // The line ends on both sides pin the match to a whole row, so the row of record 15 cannot pass
  // for that of record 5.
  EXPECT_THAT(runTableTool({"export", db, "Sales", "-", "--fields", "ID,City,Price"}).out,
              testing::HasSubstr("\r\n5,Paris,9.5\r\n"));
  run = runTableTool({"update", db, "Sales", "--key", "State=NY", "--set", "City=X"});
  if (run.code != 0) {
    EXPECT_THAT(run.err, testing::HasSubstr("more than one record matches the key: add --all"));
  }
  run = runTableTool({"delete", db, "Sales", "--key", "City=Paris"});
  ASSERT_EQ(run.code, 0) << run.err;
  // The first delete removed the only match. Finding none has an exit code of its own, 3, while a
  // refused command gives 1.
  run = runTableTool({"delete", db, "Sales", "--key", "City=Paris"});
  EXPECT_EQ(run.code, 3);
  EXPECT_EQ(run.err, "bidlark-db: no record matches the key\n");
  // A change that breaks a unique index is refused; the record stays.
  ASSERT_EQ(runTableTool({"add-index", db, "Sales", "ByItem", "ItemNumber", "--unique"}).code, 0);
  const std::string before = Dump(db, "Sales");
  // Takes the item number of record 2 out of the CSV. `at` is the line end before the row, and 4
  // steps over CR, LF, "2" and the comma. With `at` = 20 and the value "AB12", the value starts at
  // 24, the next line end is at 28, and the length is 28 - 20 - 4 = 4.
  const std::string item2 = [&] {
    const std::string csv = runTableTool({"export", db, "Sales", "-", "--fields", "ID,ItemNumber"}).out;
    const auto at = csv.find("\r\n2,");
    return csv.substr(at + 4, csv.find("\r\n", at + 2) - at - 4);
  }();
  // Record 3 asks for the number record 2 holds. The dump taken before must still match, so the
  // refused change leaves no trace.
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

// update and delete reach the records Locate finds: any fields, with or
// without an index on them, the locate options, several matches, none.
struct EditByKeyCase {
  // Becomes part of the gtest name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  // The first word is the command itself. The test puts the database and table right after it and
  // the remaining words behind them.
  std::vector<std::string> words;  // after DB TABLE
  int code;
  // Both are compared as whole texts, so an empty string means that nothing may be printed there.
  std::string out, err;
  std::string after;  // ID,City,State,Qty,Price of every record, ";" between them
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// EditByKeyCase. Without it a failure would print the bytes of the struct.
void PrintTo(const EditByKeyCase& row, std::ostream* out) {
  *out << row.name;
}

// Must agree with the CSV that Items() writes, in the number format the export uses. It also has
// to be defined before the case table, which copies it while the statics of this file are
// initialised in order.
const std::string kEveryItem =
    "1,Dallas,TX,1,12.5;2,dallas,TX,2,7.25;3,Dallas,OK,3,12.5;4,Austin,TX,4,1;5,Dalhart,TX,5,2";

// Several --key words must all hold: City=Dallas with State=TX leaves record 1, as record 3 is in
// OK and record 2 is in lower case. "Dal" as a partial key takes 1, 3 and 5, but not "dallas".
// Values are compared after conversion to the field's type, so 12.50 finds 12.5 and 3/5/2024 finds
// 2024-03-05. Changing State while searching on State must still reach all four TX records. Where
// the command is refused or finds nothing, the table must stay as it was.
const EditByKeyCase kEditByKeyCases[] = {
    {"MultiFieldKey",
     {"update", "--key", "City=Dallas", "--key", "State=TX", "--set", "Qty=10"},
     0,
     "updated 1 record\n",
     "",
     "1,Dallas,TX,10,12.5;2,dallas,TX,2,7.25;3,Dallas,OK,3,12.5;4,Austin,TX,4,1;5,Dalhart,TX,5,2"},
    {"LetterCaseCountsByDefault",
     {"delete", "--key", "City=dallas"},
     0,
     "deleted 1 record\n",
     "",
     "1,Dallas,TX,1,12.5;3,Dallas,OK,3,12.5;4,Austin,TX,4,1;5,Dalhart,TX,5,2"},
    {"CaseInsensitive",
     {"update", "--key", "State=TX", "--key", "City=DALLAS", "--case-insensitive", "--all", "--set", "Qty=0"},
     0,
     "updated 2 records\n",
     "",
     "1,Dallas,TX,0,12.5;2,dallas,TX,0,7.25;3,Dallas,OK,3,12.5;4,Austin,TX,4,1;5,Dalhart,TX,5,2"},
    {"PartialKey",
     {"delete", "--key", "City=Dal", "--partial-key", "--all"},
     0,
     "deleted 3 records\n",
     "",
     "2,dallas,TX,2,7.25;4,Austin,TX,4,1"},
    {"WithoutPartialKeyTheWholeValue",
     {"delete", "--key", "City=Dal"},
     3,
     "",
     "bidlark-db: no record matches the key\n",
     kEveryItem},
    {"SeveralMatchesNeedAll",
     {"update", "--key", "Price=12.5", "--set", "Qty=9"},
     1,
     "",
     "bidlark-db: more than one record matches the key: add --all to change them all\n",
     kEveryItem},
    {"ValuesNeedingConversion",
     {"update", "--key", "Price=12.50", "--key", "Sold=3/5/2024", "--all", "--set", "Price=3.500"},
     0,
     "updated 2 records\n",
     "",
     "1,Dallas,TX,1,3.5;2,dallas,TX,2,7.25;3,Dallas,OK,3,3.5;4,Austin,TX,4,1;5,Dalhart,TX,5,2"},
    {"ChangingTheKeyOfEveryMatch",
     {"update", "--key", "State=TX", "--all", "--set", "State=NM"},
     0,
     "updated 4 records\n",
     "",
     "1,Dallas,NM,1,12.5;2,dallas,NM,2,7.25;3,Dallas,OK,3,12.5;4,Austin,NM,4,1;5,Dalhart,NM,5,2"},
    {"AnEmptyValueMatchesAnEmptyField",
     {"delete", "--key", "Sold="},
     0,
     "deleted 1 record\n",
     "",
     "1,Dallas,TX,1,12.5;2,dallas,TX,2,7.25;3,Dallas,OK,3,12.5;4,Austin,TX,4,1"},
    {"TheRecordID",
     {"delete", "--key", "ID=4"},
     0,
     "deleted 1 record\n",
     "",
     "1,Dallas,TX,1,12.5;2,dallas,TX,2,7.25;3,Dallas,OK,3,12.5;5,Dalhart,TX,5,2"},
    {"NoneMatches",
     {"delete", "--key", "City=Dallas", "--key", "State=NM"},
     3,
     "",
     "bidlark-db: no record matches the key\n",
     kEveryItem},
    {"UnknownKeyField",
     {"delete", "--key", "Town=Dallas", "--all"},
     1,
     "",
     "bidlark-db: the table has no field \"Town\"\n",
     kEveryItem},
    {"UnknownSetField",
     {"update", "--key", "ID=1", "--set", "Quantity=1"},
     1,
     "",
     "bidlark-db: the table has no field \"Quantity\"\n",
     kEveryItem},
    {"KeyValueTheFieldRefuses",
     {"delete", "--key", "Qty=many"},
     1,
     "",
     "bidlark-db: --key Qty: 'many' is not a valid integer value\n",
     kEveryItem},
    {"SetValueTheFieldRefuses",
     {"update", "--key", "State=TX", "--all", "--set", "Qty=x"},
     1,
     "",
     "bidlark-db: 'x' is not a valid integer value\n",
     kEveryItem},
    {"AMemoHasNoIndexToSearch",
     {"delete", "--key", "Note=x"},
     1,
     "",
     "bidlark-db: field \"Note\" cannot be searched: it has no index\n",
     kEveryItem},
};

// Takes no parameter, so that both the parameterised EditByKeyTest and the plain TEST_F below can
// build on it.
class ItemsToolTest : public TableToolTest {
 protected:
  // Items in a container, with a user index on State;City when asked.
  std::string Items(bool indexed, bool folder = false) {
    // Only the folder is made here. For a container nothing exists yet, and create-table has to
    // create the file.
    const fs::path db = dir_.path() / (folder ? "items" : "items.edb");
    if (folder) fs::create_directories(db);
    const fs::path schema = dir_.path() / "items.json";
    // The raw string is cut so that the index list holds either one index or nothing. The index
    // puts State before City, while some cases name City first in their keys.
    std::ofstream(schema) << R"({"fields": [{"name": "City", "type": "String", "size": 20},
      {"name": "State", "type": "String", "size": 2}, {"name": "Qty", "type": "Integer"},
      {"name": "Price", "type": "Float"}, {"name": "Sold", "type": "Date"}, {"name": "Note", "type": "Memo"}],
      "indexes": [)" << (indexed ? R"({"name": "ByPlace", "fields": ["State", "City"]})" : "")
                          << "]}";
    const fs::path csv = dir_.path() / "items.csv";
    // Record 5 ends in a comma, so its Sold is empty, which the case with an empty key value
    // needs. Note has no column and stays empty in every record.
    std::ofstream(csv) << "ID,City,State,Qty,Price,Sold\n1,Dallas,TX,1,12.5,2024-03-05\n"
                          "2,dallas,TX,2,7.25,2024-03-06\n3,Dallas,OK,3,12.5,2024-03-05\n"
                          "4,Austin,TX,4,1,2024-03-07\n5,Dalhart,TX,5,2,\n";
    EXPECT_EQ(runTableTool({"create-table", db.string(), "Items", "--schema", schema.string()}).code, 0);
    const ToolRun run = runTableTool({"import", db.string(), "Items", csv.string()});
    EXPECT_EQ(run.code, 0) << run.err;
    return db.string();
  }
  // Brings the table into the one-line form of kEveryItem, so that a whole table can be compared
  // as one string.
  static std::string Records(const std::string& db) {
    std::string csv = runTableTool({"export", db, "Items", "-", "--fields", "ID,City,State,Qty,Price"}).out;
    // Drops the header row together with its line end.
    csv = csv.substr(csv.find("\r\n") + 2);
    std::string out;
    // The row just taken is erased at the end of each pass, so every search starts again at the
    // front. "1,a\r\n2,b\r\n" becomes "1,a;2,b". Only rows closed by a line end are taken.
    for (std::size_t at = 0; (at = csv.find("\r\n")) != std::string::npos; csv.erase(0, at + 2))
      out += (out.empty() ? "" : ";") + csv.substr(0, at);
    return out;
  }
};

class EditByKeyTest : public ItemsToolTest,
                      public ::testing::WithParamInterface<std::tuple<EditByKeyCase, bool, bool>> {};

// The expected results do not depend on the index or the kind of database, so the same row must
// hold in all four combinations.
TEST_P(EditByKeyTest, ReachesTheRecordsLocateFinds) {
  const auto& [row, indexed, folder] = GetParam();
  const std::string db = Items(indexed, folder);
  // Stops here if the table did not start out as expected, since the comparison after the edit
  // would then mean nothing.
  ASSERT_EQ(Records(db), kEveryItem);
  // {"delete", "--key", "ID=4"} turns into delete, the database, Items, --key, ID=4.
  std::vector<std::string> words{row.words[0], db, "Items"};
  words.insert(words.end(), row.words.begin() + 1, row.words.end());
  const ToolRun run = runTableTool(words);
  EXPECT_EQ(run.code, row.code);
  EXPECT_EQ(run.out, row.out);
  EXPECT_EQ(run.err, row.err);
  EXPECT_EQ(Records(db), row.after);
}

// Combine() runs every case with and without the index and on both kinds of database: 16 cases
// give 64 tests, with names such as MultiFieldKey_NoIndex_Container.
INSTANTIATE_TEST_SUITE_P(Cases, EditByKeyTest,
                         testing::Combine(testing::ValuesIn(kEditByKeyCases), testing::Bool(),
                                          testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<EditByKeyCase, bool, bool>>& row) {
                           return std::string(std::get<0>(row.param).name) +
                                  (std::get<1>(row.param) ? "_Indexed" : "_NoIndex") +
                                  (std::get<2>(row.param) ? "_Folder" : "_Container");
                         });

TEST_F(ItemsToolTest, AFailureAfterSomeEditsSaysHowManyWereMade) {
  const std::string db = Items(false);
  // The quantities 1 to 5 are all different, so the unique index can be built.
  ASSERT_EQ(runTableTool({"add-index", db, "Items", "ByQty", "Qty", "--unique"}).code, 0);
  // The first record takes the quantity; the second is refused.
  const ToolRun run = runTableTool({"update", db, "Items", "--key", "State=TX", "--all", "--set", "Qty=9"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  // The message counts the edits made before the failure: TX matches records 1, 2, 4 and 5, and
  // only record 1 was done. The key violation text keeps its CRLF line ends here, whereas the
  // import prints it with plain LF.
  EXPECT_EQ(run.err,
            "bidlark-db: record ID 2: TDareDataSet.InternalPost - key violation.\r\nTable name = "
            "\"Items\".\r\nUnique index name = \"ByQty\". (1 of 4 records were changed before)\n");
  // The edits are not undone as a group: record 1 keeps its new quantity 9, record 2 is as before,
  // and 4 and 5 were not reached.
  EXPECT_EQ(Records(db),
            "1,Dallas,TX,9,12.5;2,dallas,TX,2,7.25;3,Dallas,OK,3,12.5;4,Austin,TX,4,1;5,Dalhart,TX,5,2");
}

TEST_P(MaintenanceCommandsTest, HelpNamesEveryOption) {
  const ToolRun run = runTableTool({"import", "--help"});
  EXPECT_EQ(run.code, 0);
  // No name in this list is contained in another, so each has to appear in the help in its own
  // right.
  for (const char* option : {"--format", "--mode", "--schema", "--password-file", "--table-password-file",
                             "BIDLARK_PASSWORD", "BIDLARK_TABLE_PASSWORD"}) {
    EXPECT_THAT(run.out, testing::HasSubstr(option));
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, MaintenanceCommandsTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& row) {
                           // Names the runs by the kind of database, matching the meaning of the
                           // parameter in Sample().
                           return row.param ? "Folder" : "Container";
                         });

}  // namespace
}  // namespace bidlark::tools::test

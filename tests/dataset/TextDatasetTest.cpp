// The CSV and JSON-lines dataset: reading RFC 4180 text and JSON lines into
// typed fields, the lines it leaves out and why, writing them back, and
// tables moved to a file and back through ExportTable, ImportTable and
// AddRecords.

#include <gmock/gmock.h>

#include <cstring>
#include <limits>

#include "DareDatasetTestSupport.h"
#include "dataset/TextDataset.h"
#include "dataset/framework/ValueText.h"
#include "engine/DataManager.h"

namespace bidlark::dataset::test {
namespace {

using framework::TDataSet;
using framework::TDataSource;

// The rows as text, with null shown as "<null>" so that it differs from an empty string. Values
// are fetched by field name, which puts FieldByName to the test along with the data. The cursor is
// left at the end of the dataset.
std::vector<std::vector<std::string>> rowsOf(TDataSet& ds) {
  std::vector<std::string> names;
  for (std::int32_t i = 0; i < ds.FieldCount(); ++i) names.push_back(ds.Fields()[i].FieldName());
  std::vector<std::vector<std::string>> rows;
  for (ds.First(); !ds.Eof(); ds.Next()) {
    std::vector<std::string> row;
    for (const std::string& n : names) {
      const framework::TField& f = ds.FieldByName(n);
      row.push_back(f.IsNull() ? "<null>" : f.AsString());
    }
    rows.push_back(row);
  }
  return rows;
}

void itemDefs(TaaTextDataset& ds) {
  // The size of 8 is what the test of bad lines relies on: "toolongname" has 11 characters and is
  // refused.
  ds.FieldDefs().Add("Name", engine::ftString, 8);
  ds.FieldDefs().Add("Qty", engine::ftInteger);
  ds.FieldDefs().Add("Price", engine::ftFloat);
  ds.FieldDefs().Add("Sold", engine::ftDate);
  ds.FieldDefs().Add("Paid", engine::ftBoolean);
  ds.FieldDefs().Add("Note", engine::ftMemo);
}

class TextDatasetTest : public EngineTest {};

TEST_F(TextDatasetTest, ReadsQuotedCsvIntoTypedFields) {
  TaaTextDataset ds;
  itemDefs(ds);
  // The input mixes CRLF and LF row ends, has a lower-case "name" in the header, and holds a
  // separator, doubled quotes and a line break inside quoted values. All of it must load without a
  // problem being listed.
  ds.OpenFromString(
      "name,Qty,Price,Sold,Paid,Note\r\n"
      "\"a, b\",3,1.5,2024-02-29,true,\"two\r\nlines\"\r\n"
      "\"say \"\"hi\"\"\",,-0.25,,false,\n"
      "caf\xC3\xA9,7,10,2023-01-31,1,plain\n");
  EXPECT_THAT(ds.Problems(), testing::IsEmpty());
  ASSERT_EQ(ds.RecordCount(), 3);
  ds.First();
  EXPECT_EQ(ds.FieldByName("Name").AsString(), "a, b");
  EXPECT_EQ(ds.FieldByName("Qty").AsInteger(), 3);
  EXPECT_EQ(ds.FieldByName("Price").AsFloat(), 1.5);
  std::int32_t y = 0, m = 0, d = 0;
  framework::DecodeDate(ds.FieldByName("Sold").AsDateTime(), y, m, d);
  // 29 February exists only because 2024 is a leap year, so a wrong calendar rule would show here.
  EXPECT_EQ(std::vector<std::int32_t>({y, m, d}), (std::vector<std::int32_t>{2024, 2, 29}));
  EXPECT_TRUE(ds.FieldByName("Paid").AsBoolean());
  EXPECT_EQ(ds.FieldByName("Note").AsString(), "two\r\nlines");
  ds.Next();
  EXPECT_EQ(ds.FieldByName("Name").AsString(), "say \"hi\"");
  // An empty value without quotes becomes null, whatever the field's type; the memo two lines
  // below is a null as well, not an empty text.
  EXPECT_TRUE(ds.FieldByName("Qty").IsNull());
  EXPECT_TRUE(ds.FieldByName("Sold").IsNull());
  EXPECT_TRUE(ds.FieldByName("Note").IsNull());
  ds.Next();
  EXPECT_EQ(ds.FieldByName("Name").AsString(), "caf\xE9");  // the 8-bit code page
  // Written back: the same text (CRLF rows, quoted where needed).
  EXPECT_EQ(ds.SaveToString(),
            "Name,Qty,Price,Sold,Paid,Note\r\n"
            "\"a, b\",3,1.5,2024-02-29,true,\"two\r\nlines\"\r\n"
            "\"say \"\"hi\"\"\",,-0.25,,false,\r\n"
            "caf\xC3\xA9,7,10,2023-01-31,true,plain\r\n");
}

TEST_F(TextDatasetTest, BadLinesAreListedWithTheirNumbersAndTheRestLoads) {
  TaaTextDataset ds;
  itemDefs(ds);
  ds.OpenFromString(
      "Name,Qty,Colour\n"
      "ok,1,red\n"
      "toolongname,2,x\n"
      "bad,two,x\n"
      "few,3\n"
      "\"mu\nli\",4,x\n"
      "\"open,5,x\n"
      "never,6,x\n");
  EXPECT_THAT(ds.Problems(), testing::ElementsAre("line 1: \"Colour\" is not a field; the column is left out",
                                                  "line 3: field Name: the value is longer than 8 characters",
                                                  "line 4: field Qty: \"two\" is not an integer",
                                                  "line 5: 2 values for 3 columns",
                                                  "line 8: the quoted value is not closed"));
  // An unknown column costs only that column, while a bad value or a wrong number of values costs
  // the whole line. Fields the header does not name are null.
  EXPECT_EQ(rowsOf(ds),
            (std::vector<std::vector<std::string>>{{"ok", "1", "<null>", "<null>", "<null>", "<null>"},
                                                   {"mu\nli", "4", "<null>", "<null>", "<null>", "<null>"}}));
}

TEST_F(TextDatasetTest, FieldsFromTheHeaderAsStringsOrGuessedTypes) {
  const std::string csv = "Id,Amount,Day,Flag,Text\n1,2.5,2020-01-02,true,abc\n20,3,2021-12-31,false,defgh\n";
  TaaTextDataset strings;
  strings.OpenFromString(csv);
  ASSERT_EQ(strings.FieldDefs().Count(), 5);
  // Without guessing each column is a string, as wide as its longest value: "defgh" makes Text 5
  // characters.
  EXPECT_EQ(strings.FieldDefs()[0].DataType, engine::ftString);
  EXPECT_EQ(strings.FieldDefs()[4].Size, 5);
  TaaTextDataset guessed;
  // Has to be set before the open, since that is when the header and the values are turned into
  // field definitions.
  guessed.GuessTypes = true;
  guessed.OpenFromString(csv);
  std::vector<int> types;
  for (const auto& def : guessed.FieldDefs().Items()) types.push_back(def.DataType);
  EXPECT_EQ(types, (std::vector<int>{engine::ftInteger, engine::ftFloat, engine::ftDate, engine::ftBoolean,
                                     engine::ftString}));
  // Amount holds 2.5 and 3. One fraction makes the column a float, and the whole number still
  // prints without decimals.
  EXPECT_EQ(rowsOf(guessed)[1][1], "3");
}

TEST_F(TextDatasetTest, JsonLinesReadAndWrite) {
  TaaTextDataset ds;
  // Chosen before the text is opened, because the format decides how it is parsed.
  ds.Format = tfJsonLines;
  itemDefs(ds);
  // The second line finds Qty through "qty" and leaves the other members out, which makes them
  // null. The empty last line is neither a record nor a problem.
  ds.OpenFromString(
      "{\"Name\":\"caf\\u00e9\",\"Qty\":2,\"Price\":0.1,\"Sold\":\"2022-03-04\",\"Paid\":false,\"Note\":"
      "\"a\\nb\"}\n"
      "{\"Name\":null,\"qty\":5}\n"
      "{\"Name\":\"x\",\"Other\":1}\n"
      "[1,2]\n"
      "\n");
  // Unlike an unknown CSV column, an unknown member costs the whole line: of the first three lines
  // only two become records.
  EXPECT_THAT(ds.Problems(), testing::ElementsAre("line 3: \"Other\" is not a field",
                                                  "line 4: a line must hold one JSON object"));
  ASSERT_EQ(ds.RecordCount(), 2);
  EXPECT_EQ(ds.SaveToString(),
            "{\"Name\":\"caf\xC3\xA9\",\"Qty\":2,\"Price\":0.1,\"Sold\":\"2022-03-04\",\"Paid\":false,"
            "\"Note\":\"a\\nb\"}\n"
            "{\"Name\":null,\"Qty\":5,\"Price\":null,\"Sold\":null,\"Paid\":null,\"Note\":null}\n");
}

TEST_F(TextDatasetTest, EditsAppendsAndDeletesInMemory) {
  TaaTextDataset ds;
  itemDefs(ds);
  // Starts an empty dataset from the definitions alone, with no text to read, so it must come
  // after itemDefs.
  ds.CreateFile();
  for (int i = 1; i <= 3; ++i) {
    ds.Append();
    ds.FieldByName("Name").SetAsString("n" + std::to_string(i));
    ds.FieldByName("Note").SetAsString("note " + std::to_string(i));
    ds.Post();
  }
  ds.First();
  ds.Next();
  ds.Delete();
  // After a delete the cursor stands on the record that followed: n2 is gone and n3 is current.
  EXPECT_EQ(ds.FieldByName("Name").AsString(), "n3");
  ds.Edit();
  ds.FieldByName("Qty").SetAsInteger(9);
  ds.FieldByName("Note").SetAsString("changed");
  // Cancel must take back both the plain field and the memo. The text saved at the end shows it:
  // Qty is the later 8, not 9, and the note is still "note 3".
  ds.Cancel();
  ds.Edit();
  ds.FieldByName("Qty").SetAsInteger(8);
  ds.Post();
  EXPECT_EQ(ds.SaveToString(), "Name,Qty,Price,Sold,Paid,Note\r\nn1,,,,,note 1\r\nn3,8,,,,note 3\r\n");
}

class TextTableTest : public DareDatasetTest {};

// The table's definitions for a text dataset reading what ExportTable wrote.
void copyDefs(TDareDataset& table, TaaTextDataset& text) {
  text.FieldDefs().Clear();
  // The ID name comes from the table's header through its data manager, so the table must be open.
  // The ID goes in first and the loop passes over it, which keeps it from being defined twice.
  const std::string id = table.DataManager()->GetTableHeader().IDFieldName;
  text.FieldDefs().Add(id, engine::ftAutoInc);
  for (const auto& def : table.FieldDefs().Items())
    if (def.Name != id) text.FieldDefs().Add(def.Name, def.DataType, def.Size, def.Required);
}

// The table written by ExportTable into a text dataset of the format, as
// the file's text.
std::string exportedText(TZureVuzoz& table, TaaTextFormat format) {
  TaaTextDataset file;
  file.Format = format;
  TDataSource link;
  link.SetDataSet(&file);
  std::string log;
  // ExportTable calls the lambda with the linked dataset so that it can be created. That dataset
  // is `file`, which makes the cast valid. The table may be closed or open; the tests below use
  // both.
  EXPECT_TRUE(table.ExportTable(&link, nullptr, false, log, [](TDataSet& t) {
    static_cast<TaaTextDataset&>(t).CreateFile();
  })) << log;
  return file.SaveToString();
}

// That text read with the definitions of `like` (open) and made a new
// table through ImportTable; false with a failure when anything was left out.
bool importText(TDareDataset& like, const std::string& text, TaaTextFormat format, TZureVuzoz& into) {
  TaaTextDataset reader;
  reader.Format = format;
  copyDefs(like, reader);
  reader.OpenFromString(text);
  // Checked before the import, so a line lost in reading is not taken for one lost in writing the
  // table.
  EXPECT_THAT(reader.Problems(), testing::IsEmpty());
  TDataSource readerLink;
  readerLink.SetDataSet(&reader);
  std::string log;
  const bool ok = into.ImportTable(&readerLink, nullptr, log);
  EXPECT_TRUE(ok) << log;
  // Callers assert on this result, so they do not go on to open a copy that was not made or lacks
  // records.
  return ok && reader.Problems().empty();
}

TEST_P(TextTableTest, ExportThenImportGivesTheSameRecords) {
  MakeSales(150);
  for (const TaaTextFormat format : {tfCsv, tfJsonLines}) {
    auto sales = NewDataset("Sales");
    // Exported while the table is still closed. It is opened afterwards because copyDefs and the
    // comparison need it open.
    const std::string text = exportedText(*sales, format);
    sales->Open();
    auto copy = NewDataset("Copy");
    ASSERT_TRUE(importText(*sales, text, format, *copy));
    copy->Open();
    EXPECT_EQ(copy->RecordCount(), 150);
    // The ID is among the compared columns, so the import has to keep the numbers and not hand out
    // new ones.
    EXPECT_EQ(rowsOf(*copy), rowsOf(*sales)) << (format == tfCsv ? "csv" : "jsonl");
    // The copy is closed and deleted so that the next format can create a table of the same name.
    copy->Close();
    copy->DeleteTable();
  }
}

// A value exactly as stored: the bytes of text and binary values, the bits
// of floating-point ones.
std::string exactValue(const framework::TField& f) {
  if (f.IsNull()) return "<null>";
  // Comparing bit patterns catches what a formatted number might hide: 0.1 + 0.2 and 0.3 differ
  // only in their last bits.
  auto bits = [](double v) {
    std::uint64_t u = 0;
    std::memcpy(&u, &v, sizeof u);
    return std::to_string(u);
  };
  switch (f.DataType()) {
    case engine::ftWideString: {
      const std::u16string w = static_cast<const framework::TWideStringField&>(f).AsWideString();
      // The raw UTF-16 units, two bytes each, so no conversion to the 8-bit code page can lose a
      // letter.
      return std::string(reinterpret_cast<const char*>(w.data()), w.size() * 2);
    }
    case engine::ftFloat:
    case engine::ftCurrency:
      return bits(f.AsFloat());
    case engine::ftDate:
    case engine::ftTime:
    case engine::ftDateTime:
      return bits(f.AsDateTime());
    case engine::ftBoolean:
      return f.AsBoolean() ? "true" : "false";
    case engine::ftSmallint:
    case engine::ftWord:
    case engine::ftInteger:
    case engine::ftAutoInc:
    case engine::ftLargeint:
      // Every integer type is read as 64 bits, wide enough for the largest of them.
      return std::to_string(f.AsLargeInt());
    // Strings, memos, BLOBs and byte fields end up here; their text is the stored bytes.
    default:
      return f.AsString();
  }
}

// Goes by field position and puts the name in front of each value, so a column that was renamed,
// moved or dropped fails the comparison too.
std::vector<std::vector<std::string>> exactRows(TDataSet& ds) {
  std::vector<std::vector<std::string>> rows;
  for (ds.First(); !ds.Eof(); ds.Next()) {
    std::vector<std::string> row;
    for (std::int32_t i = 0; i < ds.FieldCount(); ++i)
      row.push_back(ds.Fields()[i].FieldName() + "=" + exactValue(ds.Fields()[i]));
    rows.push_back(row);
  }
  return rows;
}

// Every stored type with the values that are easy to lose on the way
// through text: separators, quotes and line breaks, 8-bit and 16-bit
// letters, padding, the ends of every integer range, floating-point values
// that need all their digits, milliseconds, binary bytes, and nulls.
TEST_P(TextTableTest, ExportThenImportKeepsEveryValueExactly) {
  auto table = NewDataset("Kinds");
  table->FieldDefs().Add("ID", engine::ftAutoInc);
  table->FieldDefs().Add("Str", engine::ftString, 40);
  table->FieldDefs().Add("Wide", engine::ftWideString, 40);
  table->FieldDefs().Add("Small", engine::ftSmallint);
  table->FieldDefs().Add("Wrd", engine::ftWord);
  table->FieldDefs().Add("Int", engine::ftInteger);
  table->FieldDefs().Add("Large", engine::ftLargeint);
  table->FieldDefs().Add("Flt", engine::ftFloat);
  table->FieldDefs().Add("Cur", engine::ftCurrency);
  table->FieldDefs().Add("Bool", engine::ftBoolean);
  table->FieldDefs().Add("Day", engine::ftDate);
  table->FieldDefs().Add("Tm", engine::ftTime);
  table->FieldDefs().Add("Stamp", engine::ftDateTime);
  table->FieldDefs().Add("Note", engine::ftMemo);
  table->FieldDefs().Add("Bin", engine::ftBlob);
  table->FieldDefs().Add("Byt", engine::ftBytes, 4);
  // No indexes are defined: this test is about values only.
  table->CreateTable(std::vector<engine::TaaIndexDef>{});
  table->Open();
  auto f = [&](const char* name) -> framework::TField& { return table->FieldByName(name); };
  table->Append();  // every field null
  table->Post();
  table->Append();
  f("Str").SetAsString("  a, \"quoted\"\r\nline \xE9 ");
  // The capital omega and the u with diaeresis, together with a quote, a comma and a line break,
  // show that wide text needs both Unicode and quoting to survive.
  static_cast<framework::TWideStringField&>(f("Wide")).SetAsWideString(u"\u03A9mega \u00FC, \"x\"\n");
  f("Small").SetAsInteger(-32768);
  f("Wrd").SetAsInteger(65535);
  f("Int").SetAsInteger(std::numeric_limits<std::int32_t>::min());
  f("Large").SetAsLargeInt(std::numeric_limits<std::int64_t>::min());
  // The sum is 0.30000000000000004, which needs 17 significant digits; written with 15 it would
  // come back as 0.3.
  f("Flt").SetAsFloat(0.1 + 0.2);
  f("Cur").SetAsFloat(1234567.89);
  f("Bool").SetAsBoolean(true);
  f("Day").SetAsDateTime(framework::EncodeDate(1, 1, 1));
  f("Tm").SetAsDateTime(framework::EncodeTime(23, 59, 59, 999));
  f("Stamp").SetAsDateTime(framework::EncodeDate(2024, 2, 29) + framework::EncodeTime(12, 34, 56, 789));
  f("Note").SetAsString("line 1\r\nline 2, \"two\"\n\xE9");
  // The length is passed because the value starts with a zero byte; without it the string would
  // end there and be empty. The four bytes for Byt below are built the same way.
  f("Bin").SetAsString(std::string("\0\xFF\r\n,\"b", 7));
  f("Byt").SetAsString(std::string("\0\x01\xFE,", 4));
  table->Post();
  table->Append();
  f("Str").SetAsString("x");
  f("Small").SetAsInteger(32767);
  f("Wrd").SetAsInteger(0);
  f("Int").SetAsInteger(std::numeric_limits<std::int32_t>::max());
  // Far beyond 2^53, so a path that went through a double would change the last digits.
  f("Large").SetAsLargeInt(std::numeric_limits<std::int64_t>::max());
  f("Flt").SetAsFloat(-1.7976931348623157e308);
  f("Cur").SetAsFloat(-0.01);
  f("Bool").SetAsBoolean(false);
  f("Day").SetAsDateTime(framework::EncodeDate(9999, 12, 31));
  f("Tm").SetAsDateTime(framework::EncodeTime(0, 0, 0, 1));
  f("Stamp").SetAsDateTime(framework::EncodeDate(1899, 12, 30) + framework::EncodeTime(0, 0, 0, 5));
  f("Flt").SetAsFloat(4.9406564584124654e-324);
  table->Post();
  // Taken before either export, so both formats are measured against the table itself and not
  // against each other.
  const auto original = exactRows(*table);
  ASSERT_EQ(original.size(), 3u);

  for (const TaaTextFormat format : {tfCsv, tfJsonLines}) {
    const std::string what = format == tfCsv ? "csv" : "jsonl";
    const std::string text = exportedText(*table, format);
    auto copy = NewDataset("Copy");
    ASSERT_TRUE(importText(*table, text, format, *copy)) << what;
    copy->Open();
    EXPECT_EQ(exactRows(*copy), original) << what << "\n" << text;
    copy->Close();
    copy->DeleteTable();
  }
}

TEST_P(TextTableTest, AddRecordsFromCsvKeepsWhatIsThereAndLogsBadLines) {
  MakeSales(5);
  auto sales = OpenSales();
  const auto before = rowsOf(*sales);
  TaaTextDataset file;
  // The definitions include the ID, but the text has no such column, so the records arrive without
  // one and the table has to number them.
  copyDefs(*sales, file);
  file.OpenFromString(
      "BuyersName,City,Price,Date\n"
      "Ann,Dallas,12.5,2024-05-06\n"
      "Bob,Austin,notanumber,2024-05-06\n"
      "Cy,Waco,3,2024-05-07\n");
  // Bob's line is dropped while the text is read, so AddRecords gets just Ann and Cy.
  EXPECT_THAT(file.Problems(), testing::ElementsAre("line 3: field Price: \"notanumber\" is not a number"));
  std::string log;
  EXPECT_TRUE(sales->AddRecords(&file, arAppend, log)) << log;
  const auto after = rowsOf(*sales);
  // Five records were there and two came in.
  ASSERT_EQ(after.size(), 7u);
  EXPECT_EQ(std::vector<std::vector<std::string>>(after.begin(), after.begin() + 5), before);
  sales->Last();
  EXPECT_EQ(sales->FieldByName("BuyersName").AsString(), "Cy");
  // Numbering goes on after the existing 5, so Ann gets 6 and Cy 7; the refused line uses up no
  // number.
  EXPECT_EQ(sales->FieldByName("ID").AsInteger(), 7);
}

// Runs each test twice, on a table in a container file and on one in a folder.
INSTANTIATE_TEST_SUITE_P(Kinds, TextTableTest, testing::Values(DbKind::Container, DbKind::Folder),
                         [](const testing::TestParamInfo<DbKind>& row) { return kindName(row.param); });

}  // namespace
}  // namespace bidlark::dataset::test

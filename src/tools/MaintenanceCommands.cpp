// bidlark-db table maintenance: creating a table from a JSON schema,
// importing and exporting CSV and JSON lines, restructure, repair, empty,
// drop, rename, copy, index definitions, and editing records by key, all
// through the table component.
//
//   create-table DB TABLE --schema FILE.json
//   import DB TABLE FILE [--format csv|jsonl] [--mode append|update|append-update|replace] [--schema FILE]
//   export DB TABLE FILE [--format csv|jsonl] [--sort F1;F2] [--fields F1,F2]
//   restructure DB TABLE [--encrypt|--decrypt] [--blob-compression LEVEL] [--blob-block-size N]
//   repair-table DB TABLE / empty DB TABLE / drop DB TABLE
//   rename DB TABLE NEW / copy DB TABLE NEW [--to DB2]
//   add-index DB TABLE NAME FIELDS [--unique] [--descending F1;F2] [--case-insensitive F1;F2]
//   drop-index DB TABLE NAME
//   update DB TABLE --key F=V [--key F=V ...] --set F=V [--set F=V ...] [--all]
//          [--case-insensitive] [--partial-key]
//   delete DB TABLE --key F=V [--key F=V ...] [--all] [--case-insensitive] [--partial-key]

#include "tools/MaintenanceCommands.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "codec/AsciiText.h"
#include "codec/Exception.h"
#include "codec/JsonText.h"
#include "dataset/DareDataset.h"
#include "dataset/DatabaseManager.h"
#include "dataset/DatabaseRegistry.h"
#include "dataset/PathChecks.h"
#include "dataset/TableConnection.h"
#include "dataset/TextDataset.h"
#include "engine/DataManager.h"
#include "engine/collation/LocaleSettings.h"
#include "engine/index/IndexNames.h"
#include "tools/Command.h"
#include "tools/DumpCommand.h"
#include "tools/TableRecordText.h"
#include "tools/ToolTable.h"

namespace bidlark::tools {

namespace {

using dataset::TZureVuzoz;
using dataset::framework::TField;

using codec::TJsonValue;

// ---- schemas ----

const char* kCompressionNames[] = {"none", "fastest", "default", "max"};

// A type that is not in the supported list is shown as its decimal number, so printing a schema
// goes on. typeFromName accepts only display names, so such a number is not read back as a type by
// that route.
std::string typeDisplayName(std::uint8_t type) {
  const engine::TaaSupportedFieldType* t = engine::FindSupportedFieldType(type);
  return t != nullptr ? t->DisplayName : std::to_string(type);
}

// Compares lower-cased copies of both names, so the letter case in a schema does not matter, and
// returns the first match. The field name serves only to say in the error which field has the bad
// type.
std::uint8_t typeFromName(const std::string& name, const std::string& field) {
  for (const auto& t : engine::SUPPORTED_FIELD_TYPES)
    if (codec::LowerAsciiCopy(t.DisplayName) == codec::LowerAsciiCopy(name)) return t.Type;
  // Reached only when no type matched. The list of known names is taken from the same table as the
  // lookup, so the message cannot fall out of step with what is accepted.
  std::string known;
  for (const auto& t : engine::SUPPORTED_FIELD_TYPES)
    known += std::string(known.empty() ? "" : ", ") + t.DisplayName;
  throw ToolError("field " + inQuotes(field) + ": unknown type " + inQuotes(name) + " (one of " + known +
                  ")");
}

// Joins with ";", the separator the index definitions use between field names. An empty list gives
// an empty string, and a single name comes back without a separator.
std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ";") + n;
  return out;
}

// What parseSchema hands to create-table and import. The defaults here stand for each key the JSON
// leaves out.
struct Schema {
  std::string idField = "ID";
  bool encrypted = false;
  // A position in kCompressionNames, so 0 is "none" and 3 is "max".
  std::uint8_t blobCompression = 0;
  std::int32_t blobBlockSize = 512;
  // The record-ID field is kept apart in idField. Whoever builds a table from this must add it
  // first as an ftAutoInc field and then these.
  std::vector<engine::TaaFieldDef> fields;  // stored fields
  std::vector<engine::TaaIndexDef> indexes;
};

// Checks the JSON as it walks it and stops with a ToolError at the first problem, each message
// starting with the source name. Strings leave the JSON as UTF-8 and are converted to ANSI on the
// way into the Schema, so the result can go to the engine as it is.
Schema parseSchema(const std::string& text, const std::string& source) {
  TJsonValue root;
  try {
    root = codec::ParseJson(text);
  } catch (const codec::TJsonSyntaxError& e) {
    // The parser reports an offset into the text. It is turned into a line number here, since that
    // is what a person editing the schema can use.
    throw ToolError(source + ": line " + std::to_string(codec::JsonLineOf(text, e.Offset)) + ": " + e.what());
  }
  if (root.Kind != TJsonValue::jkObject) throw ToolError(source + ": the schema is one JSON object");
  Schema s;
  // Every string of the schema passes through this helper, so the type check and the UTF-8 to ANSI
  // conversion cannot be done one without the other.
  auto str = [&](const TJsonValue& v, const std::string& what) {
    if (v.Kind != TJsonValue::jkString) throw ToolError(source + ": " + what + " is a string");
    return engine::Utf8ToAnsi(v.Text);
  };
  // Takes the pointer that Find returns, null included: a list that is not there counts as an
  // empty one, so optional keys need no test at the call.
  auto names = [&](const TJsonValue* v, const std::string& what) {
    std::vector<std::string> out;
    if (v == nullptr) return out;
    if (v->Kind != TJsonValue::jkArray) throw ToolError(source + ": " + what + " is a list of names");
    for (const TJsonValue& item : v->Items) out.push_back(str(item, what));
    return out;
  };
  if (const TJsonValue* v = root.Find("idField")) s.idField = str(*v, "idField");
  if (const TJsonValue* v = root.Find("encrypted")) s.encrypted = v->Kind == TJsonValue::jkBool && v->Boolean;
  if (const TJsonValue* v = root.Find("blobCompression")) {
    const std::string name = codec::LowerAsciiCopy(str(*v, "blobCompression"));
    bool found = false;
    // The position of the matching name is the stored level: "default" is at position 2, so
    // blobCompression becomes 2. The bound 4 must stay equal to the number of entries in
    // kCompressionNames.
    for (std::uint8_t i = 0; i < 4; ++i) {
      if (name == kCompressionNames[i]) {
        s.blobCompression = i;
        found = true;
      }
    }
    if (!found) throw ToolError(source + ": blobCompression is none, fastest, default or max");
  }
  if (const TJsonValue* v = root.Find("blobBlockSize")) {
    // The upper limit of 1e9 keeps the value inside a 32-bit integer, so the cast below is
    // defined. A fraction is cut off: 512.7 becomes 512.
    if (v->Kind != TJsonValue::jkNumber || v->Number < 1 || v->Number > 1e9)
      throw ToolError(source + ": blobBlockSize is a number above 0");
    s.blobBlockSize = static_cast<std::int32_t>(v->Number);
  }
  const TJsonValue* fields = root.Find("fields");
  // A missing, mistyped or empty list is refused alike, so a parsed Schema has at least one stored
  // field besides the record ID.
  if (fields == nullptr || fields->Kind != TJsonValue::jkArray || fields->Items.empty())
    throw ToolError(source + ": \"fields\" lists the fields");
  for (const TJsonValue& f : fields->Items) {
    const TJsonValue* name = f.Find("name");
    const TJsonValue* type = f.Find("type");
    if (name == nullptr || type == nullptr) throw ToolError(source + ": every field has a name and a type");
    engine::TaaFieldDef def;
    // The name has to be set before the type is looked up, because typeFromName puts it in its
    // error message.
    def.Name = str(*name, "a field name");
    def.DataType = typeFromName(str(*type, "a field type"), def.Name);
    // The size is optional. Without a numeric one the definition keeps the default of TaaFieldDef.
    if (const TJsonValue* size = f.Find("size"); size != nullptr && size->Kind == TJsonValue::jkNumber)
      def.Size = static_cast<std::int32_t>(size->Number);
    if (const TJsonValue* req = f.Find("required"); req != nullptr && req->Kind == TJsonValue::jkBool)
      def.Required = req->Boolean;
    s.fields.push_back(def);
  }
  if (const TJsonValue* indexes = root.Find("indexes"); indexes != nullptr) {
    if (indexes->Kind != TJsonValue::jkArray) throw ToolError(source + ": \"indexes\" is a list");
    // Entries are checked in order: name and fields must be there even for an automatic index, but
    // its options are not looked at, since the entry is skipped before them.
    for (const TJsonValue& ix : indexes->Items) {
      const TJsonValue* name = ix.Find("name");
      const TJsonValue* keys = ix.Find("fields");
      if (name == nullptr || keys == nullptr) throw ToolError(source + ": every index has a name and fields");
      engine::TaaIndexDef def;
      def.Name = str(*name, "an index name");
      if (engine::IsAutoIndexName(def.Name)) continue;  // made with the table
      // Both forms are taken: the list ["City", "Name"] is joined to "City;Name", and a string is
      // used as it stands. The string form is the one PrintTableSchema writes.
      def.Fields =
          keys->Kind == TJsonValue::jkArray ? joinNames(names(keys, "fields")) : str(*keys, "fields");
      // Options add up as bits, so their order and repeats make no difference. The comparison is
      // on the lower-cased name, which is why "caseInsensitive", as PrintTableSchema writes it,
      // matches "caseinsensitive" here.
      for (const std::string& option : names(ix.Find("options"), "options")) {
        const std::string o = codec::LowerAsciiCopy(option);
        if (o == "primary")
          def.Options |= engine::ixPrimary;
        else if (o == "unique")
          def.Options |= engine::ixUnique;
        else if (o == "descending")
          def.Options |= engine::ixDescending;
        else if (o == "caseinsensitive")
          def.Options |= engine::ixCaseInsensitive;
        else
          throw ToolError(source + ": index " + inQuotes(def.Name) + ": unknown option " + inQuotes(option));
      }
      // These lists name single key fields, unlike the options above, which apply to the index as
      // a whole. A missing list gives an empty string.
      def.DescFields = joinNames(names(ix.Find("descendingFields"), "descendingFields"));
      def.CaseInsFields = joinNames(names(ix.Find("caseInsensitiveFields"), "caseInsensitiveFields"));
      s.indexes.push_back(def);
    }
  }
  return s;
}

// Returns an empty string when the option is not given, which textFormat takes as the sign to go
// by the file name. The comparison is exact, so "CSV" in capitals is refused.
std::string formatOption(const Args& args) {
  const std::string format = args.option("format").value_or("");
  if (!format.empty() && format != "csv" && format != "jsonl")
    throw ToolError("--format is csv or jsonl, not " + inQuotes(format));
  return format;
}

// The format named by --format, else by the file's extension.
dataset::TaaTextFormat textFormat(const Args& args, const std::string& file) {
  std::string format = formatOption(args);
  if (format.empty()) {
    // The extension is lower-cased, so "DATA.JSONL" is read as JSON lines. A name without an
    // extension, the "-" of export among them, falls to csv unless --format says otherwise.
    const std::string ext = codec::LowerAsciiCopy(std::filesystem::path(file).extension().string());
    format = ext == ".jsonl" || ext == ".json" || ext == ".ndjson" ? "jsonl" : "csv";
  }
  return format == "jsonl" ? dataset::tfJsonLines : dataset::tfCsv;
}

// Progress on standard error while it is a terminal.
void showProgress(const CommandContext& ctx, TZureVuzoz& ds, const std::string& what) {
  // Both tests are needed: the context's error stream may be another stream than the process's
  // own, and standard error may be redirected to a file, where carriage returns would only clutter
  // it. In either case no handler is set.
  if (&ctx.err != &std::cerr || isatty(STDERR_FILENO) == 0) return;
  // The last printed percentage is held by a shared pointer because the handler outlives this
  // function and may be copied; all copies then see the same number. Starting at -1 lets 0% be
  // printed.
  auto last = std::make_shared<int>(-1);
  // The text is copied into the handler, but the context is held by reference, so it must live as
  // long as the dataset can still report progress. In the commands here the table is a local that
  // ends before the context does.
  ds.OnProgress = [&ctx, what, last](dataset::TDareDataset&, double percent, dataset::TaaProgressProcess) {
    const int p = static_cast<int>(std::floor(percent));
    // Only a new whole percentage is printed: 41.2 and 41.9 both round down to 41 and give one
    // output.
    if (p == *last) return;
    *last = p;
    // The carriage return goes back to the start of the line, so each figure overwrites the one
    // before. At 100 a line feed ends the line, so later messages start on a fresh one.
    ctx.err << "\r" << what << ": " << p << "%" << (p >= 100 ? "\n" : "") << std::flush;
  };
}

// A log text of the engine, one line a line.
void printLog(std::ostream& out, const std::string& log) {
  // Works on a copy, because the line ends are changed in place. After each replacement the search
  // goes on from the new line feed, so the text is passed over once.
  std::string text = log;
  std::string::size_type at = 0;
  while ((at = text.find("\r\n", at)) != std::string::npos) text.replace(at, 2, "\n");
  // An empty log prints nothing, not even a blank line. The line feed added below is only for a
  // log that does not end with one, so "a\r\nb" comes out as two complete lines.
  if (text.empty()) return;
  out << engine::AnsiToUtf8(text);
  if (text.back() != '\n') out << "\n";
}

// Opens a table for a maintenance command that needs it closed: the
// database is connected (container password) and the table password set.
void prepareClosed(ToolTable& table, bool requireTable) {
  // The order counts: the database must be connected before the table can be looked for with
  // Exists.
  table.ConnectDatabase();
  // Finding no password is not an error here. Drop, rename and copy use this function and do not
  // open the table through ToolTable, so none is demanded of them.
  if (std::optional<std::string> password = table.TablePassword(false))
    table.Dataset().SetPassword(*password);
  // Checked here so that a missing table is reported by name and path before the operation starts.
  if (requireTable && !table.Dataset().Exists())
    throw ToolError("table " + inQuotes(table.Dataset().GetTableName()) + " does not exist in " +
                    inQuotes(table.Path()));
}

// Fails with the engine's message.
template <typename Fn>
void engineCall(Fn&& fn) {
  // A ToolError passes unchanged, so its text is not converted a second time and an exit status
  // given to it is kept. Any other standard exception becomes a ToolError, its ANSI text turned
  // into UTF-8 for the terminal.
  try {
    fn();
  } catch (const ToolError&) {
    throw;
  } catch (const std::exception& e) {
    throw ToolError(engine::AnsiToUtf8(e.what()));
  }
}

// ---- create-table, schema ----

int createTableCommand(CommandContext& ctx) {
  Args args(ctx.words, {});
  args.allowOnly({"schema", kPasswordFile, kTablePasswordFile});
  args.maxPositional(2);
  const std::string path = args.required(0, "DB");
  const std::string name = args.required(1, "TABLE");
  const auto schemaFile = args.option("schema");
  if (!schemaFile) throw ToolError("create-table needs --schema FILE.json");
  // The schema is read and checked before the table object is made, so a mistake in it ends the
  // command with the database untouched.
  const Schema schema = parseSchema(readFile(*schemaFile), *schemaFile);
  ToolTable table(ctx, args, path, name, false);
  // Noted once, before anything can create the path. Only a database that is already there is
  // connected; for a missing one, creating the table has to make it.
  const bool exists = std::filesystem::exists(path);
  if (exists) table.ConnectDatabase();
  TZureVuzoz& ds = table.Dataset();
  // The password is needed up front, because it must be set on the dataset before CreateTable
  // runs. An empty one counts as none.
  if (schema.encrypted) {
    std::optional<std::string> password = table.TablePassword(true);
    if (!password || password->empty())
      throw ToolError(
          "an encrypted table needs its password: --table-password-file FILE or BIDLARK_TABLE_PASSWORD");
    ds.SetPassword(*password);
  }
  // Exists is asked only when the database was there and has been connected. A database that is
  // yet to be made cannot hold the table.
  if (exists && ds.Exists())
    throw ToolError("table " + inQuotes(name) + " already exists in " + inQuotes(path));
  // The record ID goes first, as ftAutoInc, under the name the schema gives it. The schema's own
  // fields follow in their order in the file.
  ds.FieldDefs().Add(schema.idField, engine::ftAutoInc);
  for (const engine::TaaFieldDef& def : schema.fields)
    ds.FieldDefs().Add(def.Name, static_cast<engine::TFieldType>(def.DataType), def.Size, def.Required);
  // CreateTable takes only the indexes as an argument, so encryption and the BLOB settings have to
  // be on the dataset before the call.
  ds.SetEncryptedForCreate(schema.encrypted);
  ds.SetBLOBCompression(schema.blobCompression);
  ds.SetBLOBBlockSize(schema.blobBlockSize);
  engineCall([&] { ds.CreateTable(schema.indexes); });
  ctx.out << "created table " << inQuotes(name) << " in " << inQuotes(path) << "\n";
  return 0;
}

// ---- import, export ----

// The fields of an open table as text-dataset definitions (record ID first).
void tableDefs(TZureVuzoz& ds, dataset::TaaTextDataset& text) {
  text.FieldDefs().Clear();
  // The record-ID name comes from the table header, so the table must be open. The ID is added
  // first by hand, and the loop skips the definition of that name so that it does not appear
  // twice.
  const std::string id = ds.DataManager()->GetTableHeader().IDFieldName;
  text.FieldDefs().Add(id, engine::ftAutoInc);
  for (const auto& def : ds.FieldDefs().Items())
    if (!dataset::SameName(def.Name, id))
      text.FieldDefs().Add(def.Name, def.DataType, def.Size, def.Required);
}

// Import calls this before it touches the file or the database, so a mistyped mode has no effect
// on either. Leaving the option out means append.
dataset::TAddRecordsMode modeOption(const Args& args) {
  const std::string mode = args.option("mode").value_or("append");
  if (mode == "append") return dataset::arAppend;
  if (mode == "update") return dataset::arUpdate;
  if (mode == "append-update") return dataset::arAppendUpdate;
  if (mode == "replace") return dataset::arReplace;
  throw ToolError("--mode is append, update, append-update or replace, not " + inQuotes(mode));
}

// One path adds to an existing table and the other makes a new one from the file. Lines that
// cannot be read and records that cannot be added do not stop either path; they are gathered and
// reported at the end, after the summary.
int importCommand(CommandContext& ctx) {
  Args args(ctx.words, {});
  args.allowOnly({"format", "mode", "schema", kPasswordFile, kTablePasswordFile});
  args.maxPositional(3);
  const std::string path = args.required(0, "DB");
  const std::string name = args.required(1, "TABLE");
  const std::string file = args.required(2, "FILE");
  const dataset::TAddRecordsMode mode = modeOption(args);
  dataset::TaaTextDataset text;
  text.FileName = file;
  text.Format = textFormat(args, file);
  if (!std::filesystem::exists(file)) throw ToolError("cannot read " + inQuotes(file) + ": no such file");
  ToolTable table(ctx, args, path, name, false);
  // False for a missing database and for a missing table alike, and both then go the way of a new
  // table. The path is tested first, so ConnectDatabase is not called for a database that is not
  // there.
  const bool exists = std::filesystem::exists(path) && [&] {
    table.ConnectDatabase();
    return table.Dataset().Exists();
  }();
  TZureVuzoz& ds = table.Dataset();
  std::string log;
  bool ok = true;
  std::int32_t before = 0;
  std::int32_t after = 0;
  if (exists) {
    // An existing table decides its own fields, so a schema is refused rather than quietly
    // ignored.
    if (args.option("schema"))
      throw ToolError("table " + inQuotes(name) + " exists: --schema is for a new table");
    table.Open();
    // The table's definitions must be in the text dataset before it is opened, so that the cells
    // are read as the types of the table. Type guessing is not turned on in this branch.
    tableDefs(ds, text);
    engineCall([&] { text.Open(); });
    // Taken after the table is open and before any record is added; the summary sets it against
    // the count afterwards.
    before = ds.RecordCount();
    showProgress(ctx, ds, "importing");
    // A result of false means some records were not added. It is kept rather than thrown here, so
    // the log and the counts still reach the user.
    engineCall([&] { ok = ds.AddRecords(&text, mode, log); });
    after = ds.RecordCount();
  } else {
    // With no table there are no records to update, so update and append-update are refused.
    // Replace is let through, since replacing nothing comes to the same as appending.
    if (args.option("mode") && mode != dataset::arAppend && mode != dataset::arReplace)
      throw ToolError("table " + inQuotes(name) + " does not exist: there is nothing to update");
    dataset::framework::TIndexDefs indexes;
    if (auto schemaFile = args.option("schema")) {
      const Schema schema = parseSchema(readFile(*schemaFile), *schemaFile);
      // The same order as in create-table: the record ID first, then the schema's fields. Here
      // they go into the text dataset, from which ImportTable builds the table.
      text.FieldDefs().Add(schema.idField, engine::ftAutoInc);
      for (const engine::TaaFieldDef& def : schema.fields)
        text.FieldDefs().Add(def.Name, static_cast<engine::TFieldType>(def.DataType), def.Size, def.Required);
      // The indexes are copied into the list type ImportTable takes. The local list outlives the
      // schema, which ends with this block.
      for (const engine::TaaIndexDef& def : schema.indexes)
        indexes.Add({def.Name, def.Fields, def.Options, def.DescFields, def.CaseInsFields});
      ds.SetEncryptedForCreate(schema.encrypted);
      ds.SetBLOBCompression(schema.blobCompression);
      ds.SetBLOBBlockSize(schema.blobBlockSize);
      // The same demand as in create-table, made before the file is opened and before a table is
      // created.
      if (schema.encrypted) {
        std::optional<std::string> password = table.TablePassword(true);
        if (!password || password->empty())
          throw ToolError(
              "an encrypted table needs its password: --table-password-file FILE or BIDLARK_TABLE_PASSWORD");
        ds.SetPassword(*password);
      }
    } else {
      // Without a schema the text dataset works out the field types from the values when it is
      // opened below.
      text.GuessTypes = true;
    }
    engineCall([&] { text.Open(); });
    if (!args.option("schema")) {
      // A whole-number column named ID (as export writes it) is the record ID.
      dataset::framework::TFieldDefs defs = text.FieldDefs();
      // This points into the local copy of the definitions. The copy is needed because the text's
      // own list is cleared below, and a pointer into that list would then be invalid.
      const auto* id = defs.Find("ID");
      // Only a column guessed as integer is taken as the record ID. An ID column holding text or
      // dates stays an ordinary field.
      if (id != nullptr && id->DataType == engine::ftInteger) {
        text.Close();
        text.FieldDefs().Clear();
        // Rebuilds the list in its old order and changes one type, recognised by its address.
        // Columns ID, Name and Price guessed as integer, string and float become ftAutoInc, string
        // and float. The file has to be closed before this and opened again after it for the
        // change to count.
        for (const auto& def : defs.Items())
          text.FieldDefs().Add(def.Name, &def == id ? engine::ftAutoInc : def.DataType, def.Size,
                               def.Required);
        engineCall([&] { text.Open(); });
      }
    }
    // Declared after the text dataset it points to, so it is destroyed first and does not outlast
    // it.
    dataset::framework::TDataSource source;
    source.SetDataSet(&text);
    showProgress(ctx, ds, "importing");
    // An empty index list is passed as a null pointer, so the import is told of indexes only when
    // the schema names some.
    engineCall([&] { ok = ds.ImportTable(&source, indexes.Count() > 0 ? &indexes : nullptr, log); });
    // The import may end without a table. The count then stays 0 and the summary still prints;
    // otherwise the table is opened here only to be counted.
    if (ds.Exists()) {
      table.Open();
      after = ds.RecordCount();
    }
  }
  // Unreadable lines and the engine's log go to the error stream, before the summary, so the
  // normal output holds just the one summary line.
  for (const std::string& problem : text.Problems()) ctx.err << file << ": " << problem << "\n";
  printLog(ctx.err, log);
  ctx.out << (exists ? "imported into " : "created and imported into ") << inQuotes(name) << ": "
          << text.RecordCount() << " records read, table now holds " << after << " (was " << before << ")\n";
  // Thrown only after all the rest is done: the records that could be added stay in the table, and
  // the error serves to give a failing exit status. With two bad lines and no refused records the
  // message speaks of 2 line(s) and says that the rest was imported.
  if (!text.Problems().empty() || !ok) {
    throw ToolError(std::to_string(text.Problems().size()) + " line(s) of " + inQuotes(file) +
                    " could not be read" + (ok ? "" : " and some records could not be added") +
                    "; the rest was imported");
  }
  return 0;
}

int exportCommand(CommandContext& ctx) {
  Args args(ctx.words, {});
  args.allowOnly({"format", "sort", "fields", "filter", "filter-options", kPasswordFile, kTablePasswordFile});
  args.maxPositional(3);
  const std::string path = args.required(0, "DB");
  const std::string name = args.required(1, "TABLE");
  const std::string file = args.required(2, "FILE");
  // Filter options mean nothing without a filter, so this is refused before the database is
  // opened.
  if (args.option("filter-options") && !args.option("filter"))
    throw ToolError("--filter-options needs --filter");
  dataset::TaaTextDataset text;
  text.FileName = file;
  text.Format = textFormat(args, file);
  ToolTable table(ctx, args, path, name, true);
  table.Open();
  TZureVuzoz& ds = table.Dataset();
  if (auto sort = args.option("sort")) {
    // Setting the field names selects an index that fits them. Reading the property back is the
    // test: if it is empty, no index was found, and exporting in another order than the one asked
    // for would mislead.
    ds.SetIndexFieldNames(*sort);
    if (ds.IndexFieldNames().empty())
      throw ToolError("no index of table " + inQuotes(name) + " starts with the fields " + inQuotes(*sort));
  }
  // Only the records the filter selects, in the dataset's order; a text the
  // filter language refuses ends the command with its message alone.
  if (auto filter = args.option("filter")) {
    // Handled apart from engineCall, because a faulty filter is reported by reportSearchError,
    // whose return value becomes the exit status.
    try {
      ds.SetFilterText(engine::Utf8ToAnsi(*filter));
      ds.SetFilterOptions(filterOptionsOf(args));
      // Turned on last, when both the text and the options are in place, so the filter does not
      // start to work with half its settings.
      ds.SetFilteredValue(true);
    } catch (const std::exception& e) {
      return reportSearchError(ctx, e);
    }
  }
  std::vector<std::string> chosen;
  if (auto fields = args.option("fields")) {
    // Splits at the commas without trimming blanks. For "Name,Size" the first comma is at 4, so
    // the first piece is characters 0 to 3 and the next search starts at 5; it finds no comma, and
    // the rest, "Size", is the last piece.
    std::string::size_type start = 0;
    for (;;) {
      const auto end = fields->find(',', start);
      chosen.push_back(
          engine::Utf8ToAnsi(fields->substr(start, end == std::string::npos ? end : end - start)));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    // Unknown names must be caught here, because the export handler below passes over a name it
    // does not find and the column would just be missing from the file.
    for (const std::string& f : chosen)
      if (ds.FindField(f) == nullptr)
        throw ToolError("table " + inQuotes(name) + " has no field " + inQuotes(f));
  }
  dataset::framework::TDataSource target;
  target.SetDataSet(&text);
  std::string log;
  bool ok = true;
  showProgress(ctx, ds, "exporting");
  engineCall([&] {
    // The handler runs inside ExportTable with the target dataset, which at that point is expected
    // to have the table's fields as its definitions. It narrows them if asked and then creates the
    // target itself.
    ok = ds.ExportTable(&target, nullptr, false, log, [&](dataset::framework::TDataSet& t) {
      // The cast holds because the data source given to ExportTable carries the text dataset
      // declared above.
      auto& out = static_cast<dataset::TaaTextDataset&>(t);
      if (!chosen.empty()) {
        // The full list is copied before it is cleared, since the chosen definitions are looked up
        // in it. They are added in the order of --fields: from ID, Name and Size, the option
        // "Size,Name" leaves Size and then Name, without the ID.
        dataset::framework::TFieldDefs all = out.FieldDefs();
        out.FieldDefs().Clear();
        for (const std::string& f : chosen) {
          if (const auto* def = all.Find(f))
            out.FieldDefs().Add(def->Name, def->DataType, def->Size, def->Required);
        }
      }
      out.CreateFile();
    });
  });
  printLog(ctx.err, log);
  // For standard output only the data is printed and the summary line is left out, so the output
  // can be piped into another program. An incomplete export still writes what it has before the
  // error is raised.
  if (file == "-") {
    ctx.out << text.SaveToString();
    if (!ok) throw ToolError("some records could not be exported");
    return 0;
  }
  // Up to here the records are only in the text dataset; this writes them out. A file with some
  // records missing is saved as well, and the command fails after the summary.
  engineCall([&] { text.SaveToFile(); });
  ctx.out << "exported " << text.RecordCount() << " records of " << inQuotes(name) << " to " << inQuotes(file)
          << "\n";
  if (!ok) throw ToolError("some records could not be exported");
  return 0;
}

// ---- whole-table operations ----

int restructureCommand(CommandContext& ctx) {
  Args args(ctx.words, {"encrypt", "decrypt"});
  args.allowOnly(
      {"encrypt", "decrypt", "blob-compression", "blob-block-size", kPasswordFile, kTablePasswordFile});
  args.maxPositional(2);
  if (args.flag("encrypt") && args.flag("decrypt"))
    throw ToolError("--encrypt and --decrypt cannot be combined");
  ToolTable table(ctx, args, args.required(0, "DB"), args.required(1, "TABLE"), false);
  table.Open();
  TZureVuzoz& ds = table.Dataset();
  // The table is opened just to read its present settings, so an option that is not given keeps
  // the value the table has. It is closed again before RestructureTable is called.
  bool encrypted = ds.Encrypted();
  std::uint8_t compression = ds.BLOBCompression();
  std::int32_t blockSize = ds.BLOBBlockSize();
  ds.Close();
  if (args.flag("encrypt")) encrypted = true;
  if (args.flag("decrypt")) encrypted = false;
  // The same names and positions as in a schema, so "max" gives level 3. The comparison ignores
  // letter case.
  if (auto level = args.option("blob-compression")) {
    bool found = false;
    for (std::uint8_t i = 0; i < 4; ++i) {
      if (codec::LowerAsciiCopy(*level) == kCompressionNames[i]) {
        compression = i;
        found = true;
      }
    }
    if (!found)
      throw ToolError("--blob-compression is none, fastest, default or max, not " + inQuotes(*level));
  }
  if (auto size = args.option("blob-block-size")) {
    // The end pointer shows where the number stopped, so "512k" is refused for its trailing letter
    // and the empty string by its own test. A number too large for long comes back as the largest
    // long, which the range check turns away. The shift binds tighter than the comparison, so the
    // limit is 16777216.
    char* end = nullptr;
    const long v = std::strtol(size->c_str(), &end, 10);
    if (size->empty() || *end != '\0' || v < 1 || v > 1 << 24)
      throw ToolError("--blob-block-size needs a number from 1 to 16777216, not " + inQuotes(*size));
    blockSize = static_cast<std::int32_t>(v);
  }
  // A password already set on the dataset is kept, so changing the BLOB settings of an encrypted
  // table does not ask for a new one. It is asked for only when the result is to be encrypted and
  // none is set.
  std::string password = ds.GetPassword();
  if (encrypted && password.empty()) {
    std::optional<std::string> given = table.TablePassword(true);
    if (!given || given->empty())
      throw ToolError(
          "--encrypt needs the table password to set: --table-password-file FILE or BIDLARK_TABLE_PASSWORD");
    password = *given;
  }
  // A table stored in the clear is rebuilt with an empty password, even when one was needed to
  // open it.
  if (!encrypted) password.clear();
  showProgress(ctx, ds, "restructuring");
  engineCall([&] { ds.RestructureTable(encrypted, password, compression, blockSize); });
  ctx.out << "restructured " << inQuotes(ds.GetTableName()) << "\n";
  return 0;
}

// A command DB TABLE whose operation needs the table closed: opening it
// first asks for, and checks, the table password.
int onClosedTable(CommandContext& ctx,
                  const std::function<void(const CommandContext&, TZureVuzoz&)>& operation) {
  Args args(ctx.words, {});
  args.allowOnly({kPasswordFile, kTablePasswordFile});
  args.maxPositional(2);
  ToolTable table(ctx, args, args.required(0, "DB"), args.required(1, "TABLE"), false);
  table.Open();
  table.Dataset().Close();
  // The operation prints its own result and shows a failure by throwing, so returning from it
  // means success.
  operation(ctx, table.Dataset());
  return 0;
}

void repairTable(const CommandContext& ctx, TZureVuzoz& ds) {
  std::string log;
  bool ok = false;
  showProgress(ctx, ds, "repairing");
  // The result is kept until the log is printed. The log is what the user needs most when the
  // repair met errors, so it must come out before the error ends the command.
  engineCall([&] { ok = ds.RepairTable(log); });
  // Here the log goes to normal output, unlike in import and export, because it is the result of
  // this command.
  printLog(ctx.out, log);
  if (!ok) throw ToolError("table " + inQuotes(ds.GetTableName()) + " was repaired with errors");
  ctx.out << "repaired table " << inQuotes(ds.GetTableName()) << "\n";
}

int repairTableCommand(CommandContext& ctx) {
  return onClosedTable(ctx, repairTable);
}

int emptyCommand(CommandContext& ctx) {
  return onClosedTable(ctx, [](const CommandContext& c, TZureVuzoz& ds) {
    engineCall([&] { ds.EmptyTable(); });
    c.out << "emptied " << inQuotes(ds.GetTableName()) << "\n";
  });
}

int dropCommand(CommandContext& ctx) {
  Args args(ctx.words, {});
  // The table is not opened by this command, so the table password option is not accepted, and the
  // help text leaves it out as well.
  args.allowOnly({kPasswordFile});
  args.maxPositional(2);
  ToolTable table(ctx, args, args.required(0, "DB"), args.required(1, "TABLE"), false);
  prepareClosed(table, true);
  engineCall([&] { table.Dataset().DeleteTable(); });
  ctx.out << "dropped " << inQuotes(table.Dataset().GetTableName()) << "\n";
  return 0;
}

int renameCommand(CommandContext& ctx) {
  Args args(ctx.words, {});
  args.allowOnly({kPasswordFile});
  args.maxPositional(3);
  ToolTable table(ctx, args, args.required(0, "DB"), args.required(1, "TABLE"), false);
  const std::string newName = args.required(2, "NEW");
  prepareClosed(table, true);
  // A second dataset asks whether the new name is taken, so the dataset about to be renamed keeps
  // its own table name. It has to be pointed at the same database, and a folder and a container
  // file are named through different setters.
  TZureVuzoz probe;
  if (table.IsFolder())
    probe.SetDatabaseName(table.Path());
  else
    probe.SetDatabaseFileName(table.Path());
  probe.SetTableName(newName);
  // When the new name counts as the same as the old one, the probe would find the very table being
  // renamed, so it is not asked in that case.
  if (!dataset::SameName(newName, table.Dataset().GetTableName()) && probe.Exists())
    throw ToolError("table " + inQuotes(newName) + " already exists");
  // Taken before the rename, so the message does not depend on which name the dataset carries
  // afterwards.
  const std::string old = table.Dataset().GetTableName();
  engineCall([&] { table.Dataset().RenameTable(newName); });
  ctx.out << "renamed " << inQuotes(old) << " to " << inQuotes(newName) << "\n";
  return 0;
}

int copyCommand(CommandContext& ctx) {
  Args args(ctx.words, {});
  args.allowOnly({"to", kPasswordFile});
  args.maxPositional(3);
  ToolTable table(ctx, args, args.required(0, "DB"), args.required(1, "TABLE"), false);
  const std::string newName = args.required(2, "NEW");
  prepareClosed(table, true);
  // An empty target means the table's own database, and it is passed on to CopyTable in that form.
  std::string target = args.option("to").value_or("");
  if (!target.empty()) {
    // A container named as the target is made when missing.
    if (!std::filesystem::exists(target) && target.back() != '/') {
      engineCall([&] {
        dataset::TaaReleaseManagers release;
        release.manager = dataset::aaGetDatabaseManager(target);
        if (!release.manager->GetExists()) release.manager->CreateDatabase();
      });
    }
  }
  TZureVuzoz probe;
  const std::string targetPath = target.empty() ? table.Path() : target;
  // Decided by what is on disk now, after a missing container has been made. A path that is not a
  // folder is taken as a container file.
  if (dataset::folderExists(targetPath))
    probe.SetDatabaseName(targetPath);
  else
    probe.SetDatabaseFileName(targetPath);
  probe.SetTableName(newName);
  // The probe is asked only when the target path exists, since a database that is not there has no
  // table to collide with.
  if (std::filesystem::exists(targetPath) && probe.Exists())
    throw ToolError("table " + inQuotes(newName) + " already exists in " + inQuotes(targetPath));
  engineCall([&] { table.Dataset().CopyTable(newName, target); });
  ctx.out << "copied " << inQuotes(table.Dataset().GetTableName()) << " to " << inQuotes(newName)
          << (target.empty() ? "" : " in " + inQuotes(target)) << "\n";
  return 0;
}

int addIndexCommand(CommandContext& ctx) {
  Args args(ctx.words, {"unique"});
  args.allowOnly({"unique", "descending", "case-insensitive", kPasswordFile, kTablePasswordFile});
  args.maxPositional(4);
  ToolTable table(ctx, args, args.required(0, "DB"), args.required(1, "TABLE"), false);
  const std::string name = args.required(2, "NAME");
  const std::string fields = args.required(3, "FIELDS");
  table.Open();
  TZureVuzoz& ds = table.Dataset();
  // Only uniqueness is set for the index as a whole. Descending and case-insensitive are passed as
  // ";" lists of key fields, empty when not given, so they can differ from one key field to the
  // next.
  engineCall([&] {
    ds.AddIndex(name, fields, static_cast<engine::TIndexOptions>(args.flag("unique") ? engine::ixUnique : 0),
                args.option("descending").value_or(""), args.option("case-insensitive").value_or(""));
  });
  ctx.out << "added index " << inQuotes(name) << " to " << inQuotes(ds.GetTableName()) << "\n";
  return 0;
}

int dropIndexCommand(CommandContext& ctx) {
  Args args(ctx.words, {});
  args.allowOnly({kPasswordFile, kTablePasswordFile});
  args.maxPositional(3);
  ToolTable table(ctx, args, args.required(0, "DB"), args.required(1, "TABLE"), false);
  const std::string name = args.required(2, "NAME");
  table.Open();
  TZureVuzoz& ds = table.Dataset();
  std::vector<std::string> names;
  ds.GetIndexNames(names);
  // The name is looked up first, so an automatic index the table does not have is reported as
  // missing, and one it has is reported as not to be dropped. SameName decides the match, the
  // comparison used for table names too.
  if (std::none_of(names.begin(), names.end(),
                   [&](const std::string& n) { return dataset::SameName(n, name); }))
    throw ToolError("table " + inQuotes(ds.GetTableName()) + " has no index " + inQuotes(name));
  if (engine::IsAutoIndexName(name))
    throw ToolError("the automatic index " + inQuotes(name) + " cannot be dropped");
  engineCall([&] { ds.DeleteIndex(name); });
  ctx.out << "dropped index " << inQuotes(name) << " of " << inQuotes(ds.GetTableName()) << "\n";
  return 0;
}

// ---- update, delete ----

// The values of a repeated option ("--set F=V" ...), removed from the words.
std::vector<std::string> takeRepeated(std::vector<std::string>& words, const std::string& name) {
  // Splits the words into the values of one option and all the others. The words "db", "t",
  // "--key", "A=1", "--key=B=2" give the values "A=1" and "B=2" and leave "db" and "t", in their
  // old order.
  std::vector<std::string> values;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--" + name) {
      if (i + 1 >= words.size()) throw ToolError("--" + name + " needs a value");
      // Moves past the value as well, so it is not looked at again as a word of its own. Whatever
      // follows the option is taken, even if it begins with dashes.
      values.push_back(words[++i]);
    } else if (words[i].rfind("--" + name + "=", 0) == 0) {
      // The 3 stands for the two dashes and the equals sign: for "key" the value starts at
      // position 6 of "--key=B=2".
      values.push_back(words[i].substr(name.size() + 3));
    } else {
      rest.push_back(words[i]);
    }
  }
  words = rest;
  return values;
}

std::pair<std::string, std::string> splitAssignment(const std::string& text, const std::string& option) {
  // Only the first "=" divides, so "Note=a=b" sets Note to "a=b". "Note=" is allowed and gives an
  // empty value, while "=x" has no field name and is refused.
  const auto eq = text.find('=');
  if (eq == std::string::npos || eq == 0)
    throw ToolError("--" + option + " is FIELD=VALUE, not " + inQuotes(text));
  return {engine::Utf8ToAnsi(text.substr(0, eq)), engine::Utf8ToAnsi(text.substr(eq + 1))};
}

using Keys = std::vector<std::pair<std::string, std::string>>;

// Refuses a key or set field the table does not have, and a key value its
// field would not take (as the program types it), before anything changes.
void checkFields(TZureVuzoz& ds, const Keys& keys, const Keys& sets) {
  // Keys and set fields are both looked up by name first. Without this a misspelt set field would
  // come to light only after a record had been put into edit state.
  for (const Keys* list : {&keys, &sets}) {
    for (const auto& [field, value] : *list)
      if (ds.FindField(field) == nullptr) throw ToolError("the table has no field " + inQuotes(field));
  }
  for (const auto& [field, value] : keys) {
    TField& f = ds.FieldByName(field);
    // Locate is not tried on BLOB and ftBytes fields; the refusal comes here with a message that
    // names the field.
    if (engine::IsBLOBFieldType(f.DataType()) || f.DataType() == engine::ftBytes)
      throw ToolError("field " + inQuotes(field) + " cannot be searched: it has no index");
    // An empty value stands for an empty field, so there is nothing to parse.
    if (value.empty() || f.DataType() == engine::ftAutoInc) continue;
    // The value is put into the field only as a trial, to see whether the field's type takes it.
    // Cancel follows on both the good and the failing path, so the dataset does not stay in the
    // key-setting state. Set values get no such trial; they meet SetText in editByKey.
    ds.SetKey();
    try {
      f.SetText(value);
    } catch (const std::exception& e) {
      ds.Cancel();
      throw ToolError("--key " + engine::AnsiToUtf8(field) + ": " + engine::AnsiToUtf8(e.what()));
    }
    ds.Cancel();
  }
}

// The records Locate reaches with the keys: Locate answers the first
// matching record in the dataset's order, so in the record-ID order, with
// a range beginning after the ID last found, each Locate reaches the next
// one. Stops at the second record unless `all`. Leaves the dataset in the
// record-ID order without a range.
std::vector<dataset::framework::TBookmark> locateAll(TZureVuzoz& ds, const Keys& keys,
                                                     dataset::framework::TLocateOptions options, bool all) {
  using dataset::framework::TVariant;
  // Locate takes the field names joined by ";" and their values in the same order, so both are
  // built in one loop. The values stay text here.
  std::string names;
  std::vector<TVariant> values;
  for (const auto& [field, value] : keys) {
    names += (names.empty() ? "" : ";") + field;
    values.emplace_back(value);
  }
  // A single field is given its plain value; several fields need an array with one value for each
  // name.
  const TVariant keyValues = values.size() == 1 ? values[0] : TVariant::Array(values);
  // The empty index name selects the record-ID order. The range below depends on it, because its
  // bounds are record IDs.
  ds.SetIndexName("");
  std::vector<dataset::framework::TBookmark> marks;
  bool found = ds.Locate(names, keyValues, options);
  while (found) {
    marks.push_back(ds.GetBookmark());
    const std::int32_t id = ds.GetCurrentID();
    // Without --all, two marks are enough to tell the caller that the key is not unique. The
    // second test stops at the largest ID, where id + 1 would overflow and no later record can
    // follow.
    if ((!all && marks.size() > 1) || id == std::numeric_limits<std::int32_t>::max()) break;
    // With matches at IDs 3 and 7, the first Locate finds 3, the range 4 to the maximum leads to
    // 7, and the range from 8 finds nothing and ends the loop.
    ds.SetRange({TVariant(id + 1)}, {TVariant(std::numeric_limits<std::int32_t>::max())});
    found = ds.Locate(names, keyValues, options);
  }
  // No range has been set when nothing matched or the first match ended the loop, so it is
  // cancelled only if active.
  if (ds.RangeActive()) ds.CancelRange();
  return marks;
}

int editByKey(CommandContext& ctx, bool deleting) {
  // A copy, since takeRepeated removes words. The repeated options must be gone before Args is
  // built, because --key and --set are not in the list it allows.
  std::vector<std::string> words = ctx.words;
  const std::vector<std::string> keyTexts = takeRepeated(words, "key");
  // For delete, --set is left among the words on purpose, so that the check of allowed options
  // refuses it.
  const std::vector<std::string> setTexts =
      deleting ? std::vector<std::string>{} : takeRepeated(words, "set");
  Args args(words, {"all", "case-insensitive", "partial-key"});
  args.allowOnly({"all", "case-insensitive", "partial-key", kPasswordFile, kTablePasswordFile});
  args.maxPositional(2);
  const std::string verb = deleting ? "delete" : "update";
  if (keyTexts.empty()) throw ToolError(verb + " needs --key FIELD=VALUE");
  if (!deleting && setTexts.empty()) throw ToolError("update needs --set FIELD=VALUE");
  Keys keys, sets;
  for (const std::string& k : keyTexts) keys.push_back(splitAssignment(k, "key"));
  for (const std::string& s : setTexts) sets.push_back(splitAssignment(s, "set"));
  ToolTable table(ctx, args, args.required(0, "DB"), args.required(1, "TABLE"), false);
  table.Open();
  TZureVuzoz& ds = table.Dataset();
  // Field names and key values are checked before the search, so a typing mistake is not answered
  // with "no record matches".
  checkFields(ds, keys, sets);
  dataset::framework::TLocateOptions options = 0;
  if (args.flag("case-insensitive")) options |= dataset::framework::loCaseInsensitive;
  if (args.flag("partial-key")) options |= dataset::framework::loPartialKey;
  const bool all = args.flag("all");
  std::vector<dataset::framework::TBookmark> marks;
  // All the marks are gathered before the first change. Searching while editing could miss records
  // or meet them twice, because the changes may alter what the key matches.
  engineCall([&] { marks = locateAll(ds, keys, options, all); });
  // Exit status 3 lets a script tell "nothing found" from other failures.
  if (marks.empty()) throw ToolError("no record matches the key", 3);
  if (marks.size() > 1 && !all)
    throw ToolError("more than one record matches the key: add --all to " +
                    std::string(deleting ? "delete" : "change") + " them all");
  // Each record is visited by its bookmark (its record ID), so a change of
  // the key fields does not lose the others.
  std::size_t done = 0;
  for (const auto& mark : marks) {
    ds.GotoBookmark(mark);
    // Read before the operation, because after a delete the dataset no longer stands on this
    // record and the error message below needs its ID.
    const std::int32_t id = ds.GetCurrentID();
    try {
      engineCall([&] {
        if (deleting) {
          ds.Delete();
        } else {
          ds.Edit();
          // If a value is refused or the post fails, the edit is cancelled so that the dataset
          // leaves edit state and the record keeps its values. The error then goes on to
          // engineCall, which turns it into a ToolError.
          try {
            for (const auto& [field, value] : sets) ds.FieldByName(field).SetText(value);
            ds.Post();
          } catch (...) {
            ds.Cancel();
            throw;
          }
        }
      });
    } catch (const ToolError& e) {
      // Records handled before the failure stay changed, as nothing is rolled back, so they are
      // flushed before the error is reported.
      ds.FlushBuffers();
      // If the first record fails, nothing has changed and the plain message says enough. Later,
      // the count is added: a failure at the third of five records reports 2 of 5 done before it.
      if (done == 0) throw;
      throw ToolError("record ID " + std::to_string(id) + ": " + e.what() + " (" + std::to_string(done) +
                      " of " + std::to_string(marks.size()) + " records were " +
                      (deleting ? "deleted" : "changed") + " before)");
    }
    ++done;
  }
  // Flushed before the success line is printed, so that the line does not announce changes still
  // waiting in buffers.
  ds.FlushBuffers();
  ctx.out << (deleting ? "deleted " : "updated ") << done << " record" << (done == 1 ? "" : "s") << "\n";
  return 0;
}

int updateCommand(CommandContext& ctx) {
  return editByKey(ctx, false);
}

int deleteCommand(CommandContext& ctx) {
  return editByKey(ctx, true);
}

// ---- registration ----

const char* kPasswordHelp =
    "  --password-file F        the container password (else BIDLARK_PASSWORD, else asked on a terminal)\n";
const char* kTablePasswordHelp =
    "  --table-password-file F  the table password of an encrypted table (else BIDLARK_TABLE_PASSWORD,\n"
    "                           else asked on a terminal)\n";

// A command's help: its description, then its own options and the password
// options under one heading.
std::string help(const std::string& text, bool tablePassword = true) {
  // Splits one text into description and options at the first blank line followed by an option
  // line. In "Text.\n\n  --to X\n" the description keeps one line feed and the options start at
  // the two blanks. A blank line before ordinary text, as in the help of export, does not split.
  std::string description = text;
  std::string options;
  if (const auto at = text.find("\n\n  --"); at != std::string::npos) {
    description = text.substr(0, at + 1);
    options = text.substr(at + 2);
  } else if (text.rfind("  --", 0) == 0) {
    description.clear();
    options = text;
  }
  // With an empty text only the heading and the password lines are left. Pass false for a command
  // whose allowed options do not include the table password, or the help would offer an option the
  // command refuses.
  return description + (description.empty() ? "" : "\n") + "Options:\n" + options + kPasswordHelp +
         (tablePassword ? kTablePasswordHelp : "");
}

// The registrars are static objects, built at program start in the order they stand here. The help
// texts they use are constant pointers, initialised before that, so help() can rely on them.
const CommandRegistrar kCreateTable(
    {"", "create-table", "DB TABLE --schema FILE.json [--password-file F] [--table-password-file F]",
     "creates an empty table from a JSON schema (the form info --schema prints)", createTableCommand,
     help("The schema names the record-ID field (idField), the fields (name, type, size,\n"
          "required), the user indexes (name, fields, options: primary, unique, descending,\n"
          "caseInsensitive; descendingFields, caseInsensitiveFields), encrypted,\n"
          "blobCompression (none, fastest, default, max) and blobBlockSize. The database is\n"
          "made when it does not exist; an existing table is not replaced. An encrypted\n"
          "table takes its password from the table password.\n\n"
          "  --schema FILE.json       the schema\n")});
const CommandRegistrar kImport(
    {"", "import",
     "DB TABLE FILE [--format csv|jsonl] [--mode append|update|append-update|replace] [--schema FILE.json] "
     "[--password-file F] [--table-password-file F]",
     "adds the records of a CSV or JSON-lines file to a table, or makes a new table of them", importCommand,
     help("CSV has a header row of field names; files are UTF-8; numbers use \".\", dates\n"
          "YYYY-MM-DD, times HH:MM:SS, date-times YYYY-MM-DDTHH:MM:SS; an empty cell is a\n"
          "null value. Into an existing table the records are added as --mode says (the\n"
          "record ID column, when present, finds the records to update, and with replace\n"
          "and append-update gives new records their IDs). A table that does not exist is\n"
          "made, its fields from --schema or guessed from the values (integer, float,\n"
          "date, date-time, boolean, string as long as the longest value). Lines that\n"
          "cannot be read are named with their line numbers on standard error and left\n"
          "out, the rest is imported, and the exit status is then 1.\n\n"
          "  --format csv|jsonl       the file's format (default: from its extension, else csv)\n"
          "  --mode MODE              append (default), update, append-update or replace\n"
          "  --schema FILE.json       the fields and indexes of a new table\n")});
const CommandRegistrar kExport(
    {"", "export",
     "DB TABLE FILE [--format csv|jsonl] [--sort F1;F2] [--fields F1,F2] [--filter TEXT "
     "[--filter-options LIST]] [--password-file F] [--table-password-file F]",
     "writes the records of a table to a CSV or JSON-lines file", exportCommand,
     help("Writes every record (or the ones --filter selects), the record ID first, in the\n"
          "form import reads (see import --help); the file is replaced only once it is\n"
          "written whole.\n\n"
          "FILE - writes to standard output.\n\n"
          "  --format csv|jsonl       the file's format (default: from its extension, else csv)\n"
          "  --sort F1;F2             the order of the index on these fields\n"
          "  --fields F1,F2           only these fields, in this order\n"
          "  --filter TEXT            only the records this filter text selects\n"
          "  --filter-options LIST    a comma list of case-insensitive, no-partial-compare\n")});
const CommandRegistrar kRestructure(
    {"", "restructure",
     "DB TABLE [--encrypt|--decrypt] [--blob-compression LEVEL] [--blob-block-size N] [--password-file F] "
     "[--table-password-file F]",
     "rebuilds a table with other encryption or BLOB settings, keeping every record", restructureCommand,
     help("The table is copied to a backup first and rebuilt from it; the backup goes once\n"
          "the new table is written, so a stop at any moment leaves the table or its\n"
          "backup (TABLE_backup) whole. --encrypt takes the new password from the table\n"
          "password.\n\n"
          "  --encrypt                encrypt the records and BLOB values\n"
          "  --decrypt                store them in the clear\n"
          "  --blob-compression LEVEL none, fastest, default or max\n"
          "  --blob-block-size N      the BLOB block size in bytes\n")});
const CommandRegistrar kRepairTable(
    {"", "repair-table", "DB TABLE [--password-file F] [--table-password-file F]",
     "rebuilds one table from what can be read of its records", repairTableCommand,
     help("Prints the repair's log. When records could not be saved the original stays\n"
          "as TABLE_backup and the exit status is 1.\n")});
const CommandRegistrar kEmpty({"", "empty", "DB TABLE [--password-file F] [--table-password-file F]",
                               "deletes every record of a table", emptyCommand, help("")});
const CommandRegistrar kDrop({"", "drop", "DB TABLE [--password-file F]", "deletes a table and its files",
                              dropCommand, help("", false)});
const CommandRegistrar kRename({"", "rename", "DB TABLE NEW [--password-file F]", "renames a table",
                                renameCommand, help("", false)});
const CommandRegistrar kCopy(
    {"", "copy", "DB TABLE NEW [--to DB2] [--password-file F]",
     "copies a table's files under a new name, in this database or another", copyCommand,
     help("  --to DB2                 the database to copy into (a container made when missing,\n"
          "                           or a folder)\n",
          false)});
const CommandRegistrar kAddIndex(
    {"", "add-index",
     "DB TABLE NAME FIELDS [--unique] [--descending F1;F2] [--case-insensitive F1;F2] [--password-file F] "
     "[--table-password-file F]",
     "adds an index over FIELDS (names separated by ;) and builds it", addIndexCommand,
     help("  --unique                 no two records may have the same key\n"
          "  --descending F1;F2       these key fields sort descending\n"
          "  --case-insensitive F1;F2 these text key fields compare without case\n")});
const CommandRegistrar kDropIndex({"", "drop-index",
                                   "DB TABLE NAME [--password-file F] [--table-password-file F]",
                                   "deletes a user index", dropIndexCommand, help("")});
const char* kKeyHelp =
    "  --key F=V                a field and the value it must hold (repeat for more fields;\n"
    "                           F= matches an empty field)\n"
    "  --case-insensitive       text keys match without regard to letter case\n"
    "  --partial-key            a text key matches the values beginning with it\n";
// The literal is wrapped in std::string because two character pointers cannot be added with "+".
// It must end with an empty line: kKeyHelp begins with an option line, and together they form the
// place where help() splits.
const CommandRegistrar kUpdate(
    {"", "update",
     "DB TABLE --key F=V [--key F=V ...] --set F=V [--set F=V ...] [--all] [--case-insensitive] "
     "[--partial-key] [--password-file F] [--table-password-file F]",
     "changes fields of the records with that key, posted as the program posts", updateCommand,
     help(std::string("The records are the ones the program's Locate finds for the key, in any\n"
                      "fields, with or without an index on them. Values are typed as in the\n"
                      "program. More than one matching record is refused unless --all; none\n"
                      "gives exit status 3. A change that breaks a unique index is refused and\n"
                      "the record stays as it was.\n\n") +
          kKeyHelp +
          "  --set F=V                a field to change and its new value (repeatable)\n"
          "  --all                    change every matching record\n")});
const CommandRegistrar kDelete(
    {"", "delete",
     "DB TABLE --key F=V [--key F=V ...] [--all] [--case-insensitive] [--partial-key] [--password-file F] "
     "[--table-password-file F]",
     "deletes the records with that key", deleteCommand,
     help(std::string("As update: the records Locate finds for the key; more than one is refused\n"
                      "unless --all; none gives exit status 3.\n\n") +
          kKeyHelp + "  --all                    delete every matching record\n")});

}  // namespace

// ---- info --schema ----

std::int32_t DeclaredFieldSize(const engine::FieldHeaderType& field) {
  // Gives the size a schema would state, not the one in the field header. For strings the header
  // counts 1 more and for wide strings 2 more, so a string stored with 21 is printed as 20. Types
  // whose size is not declared give 0.
  switch (field.FieldType) {
    case engine::ftString:
      return field.Size - 1;
    case engine::ftWideString:
      return field.Size - 2;
    case engine::ftBytes:
      return field.Size;
    default:
      return 0;
  }
}

// Writes the keys parseSchema reads, so the output can serve as the input of create-table. Names
// are turned from ANSI to UTF-8 here, the reverse of the conversion done on reading.
void PrintTableSchema(std::ostream& out, const engine::TDareDataManager& dm) {
  const engine::TableHeaderType& header = dm.GetTableHeader();
  out << "{\n";
  out << "  \"idField\": " << codec::JsonQuoted(engine::AnsiToUtf8(header.IDFieldName)) << ",\n";
  out << "  \"encrypted\": " << (header.Encrypted != 0 ? "true" : "false") << ",\n";
  // The level is checked against the four known names before it is used as a position, so an
  // unexpected value in the header prints "none" instead of reading past the array.
  out << "  \"blobCompression\": "
      << codec::JsonQuoted(header.BLOBCompression < 4 ? kCompressionNames[header.BLOBCompression] : "none")
      << ",\n";
  out << "  \"blobBlockSize\": " << dm.GetBLOBBlockSize() << ",\n";
  out << "  \"fields\": [";
  for (std::size_t i = 0; i < dm.GetFields().size(); ++i) {
    const engine::FieldHeaderType& f = dm.GetFields()[i];
    // The comma is written ahead of every entry but the first, so the last one is not followed by
    // a comma, which JSON does not allow.
    out << (i == 0 ? "\n" : ",\n") << "    {\"name\": " << codec::JsonQuoted(engine::AnsiToUtf8(f.Name))
        << ", \"type\": " << codec::JsonQuoted(typeDisplayName(f.FieldType))
        << ", \"size\": " << DeclaredFieldSize(f)
        << ", \"required\": " << (f.Required != 0 ? "true" : "false") << "}";
  }
  out << "\n  ],\n  \"indexes\": [";
  bool first = true;
  for (std::int32_t i = 0; i < dm.GetIndexCount(); ++i) {
    const engine::IndexHeaderType& index = dm.GetIndex(i);
    // Automatic indexes come into being with the table, and parseSchema would skip them anyway.
    if (engine::IsAutoIndexName(index.Name)) continue;
    std::vector<std::string> fields, descending, caseInsensitive;
    // Bounded by the stored count and by the length of the list, so a header whose count is too
    // high does not lead to reading beyond the list.
    for (std::int32_t k = 0; k < index.FieldCount && k < static_cast<std::int32_t>(index.FieldNumbers.size());
         ++k) {
      // A negative number stands for the record ID, which is not among the fields of GetFields;
      // any other is a position in that list.
      const std::int32_t no = index.FieldNumbers[static_cast<std::size_t>(k)];
      const std::string name =
          engine::AnsiToUtf8(no < 0 ? header.IDFieldName : dm.GetFields()[static_cast<std::size_t>(no)].Name);
      fields.push_back(name);
      // The flags are packed eight to a byte, so key field 9 has its flag in byte 1. A clear
      // ascending bit means descending, while case-insensitivity is marked by a set bit. Where the
      // bits are too short for a field, it is listed under neither.
      if (static_cast<std::size_t>(k / 8) < index.AscendingBits.size() &&
          !engine::GetBit(index.AscendingBits.data(), k))
        descending.push_back(name);
      if (static_cast<std::size_t>(k / 8) < index.CaseInsensitiveBits.size() &&
          engine::GetBit(index.CaseInsensitiveBits.data(), k))
        caseInsensitive.push_back(name);
    }
    std::vector<std::string> options;
    if ((index.IndexOptions & engine::ixPrimary) != 0) options.emplace_back("primary");
    if ((index.IndexOptions & engine::ixUnique) != 0) options.emplace_back("unique");
    if ((index.IndexOptions & engine::ixDescending) != 0) options.emplace_back("descending");
    if ((index.IndexOptions & engine::ixCaseInsensitive) != 0) options.emplace_back("caseInsensitive");
    // The key fields are written as one ";" string, which parseSchema accepts beside a list. The
    // other three must be JSON lists, because it takes them in no other form.
    out << (first ? "\n" : ",\n") << "    {\"name\": " << codec::JsonQuoted(engine::AnsiToUtf8(index.Name))
        << ", \"fields\": " << codec::JsonQuoted(joinNames(fields)) << ", \"options\": " << JsonList(options)
        << ", \"descendingFields\": " << JsonList(descending)
        << ", \"caseInsensitiveFields\": " << JsonList(caseInsensitive) << "}";
    // Cleared here and not by the loop counter, since skipped automatic indexes may come first. If
    // it is still set at the end, the list closes as an empty pair of brackets.
    first = false;
  }
  // With no index written, the bracket closes on the same line as it opened; otherwise it gets its
  // own indented line.
  out << (first ? "]\n" : "\n  ]\n") << "}\n";
}

}  // namespace bidlark::tools

// bidlark-db find, locate and lookup: the dataset's searches from the
// command line.
//
//   find DB TABLE --filter TEXT [--filter-options LIST] [--index NAME |
//        --sort F1;F2] [--backward] [--fields F1,F2] [--format jsonl|csv]
//     FindFirst then FindNext until it answers false (--backward: FindLast
//     then FindPrior), printing the record reached each time.
//   locate DB TABLE --fields F1;F2 --values V1;V2 [--case-insensitive]
//        [--partial-key] [--filter TEXT [--filter-options LIST]]
//        [--index NAME | --sort F1;F2] [--format jsonl|csv]
//     The record Locate reaches; nothing and exit status 3 when none.
//   lookup DB TABLE --fields F1;F2 --values V1;V2 --result-fields R1;R2
//        [--filter TEXT [--filter-options LIST]] [--index NAME | --sort F1;F2]
//     The result fields' values as one JSON line: one value for one field,
//     an array for several, null when no record matches.
//
// Values are typed as a user types them into the fields (--locale and the
// environment decide the number and date formats). A filter text the
// filter language refuses, or a search it cannot run, ends with the
// message alone on standard error and exit status 1.

#include <string>
#include <vector>

#include "codec/Exception.h"
#include "dataset/DareDataset.h"
#include "engine/collation/LocaleSettings.h"
#include "engine/index/IndexNames.h"
#include "tools/Command.h"
#include "tools/DumpCommand.h"
#include "tools/TableRecordText.h"

namespace bidlark::tools {

namespace {

using dataset::TZureVuzoz;
using dataset::framework::TVariant;

const std::vector<std::string> kTableOptions = {"password-file", "table-password-file", "index", "sort",
                                                "filter",        "filter-options"};

std::vector<std::string> withTableOptions(std::vector<std::string> names) {
  names.insert(names.end(), kTableOptions.begin(), kTableOptions.end());
  return names;
}

// Opens the table named by the positional arguments, in the order asked.
void openTable(ToolTable& opened, const Args& args) {
  opened.Open();
  applyOrderOptions(args, opened.Dataset(), args.required(1, "TABLE"));
}

// Filters the dataset by --filter (with --filter-options).
void applyFilter(const Args& args, TZureVuzoz& ds) {
  const auto filter = args.option("filter");
  if (!filter) {
    if (args.option("filter-options")) throw ToolError("--filter-options needs --filter");
    return;
  }
  ds.SetFilterText(engine::Utf8ToAnsi(*filter));
  ds.SetFilterOptions(filterOptionsOf(args));
  ds.SetFilteredValue(true);
}

// The key values of --values: one text per field of --fields, as a single
// value for one field or an array for several.
TVariant keyValues(const Args& args, std::size_t fieldCount) {
  const std::vector<std::string> values = splitValues(*args.option("values"), ';');
  if (values.size() != fieldCount) {
    throw ToolError("--values gives " + std::to_string(values.size()) + " value(s) for " +
                    std::to_string(fieldCount) + " field(s) of --fields");
  }
  if (values.size() == 1) return TVariant(engine::Utf8ToAnsi(values[0]));
  std::vector<TVariant> items;
  for (const std::string& value : values) items.emplace_back(engine::Utf8ToAnsi(value));
  return TVariant::Array(std::move(items));
}

std::size_t requireKeyOptions(const Args& args) {
  if (!args.option("fields")) throw ToolError("missing option --fields");
  if (!args.option("values")) throw ToolError("missing option --values");
  const std::size_t count = engine::GetStringParams(*args.option("fields")).size();
  if (count == 0) throw ToolError("--fields names no field");
  return count;
}

int findCommand(CommandContext& ctx) {
  Args args(ctx.words, {"backward", "blobs"});
  args.allowOnly(withTableOptions({"backward", "fields", "format", "blobs"}));
  args.maxPositional(2);
  ToolTable opened(ctx, args, args.required(0, "DB"), args.required(1, "TABLE"), true);
  const auto filter = args.option("filter");
  if (!filter) throw ToolError("missing option --filter");
  const dataset::framework::TFilterOptions options = filterOptionsOf(args);
  openTable(opened, args);
  TZureVuzoz& ds = opened.Dataset();
  TaaRecordPrinter printer(ctx, args, ds);
  ds.SetFilterText(engine::Utf8ToAnsi(*filter));
  ds.SetFilterOptions(options);
  const bool backward = args.flag("backward");
  printer.Header();
  // Records of pages the storage lost are left out and counted, as dump
  // leaves them out.
  std::int32_t lost = 0;
  try {
    bool found = backward ? ds.FindLast() : ds.FindFirst();
    std::int32_t previous = -2;
    // A blank text moves plainly and always answers true: the walk ends at
    // either end of the records.
    while (found && !ds.IsEmpty() && ds.TablePosition() != previous && ds.TablePosition() >= 0 &&
           ds.TablePosition() < ds.VisibleCount()) {
      previous = ds.TablePosition();
      if (printer.IsLost(previous)) {
        ++lost;
      } else {
        printer.Print(previous);
        if (ctx.out.fail()) return 0;  // runTool names the failed write
      }
      found = backward ? ds.FindPrior() : ds.FindNext();
    }
  } catch (const Exception& e) {
    return reportSearchError(ctx, e);
  }
  if (lost > 0) failLostRecords(lost, args.required(1, "TABLE"));
  return 0;
}

int locateCommand(CommandContext& ctx) {
  Args args(ctx.words, {"case-insensitive", "partial-key", "blobs"});
  args.allowOnly(
      withTableOptions({"fields", "values", "case-insensitive", "partial-key", "format", "blobs"}));
  args.maxPositional(2);
  ToolTable opened(ctx, args, args.required(0, "DB"), args.required(1, "TABLE"), true);
  const std::size_t fieldCount = requireKeyOptions(args);
  const TVariant values = keyValues(args, fieldCount);
  dataset::framework::TLocateOptions options = 0;
  if (args.flag("case-insensitive")) options |= dataset::framework::loCaseInsensitive;
  if (args.flag("partial-key")) options |= dataset::framework::loPartialKey;
  openTable(opened, args);
  TZureVuzoz& ds = opened.Dataset();
  TaaRecordPrinter printer(ctx, args, ds, "");
  try {
    applyFilter(args, ds);
    if (!ds.Locate(*args.option("fields"), values, options)) return kNothingFound;
  } catch (const Exception& e) {
    return reportSearchError(ctx, e);
  }
  // A record of a page the storage lost is no record to print (as in dump).
  if (printer.IsLost(ds.TablePosition())) failLostRecords(1, args.required(1, "TABLE"));
  printer.Header();
  printer.Print(ds.TablePosition());
  return 0;
}

int lookupCommand(CommandContext& ctx) {
  Args args(ctx.words, {"blobs"});
  args.allowOnly(withTableOptions({"fields", "values", "result-fields", "blobs"}));
  args.maxPositional(2);
  ToolTable opened(ctx, args, args.required(0, "DB"), args.required(1, "TABLE"), true);
  const std::size_t fieldCount = requireKeyOptions(args);
  const auto resultFields = args.option("result-fields");
  if (!resultFields) throw ToolError("missing option --result-fields");
  const TVariant values = keyValues(args, fieldCount);
  openTable(opened, args);
  TZureVuzoz& ds = opened.Dataset();
  std::vector<dataset::framework::TField*> results;
  for (const std::string& name : engine::GetStringParams(*resultFields))
    results.push_back(&ds.FieldByName(name));
  if (results.empty()) throw ToolError("--result-fields names no field");
  TVariant value;
  try {
    applyFilter(args, ds);
    value = ds.Lookup(*args.option("fields"), values, *resultFields);
  } catch (const Exception& e) {
    return reportSearchError(ctx, e);
  }
  const bool blobs = args.flag("blobs");
  if (value.IsNull()) {
    ctx.out << "null\n";
  } else if (results.size() == 1) {
    ctx.out << JsonFieldValue(value, *results[0], blobs) << "\n";
  } else {
    std::string line = "[";
    for (std::size_t i = 0; i < results.size(); ++i)
      line += (i == 0 ? "" : ", ") + JsonFieldValue(value.Items()[i], *results[i], blobs);
    ctx.out << line << "]\n";
  }
  return 0;
}

constexpr const char* kCommonHelp =
    "  --filter TEXT              search only among the records this filter text selects\n"
    "  --filter-options LIST      a comma list of case-insensitive, no-partial-compare\n"
    "  --index NAME               the order of this index\n"
    "  --sort F1;F2               the order of the index on these fields\n"
    "  --password-file F          the container password\n"
    "  --table-password-file F    the table password of an encrypted table\n";

const CommandRegistrar kFind(
    {"", "find",
     "DB TABLE --filter TEXT [--filter-options LIST] [--index NAME | --sort F1;F2] [--backward] "
     "[--fields F1,F2] [--format jsonl|csv] [--blobs] [--password-file F] [--table-password-file F]",
     "prints each record the find operations reach for a filter text, in the dataset's order", findCommand,
     std::string("Runs FindFirst and then FindNext until it answers false (with --backward:\n"
                 "FindLast, then FindPrior), printing the record reached each time as dump\n"
                 "prints records. The dataset itself is not filtered. A filter text whose value\n"
                 "does not end in \"*\" is matched exactly (no partial compare).\n\n"
                 "Options:\n"
                 "  --filter TEXT              the filter text searched for (required)\n"
                 "  --filter-options LIST      a comma list of case-insensitive, no-partial-compare\n"
                 "  --index NAME               the order of this index\n"
                 "  --sort F1;F2               the order of the index on these fields\n"
                 "  --backward                 from the last record to the first\n"
                 "  --fields F1,F2             only these fields, in this order\n"
                 "  --format jsonl|csv         one JSON object a line (the default), or CSV\n"
                 "  --blobs                    BLOB values in full (Base64) instead of their sizes\n"
                 "  --password-file F          the container password\n"
                 "  --table-password-file F    the table password of an encrypted table\n")});

const CommandRegistrar kLocate(
    {"", "locate",
     "DB TABLE --fields F1;F2 --values V1;V2 [--case-insensitive] [--partial-key] [--filter TEXT] "
     "[--filter-options LIST] [--index NAME | --sort F1;F2] [--format jsonl|csv] [--blobs] "
     "[--password-file F] [--table-password-file F]",
     "prints the first record, in the dataset's order, with these field values; exit status 3 when none",
     locateCommand,
     std::string("Runs Locate and prints the record it reaches as dump prints records.\n"
                 "An empty value looks for an empty field.\n\n"
                 "Options:\n"
                 "  --fields F1;F2             the fields searched\n"
                 "  --values V1;V2             their values, one for each field, typed as in the fields\n"
                 "  --case-insensitive         letter case does not matter\n"
                 "  --partial-key              a text value matches the fields that begin with it\n"
                 "  --format jsonl|csv         one JSON object (the default), or CSV with a header line\n"
                 "  --blobs                    BLOB values in full (Base64) instead of their sizes\n") +
         kCommonHelp});

const CommandRegistrar kLookup(
    {"", "lookup",
     "DB TABLE --fields F1;F2 --values V1;V2 --result-fields R1;R2 [--filter TEXT] [--filter-options LIST] "
     "[--index NAME | --sort F1;F2] [--blobs] [--password-file F] [--table-password-file F]",
     "prints the values of the result fields of the first record with these field values (JSON)",
     lookupCommand,
     std::string("Runs Lookup (exact, letter case significant) and prints one JSON line: the\n"
                 "value of one result field, an array of the values of several, or null\n"
                 "when no record matches (null also stands for an empty value).\n\n"
                 "Options:\n"
                 "  --fields F1;F2             the fields searched\n"
                 "  --values V1;V2             their values, one for each field, typed as in the fields\n"
                 "  --result-fields R1;R2      the fields whose values are printed\n"
                 "  --blobs                    BLOB values in full (Base64) instead of their sizes\n") +
         kCommonHelp});

}  // namespace

}  // namespace bidlark::tools

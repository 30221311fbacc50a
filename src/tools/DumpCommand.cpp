// bidlark-db dump: prints the records of a table through the table dataset,
// in the dataset's order, optionally sorted, limited to a key range, started
// at a key, cut to some fields and to a window of records.
//
//   dump DB TABLE [--index NAME | --sort F1;F2] [--range-start V1;V2]
//        [--range-end V1;V2] [--range-exclusive-start] [--range-exclusive-end]
//        [--key V1;V2 [--nearest]] [--filter TEXT [--filter-options LIST]]
//        [--fields F1,F2] [--offset N] [--limit N]
//        [--format jsonl|csv] [--blobs] [--password-file F]
//        [--table-password-file F]
//
// Without --fields every record prints as it always did (TaaRecordText: the
// fixture JSON lines, or CSV). With --fields, JSON lines hold the named
// fields as typed JSON values and CSV the fields' display texts (in the
// locale's formats). Key and range values are typed as a user types them
// into the fields of the active index's keys. A --key that FindKey does not
// find prints nothing and exits with status 3. --filter shows only the
// records the filter text selects (a blank text: every record); a text the
// filter language refuses ends with its message, alone, on standard error.
//
// The table opening, the order and filter options and the record printing
// are shared with find, locate and lookup (DumpCommand.h).

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "codec/Exception.h"
#include "codec/JsonText.h"
#include "container/SingleFileSystem.h"
#include "dataset/DareDataset.h"
#include "dataset/Database.h"
#include "dataset/PathChecks.h"
#include "dataset/TableSession.h"
#include "dataset/framework/ValueText.h"
#include "engine/DataManager.h"
#include "engine/collation/LocaleSettings.h"
#include "sample/SalesSample.h"
#include "tools/Command.h"
#include "tools/DumpCommand.h"
#include "tools/TableCheck.h"
#include "tools/TableRecordText.h"
#include "tools/ToolTable.h"

namespace bidlark::tools {

namespace {

using dataset::TZureVuzoz;
using dataset::framework::TField;
using dataset::framework::TVariant;

}  // namespace

void applyOrderOptions(const Args& args, TZureVuzoz& ds, const std::string& table) {
  if (args.option("index") && args.option("sort")) throw ToolError("--index and --sort cannot be combined");
  if (auto index = args.option("index")) ds.SetIndexName(*index);
  if (auto sort = args.option("sort")) {
    ds.SetIndexFieldNames(*sort);
    if (ds.IndexFieldNames().empty() && sort->find_first_not_of(" ;,") != std::string::npos) {
      throw ToolError("no index of table " + inQuotes(table) + " starts with the fields " + inQuotes(*sort));
    }
  }
}

dataset::framework::TFilterOptions filterOptionsOf(const Args& args) {
  dataset::framework::TFilterOptions options = 0;
  const auto list = args.option("filter-options");
  if (!list) return options;
  for (std::string item : splitValues(*list, ',')) {
    const std::size_t first = item.find_first_not_of(' ');
    item = first == std::string::npos ? std::string()
                                      : item.substr(first, item.find_last_not_of(' ') - first + 1);
    if (item == "case-insensitive") {
      options |= dataset::framework::foCaseInsensitive;
    } else if (item == "no-partial-compare") {
      options |= dataset::framework::foNoPartialCompare;
    } else if (!item.empty()) {
      throw ToolError("--filter-options is a comma list of case-insensitive and no-partial-compare, not " +
                      inQuotes(item));
    }
  }
  return options;
}

int reportSearchError(CommandContext& ctx, const std::exception& error) {
  ctx.out.flush();
  ctx.err << engine::AnsiToUtf8(error.what()) << "\n";
  return 1;
}

namespace {

// Fills a key buffer (set-key state) with values typed for the active
// index's key fields.
void typeKey(TZureVuzoz& ds, const std::string& text) {
  const std::vector<std::string> values = splitValues(text, ';');
  for (std::size_t i = 0; i < values.size(); ++i)
    ds.GetIndexField(static_cast<std::int32_t>(i)).SetText(values[i]);
  ds.SetKeyFieldCount(static_cast<std::int32_t>(values.size()));
}

std::string twoDigits(std::int32_t v) {
  return (v < 10 ? "0" : "") + std::to_string(v);
}

std::string isoDate(double dateTime) {
  std::int32_t y = 0, m = 0, d = 0;
  dataset::framework::DecodeDate(dateTime, y, m, d);
  std::string year = std::to_string(y);
  while (year.size() < 4) year.insert(year.begin(), '0');
  return year + "-" + twoDigits(m) + "-" + twoDigits(d);
}

std::string isoTime(double dateTime) {
  const std::int32_t ms = dataset::framework::SplitDateTime(dateTime).Ms;
  std::string text =
      twoDigits(ms / 3600000) + ":" + twoDigits(ms / 60000 % 60) + ":" + twoDigits(ms / 1000 % 60);
  if (ms % 1000 != 0) {
    std::string frac = std::to_string(ms % 1000);
    while (frac.size() < 3) frac.insert(frac.begin(), '0');
    text += "." + frac;
  }
  return text;
}

}  // namespace

std::string JsonFieldValue(const TVariant& value, const TField& field, bool withBlobBytes) {
  if (value.IsNullOrEmpty()) return "null";
  switch (field.DataType()) {
    case engine::ftString:
    case engine::ftWideString:
    case engine::ftMemo:
    case engine::ftFmtMemo:
      if (field.IsBlob()) break;
      return codec::JsonQuoted(engine::AnsiToUtf8(value.AsString()));
    case engine::ftSmallint:
    case engine::ftWord:
    case engine::ftInteger:
    case engine::ftAutoInc:
    case engine::ftLargeint:
      return std::to_string(value.AsInt64());
    case engine::ftBoolean:
      return value.AsBoolean() ? "true" : "false";
    case engine::ftFloat:
    case engine::ftCurrency:
    case engine::ftBCD:
      return FormatShortestDouble(value.AsDouble());
    case engine::ftDate:
      return codec::JsonQuoted(isoDate(value.AsDouble()));
    case engine::ftTime:
      return codec::JsonQuoted(isoTime(value.AsDouble()));
    case engine::ftDateTime:
      return codec::JsonQuoted(isoDate(value.AsDouble()) + " " + isoTime(value.AsDouble()));
    case engine::ftBytes:
      return codec::JsonQuoted(Base64(value.AsString()));
    default:
      break;
  }
  // BLOB values: their size and digest.
  const std::string bytes = value.AsString();
  std::string out =
      "{\"size\": " + std::to_string(bytes.size()) + ", \"sha256\": " + codec::JsonQuoted(Sha256Hex(bytes));
  if (withBlobBytes) out += ", \"base64\": " + codec::JsonQuoted(Base64(bytes));
  return out + "}";
}

struct TaaRecordPrinter::Impl {
  Impl(CommandContext& ctx_, const Args& args, TZureVuzoz& ds_, const std::string& fieldsOption)
      : ctx(ctx_),
        ds(ds_),
        csv(args.option("format").value_or("jsonl") == "csv"),
        blobs(args.flag("blobs")),
        text(*ds_.DataManager(), BlobReader(*ds_.DataManager()), blobs),
        reader(ds_) {
    const std::string format = args.option("format").value_or("jsonl");
    if (format != "jsonl" && format != "csv")
      throw ToolError("--format is jsonl or csv, not " + inQuotes(format));
    if (!fieldsOption.empty()) {
      if (auto names = args.option(fieldsOption)) {
        for (const std::string& name : splitValues(*names, ',')) fields.push_back(&ds.FieldByName(name));
      }
    }
  }

  CommandContext& ctx;
  TZureVuzoz& ds;
  bool csv;
  bool blobs;
  TaaRecordText text;
  dataset::TaaVisibleRecordReader reader;
  std::vector<TField*> fields;
};

TaaRecordPrinter::TaaRecordPrinter(CommandContext& ctx, const Args& args, TZureVuzoz& ds,
                                   const std::string& fieldsOption)
    : impl_(std::make_unique<Impl>(ctx, args, ds, fieldsOption)) {}
TaaRecordPrinter::~TaaRecordPrinter() = default;

void TaaRecordPrinter::Header() {
  Impl& p = *impl_;
  if (!p.csv) return;
  if (p.fields.empty()) {
    p.ctx.out << p.text.CsvHeader() << "\n";
    return;
  }
  std::string header;
  for (std::size_t i = 0; i < p.fields.size(); ++i)
    header += (i == 0 ? "" : ",") + CsvField(engine::AnsiToUtf8(p.fields[i]->FieldName()));
  p.ctx.out << header << "\n";
}

bool TaaRecordPrinter::IsLost(std::int32_t position) {
  engine::TDareDataManager& dm = *impl_->ds.DataManager();
  return dm.IsLostRecord(dm.GetRecordData(impl_->ds.GetVisRecValue(position)));
}

void TaaRecordPrinter::Print(std::int32_t position) {
  Impl& p = *impl_;
  if (p.fields.empty()) {
    engine::TDareDataManager& dm = *p.ds.DataManager();
    const std::int32_t recNo = p.ds.GetVisRecValue(position);
    const std::uint8_t* record = dm.GetRecordData(recNo);
    p.ctx.out << (p.csv ? p.text.CsvLine(record, recNo) : p.text.JsonLine(record, recNo)) << "\n";
    return;
  }
  if (!p.reader.Load(position)) return;
  std::string line = p.csv ? "" : "{";
  for (std::size_t i = 0; i < p.fields.size(); ++i) {
    if (p.csv) {
      line += (i == 0 ? "" : ",") + CsvField(engine::AnsiToUtf8(p.reader.DisplayText(*p.fields[i])));
    } else {
      line += (i == 0 ? "" : ", ") + codec::JsonQuoted(engine::AnsiToUtf8(p.fields[i]->FieldName())) + ": " +
              JsonFieldValue(p.reader.Value(*p.fields[i]), *p.fields[i], p.blobs);
    }
  }
  p.ctx.out << line << (p.csv ? "" : "}") << "\n";
}

void failLostRecords(std::int32_t lost, const std::string& table) {
  throw ToolError(std::to_string(lost) + " record(s) of table " + inQuotes(table) +
                  " read as zero bytes from their record ID on (their pages were lost) and were not dumped; "
                  "repair drops them");
}

namespace {

int dumpCommand(CommandContext& ctx) {
  Args args(ctx.words, {"blobs", "range-exclusive-start", "range-exclusive-end", "nearest"});
  args.allowOnly({"format", "blobs", kPasswordFile, kTablePasswordFile, "index", "sort", "range-start",
                  "range-end", "range-exclusive-start", "range-exclusive-end", "fields", "limit", "offset",
                  "key", "nearest", "filter", "filter-options"});
  args.maxPositional(2);
  const std::string path = args.required(0, "DB");
  const std::string table = args.required(1, "TABLE");
  const std::string format = args.option("format").value_or("jsonl");
  if (format != "jsonl" && format != "csv")
    throw ToolError("--format is jsonl or csv, not " + inQuotes(format));
  if (args.option("index") && args.option("sort")) throw ToolError("--index and --sort cannot be combined");
  if (args.flag("nearest") && !args.option("key")) throw ToolError("--nearest needs --key");
  const bool ranged = args.option("range-start") || args.option("range-end");
  if ((args.flag("range-exclusive-start") || args.flag("range-exclusive-end")) && !ranged)
    throw ToolError("--range-exclusive-start and --range-exclusive-end need --range-start or --range-end");
  if (args.option("filter-options") && !args.option("filter"))
    throw ToolError("--filter-options needs --filter");
  const dataset::framework::TFilterOptions filterOptions = filterOptionsOf(args);
  const std::int32_t offset = countOption(args, "offset", 0);
  const std::int32_t limit = countOption(args, "limit", INT32_MAX);

  ToolTable opened(ctx, args, path, table, true);
  opened.Open();
  TZureVuzoz& ds = opened.Dataset();
  applyOrderOptions(args, ds, table);
  // The fields to print, resolved before anything is printed.
  TaaRecordPrinter printer(ctx, args, ds);
  if (ranged) {
    ds.SetRangeStart();
    if (auto start = args.option("range-start")) typeKey(ds, *start);
    if (!args.option("range-start")) ds.SetKeyFieldCount(0);
    ds.SetKeyExclusive(args.flag("range-exclusive-start"));
    ds.SetRangeEnd();
    if (auto end = args.option("range-end")) typeKey(ds, *end);
    if (!args.option("range-end")) ds.SetKeyFieldCount(0);
    ds.SetKeyExclusive(args.flag("range-exclusive-end"));
    ds.ApplyRange();
  }
  if (auto filter = args.option("filter")) {
    ds.SetFilterText(engine::Utf8ToAnsi(*filter));
    ds.SetFilterOptions(filterOptions);
    try {
      ds.SetFilteredValue(true);
    } catch (const Exception& e) {
      return reportSearchError(ctx, e);
    }
  }
  std::int32_t first = 0;
  if (auto key = args.option("key")) {
    ds.SetKey();
    typeKey(ds, *key);
    if (args.flag("nearest")) {
      ds.GotoNearest();
    } else if (!ds.GotoKey()) {
      return kNothingFound;
    }
    first = ds.IsEmpty() ? ds.RecordCount() : ds.RecNo() - 1;
  }

  const std::int32_t count = ds.RecordCount();
  const std::int64_t from = static_cast<std::int64_t>(first) + offset;
  const std::int64_t to = std::min<std::int64_t>(count, from + limit);
  // Records of pages the storage lost are not records: they are counted and
  // named at the end, never printed as records with ID 0.
  std::int32_t lost = 0;
  printer.Header();
  for (std::int64_t p = from; p < to; ++p) {
    if (printer.IsLost(static_cast<std::int32_t>(p))) {
      ++lost;
      continue;
    }
    printer.Print(static_cast<std::int32_t>(p));
    // Once standard output refuses a write, nothing more can reach it: stop
    // here, and the failed write is the command's failure (runTool names it).
    if (ctx.out.fail()) return 0;
  }
  if (lost > 0) failLostRecords(lost, table);
  return 0;
}

const CommandRegistrar kDump(
    {"", "dump",
     "DB TABLE [--index NAME | --sort F1;F2] [--range-start V1;V2] [--range-end V1;V2] "
     "[--range-exclusive-start] [--range-exclusive-end] [--key V1;V2 [--nearest]] [--filter TEXT] "
     "[--filter-options LIST] [--fields F1,F2] "
     "[--offset N] [--limit N] [--format jsonl|csv] [--blobs] [--password-file F] [--table-password-file F]",
     "prints records in the dataset's order (JSON lines or CSV); exit status 3 when --key finds nothing",
     dumpCommand,
     "Reads the table through a dataset, in its natural order unless --index or\n"
     "--sort chooses one; nothing is written to the database.\n\n"
     "Options:\n"
     "  --index NAME               the order of this index\n"
     "  --sort F1;F2               the order of the index on these fields\n"
     "  --range-start V1;V2        the first key of a range on the active index\n"
     "  --range-end V1;V2          the last key of that range\n"
     "  --range-exclusive-start    the range leaves out its first key\n"
     "  --range-exclusive-end      the range leaves out its last key\n"
     "  --key V1;V2                start at the record with this key (exit 3 if none)\n"
     "  --nearest                  with --key: start at the nearest key instead\n"
     "  --filter TEXT              only the records this filter text selects (blank: all)\n"
     "  --filter-options LIST      a comma list of case-insensitive, no-partial-compare\n"
     "  --fields F1,F2             only these fields, in this order\n"
     "  --offset N                 skip N records first\n"
     "  --limit N                  print at most N records\n"
     "  --format jsonl|csv         one JSON object a line (the default), or CSV with a header line\n"
     "  --blobs                    BLOB values in full (Base64) instead of their sizes\n"
     "  --password-file F          the container password\n"
     "  --table-password-file F    the table password of an encrypted table\n"});

}  // namespace

}  // namespace bidlark::tools

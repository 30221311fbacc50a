#pragma once
// What the commands that read a table through the table dataset share (dump,
// find, locate, lookup): opening the table with its passwords, the order
// options, the filter options, and printing records as dump prints them.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dataset/DareDataset.h"
#include "tools/Command.h"
#include "tools/ToolTable.h"

namespace bidlark::tools {

// The exit status of a search that reached no record.
constexpr int kNothingFound = 3;

// --index NAME or --sort F1;F2 (not both) chooses the dataset's order.
void applyOrderOptions(const Args& args, dataset::TZureVuzoz& ds, const std::string& table);

// --filter-options LIST: a comma list of case-insensitive and
// no-partial-compare.
[[nodiscard]] dataset::framework::TFilterOptions filterOptionsOf(const Args& args);

// A failure of the filter language (or of a search through it): the
// message alone on standard error, exit status 1.
int reportSearchError(CommandContext& ctx, const std::exception& error);

// Prints records of a dataset as dump does: every field in the fixture
// form, or the --fields chosen (typed JSON, or display texts in CSV), in
// --format jsonl or csv, BLOB bytes with --blobs.
class TaaRecordPrinter {
 public:
  // fieldsOption: the option naming the fields printed ("" for none).
  TaaRecordPrinter(CommandContext& ctx, const Args& args, dataset::TZureVuzoz& ds,
                   const std::string& fieldsOption = "fields");
  ~TaaRecordPrinter();
  TaaRecordPrinter(const TaaRecordPrinter&) = delete;
  TaaRecordPrinter& operator=(const TaaRecordPrinter&) = delete;
  // The CSV header line (nothing for JSON lines).
  void Header();
  // The visible record at `position`.
  void Print(std::int32_t position);
  // Whether the visible record at `position` was lost with its page (it
  // reads as zero bytes from its record ID on) and is no record to print.
  [[nodiscard]] bool IsLost(std::int32_t position);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The failure that ends a command which left out `lost` records of lost
// pages (TaaRecordPrinter::IsLost) instead of printing them.
[[noreturn]] void failLostRecords(std::int32_t lost, const std::string& table);

// A value of `field` as a typed JSON value, in the forms of the default
// dump (null for a null value).
[[nodiscard]] std::string JsonFieldValue(const dataset::framework::TVariant& value,
                                         const dataset::framework::TField& field, bool withBlobBytes);

}  // namespace bidlark::tools

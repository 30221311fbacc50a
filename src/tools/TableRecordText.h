#pragma once
// The text forms of a table's records that bidlark-db prints: one JSON
// object per record (the "jsonl" form of the fixture files) and CSV.
//
// JSON: {"ID": 1, "Field": value, ...}: the record ID first, then every
// stored field in field-header order, ", " between members and ": " after
// each key. Values: text as a JSON string in UTF-8 (8-bit text converted
// from the table's code page; an empty text is null), dates "YYYY-MM-DD",
// times "HH:MM:SS" (".mmm" when there are milliseconds), date-times
// "YYYY-MM-DD HH:MM:SS", floating-point values (float, currency, BCD) as
// the shortest text that reads back as the same double ("0.0" for zero,
// exponent form below 1e-4 and from 1e16 on, as in "1e-05"), integers as
// numbers, booleans true/false, bytes as Base64 text, BLOB values as
// {"size": n, "sha256": "<hex>"} (with Base64 also "base64": the bytes), a
// null field as null.
//
// CSV: a header line of the names, then one line per record, fields quoted
// (with doubled quotes) when they hold a comma, a quote or a line break; a
// null field is empty; a BLOB value is "<size>:<sha256 hex>", or its Base64
// text with Base64.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bidlark::engine {
class TDareDataManager;
}

namespace bidlark::tools {

// The shortest text that reads back as the same double, in the notation
// described above; non-finite values as NaN, Infinity, -Infinity.
[[nodiscard]] std::string FormatShortestDouble(double value);
// A JSON array of string literals: ["a", "b"].
[[nodiscard]] std::string JsonList(const std::vector<std::string>& items);
// A CSV field, quoted when it must be.
[[nodiscard]] std::string CsvField(std::string_view text);
[[nodiscard]] std::string Base64(std::string_view bytes);
[[nodiscard]] std::string Sha256Hex(std::string_view bytes);

// Reads the BLOB value of field `fieldNo` of physical record `recNo`;
// std::nullopt for a null value. Errors raise.
using TaaBlobReader = std::function<std::optional<std::string>(std::int32_t recNo, std::int32_t fieldNo)>;

class TaaRecordText {
 public:
  // The data manager must stay open while this object is used.
  TaaRecordText(const engine::TDareDataManager& dataManager, TaaBlobReader blobReader, bool withBlobBytes);

  [[nodiscard]] std::string JsonLine(const std::uint8_t* record, std::int32_t recNo) const;
  [[nodiscard]] std::string CsvHeader() const;
  [[nodiscard]] std::string CsvLine(const std::uint8_t* record, std::int32_t recNo) const;

 private:
  enum class Kind { Null, Text, Number, Blob };
  struct Value {
    Kind kind = Kind::Null;
    std::string text;  // Text: UTF-8; Number: the literal; Blob: the bytes
  };
  [[nodiscard]] Value FieldValue(const std::uint8_t* record, std::int32_t recNo, std::int32_t fieldNo) const;

  const engine::TDareDataManager& dataManager_;
  TaaBlobReader blobReader_;
  bool withBlobBytes_;
};

}  // namespace bidlark::tools

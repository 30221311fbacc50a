#pragma once
// TVariant: a field value of any type, or null, or an array of values. The
// type numbers are those a variant carries in the host framework (they
// appear in messages such as "Unsupported variant type 9").

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace bidlark::dataset::framework {

enum TVarType : std::uint16_t {
  varEmpty = 0,
  varNull = 1,
  varSmallint = 2,
  varInteger = 3,
  varSingle = 4,
  varDouble = 5,
  varCurrency = 6,
  varDate = 7,  // a TDateTime
  varBoolean = 11,
  varWord = 18,
  varInt64 = 20,
  varString = 256,  // 8-bit text in the table's code page
  varBytes = 257,   // raw bytes (ftBytes, BLOB contents)
  varArray = 0x2000,
};

// Date and time values: days since 0001-01-01, that day being 1.0, with the
// time of day as the fraction (noon of 0001-01-01 is 1.5).
using TDateTime = double;

class TVariant {
 public:
  TVariant() = default;  // varEmpty
  static TVariant Null();
  TVariant(bool value);  // NOLINT: a variant converts from its value types
  TVariant(std::int32_t value);
  TVariant(std::int64_t value);
  TVariant(double value);
  TVariant(const char* value);
  TVariant(std::string value);
  static TVariant Typed(TVarType type, std::int64_t value);  // varSmallint, varWord, varInteger
  static TVariant Currency(double value);
  static TVariant Date(TDateTime value);
  static TVariant Bytes(std::string bytes);
  static TVariant Array(std::vector<TVariant> items);

  [[nodiscard]] TVarType VarType() const { return type_; }
  [[nodiscard]] bool IsNull() const { return type_ == varNull; }
  [[nodiscard]] bool IsEmpty() const { return type_ == varEmpty; }
  [[nodiscard]] bool IsNullOrEmpty() const { return type_ == varNull || type_ == varEmpty; }
  [[nodiscard]] bool IsArray() const { return type_ == varArray; }

  // Conversions; a value that does not convert raises EDatabaseError
  // ("Could not convert variant of type (...) into type (...)").
  [[nodiscard]] bool AsBoolean() const;
  [[nodiscard]] std::int64_t AsInt64() const;
  [[nodiscard]] double AsDouble() const;
  // Text: numbers in the locale's decimal form, dates as date-time text,
  // booleans "True"/"False", null "".
  [[nodiscard]] std::string AsString() const;
  [[nodiscard]] const std::vector<TVariant>& Items() const;

  bool operator==(const TVariant& other) const = default;

 private:
  TVarType type_ = varEmpty;
  std::variant<std::monostate, bool, std::int64_t, double, std::string, std::vector<TVariant>> value_;
};

// The name of a variant type for messages ("Integer", "String", ...).
[[nodiscard]] std::string VarTypeName(TVarType type);

}  // namespace bidlark::dataset::framework

#include "dataset/framework/Variant.h"

#include <cmath>

#include "dataset/framework/Types.h"
#include "dataset/framework/ValueText.h"

namespace bidlark::dataset::framework {

void DatabaseError(const std::string& message) {
  throw EDatabaseError(message);
}

namespace {

[[noreturn]] void cannotConvert(TVarType from, TVarType to) {
  DatabaseError("Could not convert variant of type (" + VarTypeName(from) + ") into type (" +
                VarTypeName(to) + ")");
}

}  // namespace

std::string VarTypeName(TVarType type) {
  switch (type) {
    case varEmpty:
      return "Empty";
    case varNull:
      return "Null";
    case varSmallint:
      return "Smallint";
    case varInteger:
      return "Integer";
    case varSingle:
      return "Single";
    case varDouble:
      return "Double";
    case varCurrency:
      return "Currency";
    case varDate:
      return "Date";
    case varBoolean:
      return "Boolean";
    case varWord:
      return "Word";
    case varInt64:
      return "Int64";
    case varString:
      return "String";
    case varBytes:
      return "Bytes";
    case varArray:
      return "Array";
  }
  return "Unknown";
}

TVariant TVariant::Null() {
  TVariant v;
  v.type_ = varNull;
  return v;
}

TVariant::TVariant(bool value) : type_(varBoolean), value_(value) {}
TVariant::TVariant(std::int32_t value) : type_(varInteger), value_(std::int64_t{value}) {}
TVariant::TVariant(std::int64_t value) : type_(varInt64), value_(value) {}
TVariant::TVariant(double value) : type_(varDouble), value_(value) {}
TVariant::TVariant(const char* value) : type_(varString), value_(std::string(value)) {}
TVariant::TVariant(std::string value) : type_(varString), value_(std::move(value)) {}

TVariant TVariant::Typed(TVarType type, std::int64_t value) {
  TVariant v(value);
  v.type_ = type;
  return v;
}

TVariant TVariant::Currency(double value) {
  TVariant v(value);
  v.type_ = varCurrency;
  return v;
}

TVariant TVariant::Date(TDateTime value) {
  TVariant v(value);
  v.type_ = varDate;
  return v;
}

TVariant TVariant::Bytes(std::string bytes) {
  TVariant v(std::move(bytes));
  v.type_ = varBytes;
  return v;
}

TVariant TVariant::Array(std::vector<TVariant> items) {
  TVariant v;
  v.type_ = varArray;
  v.value_ = std::move(items);
  return v;
}

bool TVariant::AsBoolean() const {
  if (const auto* b = std::get_if<bool>(&value_)) return *b;
  if (const auto* i = std::get_if<std::int64_t>(&value_)) return *i != 0;
  if (const auto* d = std::get_if<double>(&value_)) return *d != 0;
  if (type_ == varString) {
    const std::string& s = std::get<std::string>(value_);
    if (s == "True" || s == "true" || s == "TRUE") return true;
    if (s == "False" || s == "false" || s == "FALSE") return false;
  }
  cannotConvert(type_, varBoolean);
}

std::int64_t TVariant::AsInt64() const {
  if (const auto* b = std::get_if<bool>(&value_)) return *b ? -1 : 0;
  if (const auto* i = std::get_if<std::int64_t>(&value_)) return *i;
  if (const auto* d = std::get_if<double>(&value_)) return static_cast<std::int64_t>(std::llround(*d));
  if (type_ == varString) {
    if (auto v = ParseIntegerText(std::get<std::string>(value_))) return *v;
  }
  cannotConvert(type_, varInt64);
}

double TVariant::AsDouble() const {
  if (const auto* b = std::get_if<bool>(&value_)) return *b ? -1 : 0;
  if (const auto* i = std::get_if<std::int64_t>(&value_)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&value_)) return *d;
  if (type_ == varString) {
    if (auto v = ParseFloatText(std::get<std::string>(value_))) return *v;
  }
  cannotConvert(type_, varDouble);
}

std::string TVariant::AsString() const {
  switch (type_) {
    case varEmpty:
    case varNull:
      return "";
    case varBoolean:
      return std::get<bool>(value_) ? "True" : "False";
    case varDate:
      return FormatDateTimeText(std::get<double>(value_));
    case varSingle:
    case varDouble:
    case varCurrency:
      return FormatFloatText(std::get<double>(value_));
    case varString:
    case varBytes:
      return std::get<std::string>(value_);
    case varArray:
      cannotConvert(type_, varString);
    default:
      return std::to_string(std::get<std::int64_t>(value_));
  }
}

const std::vector<TVariant>& TVariant::Items() const {
  if (const auto* items = std::get_if<std::vector<TVariant>>(&value_)) return *items;
  cannotConvert(type_, varArray);
}

}  // namespace bidlark::dataset::framework

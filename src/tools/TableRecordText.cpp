/*
 * Turns a raw table record into one line of JSON or CSV. JsonLine and CsvLine walk the fields by
 * number and get each value from FieldValue, which decodes the record's bytes by field type into a
 * kind and a text; the two writers then differ only in how they wrap that result. BLOB contents
 * come through the reader given to the constructor, not from the record bytes. No state is kept
 * between calls, and the returned lines carry no line break at their end.
 */
#include "tools/TableRecordText.h"

#include <openssl/evp.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "codec/JsonText.h"
#include "engine/DataManager.h"
#include "engine/collation/LocaleSettings.h"
#include "engine/table/TableFormat.h"
#include "sample/SalesSample.h"

namespace bidlark::tools {

namespace {

constexpr std::int64_t kMsPerDay = 86400000;

// Copies the bytes instead of casting the pointer, since a byte pointer promises no alignment for
// T. The host's byte order applies.
template <typename T>
T load(const std::uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

std::string formatDate(std::int32_t dayNumber) {
  const engine::TCalendarDate date = engine::DayNumberToDate(dayNumber);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", date.Year, date.Month, date.Day);
  return buffer;
}

// Expects milliseconds since midnight, below one day; hours are not wrapped. 3723004 gives
// "01:02:03.004" and 3723000 gives "01:02:03".
std::string formatTime(std::int64_t ms) {
  char buffer[32];
  const auto h = static_cast<int>(ms / 3600000);
  const auto m = static_cast<int>(ms / 60000 % 60);
  const auto s = static_cast<int>(ms / 1000 % 60);
  const auto milli = static_cast<int>(ms % 1000);
  if (milli != 0) {
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%03d", h, m, s, milli);
  } else {
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", h, m, s);
  }
  return buffer;
}

// UTF-16LE code units (up to a zero unit) as UTF-8; unpaired surrogates
// become U+FFFD.
std::string utf16ToUtf8(const std::uint8_t* p, std::size_t units) {
  std::u16string wide;
  for (std::size_t i = 0; i < units; ++i) {
    const auto u = load<std::uint16_t>(p + 2 * i);
    if (u == 0) break;
    wide += static_cast<char16_t>(u);
  }
  return codec::Utf16ToUtf8(wide);
}

}  // namespace

// Lets to_chars find the shortest digits, then places the decimal point itself. 1234.5 arrives as
// "1.2345e+03": digits "12345", exponent 3, point after digit 4, result "1234.5".
std::string FormatShortestDouble(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // The shortest digits that read back as the same double, in scientific
  // form: "d[.ddd]e<exp>".
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string sci(buffer, result.ptr);
  const std::size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  const int exponent = std::stoi(sci.substr(e + 1));
  std::string sign;
  if (!mantissa.empty() && mantissa[0] == '-') {
    sign = "-";
    mantissa.erase(0, 1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // 0.00001 and 1e16 take this branch, while 0.0001 and 1e15 stay fixed. The exponent gets at
  // least two digits: 2.5e-7 becomes "2.5e-07".
  if (exponent < -4 || exponent >= 16) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp[16];
    std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);
    return out + exp;
  }
  // Fixed notation: the point after digit exponent + 1.
  const int point = exponent + 1;
  std::string whole;
  std::string fraction;
  // Below 1, the zeros after the point are added here: 0.0012 has digits "12" and exponent -3, so
  // point is -2 and the fraction "0012".
  if (point <= 0) {
    whole = "0";
    fraction = std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    whole = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    whole = digits.substr(0, static_cast<std::size_t>(point));
    fraction = digits.substr(static_cast<std::size_t>(point));
  }
  if (fraction.empty()) fraction = "0";
  return sign + whole + "." + fraction;
}

std::string JsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : ", ") + codec::JsonQuoted(items[i]);
  return out + "]";
}

// Inner quotes are doubled before the whole is wrapped, so a"b becomes "a""b".
std::string CsvField(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to uint8_t matter: where char is signed, a byte from 0x80 up would otherwise be
    // sign-extended and spoil the higher bits.
    const std::uint32_t v = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                            (static_cast<std::uint8_t>(bytes[i + 1]) << 8) |
                            static_cast<std::uint8_t>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // Leftover bytes are shifted to the top as if zero bytes followed, and "=" stands for each
  // missing byte: "M" gives "TQ==" and "Ma" gives "TWE=".
  if (i + 1 == bytes.size()) {
    const std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const std::uint32_t v =
        (static_cast<std::uint8_t>(bytes[i]) << 16) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Gives 64 lowercase hex characters for the 32-byte digest. A failure throws, which also ends the
// calling JsonLine or CsvLine.
std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// An empty blobReader is allowed: FieldValue then reports BLOB fields as null. The data manager is
// held by reference.
TaaRecordText::TaaRecordText(const engine::TDareDataManager& dataManager, TaaBlobReader blobReader,
                             bool withBlobBytes)
    : dataManager_(dataManager), blobReader_(std::move(blobReader)), withBlobBytes_(withBlobBytes) {}

// The value starts as Kind::Null, and a branch that finds nothing to show leaves it so: null
// flags, empty text, out-of-range times, unlisted field types. recNo serves only to fetch BLOBs
// and must belong to the same record as the bytes; fieldNo must be below the field count.
TaaRecordText::Value TaaRecordText::FieldValue(const std::uint8_t* record, std::int32_t recNo,
                                               std::int32_t fieldNo) const {
  const engine::FieldHeaderType& field = dataManager_.GetFields()[static_cast<std::size_t>(fieldNo)];
  Value value;
  // BLOB fields go first because their content is not in the record. A present but empty BLOB
  // keeps Kind::Blob, unlike empty text, which becomes null.
  if (engine::IsBLOBFieldType(field.FieldType)) {
    // A BLOB field's null flag is set exactly when it holds no value.
    if (dataManager_.IsFieldNull(record, fieldNo) || !blobReader_) return value;
    std::optional<std::string> bytes = blobReader_(recNo, fieldNo);
    if (!bytes) return value;
    value.kind = Kind::Blob;
    value.text = std::move(*bytes);
    return value;
  }
  if (dataManager_.IsFieldNull(record, fieldNo)) return value;
  const std::uint8_t* p = record + dataManager_.GetFieldOffset(fieldNo);
  auto number = [&value](std::string literal) {
    value.kind = Kind::Number;
    value.text = std::move(literal);
  };
  auto text = [&value](std::string utf8) {
    if (utf8.empty()) return;  // an empty text is null
    value.kind = Kind::Text;
    value.text = std::move(utf8);
  };
  switch (field.FieldType) {
    case engine::ftString: {
      // The last byte is left out as room for the terminator, so a Size of 21 gives up to 20
      // bytes. Text that fills them without a zero byte is taken whole.
      const auto capacity = static_cast<std::size_t>(field.Size > 0 ? field.Size - 1 : 0);
      const void* end = std::memchr(p, 0, capacity);
      const std::size_t length =
          end == nullptr ? capacity : static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - p);
      text(engine::AnsiToUtf8(std::string_view(reinterpret_cast<const char*>(p), length)));
      break;
    }
    case engine::ftWideString:
      // Size counts bytes, with one two-byte unit set aside for the terminator: a Size of 42
      // leaves (42 - 2) / 2 = 20 units.
      text(utf16ToUtf8(p, static_cast<std::size_t>(field.Size > 2 ? (field.Size - 2) / 2 : 0)));
      break;
    case engine::ftSmallint:
      number(std::to_string(load<std::int16_t>(p)));
      break;
    case engine::ftWord:
      number(std::to_string(load<std::uint16_t>(p)));
      break;
    case engine::ftInteger:
    case engine::ftAutoInc:
      number(std::to_string(load<std::int32_t>(p)));
      break;
    case engine::ftLargeint:
      number(std::to_string(load<std::int64_t>(p)));
      break;
    case engine::ftBoolean:
      number(load<std::int16_t>(p) != 0 ? "true" : "false");
      break;
    case engine::ftFloat:
    case engine::ftCurrency:
    case engine::ftBCD:
      number(FormatShortestDouble(load<double>(p)));
      break;
    case engine::ftDate: {
      const std::int32_t day = load<std::int32_t>(p);
      if (day != 0) text(formatDate(day));  // day 0 reads as null
      break;
    }
    case engine::ftTime: {
      const std::int32_t ms = load<std::int32_t>(p);
      // A time outside one day stays null, which also keeps formatTime within its range.
      if (ms >= 0 && ms < kMsPerDay) text(formatTime(ms));
      break;
    }
    case engine::ftDateTime: {
      const double stamp = load<double>(p);
      // Beyond year 9999 (or negative) is no date-time this format writes.
      constexpr double kLastStamp = 3652060.0 * kMsPerDay;
      if (!std::isfinite(stamp) || stamp < 0 || stamp > kLastStamp) break;
      // Rounding to whole milliseconds comes before the split so that a carry reaches the day:
      // 172799999.6 rounds to 172800000, which is day 2 at 00:00:00, not day 1 at 24:00:00.
      const auto total = static_cast<std::int64_t>(std::llround(stamp));
      const std::int64_t day = total / kMsPerDay;
      if (day <= 0 || day > INT32_MAX) break;  // a day part of 0 reads as null
      text(formatDate(static_cast<std::int32_t>(day)) + " " + formatTime(total % kMsPerDay));
      break;
    }
    case engine::ftBytes:
      text(Base64(std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(field.Size))));
      break;
    default:
      break;
  }
  return value;
}

// The recNo must be the physical number of this same record, because BLOB fields are read by it.
std::string TaaRecordText::JsonLine(const std::uint8_t* record, std::int32_t recNo) const {
  std::string line = "{" + codec::JsonQuoted(dataManager_.GetTableHeader().IDFieldName) + ": " +
                     std::to_string(dataManager_.GetRecordID(record));
  const auto count = dataManager_.GetFieldCount();
  for (std::int32_t i = 0; i < count; ++i) {
    const engine::FieldHeaderType& field = dataManager_.GetFields()[static_cast<std::size_t>(i)];
    line += ", " + codec::JsonQuoted(engine::AnsiToUtf8(field.Name)) + ": ";
    const Value value = FieldValue(record, recNo, i);
    switch (value.kind) {
      case Kind::Null:
        line += "null";
        break;
      case Kind::Text:
        line += codec::JsonQuoted(value.text);
        break;
      case Kind::Number:
        line += value.text;
        break;
      case Kind::Blob:
        // The hash and the Base64 text contain no character that JSON escapes, so they go between
        // quotes directly.
        line += "{\"size\": " + std::to_string(value.text.size()) + ", \"sha256\": \"" +
                Sha256Hex(value.text) + "\"";
        if (withBlobBytes_) line += ", \"base64\": \"" + Base64(value.text) + "\"";
        line += "}";
        break;
    }
  }
  return line + "}";
}

// The order must match CsvLine: the record ID first, then the fields by number. Changing one means
// changing the other.
std::string TaaRecordText::CsvHeader() const {
  std::string line = CsvField(dataManager_.GetTableHeader().IDFieldName);
  for (const engine::FieldHeaderType& field : dataManager_.GetFields()) {
    line += "," + CsvField(engine::AnsiToUtf8(field.Name));
  }
  return line;
}

std::string TaaRecordText::CsvLine(const std::uint8_t* record, std::int32_t recNo) const {
  std::string line = std::to_string(dataManager_.GetRecordID(record));
  const auto count = dataManager_.GetFieldCount();
  for (std::int32_t i = 0; i < count; ++i) {
    const Value value = FieldValue(record, recNo, i);
    line += ",";
    switch (value.kind) {
      case Kind::Null:
        break;
      case Kind::Text:
      case Kind::Number:
        line += CsvField(value.text);
        break;
      case Kind::Blob:
        // Neither form can hold a comma, quote or line break, so CsvField is not needed.
        line += withBlobBytes_ ? Base64(value.text)
                               : std::to_string(value.text.size()) + ":" + Sha256Hex(value.text);
        break;
    }
  }
  return line;
}

}  // namespace bidlark::tools

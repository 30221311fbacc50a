/*
 * Loads a whole CSV or JSON-lines text into memory as fixed-layout rows, serves them through the
 * dataset cursor and writes them back as text. InternalOpen() reads the source, and a loader
 * settles the field definitions, has ComputeLayout() place the slots and turns each record into a
 * row with MakeRow(). A slot is a flag byte, 0 for null, followed by the value; BLOB slots hold an
 * index into FBlobPool instead. Records that cannot be read are left out and noted in FProblems,
 * while the rest still load. Edits touch only FRows and FBlobPool until SaveToFile() or
 * SaveToString() writes them out.
 */
#include "dataset/TextDataset.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "codec/AsciiText.h"
#include "codec/Exception.h"
#include "codec/JsonText.h"
#include "codec/StringFormat.h"
#include "dataset/framework/ValueText.h"
#include "engine/collation/LocaleSettings.h"
#include "engine/support/LittleEndian.h"

namespace bidlark::dataset {

using namespace framework;
namespace le = engine::le;

namespace {

bool isAscii(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Text between the file's UTF-8 and the stored code page; ASCII, the common
// case, is the same in both.
std::string toUtf8(std::string_view ansi) {
  return isAscii(ansi) ? std::string(ansi) : engine::AnsiToUtf8(ansi);
}

std::string toAnsi(std::string_view utf8) {
  return isAscii(utf8) ? std::string(utf8) : engine::Utf8ToAnsi(utf8);
}

// 16-bit text (UTF-16, as wide-string fields keep it) and the file's UTF-8.
// A malformed UTF-8 sequence or a lone surrogate becomes U+FFFD, as the
// conversion to the code page does.

std::u16string utf8ToWide(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    // The lead byte's top bits give the sequence length: 0xE2 >> 4 is 0xE, so three bytes. A
    // continuation byte or anything from 0xF8 up gives 0 and counts as malformed.
    std::size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    std::uint32_t c = length == 1 ? b : length == 2 ? b & 0x1F : length == 3 ? b & 0x0F : b & 0x07;
    // The length test comes before the loop, so a sequence cut off by the end of the text is never
    // read past its last byte.
    bool ok = length > 0 && i + length <= utf8.size();
    for (std::size_t k = 1; ok && k < length; ++k) {
      const auto next = static_cast<unsigned char>(utf8[i + k]);
      ok = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    // Smallest code point each length may encode, indexed by length. It rejects overlong forms: C0
    // 80 decodes to 0, below the 0x80 that two bytes need.
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok) ok = c >= kSmallest[length] && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
    if (!ok) {
      out += u'\uFFFD';
      // Only one byte is skipped, so decoding picks up again at the next valid lead byte. A text
      // ending in the cut-off pair E2 82 therefore yields two U+FFFD, one for each byte.
      ++i;
      continue;
    }
    // Code points beyond 16 bits become a surrogate pair. U+1F600 less 0x10000 is 0xF600; its
    // upper ten bits give 0xD83D, its lower ten 0xDE00.
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += length;
  }
  return out;
}

// Row and record-buffer layout: a 4-byte row ID (the bookmark; 0 for a
// record not yet posted), then one slot per field. A record buffer adds the
// bookmark flag.
constexpr std::int32_t kRowIDSize = 4;

// Types whose values stand in the file as Base64. MakeRow() also exempts them from its test for
// zero bytes.
bool isBinaryType(TFieldType type) {
  return type == engine::ftBlob || type == engine::ftGraphic || type == engine::ftBytes ||
         type == engine::ftVarBytes || type == engine::ftTypedBinary;
}

bool isIntegerType(TFieldType type) {
  return type == engine::ftSmallint || type == engine::ftInteger || type == engine::ftWord ||
         type == engine::ftAutoInc || type == engine::ftLargeint;
}

bool isFloatType(TFieldType type) {
  return type == engine::ftFloat || type == engine::ftCurrency || type == engine::ftBCD;
}

template <typename T>
bool parseNumber(std::string_view text, T& value) {
  // std::from_chars takes a minus sign but no plus, so a leading plus is removed here.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // The whole text must be used up: "12a" stops at the "a" and fails, and blanks are not skipped.
  // Since value may have been written by then, callers must look at the result first.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool digits(std::string_view text, std::size_t at, std::size_t count, std::int32_t& value) {
  // Guards the indexing below, so callers may ask for digits past the end and get false. Signs and
  // blanks are refused too; at the four digits callers ask for at most, value cannot overflow.
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// YYYY-MM-DD as a day number (0001-01-01 is 1).
std::optional<std::int32_t> parseIsoDate(std::string_view text) {
  std::int32_t y = 0, m = 0, d = 0;
  // The length is tested first; the fixed positions 4 and 7 are only looked at once the text is
  // known to have ten characters.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !digits(text, 0, 4, y) ||
      !digits(text, 5, 2, m) || !digits(text, 8, 2, d))
    return std::nullopt;
  if (y < 1 || m < 1 || m > 12 || d < 1) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap years only when divisible by 400: 2000-02-29 passes, 1900-02-29 does
  // not.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[m - 1] + (m == 2 && leap ? 1 : 0)) return std::nullopt;
  return SplitDateTime(EncodeDate(y, m, d)).Day;
}

// HH:MM[:SS[.mmm]] as milliseconds since midnight.
std::optional<std::int32_t> parseIsoTime(std::string_view text) {
  std::int32_t h = 0, mi = 0, s = 0, ms = 0;
  if (text.size() < 5 || text[2] != ':' || !digits(text, 0, 2, h) || !digits(text, 3, 2, mi))
    return std::nullopt;
  // Seconds are optional, and a fraction is accepted only after them.
  if (text.size() > 5) {
    if (text.size() < 8 || text[5] != ':' || !digits(text, 6, 2, s)) return std::nullopt;
    if (text.size() > 8) {
      // One to three fraction digits, so the whole text has 10 to 12 characters.
      if (text[8] != '.' || text.size() > 12 || text.size() < 10) return std::nullopt;
      std::int32_t frac = 0;
      if (!digits(text, 9, text.size() - 9, frac)) return std::nullopt;
      // Scales a short fraction to milliseconds: ".5" is read as 5 and multiplied by ten twice,
      // giving 500.
      for (std::size_t n = text.size() - 9; n < 3; ++n) frac *= 10;
      ms = frac;
    }
  }
  if (h > 23 || mi > 59 || s > 59) return std::nullopt;
  // 01:02:03 is 62 minutes, then 3723 seconds, then 3723000 milliseconds.
  return ((h * 60 + mi) * 60 + s) * 1000 + ms;
}

// Two digits with a leading zero, 7 becoming "07"; higher digits are dropped.
std::string two(std::int32_t v) {
  return std::string(1, static_cast<char>('0' + v / 10 % 10)) + static_cast<char>('0' + v % 10);
}

std::string isoDate(std::int32_t day) {
  std::int32_t y = 0, m = 0, d = 0;
  DecodeDate(JoinDateTime(day, 0), y, m, d);
  // parseIsoDate() expects the year in exactly four characters, so years before 1000 are padded
  // with zeros.
  std::string year = std::to_string(y);
  while (year.size() < 4) year = "0" + year;
  return year + "-" + two(m) + "-" + two(d);
}

std::string isoTime(std::int32_t ms) {
  std::string out = two(ms / 3600000) + ":" + two(ms / 60000 % 60) + ":" + two(ms / 1000 % 60);
  // Milliseconds appear only when they are not zero: 45296007 gives "12:34:56.007", 45296000 just
  // "12:34:56".
  if (ms % 1000 != 0) {
    const std::int32_t f = ms % 1000;
    out += "." + std::string(1, static_cast<char>('0' + f / 100)) + two(f % 100);
  }
  return out;
}

std::string shortestDouble(double value) {
  char buf[64];
  // Without a precision, std::to_chars writes the fewest digits that read back as the same double,
  // so saving and loading keeps the value. Infinities and NaN come out as words, which WriteText()
  // has to quote in JSON.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

// ---- CSV ----

// One CSV record from `pos`: its cells; `line` advances by the line breaks
// read. False at the end of the text; `problem` set for a quote not closed.
bool readCsvRecord(const std::string& text, std::size_t& pos, std::int32_t& line,
                   std::vector<std::string>& cells, std::vector<bool>& quoted, std::string& problem,
                   std::size_t maxLength) {
  cells.clear();
  quoted.clear();
  problem.clear();
  if (pos >= text.size()) return false;
  const std::size_t start = pos;
  std::string cell;
  bool inQuotes = false;
  bool wasQuoted = false;
  for (;;) {
    if (pos >= text.size()) {
      // The cells read so far are still returned along with the problem, so callers must test
      // problem before they use them.
      if (inQuotes) problem = "the quoted value is not closed";
      cells.push_back(cell);
      quoted.push_back(wasQuoted);
      return true;
    }
    // The limit covers the whole record, including line breaks inside quotes. A quote that is
    // never closed thus stops at the limit instead of swallowing the rest of the text.
    if (pos - start > maxLength) {
      problem = "the line is longer than " + std::to_string(maxLength) + " bytes";
      // Skip to the end of this line.
      while (pos < text.size() && text[pos] != '\n') ++pos;
      if (pos < text.size()) ++pos;
      ++line;
      return true;
    }
    const char c = text[pos];
    if (inQuotes) {
      if (c == '"') {
        // A doubled quote inside quotes stands for one: "a""b" yields a"b. A single one ends the
        // quoted part.
        if (pos + 1 < text.size() && text[pos + 1] == '"') {
          cell += '"';
          pos += 2;
        } else {
          inQuotes = false;
          ++pos;
        }
      } else {
        // A line break inside quotes belongs to the value but still counts, so that later records
        // report the right line.
        if (c == '\n') ++line;
        cell += c;
        ++pos;
      }
      continue;
    }
    // A quote opens quoting only at the start of a cell; in 5" it is an ordinary character. The
    // wasQuoted flag outlives the closing quote and lets the caller tell "" from an empty line.
    if (c == '"' && cell.empty() && !wasQuoted) {
      inQuotes = true;
      wasQuoted = true;
      ++pos;
    } else if (c == ',') {
      cells.push_back(cell);
      quoted.push_back(wasQuoted);
      cell.clear();
      wasQuoted = false;
      ++pos;
    } else if (c == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') {
      pos += 2;
      ++line;
      cells.push_back(cell);
      quoted.push_back(wasQuoted);
      return true;
    } else if (c == '\n') {
      ++pos;
      ++line;
      cells.push_back(cell);
      quoted.push_back(wasQuoted);
      return true;
    } else {
      cell += c;
      ++pos;
    }
  }
}

void appendCsvCell(std::string& out, std::string_view value) {
  // readCsvRecord() keeps outer spaces with or without quotes, but other CSV readers may trim
  // unquoted ones. An empty value is written as nothing and reads back as null.
  if (value.find_first_of(",\"\r\n") == std::string_view::npos &&
      (value.empty() || (value.front() != ' ' && value.back() != ' '))) {
    out += value;
    return;
  }
  out += '"';
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// ---- JSON ----

struct TJsonValue {
  bool Null = true;
  // Tells "12" from 12, which share the same Text; LoadJsonLines() needs the difference when it
  // guesses types.
  bool Quoted = false;  // a JSON string
  std::string Text;     // strings unescaped; numbers and booleans as written
};

// One line of a JSON-lines file: one flat object whose values are strings,
// numbers, booleans or null. False with `error` set otherwise.
bool parseJsonLine(std::string_view line, std::vector<std::pair<std::string, TJsonValue>>& members,
                   std::string& error) {
  codec::TJsonValue object;
  try {
    object = codec::ParseJson(line);
  } catch (const codec::TJsonSyntaxError& e) {
    error = e.what();
    return false;
  }
  if (object.Kind != codec::TJsonValue::jkObject) {
    error = "a line must hold one JSON object";
    return false;
  }
  for (auto& [key, v] : object.Members) {
    // A refusal here can leave earlier pairs in members, so the caller must discard them when the
    // result is false.
    if (v.Kind == codec::TJsonValue::jkArray || v.Kind == codec::TJsonValue::jkObject) {
      error = "nested objects and arrays are not supported";
      return false;
    }
    TJsonValue value;
    value.Null = v.Kind == codec::TJsonValue::jkNull;
    value.Quoted = v.Kind == codec::TJsonValue::jkString;
    value.Text = std::move(v.Text);
    members.emplace_back(std::move(key), std::move(value));
  }
  return true;
}

// ---- type guessing ----

enum TGuess : std::uint8_t { gInteger, gFloat, gDate, gDateTime, gBoolean, gString, gNone };

// The order of the tests decides: "12" would also parse as a double, so integers are tried first.
// "1" and "0" count as integers, not as booleans.
TGuess guessOf(const std::string& v) {
  // Codes written with digits (zip codes, tracking numbers) stay text: a
  // leading zero or more digits than a double keeps would be lost.
  const std::size_t sign = !v.empty() && (v[0] == '-' || v[0] == '+') ? 1 : 0;
  // "007" and "-05" stay text, while "0" and "0.5" go on to the number tests.
  if (v.size() > sign + 1 && v[sign] == '0' && v[sign + 1] != '.') return gString;
  // A 16-digit number becomes text. What is left has at most 15 characters, so the integer test
  // below cannot overflow 64 bits on it.
  if (v.find_first_not_of("+-0123456789") == std::string::npos && v.size() > 15) return gString;
  std::int64_t i = 0;
  double d = 0;
  if (parseNumber(v, i)) return gInteger;
  // std::from_chars also reads "inf" and "nan"; the finite test lets those fall through to text.
  if (parseNumber(v, d) && std::isfinite(d)) return gFloat;
  if (parseIsoDate(v)) return gDate;
  if (v.size() > 11 && (v[10] == 'T' || v[10] == ' ') && parseIsoDate(v.substr(0, 10)) &&
      parseIsoTime(v.substr(11)))
    return gDateTime;
  const std::string l = codec::LowerAsciiCopy(v);
  if (l == "true" || l == "false") return gBoolean;
  return gString;
}

// Combines the guesses of a column one value at a time. gNone changes nothing and gString, once
// reached, stays: integer then float gives float, and a date after that gives text.
TGuess widen(TGuess a, TGuess b) {
  if (a == gNone) return b;
  if (b == gNone || a == b) return a;
  if ((a == gInteger && b == gFloat) || (a == gFloat && b == gInteger)) return gFloat;
  if ((a == gDate && b == gDateTime) || (a == gDateTime && b == gDate)) return gDateTime;
  return gString;
}

std::int32_t rowID(const std::vector<std::uint8_t>& row) {
  return le::Load<std::int32_t>(row.data());
}

// Rows are kept in the order of their IDs.
std::int32_t findRow(const std::vector<std::vector<std::uint8_t>>& rows, std::int32_t id) {
  // The binary search relies on ascending IDs. The loaders number rows from 1, InternalAddRecord()
  // appends the last ID plus one, and deleting keeps the order. The result is the row's index, not
  // its ID, or -1.
  auto it = std::lower_bound(rows.begin(), rows.end(), id,
                             [](const std::vector<std::uint8_t>& r, std::int32_t v) { return rowID(r) < v; });
  if (it == rows.end() || rowID(*it) != id) return -1;
  return static_cast<std::int32_t>(it - rows.begin());
}

}  // namespace

TaaTextDataset::TaaTextDataset() = default;

TaaTextDataset::~TaaTextDataset() {
  FDestroying = true;
  // An exception must not leave the destructor, as that would end the process.
  try {
    Close();
  } catch (...) {
  }
}

// ---- layout ----

void TaaTextDataset::ComputeLayout() {
  FSlots.clear();
  // Each field takes one flag byte plus its Size. A string of size 10 followed by an integer gives
  // offsets 4 and 16 and a row size of 21.
  std::int32_t offset = kRowIDSize;
  for (const TFieldDef& def : FieldDefs().Items()) {
    TSlot slot;
    slot.Offset = offset;
    slot.Blob = engine::IsBLOBFieldType(def.DataType);
    if (slot.Blob) {
      // The slot holds a 32-bit index into FBlobPool; the bytes themselves stay outside the row.
      slot.Size = 4;
    } else {
      switch (def.DataType) {
        case engine::ftString:
          // One byte more than the declared size keeps a terminating zero even behind a string of
          // full length.
          slot.Size = def.Size + 1;
          break;
        case engine::ftWideString:
          // The size of a wide string counts bytes, not characters, and its terminator takes two
          // of them.
          slot.Size = def.Size + 2;
          break;
        case engine::ftSmallint:
        case engine::ftWord:
        case engine::ftBoolean:
          slot.Size = 2;
          break;
        case engine::ftInteger:
        case engine::ftAutoInc:
          slot.Size = 4;
          break;
        case engine::ftBytes:
        case engine::ftVarBytes:
          slot.Size = def.Size;
          break;
        default:
          // Eight bytes hold a double or a 64-bit integer. Dates and times land here too, although
          // they are stored as 4-byte numbers and leave the upper half zero.
          slot.Size = 8;
          break;
      }
    }
    offset += 1 + slot.Size;
    FSlots.push_back(slot);
  }
  FRowSize = offset;
}

std::int32_t TaaTextDataset::GetRecordSize() {
  // Rows in FRows have no such flag, so copies between a row and a record buffer must use
  // FRowSize.
  return FRowSize + 1;  // + bookmark flag
}

TRecordBuffer TaaTextDataset::ActiveRecord() const {
  return StateBuffer();
}

std::uint8_t* TaaTextDataset::SlotOf(TRecordBuffer buffer, const TField& field) const {
  // Field numbers start at 1, slots at 0. A number without a slot yields null, which readers take
  // as no value and SetFieldData() ignores.
  const std::int32_t i = field.FieldNo() - 1;
  if (buffer == nullptr || i < 0 || i >= static_cast<std::int32_t>(FSlots.size())) return nullptr;
  return buffer + FSlots[static_cast<std::size_t>(i)].Offset;
}

// ---- values ----

bool TaaTextDataset::GetFieldData(const TField& field, void* buffer) {
  std::uint8_t* slot = SlotOf(ActiveRecord(), field);
  if (slot == nullptr || slot[0] == 0) return false;
  // A null buffer only asks whether the field has a value. Otherwise the full slot size is copied,
  // whatever the length of the value, so the buffer must be at least that large.
  if (buffer != nullptr)
    std::memcpy(buffer, slot + 1,
                static_cast<std::size_t>(FSlots[static_cast<std::size_t>(field.FieldNo() - 1)].Size));
  return true;
}

void TaaTextDataset::SetFieldData(const TField& field, const void* buffer) {
  if (State() != dsEdit && State() != dsInsert) DatabaseError("Dataset not in edit or insert mode");
  std::uint8_t* slot = SlotOf(ActiveBuffer(), field);
  if (slot == nullptr) return;
  const TSlot& layout = FSlots[static_cast<std::size_t>(field.FieldNo() - 1)];
  if (buffer == nullptr) {
    slot[0] = 0;
    // The old bytes are wiped along with the flag, so nothing of the former value remains in the
    // row.
    std::memset(slot + 1, 0, static_cast<std::size_t>(layout.Size));
  } else {
    slot[0] = 1;
    std::memcpy(slot + 1, buffer, static_cast<std::size_t>(layout.Size));
    // An empty string becomes null, the same as an empty value read from a file.
    if (field.DataType() == engine::ftString && slot[1] == 0) slot[0] = 0;
  }
  DataEvent(deFieldChange, &field);
}

std::unique_ptr<engine::TaaBlobStream> TaaTextDataset::CreateBlobStream(const TField& field,
                                                                        engine::TBlobStreamMode mode) {
  return std::make_unique<engine::TDareBlobStream>(*this, field.FieldNo(), mode);
}

void TaaTextDataset::CloseBlob(const TField& field) {
  CloseBlob(field.FieldNo());
}

engine::TaaBlobStream& TaaTextDataset::GetBlobFieldStream(std::int32_t fieldNo,
                                                          engine::TBlobStreamMode mode) {
  if (fieldNo < 1 || fieldNo > static_cast<std::int32_t>(FSlots.size()) ||
      !FSlots[static_cast<std::size_t>(fieldNo - 1)].Blob)
    DatabaseError("Field number " + std::to_string(fieldNo) + " is not a BLOB field");
  if (mode != engine::bmRead && State() != dsEdit && State() != dsInsert)
    DatabaseError("Dataset not in edit or insert mode");
  // The list is emptied on open and close and gets one entry per field again here, when the first
  // stream is asked for.
  FBlobStreams.resize(FSlots.size());
  TBlobCache& entry = FBlobStreams[static_cast<std::size_t>(fieldNo - 1)];
  // Each request replaces the field's former stream, so a reference returned earlier for the same
  // field is no longer valid.
  entry.Stream = std::make_unique<engine::TaaMemoryBlobStream>();
  entry.Mode = mode;
  const std::uint8_t* slot = ActiveRecord() == nullptr
                                 ? nullptr
                                 : ActiveRecord() + FSlots[static_cast<std::size_t>(fieldNo - 1)].Offset;
  // bmWrite starts from an empty stream; the other modes begin with the value stored in the
  // record.
  if (mode != engine::bmWrite && slot != nullptr && slot[0] != 0) {
    const std::string& value = FBlobPool[le::Load<std::uint32_t>(slot + 1)];
    entry.Stream->Assign(reinterpret_cast<const std::uint8_t*>(value.data()),
                         static_cast<std::int64_t>(value.size()));
  }
  return *entry.Stream;
}

void TaaTextDataset::BlobFieldChanged(std::int32_t fieldNo) {
  // The record counts as modified even when no field object carries this number; only the field
  // event needs one.
  SetModified(true);
  if (TField* field = Fields().FieldByNumber(fieldNo)) DataEvent(deFieldChange, field);
}

void TaaTextDataset::CloseBlob(std::int32_t fieldNo) {
  if (fieldNo < 1 || fieldNo > static_cast<std::int32_t>(FBlobStreams.size())) return;
  TBlobCache& entry = FBlobStreams[static_cast<std::size_t>(fieldNo - 1)];
  if (!entry.Stream) return;
  // A stream opened for reading, or one closed after the edit has ended, is dropped without
  // changing the record.
  if (entry.Mode != engine::bmRead && (State() == dsEdit || State() == dsInsert)) {
    std::uint8_t* slot = ActiveBuffer() + FSlots[static_cast<std::size_t>(fieldNo - 1)].Offset;
    const std::vector<std::uint8_t> bytes = entry.Stream->Bytes();
    if (bytes.empty()) {
      // Empty contents are stored as null. The old index stays behind the flag, which is why
      // readers must test the flag first.
      slot[0] = 0;
    } else {
      // The new value is appended instead of overwriting the old one. The row in FRows still
      // refers to the old entry, so cancelling the edit brings it back. Replaced entries stay in
      // the pool until the next open.
      FBlobPool.emplace_back(bytes.begin(), bytes.end());
      slot[0] = 1;
      le::Store<std::uint32_t>(slot + 1, static_cast<std::uint32_t>(FBlobPool.size() - 1));
    }
  }
  entry.Stream.reset();
}

// ---- bookmarks and cursor ----

void TaaTextDataset::GetBookmarkData(TRecordBuffer buffer, void* data) {
  // A bookmark is the row ID in the first four bytes of the buffer, so it stays with its row when
  // rows before it are deleted.
  std::memcpy(data, buffer, kRowIDSize);
}

void TaaTextDataset::SetBookmarkData(TRecordBuffer buffer, const void* data) {
  if (data != nullptr) std::memcpy(buffer, data, kRowIDSize);
}

TBookmarkFlag TaaTextDataset::GetBookmarkFlag(TRecordBuffer buffer) {
  // The flag is the single byte behind the row data, at index FRowSize.
  return static_cast<TBookmarkFlag>(buffer[FRowSize]);
}

void TaaTextDataset::SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) {
  buffer[FRowSize] = flag;
}

bool TaaTextDataset::BookmarkValid(const TBookmark& bookmark) {
  // The size is tested first, as loading the ID needs four bytes.
  return bookmark.size() >= kRowIDSize && findRow(FRows, le::Load<std::int32_t>(bookmark.data())) >= 0;
}

int TaaTextDataset::CompareBookmarks(const TBookmark& a, const TBookmark& b) {
  // An empty bookmark sorts before any other, and two empty ones are equal. The rest compare by
  // ID, which is also the order of the rows.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
  const std::int32_t x = le::Load<std::int32_t>(a.data());
  const std::int32_t y = le::Load<std::int32_t>(b.data());
  return x < y ? -1 : (x > y ? 1 : 0);
}

void TaaTextDataset::InternalGotoBookmark(const void* bookmark) {
  const std::int32_t i = findRow(FRows, le::Load<std::int32_t>(static_cast<const std::uint8_t*>(bookmark)));
  // An ID that is no longer present leaves the cursor where it was.
  if (i >= 0) FCursor = i;
}

void TaaTextDataset::InternalSetToRecord(TRecordBuffer buffer) {
  // A record buffer begins with its row ID, so the buffer itself serves as the bookmark.
  InternalGotoBookmark(buffer);
}

TGetResult TaaTextDataset::GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) {
  // The cursor runs from -1, before the first row, to n, behind the last. With three rows, gmNext
  // at 2 moves to 3 and reports grEOF; gmPrior then returns to row 2. With no rows, either
  // direction ends at its limit at once.
  const auto n = static_cast<std::int32_t>(FRows.size());
  TGetResult result = grOK;
  switch (mode) {
    case gmNext:
      if (FCursor < n - 1) {
        ++FCursor;
      } else {
        FCursor = n;
        result = grEOF;
      }
      break;
    case gmPrior:
      if (FCursor > 0) {
        --FCursor;
      } else {
        FCursor = -1;
        result = grBOF;
      }
      break;
    case gmCurrent:
      if (FCursor < 0 || FCursor >= n) result = grError;
      break;
  }
  if (result == grOK) {
    std::memcpy(buffer, FRows[static_cast<std::size_t>(FCursor)].data(), static_cast<std::size_t>(FRowSize));
    buffer[FRowSize] = bfCurrent;
    // Calculated fields come last, as they may draw on the row just copied into the buffer.
    GetCalcFields(buffer);
  } else if (result == grError && doCheck) {
    DatabaseError("No records");
  }
  return result;
}

std::int32_t TaaTextDataset::GetRecNo() {
  TRecordBuffer buffer = ActiveRecord();
  // A record being inserted has no position yet.
  if (buffer == nullptr || State() == dsInsert) return -1;
  const std::int32_t i = findRow(FRows, le::Load<std::int32_t>(buffer));
  // The number is the position among the rows, not the ID: once the first row is deleted, the row
  // with ID 2 is record 1.
  return i < 0 ? -1 : i + 1;
}

void TaaTextDataset::SetRecNo(std::int32_t value) {
  if (value < 1 || value > static_cast<std::int32_t>(FRows.size())) return;
  // Must come before the cursor is set. If this posts a pending record, InternalPost() moves
  // FCursor and would undo the new position.
  CheckBrowseMode();
  FCursor = value - 1;
  Resync(rmExact | rmCenter);
}

void TaaTextDataset::InternalInitRecord(TRecordBuffer buffer) {
  // All zero means a row ID of 0, not posted yet, and every field null.
  std::memset(buffer, 0, static_cast<std::size_t>(FRowSize + 1));
}

// ---- changes ----

void TaaTextDataset::InternalPost() {
  TRecordBuffer buffer = ActiveBuffer();
  std::vector<std::uint8_t> row(buffer, buffer + FRowSize);
  if (State() == dsEdit) {
    const std::int32_t i = findRow(FRows, le::Load<std::int32_t>(buffer));
    if (i < 0) DatabaseError("Record not found");
    // The row keeps its ID and place, so the order findRow() depends on is unchanged.
    FRows[static_cast<std::size_t>(i)] = std::move(row);
    FCursor = i;
    return;
  }
  // An inserted record goes to the end, wherever the cursor stood.
  InternalAddRecord(buffer, true);
}

void TaaTextDataset::InternalAddRecord(TRecordBuffer buffer, bool) {
  std::vector<std::uint8_t> row(buffer, buffer + FRowSize);
  // One more than the last ID keeps the IDs ascending. Gaps left by deleted rows in the middle are
  // not filled, but the ID of a deleted last row is given out again.
  const std::int32_t id = FRows.empty() ? 1 : rowID(FRows.back()) + 1;
  le::Store<std::int32_t>(row.data(), id);
  // The ID goes into the caller's buffer as well, so that its bookmark finds the new row.
  le::Store<std::int32_t>(buffer, id);
  FRows.push_back(std::move(row));
  FCursor = static_cast<std::int32_t>(FRows.size()) - 1;
}

void TaaTextDataset::InternalDelete() {
  const std::int32_t i = findRow(FRows, le::Load<std::int32_t>(ActiveBuffer()));
  if (i < 0) return;
  FRows.erase(FRows.begin() + i);
  // The cursor stays at the same index, now the following row. After deleting the last of three
  // rows it moves from 2 to 1, and after the only row to -1.
  FCursor = std::min(i, static_cast<std::int32_t>(FRows.size()) - 1);
}

// ---- open, close ----

void TaaTextDataset::InternalInitFieldDefs() {}

void TaaTextDataset::CreateFile() {
  Close();
  FRows.clear();
  FBlobPool.clear();
  FProblems.clear();
  // An empty text stands in for the file, so FileName is not read and nothing is written to disk
  // until SaveToFile(). The field definitions must already be set, because there is no header to
  // take them from.
  static const std::string empty;
  FSourceText = &empty;
  struct Reset {
    const std::string*& p;
    // Clears the pointer even when Open() throws; otherwise a later open would load this text
    // again instead of the file.
    ~Reset() { p = nullptr; }
  } reset{FSourceText};
  Open();
}

void TaaTextDataset::OpenFromString(const std::string& text) {
  Close();
  // The text is needed only during this call. Once the pointer is reset, a plain reopen reads
  // FileName and not this string.
  FSourceText = &text;
  struct Reset {
    const std::string*& p;
    ~Reset() { p = nullptr; }
  } reset{FSourceText};
  Open();
}

void TaaTextDataset::InternalOpen() {
  FRows.clear();
  FBlobPool.clear();
  FProblems.clear();
  FBlobStreams.clear();
  if (FSourceText != nullptr) {
    Load(*FSourceText);
  } else {
    // Binary mode hands the line breaks over untranslated; the loaders deal with CR and LF
    // themselves.
    std::ifstream in(FileName, std::ios::binary);
    if (!in) throw Exception("TaaTextDataset.Open - cannot open file \"" + FileName + "\"");
    std::ostringstream text;
    text << in.rdbuf();
    Load(text.str());
  }
  // Tested after loading, since a loader defines the fields itself when none were given.
  if (FieldDefs().Count() == 0) throw Exception("TaaTextDataset.Open - the file defines no fields");
  ComputeLayout();
  CreateFields();
  BindFields(true);
  InitCalcFields();
  // Before the first row, so that the first gmNext delivers row 0.
  FCursor = -1;
  FCursorOpen = true;
}

void TaaTextDataset::InternalClose() {
  // The rows, the BLOB pool and the problems stay in memory; the next open clears them.
  FBlobStreams.clear();
  BindFields(false);
  DestroyDefaultFields();
  FCursorOpen = false;
}

// ---- reading ----

void TaaTextDataset::Load(const std::string& text) {
  // Left in place, the mark would become part of the first column name or break the first JSON
  // object.
  std::size_t skip = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;  // a byte-order mark
  const std::string body = skip != 0 ? text.substr(skip) : std::string();
  const std::string& source = skip != 0 ? body : text;
  if (Format == tfCsv) {
    LoadCsv(source);
  } else {
    LoadJsonLines(source);
  }
  // In the order of the file.
  auto lineOf = [](const std::string& problem) { return std::atoi(problem.c_str() + 5); };
  std::stable_sort(FProblems.begin(), FProblems.end(),
                   [&](const std::string& a, const std::string& b) { return lineOf(a) < lineOf(b); });
}

bool TaaTextDataset::MakeRow(const std::vector<const std::string*>& values, std::vector<std::uint8_t>& row,
                             std::string& problem) {
  // FSlots must match the current definitions. The row ID stays 0 for the caller to fill in. The
  // first bad value ends the work with false, and the row is then only partly filled.
  row.assign(static_cast<std::size_t>(FRowSize), 0);
  for (std::size_t i = 0; i < FSlots.size(); ++i) {
    const std::string* value = i < values.size() ? values[i] : nullptr;
    // A missing or empty value leaves the flag at 0, so the field is null.
    if (value == nullptr || value->empty()) continue;
    const TFieldDef& def = FieldDefs()[static_cast<std::int32_t>(i)];
    // Stored strings end at the first zero, so text behind one would be lost when it is read back.
    if (value->find('\0') != std::string::npos && !isBinaryType(def.DataType)) {
      problem = "field " + def.Name + ": the value holds a zero byte";
      return false;
    }
    const TSlot& slot = FSlots[i];
    std::uint8_t* p = row.data() + slot.Offset;
    // Returns false so that each refusal below can set the message and leave in one statement.
    auto bad = [&](const std::string& why) {
      problem = "field " + def.Name + ": " + why;
      return false;
    };
    auto notA = [&](const char* what) { return bad("\"" + *value + "\" is not " + what); };
    const TFieldType type = def.DataType;
    if (slot.Blob) {
      std::string bytes;
      if (isBinaryType(type)) {
        try {
          bytes = codec::TStringFormat_MIME64::Class().ToStr(*value);
        } catch (const std::exception&) {
          return notA("Base64");
        }
      } else {
        bytes = toAnsi(*value);
      }
      // Appended, and found again by its index. If a later field of the same record fails, the
      // entry stays in the pool with no row pointing at it.
      FBlobPool.push_back(std::move(bytes));
      le::Store<std::uint32_t>(p + 1, static_cast<std::uint32_t>(FBlobPool.size() - 1));
    } else if (type == engine::ftString || type == engine::ftFixedChar) {
      const std::string ansi = toAnsi(*value);
      // Measured after the conversion, since the size counts bytes in the code page and not in
      // UTF-8.
      if (static_cast<std::int32_t>(ansi.size()) > def.Size)
        return bad("the value is longer than " + std::to_string(def.Size) + " characters");
      std::memcpy(p + 1, ansi.data(), ansi.size());
    } else if (type == engine::ftWideString) {
      const std::u16string wide = utf8ToWide(*value);
      // The size is in bytes: 20 allows ten UTF-16 units, and a character outside the 16-bit range
      // takes two of them.
      if (static_cast<std::int32_t>(wide.size() * 2) > def.Size)
        return bad("the value is longer than " + std::to_string(def.Size / 2) + " characters");
      std::memcpy(p + 1, wide.data(), wide.size() * 2);
    } else if (isIntegerType(type)) {
      std::int64_t v = 0;
      if (!parseNumber(*value, v)) return notA("an integer");
      // Types not named below keep the 32-bit range. Parsing in 64 bits first means 70000 in an
      // ftWord field is reported as out of range and not silently cut.
      std::int64_t lo = INT32_MIN, hi = INT32_MAX;
      if (type == engine::ftSmallint) lo = -32768, hi = 32767;
      if (type == engine::ftWord) lo = 0, hi = 65535;
      if (type == engine::ftLargeint) lo = INT64_MIN, hi = INT64_MAX;
      if (v < lo || v > hi) return bad(*value + " is out of range");
      // For ftWord, 65535 is stored with the same bits as -1; ValueText() loads it unsigned and
      // gets 65535 back.
      if (slot.Size == 2)
        le::Store<std::int16_t>(p + 1, static_cast<std::int16_t>(v));
      else if (slot.Size == 4)
        le::Store<std::int32_t>(p + 1, static_cast<std::int32_t>(v));
      else
        le::Store<std::int64_t>(p + 1, v);
    } else if (isFloatType(type)) {
      double v = 0;
      if (!parseNumber(*value, v) || !std::isfinite(v)) return notA("a number");
      le::Store<double>(p + 1, v);
    } else if (type == engine::ftBoolean) {
      const std::string l = codec::LowerAsciiCopy(*value);
      bool v = false;
      if (l == "true" || l == "1")
        v = true;
      else if (l != "false" && l != "0")
        return notA("true or false");
      le::Store<std::int16_t>(p + 1, v ? 1 : 0);
    } else if (type == engine::ftDate) {
      const auto day = parseIsoDate(*value);
      if (!day) return notA("a date (YYYY-MM-DD)");
      le::Store<std::int32_t>(p + 1, *day);
    } else if (type == engine::ftTime) {
      const auto ms = parseIsoTime(*value);
      if (!ms) return notA("a time (HH:MM:SS)");
      le::Store<std::int32_t>(p + 1, *ms);
    } else if (type == engine::ftDateTime) {
      std::optional<std::int32_t> day = parseIsoDate(value->substr(0, 10));
      std::optional<std::int32_t> ms = 0;
      // A date alone means midnight. Anything longer needs "T" or a space at position 10, and with
      // nothing behind the separator the time fails to parse.
      if (value->size() > 10) {
        if ((*value)[10] != 'T' && (*value)[10] != ' ') day.reset();
        ms = parseIsoTime(value->substr(11));
      }
      if (!day || !ms) return notA("a date and time (YYYY-MM-DDTHH:MM:SS)");
      // Day and time share one double as a count of milliseconds, which ValueText() splits again.
      le::Store<double>(p + 1, static_cast<double>(*day) * kMsPerDay + *ms);
    } else if (type == engine::ftBytes || type == engine::ftVarBytes) {
      std::string bytes;
      try {
        bytes = codec::TStringFormat_MIME64::Class().ToStr(*value);
      } catch (const std::exception&) {
        return notA("Base64");
      }
      if (static_cast<std::int32_t>(bytes.size()) > slot.Size)
        return bad("the value is longer than " + std::to_string(slot.Size) + " bytes");
      std::memcpy(p + 1, bytes.data(), bytes.size());
    } else {
      return bad("its type cannot be read from text");
    }
    // The flag is set last, once the value has been accepted and stored.
    p[0] = 1;
  }
  return true;
}

// Works in two passes. Every record is first kept as text, because the types and sizes of the
// columns depend on all their values; only then are the rows built.
void TaaTextDataset::LoadCsv(const std::string& text) {
  std::size_t pos = 0;
  std::int32_t line = 1;
  std::vector<std::string> cells;
  std::vector<bool> quoted;
  std::string problem;
  // The header.
  if (!readCsvRecord(text, pos, line, cells, quoted, problem, MaxLineLength)) {
    // Without a header the fields have to be known already; the result is then a dataset with no
    // rows.
    if (FieldDefs().Count() == 0) throw Exception("TaaTextDataset.Open - the file is empty");
    ComputeLayout();
    return;
  }
  // A broken header stops the load, unlike a broken record, because no value could be matched to a
  // field without it.
  if (!problem.empty()) throw Exception("TaaTextDataset.Open - line 1: " + problem);
  const std::vector<std::string> header = cells;
  std::vector<std::vector<std::string>> records;
  std::vector<std::int32_t> lines;
  const bool defineFields = FieldDefs().Count() == 0;
  std::vector<std::int32_t> column(header.size(), -1);  // field of each column
  if (defineFields) {
    for (std::size_t c = 0; c < header.size(); ++c) {
      if (header[c].empty())
        throw Exception("TaaTextDataset.Open - line 1: column " + std::to_string(c + 1) + " has no name");
      if (FieldDefs().Find(toAnsi(header[c])) != nullptr)
        throw Exception("TaaTextDataset.Open - line 1: the column \"" + header[c] + "\" appears twice");
      // String of size 1 is a placeholder; the real type and size follow once all records are
      // read.
      FieldDefs().Add(toAnsi(header[c]), engine::ftString, 1);
      column[c] = static_cast<std::int32_t>(c);
    }
  } else {
    for (std::size_t c = 0; c < header.size(); ++c) {
      // Names match without regard to letter case. Fields that no column names stay null in each
      // row.
      const std::string name = codec::LowerAsciiCopy(toAnsi(header[c]));
      for (std::int32_t f = 0; f < FieldDefs().Count(); ++f) {
        if (codec::LowerAsciiCopy(FieldDefs()[f].Name) == name) column[c] = f;
      }
      // Looks for the same field among the earlier columns only, so the first column keeps it and
      // the later one is dropped.
      if (column[c] >= 0 && std::find(column.begin(), column.begin() + static_cast<std::ptrdiff_t>(c),
                                      column[c]) != column.begin() + static_cast<std::ptrdiff_t>(c)) {
        FProblems.push_back("line 1: the column \"" + header[c] + "\" appears twice; the second is left out");
        column[c] = -1;
      } else if (column[c] < 0)
        FProblems.push_back("line 1: \"" + header[c] + "\" is not a field; the column is left out");
    }
  }
  for (;;) {
    // A record with line breaks inside quotes covers several lines; problems name the first.
    const std::int32_t start = line;
    if (!readCsvRecord(text, pos, line, cells, quoted, problem, MaxLineLength)) break;
    if (!problem.empty()) {
      FProblems.push_back("line " + std::to_string(start) + ": " + problem);
      continue;
    }
    // A single cell written as "" is a record with a null value and not a blank line, so the
    // quotes decide.
    if (cells.size() == 1 && cells[0].empty() && !quoted[0]) continue;  // a blank line
    if (cells.size() != header.size()) {
      FProblems.push_back("line " + std::to_string(start) + ": " + std::to_string(cells.size()) +
                          " values for " + std::to_string(header.size()) + " columns");
      continue;
    }
    records.push_back(cells);
    lines.push_back(start);
  }
  if (defineFields) {
    // Strings sized to the longest value, or the guessed types.
    std::vector<TFieldDef> defs = FieldDefs().Items();
    for (std::size_t c = 0; c < header.size(); ++c) {
      // Starting at 1 gives a column without values a usable string size.
      std::size_t longest = 1;
      TGuess guess = gNone;
      for (const auto& r : records) {
        if (r[c].empty()) continue;
        // Measured in the code page, as MakeRow() does, so every value used here fits the size it
        // leads to.
        longest = std::max(longest, toAnsi(r[c]).size());
        if (GuessTypes) guess = widen(guess, guessOf(r[c]));
      }
      TFieldDef& def = defs[c];
      def.DataType = engine::ftString;
      def.Size = static_cast<std::int32_t>(longest);
      if (GuessTypes) {
        switch (guess) {
          case gInteger: {
            bool fits = true;
            // One value outside 32 bits makes the whole column ftLargeint: 3000000000 is enough.
            for (const auto& r : records) {
              std::int64_t v = 0;
              if (!r[c].empty() && parseNumber(r[c], v) && (v < INT32_MIN || v > INT32_MAX)) fits = false;
            }
            def.DataType = fits ? engine::ftInteger : engine::ftLargeint;
            def.Size = 0;
            break;
          }
          case gFloat:
            def.DataType = engine::ftFloat;
            def.Size = 0;
            break;
          case gDate:
            def.DataType = engine::ftDate;
            def.Size = 0;
            break;
          case gDateTime:
            def.DataType = engine::ftDateTime;
            def.Size = 0;
            break;
          case gBoolean:
            def.DataType = engine::ftBoolean;
            def.Size = 0;
            break;
          default:
            // A guessed text column with a value over 255 bytes becomes a memo, whose contents
            // live in FBlobPool. Without GuessTypes it stays a string of that length.
            if (longest > 255) {
              def.DataType = engine::ftMemo;
              def.Size = 0;
            }
            break;
        }
      }
    }
    // The changed copies replace the placeholders in the same order, so column[c] still names the
    // right field.
    FieldDefs().Clear();
    for (const TFieldDef& def : defs) FieldDefs().Add(def.Name, def.DataType, def.Size, def.Required);
  }
  // Must follow the last change to the definitions, since MakeRow() writes through these slots.
  ComputeLayout();
  std::vector<const std::string*> values(FSlots.size(), nullptr);
  std::vector<std::uint8_t> row;
  for (std::size_t r = 0; r < records.size(); ++r) {
    std::fill(values.begin(), values.end(), nullptr);
    for (std::size_t c = 0; c < header.size(); ++c) {
      if (column[c] >= 0) values[static_cast<std::size_t>(column[c])] = &records[r][c];
    }
    if (!MakeRow(values, row, problem)) {
      FProblems.push_back("line " + std::to_string(lines[r]) + ": " + problem);
      continue;
    }
    // IDs count the rows kept, not the lines read, so they run from 1 without gaps even when
    // records were left out.
    le::Store<std::int32_t>(row.data(), static_cast<std::int32_t>(FRows.size()) + 1);
    FRows.push_back(row);
  }
}

// Like LoadCsv(), parses everything first and builds rows afterwards, as any line may bring a new
// key or a longer value.
void TaaTextDataset::LoadJsonLines(const std::string& text) {
  struct TParsed {
    std::int32_t Line;
    std::vector<std::pair<std::string, TJsonValue>> Members;
  };
  std::vector<TParsed> parsed;
  std::size_t pos = 0;
  std::int32_t line = 0;
  while (pos < text.size()) {
    ++line;
    // Splitting at raw line feeds is sound because JSON requires those inside strings to be
    // escaped.
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view l(text.data() + pos, end - pos);
    // On a last line without a line feed this passes the end of the text, which ends the loop.
    pos = end + 1;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    // Blank lines are skipped after being counted, so reported line numbers match the file.
    if (l.find_first_not_of(" \t") == std::string_view::npos) continue;
    if (l.size() > MaxLineLength) {
      FProblems.push_back("line " + std::to_string(line) + ": the line is longer than " +
                          std::to_string(MaxLineLength) + " bytes");
      continue;
    }
    TParsed p{line, {}};
    std::string error;
    if (!parseJsonLine(l, p.Members, error)) {
      FProblems.push_back("line " + std::to_string(line) + ": " + error);
      continue;
    }
    parsed.push_back(std::move(p));
  }
  if (FieldDefs().Count() == 0) {
    // The keys in the order first seen; strings sized to the longest value
    // or, with GuessTypes, typed from the JSON values.
    std::vector<std::string> names;
    // Maps the lower-case name to its position in names, longest and guesses, which grow together.
    // "Name" and "name" are one field, spelled as first seen.
    std::map<std::string, std::size_t> index;
    std::vector<std::size_t> longest;
    std::vector<TGuess> guesses;
    for (const TParsed& p : parsed) {
      for (const auto& [key, value] : p.Members) {
        const std::string name = toAnsi(key);
        auto it = index.find(codec::LowerAsciiCopy(name));
        if (it == index.end()) {
          it = index.emplace(codec::LowerAsciiCopy(name), names.size()).first;
          names.push_back(name);
          longest.push_back(1);
          guesses.push_back(gNone);
        }
        // A null still defines its field but says nothing about the type. An empty JSON string
        // does count: guessOf() calls it text, and so the column becomes text.
        if (value.Null) continue;
        longest[it->second] = std::max(longest[it->second], toAnsi(value.Text).size());
        // A JSON string stays text unless it holds a date.
        TGuess guess = guessOf(value.Text);
        // "12" in quotes gives text and a bare 12 an integer, while "2024-01-31" gives a date
        // although it is quoted, JSON having no date type.
        if (value.Quoted && guess != gDate && guess != gDateTime) guess = gString;
        guesses[it->second] = widen(guesses[it->second], guess);
      }
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      TFieldType type = engine::ftString;
      std::int32_t size = static_cast<std::int32_t>(longest[i]);
      if (GuessTypes) {
        switch (guesses[i]) {
          case gInteger:
            type = engine::ftInteger;
            break;
          case gFloat:
            type = engine::ftFloat;
            break;
          case gDate:
            type = engine::ftDate;
            break;
          case gDateTime:
            type = engine::ftDateTime;
            break;
          case gBoolean:
            type = engine::ftBoolean;
            break;
          default:
            // Covers text and a key that was null throughout; both stay strings.
            break;
        }
        if (type != engine::ftString) size = 0;
      }
      FieldDefs().Add(names[i], type, size);
    }
  }
  ComputeLayout();
  std::vector<const std::string*> values(FSlots.size(), nullptr);
  std::vector<std::uint8_t> row;
  std::string problem;
  for (const TParsed& p : parsed) {
    // Keys differ from line to line, so pointers left from the line before must go, or a missing
    // key would take the former value.
    std::fill(values.begin(), values.end(), nullptr);
    bool unknown = false;
    for (const auto& [key, value] : p.Members) {
      const std::string name = codec::LowerAsciiCopy(toAnsi(key));
      std::int32_t f = -1;
      for (std::int32_t k = 0; k < FieldDefs().Count(); ++k) {
        if (codec::LowerAsciiCopy(FieldDefs()[k].Name) == name) f = k;
      }
      // An unknown key drops the whole line, whereas in CSV only the column is left out. The break
      // limits this to one problem for the line.
      if (f < 0) {
        FProblems.push_back("line " + std::to_string(p.Line) + ": \"" + key + "\" is not a field");
        unknown = true;
        break;
      }
      // Points into parsed, which does not change any more, so the text outlives MakeRow(). When a
      // key appears twice, the later value wins.
      values[static_cast<std::size_t>(f)] = value.Null ? nullptr : &value.Text;
    }
    if (unknown) continue;
    if (!MakeRow(values, row, problem)) {
      FProblems.push_back("line " + std::to_string(p.Line) + ": " + problem);
      continue;
    }
    le::Store<std::int32_t>(row.data(), static_cast<std::int32_t>(FRows.size()) + 1);
    FRows.push_back(row);
  }
}

// ---- writing ----

std::string TaaTextDataset::ValueText(const std::uint8_t* row, std::int32_t field) const {
  // The caller must have checked that the field is not null. For a null BLOB the slot holds no
  // valid index into the pool.
  const TSlot& slot = FSlots[static_cast<std::size_t>(field)];
  const std::uint8_t* p = row + slot.Offset;
  const TFieldDef& def = const_cast<TaaTextDataset*>(this)->FieldDefs()[field];
  const TFieldType type = def.DataType;
  if (slot.Blob) {
    const std::string& bytes = FBlobPool[le::Load<std::uint32_t>(p + 1)];
    return isBinaryType(type) ? codec::TStringFormat_MIME64::Class().StrTo(bytes) : toUtf8(bytes);
  }
  if (type == engine::ftString || type == engine::ftFixedChar) {
    const char* s = reinterpret_cast<const char*>(p + 1);
    // The search for the end stops at the slot size, so a value without a terminator is not read
    // beyond its slot.
    return toUtf8(std::string_view(s, strnlen(s, static_cast<std::size_t>(slot.Size))));
  }
  if (type == engine::ftWideString) {
    std::u16string wide;
    // Stops at a zero unit or at the last full pair of bytes in the slot.
    for (std::int32_t i = 0; i + 1 < slot.Size; i += 2) {
      const auto c = le::Load<std::uint16_t>(p + 1 + i);
      if (c == 0) break;
      wide += static_cast<char16_t>(c);
    }
    return codec::Utf16ToUtf8(wide);
  }
  switch (type) {
    case engine::ftSmallint:
      return std::to_string(le::Load<std::int16_t>(p + 1));
    case engine::ftWord:
      return std::to_string(le::Load<std::uint16_t>(p + 1));
    case engine::ftInteger:
    case engine::ftAutoInc:
      return std::to_string(le::Load<std::int32_t>(p + 1));
    case engine::ftLargeint:
      return std::to_string(le::Load<std::int64_t>(p + 1));
    case engine::ftBoolean:
      return le::Load<std::int16_t>(p + 1) != 0 ? "true" : "false";
    case engine::ftFloat:
    case engine::ftCurrency:
    case engine::ftBCD:
      return shortestDouble(le::Load<double>(p + 1));
    case engine::ftDate:
      return isoDate(le::Load<std::int32_t>(p + 1));
    case engine::ftTime:
      return isoTime(le::Load<std::int32_t>(p + 1));
    case engine::ftDateTime: {
      const double ms = le::Load<double>(p + 1);
      // Rounding down keeps the time part from going negative, even for a value before day 0.
      const auto day = static_cast<std::int32_t>(std::floor(ms / kMsPerDay));
      const auto rest = static_cast<std::int32_t>(std::llround(ms - static_cast<double>(day) * kMsPerDay));
      return isoDate(day) + "T" + isoTime(rest);
    }
    default:
      // The slot does not record how many bytes were given, so all of it is encoded, including the
      // zeros behind a shorter value.
      return codec::TStringFormat_MIME64::Class().StrTo(
          std::string(reinterpret_cast<const char*>(p + 1), static_cast<std::size_t>(slot.Size)));
  }
}

// Hands the text over in pieces of about a mebibyte, cut only between records, so memory use does
// not grow with the file. The sink may change or clear the string it gets, and the last piece can
// be empty.
void TaaTextDataset::WriteText(const std::function<void(std::string&)>& sink) {
  if (!Active()) throw Exception("TaaTextDataset.SaveToFile - the dataset is not open.");
  // Settles a pending edit first, so that FRows is what gets written.
  CheckBrowseMode();
  std::string out;
  constexpr std::size_t kChunk = 1u << 20;
  out.reserve(kChunk + 4096);
  const std::int32_t n = FieldDefs().Count();
  if (Format == tfCsv) {
    for (std::int32_t f = 0; f < n; ++f) {
      if (f > 0) out += ',';
      appendCsvCell(out, toUtf8(FieldDefs()[f].Name));
    }
    out += "\r\n";
    for (const auto& row : FRows) {
      for (std::int32_t f = 0; f < n; ++f) {
        if (f > 0) out += ',';
        // A null leaves nothing between the commas, which reads back as null.
        if (row[static_cast<std::size_t>(FSlots[static_cast<std::size_t>(f)].Offset)] != 0)
          appendCsvCell(out, ValueText(row.data(), f));
      }
      // A record of one null value is not a blank line, which reading skips.
      if (n == 1 && row[static_cast<std::size_t>(FSlots[0].Offset)] == 0) out += "\"\"";
      out += "\r\n";
      if (out.size() >= kChunk) {
        sink(out);
        out.clear();
      }
    }
  } else {
    std::vector<std::string> keys;
    // Names are converted and quoted once, with the colon attached, instead of again for each row.
    for (std::int32_t f = 0; f < n; ++f) keys.push_back(codec::JsonQuoted(toUtf8(FieldDefs()[f].Name)) + ":");
    for (const auto& row : FRows) {
      out += '{';
      for (std::int32_t f = 0; f < n; ++f) {
        if (f > 0) out += ',';
        out += keys[static_cast<std::size_t>(f)];
        if (row[static_cast<std::size_t>(FSlots[static_cast<std::size_t>(f)].Offset)] == 0) {
          out += "null";
          continue;
        }
        const TFieldType type = FieldDefs()[f].DataType;
        const std::string text = ValueText(row.data(), f);
        // Numbers and booleans go out bare. JSON has no notation for infinity or NaN, so such
        // floats are quoted like text.
        if (isIntegerType(type) || type == engine::ftBoolean ||
            (isFloatType(type) &&
             std::isfinite(le::Load<double>(row.data() + FSlots[static_cast<std::size_t>(f)].Offset + 1))))
          out += text;
        else
          out += codec::JsonQuoted(text);
      }
      out += "}\n";
      if (out.size() >= kChunk) {
        sink(out);
        out.clear();
      }
    }
  }
  sink(out);
}

std::string TaaTextDataset::SaveToString() {
  std::string all;
  WriteText([&](std::string& chunk) {
    all += chunk;
    chunk.clear();
  });
  return all;
}

void TaaTextDataset::SaveToFile() {
  // The text goes to a second file that takes the real name only at the end, so a failed write
  // leaves the former file as it was.
  const std::string temporary = FileName + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (!file) throw Exception("TaaTextDataset.SaveToFile - cannot write file \"" + FileName + "\"");
    WriteText([&](std::string& chunk) {
      file.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      chunk.clear();
    });
    // Stream errors persist, so one test after the flush also catches any earlier failed write,
    // such as on a full disk.
    file.flush();
    if (!file) {
      file.close();
      std::remove(temporary.c_str());
      throw Exception("TaaTextDataset.SaveToFile - cannot write file \"" + FileName + "\"");
    }
  }
  // Runs after the block above has closed the stream, so all the text has left its buffer before
  // the file takes its final name.
  if (std::rename(temporary.c_str(), FileName.c_str()) != 0) {
    std::remove(temporary.c_str());
    throw Exception("TaaTextDataset.SaveToFile - cannot write file \"" + FileName + "\"");
  }
}

}  // namespace bidlark::dataset

/*
 * Writes bytes as text and reads them back in several notations, and keeps a process-wide table
 * that finds a notation by its number. StrTo goes from bytes to text, ToStr from text to bytes.
 * StrToFormat and FormatToStr look the format up under the registry's lock and code after
 * releasing it. The decoders with an alphabet first pass the input through IsValid, so that
 * afterwards a character without a value can only be a separator to skip; bad input ends in
 * EStringFormat.
 */
#include "codec/StringFormat.h"

#include <array>
#include <map>
#include <mutex>

namespace bidlark::codec {

namespace {

// Separators skipped by decoding: white space everywhere; hexadecimal and
// Base64 text may also be grouped with brackets and punctuation that are not
// in their alphabets.
#define BIDLARK_WS " \t\r\n\v\f"
// Position is value: the encoder takes the first 16 characters as its digits, so they must stay in
// front and in order. The lowercase letters behind them only let IsValid accept them; ToStr gives
// them their values.
constexpr std::string_view kHexTable = "0123456789ABCDEFabcdef" BIDLARK_WS "()[]{}<>,.;:-_/\\|'\"";
constexpr std::string_view kHexLTable = "0123456789abcdefABCDEF" BIDLARK_WS "()[]{}<>,.;:-_/\\|'\"";
constexpr std::string_view kMime64Table =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=" BIDLARK_WS "()[]{}<>,.;:'\"";
// Zero is written as a backtick and not a space, so skipping white space never drops a digit.
constexpr std::string_view kUUTable =
    "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_" BIDLARK_WS;
constexpr std::string_view kXXTable =
    "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz" BIDLARK_WS;
#undef BIDLARK_WS

// The value of each character of an alphabet (its first `size` characters
// of the table), -1 for every other character.
std::array<int, 256> valueTable(std::string_view table, std::size_t size) {
  std::array<int, 256> v;
  v.fill(-1);
  for (std::size_t i = 0; i < size && i < table.size(); ++i)
    v[static_cast<unsigned char>(table[i])] = static_cast<int>(i);
  return v;
}

inline unsigned char at(std::string_view s, std::size_t i) {
  // char may be signed; without the cast a byte such as 0xE9 could index the tables with a wrapped
  // negative number.
  return static_cast<unsigned char>(s[i]);
}

// Bytes in lines of at most 45, each led by the character for its count,
// then four characters for every three bytes (zero-filled at the end).
constexpr std::size_t kUULine = 45;

// Maps format numbers to the format objects, which it does not own. The first call of get() builds
// it with the built-in formats, and C++ runs that once even when threads race; later uses of its
// fields take lock.
struct Registry {
  std::mutex lock;
  std::map<int, TStringFormatClass> formats;
  int defaultFormat = fmtMIME64;
  Registry() {
    for (TStringFormatClass f : {static_cast<TStringFormatClass>(&TStringFormat::Class()),
                                 static_cast<TStringFormatClass>(&TStringFormat_HEX::Class()),
                                 static_cast<TStringFormatClass>(&TStringFormat_HEXL::Class()),
                                 static_cast<TStringFormatClass>(&TStringFormat_MIME64::Class()),
                                 static_cast<TStringFormatClass>(&TStringFormat_UU::Class()),
                                 static_cast<TStringFormatClass>(&TStringFormat_XX::Class())}) {
      formats[f->Format()] = f;
    }
  }
  static Registry& get() {
    static Registry registry;
    return registry;
  }
};

}  // namespace

// --- TStringFormat: the copy format ---------------------------------------

const TStringFormat& TStringFormat::Class() {
  static const TStringFormat instance;
  return instance;
}

std::string TStringFormat::ToStr(std::string_view value) const {
  return std::string(value);
}
std::string TStringFormat::StrTo(std::string_view value) const {
  return std::string(value);
}
std::string_view TStringFormat::Name() const {
  return "copy Input to Output";
}
int TStringFormat::Format() const {
  return fmtCOPY;
}
std::string_view TStringFormat::CharTable() const {
  return {};
}

// Looks only at which characters occur, through a 256-entry lookup, and not at their order or
// number: "ABC" is valid hexadecimal here and fails later in ToStr for its odd digit. An empty
// table accepts all input.
bool TStringFormat::IsValid(std::string_view value) const {
  std::string_view table = CharTable();
  if (table.empty()) return true;
  std::array<bool, 256> in{};
  for (char c : table) in[static_cast<unsigned char>(c)] = true;
  for (char c : value) {
    if (!in[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// Callers rely on the throw and have no return after the call; coming back would let the decoders
// go on with digits of -1.
void TStringFormat::NotValid() const {
  throw EStringFormat("Input is not an valid " + std::string(Name()) + " Format.");
}

void TStringFormat::NotConvertible() const {
  throw EStringFormat("Input can not be convert to " + std::string(Name()) + " Format.");
}

// --- Hexadecimal -------------------------------------------------------------

const TStringFormat_HEX& TStringFormat_HEX::Class() {
  static const TStringFormat_HEX instance;
  return instance;
}

std::string_view TStringFormat_HEX::Name() const {
  return "Hexadecimal";
}
int TStringFormat_HEX::Format() const {
  return fmtHEX;
}
std::string_view TStringFormat_HEX::CharTable() const {
  return kHexTable;
}

std::string TStringFormat_HEX::StrTo(std::string_view value) const {
  std::string_view digits = CharTable().substr(0, 16);
  // Halving the limit keeps the doubling below from overflowing.
  if (value.size() > std::string().max_size() / 2) NotConvertible();
  std::string out(value.size() * 2, '\0');
  for (std::size_t i = 0; i < value.size(); ++i) {
    out[2 * i] = digits[at(value, i) >> 4];
    out[2 * i + 1] = digits[at(value, i) & 0x0F];
  }
  return out;
}

// Both cases are read; every separator is skipped; the digits must pair up.
std::string TStringFormat_HEX::ToStr(std::string_view value) const {
  if (!IsValid(value)) NotValid();
  // Built from a literal rather than CharTable(), so that the values do not depend on which case
  // the table puts first.
  std::array<int, 256> v = valueTable("0123456789ABCDEF", 16);
  for (int i = 0; i < 6; ++i) v[static_cast<unsigned char>('a' + i)] = 10 + i;
  std::string out;
  out.reserve(value.size() / 2);
  int high = -1;
  for (std::size_t i = 0; i < value.size(); ++i) {
    int d = v[at(value, i)];
    if (d < 0) continue;
    // high holds the first digit of a pair, or -1 between pairs: "4a" stores 4, then gives (4 <<
    // 4) | 10 = 74, the letter J.
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<char>((high << 4) | d));
      high = -1;
    }
  }
  if (high >= 0) NotValid();
  return out;
}

const TStringFormat_HEXL& TStringFormat_HEXL::Class() {
  static const TStringFormat_HEXL instance;
  return instance;
}

std::string_view TStringFormat_HEXL::Name() const {
  return "Hexadecimal lowercase";
}
int TStringFormat_HEXL::Format() const {
  return fmtHEXL;
}
std::string_view TStringFormat_HEXL::CharTable() const {
  return kHexLTable;
}

// --- Base64 ------------------------------------------------------------------

const TStringFormat_MIME64& TStringFormat_MIME64::Class() {
  static const TStringFormat_MIME64 instance;
  return instance;
}

std::string_view TStringFormat_MIME64::Name() const {
  return "MIME Base 64";
}
int TStringFormat_MIME64::Format() const {
  return fmtMIME64;
}
std::string_view TStringFormat_MIME64::CharTable() const {
  return kMime64Table;
}

std::string TStringFormat_MIME64::StrTo(std::string_view value) const {
  std::string_view a = CharTable();
  std::size_t n = value.size();
  if (n / 3 >= std::string().max_size() / 4 - 1) NotConvertible();
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    unsigned x = (unsigned(at(value, i)) << 16) | (unsigned(at(value, i + 1)) << 8) | at(value, i + 2);
    out.push_back(a[(x >> 18) & 63]);
    out.push_back(a[(x >> 12) & 63]);
    out.push_back(a[(x >> 6) & 63]);
    out.push_back(a[x & 63]);
  }
  // One byte left has 8 bits, so two digits carry it: 77 ("M") splits into 77 >> 2 = 19 and (77 &
  // 3) << 4 = 16, giving "TQ==".
  if (n - i == 1) {
    unsigned x = unsigned(at(value, i)) << 16;
    out.push_back(a[(x >> 18) & 63]);
    out.push_back(a[(x >> 12) & 63]);
    out.append("==");
  } else if (n - i == 2) {
    unsigned x = (unsigned(at(value, i)) << 16) | (unsigned(at(value, i + 1)) << 8);
    out.push_back(a[(x >> 18) & 63]);
    out.push_back(a[(x >> 12) & 63]);
    out.push_back(a[(x >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

// The characters of the alphabet and "=" are taken in order, every other
// character of the table is skipped, and "=" fills the rest up to a multiple
// of four. A group of four gives three bytes, or, ending in "=" or "==", two
// or one; after such a group only "=" may follow.
std::string TStringFormat_MIME64::ToStr(std::string_view value) const {
  if (!IsValid(value)) NotValid();
  std::array<int, 256> v = valueTable(CharTable(), 64);
  v[static_cast<unsigned char>('=')] = 64;
  std::string out;
  out.reserve(value.size() / 4 * 3 + 3);
  int group[4];
  int count = 0;
  bool ended = false;
  // Decodes one full group, in which 64 stands for "=". "TQ==" arrives as 19, 16, 64, 64: the
  // first byte is 19 * 4 + 16 / 16 = 77, and the "=" in third place sets ended and stops there.
  auto flush = [&]() {
    if (group[0] == 64 && group[1] == 64 && group[2] == 64 && group[3] == 64 && ended) return;
    // The first two digits are needed for even one byte, and a digit may not follow "=" within a
    // group.
    if (ended || group[0] == 64 || group[1] == 64 || (group[2] == 64 && group[3] != 64)) NotValid();
    unsigned x = (unsigned(group[0]) << 18) | (unsigned(group[1]) << 12);
    out.push_back(static_cast<char>(x >> 16));
    if (group[2] == 64) {
      ended = true;
      return;
    }
    x |= unsigned(group[2]) << 6;
    out.push_back(static_cast<char>((x >> 8) & 0xFF));
    if (group[3] == 64) {
      ended = true;
      return;
    }
    x |= unsigned(group[3]);
    out.push_back(static_cast<char>(x & 0xFF));
  };
  for (std::size_t i = 0; i < value.size(); ++i) {
    int d = v[at(value, i)];
    if (d < 0) continue;
    group[count++] = d;
    if (count == 4) {
      flush();
      count = 0;
    }
  }
  // Padding may be left out: "TQ" is filled up to "TQ==". A single leftover digit still fails, as
  // its second place becomes "=".
  if (count > 0) {
    while (count < 4) group[count++] = 64;
    flush();
  }
  return out;
}

// --- UU and XX ---------------------------------------------------------------

const TStringFormat_UU& TStringFormat_UU::Class() {
  static const TStringFormat_UU instance;
  return instance;
}

std::string_view TStringFormat_UU::Name() const {
  return "UU Coding";
}
int TStringFormat_UU::Format() const {
  return fmtUU;
}
std::string_view TStringFormat_UU::CharTable() const {
  return kUUTable;
}

// Each line starts with the character for its byte count and no line break is written, so the
// count alone tells a reader where the next line starts. 46 bytes give "M" (45) and 60 characters,
// then "!" (1) and 4 characters, 66 in all.
std::string TStringFormat_UU::StrTo(std::string_view value) const {
  std::string_view a = CharTable();
  std::size_t n = value.size();
  if (n / kUULine >= std::string().max_size() / 64 - 1) NotConvertible();
  std::string out;
  out.reserve((n / kUULine + 1) * 61);
  for (std::size_t line = 0; line < n; line += kUULine) {
    std::size_t len = n - line < kUULine ? n - line : kUULine;
    out.push_back(a[len]);
    for (std::size_t i = 0; i < len; i += 3) {
      unsigned x = unsigned(at(value, line + i)) << 16;
      // Only the last line can end inside a group, since 45 is a multiple of 3; its missing bytes
      // stay zero and the count tells the decoder to drop them.
      if (i + 1 < len) x |= unsigned(at(value, line + i + 1)) << 8;
      if (i + 2 < len) x |= unsigned(at(value, line + i + 2));
      out.push_back(a[(x >> 18) & 63]);
      out.push_back(a[(x >> 12) & 63]);
      out.push_back(a[(x >> 6) & 63]);
      out.push_back(a[x & 63]);
    }
  }
  return out;
}

// Lines one after the other, separators skipped anywhere: a count character
// (at most 45), then the four characters of every group of three bytes.
std::string TStringFormat_UU::ToStr(std::string_view value) const {
  if (!IsValid(value)) NotValid();
  std::array<int, 256> v = valueTable(CharTable(), 64);
  std::string out;
  out.reserve(value.size() / 4 * 3);
  std::size_t i = 0;
  auto next = [&]() -> int {
    while (i < value.size()) {
      int d = v[at(value, i++)];
      if (d >= 0) return d;
    }
    return -1;
  };
  for (;;) {
    int len = next();
    // The text may end only here, where a count is due; inside a group the same -1 is an error. A
    // count of zero skips the loop below and the next count is read.
    if (len < 0) break;
    if (len > static_cast<int>(kUULine)) NotValid();
    for (int done = 0; done < len; done += 3) {
      int g[4];
      for (int& c : g) {
        c = next();
        if (c < 0) NotValid();
      }
      unsigned x = (unsigned(g[0]) << 18) | (unsigned(g[1]) << 12) | (unsigned(g[2]) << 6) | unsigned(g[3]);
      out.push_back(static_cast<char>(x >> 16));
      // The count decides how much of the last group is kept: with len 4 the second group, at done
      // 3, gives one byte.
      if (done + 1 < len) out.push_back(static_cast<char>((x >> 8) & 0xFF));
      if (done + 2 < len) out.push_back(static_cast<char>(x & 0xFF));
    }
  }
  return out;
}

const TStringFormat_XX& TStringFormat_XX::Class() {
  static const TStringFormat_XX instance;
  return instance;
}

std::string_view TStringFormat_XX::Name() const {
  return "XX Coding";
}
int TStringFormat_XX::Format() const {
  return fmtXX;
}
std::string_view TStringFormat_XX::CharTable() const {
  return kXXTable;
}

// --- The registry --------------------------------------------------------------

void RegisterStringFormat(TStringFormatClass format) {
  if (format == nullptr) return;
  Registry& r = Registry::get();
  std::lock_guard<std::mutex> guard(r.lock);
  // Takes the place of any format with the same number, built-in ones included. Only the pointer
  // is kept, so the object must outlive its registration.
  r.formats[format->Format()] = format;
}

void UnregisterStringFormat(TStringFormatClass format) {
  if (format == nullptr) return;
  Registry& r = Registry::get();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.formats.find(format->Format());
  // A format that has since been replaced under its number must not remove its successor, hence
  // the comparison.
  if (it != r.formats.end() && it->second == format) r.formats.erase(it);
}

TStringFormatClass FindStringFormat(int format) {
  Registry& r = Registry::get();
  std::lock_guard<std::mutex> guard(r.lock);
  if (format == fmtDEFAULT) format = r.defaultFormat;
  auto it = r.formats.find(format);
  return it == r.formats.end() ? nullptr : it->second;
}

TStringFormatClass GetStringFormat(int format) {
  TStringFormatClass f = FindStringFormat(format);
  if (f == nullptr) {
    // Puts the real number into the message. DefaultStringFormat takes the lock itself, which
    // works as FindStringFormat has released it; std::mutex cannot be locked twice by one thread.
    if (format == fmtDEFAULT) format = DefaultStringFormat();
    throw EStringFormat("String Format \"" + std::to_string(format) + "\" not exists.");
  }
  return f;
}

std::vector<TStringFormatClass> StringFormatList() {
  Registry& r = Registry::get();
  std::lock_guard<std::mutex> guard(r.lock);
  std::vector<TStringFormatClass> list;
  for (const auto& [id, f] : r.formats) list.push_back(f);
  return list;
}

int DefaultStringFormat() {
  Registry& r = Registry::get();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.defaultFormat;
}

// Returns the number now in force, or 0 when `format` is not registered. An unknown number does
// not leave the old default in place: it sets Base64, as fmtDEFAULT does.
int SetDefaultStringFormat(int format) {
  Registry& r = Registry::get();
  std::lock_guard<std::mutex> guard(r.lock);
  if (format != fmtDEFAULT && r.formats.count(format) != 0) {
    r.defaultFormat = format;
    return format;
  }
  r.defaultFormat = fmtMIME64;
  return format == fmtDEFAULT ? fmtMIME64 : 0;
}

std::string StrToFormat(std::string_view value, int format) {
  return GetStringFormat(format)->StrTo(value);
}

std::string FormatToStr(std::string_view value, int format) {
  return GetStringFormat(format)->ToStr(value);
}

}  // namespace bidlark::codec

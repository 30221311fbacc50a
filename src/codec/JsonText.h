#pragma once
// JSON text for the whole house: the one reader of JSON values (schemas,
// JSON-lines files, the fixtures of the tests), the one writer of JSON
// strings and the one UTF-8 encoder of code points, so that every layer
// escapes and unescapes the same way.
//
// The reader takes the whole value into memory: texts are small (one line of
// a JSON-lines file, one schema). Strings come back as UTF-8 with escapes
// resolved (surrogate pairs joined); numbers keep the text they were written
// with next to their value.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bidlark::codec {

struct TJsonMember;

struct TJsonValue {
  enum TKind : std::uint8_t { jkNull, jkBool, jkNumber, jkString, jkArray, jkObject };
  TKind Kind = jkNull;
  bool Boolean = false;
  double Number = 0;
  std::string Text;                                         // a string's value; a number's literal
  std::vector<TJsonValue> Items;                            // an array's values
  std::vector<TJsonMember> Members;  // an object's members in order

  // The first member named `key` (nullptr: none).
  [[nodiscard]] const TJsonValue* Find(std::string_view key) const;
};

struct TJsonMember {
  std::string Key;
  TJsonValue Value;
};

// A text that is not one JSON value. Offset is where the reader stopped.
class TJsonSyntaxError : public std::runtime_error {
 public:
  TJsonSyntaxError(const std::string& what, std::size_t offset) : std::runtime_error(what), Offset(offset) {}
  std::size_t Offset;
};

// The one JSON value `text` holds (white space around it allowed); throws
// TJsonSyntaxError with a short reason ("a value expected", "the string is
// not closed", …) otherwise.
[[nodiscard]] TJsonValue ParseJson(std::string_view text);

// The line number (from 1) of a byte offset of `text`.
[[nodiscard]] std::size_t JsonLineOf(std::string_view text, std::size_t offset);

// `utf8` as a quoted JSON string: quote, backslash and control characters
// escaped, everything else as it is.
[[nodiscard]] std::string JsonQuoted(std::string_view utf8);

// Appends the UTF-8 bytes of a code point.
void AppendUtf8(std::string& out, std::uint32_t codePoint);

// UTF-16 text (as 16-bit text fields keep it) as UTF-8; a lone surrogate
// becomes U+FFFD.
[[nodiscard]] std::string Utf16ToUtf8(std::u16string_view utf16);

}  // namespace bidlark::codec

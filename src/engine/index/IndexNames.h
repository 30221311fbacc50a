#pragma once
// Small text rules shared by index definitions and the datasets that use
// them: splitting field lists, ASCII case-insensitive names, and the names
// of the automatic indexes.

#include <string>
#include <string_view>
#include <vector>

#include "codec/AsciiText.h"

namespace bidlark::engine {

// Splits a list of names: items are separated by "," or ";", a run of
// separators counts as one, each item is trimmed of surrounding blanks, and
// a leading separator yields an empty first item. "a;b" -> {"a", "b"},
// ",a" -> {"", "a"}, "a;;b ;" -> {"a", "b"}, "" -> {}.
[[nodiscard]] std::vector<std::string> GetStringParams(std::string_view text);

// Equality ignoring the case of ASCII letters only (index and field names).
using codec::SameTextAscii;

// Automatic indexes are named "@" + the record-ID field name, "@" + a field
// name, and "@@" + a text field name (the case-insensitive one).
constexpr char kAutoIndexPrefix = '@';
[[nodiscard]] inline bool IsAutoIndexName(std::string_view name) {
  return !name.empty() && name[0] == kAutoIndexPrefix;
}

}  // namespace bidlark::engine

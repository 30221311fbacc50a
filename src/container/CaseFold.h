#pragma once
// Case-insensitive comparison of 8-bit names.
//
// Container names are bytes of the windows-1252 code page. They compare
// with a fixed case folding: ASCII letters, the Latin-1 letter pairs
// (0xC0-0xDE with 0xE0-0xFE, except the multiplication and division signs)
// and the four windows-1252 pairs S/s caron, OE/oe, Z/z caron and Y/y
// diaeresis. Every character folds to its lower-case form; characters
// without a pair stay as they are.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace bidlark::container {

std::uint8_t FoldCase(std::uint8_t c);

// <0, 0 or >0 like memcmp, over the folded forms of at most `limit`
// characters of each name.
int CompareNamesNoCase(std::string_view a, std::string_view b, std::size_t limit = 259);

inline bool SameNameNoCase(std::string_view a, std::string_view b, std::size_t limit = 259) {
  return CompareNamesNoCase(a, b, limit) == 0;
}

}  // namespace bidlark::container

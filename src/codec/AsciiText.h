#pragma once
// Case rules for names that compare without the case of ASCII letters only
// (cipher names, field and index names, file names in the plain file
// systems, keywords): one set for the whole house, so that every layer
// agrees on which names are the same. Other bytes compare as they are.

#include <cstddef>
#include <string>
#include <string_view>

namespace bidlark::codec {

[[nodiscard]] constexpr char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The text with its ASCII capitals made small.
[[nodiscard]] inline std::string LowerAsciiCopy(std::string s) {
  for (char& c : s) c = LowerAscii(c);
  return s;
}

// Equality ignoring the case of ASCII letters only.
[[nodiscard]] constexpr bool SameTextAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace bidlark::codec

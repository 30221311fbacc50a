/*
 * Compares names through one 256-entry folding table built at compile time, which FoldCase and
 * CompareNamesNoCase share, so both treat a byte alike.
 */
#include "container/CaseFold.h"

#include <algorithm>
#include <array>

namespace bidlark::container {

namespace {

constexpr std::array<std::uint8_t, 256> makeFoldTable() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c);
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c + 32);
  for (int c = 0xC0; c <= 0xDE; ++c)
    if (c != 0xD7) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c + 32);
  t[0x8A] = 0x9A;  // S caron
  t[0x8C] = 0x9C;  // OE
  t[0x8E] = 0x9E;  // Z caron
  t[0x9F] = 0xFF;  // Y diaeresis
  return t;
}

constexpr std::array<std::uint8_t, 256> kFold = makeFoldTable();

}  // namespace

std::uint8_t FoldCase(std::uint8_t c) {
  return kFold[c];
}

int CompareNamesNoCase(std::string_view a, std::string_view b, std::size_t limit) {
  const std::size_t na = std::min(a.size(), limit);
  const std::size_t nb = std::min(b.size(), limit);
  const std::size_t n = std::min(na, nb);
  for (std::size_t i = 0; i < n; ++i) {
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
    const int ca = kFold[static_cast<std::uint8_t>(a[i])];
    const int cb = kFold[static_cast<std::uint8_t>(b[i])];
    if (ca != cb) return ca - cb;
  }
  // With limit 3, "ABCD" and "abcx" compare equal, because both lengths are cut to 3.
  return na < nb ? -1 : (na > nb ? 1 : 0);
}

}  // namespace bidlark::container

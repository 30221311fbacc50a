#pragma once
// The table files' little-endian values (codec/LittleEndian.h) under the
// engine's namespace, and the short strings of their headers.

#include <cstdint>
#include <cstring>
#include <string>

#include "codec/LittleEndian.h"

namespace bidlark::engine::le {

using codec::le::Load;
using codec::le::LoadF64;
using codec::le::LoadI32;
using codec::le::Store;
using codec::le::StoreF64;
using codec::le::StoreI32;

// A short string of `capacity` characters: a length byte, then the
// characters; the rest of the capacity is zero. A stored length beyond the
// capacity is cut to it.
inline std::string LoadShortString(const std::uint8_t* p, std::size_t capacity) {
  std::size_t length = p[0];
  if (length > capacity) length = capacity;
  return std::string(reinterpret_cast<const char*>(p + 1), length);
}

inline void StoreShortString(std::uint8_t* p, const std::string& s, std::size_t capacity) {
  const std::size_t length = s.size() < capacity ? s.size() : capacity;
  p[0] = static_cast<std::uint8_t>(length);
  std::memcpy(p + 1, s.data(), length);
  std::memset(p + 1 + length, 0, capacity - length);
}

}  // namespace bidlark::engine::le

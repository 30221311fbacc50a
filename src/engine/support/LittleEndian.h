#pragma once
// Little-endian reads and writes of the integers and doubles stored in the
// table files, at any (unaligned) address.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

namespace bidlark::engine::le {

template <typename T>
T Load(const std::uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
    auto* b = reinterpret_cast<std::uint8_t*>(&value);
    for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(b[i], b[sizeof(T) - 1 - i]);
  }
  return value;
}

template <typename T>
void Store(std::uint8_t* p, T value) {
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
    auto* b = reinterpret_cast<std::uint8_t*>(&value);
    for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(b[i], b[sizeof(T) - 1 - i]);
  }
  std::memcpy(p, &value, sizeof value);
}

inline std::int32_t LoadI32(const std::uint8_t* p) {
  return Load<std::int32_t>(p);
}
inline void StoreI32(std::uint8_t* p, std::int32_t v) {
  Store<std::int32_t>(p, v);
}
inline double LoadF64(const std::uint8_t* p) {
  return Load<double>(p);
}
inline void StoreF64(std::uint8_t* p, double v) {
  Store<double>(p, v);
}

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

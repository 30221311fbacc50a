#pragma once
// Little-endian reads and writes of the integers and doubles stored in every
// file of the house (container pages, table files, compressed buffers), at
// any (unaligned) address. The one set of these helpers: the container and
// the engine use them under their own namespaces.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace bidlark::codec::le {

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

inline std::uint32_t LoadU32(const std::uint8_t* p) {
  return Load<std::uint32_t>(p);
}
inline std::int32_t LoadI32(const std::uint8_t* p) {
  return Load<std::int32_t>(p);
}
inline std::uint64_t LoadU64(const std::uint8_t* p) {
  return Load<std::uint64_t>(p);
}
inline std::int64_t LoadI64(const std::uint8_t* p) {
  return Load<std::int64_t>(p);
}
inline double LoadF64(const std::uint8_t* p) {
  return Load<double>(p);
}
inline void StoreU32(std::uint8_t* p, std::uint32_t v) {
  Store<std::uint32_t>(p, v);
}
inline void StoreI32(std::uint8_t* p, std::int32_t v) {
  Store<std::int32_t>(p, v);
}
inline void StoreU64(std::uint8_t* p, std::uint64_t v) {
  Store<std::uint64_t>(p, v);
}
inline void StoreI64(std::uint8_t* p, std::int64_t v) {
  Store<std::int64_t>(p, v);
}
inline void StoreF64(std::uint8_t* p, double v) {
  Store<double>(p, v);
}

}  // namespace bidlark::codec::le

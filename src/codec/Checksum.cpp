#include "codec/Checksum.h"

#include <zlib.h>

#include <array>
#include <limits>

namespace bidlark::codec {

namespace {

constexpr std::array<std::uint16_t, 256> makeCrc16Table() {
  std::array<std::uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t c = static_cast<std::uint16_t>(i);
    for (int k = 0; k < 8; ++k)
      c = (c & 1) ? static_cast<std::uint16_t>((c >> 1) ^ 0xA001u) : static_cast<std::uint16_t>(c >> 1);
    t[i] = c;
  }
  return t;
}

constexpr std::array<std::uint16_t, 256> kCrc16Table = makeCrc16Table();

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::uint16_t CRC16(std::uint16_t start, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint16_t crc = start;
  for (std::size_t i = 0; i < size; ++i) {
    crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrc16Table[(crc ^ p[i]) & 0xFFu]);
  }
  return crc;
}

// zlib's crc32() takes and returns the complemented register; this step works
// on the raw register, so the complements cancel around the call.
std::uint32_t CRC32(std::uint32_t crc, const void* data, std::size_t size) {
  const auto* p = static_cast<const Bytef*>(data);
  uLong c = ~crc & 0xFFFFFFFFu;
  while (size > 0) {
    uInt n =
        size > std::numeric_limits<uInt>::max() ? std::numeric_limits<uInt>::max() : static_cast<uInt>(size);
    c = crc32(c, p, n);
    p += n;
    size -= n;
  }
  return ~static_cast<std::uint32_t>(c);
}

std::string CalcCheckString(const void* data, std::size_t size) {
  std::uint32_t crc = ~CRC32(0xFFFFFFFFu, data, size);
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8),
                             static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 24)};
  std::string s(8, '=');
  s[0] = kBase64[b[0] >> 2];
  s[1] = kBase64[((b[0] & 0x03) << 4) | (b[1] >> 4)];
  s[2] = kBase64[((b[1] & 0x0F) << 2) | (b[2] >> 6)];
  s[3] = kBase64[b[2] & 0x3F];
  s[4] = kBase64[b[3] >> 2];
  s[5] = kBase64[(b[3] & 0x03) << 4];
  return s;
}

}  // namespace bidlark::codec

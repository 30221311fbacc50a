#include "codec/Checksum.h"

#include <zlib.h>

#include <array>
#include <atomic>
#include <limits>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define BIDLARK_CRC32_CLMUL 1
#include <immintrin.h>
#endif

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

// zlib's crc32() takes and returns the complemented register; this step works
// on the raw register, so the complements cancel around the call.
std::uint32_t zlibCrc32(std::uint32_t crc, const std::uint8_t* p, std::size_t size) {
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

// Set by the test hook to keep CRC32 on the portable path.
std::atomic<bool> gCarrylessAllowed{true};

#ifdef BIDLARK_CRC32_CLMUL

// The folding kernel starts from four whole 16-byte lanes; shorter inputs,
// and the last 1-15 bytes of longer ones, go through zlib's step.
constexpr std::size_t kCarrylessMinSize = 64;

// Folding constants of the polynomial P = 0x104C11DB7 in the reflected bit
// order of the register. A remainder x^n mod P is bit-reversed over 32 bits
// and shifted left by one, which the reflected carry-less product needs:
//   kFold4   x^544 and x^480: carry the two halves of a lane over 512 bits
//            (four lanes at a time)
//   kFold1   x^160 and x^96: carry them over 128 bits (one lane)
//   kFold64  x^64: folds the last 96 bits down to 64
//   kBarrett P itself and mu = x^64 div P (both reversed over 33 bits), for
//            the reduction to 32 bits.
alignas(16) constexpr std::uint64_t kFold4[2] = {0x0154442bd4u, 0x01c6e41596u};
alignas(16) constexpr std::uint64_t kFold1[2] = {0x01751997d0u, 0x00ccaa009eu};
alignas(16) constexpr std::uint64_t kFold64[2] = {0x0163cd6124u, 0};
alignas(16) constexpr std::uint64_t kBarrett[2] = {0x01db710641u, 0x01f7011641u};

bool cpuHasCarrylessMultiply() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  }();
  return has;
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i load(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// One lane carried forward over the folding distance of k and added to next.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i lane, __m128i k, __m128i next) {
  const __m128i low = _mm_clmulepi64_si128(lane, k, 0x00);
  const __m128i high = _mm_clmulepi64_si128(lane, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(high, low), next);
}

// The raw register continued over size bytes, size >= 64 and a multiple of
// 16. Four 128-bit lanes run through the data side by side, each folded
// forward over 512 bits while the next 64 bytes are added in; then the
// lanes are folded into one, further blocks are folded in one at a time, and
// the 128-bit remainder is reduced to the 32-bit register (to 64 bits by
// folding, then by Barrett reduction).
__attribute__((target("pclmul,sse4.1"))) std::uint32_t crc32Carryless(std::uint32_t crc,
                                                                      const std::uint8_t* p,
                                                                      std::size_t size) {
  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = load(p + 16);
  __m128i x3 = load(p + 32);
  __m128i x4 = load(p + 48);
  p += 64;
  size -= 64;

  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold4));
  while (size >= 64) {
    x1 = fold(x1, k, load(p));
    x2 = fold(x2, k, load(p + 16));
    x3 = fold(x3, k, load(p + 32));
    x4 = fold(x4, k, load(p + 48));
    p += 64;
    size -= 64;
  }

  k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold1));
  x1 = fold(x1, k, x2);
  x1 = fold(x1, k, x3);
  x1 = fold(x1, k, x4);
  while (size >= 16) {
    x1 = fold(x1, k, load(p));
    p += 16;
    size -= 16;
  }

  // 128 bits to 96: the low half times x^96 added to the high half; 96 to
  // 64: the low 32 bits times x^64 added to the rest.
  const __m128i mask32 = _mm_setr_epi32(-1, 0, -1, 0);
  __m128i x = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k, 0x10));
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kFold64));
  x = _mm_xor_si128(_mm_srli_si128(x, 4), _mm_clmulepi64_si128(_mm_and_si128(x, mask32), k, 0x00));

  // Barrett: q = (low 32 bits * mu) mod x^32, then remainder = x + q * P.
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(kBarrett));
  __m128i q = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x, mask32), k, 0x10), mask32);
  q = _mm_clmulepi64_si128(q, k, 0x00);
  x = _mm_xor_si128(x, q);
  return static_cast<std::uint32_t>(_mm_extract_epi32(x, 1));
}

#endif  // BIDLARK_CRC32_CLMUL

}  // namespace

std::uint16_t CRC16(std::uint16_t start, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint16_t crc = start;
  for (std::size_t i = 0; i < size; ++i) {
    crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrc16Table[(crc ^ p[i]) & 0xFFu]);
  }
  return crc;
}

std::uint32_t CRC32(std::uint32_t crc, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
#ifdef BIDLARK_CRC32_CLMUL
  if (size >= kCarrylessMinSize && cpuHasCarrylessMultiply() &&
      gCarrylessAllowed.load(std::memory_order_relaxed)) {
    const std::size_t bulk = size & ~static_cast<std::size_t>(15);
    crc = crc32Carryless(crc, p, bulk);
    p += bulk;
    size -= bulk;
  }
#endif
  return size == 0 ? crc : zlibCrc32(crc, p, size);
}

bool CRC32IsAccelerated() {
#ifdef BIDLARK_CRC32_CLMUL
  return cpuHasCarrylessMultiply() && gCarrylessAllowed.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

bool TEST_AllowAcceleratedCRC32(bool allowed) {
  return gCarrylessAllowed.exchange(allowed, std::memory_order_relaxed);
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

/*
 * Mixes 64-byte message blocks into the chaining words of MD4 and RIPEMD-256, and builds a
 * complete RIPEMD-256 digest from that step. The transforms keep nothing between calls: the caller
 * owns the state array, fills it with the initial words before the first block and passes blocks
 * in message order. The one-shot digest does this itself, running the whole blocks straight from
 * the input and then one or two padded blocks from a stack buffer. Blocks are decoded to words
 * first, and that copy is wiped before each transform returns.
 */
#include "codec/HashTransforms.h"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

namespace bidlark::codec {

const std::uint32_t kMD4Init[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
// The first four words start the left line and the last four the right line.
const std::uint32_t kRipeMD256Init[8] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u,
                                         0x76543210u, 0xFEDCBA98u, 0x89ABCDEFu, 0x01234567u};

namespace {

// The count must be 1 to 31, since 0 would shift right by 32, which is undefined; the rotation
// tables here stay within 3 to 19.
inline std::uint32_t rol(std::uint32_t x, unsigned s) {
  return (x << s) | (x >> (32 - s));
}

inline void loadWords(std::uint32_t x[16], const std::uint8_t* block) {
  for (int i = 0; i < 16; ++i) {
    const std::uint8_t* p = block + 4 * i;
    // Assembling the word from bytes gives the same value on any host byte order and needs no
    // alignment of the block: 80 00 00 00 becomes 0x00000080.
    x[i] = std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
  }
}

// The four Boolean functions shared by MD4 and the RIPEMD family.
inline std::uint32_t f1(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return x ^ y ^ z;
}
inline std::uint32_t f2(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  // Each bit of x picks the bit of y (1) or of z (0).
  return (x & y) | (~x & z);
}
inline std::uint32_t f3(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return (x | ~y) ^ z;
}
inline std::uint32_t f4(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  // Here z is the selector: 1 picks x, 0 picks y.
  return (x & z) | (y & ~z);
}

inline std::uint32_t fRound(int round, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  switch (round) {
    case 0:
      return f1(x, y, z);
    case 1:
      return f2(x, y, z);
    case 2:
      return f3(x, y, z);
    default:
      return f4(x, y, z);
  }
}

// Message word order and rotations of the left and the right line.
constexpr std::uint8_t kR[64] = {0, 1,  2,  3,  4,  5,  6,  7, 8,  9, 10, 11, 12, 13, 14, 15,  //
                                 7, 4,  13, 1,  10, 6,  15, 3, 12, 0, 9,  5,  2,  14, 11, 8,   //
                                 3, 10, 14, 4,  9,  15, 8,  1, 2,  7, 0,  6,  13, 11, 5,  12,  //
                                 1, 9,  11, 10, 0,  8,  12, 4, 13, 3, 7,  15, 14, 5,  6,  2};
// Each row of 16 is a permutation of 0 to 15, so every round uses each message word once per line.
// At step 16, for instance, the left line takes word 7 rotated by 7 and the right line word 6
// rotated by 9.
constexpr std::uint8_t kRr[64] = {5,  14, 7, 0, 9, 2,  11, 4,  13, 6,  15, 8,  1,  10, 3,  12,  //
                                  6,  11, 3, 7, 0, 13, 5,  10, 14, 15, 8,  12, 4,  9,  1,  2,   //
                                  15, 5,  1, 3, 7, 14, 6,  9,  11, 8,  12, 2,  10, 0,  4,  13,  //
                                  8,  6,  4, 1, 3, 11, 15, 0,  5,  12, 2,  13, 9,  7,  10, 14};
constexpr std::uint8_t kS[64] = {11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,   //
                                 7,  6,  8,  13, 11, 9,  7,  15, 7,  12, 15, 9,  11, 7,  13, 12,  //
                                 11, 13, 6,  7,  14, 9,  13, 15, 14, 8,  13, 6,  5,  12, 7,  5,   //
                                 11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,  8,  6,  5,  12};
constexpr std::uint8_t kSr[64] = {8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,   //
                                  9,  13, 15, 7,  12, 8,  9,  11, 7,  7,  12, 7,  6,  15, 13, 11,  //
                                  9,  7,  15, 11, 8,  6,  6,  14, 12, 13, 5,  14, 13, 13, 7,  5,   //
                                  15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,  12, 5,  15, 8};
constexpr std::uint32_t kK[4] = {0x00000000u, 0x5A827999u, 0x6ED9EBA1u, 0x8F1BBCDCu};
constexpr std::uint32_t kKr[4] = {0x50A28BE6u, 0x5C4DD124u, 0x6D703EF3u, 0x00000000u};

}  // namespace

void MD4Transform(std::uint32_t state[4], const std::uint8_t block[64]) {
  std::uint32_t x[16];
  loadWords(x, block);
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  auto F = [](std::uint32_t u, std::uint32_t v, std::uint32_t w) { return (u & v) | (~u & w); };
  auto G = [](std::uint32_t u, std::uint32_t v, std::uint32_t w) { return (u & v) | (u & w) | (v & w); };
  auto H = [](std::uint32_t u, std::uint32_t v, std::uint32_t w) { return u ^ v ^ w; };
  static constexpr unsigned s1[4] = {3, 7, 11, 19};
  for (int i = 0; i < 16; ++i) {
    // The registers shift by one place per step, so after 16 steps, a multiple of four, each name
    // again holds its own chaining word.
    std::uint32_t t = rol(a + F(b, c, d) + x[i], s1[i % 4]);
    a = d;
    d = c;
    c = b;
    b = t;
  }
  static constexpr std::uint8_t k2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
  static constexpr unsigned s2[4] = {3, 5, 9, 13};
  for (int i = 0; i < 16; ++i) {
    std::uint32_t t = rol(a + G(b, c, d) + x[k2[i]] + 0x5A827999u, s2[i % 4]);
    a = d;
    d = c;
    c = b;
    b = t;
  }
  static constexpr std::uint8_t k3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  static constexpr unsigned s3[4] = {3, 9, 11, 15};
  for (int i = 0; i < 16; ++i) {
    std::uint32_t t = rol(a + H(b, c, d) + x[k3[i]] + 0x6ED9EBA1u, s3[i % 4]);
    a = d;
    d = c;
    c = b;
    b = t;
  }
  // Adding to the old state, rather than replacing it, keeps the step from being run backwards
  // from its result.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  OPENSSL_cleanse(x, sizeof x);
}

// Two lines of four rounds as in RIPEMD-128; after each round one chaining
// word is exchanged between the lines (A, then B, C, D), and the eight
// results are added to the eight chaining words.
void RipeMD256Transform(std::uint32_t state[8], const std::uint8_t block[64]) {
  std::uint32_t x[16];
  loadWords(x, block);
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  std::uint32_t ar = state[4], br = state[5], cr = state[6], dr = state[7];
  for (int round = 0; round < 4; ++round) {
    for (int k = 0; k < 16; ++k) {
      int i = round * 16 + k;
      std::uint32_t t = rol(a + fRound(round, b, c, d) + x[kR[i]] + kK[round], kS[i]);
      a = d;
      d = c;
      c = b;
      b = t;
      // The right line takes the functions in reverse order, f4 first and f1 last, while its
      // constants are indexed by the plain round number.
      t = rol(ar + fRound(3 - round, br, cr, dr) + x[kRr[i]] + kKr[round], kSr[i]);
      ar = dr;
      dr = cr;
      cr = br;
      br = t;
    }
    // Without these exchanges the two lines would never influence each other and the result would
    // be two independent 128-bit halves.
    switch (round) {
      case 0:
        std::swap(a, ar);
        break;
      case 1:
        std::swap(b, br);
        break;
      case 2:
        std::swap(c, cr);
        break;
      default:
        std::swap(d, dr);
        break;
    }
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += ar;
  state[5] += br;
  state[6] += cr;
  state[7] += dr;
  // A plain memset of a dying local could be optimised away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(x, sizeof x);
}

void RipeMD256Digest(const void* data, std::size_t size, std::uint8_t digest[32]) {
  std::uint32_t state[8];
  std::memcpy(state, kRipeMD256Init, sizeof state);
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t whole = size / 64;
  for (std::size_t i = 0; i < whole; ++i) RipeMD256Transform(state, p + 64 * i);
  std::uint8_t tail[128] = {};
  std::size_t rest = size % 64;
  // For empty input the data pointer may be null, which memcpy must not be given even for zero
  // bytes; the tail is then just the padding.
  if (rest != 0) std::memcpy(tail, p + 64 * whole, rest);
  tail[rest] = 0x80;
  // The 0x80 byte and the 8 length bytes need 9 free bytes, so 55 left-over bytes still fit one
  // block (55 + 1 + 8 = 64), while 56 need a second.
  std::size_t tailSize = rest < 56 ? 64 : 128;
  std::uint64_t bits = static_cast<std::uint64_t>(size) * 8;
  // The bit count fills the last 8 bytes, lowest first: 33 bytes are 264 bits, 0x108, stored as 08
  // 01 and six zeros.
  for (int i = 0; i < 8; ++i) tail[tailSize - 8 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
  RipeMD256Transform(state, tail);
  if (tailSize == 128) RipeMD256Transform(state, tail + 64);
  // The digest is written only after all input has been read, so it may overlap the data.
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<std::uint8_t>(state[i] >> (8 * j));
  }
  OPENSSL_cleanse(tail, sizeof tail);
  OPENSSL_cleanse(state, sizeof state);
}

}  // namespace bidlark::codec

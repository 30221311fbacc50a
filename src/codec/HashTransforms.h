#pragma once
// The compression functions of MD4 and RIPEMD-256 and one-shot digests over
// a whole buffer. Both share the MD4 framing: 64-byte blocks, little-endian
// words, padding with 0x80, zeros and the message length in bits as a
// little-endian 64-bit number.

#include <cstddef>
#include <cstdint>

namespace bidlark::codec {

// The initial chaining words: four for MD4, eight for RIPEMD-256.
extern const std::uint32_t kMD4Init[4];
extern const std::uint32_t kRipeMD256Init[8];

void MD4Transform(std::uint32_t state[4], const std::uint8_t block[64]);
void RipeMD256Transform(std::uint32_t state[8], const std::uint8_t block[64]);

// The 32-byte RIPEMD-256 digest of `size` bytes. Stack copies of the message
// tail are wiped, since the input is usually a password.
void RipeMD256Digest(const void* data, std::size_t size, std::uint8_t digest[32]);

}  // namespace bidlark::codec

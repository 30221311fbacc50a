#pragma once
// Wiping of key material and plain text on hot paths.
//
// OPENSSL_cleanse writes byte by byte; for the scratch space of every
// deciphered page that costs more than the AES work. A memset followed by a
// compiler barrier that claims to read the memory cannot be dropped as a dead
// store, and runs at memset speed.

#include <cstddef>
#include <cstring>

namespace bidlark::codec {

inline void SecureZero(void* p, std::size_t size) {
  std::memset(p, 0, size);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace bidlark::codec

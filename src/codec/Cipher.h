#pragma once
// The one block cipher of the system and its chaining modes.
//
// Every user of the cipher in the engine and the container codes one buffer at
// a time, in place, in the mode cmCTS, with a chain that starts afresh from
// the initial vector for every buffer:
//
//   codec::TCipher_Rijndael cipher(keyString);
//   cipher.EncodeBuffer(data, data, size);
//
// Deriving a key from a key string (RIPEMD-256 digest, AES key schedule,
// initial vector) is done once per distinct key string and cached; see
// KeyCache.h.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "codec/Exception.h"

namespace bidlark::codec {

// A cipher failure; errorNumber() is the catalogue's error number
// (2 key size, 3 not initialised, 4 mode not usable for a MAC).
class ECipherException : public bidlark::Exception {
 public:
  ECipherException(int errorNumber, const std::string& message)
      : bidlark::Exception(message), errorNumber_(errorNumber) {}
  int errorNumber() const { return errorNumber_; }

 private:
  int errorNumber_;
};

enum TCipherMode : std::uint8_t {
  cmCTS = 0,
  cmCBC = 1,
  cmCFB = 2,
  cmOFB = 3,
  cmECB = 4,
  cmCTSMAC = 5,
  cmCBCMAC = 6,
  cmCFBMAC = 7,
};

}  // namespace bidlark::codec

// The full class tree (TProtection, TCipher, TCipher_Rijndael, ...) is declared
// in CipherCatalogue.h. The two calls below are what the engine and the
// container use: one buffer, in place, cmCTS, a fresh chain from the initial
// vector, the key taken from the key cache. An empty key string raises
// ECipherException number 3 ("TCipher_Rijndael is not initialized call Init()
// or InitKey() before.") and leaves the buffer unchanged.
namespace bidlark::codec {

void EncipherBuffer(std::string_view keyString, void* data, std::size_t size);
void DecipherBuffer(std::string_view keyString, void* data, std::size_t size);

}  // namespace bidlark::codec

#pragma once
// The key cache: what a key string turns into, derived once and reused.
//
// Keying TCipher_Rijndael from a key string costs a RIPEMD-256 digest, the
// AES key schedule and the encryption of the initial vector, and the engine
// and the container key a fresh cipher for every record, BLOB and page. The
// cache keeps the derived keys of the last few key strings of each thread, so
// the derivation runs once per key string. Every buffer still starts its
// chain from the initial vector, so the bytes are exactly those of a freshly
// keyed cipher.
//
// The cache holds key material in memory only. It is bounded (kCapacity
// entries per thread, least recently used dropped first), it does not keep
// the key strings (an entry is found by a keyed 128-bit SipHash-1-3 of the key
// string under a random per-thread key), and every derived key is wiped when
// its last holder lets it go: when the cache drops it, on Clear(), and when
// the thread (or the process) ends.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "codec/CipherRijndaelKey.h"
#include "codec/Hash.h"

namespace bidlark::codec {

// A key string made ready for TCipher_Rijndael.
struct TDerivedKey {
  static constexpr std::size_t kContextSize = 480;

  // The AES transform keyed with the first min(digest size, 32) digest bytes,
  // zero-padded to 16, 24 or 32 bytes.
  std::unique_ptr<TRijndaelKey> Key;
  int Rounds = 0;
  // The key material besides the OpenSSL contexts, in one block so that it
  // is wiped (and can be checked) as one.
  struct TMaterial {
    // The initial vector E(0xFF x 16): the feedback every buffer starts from.
    alignas(16) std::uint8_t Vector[16];
    // The work block a freshly keyed cipher holds: the feedback left by
    // enciphering the digest in place to wipe it.
    std::uint8_t WorkBlock[16];
    // The cipher's key context: encryption round keys and decryption round
    // keys (equivalent inverse cipher), 240 bytes each.
    std::uint8_t Context[kContextSize];
  } Material = {};

  TDerivedKey() = default;
  ~TDerivedKey();
  TDerivedKey(const TDerivedKey&) = delete;
  TDerivedKey& operator=(const TDerivedKey&) = delete;
};

// The cipher key of `key` bytes (cut to 32) as TCipher_Rijndael.Init makes it:
// 10, 12 or 14 rounds for up to 16, 24 or more bytes, zero-padded; fills Key,
// Rounds, Context and Vector (with `initialVector`, or E(0xFF x 16) when null).
std::unique_ptr<TDerivedKey> MakeRijndaelKey(const std::uint8_t* key, std::size_t size,
                                             const std::uint8_t* initialVector = nullptr);

// Derives a non-empty key string with the hash class `hashClass`, without the
// cache: the path a fresh cipher takes.
std::unique_ptr<TDerivedKey> DeriveRijndaelKey(std::string_view keyString, THashClass hashClass);

class TKeyCache {
 public:
  static constexpr std::size_t kCapacity = 8;

  // The derived key of a non-empty key string under the hash class, from
  // this thread's cache or derived now and cached. The reference stays valid
  // until the next call of the cache on this thread. Once the thread's cache
  // has been destroyed (at thread or process end) the key is derived afresh
  // into `holder`, which then owns it.
  static const TDerivedKey& Lookup(std::string_view keyString, THashClass hashClass,
                                   std::unique_ptr<TDerivedKey>& holder);
  // The same, shared: the derived key lives as long as the pointer, even when
  // the cache drops it meanwhile.
  static std::shared_ptr<const TDerivedKey> Acquire(std::string_view keyString, THashClass hashClass);

  // Drops (and so wipes) every entry of this thread's cache.
  static void Clear();

  // Test hooks. TEST_Size: the entries of this thread's cache.
  // TEST_Derivations: how many keys this thread has derived for the cache.
  // TEST_SetWipeObserver: called from every TDerivedKey's destructor, after
  // the wipe, with the bytes that held its key material (so a test can see
  // that they are zero); nullptr removes the observer.
  static std::size_t TEST_Size();
  static std::uint64_t TEST_Derivations();
  static void TEST_SetWipeObserver(std::function<void(std::span<const std::uint8_t>)> observer);
};

}  // namespace bidlark::codec

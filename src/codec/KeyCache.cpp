#include "codec/KeyCache.h"

// The key context is filled by OpenSSL's own AES key schedule; its low-level
// interface is deprecated in favour of EVP, which keeps the schedule opaque.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "codec/HashTransforms.h"

namespace bidlark::codec {

namespace {

// Never destroyed: a derived key held by a static object may go late at exit.
std::function<void(std::span<const std::uint8_t>)>& wipeObserver() {
  static auto* const observer = new std::function<void(std::span<const std::uint8_t>)>;
  return *observer;
}

// SipHash-2-4 with a 128-bit result under a random per-thread key: the
// lookup key of a key string. A keyed pseudo-random function: the tag says
// nothing about the key string to whoever lacks the key, and colliding key
// strings cannot be chosen without it.
class SipHash128 {
 public:
  static void Hash(const std::uint64_t key[2], const void* data, std::size_t size, std::uint64_t out[2]) {
    std::uint64_t v0 = 0x736f6d6570736575ull ^ key[0];
    std::uint64_t v1 = 0x646f72616e646f6dull ^ key[1] ^ 0xee;
    std::uint64_t v2 = 0x6c7967656e657261ull ^ key[0];
    std::uint64_t v3 = 0x7465646279746573ull ^ key[1];
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::size_t whole = size / 8;
    for (std::size_t i = 0; i < whole; ++i) {
      std::uint64_t m = load8(p + 8 * i);
      v3 ^= m;
      round(v0, v1, v2, v3);
      round(v0, v1, v2, v3);
      v0 ^= m;
    }
    std::uint64_t last = (static_cast<std::uint64_t>(size) << 56) | load(p + 8 * whole, size % 8);
    v3 ^= last;
    round(v0, v1, v2, v3);
    round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xee;
    for (int i = 0; i < 4; ++i) round(v0, v1, v2, v3);
    out[0] = v0 ^ v1 ^ v2 ^ v3;
    v1 ^= 0xdd;
    for (int i = 0; i < 4; ++i) round(v0, v1, v2, v3);
    out[1] = v0 ^ v1 ^ v2 ^ v3;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  static std::uint64_t load8(const std::uint8_t* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
#else
    return load(p, 8);
#endif
  }
  static std::uint64_t load(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
  }
  static void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

struct Slot {
  std::uint64_t tag[2] = {0, 0};
  THashClass hashClass = nullptr;
  std::uint64_t lastUse = 0;
  std::shared_ptr<TDerivedKey> key;
};

// One cache per thread, so that lookups take no lock and the OpenSSL contexts
// of an entry are only ever used by one thread.
struct ThreadCache {
  std::uint64_t sipKey[2];
  std::array<Slot, TKeyCache::kCapacity> slots;
  std::size_t count = 0;
  std::uint64_t clock = 0;
  std::uint64_t derivations = 0;

  ThreadCache() {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(sipKey), sizeof sipKey) != 1) {
      throw bidlark::Exception("No random bytes for the key cache");
    }
  }
  ~ThreadCache();
  void clear() {
    for (std::size_t i = 0; i < count; ++i) slots[i] = Slot{};
    count = 0;
    OPENSSL_cleanse(sipKey, sizeof sipKey);
  }
};

// Set once this thread's cache is gone (at thread or process end): keys are
// then derived afresh for every call. A plain bool stays usable after the
// cache object itself has been destroyed.
thread_local bool tCacheGone = false;
thread_local ThreadCache tCache;

ThreadCache::~ThreadCache() {
  clear();
  tCacheGone = true;
}

// The digest of a key string: RIPEMD-256 (the default) directly, any other
// hash class through its object.
void digestKeyString(std::string_view keyString, THashClass hashClass, std::uint8_t* digest,
                     std::size_t& size) {
  if (hashClass == THash_RipeMD256::Class()) {
    RipeMD256Digest(keyString.data(), keyString.size(), digest);
    size = 32;
    return;
  }
  std::unique_ptr<THash> hash = hashClass->Create(nullptr);
  hash->Init();
  hash->Calc(keyString.data(), keyString.size());
  hash->Done();
  size = static_cast<std::size_t>(std::min(hash->DigestKeySize(), 64));
  std::memcpy(digest, hash->DigestKey(), size);
}

Slot& findOrDerive(std::string_view keyString, THashClass hashClass) {
  ThreadCache& cache = tCache;
  std::uint64_t tag[2];
  SipHash128::Hash(cache.sipKey, keyString.data(), keyString.size(), tag);
  ++cache.clock;
  for (std::size_t i = 0; i < cache.count; ++i) {
    Slot& s = cache.slots[i];
    if (s.tag[0] == tag[0] && s.tag[1] == tag[1] && s.hashClass == hashClass) {
      s.lastUse = cache.clock;
      return s;
    }
  }
  std::shared_ptr<TDerivedKey> key = DeriveRijndaelKey(keyString, hashClass);
  ++cache.derivations;
  std::size_t index = cache.count;
  if (cache.count < cache.slots.size()) {
    ++cache.count;
  } else {
    index = 0;
    for (std::size_t i = 1; i < cache.count; ++i) {
      if (cache.slots[i].lastUse < cache.slots[index].lastUse) index = i;
    }
  }
  Slot& s = cache.slots[index];
  s.tag[0] = tag[0];
  s.tag[1] = tag[1];
  s.hashClass = hashClass;
  s.lastUse = cache.clock;
  s.key = std::move(key);  // the dropped entry is wiped here unless someone still holds it
  return s;
}

}  // namespace

TDerivedKey::~TDerivedKey() {
  Key.reset();
  OPENSSL_cleanse(&Material, sizeof Material);
  OPENSSL_cleanse(&Rounds, sizeof Rounds);
  if (auto& observer = wipeObserver()) {
    observer(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&Material), sizeof Material));
  }
}

std::unique_ptr<TDerivedKey> MakeRijndaelKey(const std::uint8_t* key, std::size_t size,
                                             const std::uint8_t* initialVector) {
  if (size > 32) size = 32;
  auto derived = std::make_unique<TDerivedKey>();
  derived->Rounds = size <= 16 ? 10 : size <= 24 ? 12 : 14;
  std::size_t keyBytes = static_cast<std::size_t>(derived->Rounds - 6) * 4;
  alignas(16) std::uint8_t padded[32] = {};
  if (size > 0) std::memcpy(padded, key, size);

  AES_KEY schedule;
  AES_set_encrypt_key(padded, static_cast<int>(keyBytes * 8), &schedule);
  std::memcpy(derived->Material.Context, schedule.rd_key, 240);
  AES_set_decrypt_key(padded, static_cast<int>(keyBytes * 8), &schedule);
  std::memcpy(derived->Material.Context + 240, schedule.rd_key, 240);
  OPENSSL_cleanse(&schedule, sizeof schedule);

  derived->Key = std::make_unique<TRijndaelKey>(padded, keyBytes);
  OPENSSL_cleanse(padded, sizeof padded);
  if (initialVector != nullptr) {
    std::memcpy(derived->Material.Vector, initialVector, 16);
  } else {
    std::memset(derived->Material.Vector, 0xFF, 16);
    derived->Key->EncryptBlock(derived->Material.Vector, derived->Material.Vector);
  }
  return derived;
}

std::unique_ptr<TDerivedKey> DeriveRijndaelKey(std::string_view keyString, THashClass hashClass) {
  alignas(16) std::uint8_t digest[64];
  std::size_t digestSize = 0;
  digestKeyString(keyString, hashClass, digest, digestSize);
  std::unique_ptr<TDerivedKey> derived = MakeRijndaelKey(digest, std::min<std::size_t>(digestSize, 32));
  // The digest is wiped by enciphering it in place; the chain's last
  // feedback is what a freshly keyed cipher keeps in its work block.
  alignas(16) std::uint8_t feedback[16];
  std::memcpy(feedback, derived->Material.Vector, 16);
  derived->Key->CtsEncode(digest, digest, digestSize, feedback);
  if (std::memcmp(feedback, derived->Material.Vector, 16) != 0) {
    std::memcpy(derived->Material.WorkBlock, feedback, 16);
  }
  OPENSSL_cleanse(feedback, sizeof feedback);
  OPENSSL_cleanse(digest, sizeof digest);
  return derived;
}

const TDerivedKey& TKeyCache::Lookup(std::string_view keyString, THashClass hashClass,
                                     std::unique_ptr<TDerivedKey>& holder) {
  if (tCacheGone) {
    holder = DeriveRijndaelKey(keyString, hashClass);
    return *holder;
  }
  return *findOrDerive(keyString, hashClass).key;
}

std::shared_ptr<const TDerivedKey> TKeyCache::Acquire(std::string_view keyString, THashClass hashClass) {
  if (tCacheGone) return DeriveRijndaelKey(keyString, hashClass);
  return findOrDerive(keyString, hashClass).key;
}

void TKeyCache::Clear() {
  if (tCacheGone) return;
  ThreadCache& cache = tCache;
  for (std::size_t i = 0; i < cache.count; ++i) cache.slots[i] = Slot{};
  cache.count = 0;
}

std::size_t TKeyCache::TEST_Size() {
  return tCacheGone ? 0 : tCache.count;
}

std::uint64_t TKeyCache::TEST_Derivations() {
  return tCacheGone ? 0 : tCache.derivations;
}

void TKeyCache::TEST_SetWipeObserver(std::function<void(std::span<const std::uint8_t>)> observer) {
  wipeObserver() = std::move(observer);
}

}  // namespace bidlark::codec

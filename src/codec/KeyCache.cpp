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

// SipHash with a 128-bit result under a random per-thread key: the lookup
// key of a key string. A keyed pseudo-random function: the tag says nothing
// about the key string to whoever lacks the key, and colliding key strings
// cannot be chosen without it. The tag is computed on every coding call, so
// the cache takes the reduced-round SipHash-1-3 (one round per message word,
// three per output half), the variant its designers give for hash tables
// that must withstand chosen inputs, at 11 rounds for a 33-byte page key
// where SipHash-2-4 takes 18.
class SipHash13 {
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
      v0 ^= m;
    }
    std::uint64_t last = (static_cast<std::uint64_t>(size) << 56) | load(p + 8 * whole, size % 8);
    v3 ^= last;
    round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xee;
    for (int r = 0; r < 3; ++r) round(v0, v1, v2, v3);
    out[0] = v0 ^ v1 ^ v2 ^ v3;
    v1 ^= 0xdd;
    for (int r = 0; r < 3; ++r) round(v0, v1, v2, v3);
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

// One cache per thread, so that lookups take no lock and the OpenSSL contexts
// of an entry are only ever used by one thread. It is kept in two parts:
//
// - HotCache, what every lookup reads: the tags, the hash classes and plain
//   pointers to the derived keys. It is plain data with a constant
//   initialiser, so reaching it is a plain thread-local access, with no
//   initialisation check or destructor registration on the path of every
//   coding call.
// - KeyOwner, which owns the derived keys (slot i of one is slot i of the
//   other). Only the paths that add or drop entries touch it; it is made on
//   the first entry of the thread, and its destructor at thread (or process)
//   end drops and wipes every entry and the SipHash key.
struct HotSlot {
  std::uint64_t tag[2];
  THashClass hashClass;
  TDerivedKey* key;
  std::uint64_t lastUse;
};

struct HotCache {
  std::uint64_t sipKey[2];
  HotSlot slots[TKeyCache::kCapacity];
  std::size_t count;
  std::uint64_t clock;
  std::uint64_t derivations;
  // sipKey has been drawn (on the thread's first entry).
  bool keyed;
  // Set once the thread's KeyOwner is gone (at thread or process end): keys
  // are then derived afresh for every call.
  bool gone;
};

constinit thread_local HotCache tHot = {};

struct KeyOwner {
  std::array<std::shared_ptr<TDerivedKey>, TKeyCache::kCapacity> keys;
  ~KeyOwner();
};

thread_local KeyOwner tOwner;

void dropAll(HotCache& hot, KeyOwner& owner) {
  for (std::size_t i = 0; i < hot.count; ++i) {
    hot.slots[i] = HotSlot{};
    owner.keys[i].reset();  // wiped here unless someone still holds it
  }
  hot.count = 0;
}

KeyOwner::~KeyOwner() {
  dropAll(tHot, *this);
  OPENSSL_cleanse(tHot.sipKey, sizeof tHot.sipKey);
  tHot.keyed = false;
  tHot.gone = true;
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

// The entry of a key string in this thread's cache, or -1 (the caller then
// derives the key and adds it). The path of every coding call: the tag, a
// scan of at most kCapacity slots, no allocation.
inline std::ptrdiff_t findEntry(HotCache& hot, std::string_view keyString, THashClass hashClass,
                                std::uint64_t tag[2]) {
  SipHash13::Hash(hot.sipKey, keyString.data(), keyString.size(), tag);
  ++hot.clock;
  for (std::size_t i = 0; i < hot.count; ++i) {
    HotSlot& s = hot.slots[i];
    if (((s.tag[0] ^ tag[0]) | (s.tag[1] ^ tag[1])) == 0 && s.hashClass == hashClass) {
      s.lastUse = hot.clock;
      return static_cast<std::ptrdiff_t>(i);
    }
  }
  return -1;
}

// Derives the key of a key string with tag `tag` and adds it to the cache,
// in place of the least recently used entry when the cache is full.
[[gnu::noinline]] std::size_t addEntry(HotCache& hot, std::string_view keyString, THashClass hashClass,
                                       const std::uint64_t tag[2]) {
  std::shared_ptr<TDerivedKey> key = DeriveRijndaelKey(keyString, hashClass);
  ++hot.derivations;
  std::size_t index = hot.count;
  if (hot.count < TKeyCache::kCapacity) {
    ++hot.count;
  } else {
    index = 0;
    for (std::size_t i = 1; i < hot.count; ++i) {
      if (hot.slots[i].lastUse < hot.slots[index].lastUse) index = i;
    }
  }
  HotSlot& s = hot.slots[index];
  s.tag[0] = tag[0];
  s.tag[1] = tag[1];
  s.hashClass = hashClass;
  s.lastUse = hot.clock;
  s.key = key.get();
  tOwner.keys[index] = std::move(key);  // the dropped entry is wiped here unless someone still holds it
  return index;
}

// The thread's first entry: the owner is made (and its destructor
// registered) before the SipHash key is drawn, so that the key is wiped at
// thread end whatever happens next.
[[gnu::noinline]] void startCache(HotCache& hot) {
  static_cast<void>(&tOwner);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(hot.sipKey), sizeof hot.sipKey) != 1) {
    throw bidlark::Exception("No random bytes for the key cache");
  }
  hot.keyed = true;
}

// The entry of a key string in this thread's cache, derived and added when
// there is none. The cache must not be gone.
inline std::size_t findOrDerive(HotCache& hot, std::string_view keyString, THashClass hashClass) {
  if (!hot.keyed) startCache(hot);
  std::uint64_t tag[2];
  std::ptrdiff_t found = findEntry(hot, keyString, hashClass, tag);
  if (found >= 0) return static_cast<std::size_t>(found);
  return addEntry(hot, keyString, hashClass, tag);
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
  HotCache& hot = tHot;
  if (hot.gone) {
    holder = DeriveRijndaelKey(keyString, hashClass);
    return *holder;
  }
  return *hot.slots[findOrDerive(hot, keyString, hashClass)].key;
}

std::shared_ptr<const TDerivedKey> TKeyCache::Acquire(std::string_view keyString, THashClass hashClass) {
  HotCache& hot = tHot;
  if (hot.gone) return DeriveRijndaelKey(keyString, hashClass);
  return tOwner.keys[findOrDerive(hot, keyString, hashClass)];
}

void TKeyCache::Clear() {
  HotCache& hot = tHot;
  if (hot.gone || hot.count == 0) return;
  dropAll(hot, tOwner);
}

std::size_t TKeyCache::TEST_Size() {
  return tHot.gone ? 0 : tHot.count;
}

std::uint64_t TKeyCache::TEST_Derivations() {
  return tHot.gone ? 0 : tHot.derivations;
}

void TKeyCache::TEST_SetWipeObserver(std::function<void(std::span<const std::uint8_t>)> observer) {
  wipeObserver() = std::move(observer);
}

}  // namespace bidlark::codec

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codec/CipherCatalogue.h"
#include "codec/KeyCache.h"

namespace bidlark::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(size);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Enciphering with the derived key, with no cache involved.
Bytes uncached(std::string_view keyString, Bytes data) {
  std::unique_ptr<TDerivedKey> key = DeriveRijndaelKey(keyString, THash_RipeMD256::Class());
  std::uint8_t f[16];
  std::memcpy(f, key->Material.Vector, 16);
  key->Key->CtsEncode(data.data(), data.data(), data.size(), f);
  return data;
}

Bytes cached(std::string_view keyString, Bytes data) {
  EncipherBuffer(keyString, data.data(), data.size());
  return data;
}

// Counts the wipes of derived keys and checks that each left only zeros.
class KeyCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TKeyCache::Clear();
    TKeyCache::TEST_SetWipeObserver([this](std::span<const std::uint8_t> bytes) {
      ++wipes_;
      if (std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; })) ++dirty_;
    });
  }
  void TearDown() override {
    TKeyCache::TEST_SetWipeObserver(nullptr);
    TKeyCache::Clear();
  }
  static std::string key(int i) { return "key-" + std::to_string(i); }
  int wipes_ = 0;
  int dirty_ = 0;
};

TEST_F(KeyCacheTest, CachedBytesEqualTheUncachedPath) {
  Bytes data = randomBytes(4064 + 33, 1);
  std::string pageKey(32, '\x07');
  pageKey.push_back('\0');
  for (const std::string& k : {std::string("Table-test-2"), pageKey, std::string(200, 'p')}) {
    Bytes expected = uncached(k, data);
    EXPECT_EQ(cached(k, data), expected);
    EXPECT_EQ(cached(k, data), expected);  // from the cache this time
    Bytes back = expected;
    DecipherBuffer(k, back.data(), back.size());
    EXPECT_EQ(back, data);
  }
}

TEST_F(KeyCacheTest, EachKeyStringIsDerivedOnce) {
  std::uint64_t before = TKeyCache::TEST_Derivations();
  Bytes buf(768);
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 3; ++i) EncipherBuffer(key(i), buf.data(), buf.size());
    TCipher_Rijndael cipher(key(0));
    cipher.DecodeBuffer(buf.data(), buf.data(), buf.size());
  }
  EXPECT_EQ(TKeyCache::TEST_Derivations() - before, 3u);
  // Key strings that differ only past a zero byte, or by length, are others.
  EncipherBuffer(std::string_view("ab\0", 3), buf.data(), buf.size());
  EncipherBuffer(std::string_view("ab", 2), buf.data(), buf.size());
  EncipherBuffer(std::string_view("ab\0\0", 4), buf.data(), buf.size());
  EXPECT_EQ(TKeyCache::TEST_Derivations() - before, 6u);
}

// The lookup tag covers every byte and the length of a key string: strings
// that differ in one byte anywhere (in the whole 8-byte words and in the
// tail), or only by a trailing zero, each get their own key, and the
// original is still found afterwards.
TEST_F(KeyCacheTest, KeyStringsDifferingInOneByteAreOtherKeys) {
  Bytes buf(48);
  for (std::size_t length : {1u, 7u, 8u, 9u, 16u, 33u, 40u}) {
    std::string base(length, 'k');
    for (std::size_t i = 0; i < length; ++i) base[i] = static_cast<char>('a' + (i * 7 + length) % 26);
    std::vector<std::string> variants;
    for (std::size_t pos = 0; pos < length; ++pos) {
      std::string v = base;
      v[pos] = static_cast<char>(v[pos] ^ 0x01);
      variants.push_back(v);
    }
    variants.push_back(base + std::string(1, '\0'));
    for (const std::string& v : variants) {
      TKeyCache::Clear();
      std::uint64_t before = TKeyCache::TEST_Derivations();
      EncipherBuffer(base, buf.data(), buf.size());
      EncipherBuffer(v, buf.data(), buf.size());
      EXPECT_EQ(TKeyCache::TEST_Derivations() - before, 2u)
          << "length " << length << " variant of size " << v.size();
      EncipherBuffer(base, buf.data(), buf.size());
      EXPECT_EQ(TKeyCache::TEST_Derivations() - before, 2u) << "length " << length;
    }
  }
}

TEST_F(KeyCacheTest, BoundedLeastRecentlyUsedAndWipedOnDrop) {
  const auto capacity = static_cast<int>(TKeyCache::kCapacity);
  Bytes buf(32);
  for (int i = 0; i < capacity; ++i) EncipherBuffer(key(i), buf.data(), buf.size());
  EXPECT_EQ(TKeyCache::TEST_Size(), TKeyCache::kCapacity);
  EXPECT_EQ(wipes_, 0);
  EncipherBuffer(key(0), buf.data(), buf.size());    // key 0 is now the most recent
  EncipherBuffer(key(100), buf.data(), buf.size());  // drops key 1
  EXPECT_EQ(wipes_, 1);
  EXPECT_EQ(TKeyCache::TEST_Size(), TKeyCache::kCapacity);
  std::uint64_t before = TKeyCache::TEST_Derivations();
  EncipherBuffer(key(0), buf.data(), buf.size());
  EXPECT_EQ(TKeyCache::TEST_Derivations(), before);
  EncipherBuffer(key(1), buf.data(), buf.size());
  EXPECT_EQ(TKeyCache::TEST_Derivations(), before + 1);
  EXPECT_EQ(wipes_, 2);

  for (int i = 200; i < 230; ++i) EncipherBuffer(key(i), buf.data(), buf.size());
  EXPECT_EQ(TKeyCache::TEST_Size(), TKeyCache::kCapacity);
  EXPECT_EQ(wipes_, 32);
  TKeyCache::Clear();
  EXPECT_EQ(TKeyCache::TEST_Size(), 0u);
  EXPECT_EQ(wipes_, 32 + capacity);
  EXPECT_EQ(dirty_, 0);
}

// A cipher object keyed through the cache shares the derived key; it stays
// usable after the cache drops it and is wiped when the object goes.
TEST_F(KeyCacheTest, HeldKeysOutliveTheirEntry) {
  Bytes plain = randomBytes(100, 2);
  Bytes expected = uncached(key(0), plain);
  wipes_ = 0;
  auto cipher = std::make_unique<TCipher_Rijndael>(key(0));
  TKeyCache::Clear();
  EXPECT_EQ(wipes_, 0);
  Bytes buf = plain;
  cipher->EncodeBuffer(buf.data(), buf.data(), buf.size());
  EXPECT_EQ(buf, expected);
  cipher.reset();
  EXPECT_EQ(wipes_, 1);
  EXPECT_EQ(dirty_, 0);
}

// Each thread has its own cache; a thread's entries are wiped when it ends.
TEST_F(KeyCacheTest, ThreadsHaveTheirOwnCacheWipedAtThreadEnd) {
  Bytes plain = randomBytes(300, 3);
  Bytes here = cached(key(0), plain);
  Bytes there;
  std::size_t sizeThere = 0;
  std::thread t([&] {
    there = cached(key(0), plain);
    (void)cached(key(1), plain);
    sizeThere = TKeyCache::TEST_Size();
  });
  t.join();
  EXPECT_EQ(there, here);
  EXPECT_EQ(sizeThere, 2u);
  EXPECT_EQ(wipes_, 2);
  EXPECT_EQ(dirty_, 0);
  EXPECT_EQ(TKeyCache::TEST_Size(), 1u);
}

}  // namespace
}  // namespace bidlark::codec

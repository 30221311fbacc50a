/*
 * Tests the hash classes in two steps. Fixed vectors, known checksum values and OpenSSL's HMAC pin
 * down what CalcString and the checksum objects return. CalcString then serves as the yardstick
 * for the other ways in: piecewise Init, Calc and Done, streams, files and coding runs. Algorithms
 * are passed around as THashClass references, so one loop can cover several of them and create its
 * objects from the reference.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "codec/CipherCatalogue.h"
#include "codec/Hash.h"
#include "codec/HashTransforms.h"
#include "support/TestSupport.h"

namespace bidlark::codec {
namespace {

// The digest is lowercase hex, so it only matches text made with fmtHEXL. The input is a
// std::string because some inputs are built at run time.
struct Vector {
  std::string input;
  const char* digest;
};

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The null protection leaves the digest uncoded, so the result is the plain hash in hex.
std::string digestHex(THashClass cls, const std::string& input) {
  return THash::CalcString(cls, input, nullptr, fmtHEXL);
}

// 62 bytes: past the 56-byte padding edge, so the length field spills into a second block.
const std::string kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The test vectors published with RIPEMD-256.
TEST(HashRipeMD256Test, PublishedVectors) {
  // The million-byte input is exactly 15625 blocks of 64 bytes, so its padding fills a block of
  // its own. The 80-byte input leaves 16 bytes after one full block.
  const Vector vectors[] = {
      {"", "02ba4c4e5f8ecd1877fc52d64d30e37a2d9774fb1e5d026380ae0168e3c5522d"},
      {"a", "f9333e45d857f5d90a91bab70a1eba0cfb1be4b0783c9acfcd883a9134692925"},
      {"abc", "afbd6e228b9d8cbbcef5ca2d03e6dba10ac0bc7dcbe4680e1e42d2e975459b65"},
      {"message digest", "87e971759a1ce47a514d5c914c392c9018c7c46bc14465554afcdf54a5070c0e"},
      {"abcdefghijklmnopqrstuvwxyz", "649d3034751ea216776bf9a18acc81bc7896118a5197968782dd1fd97d8d5133"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "3843045583aac6c8c8d9128573e7a9809afb2a0f34ccc36ea9e72f16f6368e3f"},
      {kAlnum, "5740a408ac16b720b84424ae931cbb1fe363d1d0bf4017f1a89f7ea6de77a0b8"},
      {repeat("1234567890", 8), "06fdcc7a409548aaf91368c06a6275b553e3f099bf0ea4edfd6778df89a890dd"},
      {std::string(1000000, 'a'), "ac953744e10e31514c150d4d8d7b677342e33399788296e43ae4850ce4f97978"},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(digestHex(THash_RipeMD256::Class(), v.input), v.digest) << v.input.substr(0, 20);
    std::uint8_t d[32];
    // The free function must agree with the class on the same vector. Its raw digest may hold zero
    // bytes, hence the explicit length of 32 when it is turned into a string.
    RipeMD256Digest(v.input.data(), v.input.size(), d);
    EXPECT_EQ(StrToFormat(std::string(reinterpret_cast<char*>(d), 32), fmtHEXL), v.digest);
  }
}

// The test suite of RFC 1320.
TEST(HashMD4Test, Rfc1320Vectors) {
  const Vector vectors[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {kAlnum, "043f8582f241db351ce627e153e7f0e4"},
      {repeat("1234567890", 8), "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const auto& v : vectors) EXPECT_EQ(digestHex(THash_MD4::Class(), v.input), v.digest) << v.input;
}

// Feeding in pieces of any size gives the digest of the whole, across the
// 64-byte block edges and the padding edge at 56 bytes.
TEST(HashTest, PiecewiseCalcEqualsOneBuffer) {
  // The fixed seed makes data and cuts the same on every run, so a failure can be repeated.
  std::mt19937 rng(21);
  for (THashClass cls :
       {THash_MD4::Class(), THash_RipeMD256::Class(), THash_XOR32::Class(), THash_CRC32::Class()}) {
    // 55 bytes plus the 0x80 mark and the 8-byte length fill one block exactly; 56 needs a second.
    // 119 and 120 are the same edge one block later.
    for (std::size_t size : {0u, 1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 1000u}) {
      std::string data(size, '\0');
      for (auto& c : data) c = static_cast<char>(rng());
      std::string whole = THash::CalcString(cls, data, nullptr, fmtHEX);
      std::unique_ptr<THash> h = cls->Create(nullptr);
      h->Init();
      std::size_t pos = 0;
      while (pos < size) {
        // Pieces are 0 to 69 bytes long, so empty Calc calls and pieces longer than a block both
        // occur. An empty piece leaves pos unchanged and the loop simply draws again.
        std::size_t n = std::min<std::size_t>(rng() % 70, size - pos);
        h->Calc(data.data() + pos, n);
        pos += n;
      }
      h->Done();
      EXPECT_EQ(h->DigestStr(fmtHEX), whole) << cls->ClassName << " " << size;
      // Init starts over.
      h->Init();
      h->Calc(data.data(), size);
      h->Done();
      EXPECT_EQ(h->DigestStr(fmtHEX), whole) << cls->ClassName << " " << size;
    }
  }
}

TEST(HashTest, ChecksumValues) {
  THash_CRC32 crc;
  crc.Init();
  crc.Calc("123456789", 9);
  crc.Done();
  EXPECT_EQ(crc.Value(), 0xCBF43926u);
  EXPECT_EQ(crc.DigestStr(fmtHEX), "2639F4CB");  // least significant byte first
  EXPECT_EQ(crc.DigestKeySize(), 4);

  // XOR32: S := rol(S, 1) xor w over little-endian 16-bit words; an odd last
  // byte is a word of its own.
  THash_XOR32 x;
  x.Init();
  x.Calc("\x01\x02\x03", 3);
  x.Done();
  // Traced: the first word gives 0x0201, rotating gives 0x0402, and xor with the odd byte 0x03
  // gives 0x0401.
  EXPECT_EQ(x.Value(), ((0x0201u << 1) ^ 0x03u));
  x.Init();
  x.Done();
  EXPECT_EQ(x.Value(), 0u);
}

TEST(HashTest, SelfTestsAndClassReferences) {
  for (THashClass cls :
       {THash_MD4::Class(), THash_RipeMD256::Class(), THash_XOR32::Class(), THash_CRC32::Class()}) {
    EXPECT_TRUE(THash::SelfTest(cls)) << cls->ClassName;
    // The class reference is compared by identity: an object must report the very reference that
    // created it.
    EXPECT_EQ(cls->Create(nullptr)->ClassType(), cls);
  }
  // The base class has no algorithm to test, so its self-test reports false; CalcString on the
  // equally abstract TChecksum throws instead.
  EXPECT_FALSE(THash::SelfTest(THash::Class()));
  // RipeMD256 descends from MD4 yet has its own digest size, 32 bytes against 16.
  EXPECT_TRUE(THash_RipeMD256::Class()->InheritsFrom(THash_MD4::Class()));
  EXPECT_TRUE(THash_CRC32::Class()->InheritsFrom(TChecksum::Class()));
  EXPECT_FALSE(THash_MD4::Class()->InheritsFrom(TChecksum::Class()));
  EXPECT_EQ(THash_RipeMD256::Class()->DigestKeySize, 32);
  EXPECT_EQ(THash_MD4::Class()->DigestKeySize, 16);
  EXPECT_THROW(THash::CalcString(TChecksum::Class(), "x"), bidlark::Exception);
}

TEST(HashTest, StreamAndFileFormsGiveTheBufferDigest) {
  std::string data(200000, 'q');
  std::string expected = THash::CalcString(THash_RipeMD256::Class(), data);
  std::istringstream in(data);
  // A count of -1 reads to the end of the stream; a count of 3 digests just the first three bytes.
  // The second case needs a fresh stream because this one has been consumed.
  EXPECT_EQ(THash::CalcStream(THash_RipeMD256::Class(), in, -1), expected);
  std::istringstream part(data);
  EXPECT_EQ(THash::CalcStream(THash_RipeMD256::Class(), part, 3),
            THash::CalcString(THash_RipeMD256::Class(), "qqq"));
  test::TempDir dir;
  test::writeBytes(dir / "f", std::vector<std::uint8_t>(data.begin(), data.end()));
  EXPECT_EQ(THash::CalcFile(THash_RipeMD256::Class(), (dir / "f").string()), expected);
  EXPECT_THROW(THash::CalcFile(THash_RipeMD256::Class(), (dir / "missing").string()), bidlark::Exception);
}

// A hash in a coding run digests what passes; the bytes stay as they are.
TEST(HashTest, CalcRunOfAProtectionChain) {
  std::string data = "some bytes to digest";
  THash_RipeMD256 h;
  // No Init or Done is called here: after CodeBuffer with paCalc, DigestStr must already give the
  // finished digest.
  h.CodeBuffer(data.data(), data.size(), paCalc);
  EXPECT_EQ(h.DigestStr(), THash::CalcString(THash_RipeMD256::Class(), "some bytes to digest"));
  EXPECT_EQ(data, "some bytes to digest");
  // With a cipher as protection the digest text is coded through it.
  auto cipher = std::make_shared<TCipher_Rijndael>("pw");
  std::string viaCipher = THash::CalcString(THash_MD4::Class(), "abc", cipher, fmtHEX);
  // The cipher works on the 16 raw digest bytes, not on their hex form. So the expected value is
  // built by undoing the hex, enciphering in place with the same password, and formatting again.
  std::string digest = FormatToStr(THash::CalcString(THash_MD4::Class(), "abc", nullptr, fmtHEX), fmtHEX);
  EncipherBuffer("pw", digest.data(), digest.size());
  EXPECT_EQ(viaCipher, StrToFormat(digest, fmtHEX));
}

// TMAC as the protection of a hash gives the HMAC of the data; checked
// against OpenSSL's HMAC with MD4 (from its legacy provider, loaded into a
// library context of its own so the rest of the process is untouched).
TEST(HashMacTest, TmacIsHmacOfTheHash) {
  OSSL_LIB_CTX* libctx = OSSL_LIB_CTX_new();
  ASSERT_NE(libctx, nullptr);
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(libctx, "legacy");
  // Loading a provider explicitly turns off the automatic fallback to the default one, which
  // supplies HMAC, so both are loaded by name.
  OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(libctx, "default");
  if (legacy == nullptr || deflt == nullptr) {
    // The skip below leaves the test, so whichever provider did load is released first.
    if (legacy) OSSL_PROVIDER_unload(legacy);
    if (deflt) OSSL_PROVIDER_unload(deflt);
    OSSL_LIB_CTX_free(libctx);
    GTEST_SKIP() << "no MD4 in this OpenSSL";
  }
  // The 100-byte password exceeds the 64-byte block, so HMAC hashes it down first; the 3-byte one
  // is only padded with zeros.
  for (const std::string& password : {std::string("key"), std::string(100, 'k')}) {
    const std::string data = "The quick brown fox jumps over the lazy dog";
    unsigned char out[EVP_MAX_MD_SIZE];
    std::size_t len = 0;
    ASSERT_NE(
        EVP_Q_mac(libctx, "HMAC", nullptr, "MD4", nullptr, password.data(), password.size(),
                  reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof out, &len),
        nullptr);
    // len holds the size OpenSSL wrote, 16 for MD4, so the unused rest of the buffer stays out of
    // the comparison.
    std::string expected = StrToFormat(std::string(reinterpret_cast<char*>(out), len), fmtHEXL);
    EXPECT_EQ(THash::CalcString(THash_MD4::Class(), data, std::make_shared<TMAC>(password), fmtHEXL),
              expected)
        << password.size();
  }
  OSSL_PROVIDER_unload(legacy);
  OSSL_PROVIDER_unload(deflt);
  OSSL_LIB_CTX_free(libctx);
}

}  // namespace
}  // namespace bidlark::codec

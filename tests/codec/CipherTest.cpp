/*
 * Checks the Rijndael cipher class and the buffer functions built on it against published vectors,
 * a database file and a second, plain implementation of the chain rules. ReferenceChain supplies
 * that implementation: it uses the class for single blocks in cmECB and does the chaining itself,
 * so the block transform is tested first, on its own. The later groups cover the object's state
 * between calls, the other modes, MACs, the string, stream and file forms, and the registries.
 * Key-size checking, the default hash class and the registries are process-wide, so a test that
 * changes one puts it back before it ends.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "codec/Checksum.h"
#include "codec/CipherCatalogue.h"
#include "codec/HashTransforms.h"
#include "support/TestSupport.h"

namespace bidlark::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Block = std::array<std::uint8_t, 16>;

// FormatToStr goes from the formatted text to raw bytes, so two hex digits become one byte;
// StrToFormat, used in the MAC test, goes the other way.
Bytes hexBytes(std::string_view hex) {
  std::string raw = FormatToStr(hex, fmtHEX);
  return Bytes(raw.begin(), raw.end());
}

// The seed fixes the sequence, so a failure repeats with the same bytes. Two calls with one seed
// give the same data, the shorter result being a prefix of the longer.
Bytes randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(size);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Copies a piece of cipher state into a vector. That gives EXPECT_EQ contents to compare, and a
// snapshot taken before a call doesn't change when the call alters the cipher.
Bytes span(std::span<const std::uint8_t> s) {
  return Bytes(s.begin(), s.end());
}

// The chain rules written out block by block over the bare block transform
// (TCipher_Rijndael in cmECB with the digest of the key string as raw key),
// as the reference the optimised paths must match.
class ReferenceChain {
 public:
  // Rebuilds by hand what keying from a string does: the 32-byte digest is the raw key, and the
  // starting vector is a block of 0xFF bytes enciphered under that key. The mode is set first, so
  // the single-block calls run without chaining.
  explicit ReferenceChain(std::string_view keyString) {
    std::uint8_t digest[32];
    RipeMD256Digest(keyString.data(), keyString.size(), digest);
    ecb_.SetMode(cmECB);
    ecb_.Init(digest, 32, nullptr);
    Block ff;
    ff.fill(0xFF);
    iv_ = E(ff);
  }
  // The block is passed by value, so the caller's copy survives. In ECB a result depends on the
  // key and the block alone, which lets E and D be mixed in any order.
  Block E(Block b) {
    ecb_.EncodeBuffer(b.data(), b.data(), 16);
    return b;
  }
  Block D(Block b) {
    ecb_.DecodeBuffer(b.data(), b.data(), 16);
    return b;
  }
  const Block& iv() const { return iv_; }

  // Codes a whole buffer from the starting vector. The feedback f is XORed with each ciphertext
  // block and not replaced by it, so it holds the vector XOR all ciphertext so far; cmCBC differs
  // in exactly this.
  Bytes cts(const Bytes& in, bool decode) {
    Bytes out(in.size());
    Block f = iv_;
    std::size_t whole = in.size() / 16;
    for (std::size_t i = 0; i < whole; ++i) {
      Block x;
      std::memcpy(x.data(), in.data() + 16 * i, 16);
      Block y;
      if (decode) {
        // Here x is the ciphertext. The plain block needs the feedback as it was before this
        // block, so y is finished before x is folded into f; the other order would break the
        // chain.
        y = D(x);
        for (int k = 0; k < 16; ++k) y[k] ^= f[k];
        for (int k = 0; k < 16; ++k) f[k] ^= x[k];
      } else {
        for (int k = 0; k < 16; ++k) x[k] ^= f[k];
        y = E(x);
        for (int k = 0; k < 16; ++k) f[k] ^= y[k];
      }
      std::memcpy(out.data() + 16 * i, y.data(), 16);
    }
    // The rest is XORed with the enciphered feedback. Both directions use E, because XOR with the
    // same bytes undoes itself. For 100 bytes that is 6 whole blocks, then 4 bytes from b[0] to
    // b[3].
    if (in.size() % 16 != 0) {
      Block b = E(f);
      for (std::size_t k = 0; k < in.size() % 16; ++k) out[16 * whole + k] = in[16 * whole + k] ^ b[k];
    }
    return out;
  }

 private:
  TCipher_Rijndael ecb_;
  Block iv_{};
};

// --- The block transform -----------------------------------------------------

TEST(CipherRijndaelTest, Fips197KnownAnswersThroughTheClass) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
    int rounds;
  };
  const Case cases[] = {
      // FIPS-197 appendix B, then appendix C.1 to C.3.
      {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
       "3925841d02dc09fbdc118597196a0b32", 10},
      {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
       "69c4e0d86a7b0430d8cdb78070b4c55a", 10},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
       "dda97ca4864cdfe06eaf70a0ec0d7191", 12},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
       "8ea2b7ca516745bfeafc49904b496089", 14},
  };
  for (const auto& c : cases) {
    Bytes key = hexBytes(c.key), plain = hexBytes(c.plain), expected = hexBytes(c.cipher);
    TCipher_Rijndael cipher;
    cipher.SetMode(cmECB);
    cipher.Init(key.data(), static_cast<int>(key.size()), nullptr);
    EXPECT_EQ(cipher.Rounds(), c.rounds);
    Bytes buf = plain;
    cipher.EncodeBuffer(buf.data(), buf.data(), buf.size());
    EXPECT_EQ(buf, expected) << c.key;
    // Decoding follows encoding on the same object without Done, which works because ECB carries
    // nothing from one block to the next.
    cipher.DecodeBuffer(buf.data(), buf.data(), buf.size());
    EXPECT_EQ(buf, plain) << c.key;
  }
  EXPECT_TRUE(TCipher::SelfTest(TCipher_Rijndael::Class()));
}

// Short keys are zero-padded to the next AES key length; keys beyond 32
// bytes are cut unless the key size is checked.
TEST(CipherRijndaelTest, KeyLengthsPadCutOrRaise) {
  // Returns the ciphertext of one fixed block with the number of rounds. Two keys that give the
  // same block here were expanded alike.
  auto encodeWith = [](const Bytes& key) {
    TCipher_Rijndael c;
    c.SetMode(cmECB);
    c.Init(key.data(), static_cast<int>(key.size()), nullptr);
    Bytes b(16, 0x5A);
    c.EncodeBuffer(b.data(), b.data(), 16);
    return std::make_pair(b, c.Rounds());
  };
  Bytes key40 = randomBytes(40, 1);
  struct Case {
    std::size_t size;
    std::size_t padded;
    int rounds;
  };
  for (Case c : {Case{0, 16, 10}, Case{5, 16, 10}, Case{16, 16, 10}, Case{17, 24, 12}, Case{24, 24, 12},
                 Case{25, 32, 14}, Case{40, 32, 14}}) {
    Bytes shortKey(key40.begin(), key40.begin() + static_cast<long>(c.size));
    Bytes paddedKey(c.padded, 0);
    // Copies the part of the key that counts and leaves the rest zero: size 5 gives 5 key bytes
    // and 11 zeros, size 40 gives the first 32 bytes.
    std::memcpy(paddedKey.data(), key40.data(), std::min(c.size, c.padded));
    auto [a, rounds] = encodeWith(shortKey);
    EXPECT_EQ(rounds, c.rounds) << c.size;
    EXPECT_EQ(a, encodeWith(paddedKey).first) << c.size;
  }
  TCipher_Rijndael c;
  c.Init(key40.data(), -5, nullptr);  // a negative size counts as 0
  EXPECT_EQ(c.Rounds(), 10);

  // The switch is global, so it is turned off again at the end of the test; the registry test
  // later expects it off. The size 33 is the first one beyond the limit.
  SetCheckCipherKeySize(true);
  try {
    c.Init(key40.data(), 33, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const ECipherException& e) {
    EXPECT_EQ(e.errorNumber(), 2);
    EXPECT_STREQ(
        e.what(),
        "Length from Encryptionkey is invalid.\r\nKeysize for TCipher_Rijndael must be to 0-32 bytes");
  }
  SetCheckCipherKeySize(false);
}

// --- Known answers from a database written by an independent implementation ---

class CipherFixtureTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the fixed offsets used below are
  // read only when the file has more than 280 + 5 * 4096 = 20760 bytes.
  void SetUp() override {
    file_ = test::readBytes(test::testdataDir() / "databases" / "sales-container-pw.edb");
    ASSERT_GT(file_.size(), 280u + 5 * 4096u);
  }
  // The container header follows the 280-byte partition header.
  const std::uint8_t* sfHeader() const { return file_.data() + 280; }
  const std::uint8_t* passwordHeader() const { return sfHeader() + 52; }
  // Puts the number together byte by byte, so it neither depends on the host's byte order nor
  // needs an aligned pointer: 01 02 00 00 gives 0x0201, or 513.
  static std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
  }
  // Deciphers a copy of the 32 bytes at the start of the password header, leaving file_ as it was
  // read. A password that doesn't fit gives bytes too, so the caller has to compare the checksum.
  Bytes pageKey(std::string_view password) const {
    Bytes key(passwordHeader(), passwordHeader() + 32);
    DecipherBuffer(password, key.data(), key.size());
    return key;
  }
  Bytes file_;
};

// The checksum is stored over the deciphered key, so it tells whether a password fits. CRC16 has
// 16 bits but the stored field is read as 32, so equality also requires its upper half to be zero.
TEST_F(CipherFixtureTest, PasswordHeaderKeyDeciphersToItsCheck) {
  Bytes key = pageKey("Bidlark-test-1");
  EXPECT_EQ(CRC16(0, key.data(), key.size()), le32(passwordHeader() + 64));
  for (std::uint8_t b : key) {
    EXPECT_GE(b, 1);
    EXPECT_LE(b, 254);
  }
  // The same through a cipher object, the way the container was written.
  Bytes viaObject(passwordHeader(), passwordHeader() + 32);
  TCipher_Rijndael cipher("Bidlark-test-1");
  cipher.DecodeBuffer(viaObject.data(), viaObject.data(), viaObject.size());
  EXPECT_EQ(viaObject, key);
  // A wrong password deciphers to other bytes, without an error.
  Bytes wrong = pageKey("Bidlark-test-2");
  EXPECT_NE(CRC16(0, wrong.data(), wrong.size()), le32(passwordHeader() + 64));
}

// The page key is the 32 key bytes plus a zero character: a 33-byte key string.
TEST_F(CipherFixtureTest, DirectoryPageDeciphersWithThePageKey) {
  Bytes key = pageKey("Bidlark-test-1");
  std::string keyString(key.begin(), key.end());
  keyString.push_back('\0');
  ASSERT_EQ(keyString.size(), 33u);
  std::uint32_t firstDir = le32(sfHeader() + 40);
  // Pages are counted from the end of the 280-byte partition header, so page 0 starts with the
  // container header and page 2 would start at 280 + 2 * 4096 = 8472.
  const std::uint8_t* page = file_.data() + 280 + std::size_t{firstDir} * 4096;
  ASSERT_EQ(page[8], 1);  // a directory page
  ASSERT_EQ(page[9], 1);  // enciphered
  // The 32-byte page header is not enciphered and is skipped. Of the 4064 bytes after it, 7
  // entries of 512 bytes are taken; stopping early is possible because a block depends only on the
  // ciphertext up to it.
  Bytes data(page + 32, page + 32 + 7 * 512);
  DecipherBuffer(keyString, data.data(), data.size());
  std::set<std::string> names;
  for (std::uint32_t i = 0; i < le32(sfHeader() + 44); ++i) {
    // The name sits 224 bytes into its 512-byte entry and ends at a zero character, where the
    // conversion to a string stops.
    names.insert(reinterpret_cast<const char*>(data.data() + 512 * i + 224));
  }
  EXPECT_EQ(names, (std::set<std::string>{"Sales.dat", "Sales.idx"}));
  // Without the terminating zero the key is another key.
  Bytes other(page + 32, page + 32 + 512);
  DecipherBuffer(keyString.substr(0, 32), other.data(), other.size());
  // Compares a fixed 9 characters, the length of the expected name, because bytes deciphered with
  // another key need not hold a terminator.
  EXPECT_NE(std::string(reinterpret_cast<const char*>(other.data() + 224), 9), "Sales.dat");
}

// --- cmCTS, the mode every caller uses ------------------------------------------

// Sizes around the block, the pairs the encoder takes blocks in, the 100-byte
// field (6 blocks + 4), a record, a page (254 blocks) and a value that spans
// the decoder's scratch space.
const std::size_t kSizes[] = {0, 1, 5, 15, 16, 17, 31, 32, 33, 48, 100, 768, 4064, 4100, 4096 + 16 * 7 + 9};

// Compares three ways of coding the same bytes for each size: the reference, the buffer functions
// working in place, and a new cipher object writing to a separate destination.
TEST(CipherCtsTest, BuffersMatchTheChainRules) {
  // The second key string contains zero characters, so its length is given explicitly; built from
  // the literal alone, the view would end after the "k".
  for (std::string_view keyString : {std::string_view("Table-test-2"), std::string_view("k\0ey\0", 5)}) {
    ReferenceChain ref(keyString);
    for (std::size_t size : kSizes) {
      Bytes plain = randomBytes(size, static_cast<unsigned>(size));
      Bytes expected = ref.cts(plain, false);
      Bytes buf = plain;
      EncipherBuffer(keyString, buf.data(), buf.size());
      EXPECT_EQ(buf, expected) << "size " << size;
      Bytes viaObject(size);
      TCipher_Rijndael(keyString).EncodeBuffer(plain.data(), viaObject.data(), size);
      EXPECT_EQ(viaObject, expected) << "size " << size;

      // Checks the reference's own decoding branch, which would otherwise go untested in this
      // comparison.
      EXPECT_EQ(ref.cts(expected, true), plain);
      DecipherBuffer(keyString, buf.data(), buf.size());
      EXPECT_EQ(buf, plain) << "size " << size;
      Bytes back(size);
      TCipher_Rijndael(keyString).DecodeBuffer(expected.data(), back.data(), size);
      EXPECT_EQ(back, plain) << "size " << size;
    }
  }
}

// Source and destination may overlap by any amount: the result is that of
// coding a copy.
TEST(CipherCtsTest, OverlappingSourceAndDestination) {
  Bytes plain = randomBytes(100, 8);
  for (TCipherMode mode : {cmCTS, cmCBC, cmECB}) {
    for (int shift : {-17, -3, 5, 16}) {
      TCipher_Rijndael expected("overlap"), overlapping("overlap");
      expected.SetMode(mode);
      overlapping.SetMode(mode);
      Bytes want(plain.size());
      expected.EncodeBuffer(plain.data(), want.data(), plain.size());
      // The data starts at 20 with 20 spare bytes on either side, so all the shifts stay inside:
      // -17 writes from 3 on, and 16 ends at 20 + 16 + 100 = 136 of 140.
      Bytes area(plain.size() + 40);
      std::memcpy(area.data() + 20, plain.data(), plain.size());
      overlapping.EncodeBuffer(area.data() + 20, area.data() + 20 + shift, plain.size());
      EXPECT_EQ(Bytes(area.begin() + 20 + shift, area.begin() + 20 + shift + 100), want)
          << int(mode) << " " << shift;
      // Encoding has moved the feedback on; Done returns it to the vector, where decoding has to
      // begin. The ciphertext is then moved back to 20 so that the decode can shift the opposite
      // way.
      overlapping.Done();
      std::memmove(area.data() + 20, area.data() + 20 + shift, plain.size());
      overlapping.DecodeBuffer(area.data() + 20, area.data() + 20 - shift, plain.size());
      EXPECT_EQ(Bytes(area.begin() + 20 - shift, area.begin() + 20 - shift + 100), plain)
          << int(mode) << " " << shift;
    }
  }
}

// Seven bytes make no whole block, so just the rule for the rest applies, and the feedback is
// still the starting vector when it is enciphered.
TEST(CipherCtsTest, ShortBufferIsPlainXorFirstBytesOfEncipheredIV) {
  ReferenceChain ref("pw");
  Block b = ref.E(ref.iv());
  Bytes plain = {1, 2, 3, 4, 5, 6, 7};
  Bytes buf = plain;
  EncipherBuffer("pw", buf.data(), buf.size());
  for (std::size_t k = 0; k < plain.size(); ++k) EXPECT_EQ(buf[k], plain[k] ^ b[k]);
}

// The buffer functions start from the key's vector each time, so equal input gives equal output. A
// cipher object carries its feedback from call to call, so the same bytes come out differently the
// second time.
TEST(CipherCtsTest, EveryBufferStartsAFreshChain) {
  Bytes plain = randomBytes(100, 3);
  Bytes a = plain, b = plain;
  EncipherBuffer("secret", a.data(), a.size());
  EncipherBuffer("secret", b.data(), b.size());
  EXPECT_EQ(a, b);
  Bytes c = plain;
  EncipherBuffer("Secret", c.data(), c.size());
  EXPECT_NE(a, c);
  // An object continues its chain until Done.
  TCipher_Rijndael cipher("secret");
  Bytes first = plain, second = plain;
  cipher.EncodeBuffer(first.data(), first.data(), first.size());
  cipher.EncodeBuffer(second.data(), second.data(), second.size());
  EXPECT_EQ(first, a);
  EXPECT_NE(second, a);
  cipher.Done();
  Bytes third = plain;
  cipher.EncodeBuffer(third.data(), third.data(), third.size());
  EXPECT_EQ(third, a);
}

// Deciphering after a flipped ciphertext byte garbles that block; since the
// feedback is the XOR of all earlier ciphertext, every later whole block has
// exactly the same byte flipped, and the final partial block is garbled.
TEST(CipherCtsTest, FlippedCiphertextByteSpreadsByTheFeedbackRule) {
  Bytes plain = randomBytes(100, 9);
  Bytes coded = plain;
  EncipherBuffer("pw", coded.data(), coded.size());
  // Flips one bit of byte 37, which is position 5 of block 2. Blocks 0 and 1 come before it and
  // must come back intact.
  coded[2 * 16 + 5] ^= 0x40;
  Bytes back = coded;
  DecipherBuffer("pw", back.data(), back.size());
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(back[i], plain[i]) << i;
  EXPECT_NE(Bytes(back.begin() + 32, back.begin() + 48), Bytes(plain.begin() + 32, plain.begin() + 48));
  // Blocks 3 to 5 are deciphered correctly but XORed with a feedback that has the flipped bit, so
  // position 5 is off by 0x40 and the other bytes match.
  for (std::size_t i = 48; i < 96; ++i) {
    EXPECT_EQ(back[i] ^ plain[i], (i % 16 == 5) ? 0x40 : 0) << i;
  }
  EXPECT_NE(Bytes(back.begin() + 96, back.end()), Bytes(plain.begin() + 96, plain.end()));
}

TEST(CipherCtsTest, EmptyKeyFailsAndLeavesTheBufferUnchanged) {
  const Bytes plain = randomBytes(40, 4);
  // Runs the call on a new copy of the data and requires both the error and an untouched buffer,
  // so the check for a key has to come before anything is written.
  auto expectNotInitialized = [&](auto&& call) {
    Bytes buf = plain;
    try {
      call(buf);
      ADD_FAILURE() << "no exception";
    } catch (const ECipherException& e) {
      EXPECT_EQ(e.errorNumber(), 3);
      EXPECT_STREQ(e.what(), "TCipher_Rijndael is not initialized call Init() or InitKey() before.");
    }
    EXPECT_EQ(buf, plain);
  };
  expectNotInitialized([](Bytes& b) { EncipherBuffer("", b.data(), b.size()); });
  expectNotInitialized([](Bytes& b) { DecipherBuffer("", b.data(), b.size()); });
  expectNotInitialized([](Bytes& b) { TCipher_Rijndael("").EncodeBuffer(b.data(), b.data(), b.size()); });
  expectNotInitialized([](Bytes& b) { TCipher_Rijndael("").DecodeBuffer(b.data(), b.data(), b.size()); });
  expectNotInitialized([](Bytes& b) { TCipher_Rijndael("").CodeBuffer(b.data(), b.size(), paEncode); });
  // A missing buffer is refused, an empty one is nothing to do.
  EXPECT_THROW(EncipherBuffer("pw", nullptr, 16), bidlark::Exception);
  EXPECT_THROW(TCipher_Rijndael("pw").DecodeBuffer(nullptr, nullptr, 1), bidlark::Exception);
  EXPECT_NO_THROW(DecipherBuffer("pw", nullptr, 0));
}

// --- The object's state ----------------------------------------------------------

TEST(CipherStateTest, KeyedFromAStringAsInitKeyDescribes) {
  // Compares an object keyed from a string with one put together step by step, to show that the
  // quick path ends in the same state, including the work block.
  const std::string keyString = "Bidlark-test-1";
  TCipher_Rijndael cipher(keyString);
  EXPECT_EQ(cipher.Flags(), 3);
  EXPECT_EQ(cipher.Mode(), cmCTS);
  EXPECT_EQ(cipher.HashClass(), THash_RipeMD256::Class());
  EXPECT_EQ(cipher.Rounds(), 14);
  int b, k, u;
  cipher.ClassType()->GetContext(b, k, u);
  EXPECT_EQ(b, 16);
  EXPECT_EQ(k, 32);
  EXPECT_EQ(u, 480);

  // The uncached path: the digest as a raw key, then the digest enciphered
  // in cmCTS to wipe it, then Done.
  std::uint8_t digest[32];
  RipeMD256Digest(keyString.data(), keyString.size(), digest);
  TCipher_Rijndael manual;
  manual.Init(digest, 32, nullptr);
  // Raw key bytes leave the flags at 2, a key string leaves them at 3, so the two kinds of keying
  // can be told apart afterwards.
  EXPECT_EQ(manual.Flags(), 2);
  // This step is not just wiping: it moves the feedback on, and Done then stores that feedback in
  // the work block. Without it the work blocks compared below would differ.
  manual.EncodeBuffer(digest, digest, 32);
  manual.Done();

  ReferenceChain ref(keyString);
  EXPECT_EQ(span(cipher.Vector()), Bytes(ref.iv().begin(), ref.iv().end()));
  EXPECT_EQ(span(cipher.Feedback()), span(cipher.Vector()));
  EXPECT_EQ(span(cipher.WorkBlock()), span(manual.WorkBlock()));
  EXPECT_NE(span(cipher.WorkBlock()), Bytes(16, 0));
  EXPECT_EQ(span(cipher.User()), span(manual.User()));
  // The context holds the key's round keys: another key, another context.
  EXPECT_NE(span(cipher.User()), Bytes(480, 0));
  EXPECT_NE(span(cipher.User()), span(TCipher_Rijndael(keyString + "x").User()));
}

// Protect must undo everything keying set up: vector and feedback go back to 0xFF bytes, work
// block and context to zeros, and coding raises until the cipher is keyed again.
TEST(CipherStateTest, ProtectWipesAndUninitialises) {
  TCipher_Rijndael cipher("pw");
  Bytes buf(20, 1);
  cipher.EncodeBuffer(buf.data(), buf.data(), buf.size());
  cipher.Protect();
  EXPECT_EQ(cipher.Flags(), 0);
  EXPECT_EQ(span(cipher.Vector()), Bytes(16, 0xFF));
  EXPECT_EQ(span(cipher.Feedback()), Bytes(16, 0xFF));
  EXPECT_EQ(span(cipher.WorkBlock()), Bytes(16, 0x00));
  EXPECT_EQ(span(cipher.User()), Bytes(480, 0x00));
  EXPECT_THROW(cipher.EncodeBuffer(buf.data(), buf.data(), buf.size()), ECipherException);
  // A new object is in the same state.
  TCipher_Rijndael fresh;
  EXPECT_EQ(fresh.Flags(), 0);
  EXPECT_EQ(span(fresh.Vector()), Bytes(16, 0xFF));
  EXPECT_EQ(span(fresh.Feedback()), Bytes(16, 0xFF));
  EXPECT_EQ(span(fresh.WorkBlock()), Bytes(16, 0x00));
  EXPECT_EQ(span(fresh.User()), Bytes(480, 0x00));
}

// Keying a cipher that has been keyed and used before leaves it as a new
// cipher keyed with that key string: state and bytes alike, whether the
// cipher was keyed from a key string, from raw key bytes, or wiped.
TEST(CipherStateTest, RekeyingAUsedCipherEqualsANewOne) {
  Bytes plain = randomBytes(100, 9);
  TCipher_Rijndael expected("second");
  Bytes want = plain;
  expected.EncodeBuffer(want.data(), want.data(), want.size());
  Bytes key = randomBytes(32, 10);
  // The three rounds start from a cipher keyed by string, one keyed by raw bytes, and one that was
  // keyed and then wiped.
  for (int before = 0; before < 3; ++before) {
    TCipher_Rijndael cipher;
    if (before == 0) cipher.InitKey("first");
    if (before == 1) cipher.Init(key.data(), 32, nullptr);
    if (before == 2) {
      cipher.InitKey("first");
      cipher.Protect();
    }
    Bytes scratch(37, 3);
    // Leaves a chain open on purpose, with 37 bytes giving two whole blocks and a rest of 5.
    // InitKey then has to drop the advanced feedback. The wiped cipher is skipped, as it would
    // raise.
    if (cipher.Initialized()) cipher.EncodeBuffer(scratch.data(), scratch.data(), scratch.size());
    cipher.InitKey("second");
    TCipher_Rijndael fresh("second");
    EXPECT_EQ(cipher.Flags(), fresh.Flags()) << before;
    EXPECT_EQ(span(cipher.Vector()), span(fresh.Vector())) << before;
    EXPECT_EQ(span(cipher.Feedback()), span(fresh.Feedback())) << before;
    EXPECT_EQ(span(cipher.WorkBlock()), span(fresh.WorkBlock())) << before;
    EXPECT_EQ(span(cipher.User()), span(fresh.User())) << before;
    Bytes got = plain;
    cipher.EncodeBuffer(got.data(), got.data(), got.size());
    EXPECT_EQ(got, want) << before;
  }
}

TEST(CipherStateTest, DoneMovesTheFeedbackToTheWorkBlock) {
  TCipher_Rijndael cipher("pw");
  // The work block is already non-zero after keying, so the check is that an idle Done leaves it
  // unchanged, not that it is empty.
  Bytes before = span(cipher.WorkBlock());
  cipher.Done();  // feedback equals vector: nothing moves
  EXPECT_EQ(span(cipher.WorkBlock()), before);
  Bytes buf(32, 7);
  cipher.EncodeBuffer(buf.data(), buf.data(), buf.size());
  // Must be saved before Done, which puts the vector back in its place.
  Bytes feedback = span(cipher.Feedback());
  EXPECT_NE(feedback, span(cipher.Vector()));
  cipher.Done();
  EXPECT_EQ(span(cipher.WorkBlock()), feedback);
  EXPECT_EQ(span(cipher.Feedback()), span(cipher.Vector()));
}

// A vector passed by the caller is used as it stands, whereas without one the vector is the
// enciphered 0xFF block that ReferenceChain computes.
TEST(CipherStateTest, InitialVectorGivenReplacesEncipheredOnes) {
  Bytes key = randomBytes(32, 5), iv = randomBytes(16, 6);
  TCipher_Rijndael cipher;
  cipher.Init(key.data(), 32, iv.data());
  EXPECT_EQ(span(cipher.Vector()), iv);
  EXPECT_EQ(span(cipher.Feedback()), iv);
  // InitKey with a vector goes past the key cache and keeps that vector.
  TCipher_Rijndael keyed;
  keyed.InitKey("pw", iv.data());
  EXPECT_EQ(span(keyed.Vector()), iv);
  EXPECT_EQ(keyed.Flags(), 3);
}

// --- The other modes ----------------------------------------------------------------

TEST(CipherModesTest, EveryModeRoundTrips) {
  for (TCipherMode mode : {cmCTS, cmCBC, cmCFB, cmOFB, cmECB}) {
    for (std::size_t size : kSizes) {
      Bytes plain = randomBytes(size, 11);
      TCipher_Rijndael enc("modes");
      enc.SetMode(mode);
      Bytes coded(size);
      enc.EncodeBuffer(plain.data(), coded.data(), size);
      // Very short buffers are left out: an empty one has nothing to change, and a single byte
      // XORed with a key-stream byte stays the same in about 1 of 256 cases.
      if (size >= 4) {
        EXPECT_NE(coded, plain) << int(mode) << " " << size;
      }
      TCipher_Rijndael dec("modes");
      dec.SetMode(mode);
      Bytes back = coded;
      dec.DecodeBuffer(back.data(), back.data(), size);
      EXPECT_EQ(back, plain) << "mode " << int(mode) << " size " << size;
      // Both sides must end with the same feedback, or data coded in several calls would decode
      // correctly in the first call and not in the next.
      EXPECT_EQ(span(dec.Feedback()), span(enc.Feedback())) << "mode " << int(mode) << " size " << size;
    }
  }
}

TEST(CipherModesTest, ChainRulesOfCbcCfbOfbEcb) {
  ReferenceChain ref("modes");
  // 53 bytes give three whole blocks and a rest of 5, so the block rule and the rule for the rest
  // are both exercised.
  Bytes plain = randomBytes(16 * 3 + 5, 12);
  auto encode = [&](TCipherMode mode) {
    TCipher_Rijndael c("modes");
    c.SetMode(mode);
    Bytes out = plain;
    c.EncodeBuffer(out.data(), out.data(), out.size());
    return out;
  };
  // CBC: C := E(P xor F), F := C; the partial block as in cmCTS.
  {
    Bytes expected(plain.size());
    Block f = ref.iv();
    for (int i = 0; i < 3; ++i) {
      Block x;
      for (int k = 0; k < 16; ++k) x[k] = plain[16 * i + k] ^ f[k];
      // The ciphertext block becomes the new feedback outright, so f serves both as output and as
      // the input of the next round.
      f = ref.E(x);
      std::memcpy(expected.data() + 16 * i, f.data(), 16);
    }
    Block b = ref.E(f);
    for (int k = 0; k < 5; ++k) expected[48 + k] = plain[48 + k] ^ b[k];
    EXPECT_EQ(encode(cmCBC), expected);
  }
  // CFB and OFB: one encryption per byte; the feedback shifts in the output
  // byte (CFB) or the key-stream byte (OFB).
  for (TCipherMode mode : {cmCFB, cmOFB}) {
    Bytes expected(plain.size());
    Block f = ref.iv();
    // These modes go byte by byte, so there is no special rule for a rest: 53 bytes take 53 block
    // encryptions, with only the first byte of each used.
    for (std::size_t i = 0; i < plain.size(); ++i) {
      Block b = ref.E(f);
      expected[i] = plain[i] ^ b[0];
      // Drops the oldest feedback byte and moves the other 15 down to make room at the end. The
      // ranges overlap, hence memmove.
      std::memmove(f.data(), f.data() + 1, 15);
      f[15] = mode == cmCFB ? expected[i] : b[0];
    }
    EXPECT_EQ(encode(mode), expected) << int(mode);
  }
  // ECB: equal blocks give equal ciphertext.
  Bytes twice(32, 0x33);
  TCipher_Rijndael ecb("modes");
  ecb.SetMode(cmECB);
  ecb.EncodeBuffer(twice.data(), twice.data(), 32);
  EXPECT_EQ(Bytes(twice.begin(), twice.begin() + 16), Bytes(twice.begin() + 16, twice.end()));
  Block p;
  p.fill(0x33);
  Block e = ref.E(p);
  EXPECT_EQ(Bytes(twice.begin(), twice.begin() + 16), Bytes(e.begin(), e.end()));
}

TEST(CipherModesTest, MacModesRunTheChainAndWriteNothing) {
  Bytes plain = randomBytes(16 * 4 + 3, 13);
  const std::pair<TCipherMode, TCipherMode> pairs[] = {
      {cmCTSMAC, cmCTS}, {cmCBCMAC, cmCBC}, {cmCFBMAC, cmCFB}};
  for (auto [macMode, baseMode] : pairs) {
    TCipher_Rijndael mac("m"), base("m");
    mac.SetMode(macMode);
    base.SetMode(baseMode);
    // The destination is filled with a marker byte so that a write by a MAC mode would show. The
    // result of such a mode is its feedback, which must equal that of the mode it is based on.
    Bytes out(plain.size(), 0xEE), coded(plain.size());
    mac.EncodeBuffer(plain.data(), out.data(), plain.size());
    base.EncodeBuffer(plain.data(), coded.data(), plain.size());
    EXPECT_EQ(out, Bytes(plain.size(), 0xEE)) << int(macMode);
    EXPECT_EQ(span(mac.Feedback()), span(base.Feedback())) << int(macMode);
  }
}

TEST(CipherMacTest, CalcMacEnciphersTheLastFeedbackOnceMore) {
  Bytes data = randomBytes(50, 14);
  TCipher_Rijndael cipher("mac");
  cipher.EncodeBuffer(data.data(), data.data(), data.size());
  // CalcMAC ends the chain and returns the feedback to the vector, so the last feedback has to be
  // read before the call.
  Bytes last = span(cipher.Feedback());
  std::string mac = cipher.CalcMAC(fmtHEX);
  // The same by hand: a fresh chain over the last feedback.
  TCipher_Rijndael manual("mac");
  Bytes copy = last;
  // One block on a new chain: by the cmCTS rule the feedback afterwards is the vector XOR the new
  // ciphertext block. That feedback, and not the ciphertext, is the MAC.
  manual.EncodeBuffer(copy.data(), copy.data(), 16);
  EXPECT_EQ(mac, StrToFormat(std::string(manual.Feedback().begin(), manual.Feedback().end()), fmtHEX));
  EXPECT_EQ(span(cipher.Feedback()), span(cipher.Vector()));

  // One changed byte of the data changes the MAC.
  auto macOf = [](Bytes d) {
    TCipher_Rijndael c("mac");
    c.SetMode(cmCBCMAC);
    c.CodeBuffer(d.data(), d.size(), paEncode);
    return c.CalcMAC(fmtHEX);
  };
  Bytes changed = data;
  changed[10] ^= 1;
  EXPECT_NE(macOf(data), macOf(changed));
  EXPECT_EQ(macOf(data).size(), 32u);
}

// The mode alone decides the refusal: the cipher is keyed and no data has been coded when CalcMAC
// raises.
TEST(CipherMacTest, CalcMacRefusesOfbAndEcb) {
  for (TCipherMode mode : {cmOFB, cmECB}) {
    TCipher_Rijndael cipher("mac");
    cipher.SetMode(mode);
    try {
      (void)cipher.CalcMAC();
      ADD_FAILURE() << "no exception";
    } catch (const ECipherException& e) {
      EXPECT_EQ(e.errorNumber(), 4);
      EXPECT_STREQ(e.what(),
                   "Invalid Ciphermode selected to produce a MAC.\r\n"
                   "Please use Modes cmCBC, cmCTS, cmCFB, cmCBCMAC, cmCFBMAC or cmCTSMAC for CalcMAC.");
    }
  }
}

// --- Strings, streams, chained protections -----------------------------------------

TEST(CipherCodingTest, StringStreamAndFileFormsGiveTheBufferBytes) {
  // 100007 bytes are 6250 whole blocks and 7 more, so the stream and file forms have to carry the
  // chain through the whole length and apply the rule for the rest just once, at the end.
  const std::string text(100000 + 7, 'x');
  Bytes expected(text.begin(), text.end());
  EncipherBuffer("stream", expected.data(), expected.size());

  // One object serves all the forms in turn. As each result equals that of a new chain, each of
  // these calls must leave the cipher back at its starting vector.
  TCipher_Rijndael cipher("stream");
  std::string coded = cipher.EncodeString(text, fmtCOPY);
  EXPECT_EQ(Bytes(coded.begin(), coded.end()), expected);
  EXPECT_EQ(cipher.DecodeString(cipher.EncodeString("abc", fmtMIME64), fmtMIME64), "abc");

  std::istringstream in(text);
  std::ostringstream out;
  // A size of -1 codes the stream to its end; a size of 40, further down, stops after 40 bytes.
  cipher.CodeStream(in, out, -1, paEncode);
  std::string streamed = out.str();
  EXPECT_EQ(Bytes(streamed.begin(), streamed.end()), expected);

  test::TempDir dir;
  test::writeBytes(dir / "plain", Bytes(text.begin(), text.end()));
  cipher.CodeFile((dir / "plain").string(), (dir / "coded").string(), paEncode);
  EXPECT_EQ(test::readBytes(dir / "coded"), expected);
  cipher.CodeFile((dir / "coded").string(), (dir / "back").string(), paDecode);
  EXPECT_EQ(test::readBytes(dir / "back"), Bytes(text.begin(), text.end()));

  // A part of a stream: only the first 40 bytes.
  std::istringstream part(text);
  std::ostringstream partOut;
  cipher.CodeStream(part, partOut, 40, paEncode);
  EXPECT_EQ(partOut.str().size(), 40u);
}

TEST(CipherCodingTest, ChainedProtectionCodesAfterAndDecodesBefore) {
  auto inner = std::make_shared<TCipher_Rijndael>("inner");
  TCipher_Rijndael outer("outer", inner);
  Bytes plain = randomBytes(64, 15);
  Bytes buf = plain;
  outer.CodeBuffer(buf.data(), buf.size(), paEncode);
  Bytes expected = plain;
  EncipherBuffer("outer", expected.data(), expected.size());
  EncipherBuffer("inner", expected.data(), expected.size());
  EXPECT_EQ(buf, expected);
  // Decoding has to take the layers off in reverse, inner first and then outer, because the inner
  // cipher was applied last.
  outer.CodeBuffer(buf.data(), buf.size(), paDecode);
  EXPECT_EQ(buf, plain);

  // paCalc leaves the bytes as they are; paWipe leaves none of them.
  Bytes calc = plain;
  outer.CodeBuffer(calc.data(), calc.size(), paCalc);
  EXPECT_EQ(calc, plain);
  Bytes wiped = plain;
  outer.CodeBuffer(wiped.data(), wiped.size(), paWipe);
  EXPECT_NE(wiped, plain);
}

TEST(CipherCodingTest, CircularProtectionIsRefused) {
  auto a = std::make_shared<TCipher_Rijndael>("a");
  auto b = std::make_shared<TCipher_Rijndael>("b", a);
  auto c = std::make_shared<TCipher_Rijndael>("c", b);
  // Here c is protected by b and b by a. Giving a itself is the direct cycle, giving c the long
  // one from a through c and b back to a, so the check has to follow the whole chain.
  for (const auto& target : {a, c}) {
    try {
      a->SetProtection(target == a ? a : c);
      ADD_FAILURE() << "no exception";
    } catch (const EProtection& e) {
      EXPECT_STREQ(e.what(), "Circular Protection detected, Protection Object is invalid.");
    }
  }
  // A refused protection must not be stored; a had none before and still has none.
  EXPECT_EQ(a->Protection(), nullptr);
  // Sharing a protection is no cycle; it stays alive while held.
  auto d = std::make_shared<TCipher_Rijndael>("d");
  d->SetProtection(b);
  // The three owners are the variable b and the protections held by c and d, which shows that a
  // protection is held by shared ownership.
  EXPECT_EQ(b.use_count(), 3);
}

// --- Registries and defaults ----------------------------------------------------------

TEST(CipherRegistryTest, StartUpStateAndNames) {
  // The expected start-up state also relies on earlier tests having put back the global settings
  // they changed. List entries read "name=description", with nothing after the sign when no
  // description was given.
  EXPECT_EQ(CipherList(), std::vector<std::string>{"Rijndael="});
  EXPECT_EQ(CipherNames(), std::vector<std::string>{"Rijndael"});
  // Lookup ignores case, while the name handed back keeps the spelling it was registered with. An
  // unknown name gives a null class, not an error.
  EXPECT_EQ(GetCipherClass("rijndael"), TCipher_Rijndael::Class());
  EXPECT_EQ(GetCipherClass("Blowfish"), nullptr);
  EXPECT_EQ(GetCipherName(TCipher_Rijndael::Class()), "Rijndael");
  EXPECT_EQ(DefaultCipherClass(), TCipher_Rijndael::Class());
  EXPECT_EQ(DefaultHashClass(), THash_RipeMD256::Class());
  EXPECT_FALSE(CheckCipherKeySize());
  EXPECT_TRUE(HashList().empty());

  RegisterHash(THash_RipeMD256::Class());
  RegisterHash(THash_MD4::Class(), "MD-4", "RFC 1320");
  EXPECT_EQ(HashList(), (std::vector<std::string>{"RipeMD256=", "MD-4=RFC 1320"}));
  EXPECT_EQ(GetHashClass("md-4"), THash_MD4::Class());
  EXPECT_EQ(GetHashName(THash_RipeMD256::Class()), "RipeMD256");
  // Both hashes are taken out again, which returns the list to the empty state that the start of
  // this test expects.
  UnregisterHash(THash_MD4::Class());
  UnregisterHash(THash_RipeMD256::Class());
  EXPECT_TRUE(HashNames().empty());
  EXPECT_EQ(GetHashName(THash_MD4::Class()), "");

  // Registering a class again replaces its entry instead of adding a second one. The call after
  // it, without a name, brings back the default entry that lookups by "Rijndael" need.
  RegisterCipher(TCipher_Rijndael::Class(), "AES", "FIPS-197");
  EXPECT_EQ(CipherList(), std::vector<std::string>{"AES=FIPS-197"});
  RegisterCipher(TCipher_Rijndael::Class());
  EXPECT_EQ(CipherList(), std::vector<std::string>{"Rijndael="});
  std::unique_ptr<TCipher> made = GetCipherClass("Rijndael")->Create("pw", nullptr);
  EXPECT_EQ(made->ClassType(), TCipher_Rijndael::Class());
  EXPECT_TRUE(made->Initialized());
}

// The hash class turning key strings into keys is the default at the time a
// cipher is made; the key cache keeps keys of different hashes apart.
TEST(CipherRegistryTest, DefaultHashClassKeysBothPathsAlike) {
  Bytes plain = randomBytes(40, 16);
  Bytes underRipe = plain;
  EncipherBuffer("pw", underRipe.data(), underRipe.size());

  // Changes a process-wide default, so the results under it are collected first and the default is
  // restored before they are compared.
  SetDefaultHashClass(THash_MD4::Class());
  Bytes underMd4 = plain, viaObject = plain;
  EncipherBuffer("pw", underMd4.data(), underMd4.size());
  TCipher_Rijndael cipher("pw");
  EXPECT_EQ(cipher.Rounds(), 10);  // a 16-byte digest makes an AES-128 key
  cipher.EncodeBuffer(viaObject.data(), viaObject.data(), viaObject.size());
  SetDefaultHashClass(THash::Class());  // an abstract class restores the default
  EXPECT_EQ(DefaultHashClass(), THash_RipeMD256::Class());
  SetDefaultHashClass();

  EXPECT_NE(underMd4, underRipe);
  EXPECT_EQ(viaObject, underMd4);
  // Uses the same key string once more after the switch back. A key cache that looked at the
  // string alone could return the key made with the other hash, and this result would differ from
  // the first.
  Bytes again = plain;
  EncipherBuffer("pw", again.data(), again.size());
  EXPECT_EQ(again, underRipe);
}

}  // namespace
}  // namespace bidlark::codec

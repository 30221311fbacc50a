/*
 * Computes message digests, checksums and HMACs, and describes each hash class with a static
 * record that can create and test it. The one-shot calls build a hash, run StartDigest, Calc and
 * FinishDigest, and format the result; the Code methods drive the same steps when the action is
 * paCalc. A TMAC as protection turns the digest into an HMAC, whereas another protection encodes
 * the finished digest. A hash object carries running state, so Init must come before the data and
 * Done before the digest is read.
 */
#include "codec/Hash.h"

#include <openssl/crypto.h>

#include <cstring>
#include <fstream>
#include <istream>
#include <vector>

#include "codec/Checksum.h"
#include "codec/HashTransforms.h"
#include "codec/StringFormat.h"

namespace bidlark::codec {

namespace {

// The digests of kHashTestInput.
constexpr std::uint8_t kMD4Test[16] = {0xd7, 0x9e, 0x1c, 0x30, 0x8a, 0xa5, 0xbb, 0xcd,
                                       0xee, 0xa8, 0xed, 0x63, 0xdf, 0x41, 0x2d, 0xa9};
constexpr std::uint8_t kRipeMD256Test[32] = {0x64, 0x9d, 0x30, 0x34, 0x75, 0x1e, 0xa2, 0x16, 0x77, 0x6b, 0xf9,
                                             0xa1, 0x8a, 0xcc, 0x81, 0xbc, 0x78, 0x96, 0x11, 0x8a, 0x51, 0x97,
                                             0x96, 0x87, 0x82, 0xdd, 0x1f, 0xd9, 0x7d, 0x8d, 0x51, 0x33};
constexpr std::uint8_t kXOR32Test[4] = {0xeb, 0x4f, 0x00, 0x04};
constexpr std::uint8_t kCRC32Test[4] = {0xbd, 0x50, 0x27, 0x4c};

// Each concrete class stores its own instance of this function in its record, so code holding only
// the record can make the object.
template <typename T>
std::unique_ptr<THash> create(std::shared_ptr<TProtection> protection) {
  return std::make_unique<T>(std::move(protection));
}

// The top bit comes back at the bottom: 0x80000001 becomes 0x00000003.
inline std::uint32_t rol1(std::uint32_t x) {
  return (x << 1) | (x >> 31);
}

void storeLE(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Equal to the 64-byte block that the MD4 and RIPEMD-256 transforms consume, as HMAC requires.
constexpr std::size_t kHmacBlock = 64;

// The HMAC key block: the password, or its digest when it is longer than a
// block, zero-filled to 64 bytes.
void hmacKey(THashClass hashClass, const std::string& password, std::uint8_t key[kHmacBlock]) {
  std::memset(key, 0, kHmacBlock);
  // A password of exactly 64 bytes is used as it is; 65 bytes are already hashed.
  if (password.size() > kHmacBlock) {
    // Created without protection and started with Init, so hashing the password does not itself
    // start an HMAC.
    std::unique_ptr<THash> h = hashClass->Create(nullptr);
    h->Init();
    h->Calc(password.data(), password.size());
    h->Done();
    std::memcpy(key, h->DigestKey(), static_cast<std::size_t>(h->DigestKeySize()));
  } else {
    std::memcpy(key, password.data(), password.size());
  }
}

}  // namespace

// Walks up the Parent links. A class counts as inheriting from itself, and a null base gives
// false.
bool THashClassInfo::InheritsFrom(const THashClassInfo* base) const {
  for (const THashClassInfo* c = this; c != nullptr; c = c->Parent) {
    if (c == base) return true;
  }
  return false;
}

// --- THash -------------------------------------------------------------------

THashClass THash::Class() {
  // The function-local static gives each class one record with a fixed address, which is what lets
  // InheritsFrom compare pointers. The null Create marks the class as abstract for newHash and
  // SelfTest.
  static const THashClassInfo info{"THash", nullptr, 0, nullptr, nullptr};
  return &info;
}

std::string THash::DigestStr(int format) const {
  return StrToFormat(
      std::string_view(reinterpret_cast<const char*>(DigestKey()), static_cast<std::size_t>(DigestKeySize())),
      format);
}

// Opens the inner HMAC pass, hash((key xor 0x36) + message), when the protection is a TMAC. With
// another protection, or none, this is a plain Init.
void THash::StartDigest() {
  Init();
  if (const auto* mac = dynamic_cast<const TMAC*>(Protection().get())) {
    std::uint8_t key[kHmacBlock];
    hmacKey(ClassType(), mac->Password(), key);
    for (auto& b : key) b ^= 0x36;
    Calc(key, kHmacBlock);
    OPENSSL_cleanse(key, sizeof key);
  }
}

void THash::FinishDigest() {
  Done();
  if (const auto* mac = dynamic_cast<const TMAC*>(Protection().get())) {
    std::uint8_t inner[64];
    std::size_t size = static_cast<std::size_t>(DigestKeySize());
    // The inner digest must be copied out first, because the Init below clears the digest.
    std::memcpy(inner, DigestKey(), size);
    std::uint8_t key[kHmacBlock];
    hmacKey(ClassType(), mac->Password(), key);
    for (auto& b : key) b ^= 0x5c;
    // The second pass restarts the same object and computes hash((key xor 0x5c) + inner digest).
    // Its Done leaves the finished HMAC where DigestKey finds it.
    Init();
    Calc(key, kHmacBlock);
    Calc(inner, size);
    Done();
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(inner, sizeof inner);
  }
}

void THash::CodeInit(TPAction action) {
  if (action == paCalc) StartDigest();
  TProtection::CodeInit(action);
}

void THash::CodeDone(TPAction action) {
  if (action == paCalc) FinishDigest();
  TProtection::CodeDone(action);
}

void THash::CodeBuf(void* buffer, std::size_t size, TPAction action) {
  // The digest takes the buffer before the base class is handed it, so it covers the bytes as the
  // caller passed them.
  if (action == paCalc) Calc(buffer, size);
  TProtection::CodeBuf(buffer, size, action);
}

namespace {

std::unique_ptr<THash> newHash(THashClass hashClass, std::shared_ptr<TProtection> protection) {
  // Stops abstract records such as THash::Class() here, before their null Create could be called.
  if (hashClass == nullptr || hashClass->Create == nullptr) {
    throw bidlark::Exception(std::string(hashClass ? hashClass->ClassName : "THash") +
                             " is an abstract class and has no digest");
  }
  return hashClass->Create(std::move(protection));
}

std::string finish(THash& hash, int format) {
  const auto& protection = hash.Protection();
  std::string_view digest(reinterpret_cast<const char*>(hash.DigestKey()),
                          static_cast<std::size_t>(hash.DigestKeySize()));
  // A TMAC has already taken part in the digest, so its result is only formatted. Another
  // protection has not been used yet and encodes the digest now.
  if (protection && dynamic_cast<const TMAC*>(protection.get()) == nullptr) {
    return protection->CodeString(digest, paEncode, format);
  }
  return StrToFormat(digest, format);
}

}  // namespace

std::string THash::CalcBuffer(THashClass hashClass, const void* data, std::size_t size,
                              std::shared_ptr<TProtection> protection, int format) {
  // The protection is moved into the hash, which is why finish asks the hash for it.
  std::unique_ptr<THash> hash = newHash(hashClass, std::move(protection));
  hash->StartDigest();
  hash->Calc(data, size);
  hash->FinishDigest();
  return finish(*hash, format);
}

std::string THash::CalcString(THashClass hashClass, std::string_view data,
                              std::shared_ptr<TProtection> protection, int format) {
  return CalcBuffer(hashClass, data.data(), data.size(), std::move(protection), format);
}

std::string THash::CalcStream(THashClass hashClass, std::istream& stream, std::int64_t size,
                              std::shared_ptr<TProtection> protection, int format) {
  std::unique_ptr<THash> hash = newHash(hashClass, std::move(protection));
  hash->StartDigest();
  std::vector<char> piece(64 * 1024);
  std::int64_t left = size;
  // A negative size reads to the end of the stream. Otherwise 100,000 bytes are taken as 65,536
  // and then 34,464, and the rest of the stream is left unread.
  while (size < 0 || left > 0) {
    std::size_t want = piece.size();
    if (size >= 0 && static_cast<std::uint64_t>(left) < want) want = static_cast<std::size_t>(left);
    stream.read(piece.data(), static_cast<std::streamsize>(want));
    auto got = static_cast<std::size_t>(stream.gcount());
    if (got == 0) break;
    hash->Calc(piece.data(), got);
    left -= static_cast<std::int64_t>(got);
    // A short read means that the stream has ended. Fewer bytes than size is not an error: the
    // digest covers what was read.
    if (got < want) break;
  }
  hash->FinishDigest();
  return finish(*hash, format);
}

std::string THash::CalcFile(THashClass hashClass, const std::string& path,
                            std::shared_ptr<TProtection> protection, int format) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw bidlark::Exception("Cannot open file " + path);
  return CalcStream(hashClass, in, -1, std::move(protection), format);
}

// Runs the bare Init, Calc, Done sequence without protection. Classes without a digest or a test
// vector give false and are not run.
bool THash::SelfTest(THashClass hashClass) {
  if (hashClass == nullptr || hashClass->Create == nullptr || hashClass->TestVector == nullptr) return false;
  std::unique_ptr<THash> hash = hashClass->Create(nullptr);
  hash->Init();
  hash->Calc(kHashTestInput.data(), kHashTestInput.size());
  hash->Done();
  return std::memcmp(hash->DigestKey(), hashClass->TestVector,
                     static_cast<std::size_t>(hashClass->DigestKeySize)) == 0;
}

// --- MD4 and RIPEMD-256 --------------------------------------------------------

THashClass THash_MD4::Class() {
  static const THashClassInfo info{"THash_MD4", THash::Class(), 16, kMD4Test, &create<THash_MD4>};
  return &info;
}

// Calls Reset with the MD4 values directly, since a virtual call in a constructor would not reach
// a derived class. The eight-word start of THash_RipeMD256 comes from its own Init.
THash_MD4::THash_MD4(std::shared_ptr<TProtection> protection) : THash(std::move(protection)) {
  Reset(kMD4Init, 4);
}

// The state and the buffered tail may derive from an HMAC key or a secret message, so they are
// wiped before the memory is released.
THash_MD4::~THash_MD4() {
  OPENSSL_cleanse(state_, sizeof state_);
  OPENSSL_cleanse(buffer_, sizeof buffer_);
  OPENSSL_cleanse(digest_, sizeof digest_);
}

// words also fixes the digest length, since Done writes four bytes per state word: 4 words give 16
// bytes, 8 give 32.
void THash_MD4::Reset(const std::uint32_t* initial, int words) {
  words_ = words;
  std::memcpy(state_, initial, sizeof(std::uint32_t) * static_cast<std::size_t>(words));
  count_ = 0;
  OPENSSL_cleanse(buffer_, sizeof buffer_);
  std::memset(digest_, 0, sizeof digest_);
}

void THash_MD4::Init() {
  Reset(kMD4Init, 4);
}

void THash_MD4::Transform(const std::uint8_t* block) {
  MD4Transform(state_, block);
}

// Splits data into 64-byte blocks and keeps the rest for the next call. With 50 bytes buffered,
// 100 more first fill the block with 14, then 64 go straight to Transform and 22 stay in the
// buffer.
void THash_MD4::Calc(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t used = static_cast<std::size_t>(count_ % 64);
  count_ += size;
  if (used != 0) {
    std::size_t take = 64 - used < size ? 64 - used : size;
    std::memcpy(buffer_ + used, p, take);
    p += take;
    size -= take;
    // The block is still not full, so nothing can be transformed yet.
    if (used + take < 64) return;
    Transform(buffer_);
  }
  while (size >= 64) {
    Transform(p);
    p += 64;
    size -= 64;
  }
  if (size > 0) std::memcpy(buffer_, p, size);
}

// The MD4 padding: 0x80, zeros up to 56 bytes of the last block, then the
// message length in bits as a little-endian 64-bit number.
void THash_MD4::Done() {
  std::uint64_t bits = count_ * 8;
  std::size_t used = static_cast<std::size_t>(count_ % 64);
  buffer_[used++] = 0x80;
  // The length needs the last eight bytes. After 55 message bytes the marker ends at 56 and one
  // block is enough; after 56 it ends at 57, so this block is zero-filled and the length goes into
  // another.
  if (used > 56) {
    std::memset(buffer_ + used, 0, 64 - used);
    Transform(buffer_);
    used = 0;
  }
  std::memset(buffer_ + used, 0, 56 - used);
  for (int i = 0; i < 8; ++i) buffer_[56 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
  Transform(buffer_);
  for (int i = 0; i < words_; ++i) storeLE(digest_ + 4 * i, state_[i]);
  OPENSSL_cleanse(buffer_, sizeof buffer_);
  // Only the buffer and the count are reset. The state keeps its final values, so Init is needed
  // before the next message.
  count_ = 0;
}

THashClass THash_RipeMD256::Class() {
  // THash_MD4 is the parent because buffering and padding are shared; only the start values and
  // the transform differ.
  static const THashClassInfo info{"THash_RipeMD256", THash_MD4::Class(), 32, kRipeMD256Test,
                                   &create<THash_RipeMD256>};
  return &info;
}

void THash_RipeMD256::Init() {
  Reset(kRipeMD256Init, 8);
}

void THash_RipeMD256::Transform(const std::uint8_t* block) {
  RipeMD256Transform(state_, block);
}

// --- The checksums -------------------------------------------------------------

THashClass TChecksum::Class() {
  static const THashClassInfo info{"TChecksum", THash::Class(), 0, nullptr, nullptr};
  return &info;
}

THashClass THash_XOR32::Class() {
  static const THashClassInfo info{"THash_XOR32", TChecksum::Class(), 4, kXOR32Test, &create<THash_XOR32>};
  return &info;
}

void THash_XOR32::Init() {
  value_ = 0;
  // -1 means that no odd byte is waiting, which keeps it distinct from a waiting byte of value 0.
  pending_ = -1;
  std::memset(digest_, 0, sizeof digest_);
}

// Combines the data as little-endian 16-bit words, rotating before each xor. An odd last byte
// waits in pending_ for the next call, so the result does not depend on how the data is split into
// pieces.
void THash_XOR32::Calc(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t i = 0;
  if (pending_ >= 0 && size > 0) {
    value_ = rol1(value_) ^ (static_cast<std::uint32_t>(pending_) | (std::uint32_t(p[0]) << 8));
    pending_ = -1;
    i = 1;
  }
  for (; i + 2 <= size; i += 2)
    value_ = rol1(value_) ^ (std::uint32_t(p[i]) | (std::uint32_t(p[i + 1]) << 8));
  if (i < size) pending_ = p[i];
}

void THash_XOR32::Done() {
  if (pending_ >= 0) {
    // A leftover byte counts as a word with a zero high byte. For 01 02 03 the value is 0x0201,
    // then 0x0402 xor 3 = 0x0401, stored as 01 04 00 00.
    value_ = rol1(value_) ^ static_cast<std::uint32_t>(pending_);
    pending_ = -1;
  }
  storeLE(digest_, value_);
}

THashClass THash_CRC32::Class() {
  static const THashClassInfo info{"THash_CRC32", THash_XOR32::Class(), 4, kCRC32Test, &create<THash_CRC32>};
  return &info;
}

void THash_CRC32::Init() {
  THash_XOR32::Init();
  // Must follow the base Init, which sets the value to 0.
  value_ = 0xFFFFFFFFu;
}

void THash_CRC32::Calc(const void* data, std::size_t size) {
  value_ = CRC32(value_, data, size);
}

void THash_CRC32::Done() {
  // The final inversion belongs to the all-ones start: with no data the digest is four zero bytes.
  // A second Done without Init would invert the value back.
  value_ = ~value_;
  storeLE(digest_, value_);
}

// --- TMAC ----------------------------------------------------------------------

TMAC::TMAC(std::string_view password, std::shared_ptr<TProtection> protection)
    : TProtection(std::move(protection)), password_(password) {}

TMAC::~TMAC() {
  // Runs before the string frees its memory, so the password does not linger there.
  OPENSSL_cleanse(password_.data(), password_.size());
}

}  // namespace bidlark::codec

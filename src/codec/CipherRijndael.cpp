#include <openssl/crypto.h>

#include <cstring>

#include "codec/CipherCatalogue.h"

namespace bidlark::codec {

namespace {

// FIPS-197, appendix C.3: the example block under the key 00 01 ... 1f.
constexpr std::uint8_t kRijndaelTest[16] = {0x8e, 0xa2, 0xb7, 0xca, 0x51, 0x67, 0x45, 0xbf,
                                            0xea, 0xfc, 0x49, 0x90, 0x4b, 0x49, 0x60, 0x89};

std::unique_ptr<TCipher> createRijndael(std::string_view key, std::shared_ptr<TProtection> protection) {
  return std::make_unique<TCipher_Rijndael>(key, std::move(protection));
}

}  // namespace

TCipherClass TCipher_Rijndael::Class() {
  static const TCipherClassInfo info{"TCipher_Rijndael", TCipher::Class(), 16, 32, 480,
                                     kRijndaelTest,      &createRijndael};
  return &info;
}

TCipher_Rijndael::TCipher_Rijndael(std::string_view key, std::shared_ptr<TProtection> protection)
    : TCipher(Class(), std::move(protection)) {
  if (!key.empty()) InitKey(key);
}

TCipher_Rijndael::~TCipher_Rijndael() {
  key_.reset();
  OPENSSL_cleanse(&rounds_, sizeof rounds_);
}

void TCipher_Rijndael::Protect() {
  TCipher::Protect();
  key_.reset();
  rounds_ = 0;
}

void TCipher_Rijndael::Init(const void* key, int size, const void* iVector) {
  int n = PrepareInit(size);
  std::unique_ptr<TDerivedKey> derived =
      MakeRijndaelKey(static_cast<const std::uint8_t*>(key), static_cast<std::size_t>(n),
                      static_cast<const std::uint8_t*>(iVector));
  std::memcpy(user(), derived->Material.Context, TDerivedKey::kContextSize);
  rounds_ = derived->Rounds;
  key_ = std::shared_ptr<TRijndaelKey>(std::move(derived->Key));
  InitEnd(iVector);
}

// The key cache gives what InitKey would compute: the key context, the
// vector E(0xFF...), and the work block left by wiping the digest.
bool TCipher_Rijndael::InitKeyCached(std::string_view key) {
  if (HashClass() == nullptr || HashClass()->Create == nullptr) return false;
  // A cipher with no flag set and no key has held no key material since it
  // was made or wiped, so it is in the wiped state already (every path that
  // writes the vector, the work block or the key context sets a flag or the
  // key); all that wiping would write is overwritten below.
  if (Flags() != 0 || key_) Protect();
  std::shared_ptr<const TDerivedKey> derived = TKeyCache::Acquire(key, HashClass());
  std::memcpy(user(), derived->Material.Context, TDerivedKey::kContextSize);
  rounds_ = derived->Rounds;
  std::memcpy(vector(), derived->Material.Vector, 16);
  std::memcpy(feedback(), derived->Material.Vector, 16);
  std::memcpy(workBlock(), derived->Material.WorkBlock, 16);
  key_ = std::shared_ptr<TRijndaelKey>(derived, derived->Key.get());
  SetFlag(kCipherFlagInitialized, true);
  SetFlag(kCipherFlagKeyed, true);
  return true;
}

void TCipher_Rijndael::Encode(std::uint8_t* data) {
  key_->EncryptBlock(data, data);
}

void TCipher_Rijndael::Decode(std::uint8_t* data) {
  key_->DecryptBlock(data, data);
}

void TCipher_Rijndael::EncodeBlocks(const std::uint8_t* source, std::uint8_t* dest, std::size_t blocks) {
  key_->EncryptBlocks(source, dest, blocks);
}

void TCipher_Rijndael::DecodeBlocks(const std::uint8_t* source, std::uint8_t* dest, std::size_t blocks) {
  key_->DecryptBlocks(source, dest, blocks);
}

void TCipher_Rijndael::EncodeCTS(const std::uint8_t* source, std::uint8_t* dest, std::size_t size) {
  key_->CtsEncode(source, dest, size, feedback());
}

void TCipher_Rijndael::DecodeCTS(const std::uint8_t* source, std::uint8_t* dest, std::size_t size) {
  key_->CtsDecode(source, dest, size, feedback());
}

}  // namespace bidlark::codec

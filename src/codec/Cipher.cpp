/*
 * Runs a block cipher over buffers in chained modes and takes MACs from the same chain. Derived
 * classes supply Encode and Decode for one block; the loops here link the blocks through
 * feedback_, which starts as a copy of vector_ and carries over from call to call until Done
 * resets it. Init or InitKey must come before coding, and Done between independent messages; Done
 * also keeps the last feedback in buffer_, where CalcMAC picks it up. EncipherBuffer and
 * DecipherBuffer need no cipher object: they take a derived key from TKeyCache and run CTS on a
 * local copy of its vector.
 */
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

#include "codec/CipherCatalogue.h"
#include "codec/CipherWipe.h"

namespace bidlark::codec {

namespace {

// A fill the compiler may not drop as a dead store: each pass of the wiping
// sequence really reaches memory.
void fill(std::uint8_t* p, std::uint8_t value, std::size_t size) {
  std::memset(p, value, size);
  // The empty assembly takes the pointer and clobbers memory, so the compiler must assume the
  // bytes just written are read.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

void xorInto(std::uint8_t* d, const std::uint8_t* a, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) d[i] ^= a[i];
}

// True only for a partial overlap. Equal pointers give false because the coding loops work in
// place. With size 16, addresses 100 and 108 overlap, while 100 and 116 merely touch and give
// false.
bool overlapsNotEqual(const void* a, const void* b, std::size_t size) {
  auto pa = reinterpret_cast<std::uintptr_t>(a);
  auto pb = reinterpret_cast<std::uintptr_t>(b);
  return pa != pb && pa < pb + size && pb < pa + size;
}

// A null buffer with a size is a caller's fault, refused before any coding.
void checkBuffer(const void* data, std::size_t size, const char* caller) {
  if (data == nullptr && size != 0) throw bidlark::Exception(std::string(caller) + " - no buffer.");
}

const char* const kMacModeMessage =
    "Invalid Ciphermode selected to produce a MAC.\r\n"
    "Please use Modes cmCBC, cmCTS, cmCFB, cmCBCMAC, cmCFBMAC or cmCTSMAC for CalcMAC.";

}  // namespace

// Walks the Parent links by pointer identity, so a class inherits from itself. A null base gives
// false, since the walk stops before comparing null.
bool TCipherClassInfo::InheritsFrom(const TCipherClassInfo* base) const {
  for (const TCipherClassInfo* c = this; c != nullptr; c = c->Parent) {
    if (c == base) return true;
  }
  return false;
}

// The root of the class chain: its null Parent ends the walk in InheritsFrom, and its null Create
// makes SelfTest return false. The static gives the descriptor one fixed address, which the
// pointer comparisons rely on.
TCipherClass TCipher::Class() {
  static const TCipherClassInfo info{"TCipher", nullptr, 0, 0, 0, nullptr, nullptr};
  return &info;
}

TCipher::TCipher(TCipherClass cipherClass, std::shared_ptr<TProtection> protection)
    : TProtection(std::move(protection)),
      hashClass_(DefaultHashClass()),
      bufSize_(cipherClass->BufSize),
      keySize_(cipherClass->KeySize),
      userSize_(cipherClass->UserSize) {
  // The wiped state, as Protect leaves it: a new object holds no key
  // material, its flags are clear and its work block and key context start
  // zeroed, so only the vector and the feedback take their value.
  fill(vector_, 0xFF, static_cast<std::size_t>(bufSize_));
  fill(feedback_, 0xFF, static_cast<std::size_t>(bufSize_));
}

// Derived parts are already destroyed here, so this wipes only the buffers held by TCipher itself.
TCipher::~TCipher() {
  TCipher::Protect();
}

// Null selects the default class. A real change drops the hash object, and Hash() makes one of the
// new class on its next call; setting the same class keeps the existing object.
void TCipher::SetHashClass(THashClass hashClass) {
  if (hashClass == nullptr) hashClass = DefaultHashClass();
  if (hashClass != hashClass_) hash_.reset();
  hashClass_ = hashClass;
}

// Creates the hash object on first use and keeps it until SetHashClass changes the class. A class
// without a Create function is refused with an exception.
THash& TCipher::Hash() {
  if (!hash_) {
    if (hashClass_ == nullptr || hashClass_->Create == nullptr) {
      throw bidlark::Exception(std::string(hashClass_ ? hashClass_->ClassName : "THash") +
                               " is an abstract class and has no digest");
    }
    hash_ = hashClass_->Create(nullptr);
  }
  return *hash_;
}

// Setting a flag also marks the object as holding key material. Clearing one leaves that mark
// alone, so Protect can clear both flags first and still know that the overwriting passes are due.
void TCipher::SetFlag(int index, bool value) {
  if (value) {
    holdsKey_ = true;
    flags_ |= 1 << index;
  } else {
    flags_ &= ~(1 << index);
  }
}

void TCipher::Protect() {
  SetFlag(kCipherFlagKeyed, false);
  SetFlag(kCipherFlagInitialized, false);
  const auto b = static_cast<std::size_t>(bufSize_);
  const auto u = static_cast<std::size_t>(userSize_);
  // The overwriting passes are for key material; an object that has held
  // none since it was made or last wiped only takes the final values.
  if (holdsKey_) {
    for (std::uint8_t pattern : {std::uint8_t{0xAA}, std::uint8_t{0x55}}) {
      fill(vector_, pattern, b);
      fill(feedback_, pattern, b);
      fill(buffer_, pattern, b);
      fill(user_, pattern, u);
    }
    holdsKey_ = false;
  }
  fill(vector_, 0xFF, b);
  fill(feedback_, 0xFF, b);
  fill(buffer_, 0x00, b);
  fill(user_, 0x00, u);
}

// Wipes the old state and returns the key length to use. A negative size becomes 0. With keySize_
// 32, a size of 40 either throws or is cut to 32, as CheckCipherKeySize decides. It must run
// before a key context is built, because Protect zeroes user_.
int TCipher::PrepareInit(int size) {
  Protect();
  if (size < 0) size = 0;
  if (size > keySize_) {
    if (CheckCipherKeySize()) {
      throw ECipherException(2, "Length from Encryptionkey is invalid.\r\nKeysize for " +
                                    std::string(ClassType()->ClassName) + " must be to 0-" +
                                    std::to_string(keySize_) + " bytes");
    }
    size = keySize_;
  }
  return size;
}

void TCipher::Init(const void*, int size, const void* iVector) {
  PrepareInit(size);
  InitEnd(iVector);
}

// Without a caller's vector, the vector becomes the encryption of the all-0xFF block left by
// Protect, so it depends on the key. The key context must therefore be ready before this call. A
// given vector must supply bufSize_ bytes.
void TCipher::InitEnd(const void* iVector) {
  const auto b = static_cast<std::size_t>(bufSize_);
  if (iVector == nullptr) {
    Encode(vector_);
  } else {
    std::memcpy(vector_, iVector, b);
  }
  // Equal feedback and vector mean that nothing has been chained yet, which is the state Done
  // tests for.
  std::memcpy(feedback_, vector_, b);
  SetFlag(kCipherFlagInitialized, true);
}

// A true result ends InitKey at once, so an override may return it only after setting up the
// complete keyed state. InitKey asks only in cmCTS and without a caller's vector.
bool TCipher::InitKeyCached(std::string_view) {
  return false;
}

// Derives the key by hashing the key string, then runs the digest itself through the cipher. Done
// moves the resulting feedback into buffer_, so in the chaining modes a later CalcMAC starts from
// a value that depends on the key even if no data was coded.
void TCipher::InitKey(std::string_view key, const void* iVector) {
  if (iVector == nullptr && mode_ == cmCTS && InitKeyCached(key)) return;
  THash& h = Hash();
  h.Init();
  h.Calc(key.data(), key.size());
  h.Done();
  const auto digestSize = static_cast<std::size_t>(h.DigestKeySize());
  alignas(16) std::uint8_t digest[64];
  std::memcpy(digest, h.DigestKey(), digestSize);
  h.Init();  // clears the digest the hash object holds
  // A digest longer than the key size is cut here, so PrepareInit has no excess length to refuse:
  // a 20-byte digest with keySize_ 16 gives a 16-byte key.
  Init(digest, std::min(static_cast<int>(digestSize), keySize_), iVector);
  EncodeBuffer(digest, digest, digestSize);
  OPENSSL_cleanse(digest, sizeof digest);
  Done();
  SetFlag(kCipherFlagKeyed, true);
}

// Ends a message: the final feedback goes to buffer_ and the chain returns to the vector. The
// comparison makes a repeated call harmless; without it, a second Done would overwrite the saved
// feedback with the vector.
void TCipher::Done() {
  const auto b = static_cast<std::size_t>(bufSize_);
  if (std::memcmp(feedback_, vector_, b) != 0) {
    std::memcpy(buffer_, feedback_, b);
    std::memcpy(feedback_, vector_, b);
  }
}

void TCipher::notInitialized() const {
  throw ECipherException(
      3, std::string(ClassType()->ClassName) + " is not initialized call Init() or InitKey() before.");
}

// --- Default bulk forms ------------------------------------------------------

void TCipher::EncodeBlocks(const std::uint8_t* source, std::uint8_t* dest, std::size_t blocks) {
  const auto b = static_cast<std::size_t>(bufSize_);
  for (std::size_t i = 0; i < blocks; ++i) {
    // The copy is skipped when coding in place, because memcpy must not be given overlapping
    // ranges.
    if (dest + i * b != source + i * b) std::memcpy(dest + i * b, source + i * b, b);
    Encode(dest + i * b);
  }
}

void TCipher::DecodeBlocks(const std::uint8_t* source, std::uint8_t* dest, std::size_t blocks) {
  const auto b = static_cast<std::size_t>(bufSize_);
  for (std::size_t i = 0; i < blocks; ++i) {
    if (dest + i * b != source + i * b) std::memcpy(dest + i * b, source + i * b, b);
    Decode(dest + i * b);
  }
}

namespace {

// The final partial block of cmCTS, cmCBC and cmECB: B := E(F), out := in
// xor B, F := B xor F.
template <typename EncodeFn>
void partialBlock(EncodeFn&& encode, std::uint8_t* f, const std::uint8_t* in, std::uint8_t* out,
                  std::size_t n, std::size_t b) {
  alignas(16) std::uint8_t block[TCipher::kMaxBufSize];
  std::memcpy(block, f, b);
  encode(block);
  for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<std::uint8_t>(in[k] ^ block[k]);
  // The new feedback depends on the key and the old feedback but not on the data, so encoding and
  // decoding leave the same value.
  xorInto(f, block, b);
  OPENSSL_cleanse(block, sizeof block);
}

}  // namespace

// Each block is C = E(P xor F), then F = F xor C. Unlike cmCBC, where the feedback is just the
// last ciphertext block, it accumulates all the earlier ones.
void TCipher::EncodeCTS(const std::uint8_t* source, std::uint8_t* dest, std::size_t size) {
  const auto b = static_cast<std::size_t>(bufSize_);
  std::size_t blocks = size / b;
  for (std::size_t i = 0; i < blocks; ++i) {
    std::uint8_t* c = dest + i * b;
    for (std::size_t k = 0; k < b; ++k) c[k] = static_cast<std::uint8_t>(source[i * b + k] ^ feedback_[k]);
    Encode(c);
    xorInto(feedback_, c, b);
  }
  // The tail is XORed with a keystream, so the output is as long as the input: with 16-byte
  // blocks, 20 bytes are one chained block and 4 tail bytes.
  if (size % b != 0) {
    partialBlock([this](std::uint8_t* x) { Encode(x); }, feedback_, source + blocks * b, dest + blocks * b,
                 size % b, b);
  }
}

void TCipher::DecodeCTS(const std::uint8_t* source, std::uint8_t* dest, std::size_t size) {
  const auto b = static_cast<std::size_t>(bufSize_);
  std::size_t blocks = size / b;
  alignas(16) std::uint8_t c[kMaxBufSize];
  for (std::size_t i = 0; i < blocks; ++i) {
    // The ciphertext is saved first because dest may be the same memory as source, and the
    // feedback still needs it after the block is decoded.
    std::memcpy(c, source + i * b, b);
    std::uint8_t* p = dest + i * b;
    std::memcpy(p, c, b);
    Decode(p);
    // The plaintext needs the feedback from before this block, so this XOR must come before the
    // update on the next line.
    xorInto(p, feedback_, b);
    xorInto(feedback_, c, b);
  }
  if (size % b != 0) {
    // Decoding the tail also calls Encode, since XOR with the same keystream undoes itself.
    partialBlock([this](std::uint8_t* x) { Encode(x); }, feedback_, source + blocks * b, dest + blocks * b,
                 size % b, b);
  }
}

// --- The modes -----------------------------------------------------------------

void TCipher::runMacChain(const std::uint8_t* data, std::size_t size) {
  const auto b = static_cast<std::size_t>(bufSize_);
  alignas(16) std::uint8_t block[kMaxBufSize];
  TCipherMode base = mode_ == cmCTSMAC || mode_ == cmCTS   ? cmCTS
                     : mode_ == cmCBCMAC || mode_ == cmCBC ? cmCBC
                                                           : cmCFB;
  if (base == cmCFB) {
    for (std::size_t i = 0; i < size; ++i) {
      std::memcpy(block, feedback_, b);
      Encode(block);
      // Byte-wise feedback: the register moves up one byte and the new ciphertext byte enters at
      // the end, which costs one block encryption per data byte.
      std::memmove(feedback_, feedback_ + 1, b - 1);
      feedback_[b - 1] = static_cast<std::uint8_t>(data[i] ^ block[0]);
    }
  } else {
    std::size_t blocks = size / b;
    for (std::size_t i = 0; i < blocks; ++i) {
      for (std::size_t k = 0; k < b; ++k)
        block[k] = static_cast<std::uint8_t>(data[i * b + k] ^ feedback_[k]);
      Encode(block);
      if (base == cmCTS) {
        xorInto(feedback_, block, b);
      } else {
        std::memcpy(feedback_, block, b);
      }
    }
    if (size % b != 0) {
      std::memcpy(block, feedback_, b);
      Encode(block);
      xorInto(feedback_, block, b);
    }
  }
  OPENSSL_cleanse(block, sizeof block);
}

void TCipher::EncodeBuffer(const void* source, void* dest, std::size_t size) {
  if (!Initialized()) notInitialized();
  if (size == 0) return;
  checkBuffer(source, size, "TCipher.EncodeBuffer");
  checkBuffer(dest, size, "TCipher.EncodeBuffer");
  const auto* in = static_cast<const std::uint8_t*>(source);
  auto* out = static_cast<std::uint8_t*>(dest);
  // This comparison relies on the enumeration placing the MAC modes from cmCTSMAC onwards. In
  // those modes dest is not written.
  if (mode_ >= cmCTSMAC) {
    runMacChain(in, size);
    return;
  }
  // Partly overlapping buffers are first moved to dest and then coded in place; otherwise writing
  // one block could destroy source bytes not yet read.
  if (overlapsNotEqual(in, out, size)) {
    std::memmove(out, in, size);
    in = out;
  }
  const auto b = static_cast<std::size_t>(bufSize_);
  std::size_t blocks = size / b;
  switch (mode_) {
    case cmCTS:
      EncodeCTS(in, out, size);
      return;
    case cmCBC:
      for (std::size_t i = 0; i < blocks; ++i) {
        std::uint8_t* c = out + i * b;
        for (std::size_t k = 0; k < b; ++k) c[k] = static_cast<std::uint8_t>(in[i * b + k] ^ feedback_[k]);
        Encode(c);
        std::memcpy(feedback_, c, b);
      }
      break;
    case cmECB:
      EncodeBlocks(in, out, blocks);
      break;
    case cmCFB:
    case cmOFB: {
      alignas(16) std::uint8_t block[kMaxBufSize];
      for (std::size_t i = 0; i < size; ++i) {
        std::memcpy(block, feedback_, b);
        Encode(block);
        std::uint8_t c = static_cast<std::uint8_t>(in[i] ^ block[0]);
        std::memmove(feedback_, feedback_ + 1, b - 1);
        // cmCFB feeds back the ciphertext byte, cmOFB the keystream byte, so the cmOFB keystream
        // does not depend on the data.
        feedback_[b - 1] = mode_ == cmCFB ? c : block[0];
        out[i] = c;
      }
      OPENSSL_cleanse(block, sizeof block);
      return;
    }
    default:
      return;
  }
  // Only cmCBC and cmECB get here; the other modes have already returned. In cmECB whole blocks
  // leave feedback_ alone, so only this tail uses and changes it.
  if (size % b != 0) {
    partialBlock([this](std::uint8_t* x) { Encode(x); }, feedback_, in + blocks * b, out + blocks * b,
                 size % b, b);
  }
}

void TCipher::DecodeBuffer(const void* source, void* dest, std::size_t size) {
  if (!Initialized()) notInitialized();
  if (size == 0) return;
  checkBuffer(source, size, "TCipher.DecodeBuffer");
  checkBuffer(dest, size, "TCipher.DecodeBuffer");
  const auto* in = static_cast<const std::uint8_t*>(source);
  auto* out = static_cast<std::uint8_t*>(dest);
  if (mode_ >= cmCTSMAC) {
    runMacChain(in, size);
    return;
  }
  if (overlapsNotEqual(in, out, size)) {
    std::memmove(out, in, size);
    in = out;
  }
  const auto b = static_cast<std::size_t>(bufSize_);
  std::size_t blocks = size / b;
  switch (mode_) {
    case cmCTS:
      DecodeCTS(in, out, size);
      return;
    case cmCBC: {
      alignas(16) std::uint8_t c[kMaxBufSize];
      for (std::size_t i = 0; i < blocks; ++i) {
        // Kept because decoding in place overwrites the ciphertext block that becomes the next
        // feedback.
        std::memcpy(c, in + i * b, b);
        std::uint8_t* p = out + i * b;
        std::memcpy(p, c, b);
        Decode(p);
        xorInto(p, feedback_, b);
        std::memcpy(feedback_, c, b);
      }
      break;
    }
    case cmECB:
      DecodeBlocks(in, out, blocks);
      break;
    case cmCFB:
    case cmOFB: {
      alignas(16) std::uint8_t block[kMaxBufSize];
      for (std::size_t i = 0; i < size; ++i) {
        std::memcpy(block, feedback_, b);
        Encode(block);
        // The input byte is read before out[i] is written, since both may be the same byte and
        // cmCFB must feed back the ciphertext.
        std::uint8_t c = in[i];
        std::memmove(feedback_, feedback_ + 1, b - 1);
        feedback_[b - 1] = mode_ == cmCFB ? c : block[0];
        out[i] = static_cast<std::uint8_t>(c ^ block[0]);
      }
      OPENSSL_cleanse(block, sizeof block);
      return;
    }
    default:
      return;
  }
  if (size % b != 0) {
    partialBlock([this](std::uint8_t* x) { Encode(x); }, feedback_, in + blocks * b, out + blocks * b,
                 size % b, b);
  }
}

std::string TCipher::EncodeString(std::string_view source, int format) {
  return CodeString(source, paEncode, format);
}

std::string TCipher::DecodeString(std::string_view source, int format) {
  return CodeString(source, paDecode, format);
}

// Encrypts the feedback saved in buffer_ as one more block, starting from the vector, and returns
// the resulting feedback as text. The first Done closes a message still open; the last one resets
// the chain for the next. The modes cmOFB and cmECB are refused.
std::string TCipher::CalcMAC(int format) {
  if (mode_ == cmOFB || mode_ == cmECB) throw ECipherException(4, kMacModeMessage);
  Done();
  const auto b = static_cast<std::size_t>(bufSize_);
  alignas(16) std::uint8_t block[kMaxBufSize];
  std::memcpy(block, buffer_, b);
  EncodeBuffer(block, block, b);
  std::string code(reinterpret_cast<const char*>(feedback_), b);
  OPENSSL_cleanse(block, sizeof block);
  std::string result =
      Protection() ? Protection()->CodeString(code, paEncode, format) : StrToFormat(code, format);
  OPENSSL_cleanse(code.data(), code.size());
  Done();
  return result;
}

// --- The coding run --------------------------------------------------------------

void TCipher::CodeInit(TPAction action) {
  if (!Initialized()) notInitialized();
  // Drops feedback left by an earlier run, so each run starts from the vector.
  Done();
  TProtection::CodeInit(action);
}

void TCipher::CodeDone(TPAction action) {
  Done();
  TProtection::CodeDone(action);
}

void TCipher::CodeBuf(void* buffer, std::size_t size, TPAction action) {
  if (!Initialized()) notInitialized();
  auto* p = static_cast<std::uint8_t*>(buffer);
  // Decoding runs the base step before the cipher, the other actions after it, so decoding takes
  // the steps in the reverse order of encoding.
  switch (action) {
    case paDecode:
      TProtection::CodeBuf(buffer, size, action);
      DecodeBuffer(p, p, size);
      return;
    case paCalc:
      if (mode_ == cmOFB || mode_ == cmECB) throw ECipherException(4, kMacModeMessage);
      // The buffer goes on to the base step unchanged; only the feedback moves.
      runMacChain(p, size);
      break;
    case paWipe:
      // RAND_bytes takes an int count, hence the cap. If it fails, zeros replace the contents
      // before they are enciphered.
      if (size > 0 && RAND_bytes(p, static_cast<int>(std::min<std::size_t>(size, 1u << 30))) != 1) {
        fill(p, 0, size);
      }
      EncodeBuffer(p, p, size);
      break;
    case paEncode:
    case paScramble:
      EncodeBuffer(p, p, size);
      break;
  }
  TProtection::CodeBuf(buffer, size, action);
}

// Enciphers one known block in cmECB under the key bytes 0, 1, 2 and so on, compares it with the
// class's test vector, then deciphers it and expects the input back. A class without a factory or
// test vector gives false.
bool TCipher::SelfTest(TCipherClass cipherClass) {
  if (cipherClass == nullptr || cipherClass->Create == nullptr || cipherClass->TestVector == nullptr)
    return false;
  std::unique_ptr<TCipher> cipher = cipherClass->Create({}, nullptr);
  std::uint8_t key[64];
  for (int i = 0; i < cipherClass->KeySize && i < 64; ++i) key[i] = static_cast<std::uint8_t>(i);
  const auto b = static_cast<std::size_t>(cipherClass->BufSize);
  cipher->SetMode(cmECB);
  cipher->Init(key, cipherClass->KeySize, nullptr);
  std::uint8_t block[kMaxBufSize];
  std::memcpy(block, kCipherTestInput, b);
  cipher->EncodeBuffer(block, block, b);
  bool ok = std::memcmp(block, cipherClass->TestVector, b) == 0;
  cipher->DecodeBuffer(block, block, b);
  return ok && std::memcmp(block, kCipherTestInput, b) == 0;
}

// --- The two calls of the engine and the container ------------------------------

namespace {

// The text is fixed because the two functions below have no cipher object whose class name could
// be asked.
[[noreturn]] void rijndaelNotInitialized() {
  throw ECipherException(3, "TCipher_Rijndael is not initialized call Init() or InitKey() before.");
}

}  // namespace

void EncipherBuffer(std::string_view keyString, void* data, std::size_t size) {
  if (keyString.empty()) rijndaelNotInitialized();
  checkBuffer(data, size, "EncipherBuffer");
  // Must outlive the last use of key, since the reference may point to an object it owns.
  std::unique_ptr<TDerivedKey> holder;
  const TDerivedKey& key = TKeyCache::Lookup(keyString, DefaultHashClass(), holder);
  alignas(16) std::uint8_t feedback[16];
  // CTS coding advances the feedback, so it works on a copy. The derived key stays unchanged, and
  // each call starts from the same vector.
  std::memcpy(feedback, key.Material.Vector, 16);
  key.Key->CtsEncode(data, data, size, feedback);
  SecureZero(feedback, sizeof feedback);
}

// Reverses EncipherBuffer for the same key string and the same size. The buffer must be passed
// whole, because the chain restarts from the vector on each call.
void DecipherBuffer(std::string_view keyString, void* data, std::size_t size) {
  if (keyString.empty()) rijndaelNotInitialized();
  checkBuffer(data, size, "DecipherBuffer");
  std::unique_ptr<TDerivedKey> holder;
  const TDerivedKey& key = TKeyCache::Lookup(keyString, DefaultHashClass(), holder);
  alignas(16) std::uint8_t feedback[16];
  std::memcpy(feedback, key.Material.Vector, 16);
  key.Key->CtsDecode(data, data, size, feedback);
  SecureZero(feedback, sizeof feedback);
}

}  // namespace bidlark::codec

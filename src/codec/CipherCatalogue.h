#pragma once
// The cipher catalogue: the cipher base class with its chaining modes, the
// one block cipher (TCipher_Rijndael, AES), and the process-wide registries
// and defaults of ciphers, hashes and string formats.
//
// A class reference (TCipherClass, THashClass) points to the class's
// descriptor: its name, its class operations (GetContext, TestVector) and a
// factory. Hashes and checksums are in Hash.h, string formats in
// StringFormat.h, the key cache in KeyCache.h.
//
// Chain rules, E the block encryption, D the decryption, F the feedback and
// n the size of a final partial block:
//
//   cmCTS  whole blocks C := E(P xor F), F := C xor F; decoding P := D(C) xor F,
//          F := C xor F; a partial block B := E(F), C := P xor first n bytes
//          of B, F := B xor F (the same both ways)
//   cmCBC  whole blocks C := E(P xor F), F := C; decoding P := D(C) xor F,
//          F := C; a partial block as in cmCTS
//   cmCFB  per byte B := E(F), c := p xor B[0], F := F shifted left one byte
//          with c appended (decoding appends the input byte c)
//   cmOFB  per byte as cmCFB, appending B[0]; decoding is encoding
//   cmECB  whole blocks on their own; a partial block as in cmCTS
//   cmCTSMAC, cmCBCMAC, cmCFBMAC  the chain of cmCTS, cmCBC or cmCFB over the
//          input, updating F and writing nothing
//
// Done ends a chain: when F differs from the vector, the work block takes F
// and F returns to the vector.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/Cipher.h"
#include "codec/CipherRijndaelKey.h"
#include "codec/Hash.h"
#include "codec/KeyCache.h"
#include "codec/Protection.h"
#include "codec/StringFormat.h"

namespace bidlark::codec {

class TCipher;

struct TCipherClassInfo {
  std::string_view ClassName;      // "TCipher_Rijndael"
  const TCipherClassInfo* Parent;  // the base class, nullptr for TCipher
  int BufSize;                     // block size in bytes
  int KeySize;                     // longest key in bytes
  int UserSize;                    // bytes of the key context
  // What SelfTest expects: the block kCipherTestInput enciphered in cmECB
  // under the key of KeySize bytes 0, 1, 2, ... (BufSize bytes).
  const std::uint8_t* TestVector;
  // A new object keyed from `key` (not initialised when `key` is empty).
  std::unique_ptr<TCipher> (*Create)(std::string_view key, std::shared_ptr<TProtection> protection);

  void GetContext(int& bufSize, int& keySize, int& userSize) const {
    bufSize = BufSize;
    keySize = KeySize;
    userSize = UserSize;
  }
  bool InheritsFrom(const TCipherClassInfo* base) const;
};
using TCipherClass = const TCipherClassInfo*;

// The plaintext of the cipher self-test (the FIPS-197 example block).
inline constexpr std::uint8_t kCipherTestInput[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                      0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// Flag bits of a cipher.
inline constexpr int kCipherFlagKeyed = 0;        // keyed from a key string (InitKey)
inline constexpr int kCipherFlagInitialized = 1;  // set by InitEnd, required by every coding call

class TCipher : public TProtection {
 public:
  static constexpr int kMaxBufSize = 16;
  static constexpr int kMaxUserSize = 480;

  ~TCipher() override;

  static TCipherClass Class();
  virtual TCipherClass ClassType() const = 0;

  TCipherMode Mode() const { return mode_; }
  void SetMode(TCipherMode mode) { mode_ = mode; }
  // The hash that turns key strings into keys; nullptr sets DefaultHashClass.
  THashClass HashClass() const { return hashClass_; }
  void SetHashClass(THashClass hashClass);
  // The hash object, created from the hash class on first use.
  THash& Hash();

  int BufSize() const { return bufSize_; }
  int KeySize() const { return keySize_; }
  int UserSize() const { return userSize_; }
  std::span<const std::uint8_t> Vector() const { return {vector_, static_cast<std::size_t>(bufSize_)}; }
  std::span<const std::uint8_t> Feedback() const { return {feedback_, static_cast<std::size_t>(bufSize_)}; }
  std::span<const std::uint8_t> WorkBlock() const { return {buffer_, static_cast<std::size_t>(bufSize_)}; }
  std::span<const std::uint8_t> User() const { return {user_, static_cast<std::size_t>(userSize_)}; }
  int Flags() const { return flags_; }
  bool Initialized() const { return (flags_ & (1 << kCipherFlagInitialized)) != 0; }

  // Keys the cipher with `size` bytes of `key` (a negative size counts as 0;
  // longer than KeySize is cut, or ECipherException 2 when
  // CheckCipherKeySize() is set) and sets the vector: `iVector` (BufSize
  // bytes) when given, else E(0xFF...). Leaves the object initialised.
  virtual void Init(const void* key, int size, const void* iVector);
  // Keys the cipher from a key string: the first min(digest size, KeySize)
  // bytes of its digest under the hash class are the key; the digest is then
  // wiped by enciphering it, Done is called and flag 0 set.
  void InitKey(std::string_view key, const void* iVector = nullptr);
  virtual void Done();
  // Clears both flags and overwrites vector, feedback and work block with
  // 0xAA, then 0x55, then 0xFF (vector, feedback) and 0x00 (work block), and
  // the key context with 0xAA, 0x55, 0x00.
  virtual void Protect();

  // Codes `size` bytes from source to dest in the current mode, continuing
  // the chain. source and dest may be the same buffer. ECipherException 3
  // when the object is not initialised (dest untouched).
  void EncodeBuffer(const void* source, void* dest, std::size_t size);
  void DecodeBuffer(const void* source, void* dest, std::size_t size);
  // A fresh chain over a string: EncodeString gives the coded bytes as text
  // in `format`, DecodeString takes such text (-1: the default format).
  std::string EncodeString(std::string_view source, int format = fmtDEFAULT);
  std::string DecodeString(std::string_view source, int format = fmtDEFAULT);

  // The MAC of what was coded since the last Done: the work block (the last
  // feedback) enciphered once more in the current mode; the resulting
  // feedback, formatted through the protection's CodeString when there is
  // one, else in `format`. ECipherException 4 in cmOFB and cmECB.
  std::string CalcMAC(int format = fmtDEFAULT);

  // A coding run: CodeInit checks the object is initialised (ECipherException
  // 3) and starts a fresh chain; CodeBuf enciphers (paEncode, paScramble),
  // deciphers (paDecode), runs the MAC chain without changing the bytes
  // (paCalc) or overwrites the bytes with enciphered random bytes (paWipe);
  // CodeDone ends the chain.
  void CodeInit(TPAction action) override;
  void CodeDone(TPAction action) override;
  void CodeBuf(void* buffer, std::size_t size, TPAction action) override;

  // Enciphers and deciphers the class's test block under its test key.
  static bool SelfTest(TCipherClass cipherClass);

 protected:
  TCipher(TCipherClass cipherClass, std::shared_ptr<TProtection> protection);

  virtual void SetFlag(int index, bool value);
  virtual void InitEnd(const void* iVector);
  // One block in place.
  virtual void Encode(std::uint8_t* data) = 0;
  virtual void Decode(std::uint8_t* data) = 0;

  // Bulk forms a cipher may speed up; the defaults go block by block.
  virtual void EncodeBlocks(const std::uint8_t* source, std::uint8_t* dest, std::size_t blocks);
  virtual void DecodeBlocks(const std::uint8_t* source, std::uint8_t* dest, std::size_t blocks);
  virtual void EncodeCTS(const std::uint8_t* source, std::uint8_t* dest, std::size_t size);
  virtual void DecodeCTS(const std::uint8_t* source, std::uint8_t* dest, std::size_t size);
  // Keys from a key string through the key cache when the cipher can;
  // false leaves it to the general path.
  virtual bool InitKeyCached(std::string_view key);

  // Protect plus the key-size rules of Init; returns the key size to use.
  int PrepareInit(int size);

  std::uint8_t* vector() { return vector_; }
  std::uint8_t* feedback() { return feedback_; }
  std::uint8_t* workBlock() { return buffer_; }
  std::uint8_t* user() { return user_; }

 private:
  void runMacChain(const std::uint8_t* data, std::size_t size);
  [[noreturn]] void notInitialized() const;

  TCipherMode mode_ = cmCTS;
  THashClass hashClass_;
  std::unique_ptr<THash> hash_;
  int bufSize_;
  int keySize_;
  int userSize_;
  int flags_ = 0;
  bool holdsKey_ = false;  // key material may be in the object: Protect overwrites it
  alignas(16) std::uint8_t vector_[kMaxBufSize] = {};
  alignas(16) std::uint8_t feedback_[kMaxBufSize] = {};
  alignas(16) std::uint8_t buffer_[kMaxBufSize] = {};
  alignas(16) std::uint8_t user_[kMaxUserSize] = {};
};

// AES (FIPS-197): 16-byte blocks; 10, 12 or 14 rounds for keys of up to 16,
// 24 or 32 bytes, zero-padded. The key context holds the encryption round
// keys and the decryption round keys (equivalent inverse cipher); the block
// transform itself runs in OpenSSL.
//
// Keyed from a key string in cmCTS, the derived key comes from the key cache
// and is shared with it: such an object is used on the thread that made it.
class TCipher_Rijndael : public TCipher {
 public:
  // An empty key leaves the object not initialised.
  explicit TCipher_Rijndael(std::string_view key = {}, std::shared_ptr<TProtection> protection = nullptr);
  ~TCipher_Rijndael() override;

  static TCipherClass Class();
  TCipherClass ClassType() const override { return Class(); }

  void Init(const void* key, int size, const void* iVector) override;
  void Protect() override;
  int Rounds() const { return rounds_; }

 protected:
  void Encode(std::uint8_t* data) override;
  void Decode(std::uint8_t* data) override;
  void EncodeBlocks(const std::uint8_t* source, std::uint8_t* dest, std::size_t blocks) override;
  void DecodeBlocks(const std::uint8_t* source, std::uint8_t* dest, std::size_t blocks) override;
  void EncodeCTS(const std::uint8_t* source, std::uint8_t* dest, std::size_t size) override;
  void DecodeCTS(const std::uint8_t* source, std::uint8_t* dest, std::size_t size) override;
  bool InitKeyCached(std::string_view key) override;

 private:
  std::shared_ptr<TRijndaelKey> key_;
  int rounds_ = 0;
};

// --- Registries and process-wide settings ------------------------------------
//
// A registry entry reads "<name>=<description>"; a name not given is the
// class name less its leading "T" and everything up to the first underscore
// (TCipher_Rijndael is "Rijndael"). Names are found without regard to case.
// At start-up TCipher_Rijndael is registered (empty description) and no hash.

void RegisterCipher(TCipherClass cipherClass, std::string_view name = {}, std::string_view description = {});
void UnregisterCipher(TCipherClass cipherClass);
std::vector<std::string> CipherList();
std::vector<std::string> CipherNames();
// nullptr when no registered cipher has that name.
TCipherClass GetCipherClass(std::string_view name);
// "" when the class is not registered.
std::string GetCipherName(TCipherClass cipherClass);

void RegisterHash(THashClass hashClass, std::string_view name = {}, std::string_view description = {});
void UnregisterHash(THashClass hashClass);
std::vector<std::string> HashList();
std::vector<std::string> HashNames();
THashClass GetHashClass(std::string_view name);
std::string GetHashName(THashClass hashClass);

// Initially TCipher_Rijndael and THash_RipeMD256; nullptr restores them.
TCipherClass DefaultCipherClass();
void SetDefaultCipherClass(TCipherClass cipherClass = nullptr);
THashClass DefaultHashClass();
void SetDefaultHashClass(THashClass hashClass = nullptr);

// Whether Init refuses keys longer than the key size (initially false: they
// are cut).
bool CheckCipherKeySize();
void SetCheckCipherKeySize(bool check);

}  // namespace bidlark::codec

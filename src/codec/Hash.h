#pragma once
// The hashes and checksums of the catalogue:
//
//   THash                 digest base: Init, Calc over any number of pieces, Done
//   THash_MD4             MD4 (16-byte digest)
//   THash_RipeMD256       RIPEMD-256 (32 bytes); turns every key string into a cipher key
//   TChecksum             base of the 32-bit checksums
//   THash_XOR32           rotate-and-XOR over 16-bit words (4 bytes)
//   THash_CRC32           the CRC-32 of zip and zlib (4 bytes, least significant first)
//
// A class reference (THashClass) is a pointer to the class's descriptor: its
// name, its class operations and a factory. Descriptors live for the process.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "codec/Protection.h"

namespace bidlark::codec {

class THash;

struct THashClassInfo {
  std::string_view ClassName;      // "THash_RipeMD256"
  const THashClassInfo* Parent;    // the base class, nullptr for THash
  int DigestKeySize;               // bytes of the digest
  const std::uint8_t* TestVector;  // the digest of the self-test input, DigestKeySize bytes
  std::unique_ptr<THash> (*Create)(std::shared_ptr<TProtection> protection);

  // True for this class and every class derived from `base`.
  bool InheritsFrom(const THashClassInfo* base) const;
};
using THashClass = const THashClassInfo*;

// The input digested by every hash self-test: the 26 lower-case letters.
inline constexpr std::string_view kHashTestInput = "abcdefghijklmnopqrstuvwxyz";

class THash : public TProtection {
 public:
  explicit THash(std::shared_ptr<TProtection> protection = nullptr) : TProtection(std::move(protection)) {}

  static THashClass Class();
  virtual THashClass ClassType() const = 0;

  virtual void Init() = 0;
  virtual void Calc(const void* data, std::size_t size) = 0;
  virtual void Done() = 0;
  // The digest after Done: DigestKeySize() bytes.
  virtual const std::uint8_t* DigestKey() const = 0;
  int DigestKeySize() const { return ClassType()->DigestKeySize; }

  // The digest as text in a string format (-1: the default format).
  std::string DigestStr(int format = -1) const;

  // A hash takes part in a coding run with paCalc (any other action passes
  // the bytes on unchanged): CodeInit starts the digest, CodeBuf feeds it,
  // CodeDone ends it.
  void CodeInit(TPAction action) override;
  void CodeDone(TPAction action) override;
  void CodeBuf(void* buffer, std::size_t size, TPAction action) override;

  // One digest over a buffer, a string, a stream or a file, returned as text
  // in `format` (-1: the default string format). With a TMAC as protection
  // the result is the MAC of the data under its password (HMAC); with any
  // other protection the digest is formatted through its CodeString.
  static std::string CalcBuffer(THashClass hashClass, const void* data, std::size_t size,
                                std::shared_ptr<TProtection> protection = nullptr, int format = -1);
  static std::string CalcString(THashClass hashClass, std::string_view data,
                                std::shared_ptr<TProtection> protection = nullptr, int format = -1);
  static std::string CalcStream(THashClass hashClass, std::istream& stream, std::int64_t size,
                                std::shared_ptr<TProtection> protection = nullptr, int format = -1);
  static std::string CalcFile(THashClass hashClass, const std::string& path,
                              std::shared_ptr<TProtection> protection = nullptr, int format = -1);
  // Digests kHashTestInput and compares with the class's TestVector.
  static bool SelfTest(THashClass hashClass);

 protected:
  // Starts and ends the digest including the HMAC key blocks when the
  // protection is a TMAC; what CalcBuffer and the paCalc run use.
  void StartDigest();
  void FinishDigest();
};

class THash_MD4 : public THash {
 public:
  explicit THash_MD4(std::shared_ptr<TProtection> protection = nullptr);
  ~THash_MD4() override;

  static THashClass Class();
  THashClass ClassType() const override { return Class(); }

  void Init() override;
  void Calc(const void* data, std::size_t size) override;
  void Done() override;
  const std::uint8_t* DigestKey() const override { return digest_; }

 protected:
  // One 64-byte block into the chaining words.
  virtual void Transform(const std::uint8_t* block);
  // Sets the initial chaining words; Init of a derived hash calls it.
  void Reset(const std::uint32_t* initial, int words);

  std::uint32_t state_[8] = {};
  int words_ = 4;

 private:
  std::uint8_t buffer_[64] = {};
  std::uint64_t count_ = 0;
  std::uint8_t digest_[32] = {};
};

class THash_RipeMD256 : public THash_MD4 {
 public:
  explicit THash_RipeMD256(std::shared_ptr<TProtection> protection = nullptr)
      : THash_MD4(std::move(protection)) {}

  static THashClass Class();
  THashClass ClassType() const override { return Class(); }

  void Init() override;

 protected:
  void Transform(const std::uint8_t* block) override;
};

class TChecksum : public THash {
 public:
  using THash::THash;
  static THashClass Class();
};

// A 32-bit word; each 16-bit little-endian word w of the input gives
// S := (S rotated left by 1) xor w. An input of odd length ends with a word
// whose high byte is 0. Pieces fed to Calc pair their bytes across calls, so
// the digest does not depend on how the input is split.
class THash_XOR32 : public TChecksum {
 public:
  explicit THash_XOR32(std::shared_ptr<TProtection> protection = nullptr) : TChecksum(std::move(protection)) {
    THash_XOR32::Init();
  }

  static THashClass Class();
  THashClass ClassType() const override { return Class(); }

  void Init() override;
  void Calc(const void* data, std::size_t size) override;
  void Done() override;
  const std::uint8_t* DigestKey() const override { return digest_; }
  // The 32-bit value after Done.
  std::uint32_t Value() const { return value_; }

 protected:
  std::uint32_t value_ = 0;
  std::uint8_t digest_[4] = {};

 private:
  int pending_ = -1;  // a byte waiting for its partner, or -1
};

// The CRC-32 of zip and zlib: register from all ones, final complement; the
// digest is its four bytes, least significant first.
class THash_CRC32 : public THash_XOR32 {
 public:
  explicit THash_CRC32(std::shared_ptr<TProtection> protection = nullptr)
      : THash_XOR32(std::move(protection)) {
    THash_CRC32::Init();
  }

  static THashClass Class();
  THashClass ClassType() const override { return Class(); }

  void Init() override;
  void Calc(const void* data, std::size_t size) override;
  void Done() override;
};

// Message authentication keyed by a password: attached to a hash as its
// protection, THash::CalcBuffer gives the HMAC of the data under that
// password with that hash (block size 64; a password longer than a block is
// hashed first). The password is wiped when the object goes.
class TMAC : public TProtection {
 public:
  explicit TMAC(std::string_view password, std::shared_ptr<TProtection> protection = nullptr);
  ~TMAC() override;

  const std::string& Password() const { return password_; }

 private:
  std::string password_;
};

}  // namespace bidlark::codec

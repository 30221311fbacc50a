#pragma once
// The common base of ciphers, hashes and MACs: an object that codes bytes and
// may pass its output on through a further protection object.
//
// A protection chain is held by shared ownership (std::shared_ptr stands for
// the reference count of AddRef/Release: every holder of a protection keeps
// it alive). Coding goes first through this object and then through its
// protection; decoding undoes that, so the protection decodes first.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "codec/Exception.h"

namespace bidlark::codec {

// A protection that would reach itself through its chain.
class EProtection : public bidlark::Exception {
 public:
  using bidlark::Exception::Exception;
};

// What a pass through a protection does with the bytes.
enum TPAction : std::uint8_t {
  paEncode = 0,    // encipher (ciphers) or pass unchanged (hashes)
  paDecode = 1,    // the inverse of paEncode
  paScramble = 2,  // encipher with no intent to decode
  paCalc = 3,      // feed a digest or MAC; the bytes stay unchanged
  paWipe = 4,      // overwrite the bytes so that nothing of them remains
};

inline constexpr const char* kCircularProtection =
    "Circular Protection detected, Protection Object is invalid.";

class TProtection {
 public:
  explicit TProtection(std::shared_ptr<TProtection> protection = nullptr);
  virtual ~TProtection();
  TProtection(const TProtection&) = delete;
  TProtection& operator=(const TProtection&) = delete;

  const std::shared_ptr<TProtection>& Protection() const { return protection_; }
  // Chains `protection` behind this object; EProtection when the chain of
  // `protection` leads back to this object (or it is this object).
  void SetProtection(std::shared_ptr<TProtection> protection);

  // One coding run: CodeInit, any number of CodeBuf calls, CodeDone. The base
  // class passes each call on to the protection.
  virtual void CodeInit(TPAction action);
  virtual void CodeDone(TPAction action);
  virtual void CodeBuf(void* buffer, std::size_t size, TPAction action);

  // `size` bytes of `source` (all of it when size is negative) coded in
  // pieces to `dest`. The pieces are whole multiples of 16 bytes, so a
  // cipher gives the same bytes as coding one buffer.
  virtual void CodeStream(std::istream& source, std::ostream& dest, std::int64_t size, TPAction action);
  virtual void CodeFile(const std::string& sourcePath, const std::string& destPath, TPAction action);
  // Decoding takes text in the string format `format` (-1: the default) and
  // returns the plain bytes; every other action takes bytes and returns the
  // coded bytes as text in that format.
  virtual std::string CodeString(std::string_view source, TPAction action, int format);
  // CodeInit, CodeBuf, CodeDone over one buffer in place.
  virtual void CodeBuffer(void* buffer, std::size_t size, TPAction action);

 private:
  std::shared_ptr<TProtection> protection_;
};

}  // namespace bidlark::codec

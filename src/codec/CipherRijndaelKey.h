#pragma once
// A ready AES key: the OpenSSL block transform (hardware accelerated where the
// processor offers it) keyed once, plus the cmCTS chain over whole buffers.
//
// This is the working core under TCipher_Rijndael and the key cache. It holds
// no chain state of its own between buffers that a caller could observe: the
// feedback block is passed in and out by the caller.
//
// Not thread-safe: one key object is used by one thread at a time (the key
// cache is per thread, see KeyCache.h).

#include <cstddef>
#include <cstdint>
#include <memory>

namespace bidlark::codec {

class TRijndaelKey {
 public:
  static constexpr std::size_t kBlockSize = 16;

  // key holds 16, 24 or 32 bytes: AES-128, AES-192 or AES-256.
  TRijndaelKey(const std::uint8_t* key, std::size_t keyBytes);
  ~TRijndaelKey();
  TRijndaelKey(const TRijndaelKey&) = delete;
  TRijndaelKey& operator=(const TRijndaelKey&) = delete;

  // One block, in and out may be the same 16 bytes.
  void EncryptBlock(const std::uint8_t* in, std::uint8_t* out);
  void DecryptBlock(const std::uint8_t* in, std::uint8_t* out);
  // Whole blocks on their own (ECB); in and out are equal or do not overlap.
  void EncryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks);
  void DecryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks);

  // The cmCTS chain over `size` bytes from `source` to `dest` (equal, or not
  // overlapping, or overlapping: then the bytes are moved first), continuing
  // from the feedback F (16 bytes, updated). Whole blocks: C := E(P xor F),
  // F := C xor F (decoding: P := D(C) xor F, F := C xor F); a final partial
  // block of n bytes: B := E(F), out := first n bytes of in xor B, F := B xor F.
  void CtsEncode(const void* source, void* dest, std::size_t size, std::uint8_t* feedback);
  void CtsDecode(const void* source, void* dest, std::size_t size, std::uint8_t* feedback);

  int Rounds() const { return rounds_; }

 private:
  void decodeInPlace(std::uint8_t* data, std::size_t size, std::uint8_t* feedback);
  void decodeTail(const std::uint8_t* c, std::uint8_t* p, std::size_t n, std::uint8_t* f);

  struct Contexts;
  std::unique_ptr<Contexts> ctx_;
  int rounds_;
  // The chain value the CBC context carries after its last call: the last
  // ciphertext block it produced (see CtsEncode for why CBC is used).
  alignas(16) std::uint8_t cbcChain_[kBlockSize] = {};
};

}  // namespace bidlark::codec

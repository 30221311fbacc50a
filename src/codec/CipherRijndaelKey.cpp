#include "codec/CipherRijndaelKey.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/CipherWipe.h"
#include "codec/Exception.h"

namespace bidlark::codec {

namespace {

constexpr std::size_t B = TRijndaelKey::kBlockSize;

// The deciphering of a buffer in place goes through this much scratch space
// at a time: one container page (254 blocks) is one call into OpenSSL.
constexpr std::size_t kDecodeChunkBlocks = 256;

struct CipherDeleter {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
struct ContextDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER, CipherDeleter>;
using ContextPtr = std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter>;

[[noreturn]] void fail(const char* what) {
  throw bidlark::Exception(std::string("AES block transform failed (") + what + ")");
}

// The OpenSSL cipher implementations, fetched once for the process and never
// freed, so that a cipher used from a destructor late at exit still finds
// them (OpenSSL's own clean-up at exit releases what lies under them).
struct Algorithms {
  CipherPtr ecb[3];
  CipherPtr cbc[3];
  Algorithms() {
    static const char* const ecbNames[3] = {"AES-128-ECB", "AES-192-ECB", "AES-256-ECB"};
    static const char* const cbcNames[3] = {"AES-128-CBC", "AES-192-CBC", "AES-256-CBC"};
    for (int i = 0; i < 3; ++i) {
      ecb[i].reset(EVP_CIPHER_fetch(nullptr, ecbNames[i], nullptr));
      cbc[i].reset(EVP_CIPHER_fetch(nullptr, cbcNames[i], nullptr));
      if (!ecb[i] || !cbc[i]) fail("fetch");
    }
  }
  static const Algorithms& get() {
    static const Algorithms* const algorithms = new Algorithms;
    return *algorithms;
  }
};

inline void xorBlock(std::uint8_t* d, const std::uint8_t* a) {
  std::uint64_t x[2], y[2];
  std::memcpy(x, d, B);
  std::memcpy(y, a, B);
  x[0] ^= y[0];
  x[1] ^= y[1];
  std::memcpy(d, x, B);
}

inline void xorBlock3(std::uint8_t* d, const std::uint8_t* a, const std::uint8_t* b) {
  std::uint64_t x[2], y[2];
  std::memcpy(x, a, B);
  std::memcpy(y, b, B);
  x[0] ^= y[0];
  x[1] ^= y[1];
  std::memcpy(d, x, B);
}

bool overlaps(const void* a, const void* b, std::size_t size) {
  auto pa = reinterpret_cast<std::uintptr_t>(a);
  auto pb = reinterpret_cast<std::uintptr_t>(b);
  return pa < pb + size && pb < pa + size;
}

#if defined(__SSE2__)
inline __m128i loadBlock(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void storeBlock(std::uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
#endif

// out[i] := d[i] xor F, F := F xor c[i] for n blocks, F the running feedback:
// the whole-block step of decoding once D of every block is in d. `out` may
// be `c` or `d`: every block is read before it is written. DAligned: d is
// 16-byte aligned (the scratch space), so its loads fold into the XORs.
template <bool DAligned>
void applyFeedback(std::uint8_t* out, const std::uint8_t* d, const std::uint8_t* c, std::size_t n,
                   std::uint8_t* feedback) {
  std::size_t i = 0;
#if defined(__SSE2__)
  auto loadD = [](const std::uint8_t* p) {
    if constexpr (DAligned) {
      return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
    } else {
      return loadBlock(p);
    }
  };
  __m128i f = loadBlock(feedback);
  // Four blocks at a time, eight a step. The loop is bound by the
  // instructions it issues, not by the chain of the feedback (one XOR a
  // block), so it is written for the fewest: aligned scratch loads fold
  // into the XORs, and the feedback of each block is the previous one's
  // plus one ciphertext block.
  auto four = [&](std::size_t at) {
    __m128i c0 = loadBlock(c + at), c1 = loadBlock(c + at + 16), c2 = loadBlock(c + at + 32),
            c3 = loadBlock(c + at + 48);
    __m128i f1 = _mm_xor_si128(f, c0);
    __m128i f2 = _mm_xor_si128(f1, c1);
    __m128i f3 = _mm_xor_si128(f2, c2);
    storeBlock(out + at, _mm_xor_si128(f, loadD(d + at)));
    storeBlock(out + at + 16, _mm_xor_si128(f1, loadD(d + at + 16)));
    storeBlock(out + at + 32, _mm_xor_si128(f2, loadD(d + at + 32)));
    storeBlock(out + at + 48, _mm_xor_si128(f3, loadD(d + at + 48)));
    f = _mm_xor_si128(f3, c3);
  };
  for (; i + 8 <= n; i += 8) {
    four(i * B);
    four(i * B + 64);
  }
  if (i + 4 <= n) {
    four(i * B);
    i += 4;
  }
  for (; i < n; ++i) {
    __m128i cb = loadBlock(c + i * B);
    storeBlock(out + i * B, _mm_xor_si128(f, loadD(d + i * B)));
    f = _mm_xor_si128(f, cb);
  }
  storeBlock(feedback, f);
#else
  for (; i < n; ++i) {
    alignas(16) std::uint8_t cb[B];
    std::memcpy(cb, c + i * B, B);
    xorBlock3(out + i * B, d + i * B, feedback);
    xorBlock(feedback, cb);
  }
#endif
}

// Wiping through the C library's own fill, called as a function. Given a
// variable length the compiler writes a fill inline as a string
// instruction, several times slower than the library's vector fill at the
// sizes of records and pages; and a call through a volatile pointer is one
// the compiler cannot drop as a dead store either.
void* (*const volatile librarySet)(void*, int, std::size_t) = std::memset;

void libraryZero(void* p, std::size_t size) {
  librarySet(p, 0, size);
}

// Whole blocks through a ready ECB context. EVP_Cipher is the cipher's own
// call, without the partial-block bookkeeping of EVP_*Update that whole
// blocks never need (a few nanoseconds a call, which counts on records); it
// returns the bytes done (1 for ciphers of the older kind) and 0 or -1 when
// it fails.
void cipherBlocks(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                  const char* what) {
  while (blocks > 0) {
    std::size_t n = blocks > (1u << 20) ? (1u << 20) : blocks;
    if (EVP_Cipher(ctx, out, in, static_cast<unsigned>(n * B)) <= 0) fail(what);
    in += n * B;
    out += n * B;
    blocks -= n;
  }
}

}  // namespace

struct TRijndaelKey::Contexts {
  ContextPtr encEcb{EVP_CIPHER_CTX_new()};
  ContextPtr decEcb{EVP_CIPHER_CTX_new()};
  ContextPtr encCbc{EVP_CIPHER_CTX_new()};
};

TRijndaelKey::TRijndaelKey(const std::uint8_t* key, std::size_t keyBytes)
    : ctx_(std::make_unique<Contexts>()) {
  int index;
  switch (keyBytes) {
    case 16:
      index = 0;
      rounds_ = 10;
      break;
    case 24:
      index = 1;
      rounds_ = 12;
      break;
    case 32:
      index = 2;
      rounds_ = 14;
      break;
    default:
      throw std::invalid_argument("TRijndaelKey: key of 16, 24 or 32 bytes expected");
  }
  const Algorithms& alg = Algorithms::get();
  if (!ctx_->encEcb || !ctx_->decEcb || !ctx_->encCbc) fail("context");
  if (EVP_EncryptInit_ex2(ctx_->encEcb.get(), alg.ecb[index].get(), key, nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(ctx_->decEcb.get(), alg.ecb[index].get(), key, nullptr, nullptr) != 1 ||
      EVP_EncryptInit_ex2(ctx_->encCbc.get(), alg.cbc[index].get(), key, cbcChain_, nullptr) != 1) {
    fail("key");
  }
  EVP_CIPHER_CTX_set_padding(ctx_->encEcb.get(), 0);
  EVP_CIPHER_CTX_set_padding(ctx_->decEcb.get(), 0);
  EVP_CIPHER_CTX_set_padding(ctx_->encCbc.get(), 0);
}

// Freeing the OpenSSL contexts wipes their round keys.
TRijndaelKey::~TRijndaelKey() {
  OPENSSL_cleanse(cbcChain_, sizeof cbcChain_);
}

void TRijndaelKey::EncryptBlock(const std::uint8_t* in, std::uint8_t* out) {
  EncryptBlocks(in, out, 1);
}

void TRijndaelKey::DecryptBlock(const std::uint8_t* in, std::uint8_t* out) {
  DecryptBlocks(in, out, 1);
}

void TRijndaelKey::EncryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) {
  cipherBlocks(ctx_->encEcb.get(), in, out, blocks, "encrypt");
}

void TRijndaelKey::DecryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) {
  cipherBlocks(ctx_->decEcb.get(), in, out, blocks, "decrypt");
}

// Encoding is a chain: every block needs the previous result, so it cannot be
// spread over the parallel AES units the way ECB is. What can be saved is the
// cost of the calls. OpenSSL's CBC chains C[i] = E(P'[i] xor C[i-1]) inside
// one call, and with P'[i+1] := P[i+1] xor F[i-1] that equals our
// E(P[i+1] xor F[i]), because F[i] = C[i] xor F[i-1]. The first block of a
// pair takes P'[i] := P[i] xor F[i-1] xor X, X the chain the CBC context
// carries from its previous call. So two blocks go through one call.
void TRijndaelKey::CtsEncode(const void* source, void* dest, std::size_t size, std::uint8_t* feedback) {
  if (size == 0) return;
  auto* out = static_cast<std::uint8_t*>(dest);
  const auto* in = static_cast<const std::uint8_t*>(source);
  if (in != out && overlaps(in, out, size)) {
    std::memmove(out, in, size);
    in = out;
  }
  alignas(16) std::uint8_t f[B];
  std::memcpy(f, feedback, B);
  std::size_t blocks = size / B;
  std::size_t i = 0;
  for (; i + 2 <= blocks; i += 2) {
    std::uint8_t* c = out + i * B;
    const std::uint8_t* p = in + i * B;
    xorBlock3(c, p, f);
    xorBlock(c, cbcChain_);
    xorBlock3(c + B, p + B, f);
    int outl = 0;
    if (EVP_EncryptUpdate(ctx_->encCbc.get(), c, &outl, c, 2 * B) != 1) {
      // Put the CBC context's chain back to a known value before giving up,
      // so the next buffer is coded right.
      std::memset(cbcChain_, 0, B);
      EVP_EncryptInit_ex2(ctx_->encCbc.get(), nullptr, nullptr, cbcChain_, nullptr);
      fail("encrypt");
    }
    xorBlock(f, c);
    xorBlock(f, c + B);
    std::memcpy(cbcChain_, c + B, B);
  }
  if (i < blocks) {
    std::uint8_t* c = out + i * B;
    xorBlock3(c, in + i * B, f);
    EncryptBlock(c, c);
    xorBlock(f, c);
  }
  std::size_t rest = size % B;
  if (rest != 0) {
    alignas(16) std::uint8_t b[B];
    EncryptBlock(f, b);
    const std::uint8_t* p = in + blocks * B;
    std::uint8_t* c = out + blocks * B;
    for (std::size_t k = 0; k < rest; ++k) c[k] = static_cast<std::uint8_t>(p[k] ^ b[k]);
    xorBlock(f, b);
    SecureZero(b, B);
  }
  std::memcpy(feedback, f, B);
  SecureZero(f, B);
}

// Decoding parallelises: D of every ciphertext block is independent, and the
// feedback is an XOR prefix of the ciphertext. So the whole blocks go through
// OpenSSL in one call (into scratch space when coding in place, since the
// ciphertext is still needed for the feedback).
void TRijndaelKey::CtsDecode(const void* source, void* dest, std::size_t size, std::uint8_t* feedback) {
  if (size == 0) return;
  auto* out = static_cast<std::uint8_t*>(dest);
  const auto* in = static_cast<const std::uint8_t*>(source);
  if (in == out) {
    decodeInPlace(out, size, feedback);
    return;
  }
  if (overlaps(in, out, size)) {
    std::memmove(out, in, size);
    decodeInPlace(out, size, feedback);
    return;
  }
  alignas(16) std::uint8_t f[B];
  std::memcpy(f, feedback, B);
  std::size_t blocks = size / B;
  DecryptBlocks(in, out, blocks);
  applyFeedback<false>(out, out, in, blocks, f);
  decodeTail(in + blocks * B, out + blocks * B, size % B, f);
  std::memcpy(feedback, f, B);
  SecureZero(f, B);
}

// The final partial block of n bytes (n < 16, maybe 0): P := C xor E(F),
// F := F xor E(F).
void TRijndaelKey::decodeTail(const std::uint8_t* c, std::uint8_t* p, std::size_t n, std::uint8_t* f) {
  if (n == 0) return;
  alignas(16) std::uint8_t b[B];
  EncryptBlock(f, b);
  for (std::size_t k = 0; k < n; ++k) p[k] = static_cast<std::uint8_t>(c[k] ^ b[k]);
  xorBlock(f, b);
  SecureZero(b, B);
}

// In place, the blocks are deciphered into scratch space and the feedback
// pass takes the ciphertext from the buffer, then overwrites it. D(C) in the
// scratch space is the plain text up to the feedback, so the space is wiped
// afterwards.
void TRijndaelKey::decodeInPlace(std::uint8_t* data, std::size_t size, std::uint8_t* feedback) {
  alignas(16) std::uint8_t f[B];
  std::memcpy(f, feedback, B);
  std::size_t blocks = size / B;
  if (blocks > 0) {
    // The scratch space is placed so that it does not sit near a multiple
    // of 4 KiB from the buffer: loads from it would then wait on stores to
    // the buffer that merely share the low address bits.
    alignas(64) std::uint8_t area[kDecodeChunkBlocks * B + 2048];
    auto distance = (reinterpret_cast<std::uintptr_t>(area) - reinterpret_cast<std::uintptr_t>(data)) & 4095u;
    std::uint8_t* scratch = area + (distance < 1024 || distance > 4096 - 1024 ? 2048 : 0);
    std::size_t used = 0;
    for (std::size_t first = 0; first < blocks; first += kDecodeChunkBlocks) {
      std::size_t n = blocks - first < kDecodeChunkBlocks ? blocks - first : kDecodeChunkBlocks;
      std::uint8_t* c = data + first * B;
      if (n > used) used = n;
      try {
        DecryptBlocks(c, scratch, n);
      } catch (...) {
        libraryZero(scratch, used * B);
        SecureZero(f, B);
        throw;
      }
      applyFeedback<true>(c, scratch, c, n, f);
    }
    libraryZero(scratch, used * B);
  }
  decodeTail(data + blocks * B, data + blocks * B, size % B, f);
  std::memcpy(feedback, f, B);
  SecureZero(f, B);
}

}  // namespace bidlark::codec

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

// out[i] := d[i] xor F, F := F xor c[i] for n blocks, F the running feedback:
// the whole-block step of decoding once D of every block is in d. `out` may
// be `c` or `d`: every block is read before it is written.
void applyFeedback(std::uint8_t* out, const std::uint8_t* d, const std::uint8_t* c, std::size_t n,
                   std::uint8_t* feedback) {
  std::size_t i = 0;
#if defined(__SSE2__)
  auto load = [](const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  auto store = [](std::uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); };
  __m128i f = load(feedback);
  // Four blocks a step: the loop is bound by instructions, not by the chain.
  for (; i + 4 <= n; i += 4) {
    const std::uint8_t* cb = c + i * B;
    const std::uint8_t* db = d + i * B;
    std::uint8_t* ob = out + i * B;
    __m128i c0 = load(cb), c1 = load(cb + 16), c2 = load(cb + 32), c3 = load(cb + 48);
    __m128i d0 = load(db), d1 = load(db + 16), d2 = load(db + 32), d3 = load(db + 48);
    __m128i f1 = _mm_xor_si128(f, c0);
    __m128i f2 = _mm_xor_si128(f1, c1);
    __m128i f3 = _mm_xor_si128(f2, c2);
    store(ob, _mm_xor_si128(d0, f));
    store(ob + 16, _mm_xor_si128(d1, f1));
    store(ob + 32, _mm_xor_si128(d2, f2));
    store(ob + 48, _mm_xor_si128(d3, f3));
    f = _mm_xor_si128(f3, c3);
  }
  for (; i < n; ++i) {
    __m128i cb = load(c + i * B);
    store(out + i * B, _mm_xor_si128(load(d + i * B), f));
    f = _mm_xor_si128(f, cb);
  }
  store(feedback, f);
#else
  for (; i < n; ++i) {
    alignas(16) std::uint8_t cb[B];
    std::memcpy(cb, c + i * B, B);
    xorBlock3(out + i * B, d + i * B, feedback);
    xorBlock(feedback, cb);
  }
#endif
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
  while (blocks > 0) {
    std::size_t n = blocks > (1u << 20) ? (1u << 20) : blocks;
    int outl = 0;
    if (EVP_EncryptUpdate(ctx_->encEcb.get(), out, &outl, in, static_cast<int>(n * B)) != 1) fail("encrypt");
    in += n * B;
    out += n * B;
    blocks -= n;
  }
}

void TRijndaelKey::DecryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) {
  while (blocks > 0) {
    std::size_t n = blocks > (1u << 20) ? (1u << 20) : blocks;
    int outl = 0;
    if (EVP_DecryptUpdate(ctx_->decEcb.get(), out, &outl, in, static_cast<int>(n * B)) != 1) fail("decrypt");
    in += n * B;
    out += n * B;
    blocks -= n;
  }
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
  if (in != out && overlaps(in, out, size)) {
    std::memmove(out, in, size);
    in = out;
  }
  alignas(16) std::uint8_t f[B];
  std::memcpy(f, feedback, B);
  std::size_t blocks = size / B;
  if (in != out) {
    DecryptBlocks(in, out, blocks);
    applyFeedback(out, out, in, blocks, f);
  } else if (blocks > 0) {
    // The scratch space is placed so that it does not sit a multiple of 4 KiB
    // from the buffer: loads from it would then wait on stores to the buffer
    // that merely share the low address bits.
    alignas(64) std::uint8_t area[kDecodeChunkBlocks * B + 2048];
    auto distance = (reinterpret_cast<std::uintptr_t>(area) - reinterpret_cast<std::uintptr_t>(out)) & 4095u;
    std::uint8_t* scratch = area + (distance < 512 || distance > 4096 - 512 ? 2048 : 0);
    std::size_t used = 0;
    for (std::size_t first = 0; first < blocks; first += kDecodeChunkBlocks) {
      std::size_t n = blocks - first < kDecodeChunkBlocks ? blocks - first : kDecodeChunkBlocks;
      std::uint8_t* c = out + first * B;
      DecryptBlocks(c, scratch, n);
      applyFeedback(c, scratch, c, n, f);
      if (n > used) used = n;
    }
    SecureZero(scratch, used * B);
  }
  std::size_t rest = size % B;
  if (rest != 0) {
    alignas(16) std::uint8_t b[B];
    EncryptBlock(f, b);
    const std::uint8_t* c = in + blocks * B;
    std::uint8_t* p = out + blocks * B;
    for (std::size_t k = 0; k < rest; ++k) p[k] = static_cast<std::uint8_t>(c[k] ^ b[k]);
    xorBlock(f, b);
    SecureZero(b, B);
  }
  std::memcpy(feedback, f, B);
  SecureZero(f, B);
}

}  // namespace bidlark::codec

// The cipher against the bare AES transform of OpenSSL over the same buffers.
//
// Workloads (each over a working set of distinct buffers, in place):
//   page    4064-byte container page data areas
//   record  768-byte record field areas
// Ours: EncipherBuffer/DecipherBuffer (key from the key cache, a fresh cmCTS
// chain per buffer) and the object form the callers were written against
// (TCipher_Rijndael made from the key string, one coding call, destroyed).
// Peers: AES-256-ECB through EVP with a ready context, one call per buffer
// (the throughput of the parallel AES units), and AES-256-CBC encryption, the
// same kind of chain as cmCTS encoding, where every block waits for the one
// before (the physical limit of any chained encoder).

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codec/CipherCatalogue.h"
#include "codec/KeyCache.h"
#include "support/Ratio.h"

namespace {

using namespace bidlark;
using bench::bestOf;
using bench::printRatio;

struct Workload {
  const char* name;
  std::size_t size;
  std::size_t count;
};

struct Evp {
  EVP_CIPHER_CTX* ecbEnc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* ecbDec = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* cbcEnc = EVP_CIPHER_CTX_new();
  explicit Evp(const std::uint8_t* key) {
    std::uint8_t iv[16] = {};
    EVP_EncryptInit_ex(ecbEnc, EVP_aes_256_ecb(), nullptr, key, nullptr);
    EVP_DecryptInit_ex(ecbDec, EVP_aes_256_ecb(), nullptr, key, nullptr);
    EVP_EncryptInit_ex(cbcEnc, EVP_aes_256_cbc(), nullptr, key, iv);
    EVP_CIPHER_CTX_set_padding(ecbEnc, 0);
    EVP_CIPHER_CTX_set_padding(ecbDec, 0);
    EVP_CIPHER_CTX_set_padding(cbcEnc, 0);
  }
  ~Evp() {
    EVP_CIPHER_CTX_free(ecbEnc);
    EVP_CIPHER_CTX_free(ecbDec);
    EVP_CIPHER_CTX_free(cbcEnc);
  }
};

volatile std::uint8_t gSink;

double throughput(std::size_t bytes, double seconds) {
  return static_cast<double>(bytes) / seconds / 1e6;
}

void runWorkload(const Workload& w, const std::string& keyString, Evp& evp) {
  std::vector<std::uint8_t> data(w.size * w.count);
  std::mt19937 rng(1);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  const std::size_t total = data.size();
  // Each timing codes the working set `passes` times (16 MiB). The
  // measurements take turns, round after round, and each keeps its best
  // round, so that ours and the peers see the same machine (it is shared).
  const int rounds = 25;
  const int passes = static_cast<int>(16 * 1024 * 1024 / total);
  const std::size_t bytes = total * static_cast<std::size_t>(passes);
  int outl = 0;
  auto over = [&](auto&& perBuffer) {
    return [&, perBuffer] {
      for (int p = 0; p < passes; ++p) {
        for (std::size_t i = 0; i < w.count; ++i) perBuffer(data.data() + i * w.size);
      }
      gSink = data[0];
    };
  };
  std::vector<std::function<void()>> jobs = {
      over([&](std::uint8_t* b) { EVP_EncryptUpdate(evp.ecbEnc, b, &outl, b, static_cast<int>(w.size)); }),
      over([&](std::uint8_t* b) { EVP_DecryptUpdate(evp.ecbDec, b, &outl, b, static_cast<int>(w.size)); }),
      over([&](std::uint8_t* b) { EVP_EncryptUpdate(evp.cbcEnc, b, &outl, b, static_cast<int>(w.size)); }),
      over([&](std::uint8_t* b) { codec::EncipherBuffer(keyString, b, w.size); }),
      over([&](std::uint8_t* b) { codec::DecipherBuffer(keyString, b, w.size); }),
      over([&](std::uint8_t* b) {
        codec::TCipher_Rijndael cipher(keyString);
        cipher.EncodeBuffer(b, b, w.size);
      }),
      over([&](std::uint8_t* b) {
        codec::TCipher_Rijndael cipher(keyString);
        cipher.DecodeBuffer(b, b, w.size);
      }),
  };
  std::vector<double> best(jobs.size(), 1e300);
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t j = 0; j < jobs.size(); ++j) best[j] = std::min(best[j], bench::timeSeconds(jobs[j]));
  }
  const double ecbEnc = best[0], ecbDec = best[1], cbcEnc = best[2], oursEnc = best[3], oursDec = best[4],
               objEnc = best[5], objDec = best[6];
  // Deriving the key for every buffer, as each fresh cipher did before the
  // key cache: a tenth of the work, it is that slow.
  const int slowPasses = passes / 10 > 0 ? passes / 10 : 1;
  double derive = bestOf(
      3, [] {},
      [&] {
        for (int p = 0; p < slowPasses; ++p) {
          for (std::size_t i = 0; i < w.count; ++i) {
            std::unique_ptr<codec::TDerivedKey> key =
                codec::DeriveRijndaelKey(keyString, codec::THash_RipeMD256::Class());
            std::uint8_t f[16];
            std::memcpy(f, key->Material.Vector, 16);
            key->Key->CtsEncode(data.data() + i * w.size, data.data() + i * w.size, w.size, f);
          }
        }
      });
  const std::size_t slowBytes = total * static_cast<std::size_t>(slowPasses);

  std::printf(
      "# %s: %zu bytes x %zu buffers; MB/s: ECB enc %.0f dec %.0f, CBC enc %.0f; "
      "ours enc %.0f dec %.0f; object enc %.0f dec %.0f; derived per buffer %.0f\n",
      w.name, w.size, w.count, throughput(bytes, ecbEnc), throughput(bytes, ecbDec),
      throughput(bytes, cbcEnc), throughput(bytes, oursEnc), throughput(bytes, oursDec),
      throughput(bytes, objEnc), throughput(bytes, objDec), throughput(slowBytes, derive));
  std::string n = w.name;
  // Throughput ratios: above 1 we are faster.
  printRatio("cipher_encode_" + n + "_throughput", "openssl_aes256_ecb", throughput(bytes, oursEnc),
             throughput(bytes, ecbEnc));
  printRatio("cipher_decode_" + n + "_throughput", "openssl_aes256_ecb", throughput(bytes, oursDec),
             throughput(bytes, ecbDec));
  printRatio("cipher_encode_" + n + "_throughput", "openssl_aes256_cbc_chain", throughput(bytes, oursEnc),
             throughput(bytes, cbcEnc));
  printRatio("cipher_object_encode_" + n + "_throughput", "openssl_aes256_ecb", throughput(bytes, objEnc),
             throughput(bytes, ecbEnc));
  printRatio("cipher_object_decode_" + n + "_throughput", "openssl_aes256_ecb", throughput(bytes, objDec),
             throughput(bytes, ecbDec));
  printRatio("cipher_key_cache_" + n + "_throughput", "derived_per_buffer", throughput(bytes, oursEnc),
             throughput(slowBytes, derive));
}

}  // namespace

int main() {
  std::string pageKey(32, '\0');
  std::mt19937 rng(2);
  for (auto& c : pageKey) c = static_cast<char>(1 + rng() % 254);
  pageKey.push_back('\0');
  std::uint8_t rawKey[32];
  for (auto& b : rawKey) b = static_cast<std::uint8_t>(rng());
  Evp evp(rawKey);
  const Workload workloads[] = {{"page", 4064, 256}, {"record", 768, 1024}};
  for (const auto& w : workloads) runWorkload(w, pageKey, evp);
  return 0;
}

// Buffer compression against its peers, in one run, on the same input.
//
// Input (fixed seed): sales rendered as CSV by the shared sales generator,
// about 20 MiB of text.
//
//   zlib   aaCompressBuffer at clFastest against zlib's own compress2 at
//          level 1, and aaDecompressBuffer against uncompress, on the same
//          buffers: the whole text cut into 256 KiB values. Time; the goal is
//          within 5 % (a ratio of at most 1.05).
//   ppmd   our PPMd variant G coder on the whole text as one stream, at order
//          5 with 20 MiB and order 16 with 50 MiB of model memory, against
//          7-Zip's PPMd coder with the same order and memory, run as the
//          7zz program on a file in a temporary folder (7zz a -m0=PPMd:o=N:
//          mem=Mm -mmt=1, then 7zz t for decoding); its time includes
//          starting the process and reading and writing its files, nothing
//          is subtracted. Throughput ours/7zz; the goal is at least 0.8.
//          Also the engine's own chunked path (aaCompressBuffer at clDefault
//          and clMax) and the compressed sizes of both coders.
//
// Lines: "RATIO zlib_<compress|decompress> ours/zlib = x" (time, below 1 is
// faster), "RATIO ppmd_o<N>_<compress|decompress> ours/7zz = x" (throughput,
// above 1 is faster), and INFO lines with times and sizes.

#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "codec/Compression.h"
#include "codec/PpmdModel.h"
#include "sample/SalesSample.h"
#include "support/Ratio.h"

namespace {

using namespace bidlark;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kTargetBytes = 20u << 20;
constexpr std::size_t kZlibValue = 256u << 10;

Bytes salesCsv() {
  std::string csv = sample::GenerateSalesCsv(20240601, 1000);
  const std::size_t perRecord = csv.size() / 1000 + 1;
  csv = sample::GenerateSalesCsv(20240601, static_cast<std::int32_t>(kTargetBytes / perRecord + 1000));
  csv.resize(std::min(csv.size(), kTargetBytes));
  return Bytes(csv.begin(), csv.end());
}

double mib(std::size_t bytes) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// Runs a shell command line, quietly; the wall time in seconds, or a
// negative value when it failed.
double runTimed(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  const int rc = std::system((command + " >/dev/null 2>&1").c_str());
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return rc == 0 ? t : -1.0;
}

void benchZlib(const Bytes& input) {
  std::vector<Bytes> values;
  for (std::size_t at = 0; at < input.size(); at += kZlibValue)
    values.emplace_back(input.begin() + static_cast<long>(at),
                        input.begin() + static_cast<long>(std::min(input.size(), at + kZlibValue)));
  std::vector<Bytes> ours(values.size()), peer(values.size());
  for (std::size_t i = 0; i < values.size(); ++i)
    peer[i].resize(compressBound(static_cast<uLong>(values[i].size())));

  const double tOurs = bench::bestOf(
      5, [] {},
      [&] {
        for (std::size_t i = 0; i < values.size(); ++i) {
          std::size_t n = 0;
          if (!codec::aaCompressBuffer(values[i].data(), values[i].size(), ours[i], n, codec::clFastest))
            std::abort();
        }
      });
  std::vector<uLongf> peerSizes(values.size());
  const double tPeer = bench::bestOf(
      5, [] {},
      [&] {
        for (std::size_t i = 0; i < values.size(); ++i) {
          peerSizes[i] = static_cast<uLongf>(peer[i].size());
          if (compress2(peer[i].data(), &peerSizes[i], values[i].data(), static_cast<uLong>(values[i].size()),
                        1) != Z_OK)
            std::abort();
        }
      });
  std::size_t oursBytes = 0, peerBytes = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    oursBytes += ours[i].size();
    peerBytes += peerSizes[i];
  }
  std::printf(
      "INFO zlib compress: ours %.3f s, zlib %.3f s, %zu values, %.1f MiB -> ours %.2f MiB, zlib %.2f MiB\n",
      tOurs, tPeer, values.size(), mib(input.size()), mib(oursBytes), mib(peerBytes));
  bench::printRatio("zlib_compress", "zlib", tOurs, tPeer);

  Bytes out, plain(kZlibValue);
  const double dOurs = bench::bestOf(
      5, [] {},
      [&] {
        for (std::size_t i = 0; i < values.size(); ++i) {
          std::size_t n = values[i].size();
          if (!codec::aaDecompressBuffer(ours[i].data(), ours[i].size(), out, codec::clFastest, n))
            std::abort();
        }
      });
  const double dPeer = bench::bestOf(
      5, [] {},
      [&] {
        for (std::size_t i = 0; i < values.size(); ++i) {
          uLongf n = static_cast<uLongf>(plain.size());
          if (uncompress(plain.data(), &n, peer[i].data(), peerSizes[i]) != Z_OK) std::abort();
        }
      });
  std::printf("INFO zlib decompress: ours %.3f s, zlib %.3f s\n", dOurs, dPeer);
  bench::printRatio("zlib_decompress", "zlib", dOurs, dPeer);
}

void benchPpmd(const Bytes& input, const std::filesystem::path& dir, int order, int memoryMB, bool have7zz) {
  codec::TPpmdModel model;
  if (!model.Reserve(static_cast<std::uint32_t>(memoryMB) << 20)) std::abort();
  const std::string name = "ppmd_o" + std::to_string(order);
  const auto in = dir / "sales.csv";
  const auto archive = dir / (name + ".7z");
  const std::string method = "-m0=PPMd:o=" + std::to_string(order) + ":mem=" + std::to_string(memoryMB) + "m";
  // Ours and the peer take turns, three rounds each way, so that a change in
  // the machine's load hits both alike; the best round of each counts.
  Bytes stream;
  double tOurs = 1e300, tPeer = 1e300, dOurs = 1e300, dPeer = 1e300;
  bool peerOk = have7zz, peerDecodeOk = have7zz;
  for (int run = 0; run < 3; ++run) {
    tOurs = std::min(tOurs, bench::timeSeconds([&] {
                       stream.clear();
                       codec::TPpmdOutput out(stream, 0);
                       model.Encode(input.data(), input.size(), order, out);
                       stream.resize(out.Position());
                     }));
    if (peerOk) {
      std::filesystem::remove(archive);
      const double t =
          runTimed("7zz a -t7z " + method + " -mmt=1 '" + archive.string() + "' '" + in.string() + "'");
      if (t < 0)
        peerOk = peerDecodeOk = false;
      else
        tPeer = std::min(tPeer, t);
    }
  }
  const int restarts = model.TEST_Restarts();
  Bytes back(input.size());
  bool ok = false;
  for (int run = 0; run < 3; ++run) {
    dOurs = std::min(dOurs, bench::timeSeconds([&] {
                       if (model.Decode(stream.data(), stream.size(), order, back.data(), back.size(), ok) !=
                               input.size() ||
                           !ok)
                         std::abort();
                     }));
    if (peerDecodeOk) {
      const double t = runTimed("7zz t '" + archive.string() + "'");
      if (t < 0)
        peerDecodeOk = false;
      else
        dPeer = std::min(dPeer, t);
    }
  }
  if (back != input) std::abort();
  std::printf(
      "INFO %s ours: compress %.3f s (%.1f MiB/s), decompress %.3f s (%.1f MiB/s), %.2f MiB -> %.2f MiB "
      "(%.3f bits/byte), %d model restarts\n",
      name.c_str(), tOurs, mib(input.size()) / tOurs, dOurs, mib(input.size()) / dOurs, mib(input.size()),
      mib(stream.size()), 8.0 * static_cast<double>(stream.size()) / static_cast<double>(input.size()),
      restarts);

  // The engine's own path: chunks, each with a fresh model.
  const codec::TCompressionLevel level = order == 5 ? codec::clDefault : codec::clMax;
  Bytes packed;
  std::size_t packedSize = 0;
  const double tChunked = bench::timeSeconds([&] {
    if (!codec::aaCompressBuffer(input.data(), input.size(), packed, packedSize, level)) std::abort();
  });
  Bytes unpacked;
  std::size_t unpackedSize = input.size();
  const double dChunked = bench::timeSeconds([&] {
    if (!codec::aaDecompressBuffer(packed.data(), packed.size(), unpacked, level, unpackedSize)) std::abort();
  });
  std::printf("INFO %s chunked (aaCompressBuffer): compress %.3f s, decompress %.3f s, %.2f MiB\n",
              name.c_str(), tChunked, dChunked, mib(packedSize));

  if (!peerOk) {
    std::printf("INFO 7zz failed or missing; no ratio for %s\n", name.c_str());
    return;
  }
  const auto peerSize = std::filesystem::file_size(archive);
  std::printf(
      "INFO %s 7zz: compress %.3f s (%.1f MiB/s), decompress %.3f s (%.1f MiB/s), archive %.2f MiB "
      "(%.3f bits/byte)\n",
      name.c_str(), tPeer, mib(input.size()) / tPeer, dPeer, mib(input.size()) / dPeer, mib(peerSize),
      8.0 * static_cast<double>(peerSize) / static_cast<double>(input.size()));
  // Throughputs: bytes per second of each, same input.
  bench::printRatio(name + "_compress", "7zz", 1.0 / tOurs, 1.0 / tPeer);
  if (peerDecodeOk)
    bench::printRatio(name + "_decompress", "7zz", 1.0 / dOurs, 1.0 / dPeer);
  else
    std::printf("INFO 7zz t failed; no decompression ratio for %s\n", name.c_str());
}

}  // namespace

int main() {
  const Bytes input = salesCsv();
  std::printf("INFO input: %.2f MiB of sales CSV\n", mib(input.size()));

  std::random_device rd;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("bidlark-bench-compression-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream f(dir / "sales.csv", std::ios::binary);
    f.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  }
  const bool have7zz = runTimed("7zz i") >= 0;
  if (!have7zz) std::printf("INFO 7zz not found; PPMd runs without its peer\n");

  benchZlib(input);
  benchPpmd(input, dir, 5, 20, have7zz);
  benchPpmd(input, dir, 16, 50, have7zz);

  std::filesystem::remove_all(dir);
  return 0;
}

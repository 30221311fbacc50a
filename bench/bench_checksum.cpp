// The CRC-32 of the check strings against zlib's crc32 over the same buffers.
//
// Workloads (each over a working set of distinct random buffers):
//   short   64-byte buffers, the shortest that take the folding kernel
//   field   256-byte record field areas
//   record  768-byte record field areas
//   page    4064-byte buffers
//   blob    64 KiB BLOB values
//   large   1 MiB BLOB values
// Ours: CRC32 (the step under every check string) and CalcCheckString (the
// step plus the Base64 text, what the engine calls per record and value).
// Peer: zlib's crc32 on the same buffers, one call per buffer.
//
// Lines: "RATIO crc32_<workload>_throughput ours/zlib = x" and
// "RATIO check_string_<workload>_throughput ours/zlib = x", throughputs, so
// above 1 means faster; "INFO" lines with the MB/s of each.

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codec/Checksum.h"
#include "support/Ratio.h"

namespace {

using namespace bidlark;

struct Workload {
  const char* name;
  std::size_t size;
  std::size_t count;
};

volatile std::uint32_t gSink;

double megabytesPerSecond(std::size_t bytes, double seconds) {
  return static_cast<double>(bytes) / seconds / 1e6;
}

void runWorkload(const Workload& w) {
  std::vector<std::uint8_t> data(w.size * w.count);
  std::mt19937 rng(3);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  // Each timing runs over the working set `passes` times (about 64 MB). The
  // measurements take turns, round after round, and each keeps its best
  // round, so that ours and the peer see the same machine (it is shared).
  const int rounds = 25;
  const std::size_t total = data.size();
  const int passes = static_cast<int>(64 * 1024 * 1024 / total);
  const std::size_t bytes = total * static_cast<std::size_t>(passes);
  auto over = [&](auto&& perBuffer) {
    return [&, perBuffer] {
      std::uint32_t sink = 0;
      for (int p = 0; p < passes; ++p) {
        for (std::size_t i = 0; i < w.count; ++i) sink ^= perBuffer(data.data() + i * w.size);
      }
      gSink = sink;
    };
  };
  std::vector<std::function<void()>> jobs = {
      over([&](const std::uint8_t* b) {
        return static_cast<std::uint32_t>(crc32(0, b, static_cast<uInt>(w.size)));
      }),
      over([&](const std::uint8_t* b) { return ~codec::CRC32(0xFFFFFFFFu, b, w.size); }),
      over([&](const std::uint8_t* b) {
        const std::string s = codec::CalcCheckString(b, w.size);
        return static_cast<std::uint32_t>(static_cast<unsigned char>(s[0]));
      }),
  };
  std::vector<double> best(jobs.size(), 1e300);
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t j = 0; j < jobs.size(); ++j) best[j] = std::min(best[j], bench::timeSeconds(jobs[j]));
  }
  const double zlib = megabytesPerSecond(bytes, best[0]);
  const double ours = megabytesPerSecond(bytes, best[1]);
  const double check = megabytesPerSecond(bytes, best[2]);
  std::printf("INFO %s: %zu bytes x %zu buffers; MB/s: zlib %.0f, ours %.0f, check string %.0f (%s)\n",
              w.name, w.size, w.count, zlib, ours, check,
              codec::CRC32IsAccelerated() ? "carry-less folding" : "zlib's step");
  const std::string n = w.name;
  bench::printRatio("crc32_" + n + "_throughput", "zlib", ours, zlib);
  bench::printRatio("check_string_" + n + "_throughput", "zlib", check, zlib);
}

}  // namespace

int main() {
  const Workload workloads[] = {{"short", 64, 16384}, {"field", 256, 4096}, {"record", 768, 1365},
                                {"page", 4064, 256},  {"blob", 65536, 16},  {"large", 1 << 20, 4}};
  for (const auto& w : workloads) runWorkload(w);
  return 0;
}

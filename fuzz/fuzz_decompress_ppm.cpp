// Decompressing arbitrary bytes at the PPM levels. The first three bytes give
// the expected size (up to 4 MiB), the fourth picks clDefault or clMax, the
// rest is the chunk sequence. The result is false or at most the expected
// size. The model memory (20 or 50 MiB) is kept between inputs.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/Compression.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bidlark::codec;
  if (size < 4) return 0;
  const std::size_t expected = (static_cast<std::size_t>(data[0]) | static_cast<std::size_t>(data[1]) << 8 |
                                static_cast<std::size_t>(data[2]) << 16) &
                               ((std::size_t{1} << 22) - 1);
  const TCompressionLevel level = (data[3] & 1) ? clMax : clDefault;
  std::vector<std::uint8_t> out;
  std::size_t outSize = expected;
  if (aaDecompressBuffer(data + 4, size - 4, out, level, outSize)) {
    if (outSize == 0 || outSize > expected || out.size() != outSize) std::abort();
  }
  return 0;
}

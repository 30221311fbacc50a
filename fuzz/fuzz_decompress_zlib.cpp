// Inflating arbitrary bytes at the fastest level. The first two bytes give
// the expected size (up to 64 KiB), the rest is the stream. aaDecompressBuffer
// must give false or at most the expected size; the zlib routines must raise
// their zlib errors and nothing else.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/Compression.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bidlark::codec;
  if (size < 2) return 0;
  const std::size_t expected = static_cast<std::size_t>(data[0]) | static_cast<std::size_t>(data[1]) << 8;
  const std::uint8_t* stream = data + 2;
  const std::size_t length = size - 2;

  std::vector<std::uint8_t> out;
  std::size_t outSize = expected;
  if (aaDecompressBuffer(stream, length, out, clFastest, outSize)) {
    if (outSize == 0 || outSize > expected || out.size() != outSize) std::abort();
  }
  try {
    std::size_t n = 0;
    ZLIBDecompressBuf(stream, length, expected, n, out);
    if (n != out.size()) std::abort();
  } catch (const EZlibError&) {
  }
  std::vector<std::uint8_t> user(expected);
  try {
    if (DecompressToUserBuf(stream, length, user.data(), user.size()) > user.size()) std::abort();
  } catch (const EZlibError&) {
  }
  return 0;
}

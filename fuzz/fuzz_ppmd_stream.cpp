// One PPM chunk stream (Flags word and coded symbols) of arbitrary bytes,
// decoded by PPMDecompressBuffer into a buffer whose room the first two bytes
// give (up to 64 KiB). It returns at most the room, or raises
// EDecompressionError; the bytes after the room are never written.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/Compression.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bidlark::codec;
  if (size < 2) return 0;
  const std::size_t room = static_cast<std::size_t>(data[0]) | static_cast<std::size_t>(data[1]) << 8;
  constexpr std::size_t kGuard = 16;
  std::vector<std::uint8_t> out(room + kGuard, 0x5A);
  try {
    if (PPMDecompressBuffer(data + 2, size - 2, out.data(), room) > room) std::abort();
  } catch (const EDecompressionError&) {
  }
  for (std::size_t i = room; i < out.size(); ++i) {
    if (out[i] != 0x5A) std::abort();
  }
  return 0;
}

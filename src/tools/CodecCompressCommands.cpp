// bidlark-db codec compress | decompress: the buffer compression of BLOB
// values, on standard input, for diagnosis.
//
//   codec compress --level fastest|default|max
//       all of stdin as one buffer through aaCompressBuffer; stdout gets
//       exactly the bytes it produces (a zlib stream, or PPM chunks)
//   codec decompress --level fastest|default|max --size N
//       stdin through aaDecompressBuffer expecting N bytes; stdout gets them
//
// An empty input is empty at every PPM level (no chunk), and --size 0 reads
// back only an empty input. A stream that is damaged, truncated, or does not
// decode to exactly N bytes is refused.

#include <cstdint>
#include <istream>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "codec/Compression.h"
#include "tools/Command.h"

namespace bidlark::tools {

namespace {

codec::TCompressionLevel parseLevel(const Args& args) {
  std::optional<std::string> level = args.option("level");
  if (!level) throw ToolError("missing option --level fastest|default|max");
  if (*level == "fastest") return codec::clFastest;
  if (*level == "default") return codec::clDefault;
  if (*level == "max") return codec::clMax;
  throw ToolError("unknown level \"" + *level + "\" (use fastest, default or max)");
}

// A decompressed size: decimal digits, at most the largest size a value can have.
std::size_t parseSize(const Args& args) {
  std::optional<std::string> text = args.option("size");
  if (!text) throw ToolError("missing option --size N");
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  std::uint64_t value = 0;
  bool ok = !text->empty() && text->size() <= 10;
  for (char c : *text) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (!ok || value > kMax) throw ToolError("invalid --size \"" + *text + "\" (a byte count from 0 to 2147483647)");
  return static_cast<std::size_t>(value);
}

void writeBytes(std::ostream& out, const std::vector<std::uint8_t>& bytes, std::size_t size) {
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
}

int compressStdin(CommandContext& ctx) {
  Args args(ctx.words, {});
  args.allowOnly({"level"});
  args.maxPositional(0);
  const codec::TCompressionLevel level = parseLevel(args);
  const std::string data = readAll(ctx.in);
  if (data.empty() && level != codec::clFastest) return 0;
  std::vector<std::uint8_t> packed;
  std::size_t packedSize = 0;
  static const std::uint8_t kNothing = 0;
  const auto* bytes = data.empty() ? &kNothing : reinterpret_cast<const std::uint8_t*>(data.data());
  if (!codec::aaCompressBuffer(bytes, data.size(), packed, packedSize, level))
    throw ToolError("compression failed");
  writeBytes(ctx.out, packed, packedSize);
  return 0;
}

int decompressStdin(CommandContext& ctx) {
  Args args(ctx.words, {});
  args.allowOnly({"level", "size"});
  args.maxPositional(0);
  const codec::TCompressionLevel level = parseLevel(args);
  const std::size_t expected = parseSize(args);
  const std::string data = readAll(ctx.in);
  if (expected == 0) {
    if (!data.empty()) throw ToolError("the stream is not empty but --size is 0");
    return 0;
  }
  std::vector<std::uint8_t> value;
  std::size_t size = expected;
  if (!codec::aaDecompressBuffer(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), value, level,
                                 size))
    throw ToolError("cannot decompress: the stream is damaged or truncated");
  if (size != expected)
    throw ToolError("the stream decodes to " + std::to_string(size) + " bytes, not " + std::to_string(expected));
  writeBytes(ctx.out, value, size);
  return 0;
}

const CommandRegistrar kCompress({"codec", "compress", "--level fastest|default|max",
                                  "compress stdin to stdout as a BLOB value is stored (zlib or PPM chunks)",
                                  compressStdin});
const CommandRegistrar kDecompress({"codec", "decompress", "--level fastest|default|max --size N",
                                    "decompress stdin to stdout, expecting N bytes", decompressStdin});

}  // namespace

}  // namespace bidlark::tools

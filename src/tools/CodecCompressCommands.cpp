// bidlark-db codec compress | decompress: the buffer compression of BLOB
// values, on standard input, for diagnosis; codec ppmd-encode | ppmd-decode:
// the PPMd variant G coder alone.
//
//   codec compress --level fastest|default|max
//       all of stdin as one buffer through aaCompressBuffer; stdout gets
//       exactly the bytes it produces (a zlib stream, or PPM chunks)
//   codec decompress --level fastest|default|max --size N
//       stdin through aaDecompressBuffer expecting N bytes; stdout gets them
//
//   codec ppmd-encode --order N --memory MB
//       all of stdin as one raw PPMd stream of that model order and memory
//       (MiB): the coded symbols, the end symbol and the four flush bytes,
//       with no Flags word and no chunks
//   codec ppmd-decode --order N --memory MB --size N
//       such a stream on stdin back to its N bytes
//
// An empty input is empty at every PPM level (no chunk), and --size 0 reads
// back only an empty input. A stream that is damaged, truncated, or does not
// decode to exactly N bytes is refused. (A raw PPMd stream of no bytes is
// not empty: it still holds the end symbol.)

#include <cstdint>
#include <istream>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "codec/Compression.h"
#include "codec/PpmdModel.h"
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

// A whole number option from `min` to `max`, in decimal digits only;
// `what` names its range in the message.
std::uint64_t parseNumber(const Args& args, const std::string& name, const std::string& placeholder,
                          std::uint64_t min, std::uint64_t max, const std::string& what) {
  std::optional<std::string> text = args.option(name);
  if (!text) throw ToolError("missing option --" + name + " " + placeholder);
  std::uint64_t value = 0;
  bool ok = !text->empty() && text->size() <= 10;
  for (char c : *text) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (!ok || value < min || value > max)
    throw ToolError("invalid --" + name + " \"" + *text + "\" (" + what + " from " + std::to_string(min) +
                    " to " + std::to_string(max) + ")");
  return value;
}

// A decompressed size: at most the largest size a value can have.
std::size_t parseSize(const Args& args) {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  return static_cast<std::size_t>(parseNumber(args, "size", "N", 0, kMax, "a byte count"));
}

// The PPMd model: an order the coder has, and memory that the Flags word of
// a stream can name (1 to 256 MiB).
struct PpmdParams {
  int order;
  std::uint32_t memoryMB;
};

PpmdParams parsePpmdParams(const Args& args) {
  PpmdParams p{};
  p.order = static_cast<int>(parseNumber(args, "order", "N", codec::TPpmdModel::kMinOrder,
                                         codec::TPpmdModel::kMaxOrder, "a model order"));
  p.memoryMB = static_cast<std::uint32_t>(parseNumber(args, "memory", "MB", 1, 256, "model memory in MiB"));
  return p;
}

// The model with its memory; the tool codes one stream and ends.
void reserveModel(codec::TPpmdModel& model, const PpmdParams& p) {
  if (!model.Reserve(p.memoryMB << 20))
    throw ToolError("cannot obtain " + std::to_string(p.memoryMB) + " MiB of model memory");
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
  if (!codec::aaDecompressBuffer(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), value,
                                 level, size))
    throw ToolError("cannot decompress: the stream is damaged or truncated");
  if (size != expected)
    throw ToolError("the stream decodes to " + std::to_string(size) + " bytes, not " +
                    std::to_string(expected));
  writeBytes(ctx.out, value, size);
  return 0;
}

int ppmdEncodeStdin(CommandContext& ctx) {
  Args args(ctx.words, {});
  args.allowOnly({"order", "memory"});
  args.maxPositional(0);
  const PpmdParams p = parsePpmdParams(args);
  const std::string data = readAll(ctx.in);
  codec::TPpmdModel model;
  reserveModel(model, p);
  std::vector<std::uint8_t> stream;
  codec::TPpmdOutput out(stream, 0);
  model.Encode(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), p.order, out);
  writeBytes(ctx.out, stream, out.Position());
  return 0;
}

int ppmdDecodeStdin(CommandContext& ctx) {
  Args args(ctx.words, {});
  args.allowOnly({"order", "memory", "size"});
  args.maxPositional(0);
  const PpmdParams p = parsePpmdParams(args);
  const std::size_t expected = parseSize(args);
  const std::string data = readAll(ctx.in);
  codec::TPpmdModel model;
  reserveModel(model, p);
  std::vector<std::uint8_t> value(expected);
  bool ok = false;
  const std::size_t size = model.Decode(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                                        p.order, value.data(), value.size(), ok);
  if (!ok) throw ToolError("cannot decode: the stream is damaged or truncated");
  if (size != expected)
    throw ToolError("the stream decodes to " + std::to_string(size) + " bytes, not " +
                    std::to_string(expected));
  writeBytes(ctx.out, value, size);
  return 0;
}

const CommandRegistrar kCompress({"codec", "compress", "--level fastest|default|max",
                                  "compress stdin to stdout as a BLOB value is stored (zlib or PPM chunks)",
                                  compressStdin});
const CommandRegistrar kDecompress({"codec", "decompress", "--level fastest|default|max --size N",
                                    "decompress stdin to stdout, expecting N bytes", decompressStdin});
const CommandRegistrar kPpmdEncode({"codec", "ppmd-encode", "--order N --memory MB",
                                    "code stdin to stdout as one raw PPMd variant G stream",
                                    ppmdEncodeStdin});
const CommandRegistrar kPpmdDecode({"codec", "ppmd-decode", "--order N --memory MB --size N",
                                    "decode a raw PPMd variant G stream on stdin, expecting N bytes",
                                    ppmdDecodeStdin});

}  // namespace

}  // namespace bidlark::tools

#include "codec/Compression.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>

#include "codec/LittleEndian.h"
#include "codec/PpmdModel.h"

namespace bidlark::codec {

namespace {

constexpr std::uint32_t kMiB = 1u << 20;
constexpr std::uint32_t kVariantG = 'G' - 'A';
// The decoder obtains no more model memory than the largest level uses, so a
// damaged Flags word cannot make it allocate hundreds of megabytes.
constexpr int kDecoderMemoryLimitMB = kPpmMaxMemoryMB;

// zlib counts in uInt; larger buffers are fed in pieces.
constexpr std::size_t kZlibStep = std::numeric_limits<uInt>::max();

const char kZlibErrorMessage[] = "error";
const char kDamagedChunkMessage[] = "aaDecompressBuffer - damaged chunk";
const char kDamagedStreamMessage[] = "PPMDecompressBuffer - damaged stream";
// The first output buffer of an inflate whose expected size is large.
constexpr std::size_t kInflateFirstGuess = 1u << 20;
const char kTargetTooSmallMessage[] = "ZLib error: target buffer may be too small";

std::size_t RoundUp256(std::size_t n) {
  return (n + 255) & ~static_cast<std::size_t>(255);
}

// Feeds the next piece of a buffer of any size to zlib's 32-bit counters.
void FeedIn(z_stream& zs, const std::uint8_t*& next, std::size_t& left) {
  // A new piece is handed over only when zlib has used up the last one. So left counts bytes zlib
  // has not been given yet, and left == 0 means the final piece is already in its hands, which
  // ZLIBCompressBuf uses to decide when to finish.
  if (zs.avail_in == 0 && left > 0) {
    auto n = static_cast<uInt>(std::min(left, kZlibStep));
    zs.next_in = const_cast<Bytef*>(next);
    zs.avail_in = n;
    next += n;
    left -= n;
  }
}

// Releases the zlib state on every way out.
struct InflateGuard {
  // Held by reference, so the guard must be created after a successful inflateInit and must not
  // outlive the stream.
  z_stream& zs;
  ~InflateGuard() { inflateEnd(&zs); }
};
// The compressor's counterpart; it also covers a resize of the output that throws in the middle of
// the loop.
struct DeflateGuard {
  z_stream& zs;
  ~DeflateGuard() { deflateEnd(&zs); }
};

// Inflates into outBuf, starting with `initial` bytes of room and growing by
// at least `step` (and by half the buffer, so that large outputs do not cost
// quadratic copying). With limit > 0 no more than `limit` bytes are produced:
// a stream that goes on is damaged. Returns the bytes produced.
std::size_t Inflate(const std::uint8_t* inBuf, std::size_t inBytes, std::size_t initial, std::size_t step,
                    std::size_t limit, std::vector<std::uint8_t>& outBuf) {
  // The zeroed structure selects zlib's default allocators and presents no input yet, both of
  // which inflateInit reads.
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw EDecompressionError(kZlibErrorMessage);
  InflateGuard guard{zs};
  if (limit > 0) initial = std::min(initial, limit);
  // At least one byte, so that zlib gets a real output pointer and some room even when the caller
  // asked for none.
  outBuf.resize(std::max<std::size_t>(initial, 1));
  std::size_t produced = 0;
  const std::uint8_t* next = inBuf;
  std::size_t left = inBytes;
  for (;;) {
    FeedIn(zs, next, left);
    if (produced == outBuf.size()) {
      // The buffer is full at the limit and the stream has not ended, so it holds more than the
      // caller expects. A stream of exactly limit bytes reports its end in the call that fills the
      // buffer and does not get here.
      if (limit > 0 && produced >= limit) throw EDecompressionError(kZlibErrorMessage);
      // With a step of 1024 the buffer goes 1024, 2048, 3072, then 4608, where half the size first
      // exceeds the step. The limit then caps the new size.
      std::size_t grow = std::max(step, outBuf.size() / 2);
      std::size_t newSize = outBuf.size() + grow;
      if (limit > 0) newSize = std::min(newSize, limit);
      outBuf.resize(newSize);
    }
    std::size_t room = std::min(outBuf.size() - produced, kZlibStep);
    zs.next_out = outBuf.data() + produced;
    zs.avail_out = static_cast<uInt>(room);
    int rc = inflate(&zs, Z_NO_FLUSH);
    // zlib lowers avail_out by what it wrote, so the difference is this round's output.
    produced += room - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    // Z_OK may come with all input used. The next round then makes no progress and gets
    // Z_BUF_ERROR with room left, which is how a truncated stream ends up at the throw below.
    if (rc == Z_OK) continue;
    // Z_BUF_ERROR: no progress. Fine while there is room to make; with input
    // and output both left it cannot happen; with no input left the stream is
    // truncated.
    if (rc == Z_BUF_ERROR && zs.avail_out == 0) continue;
    throw EDecompressionError(kZlibErrorMessage);
  }
  outBuf.resize(produced);
  return produced;
}

}  // namespace

void ZLIBCompressBuf(const std::uint8_t* inBuf, std::size_t inBytes, std::vector<std::uint8_t>& outBuf,
                     std::size_t& outBytes, int level) {
  outBytes = 0;
  z_stream zs{};
  if (deflateInit(&zs, level) != Z_OK) {
    outBuf.clear();
    throw ECompressionError(kZlibErrorMessage);
  }
  DeflateGuard guard{zs};
  // A first size meant to fit in one go: 1000 input bytes give 1112, rounded up to 1280. The loop
  // adds 256 bytes at a time if that is not enough.
  outBuf.resize(RoundUp256(inBytes + inBytes / 10 + 12));
  std::size_t produced = 0;
  const std::uint8_t* next = inBuf;
  std::size_t left = inBytes;
  for (;;) {
    FeedIn(zs, next, left);
    if (produced == outBuf.size()) outBuf.resize(outBuf.size() + 256);
    std::size_t room = std::min(outBuf.size() - produced, kZlibStep);
    zs.next_out = outBuf.data() + produced;
    zs.avail_out = static_cast<uInt>(room);
    // Once Z_FINISH has been passed, zlib requires it on every further call until Z_STREAM_END.
    // That holds here because left stays 0 after the last piece.
    int rc = deflate(&zs, left == 0 ? Z_FINISH : Z_NO_FLUSH);
    produced += room - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR only means that this call could not progress; the next round offers more room.
    // Other codes are real failures, and the partial output is dropped.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      outBuf.clear();
      throw ECompressionError(kZlibErrorMessage);
    }
  }
  outBuf.resize(produced);
  outBytes = produced;
}

void ZLIBDecompressBuf(const std::uint8_t* inBuf, std::size_t inBytes, std::size_t outEstimate,
                       std::size_t& outBytes, std::vector<std::uint8_t>& outBuf) {
  outBytes = 0;
  std::size_t step = std::max<std::size_t>(RoundUp256(inBytes), 256);
  try {
    // Without an estimate the first buffer is as large as the rounded input. The limit of 0 lets
    // the output grow as far as the stream goes.
    outBytes = Inflate(inBuf, inBytes, outEstimate ? outEstimate : step, step, 0, outBuf);
  } catch (...) {
    outBuf.clear();
    throw;
  }
}

std::size_t DecompressToUserBuf(const std::uint8_t* inBuf, std::size_t inBytes, std::uint8_t* outBuf,
                                std::size_t bufSize) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw EDecompressionError(kZlibErrorMessage);
  InflateGuard guard{zs};
  const std::uint8_t* next = inBuf;
  std::size_t left = inBytes;
  std::size_t produced = 0;
  for (;;) {
    FeedIn(zs, next, left);
    std::size_t room = std::min(bufSize - produced, kZlibStep);
    zs.next_out = outBuf + produced;
    zs.avail_out = static_cast<uInt>(room);
    int rc = inflate(&zs, Z_NO_FLUSH);
    produced += room - zs.avail_out;
    if (rc == Z_STREAM_END) return produced;
    // This test comes before the general one so that a full buffer is reported as too small and
    // not as damage. Z_BUF_ERROR with room left means that the input ran out, and falls through to
    // the decompression error.
    if (produced == bufSize && (rc == Z_OK || rc == Z_BUF_ERROR)) throw EZlibError(kTargetTooSmallMessage);
    if (rc != Z_OK) throw EDecompressionError(kZlibErrorMessage);
  }
}

std::size_t PPMCompressBuffer(const std::uint8_t* source, std::size_t length,
                              std::vector<std::uint8_t>& destination, std::size_t destOffset, int memoryMB,
                              int order) {
  if (order < TPpmdModel::kMinOrder || order > TPpmdModel::kMaxOrder || memoryMB < 1 || memoryMB > 256)
    return 0;
  TPpmdModel& model = ProcessPpmdModel();
  if (!model.Reserve(static_cast<std::uint32_t>(memoryMB) * kMiB)) return 0;
  TPpmdOutput out(destination, destOffset);
  std::uint8_t flags[4];
  le::StoreU32(flags, static_cast<std::uint32_t>(order - 1) | static_cast<std::uint32_t>(memoryMB - 1) << 4 |
                          kVariantG << 12);
  for (std::uint8_t b : flags) out.Put(b);
  model.Encode(source, length, order, out);
  return out.Position() - destOffset;
}

std::size_t PPMDecompressBuffer(const std::uint8_t* source, std::size_t length, std::uint8_t* destination,
                                std::size_t destRoom) {
  if (length < 4) throw EDecompressionError(kDamagedStreamMessage);
  const std::uint32_t flags = le::LoadU32(source);
  if (((flags >> 12) & 0xF) != kVariantG) return 0;
  const int order = static_cast<int>(flags & 0xF) + 1;
  const int memoryMB = static_cast<int>((flags >> 4) & 0xFF) + 1;
  if (order < TPpmdModel::kMinOrder) throw EDecompressionError(kDamagedStreamMessage);
  if (memoryMB > kDecoderMemoryLimitMB) return 0;
  TPpmdModel& model = ProcessPpmdModel();
  if (!model.Reserve(static_cast<std::uint32_t>(memoryMB) * kMiB)) return 0;
  bool ok = false;
  std::size_t n = model.Decode(source + 4, length - 4, order, destination, destRoom, ok);
  if (!ok) throw EDecompressionError(kDamagedStreamMessage);
  return n;
}

bool aaCompressBuffer(const std::uint8_t* inBuf, std::size_t inSize, std::vector<std::uint8_t>& outBuf,
                      std::size_t& outSize, TCompressionLevel level) {
  if (inBuf == nullptr) throw bidlark::Exception("aaCompressBuffer - inBuf = nil");
  outSize = 0;
  try {
    switch (level) {
      case clFastest:
        ZLIBCompressBuf(inBuf, inSize, outBuf, outSize, 1);
        break;
      case clDefault:
      case clMax: {
        const bool def = level == clDefault;
        const std::size_t chunkSize = def ? kPpmDefaultChunkSize : kPpmMaxChunkSize;
        const int memoryMB = def ? kPpmDefaultMemoryMB : kPpmMaxMemoryMB;
        const int order = def ? kPpmDefaultOrder : kPpmMaxOrder;
        outBuf.assign(inSize + inSize / 20 + 50, 0);
        std::size_t pos = 0;
        for (std::size_t offset = 0; offset < inSize; offset += chunkSize) {
          const std::size_t n = std::min(chunkSize, inSize - offset);
          if (outBuf.size() < pos + 4) outBuf.resize(pos + 4);
          const std::size_t written = PPMCompressBuffer(inBuf + offset, n, outBuf, pos + 4, memoryMB, order);
          // No model memory: fail rather than store an empty chunk.
          if (written == 0 || written > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
            outBuf.clear();
            outSize = 0;
            return false;
          }
          le::StoreU32(outBuf.data() + pos, static_cast<std::uint32_t>(written));
          pos += 4 + written;
        }
        outBuf.resize(pos);
        outSize = pos;
        break;
      }
      default:
        outBuf.clear();
        return false;
    }
  } catch (const std::exception&) {
    outBuf.clear();
    outSize = 0;
    return false;
  }
  return outSize > 0;
}

bool aaDecompressBuffer(const std::uint8_t* inBuf, std::size_t inSize, std::vector<std::uint8_t>& outBuf,
                        TCompressionLevel level, std::size_t& outSize) {
  const std::size_t expected = outSize;
  outSize = 0;
  if (expected == 0 || (inBuf == nullptr && inSize > 0)) {
    outBuf.clear();
    return false;
  }
  try {
    switch (level) {
      case clFastest: {
        // The buffer starts at the expected size, but no larger than the
        // stream could plausibly give, so that a damaged size costs nothing.
        std::size_t step = std::max<std::size_t>(RoundUp256(inSize), 256);
        std::size_t initial = std::min(expected, kInflateFirstGuess + 16 * inSize);
        outSize = Inflate(inBuf, inSize, initial, step, expected, outBuf);
        break;
      }
      case clDefault:
      case clMax: {
        // The buffer grows by at most one chunk's worth ahead of what was
        // decoded, so that a damaged expected size allocates nothing.
        outBuf.clear();
        std::size_t produced = 0;
        std::size_t pos = 0;
        while (pos < inSize) {
          if (inSize - pos < 4) throw EDecompressionError(kDamagedChunkMessage);
          const std::uint32_t chunkLength = le::LoadU32(inBuf + pos);
          pos += 4;
          if (chunkLength > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) ||
              chunkLength > inSize - pos)
            throw EDecompressionError(kDamagedChunkMessage);
          const std::size_t room = std::min(expected - produced, kPpmMaxChunkSize);
          outBuf.resize(produced + room);
          produced += PPMDecompressBuffer(inBuf + pos, chunkLength, outBuf.data() + produced, room);
          pos += chunkLength;
        }
        outBuf.resize(produced);
        outSize = produced;
        break;
      }
      default:
        outBuf.clear();
        return false;
    }
  } catch (const std::exception&) {
    outBuf.clear();
    outSize = 0;
    return false;
  }
  return outSize >= 1;
}

}  // namespace bidlark::codec

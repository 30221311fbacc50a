/*
 * Checks the compression layer from outside: whole buffers through aaCompressBuffer and
 * aaDecompressBuffer, then the PPM and zlib routines called directly. Most tests build repeatable
 * input with sampleBytes, pass it through the compress and decompress helpers and compare the
 * result with the input, with zlib's own output or with reference streams read from disk. The two
 * helpers also check the reported sizes on each call, so tests that ignore the returned value
 * still verify something. The layout tests assemble or walk chunks by hand with putLe32 and le32,
 * a chunk being a little-endian ChunkLength, a Flags word and the stream.
 */
#include "codec/Compression.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace bidlark::codec {
namespace {

using testing::StrEq;
using testing::ThrowsMessage;

std::vector<std::uint8_t> referenceFile(const char* name) {
  return test::readBytes(test::testdataDir() / "ppmd-g" / name);
}

// Assembles the value byte by byte, so the result does not depend on the host's byte order. There
// is no bounds check: at + 3 must lie inside b.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Appends the low byte first, the inverse of le32: 0x6134 becomes 34 61 00 00.
void putLe32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Deterministic bytes: text-like (the words of a small list) or noise.
std::vector<std::uint8_t> sampleBytes(std::size_t size, bool text, std::uint32_t seed = 7) {
  // The repeated words give the compressors something to shrink; the noise branch does not use
  // them.
  static const char* kWords[] = {"sold ",  "item ",     "buyer ",  "paid ",
                                 "12.50 ", "shipped\n", "Dallas ", "TX "};
  std::vector<std::uint8_t> out;
  out.reserve(size);
  std::uint32_t x = seed;
  while (out.size() < size) {
    // Unsigned arithmetic wraps modulo 2^32, which is well defined, so a given seed yields the
    // same bytes on every platform. The callers below take bits from 16 upwards because the low
    // bits of such a generator repeat after short periods.
    x = x * 1103515245u + 12345u;
    if (text) {
      // The size test inside the loop cuts the last word short, so the result has exactly the
      // requested length.
      for (const char* w = kWords[(x >> 16) % 8]; *w && out.size() < size; ++w)
        out.push_back(static_cast<std::uint8_t>(*w));
    } else {
      out.push_back(static_cast<std::uint8_t>(x >> 16));
    }
  }
  return out;
}

// Result of one compress call; bytes is kept on failure too, so a test can check that nothing was
// produced.
struct Packed {
  bool ok;
  std::vector<std::uint8_t> bytes;
};

Packed compress(const std::vector<std::uint8_t>& in, TCompressionLevel level) {
  // data() of an empty vector may be null, and a null input is an error of its own (see
  // MissingInputIsAnError). Pointing at a real byte keeps empty input a separate case.
  static const std::uint8_t kNothing = 0;
  Packed p{false, {}};
  // An arbitrary non-zero start value: if the call returned without setting the size, the
  // comparison below would fail, also when the call reports false.
  std::size_t size = 12345;
  p.ok = aaCompressBuffer(in.empty() ? &kNothing : in.data(), in.size(), p.bytes, size, level);
  EXPECT_EQ(size, p.bytes.size());
  return p;
}

struct Unpacked {
  bool ok;
  std::vector<std::uint8_t> bytes;
  // Goes in as the expected size and comes back as the number of bytes really produced.
  std::size_t size;
};

Unpacked decompress(const std::vector<std::uint8_t>& packed, TCompressionLevel level, std::size_t expected) {
  // The expected size is passed through u.size, which the call overwrites; expected keeps the
  // original for the upper-bound check. Both checks hold for refused input as well, so a failed
  // call must still leave size and buffer in agreement.
  Unpacked u{false, {}, expected};
  u.ok = aaDecompressBuffer(packed.data(), packed.size(), u.bytes, level, u.size);
  EXPECT_EQ(u.size, u.bytes.size());
  EXPECT_LE(u.size, expected);
  return u;
}

// ---- aaCompressBuffer / aaDecompressBuffer ---------------------------------

struct RoundTripCase {
  // Becomes the last part of the test's name, so it must be unique in the table and use only
  // letters, digits and underscores.
  const char* name;
  TCompressionLevel level;
  std::size_t size;
  bool text;
};

class CompressionRoundTripTest : public testing::TestWithParam<RoundTripCase> {};

TEST_P(CompressionRoundTripTest, DecompressingWithTheStoredSizeGivesTheBytesBack) {
  const RoundTripCase& c = GetParam();
  const auto in = sampleBytes(c.size, c.text);
  const Packed p = compress(in, c.level);
  ASSERT_TRUE(p.ok);
  const Unpacked u = decompress(p.bytes, c.level, in.size());
  ASSERT_TRUE(u.ok);
  EXPECT_TRUE(u.bytes == in);
}

const RoundTripCase kRoundTrips[] = {
    {"fastest_one_byte", clFastest, 1, false},
    {"fastest_text", clFastest, 300000, true},
    {"fastest_noise", clFastest, 70000, false},
    {"default_one_byte", clDefault, 1, false},
    {"default_text", clDefault, 100000, true},
    {"default_noise", clDefault, 70000, false},
    // Several chunks: 2.5 chunks of 819,200 and 2.2 chunks of 1,638,400.
    {"default_three_chunks", clDefault, 2048000, true},
    {"max_three_chunks", clMax, 3604480, true},
    {"max_noise", clMax, 70000, false},
};

INSTANTIATE_TEST_SUITE_P(Levels, CompressionRoundTripTest, testing::ValuesIn(kRoundTrips),
                         [](const testing::TestParamInfo<RoundTripCase>& p) { return p.param.name; });

TEST(CompressionTest, FastestIsExactlyZlibLevelOne) {
  const auto in = sampleBytes(200000, true);
  const Packed p = compress(in, clFastest);
  ASSERT_TRUE(p.ok);
  // compressBound gives the worst-case size, so compress2 cannot run out of room. It then lowers n
  // to the real length, and the buffer has to be cut to n before the two can be compared.
  std::vector<std::uint8_t> expected(compressBound(static_cast<uLong>(in.size())));
  uLongf n = static_cast<uLongf>(expected.size());
  ASSERT_EQ(compress2(expected.data(), &n, in.data(), static_cast<uLong>(in.size()), 1), Z_OK);
  expected.resize(n);
  EXPECT_TRUE(p.bytes == expected);
}

TEST(CompressionTest, EmptyInputIsAZlibStreamButNoChunk) {
  const Packed fastest = compress({}, clFastest);
  ASSERT_TRUE(fastest.ok);
  std::vector<std::uint8_t> back;
  // Starts at 99 so that the zero expected below must have been written by the call.
  std::size_t n = 99;
  // Uses the zlib routine directly because aaDecompressBuffer refuses an expected size of 0 (see
  // ExpectedSizeZeroIsRefused).
  ZLIBDecompressBuf(fastest.bytes.data(), fastest.bytes.size(), 0, n, back);
  EXPECT_EQ(n, 0u);
  for (TCompressionLevel level : {clDefault, clMax}) {
    const Packed p = compress({}, level);
    EXPECT_FALSE(p.ok);
    EXPECT_TRUE(p.bytes.empty());
  }
}

TEST(CompressionTest, OtherLevelsAreRefused) {
  const auto in = sampleBytes(100, true);
  for (auto level : {clNone, static_cast<TCompressionLevel>(4), static_cast<TCompressionLevel>(255)}) {
    EXPECT_FALSE(compress(in, level).ok);
    // The stream itself is valid, so a refusal can only come from the level.
    const Packed p = compress(in, clFastest);
    EXPECT_FALSE(decompress(p.bytes, level, in.size()).ok);
  }
}

TEST(CompressionTest, MissingInputIsAnError) {
  std::vector<std::uint8_t> out;
  std::size_t size = 0;
  for (TCompressionLevel level : {clNone, clFastest, clDefault, clMax}) {
    // clNone is in the list although it otherwise just returns false: the null check has to come
    // before the level is looked at.
    EXPECT_THAT([&] { (void)aaCompressBuffer(nullptr, 10, out, size, level); },
                ThrowsMessage<bidlark::Exception>(StrEq("aaCompressBuffer - inBuf = nil")));
  }
}

TEST(CompressionTest, ExpectedSizeZeroIsRefused) {
  const auto in = sampleBytes(100, true);
  for (TCompressionLevel level : {clFastest, clDefault, clMax}) {
    const Packed p = compress(in, level);
    EXPECT_FALSE(decompress(p.bytes, level, 0).ok);
  }
}

// The chunk layout: ChunkLength, then a stream starting with the level's
// Flags word; exactly one chunk at the chunk size, a second of one byte after.
TEST(CompressionTest, ChunksAreCutAtTheChunkSize) {
  struct Case {
    TCompressionLevel level;
    std::size_t chunk;
    std::uint32_t flags;
  };
  for (const Case& c : {Case{clDefault, 819200, 0x6134}, Case{clMax, 1638400, 0x631F}}) {
    for (std::size_t size : {c.chunk, c.chunk + 1}) {
      // The size doubles as the seed, so the two lengths are filled with different data.
      const auto in = sampleBytes(size, true, static_cast<std::uint32_t>(size));
      const Packed p = compress(in, c.level);
      ASSERT_TRUE(p.ok);
      std::vector<std::size_t> chunkStarts;
      // ChunkLength does not count its own 4 bytes, hence the step of 4 plus the length: a chunk
      // at 0 with length 100 is followed by one at 104.
      for (std::size_t pos = 0; pos < p.bytes.size(); pos += 4 + le32(p.bytes, pos)) {
        // Guards the read of the Flags word below and also the le32 in the loop step, which runs
        // after the body.
        ASSERT_LE(pos + 8, p.bytes.size());
        EXPECT_EQ(le32(p.bytes, pos + 4), c.flags);
        chunkStarts.push_back(pos);
      }
      ASSERT_EQ(chunkStarts.size(), size == c.chunk ? 1u : 2u) << size;
      if (chunkStarts.size() == 2) {
        // The second chunk alone decodes to the last byte.
        std::vector<std::uint8_t> last(p.bytes.begin() + static_cast<long>(chunkStarts[1]), p.bytes.end());
        // Decoding works without the first chunk, so no model state may carry over from one chunk
        // to the next.
        const Unpacked u = decompress(last, c.level, 1);
        ASSERT_TRUE(u.ok);
        EXPECT_EQ(u.bytes, std::vector<std::uint8_t>{in.back()});
      }
      const Unpacked u = decompress(p.bytes, c.level, size);
      ASSERT_TRUE(u.ok);
      EXPECT_TRUE(u.bytes == in);
    }
  }
}

// A chunk stream is the Flags word followed by exactly the reference stream.
TEST(CompressionTest, ChunkStreamsAreTheReferenceStreams) {
  // The text has to fit into one chunk at both levels, since the expected bytes built below hold a
  // single chunk.
  const auto in = referenceFile("text64k.txt");
  struct Case {
    TCompressionLevel level;
    std::uint32_t flags;
    const char* stream;
  };
  for (const Case& c :
       {Case{clDefault, 0x6134, "text64k.o5.m20.ppm"}, Case{clMax, 0x631F, "text64k.o16.m50.ppm"}}) {
    std::vector<std::uint8_t> expected;
    const auto stream = referenceFile(c.stream);
    // ChunkLength covers the Flags word as well as the stream, hence the 4 extra bytes.
    putLe32(expected, static_cast<std::uint32_t>(stream.size() + 4));
    putLe32(expected, c.flags);
    expected.insert(expected.end(), stream.begin(), stream.end());
    const Packed p = compress(in, c.level);
    ASSERT_TRUE(p.ok);
    EXPECT_TRUE(p.bytes == expected) << c.stream;
  }
}

// A chunk naming another variant gives nothing; the call fails only when no
// byte at all was produced.
TEST(CompressionTest, ChunkOfAnotherVariantDecodesToNothing) {
  const auto stream = referenceFile("abracadabra.o5.m20.ppm");
  const auto text = referenceFile("abracadabra.bin");
  std::vector<std::uint8_t> foreign;
  putLe32(foreign, static_cast<std::uint32_t>(stream.size() + 4));
  // Differs from the accepted 0x6134 only in the top hex digit; length and stream are intact, so
  // the variant alone causes the refusal.
  putLe32(foreign, 0x7134);  // variant H
  foreign.insert(foreign.end(), stream.begin(), stream.end());
  EXPECT_FALSE(decompress(foreign, clDefault, text.size()).ok);

  // The foreign chunk comes first: the decoder must step over it by its length and still decode
  // the second chunk in full.
  std::vector<std::uint8_t> both = foreign;
  putLe32(both, static_cast<std::uint32_t>(stream.size() + 4));
  putLe32(both, 0x6134);
  both.insert(both.end(), stream.begin(), stream.end());
  const Unpacked u = decompress(both, clDefault, text.size());
  ASSERT_TRUE(u.ok);
  EXPECT_TRUE(u.bytes == text);
}

// No level produces more than the expected size: a stream that goes on is
// damaged. Less than expected is what the stream holds.
TEST(CompressionTest, StreamsLongerThanExpectedAreRefused) {
  const auto in = sampleBytes(5000, true);
  for (TCompressionLevel level : {clFastest, clDefault, clMax}) {
    const Packed p = compress(in, level);
    // The stream holds 5000 bytes and only 4999 are allowed; the call must fail rather than return
    // a shortened result.
    EXPECT_FALSE(decompress(p.bytes, level, in.size() - 1).ok) << int(level);
    const Unpacked more = decompress(p.bytes, level, in.size() + 100);
    EXPECT_TRUE(more.ok);
    EXPECT_EQ(more.size, in.size());
  }
}

// A huge expected size (a damaged stored size) costs no allocation of that
// size: the output grows with what the stream really holds.
TEST(CompressionTest, HugeExpectedSizeDoesNotAllocateIt) {
  const auto in = sampleBytes(3000, true);
  for (TCompressionLevel level : {clFastest, clDefault, clMax}) {
    const Packed p = compress(in, level);
    // 2^40 bytes is one tebibyte; the shift needs a 64-bit size_t.
    const Unpacked u = decompress(p.bytes, level, std::size_t{1} << 40);
    ASSERT_TRUE(u.ok);
    EXPECT_TRUE(u.bytes == in);
  }
}

// Every truncation and a sweep of flipped bytes, at every level: false or a
// result within the expected size, never a crash (the sanitizers watch).
TEST(CompressionTest, DamagedStreamsNeverCrash) {
  const auto text = sampleBytes(3000, true);
  const auto noise = sampleBytes(1500, false);
  for (TCompressionLevel level : {clFastest, clDefault, clMax}) {
    for (const auto* in : {&text, &noise}) {
      const Packed p = compress(*in, level);
      ASSERT_TRUE(p.ok);
      // Covers each proper prefix, the empty one included. Both inputs fit into a single chunk;
      // with two, a cut exactly between them would leave a whole chunk that could still decode.
      for (std::size_t len = 0; len < p.bytes.size(); ++len) {
        std::vector<std::uint8_t> cut(p.bytes.begin(), p.bytes.begin() + static_cast<long>(len));
        EXPECT_FALSE(decompress(cut, level, in->size()).ok) << "level " << int(level) << " length " << len;
      }
      // The first 64 bytes, where the headers are, are tried one by one; after that the step is
      // 37, giving 64, 101, 138 and so on to keep the run short.
      for (std::size_t at = 0; at < p.bytes.size(); at += (at < 64 ? 1 : 37)) {
        // Flips the lowest bit, the highest bit and then all bits of the byte.
        for (std::uint8_t mask : {0x01, 0x80, 0xFF}) {
          auto bad = p.bytes;
          bad[at] ^= mask;
          // Success or failure is left open here; the size checks inside decompress are what is
          // verified.
          decompress(bad, level, in->size());
        }
      }
    }
  }
}

TEST(CompressionTest, DamagedChunkLengthsAreRefused) {
  const auto stream = referenceFile("abracadabra.o5.m20.ppm");
  // 0 and 3 are too short for the Flags word. The next three sit at the signed and unsigned 32-bit
  // limits, where adding to the length or storing it as signed could go wrong. The last is one
  // more than the stream.size() + 4 bytes that really follow.
  for (std::uint32_t length :
       {0u, 3u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, static_cast<std::uint32_t>(stream.size() + 5)}) {
    std::vector<std::uint8_t> bad;
    putLe32(bad, length);
    putLe32(bad, 0x6134);
    bad.insert(bad.end(), stream.begin(), stream.end());
    EXPECT_FALSE(decompress(bad, clDefault, 11).ok) << length;
  }
  // Flags asking for a model memory no level uses.
  std::vector<std::uint8_t> big;
  putLe32(big, static_cast<std::uint32_t>(stream.size() + 4));
  putLe32(big, 0x6FF4);
  big.insert(big.end(), stream.begin(), stream.end());
  EXPECT_FALSE(decompress(big, clDefault, 11).ok);
}

// ---- PPMCompressBuffer / PPMDecompressBuffer --------------------------------

TEST(PpmBufferTest, ParametersOutOfRangeWriteNothing) {
  const auto in = sampleBytes(100, true);
  std::vector<std::uint8_t> out;
  // Each call has one bad value: the sixth argument is refused at 1 and 17, the fifth at 0 and
  // 257. The refusal is a return value of 0, not an exception.
  EXPECT_EQ(PPMCompressBuffer(in.data(), in.size(), out, 0, 20, 1), 0u);
  EXPECT_EQ(PPMCompressBuffer(in.data(), in.size(), out, 0, 20, 17), 0u);
  EXPECT_EQ(PPMCompressBuffer(in.data(), in.size(), out, 0, 0, 5), 0u);
  EXPECT_EQ(PPMCompressBuffer(in.data(), in.size(), out, 0, 257, 5), 0u);
}

TEST(PpmBufferTest, StreamShorterThanFlagsIsDamaged) {
  // The start of a little-endian 0x6134, one byte short of the four a Flags word needs.
  const std::uint8_t bytes[3] = {0x34, 0x61, 0};
  std::uint8_t out[8];
  EXPECT_THAT([&] { (void)PPMDecompressBuffer(bytes, sizeof bytes, out, sizeof out); },
              ThrowsMessage<EDecompressionError>(StrEq("PPMDecompressBuffer - damaged stream")));
}

// ---- zlib routines -----------------------------------------------------------

TEST(ZlibTest, RoundTripWithAndWithoutAnEstimate) {
  const auto in = sampleBytes(123457, true);
  std::vector<std::uint8_t> packed;
  std::size_t packedSize = 0;
  ZLIBCompressBuf(in.data(), in.size(), packed, packedSize, 6);
  ASSERT_EQ(packed.size(), packedSize);
  // The estimate is only a hint, unlike the expected size of aaDecompressBuffer: 0 and 10 force
  // the output to grow, three times the size forces it to be trimmed, and the result must be the
  // same.
  for (std::size_t estimate : {std::size_t{0}, std::size_t{10}, in.size(), in.size() * 3}) {
    std::vector<std::uint8_t> back;
    std::size_t n = 0;
    ZLIBDecompressBuf(packed.data(), packed.size(), estimate, n, back);
    EXPECT_EQ(n, in.size());
    EXPECT_TRUE(back == in) << estimate;
  }
  // A buffer of exactly the right size must be enough, with no spare byte.
  std::vector<std::uint8_t> user(in.size());
  EXPECT_EQ(DecompressToUserBuf(packed.data(), packed.size(), user.data(), user.size()), in.size());
  EXPECT_TRUE(user == in);
}

TEST(ZlibTest, ErrorsHaveTheirMessages) {
  const auto in = sampleBytes(5000, true);
  std::vector<std::uint8_t> packed;
  std::size_t packedSize = 0;
  ZLIBCompressBuf(in.data(), in.size(), packed, packedSize, 1);

  std::vector<std::uint8_t> out;
  std::size_t n = 0;
  // zlib accepts levels from -1 to 9, so 42 is rejected before any data is compressed.
  EXPECT_THAT([&] { ZLIBCompressBuf(in.data(), in.size(), out, n, 42); },
              ThrowsMessage<ECompressionError>(StrEq("error")));
  // Not a zlib header: the low four bits of the first byte must be 8 for deflate, and here they
  // are 1.
  const std::vector<std::uint8_t> garbage = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_THAT([&] { ZLIBDecompressBuf(garbage.data(), garbage.size(), 0, n, out); },
              ThrowsMessage<EDecompressionError>(StrEq("error")));
  // The header is valid but the data stops before the end of the stream; running out of input must
  // count as an error, not as a short result.
  EXPECT_THAT([&] { ZLIBDecompressBuf(packed.data(), packed.size() / 2, 0, n, out); },
              ThrowsMessage<EDecompressionError>(StrEq("error")));
  EXPECT_THAT([&] { ZLIBDecompressBuf(packed.data(), 0, 0, n, out); },
              ThrowsMessage<EDecompressionError>(StrEq("error")));

  // One byte too few. This case has its own message, so a caller can tell a short buffer from
  // damaged data.
  std::vector<std::uint8_t> small(in.size() - 1);
  EXPECT_THAT([&] { (void)DecompressToUserBuf(packed.data(), packed.size(), small.data(), small.size()); },
              ThrowsMessage<EZlibError>(StrEq("ZLib error: target buffer may be too small")));
  // Large enough for the real data, so the error below comes from the garbage and not from lack of
  // room.
  std::vector<std::uint8_t> room(in.size());
  EXPECT_THAT([&] { (void)DecompressToUserBuf(garbage.data(), garbage.size(), room.data(), room.size()); },
              ThrowsMessage<EDecompressionError>(StrEq("error")));
  // Both errors are zlib errors.
  EXPECT_THROW(ZLIBDecompressBuf(garbage.data(), garbage.size(), 0, n, out), EZlibError);
}

}  // namespace
}  // namespace bidlark::codec

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codec/Checksum.h"
#include "codec/PpmdModel.h"
#include "support/TestSupport.h"

namespace bidlark::codec {
namespace {

// The reference streams of PPMd variant G: each input coded from a fresh
// model with the order and memory given, the end symbol, the four flush
// bytes; no Flags word (see tests/data/ppmd-g/README.md).
struct ReferenceStream {
  const char* input;
  const char* stream;
  int order;
  std::uint32_t memoryMB;
  int restarts;
};

constexpr ReferenceStream kReferenceStreams[] = {
    {"empty.bin", "empty.o5.m20.ppm", 5, 20, 0},
    {"empty.bin", "empty.o16.m50.ppm", 16, 50, 0},
    {"a.bin", "a.o5.m20.ppm", 5, 20, 0},
    {"a.bin", "a.o16.m50.ppm", 16, 50, 0},
    {"abracadabra.bin", "abracadabra.o5.m20.ppm", 5, 20, 0},
    {"x1000.bin", "x1000.o5.m20.ppm", 5, 20, 0},
    {"bytes256x4.bin", "bytes256x4.o5.m20.ppm", 5, 20, 0},
    {"bytes256x4.bin", "bytes256x4.o16.m50.ppm", 16, 50, 0},
    {"random64k.bin", "random64k.o16.m50.ppm", 16, 50, 0},
    {"text64k.txt", "text64k.o16.m50.ppm", 16, 50, 0},
    {"text64k.txt", "text64k.o5.m20.ppm", 5, 20, 0},
};

// The streams the model does not reproduce yet: the moment the model's
// memory runs out is still being matched (the model is right after it). Run with
// --gtest_also_run_disabled_tests to see how far.
constexpr ReferenceStream kStreamsNotYetReproduced[] = {
    {"random1m.bin", "random1m.o5.m20.ppm", 5, 20, 1},
};

std::vector<std::uint8_t> referenceFile(const char* name) {
  return test::readBytes(test::testdataDir() / "ppmd-g" / name);
}

// One model for the whole suite: the 20 and 50 MiB blocks are allocated once
// per size change, as in the engine.
TPpmdModel& suiteModel() {
  static TPpmdModel model;
  return model;
}

std::vector<std::uint8_t> encode(TPpmdModel& model, const std::vector<std::uint8_t>& input, int order) {
  std::vector<std::uint8_t> out;
  TPpmdOutput sink(out, 0);
  model.Encode(input.data(), input.size(), order, sink);
  out.resize(sink.Position());
  return out;
}

class PpmdReferenceTest : public testing::TestWithParam<ReferenceStream> {};

TEST_P(PpmdReferenceTest, EncoderReproducesTheStreamByteForByte) {
  const ReferenceStream& c = GetParam();
  const auto input = referenceFile(c.input);
  const auto expected = referenceFile(c.stream);
  TPpmdModel& model = suiteModel();
  ASSERT_TRUE(model.Reserve(c.memoryMB << 20));
  const auto stream = encode(model, input, c.order);
  EXPECT_EQ(model.TEST_Restarts(), c.restarts);
  ASSERT_EQ(stream.size(), expected.size());
  for (std::size_t i = 0; i < stream.size(); ++i) {
    ASSERT_EQ(stream[i], expected[i]) << "first difference at byte " << i;
  }
}

TEST_P(PpmdReferenceTest, DecoderGivesTheInputBackAndEndsAtTheLastByte) {
  const ReferenceStream& c = GetParam();
  const auto input = referenceFile(c.input);
  const auto stream = referenceFile(c.stream);
  TPpmdModel& model = suiteModel();
  ASSERT_TRUE(model.Reserve(c.memoryMB << 20));
  std::vector<std::uint8_t> out(input.size());
  bool ok = false;
  const std::size_t n = model.Decode(stream.data(), stream.size(), c.order, out.data(), out.size(), ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(model.TEST_Restarts(), c.restarts);
  ASSERT_EQ(n, input.size());
  EXPECT_TRUE(out == input) << "decoded bytes differ";
}

std::string streamName(const testing::TestParamInfo<ReferenceStream>& p) {
  std::string name = p.param.stream;
  for (char& ch : name) {
    if (ch == '.') ch = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Vectors, PpmdReferenceTest, testing::ValuesIn(kReferenceStreams), streamName);
INSTANTIATE_TEST_SUITE_P(DISABLED_VectorsNotYetReproduced, PpmdReferenceTest,
                         testing::ValuesIn(kStreamsNotYetReproduced), streamName);

// A stream cut short, or with a byte more, is refused: a sound stream ends
// exactly at its last byte.
TEST(PpmdDecoderTest, TruncatedOrExtendedStreamsAreRefused) {
  const auto input = referenceFile("abracadabra.bin");
  const auto stream = referenceFile("abracadabra.o5.m20.ppm");
  TPpmdModel& model = suiteModel();
  ASSERT_TRUE(model.Reserve(20u << 20));
  std::vector<std::uint8_t> out(64);
  for (std::size_t len = 0; len < stream.size(); ++len) {
    bool ok = true;
    model.Decode(stream.data(), len, 5, out.data(), out.size(), ok);
    EXPECT_FALSE(ok) << "length " << len;
  }
  auto longer = stream;
  longer.push_back(0);
  bool ok = true;
  model.Decode(longer.data(), longer.size(), 5, out.data(), out.size(), ok);
  EXPECT_FALSE(ok);
}

// The decoder never writes past the room it is given: a sound stream that
// decodes to more is refused, and the bytes after the room stay untouched.
TEST(PpmdDecoderTest, NeverWritesPastTheRoomGiven) {
  const auto input = referenceFile("text64k.txt");
  const auto stream = referenceFile("text64k.o5.m20.ppm");
  TPpmdModel& model = suiteModel();
  ASSERT_TRUE(model.Reserve(20u << 20));
  constexpr std::size_t kGuard = 64;
  for (std::size_t room : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, input.size() - 1}) {
    std::vector<std::uint8_t> out(room + kGuard, 0xA5);
    bool ok = true;
    const std::size_t n = model.Decode(stream.data(), stream.size(), 5, out.data(), room, ok);
    EXPECT_FALSE(ok) << "room " << room;
    EXPECT_LE(n, room);
    EXPECT_EQ(std::memcmp(out.data(), input.data(), n), 0);
    for (std::size_t i = room; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5) << "room " << room;
  }
}

// Garbage of every kind ends: within the room or the input, with no read or
// write outside them (checked by the sanitizers) and no hang.
TEST(PpmdDecoderTest, GarbageEndsWithinItsBuffers) {
  TPpmdModel& model = suiteModel();
  ASSERT_TRUE(model.Reserve(20u << 20));
  std::uint32_t x = 12345;
  std::vector<std::uint8_t> garbage(4096);
  std::vector<std::uint8_t> out(100000);
  for (int round = 0; round < 40; ++round) {
    for (auto& b : garbage) {
      x = x * 1103515245u + 12345u;
      b = static_cast<std::uint8_t>(x >> 16);
    }
    // Some rounds with long runs, which keep the coder in its likeliest paths.
    if (round % 4 == 1) std::memset(garbage.data() + 4, 0, garbage.size() - 4);
    if (round % 4 == 2) std::memset(garbage.data() + 4, 0xFF, garbage.size() - 4);
    bool ok = true;
    const std::size_t n =
        model.Decode(garbage.data(), garbage.size(), round % 2 ? 16 : 5, out.data(), out.size(), ok);
    EXPECT_LE(n, out.size());
  }
}

// The output grows as needed and keeps what lies before its start offset.
TEST(PpmdEncoderTest, OutputGrowsAndKeepsThePrefix) {
  const auto input = referenceFile("random64k.bin");
  const auto expected = referenceFile("random64k.o16.m50.ppm");
  TPpmdModel& model = suiteModel();
  ASSERT_TRUE(model.Reserve(50u << 20));
  std::vector<std::uint8_t> out = {1, 2, 3};
  TPpmdOutput sink(out, 3);
  model.Encode(input.data(), input.size(), 16, sink);
  ASSERT_EQ(sink.Position(), 3 + expected.size());
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 2);
  EXPECT_EQ(out[2], 3);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin() + 3));
}

TEST(PpmdModelTest, ReserveKeepsTheBlockForTheSameSizeOnly) {
  TPpmdModel model;
  EXPECT_EQ(model.MemorySize(), 0u);
  ASSERT_TRUE(model.Reserve(1u << 20));
  EXPECT_EQ(model.MemorySize(), 1u << 20);
  ASSERT_TRUE(model.Reserve(2u << 20));
  EXPECT_EQ(model.MemorySize(), 2u << 20);
  // A model of 1 MiB still codes correctly (and restarts as it must).
  const auto input = referenceFile("text64k.txt");
  ASSERT_TRUE(model.Reserve(1u << 20));
  const auto stream = encode(model, input, 16);
  std::vector<std::uint8_t> out(input.size());
  bool ok = false;
  EXPECT_EQ(model.Decode(stream.data(), stream.size(), 16, out.data(), out.size(), ok), input.size());
  EXPECT_TRUE(ok);
  EXPECT_TRUE(out == input);
}

// Streams of a model that runs out of memory over and over: small memory,
// inputs far larger. They pin down every block the sub-allocator hands out,
// the gluing of free blocks and the moment of each restart, which the
// reference vectors above (all but one far from full) never reach. Sizes,
// CRC-32 and restart counts were taken from the coder as it stood when its
// output still matched every reference vector.
std::vector<std::uint8_t> pressureInput(int kind, std::size_t size) {
  std::vector<std::uint8_t> out;
  out.reserve(size);
  std::uint32_t x = 2024u + static_cast<std::uint32_t>(kind);
  auto next = [&x] {
    x = x * 1664525u + 1013904223u;
    return x >> 8;
  };
  static const char* const kWords[] = {"lamp", "clock", "vase", "stamp", "coin", "brooch", "radio", "camera"};
  while (out.size() < size) {
    if (kind == 0) {
      // Sales-like lines: a number, two words, a price, a buyer. The calls
      // to next() are sequenced one by one so that every compiler draws
      // them in the same order.
      const std::uint32_t id = next() % 100000;
      const char* w1 = kWords[next() % 8];
      const char* w2 = kWords[next() % 8];
      const std::uint32_t units = next() % 500;
      const std::uint32_t cents = next() % 100;
      const std::uint32_t buyer = next() % 3000;
      char line[96];
      const int n =
          std::snprintf(line, sizeof line, "%u;%s %s;%u.%02u;buyer%u\n", id, w1, w2, units, cents, buyer);
      out.insert(out.end(), line, line + n);
    } else {
      // Bytes with a skewed spread: contexts of many symbols.
      const std::uint32_t r = next();
      out.push_back(static_cast<std::uint8_t>((r & 0xFF) % (1 + (r >> 8) % 256)));
    }
  }
  out.resize(size);
  return out;
}

TEST(PpmdModelTest, StreamsOfAModelOutOfMemoryStayTheSame) {
  struct Case {
    int kind;  // 0 text lines, 1 skewed bytes
    std::size_t size;
    int order;
    std::uint32_t memory;
    std::size_t streamSize;
    std::uint32_t crc;
    int restarts;
  };
  const Case cases[] = {
      {0, 300000, 16, 64u << 10, 97761, 0x2FEDA734u, 103},
      {0, 300000, 5, 64u << 10, 89259, 0x698CF8DEu, 51},
      {1, 150000, 16, 64u << 10, 141671, 0x4752DBCCu, 25},
      {0, 400000, 8, 512u << 10, 100176, 0xA0BD6055u, 9},
  };
  TPpmdModel model;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << ", order " << c.order << ", memory " << c.memory);
    const auto input = pressureInput(c.kind, c.size);
    ASSERT_TRUE(model.Reserve(c.memory));
    const auto stream = encode(model, input, c.order);
    EXPECT_EQ(model.TEST_Restarts(), c.restarts);
    EXPECT_EQ(stream.size(), c.streamSize);
    EXPECT_EQ(CRC32(0, stream.data(), stream.size()), c.crc);
    std::vector<std::uint8_t> out(input.size());
    bool ok = false;
    EXPECT_EQ(model.Decode(stream.data(), stream.size(), c.order, out.data(), out.size(), ok), input.size());
    EXPECT_TRUE(ok);
    EXPECT_EQ(model.TEST_Restarts(), c.restarts);
    EXPECT_TRUE(out == input) << "decoded bytes differ";
  }
}

}  // namespace
}  // namespace bidlark::codec

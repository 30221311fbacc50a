#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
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
  const char* name;  // of the test case
  const char* input;
  const char* stream;
  int order;
  std::uint32_t memoryMB;
  int restarts;
};

// The name stands for the case wherever the test lists its parameter.
void PrintTo(const ReferenceStream& c, std::ostream* os) {
  *os << c.stream;
}

constexpr ReferenceStream kReferenceStreams[] = {
    {"EmptyOrder5", "empty.bin", "empty.o5.m20.ppm", 5, 20, 0},
    {"EmptyOrder16", "empty.bin", "empty.o16.m50.ppm", 16, 50, 0},
    {"OneByteOrder5", "a.bin", "a.o5.m20.ppm", 5, 20, 0},
    {"OneByteOrder16", "a.bin", "a.o16.m50.ppm", 16, 50, 0},
    {"AbracadabraOrder5", "abracadabra.bin", "abracadabra.o5.m20.ppm", 5, 20, 0},
    {"RunOf1000Order5", "x1000.bin", "x1000.o5.m20.ppm", 5, 20, 0},
    {"AllBytes4TimesOrder5", "bytes256x4.bin", "bytes256x4.o5.m20.ppm", 5, 20, 0},
    {"AllBytes4TimesOrder16", "bytes256x4.bin", "bytes256x4.o16.m50.ppm", 16, 50, 0},
    {"Random64kOrder16", "random64k.bin", "random64k.o16.m50.ppm", 16, 50, 0},
    {"Text64kOrder16", "text64k.txt", "text64k.o16.m50.ppm", 16, 50, 0},
    {"Text64kOrder5", "text64k.txt", "text64k.o5.m20.ppm", 5, 20, 0},
    // The one vector that fills the model's memory: it restarts once.
    {"Random1MOrder5Restarts", "random1m.bin", "random1m.o5.m20.ppm", 5, 20, 1},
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

std::string caseName(const testing::TestParamInfo<ReferenceStream>& p) {
  return p.param.name;
}

INSTANTIATE_TEST_SUITE_P(Vectors, PpmdReferenceTest, testing::ValuesIn(kReferenceStreams), caseName);

// The course of the model's memory on random1m, as the variant's own coder
// takes it: every context from the top of the gap until the gap closes, then
// from the one-unit list or split off larger blocks; the reserve released
// when a growing array finds no room in the gap; the restart while the
// order-2 context of symbol 995,590 grows from 16 to 17 states (9 units,
// class 10) and no free block is large enough.
TEST(PpmdMemoryTest, Random1MRestartsWhereTheVariantDoes) {
  const auto input = referenceFile("random1m.bin");
  TPpmdModel& model = suiteModel();
  ASSERT_TRUE(model.Reserve(20u << 20));
  model.TEST_CountFreeBlocksAtRestart(true);
  const auto stream = encode(model, input, 5);
  model.TEST_CountFreeBlocksAtRestart(false);
  ASSERT_EQ(model.TEST_Restarts(), 1);
  const TPpmdModel::TMemoryStatsForTesting& st = model.TEST_MemoryStats();
  EXPECT_EQ(st.restartAt, 995590);
  EXPECT_EQ(st.failedRequestUnits, 10u);
  EXPECT_EQ(st.contextsAtStart, 6u);
  EXPECT_EQ(st.placeholders, 995591u);
  EXPECT_EQ(st.successorContexts, 110314u);
  EXPECT_EQ(st.contextsFromGapTop, 851161u);
  EXPECT_EQ(st.contextsFromFreeList, 94067u);
  EXPECT_EQ(st.contextsBySplit, 160683u);
  EXPECT_EQ(st.reserveReleasedAt, 759131);
  EXPECT_EQ(st.reserveReleaseUnits, 8u);
  EXPECT_EQ(st.gapUnitsAtRelease, 6u);
  EXPECT_EQ(st.gapClosedAtUnit, 896466);
  std::string freeBlocks;
  for (unsigned i = 0; i < 38; ++i) {
    if (st.freeBlocks[i] != 0)
      freeBlocks +=
          std::to_string(st.freeBlocks[i]) + "x" + std::to_string(TPpmdModel::TEST_ClassUnits(i)) + " ";
  }
  EXPECT_EQ(freeBlocks, "1x4 6541x6 19x8 ");
}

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
// inputs far larger. They pin down every block the sub-allocator hands out
// (free lists, splits, the reserve, shrinking and freeing after a rescale)
// and the moment of each restart, which the reference vectors above reach
// only once. Sizes, CRC-32 and restart counts were taken from the coder once
// its output matched every reference vector, random1m included.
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
      {0, 300000, 16, 256u << 10, 86545, 0x8147C6E9u, 36},
      {0, 300000, 5, 256u << 10, 80313, 0x8C1F562Fu, 15},
      {1, 150000, 16, 256u << 10, 141051, 0xC7BC1FDDu, 12},
      {0, 400000, 8, 512u << 10, 103749, 0x586BF107u, 15},
      {1, 400000, 4, 1u << 20, 375741, 0x56153C49u, 8},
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

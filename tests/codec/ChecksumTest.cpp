#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/Checksum.h"
#include "codec/Hash.h"

namespace bidlark::codec {
namespace {

TEST(ChecksumTest, Crc16ArcCheckValueAndContinuation) {
  const std::string digits = "123456789";
  EXPECT_EQ(CRC16(0, digits.data(), digits.size()), 0xBB3D);
  EXPECT_EQ(CRC16(0x1234, nullptr, 0), 0x1234);
  // Continuing from the value of a prefix gives the value of the whole.
  std::uint16_t head = CRC16(0, digits.data(), 4);
  EXPECT_EQ(CRC16(head, digits.data() + 4, digits.size() - 4), 0xBB3D);
  // A single byte: the table entry of the polynomial 0xA001.
  const std::uint8_t one = 0x01;
  EXPECT_EQ(CRC16(0, &one, 1), 0xC0C1);
}

TEST(ChecksumTest, Crc32IsTheRawRegisterStep) {
  const std::string digits = "123456789";
  EXPECT_EQ(~CRC32(0xFFFFFFFFu, digits.data(), digits.size()), 0xCBF43926u);
  std::uint32_t head = CRC32(0xFFFFFFFFu, digits.data(), 5);
  EXPECT_EQ(~CRC32(head, digits.data() + 5, 4), 0xCBF43926u);
  EXPECT_EQ(CRC32(0xFFFFFFFFu, nullptr, 0), 0xFFFFFFFFu);
}

TEST(ChecksumTest, CheckStringKnownAnswers) {
  struct Case {
    std::string data;
    std::string check;
  };
  const Case cases[] = {
      {"abc", "wkEkNQ=="},
      {"", "AAAAAA=="},
      {"123456789", "Jjn0yw=="},
      {"The quick brown fox jumps over the lazy dog", "OaNPQQ=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CalcCheckString(c.data.data(), c.data.size()), c.check) << c.data;
  }
}

// The engine's check string and the catalogue's CalcBuffer of THash_CRC32 in
// the default format are the same text, for any buffer.
TEST(ChecksumTest, CheckStringEqualsCalcBufferOfCrc32) {
  std::mt19937 rng(7);
  for (std::size_t size : {1u, 2u, 3u, 690u, 4064u, 100000u}) {
    std::vector<std::uint8_t> data(size);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    std::string check = CalcCheckString(data.data(), data.size());
    ASSERT_EQ(check.size(), 8u);
    EXPECT_EQ(check.substr(6), "==");
    EXPECT_EQ(check, THash::CalcBuffer(THash_CRC32::Class(), data.data(), data.size())) << size;
  }
}

// ---- CRC32 on both paths: carry-less folding and zlib's step ----

// The register step one bit at a time, straight from the definition.
std::uint32_t BitwiseCrc32(std::uint32_t crc, const std::uint8_t* p, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc;
}

std::vector<std::uint8_t> RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> data(size);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  return data;
}

// Runs each test once with the carry-less kernel allowed and once with it
// turned off by the test hook; the first is skipped on CPUs without it.
class Crc32PathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    previous_ = TEST_AllowAcceleratedCRC32(GetParam());
    if (GetParam() && !CRC32IsAccelerated()) {
      GTEST_SKIP() << "no carry-less multiplication on this CPU";
    }
    if (!GetParam()) {
      ASSERT_FALSE(CRC32IsAccelerated());
    }
  }
  void TearDown() override { (void)TEST_AllowAcceleratedCRC32(previous_); }

 private:
  bool previous_ = true;
};

// Every length up to well past several folding rounds, at every offset from
// a 16-byte boundary, from the usual start and from an arbitrary register.
// Each piece sits at the very end of its own allocation, so a read past it is
// caught by the address sanitizer.
TEST_P(Crc32PathTest, EveryLengthAtEveryAlignmentMatchesTheBitwiseStep) {
  const std::vector<std::uint8_t> source = RandomBytes(600 + 16, 11);
  for (std::size_t length = 0; length <= 600; ++length) {
    for (std::size_t offset = 0; offset < 16; ++offset) {
      auto block = std::make_unique<std::uint8_t[]>(offset + length);  // 16-byte aligned by malloc
      std::memcpy(block.get() + offset, source.data() + offset, length);
      const std::uint8_t* piece = block.get() + offset;
      const std::uint32_t start = 0x9E3779B9u * static_cast<std::uint32_t>(length * 16 + offset + 1);
      ASSERT_EQ(CRC32(0xFFFFFFFFu, piece, length), BitwiseCrc32(0xFFFFFFFFu, piece, length))
          << "length " << length << ", offset " << offset;
      ASSERT_EQ(CRC32(start, piece, length), BitwiseCrc32(start, piece, length))
          << "length " << length << ", offset " << offset << ", start " << start;
    }
  }
}

TEST_P(Crc32PathTest, KnownAnswers) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    std::uint32_t crc;
  };
  std::string fox;
  for (int i = 0; i < 10; ++i) fox += "The quick brown fox jumps over the lazy dog";
  std::vector<std::uint8_t> counting(100000);
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  // Values of the standard CRC-32 (as zip and zlib compute it).
  const Case cases[] = {
      {"check", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xCBF43926u},
      {"4096 zero bytes", std::vector<std::uint8_t>(4096, 0), 0xC71C0011u},
      {"fox ten times", std::vector<std::uint8_t>(fox.begin(), fox.end()), 0x8FF719D4u},
      {"100000 counting bytes", counting, 0xAACF4FC9u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(~CRC32(0xFFFFFFFFu, c.data.data(), c.data.size()), c.crc) << c.name;
  }
}

// A large buffer continued over random pieces, short and long, gives the
// value of the whole, whatever the piece lengths and their alignment.
TEST_P(Crc32PathTest, RunningFormOverRandomSplitsOfALargeBuffer) {
  const std::vector<std::uint8_t> data = RandomBytes(3 * 1024 * 1024 + 7, 23);
  const std::uint32_t whole = BitwiseCrc32(0xFFFFFFFFu, data.data(), data.size());
  EXPECT_EQ(CRC32(0xFFFFFFFFu, data.data(), data.size()), whole);
  std::mt19937 rng(5);
  for (int split = 0; split < 20; ++split) {
    std::uint32_t crc = 0xFFFFFFFFu;
    std::size_t at = 0;
    while (at < data.size()) {
      // Mostly short pieces (around the kernel's threshold), some long ones.
      std::size_t piece = rng() % 8 == 0 ? rng() % 300000 : rng() % 200;
      piece = std::min(piece, data.size() - at);
      crc = CRC32(crc, data.data() + at, piece);
      at += piece;
    }
    ASSERT_EQ(crc, whole) << "split " << split;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, Crc32PathTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& path) {
                           return path.param ? "Carryless" : "Portable";
                         });

}  // namespace
}  // namespace bidlark::codec

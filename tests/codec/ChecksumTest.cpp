#include <gtest/gtest.h>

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

}  // namespace
}  // namespace bidlark::codec

#pragma once
// A table with BLOB fields for the BLOB tests:
//
//   field 0  Title    String 20
//   field 1  Body     Memo       (BLOB field 0)
//   field 2  Picture  Graphic    (BLOB field 1)
//   field 3  Price    Currency
//   field 4  Data     BLOB       (BLOB field 2)
//
// created with a given BLOB compression, encipherment and block size, and
// records added the way the dataset adds them (a BLOB row first, then the
// record).

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "codec/Compression.h"
#include "engine/DataManager.h"
#include "engine/EngineTestAccess.h"
#include "engine/blob/BLOBStore.h"
#include "engine/blob/BlobStream.h"

namespace bidlark::engine {

// Runs compare and print by their two numbers.
inline bool operator==(const TaaBLOBPart& a, const TaaBLOBPart& b) {
  return a.StartBlock == b.StartBlock && a.BlockCount == b.BlockCount;
}
inline void PrintTo(const TaaBLOBPart& run, std::ostream* os) {
  *os << "{" << run.StartBlock << "," << run.BlockCount << "}";
}

}  // namespace bidlark::engine

namespace bidlark::engine::test {

inline constexpr std::int32_t kTitleField = 0;
inline constexpr std::int32_t kBodyField = 1;
inline constexpr std::int32_t kPictureField = 2;
inline constexpr std::int32_t kPriceField = 3;
inline constexpr std::int32_t kDataField = 4;

inline std::vector<TaaFieldDef> BLOBTableFields() {
  return {{"ID", ftAutoInc, 0, false},      {"Title", ftString, 20, false},  {"Body", ftMemo, 0, false},
          {"Picture", ftGraphic, 0, false}, {"Price", ftCurrency, 0, false}, {"Data", ftBlob, 0, false}};
}

class TBLOBTable {
 public:
  // A non-empty password makes an encrypted table.
  explicit TBLOBTable(codec::TCompressionLevel compression = codec::clNone, const std::string& password = "",
                      std::int32_t blockSize = 512, TStorage storage = TStorage::Memory)
      : table_(TTableOptions{storage, "Notes", password, false}) {
    TDareDataManager& d = table_.dm();
    engine::TEngineTestAccess::TableHeader(d).BLOBCompression = compression;
    engine::TEngineTestAccess::TableHeader(d).Encrypted = password.empty() ? 0 : 1;
    d.SetBLOBBlockSize(blockSize);
    d.CreateTable(BLOBTableFields(), {});
    const int code = table_.Open();
    if (code != otrSuccess) ADD_FAILURE() << "OpenTable returned " << code << ": " << d.GetOpenErrorMessage();
  }

  TDareDataManager& dm() { return table_.dm(); }
  TEngineTestTable& table() { return table_; }
  TaaBLOBStore& blobs() { return dm().BLOBs(); }

  // A BLOB row, then a record titled `title`; returns the record's number.
  std::int32_t AddRecord(const std::string& title) {
    dm().aaAddBLOBRecord();
    table_.Add(TRecordBuilder(dm()).Text("Title", title).Build());
    return dm().GetRecordCount() - 1;
  }

  void Write(std::int32_t field, std::int32_t row, const std::vector<std::uint8_t>& bytes) {
    TaaMemoryBlobStream stream(bytes);
    dm().aaWriteBLOBValue(&stream, field, row);
  }
  std::vector<std::uint8_t> Read(std::int32_t field, std::int32_t row) {
    TaaMemoryBlobStream stream;
    dm().aaReadBLOBValue(&stream, field, row);
    EXPECT_EQ(stream.Position(), 0);
    return stream.Bytes();
  }
  // The header of BLOB field k (0 Body, 1 Picture, 2 Data) of a row.
  TaaBLOBHeader& Header(std::int32_t row, std::int32_t k) {
    TaaBLOBHeader* h = blobs().Header(row, k);
    EXPECT_NE(h, nullptr);
    return *h;
  }

 private:
  TEngineTestTable table_;
};

// Deterministic content: text (compresses well) or random bytes (does not).
inline std::vector<std::uint8_t> TextBytes(std::size_t size, std::uint32_t seed = 1) {
  static const char* const kWords[] = {"lot ",   "auction ",   "bidder ",   "walnut ",
                                       "brass ", "estate ",    "shipped ",  "paid ",
                                       "crate ", "\xE9t\xE9 ", "na\xEFve ", "\r\n"};
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(size + 16);
  while (bytes.size() < size) {
    const std::string word = kWords[random() % (sizeof kWords / sizeof kWords[0])];
    bytes.insert(bytes.end(), word.begin(), word.end());
  }
  bytes.resize(size);
  return bytes;
}

inline std::vector<std::uint8_t> RandomBytes(std::size_t size, std::uint32_t seed = 2) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

// Text and random bytes in alternating stretches.
inline std::vector<std::uint8_t> MixedBytes(std::size_t size, std::uint32_t seed = 3) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(size);
  std::uint32_t part = 0;
  while (bytes.size() < size) {
    const std::size_t n = std::min<std::size_t>(size - bytes.size(), 40'000);
    const auto piece = (part % 2 == 0) ? TextBytes(n, seed + part) : RandomBytes(n, seed + part);
    bytes.insert(bytes.end(), piece.begin(), piece.end());
    ++part;
  }
  return bytes;
}

}  // namespace bidlark::engine::test

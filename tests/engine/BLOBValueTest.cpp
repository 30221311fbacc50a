// Writing, reading and deleting BLOB values through the data manager.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "BLOBTestSupport.h"
#include "codec/Checksum.h"
#include "codec/Exception.h"
#include "engine/EngineTestAccess.h"

namespace bidlark::engine::test {
namespace {

using testing::StrEq;
using testing::ThrowsMessage;

// ---- round trips at every level, plain and enciphered ----

struct TRoundTripCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits or underscores.
  const char* Name;
  codec::TCompressionLevel Level;
  // An empty string makes a plain table, because TBLOBTable sets the Encrypted flag from it.
  const char* Password;
};

constexpr TRoundTripCase kRoundTripCases[] = {
    {"None", codec::clNone, ""},
    {"Fastest", codec::clFastest, ""},
    {"Default", codec::clDefault, ""},
    {"Max", codec::clMax, ""},
    {"NoneEnciphered", codec::clNone, "Blob-pass-1"},
    {"FastestEnciphered", codec::clFastest, "Blob-pass-1"},
    {"DefaultEnciphered", codec::clDefault, "Blob-pass-1"},
    {"MaxEnciphered", codec::clMax, "Blob-pass-1"},
};

// Holds no state of its own; each case builds a fresh table from its parameter.
class BLOBRoundTripTest : public testing::TestWithParam<TRoundTripCase> {};

TEST_P(BLOBRoundTripTest, ValuesOfEverySizeReadBackBeforeAndAfterReopening) {
  const TRoundTripCase& c = GetParam();
  TBLOBTable t(c.Level, c.Password);
  // 0, 1, one block less one, one block, a block plus one, text and random
  // bytes mixed, and a value of megabytes: 4 MB, or 2 MB at the PPM levels,
  // which still spans two chunks at Max and three at Default (text: the
  // coder is slow on random bytes).
  const bool ppm = c.Level == codec::clDefault || c.Level == codec::clMax;
  const std::vector<std::vector<std::uint8_t>> values = {
      {},
      {0x5A},
      TextBytes(511),
      RandomBytes(512),
      TextBytes(513),
      MixedBytes(90'000),
      ppm ? TextBytes(2'000'000) : MixedBytes(4'000'000),
  };
  const std::size_t n = values.size();
  const auto body = [&](std::size_t i) -> const std::vector<std::uint8_t>& {
    // Walks the first six values backwards and leaves out the largest. With n = 7 the index is (12
    // - i) % 6: rows 0 to 6 take values 0, 5, 4, 3, 2, 1, 0. Adding n brings the unsigned
    // difference back into range for the last row, where 5 - 6 would otherwise wrap around.
    return values[(n - 2 - i + n) % (n - 1)];
  };
  for (std::size_t i = 0; i < n; ++i) {
    const auto row = t.AddRecord("r" + std::to_string(i));
    t.Write(kDataField, row, values[i]);
    // A second field of each row holds one of the smaller values.
    t.Write(kBodyField, row, body(i));
  }
  // Stops one short of the end, so the largest value is read just once, after the reopening.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    EXPECT_EQ(t.Read(kDataField, static_cast<std::int32_t>(i)), values[i]) << "row " << i;
  }

  // From here on the values and headers must come from what was stored in the files.
  t.table().Reopen();
  for (std::size_t i = 0; i < n; ++i) {
    const auto row = static_cast<std::int32_t>(i);
    EXPECT_EQ(t.Read(kDataField, row), values[i]) << "row " << i;
    EXPECT_EQ(t.Read(kBodyField, row), body(i)) << "row " << i;
    // Picture was not written in any row; such a field reads as empty and raises nothing.
    EXPECT_TRUE(t.Read(kPictureField, row).empty());
    // The 2 counts BLOB fields, not table fields: Body is 0, Picture 1 and Data 2.
    const TaaBLOBHeader& h = t.Header(row, 2);
    EXPECT_EQ(h.ValueSize, static_cast<std::int32_t>(values[i].size()));
    if (!values[i].empty()) {
      // The check string is taken over the value as the caller gave it, before compression and
      // encipherment, so the same expectation holds for all eight cases.
      EXPECT_EQ(h.CheckString, codec::CalcCheckString(values[i].data(), values[i].size()));
    }
    if (c.Level == codec::clNone) {
      // This also covers the enciphered case: encipherment does not change a value's length.
      EXPECT_EQ(h.StoredSize, h.ValueSize);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, BLOBRoundTripTest, testing::ValuesIn(kRoundTripCases),
                         [](const auto& tp) { return std::string(tp.param.Name); });

TEST(BLOBValueTest, EncipheredValuesAreNotStoredInTheClear) {
  TBLOBTable t(codec::clNone, "Blob-pass-1");
  t.AddRecord("a");
  const std::vector<std::uint8_t> value = TextBytes(3000);
  t.Write(kBodyField, 0, value);
  // Until the flush the value sits in the log and the .bdf file would be empty.
  t.dm().FlushBuffers();
  const std::vector<std::uint8_t> bdf = t.table().FileBytes(".bdf");
  // Guards the iterator arithmetic below, which would run past the end of a shorter file.
  ASSERT_GE(bdf.size(), value.size());
  // The first value of a new table starts at block 0, so its stored form is the first 3000 bytes
  // of the file. Without encipherment the two would be equal.
  EXPECT_NE(std::vector<std::uint8_t>(bdf.begin(), bdf.begin() + 3000), value);
  EXPECT_EQ(t.Read(kBodyField, 0), value);
}

// 1000 / 512 is a little under 2, so the count is rounded up. The header keeps the exact 1000
// bytes, and only the file shows the padding.
TEST(BLOBValueTest, AThousandBytesInBlocksOf512TakeTwoBlocks) {
  TBLOBTable t;
  t.AddRecord("a");
  t.Write(kDataField, 0, TextBytes(1000));
  const TaaBLOBHeader& h = t.Header(0, 2);
  EXPECT_EQ(h.StoredSize, 1000);
  EXPECT_EQ(h.ValueSize, 1000);
  ASSERT_EQ(h.PartCount, 1);
  EXPECT_EQ(h.Parts[0].StartBlock, 0);
  EXPECT_EQ(h.Parts[0].BlockCount, 2);
  EXPECT_EQ(t.blobs().BlockCount(), 2);
  t.dm().FlushBuffers();
  EXPECT_EQ(t.table().FileBytes(".bdf").size(), 1024u);  // padded to whole blocks
}

// ---- the graphic header ----

std::vector<std::uint8_t> GraphicHeader(std::uint32_t length) {
  // Four fixed bytes, then the length with its lowest byte first: 1202 is 0x04B2 and gives B2 04
  // 00 00.
  return {0x01,
          0x00,
          0x00,
          0x01,
          static_cast<std::uint8_t>(length),
          static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 24)};
}

// Takes the first vector by value, so the caller's bytes stay as they were.
std::vector<std::uint8_t> Concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct TGraphicCase {
  const char* Name;
  // The bytes given to the data manager.
  std::vector<std::uint8_t> Written;
  // The bytes expected back, which also set the ValueSize expected in the header.
  std::vector<std::uint8_t> Stored;
};

// 1202 bytes in all, the length given in the first case's header. It must stay above
// kGraphicCases: both are built at run time, in the order they stand in the file.
const std::vector<std::uint8_t> kBitmap = Concat({'B', 'M'}, RandomBytes(1200, 9));

// The eight header bytes are dropped when 'B' and 'M' come right after them. Ten bytes is the
// shortest input that can show both letters; with nine, only the 'B' is there and the whole input
// is kept.
const TGraphicCase kGraphicCases[] = {
    {"HeaderAndBitmapLosesHeader", Concat(GraphicHeader(1202), kBitmap), kBitmap},
    {"PlainBitmapIsKept", kBitmap, kBitmap},
    {"HeaderWithoutBitmapIsKept", Concat(GraphicHeader(5), {'G', 'I', 'F', '8', '9'}),
     Concat(GraphicHeader(5), {'G', 'I', 'F', '8', '9'})},
    {"NineBytesAreKept", Concat(GraphicHeader(1), {'B'}), Concat(GraphicHeader(1), {'B'})},
    {"TenBytesLoseHeader", Concat(GraphicHeader(2), {'B', 'M'}), {'B', 'M'}},
};

class BLOBGraphicHeaderTest : public testing::TestWithParam<TGraphicCase> {};

// The size is checked in the header as well as in the bytes read, so the cut is known to happen on
// writing. For the first case 1210 bytes go in and ValueSize is 1202.
TEST_P(BLOBGraphicHeaderTest, StoredAndReadBack) {
  const TGraphicCase& c = GetParam();
  TBLOBTable t(codec::clFastest);
  t.AddRecord("a");
  t.Write(kPictureField, 0, c.Written);
  EXPECT_EQ(t.Header(0, 1).ValueSize, static_cast<std::int32_t>(c.Stored.size()));
  EXPECT_EQ(t.Read(kPictureField, 0), c.Stored);
  t.table().Reopen();
  EXPECT_EQ(t.Read(kPictureField, 0), c.Stored);
}

INSTANTIATE_TEST_SUITE_P(Streams, BLOBGraphicHeaderTest, testing::ValuesIn(kGraphicCases),
                         [](const auto& tp) { return std::string(tp.param.Name); });

// ---- the log ----

TEST(BLOBValueTest, ReadBeforeFlushWritesTheLogFirst) {
  TBLOBTable t;
  t.AddRecord("a");
  const std::vector<std::uint8_t> value = MixedBytes(70'000);
  t.Write(kBodyField, 0, value);
  // Shows that the write is still pending; otherwise the test would say nothing about the read.
  ASSERT_GT(engine::TEngineTestAccess::BufferLog(t.dm())->EntryCount(), 0);
  EXPECT_TRUE(t.table().FileBytes(".bdf").empty());
  // The read finds the value's blocks still in the log, so the log has to be flushed before the
  // file can supply them.
  EXPECT_EQ(t.Read(kBodyField, 0), value);
  EXPECT_EQ(engine::TEngineTestAccess::BufferLog(t.dm())->EntryCount(), 0);
  EXPECT_EQ(t.table().FileBytes(".bdf").size(), 70'144u);  // 137 blocks
}

TEST(BLOBValueTest, ARewrittenValueReadsTheNewBytesAndKeepsTheOldBlocksAllocated) {
  TBLOBTable t;
  t.AddRecord("a");
  t.Write(kBodyField, 0, TextBytes(600, 1));
  const std::vector<std::uint8_t> second = TextBytes(700, 2);
  t.Write(kBodyField, 0, second);
  EXPECT_EQ(t.Read(kBodyField, 0), second);
  // The old run is not given back on a rewrite. 600 bytes took blocks 0 and 1, and 700 bytes take
  // blocks 2 and 3, which makes four blocks with a single new run starting at 2.
  EXPECT_TRUE(t.blobs().FreeRuns().empty());
  EXPECT_EQ(t.blobs().BlockCount(), 4);
  ASSERT_EQ(t.Header(0, 0).PartCount, 1);
  EXPECT_EQ(t.Header(0, 0).Parts[0].StartBlock, 2);
}

// ---- empty values ----

TEST(BLOBValueTest, WritingAnEmptyStreamDeletesTheValue) {
  TBLOBTable t;
  t.AddRecord("a");
  t.Write(kDataField, 0, TextBytes(1000));
  // Zero bytes to write counts as a deletion: the header is cleared and the value's run is given
  // up.
  t.Write(kDataField, 0, {});
  const TaaBLOBHeader& h = t.Header(0, 2);
  EXPECT_EQ(h.PartCount, 0);
  EXPECT_EQ(h.StoredSize, 0);
  EXPECT_EQ(h.ValueSize, 0);
  // The run of two blocks is first held as pending rather than listed as free. After the reopening
  // below it is counted among the free runs.
  ASSERT_EQ(t.blobs().PendingFreeRuns().size(), 1u);
  EXPECT_EQ(t.blobs().PendingFreeRuns()[0].StartBlock, 0);
  EXPECT_EQ(t.blobs().PendingFreeRuns()[0].BlockCount, 2);
  EXPECT_TRUE(t.Read(kDataField, 0).empty());
  t.table().Reopen();
  EXPECT_TRUE(t.Read(kDataField, 0).empty());
  EXPECT_EQ(t.blobs().FreeRunCount(), 1);
}

// With no BLOB rows at all the three operations return quietly, and the read leaves the caller's
// stream alone. Once a row exists, a row number out of range raises instead, as
// BLOBMissingHeaderTest shows.
TEST(BLOBValueTest, ValueOperationsDoNothingWithoutRows) {
  TBLOBTable t;
  TaaMemoryBlobStream stream(std::vector<std::uint8_t>{1, 2, 3});
  t.dm().aaWriteBLOBValue(&stream, kBodyField, 0);
  t.dm().aaReadBLOBValue(&stream, kBodyField, 0);
  t.dm().aaDeleteBLOBValue(kBodyField, 0);
  EXPECT_EQ(stream.Bytes(), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(t.dm().BLOBRowCount(), 0);
  EXPECT_EQ(t.blobs().BlockCount(), 0);
}

// ---- field numbers ----

TEST(BLOBValueTest, ANonBLOBFieldSelectsTheNextBLOBField) {
  TBLOBTable t;
  t.AddRecord("a");
  const std::vector<std::uint8_t> value = TextBytes(100);
  t.Write(kPriceField, 0, value);  // Price is followed by Data
  EXPECT_EQ(t.Read(kDataField, 0), value);
  t.Write(kTitleField, 0, value);  // Title is followed by Body
  EXPECT_EQ(t.Read(kBodyField, 0), value);
}

struct TMissingHeaderCase {
  const char* Name;
  std::int32_t Field;
  std::int32_t Row;
};

// The last valid field number is 4 and the only row is 0, so each case is one step outside a
// range.
constexpr TMissingHeaderCase kMissingHeaderCases[] = {
    {"FieldBeyondTheLast", 5, 0},
    {"NegativeField", -1, 0},
    {"RowBeyondTheLast", kBodyField, 1},
    {"NegativeRow", kDataField, -1},
};

class BLOBMissingHeaderTest : public testing::TestWithParam<TMissingHeaderCase> {};

TEST_P(BLOBMissingHeaderTest, EveryValueOperationNamesTheField) {
  const TMissingHeaderCase& c = GetParam();
  TBLOBTable t;
  // One row is needed, since on a table without rows the operations return before they look for a
  // header.
  t.AddRecord("a");
  TaaMemoryBlobStream stream(TextBytes(10));
  // The message carries the field number as the caller passed it, right after the dot: for field
  // -1 it ends in "fieldNum = .-1". A bad row is reported by its field too.
  const std::string suffix = " - 0 pointer to pFieldHeader, fieldNum = ." + std::to_string(c.Field);
  EXPECT_THAT([&] { t.dm().aaWriteBLOBValue(&stream, c.Field, c.Row); },
              ThrowsMessage<bidlark::Exception>(StrEq("Error in TDareDataManager.WriteBLOBValue" + suffix)));
  EXPECT_THAT([&] { t.dm().aaReadBLOBValue(&stream, c.Field, c.Row); },
              ThrowsMessage<bidlark::Exception>(StrEq("Error in TDareDataManager.ReadBLOBValue" + suffix)));
  EXPECT_THAT([&] { t.dm().aaDeleteBLOBValue(c.Field, c.Row); },
              ThrowsMessage<bidlark::Exception>(StrEq("Error in TDareDataManager.DeleteBLOBValue" + suffix)));
}

INSTANTIATE_TEST_SUITE_P(Cases, BLOBMissingHeaderTest, testing::ValuesIn(kMissingHeaderCases),
                         [](const auto& tp) { return std::string(tp.param.Name); });

TEST(BLOBValueTest, AMissingStreamIsRefused) {
  TBLOBTable t;
  t.AddRecord("a");
  // Gives the read a stored value, so that the missing stream is the one thing wrong with it.
  t.Write(kBodyField, 0, TextBytes(10));
  EXPECT_THAT([&] { t.dm().aaWriteBLOBValue(nullptr, kBodyField, 0); },
              ThrowsMessage<bidlark::Exception>(
                  StrEq("Error in TDareDataManager.aaWriteBLOBValue - stream is not opened.")));
  EXPECT_THAT([&] { t.dm().aaReadBLOBValue(nullptr, kBodyField, 0); },
              ThrowsMessage<bidlark::Exception>(
                  StrEq("Error in TDareDataManager.aaReadBLOBValue - stream is not opened.")));
}

TEST(BLOBValueTest, AnEncryptedTableWithoutPasswordRefusesValuesAndChangesNothing) {
  TBLOBTable t(codec::clNone, "Blob-pass-1");
  t.AddRecord("a");
  t.Write(kBodyField, 0, TextBytes(700));
  // Taken before the refused write, to prove that it adds nothing to the log.
  const std::int32_t entries = engine::TEngineTestAccess::BufferLog(t.dm())->EntryCount();
  // The table stays open; the password is looked at again on each value operation.
  t.dm().SetTablePassword("");
  TaaMemoryBlobStream stream(TextBytes(2000));
  EXPECT_THAT([&] { t.dm().aaWriteBLOBValue(&stream, kBodyField, 0); },
              ThrowsMessage<bidlark::Exception>(
                  StrEq("Error in TDareDataManager.aaWriteBLOBValue - no password specified.")));
  EXPECT_EQ(engine::TEngineTestAccess::BufferLog(t.dm())->EntryCount(), entries);
  EXPECT_EQ(t.Header(0, 0).ValueSize, 700);
  // The 2000 bytes would need four more blocks. The count stays at the two that hold the 700
  // bytes, so the password is checked before any block is allocated.
  EXPECT_EQ(t.blobs().BlockCount(), 2);
  EXPECT_THAT([&] { t.dm().aaReadBLOBValue(&stream, kBodyField, 0); },
              ThrowsMessage<bidlark::Exception>(
                  StrEq("Error in TDareDataManager.aaReadBLOBValue - no password specified.")));
}

// ---- damaged values ----

// Flips one byte of the .bdf file of a closed table.
void FlipDataFileByte(TBLOBTable& t, std::size_t at) {
  // Closing brings pending writes to the file, and opening again later makes the next read take
  // the changed byte.
  t.table().Close();
  std::vector<std::uint8_t> bdf = t.table().FileBytes(".bdf");
  // A failed ASSERT leaves only this function; the calling test goes on.
  ASSERT_LT(at, bdf.size());
  // Exclusive or with a non-zero mask changes the byte whatever its value was.
  bdf[at] ^= 0x20;
  t.table().WriteFile(".bdf", bdf);
  ASSERT_EQ(t.table().Open(), otrSuccess) << t.dm().GetOpenErrorMessage();
}

class BLOBDamagedValueTest : public testing::TestWithParam<const char*> {};

TEST_P(BLOBDamagedValueTest, AFlippedByteFailsTheCheckStringAndStillFillsTheStream) {
  TBLOBTable t(codec::clNone, GetParam(), 512, TStorage::Disk);
  t.AddRecord("a");
  t.AddRecord("b");
  const std::vector<std::uint8_t> value = TextBytes(1500);
  t.Write(kBodyField, 0, TextBytes(100));
  t.Write(kBodyField, 1, value);  // blocks 1..3
  // The second value starts at byte 512, so this hits its byte 700. The 100 bytes of the first
  // value lie in block 0 and are not touched.
  FlipDataFileByte(t, 512 + 700);
  TaaMemoryBlobStream stream;
  EXPECT_THAT(
      [&] { t.dm().aaReadBLOBValue(&stream, kBodyField, 1); },
      ThrowsMessage<bidlark::Exception>(StrEq("Error in TDareDataManager.aaReadBLOBValue - crc error")));
  // The check string is compared after the stream has been filled, so a caller that catches the
  // exception still holds all 1500 bytes, damaged as they are.
  EXPECT_EQ(stream.Size(), 1500);
  EXPECT_NE(stream.Bytes(), value);
  EXPECT_EQ(t.Read(kBodyField, 0), TextBytes(100));  // the other value is intact
}

// The parameter is the password itself; an empty one has the terminator as its first character and
// gives the name Plain.
INSTANTIATE_TEST_SUITE_P(Tables, BLOBDamagedValueTest, testing::Values("", "Blob-pass-1"),
                         [](const auto& tp) { return std::string(*tp.param ? "Enciphered" : "Plain"); });

TEST(BLOBValueTest, ADamagedCompressedValueFailsTheDecompressor) {
  TBLOBTable t(codec::clFastest, "", 512, TStorage::Disk);
  t.AddRecord("a");
  t.Write(kBodyField, 0, TextBytes(20'000));
  const std::int32_t stored = t.Header(0, 0).StoredSize;
  // The value starts at block 0, so half its stored size is a place in the middle of the
  // compressed data.
  FlipDataFileByte(t, static_cast<std::size_t>(stored / 2));
  TaaMemoryBlobStream stream;
  EXPECT_THAT(
      [&] { t.dm().aaReadBLOBValue(&stream, kBodyField, 0); },
      ThrowsMessage<bidlark::Exception>(testing::StartsWith(
          "Error in TDareDataManager.aaReadBLOBValue - aaDecompress decompressing error! mode = 1, k = ")));
  // A second read fails the same way. The start and the end of the message are matched separately
  // because k, which stands between them, depends on how the damage affects the decoder.
  EXPECT_THAT([&] { t.dm().aaReadBLOBValue(&stream, kBodyField, 0); },
              ThrowsMessage<bidlark::Exception>(
                  testing::EndsWith(", tSize = 20000, hSize = " + std::to_string(stored))));
}

TEST(BLOBValueTest, AValueSizeThatDisagreesWithTheStoredBytesIsRefused) {
  TBLOBTable t(codec::clFastest);
  t.AddRecord("a");
  t.Write(kBodyField, 0, TextBytes(20'000));
  t.dm().FlushBuffers();
  // A reference to the live header, so a change to ValueSize is seen by the next read.
  TaaBLOBHeader& h = t.Header(0, 0);
  const std::string stored = std::to_string(h.StoredSize);
  TaaMemoryBlobStream stream;

  h.ValueSize = 20'001;  // the stream decodes to one byte less
  EXPECT_THAT(
      [&] { t.dm().aaReadBLOBValue(&stream, kBodyField, 0); },
      ThrowsMessage<bidlark::Exception>(StrEq(
          "Error in TDareDataManager.aaReadBLOBValue - decompressing error! mode = 1, k = 20000, tSize = "
          "20001, hSize = " +
          stored)));
  // A size no stored buffer of that length can decode to is refused before
  // anything is allocated for it.
  h.ValueSize = 1 << 30;
  // Here k is 0, where the case above had 20000: the refusal comes before any decoding.
  EXPECT_THAT([&] { t.dm().aaReadBLOBValue(&stream, kBodyField, 0); },
              ThrowsMessage<bidlark::Exception>(StrEq(
                  "Error in TDareDataManager.aaReadBLOBValue - decompressing error! mode = 1, k = 0, tSize = "
                  "1073741824, hSize = " +
                  stored)));
}

TEST(BLOBValueTest, AnUncompressedValueWhoseSizesDisagreeFailsTheCheckString) {
  TBLOBTable t;
  t.AddRecord("a");
  t.Write(kBodyField, 0, TextBytes(900));
  // Without compression there is no decoder to notice that 900 stored bytes cannot make this size,
  // so the mismatch comes out as a crc error.
  t.Header(0, 0).ValueSize = 1 << 30;
  TaaMemoryBlobStream stream;
  EXPECT_THAT(
      [&] { t.dm().aaReadBLOBValue(&stream, kBodyField, 0); },
      ThrowsMessage<bidlark::Exception>(StrEq("Error in TDareDataManager.aaReadBLOBValue - crc error")));
}

}  // namespace
}  // namespace bidlark::engine::test

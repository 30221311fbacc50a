// The BLOB index file: its image, normalisation, damaged images, and the
// rules for tables of older formats.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "BLOBTestSupport.h"
#include "codec/Checksum.h"
#include "codec/Exception.h"
#include "engine/EngineTestAccess.h"
#include "engine/support/LittleEndian.h"

namespace bidlark::engine::test {
namespace {

using testing::StrEq;
using testing::ThrowsMessage;
using Bytes = std::vector<std::uint8_t>;

// Builds a small table with known contents, closes it, and inspects or edits the bytes of its
// files before opening it again. I32 and SetI32 address the decompressed index image by offset: a
// 24-byte image header, 32 bytes for each row and BLOB field, then run lists and free runs at 8
// bytes a run. The damage cases change one such spot and expect a precise error message. The later
// tests rewrite the stored version or leave a half-finished replacement file behind, then check
// whether opening converts, refuses or recovers the table.
std::int32_t I32(const Bytes& b, std::size_t at) {
  return le::LoadI32(b.data() + at);
}
void SetI32(Bytes& b, std::size_t at, std::int32_t v) {
  le::StoreI32(b.data() + at, v);
}

// The image inside a .bif file, decompressed with zlib itself.
Bytes ImageOf(const Bytes& bif) {
  // Failures here are non-fatal, as a function that returns a value cannot use the ASSERT macros.
  EXPECT_GE(bif.size(), 4u);
  // The file starts with the decompressed length in four little-endian bytes; the zlib stream
  // follows at offset 4.
  uLongf length = static_cast<uLongf>(I32(bif, 0));
  Bytes image(length);
  // On input length is the room in the buffer, on return the bytes produced, so the next check
  // proves that the prefix is not too large.
  EXPECT_EQ(uncompress(image.data(), &length, bif.data() + 4, static_cast<uLong>(bif.size() - 4)), Z_OK);
  EXPECT_EQ(length, image.size());
  return image;
}

// The fixture's table (compression level Fastest), closed, with three BLOB
// fields and two rows:
//   row 0  Body     1000 bytes of text   block 0       run list at 216
//          Data     100 random bytes     block 1       run list at 224
//   row 1  Picture  600 random bytes     blocks 2-3    run list at 232
//   free   block 4 (row 1's deleted Body)              at 240
// The image is 248 bytes; the .bdf file 5 blocks.
class BLOBImageTest : public testing::Test {
 protected:
  // The order of the writes fixes the layout that the tests rely on: blocks are handed out from 0
  // upwards, and the value deleted last leaves block 4 free behind the others. Changing a size or
  // the order moves the offsets used in the tests and in kDamageCases.
  BLOBImageTest() : t(codec::clFastest) {
    t.AddRecord("a");
    t.AddRecord("b");
    t.Write(kBodyField, 0, body);
    t.Write(kDataField, 0, data);
    t.Write(kPictureField, 1, picture);
    t.Write(kBodyField, 1, TextBytes(600, 4));
    t.dm().aaDeleteBLOBValue(kBodyField, 1);
    t.table().Close();
  }

  void Open() { ASSERT_EQ(t.table().Open(), otrSuccess) << t.dm().GetOpenErrorMessage(); }

  // The values are declared before the table because members are built in declaration order and
  // the constructor body writes them.
  const Bytes body = TextBytes(1000, 1);
  const Bytes data = RandomBytes(100, 2);
  const Bytes picture = RandomBytes(600, 3);
  TBLOBTable t;
};

TEST_F(BLOBImageTest, TheImageIsLaidOutHeadersFirstThenRunListsThenFreeRuns) {
  const Bytes image = ImageOf(t.table().FileBytes(".bif"));
  // 24 for the image header, 2 rows x 3 fields x 32 for the headers, 4 runs x 8: 24 + 192 + 32 =
  // 248.
  ASSERT_EQ(image.size(), 248u);
  EXPECT_EQ(I32(image, 0), 512);  // block size
  EXPECT_EQ(I32(image, 4), 1);    // free runs
  EXPECT_EQ(I32(image, 8), 3);    // BLOB fields
  EXPECT_EQ(I32(image, 12), 2);   // rows
  EXPECT_EQ(le::LoadF64(image.data() + 16), 2.2);

  struct Expected {
    std::int32_t PartCount, PartsOffset, StoredSize, ValueSize;
    const Bytes* Value;
  };
  // Row by row, and by BLOB field within a row: entry 2 is row 0's Data, entry 4 is row 1's
  // Picture. A field without a value has no runs and offset 0.
  const Expected headers[6] = {{1, 216, 1000, 1000, &body},  {0, 0, 0, 0, nullptr},
                               {1, 224, 100, 100, &data},    {0, 0, 0, 0, nullptr},
                               {1, 232, 600, 600, &picture}, {0, 0, 0, 0, nullptr}};
  for (std::size_t i = 0; i < 6; ++i) {
    // Entry 4, for example, starts at 24 + 128 = 152.
    const std::size_t at = 24 + 32 * i;
    EXPECT_EQ(I32(image, at), headers[i].PartCount) << "header " << i;
    EXPECT_EQ(I32(image, at + 4), headers[i].PartsOffset) << "header " << i;
    if (headers[i].Value == nullptr) continue;
    // Fastest level: the stored size is the compressed size; the value
    // size what was written.
    EXPECT_EQ(I32(image, at + 12), headers[i].ValueSize) << "header " << i;
    // The exact number depends on the compressor's output, so the test asks just for a positive
    // one.
    EXPECT_GT(I32(image, at + 8), 0) << "header " << i;
    // The check string is computed over the value as written, before compression. It is a length
    // byte and up to 15 characters, which fills the last 16 bytes of the header.
    const std::string check = codec::CalcCheckString(headers[i].Value->data(), headers[i].Value->size());
    EXPECT_EQ(le::LoadShortString(image.data() + at + 16, 15), check) << "header " << i;
  }
  // The runs where they were allocated, FreeRuns last.
  const std::int32_t runs[4][2] = {{0, 1}, {1, 1}, {2, 2}, {4, 1}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(I32(image, 216 + 8 * i), runs[i][0]) << "run " << i;
    EXPECT_EQ(I32(image, 220 + 8 * i), runs[i][1]) << "run " << i;
  }

  Open();
  EXPECT_EQ(t.Read(kBodyField, 0), body);
  EXPECT_EQ(t.Read(kDataField, 0), data);
  EXPECT_EQ(t.Read(kPictureField, 1), picture);
  EXPECT_EQ(t.blobs().FreeRuns(), (std::vector<TaaBLOBPart>{{4, 1}}));
}

TEST_F(BLOBImageTest, AHeaderWithoutStoredBytesIsSavedEmpty) {
  Open();
  // Row 0, BLOB field 2 is Data. The reference leads to the store's own header, so the checks
  // after the save see what saving did to it.
  TaaBLOBHeader& h = t.Header(0, 2);
  h.StoredSize = 0;  // runs but no bytes
  // Passing true writes the image whether or not the store counts itself as changed.
  t.dm().SaveBLOBHeadersToDisk(true);
  // Saving clears the header in memory too, not just its copy in the image.
  EXPECT_EQ(h.PartCount, 0);
  EXPECT_EQ(h.ValueSize, 0);
  const Bytes image = ImageOf(t.table().FileBytes(".bif"));
  // 248 less the 8 bytes of Data's single run.
  ASSERT_EQ(image.size(), 240u);  // one run list less
  const std::size_t at = 24 + 32 * 2;
  EXPECT_EQ(I32(image, at), 0);
  EXPECT_EQ(I32(image, at + 8), 0);
  EXPECT_EQ(I32(image, at + 12), 0);
  // Entry 4, offset 156: the run list that lay at 232 now starts at 224.
  EXPECT_EQ(I32(image, 24 + 32 * 4 + 4), 224);  // row 1's Picture moved up
}

TEST_F(BLOBImageTest, ATableWithoutRowsSavesOnlyTheImageHeader) {
  Open();
  // Last row first: deleting a row moves the last one into its slot, so after deleting row 0 first
  // there would be no row 1 left to delete.
  t.dm().aaDeleteBLOBRecord(1);
  t.dm().aaDeleteBLOBRecord(0);
  t.dm().SaveBLOBHeadersToDisk(false);
  const Bytes image = ImageOf(t.table().FileBytes(".bif"));
  // Without rows the free runs go as well and the data file is cut to nothing; the block size and
  // the field count stay.
  ASSERT_EQ(image.size(), 24u);
  EXPECT_EQ(I32(image, 0), 512);
  EXPECT_EQ(I32(image, 4), 0);
  EXPECT_EQ(I32(image, 8), 3);
  EXPECT_EQ(I32(image, 12), 0);
  EXPECT_TRUE(t.table().FileBytes(".bdf").empty());
  EXPECT_TRUE(t.blobs().FreeRuns().empty());
}

TEST_F(BLOBImageTest, AnUnchangedImageIsNotRewrittenWithoutForce) {
  Open();
  const Bytes before = t.table().FileBytes(".bif");
  // The emptied file serves as a marker: it stays empty as long as nothing saves the image.
  t.table().WriteFile(".bif", {});  // the open table keeps its state
  t.dm().SaveBLOBHeadersToDisk(false);
  EXPECT_TRUE(t.table().FileBytes(".bif").empty());
  t.dm().SaveBLOBHeadersToDisk(true);
  // A forced save of unchanged contents yields the same bytes, compression included.
  EXPECT_EQ(t.table().FileBytes(".bif"), before);
}

// ---- damaged images ----

struct TDamageCase {
  // Becomes part of the test's name, so it must be unique and made of letters and digits.
  const char* Name;
  std::function<void(Bytes& image)> Image;  // applied to the image, then framed again
  std::function<void(Bytes& file)> File;    // applied to the .bif file as it is
  // The part of the message between "is damaged: " and the closing full stop.
  std::string Reason;
};

// Offsets follow the fixture's image: 24 is the first header, 28 its run list offset, 24 + 64 the
// header of row 0's Data, 216 the first run, 240 the free run. Limits are missed narrowly where
// possible: a stored size of 513 exceeds one block of 512, and a run of 6 blocks from block 0
// exceeds a file of 5. A count of 4 at list offset 216 ends at 248, past the start of the free
// runs at 240.
const TDamageCase kDamageCases[] = {
    {"EmptyFile", nullptr, [](Bytes& f) { f.clear(); }, "it is shorter than its length prefix"},
    {"ShorterThanThePrefix", nullptr, [](Bytes& f) { f.resize(3); }, "it is shorter than its length prefix"},
    {"PrefixBeyondAnyDecompression", nullptr, [](Bytes& f) { SetI32(f, 0, 0x7FFFFFFF); },
     "its image length 2147483647 does not fit the file"},
    {"PrefixBelowTheImageHeader", nullptr, [](Bytes& f) { SetI32(f, 0, 10); },
     "its image length 10 does not fit the file"},
    {"PrefixLongerThanTheImage", nullptr, [](Bytes& f) { SetI32(f, 0, I32(f, 0) + 1); },
     "its image does not decompress"},
    {"StreamDamaged", nullptr, [](Bytes& f) { f[f.size() / 2] ^= 0x55; }, "its image does not decompress"},
    {"StreamCut", nullptr, [](Bytes& f) { f.resize(f.size() - 6); }, "its image does not decompress"},
    {"ImageCutInTheHeaders", [](Bytes& i) { i.resize(100); }, nullptr,
     "its headers run past the end of the image"},
    {"BlockSizeZero", [](Bytes& i) { SetI32(i, 0, 0); }, nullptr, "the block size 0 is out of range"},
    {"BlockSizeHuge", [](Bytes& i) { SetI32(i, 0, 1 << 25); }, nullptr,
     "the block size 33554432 is out of range"},
    {"NegativeFreeRunCount", [](Bytes& i) { SetI32(i, 4, -1); }, nullptr, "it holds a negative count"},
    {"NegativeRowCount", [](Bytes& i) { SetI32(i, 12, -3); }, nullptr, "it holds a negative count"},
    {"OtherFieldCount", [](Bytes& i) { SetI32(i, 8, 2); }, nullptr,
     "it holds 2 BLOB fields per row, the table has 3"},
    {"RowsPastTheEnd", [](Bytes& i) { SetI32(i, 12, 0x10000000); }, nullptr,
     "its headers run past the end of the image"},
    {"FreeRunsPastTheEnd", [](Bytes& i) { SetI32(i, 4, 100); }, nullptr,
     "its free runs run past the end of the image"},
    {"NegativeRunCount", [](Bytes& i) { SetI32(i, 24, -1); }, nullptr,
     "the header of row 0, BLOB field 0 holds a negative run count"},
    {"RunListBeyondTheImage", [](Bytes& i) { SetI32(i, 28, 100000); }, nullptr,
     "the run list of row 0, BLOB field 0 lies outside the image"},
    {"RunListInsideTheHeaders", [](Bytes& i) { SetI32(i, 28, 24); }, nullptr,
     "the run list of row 0, BLOB field 0 lies outside the image"},
    {"RunListReachingIntoFreeRuns", [](Bytes& i) { SetI32(i, 24, 4); }, nullptr,
     "the run list of row 0, BLOB field 0 lies outside the image"},
    {"RunBeyondTheDataFile", [](Bytes& i) { SetI32(i, 216, 100); }, nullptr,
     "a run of row 0, BLOB field 0 lies outside the BLOB data file"},
    {"RunEndingBeyondTheDataFile", [](Bytes& i) { SetI32(i, 220, 6); }, nullptr,
     "a run of row 0, BLOB field 0 lies outside the BLOB data file"},
    {"RunOfNoBlocks", [](Bytes& i) { SetI32(i, 220, 0); }, nullptr,
     "a run of row 0, BLOB field 0 lies outside the BLOB data file"},
    {"RunBeforeTheStart", [](Bytes& i) { SetI32(i, 224, -1); }, nullptr,
     "a run of row 0, BLOB field 2 lies outside the BLOB data file"},
    {"StoredSizeBeyondItsRuns", [](Bytes& i) { SetI32(i, 24 + 64 + 8, 513); }, nullptr,
     "the value of row 0, BLOB field 2 is larger than its runs"},
    {"NegativeValueSize", [](Bytes& i) { SetI32(i, 24 + 64 + 12, -1); }, nullptr,
     "the header of row 0, BLOB field 2 holds a negative value size"},
    {"RunsOfTwoValuesOverlap", [](Bytes& i) { SetI32(i, 232, 1); }, nullptr, "two runs share block 1"},
    {"TwoValuesShareARunList", [](Bytes& i) { SetI32(i, 24 + 64 + 4, 216); }, nullptr,
     "two runs share block 0"},
    {"FreeRunBeyondTheDataFile", [](Bytes& i) { SetI32(i, 240, 5); }, nullptr,
     "a free run lies outside the BLOB data file"},
    {"FreeRunOverlapsAValue", [](Bytes& i) { SetI32(i, 240, 3); }, nullptr, "two runs share block 3"},
    {"AFreeRunTwice",
     [](Bytes& i) {
       // The count rises together with the bytes, so the image still has a consistent length and
       // the shared block is what gets reported.
       SetI32(i, 4, 2);
       // Copied out first, because inserting into the vector may invalidate iterators into it.
       const Bytes last(i.end() - 8, i.end());
       i.insert(i.end(), last.begin(), last.end());
     },
     nullptr, "two runs share block 4"},
};

// WithParamInterface adds the parameter to a fixture that already derives from testing::Test; a
// new table is built for each case.
class BLOBDamagedImageTest : public BLOBImageTest, public testing::WithParamInterface<TDamageCase> {};

TEST_P(BLOBDamagedImageTest, OpeningNamesTheDamage) {
  const TDamageCase& c = GetParam();
  Bytes file = t.table().FileBytes(".bif");
  // Edits to the image are framed again with a matching prefix, so that loading gets past
  // decompression and reaches the check under test. Edits to the file are left as they are.
  if (c.Image) {
    Bytes image = ImageOf(file);
    c.Image(image);
    file = TaaBLOBStore::FrameImage(image, true);
  }
  if (c.File) c.File(file);
  t.table().WriteFile(".bif", file);
  // ThrowsMessage calls what it is given, so the call to Open is wrapped in a lambda.
  EXPECT_THAT([&] { (void)t.table().Open(); },
              ThrowsMessage<bidlark::Exception>(StrEq(
                  "Error in TDareDataManager.LoadBLOBHeadersFromDisk - file \"Notes.bif\" is damaged: " +
                  c.Reason + ".")));
  EXPECT_FALSE(t.dm().GetTableOpened());
}

INSTANTIATE_TEST_SUITE_P(Cases, BLOBDamagedImageTest, testing::ValuesIn(kDamageCases),
                         [](const auto& tp) { return std::string(tp.param.Name); });

// ---- older formats ----

// Rewrites the Version of the closed table's .dat header; tables older than
// the compressed index keep a raw image in the .bif file.
void SetTableVersion(TBLOBTable& t, double version) {
  Bytes dat = t.table().FileBytes(".dat");
  // The version is a double at byte 40 of the .dat file.
  le::StoreF64(dat.data() + 40, version);
  t.table().WriteFile(".dat", dat);
  // The image loses both its length prefix and its compression here.
  if (version < kVersionCompressedBLOBIndex)
    t.table().WriteFile(".bif", ImageOf(t.table().FileBytes(".bif")));
}

// Reads the file and not the open table's header, so a test can tell a version saved to disk from
// one held in memory.
double StoredVersion(TBLOBTable& t) {
  return le::LoadF64(t.table().FileBytes(".dat").data() + 40);
}

TEST(BLOBOldFormatTest, AnOlderFastestTableWithValuesCannotBeConverted) {
  TBLOBTable t(codec::clFastest);
  t.AddRecord("a");
  t.Write(kBodyField, 0, TextBytes(800));
  t.table().Close();
  SetTableVersion(t, 2.15);
  EXPECT_THAT(
      [&] { (void)t.table().Open(); },
      ThrowsMessage<bidlark::Exception>(StrEq("Error in TDareDataManager.aaReadBLOBValue - table version "
                                              "too old. Try to open it by ZureVuzoz version 2.20")));
  EXPECT_FALSE(t.dm().GetTableOpened());
  // A refused conversion must leave the stored version as it was.
  EXPECT_EQ(StoredVersion(t), 2.15);
}

TEST(BLOBOldFormatTest, AnOlderFastestTableWhoseValuesAreAllEmptyIsConverted) {
  TBLOBTable t(codec::clFastest);
  t.AddRecord("a");
  t.AddRecord("b");
  // Writing a value and deleting it again leaves a BLOB index with a past but no value to convert,
  // which shows that stored values are what blocks the conversion.
  t.Write(kBodyField, 1, TextBytes(800));
  t.dm().aaDeleteBLOBValue(kBodyField, 1);
  t.table().Close();
  SetTableVersion(t, 2.15);
  ASSERT_EQ(t.table().Open(), otrSuccess) << t.dm().GetOpenErrorMessage();
  EXPECT_EQ(t.dm().GetTableHeader().Version, 2.2);
  EXPECT_EQ(t.dm().BLOBRowCount(), 2);
  // The new version must be on disk as soon as the table is open, without waiting for a close.
  EXPECT_EQ(StoredVersion(t), 2.2);
  const Bytes value = TextBytes(900);
  t.Write(kDataField, 0, value);
  // Reopening shows that a value written after the conversion survives in the files.
  t.table().Reopen();
  EXPECT_EQ(t.Read(kDataField, 0), value);
}

TEST(BLOBOldFormatTest, OnlyTheFastestLevelOfOlderTablesIsRefused) {
  // These levels open at the same version 2.15 at which a Fastest table with a value is refused.
  for (const codec::TCompressionLevel level : {codec::clNone, codec::clDefault}) {
    TBLOBTable t(level);
    t.AddRecord("a");
    const Bytes value = TextBytes(800);
    t.Write(kBodyField, 0, value);
    t.table().Close();
    SetTableVersion(t, 2.15);
    ASSERT_EQ(t.table().Open(), otrSuccess) << t.dm().GetOpenErrorMessage();
    EXPECT_EQ(t.Read(kBodyField, 0), value) << "level " << int{level};
  }
  // The rule is the table's format at the time of the read.
  TBLOBTable t(codec::clFastest);
  t.AddRecord("a");
  // Written while the header still says the current version; the header is then changed in memory,
  // with no reopening, so the refusal comes from the read itself.
  t.Write(kBodyField, 0, TextBytes(800));
  engine::TEngineTestAccess::TableHeader(t.dm()).Version = 2.19;
  TaaMemoryBlobStream stream;
  EXPECT_THAT([&] { t.dm().aaReadBLOBValue(&stream, kBodyField, 0); },
              ThrowsMessage<bidlark::Exception>(testing::HasSubstr("table version too old")));
}

TEST(BLOBOldFormatTest, ATableOlderThanTheCompressedIndexIsReadRawAndThenRefused) {
  // No compression, so the refusal of older Fastest tables cannot be what stops the opening.
  TBLOBTable t(codec::clNone);
  t.AddRecord("a");
  t.Write(kBodyField, 0, TextBytes(800));
  t.table().Close();
  // The message below shows this number with two decimals, as 1.24.
  SetTableVersion(t, 1.242);
  // Read as a compressed image, the raw one would be damaged; read raw it
  // loads and the conversion is what refuses the table.
  EXPECT_THAT(
      [&] { (void)t.table().Open(); },
      ThrowsMessage<bidlark::Exception>(testing::StartsWith(
          "Error in TDareDataManager.ConvertToCurrentTable - this table format is not supported, version = "
          "1.24\n")));
}

// The BLOB index file is rewritten through Notes.bif~, which takes the old
// file's place once complete. A rewrite cut short leaves one of two states;
// the next open finds a whole image in both.
class InterruptedBLOBIndexRewriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      // The row number returned is used as the BLOB row; ExpectValues relies on the rows being 0,
      // 1 and 2 in this order. Lengths of 700, 701 and 702 bytes keep the values apart.
      const std::int32_t r = t.AddRecord("lot " + std::to_string(i));
      t.Write(kBodyField, r, TextBytes(700 + static_cast<std::size_t>(i), static_cast<std::uint32_t>(i)));
    }
    t.table().Close();
  }
  std::filesystem::path File(const char* ext) { return t.table().folder() / (std::string("Notes") + ext); }
  void ExpectValues() {
    // A fatal failure ends this helper but not the test that called it.
    ASSERT_EQ(t.dm().GetRecordCount(), 3);
    for (std::int32_t r = 0; r < 3; ++r) {
      EXPECT_EQ(t.Read(kBodyField, r),
                TextBytes(700 + static_cast<std::size_t>(r), static_cast<std::uint32_t>(r)));
    }
  }
  // Kept on disk because the tests rename and look for the files through std::filesystem.
  TBLOBTable t{codec::clFastest, "", 512, TStorage::Disk};
};

TEST_F(InterruptedBLOBIndexRewriteTest, AReplacementWhoseOldFileWasRemovedTakesItsPlace) {
  // Recreates the moment after the old file was removed and before the replacement got its name.
  std::filesystem::rename(File(".bif"), File(".bif~"));
  {
    // A reader takes it where it lies and moves nothing.
    engine::TEngineTestAccess::TableReadOnly(t.dm()) = true;
    ASSERT_EQ(t.table().Open(), otrSuccess) << t.dm().GetOpenErrorMessage();
    ExpectValues();
    t.table().Close();
    // Checked after the close, so neither opening nor closing a read-only table has moved the
    // file.
    EXPECT_TRUE(std::filesystem::exists(File(".bif~")));
    EXPECT_FALSE(std::filesystem::exists(File(".bif")));
  }
  // The same files opened for writing: now the replacement is renamed to Notes.bif.
  engine::TEngineTestAccess::TableReadOnly(t.dm()) = false;
  ASSERT_EQ(t.table().Open(), otrSuccess) << t.dm().GetOpenErrorMessage();
  ExpectValues();
  EXPECT_TRUE(std::filesystem::exists(File(".bif")));
  EXPECT_FALSE(std::filesystem::exists(File(".bif~")));
}

TEST_F(InterruptedBLOBIndexRewriteTest, AReplacementBesideTheOldFileIsDropped) {
  // Three bytes are fewer than the length prefix alone, so the values found below must come from
  // the old file.
  bidlark::test::writeBytes(File(".bif~"), {1, 2, 3});  // cut short while written
  ASSERT_EQ(t.table().Open(), otrSuccess) << t.dm().GetOpenErrorMessage();
  ExpectValues();
  // Gone right after opening, before anything is saved again.
  EXPECT_FALSE(std::filesystem::exists(File(".bif~")));
  // Saving again goes through a replacement and leaves none behind.
  const std::int32_t r = t.AddRecord("lot 3");
  t.Write(kBodyField, r, TextBytes(50));
  t.table().Close();
  EXPECT_FALSE(std::filesystem::exists(File(".bif~")));
  ASSERT_EQ(t.table().Open(), otrSuccess);
  // Row 3 was added after the recovery, so reading it back proves that the new index took the old
  // one's place.
  EXPECT_EQ(t.Read(kBodyField, 3), TextBytes(50));
}

}  // namespace
}  // namespace bidlark::engine::test

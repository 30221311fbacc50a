// Reading a file of a container: the map chain is read only as far as the
// bytes read need, whole pages go straight into the caller's buffer, and
// pages read in part through scratch, all with the results of reading the
// whole file.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "ContainerTestSupport.h"
#include "container/DirManager.h"
#include "container/HugeFile.h"
#include "container/OsFile.h"
#include "container/PageFileManager.h"
#include "container/SingleFileSystem.h"
#include "container/UserFilePageMap.h"
#include "support/TestSupport.h"

namespace bidlark::container {
namespace {

using test::pattern;

// Containers of 1 KB pages keep files of several map pages small.
constexpr std::int32_t kPageSize = 1024;
// 1,024 less the 32 bytes of the page header leaves 992 bytes of data. The 64-bit type keeps the
// offsets multiplied from it below in 64 bits.
constexpr std::int64_t kDataSize = kPageSize - static_cast<std::int64_t>(kPageHeaderSize);
// 992 / 4 = 248 page numbers of four bytes each, so one map page covers 248 * 992 = 246,016 bytes
// of a file.
constexpr std::int64_t kPagesPerMapPage = kDataSize / 4;  // page numbers a map page holds

// The page size is passed in kilobytes, so kPageSize has to stay a multiple of 1,024. The caller
// owns the container and closes it by letting the pointer go.
std::unique_ptr<TSingleFileSystem> CreateContainer(const std::string& path) {
  return std::make_unique<TSingleFileSystem>(path, fmCreate, false, "", "", "", vadiNone, kPageSize / 1024,
                                             16);
}

// The constructor writes "big" and "small" and closes the container again, so each test opens it
// anew with no page or map left in memory from the writing. "big" has 2 * 246,016 + 5,000 =
// 497,032 bytes, which take 502 data pages: 248, 248 and 6 for its three map pages. A test that
// changes "big" has to change content along with it.
class FileReadPathTest : public ::testing::Test {
 protected:
  // A file of three map pages' worth of data pages.
  FileReadPathTest() : content(pattern(static_cast<std::size_t>(2 * kPagesPerMapPage * kDataSize + 5000))) {
    auto created = CreateContainer(path());
    TSingleFileSystem& sfs = *created;
    test::writeWhole(sfs, "big", content);
    test::writeWhole(sfs, "small", "small file");
    TDirectoryElement e;
    sfs.Directory().ReadItem(sfs.Directory().FindByName("big"), e);
    TIntegerArray* maps = nullptr;
    TIntegerArray* datas = nullptr;
    sfs.FileMaps().GetMaps(e, maps, datas);
    // EXPECT instead of ASSERT, because ASSERT returns from the function and can't be used in a
    // constructor.
    EXPECT_EQ(maps->ItemCount(), 3);
    // The numbers are copied out, since the container they come from closes when the constructor
    // ends.
    for (std::int32_t m = 0; m < maps->ItemCount(); ++m) mapPages.push_back((*maps)[m]);
  }
  std::string path() const { return (dir_.path() / "c.edb").string(); }
  // `count` bytes of "big" from `offset` on, through one read.
  std::string Read(TSingleFileSystem& sfs, std::int64_t offset, std::int32_t count) {
    const std::int32_t h = sfs.FileOpen("big", fmOpenRead);
    // ASSERT needs a function that returns void, so a failed open is only recorded here and the
    // reading goes on.
    EXPECT_GE(h, 0);
    std::string out(static_cast<std::size_t>(count), '\0');
    sfs.FileSeek(h, offset, 0);
    // The result is cut to the bytes read, so a short read shows up as a shorter string. A
    // negative count becomes an empty one instead of a huge size.
    out.resize(static_cast<std::size_t>(std::max(sfs.FileRead(h, out.data(), count), 0)));
    sfs.FileClose(h);
    return out;
  }
  // The counter runs on from the opening of the container, so tests take its value before a read
  // and compare the difference.
  std::uint64_t PagesRead(TSingleFileSystem& sfs) { return sfs.PageFile().Counters().PagesRead; }

  bidlark::test::TempDir dir_;
  std::string content;
  std::vector<std::int32_t> mapPages;
};

// Follows the page counter through reads on one open container. Opening reads pages too, which is
// why the first value is taken after the constructor.
TEST_F(FileReadPathTest, TheMapChainIsReadAsFarAsTheBytesReadNeed) {
  TSingleFileSystem sfs(path(), fmOpenRead | fmShareDenyNone);
  std::uint64_t before = PagesRead(sfs);
  EXPECT_EQ(Read(sfs, 100, 50), content.substr(100, 50));
  EXPECT_EQ(PagesRead(sfs) - before, 2u) << "one map page, one data page";
  before = PagesRead(sfs);
  // Byte 246,023, in data page 248, the first one listed by the second map page. The first map
  // page is already in memory, so the read costs one map page and one data page.
  const std::int64_t inSecond = kPagesPerMapPage * kDataSize + 7;
  EXPECT_EQ(Read(sfs, inSecond, 50), content.substr(static_cast<std::size_t>(inSecond), 50));
  EXPECT_EQ(PagesRead(sfs) - before, 2u) << "the next map page";
  before = PagesRead(sfs);
  EXPECT_EQ(Read(sfs, 3, 60), content.substr(3, 60));
  // Only data page 0 is read again; its map page came with the first read.
  EXPECT_EQ(PagesRead(sfs) - before, 1u) << "what was read of the chain stays";
  // Asks for 100 bytes where 40 are left, so the read has to stop at the end of the file. It also
  // takes the chain to the third map page.
  const auto tail = static_cast<std::int64_t>(content.size()) - 40;
  EXPECT_EQ(Read(sfs, tail, 100), content.substr(static_cast<std::size_t>(tail)));
}

TEST_F(FileReadPathTest, ADamagedMapPageFailsTheReadsThatReachIt) {
  // A byte of the second map page's data flipped: its check value fails.
  std::vector<std::uint8_t> bytes = bidlark::test::readBytes(path());
  // The page starts after the part header at its number times 1,024; the byte is number 40 of its
  // data, behind the page header. The stored check value is left alone, so it no longer fits.
  bytes[kPartHeaderSize + static_cast<std::size_t>(mapPages[1]) * kPageSize + kPageHeaderSize + 40] ^= 0x10;
  bidlark::test::writeBytes(path(), bytes);
  TSingleFileSystem sfs(path(), fmOpenRead | fmShareDenyNone);
  // 1,000 bytes run over the first page's 992 into the second, yet both are listed in the
  // undamaged first map page.
  EXPECT_EQ(Read(sfs, 0, 1000), content.substr(0, 1000));
  const std::int32_t h = sfs.FileOpen("big", fmOpenRead);
  sfs.FileSeek(h, kPagesPerMapPage * kDataSize, 0);
  char buffer[100];
  // A damaged map page raises an exception, where a damaged data page makes the read end early.
  // The seek went to the first byte that needs the second map page.
  EXPECT_EQ(test::messageOf([&] { (void)sfs.FileRead(h, buffer, 100); }),
            "TUserFilePageMapManager.GetMaps - Error on reading map page.");
  sfs.FileClose(h);
  EXPECT_EQ(Read(sfs, 0, 1000), content.substr(0, 1000)) << "and the start still reads";
  EXPECT_EQ(test::readWhole(sfs, "small"), "small file");
}

// A change made while just the start of the map chain is in memory must not lose the rest. Each
// block closes its container, so the next one works from what was stored.
TEST_F(FileReadPathTest, ChangingAFileReadOnlyInPartKeepsAllOfIt) {
  {
    TSingleFileSystem sfs(path(), fmOpenReadWrite);
    EXPECT_EQ(Read(sfs, 0, 10), content.substr(0, 10));
    const std::int32_t h = sfs.FileOpen("big", fmOpenReadWrite);
    // Origin 2 counts from the end. The last page holds 40 bytes before the write, so the four new
    // ones fit into it without another data page.
    sfs.FileSeek(h, 0, 2);
    ASSERT_EQ(sfs.FileWrite(h, "tail", 4), 4);
    sfs.FileClose(h);
    content += "tail";
    EXPECT_EQ(test::readWhole(sfs, "big"), content);
  }
  {
    TSingleFileSystem sfs(path(), fmOpenReadWrite);
    // Again a read from the start alone, so the shrinking that follows also begins with a chain
    // known in part.
    EXPECT_EQ(Read(sfs, 5, 10), content.substr(5, 10));
    const std::int32_t h = sfs.FileOpen("big", fmOpenReadWrite);
    // 246,016 + 100 = 246,116 bytes keep 249 data pages. The second map page stays with a single
    // number in it, and the third is no longer needed.
    const std::int64_t cut = kPagesPerMapPage * kDataSize + 100;  // into the second map page's pages
    ASSERT_EQ(sfs.FileSetSize(h, cut), cut);
    sfs.FileClose(h);
    content.resize(static_cast<std::size_t>(cut));
  }
  TSingleFileSystem sfs(path(), fmOpenRead | fmShareDenyNone);
  EXPECT_EQ(test::readWhole(sfs, "big"), content);
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores. The offset must not lie past the end of "big", or substr throws for the expected
// bytes; the count may reach past it.
struct RangeCase {
  const char* name;
  std::int64_t offset;
  std::int32_t count;
};

// Reads that start and end inside pages, on page edges, over many pages.
const RangeCase kRanges[] = {
    {"insideOnePage", 10, 20},
    {"aWholePage", kDataSize, static_cast<std::int32_t>(kDataSize)},
    {"acrossTwoPages", kDataSize - 3, 10},
    {"manyPagesFromInsideOne", 500, 300000},
    {"manyWholePages", 2 * kDataSize, static_cast<std::int32_t>(300 * kDataSize)},
    {"overTheEnd", 2 * kPagesPerMapPage* kDataSize, 9000},
};

// The base class is already a test, so the parameter comes from WithParamInterface. TestWithParam
// would bring in a second Test base.
class FileReadRangeTest : public FileReadPathTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(FileReadRangeTest, GivesTheBytesOfTheFile) {
  const RangeCase& c = GetParam();
  TSingleFileSystem sfs(path(), fmOpenRead | fmShareDenyNone);
  // substr stops at the end of the string as the read stops at the end of the file: overTheEnd
  // asks for 9,000 bytes from 492,032 on and gets 5,000.
  EXPECT_EQ(Read(sfs, c.offset, c.count),
            content.substr(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(c.count)));
}

TEST_P(FileReadRangeTest, GivesTheBytesOfAFileSpreadOverParts) {
  const RangeCase& c = GetParam();
  {
    // Parts of at most 64 pages, so pages in a row now cross from one part's file to the next. The
    // size is a static default that later containers would take over too, hence the reset to -1
    // after the writing.
    TSFSHugeFile::TEST_SetDefaultMaxPartSize(kPartHeaderSize + 64 * kPageSize);
    auto created = CreateContainer((dir_.path() / "parts.edb").string());
    TSingleFileSystem& sfs = *created;
    test::writeWhole(sfs, "big", content);
    TSFSHugeFile::TEST_SetDefaultMaxPartSize(-1);
    // Makes sure the container really was split. Without several parts this test would repeat the
    // one above.
    EXPECT_GT(sfs.PageFile().File().PartCount(), 4);
  }
  TSingleFileSystem sfs((dir_.path() / "parts.edb").string(), fmOpenRead | fmShareDenyNone);
  EXPECT_EQ(Read(sfs, c.offset, c.count),
            content.substr(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(c.count)));
}

INSTANTIATE_TEST_SUITE_P(Ranges, FileReadRangeTest, ::testing::ValuesIn(kRanges),
                         [](const auto& p) { return std::string(p.param.name); });

// The data pages of "big" in file order.
std::vector<std::int32_t> DataPages(TSingleFileSystem& sfs, const std::string& name) {
  TDirectoryElement e;
  sfs.Directory().ReadItem(sfs.Directory().FindByName(name), e);
  TIntegerArray* maps = nullptr;
  TIntegerArray* datas = nullptr;
  sfs.FileMaps().GetMaps(e, maps, datas);
  std::vector<std::int32_t> out;
  // Copied out so that the result does not depend on the container's own arrays.
  for (std::int32_t i = 0; i < datas->ItemCount(); ++i) out.push_back((*datas)[i]);
  return out;
}

TEST(FileReadScatteredTest, PagesOutOfRowAreReadRunByRun) {
  // Two files grown in turns: each one's pages lie in several runs.
  bidlark::test::TempDir dir;
  const std::string path = (dir.path() / "c.edb").string();
  const std::string a = pattern(static_cast<std::size_t>(40 * kDataSize + 77), 3);
  const std::string b = pattern(static_cast<std::size_t>(40 * kDataSize), 4);
  {
    auto created = CreateContainer(path);
    TSingleFileSystem& sfs = *created;
    const std::int32_t ha = sfs.FileOpen("a", fmCreate);
    const std::int32_t hb = sfs.FileOpen("b", fmCreate);
    ASSERT_GE(ha, 0);
    ASSERT_GE(hb, 0);
    // Ten data pages a turn. File a has 39,757 bytes and takes five turns, the last with 77 bytes;
    // file b has exactly 40 pages and takes four.
    const auto piece = static_cast<std::size_t>(10 * kDataSize);
    for (std::size_t at = 0; at < a.size(); at += piece) {
      const std::size_t na = std::min(piece, a.size() - at);
      ASSERT_EQ(sfs.FileWrite(ha, a.data() + at, static_cast<std::int32_t>(na)),
                static_cast<std::int32_t>(na));
      if (at < b.size()) {
        const std::size_t nb = std::min(piece, b.size() - at);
        ASSERT_EQ(sfs.FileWrite(hb, b.data() + at, static_cast<std::int32_t>(nb)),
                  static_cast<std::int32_t>(nb));
      }
    }
    sfs.FileClose(ha);
    sfs.FileClose(hb);
  }
  TSingleFileSystem sfs(path, fmOpenRead | fmShareDenyNone);
  // This also loads the map chain of a into this container, so the transfers counted below are
  // those of data pages alone. Without it the first read would add its map page.
  const std::vector<std::int32_t> pages = DataPages(sfs, "a");
  std::int32_t runs = 1;
  // A new run starts wherever a page number is not the one before it plus one.
  for (std::size_t i = 1; i < pages.size(); ++i) runs += pages[i] == pages[i - 1] + 1 ? 0 : 1;
  ASSERT_GE(runs, 3) << "the pages must lie out of row for this test";

  const std::int32_t h = sfs.FileOpen("a", fmOpenRead);
  struct Range {
    std::int64_t offset;
    std::int32_t count;
  };
  // From inside a page, over run ends, to the end of the file and past it.
  for (const Range r :
       {Range{0, static_cast<std::int32_t>(a.size())},
        Range{kDataSize * 9 + 5, 2 * static_cast<std::int32_t>(kDataSize)},
        Range{3, static_cast<std::int32_t>(25 * kDataSize)}, Range{39 * kDataSize + 1, 5000}}) {
    SCOPED_TRACE(r.offset);
    std::string out(static_cast<std::size_t>(r.count), '\0');
    sfs.FileSeek(h, r.offset, 0);
    // Taken right before the read, so that neither the open nor the seek counts.
    const std::uint64_t transfers = sfs.PageFile().Counters().ReadTransfers;
    out.resize(static_cast<std::size_t>(std::max(sfs.FileRead(h, out.data(), r.count), 0)));
    EXPECT_EQ(out, a.substr(static_cast<std::size_t>(r.offset), static_cast<std::size_t>(r.count)));
    EXPECT_EQ(sfs.LastError(), 0);
    // One transfer per run the range touches.
    const std::int64_t firstPage = r.offset / kDataSize;
    // The last page holding a byte of the range, with the range cut at the end of the file. For
    // the last range, 38,689 + 5,000 is cut to 39,757, and byte 39,756 lies in page 40.
    const std::int64_t lastPage =
        (std::min<std::int64_t>(r.offset + r.count, static_cast<std::int64_t>(a.size())) - 1) / kDataSize;
    // Starts at 1 for the run of the first page, then adds one for each break in the page numbers
    // within the range.
    std::uint64_t touched = 1;
    for (std::int64_t i = firstPage + 1; i <= lastPage; ++i)
      touched += pages[static_cast<std::size_t>(i)] == pages[static_cast<std::size_t>(i - 1)] + 1 ? 0 : 1;
    EXPECT_EQ(sfs.PageFile().Counters().ReadTransfers - transfers, touched);
  }
  sfs.FileClose(h);
  EXPECT_EQ(test::readWhole(sfs, "b"), b);
}

TEST_F(FileReadPathTest, ADamagedDataPageEndsAReadAtItsStart) {
  // A byte of data page 20 flipped: it fails its check value. Reads that
  // reach it give what lies before it, in the run it stands in or not.
  std::vector<std::int32_t> data;
  {
    TSingleFileSystem sfs(path(), fmOpenRead | fmShareDenyNone);
    // The page numbers are read in a block of their own, so this container is closed before the
    // file's bytes are changed.
    data = DataPages(sfs, "big");
  }
  // A long read would take these pages in one transfer, so the bad page has to be found inside a
  // run and the good pages before it still delivered.
  ASSERT_EQ(data[20], data[10] + 10) << "pages 10 .. 20 lie in a row";
  std::vector<std::uint8_t> bytes = bidlark::test::readBytes(path());
  bytes[kPartHeaderSize + static_cast<std::size_t>(data[20]) * kPageSize + kPageHeaderSize + 9] ^= 0x01;
  bidlark::test::writeBytes(path(), bytes);
  TSingleFileSystem sfs(path(), fmOpenRead | fmShareDenyNone);
  // Page 20 starts at byte 19,840. The first case below starts at 9,923, so 19,840 - 9,923 = 9,917
  // bytes come back although 19,840 were asked for.
  const std::int64_t damaged = 20 * kDataSize;
  struct Case {
    std::int64_t offset;
    std::int32_t count;
    std::int64_t expected;  // bytes read
  };
  for (const Case c :
       {Case{10 * kDataSize + 3, static_cast<std::int32_t>(20 * kDataSize), damaged - (10 * kDataSize + 3)},
        Case{damaged - 1, 10, 1}, Case{damaged, 10, 0}, Case{damaged + 500, 10, 0},
        Case{0, static_cast<std::int32_t>(30 * kDataSize), damaged}}) {
    SCOPED_TRACE(c.offset);
    const std::int32_t h = sfs.FileOpen("big", fmOpenRead);
    sfs.FileSeek(h, c.offset, 0);
    std::string out(static_cast<std::size_t>(c.count), '\0');
    EXPECT_EQ(sfs.FileRead(h, out.data(), c.count), c.expected);
    // The count alone could pass for the end of the file; the error code tells the caller why the
    // read stopped.
    EXPECT_EQ(sfs.LastError(), pfmErrCheckValue);
    EXPECT_EQ(sfs.FileSeek(h, 0, 1), c.offset + c.expected) << "the position moves by what was read";
    out.resize(static_cast<std::size_t>(c.expected));
    EXPECT_EQ(out, content.substr(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(c.expected)));
    sfs.FileClose(h);
  }
  // From page 21 on the file reads as before, so the damage costs one page and not the rest of the
  // file.
  EXPECT_EQ(Read(sfs, damaged + kDataSize, 3000),
            content.substr(static_cast<std::size_t>(damaged + kDataSize), 3000));
}

// ---- scattered reads below the pages ----

// Piece sizes of one scattered read, the bytes at `offset` on.
struct PieceCase {
  const char* name;
  std::int64_t offset;
  std::vector<std::int64_t> sizes;
};

// With 7 and 300 it gives 300 small pieces, 2,100 bytes in all, to be filled by one call.
std::vector<std::int64_t> Repeat(std::int64_t size, std::size_t n) {
  return std::vector<std::int64_t>(n, size);
}

// A file of 2 500 bytes (in three parts where the file is a chain of parts
// of 1 000).
const PieceCase kPieceCases[] = {
    {"onePiece", 100, {700}},
    {"headerAndDataPieces", 0, {24, 1000, 24, 1000}},
    {"moreThanOneSystemCallTakes", 3, Repeat(7, 300)},
    {"emptyPiecesBetween", 998, {2, 0, 5, 0, 0, 3}},
    {"overTheEnd", 2490, {4, 4, 4, 4}},
    {"fromTheEnd", 2500, {10}},
};

std::string Concat(const std::vector<std::string>& parts) {
  return std::accumulate(parts.begin(), parts.end(), std::string());
}

// What a read of the pieces gives: the bytes each piece received, in
// order, as far as the count read reaches.
template <typename ReadPieces>
std::string ReadThroughPieces(const PieceCase& c, ReadPieces&& read) {
  std::vector<std::string> parts;
  std::vector<OsFile::Piece> pieces;
  // The strings are all built before any pointer is taken. A vector that grows moves its elements,
  // and short strings keep their characters inside the object, so pointers taken in the same loop
  // could go stale.
  for (const std::int64_t size : c.sizes) parts.emplace_back(static_cast<std::size_t>(size), '?');
  for (std::string& part : parts) pieces.push_back({part.data(), static_cast<std::int64_t>(part.size())});
  const std::int64_t got = read(pieces.data(), static_cast<std::int32_t>(pieces.size()));
  EXPECT_GE(got, 0);
  // Cutting at the count read drops the filler of pieces that got nothing. A question mark left
  // within the count means a piece was skipped or filled short, and shows as a difference.
  return Concat(parts).substr(0, static_cast<std::size_t>(std::max<std::int64_t>(got, 0)));
}

// For overTheEnd the pieces ask for 16 bytes from 2,490 on and 10 exist, so substr gives 10: two
// full pieces and half of the third. The check of the offset comes first because substr throws
// when it lies past the end.
std::string Expected(const std::string& content, const PieceCase& c) {
  const std::int64_t total = std::accumulate(c.sizes.begin(), c.sizes.end(), std::int64_t{0});
  if (c.offset >= static_cast<std::int64_t>(content.size())) return "";
  return content.substr(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(total));
}

class PieceReadTest : public ::testing::TestWithParam<PieceCase> {
 protected:
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }
  bidlark::test::TempDir dir_;
  const std::string content_ = pattern(2500, 9);
};

// The file is written and closed in the inner block, then opened for reading only, so the pieces
// come from a handle that has written nothing.
TEST_P(PieceReadTest, AnOsFileGivesWhatOneReadGives) {
  const PieceCase& c = GetParam();
  {
    OsFile file;
    ASSERT_EQ(file.open(path("f"), {.access = OsAccess::ReadWrite, .create = true}), 0);
    ASSERT_EQ(file.writeAt(0, content_.data(), 2500), 2500);
  }
  OsFile file;
  ASSERT_EQ(file.open(path("f"), {.access = OsAccess::Read}), 0);
  EXPECT_EQ(ReadThroughPieces(
                c, [&](const OsFile::Piece* p, std::int32_t n) { return file.readPiecesAt(c.offset, p, n); }),
            Expected(content_, c));
}

TEST_P(PieceReadTest, AChainOfPartsGivesWhatOneReadGives) {
  const PieceCase& c = GetParam();
  // Each part holds 1,000 bytes behind its header, so 2,500 bytes make parts of 1,000, 1,000 and
  // 500. The case emptyPiecesBetween starts at 998 with a piece of two bytes, so its first empty
  // piece falls right on a part's edge.
  constexpr std::int64_t kPart = kPartHeaderSize + 1000;
  for (const bool inMemory : {false, true}) {
    SCOPED_TRACE(inMemory ? "in memory" : "on disk");
    // Different names keep the two chains apart, as both are made in the same directory.
    const std::string name = inMemory ? "m" : "d";
    TSFSHugeFile f(path(name), false, true, inMemory, kPart);
    ASSERT_TRUE(f.Open(true, false));
    f.WriteBuffer(content_.data(), 2500);
    EXPECT_EQ(f.PartCount(), 3);
    // The write left the file's position at its end; the read gives its own offset, so no seek
    // comes before it.
    EXPECT_EQ(ReadThroughPieces(
                  c, [&](const OsFile::Piece* p, std::int32_t n) { return f.ReadPiecesAt(c.offset, p, n); }),
              Expected(content_, c));
  }
}

INSTANTIATE_TEST_SUITE_P(Pieces, PieceReadTest, ::testing::ValuesIn(kPieceCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace bidlark::container

// Damaged containers: every damage gives its error, never a crash or a hang.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "ContainerTestSupport.h"
#include "container/ContainerCheck.h"
#include "container/DirManager.h"
#include "container/HugeFile.h"
#include "container/PageFileManager.h"
#include "container/SFSFormat.h"
#include "container/SingleFileSystem.h"
#include "support/TestSupport.h"

namespace bidlark::container {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Has to equal the page size a container gets when it is created without naming one, since every
// offset below is computed from it.
constexpr std::size_t kPage = 4096;
// The pages of the container the cases start from.
constexpr int kDirPage = 4;
constexpr int kMapOfA = 5;
constexpr int kFirstDataOfA = 6;  // "a" has data pages 6, 7, 8

// Page n starts behind the partition header, which holds for a container kept in a single part
// file. The pointer goes stale once the vector is resized, and n must lie inside the buffer.
std::uint8_t* page(Bytes& b, std::size_t n) {
  return b.data() + kPartHeaderSize + n * kPage;
}
std::uint8_t* sf(Bytes& b) {
  return page(b, 0);
}

// Needed after an edit of the header page when the case is about the field itself. Without it the
// checksum would fail first and hide the check under test.
void fixHeaderCRC(Bytes& b) {
  StoreU32(sf(b) + 8, TSFHeader::ComputeCRC(sf(b)));
}
void setHeaderField(Bytes& b, int offset, std::int32_t value) {
  StoreI32(sf(b) + offset, value);
  fixHeaderCRC(b);
}
// The checksum sits at offset 4 of the page and covers dataSize bytes behind the page header. Map
// pages are summed over 4064 bytes, the directory page over 3584. Bytes of the page header, such
// as the link at 0 or the encryption type at 9, lie outside the sum and can be changed without
// this call.
void fixPageCRC(Bytes& b, std::size_t n, std::size_t dataSize) {
  StoreU32(page(b, n) + 4, CountCRC(page(b, n) + kPageHeaderSize, dataSize, 0));
}
// Slots follow the order of creation in pristine(): 0 is "d", 1 is "a", 2 is "d\b".
std::uint8_t* dirEntry(Bytes& b, int slot) {
  return page(b, kDirPage) + kPageHeaderSize + slot * kDirElementSize;
}

struct Corruption {
  const char* name;
  std::function<void(Bytes&)> damage;
  std::string openError;  // empty: the container opens, then `after` runs
  // Left empty when openError is set, as the test then never calls it; calling an empty
  // std::function would throw.
  std::function<void(TSingleFileSystem&)> after;
};

// Asks for all 9000 bytes of "a", which fill pages 6 and 7 with 4064 bytes each and put 872 in
// page 8. A read stops at the first bad page and returns what came before it: damage in page 7
// gives 4064, damage in page 6 gives 0.
void readOfAGives(TSingleFileSystem& sfs, std::int32_t bytes, std::int32_t lastError) {
  const std::int32_t h = sfs.FileOpen("a", fmOpenRead);
  ASSERT_GE(h, 0);
  std::string buf(9000, '\0');
  EXPECT_EQ(sfs.FileRead(h, buf.data(), 9000), bytes);
  EXPECT_EQ(sfs.LastError(), lastError);
  sfs.FileClose(h);
}

// For damage to the map of "a" rather than to its data: FileRead then raises instead of returning
// a short count. The handle stays open after the exception and is still closed here.
void readOfARaises(TSingleFileSystem& sfs, const std::string& message) {
  const std::int32_t h = sfs.FileOpen("a", fmOpenRead);
  ASSERT_GE(h, 0);
  std::string buf(9000, '\0');
  EXPECT_EQ(test::messageOf([&] { (void)sfs.FileRead(h, buf.data(), 9000); }), message);
  sfs.FileClose(h);
}

// These strings must stay above kCorruptions. Both are initialised at run time in the order of
// their definitions, and the table copies them.
const std::string kNotChain = "File c.edb has corrupted header.";
const std::string kBadHeader = "TSingleFileSystem.LoadHeader - Invalid VADI file, header is corrupted.";
const std::string kBadChain = "TUserFilePageMapManager.GetMaps - Invalid page No in map chain.";
const std::string kBadMapPage = "TUserFilePageMapManager.GetMaps - Error on reading map page.";

// Cases that change a byte without renewing the checksum test the checksum itself; those that
// renew it test the checks behind it. For "PFS pages beyond the file", the second PFS page is
// expected at 1 + 4064 * 8 = 32513, far past the end of this small container.
const Corruption kCorruptions[] = {
    {"shorter than a partition header", [](Bytes& b) { b.resize(100); }, kNotChain, {}},
    {"partition signature", [](Bytes& b) { b[0] ^= 1; }, kNotChain, {}},
    {"part size without payload", [](Bytes& b) { StoreI64(b.data() + 8, 200); }, kNotChain, {}},
    {"cut inside the SF header", [](Bytes& b) { b.resize(kPartHeaderSize + 100); }, kBadHeader, {}},
    {"SF signature", [](Bytes& b) { sf(b)[3] ^= 1; }, kBadHeader, {}},
    {"HeaderCRC", [](Bytes& b) { sf(b)[9] ^= 1; }, kBadHeader, {}},
    {"flipped count", [](Bytes& b) { sf(b)[48] ^= 4; }, kBadHeader, {}},
    {"page size 0", [](Bytes& b) { setHeaderField(b, 16, 0); }, kBadHeader, {}},
    {"page size 17", [](Bytes& b) { setHeaderField(b, 16, 17); }, kBadHeader, {}},
    {"extent size 0", [](Bytes& b) { setHeaderField(b, 20, 0); }, kBadHeader, {}},
    {"first extent page 0", [](Bytes& b) { setHeaderField(b, 24, 0); }, kBadHeader, {}},
    {"negative page count", [](Bytes& b) { setHeaderField(b, 48, -17); }, kBadHeader, {}},
    {"huge PFS count", [](Bytes& b) { setHeaderField(b, 32, 0x7FFFFFFF); }, kBadHeader, {}},
    {"more entries than pages hold", [](Bytes& b) { setHeaderField(b, 44, 8); }, kBadHeader, {}},
    {"first directory page outside", [](Bytes& b) { setHeaderField(b, 40, 5000); }, kBadHeader, {}},
    {"no PFS page",
     [](Bytes& b) { setHeaderField(b, 32, 0); },
     "TFreeSpaceManager.Create - PFSPageCount * FPageSize < FExtentCount!",
     {}},
    {"no GAM page",
     [](Bytes& b) { setHeaderField(b, 28, 0); },
     "TFreeSpaceManager.Create - GAMPageCount * FPageSize < FExtentCount!",
     {}},
    // A map page that fails its check is what a torn write leaves: the maps
    // are rebuilt from the pages in use (or, read-only, taken as all in use).
    {"PFS page flipped", [](Bytes& b) { page(b, 1)[40] ^= 1; }, "",
     [](TSingleFileSystem& sfs) { readOfAGives(sfs, 9000, 0); }},
    {"PFS pages beyond the file",
     [](Bytes& b) { setHeaderField(b, 32, 3); },
     "TFreeSpaceManager.LoadPFS - can not load page, pageNo = 32513",
     {}},
    {"GAM page flipped", [](Bytes& b) { page(b, 2)[40] ^= 1; }, "",
     [](TSingleFileSystem& sfs) { readOfAGives(sfs, 9000, 0); }},
    {"SGAM page flipped", [](Bytes& b) { page(b, 3)[40] ^= 1; }, "",
     [](TSingleFileSystem& sfs) { readOfAGives(sfs, 9000, 0); }},
    {"PFS page cut off",
     [](Bytes& b) { b.resize(kPartHeaderSize + kPage + 100); },
     "TFreeSpaceManager.LoadPFS - can not load page, pageNo = 1",
     {}},
    {"directory page flipped",
     [](Bytes& b) { page(b, kDirPage)[300] ^= 1; },
     "TDIRManager.Load - can not load page, pageNo = 4",
     {}},
    {"directory chain loops",
     [](Bytes& b) {
       // The header has to promise a second directory page, so that the link set next is followed.
       // That link is in the page header, outside the page's checksum, so nothing needs renewing
       // there.
       setHeaderField(b, 36, 2);
       StoreI32(page(b, kDirPage), kDirPage);
     },
     "TDIRManager.Load - can not load page, pageNo = 4",
     {}},
    {"directory chain leaves the container",
     [](Bytes& b) {
       setHeaderField(b, 36, 2);
       StoreI32(page(b, kDirPage), 99999);
     },
     "TDIRManager.Load - can not load page, pageNo = 99999",
     {}},
    {"cut after the directory", [](Bytes& b) { b.resize(kPartHeaderSize + 5 * kPage); }, "",
     [](TSingleFileSystem& sfs) { readOfARaises(sfs, kBadMapPage); }},
    {"cut inside a data page", [](Bytes& b) { b.resize(kPartHeaderSize + 7 * kPage + 1000); }, "",
     [](TSingleFileSystem& sfs) { readOfAGives(sfs, 4064, pfmErrDataRead); }},
    {"data page flipped", [](Bytes& b) { page(b, kFirstDataOfA + 1)[500] ^= 0x80; }, "",
     [](TSingleFileSystem& sfs) { readOfAGives(sfs, 4064, pfmErrCheckValue); }},
    {"unknown encryption type", [](Bytes& b) { page(b, kFirstDataOfA + 1)[9] = 9; }, "",
     [](TSingleFileSystem& sfs) { readOfAGives(sfs, 4064, pfmErrDecode); }},
    {"enciphered page without a key", [](Bytes& b) { page(b, kFirstDataOfA)[9] = 1; }, "",
     [](TSingleFileSystem& sfs) { readOfAGives(sfs, 0, pfmErrDecode); }},
    {"map page flipped", [](Bytes& b) { page(b, kMapOfA)[40] ^= 1; }, "",
     [](TSingleFileSystem& sfs) { readOfARaises(sfs, kBadMapPage); }},
    {"map names the header page",
     [](Bytes& b) {
       // The map lists the data pages of "a" as 32-bit numbers, so offsets 0, 4 and 8 stand for
       // pages 6, 7 and 8.
       StoreI32(page(b, kMapOfA) + kPageHeaderSize, 0);
       // With a stale checksum the read would raise kBadMapPage and never come to look at the page
       // number.
       fixPageCRC(b, kMapOfA, 4064);
     },
     "", [](TSingleFileSystem& sfs) { readOfARaises(sfs, kBadChain); }},
    {"map names the PFS page",
     [](Bytes& b) {
       StoreI32(page(b, kMapOfA) + kPageHeaderSize + 4, 1);
       fixPageCRC(b, kMapOfA, 4064);
     },
     "", [](TSingleFileSystem& sfs) { readOfARaises(sfs, kBadChain); }},
    {"map names a page beyond the container",
     [](Bytes& b) {
       StoreI32(page(b, kMapOfA) + kPageHeaderSize + 8, 5000);
       fixPageCRC(b, kMapOfA, 4064);
     },
     "", [](TSingleFileSystem& sfs) { readOfARaises(sfs, kBadChain); }},
    {"file size beyond the container",
     [](Bytes& b) {
       // At 4064 bytes a page this size would need some 277 thousand million data pages, so the
       // map chain runs out of valid pages and the read raises.
       StoreI64(dirEntry(b, 1) + 4, std::int64_t{1} << 50);
       fixPageCRC(b, kDirPage, 3584);
     },
     "", [](TSingleFileSystem& sfs) { readOfARaises(sfs, kBadChain); }},
    {"negative file size",
     [](Bytes& b) {
       // A negative size reads as an empty file: 0 bytes and no error.
       StoreI64(dirEntry(b, 1) + 4, -5);
       fixPageCRC(b, kDirPage, 3584);
     },
     "", [](TSingleFileSystem& sfs) { readOfAGives(sfs, 0, 0); }},
    {"parents in a circle",
     [](Bytes& b) {
       StoreI32(dirEntry(b, 0) + 40, 2);  // d's parent becomes its own child b
       fixPageCRC(b, kDirPage, 3584);
     },
     "",
     [](TSingleFileSystem& sfs) {
       // Neither "d" nor "b" can be reached from the root any more, so the listing holds "\a"
       // alone.
       EXPECT_EQ(test::listAll(sfs), (std::vector<std::string>{"\\a"}));
       EXPECT_FALSE(sfs.FileExists("d\\b"));
       // Going up from entry 2 leads to "d" and back to 2. The walk must notice this and end after
       // naming each entry once.
       EXPECT_EQ(sfs.Directory().GetFullFilePath(2), "\\d\\b");
       EXPECT_FALSE(CheckContainer(sfs).empty());
     }},
    {"name without terminator",
     [](Bytes& b) {
       // Fills all 261 bytes of the name field, leaving no zero to end it. The name is then cut at
       // 259 characters, which is what the lookup uses.
       std::fill(dirEntry(b, 1) + 224, dirEntry(b, 1) + 224 + 261, 'n');
       fixPageCRC(b, kDirPage, 3584);
     },
     "", [](TSingleFileSystem& sfs) { EXPECT_TRUE(sfs.FileExists(std::string(259, 'n'))); }},
};

class CorruptionTest : public ::testing::TestWithParam<Corruption> {
 protected:
  // Built once and kept for the whole run; each test damages its own copy. Changing the order or
  // sizes of the files written here moves the pages and slots that the table names by number.
  static Bytes& pristine() {
    static Bytes bytes = [] {
      bidlark::test::TempDir dir;
      const std::string path = (dir / "c.edb").string();
      {
        // The inner scope closes the container before its bytes are read back from disk.
        TSingleFileSystem sfs(path, fmCreate);
        // Only EXPECT checks fit in this lambda, because an ASSERT returns without a value and the
        // lambda returns Bytes.
        EXPECT_TRUE(sfs.CreateDir("d"));
        test::writeWhole(sfs, "a", test::pattern(9000));
        test::writeWhole(sfs, "d\\b", "bbb");
        // The pages the cases rely on.
        EXPECT_EQ(sfs.PageFile().Header().FirstDirPage, kDirPage);
        EXPECT_EQ(sfs.Directory().Entries().Item(1).FirstMapPageNo, kMapOfA);
        EXPECT_EQ(sfs.Directory().Entries().Item(1).FileName, "a");
      }
      return bidlark::test::readBytes(path);
    }();
    return bytes;
  }
  bidlark::test::TempDir dir_;
};

TEST_P(CorruptionTest, GivesItsError) {
  const Corruption& c = GetParam();
  Bytes bytes = pristine();
  c.damage(bytes);
  // The name must be c.edb, as kNotChain quotes it.
  const std::string path = (dir_ / "c.edb").string();
  bidlark::test::writeBytes(path, bytes);
  // Read-only comes first, so it meets the damage as written; a read-write open may rebuild the
  // maps. Each pass destroys its file system before the next one opens the same path.
  for (std::uint16_t mode : {std::uint16_t(fmOpenRead | fmShareDenyNone), std::uint16_t(fmOpenReadWrite)}) {
    SCOPED_TRACE(mode);
    std::unique_ptr<TSingleFileSystem> sfs;
    const std::string error = test::messageOf([&] { sfs = std::make_unique<TSingleFileSystem>(path, mode); });
    if (!c.openError.empty()) {
      EXPECT_EQ(error, c.openError);
      continue;
    }
    // Has to stop the test on failure, since sfs is null when the constructor has thrown.
    ASSERT_EQ(error, "(no exception)");
    c.after(*sfs);
    (void)CheckContainer(*sfs);  // never throws on damage it can reach
  }
}

INSTANTIATE_TEST_SUITE_P(Damage, CorruptionTest, ::testing::ValuesIn(kCorruptions), [](const auto& param) {
  std::string n = param.param.name;
  // Test names may hold only letters, digits and underscores, so "page size 0" becomes
  // page_size_0. Case names must still differ after this change.
  for (auto& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

TEST(CorruptionCheck, ReportsProblemsOnePerLine) {
  bidlark::test::TempDir dir;
  const std::string path = (dir / "c.edb").string();
  {
    TSingleFileSystem sfs(path, fmCreate);
    test::writeWhole(sfs, "a", test::pattern(9000));
    test::writeWhole(sfs, "b", test::pattern(100));
  }
  Bytes b = bidlark::test::readBytes(path);
  // The checksum is left stale on purpose here, as the mismatch is the first problem expected. The
  // map page below gets a fresh one, so that its changed entry is believed: page 10 then has two
  // owners and page 7 has none.
  page(b, kFirstDataOfA + 2)[700] ^= 1;  // a's third data page
  // b's only data page (10) becomes a's second one as well.
  StoreI32(page(b, kMapOfA) + kPageHeaderSize + 4, 10);
  fixPageCRC(b, kMapOfA, 4064);
  bidlark::test::writeBytes(path, b);
  TSingleFileSystem sfs(path, fmOpenRead | fmShareDenyNone);
  EXPECT_EQ(CheckContainer(sfs), (std::vector<std::string>{
                                     "\"\\a\" data page 2 (page 8): check value mismatch",
                                     "page 10 is used by \"\\a\" and by \"\\b\"",
                                     "page 7 is marked in use but nothing uses it",
                                 }));
}

TEST(CorruptionCheck, MissingPartFile) {
  // Makes parts so small that the file must spread over several: 40000 bytes need ten data pages
  // of 4064, and a part has room for about six pages.
  TSFSHugeFile::TEST_SetDefaultMaxPartSize(280 + 6 * 4096);
  bidlark::test::TempDir dir;
  const std::string path = (dir / "c.edb").string();
  {
    TSingleFileSystem sfs(path, fmCreate);
    test::writeWhole(sfs, "a", test::pattern(40000));
  }
  // The setting belongs to the class and would carry over into later tests, so it is reset as soon
  // as the container is written.
  TSFSHugeFile::TEST_SetDefaultMaxPartSize(-1);
  fs::remove(path + "2");
  EXPECT_FALSE(IsVADIFile(path));
  TSingleFileSystem sfs(path, fmOpenRead | fmShareDenyNone);  // the first parts still open
  const std::int32_t h = sfs.FileOpen("a", fmOpenRead);
  std::string buf(40000, '\0');
  EXPECT_LT(sfs.FileRead(h, buf.data(), 40000), 40000);
  EXPECT_EQ(sfs.LastError(), pfmErrHeaderRead);
  const auto problems = CheckContainer(sfs);
  // Must end the test when the list is empty, because front() on an empty vector is undefined.
  ASSERT_FALSE(problems.empty());
  // Position 0 means the message starts with this text; the figures after it are not pinned down.
  EXPECT_EQ(problems.front().find("the container holds "), 0u);
}

TEST(CorruptionCheck, WrongPasswordNeverOpens) {
  bidlark::test::TempDir dir;
  const std::string path = (dir / "c.edb").string();
  { TSingleFileSystem sfs(path, fmCreate, "pw"); }
  // The passwords differ only in the case of one letter, which must be enough for a refusal.
  EXPECT_EQ(test::messageOf([&] { TSingleFileSystem sfs(path, fmOpenReadWrite, "pW"); }),
            "TSingleFileSystem.Create - invalid password specified, file name = \"" + path + "\"");
}

}  // namespace
}  // namespace bidlark::container

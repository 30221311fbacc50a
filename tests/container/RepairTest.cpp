// Rebuilding a container into a fresh file.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "ContainerTestSupport.h"
#include "container/ContainerCheck.h"
#include "container/DirManager.h"
#include "container/HugeFile.h"
#include "container/PageFileManager.h"
#include "container/SingleFileSystem.h"
#include "container/UserFilePageMap.h"
#include "support/TestSupport.h"

namespace bidlark::container {
namespace {

namespace fs = std::filesystem;
using test::listAll;
using test::pattern;
using test::readWhole;
using test::writeWhole;

// Checks how a container is rebuilt by Repair, Compact or ChangeEncryption, both sound and
// damaged. A test typically writes files, damages stored bytes, rebuilds, then compares the log,
// the loss count, the names left in the folder and the bytes read back. fill and expectFilled are
// a pair: what one writes the other expects, seeds included, so they change together. Damage made
// in the raw file needs the container closed first and reopened afterwards, hence the nested
// blocks. A repair with losses is expected to keep the old file as a backup, one without losses to
// leave none.
class RepairTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name = "r.edb") const { return (dir_ / name).string(); }
  // Directory iteration has no defined order, so the names are sorted before tests compare them.
  // Comparing the whole list shows up a backup or half-built file left beside the container.
  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // A container with files of awkward sizes, a nested and an empty
  // directory, and deleted entries.
  void fill(TSingleFileSystem& sfs) {
    ASSERT_TRUE(sfs.ForceDirectories("tables\\old"));
    ASSERT_TRUE(sfs.CreateDir("empty"));
    // A page carries 4064 bytes of a file, so 3 * 4064 fills three pages with nothing over, while
    // 10001 leaves 1873 bytes (10001 - 8128) for a third page.
    writeWhole(sfs, "tables\\exact.dat", pattern(3 * 4064, 1));
    writeWhole(sfs, "tables\\old\\odd.idx", pattern(10001, 2));
    writeWhole(sfs, "zero", "");
    // Each 20000-byte file takes five pages, the last holding 3744 bytes. Deleting the nine leaves
    // 45 data pages and nine directory slots for a rebuild to drop, which the checks for a smaller
    // file and for six entries rely on.
    for (int i = 0; i < 9; ++i) writeWhole(sfs, "tmp" + std::to_string(i), pattern(20000, 10 + i));
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(sfs.DeleteFile("tmp" + std::to_string(i)));
  }
  // In the listing a trailing backslash marks a directory, so the empty one is checked too. The
  // container check comes on top because right bytes alone would not show wrongly booked pages.
  void expectFilled(TSingleFileSystem& sfs) {
    EXPECT_EQ(listAll(sfs),
              (std::vector<std::string>{"\\empty\\", "\\tables\\", "\\tables\\exact.dat", "\\tables\\old\\",
                                        "\\tables\\old\\odd.idx", "\\zero"}));
    EXPECT_EQ(readWhole(sfs, "tables\\exact.dat"), pattern(3 * 4064, 1));
    EXPECT_EQ(readWhole(sfs, "tables\\old\\odd.idx"), pattern(10001, 2));
    EXPECT_EQ(readWhole(sfs, "zero"), "");
    EXPECT_EQ(CheckContainer(sfs), std::vector<std::string>{});
  }
  // As a fixture member it outlives the containers that a test body opens as locals.
  bidlark::test::TempDir dir_;
};

TEST_F(RepairTest, RebuildsCompactlyAndKeepsEverything) {
  TSingleFileSystem sfs(path(), fmCreate);
  fill(sfs);
  // This handle stays open across the repair, so the -1 from FileSize below shows that the repair
  // dropped it.
  const std::int32_t stale = sfs.FileOpen("zero", fmOpenRead);
  const auto sizeBefore = fs::file_size(path());
  std::vector<double> progress;
  sfs.SetOnProgress([&](TSingleFileSystem&, bool&, double p) { progress.push_back(p); });
  // Starts non-empty so that the empty log below proves Repair replaces the caller's text instead
  // of appending to it.
  std::string log = "old text";
  ASSERT_TRUE(sfs.Repair(log, false));
  EXPECT_EQ(log, "");
  EXPECT_LT(fs::file_size(path()), sizeBefore);
  EXPECT_EQ(folder(), std::vector<std::string>{"r.edb"});  // no backup, no new file left
  EXPECT_EQ(sfs.FileSize(stale), -1);                      // handles are gone
  EXPECT_EQ(sfs.PageFile().Header().DirElementCount, 6);   // free slots dropped
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), 0);
  EXPECT_EQ(progress.back(), 100);
  // Equal neighbours pass: progress may stand still but not go back.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  expectFilled(sfs);
  writeWhole(sfs, "after", "still writable");
  EXPECT_EQ(readWhole(sfs, "after"), "still writable");
}

TEST_F(RepairTest, CancelAtTheFirstCallLeavesTheContainerAlone) {
  TSingleFileSystem sfs(path(), fmCreate);
  fill(sfs);
  // Pending writes go to disk before the raw bytes are taken; otherwise a later flush could change
  // the file and spoil the comparison after the cancelled repair.
  sfs.FlushFileBuffers(0);
  const auto before = bidlark::test::readBytes(path());
  // The flag is passed by reference, so setting it in the first call ends the rebuild before the
  // container is replaced.
  sfs.SetOnProgress([](TSingleFileSystem&, bool& cancel, double) { cancel = true; });
  std::string log;
  EXPECT_FALSE(sfs.Repair(log, false));
  EXPECT_EQ(log, "RepairFile cancelled. Original file restored.\r\n");
  EXPECT_TRUE(sfs.Cancel());
  EXPECT_EQ(folder(), std::vector<std::string>{"r.edb"});
  EXPECT_EQ(bidlark::test::readBytes(path()), before);
  sfs.SetOnProgress(nullptr);
  expectFilled(sfs);
}

// Repair runs with stopping on errors here, so a plain page wrongly judged damaged would fail the
// test. The later checks use a new open, so the password, page key and control question must come
// from the file.
TEST_F(RepairTest, EncryptedContainerKeepsItsPasswordAndKey) {
  std::string key;
  {
    TSingleFileSystem sfs(path(), fmCreate, "pw", "Q?", "A");
    fill(sfs);
    writeWhole(sfs, "own", "own password", "filepw");
    // A page that was never written is stored plain, also under a password.
    const std::int32_t h = sfs.FileOpen("grown", fmCreate);
    // 9000 bytes take three pages (8128 + 872) that are sized but not written; they must still
    // read as zeros after the repair.
    EXPECT_EQ(sfs.FileSetSize(h, 9000), 9000);
    sfs.FileClose(h);
    key = sfs.PageFile().PageKey();
    std::string log;
    ASSERT_TRUE(sfs.Repair(log, true));
    EXPECT_EQ(log, "");
  }
  EXPECT_FALSE(IsPasswordValid(path(), "other"));
  TSingleFileSystem sfs(path(), fmOpenReadWrite, "pw");
  EXPECT_EQ(sfs.PageFile().PageKey(), key);
  EXPECT_EQ(sfs.PGetControlQuestion(), "Q?");
  EXPECT_EQ(readWhole(sfs, "own", "filepw"), "own password");
  EXPECT_EQ(readWhole(sfs, "grown"), std::string(9000, '\0'));
  EXPECT_EQ(readWhole(sfs, "tables\\exact.dat"), pattern(3 * 4064, 1));
}

TEST_F(RepairTest, SpreadOverParts) {
  // Room for about eight pages per part spreads the filled container over more than three parts.
  // The limit is a static setting, not one of this container, so it is replaced again once the
  // container is closed.
  TSFSHugeFile::TEST_SetDefaultMaxPartSize(280 + 8 * 4096);
  {
    TSingleFileSystem sfs(path(), fmCreate);
    fill(sfs);
    EXPECT_GT(sfs.PageFile().File().PartCount(), 3);
    std::string log;
    ASSERT_TRUE(sfs.Repair(log, false));
    expectFilled(sfs);
  }
  TSFSHugeFile::TEST_SetDefaultMaxPartSize(-1);
  // rfind with position 0 tests for a prefix: the files left must carry the container's name,
  // whatever suffix follows.
  for (const auto& name : folder()) EXPECT_EQ(name.rfind("r.edb", 0), 0u) << name;
  EXPECT_TRUE(IsVADIFile(path()));
  TSingleFileSystem sfs(path(), fmOpenRead);
  expectFilled(sfs);
}

// The offset in the container file of page pageNo (one-part chain).
std::int64_t pageOffset(TSingleFileSystem& sfs, std::int32_t pageNo) {
  // PageNoToOffset counts from behind the part header, so the header's size is added to index the
  // raw file. Access through File(), as in damageDataPage, goes without it.
  return static_cast<std::int64_t>(kPartHeaderSize) + sfs.PageFile().PageNoToOffset(pageNo);
}

// Damages the stored bytes of data page `index` of a file.
void damageDataPage(TSingleFileSystem& sfs, const std::string& file, std::int32_t index) {
  TDirectoryElement e = sfs.Directory().Entries().Item(sfs.Directory().FindByName(file));
  TIntegerArray* maps = nullptr;
  TIntegerArray* datas = nullptr;
  // The arrays are not freed here. datas lists the file's data pages from index 0, so index 1 is
  // what the log calls page 2.
  sfs.FileMaps().GetMaps(e, maps, datas);
  const std::int64_t offset = sfs.PageFile().PageNoToOffset((*datas)[index]) + 100;
  std::uint8_t b = 0;
  ASSERT_EQ(sfs.PageFile().File().ReadAt(offset, &b, 1), 1);
  // XOR with a non-zero value changes the byte whatever it was. Writing through File() goes below
  // the page layer, so the stored check value stays that of the old content.
  b ^= 0x55;
  ASSERT_EQ(sfs.PageFile().File().WriteAt(offset, &b, 1), 1);
}

// The same damage is repaired twice on one open object. Stopping on errors drops the rebuild and
// leaves the container as it was, so the second, tolerant run still finds the damaged page and
// salvages it.
TEST_F(RepairTest, DamagedPageIsKeptAsReadAndNamedUnlessStoppingOnErrors) {
  TSingleFileSystem sfs(path(), fmCreate);
  writeWhole(sfs, "f", pattern(3 * 4064 + 10));
  writeWhole(sfs, "g", "fine");
  damageDataPage(sfs, "f", 1);
  // Taken after the damage: the backup must equal the damaged container, not the sound one.
  const auto original = bidlark::test::readBytes(path());

  std::string log;
  EXPECT_FALSE(sfs.Repair(log, true));
  EXPECT_EQ(log, "File \"\\f\" deleted. \r\nCritical error occured. Original file restored.\r\n");
  EXPECT_EQ(folder(), std::vector<std::string>{"r.edb"});

  ASSERT_TRUE(sfs.Repair(log, false));
  EXPECT_EQ(log,
            "File \"\\f\": page 2 of 4 failed the page check; kept as read, may hold wrong bytes. \r\n"
            "The original is kept as \"" +
                path("r.edb0") + "\"; remove it once the repair is checked. \r\n");
  EXPECT_EQ(sfs.RepairLosses(), 1);
  EXPECT_EQ(sfs.RepairBackup(), path("r.edb0"));
  // The page's bytes as stored, the one damaged byte included; not zeros.
  std::string expected = pattern(3 * 4064 + 10);
  // Page 2 starts at file byte 4064, and the damage lies 100 bytes into the stored page, behind a
  // 32-byte header, so file byte 4064 + 68 = 4132 differs.
  expected[4064 + 100 - 32] = static_cast<char>(expected[4064 + 100 - 32] ^ 0x55);
  EXPECT_TRUE(readWhole(sfs, "f") == expected);
  EXPECT_EQ(readWhole(sfs, "g"), "fine");
  EXPECT_EQ(bidlark::test::readBytes(path("r.edb0")), original);
}

TEST_F(RepairTest, APasswordChangeThatWouldLoseBytesIsNotMade) {
  {
    TSingleFileSystem sfs(path(), fmCreate, "old");
    writeWhole(sfs, "f", pattern(3 * 4064 + 10));
    damageDataPage(sfs, "f", 1);
    const auto before = bidlark::test::readBytes(path());
    // Unlike a tolerant Repair, a password change accepts no loss: the damaged page is named in
    // its log and the file stays byte for byte as it was.
    EXPECT_FALSE(sfs.ChangeEncryption("new", "", ""));
    EXPECT_EQ(
        sfs.ChangeEncryptionLog(),
        "File \"\\f\": page 2 of 4 failed the page check; kept as read, may hold wrong bytes. \r\n"
        "The container cannot be read whole; the password was not changed. Original file restored.\r\n");
    EXPECT_EQ(bidlark::test::readBytes(path()), before);
    EXPECT_EQ(folder(), std::vector<std::string>{"r.edb"});
  }
  EXPECT_EQ(test::messageOf([&] { TSingleFileSystem other(path(), fmOpenRead | fmShareDenyNone, "new"); }),
            "TSingleFileSystem.Create - invalid password specified, file name = \"" + path() + "\"");
}

TEST_F(RepairTest, ACompactionThatWouldLoseBytesIsNotMade) {
  TSingleFileSystem sfs(path(), fmCreate);
  writeWhole(sfs, "f", pattern(3 * 4064 + 10));
  writeWhole(sfs, "g", "fine");
  damageDataPage(sfs, "f", 1);
  const auto before = bidlark::test::readBytes(path());
  std::string log;
  EXPECT_FALSE(sfs.Compact(log));
  EXPECT_EQ(log,
            "File \"\\f\": page 2 of 4 failed the page check; kept as read, may hold wrong bytes. \r\n"
            "The container cannot be read whole; it was not compacted (a repair salvages it). Original file "
            "restored.\r\n");
  EXPECT_EQ(bidlark::test::readBytes(path()), before);
  EXPECT_EQ(folder(), std::vector<std::string>{"r.edb"});
  EXPECT_EQ(readWhole(sfs, "g"), "fine");  // still open and usable
  // The damage sits in a page of "f", so deleting that file takes it out of what a compaction must
  // read. The same call then succeeds and empties the log.
  ASSERT_TRUE(sfs.DeleteFile("f"));
  EXPECT_TRUE(sfs.Compact(log));
  EXPECT_EQ(log, "");
  EXPECT_EQ(folder(), std::vector<std::string>{"r.edb"});
}

TEST_F(RepairTest, FileWithAnImpossibleSizeKeepsTheBytesItsMapNames) {
  TSingleFileSystem sfs(path(), fmCreate);
  writeWhole(sfs, "bad", pattern(5000));
  writeWhole(sfs, "good", "fine");
  TDirectoryElement e;
  // Entry 0 is "bad", the first file written to the new container.
  sfs.Directory().ReadItem(0, e);
  e.Size = 1LL << 40;  // more than the container can hold
  sfs.Directory().WriteItem(0, e);
  // A map cached before the size was changed could hide the damage, so the cache is emptied and
  // the repair has to read the map anew.
  sfs.FileMaps().ClearCache();
  std::string log;
  ASSERT_TRUE(sfs.Repair(log, false));
  // 5000 bytes lie on two pages, which hold 2 * 4064 = 8128 bytes, and "good" adds 4 to give 8132.
  // The original total is 2^40 + 4 = 1099511627780.
  EXPECT_EQ(log,
            "File \"\\bad\": its page map was damaged; rebuilt from the pages it still names. \r\n"
            "File \"\\bad\" cut from 1099511627776 to 8128 bytes. \r\n"
            "The rebuilt container holds 2 files of 8132 bytes; the original holds 2 files of "
            "1099511627780 bytes. \r\n"
            "The original is kept as \"" +
                path("r.edb0") + "\"; remove it once the repair is checked. \r\n");
  // The true length went with the size, so the file now ends on a page boundary. Its first 5000
  // bytes are compared; the other 3128 are the rest of the second page.
  EXPECT_EQ(readWhole(sfs, "bad").substr(0, 5000), pattern(5000));
  EXPECT_EQ(readWhole(sfs, "good"), "fine");
  EXPECT_EQ(CheckContainer(sfs), std::vector<std::string>{});
}

TEST_F(RepairTest, OneFlippedBitInAMapPageLosesNoFile) {
  std::int32_t mapPage = 0;
  {
    TSingleFileSystem sfs(path(), fmCreate);
    writeWhole(sfs, "big", pattern(40 * 4064 + 7));
    writeWhole(sfs, "small", "fine");
    mapPage = sfs.Directory().Entries().Item(sfs.Directory().FindByName("big")).FirstMapPageNo;
  }
  auto bytes = bidlark::test::readBytes(path());
  {
    // Opened just to turn the page number into a raw offset. The flip is made in the copy in
    // memory, which is written back once this container is closed.
    TSingleFileSystem probe(path(), fmOpenRead);
    // A bit of the map page's unused part: the check value fails, every page
    // number is still right.
    bytes[static_cast<std::size_t>(pageOffset(probe, mapPage) + 32 + 3000)] ^= 0x10;
  }
  bidlark::test::writeBytes(path(), bytes);
  TSingleFileSystem sfs(path(), fmOpenReadWrite | fmShareDenyWrite);
  std::string log;
  ASSERT_TRUE(sfs.Repair(log, false));
  EXPECT_NE(log.find("File \"\\big\": its page map was damaged; rebuilt from the pages it still names."),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("deleted"), std::string::npos) << log;
  EXPECT_EQ(readWhole(sfs, "big"), pattern(40 * 4064 + 7));
  EXPECT_EQ(readWhole(sfs, "small"), "fine");
  EXPECT_EQ(sfs.RepairLosses(), 1);  // a rebuilt map may be wrong: the original stays
  EXPECT_TRUE(fs::exists(path("r.edb0")));
}

TEST_F(RepairTest, TruncatedContainerKeepsWhatIsLeftAndNamesWhatIsGone) {
  std::int64_t cut = 0;
  {
    TSingleFileSystem sfs(path(), fmCreate);
    writeWhole(sfs, "first", pattern(3000, 1));
    writeWhole(sfs, "long", pattern(30 * 4064, 2));
    TDirectoryElement e = sfs.Directory().Entries().Item(sfs.Directory().FindByName("long"));
    TIntegerArray* maps = nullptr;
    TIntegerArray* datas = nullptr;
    sfs.FileMaps().GetMaps(e, maps, datas);
    // The cut drops everything from index 20 (page 21 in the log) to the end of the file. It takes
    // exactly the last ten pages of "long" only if they lie one after another, which is checked
    // here.
    for (std::int32_t i = 21; i < 30; ++i) ASSERT_EQ((*datas)[i], (*datas)[20] + i - 20);
    cut = pageOffset(sfs, (*datas)[20]);
  }
  fs::resize_file(path(), static_cast<std::uintmax_t>(cut));  // pages 21 to 30 of "long" are gone
  TSingleFileSystem sfs(path(), fmOpenReadWrite | fmShareDenyWrite);
  std::string log;
  ASSERT_TRUE(sfs.Repair(log, false)) << log;
  EXPECT_NE(log.find("File \"\\long\": pages 21, 22, 23, 24, 25, 26, 27, 28, 29, 30 of 30 are gone; filled "
                     "with zeros."),
            std::string::npos)
      << log;
  EXPECT_GT(sfs.RepairLosses(), 0);
  EXPECT_EQ(readWhole(sfs, "first"), pattern(3000, 1));
  const std::string kept = readWhole(sfs, "long");
  // The size stays 30 * 4064 = 121920: 81280 bytes survive and the ten missing pages become 40640
  // zeros.
  ASSERT_EQ(kept.size(), 30u * 4064u);
  EXPECT_TRUE(kept.substr(0, 20 * 4064) == pattern(30 * 4064, 2).substr(0, 20 * 4064));
  EXPECT_TRUE(kept.substr(20 * 4064) == std::string(10 * 4064, '\0'));
  EXPECT_EQ(CheckContainer(sfs), std::vector<std::string>{});
}

// One kind of damage to a container's own bookkeeping pages, with what the salvage must report for
// it.
struct SalvageCase {
  // Becomes part of the test name, so GoogleTest wants it unique and made of letters, digits and
  // underscores.
  const char* name;
  bool directory;           // the first directory page, else the first free-space map page
  const char* openFailure;  // of a writable open; nullptr: none (it mends the damage itself)
  const char* note;
  std::int32_t losses;
};

// WithParamInterface is used because RepairTest already derives from testing::Test; TestWithParam
// would bring in a second copy of that base.
class SalvageTest : public RepairTest, public ::testing::WithParamInterface<SalvageCase> {};

TEST_P(SalvageTest, ContainerWhoseMapsOrDirectoryDoNotLoadIsRebuilt) {
  const SalvageCase& c = GetParam();
  std::int64_t offset = 0;
  {
    TSingleFileSystem sfs(path(), fmCreate);
    fill(sfs);
    const std::int32_t pageNo = c.directory ? sfs.PageFile().Header().FirstDirPage : 1;
    // A reserved byte of the first entry, or a byte of the free-space bits:
    // the page fails its check value, its content still makes sense.
    offset = pageOffset(sfs, pageNo) + 32 + (c.directory ? 500 : 2000);
  }
  auto bytes = bidlark::test::readBytes(path());
  bytes[static_cast<std::size_t>(offset)] ^= 0x04;
  bidlark::test::writeBytes(path(), bytes);
  // The free-space row skips this open: a writable open would rebuild the map and leave nothing to
  // salvage.
  if (c.openFailure != nullptr) {
    EXPECT_EQ(test::messageOf([&] { TSingleFileSystem sfs(path(), fmOpenReadWrite | fmShareDenyWrite); }),
              c.openFailure);
  }

  TSingleFileSystem sfs(path(), "", TSingleFileSystem::TSalvageOpen{});
  ASSERT_EQ(sfs.SalvageNotes().size(), 1u);
  EXPECT_EQ(sfs.SalvageNotes()[0], c.note);
  std::string log;
  ASSERT_TRUE(sfs.Repair(log, false));
  // Again a prefix test: the salvage note opens the log, and further lines, such as the one naming
  // the backup, may follow.
  EXPECT_EQ(log.rfind(std::string(c.note) + " \r\n", 0), 0u) << log;
  EXPECT_EQ(sfs.RepairLosses(), c.losses);
  EXPECT_TRUE(sfs.SalvageNotes().empty());
  expectFilled(sfs);
}

// Pages 1 to 3 of a new container are free-space map pages, so its first directory page is 4, the
// number these messages spell out.
const SalvageCase kSalvageCases[] = {
    {"FreeSpaceMap", false, nullptr,
     "Free-space map page 1 cannot be read; the pages it covers count as in use.", 0},
    {"Directory", true, "TDIRManager.Load - can not load page, pageNo = 4",
     "Directory page 4 failed the page check; its entries are taken as read.", 1},
};

INSTANTIATE_TEST_SUITE_P(Damage, SalvageTest, ::testing::ValuesIn(kSalvageCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(RepairTest, ARebuildLeftoverIsNeverReplaced) {
  // Two arbitrary bytes play the leftover: even a file that is no container blocks the rebuild and
  // keeps its content.
  bidlark::test::writeBytes(path("r.edb_new"), {7, 7});
  TSingleFileSystem sfs(path(), fmCreate);
  fill(sfs);
  std::string log;
  EXPECT_FALSE(sfs.Repair(log, false));
  EXPECT_EQ(log, "File \"" + path("r.edb_new") +
                     "\" is left from an interrupted rebuild and was not touched; move it away or remove it, "
                     "then try again. \r\n");
  EXPECT_EQ(bidlark::test::readBytes(path("r.edb_new")), (std::vector<std::uint8_t>{7, 7}));
  EXPECT_EQ(FindRebuildLeftovers(path()), std::vector<std::string>{path("r.edb_new")});
  expectFilled(sfs);
}

TEST_F(RepairTest, RebuildKeepsModeAndNewContainersAreTheOwnersAlone) {
  // The umask belongs to the whole process, so it is put back after the block. 022 would let group
  // and others read, so the owner-only mode expected below must come from the container code.
  const mode_t saved = ::umask(022);
  {
    TSingleFileSystem sfs(path(), fmCreate);
    fill(sfs);
  }
  ::umask(saved);
  EXPECT_EQ(fs::status(path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Group read is added after creation. A new container is owner-only, so this bit survives only
  // if the rebuild carries the old mode over to its fresh file.
  fs::permissions(path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  TSingleFileSystem sfs(path(), fmOpenReadWrite | fmShareDenyWrite);
  std::string log;
  ASSERT_TRUE(sfs.Repair(log, false));
  EXPECT_EQ(fs::status(path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(sfs.ChangeEncryption("secret", "", ""));
  EXPECT_EQ(fs::status(path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  expectFilled(sfs);
}

TEST_F(RepairTest, BackupNameSkipsExistingFiles) {
  bidlark::test::writeBytes(path("r.edb0"), {1});
  TSingleFileSystem sfs(path(), fmCreate);
  fill(sfs);
  std::string log;
  // A repair without losses keeps no backup, so the r.edb0 found afterwards is the earlier file,
  // neither overwritten nor removed.
  ASSERT_TRUE(sfs.Repair(log, false));
  EXPECT_EQ(folder(), (std::vector<std::string>{"r.edb", "r.edb0"}));
  EXPECT_EQ(bidlark::test::readBytes(path("r.edb0")), std::vector<std::uint8_t>{1});
}

}  // namespace
}  // namespace bidlark::container

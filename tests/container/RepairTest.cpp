// Rebuilding a container into a fresh file.

#include <gtest/gtest.h>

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

// Exercises Repair, which rebuilds a container from its live content, on plain, encrypted,
// multi-part and damaged containers. Tests on a healthy container fill it with a known tree, call
// Repair, then compare the tree, the log text and the names left in the folder. The damage tests
// first alter stored data or a directory entry underneath the container. The helpers share one
// temporary directory, which outlives the containers a test opens because the fixture is destroyed
// after the test body.
class RepairTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name = "r.edb") const { return (dir_ / name).string(); }
  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared
    // with a literal list.
    std::sort(names.begin(), names.end());
    return names;
  }
  // A container with files of awkward sizes, a nested and an empty
  // directory, and deleted entries.
  void fill(TSingleFileSystem& sfs) {
    ASSERT_TRUE(sfs.ForceDirectories("tables\\old"));
    ASSERT_TRUE(sfs.CreateDir("empty"));
    writeWhole(sfs, "tables\\exact.dat", pattern(3 * 4064, 1));
    // 10001 bytes fill two pages of 4064 and leave 1873 in a third, while the file above ends
    // exactly on a page boundary.
    writeWhole(sfs, "tables\\old\\odd.idx", pattern(10001, 2));
    writeWhole(sfs, "zero", "");
    for (int i = 0; i < 9; ++i) writeWhole(sfs, "tmp" + std::to_string(i), pattern(20000, 10 + i));
    // All nine are written before the first is deleted, so none reuses another's pages. At 20000
    // bytes each needs five pages, which leaves 45 data pages to reclaim.
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(sfs.DeleteFile("tmp" + std::to_string(i)));
  }
  void expectFilled(TSingleFileSystem& sfs) {
    EXPECT_EQ(listAll(sfs),
              (std::vector<std::string>{"\\empty\\", "\\tables\\", "\\tables\\exact.dat", "\\tables\\old\\",
                                        "\\tables\\old\\odd.idx", "\\zero"}));
    EXPECT_EQ(readWhole(sfs, "tables\\exact.dat"), pattern(3 * 4064, 1));
    EXPECT_EQ(readWhole(sfs, "tables\\old\\odd.idx"), pattern(10001, 2));
    EXPECT_EQ(readWhole(sfs, "zero"), "");
    EXPECT_EQ(CheckContainer(sfs), std::vector<std::string>{});
  }
  bidlark::test::TempDir dir_;
};

TEST_F(RepairTest, RebuildsCompactlyAndKeepsEverything) {
  TSingleFileSystem sfs(path(), fmCreate);
  fill(sfs);
  const std::int32_t stale = sfs.FileOpen("zero", fmOpenRead);
  const auto sizeBefore = fs::file_size(path());
  std::vector<double> progress;
  sfs.SetOnProgress([&](TSingleFileSystem&, bool&, double p) { progress.push_back(p); });
  // Starts non-empty so that the empty log below proves Repair clears it.
  std::string log = "old text";
  ASSERT_TRUE(sfs.Repair(log, false));
  EXPECT_EQ(log, "");
  EXPECT_LT(fs::file_size(path()), sizeBefore);
  EXPECT_EQ(folder(), std::vector<std::string>{"r.edb"});  // no backup, no new file left
  EXPECT_EQ(sfs.FileSize(stale), -1);                      // handles are gone
  // Matches the six names in expectFilled; the nine deleted tmp entries are not carried over.
  EXPECT_EQ(sfs.PageFile().Header().DirElementCount, 6);   // free slots dropped
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), 0);
  EXPECT_EQ(progress.back(), 100);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  expectFilled(sfs);
  writeWhole(sfs, "after", "still writable");
  EXPECT_EQ(readWhole(sfs, "after"), "still writable");
}

TEST_F(RepairTest, CancelAtTheFirstCallLeavesTheContainerAlone) {
  TSingleFileSystem sfs(path(), fmCreate);
  fill(sfs);
  // Flushed first so that the bytes read next are the settled state a cancelled run must leave
  // behind.
  sfs.FlushFileBuffers(0);
  const auto before = bidlark::test::readBytes(path());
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

TEST_F(RepairTest, EncryptedContainerKeepsItsPasswordAndKey) {
  std::string key;
  {
    TSingleFileSystem sfs(path(), fmCreate, "pw", "Q?", "A");
    fill(sfs);
    writeWhole(sfs, "own", "own password", "filepw");
    // A page that was never written is stored plain, also under a password.
    const std::int32_t h = sfs.FileOpen("grown", fmCreate);
    // 9000 bytes take three pages, and none of them is written before the file is closed.
    EXPECT_EQ(sfs.FileSetSize(h, 9000), 9000);
    sfs.FileClose(h);
    key = sfs.PageFile().PageKey();
    std::string log;
    // Stopping on errors makes this strict: a page that cannot be read would fail the whole repair
    // instead of turning into zeros.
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
  // The limit is 33048 bytes, so the 180000 bytes of tmp files alone need more than three parts.
  // It has to be set before the container is constructed.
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
  // rfind with position 0 matches only at the start, so each remaining file must be named after
  // the container.
  for (const auto& name : folder()) EXPECT_EQ(name.rfind("r.edb", 0), 0u) << name;
  EXPECT_TRUE(IsVADIFile(path()));
  TSingleFileSystem sfs(path(), fmOpenRead);
  expectFilled(sfs);
}

// Damages the stored bytes of data page `index` of a file.
void damageDataPage(TSingleFileSystem& sfs, const std::string& file, std::int32_t index) {
  // The file must exist and have a page at index, since neither is checked here.
  TDirectoryElement e = sfs.Directory().Entries().Item(sfs.Directory().FindByName(file));
  TIntegerArray* maps = nullptr;
  TIntegerArray* datas = nullptr;
  sfs.FileMaps().GetMaps(e, maps, datas);
  const std::int64_t offset = sfs.PageFile().PageNoToOffset((*datas)[index]) + 100;
  std::uint8_t b = 0;
  ASSERT_EQ(sfs.PageFile().File().ReadAt(offset, &b, 1), 1);
  // XOR with a nonzero mask is sure to change the byte, whatever it held.
  b ^= 0x55;
  ASSERT_EQ(sfs.PageFile().File().WriteAt(offset, &b, 1), 1);
}

TEST_F(RepairTest, UnreadablePageReadsAsZerosUnlessStoppingOnErrors) {
  TSingleFileSystem sfs(path(), fmCreate);
  // 12202 bytes span four pages, so index 1 is the second page, bytes 4064 to 8127.
  writeWhole(sfs, "f", pattern(3 * 4064 + 10));
  writeWhole(sfs, "g", "fine");
  damageDataPage(sfs, "f", 1);

  std::string log;
  EXPECT_FALSE(sfs.Repair(log, true));
  EXPECT_EQ(log, "File \"\\f\" deleted. \r\nCritical error occured. Original file restored.\r\n");
  EXPECT_EQ(folder(), std::vector<std::string>{"r.edb"});

  ASSERT_TRUE(sfs.Repair(log, false));
  EXPECT_EQ(log, "");
  std::string expected = pattern(3 * 4064 + 10);
  std::fill(expected.begin() + 4064, expected.begin() + 2 * 4064, '\0');
  EXPECT_EQ(readWhole(sfs, "f"), expected);
  EXPECT_EQ(readWhole(sfs, "g"), "fine");
}

TEST_F(RepairTest, FileWhoseMapCannotBeReadIsLeftOut) {
  TSingleFileSystem sfs(path(), fmCreate);
  writeWhole(sfs, "bad", pattern(5000));
  writeWhole(sfs, "good", "fine");
  TDirectoryElement e;
  // Entry 0 belongs to "bad", the first file written to the new container.
  sfs.Directory().ReadItem(0, e);
  e.Size = 1LL << 40;  // more than the container can hold
  sfs.Directory().WriteItem(0, e);
  // Without this, a map cached under the old size could be used and the false size go unnoticed.
  sfs.FileMaps().ClearCache();
  std::string log;
  ASSERT_TRUE(sfs.Repair(log, false));
  EXPECT_EQ(log, "File \"\\bad\" deleted. \r\n");
  EXPECT_FALSE(sfs.FileExists("bad"));
  EXPECT_EQ(readWhole(sfs, "good"), "fine");
}

TEST_F(RepairTest, BackupNameSkipsExistingFiles) {
  // Occupies a name the backup could take; Repair must choose another and leave this one-byte file
  // alone.
  bidlark::test::writeBytes(path("r.edb0"), {1});
  TSingleFileSystem sfs(path(), fmCreate);
  fill(sfs);
  std::string log;
  ASSERT_TRUE(sfs.Repair(log, false));
  EXPECT_EQ(folder(), (std::vector<std::string>{"r.edb", "r.edb0"}));
  EXPECT_EQ(bidlark::test::readBytes(path("r.edb0")), std::vector<std::uint8_t>{1});
}

}  // namespace
}  // namespace bidlark::container

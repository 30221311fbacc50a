// The container interface: handles, names, read-only containers, storage.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "ContainerTestSupport.h"
#include "container/DirManager.h"
#include "container/HugeFile.h"
#include "container/PageFileManager.h"
#include "container/SingleFileSystem.h"
#include "support/TestSupport.h"

namespace bidlark::container {
namespace {

namespace fs = std::filesystem;
using test::pattern;
using test::readWhole;
using test::writeWhole;

// Exercises the container's file interface: handles, positions, sizes, names, attributes,
// read-only and in-memory use, and containers split over several files. A typical test creates a
// container in a temporary directory, writes through the helpers or a handle, and reads the
// content back. Where persistence matters, an inner scope destroys the container first, so that
// the next open or raw byte comparison sees what reached the disk. A derived fixture lowers the
// process-wide part size to make small containers spread over parts, and puts it back afterwards.
class SingleFileSystemTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name = "c.edb") const { return (dir_ / name).string(); }
  bidlark::test::TempDir dir_;
};

TEST_F(SingleFileSystemTest, ContentSurvivesCloseAndReopen) {
  // 100000 bytes need 25 pages of 4064, so the reopened container has to follow a page map and not
  // just a single page.
  const std::string big = pattern(100000);
  {
    TSingleFileSystem sfs(path(), fmCreate);
    writeWhole(sfs, "big.dat", big);
    ASSERT_TRUE(sfs.ForceDirectories("sub"));
    writeWhole(sfs, "sub\\small.txt", "hello");
  }
  TSingleFileSystem sfs(path(), fmOpenReadWrite | fmShareDenyWrite);
  EXPECT_EQ(readWhole(sfs, "big.dat"), big);
  // Lookup ignores case and accepts forward slashes and a leading separator, so this names the
  // file stored as sub\small.txt.
  EXPECT_EQ(readWhole(sfs, "/SUB/small.txt"), "hello");
}

TEST_F(SingleFileSystemTest, WriteBeyondTheEndLeavesAZeroGap) {
  TSingleFileSystem sfs(path(), fmCreate);
  const std::int32_t h = sfs.FileOpen("gap", fmCreate);
  // Seeking past the end succeeds but changes no size; it is the write of ten bytes at 100 that
  // makes the file 110 bytes long.
  EXPECT_EQ(sfs.FileSeek(h, 100, 0), 100);
  EXPECT_EQ(sfs.FileWrite(h, "0123456789", 10), 10);
  EXPECT_EQ(sfs.FileSize(h), 110);
  sfs.FileClose(h);
  EXPECT_EQ(readWhole(sfs, "gap"), std::string(100, '\0') + "0123456789");
}

TEST_F(SingleFileSystemTest, ReadsStopAtTheEnd) {
  TSingleFileSystem sfs(path(), fmCreate);
  writeWhole(sfs, "f", "abcdef");
  const std::int32_t h = sfs.FileOpen("f", fmOpenRead);
  char buf[16] = {};
  sfs.FileSeek(h, 4, 0);
  // Six bytes minus position 4 leaves two, so a request for ten is cut short and the count
  // returned is what was really read.
  EXPECT_EQ(sfs.FileRead(h, buf, 10), 2);
  EXPECT_EQ(std::string(buf, 2), "ef");
  EXPECT_EQ(sfs.FileRead(h, buf, 10), 0);  // at the end
  sfs.FileSeek(h, 50, 0);
  EXPECT_EQ(sfs.FileRead(h, buf, 10), 0);  // beyond it
  // A negative position is no error for the seek itself; the read that follows simply returns
  // nothing.
  sfs.FileSeek(h, -10, 0);
  EXPECT_EQ(sfs.FileRead(h, buf, 10), 0);  // before the start
  // Origin 2 counts from the end, so 6 - 2 = 4. Origin 1 then adds to the current position and
  // gives 5.
  EXPECT_EQ(sfs.FileSeek(h, -2, 2), 4);
  EXPECT_EQ(sfs.FileSeek(h, 1, 1), 5);
  // An origin other than 0, 1 or 2 leaves the position alone and returns it, here still 5.
  EXPECT_EQ(sfs.FileSeek(h, 7, 9), 5);  // unknown origin
  sfs.FileClose(h);
}

TEST_F(SingleFileSystemTest, WritesCrossPagesAndOverwriteInPlace) {
  TSingleFileSystem sfs(path(), fmCreate);
  std::string expected = pattern(3 * 4064 + 17);
  writeWhole(sfs, "f", expected);
  const std::int32_t h = sfs.FileOpen("f", fmOpenReadWrite);
  const std::string patch = pattern(5000, 9);
  // The patch covers bytes 4000 to 8999: 64 bytes at the end of the first page, all 4064 of the
  // second and 872 in the third. Both a partial head and a partial tail must keep their
  // neighbouring bytes.
  sfs.FileSeek(h, 4000, 0);
  ASSERT_EQ(sfs.FileWrite(h, patch.data(), 5000), 5000);
  // Moving by zero from the current position is how the position is queried; 4000 + 5000 = 9000.
  EXPECT_EQ(sfs.FileSeek(h, 0, 1), 9000);
  expected.replace(4000, 5000, patch);
  sfs.FileClose(h);
  EXPECT_EQ(readWhole(sfs, "f"), expected);
}

TEST_F(SingleFileSystemTest, BytesCutOffDoNotComeBack) {
  // Runs once plain and once under a password, since the stale bytes must vanish in both storage
  // forms.
  for (const char* password : {"", "pw"}) {
    SCOPED_TRACE(password);
    TSingleFileSystem sfs(path(), fmCreate, password);
    writeWhole(sfs, "f", std::string(5000, 'A'));
    const std::int32_t h = sfs.FileOpen("f", fmOpenReadWrite);
    EXPECT_EQ(sfs.FileSetSize(h, 10), 10);
    // Growth has to expose zeros at 10 to 59, where the 'A' bytes were before the cut.
    EXPECT_EQ(sfs.FileSetSize(h, 60), 60);
    // The write at 80 leaves a second gap, 60 to 79. Together with the growth that makes 70 zeros
    // before the "B", 81 bytes in all.
    sfs.FileSeek(h, 80, 0);
    ASSERT_EQ(sfs.FileWrite(h, "B", 1), 1);
    sfs.FileClose(h);
    EXPECT_EQ(readWhole(sfs, "f"), std::string(10, 'A') + std::string(70, '\0') + "B");
  }
}

TEST_F(SingleFileSystemTest, TwoHandlesShareTheFile) {
  TSingleFileSystem sfs(path(), fmCreate);
  writeWhole(sfs, "f", "aaaaaaaa");
  const std::int32_t w = sfs.FileOpen("f", fmOpenReadWrite);
  const std::int32_t r = sfs.FileOpen("f", fmOpenRead);
  EXPECT_NE(w, r);
  // Each handle has its own position, but size and content belong to the file. Writing 3 bytes at
  // 2 reaches 5, and 10 more reach 15, which the reading handle must see without being reopened.
  sfs.FileSeek(w, 2, 0);
  ASSERT_EQ(sfs.FileWrite(w, "XYZ", 3), 3);
  ASSERT_EQ(sfs.FileWrite(w, "0123456789", 10), 10);
  char buf[16] = {};
  sfs.FileSeek(r, 0, 0);
  EXPECT_EQ(sfs.FileRead(r, buf, 16), 15);
  EXPECT_EQ(std::string(buf, 15), "aaXYZ0123456789");
  EXPECT_EQ(sfs.FileSize(r), 15);
  sfs.FileClose(w);
  sfs.FileClose(r);
}

TEST_F(SingleFileSystemTest, HandleNumbersCountUpAndUnknownHandlesAreHarmless) {
  TSingleFileSystem sfs(path(), fmCreate);
  writeWhole(sfs, "f", "x");  // handle 0
  EXPECT_EQ(sfs.FileOpen("f", fmOpenRead), 1);
  sfs.FileClose(1);
  EXPECT_EQ(sfs.FileOpen("f", fmOpenRead), 2);  // never reused
  char buf[4];
  // 1 has been closed, while -1 and 77 were never handed out.
  for (std::int32_t bad : {1, -1, 77}) {
    EXPECT_EQ(sfs.FileRead(bad, buf, 1), 0);
    EXPECT_EQ(sfs.FileWrite(bad, buf, 1), 0);
    EXPECT_EQ(sfs.FileSeek(bad, 5, 0), 0);
    // Resizing reports an unknown handle as -6, whereas a handle that may not write gets -1 in the
    // read-only tests.
    EXPECT_EQ(sfs.FileSetSize(bad, 5), -6);
    EXPECT_EQ(sfs.FileGetDate(bad), -1);
    EXPECT_EQ(sfs.FileSetDate(bad, 0), -1);
    sfs.FileClose(bad);
  }
  EXPECT_EQ(sfs.FileOpen("missing", fmOpenRead), -1);
  EXPECT_EQ(sfs.FileWrite(2, buf, 0), 0);
}

TEST_F(SingleFileSystemTest, CreatingOverAnOpenFile) {
  TSingleFileSystem sfs(path(), fmCreate);
  writeWhole(sfs, "f", "old content");
  const std::int32_t h = sfs.FileOpen("f", fmOpenRead);
  // FileCreate would replace the content, so it is refused while a handle is open. FileOpen with
  // fmCreate only creates when the name is absent, and therefore succeeds on the next line.
  EXPECT_EQ(sfs.FileCreate("f"), -16);
  const std::int32_t again = sfs.FileOpen("f", fmCreate);  // opens the existing file
  ASSERT_GE(again, 0);
  EXPECT_EQ(sfs.FileSize(again), 11);
  sfs.FileClose(again);
  EXPECT_FALSE(sfs.DeleteFile("f"));  // still open
  sfs.FileClose(h);
  EXPECT_GE(sfs.FileCreate("f"), 0);  // replaced
  EXPECT_EQ(readWhole(sfs, "f"), "");
  EXPECT_EQ(sfs.FileCreate(""), -1);
  EXPECT_EQ(sfs.FileCreate("\\"), -1);
  // A missing parent directory is not created on the way.
  EXPECT_EQ(sfs.FileCreate("nodir\\f"), -1);
}

TEST_F(SingleFileSystemTest, DeletedPagesAreReused) {
  TSingleFileSystem sfs(path(), fmCreate);
  writeWhole(sfs, "a", pattern(40000));
  const std::int32_t pages = sfs.PageFile().Header().TotalPageCount;
  ASSERT_TRUE(sfs.DeleteFile("a"));
  EXPECT_FALSE(sfs.FileExists("a"));
  writeWhole(sfs, "b", pattern(40000, 2));
  // Both files need ten data pages. An unchanged total shows that the second was built from the
  // pages the first gave back and that the container did not grow.
  EXPECT_EQ(sfs.PageFile().Header().TotalPageCount, pages);
  EXPECT_FALSE(sfs.DeleteFile("a"));
}

TEST_F(SingleFileSystemTest, AttributesAndDates) {
  TSingleFileSystem sfs(path(), fmCreate);
  writeWhole(sfs, "f", "x");
  EXPECT_EQ(sfs.FileGetAttr("f"), 0);
  EXPECT_EQ(sfs.FileSetAttr("f", faArchive | faHidden), 0);
  EXPECT_EQ(sfs.FileGetAttr("f"), faArchive | faHidden);
  EXPECT_EQ(sfs.FileSetAttr("missing", 1), -1);
  // A missing file and a file without attributes both give 0, so this call cannot be used to test
  // for existence.
  EXPECT_EQ(sfs.FileGetAttr("missing"), 0);
  EXPECT_EQ(sfs.FileAge("missing"), -1);

  const std::int32_t h = sfs.FileOpen("f", fmOpenReadWrite);
  // 2021-06-15 13:45:30 local time.
  const std::int32_t dos = (41 << 25) | (6 << 21) | (15 << 16) | (13 << 11) | (45 << 5) | 15;
  EXPECT_EQ(sfs.FileSetDate(h, dos), 0);
  EXPECT_EQ(sfs.FileGetDate(h), dos);
  EXPECT_EQ(sfs.FileAge("f"), dos);
  // The month field of a DOS date has room for 13, so the range has to be checked when the date is
  // converted.
  EXPECT_EQ(sfs.FileSetDate(h, (41 << 25) | (13 << 21) | (1 << 16)), -1);  // month 13
  sfs.FileClose(h);
  // Times are written on the two-second grid.
  EXPECT_EQ(SetCurrentTime() % 20000000, 0u);
}

TEST_F(SingleFileSystemTest, ReadOnlyHandleCannotWrite) {
  TSingleFileSystem sfs(path(), fmCreate);
  writeWhole(sfs, "f", "abc");
  const std::int32_t h = sfs.FileOpen("f", fmOpenRead | fmShareDenyNone);
  EXPECT_EQ(sfs.FileWrite(h, "zz", 2), 0);
  EXPECT_EQ(sfs.FileSetSize(h, 0), -1);
  sfs.FileClose(h);
  EXPECT_EQ(readWhole(sfs, "f"), "abc");
}

TEST_F(SingleFileSystemTest, ReadOnlyContainerWritesNothing) {
  {
    TSingleFileSystem sfs(path(), fmCreate);
    writeWhole(sfs, "f", "abc");
    ASSERT_TRUE(sfs.CreateDir("d"));
  }
  const auto before = bidlark::test::readBytes(path());
  {
    TSingleFileSystem sfs(path(), fmOpenRead | fmShareDenyNone);
    EXPECT_TRUE(sfs.ReadOnly());
    EXPECT_FALSE(sfs.Exclusive());
    EXPECT_EQ(readWhole(sfs, "f"), "abc");
    // Asking for write access still yields a handle; the refusal comes with each changing call.
    const std::int32_t h = sfs.FileOpen("f", fmOpenReadWrite);
    ASSERT_GE(h, 0);
    EXPECT_EQ(sfs.FileWrite(h, "zz", 2), 0);
    EXPECT_EQ(sfs.FileSetSize(h, 0), -1);
    // Even setting the date it already has is refused.
    EXPECT_EQ(sfs.FileSetDate(h, sfs.FileGetDate(h)), -1);
    sfs.FileClose(h);
    EXPECT_EQ(sfs.FileCreate("g"), -1);
    EXPECT_EQ(sfs.FileOpen("g", fmCreate), -1);
    EXPECT_FALSE(sfs.DeleteFile("f"));
    EXPECT_FALSE(sfs.RenameFile("f", "h"));
    EXPECT_FALSE(sfs.CreateDir("e"));
    EXPECT_FALSE(sfs.RemoveDir("d"));
    EXPECT_EQ(sfs.FileSetAttr("f", 1), -1);
    std::string log;
    EXPECT_FALSE(sfs.Repair(log, false));
    EXPECT_FALSE(sfs.ChangeEncryption("pw", "", ""));
    sfs.FlushFileBuffers(0);
  }
  // Comparing raw bytes also catches silent updates, such as an access time stored by the opens
  // above.
  EXPECT_EQ(bidlark::test::readBytes(path()), before);
}

TEST_F(SingleFileSystemTest, WritableOpenUpdatesLastAccessTime) {
  {
    TSingleFileSystem sfs(path(), fmCreate);
    writeWhole(sfs, "f", "abc");
    TDirectoryElement e;
    sfs.Directory().ReadItem(0, e);
    // Zeroed so that a nonzero value later can only come from the open below.
    e.LastAccessTime = 0;
    sfs.Directory().WriteItem(0, e);
  }
  TSingleFileSystem sfs(path(), fmOpenReadWrite);
  sfs.FileClose(sfs.FileOpen("f", fmOpenRead));
  EXPECT_NE(sfs.Directory().Entries().Item(0).LastAccessTime, 0u);
}

TEST_F(SingleFileSystemTest, ExclusiveContainerRefusesASecondOpen) {
  TSingleFileSystem first(path(), fmCreate);
  // The refusal is reported with the corrupted-header text, not as a sharing error.
  EXPECT_EQ(test::messageOf([&] { TSingleFileSystem second(path(), fmOpenRead | fmShareDenyNone); }),
            "File c.edb has corrupted header.");
}

TEST_F(SingleFileSystemTest, InMemoryContainerAndSaving) {
  const std::string content = pattern(9000);
  TSingleFileSystem sfs(path("mem.edb"), fmCreate, true, "", "", "", vadiNone, 4, 16);
  writeWhole(sfs, "f", content);
  EXPECT_FALSE(fs::exists(path("mem.edb")));
  EXPECT_TRUE(sfs.InMemory());
  std::string log;
  EXPECT_FALSE(sfs.Repair(log, false));  // not rebuilt in memory

  sfs.SaveToFile(path("saved.edb"));
  {
    TSingleFileSystem saved(path("saved.edb"), fmOpenRead | fmShareDenyNone);
    EXPECT_EQ(readWhole(saved, "f"), content);
  }
  std::ostringstream image;
  sfs.SaveToStream(image);
  const auto saved = bidlark::test::readBytes(path("saved.edb"));
  // Both ways of saving must yield the same image, byte for byte.
  EXPECT_EQ(image.str(), std::string(saved.begin(), saved.end()));

  sfs.SetInMemory(false);  // now the parts are on disk
  EXPECT_TRUE(fs::exists(path("mem.edb")));
  writeWhole(sfs, "g", "on disk");
  sfs.FlushFileBuffers(0);
  EXPECT_FALSE(sfs.InMemory());
}

TEST_F(SingleFileSystemTest, InMemoryOpenOfAnExistingFileLoadsIt) {
  {
    TSingleFileSystem sfs(path(), fmCreate);
    writeWhole(sfs, "f", "disk content");
  }
  const auto before = bidlark::test::readBytes(path());
  {
    TSingleFileSystem sfs(path(), fmCreate, true, "", "", "", vadiNone, 4, 16);
    // Despite fmCreate, an existing file is loaded into memory and not replaced by an empty
    // container.
    EXPECT_EQ(readWhole(sfs, "f"), "disk content");
    writeWhole(sfs, "f", "changed in memory");
  }
  EXPECT_EQ(bidlark::test::readBytes(path()), before);
}

TEST_F(SingleFileSystemTest, SavingOverTheOpenContainerIsRefused) {
  TSingleFileSystem sfs(path(), fmCreate);
  writeWhole(sfs, "f", "abc");
  EXPECT_EQ(test::messageOf([&] { sfs.SaveToFile(path()); }), "Cannot create file \"" + path() + "\"");
  EXPECT_EQ(readWhole(sfs, "f"), "abc");
}

// Small parts make multi-part containers cheap.
class SmallParts : public SingleFileSystemTest {
 protected:
  // Allows 41240 bytes per part. The setting is static and taken up by containers made later, so
  // it is in place before the test body runs.
  SmallParts() { TSFSHugeFile::TEST_SetDefaultMaxPartSize(280 + 10 * 4096); }
  // Restored in the destructor so that a test left early by a failed ASSERT does not pass the
  // small limit on to other tests.
  ~SmallParts() override { TSFSHugeFile::TEST_SetDefaultMaxPartSize(-1); }
};

TEST_F(SmallParts, ContainerSpreadsOverPartsAndSavesAsOne) {
  const std::string content = pattern(100000);
  {
    TSingleFileSystem sfs(path(), fmCreate);
    writeWhole(sfs, "f", content);
    // 25 data pages take more than 102400 bytes, which two parts of 41240 cannot hold.
    EXPECT_GT(sfs.PageFile().File().PartCount(), 2);
    // Saving ignores the part limit still in force and writes a single file.
    sfs.SaveToFile(path("one.edb"));
  }
  EXPECT_TRUE(fs::exists(path("c.edb1")));
  EXPECT_TRUE(IsVADIFile(path()));
  {
    TSingleFileSystem sfs(path(), fmOpenReadWrite);
    EXPECT_EQ(readWhole(sfs, "f"), content);
  }
  TSFSHugeFile::TEST_SetDefaultMaxPartSize(-1);
  {
    TSingleFileSystem one(path("one.edb"), fmOpenRead | fmShareDenyNone);
    EXPECT_EQ(one.PageFile().File().PartCount(), 1);
    EXPECT_EQ(readWhole(one, "f"), content);
  }
  // With the third part gone the first is no longer accepted, so the test for a container looks at
  // its parts too.
  fs::remove(path("c.edb2"));
  EXPECT_FALSE(IsVADIFile(path()));
}

TEST_F(SmallParts, CopyRenameDeleteByName) {
  {
    TSingleFileSystem sfs(path(), fmCreate);
    writeWhole(sfs, "f", pattern(100000));
  }
  ASSERT_TRUE(CopyVADI(path(), path("copy.edb")));
  // The new name is given without a folder, and the renamed container stays beside the old one.
  ASSERT_TRUE(RenameVADI(path("copy.edb"), "moved.edb"));
  EXPECT_FALSE(fs::exists(path("copy.edb")));
  EXPECT_FALSE(fs::exists(path("copy.edb1")));
  {
    TSingleFileSystem moved(path("moved.edb"), fmOpenRead | fmShareDenyNone);
    EXPECT_EQ(readWhole(moved, "f"), pattern(100000));
  }
  ASSERT_TRUE(DeleteVADI(path("moved.edb")));
  // No part may be left behind, whatever its number.
  for (const auto& e : fs::directory_iterator(dir_.path()))
    EXPECT_EQ(e.path().filename().string().rfind("moved", 0), std::string::npos) << e.path();
  EXPECT_FALSE(DeleteVADI(path("moved.edb")));
}

}  // namespace
}  // namespace bidlark::container

// The rules only disk files and the file systems on disk have.

#include "files/DiskFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "FilesTestSupport.h"
#include "container/OsFile.h"
#include "files/DiskPlainFileSystem.h"
#include "support/TestSupport.h"

namespace bidlark::files::test {
namespace {

using bidlark::test::TempDir;
using testing::ElementsAre;
using testing::StrEq;
using testing::ThrowsMessage;

// Exercises disk files and temporary files through their file systems, and checks the results by
// looking at the folder directly. TDiskPlainFileSystem opens files by name, keeps a list of those
// open and respects what other holders of a file allow. Other holders are played by a
// container::OsFile, a second file system on the same folder or a child process. TemporaryFileTest
// runs the same operations on TTemporaryPlainFileSystem, whose files live inside the file system
// object, so that closing, renaming and deleting follow different rules.
class DiskFileTest : public testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Writes without going through the file system under test, so that a fault there cannot hide in
  // the setup.
  void makeFile(const std::string& name, const std::string& content) {
    bidlark::test::writeBytes(dir_ / name, std::vector<std::uint8_t>(content.begin(), content.end()));
  }
  // Reads by a separate route for the same reason, and sees only what has reached the file.
  std::string onDisk(const std::string& name) const {
    const auto bytes = bidlark::test::readBytes(dir_ / name);
    return std::string(bytes.begin(), bytes.end());
  }

  // Declared before fs_, which takes its path, and therefore destroyed after it: files are closed
  // before the folder goes away.
  TempDir dir_;
  TDiskPlainFileSystem fs_{dir_.path().string()};
};

TEST_F(DiskFileTest, FolderGetsATrailingSlash) {
  EXPECT_EQ(TDiskPlainFileSystem("/data/db").Folder(), "/data/db/");
  EXPECT_EQ(TDiskPlainFileSystem("/data/db/").Folder(), "/data/db/");
  // An empty folder stays empty. A slash would turn names relative to the current folder into
  // names under the root.
  EXPECT_EQ(TDiskPlainFileSystem("").Folder(), "");
  EXPECT_EQ(TDiskPlainFileSystem("/data/db").Name(), "/data/db");
}

TEST_F(DiskFileTest, NewTableFilesAreTheOwnersAloneWhateverTheUmask) {
  const mode_t saved = ::umask(022);
  TAbstractFile* f = fs_.OpenFile("Sales.dat", true, false, false);
  fs_.CloseFile(f);
  ::umask(saved);
  EXPECT_EQ(std::filesystem::status(path("Sales.dat")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(DiskFileTest, WritesReachTheDiskFile) {
  TAbstractFile* f = fs_.OpenFile("Sales.dat", true, false, false);
  writeText(*f, "record one");
  // Position 7 is the "o" of "one", so the second write replaces the last word and leaves the
  // length alone.
  f->SetPosition(7);
  writeText(*f, "ONE");
  // Flushed before looking, because onDisk reads the file through another handle while this one is
  // still open.
  f->FlushBuffers();
  EXPECT_EQ(onDisk("Sales.dat"), "record ONE");
  EXPECT_EQ(static_cast<TDiskFile*>(f)->Folder(), dir_.path().string() + "/");
  fs_.CloseFile(f);
  EXPECT_EQ(onDisk("Sales.dat"), "record ONE");
}

TEST_F(DiskFileTest, CreateReplacesAnExistingFile) {
  makeFile("Sales.dat", "old content");
  TAbstractFile* f = fs_.OpenFile("Sales.dat", true, false, false);
  EXPECT_EQ(f->GetSize(), 0);
}

TEST_F(DiskFileTest, OpenFailures) {
  EXPECT_THAT([&] { fs_.OpenFile("missing.dat", false, false, false); },
              ThrowsMessage<Exception>(StrEq("Cannot open file \"" + path("missing.dat") + "\"")));
  EXPECT_THAT([&] { fs_.OpenFile("missing.dat", false, false, true); },
              ThrowsMessage<Exception>(StrEq("Cannot open file \"" + path("missing.dat") + "\"")));
  EXPECT_THAT([&] { fs_.OpenFile("no-folder/Sales.dat", true, false, false); },
              ThrowsMessage<Exception>(StrEq("Cannot create file \"" + path("no-folder/Sales.dat") + "\"")));
  EXPECT_TRUE(fs_.GetOpenFile("missing.dat") == nullptr) << "a failed open leaves nothing in the list";

  // A file that cannot be opened even read-only keeps ReadOnly false.
  makeFile("held.dat", "x");
  container::OsFile other;
  ASSERT_EQ(other.open(path("held.dat"),
                       {.access = container::OsAccess::Read, .share = container::OsShare::Exclusive}),
            0);
  TDiskFile file(&fs_, "held.dat", false, false);
  EXPECT_THAT([&] { file.Open(false); },
              ThrowsMessage<Exception>(StrEq("Cannot open file \"" + path("held.dat") + "\"")));
  EXPECT_FALSE(file.ReadOnly());
  EXPECT_EQ(file.Handle(), -1);
}

TEST_F(DiskFileTest, AlreadyOpenNamesTheFullPath) {
  fs_.OpenFile("Sales.dat", true, false, false);
  // Names are matched without regard to case, and the message shows the spelling of the second
  // request. Asking for read-only access makes no difference.
  EXPECT_THAT([&] { fs_.OpenFile("SALES.DAT", false, false, true); },
              ThrowsMessage<Exception>(StrEq("TDiskPlainFileSystem.OpenFile - File \"" + path("SALES.DAT") +
                                             "\" is already open.")));
}

// A file another program holds denying writes opens read-only, and the file
// says so; writes through it are refused.
TEST_F(DiskFileTest, FallsBackToReadOnlyWhenWritingIsDenied) {
  makeFile("Sales.dat", "shared");
  container::OsFile other;
  ASSERT_EQ(other.open(path("Sales.dat"),
                       {.access = container::OsAccess::Read, .share = container::OsShare::DenyWrite}),
            0);
  TAbstractFile* f = fs_.OpenFile("Sales.dat", false, false, false);
  EXPECT_TRUE(f->ReadOnly());
  EXPECT_EQ(readAll(*f), "shared");
  EXPECT_EQ(f->Write("x", 1), -1);
  EXPECT_THAT([&] { f->SetSize(0); }, ThrowsMessage<EOSError>(StrEq(std::strerror(EBADF))));
  EXPECT_EQ(onDisk("Sales.dat"), "shared");
}

// The same for a write-protected file, checked as an ordinary user (as root
// the permission would not bind).
TEST_F(DiskFileTest, FallsBackToReadOnlyOnAWriteProtectedFile) {
  makeFile("Sales.dat", "protected");
  std::filesystem::permissions(dir_ / "Sales.dat", std::filesystem::perms::owner_read |
                                                       std::filesystem::perms::group_read |
                                                       std::filesystem::perms::others_read);
  const std::string folder = dir_.path().string();
  // A failed assertion in the child would not reach the parent's test result. The exit code
  // carries it instead: 1, 2 or 3 names the step that failed and 0 means all passed.
  const int code = runInChild(
      [&] {
        // The child makes its own file system from the folder name and does not use the parent's.
        TDiskPlainFileSystem fs(folder);
        TAbstractFile* f = fs.OpenFile("Sales.dat", false, false, false);
        if (!f->ReadOnly()) return 1;
        if (readAll(*f) != "protected") return 2;
        if (f->Write("x", 1) != -1) return 3;
        return 0;
      },
      /*unprivileged=*/true);
  EXPECT_EQ(code, 0);
}

TEST_F(DiskFileTest, ExclusiveRefusesEveryOtherOpen) {
  // Each file system has its own list of open files, so the second one does not know of the first
  // one's file. The refusal has to come from the lock on the disk file.
  TDiskPlainFileSystem second(dir_.path().string());  // another user of the folder
  TAbstractFile* f = fs_.OpenFile("Sales.dat", true, /*exclusive=*/true, false);
  EXPECT_THROW(second.OpenFile("Sales.dat", false, false, false), Exception);
  EXPECT_THROW(second.OpenFile("Sales.dat", false, false, true), Exception);
  fs_.CloseFile(f);
  TAbstractFile* shared = second.OpenFile("Sales.dat", false, false, false);
  EXPECT_FALSE(shared->ReadOnly());
  TAbstractFile* alsoShared = fs_.OpenFile("Sales.dat", false, false, false);
  EXPECT_FALSE(alsoShared->ReadOnly()) << "two shared opens both write";
  // Exclusive use needs every other opening to be gone, and second still has the file open.
  EXPECT_THROW(alsoShared->SetExclusive(true), Exception) << "the reopen meets the other open";
}

TEST_F(DiskFileTest, ChangingTheFlagsReopensAtTheSamePosition) {
  TAbstractFile* f = fs_.OpenFile("Sales.dat", true, false, false);
  writeText(*f, "0123456789");
  f->SetPosition(6);
  // Changing a flag on a disk file means closing and opening it again, so the position must be
  // carried over by hand.
  f->SetReadOnly(true);
  EXPECT_TRUE(f->ReadOnly());
  EXPECT_EQ(f->GetPosition(), 6);
  EXPECT_EQ(f->Write("x", 1), -1);
  // Writing has to come back as well, or the file would stay in the state of its last reopen.
  f->SetReadOnly(false);
  EXPECT_EQ(f->GetPosition(), 6);
  writeText(*f, "X");

  f->SetExclusive(true);
  // The one-character write moved the position from 6 to 7, and the next reopen has to keep that.
  EXPECT_EQ(f->GetPosition(), 7);
  container::OsFile other;
  EXPECT_EQ(other.open(path("Sales.dat"), {}), container::kOsSharingViolation);
  f->SetExclusive(false);
  // The same object can be tried again after the refused open, and it succeeds once the file is
  // shared.
  EXPECT_EQ(other.open(path("Sales.dat"), {}), 0);
  f->FlushBuffers();
  EXPECT_EQ(onDisk("Sales.dat"), "012345X789");
}

TEST_F(DiskFileTest, DeleteAndRenameOnDisk) {
  makeFile("a.dat", "a");
  makeFile("b.dat", "b");
  EXPECT_TRUE(fs_.FileExists("a.dat"));
  // A plain POSIX rename would silently replace b.dat, so the target has to be looked at first.
  EXPECT_FALSE(fs_.RenameFile("a.dat", "b.dat")) << "an existing file is not replaced";
  EXPECT_TRUE(fs_.RenameFile("a.dat", "c.dat"));
  EXPECT_FALSE(fs_.FileExists("a.dat"));
  EXPECT_EQ(onDisk("c.dat"), "a");

  // An open file is neither deleted nor renamed, also by another program.
  TAbstractFile* f = fs_.OpenFile("c.dat", false, false, false);
  EXPECT_FALSE(fs_.DeleteFile("c.dat"));
  EXPECT_FALSE(fs_.RenameFile("c.dat", "d.dat"));
  fs_.CloseFile(f);
  ChildHolder child([&] {
    // Being static, the object is not destroyed when the lambda returns, and the child goes on
    // holding the file until it is released.
    static container::OsFile held;  // lives as long as the child
    return held.open(path("c.dat"), {});
  });
  // Waits for the child's answer before trying the delete; otherwise the file might not be held
  // yet.
  ASSERT_EQ(child.result(), 0);
  EXPECT_FALSE(fs_.DeleteFile("c.dat"));
  child.release();
  EXPECT_TRUE(fs_.DeleteFile("c.dat"));
  // Deleting a file that is already gone reports false and does not throw.
  EXPECT_FALSE(fs_.DeleteFile("c.dat"));
  EXPECT_FALSE(fs_.FileExists("c.dat"));
}

TEST_F(DiskFileTest, ListsFilesByExtension) {
  for (const char* name : {"Sales.dat", "Sales.idx", "Items.DAT", "notes.txt", "old.dat.bak"})
    makeFile(name, "");
  std::filesystem::create_directory(dir_ / "folder.dat");
  std::vector<std::string> list{"stale"};
  fs_.GetFilesListByExt(".dat", list);
  EXPECT_THAT(list, ElementsAre("Items", "Sales"));
  fs_.GetFilesListByExt(".idx", list);
  EXPECT_THAT(list, ElementsAre("Sales"));
  TDiskPlainFileSystem("/no/such/folder").GetFilesListByExt(".dat", list);
  EXPECT_TRUE(list.empty());
}

// Temporary files: they never show on the disk, are gone once deleted, and
// CloseFile keeps them.
class TemporaryFileTest : public DiskFileTest {
 protected:
  // Works on the same folder as the disk file system, so anything it left there would be seen.
  TTemporaryPlainFileSystem temp_{dir_.path().string()};
};

TEST_F(TemporaryFileTest, FilesLiveWhileOpenAndNeverOnDisk) {
  TAbstractFile* f = temp_.OpenFile("Sales.dat", true, false, false);
  EXPECT_TRUE(f->Temporary());
  writeText(*f, "scratch");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Sales.dat"));
  EXPECT_TRUE(temp_.FileExists("Sales.dat"));
  std::vector<std::string> list;
  temp_.GetFilesListByExt(".dat", list);
  EXPECT_THAT(list, ElementsAre("Sales"));

  temp_.CloseFile(f);  // keeps it
  TAbstractFile* again = temp_.OpenFile("SALES.dat", false, false, false);
  // The same object comes back, found without regard to case, because the closed file is still in
  // the file system's list. Its position starts again at 0.
  EXPECT_EQ(again, f);
  EXPECT_EQ(again->GetPosition(), 0);
  EXPECT_EQ(readAll(*again), "scratch");
  // The file is still open here. A disk file system would refuse with "already open", but this one
  // hands out the same file again.
  EXPECT_EQ(temp_.OpenFile("Sales.dat", true, false, false), f);
  EXPECT_EQ(f->GetSize(), 0) << "create empties the open file";
}

TEST_F(TemporaryFileTest, DeleteAndRename) {
  writeText(*temp_.OpenFile("a.dat", true, false, false), "content");
  temp_.OpenFile("b.dat", true, false, false);
  EXPECT_FALSE(temp_.RenameFile("a.dat", "b.dat")) << "the new name is taken";
  EXPECT_TRUE(temp_.RenameFile("a.dat", "c.dat"));
  EXPECT_FALSE(temp_.FileExists("a.dat"));
  EXPECT_EQ(readAll(*temp_.OpenFile("c.dat", false, false, false)), "content")
      << "a rename keeps the content";

  EXPECT_TRUE(temp_.DeleteFile("c.dat"));
  EXPECT_FALSE(temp_.FileExists("c.dat"));
  EXPECT_FALSE(temp_.DeleteFile("c.dat"));
  EXPECT_THROW(temp_.OpenFile("c.dat", false, false, false), Exception);
}

// A temporary file has no name to reopen by: changing its flags keeps the
// one open and its content, and read-only refuses writes.
TEST_F(TemporaryFileTest, ChangingTheFlagsKeepsTheContent) {
  TAbstractFile* f = temp_.OpenFile("Sales.dat", true, false, false);
  writeText(*f, "0123456789");
  f->SetPosition(4);
  f->SetReadOnly(true);
  f->SetExclusive(true);
  EXPECT_TRUE(f->ReadOnly());
  EXPECT_TRUE(f->Exclusive());
  EXPECT_EQ(f->GetPosition(), 4);
  EXPECT_EQ(f->Write("x", 1), -1);
  f->SetReadOnly(false);
  // The write lands at position 4, which two flag changes and a refused write have left alone.
  // Only the "4" is replaced.
  writeText(*f, "X");
  EXPECT_EQ(readAll(*f), "0123X56789");
}

TEST_F(TemporaryFileTest, DestroyingTheFileSystemLeavesNothing) {
  {
    TTemporaryPlainFileSystem temp(dir_.path().string());
    // Neither file is closed or deleted, so cleaning up is left entirely to the destructor at the
    // end of the block.
    writeText(*temp.OpenFile("a.dat", true, false, false), "x");
    writeText(*temp.OpenFile("b.idx", true, false, false), "y");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

}  // namespace
}  // namespace bidlark::files::test

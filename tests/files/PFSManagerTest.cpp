// The registry of plain file systems: who gets which file system, and the
// operations on whole containers.

#include "files/PFSManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "FilesTestSupport.h"
#include "container/OsFile.h"
#include "files/DiskPlainFileSystem.h"
#include "files/SFSPlainFileSystem.h"
#include "support/TestSupport.h"

namespace bidlark::files::test {
namespace {

using bidlark::test::TempDir;
using testing::StrEq;
using testing::ThrowsMessage;

// Tests the registry that hands out one file system per name and store mode, and its create, copy,
// rename and delete calls for whole containers. The fixture joins a temporary folder with its own
// TPFSManager, and makeDatabase prepares a closed container that later steps must open from disk.
// The readOnly flag runs through the tests as both request and answer. The cases with a second
// program or an ordinary user run part of the work in a child process.
class PFSManagerTest : public testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  TAbstractPlainFileSystem* get(const std::string& name, TaaFileStoreMode mode, bool& readOnly,
                                const std::string& password = "", bool inMemory = false) {
    // readOnly is passed by reference: it goes in as the wish and comes back as the way the file
    // system is really open. A test that wants write access has to set it to false again before
    // the next call.
    return manager_.GetPFSHandle(name, password, mode, readOnly, inMemory);
  }
  TSFSPlainFileSystem* getContainer(const std::string& name, bool& readOnly, const std::string& password = "") {
    // dynamic_cast of a null pointer gives null, so a refused open and a file system of another
    // type both arrive as null.
    return dynamic_cast<TSFSPlainFileSystem*>(get(name, fsmVADI, readOnly, password));
  }
  // A container on disk holding Sales.dat, closed again.
  void makeDatabase(const std::string& name, const std::string& content, const std::string& password = "") {
    // A failing ASSERT returns only from this helper, not from the test that called it, so that
    // test goes on.
    ASSERT_TRUE(manager_.CreatePhysVADI(name, password, false));
    bool readOnly = false;
    TSFSPlainFileSystem* fs = getContainer(name, readOnly, password);
    ASSERT_NE(fs, nullptr);
    TAbstractFile* f = fs->OpenFile("Sales.dat", true, false, false);
    writeText(*f, content);
    fs->CloseFile(f);
    // Takes the container out of the registry. Otherwise the next lookup would return this open
    // object, whatever password or flag it asked with.
    manager_.ClosePhysVADI(name);
  }

  // Declared before manager_ and so destroyed after it: containers still registered go away while
  // their folder exists.
  TempDir dir_;
  TPFSManager manager_;
};

TEST_F(PFSManagerTest, OneFileSystemPerNameAndMode) {
  bool readOnly = false;
  const std::string folder = path("Folder");
  TAbstractPlainFileSystem* disk = get(folder, fsmDisk, readOnly);
  ASSERT_NE(disk, nullptr);
  EXPECT_NE(dynamic_cast<TDiskPlainFileSystem*>(disk), nullptr);
  EXPECT_EQ(get(path("FOLDER"), fsmDisk, readOnly), disk) << "the name ignores case";
  TAbstractPlainFileSystem* temporary = get(folder, fsmTemporary, readOnly);
  EXPECT_NE(temporary, disk) << "another mode is another file system";
  EXPECT_EQ(temporary->StoreMode(), fsmTemporary);
  TAbstractPlainFileSystem* memory = get(folder, fsmInMemory, readOnly);
  EXPECT_EQ(memory->StoreMode(), fsmInMemory);
  // One entry each for disk, temporary and in-memory under the same name. The lookup in capitals
  // added none.
  EXPECT_EQ(manager_.FileSystems().size(), 3U);
  EXPECT_EQ(manager_.FindPFS(path("folder"), fsmTemporary), temporary);
  EXPECT_EQ(manager_.FindPFS(folder, fsmVADI), nullptr);

  makeDatabase(path("Database1.edb"), "x");
  TAbstractPlainFileSystem* container = get(path("Database1.edb"), fsmVADI, readOnly);
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(get(path("DATABASE1.EDB"), fsmVADI, readOnly), container) << "found before the disk is asked";
}

TEST_F(PFSManagerTest, WhatCannotBeMadeIsNullAndNotRegistered) {
  bool readOnly = false;
  // A mode for which the manager makes no file system gives null rather than an exception.
  for (const auto mode : {fsmDefault, static_cast<TaaFileStoreMode>(5), static_cast<TaaFileStoreMode>(200)})
    EXPECT_EQ(get(path("x"), mode, readOnly), nullptr) << int{mode};
  EXPECT_EQ(get(path("missing.edb"), fsmVADI, readOnly), nullptr) << "a container is never created here";
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing.edb"));

  // This file exists but is no container, so the open gets past the missing-file case and still
  // has to end in null.
  bidlark::test::writeBytes(dir_ / "garbage.edb", std::vector<std::uint8_t>(5000, 0xA5));
  EXPECT_EQ(get(path("garbage.edb"), fsmVADI, readOnly), nullptr);
  EXPECT_TRUE(manager_.FileSystems().empty());
}

TEST_F(PFSManagerTest, WrongPasswordGivesNull) {
  makeDatabase(path("Secret.edb"), "hidden", "right");
  bool readOnly = false;
  EXPECT_EQ(getContainer(path("Secret.edb"), readOnly, "wrong"), nullptr);
  // A leftover entry from the failed try would be found by name on the next call, before the right
  // password was tried.
  EXPECT_TRUE(manager_.FileSystems().empty());
  TSFSPlainFileSystem* fs = getContainer(path("Secret.edb"), readOnly, "right");
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(readAll(*fs->OpenFile("Sales.dat", false, false, false)), "hidden");
}

TEST_F(PFSManagerTest, CreatePhysVADI) {
  EXPECT_TRUE(manager_.CreatePhysVADI(path("New.edb"), "", false));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "New.edb"));
  EXPECT_TRUE(manager_.FileSystems().empty()) << "a container on disk is closed at once";
  // A missing parent folder is reported by the return value and leaves no entry.
  EXPECT_FALSE(manager_.CreatePhysVADI(path("no/folder/New.edb"), "", false));
  EXPECT_TRUE(manager_.FileSystems().empty());

  bool readOnly = true;
  TSFSPlainFileSystem* fs = getContainer(path("New.edb"), readOnly);
  ASSERT_NE(fs, nullptr);
  EXPECT_TRUE(readOnly) << "asked read-only, given read-only";
  readOnly = false;
  // The request is for writing, but the registered container is already open read-only and is
  // returned as it is, with the flag changed to true. Getting write access takes a ClosePhysVADI
  // first.
  EXPECT_EQ(getContainer(path("New.edb"), readOnly), fs);
  EXPECT_TRUE(readOnly) << "a found container tells how it is open";

  manager_.ClosePhysVADI(path("new.EDB"));
  EXPECT_TRUE(manager_.FileSystems().empty());
  manager_.ClosePhysVADI(path("new.EDB"));  // nothing to close
}

TEST_F(PFSManagerTest, RenameCopyDeleteOnDisk) {
  makeDatabase(path("a.edb"), "content");
  bool readOnly = false;
  // Leaves the container open and registered on purpose, so that the copy has to deal with an open
  // source.
  ASSERT_NE(getContainer(path("a.edb"), readOnly), nullptr);

  EXPECT_TRUE(manager_.CopyPhysVADI(path("a.edb"), false, path("copy.edb")));
  EXPECT_TRUE(manager_.FileSystems().empty()) << "the container is closed first";
  EXPECT_TRUE(manager_.RenamePhysVADI(path("a.edb"), false, path("b.edb")));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a.edb"));
  for (const char* name : {"b.edb", "copy.edb"}) {
    SCOPED_TRACE(name);
    TSFSPlainFileSystem* fs = getContainer(path(name), readOnly);
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(readAll(*fs->OpenFile("Sales.dat", false, false, false)), "content");
  }
  // The loop above left both containers registered. Deleting b.edb also drops its entry, which
  // leaves only copy.edb and the count of 1.
  EXPECT_TRUE(manager_.DeletePhysVADI(path("b.edb"), false));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "b.edb"));
  EXPECT_EQ(manager_.FileSystems().size(), 1U);
}

TEST_F(PFSManagerTest, InMemoryDatabase) {
  const std::string name = path("Memory.edb");
  ASSERT_TRUE(manager_.CreatePhysVADI(name, "", true));
  ASSERT_EQ(manager_.FileSystems().size(), 1U) << "an in-memory container stays registered";
  bool readOnly = false;
  // An in-memory container is asked for with the ordinary container mode plus the inMemory flag.
  // It has no file to be opened from, so the entry left by CreatePhysVADI is the only way to reach
  // it.
  auto* fs = dynamic_cast<TSFSPlainFileSystem*>(get(name, fsmVADI, readOnly, "", true));
  ASSERT_NE(fs, nullptr);
  EXPECT_TRUE(fs->InMemory());
  writeText(*fs->OpenFile("Sales.dat", true, false, false), "in memory");

  // Renaming raises here, whereas the on-disk rename reports failure by returning false.
  EXPECT_THAT([&] { manager_.RenamePhysVADI(name, true, path("other.edb")); },
              ThrowsMessage<Exception>(StrEq("TPFSManager.RenamePhysVADI - Cannot rename in-memory database.")));
  // Copying an in-memory container writes it out as a file on disk, and this is how its content
  // can outlive the registry entry.
  EXPECT_TRUE(manager_.CopyPhysVADI(name, true, path("saved.edb")));
  EXPECT_FALSE(manager_.CopyPhysVADI(path("unknown.edb"), true, path("x.edb"))) << "nothing registered";
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x.edb"));

  EXPECT_TRUE(manager_.DeletePhysVADI(name, true));
  EXPECT_TRUE(manager_.FileSystems().empty());

  // The in-memory original is already deleted, so the text read below can only come from the saved
  // file.
  TSFSPlainFileSystem* saved = getContainer(path("saved.edb"), readOnly);
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(readAll(*saved->OpenFile("Sales.dat", false, false, false)), "in memory");
}

// Two programs on one container: while another program holds it open for
// writing, this one gets it read-only, its writes are refused and it cannot
// delete the container.
TEST_F(PFSManagerTest, SecondProgramGetsTheContainerReadOnly) {
  const std::string name = path("Database1.edb");
  makeDatabase(name, "shared sales");
  // The fork comes after makeDatabase has closed the container, so the child inherits no open
  // handle to it and opens its own.
  ChildHolder other([&] {
    // Static, because the child goes on waiting after this function returns. A local manager would
    // be destroyed at the return and let go of the container that the child is meant to hold.
    static TPFSManager manager;  // the other program's registry
    bool readOnly = false;
    TAbstractPlainFileSystem* fs = manager.GetPFSHandle(name, "", fsmVADI, readOnly, false);
    return fs != nullptr && !readOnly ? 0 : 1;
  });
  // The child reports only after its open has finished, so from here on the container is known to
  // be held.
  ASSERT_EQ(other.result(), 0);

  bool readOnly = false;
  TSFSPlainFileSystem* fs = getContainer(name, readOnly);
  ASSERT_NE(fs, nullptr);
  EXPECT_TRUE(readOnly);
  EXPECT_TRUE(fs->ReadOnly());
  // The file is opened without the read-only flag, yet the write below fails: the state of the
  // container decides.
  TAbstractFile* f = fs->OpenFile("Sales.dat", false, false, false);
  EXPECT_EQ(readAll(*f), "shared sales");
  f->SetPosition(0);
  EXPECT_THAT([&] { f->WriteBuffer("X", 1); },
              ThrowsMessage<Exception>(StrEq("TAbstractFile.WriteBuffer - Stream write error")));
  EXPECT_FALSE(manager_.DeletePhysVADI(name, false));
  EXPECT_FALSE(manager_.RenamePhysVADI(name, false, path("Renamed.edb")));
  EXPECT_FALSE(manager_.CreatePhysVADI(name, "", false)) << "not replaced under the other program";
  EXPECT_TRUE(std::filesystem::exists(dir_ / "Database1.edb"));
  // The refused calls still closed this program's own handle, so fs and f must not be used any
  // more.
  EXPECT_TRUE(manager_.FileSystems().empty());

  // release waits for the killed child to end, so its hold on the container is gone before the
  // next open.
  other.release();
  // The earlier open set the flag to true. Without this line the container would be asked for
  // read-only, and the check below would fail.
  readOnly = false;
  fs = getContainer(name, readOnly);
  ASSERT_NE(fs, nullptr);
  EXPECT_FALSE(readOnly) << "alone again, the container opens for writing";
  EXPECT_EQ(readAll(*fs->OpenFile("Sales.dat", false, false, false)), "shared sales");
}

// A write-protected container opens read-only (checked as an ordinary user:
// as root the permission would not bind).
TEST_F(PFSManagerTest, WriteProtectedContainerOpensReadOnly) {
  const std::string name = path("Database1.edb");
  makeDatabase(name, "x");
  std::filesystem::permissions(dir_ / "Database1.edb", std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::group_read |
                                                           std::filesystem::perms::others_read);
  // The exit code tells the outcomes apart: 0 for read-only, 1 for no file system, 2 for writable.
  // runInChild adds 98 when root could not be given up and 99 for an exception.
  const int code = runInChild(
      [&] {
        // A local manager is enough here, since nothing has to stay open once the answer is known.
        TPFSManager manager;
        bool readOnly = false;
        TAbstractPlainFileSystem* fs = manager.GetPFSHandle(name, "", fsmVADI, readOnly, false);
        if (fs == nullptr) return 1;
        return readOnly ? 0 : 2;
      },
      /*unprivileged=*/true);
  EXPECT_EQ(code, 0);
}

TEST(PFSManagerInstanceTest, MadeAtFirstUseAndResettable) {
  // The instance is shared by the whole process, so the test resets it at both ends to neither see
  // nor leave entries of other tests.
  ResetPFSManager();
  TPFSManager& manager = PFSManager();
  EXPECT_EQ(&PFSManager(), &manager);
  bool readOnly = false;
  ASSERT_NE(manager.GetPFSHandle("db", "", fsmInMemory, readOnly, false), nullptr);
  ResetPFSManager();
  // Asks PFSManager() again instead of using the reference taken before the reset.
  EXPECT_EQ(PFSManager().FindPFS("db", fsmInMemory), nullptr) << "a fresh registry";
  ResetPFSManager();
}

}  // namespace
}  // namespace bidlark::files::test

// The rules of container files and the container file system.

#include "files/SFSFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "FilesTestSupport.h"
#include "container/SingleFileSystem.h"
#include "files/SFSPlainFileSystem.h"
#include "support/TestSupport.h"

namespace bidlark::files::test {
namespace {

using bidlark::test::TempDir;
using testing::ElementsAre;
using testing::StrEq;
using testing::ThrowsMessage;

TEST(SFSFileModeTest, OpenModes) {
  struct Case {
    bool create, readOnly, exclusive;
    std::uint16_t mode;
  };
  // Creation wins over the other two flags, so both rows with create set give 0xFFFF. Otherwise
  // exclusive chooses between 0x0010 and 0x0040, and a writable open adds 2: 0x0040 becomes
  // 0x0042.
  const Case cases[] = {
      {true, false, false, 0xFFFF}, {true, true, true, 0xFFFF},    {false, true, true, 0x0010},
      {false, false, true, 0x0012}, {false, true, false, 0x0040}, {false, false, false, 0x0042},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.create << c.readOnly << c.exclusive);
    EXPECT_EQ(TSFSFile::OpenMode(c.create, c.readOnly, c.exclusive), c.mode);
  }
  // The container itself follows other values than the files inside it: opened for writing without
  // creation it gives 0x0022, where a shared file gives 0x0042.
  EXPECT_EQ(TSFSPlainFileSystem::ContainerMode(false, true), 0xFFFF);
  EXPECT_EQ(TSFSPlainFileSystem::ContainerMode(true, false), 0x0040);
  EXPECT_EQ(TSFSPlainFileSystem::ContainerMode(false, false), 0x0022);
}

class SFSFileTest : public testing::Test {
 protected:
  std::string containerPath() const { return (dir_ / "Database1.edb").string(); }
  // The flag between readOnly and create is fixed at false, so the two parameters here are not
  // neighbours in the constructor call.
  std::unique_ptr<TSFSPlainFileSystem> open(bool readOnly = false, bool create = false) {
    return std::make_unique<TSFSPlainFileSystem>(containerPath(), "", fsmVADI, readOnly, false, create);
  }
  // A container holding Sales.dat with the given content, closed again.
  void makeContainer(const std::string& content) {
    // The file is left open on purpose of brevity: the file system owns it, and both go when this
    // local pointer does, before a test opens the container again.
    auto fs = open(false, true);
    writeText(*fs->OpenFile("Sales.dat", true, false, false), content);
  }

  TempDir dir_;
};

TEST_F(SFSFileTest, ContentSurvivesReopeningTheContainer) {
  std::string content(10000, '\0');
  // The product is cut to one byte, so index 36 stores 252 and index 37 stores 3 (259 - 256). The
  // bytes differ from their neighbours, which makes lost or shifted data show.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  makeContainer(content);
  auto fs = open();
  EXPECT_FALSE(fs->ReadOnly());
  EXPECT_EQ(fs->StoreMode(), fsmVADI);
  EXPECT_EQ(fs->Name(), containerPath());
  TAbstractFile* f = fs->OpenFile("Sales.dat", false, false, false);
  EXPECT_EQ(f->FileName(), "Sales.dat");
  // Compared inside EXPECT_TRUE so that a failure does not print 10000 bytes of binary data.
  EXPECT_TRUE(readAll(*f) == content);
}

TEST_F(SFSFileTest, OpenMessages) {
  auto fs = open(false, true);
  // Stays open, so the next open, spelled in capitals, must collide with it. The message then
  // quotes the name as it was asked for, not as it was created.
  fs->OpenFile("Sales.dat", true, false, false);
  EXPECT_THAT([&] { fs->OpenFile("SALES.DAT", false, false, false); },
              ThrowsMessage<Exception>(StrEq("TSFSPlainFileSystem.OpenFile - File \"SALES.DAT\" is already open.")));
  EXPECT_THAT([&] { fs->OpenFile("missing.dat", false, false, false); },
              ThrowsMessage<Exception>(StrEq("Cannot open file \"missing.dat\"")));
  // Creating a file does not create the folders on its path; they have to be there first.
  EXPECT_THAT([&] { fs->OpenFile("no/such/folder.dat", true, false, false); },
              ThrowsMessage<Exception>(StrEq("Cannot create file \"no/such/folder.dat\"")));

  // Built directly, without a file system, so that the object can still be examined after its open
  // fails. A failed OpenFile throws and leaves the caller nothing to look at.
  TSFSFile standalone(&fs->Container(), nullptr, "missing.dat", false, false);
  EXPECT_THROW(standalone.Open(false), Exception);
  EXPECT_FALSE(standalone.ReadOnly()) << "a failed open, even read-only, leaves ReadOnly false";
  EXPECT_EQ(standalone.Handle(), -1);
}

TEST_F(SFSFileTest, ReadOnlyContainerRefusesWrites) {
  makeContainer("the sales");
  const auto before = bidlark::test::readBytes(containerPath());
  {
    // The inner block ends the file system before the bytes are compared, so a write made while
    // closing would be noticed as well.
    auto fs = open(/*readOnly=*/true);
    EXPECT_TRUE(fs->ReadOnly());
    TAbstractFile* f = fs->OpenFile("Sales.dat", false, false, false);
    EXPECT_EQ(readAll(*f), "the sales");
    f->SetPosition(0);
    // Write reports a refusal through its result, zero or negative, while WriteBuffer and SetSize
    // throw. The content is read again below to show that none of the three changed it.
    EXPECT_LE(f->Write("X", 1), 0);
    EXPECT_THAT([&] { f->WriteBuffer("X", 1); },
                ThrowsMessage<Exception>(StrEq("TAbstractFile.WriteBuffer - Stream write error")));
    EXPECT_THAT([&] { f->SetSize(0); },
                ThrowsMessage<Exception>(StrEq("Cannot set the size of file \"Sales.dat\"")));
    EXPECT_EQ(readAll(*f), "the sales");
  }
  EXPECT_EQ(bidlark::test::readBytes(containerPath()), before) << "a read-only container writes nothing";
}

TEST_F(SFSFileTest, ChangingTheFlagsReopensAtTheSamePosition) {
  auto fs = open(false, true);
  TAbstractFile* f = fs->OpenFile("Sales.dat", true, false, false);
  writeText(*f, "0123456789");
  // Position 6 must outlast three flag changes and one refused write. The X then lands on the
  // digit 6 and gives 012345X789; a position reset to 0 would give X123456789.
  f->SetPosition(6);
  f->SetReadOnly(true);
  EXPECT_TRUE(f->ReadOnly());
  EXPECT_EQ(f->GetPosition(), 6);
  EXPECT_LE(f->Write("x", 1), 0) << "a read-only handle refuses writes";
  f->SetReadOnly(false);
  f->SetExclusive(true);
  EXPECT_EQ(f->GetPosition(), 6);
  writeText(*f, "X");
  EXPECT_EQ(readAll(*f), "012345X789");
}

TEST_F(SFSFileTest, NameOperationsAndListing) {
  auto fs = open(false, true);
  for (const char* name : {"Sales.dat", "Sales.idx", "Items.DAT"}) fs->CloseFile(fs->OpenFile(name, true, false, false));
  // The folder's own name ends in .dat and it holds a .dat file. Neither may appear in the
  // listing, which covers files in the root directory.
  ASSERT_TRUE(fs->Container().ForceDirectories("sub.dat"));
  fs->CloseFile(fs->OpenFile("sub.dat/Other.dat", true, false, false));

  std::vector<std::string> list{"stale"};
  fs->GetFilesListByExt(".dat", list);
  std::sort(list.begin(), list.end());
  EXPECT_THAT(list, ElementsAre("Items", "Sales")) << "the root directory only, no directories";

  TAbstractFile* open = fs->OpenFile("Sales.idx", false, false, false);
  // Deleting an open file is refused with false and no exception, and the same call succeeds once
  // the file is closed.
  EXPECT_FALSE(fs->DeleteFile("Sales.idx")) << "an open file stays";
  fs->CloseFile(open);
  EXPECT_TRUE(fs->DeleteFile("Sales.idx"));
  EXPECT_FALSE(fs->FileExists("Sales.idx"));
  EXPECT_TRUE(fs->RenameFile("Items.DAT", "Stock.dat"));
  // Asked for in lower case although the new name has a capital, so the lookup must ignore case.
  EXPECT_TRUE(fs->FileExists("stock.dat"));
  EXPECT_FALSE(fs->FileExists("Items.DAT"));
}

}  // namespace
}  // namespace bidlark::files::test

// What every kind of plain file system does alike, run over each kind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FilesTestSupport.h"
#include "files/DiskPlainFileSystem.h"
#include "files/MemoryPlainFileSystem.h"
#include "files/SFSPlainFileSystem.h"
#include "support/TestSupport.h"

namespace bidlark::files::test {
namespace {

using testing::ElementsAre;

// The folder is declared before the file system, so it exists when the file system is built and is
// removed after the file system is gone, as members are destroyed in reverse order. The two
// folder-based structs below depend on the same order.
struct DiskSystem {
  static constexpr const char* kName = "Disk";
  bidlark::test::TempDir dir;
  TDiskPlainFileSystem fs{dir.path().string()};
};
struct TemporarySystem {
  static constexpr const char* kName = "Temporary";
  bidlark::test::TempDir dir;
  TTemporaryPlainFileSystem fs{dir.path().string()};
};
struct MemorySystem {
  static constexpr const char* kName = "Memory";
  TMemoryPlainFileSystem fs{"memory"};
};

struct ContainerSystem {
  static constexpr const char* kName = "Container";
  bidlark::test::TempDir dir;
  // The last argument asks for the container to be created, as the temporary folder starts out
  // empty.
  TSFSPlainFileSystem fs{(dir.path() / "Database1.edb").string(), "", fsmVADI, false, false, true};
};

struct SystemNames {
  // The googletest library puts this name in place of the type's index, so a failure names the
  // kind of system, such as Disk, and not a number.
  template <typename System>
  static std::string GetName(int) {
    return System::kName;
  }
};

template <typename System>
class PlainFileSystemContractTest : public testing::Test {
 protected:
  TAbstractPlainFileSystem& fs() { return system_.fs; }
  // Closes the file again, so a test can open, rename or delete it by name without meeting a file
  // that is still open.
  void create(const std::string& name, const std::string& content) {
    TAbstractFile* f = fs().OpenFile(name, true, false, false);
    writeText(*f, content);
    fs().CloseFile(f);
  }
  // The list goes in with an old entry, so a system that appends to the list without clearing it
  // fails the comparison. Sorting makes the result independent of the order in which a system
  // finds its files.
  std::vector<std::string> sortedList(const std::string& ext) {
    std::vector<std::string> list{"stale entry"};
    fs().GetFilesListByExt(ext, list);
    std::sort(list.begin(), list.end());
    return list;
  }

  System system_;
};

using Systems = testing::Types<DiskSystem, TemporarySystem, MemorySystem, ContainerSystem>;
TYPED_TEST_SUITE(PlainFileSystemContractTest, Systems, SystemNames);

TYPED_TEST(PlainFileSystemContractTest, ReopenedFileHoldsItsContentAtPositionZero) {
  this->create("Sales.dat", "the sales");
  TAbstractFile* f = this->fs().OpenFile("Sales.dat", false, false, false);
  EXPECT_EQ(f->GetPosition(), 0);
  EXPECT_EQ(readAll(*f), "the sales");
  EXPECT_EQ(f->FileName(), "Sales.dat");
  EXPECT_EQ(f->FileSystem(), &this->fs());
  EXPECT_EQ(this->fs().GetOpenFile("SALES.DAT"), f) << "found ignoring case";
  EXPECT_EQ(this->fs().GetOpenFile("Other.dat"), nullptr);
}

TYPED_TEST(PlainFileSystemContractTest, ExistsRenameDelete) {
  this->create("Sales.dat", "x");
  EXPECT_TRUE(this->fs().FileExists("Sales.dat"));
  EXPECT_FALSE(this->fs().FileExists("Other.dat"));
  EXPECT_TRUE(this->fs().RenameFile("Sales.dat", "Renamed.dat"));
  EXPECT_FALSE(this->fs().FileExists("Sales.dat"));
  EXPECT_TRUE(this->fs().FileExists("Renamed.dat"));
  EXPECT_TRUE(this->fs().DeleteFile("Renamed.dat"));
  EXPECT_FALSE(this->fs().FileExists("Renamed.dat"));
  // The file is gone by now, and both calls must report that with false, not with an exception.
  EXPECT_FALSE(this->fs().DeleteFile("Renamed.dat"));
  EXPECT_FALSE(this->fs().RenameFile("Renamed.dat", "Again.dat"));
}

TYPED_TEST(PlainFileSystemContractTest, ListsTheTablesOfAnExtension) {
  // Items.DAT has to turn up under ".dat", so extensions match whatever their case, and the names
  // come back without them.
  for (const char* name : {"Sales.dat", "Sales.idx", "Items.DAT", "notes.txt"}) this->create(name, "");
  EXPECT_THAT(this->sortedList(".dat"), ElementsAre("Items", "Sales"));
  EXPECT_THAT(this->sortedList(".idx"), ElementsAre("Sales"));
  EXPECT_THAT(this->sortedList(".bif"), ElementsAre());
}

}  // namespace
}  // namespace bidlark::files::test

// The rules of memory files and the memory file system.

#include "files/MemoryFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FilesTestSupport.h"
#include "files/MemoryPlainFileSystem.h"

namespace bidlark::files::test {
namespace {

using testing::ElementsAre;
using testing::StrEq;
using testing::ThrowsMessage;

// Shows how long the content of a memory file lives. On a bare TMemoryFile, Close drops it and
// only Open(true) works. Through TMemoryPlainFileSystem, CloseFile keeps both object and content,
// so a later open finds them by name, ignoring case, until the file is deleted or created anew.
constexpr const char* kOnlyCreation = "TMemoryFile.Open - File cannot be open, only creation is available.";

TEST(MemoryFileTest, OpensOnlyByCreation) {
  TMemoryFile file(nullptr, "alone.dat", false, false);
  EXPECT_THAT([&] { file.Open(false); }, ThrowsMessage<Exception>(StrEq(kOnlyCreation)));
  file.Open(true);
  writeText(file, "abc");
  file.Close();
  EXPECT_FALSE(file.IsOpen());
  EXPECT_TRUE(file.Data().empty()) << "closing drops the content";
  file.Open(true);
  EXPECT_EQ(file.GetSize(), 0);

  TMemoryPlainFileSystem fs("memory");
  // The failed open must leave no entry behind, which the FileExists check after it confirms.
  EXPECT_THAT([&] { fs.OpenFile("missing.dat", false, false, false); },
              ThrowsMessage<Exception>(StrEq(kOnlyCreation)));
  EXPECT_FALSE(fs.FileExists("missing.dat"));
}

TEST(MemoryFileTest, ContentSurvivesCloseFile) {
  TMemoryPlainFileSystem fs("memory");
  TAbstractFile* f = fs.OpenFile("Sales.dat", true, false, false);
  writeText(*f, "kept in memory");
  fs.CloseFile(f);
  // The write left the position at 14, so the 0 expected below shows that opening again rewinds
  // the kept object.
  TAbstractFile* again = fs.OpenFile("sales.DAT", false, /*exclusive=*/true, /*readOnly=*/true);
  EXPECT_EQ(again, f) << "the same object";
  EXPECT_EQ(again->GetPosition(), 0);
  EXPECT_TRUE(again->ReadOnly()) << "the flags of the new open";
  EXPECT_FALSE(again->Exclusive()) << "exclusive is ignored";
  EXPECT_EQ(readAll(*again), "kept in memory");

  // Creating over an existing name empties that same object, so a pointer from an earlier open
  // sees its content vanish.
  EXPECT_EQ(fs.OpenFile("Sales.dat", true, false, false), f);
  EXPECT_EQ(f->GetSize(), 0) << "create empties it";
}

TEST(MemoryFileTest, DeleteRenameExists) {
  TMemoryPlainFileSystem fs("memory");
  writeText(*fs.OpenFile("a.dat", true, false, false), "a");
  fs.OpenFile("b.dat", true, false, false);
  EXPECT_TRUE(fs.FileExists("A.DAT"));

  EXPECT_TRUE(fs.RenameFile("A.dat", "c.dat"));
  EXPECT_FALSE(fs.FileExists("a.dat"));
  EXPECT_EQ(readAll(*fs.OpenFile("c.dat", false, false, false)), "a");
  EXPECT_FALSE(fs.RenameFile("missing.dat", "x.dat"));
  // From here two entries are named b.dat. Each DeleteFile removes one of them, so the name exists
  // until the second call.
  EXPECT_TRUE(fs.RenameFile("c.dat", "b.dat")) << "the new name is not checked";

  EXPECT_TRUE(fs.DeleteFile("b.dat"));  // the first of the two named b.dat
  EXPECT_TRUE(fs.FileExists("b.dat"));
  EXPECT_TRUE(fs.DeleteFile("b.dat"));
  EXPECT_FALSE(fs.FileExists("b.dat"));
  EXPECT_FALSE(fs.DeleteFile("b.dat"));
  EXPECT_THROW(fs.OpenFile("b.dat", false, false, false), Exception) << "deleted means gone";
}

TEST(MemoryFileTest, ListsFilesByExtension) {
  TMemoryPlainFileSystem fs("memory");
  for (const char* name : {"Sales.dat", "Sales.idx", "Items.DAT", "notes.dat.bak"}) fs.OpenFile(name, true, false, false);
  std::vector<std::string> list{"stale"};
  // The old list entry is discarded, the extension is matched without regard to case and cut from
  // the names, and notes.dat.bak does not count because .dat is not its last extension.
  fs.GetFilesListByExt(".dat", list);
  EXPECT_THAT(list, ElementsAre("Sales", "Items"));
}

TEST(MemoryFileTest, SetSizeOnAClosedFileRaises) {
  TMemoryFile file(nullptr, "closed.dat", false, false);
  // Even a valid size raises while the file is closed. Once it is open, a negative one still does.
  EXPECT_THROW(file.SetSize(10), EOSError);
  file.Open(true);
  EXPECT_THROW(file.SetSize(-1), EOSError);
}

}  // namespace
}  // namespace bidlark::files::test

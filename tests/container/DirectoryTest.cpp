// Directory entries, path names, listing and the page maps of files.

#include <gtest/gtest.h>

#include "ContainerTestSupport.h"
#include "container/DirManager.h"
#include "container/FreeSpaceManager.h"
#include "container/PageFileManager.h"
#include "container/SingleFileSystem.h"
#include "container/UserFilePageMap.h"
#include "support/TestSupport.h"

namespace bidlark::container {
namespace {

// Fixture for tests that run against a fresh container in a temporary directory. Tests change it
// through the file calls of sfs_, then look beneath them at the directory entries, page maps,
// free-space state and header to see that both views agree. A test starts with no files, so
// expected slots and page counts follow from its own calls alone.
class DirectoryTest : public ::testing::Test {
 protected:
  DirectoryTest() : sfs_((dir_ / "d.edb").string(), fmCreate) {}

  void touch(const std::string& path, const std::string& content = "") {
    test::writeWhole(sfs_, path, content);
  }
  // Gives the entry number, or a negative code: -1 for the root, -2 for a name found nowhere, -3
  // for a name that exists but not in the directory asked for.
  std::int32_t resolve(const std::string& path) { return sfs_.Directory().FindByName(path); }
  // The path must exist, because a negative code from resolve would go straight to Item.
  const TDirectoryElement& entry(const std::string& path) {
    return sfs_.Directory().Entries().Item(resolve(path));
  }
  std::int32_t totalPages() { return sfs_.PageFile().Header().TotalPageCount; }

  // Must stay declared before sfs_: members are built in this order and destroyed in reverse, so
  // the directory is there before the container is created and outlasts it.
  bidlark::test::TempDir dir_;
  TSingleFileSystem sfs_;
};

TEST_F(DirectoryTest, PathsResolveFromRootOrCurrentDirectory) {
  ASSERT_TRUE(sfs_.ForceDirectories("\\top\\sub"));
  touch("\\top\\sub\\f.dat");
  touch("\\a");
  touch("\\Caf\xC9");  // E acute, upper case in windows-1252
  // These numbers come from rooted paths, before the current directory moves, so the table below
  // compares against values that don't depend on it.
  const std::int32_t top = resolve("\\top");
  const std::int32_t sub = resolve("\\top\\sub");
  ASSERT_GE(sub, 0);
  const std::int32_t f = resolve("\\top\\sub\\f.dat");
  const std::int32_t a = resolve("\\a");
  ASSERT_GE(top, 0);
  ASSERT_TRUE(sfs_.SetCurrentDir("top/sub"));
  EXPECT_EQ(sfs_.GetCurrentDir(), "\\top\\sub");

  struct Case {
    const char* path;
    std::int32_t expected;
  };
  const Case cases[] = {
      {"f.dat", f},
      {"F.DAT", f},  // letter case does not matter
      {"\\a", a},    // a leading separator starts at the root
      {"/a", a},
      {"..", top},
      {"..\\..\\..\\a", a},  // the root's parent is the root
      {"..\\sub\\f.dat", f},
      {".", -2},  // "." has no meaning of its own
      {"\\TOP/Sub\\F.dat", f},
      {"\\", -1},
      {"/", -1},
      {"\\caf\xE9", resolve("\\Caf\xC9")},  // Latin-1 letters fold too
      {"a", -3},                            // exists, but not here
      {"nowhere", -2},                      // exists nowhere
      {"\\top\\\\sub", -2},                 // an empty name between separators
      {"", -2},
      {"\\top\\sub\\f.dat\\x", -2},
      {"\\a\\f.dat", -3},
  };
  // The current directory is \top\sub here. "..\..\..\a" climbs to \top, then to the root, stays
  // there on the third step and finds a; plain "a" gives -3 because that entry lies in the root.
  for (const Case& c : cases) EXPECT_EQ(resolve(c.path), c.expected) << c.path;
  EXPECT_EQ(sfs_.Directory().GetFullFilePath(f), "\\top\\sub\\f.dat");
  EXPECT_EQ(sfs_.Directory().GetFullFilePath(-1), "\\");
  // A number out of range gives the same text as the root, so the result alone can't tell the two
  // apart.
  EXPECT_EQ(sfs_.Directory().GetFullFilePath(9999), "\\");
}

TEST_F(DirectoryTest, NamesLongerThanTheContainerTellsApartAreRefused) {
  // Names compare on their first 259 characters: a longer one would be
  // taken for another file and replace it.
  const std::string n259(259, 'x');
  // Shares its first 259 characters with n259, so a comparison that stops there would take both
  // for one name.
  const std::string n260 = n259 + "a";
  touch(n259);
  EXPECT_EQ(entry(n259).FileName, n259);
  EXPECT_LT(sfs_.FileCreate(n260), 0);
  // No existing name resembles this one, so the refusal comes from the length and not from a
  // clash.
  EXPECT_LT(sfs_.FileCreate(std::string(300, 'y')), 0);
  EXPECT_FALSE(sfs_.CreateDir(std::string(260, 'd')));
  EXPECT_FALSE(sfs_.RenameFile(n259, n260));
  EXPECT_LT(sfs_.FileOpen(n260, fmCreate), 0);  // it would open (and empty) the other
  EXPECT_LT(sfs_.FileOpen(n260, fmOpenRead), 0);
  EXPECT_EQ(entry(n259).FileName, n259);  // still there, under its own name
  EXPECT_FALSE(sfs_.FileExists(std::string(300, 'y')));
}

TEST(PatternMatch, Cases) {
  struct Case {
    std::string name;
    const char* pattern;
    bool ignoreCase;
    bool expected;
  };
  // "*.*" matches names without a dot too. "[" and "{" count as equal when case is ignored: their
  // codes, 0x5B and 0x7B, differ by 0x20, just as "A" and "a" do.
  const Case cases[] = {
      {"SALES.DAT", "*.dat", true, true},
      {"SALES.DAT", "*.dat", false, false},
      {"anything", "*.*", false, true},
      {"noext", "*.*", false, true},
      {"ab", "a?c", true, false},
      {"abc", "a?c", true, true},
      {"abc", "a*", false, true},
      {"a", "a*", false, true},
      {"abc", "*c", false, true},
      {"abc", "*b", false, false},
      {"", "*", false, true},
      {"", "", false, true},
      {"a", "", false, false},
      {"x[y", "x{y", true, true},
      {"aXbXc", "*X*X*", false, true},
      {"sales.idx", "sales.*", false, true},
      {std::string(250, 'a'), "*a*a*a*a*a*a*a*a*b", false, false},  // stays quick
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsStrMatchPattern(c.name, c.pattern, c.ignoreCase), c.expected) << c.name << " / " << c.pattern;
}

// The split is at the last separator, after a trailing one is dropped: "a/b/" becomes "a" and "b".
// Without a separator the call returns false.
TEST(ExtractPathAndPattern, Splits) {
  std::string path, pattern;
  EXPECT_TRUE(ExtractPathAndPattern("\\*.*", path, pattern));
  EXPECT_EQ(path, "");
  EXPECT_EQ(pattern, "*.*");
  EXPECT_TRUE(ExtractPathAndPattern("a\\b\\c*", path, pattern));
  EXPECT_EQ(path, "a\\b");
  EXPECT_EQ(pattern, "c*");
  EXPECT_TRUE(ExtractPathAndPattern("a/b/", path, pattern));
  EXPECT_EQ(path, "a");
  EXPECT_EQ(pattern, "b");
  EXPECT_FALSE(ExtractPathAndPattern("plain", path, pattern));
}

TEST_F(DirectoryTest, ListingHonoursDirectoryAttributeAndReportsErrors) {
  ASSERT_TRUE(sfs_.CreateDir("sub"));
  touch("one.dat", "1");
  touch("two.idx", "22");
  touch("sub\\inner.dat");
  // A search that fails at once gives an empty list here, the same as one without matches, so the
  // result codes are checked separately below. Sorting keeps the expectations free of the listing
  // order.
  auto names = [&](const std::string& path, std::int32_t attr) {
    std::vector<std::string> out;
    TSFSSearchRec rec;
    for (auto rc = sfs_.FindFirst(path, attr, rec); rc == sfsFindOk; rc = sfs_.FindNext(rec))
      out.push_back(rec.Name);
    sfs_.FindClose(rec);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names("\\*.*", 0), (std::vector<std::string>{"one.dat", "two.idx"}));
  // faDirectory adds directories to the files; it does not select directories alone.
  EXPECT_EQ(names("\\*.*", faDirectory), (std::vector<std::string>{"one.dat", "sub", "two.idx"}));
  EXPECT_EQ(names("\\*.DAT", faAnyFile), (std::vector<std::string>{"one.dat"}));
  EXPECT_EQ(names("sub\\*", 0), (std::vector<std::string>{"inner.dat"}));

  TSFSSearchRec rec;
  EXPECT_EQ(sfs_.FindFirst("\\two.idx", 0, rec), sfsFindOk);
  EXPECT_EQ(rec.Size, 2);
  EXPECT_EQ(rec.FullSize, 2);
  EXPECT_EQ(rec.FindData.cFileName, "two.idx");
  EXPECT_EQ(rec.Time, sfs_.FileAge("two.idx"));
  sfs_.FindClose(rec);
  // A missing directory and a pattern without matches have different codes.
  EXPECT_EQ(sfs_.FindFirst("\\missing\\*.*", 0, rec), sfsFindNoPath);
  EXPECT_EQ(sfs_.FindFirst("\\*.zzz", 0, rec), sfsFindNoMoreFiles);
  ASSERT_EQ(sfs_.FindFirst("\\*.*", 0, rec), sfsFindOk);
  // The copy carries the same search handle, so closing through rec ends the search for both. A
  // handle number that is unknown reports no more files instead of closed.
  TSFSSearchRec copy = rec;
  sfs_.FindClose(rec);
  EXPECT_EQ(sfs_.FindNext(copy), sfsFindClosed);
  copy.FindHandle = 999;
  EXPECT_EQ(sfs_.FindNext(copy), sfsFindNoMoreFiles);
}

TEST_F(DirectoryTest, EighthEntryAddsALinkedDirectoryPage) {
  // Seven entries still fit in the first directory page; the next one needs a second.
  for (int i = 0; i < 7; ++i) touch("f" + std::to_string(i));
  EXPECT_EQ(sfs_.PageFile().Header().DirPageCount, 1);
  touch("f7");
  const TSFHeader& h = sfs_.PageFile().Header();
  EXPECT_EQ(h.DirPageCount, 2);
  EXPECT_EQ(h.DirElementCount, 8);
  const auto& map = sfs_.Directory().DirPageMap();
  TFFPage first;
  // Reads the page itself to check that the stored link names the same second page as the map in
  // memory.
  ASSERT_TRUE(sfs_.PageFile().ReadPage(first, map[0], true, "", 0));
  EXPECT_EQ(first.Header.NextPageNo, map[1]);
}

TEST_F(DirectoryTest, FreedSlotIsReusedWithoutANewPage) {
  touch("only");
  const std::int32_t pagesBefore = totalPages();
  const std::int32_t slot = resolve("only");
  ASSERT_TRUE(sfs_.DeleteFile("only"));
  EXPECT_EQ(resolve("only"), -2);
  touch("again");
  // The new entry takes the very number the deleted one had, so an entry number held across a
  // delete may come to mean another file.
  EXPECT_EQ(resolve("again"), slot);
  EXPECT_EQ(sfs_.PageFile().Header().DirElementCount, 1);
  EXPECT_EQ(totalPages(), pagesBefore);
}

TEST_F(DirectoryTest, FileGrowsAndShrinksByPages) {
  const std::int32_t h = sfs_.FileOpen("grow", fmCreate);
  ASSERT_GE(h, 0);
  // A data page holds 4064 bytes of content, so 4065 needs two data pages, both listed in one map
  // page.
  EXPECT_EQ(sfs_.FileSetSize(h, 4065), 4065);
  TDirectoryElement e = entry("grow");
  TIntegerArray* maps = nullptr;
  TIntegerArray* datas = nullptr;
  sfs_.FileMaps().GetMaps(e, maps, datas);
  EXPECT_EQ(maps->ItemCount(), 1);
  ASSERT_EQ(datas->ItemCount(), 2);
  // Page numbers are noted before shrinking, since afterwards the file no longer lists them.
  const std::int32_t second = (*datas)[1];
  const std::int32_t mapPage = e.FirstMapPageNo;

  EXPECT_EQ(sfs_.FileSetSize(h, 4064), 4064);
  EXPECT_TRUE(sfs_.FreeSpace().IsPageFree(second));
  EXPECT_FALSE(sfs_.FreeSpace().IsPageFree(mapPage));
  // Moving by 0 from the current position only reports that position.
  EXPECT_EQ(sfs_.FileSeek(h, 0, 1), 0);  // the position does not move

  // An empty file keeps no map page either, and its entry then holds -1 as the first map page.
  EXPECT_EQ(sfs_.FileSetSize(h, 0), 0);
  EXPECT_EQ(entry("grow").FirstMapPageNo, -1);
  EXPECT_TRUE(sfs_.FreeSpace().IsPageFree(mapPage));
  sfs_.FileClose(h);
}

TEST_F(DirectoryTest, FileLargerThanOneMapPage) {
  // 1,017 data pages need a second map page.
  const std::string big = test::pattern(1017 * 4064 - 5);
  // One map page lists 1016 data pages. The content is 1017 * 4064 - 5 = 4133083 bytes, so the
  // last data page is 5 bytes short of full and the map chain has two pages.
  touch("big", big);
  TDirectoryElement e = entry("big");
  TIntegerArray* maps = nullptr;
  TIntegerArray* datas = nullptr;
  sfs_.FileMaps().GetMaps(e, maps, datas);
  EXPECT_EQ(maps->ItemCount(), 2);
  EXPECT_EQ(datas->ItemCount(), 1017);
  sfs_.FileMaps().ClearCache();  // read the chain from the file
  EXPECT_EQ(test::readWhole(sfs_, "big"), big);
  const std::int32_t h = sfs_.FileOpen("big", fmOpenReadWrite);
  EXPECT_EQ(sfs_.FileSetSize(h, 1016 * 4064), 1016 * 4064);  // back to one map page
  sfs_.FileClose(h);
  // The entry is fetched again because e is a copy from before the resize.
  e = entry("big");
  sfs_.FileMaps().GetMaps(e, maps, datas);
  EXPECT_EQ(maps->ItemCount(), 1);
  // Cleared again so that the shortened chain, too, is read from the file.
  sfs_.FileMaps().ClearCache();
  EXPECT_EQ(test::readWhole(sfs_, "big"), big.substr(0, 1016 * 4064));
}

TEST_F(DirectoryTest, RenameRules) {
  touch("a");
  touch("b");
  ASSERT_TRUE(sfs_.CreateDir("d"));
  EXPECT_FALSE(sfs_.RenameFile("a", "b"));  // taken by another entry
  // The new name finds the entry being renamed, which does not count as taken.
  EXPECT_TRUE(sfs_.RenameFile("a", "A"));   // a change of letter case only
  EXPECT_EQ(entry("a").FileName, "A");
  const std::int32_t h = sfs_.FileOpen("A", fmOpenRead);
  EXPECT_FALSE(sfs_.RenameFile("A", "c"));  // open
  sfs_.FileClose(h);
  EXPECT_TRUE(sfs_.RenameFile("A", "new\\deeper\\c"));  // missing directories are made
  EXPECT_TRUE(sfs_.DirectoryExists("new\\deeper"));
  EXPECT_TRUE(sfs_.FileExists("\\new\\deeper\\c"));
  EXPECT_FALSE(sfs_.FileExists("A"));
  EXPECT_TRUE(sfs_.RenameFile("new", "d\\moved"));  // directories move with their content
  EXPECT_TRUE(sfs_.FileExists("d\\moved\\deeper\\c"));
  // The target lies below d itself; such a move would cut the whole subtree off from the root.
  EXPECT_FALSE(sfs_.RenameFile("d", "d\\moved\\deeper\\d"));  // not into its own subtree
  EXPECT_FALSE(sfs_.RenameFile("missing", "x"));
}

TEST_F(DirectoryTest, DirectoriesCreateExistAndRemove) {
  EXPECT_TRUE(sfs_.DirectoryExists("\\"));
  EXPECT_TRUE(sfs_.DirectoryExists("/"));
  // Accepted here, although FindByName gives -2 for the same text.
  EXPECT_TRUE(sfs_.DirectoryExists("."));
  EXPECT_TRUE(sfs_.ForceDirectories("x\\y\\z"));
  EXPECT_TRUE(sfs_.DirectoryExists("x\\y\\z"));
  EXPECT_TRUE(sfs_.DirectoryExists("x/y/"));
  EXPECT_FALSE(sfs_.CreateDir("x"));  // exists
  // CreateDir makes one level only and needs the parent to exist; ForceDirectories makes the whole
  // path.
  EXPECT_FALSE(sfs_.CreateDir("nope\\q"));
  EXPECT_FALSE(sfs_.CreateDir(".."));
  EXPECT_FALSE(sfs_.RemoveDir("x"));  // not empty
  // Only the last directory of the path goes; x and x\y stay, and x is used again below.
  EXPECT_TRUE(sfs_.RemoveDir("x\\y\\z"));
  EXPECT_FALSE(sfs_.DirectoryExists("x\\y\\z"));
  touch("x\\file");
  EXPECT_FALSE(sfs_.RemoveDir("x\\file"));            // not a directory
  EXPECT_EQ(sfs_.FileCreate("x\\file\\inside"), -1);  // a file holds no entries
  EXPECT_FALSE(sfs_.CreateDir("x\\file\\sub"));
  EXPECT_FALSE(sfs_.DeleteFile("x"));  // a directory that holds entries
  EXPECT_FALSE(sfs_.RemoveDir("\\"));
  EXPECT_EQ(sfs_.FileGetAttr("x"), faDirectory);
  EXPECT_EQ(sfs_.FileOpen("x", fmOpenRead), -1);  // directories do not open
}

}  // namespace
}  // namespace bidlark::container

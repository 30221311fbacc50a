// Part-file chains: one logical byte sequence in part files of a bounded size.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "ContainerTestSupport.h"
#include "container/HugeFile.h"
#include "support/TestSupport.h"

namespace bidlark::container {
namespace {

namespace fs = std::filesystem;

// A part starts with a 280-byte header, so 1280 - 280 leaves the 1,000. The 2,500 bytes of
// content_ therefore split into 1,000, 1,000 and 500.
constexpr std::int64_t kSmallPart = 1280;  // 1,000 payload bytes per part

// Decodes the header straight from the bytes on disk, without TSFSHugeFile, so the tests see what
// was really stored. The part must exist and hold a whole header.
std::string nextPartName(const std::string& partPath) {
  const auto bytes = bidlark::test::readBytes(partPath);
  TSFSHugeFilePartitionHeader h;
  h.Decode(bytes.data());
  return h.NextPartName;
}

// Decoding before encoding keeps the other header fields, so just the link changes. The header is
// rewritten in place, and the payload and the file size stay as they were.
void setNextPartName(const std::string& partPath, const std::string& next) {
  auto bytes = bidlark::test::readBytes(partPath);
  TSFSHugeFilePartitionHeader h;
  h.Decode(bytes.data());
  h.NextPartName = next;
  h.Encode(bytes.data());
  bidlark::test::writeBytes(partPath, bytes);
}

// Googletest builds a new fixture object for each test, so each one starts with its own empty
// folder and names such as "a" can be reused.
class HugeFileTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::int64_t sizeOf(const std::string& name) const {
    return static_cast<std::int64_t>(fs::file_size(dir_ / name));
  }
  bool exists(const std::string& name) const { return fs::exists(dir_ / name); }

  // A closed three-part chain "a" holding 2,500 bytes of content_.
  void makeThreeParts(const std::string& name = "a") {
    TSFSHugeFile f(path(name), false, true, false, kSmallPart);
    // A failed ASSERT leaves this helper alone; the calling test still goes on to its own checks.
    ASSERT_TRUE(f.Open(true, false));
    f.WriteBuffer(content_.data(), static_cast<std::int32_t>(content_.size()));
    f.Close();
  }
  // Reads from the position a fresh open leaves, which is the start, so no Seek is needed. It uses
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  std::string readAll(const std::string& name, bool lenient = false) {
    TSFSHugeFile f(path(name), true, false, false, kSmallPart);
    EXPECT_TRUE(f.Open(false, lenient));
    std::string data(static_cast<std::size_t>(f.GetSize()), '\0');
    f.ReadBuffer(data.data(), static_cast<std::int32_t>(data.size()));
    return data;
  }

  bidlark::test::TempDir dir_;
  const std::string content_ = test::pattern(2500);
};

// The header stores a bare file name, not a path, and an empty name marks the last part.
TEST_F(HugeFileTest, WritingPastAPartAddsFullPartsNamedInTheHeaders) {
  makeThreeParts();
  EXPECT_EQ(sizeOf("a"), 1280);
  EXPECT_EQ(sizeOf("a1"), 1280);
  EXPECT_EQ(sizeOf("a2"), 280 + 500);
  EXPECT_EQ(nextPartName(path("a")), "a1");
  EXPECT_EQ(nextPartName(path("a1")), "a2");
  EXPECT_EQ(nextPartName(path("a2")), "");
  EXPECT_EQ(readAll("a"), content_);
}

TEST_F(HugeFileTest, ReadsAndWritesAcrossPartBoundaries) {
  makeThreeParts();
  TSFSHugeFile f(path("a"), false, true, false, kSmallPart);
  ASSERT_TRUE(f.Open(false, false));
  const std::string patch = test::pattern(1200, 7);
  // Bytes 900 to 2099 cross both boundaries: 100 go to the first part, 1,000 to the second and 100
  // to the third. The write ends before 2,500, so the chain does not grow.
  f.Seek(900, 0);
  f.WriteBuffer(patch.data(), static_cast<std::int32_t>(patch.size()));
  std::string expected = content_;
  expected.replace(900, patch.size(), patch);
  std::string back(1300, '\0');
  // The read starts 50 bytes before the patch and ends 50 after it, so damage to the neighbouring
  // bytes would show as well.
  f.Seek(850, 0);
  f.ReadBuffer(back.data(), 1300);
  EXPECT_EQ(back, expected.substr(850, 1300));
  EXPECT_EQ(f.GetPosition(), 2150);
}

TEST_F(HugeFileTest, ShrinkingDeletesTrailingParts) {
  makeThreeParts();
  {
    TSFSHugeFile f(path("a"), false, true, false, kSmallPart);
    ASSERT_TRUE(f.Open(false, false));
    // 1,000 is exactly one full part. The second part survives with its header alone, which is why
    // a1 is 280 bytes long below and names no successor.
    f.SetSize(1000);
    EXPECT_EQ(f.GetSize(), 1000);
    // SetSize moves the position to the new end; it stood at 0 after the open.
    EXPECT_EQ(f.GetPosition(), 1000);
  }
  EXPECT_FALSE(exists("a2"));
  EXPECT_EQ(sizeOf("a1"), 280);
  EXPECT_EQ(nextPartName(path("a1")), "");
  EXPECT_EQ(readAll("a"), content_.substr(0, 1000));
}

TEST_F(HugeFileTest, GrowingBySetSizeFillsPartsWithZeros) {
  TSFSHugeFile f(path("g"), false, true, false, kSmallPart);
  ASSERT_TRUE(f.Open(true, false));
  // 2,100 bytes make two full parts and one of 280 + 100 = 380 bytes. The sizes are checked while
  // the chain is still open.
  f.SetSize(2100);
  EXPECT_EQ(sizeOf("g"), 1280);
  EXPECT_EQ(sizeOf("g1"), 1280);
  EXPECT_EQ(sizeOf("g2"), 380);
  // Filled with 'x' first, so bytes the read failed to deliver could not pass for zeros.
  std::string back(2100, 'x');
  f.Seek(0, 0);
  f.ReadBuffer(back.data(), 2100);
  EXPECT_EQ(back, std::string(2100, '\0'));
}

TEST_F(HugeFileTest, RenameMovesEveryPartAndRewritesTheNames) {
  makeThreeParts();
  {
    TSFSHugeFile f(path("a"), false, false, false, kSmallPart);
    // The rename works on a chain that was not opened. Each part keeps its number, a1 becoming b1,
    // and the headers must follow or the chain would break after its first part.
    ASSERT_TRUE(f.RenameFile(path("b")));
  }
  for (const char* gone : {"a", "a1", "a2"}) EXPECT_FALSE(exists(gone)) << gone;
  EXPECT_EQ(nextPartName(path("b")), "b1");
  EXPECT_EQ(nextPartName(path("b1")), "b2");
  EXPECT_EQ(readAll("b"), content_);
}

TEST_F(HugeFileTest, CopyLeavesTheOriginalAndNamesTheCopysParts) {
  makeThreeParts();
  {
    TSFSHugeFile f(path("a"), true, false, false, kSmallPart);
    // Like the rename, the copy needs no Open before it. The links in the copy must name its own
    // parts, or reading "c" would continue in "a1".
    ASSERT_TRUE(f.CopyFile(path("c")));
  }
  EXPECT_EQ(nextPartName(path("c")), "c1");
  EXPECT_EQ(nextPartName(path("c1")), "c2");
  EXPECT_EQ(nextPartName(path("a")), "a1");
  EXPECT_EQ(readAll("c"), content_);
  EXPECT_EQ(readAll("a"), content_);
}

TEST_F(HugeFileTest, DeleteRemovesTheWholeChain) {
  makeThreeParts();
  // The name looks like the next part, but no header refers to it. Deleting has to follow the
  // links rather than guess names by number.
  fs::path unrelated = dir_ / "a3";
  bidlark::test::writeBytes(unrelated, {1, 2, 3});
  TSFSHugeFile f(path("a"), false, false, false, kSmallPart);
  EXPECT_TRUE(f.DeleteFile());
  for (const char* gone : {"a", "a1", "a2"}) EXPECT_FALSE(exists(gone)) << gone;
  EXPECT_TRUE(exists("a3"));  // not a part of the chain
}

TEST_F(HugeFileTest, MissingPartFailsStrictlyAndCountsOnlyTheFirstLeniently) {
  makeThreeParts();
  fs::remove(dir_ / "a1");
  {
    // No part size is passed here, so the value checked at the end of the test cannot come from
    // the caller.
    TSFSHugeFile strict(path("a"), true, false, false);
    EXPECT_FALSE(strict.Open(false, false));
  }
  TSFSHugeFile lenient(path("a"), true, false, false);
  ASSERT_TRUE(lenient.Open(false, true));
  // The part a2 is still on disk, but its name stood in the header of the lost a1, so the walk
  // cannot reach it and 1,000 bytes remain.
  EXPECT_EQ(lenient.GetSize(), 1000);
  EXPECT_EQ(lenient.MaxPartSize(), kSmallPart);  // from the first part's header
}

TEST_F(HugeFileTest, BrokenChainsEndTheWalk) {
  struct Case {
    const char* name;
    const char* next;  // what the first part's header names
  };
  // A part that names itself would keep a naive walk going round for ever. Each of these links
  // must end a lenient walk at the first part and make a strict open fail.
  const Case cases[] = {
      {"names itself", "a"},
      {"names itself in other case", "A"},
      {"leads out of the folder", "../a1"},
      {"names a missing part", "zz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds the chain anew for each case, because the previous one left its altered link in the
    // first header.
    makeThreeParts();
    setNextPartName(path("a"), c.next);
    TSFSHugeFile strict(path("a"), true, false, false);
    EXPECT_FALSE(strict.Open(false, false));
    TSFSHugeFile lenient(path("a"), true, false, false);
    ASSERT_TRUE(lenient.Open(false, true));
    EXPECT_EQ(lenient.PartCount(), 1);
  }
}

TEST_F(HugeFileTest, PartWithSuccessorMustBeFull) {
  makeThreeParts();
  // Cuts a1 from 1,280 to 1,000 bytes, which leaves 720 of payload while its header still names
  // a2. The content would have a hole before the third part.
  fs::resize_file(dir_ / "a1", 1000);
  TSFSHugeFile strict(path("a"), true, false, false);
  EXPECT_FALSE(strict.Open(false, false));
}

TEST_F(HugeFileTest, NotAPartFile) {
  // 500 bytes are enough for a header but hold no valid one, while the 100 bytes of "short" cannot
  // hold one at all. Even a lenient open needs a valid first part.
  bidlark::test::writeBytes(dir_ / "junk", std::vector<std::uint8_t>(500, 'j'));
  bidlark::test::writeBytes(dir_ / "short", std::vector<std::uint8_t>(100, 0));
  for (const char* name : {"junk", "short", "missing"}) {
    TSFSHugeFile f(path(name), true, false, false);
    EXPECT_FALSE(f.Open(false, true)) << name;
  }
}

TEST_F(HugeFileTest, SaveToStreamMakesOnePartAndLoadFromStreamTakesItBack) {
  makeThreeParts();
  std::ostringstream image;
  image << "xyz";  // the stream's position goes back to where it was
  {
    TSFSHugeFile f(path("a"), true, false, false);
    ASSERT_TRUE(f.Open(false, false));
    // Saving must write the content from its start wherever the position is, and then put the
    // position back.
    f.Seek(123, 0);
    f.SaveToStream(image);
    EXPECT_EQ(f.GetPosition(), 123);
  }
  EXPECT_EQ(image.tellp(), 3);
  const std::string bytes = image.str().substr(3);
  // The three parts become one image: a single header of 280 bytes followed by the 2,500 bytes,
  // with no headers in between.
  ASSERT_EQ(bytes.size(), 280 + content_.size());
  TSFSHugeFilePartitionHeader h;
  h.Decode(reinterpret_cast<const std::uint8_t*>(bytes.data()));
  EXPECT_TRUE(h.SignatureValid);
  EXPECT_EQ(h.NextPartName, "");
  EXPECT_EQ(bytes.substr(280), content_);

  std::istringstream in(bytes);
  TSFSHugeFile loaded(path("m"), false, true, true);
  ASSERT_TRUE(loaded.Open(true, false));
  loaded.LoadFromStream(in);
  EXPECT_EQ(loaded.GetSize(), 2500);
  std::string back(2500, '\0');
  loaded.Seek(0, 0);
  loaded.ReadBuffer(back.data(), 2500);
  EXPECT_EQ(back, content_);

  // 400 bytes are more than a header needs, so the refusal comes from what they contain and not
  // from a short read.
  std::istringstream bad(std::string(400, 'q'));
  EXPECT_EQ(test::messageOf([&] { loaded.LoadFromStream(bad); }),
            "TSFSHugeFile.LoadFromStream - header corrupted or this is not VADI file.");
}

TEST_F(HugeFileTest, InMemoryChainLivesUntilReleasedAndMovesToDisk) {
  TSFSHugeFile f(path("mem"), false, true, true, kSmallPart);
  ASSERT_TRUE(f.Open(true, false));
  f.WriteBuffer(content_.data(), 2500);
  EXPECT_FALSE(exists("mem"));
  f.Close();
  // The same object is reopened without creating, and nothing is on disk yet, so the content can
  // come from memory alone.
  ASSERT_TRUE(f.Open(false, false));  // the content lives on
  EXPECT_EQ(f.GetSize(), 2500);
  EXPECT_EQ(test::messageOf([&] { (void)f.CopyFile(path("copy")); }),
            "TSFSHugeFile.CopyFile - Cannot copy memory VADI file.");  // more than one part
  // Leaving memory mode comes first; the flush then puts the parts on disk under their chained
  // names.
  f.SetInMemory(false);
  f.FlushBuffers();
  EXPECT_EQ(sizeOf("mem"), 1280);
  EXPECT_EQ(nextPartName(path("mem1")), "mem2");
  f.Close();
  EXPECT_EQ(readAll("mem"), content_);

  TSFSHugeFile loaded(path("mem"), false, true, true);
  ASSERT_TRUE(loaded.Open(false, false));  // an in-memory chain loads the parts from disk
  EXPECT_EQ(loaded.PartCount(), 3);
  EXPECT_EQ(loaded.GetSize(), 2500);
}

TEST_F(HugeFileTest, Messages) {
  struct Case {
    const char* expected;
    std::function<void()> run;
  };
  // The cases run in table order on this one open file of 3 bytes, and each moves the position it
  // needs itself.
  TSFSHugeFile f(path("x"), false, true, false, kSmallPart);
  ASSERT_TRUE(f.Open(true, false));
  f.WriteBuffer("abc", 3);
  TSFSMemoryFile memory(path("m"), false, false);
  const Case cases[] = {
      {"TSFSHugeFile.Seek - Offset < 0 from file beginning.", [&] { f.Seek(-1, 0); }},
      {"TSFSHugeFile.Read - Stream read error.",
       [&] {
         char b[4];
         // Seeking past the end is allowed; it is the read from there that fails.
         f.Seek(10, 0);
         (void)f.Read(b, 1);
       }},
      {"TSFSHugeFile.ReadBuffer - Stream read error",
       [&] {
         char b[4];
         // From offset 1 just 2 of the 3 bytes are left, so a request for 4 cannot be met in full.
         f.Seek(1, 0);
         f.ReadBuffer(b, 4);
       }},
      {"TSFSHugeFile.InternalOpen - File is already open.", [&] { (void)f.Open(false, false); }},
      {"TSFSHugeFile.DeleteLastPartFile - No parts to delete.", [&] { f.DeleteLastPartFile(); }},
      {"TSFSMemoryFile.Open - File cannot be open, only creation is available.",
       [&] { (void)memory.Open(false); }},
  };
  for (const Case& c : cases) EXPECT_EQ(test::messageOf(c.run), c.expected);
}

// The part number after the base name survives: "DB.EDB12" with "db.edb" replaced by "x" gives
// "x12". A name without the searched text comes back unchanged.
TEST(ReplacePartName, IgnoresCaseAndReplacesEveryOccurrence) {
  EXPECT_EQ(ReplacePartName("db.edb1", "db.edb", "new.edb"), "new.edb1");
  EXPECT_EQ(ReplacePartName("DB.EDB12", "db.edb", "x"), "x12");
  EXPECT_EQ(ReplacePartName("aXa", "a", "bb"), "bbXbb");
  EXPECT_EQ(ReplacePartName("other1", "db", "x"), "other1");
}

}  // namespace
}  // namespace bidlark::container

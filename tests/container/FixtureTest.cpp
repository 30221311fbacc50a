// The fixture databases were written by an independent implementation of the
// container format: opening them and reading their files proves the bytes.

#include <gtest/gtest.h>

#include "ContainerTestSupport.h"
#include "container/ContainerCheck.h"
#include "container/SingleFileSystem.h"
#include "support/TestSupport.h"

namespace bidlark::container {
namespace {

using test::copyFixture;
using test::listAll;
using test::readWhole;

// Each row drives three tests: one lists and reads the files, one runs the container check, and
// one changes the container and opens it again. A test copies the fixture into its own temporary
// directory first, so the changes stay out of the original and the tests don't affect each other.
// The password opens the container and also decides whether it is expected to report itself as
// encrypted.
struct FixtureCase {
  const char* file;
  const char* password;
  // In the order listAll gives them, because the lists are compared as a whole. The first one is
  // also the file that gets changed at byte 5,000, so it must be longer than that.
  std::vector<std::string> files;
};

const FixtureCase kFixtures[] = {
    {"sales-plain.edb", "", {"\\Sales.dat", "\\Sales.idx"}},
    {"sales-container-pw.edb", "Bidlark-test-1", {"\\Sales.dat", "\\Sales.idx"}},
    {"sales-table-pw.edb", "", {"\\Sales.dat", "\\Sales.idx"}},
    {"notes-blob.edb", "", {"\\Notes.bdf", "\\Notes.bif", "\\Notes.dat", "\\Notes.idx"}},
};

class FixtureTest : public ::testing::TestWithParam<FixtureCase> {
 protected:
  bidlark::test::TempDir dir_;
};

// Opened for reading only.
TEST_P(FixtureTest, OpensListsAndReadsEveryFile) {
  const FixtureCase& c = GetParam();
  const std::string path = copyFixture(dir_.path(), c.file);
  TSingleFileSystem sfs(path, fmOpenRead | fmShareDenyNone, c.password);
  EXPECT_EQ(sfs.GetEncrypted(), std::string(c.password) != "");
  EXPECT_EQ(listAll(sfs), c.files);
  for (const auto& f : c.files) {
    const std::string data = readWhole(sfs, f);
    ASSERT_FALSE(data.empty()) << f;
    // The field headers of a table file name its fields in plain text, also
    // when the container's pages are enciphered.
    const char* expected = f == "\\Sales.dat" ? "AuctionTitle" : f == "\\Notes.dat" ? "Picture" : "";
    EXPECT_NE(data.find(expected), std::string::npos) << f;
  }
}

TEST_P(FixtureTest, CheckFindsNothingWrong) {
  const FixtureCase& c = GetParam();
  const std::string path = copyFixture(dir_.path(), c.file);
  TSingleFileSystem sfs(path, fmOpenRead | fmShareDenyNone, c.password);
  // The check returns its findings as text, so an empty list means none; comparing with one prints
  // the findings when the test fails.
  EXPECT_EQ(CheckContainer(sfs), std::vector<std::string>{});
}

TEST_P(FixtureTest, TakesChangesAndStaysSound) {
  const FixtureCase& c = GetParam();
  const std::string path = copyFixture(dir_.path(), c.file);
  const std::string added = test::pattern(10000, 3);
  std::string first;
  {
    // The block closes the container before it is opened again below, so the second part sees what
    // reached the file.
    TSingleFileSystem sfs(path, fmOpenReadWrite | fmShareDenyWrite, c.password);
    first = readWhole(sfs, c.files[0]);
    const std::int32_t h = sfs.FileOpen(c.files[0], fmOpenReadWrite);
    sfs.FileSeek(h, 5000, 0);
    ASSERT_EQ(sfs.FileWrite(h, "changed", 7), 7);
    sfs.FileClose(h);
    // The same change is made to the copy in memory. Seven bytes replace seven, so the length
    // stays, and the later comparison also catches a change to any other byte.
    first.replace(5000, 7, "changed");
    test::writeWhole(sfs, "\\added.bin", added);
  }
  TSingleFileSystem sfs(path, fmOpenRead | fmShareDenyNone, c.password);
  EXPECT_EQ(readWhole(sfs, c.files[0]), first);
  EXPECT_EQ(readWhole(sfs, "added.bin"), added);
  EXPECT_EQ(CheckContainer(sfs), std::vector<std::string>{});
}

// A test name may hold just letters, digits and underscores, so sales-plain.edb becomes
// sales_plain_edb. The cast is needed because isalnum is undefined for negative char values.
INSTANTIATE_TEST_SUITE_P(Databases, FixtureTest, ::testing::ValuesIn(kFixtures), [](const auto& param) {
  std::string n = param.param.file;
  for (auto& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

}  // namespace
}  // namespace bidlark::container

namespace bidlark::container {
namespace {

TEST(FixturePassword, WrongPasswordIsRefused) {
  bidlark::test::TempDir dir;
  const std::string path = test::copyFixture(dir.path(), "sales-container-pw.edb");
  // One of these differs from the right password in letter case alone, so case counts. The
  // constructor throws for each, and the message names the file.
  for (const char* wrong : {"", "bidlark-test-1", "Bidlark-test-2"}) {
    EXPECT_EQ(test::messageOf([&] { TSingleFileSystem sfs(path, fmOpenRead | fmShareDenyNone, wrong); }),
              "TSingleFileSystem.Create - invalid password specified, file name = \"" + path + "\"")
        << wrong;
  }
  // These calls take the path and need no open container, so a program can ask them before it has
  // a password.
  EXPECT_TRUE(IsSingleFileEncrypted(path));
  EXPECT_TRUE(IsPasswordValid(path, "Bidlark-test-1"));
  // Starts with some text, so the check fails if the call leaves the string untouched.
  std::string question = "x";
  GetControlQuestion(path, question);
  EXPECT_EQ(question, "");  // the fixtures have no control question
}

}  // namespace
}  // namespace bidlark::container

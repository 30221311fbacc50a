/*
 * Gives container tests whole-file reads and writes, repeatable test data, writable fixture copies
 * and a sorted listing of a container. Linking it also removes the password delay for the test
 * program, through an environment registered before main. The helpers report problems as
 * GoogleTest failures, and the handles or searches they open are closed again before they return
 * normally.
 */
#include "ContainerTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "container/PageFileManager.h"
#include "support/TestSupport.h"

namespace bidlark::container::test {

namespace {

// Password checks wait 256 ms in production; the tests that measure the wait
// set it back themselves.
class FastPasswordChecks : public ::testing::Environment {
 public:
  void SetUp() override { TEST_SetPasswordDelay(std::chrono::milliseconds(0)); }
};

// GoogleTest takes ownership of the environment. The variable exists only so that its initializer
// registers it before the tests start.
[[maybe_unused]] ::testing::Environment* const kFastPasswords =
    ::testing::AddGlobalTestEnvironment(new FastPasswordChecks);

}  // namespace

std::string readWhole(TSingleFileSystem& sfs, const std::string& path, const std::string& password) {
  const std::int32_t h = sfs.FileOpen(path, fmOpenRead | fmShareDenyNone, password);
  EXPECT_GE(h, 0) << path;
  // EXPECT_GE does not leave the function, and an ASSERT cannot be used in one that returns a
  // value.
  if (h < 0) return {};
  const std::int64_t size = sfs.FileSize(h);
  std::string data(static_cast<std::size_t>(size), '\0');
  const std::int32_t n = sfs.FileRead(h, data.data(), static_cast<std::int32_t>(size));
  EXPECT_EQ(n, size) << path << " LastError " << sfs.LastError();
  sfs.FileClose(h);
  // A short read trims the buffer to what arrived, and a negative result becomes an empty string.
  data.resize(static_cast<std::size_t>(std::max(n, 0)));
  return data;
}

void writeWhole(TSingleFileSystem& sfs, const std::string& path, const std::string& content,
                const std::string& password) {
  const std::int32_t h = sfs.FileOpen(path, fmCreate, password);
  // Leaves only this helper; the calling test goes on after the failure.
  ASSERT_GE(h, 0) << path;
  const std::int32_t n = sfs.FileWrite(h, content.data(), static_cast<std::int32_t>(content.size()));
  EXPECT_EQ(n, static_cast<std::int32_t>(content.size())) << path << " LastError " << sfs.LastError();
  sfs.FileClose(h);
}

std::string pattern(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  // The xorshift steps below would keep a zero state at zero forever; the + 1 lets seed 0 start
  // from 1.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

std::string copyFixture(const std::filesystem::path& dir, const std::string& name) {
  const auto target = dir / name;
  std::filesystem::copy_file(bidlark::test::testdataDir() / "databases" / name, target,
                             std::filesystem::copy_options::overwrite_existing);
  // copy_file also copies the permissions, so the copy of a read-only fixture could not be opened
  // for writing.
  std::filesystem::permissions(target,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return target.string();
}

std::vector<std::string> listAll(TSingleFileSystem& sfs) {
  std::vector<std::string> out;
  std::function<void(const std::string&)> walk = [&](const std::string& dir) {
    TSFSSearchRec rec;
    std::vector<std::string> subdirs;
    for (std::int32_t rc = sfs.FindFirst(dir + "\\*.*", faAnyFile, rec); rc == sfsFindOk;
         rc = sfs.FindNext(rec)) {
      const std::string full = dir + "\\" + rec.Name;
      if ((rec.Attr & faDirectory) != 0) {
        out.push_back(full + "\\");
        subdirs.push_back(full);
      } else {
        out.push_back(full);
      }
    }
    // Subdirectories are collected and walked only after the search is closed, so one search is
    // open at a time however deep the tree is.
    sfs.FindClose(rec);
    for (const auto& d : subdirs) walk(d);
  };
  // The empty root makes the paths start with a backslash, as in "\a".
  walk("");
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace bidlark::container::test

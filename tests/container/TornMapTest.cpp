// A free-space map page torn by a process killed while writing it: the next
// open rebuilds the maps from the pages in use, and nothing is lost.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ContainerTestSupport.h"
#include "container/ContainerCheck.h"
#include "container/DirManager.h"
#include "container/FreeSpaceManager.h"
#include "container/OsFile.h"
#include "container/PageFileManager.h"
#include "container/SFSFormat.h"
#include "container/SingleFileSystem.h"
#include "support/TestSupport.h"

namespace bidlark::container {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint16_t kWriter = fmOpenReadWrite | fmShareDenyWrite;
constexpr std::size_t kPage = 4096;
constexpr int kCut = 42;  // the exit status of a writer whose write was cut

std::int64_t pageOffset(std::int32_t pageNo) {
  return static_cast<std::int64_t>(kPartHeaderSize) + static_cast<std::int64_t>(pageNo) * kPage;
}

// What the check finds, less the pages a killed writer had taken and not
// yet used (leaked, not lost) when `leaksAllowed`.
std::vector<std::string> problems(TSingleFileSystem& sfs, bool leaksAllowed) {
  std::vector<std::string> found;
  for (const std::string& line : CheckContainer(sfs)) {
    if (leaksAllowed && line.find("is marked in use but nothing uses it") != std::string::npos) continue;
    found.push_back(line);
  }
  return found;
}

// The container is sound, holds what was written, and takes more.
void expectSoundAndWritable(const std::string& path, const std::string& big, const std::string& memo,
                            bool leaksAllowed = false) {
  {
    TSingleFileSystem sfs(path, kWriter);
    EXPECT_EQ(problems(sfs, leaksAllowed), std::vector<std::string>{});
    EXPECT_TRUE(test::readWhole(sfs, "big") == big);
    EXPECT_EQ(test::readWhole(sfs, "memo"), memo);
    test::writeWhole(sfs, "more", test::pattern(70000, 5));
  }
  TSingleFileSystem sfs(path, kWriter);
  EXPECT_EQ(problems(sfs, leaksAllowed), std::vector<std::string>{});
  EXPECT_EQ(test::readWhole(sfs, "more"), test::pattern(70000, 5));
  EXPECT_TRUE(test::readWhole(sfs, "big") == big);
}

// A container past the span whose first PFS bits share a cache block with
// the page's header: growing it changes PFS page 1 beyond that block. The
// writer that grows it is stopped in its first, second, ... write of that
// page, cut at the block boundary, until a cut tears the page.
TEST(TornMapTest, AMapPageTornByAKillIsRebuiltOnTheNextOpen) {
  bidlark::test::TempDir dir;
  const std::string path = (dir / "m.edb").string();
  const std::string big = test::pattern(120u << 20, 3);
  const std::string memo = test::pattern(5000, 4);
  {
    TSingleFileSystem sfs(path, fmCreate);
    test::writeWhole(sfs, "big", big);
    test::writeWhole(sfs, "memo", memo);
    ASSERT_EQ(sfs.FreeSpace().PFSPageMap()[0], 1);
    ASSERT_LT(sfs.PageFile().UntornDataBytes(1) * 8, sfs.PageFile().Header().TotalPageCount);
  }
  const Bytes before = bidlark::test::readBytes(path);

  bool tore = false;
  for (int cutAt = 1; !tore; ++cutAt) {
    SCOPED_TRACE("cut in write " + std::to_string(cutAt) + " of PFS page 1");
    bidlark::test::writeBytes(path, before);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      static int writes = 0;
      TEST_SetOsWriteCut({[cutAt](std::int64_t offset, std::int64_t count) -> std::int64_t {
                            if (offset != pageOffset(1) || ++writes < cutAt) return count;
                            return (offset / 4096 + 1) * 4096 - offset;
                          },
                          [] { ::_exit(kCut); }});
      try {
        TSingleFileSystem sfs(path, kWriter);
        test::writeWhole(sfs, "grown", test::pattern(300000, 6));
      } catch (...) {
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), kCut) << "no cut of PFS page 1 tore it";
    {
      TPageFileManager pages(path, fmOpenRead | fmShareDenyNone, "", "", "", false, 4, 16);
      TFFPage page;
      pages.AllocPageBuffer(page);
      tore = !pages.ReadPage(page, 1, true, "", -1);
      if (tore) {
        EXPECT_EQ(pages.LastError(), pfmErrCheckValue);
      }
    }
    if (tore) {
      // Read-only, the torn page's pages count as in use and nothing is
      // written.
      const Bytes torn = bidlark::test::readBytes(path);
      {
        TSingleFileSystem sfs(path, fmOpenRead | fmShareDenyNone);
        EXPECT_EQ(test::readWhole(sfs, "memo"), memo);
      }
      EXPECT_TRUE(bidlark::test::readBytes(path) == torn);
    }
    // A rebuilt map is exact; a kill that tore nothing may have leaked the
    // pages it was taking.
    expectSoundAndWritable(path, big, memo, !tore);
  }
}

// A map page that fails its check for any reason reads like a torn one.
class FlippedMapPageTest : public testing::TestWithParam<std::int32_t> {};

TEST_P(FlippedMapPageTest, IsRebuiltAndTheFilesKeepTheirBytes) {
  bidlark::test::TempDir dir;
  const std::string path = (dir / "m.edb").string();
  const std::string big = test::pattern(200000, 7);
  const std::string memo = test::pattern(3000, 8);
  {
    TSingleFileSystem sfs(path, fmCreate);
    test::writeWhole(sfs, "big", big);
    test::writeWhole(sfs, "gone", test::pattern(50000, 9));
    test::writeWhole(sfs, "memo", memo);
    ASSERT_TRUE(sfs.DeleteFile("gone"));  // free pages among used ones
  }
  Bytes bytes = bidlark::test::readBytes(path);
  bytes[static_cast<std::size_t>(pageOffset(GetParam()) + 32 + 1)] ^= 0x10;
  bidlark::test::writeBytes(path, bytes);
  expectSoundAndWritable(path, big, memo);
}

INSTANTIATE_TEST_SUITE_P(Pages, FlippedMapPageTest, testing::Values(1, 2, 3), [](const auto& row) {
  return std::string(row.param == 1 ? "PFS" : row.param == 2 ? "GAM" : "SGAM");
});

TEST(TornMapTest, WithADamagedFileMapTooTheOpenStillFails) {
  bidlark::test::TempDir dir;
  const std::string path = (dir / "m.edb").string();
  std::int32_t mapPage = 0;
  {
    TSingleFileSystem sfs(path, fmCreate);
    test::writeWhole(sfs, "big", test::pattern(200000, 7));
    mapPage = sfs.Directory().Entries().Item(sfs.Directory().FindByName("big")).FirstMapPageNo;
  }
  Bytes bytes = bidlark::test::readBytes(path);
  bytes[static_cast<std::size_t>(pageOffset(1) + 32 + 1)] ^= 0x10;
  bytes[static_cast<std::size_t>(pageOffset(mapPage) + 32 + 1)] ^= 0x10;
  bidlark::test::writeBytes(path, bytes);
  EXPECT_EQ(test::messageOf([&] { TSingleFileSystem sfs(path, kWriter); }),
            "TFreeSpaceManager.LoadPFS - can not load page, pageNo = 1");
  EXPECT_TRUE(bidlark::test::readBytes(path) == bytes);
}

}  // namespace
}  // namespace bidlark::container

// Two programs on one container, and programs killed at the worst moment:
// every other writer is refused while one writes (also across the whole of
// a rebuild), and a kill at any point of a rebuild or a file replacement
// leaves the container's name holding one whole container.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "ContainerTestSupport.h"
#include "container/ContainerCheck.h"
#include "container/DirManager.h"
#include "container/OsFile.h"
#include "container/PageFileManager.h"
#include "container/SingleFileSystem.h"
#include "container/UserFilePageMap.h"
#include "support/TestSupport.h"

namespace bidlark::container {
namespace {

namespace fs = std::filesystem;
using test::listAll;
using test::pattern;
using test::readWhole;
using test::writeWhole;

constexpr std::uint16_t kWriter = fmOpenReadWrite | fmShareDenyWrite;
constexpr std::uint16_t kReader = fmOpenRead | fmShareDenyWrite;

// Runs fn in a child process; its exit status (128 + signal when killed).
int inChild(const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 99;
    try {
      code = fn();
    } catch (...) {
      code = 98;
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// Whether another process may open the container in this mode (0 yes, 1 refused).
int otherProcessOpens(const std::string& path, std::uint16_t mode, const std::string& password = "") {
  return inChild([&] {
    try {
      TSingleFileSystem sfs(path, mode, password);
      return 0;
    } catch (const bidlark::Exception&) {
      return 1;
    }
  });
}

class CrashTest : public ::testing::Test {
 protected:
  CrashTest() { TEST_SetPasswordDelay(std::chrono::milliseconds(0)); }
  ~CrashTest() override {
    TSingleFileSystem::TEST_SetRebuildStepHook({});
    TEST_SetPasswordDelay(std::chrono::milliseconds(256));
  }
  std::string path(const std::string& name = "c.edb") const { return (dir_ / name).string(); }
  void make(const std::string& password = "") {
    TSingleFileSystem sfs(path(), fmCreate, password);
    ASSERT_TRUE(sfs.ForceDirectories("tables"));
    writeWhole(sfs, "tables\\Sales.dat", pattern(300000, 1));
    writeWhole(sfs, "tables\\Sales.idx", pattern(50000, 2));
    writeWhole(sfs, "notes", "kept");
  }
  // The container at the path opens (under one of the passwords) and holds
  // exactly what make() put in.
  void expectWhole(const std::vector<std::string>& passwords) {
    for (const auto& password : passwords) {
      try {
        TSingleFileSystem sfs(path(), fmOpenRead | fmShareDenyNone, password);
        EXPECT_EQ(listAll(sfs), (std::vector<std::string>{"\\notes", "\\tables\\", "\\tables\\Sales.dat",
                                                          "\\tables\\Sales.idx"}));
        EXPECT_TRUE(readWhole(sfs, "tables\\Sales.dat") == pattern(300000, 1));
        EXPECT_TRUE(readWhole(sfs, "tables\\Sales.idx") == pattern(50000, 2));
        EXPECT_EQ(readWhole(sfs, "notes"), "kept");
        EXPECT_EQ(CheckContainer(sfs), std::vector<std::string>{});
        return;
      } catch (const bidlark::Exception&) {
      }
    }
    ADD_FAILURE() << "no whole container at " << path();
  }
  bidlark::test::TempDir dir_;
};

TEST_F(CrashTest, AWriterKeepsOtherWritersAndReadersOut) {
  make();
  {
    TSingleFileSystem writer(path(), kWriter);
    EXPECT_EQ(otherProcessOpens(path(), kWriter), 1);
    EXPECT_EQ(otherProcessOpens(path(), kReader), 1);  // it would read pages being written
    EXPECT_EQ(otherProcessOpens(path(), fmOpenRead | fmShareDenyNone), 0);
  }
  {
    TSingleFileSystem reader(path(), kReader);
    EXPECT_EQ(otherProcessOpens(path(), kWriter), 1);
    EXPECT_EQ(otherProcessOpens(path(), kReader), 0);  // readers share
  }
  EXPECT_EQ(otherProcessOpens(path(), kWriter), 0);
}

TEST_F(CrashTest, NoOtherWriterGetsInAtAnyStepOfARebuild) {
  make("secret");
  for (const bool changePassword : {false, true}) {
    std::vector<std::string> steps;
    int refused = 0;
    TSingleFileSystem::TEST_SetRebuildStepHook([&](const std::string& step) {
      steps.push_back(step);
      // Whatever the name holds by now, another writer's open of it is
      // refused by the sharing rules (before any password is looked at).
      const int code = inChild([&] {
        OsFile file;
        return file.open(path(), {.access = OsAccess::ReadWrite, .share = OsShare::DenyWrite}) ==
                       kOsSharingViolation
                   ? 1
                   : 0;
      });
      if (code == 1) ++refused;
    });
    TSingleFileSystem sfs(path(), kWriter, "secret");
    std::string log;
    if (changePassword) {
      ASSERT_TRUE(sfs.ChangeEncryption("other", "", "")) << sfs.ChangeEncryptionLog();
      ASSERT_TRUE(sfs.ChangeEncryption("secret", "", "")) << sfs.ChangeEncryptionLog();
    } else {
      ASSERT_TRUE(sfs.Repair(log, false)) << log;
    }
    const std::size_t expected = changePassword ? 8 : 4;
    EXPECT_EQ(steps.size(), expected);
    EXPECT_EQ(refused, static_cast<int>(expected));
  }
}

struct KillCase {
  const char* name;
  const char* step;
  const char* oldPassword;
  const char* newPassword;  // nullptr: Repair
};

class KillAtStepTest : public CrashTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KillAtStepTest, LeavesOneWholeContainerAtTheName) {
  const KillCase& c = GetParam();
  make(c.oldPassword);
  const int status = inChild([&] {
    TSingleFileSystem::TEST_SetRebuildStepHook([&](const std::string& step) {
      if (step == c.step) ::raise(SIGKILL);
    });
    TSingleFileSystem sfs(path(), kWriter, c.oldPassword);
    std::string log;
    if (c.newPassword == nullptr) return sfs.Repair(log, false) ? 0 : 1;
    return sfs.ChangeEncryption(c.newPassword, "", "") ? 0 : 1;
  });
  ASSERT_EQ(status, 128 + SIGKILL);
  expectWhole({c.oldPassword, c.newPassword == nullptr ? c.oldPassword : c.newPassword});
  const auto leftovers = FindRebuildLeftovers(path());
  const bool beforeRename = std::string(c.step) == "written" || std::string(c.step) == "opened";
  EXPECT_EQ(leftovers.size(), beforeRename ? 1u : 0u);
  if (!leftovers.empty()) {
    // A rebuilt copy (it may be the plain text of a protected container)
    // is the owner's alone, and the next rebuild leaves it alone.
    EXPECT_EQ(fs::status(leftovers[0]).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const auto bytes = bidlark::test::readBytes(leftovers[0]);
    TSingleFileSystem sfs(path(), kWriter, c.oldPassword);
    std::string log;
    EXPECT_FALSE(sfs.Repair(log, false));
    EXPECT_EQ(bidlark::test::readBytes(leftovers[0]), bytes);
  }
}

const KillCase kKillCases[] = {
    {"RepairWritten", "written", "", nullptr},
    {"RepairOpened", "opened", "", nullptr},
    {"RepairRenamed", "renamed", "", nullptr},
    {"RepairReleased", "released", "", nullptr},
    {"NewPasswordWritten", "written", "", "fresh"},
    {"NewPasswordOpened", "opened", "", "fresh"},
    {"NewPasswordRenamed", "renamed", "", "fresh"},
    {"ChangedPasswordOpened", "opened", "old", "fresh"},
    {"ChangedPasswordRenamed", "renamed", "old", "fresh"},
    {"RemovedPasswordWritten", "written", "old", ""},
    {"RemovedPasswordOpened", "opened", "old", ""},
    {"RemovedPasswordRenamed", "renamed", "old", ""},
    {"RemovedPasswordReleased", "released", "old", ""},
};

INSTANTIATE_TEST_SUITE_P(Steps, KillAtStepTest, ::testing::ValuesIn(kKillCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(CrashTest, KilledRepairWithLossesKeepsTheOriginalOrTheRebuilt) {
  make();
  {
    // One damaged data page: the repair keeps the original beside the
    // rebuilt container.
    TSingleFileSystem sfs(path(), kWriter);
    TDirectoryElement e = sfs.Directory().Entries().Item(sfs.Directory().FindByName("notes"));
    TIntegerArray* maps = nullptr;
    TIntegerArray* datas = nullptr;
    sfs.FileMaps().GetMaps(e, maps, datas);
    const std::int64_t offset = sfs.PageFile().PageNoToOffset((*datas)[0]) + 40;
    std::uint8_t b = 0;
    ASSERT_EQ(sfs.PageFile().File().ReadAt(offset, &b, 1), 1);
    b ^= 1;
    ASSERT_EQ(sfs.PageFile().File().WriteAt(offset, &b, 1), 1);
  }
  const auto original = bidlark::test::readBytes(path());
  const int status = inChild([&] {
    TSingleFileSystem::TEST_SetRebuildStepHook([](const std::string& step) {
      if (step == "kept") ::raise(SIGKILL);
    });
    TSingleFileSystem sfs(path(), kWriter);
    std::string log;
    return sfs.Repair(log, false) ? 0 : 1;
  });
  ASSERT_EQ(status, 128 + SIGKILL);
  EXPECT_EQ(bidlark::test::readBytes(path()), original);  // the name still has the original
  EXPECT_EQ(bidlark::test::readBytes(path("c.edb0")), original);
}

TEST_F(CrashTest, KilledAtRandomPointsOfRebuildsAndReplacements) {
  make("pw");
  std::mt19937 random(12345);
  for (int round = 0; round < 12; ++round) {
    const bool replace = round % 3 == 2;
    const pid_t pid = ::fork();
    if (pid == 0) {
      try {
        TSingleFileSystem sfs(path(), kWriter, "pw");
        for (;;) {
          std::string log;
          if (!replace) {
            if (!sfs.Repair(log, false)) ::_exit(1);
            continue;
          }
          // The same content again, through a second file and a switch.
          writeWhole(sfs, "tables\\~partial", pattern(300000, 1));
          if (!sfs.ReplaceFile("tables\\Sales.dat", "tables\\~partial")) ::_exit(2);
        }
      } catch (...) {
        ::_exit(3);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 30000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << " exit " << WEXITSTATUS(status);
    if (replace) {
      // A kill between the switch's steps leaves pages nobody owns, or the
      // partial copy; a repair takes both away.
      TSingleFileSystem sfs(path(), kWriter, "pw");
      if (sfs.FileExists("tables\\~partial")) {
        ASSERT_TRUE(sfs.DeleteFile("tables\\~partial"));
      }
      // Only the allocation maps may be behind: pages taken that no file
      // owns. Never a page two files share or one in use marked free.
      for (const auto& problem : CheckContainer(sfs)) {
        const bool leaked = problem.find("is marked in use but nothing uses it") != std::string::npos ||
                            problem.find("is marked wholly free but has pages in use") != std::string::npos ||
                            problem.find("is wholly free but not marked so") != std::string::npos ||
                            problem.find("is marked partly used but is") != std::string::npos;
        EXPECT_TRUE(leaked) << problem;
      }
      std::string log;
      ASSERT_TRUE(sfs.Repair(log, false)) << log;
      EXPECT_EQ(log, "");
    }
    for (const auto& left : FindRebuildLeftovers(path())) {
      ASSERT_TRUE(DeleteVADI(left));
    }
    expectWhole({"pw"});
  }
}

TEST_F(CrashTest, ReplaceFileSwitchesWholeFilesOnly) {
  make();
  TSingleFileSystem sfs(path(), kWriter);
  writeWhole(sfs, "tables\\new", "the new content");
  const std::int32_t h = sfs.FileOpen("notes", fmOpenRead);
  EXPECT_FALSE(sfs.ReplaceFile("notes", "tables\\new"));  // the target is open
  sfs.FileClose(h);
  EXPECT_TRUE(sfs.ReplaceFile("notes", "tables\\new"));
  EXPECT_EQ(readWhole(sfs, "notes"), "the new content");
  EXPECT_FALSE(sfs.FileExists("tables\\new"));
  writeWhole(sfs, "moved", "x");
  EXPECT_TRUE(sfs.ReplaceFile("fresh", "moved"));  // no target: a rename
  EXPECT_EQ(readWhole(sfs, "fresh"), "x");
  EXPECT_FALSE(sfs.ReplaceFile("fresh", "nothing"));
  EXPECT_FALSE(sfs.ReplaceFile("tables", "fresh"));  // a folder is no file
  EXPECT_EQ(CheckContainer(sfs), std::vector<std::string>{});
}

}  // namespace
}  // namespace bidlark::container

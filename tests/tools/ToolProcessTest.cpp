// bidlark-db as a program among others: closed standard descriptors, an
// output that cannot be written, signals that stop it, a disk that fills up,
// and core images. These start the real binary.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "TableCommandsTestSupport.h"

namespace bidlark::tools::test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

// Prepares and checks databases in this process with runTableTool, and starts the real binary for
// the step under test, since descriptors, signals and resource limits belong to a whole process.
// runToolProgram waits for the run and lets a hook rearrange the child's descriptors, while
// BackgroundTool leaves it running so that it can be sent a signal. Two tests make a control run
// first, to rule out another cause for their result. Tests skip themselves when the system lacks a
// device, core images or the right to mount.
class ToolProcessTest : public TableToolTest {
 protected:
  std::string sample(const std::string& name, int records = 20) {
    const std::string path = (dir_ / name).string();
    const ToolRun run = runTableTool({"create-sample", path, "--records", std::to_string(records)});
    // EXPECT and not ASSERT, which can only be used in a function returning void; after a failure
    // the path is still returned and the test goes on.
    EXPECT_EQ(run.code, 0) << run.err;
    return path;
  }
  // Whether `check` finds the database sound.
  static void expectSound(const std::string& db) {
    const ToolRun check = runTableTool({"check", db});
    EXPECT_EQ(check.code, 0) << check.out << check.err;
    EXPECT_EQ(check.out, "no problems found\n");
  }
};

// With a standard descriptor closed, the next file opened would take its
// number: the database must never become the tool's input, output or error.
TEST_F(ToolProcessTest, ClosedStandardDescriptorsNeverBecomeTheDatabase) {
  struct Case {
    const char* name;
    int closed;
    std::vector<std::string> words;  // after the database
    int code;
    std::string out;
  };
  // `create-sample` fails here because the table is already there, and its message is bound for
  // the closed standard error. Exit 0 with standard output closed is expected, unlike a standard
  // output that is open but refuses the bytes.
  const Case cases[] = {
      {"info with stdout closed", STDOUT_FILENO, {"info", "@", "Sales"}, 0, ""},
      {"dump with stdout closed", STDOUT_FILENO, {"dump", "@", "Sales"}, 0, ""},
      {"failing create-sample with stderr closed", STDERR_FILENO, {"create-sample", "@"}, 1, ""},
      {"tables with stdin closed", STDIN_FILENO, {"tables", "@"}, 0, "Sales\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db = sample("closed-" + std::to_string(++n) + ".edb");
    // Output sent to a descriptor that had become the database would start at offset 0, so the
    // first 512 bytes would show it. The text searches below cover the rest of the file.
    const std::string before = readText(db).substr(0, 512);
    std::vector<std::string> words = c.words;
    for (std::string& w : words) {
      if (w == "@") w = db;
    }
    const int closed = c.closed;
    const ToolRun run = runToolProgram(words, [closed] { close(closed); });
    EXPECT_EQ(run.code, c.code) << run.err;
    EXPECT_EQ(run.out, c.out);
    const std::string after = readText(db);
    EXPECT_EQ(after.substr(0, 512), before);
    EXPECT_EQ(after.find("\"recordCount\""), std::string::npos);
    EXPECT_EQ(after.find("already exists"), std::string::npos);
    expectSound(db);
  }
}

TEST_F(ToolProcessTest, AnOutputThatCannotBeWrittenIsAFailure) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
  const std::string db = sample("full.edb");
  // Some of these write only a few bytes, which may stay in a buffer until the end, so a failure
  // of the last flush has to count as well. `codec compress` reads /dev/null here and must still
  // meet the failure.
  const std::vector<std::vector<std::string>> commands = {
      {"tables", db},
      {"info", db, "Sales"},
      {"dump", db, "Sales"},
      {"dump", db, "Sales", "--format", "csv"},
      {"container", "cat", db, "Sales.dat"},
      {"codec", "compress", "--level", "fastest"},
      {"--help"},
      {"--version"},
      {"dump", "--help"},
  };
  for (const auto& words : commands) {
    SCOPED_TRACE(testing::PrintToString(words));
    const ToolRun run = runToolProgram(words, [] {
      const int full = ::open("/dev/full", O_WRONLY);
      if (full >= 0) dup2(full, STDOUT_FILENO);
    });
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "bidlark-db: cannot write to standard output: No space left on device\n");
  }
}

// The first failed write ends the walk over the records: what follows is
// not read (a lost record at the end would otherwise be counted, and its
// note would take the place of the failed write's).
TEST_F(ToolProcessTest, DumpAndFindStopAtTheFirstFailedWrite) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
  // The lost record lies at the end of 600, far behind the first failed write, so its note can
  // only appear if the walk went on.
  const std::string db = sampleWithLostRecords(dir_ / "shop", 600, {599}).string();
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"dump", db, "Sales"},
                                             {"dump", db, "Sales", "--format", "csv"},
                                             {"find", db, "Sales", "--filter", "City like '%'"}}) {
    SCOPED_TRACE(testing::PrintToString(words));
    // The control run: with writes that succeed, the walk reaches the lost record and reports it.
    // It exits with 1 as well, so only the message tells the two runs apart.
    const ToolRun toNull = runToolProgram(words, [] {
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, STDOUT_FILENO);
    });
    EXPECT_EQ(toNull.code, 1);
    EXPECT_THAT(toNull.err, HasSubstr("1 record(s) of table \"Sales\" read as zero bytes"));
    const ToolRun run = runToolProgram(words, [] {
      const int full = ::open("/dev/full", O_WRONLY);
      if (full >= 0) dup2(full, STDOUT_FILENO);
    });
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "bidlark-db: cannot write to standard output: No space left on device\n");
  }
}

// Waits until `pid` runs `program` and sleeps (blocked on its input), so a
// signal reaches the program itself and not the child before its exec.
void waitUntilBlockedIn(pid_t pid, const std::string& program) {
  const std::string proc = "/proc/" + std::to_string(pid);
  // After ten seconds the function returns just the same, so a program that never gets there
  // cannot hang the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    // Before its exec the child still shows the test's own binary here. `equivalent` compares the
    // files and not the spelling, so /bin/cat also matches where /bin is a link.
    const bool running = fs::equivalent(fs::read_symlink(proc + "/exe", ec), program, ec) && !ec;
    if (running && readText(proc + "/status").find("State:\tS") != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST_F(ToolProcessTest, TheToolLeavesNoCoreImage) {
  rlimit limit{};
  // The child can raise its soft limit no further than the hard one, so a hard limit of 0 rules
  // out core images.
  if (getrlimit(RLIMIT_CORE, &limit) != 0 || limit.rlim_max == 0) GTEST_SKIP() << "core images are off";
  const fs::path cores = dir_ / "cores";
  fs::create_directories(cores);
  // A program blocked on its input, aborted; true when it left a core image.
  auto dumpsCore = [&](const std::string& program, const std::vector<std::string>& args) {
    // The parent holds the writing end open until the child has ended; closed sooner, the child
    // would read end of file and could exit before the signal.
    int input[2];
    if (pipe(input) != 0) return false;
    const pid_t pid = fork();
    if (pid == 0) {
      rlimit unlimited{limit.rlim_max, limit.rlim_max};
      setrlimit(RLIMIT_CORE, &unlimited);
      // A core image with a relative name then lands in the temporary folder. Codes 126 and 127
      // are normal exits, so a child that could not start counts as leaving no core image.
      if (chdir(cores.c_str()) != 0) _exit(126);
      dup2(input[0], STDIN_FILENO);
      close(input[0]);
      close(input[1]);
      const int devNull = ::open("/dev/null", O_WRONLY);
      dup2(devNull, STDOUT_FILENO);
      std::vector<std::string> argv{program};
      argv.insert(argv.end(), args.begin(), args.end());
      // These pointers refer to the strings in `argv`, which must not change from here on.
      std::vector<char*> cargv;
      for (std::string& word : argv) cargv.push_back(word.data());
      cargv.push_back(nullptr);
      execv(program.c_str(), cargv.data());
      _exit(127);
    }
    close(input[0]);
    waitUntilBlockedIn(pid, program);
    kill(pid, SIGABRT);
    int status = 0;
    waitpid(pid, &status, 0);
    close(input[1]);
    return WIFSIGNALED(status) && WCOREDUMP(status);
  };
  // `cat` is the control: without a core image from it, the absence of one from the tool would
  // prove nothing.
  if (!fs::exists("/bin/cat") || !dumpsCore("/bin/cat", {}))
    GTEST_SKIP() << "this system writes no core images";
  EXPECT_FALSE(dumpsCore(BIDLARK_DB_TOOL, {"codec", "hash", "md4"}));
}

// A long create-sample stopped by a signal: it says so, exits 128 + the
// signal, leaves no "Sales" (nor a database it made), and a rerun works.
TEST_F(ToolProcessTest, ASignalStopsCreateSampleAndLeavesNothingThatLooksComplete) {
  struct Case {
    const char* name;
    int signal;
    bool existingContainer;
    int code;
    std::string line;
  };
  // 128 + 15 = 143 for SIGTERM and 128 + 2 = 130 for SIGINT. Wait() gives -1 for a program ended
  // by a signal, so these codes show that the tool handled it and exited by itself.
  const Case cases[] = {
      {"SIGTERM into a new container", SIGTERM, false, 143, "bidlark-db: interrupted by SIGTERM; "},
      {"SIGINT into an existing container", SIGINT, true, 130, "bidlark-db: interrupted by SIGINT; "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db = (dir_ / (std::string(c.existingContainer ? "existing" : "new") + ".edb")).string();
    if (c.existingContainer) {
      ASSERT_EQ(runTableTool({"container", "create", db}).code, 0);
    }
    const std::uintmax_t emptySize = c.existingContainer ? fs::file_size(db) : 0;
    BackgroundTool tool({"create-sample", db, "--records", "2000000"}, dir_.path());
    // Until records are being written.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A new container does not exist at first; the error then counts as size 0 and the wait goes
    // on.
    auto size = [&] {
      std::error_code ec;
      const std::uintmax_t bytes = fs::file_size(db, ec);
      return ec ? 0 : bytes;
    };
    // Growth of 200000 bytes is taken as records under way. It is measured from the empty
    // container's size, so bytes that were already there do not count.
    while (std::chrono::steady_clock::now() < deadline && size() < emptySize + 200000)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(kill(tool.Pid(), c.signal), 0);
    const ToolRun run = tool.Wait();
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.out, "");
    // How many records were made depends on timing, so only the text around that number is
    // compared.
    EXPECT_THAT(run.err, StartsWith(c.line + "the table \"Sales\" was not created ("));
    EXPECT_THAT(run.err, testing::EndsWith(" of 2000000 records were made, and removed)\n"));
    EXPECT_EQ(splitLines(run.err).size(), 1u) << run.err;
    if (c.existingContainer) {
      const ToolRun tables = runTableTool({"tables", db});
      EXPECT_EQ(tables.code, 0);
      EXPECT_EQ(tables.out, "");
      expectSound(db);
    } else {
      EXPECT_FALSE(fs::exists(db));
    }
    const ToolRun rerun = runTableTool({"create-sample", db, "--records", "30"});
    EXPECT_EQ(rerun.code, 0) << rerun.err;
    EXPECT_EQ(rerun.out, "created table \"Sales\" with 30 records in \"" + db + "\"\n");
  }
}

// A file system of 2 MB cannot take 5000 sales: the failure reaches the exit
// status and no "Sales" is left.
class SmallDiskTest : public ToolProcessTest {
 protected:
  // GTEST_SKIP here keeps the test body from running, but TearDown still runs, hence `mounted_`,
  // set only once the mount succeeded.
  void SetUp() override {
    ToolProcessTest::SetUp();
    disk_ = dir_ / "small";
    fs::create_directories(disk_);
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    if (mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=2m") != 0)
      GTEST_SKIP() << "cannot mount a small tmpfs here";
    mounted_ = true;
  }
  void TearDown() override {
    // Unmounted before the base class and `dir_` clean up; MNT_DETACH takes the mount away even
    // when something on it is still open.
    if (mounted_) umount2(disk_.c_str(), MNT_DETACH);
    ToolProcessTest::TearDown();
  }
  fs::path disk_;
  bool mounted_ = false;
};

TEST_F(SmallDiskTest, AFullDiskIsAFailureAndLeavesNoTable) {
  // Both rounds use the same path, so each has to leave it free: the first through the tool's own
  // cleanup, the second through the remove below.
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing container" : "new container");
    const std::string db = (disk_ / "s.edb").string();
    if (existing) {
      ASSERT_EQ(runTableTool({"container", "create", db}).code, 0);
    }
    const ToolRun run = runToolProgram({"create-sample", db, "--records", "5000"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    const std::vector<std::string> lines = splitLines(run.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), StartsWith("bidlark-db: the table \"Sales\" could not be written to \"" + db +
                                         "\"; nothing was created"));
    if (existing) {
      const ToolRun tables = runTableTool({"tables", db});
      EXPECT_EQ(tables.code, 0);
      EXPECT_EQ(tables.out, "");
      expectSound(db);
      fs::remove(db);
    } else {
      EXPECT_FALSE(fs::exists(db));
    }
  }
  // What fits is still made.
  const std::string db = (disk_ / "fits.edb").string();
  // 100 records on the same disk succeed, so the failures above came from the size of the table
  // and not from the mount.
  const ToolRun run = runToolProgram({"create-sample", db, "--records", "100"});
  EXPECT_EQ(run.code, 0) << run.err;
  expectSound(db);
}

}  // namespace
}  // namespace bidlark::tools::test

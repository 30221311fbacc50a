#pragma once
// Running bidlark-db in the tests of its table commands: in-process through
// runTool, or as a separate program (the real binary).

#include <gtest/gtest.h>

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace bidlark::tools::test {

struct ToolRun {
  int code = 0;
  std::string out, err;
};

// bidlark-db with these words, in this process (a fresh engine before and
// after).
ToolRun runTableTool(const std::vector<std::string>& words);
// The same with `input` on standard input, as on a terminal when
// `interactive` (a password is then asked for).
ToolRun runTableToolWithInput(const std::vector<std::string>& words, const std::string& input,
                              bool interactive);
// The real binary with these words, as another program. `inChild` runs in
// the child just before the program starts (after its standard output and
// error were set to the pipes that are read, and its input to /dev/null),
// to close or redirect descriptors or set limits.
ToolRun runToolProgram(const std::vector<std::string>& words, const std::function<void()>& inChild = {});

// The real binary started in the background, its output going to files in
// `dir` (so that it never blocks on a pipe); Wait() collects it.
class BackgroundTool {
 public:
  BackgroundTool(const std::vector<std::string>& words, const std::filesystem::path& dir);
  ~BackgroundTool();
  BackgroundTool(const BackgroundTool&) = delete;
  BackgroundTool& operator=(const BackgroundTool&) = delete;
  [[nodiscard]] pid_t Pid() const { return pid_; }
  // Waits for the program to end; code is its exit status (-1 when a
  // signal ended it).
  ToolRun Wait();

 private:
  pid_t pid_ = -1;
  std::filesystem::path out_, err_;
};

// A file holding `secret`, for the --...-password-file options.
std::string secretFile(const std::filesystem::path& dir, const std::string& name, const std::string& secret);

// A writable copy of a fixture database (a file, or the folder folder-db).
std::filesystem::path copyFixtureDatabase(const std::string& name, const std::filesystem::path& dir);

std::string readText(const std::filesystem::path& path);
// A folder database of `records` sales (create-sample) in which the given
// physical records read as zero bytes, as records of pages the storage lost
// do (their index entries stay).
std::filesystem::path sampleWithLostRecords(const std::filesystem::path& folder, int records,
                                            const std::vector<int>& lost);
std::vector<std::string> splitLines(const std::string& text);

// Each test of the table commands starts without password variables in the
// environment and with a fresh engine.
class TableToolTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  bidlark::test::TempDir dir_;
};

}  // namespace bidlark::tools::test

#pragma once
// Running bidlark-db in the tests of its table commands: in-process through
// runTool, or as a separate program (the real binary).

#include <gtest/gtest.h>

#include <filesystem>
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
// The real binary with these words, as another program.
ToolRun runToolProgram(const std::vector<std::string>& words);

// A file holding `secret`, for the --...-password-file options.
std::string secretFile(const std::filesystem::path& dir, const std::string& name, const std::string& secret);

// A writable copy of a fixture database (a file, or the folder folder-db).
std::filesystem::path copyFixtureDatabase(const std::string& name, const std::filesystem::path& dir);

std::string readText(const std::filesystem::path& path);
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

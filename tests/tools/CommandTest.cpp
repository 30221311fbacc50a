/*
 * Tests the dispatcher and the option parser with two commands that it registers itself, so no
 * real command has to be involved. The commands are registered while the program starts, and each
 * test then passes words to runTool and looks at the exit code and the two output texts.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "tools/Command.h"

namespace bidlark::tools {
namespace {

// A command registered only in this test binary, to exercise the dispatcher.
int echoCommand(CommandContext& ctx) {
  // Names the options that take no value, so that --upper does not swallow the word after it. The
  // list below must name both kinds.
  Args args(ctx.words, {"upper"});
  args.allowOnly({"upper", "prefix"});
  args.maxPositional(1);
  std::string text = args.required(0, "TEXT");
  if (args.flag("upper")) {
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  ctx.out << args.option("prefix").value_or("") << text << "\n";
  return 0;
}

// Objects at namespace scope are built before main runs the tests, so both commands are known by
// then. The empty group name of the second makes it a command without a group.
const CommandRegistrar kEcho({"testgroup", "echo", "TEXT [--upper] [--prefix P]", "echoes", echoCommand});
const CommandRegistrar kFail({"", "test-fail", "", "fails", [](CommandContext&) -> int {
                                throw ToolError("it failed", 3);
                              }});

struct ToolRun {
  int code;
  std::string out, err;
};

ToolRun run(const std::vector<std::string>& words) {
  std::istringstream in;
  std::ostringstream out, err;
  std::vector<std::string> argv{"bidlark-db"};
  argv.insert(argv.end(), words.begin(), words.end());
  int code = runTool(argv, in, out, err);
  return {code, out.str(), err.str()};
}

TEST(CommandTest, DispatchesGroupCommandWithOptions) {
  ToolRun r = run({"testgroup", "echo", "abc", "--upper", "--prefix=>"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, ">ABC\n");
  EXPECT_EQ(r.err, "");
  // A lone dash after --prefix counts as its value, and options may come before the positional
  // word.
  r = run({"testgroup", "echo", "--prefix", "-", "x"});
  EXPECT_EQ(r.out, "-x\n");
}

TEST(CommandTest, FailuresGiveOneLineAndNonZeroExit) {
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err;
  };
  // The code tells where a run failed: 2 when no command was found, 1 for wrong arguments to a
  // known command, and whatever a ToolError carries, here 3.
  const Case cases[] = {
      {{"test-fail"}, 3, "bidlark-db: it failed\n"},
      {{"testgroup", "echo"}, 1, "bidlark-db: missing argument: TEXT\n"},
      {{"testgroup", "echo", "a", "b"}, 1, "bidlark-db: unexpected argument: b\n"},
      {{"testgroup", "echo", "a", "--bogus", "1"}, 1, "bidlark-db: unknown option --bogus\n"},
      {{"testgroup", "echo", "a", "--prefix"}, 1, "bidlark-db: option --prefix needs a value\n"},
      {{"nosuch"}, 2, "bidlark-db: unknown command: nosuch (see bidlark-db --help)\n"},
      {{"testgroup"}, 2, "bidlark-db: testgroup: missing command (see bidlark-db --help)\n"},
  };
  for (const auto& c : cases) {
    ToolRun r = run(c.words);
    EXPECT_EQ(r.code, c.code) << c.words[0];
    EXPECT_EQ(r.err, c.err) << c.words[0];
  }
}

TEST(CommandTest, HelpListsRegisteredCommands) {
  ToolRun r = run({"--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("testgroup echo TEXT [--upper] [--prefix P]"), std::string::npos);
}

}  // namespace
}  // namespace bidlark::tools

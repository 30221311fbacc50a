/*
 * Runs the command dispatcher through runTool and compares exit code, output and error text. Two
 * commands registered as static objects serve as subjects: one echoes its argument, the other
 * throws. The run helpers put the program name before the given words and pass string streams, or
 * an output that refuses all bytes. In the cases here a command's own error keeps its code, bad
 * arguments give 1, and an unknown or missing command gives 2.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "tools/Command.h"

namespace bidlark::tools {
namespace {

// A command registered only in this test binary, to exercise the dispatcher.
int echoCommand(CommandContext& ctx) {
  // upper is named here as an option without a value, so a word after it stays an argument; prefix
  // is not, and takes the next word or the text after "=".
  Args args(ctx.words, {"upper"});
  args.allowOnly({"upper", "prefix", "password-file"});
  args.maxPositional(1);
  std::string text = args.required(0, "TEXT");
  if (args.flag("upper")) {
    // toupper is undefined for negative values other than EOF, which a plain char can hold, hence
    // the cast to unsigned char.
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  ctx.out << args.option("prefix").value_or("") << text << "\n";
  return 0;
}

const CommandRegistrar kEcho({"testgroup", "echo", "TEXT [--upper] [--prefix P] [--password-file F]",
                              "echoes", echoCommand, "Options:\n  --upper  in capitals\n"});
// The empty group makes this a top-level command, called as just "test-fail". The 3 given to
// ToolError comes back as the exit code.
const CommandRegistrar kFail({"", "test-fail", "", "fails",
                              [](CommandContext&) -> int { throw ToolError("it failed", 3); }});

struct ToolRun {
  int code;
  std::string out, err;
};

// The caller supplies the output stream so that a test can pass one that fails. The out field
// stays empty here; run fills it from its own stream.
ToolRun runWith(const std::vector<std::string>& words, std::ostream& out) {
  std::istringstream in;
  std::ostringstream err;
  std::vector<std::string> argv{"bidlark-db"};
  argv.insert(argv.end(), words.begin(), words.end());
  int code = runTool(argv, in, out, err);
  return {code, "", err.str()};
}

ToolRun run(const std::vector<std::string>& words) {
  std::ostringstream out;
  ToolRun r = runWith(words, out);
  r.out = out.str();
  return r;
}

// An output that refuses every byte, as a full disk does.
class RefusingBuffer : public std::streambuf {
 protected:
  // A stream sends single characters through overflow and blocks through xsputn, so both have to
  // refuse; either result puts the stream into a failed state.
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST(CommandTest, DispatchesGroupCommandWithOptions) {
  ToolRun r = run({"testgroup", "echo", "abc", "--upper", "--prefix=>"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, ">ABC\n");
  EXPECT_EQ(r.err, "");
  // A lone "-" after the option is taken as its value, not as another option.
  r = run({"testgroup", "echo", "--prefix", "-", "x"});
  EXPECT_EQ(r.out, "-x\n");
}

TEST(CommandTest, FailuresGiveOneLineAndNonZeroExit) {
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"test-fail"}, 3, "bidlark-db: it failed\n"},
      {{"testgroup", "echo"}, 1, "bidlark-db: missing argument: TEXT\n"},
      {{"testgroup", "echo", "a", "b"}, 1, "bidlark-db: unexpected argument: b\n"},
      {{"testgroup", "echo", "a", "--bogus", "1"}, 1, "bidlark-db: unknown option --bogus\n"},
      // An unknown option at the end is named as unknown, not as one that
      // wants a value.
      {{"testgroup", "echo", "a", "--bogus"}, 1, "bidlark-db: unknown option --bogus\n"},
      {{"testgroup", "echo", "a", "--prefix"}, 1, "bidlark-db: option --prefix needs a value\n"},
      {{"nosuch"}, 2, "bidlark-db: unknown command: nosuch (see bidlark-db --help)\n"},
      {{"testgroup", "nosuch"},
       2,
       "bidlark-db: unknown command: testgroup nosuch (see bidlark-db testgroup --help)\n"},
      {{"testgroup"}, 2, "bidlark-db: testgroup: missing command (see bidlark-db testgroup --help)\n"},
      {{"--bogus"}, 2, "bidlark-db: unknown option --bogus (see bidlark-db --help)\n"},
  };
  // Standard output must stay empty on failure, so that a caller reading it never mistakes an
  // error for a result.
  for (const auto& c : cases) {
    ToolRun r = run(c.words);
    EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.words);
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.words);
    EXPECT_EQ(r.out, "") << testing::PrintToString(c.words);
  }
}

TEST(CommandTest, EveryCommandAndGroupHasItsOwnHelp) {
  ToolRun r = run({"testgroup", "echo", "--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "usage: bidlark-db testgroup echo TEXT [--upper] [--prefix P] [--password-file F]\n"
            "  echoes\n"
            "\n"
            "Options:\n"
            "  --upper  in capitals\n"
            "\n"
            "Environment:\n"
            "  BIDLARK_PASSWORD        the container password, when --password-file is not given\n"
            "Without the file or the variable, a password is asked for when standard input is a\n"
            "terminal. Passwords are never taken from the command line.\n");
  // -h too, and wherever it stands; the command itself does not run.
  EXPECT_EQ(run({"testgroup", "echo", "a", "-h"}).out, r.out);
  // Running this command would give code 3, so 0 proves that the help was answered without calling
  // it.
  EXPECT_EQ(run({"test-fail", "--help"}).code, 0);

  r = run({"testgroup", "--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, testing::StartsWith("usage: bidlark-db testgroup COMMAND [ARGUMENTS] [OPTIONS]\n"));
  EXPECT_THAT(r.out, testing::HasSubstr("  testgroup echo TEXT [--upper]"));
  EXPECT_THAT(r.out, testing::Not(testing::HasSubstr("test-fail")));
}

TEST(CommandTest, VersionIsOneLine) {
  ToolRun r = run({"--version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "bidlark-db " + toolVersion() + "\n");
  // MatchesRegex has to match the whole string, so a suffix after the third number fails.
  EXPECT_THAT(toolVersion(), testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));
}

TEST(CommandTest, AFailedWriteOfTheOutputIsAFailure) {
  RefusingBuffer refusing;
  std::ostream out(&refusing);
  // The echo command itself returns 0. The 1 comes from runTool, which notices that the output was
  // not written.
  ToolRun r = runWith({"testgroup", "echo", "abc"}, out);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "bidlark-db: cannot write to standard output\n");
  // A command that failed keeps its own line and code.
  std::ostream out2(&refusing);
  r = runWith({"test-fail"}, out2);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "bidlark-db: it failed\n");
}

TEST(CommandTest, HelpListsRegisteredCommandsAndEveryVariable) {
  ToolRun r = run({"--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("testgroup echo TEXT [--upper] [--prefix P]"), std::string::npos);
  for (const char* variable :
       {"BIDLARK_PASSWORD", "BIDLARK_TABLE_PASSWORD", "BIDLARK_NEW_PASSWORD", "BIDLARK_FILE_PASSWORD"}) {
    // The line break and two spaces before the name, and the space after it, demand an entry of
    // its own in the list; a mention inside a sentence doesn't count.
    EXPECT_THAT(r.out, testing::HasSubstr("\n  " + std::string(variable) + " ")) << variable;
  }
  EXPECT_THAT(r.out, testing::HasSubstr("--version"));
  // Without a command: the help, and a usage error.
  r = run({});
  // The help goes to standard output as with --help, but the code tells a script that nothing was
  // run.
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.out, testing::StartsWith("bidlark-db: inspects"));
}

}  // namespace
}  // namespace bidlark::tools

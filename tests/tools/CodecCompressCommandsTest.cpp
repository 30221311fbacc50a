/*
 * Runs codec compress and decompress inside the test process and compares the result with a direct
 * call of the compression code at the same level. Text is packed and unpacked again at each of the
 * three levels, with the level and the unpacked size handed to decompress by the caller. Empty
 * input gets its own test because the levels treat it differently. The last test feeds wrong
 * options and broken streams and expects one exact error line for each.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "codec/Compression.h"
#include "tools/Command.h"

namespace bidlark::tools {
namespace {

struct ToolRun {
  int code;
  std::string out, err;
};

ToolRun run(const std::vector<std::string>& words, const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out, err;
  // Both fixed words go in front here, so the tests below start with the command itself.
  std::vector<std::string> argv{"bidlark-db", "codec"};
  argv.insert(argv.end(), words.begin(), words.end());
  int code = runTool(argv, in, out, err);
  return {code, out.str(), err.str()};
}

// Repeats a line whose number counts from 0 to 96 and starts over, which gives text that packs
// well without being one constant run. The last line is cut to reach the exact size: 20 bytes give
// the first line, 21 bytes long, without its line end. Size 0 gives an empty string.
std::string sampleText(std::size_t size) {
  std::string s;
  for (std::size_t i = 0; s.size() < size; ++i) s += "item " + std::to_string(i % 97) + " sold to buyer\n";
  s.resize(size);
  return s;
}

TEST(CodecCompressCommandsTest, CompressWritesExactlyWhatTheCodecProduces) {
  const std::string text = sampleText(20000);
  struct Case {
    const char* level;
    codec::TCompressionLevel value;
  };
  for (const Case& c : {Case{"fastest", codec::clFastest}, Case{"default", codec::clDefault},
                        Case{"max", codec::clMax}}) {
    ToolRun r = run({"compress", "--level", c.level}, text);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::uint8_t> expected;
    std::size_t n = 0;
    // Asserted and not just expected, as the comparison below means nothing if the codec itself
    // fails.
    ASSERT_TRUE(codec::aaCompressBuffer(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), expected,
                                        n, c.value));
    EXPECT_EQ(r.out, std::string(expected.begin(), expected.end())) << c.level;

    ToolRun back = run({"decompress", "--level", c.level, "--size", std::to_string(text.size())}, r.out);
    ASSERT_EQ(back.code, 0) << back.err;
    EXPECT_EQ(back.out, text);
  }
}

TEST(CodecCompressCommandsTest, EmptyInputRoundTrips) {
  for (const char* level : {"fastest", "default", "max"}) {
    ToolRun r = run({"compress", "--level", level}, "");
    ASSERT_EQ(r.code, 0) << r.err;
    // The way back is skipped for this level, because its output is not empty. A non-empty stream
    // together with size 0 is an error case in the next test.
    if (std::string(level) == "fastest") {
      EXPECT_FALSE(r.out.empty());  // the zlib stream of no bytes
      continue;
    }
    // The other two levels turn no bytes into no bytes, and decompress must accept that empty
    // stream when the size is 0.
    EXPECT_EQ(r.out, "");
    ToolRun back = run({"decompress", "--level", level, "--size", "0"}, r.out);
    EXPECT_EQ(back.code, 0) << back.err;
    EXPECT_EQ(back.out, "");
  }
}

TEST(CodecCompressCommandsTest, BadInputGivesOneLineAndNonZeroExit) {
  const std::string text = sampleText(3000);
  // Packed through the tool itself, at two levels, so the cases below can cut a valid stream
  // short.
  const std::string packed = run({"compress", "--level", "default"}, text).out;
  const std::string zpacked = run({"compress", "--level", "fastest"}, text).out;
  const std::string size = std::to_string(text.size());
  struct Case {
    std::vector<std::string> words;
    std::string input;
    std::string err;
  };
  // A size must be a plain decimal number up to 2147483647, so one more is refused, as are a sign
  // and trailing letters. The last three cases give a wrong size for an intact stream of 3000
  // bytes. With 3007 the stream decodes fully and the two counts are named; with 2999 it does not
  // fit and is reported as damaged; 0 has a message of its own.
  const Case cases[] = {
      {{"compress"}, text, "bidlark-db: missing option --level fastest|default|max\n"},
      {{"compress", "--level", "best"}, text, "bidlark-db: unknown level \"best\" (use fastest, default or max)\n"},
      {{"compress", "--level", "max", "extra"}, text, "bidlark-db: unexpected argument: extra\n"},
      {{"decompress", "--level", "default"}, packed, "bidlark-db: missing option --size N\n"},
      {{"decompress", "--level", "default", "--size", "-5"}, packed,
       "bidlark-db: invalid --size \"-5\" (a byte count from 0 to 2147483647)\n"},
      {{"decompress", "--level", "default", "--size", "12x"}, packed,
       "bidlark-db: invalid --size \"12x\" (a byte count from 0 to 2147483647)\n"},
      {{"decompress", "--level", "default", "--size", "2147483648"}, packed,
       "bidlark-db: invalid --size \"2147483648\" (a byte count from 0 to 2147483647)\n"},
      {{"decompress", "--level", "default", "--size", size}, packed.substr(0, packed.size() - 1),
       "bidlark-db: cannot decompress: the stream is damaged or truncated\n"},
      {{"decompress", "--level", "fastest", "--size", size}, zpacked.substr(0, zpacked.size() / 2),
       "bidlark-db: cannot decompress: the stream is damaged or truncated\n"},
      {{"decompress", "--level", "max", "--size", size}, "garbage that is no stream at all",
       "bidlark-db: cannot decompress: the stream is damaged or truncated\n"},
      {{"decompress", "--level", "default", "--size", std::to_string(text.size() + 7)}, packed,
       "bidlark-db: the stream decodes to 3000 bytes, not 3007\n"},
      {{"decompress", "--level", "default", "--size", std::to_string(text.size() - 1)}, packed,
       "bidlark-db: cannot decompress: the stream is damaged or truncated\n"},
      {{"decompress", "--level", "default", "--size", "0"}, packed,
       "bidlark-db: the stream is not empty but --size is 0\n"},
  };
  for (const Case& c : cases) {
    ToolRun r = run(c.words, c.input);
    // The exact code is left open here; the error line is what tells the cases apart.
    EXPECT_NE(r.code, 0) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace bidlark::tools

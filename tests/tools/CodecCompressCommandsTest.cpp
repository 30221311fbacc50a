#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "codec/Compression.h"
#include "support/TestSupport.h"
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
  std::vector<std::string> argv{"bidlark-db", "codec"};
  argv.insert(argv.end(), words.begin(), words.end());
  int code = runTool(argv, in, out, err);
  return {code, out.str(), err.str()};
}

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
  for (const Case& c :
       {Case{"fastest", codec::clFastest}, Case{"default", codec::clDefault}, Case{"max", codec::clMax}}) {
    ToolRun r = run({"compress", "--level", c.level}, text);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::uint8_t> expected;
    std::size_t n = 0;
    ASSERT_TRUE(codec::aaCompressBuffer(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                                        expected, n, c.value));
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
    if (std::string(level) == "fastest") {
      EXPECT_FALSE(r.out.empty());  // the zlib stream of no bytes
      continue;
    }
    EXPECT_EQ(r.out, "");
    ToolRun back = run({"decompress", "--level", level, "--size", "0"}, r.out);
    EXPECT_EQ(back.code, 0) << back.err;
    EXPECT_EQ(back.out, "");
  }
}

TEST(CodecCompressCommandsTest, BadInputGivesOneLineAndNonZeroExit) {
  const std::string text = sampleText(3000);
  const std::string packed = run({"compress", "--level", "default"}, text).out;
  const std::string zpacked = run({"compress", "--level", "fastest"}, text).out;
  const std::string size = std::to_string(text.size());
  struct Case {
    std::vector<std::string> words;
    std::string input;
    std::string err;
  };
  const Case cases[] = {
      {{"compress"}, text, "bidlark-db: missing option --level fastest|default|max\n"},
      {{"compress", "--level", "best"},
       text,
       "bidlark-db: unknown level \"best\" (use fastest, default or max)\n"},
      {{"compress", "--level", "max", "extra"}, text, "bidlark-db: unexpected argument: extra\n"},
      {{"decompress", "--level", "default"}, packed, "bidlark-db: missing option --size N\n"},
      {{"decompress", "--level", "default", "--size", "-5"},
       packed,
       "bidlark-db: invalid --size \"-5\" (a byte count from 0 to 2147483647)\n"},
      {{"decompress", "--level", "default", "--size", "12x"},
       packed,
       "bidlark-db: invalid --size \"12x\" (a byte count from 0 to 2147483647)\n"},
      {{"decompress", "--level", "default", "--size", "2147483648"},
       packed,
       "bidlark-db: invalid --size \"2147483648\" (a byte count from 0 to 2147483647)\n"},
      {{"decompress", "--level", "default", "--size", size},
       packed.substr(0, packed.size() - 1),
       "bidlark-db: cannot decompress: the stream is damaged or truncated\n"},
      {{"decompress", "--level", "fastest", "--size", size},
       zpacked.substr(0, zpacked.size() / 2),
       "bidlark-db: cannot decompress: the stream is damaged or truncated\n"},
      {{"decompress", "--level", "max", "--size", size},
       "garbage that is no stream at all",
       "bidlark-db: cannot decompress: the stream is damaged or truncated\n"},
      {{"decompress", "--level", "default", "--size", std::to_string(text.size() + 7)},
       packed,
       "bidlark-db: the stream decodes to 3000 bytes, not 3007\n"},
      {{"decompress", "--level", "default", "--size", std::to_string(text.size() - 1)},
       packed,
       "bidlark-db: cannot decompress: the stream is damaged or truncated\n"},
      {{"decompress", "--level", "default", "--size", "0"},
       packed,
       "bidlark-db: the stream is not empty but --size is 0\n"},
  };
  for (const Case& c : cases) {
    ToolRun r = run(c.words, c.input);
    EXPECT_NE(r.code, 0) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
}

std::string referenceFile(const char* name) {
  const auto bytes = test::readBytes(test::testdataDir() / "ppmd-g" / name);
  return std::string(bytes.begin(), bytes.end());
}

// The raw streams are the reference vectors themselves: no Flags word, no
// chunks. random1m is the one whose model restarts on the way.
TEST(CodecPpmdCommandsTest, EncodeAndDecodeGiveTheReferenceStreams) {
  struct Case {
    const char* input;
    const char* stream;
    const char* order;
    const char* memory;
  };
  for (const Case& c : {Case{"empty.bin", "empty.o5.m20.ppm", "5", "20"},
                        Case{"text64k.txt", "text64k.o16.m50.ppm", "16", "50"},
                        Case{"random1m.bin", "random1m.o5.m20.ppm", "5", "20"}}) {
    SCOPED_TRACE(c.stream);
    const std::string input = referenceFile(c.input);
    const std::string stream = referenceFile(c.stream);
    ToolRun enc = run({"ppmd-encode", "--order", c.order, "--memory", c.memory}, input);
    ASSERT_EQ(enc.code, 0) << enc.err;
    EXPECT_EQ(enc.err, "");
    EXPECT_TRUE(enc.out == stream) << "encoded " << enc.out.size() << " bytes, expected " << stream.size();
    ToolRun dec =
        run({"ppmd-decode", "--order", c.order, "--memory", c.memory, "--size", std::to_string(input.size())},
            stream);
    ASSERT_EQ(dec.code, 0) << dec.err;
    EXPECT_TRUE(dec.out == input);
  }
}

TEST(CodecPpmdCommandsTest, BadArgumentsAndDamagedStreamsGiveOneLineAndNonZeroExit) {
  const std::string text = sampleText(3000);
  const std::string stream = run({"ppmd-encode", "--order", "6", "--memory", "1"}, text).out;
  ASSERT_FALSE(stream.empty());
  const std::string size = std::to_string(text.size());
  std::string flipped = stream;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x40);
  struct Case {
    std::vector<std::string> words;
    std::string input;
    std::string err;
  };
  const Case cases[] = {
      {{"ppmd-encode", "--memory", "20"}, text, "bidlark-db: missing option --order N\n"},
      {{"ppmd-encode", "--order", "5"}, text, "bidlark-db: missing option --memory MB\n"},
      {{"ppmd-encode", "--order", "1", "--memory", "20"},
       text,
       "bidlark-db: invalid --order \"1\" (a model order from 2 to 16)\n"},
      {{"ppmd-encode", "--order", "17", "--memory", "20"},
       text,
       "bidlark-db: invalid --order \"17\" (a model order from 2 to 16)\n"},
      {{"ppmd-encode", "--order", "five", "--memory", "20"},
       text,
       "bidlark-db: invalid --order \"five\" (a model order from 2 to 16)\n"},
      {{"ppmd-encode", "--order", "5", "--memory", "0"},
       text,
       "bidlark-db: invalid --memory \"0\" (model memory in MiB from 1 to 256)\n"},
      {{"ppmd-encode", "--order", "5", "--memory", "257"},
       text,
       "bidlark-db: invalid --memory \"257\" (model memory in MiB from 1 to 256)\n"},
      {{"ppmd-encode", "--order", "5", "--memory", "20", "--size", "3"},
       text,
       "bidlark-db: unknown option --size\n"},
      {{"ppmd-decode", "--order", "6", "--memory", "1"}, stream, "bidlark-db: missing option --size N\n"},
      {{"ppmd-decode", "--order", "6", "--memory", "1", "--size", "-1"},
       stream,
       "bidlark-db: invalid --size \"-1\" (a byte count from 0 to 2147483647)\n"},
      {{"ppmd-decode", "--order", "6", "--memory", "1", "--size", size},
       stream.substr(0, stream.size() - 1),
       "bidlark-db: cannot decode: the stream is damaged or truncated\n"},
      {{"ppmd-decode", "--order", "6", "--memory", "1", "--size", size},
       stream + "x",
       "bidlark-db: cannot decode: the stream is damaged or truncated\n"},
      {{"ppmd-decode", "--order", "6", "--memory", "1", "--size", size},
       flipped,
       "bidlark-db: cannot decode: the stream is damaged or truncated\n"},
      // The same stream read with another model is another stream.
      {{"ppmd-decode", "--order", "5", "--memory", "1", "--size", size},
       stream,
       "bidlark-db: cannot decode: the stream is damaged or truncated\n"},
      {{"ppmd-decode", "--order", "6", "--memory", "1", "--size", std::to_string(text.size() + 1)},
       stream,
       "bidlark-db: the stream decodes to 3000 bytes, not 3001\n"},
      {{"ppmd-decode", "--order", "6", "--memory", "1", "--size", std::to_string(text.size() - 1)},
       stream,
       "bidlark-db: cannot decode: the stream is damaged or truncated\n"},
  };
  for (const Case& c : cases) {
    ToolRun r = run(c.words, c.input);
    EXPECT_NE(r.code, 0) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "") << c.err;
  }
}

}  // namespace
}  // namespace bidlark::tools

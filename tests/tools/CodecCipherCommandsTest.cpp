/*
 * Runs the codec hash, encipher and decipher commands inside the test process, through the tool's
 * own entry point with string streams in place of the console. Hashes are compared with fixed
 * expected lines, while enciphered output is compared with a direct call of the cipher and then
 * turned back. The last test holds bad command lines to an exact error text, a non-zero code and
 * no output.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "codec/Cipher.h"
#include "support/TestSupport.h"
#include "tools/Command.h"

namespace bidlark::tools {
namespace {

struct ToolRun {
  int code;
  std::string out, err;
};

// The program name goes in front of the words because runTool expects a full argument list, as
// main would receive it.
ToolRun run(const std::vector<std::string>& words, const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out, err;
  std::vector<std::string> argv{"bidlark-db"};
  argv.insert(argv.end(), words.begin(), words.end());
  int code = runTool(argv, in, out, err);
  return {code, out.str(), err.str()};
}

TEST(CodecCipherCommandsTest, HashesOfStdin) {
  struct Case {
    std::string algorithm;
    std::string input;
    std::string line;
  };
  // A message of a million bytes takes the hash through many blocks, where "abc" fits into one.
  const std::string million(1000000, 'a');
  // Hexadecimal results keep their leading zeros, so empty input gives eight digits for crc32 and
  // four for crc16. The line end is part of the expected output.
  const Case cases[] = {
      {"ripemd256", "abc", "afbd6e228b9d8cbbcef5ca2d03e6dba10ac0bc7dcbe4680e1e42d2e975459b65\n"},
      {"ripemd256", million, "ac953744e10e31514c150d4d8d7b677342e33399788296e43ae4850ce4f97978\n"},
      {"md4", "abc", "a448017aaf21d8525fc10ae87aa6729d\n"},
      {"crc32", "123456789", "cbf43926\n"},
      {"crc32", "", "00000000\n"},
      {"crc16", "123456789", "bb3d\n"},
      {"crc16", "", "0000\n"},
      {"xor32", "abc", "0000c4a1\n"},
      {"checkstring", "abc", "wkEkNQ==\n"},
      {"checkstring", "", "AAAAAA==\n"},
  };
  for (const auto& c : cases) {
    ToolRun r = run({"codec", "hash", c.algorithm}, c.input);
    EXPECT_EQ(r.code, 0) << c.algorithm;
    EXPECT_EQ(r.out, c.line) << c.algorithm;
    EXPECT_EQ(r.err, "");
  }
}

// The key string is the file's bytes exactly as they are, a line end included.
TEST(CodecCipherCommandsTest, EncipherAndDecipherWithAKeyFile) {
  test::TempDir dir;
  // The length is given because the text holds a zero byte: 8 + 1 + 9 + 1 = 19. Without it the
  // string would stop after "page key", and the test would not show that the zero and the line end
  // belong to the key.
  std::string keyBytes = std::string("page key\0with zero\n", 19);
  test::writeBytes(dir / "key", std::vector<std::uint8_t>(keyBytes.begin(), keyBytes.end()));
  const std::string plain =
      "100 bytes of a record field, 6 whole blocks and a partial block of four bytes: ..........";
  ToolRun enc = run({"codec", "encipher", "--key-file", (dir / "key").string()}, plain);
  ASSERT_EQ(enc.code, 0) << enc.err;
  std::string expected = plain;
  // Works in place on a copy of the text, so the enciphered data is as long as the plain data.
  codec::EncipherBuffer(keyBytes, expected.data(), expected.size());
  EXPECT_EQ(enc.out, expected);
  // Written with an equals sign here and as two words above, so both spellings of the option are
  // covered.
  ToolRun dec = run({"codec", "decipher", "--key-file=" + (dir / "key").string()}, enc.out);
  EXPECT_EQ(dec.code, 0);
  EXPECT_EQ(dec.out, plain);
  ToolRun empty = run({"codec", "encipher", "--key-file", (dir / "key").string()}, "");
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "");
}

TEST(CodecCipherCommandsTest, BadInputGivesOneLineAndNonZeroExit) {
  test::TempDir dir;
  test::writeBytes(dir / "empty", {});
  const std::string emptyKey = (dir / "empty").string();
  // This file is deliberately not written, while the one above exists with no bytes; the two cases
  // have different messages.
  const std::string missingKey = (dir / "missing").string();
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const Case cases[] = {
      {{"codec", "encipher"}, "bidlark-db: missing option --key-file FILE\n"},
      {{"codec", "decipher", "--key-file", emptyKey}, "bidlark-db: key file \"" + emptyKey + "\" is empty\n"},
      {{"codec", "encipher", "--key-file", missingKey},
       "bidlark-db: cannot read file \"" + missingKey + "\"\n"},
      {{"codec", "encipher", "--key", "secret"}, "bidlark-db: unknown option --key\n"},
      {{"codec", "hash", "sha1"},
       "bidlark-db: unknown hash algorithm \"sha1\" (use ripemd256, md4, crc32, crc16, xor32 or "
       "checkstring)\n"},
      {{"codec", "hash"},
       "bidlark-db: missing argument: ALGORITHM (ripemd256, md4, crc32, crc16, xor32, checkstring)\n"},
  };
  for (const auto& c : cases) {
    // Every case gets the same non-empty input, so the error comes from the words or the key file
    // and not from a lack of data.
    ToolRun r = run(c.words, "data");
    EXPECT_NE(r.code, 0) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace bidlark::tools

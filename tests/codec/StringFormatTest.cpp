/*
 * Checks the text codecs from several sides: the registry that maps ids to format classes, exact
 * encodings, decoding of loose input, refusal of malformed input, and the default format. The
 * tables hold bytes next to text, so one row can drive both StrToFormat and FormatToStr. Registry
 * and default format are shared by the whole process, so a test that changes either one puts it
 * back before the next test runs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/Hash.h"
#include "codec/StringFormat.h"

namespace bidlark::codec {
namespace {

// Byte i holds i modulo 256, so 256 bytes contain each value once, NUL included, and 1000 bytes
// wrap round more than three times.
std::string allBytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i & 0xFF);
  return s;
}

TEST(StringFormatTest, IdsNamesAndTheRegistry) {
  struct Case {
    int id;
    const char* name;
    TStringFormatClass cls;
  };
  const Case cases[] = {
      {1, "copy Input to Output", &TStringFormat::Class()},
      {16, "Hexadecimal", &TStringFormat_HEX::Class()},
      {1016, "Hexadecimal lowercase", &TStringFormat_HEXL::Class()},
      {4196, "MIME Base 64", &TStringFormat_MIME64::Class()},
      {21845, "UU Coding", &TStringFormat_UU::Class()},
      {22616, "XX Coding", &TStringFormat_XX::Class()},
  };
  // The vectors are compared element by element, so the rows above must stand in the order
  // StringFormatList returns, here by ascending id.
  std::vector<TStringFormatClass> expected;
  for (const auto& c : cases) {
    EXPECT_EQ(c.cls->Format(), c.id);
    EXPECT_EQ(c.cls->Name(), c.name);
    EXPECT_EQ(GetStringFormat(c.id), c.cls);
    expected.push_back(c.cls);
  }
  EXPECT_EQ(StringFormatList(), expected);
  // Holds only while the default format is still MIME64, which is why the default must be restored
  // by tests that change it.
  EXPECT_EQ(GetStringFormat(-1), &TStringFormat_MIME64::Class());
  EXPECT_EQ(FindStringFormat(0), nullptr);
  // FindStringFormat reports an unknown id with nullptr, but StrToFormat throws and puts the id
  // into the message. 4197 lies just past the MIME64 id.
  for (int id : {0, 7, 4197}) {
    try {
      (void)StrToFormat("x", id);
      ADD_FAILURE() << id;
    } catch (const EStringFormat& e) {
      EXPECT_EQ(std::string(e.what()), "String Format \"" + std::to_string(id) + "\" not exists.");
    }
  }
  // Removal and registration are paired. Without the second call, later tests that walk
  // StringFormatList would silently skip XX.
  UnregisterStringFormat(&TStringFormat_XX::Class());
  EXPECT_EQ(FindStringFormat(fmtXX), nullptr);
  RegisterStringFormat(&TStringFormat_XX::Class());
  EXPECT_EQ(FindStringFormat(fmtXX), &TStringFormat_XX::Class());
}

TEST(StringFormatTest, KnownEncodings) {
  struct Case {
    int format;
    std::string bytes;
    std::string text;
  };
  // "Cat" is 43 61 74 in hex, or 16, 54, 5, 52 in groups of six bits. UU adds 32 to each, giving
  // 0V%T, and puts the length first as 3 + 32, the character #. A zero group is written as a
  // backquote instead of a space.
  const Case cases[] = {
      {fmtCOPY, std::string("a\0b", 3), std::string("a\0b", 3)},
      {fmtHEX, "\x01\xAB\xff", "01ABFF"},
      {fmtHEXL, "\x01\xAB\xff", "01abff"},
      {fmtMIME64, "", ""},
      {fmtMIME64, "a", "YQ=="},
      {fmtMIME64, "ab", "YWI="},
      {fmtMIME64, "abc", "YWJj"},
      {fmtMIME64, "\xfb\xff", "+/8="},
      {fmtUU, "", ""},
      {fmtUU, "Cat", "#0V%T"},
      {fmtUU, std::string("\0", 1), "!````"},
      // 50 bytes: a full line of 45, then a line of 5.
      {fmtUU, allBytes(50), "M``$\"`P0%!@<(\"0H+#`T.#Q`1$A,4%187&!D:&QP='A\\@(2(C)\"4F)R@I*BLL%+2XO,#$`"},
      {fmtXX, "Cat", "1Eq3o"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StrToFormat(c.bytes, c.format), c.text) << c.format << " " << c.text;
    EXPECT_EQ(FormatToStr(c.text, c.format), c.bytes) << c.format << " " << c.text;
  }
}

TEST(StringFormatTest, EveryFormatRoundTrips) {
  for (TStringFormatClass f : StringFormatList()) {
    // Lengths 0 to 4 cover the remainders of a three-byte group; 44 to 46 and 90, 91 sit around
    // the 45-byte UU line.
    for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 44u, 45u, 46u, 90u, 91u, 256u, 1000u}) {
      std::string bytes = allBytes(n);
      std::string text = f->StrTo(bytes);
      EXPECT_TRUE(f->IsValid(text)) << f->Name() << " " << n;
      EXPECT_EQ(f->ToStr(text), bytes) << f->Name() << " " << n;
    }
  }
}

// Separators of the character table are skipped; Base64 without its
// padding is padded.
TEST(StringFormatTest, DecodingSkipsSeparators) {
  struct Case {
    int format;
    std::string text;
    std::string bytes;
  };
  // Six Base64 bits per character make "YQ" enough for one byte, and surplus padding is accepted
  // too. In UU a lone backquote is a line of length 0, so it decodes to nothing. HEXL also accepts
  // upper-case digits.
  const Case cases[] = {
      {fmtHEX, "01 ab-CD\r\n[ef]", "\x01\xab\xcd\xef"},
      {fmtHEXL, "0A:0b", "\x0a\x0b"},
      {fmtMIME64, "YW\r\nJj", "abc"},
      {fmtMIME64, "YQ", "a"},
      {fmtMIME64, "YWI", "ab"},
      {fmtMIME64, "YQ======", "a"},
      {fmtUU, "#0V%T\n#0V%T\n", "CatCat"},
      {fmtUU, "`", ""},
      {fmtXX, " 1Eq3o\t", "Cat"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatToStr(c.text, c.format), c.bytes) << c.format << " " << c.text;
}

TEST(StringFormatTest, GarbageIsRefusedWithTheFormatName) {
  struct Case {
    int format;
    std::string text;
    const char* message;
  };
  // "ABC" has half a byte left over, and a single "Y" carries only six bits. Padding must end the
  // input, so "YQ==YQ==" is refused. "_" announces 95 - 32 = 63 bytes. A dash is a separator for
  // HEX but not for MIME64.
  const Case cases[] = {
      {fmtHEX, "0G", "Input is not an valid Hexadecimal Format."},
      {fmtHEX, "ABC", "Input is not an valid Hexadecimal Format."},
      {fmtHEXL, "+1", "Input is not an valid Hexadecimal lowercase Format."},
      {fmtMIME64, "YW*j", "Input is not an valid MIME Base 64 Format."},
      {fmtMIME64, "Y", "Input is not an valid MIME Base 64 Format."},
      {fmtMIME64, "YQ==YQ==", "Input is not an valid MIME Base 64 Format."},
      {fmtMIME64, "=YQ=", "Input is not an valid MIME Base 64 Format."},
      {fmtMIME64, "YW-j", "Input is not an valid MIME Base 64 Format."},
      {fmtMIME64, std::string("YW\0j", 4), "Input is not an valid MIME Base 64 Format."},
      {fmtUU, "_", "Input is not an valid UU Coding Format."},  // a line longer than 45
      {fmtUU, "#0V%", "Input is not an valid UU Coding Format."},
      {fmtUU, "#0v%T", "Input is not an valid UU Coding Format."},
      {fmtXX, "1Eq3", "Input is not an valid XX Coding Format."},
      {fmtXX, "1Eq3o!", "Input is not an valid XX Coding Format."},
  };
  for (const auto& c : cases) {
    try {
      (void)FormatToStr(c.text, c.format);
      ADD_FAILURE() << c.format << " " << c.text;
    } catch (const EStringFormat& e) {
      EXPECT_STREQ(e.what(), c.message) << c.text;
    }
  }
  // The copying format accepts arbitrary bytes, while HEX knows no "0x" prefix, since x is neither
  // digit nor separator.
  EXPECT_TRUE(TStringFormat::Class().IsValid(std::string("\0\xff", 2)));
  EXPECT_FALSE(TStringFormat_HEX::Class().IsValid("0x"));
}

class DefaultStringFormatTest : public ::testing::Test {
 protected:
  // Runs after failed assertions as well, so a changed default cannot leak into other tests.
  void TearDown() override { SetDefaultStringFormat(fmtDEFAULT); }
};

TEST_F(DefaultStringFormatTest, SetDefaultStringFormatRules) {
  EXPECT_EQ(DefaultStringFormat(), fmtMIME64);
  EXPECT_EQ(SetDefaultStringFormat(fmtHEX), fmtHEX);
  EXPECT_EQ(DefaultStringFormat(), fmtHEX);
  // The digest bytes are C2 41 24 35, the CRC 352441C2 with its low byte first. CalcString writes
  // them in the current default format, hence hex here and Base64 at the end.
  EXPECT_EQ(THash::CalcString(THash_CRC32::Class(), "abc"), "C2412435");
  EXPECT_EQ(StrToFormat("\x01", fmtDEFAULT), "01");

  // An unknown id does not leave the earlier choice in place: the call returns 0 and the default
  // falls back from HEX to MIME64.
  EXPECT_EQ(SetDefaultStringFormat(12345), 0);  // not registered
  EXPECT_EQ(DefaultStringFormat(), fmtMIME64);
  EXPECT_EQ(SetDefaultStringFormat(fmtUU), fmtUU);
  EXPECT_EQ(SetDefaultStringFormat(fmtDEFAULT), fmtMIME64);
  EXPECT_EQ(DefaultStringFormat(), fmtMIME64);
  EXPECT_EQ(THash::CalcString(THash_CRC32::Class(), "abc"), "wkEkNQ==");
}

}  // namespace
}  // namespace bidlark::codec

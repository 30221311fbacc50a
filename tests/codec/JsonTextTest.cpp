/*
 * Checks the JSON parser, its syntax errors, the quoting of strings and two text helpers through
 * their results alone. Good texts are judged by the kinds and values in the parsed tree, bad ones
 * by a table of rows that fixes both the message and the offset of the error. One test ties the
 * two directions together: what JsonQuoted writes must parse back to the same bytes. The tests
 * share no state, so their order is free.
 */
#include "codec/JsonText.h"

#include <gtest/gtest.h>

#include <string>

namespace bidlark::codec {
namespace {

TEST(JsonTextTest, ReadsNestedValuesWithTheirLiterals) {
  const TJsonValue v = ParseJson(
      " {\"name\": \"A\\tB\", \"size\": -1.5e2, \"on\": true, \"off\": false, \"none\": null,"
      " \"list\": [1, {\"k\": []}], \"empty\": {}} ");
  ASSERT_EQ(v.Kind, TJsonValue::jkObject);
  ASSERT_EQ(v.Members.size(), 7u);
  EXPECT_EQ(v.Find("name")->Text, "A\tB");
  EXPECT_EQ(v.Find("size")->Kind, TJsonValue::jkNumber);
  EXPECT_EQ(v.Find("size")->Number, -150.0);
  EXPECT_EQ(v.Find("size")->Text, "-1.5e2") << "a number keeps what was written";
  EXPECT_TRUE(v.Find("on")->Boolean);
  EXPECT_FALSE(v.Find("off")->Boolean);
  EXPECT_EQ(v.Find("off")->Kind, TJsonValue::jkBool);
  EXPECT_EQ(v.Find("none")->Kind, TJsonValue::jkNull);
  const TJsonValue& list = *v.Find("list");
  ASSERT_EQ(list.Items.size(), 2u);
  EXPECT_EQ(list.Items[1].Find("k")->Kind, TJsonValue::jkArray);
  EXPECT_EQ(v.Find("missing"), nullptr);
}

TEST(JsonTextTest, EscapesBecomeUtf8AndSurrogatePairsJoin) {
  EXPECT_EQ(ParseJson(R"("\u00e9\u20ac\ud83d\ude00\/\"\\")").Text,
            "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80/\"\\");
}

struct TBadText {
  const char* Name;
  const char* Text;
  const char* Reason;
  // Counted in bytes from 0, with blanks skipped first: in {"a" 1} the missing colon is reported
  // at 5, where the 1 stands. A text that stops too early gives its own length, as 14 for
  // OpenList.
  std::size_t Offset;
};

class JsonTextBadTest : public testing::TestWithParam<TBadText> {};

TEST_P(JsonTextBadTest, IsRefusedWithItsReasonAndPlace) {
  try {
    (void)ParseJson(GetParam().Text);
    ADD_FAILURE() << "accepted";
  } catch (const TJsonSyntaxError& e) {
    EXPECT_STREQ(e.what(), GetParam().Reason);
    EXPECT_EQ(e.Offset, GetParam().Offset);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, JsonTextBadTest,
    testing::Values(TBadText{"Empty", "", "a value expected", 0},
                    TBadText{"OpenList", "{\n\"fields\": [\n", "a value expected", 14},
                    TBadText{"UnclosedString", "\"abc", "the string is not closed", 4},
                    TBadText{"BadEscape", R"("\x")", "a bad escape", 3},
                    TBadText{"ShortUnicode", R"("\u12")", "a bad \\u escape", 3},
                    TBadText{"LoneHighSurrogate", R"("\ud83d x")", "a bad \\u escape", 7},
                    TBadText{"MissingColon", R"({"a" 1})", "':' expected after a key", 5},
                    TBadText{"MissingComma", R"({"a": 1 "b": 2})", "',' or '}' expected", 8},
                    TBadText{"ListWithoutEnd", "[1 2]", "',' or ']' expected", 3},
                    TBadText{"NotANumber", "[1, -]", "a value expected", 4},
                    TBadText{"TextAfter", "{} x", "text after the value", 3},
                    TBadText{"KeyNotAString", "{1: 2}", "a string expected", 1}),
    [](const testing::TestParamInfo<TBadText>& row) { return std::string(row.param.Name); });

TEST(JsonTextTest, DeepNestingIsRefusedNotAStackOverflow) {
  const std::string deep(100000, '[');
  EXPECT_THROW((void)ParseJson(deep), TJsonSyntaxError);
  // Bounds the refusal from the other side: 150 properly closed levels must still parse.
  std::string fine(150, '[');
  fine += std::string(150, ']');
  EXPECT_EQ(ParseJson(fine).Kind, TJsonValue::jkArray);
}

TEST(JsonTextTest, LineOfAnOffset) {
  EXPECT_EQ(JsonLineOf("a\nb\nc", 0), 1u);
  EXPECT_EQ(JsonLineOf("a\nb\nc", 2), 2u);
  EXPECT_EQ(JsonLineOf("a\nb\nc", 99), 3u);
}

TEST(JsonTextTest, QuotedTextReadsBackAsItWas) {
  const std::string text = std::string("say \"hi\"\\ \n\r\t\b\f") + '\x01' + "\xC3\xA9";
  const std::string quoted = JsonQuoted(text);
  EXPECT_EQ(quoted, "\"say \\\"hi\\\"\\\\ \\n\\r\\t\\b\\f\\u0001\xC3\xA9\"");
  EXPECT_EQ(ParseJson(quoted).Text, text);
}

TEST(JsonTextTest, Utf16BecomesUtf8WithLoneSurrogatesReplaced) {
  EXPECT_EQ(Utf16ToUtf8(u"A\u00e9\U0001F600"), "A\xC3\xA9\xF0\x9F\x98\x80");
  const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0};
  EXPECT_EQ(Utf16ToUtf8(lone),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

}  // namespace
}  // namespace bidlark::codec

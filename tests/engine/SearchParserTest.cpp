// The filter language on its own: how texts are read into operations, the
// messages for malformed texts, and the two evaluations, against a small
// stand-in table whose fields A..D of record r are the bits of r.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "codec/Exception.h"
#include "engine/filter/SearchParser.h"

namespace bidlark::engine {
namespace {

constexpr std::int32_t kFakeRecords = 16;

// Fields A, B, C, D: field k of record r is bit k of r, compared with the
// values 0 and 1. The other fields only take part in reading. Value texts
// are kept as they were handed over, operators as the parser left them.
class TFakeSearchTarget : public TaaSearchTarget {
 public:
  std::vector<std::string> Fields = {"A", "B", "C", "D", "City", "State", "Name", "Notes", "Price", "Order"};
  std::int32_t Compared = 0;

  std::int32_t GetSearchFieldNo(const std::string& name) override {
    auto lower = [](std::string s) {
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    if (lower(name) == "id") return -1;
    for (std::size_t i = 0; i < Fields.size(); ++i) {
      if (lower(Fields[i]) == lower(name)) return static_cast<std::int32_t>(i);
    }
    throw Exception("Error in TDareDataManager.InternalGetFieldNo - field \"" + name + "\" not found!");
  }
  void PrepareValueBuffer(TSearchOperation& op, const std::string& valueText) override {
    op.ValueBuffer.assign(valueText.begin(), valueText.end());
  }
  std::int32_t GetSearchRecordCount() override { return kFakeRecords; }
  void GetMatchedRecords(const TSearchOperation& op, TFilterOptions, TBitsArray& selection) override {
    for (std::int32_t r = 0; r < kFakeRecords; ++r) {
      if (Matches(op, r)) selection.SetBit(r, 1);
    }
  }
  bool IsRecordMatches(const TSearchOperation& op, TFilterOptions, const std::uint8_t* record) override {
    ++Compared;
    return Matches(op, *record);
  }

  static bool Matches(const TSearchOperation& op, std::int32_t r) {
    const bool bit = ((r >> op.FieldNo) & 1) != 0;
    const bool one = std::string(op.ValueBuffer.begin(), op.ValueBuffer.end()) == "1";
    switch (op.Operator) {
      case soEQ:
        return bit == one;
      case soNEQ:
        return bit != one;
      case soIsNull:
        return !bit;
      case soIsNotNull:
        return bit;
      default:
        return false;
    }
  }
};

const char* OperatorText(TSearchOperator op) {
  for (const auto& s : SearchOperators) {
    if (s.Operator == op) return s.Text;
  }
  return "?";
}

// The operation list in one line: comparisons as Name<op>[value], with a
// "~" when strings compare by prefix.
std::string Describe(const TSearchParser& parser) {
  std::string out;
  for (std::int32_t i = 0; i < parser.OperationCount(); ++i) {
    const TSearchOperation& op = parser.Operation(i);
    if (!out.empty()) out += ' ';
    switch (op.Kind) {
      case boNone:
        out += op.FieldName + "#" + std::to_string(op.FieldNo) + " " + OperatorText(op.Operator) + " [" +
               std::string(op.ValueBuffer.begin(), op.ValueBuffer.end()) + "]" +
               (op.PartialCompare ? "~" : "");
        break;
      case boNot:
        out += "NOT";
        break;
      case boAnd:
        out += "AND";
        break;
      case boOr:
        out += "OR";
        break;
      case boOpenParenthesis:
        out += "(";
        break;
      case boCloseParenthesis:
        out += ")";
        break;
    }
  }
  return out;
}

class SearchParserTest : public ::testing::Test {
 protected:
  std::string Read(const std::string& text, TFilterOptions options = 0) {
    parser.FilterOptions = options;
    parser.PreParse(text);
    return Describe(parser);
  }
  std::string Error(const std::string& text, TFilterOptions options = 0) {
    parser.FilterOptions = options;
    try {
      parser.PreParse(text);
    } catch (const Exception& e) {
      return e.what();
    }
    return "(no error)";
  }

  TFakeSearchTarget target;
  TSearchParser parser{&target};
};

struct ReadCase {
  const char* name;
  const char* text;
  TFilterOptions options;
  const char* operations;
};

const ReadCase kReadCases[] = {
    {"SimpleText", "City = 'Dallas'", 0, "City#4 = [Dallas]~"},
    {"NoPartialCompare", "City = 'Dallas'", foNoPartialCompare, "City#4 = [Dallas]"},
    {"TrailingStarDropped", "City = 'Dal*'", 0, "City#4 = [Dal]~"},
    {"OnlyOneStarDropped", "City = 'Dal**'", 0, "City#4 = [Dal*]~"},
    {"StarKeptWithoutPartial", "City = 'Dal*'", foNoPartialCompare, "City#4 = [Dal*]"},
    {"EmptyTextIsNullTest", "Name = ''", 0, "Name#6 is null []~"},
    {"EmptyTextNotEqualIsNotNull", "Name <> ''", 0, "Name#6 is not null []~"},
    {"EmptyTextOtherOperatorKept", "Name > ''", 0, "Name#6 > []~"},
    {"EmptyTextWithoutPartialStaysEqual", "Name = ''", foNoPartialCompare, "Name#6 = []"},
    {"DoubledQuote", "Name = 'O''Brien'", 0, "Name#6 = [O'Brien]~"},
    {"DoubleQuotesHoldSingle", "Name = \"O'Brien\"", 0, "Name#6 = [O'Brien]~"},
    {"SingleQuotesHoldDouble", "Name = 'say \"hi\"'", 0, "Name#6 = [say \"hi\"]~"},
    {"DoubledDoubleQuote", "Name = \"a\"\"b\"", 0, "Name#6 = [a\"b]~"},
    {"Number", "Price > 1.5", 0, "Price#8 > [1.5]"},
    {"NumberWithSigns", "Price >= -12+3", 0, "Price#8 >= [-12+3]"},
    {"BooleanTrue", "A = True", 0, "A#0 = [True]"},
    {"BooleanFalse", "A = FALSE", 0, "A#0 = [FALSE]"},
    {"RecordId", "ID = 7", 0, "ID#-1 = [7]"},
    {"EveryOperator",
     "A = 1 or A <> 1 or A <= 1 or A >= 1 or A < 1 or A > 1 or City like 'x' or City not like 'x' or A is "
     "null "
     "or A is not null",
     foNoPartialCompare,
     "A#0 = [1] OR A#0 <> [1] OR A#0 <= [1] OR A#0 >= [1] OR A#0 < [1] OR A#0 > [1] OR City#4 like [x] OR "
     "City#4 not like [x] OR A#0 is null [] OR A#0 is not null []"},
    {"OperatorsWithBlanks", "A < > 1 or A is  not   null or A isnull", 0,
     "A#0 <> [1] OR A#0 is not null [] OR A#0 is null []"},
    {"KeywordsInAnyCase", "A = 1 AND B = 1 Or not C = 1 or City LIKE 'x' or D IS NULL", 0,
     "A#0 = [1] AND B#1 = [1] OR NOT C#2 = [1] OR City#4 like [x]~ OR D#3 is null []"},
    {"NestedNot", "a = 1 and not (b = 2 or c = 3)", 0, "a#0 = [1] AND NOT ( b#1 = [2] OR c#2 = [3] )"},
    {"SingleGroupCollapses", "(a = 1)", 0, "a#0 = [1]"},
    {"DoubleGroupCollapses", "((a = 1))", 0, "a#0 = [1]"},
    {"GroupsAroundEachSide", "(City = 'Dallas') and (State = 'TX')", 0,
     "City#4 = [Dallas]~ AND State#5 = [TX]~"},
    {"GroupWithNotIsKept", "(not a = 1)", 0, "( NOT a#0 = [1] )"},
    {"BracketedName", "[Notes] = 'x'", 0, "Notes#7 = [x]~"},
    {"BracketedNameTrimmed", "[  Notes ] is null", 0, "Notes#7 is null []"},
    {"OrderNeedsBrackets", "[Order] = 1", 0, "Order#9 = [1]"},
    {"NameCaseIgnored", "city = 'x'", 0, "city#4 = [x]~"},
    {"OneTrailingBlank", "A = 1 ", 0, "A#0 = [1]"},
    {"OneTrailingCharacterIgnored", "City = 'x')", 0, "City#4 = [x]~"},
    {"NoValueAtEnd", "A =", 0, "A#0 = []"},
    {"NoValueAfterBlanks", "A <>  ", 0, "A#0 <> []"},
    {"NoBlanksAnywhere", "A=1andB=0", 0, "A#0 = [1] AND B#1 = [0]"},
};

class SearchParserReadTest : public SearchParserTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(SearchParserReadTest, GivesOperations) {
  EXPECT_EQ(Read(GetParam().text, GetParam().options), GetParam().operations);
  EXPECT_EQ(parser.Text(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Texts, SearchParserReadTest, ::testing::ValuesIn(kReadCases),
                         [](const auto& tp) { return std::string(tp.param.name); });

struct ErrorCase {
  const char* name;
  const char* text;
  const char* message;
};

const ErrorCase kErrorCases[] = {
    {"SecondQuoteEndsText", "Name = 'O'Brien'", "End of line expected, but \"Brien'\" found"},
    {"TwoTrailingBlanks", "A = 1  ", "End of line expected, but \"  \" found"},
    {"TwoTrailingCharacters", "A = 1))", "End of line expected, but \"))\" found"},
    {"MissingClosingBracket", "(A = 1 or B = 1", "Closing bracket \")\" expected, but \"\" found"},
    {"MissingClosingBracketBeforeText", "(A = 1 xy", "Closing bracket \")\" expected, but \" xy\" found"},
    {"ClosingQuoteAtEndStaysUnread", "(City = 'x'", "Closing bracket \")\" expected, but \"'\" found"},
    {"MissingSquareBracket", "[Notes = 1",
     "Closing square bracket \"]\" expected, but not found in \"Notes = 1\""},
    {"BlankBracketName", "[  ] = 1", "Invalid field name \"  \""},
    {"EmptyBracketName", "[] = 1", "Invalid field name \"\""},
    {"UnknownField", "Town = 'x'",
     "Error in TDareDataManager.InternalGetFieldNo - field \"Town\" not found!"},
    {"UnknownBracketField", "[Zip Code] = 'x'",
     "Error in TDareDataManager.InternalGetFieldNo - field \"Zip Code\" not found!"},
    {"NoFieldName", "= 1", "Error in TDareDataManager.InternalGetFieldNo - field \"\" not found!"},
    {"NotesReadAsNot", "Notes = 'x'",
     "Error in TDareDataManager.InternalGetFieldNo - field \"es\" not found!"},
    {"OrderReadAsOr", "A = 1 Order = 1",
     "Error in TDareDataManager.InternalGetFieldNo - field \"der\" not found!"},
    {"NoOperator", "City 'Dallas'", "Operator expected, but \" 'Dallas'\"  found"},
    {"NoOperatorAtEnd", "City", "Operator expected, but \"\"  found"},
    {"NoNumber", "Price > )", "Number expected, but \")\"  found"},
    {"NumberAfterBlanks", "Price >  x1", "Number expected, but \"x1\"  found"},
    {"NotABoolean", "Name = tom", "Unexpected meet of \"tom\"  found"},
    {"TruncatedBoolean", "A = fals", "Unexpected meet of \"fals\"  found"},
    {"UnterminatedSingle", "Name = 'abc", "Unterminated string abc'abc"},
    {"UnterminatedWithDoubled", "Name = 'a''b", "Unterminated string a'b'a''b"},
    {"UnterminatedDouble", "Name = \"ab", "Unterminated string ab\"ab"},
    {"MissingOperandAfterAnd", "A = 1 and",
     "Error in TDareDataManager.InternalGetFieldNo - field \"\" not found!"},
    {"EmptyGroup", "()", "Error in TDareDataManager.InternalGetFieldNo - field \"\" not found!"},
    {"NumberStopsAtOtherSeparator", "Price > 1,5", "End of line expected, but \",5\" found"},
};

class SearchParserErrorTest : public SearchParserTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(SearchParserErrorTest, FailsWithMessage) {
  EXPECT_EQ(Error(GetParam().text), GetParam().message);
  // A failed text leaves nothing behind, so that it is read (and fails)
  // again next time.
  EXPECT_EQ(parser.OperationCount(), 0);
  EXPECT_EQ(parser.Text(), "");
}

INSTANTIATE_TEST_SUITE_P(Texts, SearchParserErrorTest, ::testing::ValuesIn(kErrorCases),
                         [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(SearchParserTest, BlankTextGivesNoOperations) {
  EXPECT_EQ(Read("   "), "");
  EXPECT_EQ(parser.Text(), "   ");
  EXPECT_EQ(Read(""), "");
  EXPECT_THROW(
      {
        try {
          parser.Parse();
        } catch (const Exception& e) {
          EXPECT_STREQ(e.what(), "TSearchParser.Parse - Expression is blank.");
          throw;
        }
      },
      Exception);
  const std::uint8_t record = 3;
  EXPECT_FALSE(parser.IsRecordMatches(&record));
}

TEST_F(SearchParserTest, FailedTextDropsEarlierOperations) {
  Read("A = 1 and B = 1");
  ASSERT_EQ(parser.OperationCount(), 3);
  EXPECT_NE(Error("A = 1 and"), "(no error)");
  EXPECT_EQ(parser.OperationCount(), 0);
  EXPECT_EQ(parser.Text(), "");
}

TEST_F(SearchParserTest, ReusedSlotsStartAfresh) {
  Read("City = 'x' or City = 'y' or City = 'z'");
  // Numbers never compare by prefix, whatever the slot held before.
  EXPECT_EQ(Read("City = 5 or City = 6"), "City#4 = [5] OR City#4 = [6]");
}

TEST_F(SearchParserTest, DeepNestingIsRefused) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "(";
  EXPECT_EQ(Error(text + "A = 1"),
            "TSearchParser.PreParse - Expression is nested too deeply (more than 200 levels).");
  std::string nots;
  for (int i = 0; i < 300; ++i) nots += "not ";
  EXPECT_EQ(Error(nots + "A = 1"),
            "TSearchParser.PreParse - Expression is nested too deeply (more than 200 levels).");
}

struct EvalCase {
  const char* name;
  const char* text;
  std::function<bool(bool a, bool b, bool c, bool d)> expected;
};

const EvalCase kEvalCases[] = {
    {"One", "A = 1", [](bool a, bool, bool, bool) { return a; }},
    {"Not", "not A = 1", [](bool a, bool, bool, bool) { return !a; }},
    {"NotNot", "not not A = 1", [](bool a, bool, bool, bool) { return a; }},
    {"AndBeforeOr", "A = 1 or B = 1 and C = 1", [](bool a, bool b, bool c, bool) { return a || (b && c); }},
    {"OrInGroup", "(A = 1 or B = 1) and C = 1", [](bool a, bool b, bool c, bool) { return (a || b) && c; }},
    {"NotGroup", "A = 1 and not (B = 1 or C = 0)",
     [](bool a, bool b, bool c, bool) { return a && !(b || !c); }},
    {"NotBindsTight", "not A = 1 and B = 1", [](bool a, bool b, bool, bool) { return !a && b; }},
    {"Chain", "A = 1 or B = 1 or C = 1 or D = 1",
     [](bool a, bool b, bool c, bool d) { return a || b || c || d; }},
    {"AndChain", "A = 1 and B = 1 and C = 1 and D = 0",
     [](bool a, bool b, bool c, bool d) { return a && b && c && !d; }},
    {"Nested", "(A = 1 and (B = 1 or (C = 1 and (D = 1 or (A = 0 or (B = 0 and C = 0))))))",
     [](bool a, bool b, bool c, bool d) { return a && (b || (c && (d || (!a || (!b && !c))))); }},
    {"DeepRight",
     "A = 0 or (B = 0 or (C = 0 or (D = 0 or (A = 1 and (B = 1 and (C = 1 and (D = 1 and (A = 1))))))))",
     [](bool a, bool b, bool c, bool d) { return !a || !b || !c || !d || (a && b && c && d); }},
    {"NullTests", "A is null or B is not null", [](bool a, bool b, bool, bool) { return !a || b; }},
    {"GroupsAndNots", "not (A = 1) and not (not B = 1) or (C = 1) and (not D = 1)",
     [](bool a, bool b, bool c, bool d) { return (!a && b) || (c && !d); }},
};

class SearchParserEvalTest : public SearchParserTest, public ::testing::WithParamInterface<EvalCase> {};

TEST_P(SearchParserEvalTest, BothEvaluationsAgree) {
  Read(GetParam().text);
  parser.Parse();
  // Twice: selections are reused from one evaluation to the next.
  parser.Parse();
  for (std::int32_t r = 0; r < kFakeRecords; ++r) {
    const bool want = GetParam().expected(r & 1, (r >> 1) & 1, (r >> 2) & 1, (r >> 3) & 1);
    const auto record = static_cast<std::uint8_t>(r);
    EXPECT_EQ(parser.Result().GetBit(r) != 0, want) << "record " << r;
    EXPECT_EQ(parser.IsRecordMatches(&record), want) << "record " << r;
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, SearchParserEvalTest, ::testing::ValuesIn(kEvalCases),
                         [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(SearchParserTest, PerRecordTestPassesOverWhatItNeedNotEvaluate) {
  Read("A = 1 or B = 1 and C = 1");
  const std::uint8_t aOnly = 1;
  target.Compared = 0;
  EXPECT_TRUE(parser.IsRecordMatches(&aOnly));
  EXPECT_EQ(target.Compared, 1);

  Read("A = 1 and (B = 1 or C = 1) or D = 1");
  const std::uint8_t dOnly = 8;
  target.Compared = 0;
  EXPECT_TRUE(parser.IsRecordMatches(&dOnly));
  EXPECT_EQ(target.Compared, 2);  // A, then D; the group is passed over
}

}  // namespace
}  // namespace bidlark::engine

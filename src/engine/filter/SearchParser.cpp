/*
 * Turns a filter text into a flat list of operations and evaluates that list in two ways. PreParse
 * runs a recursive-descent reader that appends comparisons, joiners, negations and parentheses in
 * written order, with "and" binding tighter than "or", while the target resolves field names and
 * converts values. Parse then walks the list over the whole table, combining one selection per
 * pending operand on a stack, and IsRecordMatches walks the same list for a single record buffer.
 * Both walks share the cursor current_ and follow the same grammar as the reader, so a change to
 * the list's shape has to be made in all three.
 */
#include "engine/filter/SearchParser.h"

#include <string_view>

#include "codec/AsciiText.h"
#include "codec/Exception.h"
#include "engine/collation/LocaleSettings.h"

namespace bidlark::engine {

namespace {

// Deeper nesting than any filter a person writes; it keeps the recursive
// reading and evaluation within the stack whatever the text.
constexpr std::int32_t kMaxNesting = 200;
// Both the number of selections the stack starts with and the number added when it runs out.
constexpr std::int32_t kStackStep = 5;

using codec::LowerAscii;

// ASCII only: a field name with a blank or another character has to be written in square brackets.
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Only the space character counts as a blank here; a tab is kept as text.
std::string TrimBlanks(std::string_view s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  return std::string(s.substr(b, e - b));
}

std::string Quoted(std::string_view s) {
  return "\"" + std::string(s) + "\"";
}

}  // namespace

// Reads one filter text into the parser's operations.
class TaaSearchTextReader {
 public:
  TaaSearchTextReader(TSearchParser& parser, const std::string& text) : parser_(parser), s_(text) {}

  void ReadExpression() {
    ReadSum();
    // One unread character is accepted because ReadText stops on a closing mark that ends the
    // text: after Name = 'Bob' the rest is that single mark.
    if (s_.size() - pos_ >= 2) throw Exception("End of line expected, but " + Quoted(Rest()) + " found");
  }

 private:
  std::string_view Rest() const { return std::string_view(s_).substr(pos_); }

  // A keyword or symbol at the current position; blanks are skipped in the
  // text and in the keyword alike. On a match the position moves past the
  // last matched character.
  bool ReadKeyword(std::string_view keyword) {
    // The scan works on copies, and pos_ changes only on a full match, so a caller can try one
    // keyword after another from the same place.
    std::size_t i = pos_;
    std::size_t k = 0;
    std::size_t end = pos_;
    for (;;) {
      while (k < keyword.size() && keyword[k] == ' ') ++k;
      if (k == keyword.size()) {
        pos_ = end;
        return true;
      }
      while (i < s_.size() && s_[i] == ' ') ++i;
      if (i >= s_.size() || LowerAscii(s_[i]) != LowerAscii(keyword[k])) return false;
      ++i;
      ++k;
      end = i;
    }
  }

  void SkipBlanks() {
    while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
  }

  // Sums and factors both count, so a pair of parentheses costs two levels and a "not" one. A
  // plain comparison already stands at level 2, so 99 nested pairs reach 200 and the next one
  // throws.
  void Enter() {
    if (++depth_ > kMaxNesting) {
      throw Exception("TSearchParser.PreParse - Expression is nested too deeply (more than " +
                      std::to_string(kMaxNesting) + " levels).");
    }
  }

  void ReadSum() {
    Enter();
    ReadProduct();
    while (ReadKeyword("or")) {
      parser_.Append(boOr);
      ReadProduct();
    }
    --depth_;
  }

  void ReadProduct() {
    ReadFactor();
    while (ReadKeyword("and")) {
      parser_.Append(boAnd);
      ReadFactor();
    }
  }

  void ReadFactor() {
    Enter();
    if (ReadKeyword("not")) {
      parser_.Append(boNot);
      // Reads a factor, not a sum, so in "not a=1 and b=2" only the first comparison is negated.
      ReadFactor();
    } else if (ReadKeyword("(")) {
      parser_.Append(boOpenParenthesis);
      // Kept as an index, since later appends may move the elements of operations_.
      const std::int32_t open = parser_.count_ - 1;
      ReadSum();
      if (!ReadKeyword(")")) {
        throw Exception("Closing bracket \")\" expected, but " + Quoted(Rest()) + " found");
      }
      // For "(a=1)" open is 0 and count_ is 2, so the comparison is swapped into slot 0 and the
      // parenthesis falls off the end. Nested pairs collapse from the inside out in the same way.
      // "(not a=1)" holds two operations and keeps its parentheses.
      if (parser_.count_ - 2 == open) {
        // A group of one operation is that operation.
        auto& ops = parser_.operations_;
        std::swap(ops[static_cast<std::size_t>(open)], ops[static_cast<std::size_t>(open + 1)]);
        --parser_.count_;
      } else {
        parser_.Append(boCloseParenthesis);
      }
    } else {
      ReadComparison();
    }
    --depth_;
  }

  std::string ReadFieldName() {
    if (ReadKeyword("[")) {
      // The name runs to the first closing bracket, so it cannot contain one itself.
      const std::size_t close = s_.find(']', pos_);
      if (close == std::string::npos) {
        throw Exception("Closing square bracket \"]\" expected, but not found in " + Quoted(Rest()));
      }
      const std::string contents = s_.substr(pos_, close - pos_);
      pos_ = close + 1;
      std::string name = TrimBlanks(contents);
      if (name.empty()) throw Exception("Invalid field name " + Quoted(contents));
      return name;
    }
    SkipBlanks();
    const std::size_t start = pos_;
    while (pos_ < s_.size() && IsNameChar(s_[pos_])) ++pos_;
    return s_.substr(start, pos_ - start);
  }

  void ReadComparison() {
    std::string name = ReadFieldName();
    const std::int32_t fieldNo = parser_.target_->GetSearchFieldNo(name);
    bool found = false;
    TSearchOperator op = soEQ;
    // The first spelling that matches wins, so a spelling that begins another one must stand after
    // it in the table, or the rest of the longer one would be read as the value.
    for (const auto& spelling : SearchOperators) {
      if (ReadKeyword(spelling.Text)) {
        op = spelling.Operator;
        found = true;
        break;
      }
    }
    if (!found) throw Exception("Operator expected, but " + Quoted(Rest()) + "  found");

    std::string value;
    bool isText = false;
    // The first character decides how the value is read. If the text ends after the operator,
    // value stays empty, which PrepareValueBuffer takes as no value.
    if (op != soIsNull && op != soIsNotNull) {
      SkipBlanks();
      if (pos_ < s_.size()) {
        const char c = s_[pos_];
        if (c == '\'' || c == '"') {
          value = ReadText();
          isText = true;
        } else if (c == 't' || c == 'T' || c == 'f' || c == 'F') {
          value = ReadBoolean();
        } else {
          value = ReadNumber();
        }
      }
    }

    // The reference holds only until the next Append, which may reallocate the list; the value is
    // therefore read first and the operation completed before anything else is appended.
    TSearchOperation& operation = parser_.Append(boNone);
    operation.FieldNo = fieldNo;
    operation.FieldName = std::move(name);
    operation.Operator = op;
    if (isText) {
      operation.PartialCompare = false;
      // Unless foNoPartialCompare is given, a quoted value compares by prefix with or without a
      // trailing star: 'Bo*' and 'Bo' both end up as Bo. With the option, the star stays part of
      // the value.
      if ((parser_.FilterOptions & foNoPartialCompare) == 0) {
        operation.PartialCompare = true;
        if (value.empty()) {
          if (operation.Operator == soEQ) operation.Operator = soIsNull;
          if (operation.Operator == soNEQ) operation.Operator = soIsNotNull;
        } else if (value.back() == '*') {
          value.pop_back();
        }
      }
    }
    parser_.target_->PrepareValueBuffer(operation, value);
  }

  // From the opening quotation mark to the next unpaired one of the same
  // kind; the same kind written twice stands for one.
  std::string ReadText() {
    const char quote = s_[pos_];
    const std::size_t start = pos_;
    std::string value;
    std::size_t i = pos_ + 1;
    for (;;) {
      if (i >= s_.size()) throw Exception("Unterminated string " + value + s_.substr(start));
      if (s_[i] == quote) {
        // A doubled mark is tested before the closing one, so 'it''s' yields it's.
        if (i + 1 < s_.size() && s_[i + 1] == quote) {
          value += quote;
          i += 2;
          continue;
        }
        // A closing mark that ends the text is the one character the
        // expression may leave unread.
        pos_ = i + 1 == s_.size() ? i : i + 1;
        return value;
      }
      value += s_[i++];
    }
  }

  // The word must be given in lower case, since only the text's side is lowered.
  bool MatchesWord(std::string_view word) const {
    if (s_.size() - pos_ < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (LowerAscii(s_[pos_ + i]) != word[i]) return false;
    }
    return true;
  }

  std::string ReadBoolean() {
    for (const std::string_view word : {std::string_view("true"), std::string_view("false")}) {
      if (MatchesWord(word)) {
        std::string value = s_.substr(pos_, word.size());
        pos_ += word.size();
        return value;
      }
    }
    throw Exception("Unexpected meet of " + Quoted(Rest()) + "  found");
  }

  std::string ReadNumber() {
    // Uses the decimal separator in force while the filter is read. Only the character set is
    // checked here, not the form of the number, so "1-2" is taken whole and passed on for
    // conversion.
    const char separator = LocaleSettings().DecimalSeparator;
    const std::size_t start = pos_;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == separator)) break;
      ++pos_;
    }
    if (pos_ == start) throw Exception("Number expected, but " + Quoted(Rest()) + "  found");
    return s_.substr(start, pos_ - start);
  }

  TSearchParser& parser_;
  const std::string& s_;
  std::size_t pos_ = 0;
  std::int32_t depth_ = 0;
};

TSearchParser::TSearchParser(TaaSearchTarget* target) : target_(target), stack_(kStackStep) {}

TSearchOperation& TSearchParser::Append(TBoolOperator kind) {
  // count_ is the real length of the list. The vector keeps its old elements, so a reused slot
  // must have each field reset, or a former comparison's data would show through.
  if (count_ >= static_cast<std::int32_t>(operations_.size())) operations_.emplace_back();
  TSearchOperation& op = operations_[static_cast<std::size_t>(count_++)];
  op.Kind = kind;
  op.FieldNo = 0;
  op.FieldName.clear();
  op.Operator = soEQ;
  op.PartialCompare = false;
  // Swapping with an empty vector releases the memory, which clear() would not have to do.
  std::vector<std::uint8_t>().swap(op.ValueBuffer);
  return op;
}

void TSearchParser::PreParse(const std::string& text) {
  count_ = 0;
  text_.clear();
  // A blank filter is no error here: it leaves an empty list, for which Parse throws and
  // IsRecordMatches answers false.
  if (TrimBlanks(text).empty()) {
    text_ = text;
    return;
  }
  try {
    TaaSearchTextReader reader(*this, text);
    reader.ReadExpression();
  } catch (...) {
    // Operations read before the error are dropped, so a half-read filter can never be evaluated.
    count_ = 0;
    text_.clear();
    throw;
  }
  text_ = text;
}

void TSearchParser::Push() {
  ++stackTop_;
  if (stackTop_ >= static_cast<std::int32_t>(stack_.size())) {
    // Growing may move the selections, so references into stack_ must not be held across a call
    // that can push.
    for (std::int32_t i = 0; i < kStackStep; ++i) stack_.emplace_back(recordCount_);
  }
}

void TSearchParser::Parse() {
  if (count_ == 0) throw Exception("TSearchParser.Parse - Expression is blank.");
  recordCount_ = target_->GetSearchRecordCount();
  // The record count is taken anew on each run, and existing selections are resized to it; those
  // added later by Push get the same size, as combining them requires. The result ends up in
  // stack_[0].
  for (TBitsArray& selection : stack_) selection.SetSize(recordCount_);
  stackTop_ = 0;
  current_ = 0;
  ParseSum();
}

// The left operand stays in its stack entry while the right one is built in the entry above, then
// is merged down. For "a=1 or b=2 and c=3", a, b and c go to entries 0, 1 and 2; 2 is and-ed into
// 1, then 1 is or-ed into 0. A closing parenthesis is not a joiner, so it ends the chain.
void TSearchParser::ParseChain(TBoolOperator joiner, void (TSearchParser::*operand)()) {
  (this->*operand)();
  while (current_ < count_ - 1 && operations_[static_cast<std::size_t>(current_)].Kind == joiner) {
    ++current_;
    Push();
    (this->*operand)();
    TBitsArray& left = stack_[static_cast<std::size_t>(stackTop_ - 1)];
    const TBitsArray& right = stack_[static_cast<std::size_t>(stackTop_)];
    if (joiner == boOr) {
      left.OrBits(right);
    } else {
      left.AndBits(right);
    }
    Pop();
  }
}

void TSearchParser::ParseSum() {
  ParseChain(boOr, &TSearchParser::ParseProduct);
}

void TSearchParser::ParseProduct() {
  ParseChain(boAnd, &TSearchParser::ParseFactor);
}

void TSearchParser::ParseFactor() {
  if (current_ >= count_) return;
  TBitsArray& top = stack_[static_cast<std::size_t>(stackTop_)];
  const TSearchOperation& op = operations_[static_cast<std::size_t>(current_)];
  switch (op.Kind) {
    case boNot:
      ++current_;
      ParseFactor();
      // Looked up again instead of using top, because the inner factor may have grown the stack
      // and moved its entries.
      stack_[static_cast<std::size_t>(stackTop_)].NotBits();
      break;
    case boOpenParenthesis:
      ++current_;
      ParseSum();
      ++current_;  // the closing parenthesis
      break;
    case boNone:
      // Entries are reused, and GetMatchedRecords only sets the bytes of matching records, so
      // leftovers must be cleared first.
      top.SetBits(0);
      target_->GetMatchedRecords(op, FilterOptions, top);
      ++current_;
      break;
    default:
      // Not at the start of a factor in a list PreParse makes.
      break;
  }
}

bool TSearchParser::IsRecordMatches(const std::uint8_t* record) {
  if (count_ == 0) return false;
  record_ = record;
  current_ = 0;
  return MatchSum(true);
}

// With evaluate false the operations are still walked, only to move current_ past them; otherwise
// the next joiner would be looked for at the wrong place. When a=1 holds in "a=1 or b=2 and c=3",
// b and c are passed over without being tested.
bool TSearchParser::MatchSum(bool evaluate) {
  bool result = MatchProduct(evaluate);
  while (current_ < count_ - 1 && operations_[static_cast<std::size_t>(current_)].Kind == boOr) {
    ++current_;
    // Passed over, not evaluated, once the answer is known.
    const bool right = MatchProduct(evaluate && !result);
    result = result || right;
  }
  return evaluate && result;
}

bool TSearchParser::MatchProduct(bool evaluate) {
  bool result = MatchFactor(evaluate);
  while (current_ < count_ - 1 && operations_[static_cast<std::size_t>(current_)].Kind == boAnd) {
    ++current_;
    const bool right = MatchFactor(evaluate && result);
    result = result && right;
  }
  return evaluate && result;
}

bool TSearchParser::MatchFactor(bool evaluate) {
  if (current_ >= count_) return false;
  const TSearchOperation& op = operations_[static_cast<std::size_t>(current_)];
  switch (op.Kind) {
    case boNot: {
      ++current_;
      const bool inner = MatchFactor(evaluate);
      // A skipped factor must yield false; negating inner alone would turn it into true.
      return evaluate && !inner;
    }
    case boOpenParenthesis: {
      ++current_;
      const bool inner = MatchSum(evaluate);
      ++current_;
      return inner;
    }
    case boNone: {
      const bool matches = evaluate && target_->IsRecordMatches(op, FilterOptions, record_);
      ++current_;
      return matches;
    }
    default:
      return false;
  }
}

}  // namespace bidlark::engine

#pragma once
// TSearchParser: the filter language. A filter text such as
//   City = 'Dallas' and not (Price > 100 or Status is null)
// is read into a flat list of operations (TSearchOperations) and evaluated
// either over the whole table at once, one byte per physical record in a
// TBitsArray, or against one record buffer.
//
// Grammar (positions count characters from 1; "the rest" in messages is the
// text from the current position to the end):
//   expression := sum, after which at most one character may remain unread
//   sum        := product { "or" product }
//   product    := factor { "and" factor }
//   factor     := "not" factor | "(" sum ")" | comparison
//   comparison := field-name operator [value]
//   field-name := "[" any characters "]" | a run of letters, digits and "_"
//   value      := 'text' | "text" | true | false | number
// Keywords and operators are read with blanks skipped in the text and in
// the keyword alike and letters compared without regard to case; a keyword
// matches as soon as all its characters have, with no check that a word
// ends there (so a field named Notes must be written [Notes]).
//
// Operation list. A comparison appends a boNone operation; "or", "and" and
// "not" append boOr, boAnd (between their operands) and boNot (before its
// operand); "(" appends boOpenParenthesis and its ")" boCloseParenthesis,
// except that a group holding exactly one operation collapses into it.
// a = 1 and not (b = 2 or c = 3) gives: a, boAnd, boNot,
// boOpenParenthesis, b, boOr, c, boCloseParenthesis.
//
// The parser knows no table: it reaches the fields and records of its owner
// through TaaSearchTarget (RecordMatching.h implements it over a data
// manager).

#include <cstdint>
#include <string>
#include <vector>

#include "engine/support/BitsArray.h"

namespace bidlark::engine {

// The comparison operators, in the order their spellings are tried.
enum TSearchOperator : std::uint8_t {
  soEQ,         // "="
  soNEQ,        // "<>"
  soLTE,        // "<="
  soGTE,        // ">="
  soLT,         // "<"
  soGT,         // ">"
  soLike,       // "like"
  soNotLike,    // "not like"
  soIsNull,     // "is null"
  soIsNotNull,  // "is not null"
};

struct TaaSearchOperatorSpelling {
  TSearchOperator Operator;
  const char* Text;
};
inline constexpr TaaSearchOperatorSpelling SearchOperators[] = {
    {soEQ, "="},           {soNEQ, "<>"},
    {soLTE, "<="},         {soGTE, ">="},
    {soLT, "<"},           {soGT, ">"},
    {soLike, "like"},      {soNotLike, "not like"},
    {soIsNull, "is null"}, {soIsNotNull, "is not null"},
};

// The kind of an operation.
enum TBoolOperator : std::uint8_t {
  boNone,  // a field comparison
  boNot,
  boAnd,
  boOr,
  boOpenParenthesis,
  boCloseParenthesis,
};

// Filter options (a set).
enum TFilterOption : std::uint8_t {
  foCaseInsensitive = 1u << 0,
  foNoPartialCompare = 1u << 1,
};
using TFilterOptions = std::uint8_t;

// One operation. Only boNone entries use the fields after Kind.
struct TSearchOperation {
  TBoolOperator Kind = boNone;
  std::int32_t FieldNo = 0;  // stored field number, -1 for the record ID
  std::string FieldName;     // as written (without brackets)
  TSearchOperator Operator = soEQ;
  bool PartialCompare = false;  // strings compare by prefix
  // The comparison value, laid out as a record (the value where the field
  // lives, the null flags after the record ID). Empty until prepared.
  std::vector<std::uint8_t> ValueBuffer;
};
using TSearchOperations = std::vector<TSearchOperation>;

// What the parser asks of its owner.
class TaaSearchTarget {
 public:
  virtual ~TaaSearchTarget() = default;
  // The field number of a name (-1 for the record ID); fails with the
  // engine's "field ... not found!" message.
  [[nodiscard]] virtual std::int32_t GetSearchFieldNo(const std::string& name) = 0;
  // Prepares operation.ValueBuffer from the value text (empty: no value)
  // and may change operation.Operator (null tests); fails when the text
  // does not convert to the field's type.
  virtual void PrepareValueBuffer(TSearchOperation& operation, const std::string& valueText) = 0;
  // Physical records in the table now.
  [[nodiscard]] virtual std::int32_t GetSearchRecordCount() = 0;
  // Sets to 1 the entries of `selection` (sized to the record count) of the
  // records matching one comparison.
  virtual void GetMatchedRecords(const TSearchOperation& operation, TFilterOptions options,
                                 TBitsArray& selection) = 0;
  // Whether one record buffer matches one comparison.
  [[nodiscard]] virtual bool IsRecordMatches(const TSearchOperation& operation, TFilterOptions options,
                                             const std::uint8_t* record) = 0;
};

class TSearchParser {
 public:
  // The parser of `target` (not owned; it must outlive the parser).
  explicit TSearchParser(TaaSearchTarget* target);
  TSearchParser(const TSearchParser&) = delete;
  TSearchParser& operator=(const TSearchParser&) = delete;

  // The options in force, set by the owner before PreParse.
  TFilterOptions FilterOptions = 0;

  // Reads the text into operations. A text of blanks gives none. On failure
  // the parser holds no operations and no text.
  void PreParse(const std::string& text);
  // Evaluates the operations over the whole table; the result is
  // Result(): entry r is 1 when physical record r satisfies the expression.
  // Fails with "TSearchParser.Parse - Expression is blank." without
  // operations.
  void Parse();
  // Evaluates the operations against one record; false without operations.
  [[nodiscard]] bool IsRecordMatches(const std::uint8_t* record);

  // The text last pre-parsed successfully.
  [[nodiscard]] const std::string& Text() const { return text_; }
  [[nodiscard]] std::int32_t OperationCount() const { return count_; }
  [[nodiscard]] const TSearchOperation& Operation(std::int32_t i) const {
    return operations_[static_cast<std::size_t>(i)];
  }
  // The bottom selection of the stack (valid after Parse).
  [[nodiscard]] const TBitsArray& Result() const { return stack_[0]; }
  [[nodiscard]] TBitsArray& Result() { return stack_[0]; }

 private:
  friend class TaaSearchTextReader;

  // Evaluation over the whole table into the selection at stackTop_.
  void ParseSum();
  // operand { joiner operand }, combined with OR or AND.
  void ParseChain(TBoolOperator joiner, void (TSearchParser::*operand)());
  void ParseProduct();
  void ParseFactor();
  void Push();
  void Pop() { --stackTop_; }
  // Evaluation against record_.
  [[nodiscard]] bool MatchSum(bool evaluate);
  [[nodiscard]] bool MatchProduct(bool evaluate);
  [[nodiscard]] bool MatchFactor(bool evaluate);

  // The slot for the next operation (reused when one exists, its value
  // buffer released).
  TSearchOperation& Append(TBoolOperator kind);

  TaaSearchTarget* target_;
  std::string text_;
  TSearchOperations operations_;
  std::int32_t count_ = 0;
  std::int32_t current_ = 0;  // the operation being evaluated
  std::vector<TBitsArray> stack_;
  std::int32_t stackTop_ = 0;
  std::int32_t recordCount_ = 0;
  const std::uint8_t* record_ = nullptr;
};

}  // namespace bidlark::engine

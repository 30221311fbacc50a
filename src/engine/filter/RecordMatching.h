#pragma once
// What one comparison of a filter selects, over a data manager's table:
//
//  - PrepareValueBuffer turns a value text into the record-shaped value of
//    an operation, converted by the field's stored type under the locale in
//    force;
//  - GetMatchedRecordsArray answers a comparison other than LIKE through the
//    field's automatic index ("@" + the field name, or "@@" + it for a text
//    field compared without regard to case): one halving position search
//    and the run of equal keys around it give one or two stretches of the
//    index;
//  - GetMatchedRecords sets a byte per physical record for any comparison
//    (LIKE tests every record);
//  - IsRecordMatches tests one record buffer.
//
// A comparison is the index key comparison on one field, ascending, a null
// before every value; strings compare by prefix (only as many leading
// characters of the record's value as the value has) when the operation
// asks for it and foNoPartialCompare is not given; letter case is ignored
// exactly when foCaseInsensitive is given. The whole-table answers and the
// per-record test agree on every record: a null field is never selected by
// LIKE or NOT LIKE in either. A prefix comparison is answered through the
// index by one run of equal keys only where the collation orders prefixes
// as it orders whole texts (8-bit text compared through byte ranks); for
// 16-bit text, whose collation weighs letter case and accents after the
// letters of the whole text ("Aa" sorts before "ab" while "A" sorts after
// "a"), the index gives the stretch of records whose letters begin with the
// value's and each record in it is tested; where no such stretch is sound
// (a value ending with the start of a contraction, 8-bit text compared by
// the collator) every record is tested.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/filter/SearchParser.h"

namespace bidlark::engine {

class TDareDataManager;

enum TaaGMRMode : std::uint8_t {
  aagmrReturnArray,          // the matching physical record numbers
  aagmrReturnCountOnly,      // only their number
  aagmrReturnOneRecordOnly,  // at most one of them
};

// Makes operation.ValueBuffer (bufferSize bytes, at least the table's
// RecordBufferSize) from the value text; an empty text is no value. Null
// tests (soIsNull, soIsNotNull, and soEQ / soNEQ without a value) become
// soEQ / soNEQ with every null flag of the value set.
void PrepareValueBuffer(const TDareDataManager& dm, std::int32_t bufferSize, TSearchOperation& operation,
                        const std::string& valueText);

// The records matching a comparison other than LIKE, in index order
// (`records` may be null with aagmrReturnCountOnly); returns their number
// (at most 1 with aagmrReturnOneRecordOnly).
std::int32_t GetMatchedRecordsArray(TDareDataManager& dm, const TSearchOperation& operation,
                                    TFilterOptions options, TaaGMRMode mode,
                                    std::vector<std::int32_t>* records);

// Sets to 1 the entries of `selection` (at least RecordCount entries) of
// the matching records.
void GetMatchedRecords(TDareDataManager& dm, const TSearchOperation& operation, TFilterOptions options,
                       TBitsArray& selection);

// Whether a record (RecordSize bytes in the record layout) matches.
[[nodiscard]] bool IsRecordMatches(const TDareDataManager& dm, const TSearchOperation& operation,
                                   TFilterOptions options, const std::uint8_t* record);

// The records matching any comparison (LIKE included), found by one pass
// over the table in physical order that leaves the record cache as it is
// (TaaRecordScan): for a search without a usable index. Stops after `limit`
// matches (all when < 0); the matching physical record numbers go to
// `records` (may be null) in ascending order; returns their number.
std::int32_t ScanMatchedRecords(TDareDataManager& dm, const TSearchOperation& operation,
                                TFilterOptions options, std::int32_t limit,
                                std::vector<std::int32_t>* records);

// Whether the automatic index a comparison other than LIKE runs on is
// ready to answer it without a sort (in memory or trusted in the index
// file); true also when there is no such index, whose answer is an error.
[[nodiscard]] bool HasUsableIndex(const TDareDataManager& dm, const TSearchOperation& operation,
                                  TFilterOptions options);

// The search target of a parser over a data manager: field names through
// InternalGetFieldNo, selections through the automatic indexes. bufferSize
// is the size of the value buffers (the owner's record-buffer size; 0: the
// table's RecordBufferSize).
class TaaDataManagerSearchTarget : public TaaSearchTarget {
 public:
  explicit TaaDataManagerSearchTarget(TDareDataManager* dm, std::int32_t bufferSize = 0)
      : dm_(dm), bufferSize_(bufferSize) {}

  std::int32_t GetSearchFieldNo(const std::string& name) override;
  void PrepareValueBuffer(TSearchOperation& operation, const std::string& valueText) override;
  std::int32_t GetSearchRecordCount() override;
  void GetMatchedRecords(const TSearchOperation& operation, TFilterOptions options,
                         TBitsArray& selection) override;
  bool IsRecordMatches(const TSearchOperation& operation, TFilterOptions options,
                       const std::uint8_t* record) override;

 private:
  TDareDataManager* dm_;
  std::int32_t bufferSize_;
};

}  // namespace bidlark::engine

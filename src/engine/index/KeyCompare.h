#pragma once
// The index key comparison: how two records compare under an index.
//
// An index header names its key fields by stored field number (-1 for the
// record ID) with a direction and a case rule per field. TaaIndexKey is that
// header resolved against the table's record layout once, so that comparing
// two records is a loop over (type, offset, size, null bit, direction, case)
// with no lookups.
//
// For each key field in turn:
//  - the record ID compares as a signed 32-bit integer, always ascending,
//    never null;
//  - any other field: two nulls are equal; otherwise a null sorts before
//    any value, two values compare by the field's type; a descending field
//    reverses the sign.
// The first non-zero result decides; records whose keys are all equal
// compare equal (there is no tie-break on record number or ID).

#include <cstdint>
#include <string>
#include <vector>

#include "engine/table/TableFormat.h"

namespace bidlark::engine {

struct TaaKeyField {
  std::int32_t FieldNo = -1;  // -1: the record ID
  std::uint8_t FieldType = ftUnknown;
  std::int32_t Offset = 0;  // of the value in the record
  std::int32_t Size = 0;    // bytes the value occupies
  bool Ascending = true;
  bool CaseInsensitive = false;
};

struct TaaIndexKey {
  std::vector<TaaKeyField> Fields;
  std::int32_t IDOffset = 0;         // DataSize: the record ID
  std::int32_t NullFlagsOffset = 0;  // DataSize + 4: the null flags
};

// Options of the comparison forms that datasets and filters use.
struct TaaKeyCompareOptions {
  // Strings compare only as many leading characters of the second value as
  // the first has (the first is the search value).
  bool PartialStrings = false;
  // Every string field compares without regard to case.
  bool ForceCaseInsensitive = false;
};

// Whether an index header can be used with this layout: a field count of at
// least 1 that matches its arrays, and every field number -1 or a stored
// field. A header read from a damaged file may fail this.
[[nodiscard]] bool IsIndexHeaderUsable(const IndexHeaderType& header, std::int32_t storedFieldCount);

// Resolves a header against the layout. Fails with a clear message when the
// header is not usable (see above).
[[nodiscard]] TaaIndexKey CompileIndexKey(const IndexHeaderType& header,
                                          const std::vector<FieldHeaderType>& fieldHeaders,
                                          const std::vector<std::int32_t>& fieldOffsets,
                                          std::int32_t dataSize);

// compare(A, B) over the first m key fields (all of them when m < 0 or m is
// larger than the key): -1, 0 or +1.
[[nodiscard]] int CompareRecordKeys(const TaaIndexKey& key, const std::uint8_t* a, const std::uint8_t* b,
                                    std::int32_t m = -1);
[[nodiscard]] int CompareRecordKeys(const TaaIndexKey& key, const std::uint8_t* a, const std::uint8_t* b,
                                    std::int32_t m, const TaaKeyCompareOptions& options);

// Two non-null values of one field, in ascending terms. For ftString the
// values end at their first zero byte within size; ftWideString likewise in
// 16-bit characters. ftBCD values (and types that cannot be keys) compare
// equal.
[[nodiscard]] int CompareFieldValues(std::uint8_t fieldType, std::int32_t size, const std::uint8_t* a,
                                     const std::uint8_t* b, bool caseInsensitive,
                                     bool partialStrings = false);

}  // namespace bidlark::engine

/*
 * Resolves an index definition into field offsets, types and directions, and compares records
 * through the result. Compiling checks the definition against the table's fields and throws when
 * they do not fit, so the comparison can read at the stored offsets without checking again. A
 * comparison goes through the key fields in order and stops at the first difference; null flags
 * are looked at before values, and the direction is applied last. Searches pass the search key as
 * the first record, which matters for partial strings, where the two sides are treated
 * differently.
 */
#include "engine/index/KeyCompare.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "codec/Exception.h"
#include "engine/collation/Collation.h"
#include "engine/support/LittleEndian.h"

namespace bidlark::engine {

namespace {

// Compares instead of subtracting, since a difference of two large integers could overflow.
template <typename T>
int CompareValues(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Doubles in a total order: a NaN (only in damaged records) sorts before
// every number and equals another NaN, so that sorting stays consistent.
int CompareDoubles(double a, double b) {
  const bool na = std::isnan(a);
  const bool nb = std::isnan(b);
  if (na || nb) return na == nb ? 0 : (na ? -1 : 1);
  return CompareValues(a, b);
}

// The text need not have a zero byte: one that fills its field has the length limit.
std::size_t AnsiLength(const std::uint8_t* s, std::size_t limit) {
  const void* zero = std::memchr(s, 0, limit);
  return zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - s) : limit;
}

// Fields up to this many characters are compared without a heap allocation; longer ones use the
// strings below.
constexpr std::size_t kWideStackChars = 256;

int CompareWideValues(std::int32_t size, const std::uint8_t* a, const std::uint8_t* b, bool ci,
                      bool partial) {
  // Record fields need not be aligned for 16-bit access: copy them out.
  const std::size_t chars = static_cast<std::size_t>(size) / 2;
  char16_t stackA[kWideStackChars];
  char16_t stackB[kWideStackChars];
  std::u16string heapA;
  std::u16string heapB;
  char16_t* wa = stackA;
  char16_t* wb = stackB;
  if (chars > kWideStackChars) {
    heapA.resize(chars);
    heapB.resize(chars);
    wa = heapA.data();
    wb = heapB.data();
  }
  std::memcpy(wa, a, chars * 2);
  std::memcpy(wb, b, chars * 2);
  std::size_t la = 0;
  while (la < chars && wa[la] != 0) ++la;
  std::size_t lb = 0;
  while (lb < chars && wb[lb] != 0) ++lb;
  // Only b is cut, to the length of a, so a must be the prefix looked for: "ab" against "abc"
  // compares "ab" with "ab", while "abc" against "ab" is left as it is.
  if (partial && lb > la) lb = la;
  return Collation().CompareWide(wa, la, wb, lb, ci);
}

}  // namespace

bool IsIndexHeaderUsable(const IndexHeaderType& header, std::int32_t storedFieldCount) {
  const std::int32_t n = header.FieldCount;
  if (n < 1 || static_cast<std::int32_t>(header.FieldNumbers.size()) != n) return false;
  // One bit for each key field, rounded up to whole bytes: eight fields need one byte, nine need
  // two.
  const std::size_t bitBytes = static_cast<std::size_t>((n + 7) / 8);
  if (header.AscendingBits.size() < bitBytes || header.CaseInsensitiveBits.size() < bitBytes) return false;
  for (std::int32_t f : header.FieldNumbers) {
    // -1 stands for the record ID, the one key field that is not among the stored fields.
    if (f < -1 || f >= storedFieldCount) return false;
  }
  return true;
}

TaaIndexKey CompileIndexKey(const IndexHeaderType& header, const std::vector<FieldHeaderType>& fieldHeaders,
                            const std::vector<std::int32_t>& fieldOffsets, std::int32_t dataSize) {
  const auto storedCount = static_cast<std::int32_t>(fieldHeaders.size());
  // This comes before the loop, which indexes the field numbers, bit arrays, headers and offsets
  // without further checks.
  if (!IsIndexHeaderUsable(header, storedCount) || fieldOffsets.size() < fieldHeaders.size()) {
    throw Exception("Error in TDareDataManager.BuildIndex - index \"" + header.Name +
                    "\" refers to fields the table does not have.");
  }
  TaaIndexKey key;
  // The four-byte record ID follows the field data and the null flags follow the ID: with a
  // dataSize of 100 they start at 100 and 104.
  key.IDOffset = dataSize;
  key.NullFlagsOffset = dataSize + 4;
  key.Fields.reserve(header.FieldNumbers.size());
  for (std::int32_t i = 0; i < header.FieldCount; ++i) {
    TaaKeyField f;
    f.FieldNo = header.FieldNumbers[static_cast<std::size_t>(i)];
    if (f.FieldNo >= 0) {
      const FieldHeaderType& fh = fieldHeaders[static_cast<std::size_t>(f.FieldNo)];
      f.FieldType = fh.FieldType;
      f.Offset = fieldOffsets[static_cast<std::size_t>(f.FieldNo)];
      f.Size = fh.Size;
      // The sum is taken in 64 bits so that a large offset and size cannot wrap round and pass. A
      // field may end exactly at dataSize.
      if (f.Offset < 0 || f.Size < 0 || static_cast<std::int64_t>(f.Offset) + f.Size > dataSize) {
        throw Exception("Error in TDareDataManager.BuildIndex - index \"" + header.Name +
                        "\" refers to fields the table does not have.");
      }
      // The two index-wide flags work on every field: Descending overrides a field's ascending
      // bit, and CaseInsensitive adds to the field's own bit. The bits are numbered by position in
      // the key, not by field number.
      f.Ascending = GetBit(header.AscendingBits.data(), i) && !header.Descending;
      f.CaseInsensitive = GetBit(header.CaseInsensitiveBits.data(), i) || header.CaseInsensitive;
    }
    key.Fields.push_back(f);
  }
  return key;
}

int CompareFieldValues(std::uint8_t fieldType, std::int32_t size, const std::uint8_t* a,
                       const std::uint8_t* b, bool caseInsensitive, bool partialStrings) {
  switch (fieldType) {
    case ftString: {
      // Both end at their zero byte or the field's end, whichever is first.
      const auto limit = static_cast<std::size_t>(size);
      if (!partialStrings) {
        return Collation().CompareAnsi(reinterpret_cast<const char*>(a), limit,
                                       reinterpret_cast<const char*>(b), limit, caseInsensitive);
      }
      // As with wide text, only b is shortened to the length of a. An empty a therefore compares
      // two empty texts.
      const std::size_t la = AnsiLength(a, limit);
      return Collation().CompareAnsi(reinterpret_cast<const char*>(a), la, reinterpret_cast<const char*>(b),
                                     std::min(la, AnsiLength(b, limit)), caseInsensitive);
    }
    case ftSmallint:
      return CompareValues(le::Load<std::int16_t>(a), le::Load<std::int16_t>(b));
    case ftInteger:
    case ftAutoInc:
    case ftDate:  // day numbers
    case ftTime:  // milliseconds since midnight
      return CompareValues(le::Load<std::int32_t>(a), le::Load<std::int32_t>(b));
    case ftWord:
      return CompareValues(le::Load<std::uint16_t>(a), le::Load<std::uint16_t>(b));
    case ftBoolean: {
      // Only the first byte counts: false before true.
      const bool va = a[0] != 0;
      const bool vb = b[0] != 0;
      return va == vb ? 0 : (va ? 1 : -1);
    }
    case ftFloat:
    case ftCurrency:
      return CompareDoubles(le::Load<double>(a), le::Load<double>(b));
    // Rounding comes before comparing, so 1000.2 and 999.9 count as the same moment. The sort key
    // encoder rounds in the same way.
    case ftDateTime:
      // The stored millisecond count, to the nearest whole millisecond.
      return CompareDoubles(std::nearbyint(le::Load<double>(a)), std::nearbyint(le::Load<double>(b)));
    case ftWideString:
      return CompareWideValues(size, a, b, caseInsensitive, partialStrings);
    case ftLargeint:
      return CompareValues(le::Load<std::int64_t>(a), le::Load<std::int64_t>(b));
    // Returning 0 leaves the order to the key fields that follow.
    default:
      // ftBCD has no defined order; other types are not keys.
      return 0;
  }
}

// Both records must have the layout the key was compiled for, including the ID and null flags
// behind the data. The result is negative, zero or positive; zero means equal in the fields
// compared, not that the records are the same.
int CompareRecordKeys(const TaaIndexKey& key, const std::uint8_t* a, const std::uint8_t* b, std::int32_t m,
                      const TaaKeyCompareOptions& options) {
  const auto count = static_cast<std::int32_t>(key.Fields.size());
  // A negative or too large m means the whole key; with m at 0 the loop does not run and any two
  // records compare equal.
  if (m < 0 || m > count) m = count;
  const std::uint8_t* nullsA = a + key.NullFlagsOffset;
  const std::uint8_t* nullsB = b + key.NullFlagsOffset;
  for (std::int32_t i = 0; i < m; ++i) {
    const TaaKeyField& f = key.Fields[static_cast<std::size_t>(i)];
    if (f.FieldNo < 0) {
      const int c =
          CompareValues(le::Load<std::int32_t>(a + key.IDOffset), le::Load<std::int32_t>(b + key.IDOffset));
      if (c != 0) return c;  // the record ID is always ascending
      continue;
    }
    const bool nullA = GetBit(nullsA, f.FieldNo);
    const bool nullB = GetBit(nullsB, f.FieldNo);
    int c;
    if (nullA || nullB) {
      // Two nulls are equal whatever bytes their fields hold, and the next field decides.
      if (nullA && nullB) continue;
      // A null is below every value. The sign is still turned below for a descending field, which
      // puts nulls last there.
      c = nullA ? -1 : 1;
    } else {
      c = CompareFieldValues(f.FieldType, f.Size, a + f.Offset, b + f.Offset,
                             f.CaseInsensitive || options.ForceCaseInsensitive, options.PartialStrings);
    }
    // For a descending field, 5 against 3 gives 1 and returns -1, so the record with 5 comes
    // first.
    if (c != 0) return f.Ascending ? c : -c;
  }
  return 0;
}

int CompareRecordKeys(const TaaIndexKey& key, const std::uint8_t* a, const std::uint8_t* b, std::int32_t m) {
  return CompareRecordKeys(key, a, b, m, TaaKeyCompareOptions{});
}

}  // namespace bidlark::engine

/*
 * Finds where a key's run of equal entries lies in an index, as a half-open pair of positions, by
 * binary search. Each probe takes the record number held at a position and compares the key with
 * that record, so the array must already be in key order. Counting is then one subtraction.
 */
#include "engine/index/IndexBounds.h"

#include <algorithm>
#include <string>

#include "codec/Exception.h"
#include "engine/DataManager.h"
#include "engine/records/IndexRecordAccess.h"

namespace bidlark::engine {

std::pair<std::int32_t, std::int32_t> KeyRangeInIndex(TDareDataManager& dm, const std::uint8_t* key,
                                                      std::int32_t indexNo, std::int32_t keyFieldCount,
                                                      const TaaKeyCompareOptions& options) {
  if (indexNo < 0 || indexNo >= dm.indexCount) {
    throw Exception("Error in TDareDataManager.KeyRangeInIndex - index doesn't exist, n = " +
                    std::to_string(indexNo));
  }
  if (!dm.RecordsArray) throw Exception("Error in TDareDataManager.KeyRangeInIndex - table is not opened.");
  const TaaIndexKey& k = dm.GetIndexKey(indexNo);
  const TaaIndexArray& a = dm.IndexArrays[static_cast<std::size_t>(indexNo)];
  // The smaller count keeps the probes inside both the table and the array.
  const std::int32_t n = std::min(dm.TableHeader.RecordCount, a.Count());
  if (n <= 0) return {0, 0};
  TaaRecordReader records(*dm.RecordsArray, dm.TableHeader.RecordCount, dm.RecordSize);
  auto compareAt = [&](std::int32_t x) {
    return CompareRecordKeys(k, key, records.Get(a[x]), keyFieldCount, options);
  };
  const std::int32_t first = LowerBoundPosition(n, compareAt);
  // The run starts at first; the upper bound is searched behind it only.
  if (first >= n || compareAt(first) != 0) return {first, first};
  // With n = 10 and equal entries at 4 to 6, first is 4 and rest 5; the search over 5 to 9 gives
  // 2, so end is 4 + 1 + 2 = 7.
  const std::int32_t rest = n - first - 1;
  const std::int32_t end =
      first + 1 + UpperBoundPosition(rest, [&](std::int32_t x) { return compareAt(first + 1 + x); });
  return {first, end};
}

std::int32_t CountKeyInIndex(TDareDataManager& dm, const std::uint8_t* key, std::int32_t indexNo,
                             std::int32_t keyFieldCount, const TaaKeyCompareOptions& options) {
  const auto [first, end] = KeyRangeInIndex(dm, key, indexNo, keyFieldCount, options);
  return end - first;
}

}  // namespace bidlark::engine

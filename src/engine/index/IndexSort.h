#pragma once
// Building an index: sorting the record numbers 0 .. n-1 by the key.
//
// The sort is a Hoare-partitioning quicksort whose pivot is the record at
// the middle position of each range, with no change of method for short
// ranges. Records with equal keys end in whatever order partitioning leaves
// them; that order is part of what an index is (a later insert places a new
// record relative to it), so the exact partitioning must not change.
//
// Records are compared in place through a record source:
//   const std::uint8_t* Get(std::int32_t recNo)  // the record's bytes
//   void Lock(std::int32_t recNo) / Unlock(...)   // keep a record addressable
// The pivot record is locked for the whole partition so that its bytes are
// read once. The array may hold other items than record numbers (a record
// number with its key's first bytes, say) when the source reads them: the
// algorithm moves items exactly as it moves record numbers.
//
// Safety over damaged data: the two scans are kept inside their range and
// the smaller part is sorted first, so an inconsistent comparison (a key
// that compares unequal to itself) or an adversarial key order can neither
// read outside the array nor exhaust the stack. For a consistent comparison
// the result is the same as the plain recursive algorithm's: the guards
// never fire there, and the two parts of a partition are disjoint, so the
// order in which they are sorted does not matter.

#include <cstdint>
#include <utility>

namespace bidlark::engine {

template <typename Item, typename Records, typename Compare>
void QuickSortRecords(Item* a, std::int32_t l, std::int32_t r, Records& records, Compare&& compare) {
  while (l < r) {
    std::int32_t i = l;
    std::int32_t j = r;
    {
      const Item pivotRec = a[l + (r - l) / 2];
      records.Lock(pivotRec);
      struct Unlocker {
        Records& records;
        const Item& rec;
        ~Unlocker() { records.Unlock(rec); }
      } unlocker{records, pivotRec};
      const auto pivot = records.Get(pivotRec);
      do {
        while (i < r && compare(pivot, records.Get(a[i])) > 0) ++i;
        while (j > l && compare(pivot, records.Get(a[j])) < 0) --j;
        if (i <= j) {
          std::swap(a[i], a[j]);
          ++i;
          --j;
        }
      } while (i <= j);
    }  // the pivot is unlocked before the parts are sorted
    // Sort the smaller part now and loop on the larger one.
    if (j - l < r - i) {
      if (l < j) QuickSortRecords(a, l, j, records, compare);
      l = i;
    } else {
      if (i < r) QuickSortRecords(a, i, r, records, compare);
      r = j;
    }
  }
}

}  // namespace bidlark::engine

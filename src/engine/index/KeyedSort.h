#pragma once
// Building an index from sort keys with the keys' first bytes carried in the
// array being sorted.
//
// The index sort (IndexSort.h) moves record numbers and looks each one's key
// up for every comparison: at a million records those look-ups are cache
// misses all over the key table. Here the array holds each record number
// together with the first eight bytes of its key, so that a partition scan
// compares what it walks over; only when two prefixes tie is the rest of
// the keys looked up. Every comparison gives the answer the record-number
// sort's gives, and the algorithm moves the items exactly as it moves
// record numbers there, so the order that comes out is the same.
//
// Owns the items while it sorts; borrows the key table.

#include <cstdint>
#include <vector>

#include "engine/index/IndexSort.h"
#include "engine/index/IndexSortKeys.h"

namespace bidlark::engine {

struct TaaKeyedItem {
  std::uint64_t Prefix;
  std::int32_t RecNo;
};

// The item source of QuickSortRecords: an item is its own key.
class TaaKeyedItems {
 public:
  explicit TaaKeyedItems(const TaaSortKeyTable& keys) : keys_(keys) {}
  const TaaKeyedItem* Get(const TaaKeyedItem& item) const { return &item; }
  void Lock(const TaaKeyedItem&) {}
  void Unlock(const TaaKeyedItem&) {}
  [[nodiscard]] int Compare(const TaaKeyedItem* a, const TaaKeyedItem* b) const {
    if (a->Prefix != b->Prefix) return a->Prefix < b->Prefix ? -1 : 1;
    return keys_.Compare(keys_.Get(a->RecNo), keys_.Get(b->RecNo));
  }

 private:
  const TaaSortKeyTable& keys_;
};

// Sorts the record numbers 0 .. n-1 into `order` by the keys, as
// QuickSortRecords over the record numbers and the key table would.
inline void SortRecordsByKeys(const TaaSortKeyTable& keys, std::int32_t n, std::vector<std::int32_t>& order) {
  std::vector<TaaKeyedItem> items(static_cast<std::size_t>(n));
  for (std::int32_t r = 0; r < n; ++r) {
    items[static_cast<std::size_t>(r)] = {
        reinterpret_cast<const TaaSortKeyTable::Entry*>(keys.Get(r))->prefix, r};
  }
  TaaKeyedItems source(keys);
  if (n > 0) {
    QuickSortRecords(items.data(), 0, n - 1, source, [&source](const TaaKeyedItem* a, const TaaKeyedItem* b) {
      return source.Compare(a, b);
    });
  }
  order.resize(static_cast<std::size_t>(n));
  for (std::int32_t k = 0; k < n; ++k)
    order[static_cast<std::size_t>(k)] = items[static_cast<std::size_t>(k)].RecNo;
}

}  // namespace bidlark::engine

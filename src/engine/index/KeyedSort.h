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

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/index/IndexSort.h"
#include "engine/index/IndexSortKeys.h"

namespace bidlark::engine {

// An item of the sort: a record number with `Words` eight-byte words of its
// key after the bytes all keys share.
template <int Words>
struct TaaKeyedItemOf {
  std::uint64_t Prefix[Words];
  std::int32_t RecNo;
  std::uint32_t Rest;  // key bytes after those all keys share
};
using TaaKeyedItem = TaaKeyedItemOf<1>;

// The item source of QuickSortRecords: an item is its own key.
//
// All keys begin with the same `skip` bytes (a null marker no key has
// different, the high bytes of a date range, a common beginning of texts):
// the items carry the bytes after them, so that the prefixes tell more
// keys apart. Two items whose keys both end within their prefix words and
// whose prefixes are equal have equal keys: a sort key is a sequence of
// prefix-free field encodings, so one key never pads to another
// (KeyImages.h). Only other ties read the key table.
template <int Words>
class TaaKeyedItemsOf {
 public:
  static constexpr std::uint32_t kCarried = 8 * Words;
  using Item = TaaKeyedItemOf<Words>;

  TaaKeyedItemsOf(const TaaSortKeyTable& keys, std::uint32_t skip) : keys_(keys), skip_(skip) {}
  const Item* Get(const Item& item) const { return &item; }
  void Lock(const Item&) {}
  void Unlock(const Item&) {}
  [[nodiscard]] int Compare(const Item* a, const Item* b) const {
    for (int w = 0; w < Words; ++w) {
      if (a->Prefix[w] != b->Prefix[w]) return a->Prefix[w] < b->Prefix[w] ? -1 : 1;
    }
    if (a->Rest <= kCarried && b->Rest <= kCarried) return 0;
    // The bytes after the prefixes decide, then the shorter key sorts first.
    const std::uint32_t n = a->Rest < b->Rest ? a->Rest : b->Rest;
    if (n > kCarried) {
      const int c = std::memcmp(keys_.Bytes(a->RecNo) + skip_ + kCarried,
                                keys_.Bytes(b->RecNo) + skip_ + kCarried, n - kCarried);
      if (c != 0) return c < 0 ? -1 : 1;
    }
    if (a->Rest == b->Rest) return 0;
    return a->Rest < b->Rest ? -1 : 1;
  }

  [[nodiscard]] static Item MakeItem(const TaaSortKeyTable& keys, std::uint32_t skip, std::int32_t r) {
    Item item;
    const std::uint8_t* key = keys.Bytes(r) + skip;
    const std::uint32_t rest = keys.Length(r) - skip;
    for (int w = 0; w < Words; ++w) {
      const std::uint32_t at = 8 * static_cast<std::uint32_t>(w);
      item.Prefix[w] = rest > at ? KeyImageOf(key + at, rest - at) : 0;
    }
    item.RecNo = r;
    item.Rest = rest;
    return item;
  }

 private:
  const TaaSortKeyTable& keys_;
  std::uint32_t skip_;
};
using TaaKeyedItems = TaaKeyedItemsOf<1>;

// Memory handed from one sort to the next (a build of many indexes).
struct TaaKeyedSortStorage {
  TaaSortKeyTable::Storage keys;
  std::vector<TaaKeyedItemOf<1>> items1;
  std::vector<TaaKeyedItemOf<2>> items2;
  std::vector<std::int32_t> order;
  std::vector<TaaKeyedItemOf<1>>& Items(TaaKeyedItemOf<1>*) { return items1; }
  std::vector<TaaKeyedItemOf<2>>& Items(TaaKeyedItemOf<2>*) { return items2; }
};

template <int Words>
void SortRecordsByKeysWith(const TaaSortKeyTable& keys, std::uint32_t skip, std::int32_t n,
                           std::vector<std::int32_t>& order, TaaKeyedSortStorage* storage) {
  using Source = TaaKeyedItemsOf<Words>;
  std::vector<typename Source::Item> own;
  std::vector<typename Source::Item>& items =
      storage != nullptr ? storage->Items(static_cast<typename Source::Item*>(nullptr)) : own;
  items.resize(static_cast<std::size_t>(n));
  for (std::int32_t r = 0; r < n; ++r) items[static_cast<std::size_t>(r)] = Source::MakeItem(keys, skip, r);
  Source source(keys, skip);
  if (n > 0) {
    QuickSortRecords(items.data(), 0, n - 1, source,
                     [&source](const typename Source::Item* a, const typename Source::Item* b) {
                       return source.Compare(a, b);
                     });
  }
  order.resize(static_cast<std::size_t>(n));
  for (std::int32_t k = 0; k < n; ++k)
    order[static_cast<std::size_t>(k)] = items[static_cast<std::size_t>(k)].RecNo;
}

// Sorts the record numbers 0 .. n-1 into `order` by the keys, as
// QuickSortRecords over the record numbers and the key table would. Keys
// longer than eight bytes (after the shared ones) are carried by sixteen,
// which settles most ties of repeated texts (a city, a status) in the
// items.
inline void SortRecordsByKeys(const TaaSortKeyTable& keys, std::int32_t n, std::vector<std::int32_t>& order,
                              TaaKeyedSortStorage* storage = nullptr) {
  const std::uint32_t skip = keys.CommonPrefixLength();
  std::uint32_t longest = 0;
  for (std::int32_t r = 0; r < n; ++r) longest = std::max(longest, keys.Length(r) - skip);
  if (longest > 8) {
    SortRecordsByKeysWith<2>(keys, skip, n, order, storage);
  } else {
    SortRecordsByKeysWith<1>(keys, skip, n, order, storage);
  }
}

}  // namespace bidlark::engine

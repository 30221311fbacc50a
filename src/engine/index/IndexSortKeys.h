#pragma once
// Sort keys: a record's index key encoded as a byte string whose order
// (memcmp, then the shorter first) is exactly the order of the index key
// comparison, CompareRecordKeys, including which records compare equal.
//
// Building an index compares every record with others about 2 log2 n times;
// reading two scattered 700-byte records per comparison is what costs. With
// the keys encoded once per record, next to each other, the sort compares
// short byte strings instead, and the result is the same, because every
// single comparison gives the same answer.
//
// Encoding, field after field (each field's bytes are prefix-free, so the
// fields can follow each other):
//   record ID         4 bytes, big-endian with the sign bit flipped
//   any other field   a null marker (0 null, 1 value), then the value:
//     text            the rank (or case-insensitive rank) of every byte up
//                     to the end of the text, then 0 (ranks of real
//                     characters are never 0)
//     16-bit text     the collator's sort key (zero-terminated)
//     integers, day numbers, milliseconds
//                     big-endian with the sign bit flipped
//     doubles         0 for NaN, else the usual order-preserving bit
//                     transform of the value (-0 as +0); a date-time
//                     rounded to whole milliseconds first
//     boolean         0 or 1
//     BCD             nothing (BCD values have no order)
//   a descending field has all its bytes inverted.
// When the collation cannot rank 8-bit text (tied ranks), Supported() is
// false and the caller compares records instead.

#include <cstdint>
#include <vector>

#include "engine/index/KeyCompare.h"

namespace bidlark::engine {

class TaaCollation;

// The first eight bytes of a sort key as a big-endian word, zero-padded: a
// longer key's bytes there are never below the padding, so two such words
// that differ order their keys (KeyImages.h).
[[nodiscard]] inline std::uint64_t KeyImageOf(const std::uint8_t* sortKey, std::size_t length) {
  std::uint64_t image = 0;
  for (std::size_t i = 0; i < 8; ++i) image = (image << 8) | (i < length ? sortKey[i] : 0);
  return image;
}

class TaaSortKeyEncoder {
 public:
  // The encoder uses the collation in force; it must not change while the
  // encoder is used.
  explicit TaaSortKeyEncoder(const TaaIndexKey& key);

  [[nodiscard]] bool Supported() const { return supported_; }
  // Appends the sort key of a record (or record buffer) to out. With a
  // limit, the fields after the one that brings the key to `limit` bytes
  // are left out (the key's first `limit` bytes are the whole key's).
  void Append(const std::uint8_t* record, std::vector<std::uint8_t>& out,
              std::size_t limit = static_cast<std::size_t>(-1)) const;
  // A hint that the record at address `record` (which need not be memory of
  // the table) is encoded soon: its key fields are fetched into the cache.
  void Prefetch(std::uintptr_t record) const {
    for (const TaaKeyField& f : key_.Fields) {
      __builtin_prefetch(reinterpret_cast<const void*>(record + static_cast<std::uintptr_t>(f.Offset)));
    }
    __builtin_prefetch(
        reinterpret_cast<const void*>(record + static_cast<std::uintptr_t>(key_.NullFlagsOffset)));
  }

 private:
  const TaaIndexKey& key_;
  const TaaCollation& collation_;
  bool supported_ = true;
};

// Sort keys of records 0 .. n-1, for QuickSortRecords: Get(r) points at the
// entry of record r, and Compare orders two entries as their keys.
class TaaSortKeyTable {
 public:
  static constexpr std::uintptr_t kMaxPrefetchStep = 1u << 16;
  static constexpr std::uintptr_t kPrefetchAhead = 8;

  struct Entry {
    std::uint64_t prefix;  // the first 8 key bytes, big-endian, zero-padded
    std::uint32_t offset;  // of the whole key in the arena
    std::uint32_t length;
  };

  // Memory handed from one table to the next (a build of many indexes), so
  // that each one does not map and fault in its memory afresh.
  struct Storage {
    std::vector<Entry> entries;
    std::vector<std::uint8_t> arena;
  };

  template <typename Records>
  TaaSortKeyTable(const TaaSortKeyEncoder& encoder, Records& records, std::int32_t n,
                  Storage* storage = nullptr)
      : storage_(storage) {
    if (storage_ != nullptr) {
      entries_.swap(storage_->entries);
      arena_.swap(storage_->arena);
      arena_.clear();
    }
    entries_.resize(static_cast<std::size_t>(n));
    // Records usually lie at a fixed step in memory: the key fields of the
    // record a few steps ahead are asked for while this one is encoded.
    std::uintptr_t previous = 0;
    for (std::int32_t r = 0; r < n && ok_; ++r) {
      const std::uint8_t* record = records.Get(r);
      const auto at = reinterpret_cast<std::uintptr_t>(record);
      if (previous != 0 && at > previous && at - previous < kMaxPrefetchStep)
        encoder.Prefetch(at + kPrefetchAhead * (at - previous));
      previous = at;
      Add(encoder, record, r);
    }
  }
  ~TaaSortKeyTable() {
    if (storage_ != nullptr) {
      entries_.swap(storage_->entries);
      arena_.swap(storage_->arena);
    }
  }
  TaaSortKeyTable(const TaaSortKeyTable&) = delete;
  TaaSortKeyTable& operator=(const TaaSortKeyTable&) = delete;

  // False when the keys outgrew the 32-bit arena offsets (sort by records
  // then).
  [[nodiscard]] bool Ok() const { return ok_; }

  // Record r's key and its length in bytes.
  [[nodiscard]] const std::uint8_t* Bytes(std::int32_t r) const {
    return arena_.data() + entries_[static_cast<std::size_t>(r)].offset;
  }
  [[nodiscard]] std::uint32_t Length(std::int32_t r) const {
    return entries_[static_cast<std::size_t>(r)].length;
  }
  // The number of leading bytes every key has in common.
  [[nodiscard]] std::uint32_t CommonPrefixLength() const;
  // The first eight key bytes of record r (KeyImageOf).
  [[nodiscard]] std::uint64_t Prefix(std::int32_t r) const {
    return entries_[static_cast<std::size_t>(r)].prefix;
  }
  const std::uint8_t* Get(std::int32_t r) const {
    return reinterpret_cast<const std::uint8_t*>(&entries_[static_cast<std::size_t>(r)]);
  }
  void Lock(std::int32_t) {}
  void Unlock(std::int32_t) {}

  // Orders two entries (pointers from Get) by their keys.
  [[nodiscard]] int Compare(const std::uint8_t* a, const std::uint8_t* b) const;

 private:
  void Add(const TaaSortKeyEncoder& encoder, const std::uint8_t* record, std::int32_t r);

  std::vector<Entry> entries_;
  std::vector<std::uint8_t> arena_;
  bool ok_ = true;
  Storage* storage_ = nullptr;
};

}  // namespace bidlark::engine

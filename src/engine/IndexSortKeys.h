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

#include "engine/KeyCompare.h"

namespace bidlark::engine {

class TaaCollation;

class TaaSortKeyEncoder {
 public:
  // The encoder uses the collation in force; it must not change while the
  // encoder is used.
  explicit TaaSortKeyEncoder(const TaaIndexKey& key);

  [[nodiscard]] bool Supported() const { return supported_; }
  // Appends the sort key of a record (or record buffer) to out.
  void Append(const std::uint8_t* record, std::vector<std::uint8_t>& out) const;

 private:
  const TaaIndexKey& key_;
  const TaaCollation& collation_;
  bool supported_ = true;
};

// Sort keys of records 0 .. n-1, for QuickSortRecords: Get(r) points at the
// entry of record r, and Compare orders two entries as their keys.
class TaaSortKeyTable {
 public:
  struct Entry {
    std::uint64_t prefix;  // the first 8 key bytes, big-endian, zero-padded
    std::uint32_t offset;  // of the whole key in the arena
    std::uint32_t length;
  };

  template <typename Records>
  TaaSortKeyTable(const TaaSortKeyEncoder& encoder, Records& records, std::int32_t n) {
    entries_.resize(static_cast<std::size_t>(n));
    for (std::int32_t r = 0; r < n && ok_; ++r) Add(encoder, records.Get(r), r);
  }

  // False when the keys outgrew the 32-bit arena offsets (sort by records
  // then).
  [[nodiscard]] bool Ok() const { return ok_; }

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
};

}  // namespace bidlark::engine

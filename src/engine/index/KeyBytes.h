#pragma once
// Whether two records hold the same bytes in every key field of an index.
//
// The key comparison (KeyCompare.h) reads nothing of a record but its key
// fields' bytes and null bits (and nothing of a null field's value), so two
// records with the same key bytes compare alike with every other record:
// every search for one takes the path, and gives the result, of the search
// for the other. An edit that leaves an index's key bytes alone can so reuse
// the search it made for the record's old contents.
//
// Owns nothing; reads the key and the two records for the call.

#include <cstdint>
#include <cstring>

#include "engine/KeyCompare.h"
#include "engine/LittleEndian.h"

namespace bidlark::engine {

[[nodiscard]] inline bool SameKeyBytes(const TaaIndexKey& key, const std::uint8_t* a, const std::uint8_t* b) {
  const std::uint8_t* nullsA = a + key.NullFlagsOffset;
  const std::uint8_t* nullsB = b + key.NullFlagsOffset;
  for (const TaaKeyField& f : key.Fields) {
    if (f.FieldNo < 0) {
      if (std::memcmp(a + key.IDOffset, b + key.IDOffset, 4) != 0) return false;
      continue;
    }
    const bool nullA = GetBit(nullsA, f.FieldNo);
    if (nullA != GetBit(nullsB, f.FieldNo)) return false;
    if (nullA) continue;
    if (std::memcmp(a + f.Offset, b + f.Offset, static_cast<std::size_t>(f.Size)) != 0) return false;
  }
  return true;
}

}  // namespace bidlark::engine

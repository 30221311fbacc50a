#pragma once
// Lower- and upper-bound searches over a sequence in key order.
//
// The halving position search (IntArrays.h) gives any position within a run
// of equal keys, and inserts depend on exactly that; these give the first
// position of the run and the one past its end, so that counting a key or
// taking a key range is two searches of log2(n) comparisons each, whatever
// the length of the run. For a sequence in key order the run they give is
// the one a walk outwards from the halving search's result finds.
//
// Owns nothing. TaaIndexSet::KeyRange applies them to an index.

#include <cstdint>
#include <utility>

namespace bidlark::engine {

// The first of n positions where before(x) turns false, for a before()
// that holds for a prefix of the positions and not after it; n when it
// holds throughout.
template <typename Before>
[[nodiscard]] std::int32_t PartitionPosition(std::int32_t n, Before&& before) {
  std::int32_t first = 0;
  std::int32_t count = n < 0 ? 0 : n;
  while (count > 0) {
    const std::int32_t half = count / 2;
    if (before(first + half)) {
      first += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  return first;
}

// The first of n positions whose entry the key does not sort after
// (compareAt(x) <= 0), or n. compareAt(x) is the sign of comparing the key
// with entry x (-1: the key sorts first, 0: equal, +1: after).
template <typename Compare>
[[nodiscard]] std::int32_t LowerBoundPosition(std::int32_t n, Compare&& compareAt) {
  return PartitionPosition(n, [&](std::int32_t x) { return compareAt(x) > 0; });
}

// The first of n positions whose entry the key sorts before
// (compareAt(x) < 0), or n.
template <typename Compare>
[[nodiscard]] std::int32_t UpperBoundPosition(std::int32_t n, Compare&& compareAt) {
  return PartitionPosition(n, [&](std::int32_t x) { return compareAt(x) >= 0; });
}

}  // namespace bidlark::engine

/*
 * Keeps one byte per entry, combines whole arrays in place and searches them for a byte value.
 * NotBits, AndBits and OrBits take any non-zero byte as set and write only 0 or 1, whereas the
 * search compares exact bytes. FindFirst stores the value to look for, and FindNext resumes from
 * the position the last search left behind.
 */
#include "engine/support/BitsArray.h"

#include <algorithm>
#include <cstring>

#include "codec/Exception.h"

namespace bidlark::engine {

void TBitsArray::SetSize(std::int32_t size) {
  if (size < 0) throw Exception("TBitsArray.SetSize - invalid size " + std::to_string(size));
  bits_.resize(static_cast<std::size_t>(size), 0);
  // The old position may lie past the new end, so the next FindNext starts again at entry 0, with
  // the value last searched for.
  findPos_ = -1;
}

void TBitsArray::SetBits(std::uint8_t value) {
  std::fill(bits_.begin(), bits_.end(), value);
}

void TBitsArray::NotBits() {
  // Any non-zero byte counts as selected and becomes 0.
  std::uint8_t* p = bits_.data();
  const std::size_t n = bits_.size();
  for (std::size_t i = 0; i < n; ++i) p[i] = p[i] == 0 ? 1 : 0;
}

void TBitsArray::AndBits(const TBitsArray& other) {
  std::uint8_t* p = bits_.data();
  const std::uint8_t* q = other.bits_.data();
  const std::size_t n = std::min(bits_.size(), other.bits_.size());
  for (std::size_t i = 0; i < n; ++i) p[i] = (p[i] != 0 && q[i] != 0) ? 1 : 0;
}

void TBitsArray::OrBits(const TBitsArray& other) {
  std::uint8_t* p = bits_.data();
  const std::uint8_t* q = other.bits_.data();
  const std::size_t n = std::min(bits_.size(), other.bits_.size());
  for (std::size_t i = 0; i < n; ++i) p[i] = (p[i] != 0 || q[i] != 0) ? 1 : 0;
}

std::int32_t TBitsArray::Find(std::int32_t from) {
  const std::size_t n = bits_.size();
  const std::uint8_t* p = bits_.data();
  for (std::size_t i = static_cast<std::size_t>(from); i < n; ++i) {
    if (p[i] == findValue_) {
      findPos_ = static_cast<std::int32_t>(i);
      return findPos_;
    }
  }
  // After a miss the position is parked at the size, so FindNext keeps returning -1 instead of
  // wrapping round to entry 0.
  findPos_ = static_cast<std::int32_t>(n);
  return -1;
}

std::int32_t TBitsArray::FindFirst(std::uint8_t value) {
  findValue_ = value;
  return Find(0);
}

std::int32_t TBitsArray::FindNext() {
  if (findPos_ < 0) return Find(0);
  if (findPos_ >= Size()) return -1;
  return Find(findPos_ + 1);
}

std::int32_t TBitsArray::Count() const {
  std::int32_t count = 0;
  const std::uint8_t* p = bits_.data();
  const std::size_t n = bits_.size();
  for (std::size_t i = 0; i < n; ++i) count += p[i] != 0 ? 1 : 0;
  return count;
}

}  // namespace bidlark::engine

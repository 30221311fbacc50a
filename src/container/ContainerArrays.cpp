/*
 * Keeps an int32 list in a vector whose reallocations are paced by two separate doubling steps,
 * one for growing before items are added and one for giving back unused room afterwards.
 */
#include "container/ContainerArrays.h"

namespace bidlark::container {

TIntegerArray::TIntegerArray(std::int32_t initialSize, std::int32_t maxStep, std::int32_t firstStep)
    : maxStep_(std::max<std::int32_t>(1, maxStep)),
      growStep_(std::max<std::int32_t>(1, firstStep)),
      shrinkStep_(std::max<std::int32_t>(1, firstStep)) {
  if (initialSize > 0) items_.reserve(static_cast<std::size_t>(initialSize));
}

void TIntegerArray::grow(std::size_t needed) {
  if (needed <= items_.capacity()) return;
  // The step doubles before use: with the default steps an empty list first asks for room for 32
  // items, then for 64 more.
  growStep_ = std::min(maxStep_, growStep_ * 2);
  items_.reserve(std::max(items_.capacity() + static_cast<std::size_t>(growStep_), needed));
}

void TIntegerArray::shrinkIfSparse() {
  if (items_.capacity() - items_.size() > static_cast<std::size_t>(shrinkStep_)) {
    shrinkStep_ = std::min(maxStep_, shrinkStep_ * 2);
    items_.shrink_to_fit();
  }
}

void TIntegerArray::SetSize(std::int32_t n) {
  if (n <= 0) {
    // Swapping with an empty vector frees the storage, which clear() would keep.
    std::vector<std::int32_t>().swap(items_);
    return;
  }
  grow(static_cast<std::size_t>(n));
  items_.resize(static_cast<std::size_t>(n), 0);
  shrinkIfSparse();
}

void TIntegerArray::Append(std::int32_t value) {
  grow(items_.size() + 1);
  items_.push_back(value);
}

void TIntegerArray::Insert(std::int32_t index, std::int32_t value) {
  grow(items_.size() + 1);
  items_.insert(items_.begin() + index, value);
}

void TIntegerArray::Delete(std::int32_t index) {
  items_.erase(items_.begin() + index);
  shrinkIfSparse();
}

void TIntegerArray::MoveTo(std::int32_t from, std::int32_t to) {
  if (from == to) return;
  auto first = items_.begin();
  // Moving 0 to 2 turns a b c d into b c a d; the items between shift one place.
  if (from < to)
    std::rotate(first + from, first + from + 1, first + to + 1);
  else
    std::rotate(first + to, first + from, first + from + 1);
}

}  // namespace bidlark::container

#pragma once
// The two small growable containers used throughout the container code.
//
// TIntegerArray is a list of int32 values (page numbers, entry indexes,
// counters). TSortedPtrArray maps int32 keys, kept in ascending order, to
// owned objects (handle records, cached page lists) and hands out keys from
// a counter that never repeats.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "codec/Exception.h"

namespace bidlark::container {

class TIntegerArray {
 public:
  // The capacity grows by a step that starts at firstStep and doubles each
  // time it is used, never beyond maxStep; it shrinks back when the unused
  // room exceeds the (likewise doubling) shrink step.
  explicit TIntegerArray(std::int32_t initialSize = 0, std::int32_t maxStep = 65536,
                         std::int32_t firstStep = 16);

  std::int32_t ItemCount() const { return static_cast<std::int32_t>(items_.size()); }
  std::int32_t operator[](std::int32_t i) const { return items_[static_cast<std::size_t>(i)]; }
  std::int32_t& operator[](std::int32_t i) { return items_[static_cast<std::size_t>(i)]; }
  std::int32_t Last() const { return items_.back(); }
  const std::int32_t* Data() const { return items_.data(); }
  const std::vector<std::int32_t>& Items() const { return items_; }
  std::vector<std::int32_t>& Items() { return items_; }

  // Resizes to n items (new items are 0); SetSize(0) releases everything.
  void SetSize(std::int32_t n);
  void Append(std::int32_t value);
  // Later items move up one place.
  void Insert(std::int32_t index, std::int32_t value);
  void Delete(std::int32_t index);
  // The item leaves `from` and is inserted so that it ends at `to`.
  void MoveTo(std::int32_t from, std::int32_t to);
  void CopyTo(TIntegerArray& target) const { target.items_ = items_; }
  void Clear() { SetSize(0); }

 private:
  void grow(std::size_t needed);
  void shrinkIfSparse();

  std::vector<std::int32_t> items_;
  std::int32_t maxStep_;
  std::int32_t growStep_;
  std::int32_t shrinkStep_;
};

// Keys in ascending order, each with the object it owns.
template <typename T>
class TSortedPtrArray {
 public:
  std::int32_t ItemCount() const { return static_cast<std::int32_t>(items_.size()); }

  // Keeps the order; a key already present is replaced.
  T* Insert(std::int32_t key, std::unique_ptr<T> value) {
    auto it = lowerBound(key);
    if (it != items_.end() && it->first == key) {
      it->second = std::move(value);
      return it->second.get();
    }
    return items_.insert(it, {key, std::move(value)})->second.get();
  }
  // The object of `key`, nullptr when absent.
  T* Find(std::int32_t key) const {
    auto it = lowerBound(key);
    return it != items_.end() && it->first == key ? it->second.get() : nullptr;
  }
  // The index of `key`, -1 when absent.
  std::int32_t FindPosition(std::int32_t key) const {
    auto it = lowerBound(key);
    return it != items_.end() && it->first == key ? static_cast<std::int32_t>(it - items_.begin()) : -1;
  }
  // Removes and destroys the object of `key`.
  void Delete(std::int32_t key) {
    if (items_.empty()) throw bidlark::Exception("TSortedPtrArray.Delete - no elements in array!");
    auto it = lowerBound(key);
    if (it == items_.end() || it->first != key)
      throw bidlark::Exception("TSortedPtrArray.Delete - element not found, key = " + std::to_string(key) +
                               ", itemCount = " + std::to_string(items_.size()) + "!");
    items_.erase(it);
  }
  // 0, 1, 2, ...: values are never reused by one array.
  std::int32_t GetNextKeyValue() { return ++counter_; }
  void Clear() { items_.clear(); }

  std::int32_t KeyAt(std::int32_t i) const { return items_[static_cast<std::size_t>(i)].first; }
  T* ValueAt(std::int32_t i) const { return items_[static_cast<std::size_t>(i)].second.get(); }

 private:
  using Item = std::pair<std::int32_t, std::unique_ptr<T>>;
  typename std::vector<Item>::const_iterator lowerBound(std::int32_t key) const {
    return std::lower_bound(items_.begin(), items_.end(), key,
                            [](const Item& item, std::int32_t k) { return item.first < k; });
  }
  typename std::vector<Item>::iterator lowerBound(std::int32_t key) {
    return std::lower_bound(items_.begin(), items_.end(), key,
                            [](const Item& item, std::int32_t k) { return item.first < k; });
  }

  std::vector<Item> items_;
  std::int32_t counter_ = -1;
};

}  // namespace bidlark::container

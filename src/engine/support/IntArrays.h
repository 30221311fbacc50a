#pragma once
// Growable arrays of 32-bit integers used all over the engine: TaaIntArray
// (a dataset's visible-records list, scratch lists) and TaaSortedIntArray (a
// sorted map from 32-bit keys to 32-bit values; the page cache maps page
// numbers to page slots with it). Both grow and shrink in steps so that
// appending one entry at a time does not reallocate every time.
//
// Also here: the halving position search shared by index arrays, visible
// lists and the sorted array, so that every sequence in key order answers
// "where does this key belong" the same way.

#include <cstdint>
#include <vector>

namespace bidlark::engine {

// Step rules shared by both arrays. The grow and shrink steps start at
// kInitialStep and double, up to kMaxStep, each time they are used.
struct TaaArraySteps {
  static constexpr std::int32_t kInitialStep = 1000;
  static constexpr std::int32_t kMaxStep = 10000;

  std::int32_t GrowStep = kInitialStep;
  std::int32_t ShrinkStep = kInitialStep;
  std::int32_t MaxStep = kMaxStep;

  // The capacity for a new count n, given the current count and capacity;
  // updates the steps as a side effect. Returns the current capacity when no
  // reallocation is needed.
  std::int32_t NewCapacity(std::int32_t n, std::int32_t count, std::int32_t capacity);
};

class TaaIntArray {
 public:
  TaaIntArray() = default;

  std::int32_t Count() const { return count_; }
  std::int32_t Capacity() const { return capacity_; }

  // Unchecked access; positions must lie in 0 .. Count()-1.
  std::int32_t operator[](std::int32_t p) const { return items_[static_cast<std::size_t>(p)]; }
  std::int32_t& operator[](std::int32_t p) { return items_[static_cast<std::size_t>(p)]; }
  // Checked access (throws on a position out of range).
  [[nodiscard]] std::int32_t Items(std::int32_t p) const;
  void SetItems(std::int32_t p, std::int32_t value);

  std::int32_t* data() { return items_.data(); }
  const std::int32_t* data() const { return items_.data(); }

  // Sets the count (0 releases the storage). New entries hold 0.
  void SetSize(std::int32_t n);
  void Clear() { SetSize(0); }
  void Append(std::int32_t value);
  // Stores value at p, moving the entries from p on up by one; p >= Count()
  // stores it last.
  void Insert(std::int32_t p, std::int32_t value);
  // Removes the entry at p, moving the entries after it down by one.
  void Delete(std::int32_t p);
  // Moves the entry at from: adjacent positions swap; to > from + 1 ends the
  // entry at to - 1 (just before the entry that stood at to); to < from - 1
  // ends it at to.
  void MoveTo(std::int32_t from, std::int32_t to);
  // Copies n entries starting at start into dest (nothing when empty).
  void CopyTo(std::int32_t* dest, std::int32_t start, std::int32_t n) const;

 private:
  void Reserve(std::int32_t n);

  std::vector<std::int32_t> items_;  // its size is the capacity
  std::int32_t count_ = 0;
  std::int32_t capacity_ = 0;
  TaaArraySteps steps_;
};

class TaaSortedIntArray {
 public:
  TaaSortedIntArray() = default;

  std::int32_t Count() const { return count_; }
  std::int32_t Capacity() const { return capacity_; }
  std::int32_t Key(std::int32_t p) const { return keys_[static_cast<std::size_t>(p)]; }
  std::int32_t Value(std::int32_t p) const { return values_[static_cast<std::size_t>(p)]; }
  void SetValue(std::int32_t p, std::int32_t value);

  void SetSize(std::int32_t n);
  void Clear() { SetSize(0); }

  // Where key belongs among the keys (the halving position search).
  [[nodiscard]] std::int32_t FindPositionForInsert(std::int32_t key) const;
  // The position of key, or -1 when it is not there.
  [[nodiscard]] std::int32_t FindPosition(std::int32_t key) const;
  // The value stored with key, or -1 when it is not there.
  [[nodiscard]] std::int32_t Find(std::int32_t key) const;

  // Inserts key with its value at the place the key belongs; returns the
  // position used.
  std::int32_t Insert(std::int32_t key, std::int32_t value);
  void InsertByPosition(std::int32_t p, std::int32_t key, std::int32_t value);
  // Removes key; fails when the array is empty or the key is absent.
  void Delete(std::int32_t key);
  void DeleteByPosition(std::int32_t p);

 private:
  std::vector<std::int32_t> keys_;  // sizes are the capacity
  std::vector<std::int32_t> values_;
  std::int32_t count_ = 0;
  std::int32_t capacity_ = 0;
  TaaArraySteps steps_;
};

// The halving position search: where a key K belongs in a sequence of n
// entries in key order. compare(X) gives the sign of comparing K with the
// entry at position X (-1: K sorts first, 0: equal, +1: K sorts after).
//
// When no entry equals K the result is the insertion point (the number of
// entries that sort before K). When equal entries exist, the result is the
// first of them a probe hits, anywhere in the run of equal keys. Index
// arrays depend on exactly this probe sequence: the position where a new
// record with a duplicate key is inserted is part of the stored order.
template <typename Compare>
std::int32_t HalvingPositionSearch(std::int32_t n, Compare&& compareAt) {
  // The search reasons about signs only; reduce whatever compareAt returns.
  auto compare = [&compareAt](std::int32_t at) -> int {
    const auto c = compareAt(at);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  };
  if (n <= 0) return 0;
  std::int32_t x = n / 2;
  std::int32_t step = n / 2;
  int last = 2;  // 2: no comparison made yet
  int reversals = 0;
  std::int32_t result = n;
  for (;;) {
    step = step < 2 ? 1 : step / 2;
    const int prev = last;
    const int d = compare(x);
    last = d;
    if (d == 0) return x;
    x = d < 0 ? x - step : x + step;
    if (step == 1 && x < 0) return 0;
    if (step == 1 && x > n - 1) return n;
    if (x < 0) x = 0;
    if (x > n - 1) x = n - 1;
    if (step == 1 && reversals > 1) {
      const int e = compare(x);
      last = e;
      if (e < 0 && prev > 0) result = x;
      if (e > 0 && prev < 0) result = x + 1;
      if (e != prev) return result;
    } else if (step == 1 && prev != 2 && d != prev) {
      ++reversals;
    }
  }
}

}  // namespace bidlark::engine

/*
 * Stores 32-bit integers in vectors whose size is the capacity, with the number of entries in use
 * kept apart in count_. Changes of length go through SetSize, which asks TaaArraySteps for a
 * capacity, reallocates if it differs and zeroes the entries gained. Inserting grows first and
 * then shifts the tail; deleting shifts first and then shrinks. The sorted array keeps keys and
 * values in two parallel vectors that must move together, and its lookups rely on the keys being
 * in ascending order.
 */
#include "engine/support/IntArrays.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "codec/Exception.h"

namespace bidlark::engine {

namespace {

[[noreturn]] void ThrowRange(const char* where, std::int32_t p, std::int32_t count) {
  throw Exception(std::string(where) + " - index out of range, p = " + std::to_string(p) +
                  ", itemCount = " + std::to_string(count) + "!");
}

// Reallocates v to exactly newCapacity entries, keeping the first keep
// entries and zeroing the rest.
void Reallocate(std::vector<std::int32_t>& v, std::int32_t keep, std::int32_t newCapacity) {
  std::vector<std::int32_t> fresh(static_cast<std::size_t>(newCapacity));
  // On shrinking, keep is still the old count and exceeds the new capacity, so the copy is cut to
  // what fits.
  const std::int32_t n = std::min(keep, newCapacity);
  if (n > 0) std::memcpy(fresh.data(), v.data(), static_cast<std::size_t>(n) * sizeof(std::int32_t));
  v.swap(fresh);
}

}  // namespace

// The grow step doubles before it is used, so from an empty array the first append gives 2000
// entries, not 1000. Entry 2001 then raises the step to 4000 and the capacity to 6000, and entry
// 6001 gives 14000. From there the step stays at MaxStep, 10000. A count of 0 releases everything
// but leaves the steps as they have become.
std::int32_t TaaArraySteps::NewCapacity(std::int32_t n, std::int32_t count, std::int32_t capacity) {
  if (n == 0) return 0;
  if (n > capacity) {
    GrowStep = std::min(GrowStep * 2, MaxStep);
    return std::max(capacity + GrowStep, n);
  }
  // Storage shrinks only when the count falls and the slack exceeds the step. With capacity 6000
  // and step 1000, a count of 5000 keeps the storage, while 4999 cuts it to exactly 4999 and
  // doubles the step, so the next cut waits for a slack above 2000.
  if (n < count && ShrinkStep < capacity - n) {
    ShrinkStep = std::min(ShrinkStep * 2, MaxStep);
    return n;
  }
  return capacity;
}

// ---- TaaIntArray ----

std::int32_t TaaIntArray::Items(std::int32_t p) const {
  if (p < 0 || p >= count_) ThrowRange("TaaIntArray.Items", p, count_);
  return items_[static_cast<std::size_t>(p)];
}

void TaaIntArray::SetItems(std::int32_t p, std::int32_t value) {
  if (p < 0 || p >= count_) ThrowRange("TaaIntArray.SetItems", p, count_);
  items_[static_cast<std::size_t>(p)] = value;
}

void TaaIntArray::Reserve(std::int32_t n) {
  const std::int32_t newCapacity = steps_.NewCapacity(n, count_, capacity_);
  if (newCapacity == 0) {
    std::vector<std::int32_t>().swap(items_);
    capacity_ = 0;
  } else if (newCapacity != capacity_) {
    Reallocate(items_, count_, newCapacity);
    capacity_ = newCapacity;
  }
}

void TaaIntArray::SetSize(std::int32_t n) {
  if (n < 0) ThrowRange("TaaIntArray.SetSize", n, count_);
  // Must run while count_ still holds the old count, because that is how many entries a
  // reallocation carries over.
  Reserve(n);
  if (n > count_) {
    // Slack inside the capacity can still hold values of entries deleted earlier, so new entries
    // are cleared even without a reallocation.
    std::fill(items_.begin() + count_, items_.begin() + n, 0);
  }
  count_ = n;
}

void TaaIntArray::Append(std::int32_t value) {
  SetSize(count_ + 1);
  items_[static_cast<std::size_t>(count_ - 1)] = value;
}

void TaaIntArray::Insert(std::int32_t p, std::int32_t value) {
  if (p < 0) ThrowRange("TaaIntArray.Insert", p, count_);
  if (p >= count_) {
    Append(value);
    return;
  }
  SetSize(count_ + 1);
  // Fetched after SetSize, which may have replaced the storage. count_ already includes the new
  // entry, so count_ - 1 - p is the number of old entries from p on.
  std::int32_t* d = items_.data();
  std::memmove(d + p + 1, d + p, static_cast<std::size_t>(count_ - 1 - p) * sizeof(std::int32_t));
  d[p] = value;
}

void TaaIntArray::Delete(std::int32_t p) {
  if (p < 0 || p >= count_) ThrowRange("TaaIntArray.Delete", p, count_);
  std::int32_t* d = items_.data();
  std::memmove(d + p, d + p + 1, static_cast<std::size_t>(count_ - 1 - p) * sizeof(std::int32_t));
  SetSize(count_ - 1);
}

// With entries 10, 20, 30, 40, moving 0 to 3 gives 20, 30, 10, 40: the entry ends at position 2,
// before the 40. Moving 3 to 1 gives 10, 40, 20, 30. Unlike from, to may equal the count, which
// means behind the last entry.
void TaaIntArray::MoveTo(std::int32_t from, std::int32_t to) {
  if (from < 0 || from >= count_) ThrowRange("TaaIntArray.MoveTo", from, count_);
  if (to < 0 || to > count_) ThrowRange("TaaIntArray.MoveTo", to, count_);
  if (from == to) return;
  std::int32_t* d = items_.data();
  if (to == from + 1 || to == from - 1) {
    if (to == count_) return;  // nothing stands at the end to swap with
    std::swap(d[from], d[to]);
  } else if (to > from + 1) {
    // The entry ends just before the one that stood at to.
    std::rotate(d + from, d + from + 1, d + to);
  } else {
    std::rotate(d + to, d + from, d + from + 1);
  }
}

void TaaIntArray::CopyTo(std::int32_t* dest, std::int32_t start, std::int32_t n) const {
  if (count_ == 0 || n <= 0) return;
  // The length is compared by subtraction, since start + n could overflow; start is known to lie
  // in 0 .. count_ by then.
  if (start < 0 || start > count_ || n > count_ - start) ThrowRange("TaaIntArray.CopyTo", start, count_);
  std::memcpy(dest, items_.data() + start, static_cast<std::size_t>(n) * sizeof(std::int32_t));
}

// ---- TaaSortedIntArray ----

void TaaSortedIntArray::SetValue(std::int32_t p, std::int32_t value) {
  if (p < 0 || p >= count_) ThrowRange("TaaSortedIntArray.SetValue", p, count_);
  values_[static_cast<std::size_t>(p)] = value;
}

void TaaSortedIntArray::SetSize(std::int32_t n) {
  if (n < 0) ThrowRange("TaaSortedIntArray.SetSize", n, count_);
  const std::int32_t newCapacity = steps_.NewCapacity(n, count_, capacity_);
  if (newCapacity == 0) {
    std::vector<std::int32_t>().swap(keys_);
    std::vector<std::int32_t>().swap(values_);
    capacity_ = 0;
  } else if (newCapacity != capacity_) {
    // Both vectors share one capacity and one count, so they are reallocated together to keep each
    // value beside its key.
    Reallocate(keys_, count_, newCapacity);
    Reallocate(values_, count_, newCapacity);
    capacity_ = newCapacity;
  }
  if (n > count_) {
    std::fill(keys_.begin() + count_, keys_.begin() + n, 0);
    std::fill(values_.begin() + count_, values_.begin() + n, 0);
  }
  count_ = n;
}

std::int32_t TaaSortedIntArray::FindPositionForInsert(std::int32_t key) const {
  const std::int32_t* keys = keys_.data();
  return HalvingPositionSearch(count_, [keys, key](std::int32_t x) {
    const std::int32_t k = keys[x];
    return key < k ? -1 : (key > k ? 1 : 0);
  });
}

std::int32_t TaaSortedIntArray::FindPosition(std::int32_t key) const {
  const std::int32_t p = FindPositionForInsert(key);
  // The search may return count_, when the key sorts after every entry, so the bound is tested
  // before the key is read.
  if (p < count_ && keys_[static_cast<std::size_t>(p)] == key) return p;
  return -1;
}

std::int32_t TaaSortedIntArray::Find(std::int32_t key) const {
  const std::int32_t p = FindPosition(key);
  return p < 0 ? -1 : values_[static_cast<std::size_t>(p)];
}

std::int32_t TaaSortedIntArray::Insert(std::int32_t key, std::int32_t value) {
  std::int32_t p;
  if (count_ == 0) {
    p = 0;
  } else if (count_ == 1) {
    // An equal key goes behind a single entry, whereas the search below returns the position of an
    // equal entry and the new one goes in front of it. The order of duplicates thus depends on
    // this case.
    p = key >= keys_[0] ? 1 : 0;
  } else {
    p = FindPositionForInsert(key);
  }
  InsertByPosition(p, key, value);
  return p;
}

void TaaSortedIntArray::InsertByPosition(std::int32_t p, std::int32_t key, std::int32_t value) {
  if (p < 0) ThrowRange("TaaSortedIntArray.InsertByPosition", p, count_);
  // A position past the end appends. The key is not compared with its neighbours, so the caller
  // must pass a position that keeps the keys ascending.
  if (p > count_) p = count_;
  SetSize(count_ + 1);
  const std::size_t tail = static_cast<std::size_t>(count_ - 1 - p) * sizeof(std::int32_t);
  std::memmove(keys_.data() + p + 1, keys_.data() + p, tail);
  std::memmove(values_.data() + p + 1, values_.data() + p, tail);
  keys_[static_cast<std::size_t>(p)] = key;
  values_[static_cast<std::size_t>(p)] = value;
}

void TaaSortedIntArray::Delete(std::int32_t key) {
  if (count_ == 0) throw Exception("TaaSortedIntArray.Delete - no elements in array!");
  const std::int32_t p = FindPosition(key);
  if (p < 0) {
    throw Exception("TaaSortedIntArray.Delete - element not found, key = " + std::to_string(key) +
                    ", itemCount = " + std::to_string(count_) + "!");
  }
  DeleteByPosition(p);
}

void TaaSortedIntArray::DeleteByPosition(std::int32_t p) {
  if (p < 0 || p >= count_) ThrowRange("TaaSortedIntArray.DeleteByPosition", p, count_);
  const std::size_t tail = static_cast<std::size_t>(count_ - 1 - p) * sizeof(std::int32_t);
  std::memmove(keys_.data() + p, keys_.data() + p + 1, tail);
  std::memmove(values_.data() + p, values_.data() + p + 1, tail);
  // Comes after the shift, because a shrinking reallocation drops the last entry, which has by now
  // been moved down.
  SetSize(count_ - 1);
}

}  // namespace bidlark::engine

#pragma once
// The visible-records list of a dataset (TDareDataset): the physical record
// numbers of the records it shows, one per position, in display order.
//
// It takes one of two forms:
//
//   index  Without a selection (the dataset not filtered, no key range,
//          no master link in force) every record is visible in the order of
//          the active index. The list is then that index's
//          array itself: position p is entry p of the array, read when it is
//          asked for, so that opening a dataset or changing its order
//          copies nothing however many records the table holds.
//   own    With a selection the list holds its own array of the selected
//          records (List()).
//
// The dataset changes the list in place when it posts, adds or deletes a
// record (Insert, Delete, MoveTo, SetItems, with the meaning they have on
// TaaIntArray). An index array was already changed by the engine's record
// change, which always maintains the caller's active index, so in the index
// form these change nothing: the dataset keeps its count and position in
// step and the entries are the index's. Should the two ever disagree (the
// index went stale or moved to another number, another index became
// active, the count no longer matches) InStepWith says so and the dataset
// builds the list again.
//
// The index form borrows the data manager, reading its index arrays through
// the manager's read API: it is valid while the table is open and is reset
// (Clear) when it closes. Reads in that form
// are checked: a position the array does not hold reads as -1.

#include <cstdint>
#include <string>

#include "engine/index/IndexArray.h"
#include "engine/support/IntArrays.h"

namespace bidlark::engine {
class TDareDataManager;
}

namespace bidlark::dataset {

class TaaVisibleRecords {
 public:
  // The entry at a position as an assignable value, so that the list reads
  // and writes like a TaaIntArray.
  class TEntry {
   public:
    TEntry(TaaVisibleRecords& list, std::int32_t p) : list_(list), p_(p) {}
    operator std::int32_t() const { return list_.At(p_); }  // NOLINT(google-explicit-constructor)
    TEntry& operator=(std::int32_t value) {
      list_.SetItems(p_, value);
      return *this;
    }

   private:
    TaaVisibleRecords& list_;
    std::int32_t p_;
  };

  // The index form over index indexNo of the table (not owned).
  void ShowIndex(engine::TDareDataManager& dm, std::int32_t indexNo);
  // The own form; returns its array for the caller to fill. What it held
  // stays until then (a list of the same length is overwritten in place;
  // coming from the index form it is empty).
  engine::TaaIntArray& ShowList();
  // The own form, empty, its storage released.
  void Clear();

  [[nodiscard]] bool ShowsIndex() const { return dm_ != nullptr; }
  // The index shown (index form only).
  [[nodiscard]] std::int32_t IndexNo() const { return indexNo_; }
  // Whether the index form still shows index activeIndex, the same index
  // it was made for (its number and name), valid and with `count` entries;
  // the own form always does.
  [[nodiscard]] bool InStepWith(std::int32_t activeIndex, std::int32_t count) const;

  [[nodiscard]] std::int32_t Count() const;
  // The physical record number at p; -1 when p lies outside the list.
  [[nodiscard]] std::int32_t At(std::int32_t p) const {
    if (dm_ == nullptr) return p >= 0 && p < list_.Count() ? list_[p] : -1;
    const engine::TaaIndexArray* a = IndexArray();
    return a != nullptr && p >= 0 && p < a->Count() ? (*a)[p] : -1;
  }
  [[nodiscard]] std::int32_t operator[](std::int32_t p) const { return At(p); }
  TEntry operator[](std::int32_t p) { return {*this, p}; }
  // As At, for callers written against TaaIntArray.
  [[nodiscard]] std::int32_t Items(std::int32_t p) const { return At(p); }

  void SetItems(std::int32_t p, std::int32_t value);
  void Insert(std::int32_t p, std::int32_t value);
  void Delete(std::int32_t p);
  void MoveTo(std::int32_t from, std::int32_t to);

  // The position of physRecNo among the first n positions, searched
  // outward from p (p, p - 1, p + 1, p - 2, ...); -1 when it is not there.
  [[nodiscard]] std::int32_t FindAround(std::int32_t physRecNo, std::int32_t p, std::int32_t n) const;

  // The own array (own form only).
  [[nodiscard]] engine::TaaIntArray& List() { return list_; }

 private:
  // The array of the index shown; nullptr when that number no longer
  // names an index.
  [[nodiscard]] const engine::TaaIndexArray* IndexArray() const;

  engine::TDareDataManager* dm_ = nullptr;
  std::int32_t indexNo_ = -1;
  std::string indexName_;
  engine::TaaIntArray list_;
};

}  // namespace bidlark::dataset

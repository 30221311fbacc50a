#include "dataset/VisibleRecords.h"

#include "engine/DataManager.h"

namespace bidlark::dataset {

void TaaVisibleRecords::ShowIndex(const engine::TDareDataManager& dm, std::int32_t indexNo) {
  list_.Clear();
  dm_ = &dm;
  arrays_ = &dm.IndexArrays;
  indexNo_ = indexNo;
  indexName_ = dm.indexList[static_cast<std::size_t>(indexNo)].Name;
}

engine::TaaIntArray& TaaVisibleRecords::ShowList() {
  dm_ = nullptr;
  arrays_ = nullptr;
  indexNo_ = -1;
  indexName_.clear();
  list_.SetSize(0);
  return list_;
}

void TaaVisibleRecords::Clear() {
  dm_ = nullptr;
  arrays_ = nullptr;
  indexNo_ = -1;
  indexName_.clear();
  list_.Clear();
}

bool TaaVisibleRecords::InStepWith(std::int32_t activeIndex, std::int32_t count) const {
  if (arrays_ == nullptr) return true;
  if (indexNo_ != activeIndex || indexNo_ < 0 || indexNo_ >= dm_->indexCount) return false;
  const auto at = static_cast<std::size_t>(indexNo_);
  if (at >= arrays_->size() || at >= dm_->IndexValid.size() || at >= dm_->indexList.size() ||
      dm_->IndexValid[at] == 0 || dm_->indexList[at].Name != indexName_) {
    return false;
  }
  return (*arrays_)[at].Count() == count;
}

std::int32_t TaaVisibleRecords::Count() const {
  if (arrays_ == nullptr) return list_.Count();
  if (static_cast<std::size_t>(indexNo_) >= arrays_->size()) return 0;
  return (*arrays_)[static_cast<std::size_t>(indexNo_)].Count();
}

void TaaVisibleRecords::SetItems(std::int32_t p, std::int32_t value) {
  if (arrays_ == nullptr) list_.SetItems(p, value);
}

void TaaVisibleRecords::Insert(std::int32_t p, std::int32_t value) {
  if (arrays_ == nullptr) list_.Insert(p, value);
}

void TaaVisibleRecords::Delete(std::int32_t p) {
  if (arrays_ == nullptr) list_.Delete(p);
}

void TaaVisibleRecords::MoveTo(std::int32_t from, std::int32_t to) {
  if (arrays_ == nullptr) list_.MoveTo(from, to);
}

std::int32_t TaaVisibleRecords::FindAround(std::int32_t physRecNo, std::int32_t p, std::int32_t n) const {
  if (arrays_ != nullptr) {
    if (static_cast<std::size_t>(indexNo_) >= arrays_->size()) return -1;
    return (*arrays_)[static_cast<std::size_t>(indexNo_)].FindValueAround(physRecNo, p, n);
  }
  if (n > list_.Count()) n = list_.Count();
  if (p >= 0 && p < n && list_[p] == physRecNo) return p;
  for (std::int32_t d = 1; d <= n; ++d) {
    const std::int32_t below = p - d;
    const std::int32_t above = p + d;
    if (below >= 0 && below < n && list_[below] == physRecNo) return below;
    if (above >= 0 && above < n && list_[above] == physRecNo) return above;
    if (below < 0 && above >= n) break;
  }
  return -1;
}

}  // namespace bidlark::dataset

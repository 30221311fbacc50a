#include "dataset/VisibleRecords.h"

#include "engine/DataManager.h"

namespace bidlark::dataset {

void TaaVisibleRecords::ShowIndex(engine::TDareDataManager& dm, std::int32_t indexNo) {
  list_.Clear();
  dm_ = &dm;
  indexNo_ = indexNo;
  indexName_ = dm.GetIndex(indexNo).Name;
}

engine::TaaIntArray& TaaVisibleRecords::ShowList() {
  dm_ = nullptr;
  indexNo_ = -1;
  indexName_.clear();
  return list_;
}

void TaaVisibleRecords::Clear() {
  dm_ = nullptr;
  indexNo_ = -1;
  indexName_.clear();
  list_.Clear();
}

const engine::TaaIndexArray* TaaVisibleRecords::IndexArray() const {
  if (indexNo_ < 0 || indexNo_ >= dm_->GetIndexCount()) return nullptr;
  return &dm_->GetIndexArray(indexNo_);
}

bool TaaVisibleRecords::InStepWith(std::int32_t activeIndex, std::int32_t count) const {
  if (dm_ == nullptr) return true;
  if (indexNo_ != activeIndex || indexNo_ < 0 || indexNo_ >= dm_->GetIndexCount()) return false;
  if (!dm_->GetIndexValid(indexNo_) || dm_->GetIndex(indexNo_).Name != indexName_) return false;
  return dm_->GetIndexArray(indexNo_).Count() == count;
}

std::int32_t TaaVisibleRecords::Count() const {
  if (dm_ == nullptr) return list_.Count();
  const engine::TaaIndexArray* a = IndexArray();
  return a != nullptr ? a->Count() : 0;
}

void TaaVisibleRecords::SetItems(std::int32_t p, std::int32_t value) {
  if (dm_ == nullptr) list_.SetItems(p, value);
}

void TaaVisibleRecords::Insert(std::int32_t p, std::int32_t value) {
  if (dm_ == nullptr) list_.Insert(p, value);
}

void TaaVisibleRecords::Delete(std::int32_t p) {
  if (dm_ == nullptr) list_.Delete(p);
}

void TaaVisibleRecords::MoveTo(std::int32_t from, std::int32_t to) {
  if (dm_ == nullptr) list_.MoveTo(from, to);
}

std::int32_t TaaVisibleRecords::FindAround(std::int32_t physRecNo, std::int32_t p, std::int32_t n) const {
  if (dm_ != nullptr) {
    const engine::TaaIndexArray* a = IndexArray();
    return a != nullptr ? a->FindValueAround(physRecNo, p, n) : -1;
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

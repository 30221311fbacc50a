#include "engine/index/KeyImages.h"

#include <algorithm>
#include <cstring>

#include "engine/collation/Collation.h"
#include "engine/collation/LocaleSettings.h"

namespace bidlark::engine {

namespace {

constexpr std::size_t kImageBytes = 8;
bool SameField(const TaaKeyField& a, const TaaKeyField& b) {
  return a.FieldNo == b.FieldNo && a.FieldType == b.FieldType && a.Offset == b.Offset && a.Size == b.Size &&
         a.Ascending == b.Ascending && a.CaseInsensitive == b.CaseInsensitive;
}

}  // namespace

// ---- TaaKeyImager ----

TaaKeyImager::TaaKeyImager(const TaaIndexKey& key) : key_(key), encoder_(key_) { scratch_.reserve(64); }

std::uint64_t TaaKeyImager::Image(const std::uint8_t* record, bool& complete) const {
  scratch_.clear();
  // One byte past the image tells whether the key goes on after it.
  encoder_.Append(record, scratch_, kImageBytes + 1);
  complete = scratch_.size() <= kImageBytes;
  return KeyImageOf(scratch_.data(), scratch_.size());
}

// ---- TaaIndexImages ----

bool TaaIndexImages::Matches(const TaaIndexKey& key) const {
  const TaaIndexKey& own = imager_.Key();
  if (own.IDOffset != key.IDOffset || own.NullFlagsOffset != key.NullFlagsOffset ||
      own.Fields.size() != key.Fields.size()) {
    return false;
  }
  for (std::size_t i = 0; i < own.Fields.size(); ++i) {
    if (!SameField(own.Fields[i], key.Fields[i])) return false;
  }
  return true;
}

void TaaIndexImages::Resize(std::size_t n, std::size_t capacity) {
  capacity = std::max(capacity, n);
  const std::size_t kept = std::min(size_, n);
  if (capacity != capacity_) {
    std::unique_ptr<std::uint64_t[]> images(new std::uint64_t[capacity]);
    if (kept > 0) std::memcpy(images.get(), images_.get(), kept * sizeof(std::uint64_t));
    images_ = std::move(images);
    capacity_ = capacity;
  }
  // Places from `kept` on start without an image.
  known_.resize((capacity_ + 63) / 64, 0);
  std::size_t word = kept >> 6;
  if (word < known_.size() && (kept & 63) != 0) {
    known_[word] &= (std::uint64_t{1} << (kept & 63)) - 1;
    ++word;
  }
  if (word < known_.size()) std::fill(known_.begin() + static_cast<std::ptrdiff_t>(word), known_.end(), 0);
  size_ = n;
}

// ---- TaaKeyImageSet ----

void TaaKeyImageSet::Clear() {
  indexes_.clear();
  used_ = 0;
  inStep_ = false;
}

bool TaaKeyImageSet::InStep(std::int32_t changeCount, std::int32_t recordCount) const {
  if (!inStep_ || changeCount != changeCount_ || recordCount != recordCount_) return false;
  const TaaCollation& collation = Collation();
  const TaaLocaleSettings& settings = LocaleSettings();
  return &collation == collation_ && collation.RanksDistinct() == ranksDistinct_ &&
         settings.AnsiCodePage == codePage_ && settings.LocaleName == localeName_;
}

void TaaKeyImageSet::Follow(bool kept, std::int32_t changeCount, std::int32_t recordCount) {
  if (!kept) {
    Clear();
    const TaaCollation& collation = Collation();
    collation_ = &collation;
    ranksDistinct_ = collation.RanksDistinct();
    localeName_ = LocaleSettings().LocaleName;
    codePage_ = LocaleSettings().AnsiCodePage;
  }
  inStep_ = true;
  changeCount_ = changeCount;
  recordCount_ = recordCount;
}

TaaIndexImages* TaaKeyImageSet::For(std::size_t i, const TaaIndexKey& key, std::int32_t recordCount) {
  if (i >= indexes_.size()) indexes_.resize(i + 1);
  std::unique_ptr<TaaIndexImages>& slot = indexes_[i];
  if (slot && !slot->Matches(key)) ForgetIndex(i);
  if (!slot) {
    const auto n = static_cast<std::size_t>(std::max(recordCount, 0));
    // Room for the records a while of adding brings, so that the first adds
    // after opening do not copy (and so touch) the whole array.
    std::size_t capacity = n + std::max<std::size_t>(1024, n / 16);
    if (used_ + TaaIndexImages::BytesFor(capacity) > budget_) capacity = n;
    if (used_ + TaaIndexImages::BytesFor(capacity) > budget_) return nullptr;
    auto images = std::make_unique<TaaIndexImages>(key);
    // An index the collation cannot image keeps an empty slot (no memory).
    if (images->Imager().Supported()) images->Resize(n, capacity);
    used_ += images->MemoryUsed();
    slot = std::move(images);
  }
  return slot->Imager().Supported() ? slot.get() : nullptr;
}

void TaaKeyImageSet::ForgetIndex(std::size_t i) {
  if (i >= indexes_.size() || !indexes_[i]) return;
  used_ -= indexes_[i]->MemoryUsed();
  indexes_[i].reset();
}

void TaaKeyImageSet::ForgetRecord(std::int32_t r) {
  for (const auto& images : indexes_) {
    if (images) images->Forget(r);
  }
}

void TaaKeyImageSet::MoveLastRecord(std::int32_t from, std::int32_t to) {
  for (const auto& images : indexes_) {
    if (!images) continue;
    std::uint64_t image = 0;
    if (from != to && images->Get(from, image)) {
      images->Set(to, image);
    } else {
      images->Forget(to);
    }
    if (images->Holds(from)) images->Resize(static_cast<std::size_t>(from), images->Capacity());
  }
}

bool TaaKeyImageSet::Grow(TaaIndexImages& images, std::int32_t r) {
  if (r < 0) return false;
  const auto n = static_cast<std::size_t>(r) + 1;
  if (n <= images.Size()) return true;
  if (n <= images.Capacity()) {
    images.Resize(n, images.Capacity());
    return true;
  }
  const std::size_t others = used_ - images.MemoryUsed();
  std::size_t capacity = std::max(n, images.Capacity() + images.Capacity() / 2 + 1024);
  if (others + TaaIndexImages::BytesFor(capacity) > budget_) capacity = n;
  if (others + TaaIndexImages::BytesFor(capacity) > budget_) return false;
  images.Resize(n, capacity);
  used_ = others + images.MemoryUsed();
  return true;
}

}  // namespace bidlark::engine

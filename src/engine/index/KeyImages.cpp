/*
 * Makes, stores and drops the eight-byte key images of a table's indexes. For hands out one store
 * per index, built empty on the first request or after the compiled key changed; images then
 * arrive one by one through Set, which draws blocks with TakeBlock. Stores charge their memory to
 * one shared room, and MakeRoom drops idle stores when it runs out. For checks the key but not the
 * table's state, so InStep comes before it and Follow after a change of records.
 */
#include "engine/index/KeyImages.h"

#include <algorithm>
#include <cstring>

#include "engine/collation/Collation.h"
#include "engine/collation/LocaleSettings.h"

namespace bidlark::engine {

namespace {

constexpr std::size_t kImageBytes = 8;
// Compares every member of TaaKeyField. A member added there must be added here too, or images
// taken under the old key would pass for the new one.
bool SameField(const TaaKeyField& a, const TaaKeyField& b) {
  return a.FieldNo == b.FieldNo && a.FieldType == b.FieldType && a.Offset == b.Offset && a.Size == b.Size &&
         a.Ascending == b.Ascending && a.CaseInsensitive == b.CaseInsensitive;
}

}  // namespace

// ---- TaaKeyImager ----

TaaKeyImager::TaaKeyImager(const TaaIndexKey& key) : key_(key), encoder_(key_) {
  scratch_.reserve(64);
}

std::uint64_t TaaKeyImager::Image(const std::uint8_t* record, bool& complete) const {
  scratch_.clear();
  // One byte past the image tells whether the key goes on after it.
  encoder_.Append(record, scratch_, kImageBytes + 1);
  // A 5-byte sort key leaves 5 bytes here and is complete; one of 9 or more leaves at least the
  // ninth byte and is not.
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

TaaIndexImages::~TaaIndexImages() {
  // Must subtract exactly what TakeBlock added, so both count directory entries and blocks taken,
  // spare ones included.
  room_.Used -= MemoryUsed();
}

// With a capacity of 10,000 records (313 places), the directory grows to 64, 128, 256 and then 313
// entries; a write at place 400 would make it 401.
std::size_t TaaIndexImages::DirectoryFor(std::size_t place) const {
  const std::size_t capacityPlaces = (capacity_ + kBlockRecords - 1) / kBlockRecords;
  const std::size_t doubled = std::max(directory_.size() * 2, kFirstPlaces);
  return std::max(place + 1, std::min(doubled, capacityPlaces));
}

// Both budget checks come before any change, so a return of 0 leaves the index and the room as
// they were.
std::uint32_t TaaIndexImages::TakeBlock(std::size_t place) {
  const std::size_t grownTo = place < directory_.size() ? directory_.size() : DirectoryFor(place);
  const std::size_t growth = (grownTo - directory_.size()) * sizeof(std::uint64_t);
  std::uint32_t b = 0;
  if (!spare_.empty()) {
    // A spare block was charged when first taken, so only directory growth counts here. Its old
    // images stay in it but cannot be read, because the new entry has no known bits set.
    if (room_.Used + growth > room_.Budget) return 0;
    b = spare_.back();
    spare_.pop_back();
  } else {
    if (room_.Used + sizeof(Block) + growth > room_.Budget || blocksTaken_ >= 0xFFFFFFFEu) return 0;
    if (blocksTaken_ % kSlabBlocks == 0) slabs_.emplace_back(new Block[kSlabBlocks]);
    ++blocksTaken_;
    room_.Used += sizeof(Block);
    b = static_cast<std::uint32_t>(blocksTaken_);
  }
  if (growth > 0) {
    directory_.resize(grownTo, 0);
    room_.Used += growth;
  }
  directory_[place] = b;
  ++placesUsed_;
  return b;
}

void TaaIndexImages::Resize(std::size_t n, std::size_t capacity) {
  capacity = std::max(capacity, n);
  const std::size_t kept = std::min(size_, n);
  // Places from `kept` on start without an image: the blocks wholly past it
  // go back to the spares, the one it ends in keeps the images below it.
  const std::size_t keptPlaces = (kept + kBlockRecords - 1) / kBlockRecords;
  const std::size_t places = (size_ + kBlockRecords - 1) / kBlockRecords;
  // Shrinking from 100 records to 70 keeps places 0 to 2 and gives back place 3. The mask below
  // then keeps the block number and the six bits of records 64 to 69. The memory stays charged to
  // the room.
  for (std::size_t place = keptPlaces; place < places && placesUsed_ > 0; ++place) {
    const auto b = static_cast<std::uint32_t>(Entry(place));
    if (b == 0) continue;
    spare_.push_back(b);
    directory_[place] = 0;
    --placesUsed_;
  }
  if (kept % kBlockRecords != 0) {
    const std::size_t place = kept / kBlockRecords;
    if (place < directory_.size())
      directory_[place] &= (std::uint64_t{1} << (kKnownShift + kept % kBlockRecords)) - 1;
  }
  capacity_ = capacity;
  size_ = n;
}

// ---- TaaKeyImageSet ----

void TaaKeyImageSet::Clear() {
  indexes_.clear();
  lastRequest_.clear();
  inStep_ = false;
}

bool TaaKeyImageSet::InStep(std::int32_t changeCount, std::int32_t recordCount) const {
  if (!inStep_ || changeCount != changeCount_ || recordCount != recordCount_) return false;
  const TaaCollation& collation = Collation();
  const TaaLocaleSettings& settings = LocaleSettings();
  // The collation is recognised by address, which alone would miss a change of its settings; hence
  // the other values.
  return &collation == collation_ && collation.RanksDistinct() == ranksDistinct_ &&
         settings.AnsiCodePage == codePage_ && settings.LocaleName == localeName_;
}

void TaaKeyImageSet::Follow(bool kept, std::int32_t changeCount, std::int32_t recordCount) {
  // A kept change leaves the recorded collation alone, so images taken under an earlier one still
  // fail InStep.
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

bool TaaKeyImageSet::MakeRoom(std::size_t wanted, std::size_t keep) {
  while (room_->Used + wanted > room_->Budget) {
    std::size_t idlest = indexes_.size();
    for (std::size_t k = 0; k < indexes_.size(); ++k) {
      if (k == keep || !indexes_[k] || indexes_[k]->MemoryUsed() == 0) continue;
      // At request 5000, an index last asked for at 900 is idle (4100), one asked for at 1000 is
      // not (4000).
      if (requests_ - lastRequest_[k] < kIdleRequests) continue;
      if (idlest == indexes_.size() || lastRequest_[k] < lastRequest_[idlest]) idlest = k;
    }
    if (idlest == indexes_.size()) return false;
    ForgetIndex(idlest);
  }
  return true;
}

TaaIndexImages* TaaKeyImageSet::For(std::size_t i, const TaaIndexKey& key, std::int32_t recordCount) {
  if (i >= indexes_.size()) {
    indexes_.resize(i + 1);
    lastRequest_.resize(i + 1, 0);
  }
  lastRequest_[i] = ++requests_;
  std::unique_ptr<TaaIndexImages>& slot = indexes_[i];
  if (slot && !slot->Matches(key)) ForgetIndex(i);
  if (!slot) {
    const auto n = static_cast<std::size_t>(std::max(recordCount, 0));
    // Only tests that a first directory would fit; TakeBlock charges it when the first image is
    // written.
    if (!MakeRoom(TaaIndexImages::FirstBytes(), i)) return nullptr;
    auto images = std::make_unique<TaaIndexImages>(key, *room_);
    // An index the collation cannot image keeps an empty slot (no memory).
    if (images->Imager().Supported()) images->Resize(n, n);
    slot = std::move(images);
  } else if (room_->Used + TaaIndexImages::BlockBytes() > room_->Budget) {
    // The budget is spent: an index in use takes the room of idle ones.
    (void)MakeRoom(room_->Budget / 8, i);
  }
  return slot->Imager().Supported() ? slot.get() : nullptr;
}

void TaaKeyImageSet::ForgetIndex(std::size_t i) {
  if (i >= indexes_.size() || !indexes_[i]) return;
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
    // The copy must precede the Resize below, which drops the image of `from`. If Set finds no
    // room, `to` had no block and therefore no stale image.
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
  // Places take no memory: the blocks their images need are counted as
  // they are taken.
  if (n > images.Size()) images.Resize(n, std::max(n, images.Capacity()));
  return true;
}

}  // namespace bidlark::engine

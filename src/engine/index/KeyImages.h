#pragma once
// Key images: a record's index key in eight bytes, kept per index and record
// number, so that a search decides most comparisons without reading the
// record it points to.
//
// The image of a record under an index is the first eight bytes of its sort
// key (IndexSortKeys.h) as a big-endian 64-bit word, zero-padded. Sort keys
// order exactly as CompareRecordKeys does, and no byte a longer key has
// where a shorter one is padded lies below the padding, so:
//   image(A) < image(B)  implies  compare(A, B) < 0   (and > likewise);
//   equal images tie: the records decide.
// A key whose whole sort key fits in the eight bytes (numbers, dates,
// booleans, short texts, nulls) is complete: each field's encoding is
// prefix-free, so no other key pads to its image, and an equal image means
// an equal key. A search with a complete key reads only records that have
// no image yet.
//
// An image depends on the record's key fields, the compiled index key and the
// collation. TaaKeyImageSet holds the images of a table's indexes and the
// state they were taken in (the table's change count and record count): the
// record changes of the data manager keep them in step; any other change of
// the records moves the counts and the images are dropped at the next use,
// so a stale image is never consulted. A search uses the images only for
// whole-key comparisons without the options of the dataset forms.
//
// Memory is bounded: each index's images take eight bytes and a bit per
// record, and an index gets images only while the set's budget allows them
// (every index of the sales table at 100 000 records, seven at a million in
// the default budget); the others compare records as before. The images are
// taken when a record is added, found without one by a search or sorted by
// a build.
//
// Owns the images and a copy of each compiled key; borrows nothing.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/index/IndexSortKeys.h"
#include "engine/index/KeyCompare.h"

namespace bidlark::engine {

// Images of records under one compiled index key.
class TaaKeyImager {
 public:
  // Copies the key; uses the collation in force.
  explicit TaaKeyImager(const TaaIndexKey& key);
  TaaKeyImager(const TaaKeyImager&) = delete;
  TaaKeyImager& operator=(const TaaKeyImager&) = delete;

  // False when the collation cannot rank the key's 8-bit text: no images.
  [[nodiscard]] bool Supported() const { return encoder_.Supported(); }
  [[nodiscard]] const TaaIndexKey& Key() const { return key_; }

  // The image of a record or record buffer (DataSize bytes, the ID and the
  // null flags).
  [[nodiscard]] std::uint64_t Image(const std::uint8_t* record) const {
    bool complete = false;
    return Image(record, complete);
  }
  // The same, with whether the whole sort key lies in the image (at most
  // eight bytes). A complete key's image equals another record's only when
  // their keys are equal: one key never pads to another (see above).
  [[nodiscard]] std::uint64_t Image(const std::uint8_t* record, bool& complete) const;

 private:
  TaaIndexKey key_;
  TaaSortKeyEncoder encoder_;  // refers to key_
  mutable std::vector<std::uint8_t> scratch_;
};

// Compares two images: the sign of their records' comparison when they
// differ; 0 when they tie, which means equal keys only when one of the two
// keys is complete.
[[nodiscard]] inline int CompareKeyImages(std::uint64_t a, std::uint64_t b) {
  return a == b ? 0 : (a < b ? -1 : 1);
}

// The images of one index, by record number.
class TaaIndexImages {
 public:
  explicit TaaIndexImages(const TaaIndexKey& key) : imager_(key) {}

  [[nodiscard]] const TaaKeyImager& Imager() const { return imager_; }
  // Whether the images were taken under this compiled key.
  [[nodiscard]] bool Matches(const TaaIndexKey& key) const;

  // Record r's image into image; false when there is none.
  [[nodiscard]] bool Get(std::int32_t r, std::uint64_t& image) const {
    const auto at = static_cast<std::size_t>(r);
    if (r < 0 || at >= size_ || ((known_[at >> 6] >> (at & 63)) & 1) == 0) return false;
    image = images_[at];
    return true;
  }
  // Whether record r has a place for its image (Set and Get need one).
  [[nodiscard]] bool Holds(std::int32_t r) const { return r >= 0 && static_cast<std::size_t>(r) < size_; }
  void Set(std::int32_t r, std::uint64_t image) {
    const auto at = static_cast<std::size_t>(r);
    images_[at] = image;
    known_[at >> 6] |= std::uint64_t{1} << (at & 63);
  }
  void Forget(std::int32_t r) {
    const auto at = static_cast<std::size_t>(r);
    if (r >= 0 && at < size_) known_[at >> 6] &= ~(std::uint64_t{1} << (at & 63));
  }
  // Places for records 0 .. n-1, keeping the images below n and below the
  // old size; room is taken for `capacity` records (at least n).
  void Resize(std::size_t n, std::size_t capacity);
  [[nodiscard]] std::size_t Size() const { return size_; }
  [[nodiscard]] std::size_t Capacity() const { return capacity_; }
  [[nodiscard]] static std::size_t BytesFor(std::size_t n) { return n * 8 + (n + 63) / 64 * 8; }
  [[nodiscard]] std::size_t MemoryUsed() const { return BytesFor(capacity_); }

 private:
  TaaKeyImager imager_;
  // Left uninitialised: a page of it takes memory once an image is written
  // there, so a few searches of a large table cost little.
  std::unique_ptr<std::uint64_t[]> images_;
  std::vector<std::uint64_t> known_;  // one bit per record place
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// A search key with its image under one index.
struct TaaImagedKey {
  const std::uint8_t* Record = nullptr;
  std::uint64_t Image = 0;
  bool Complete = false;  // the whole sort key lies in the image
};

// compare(key, record r) over the whole key, as CompareRecordKeys gives it,
// deciding by the images where they differ (or the key lies wholly in its
// image) and reading the record only on another tie; a record read without
// an image leaves its image. The key's image is images.Imager()'s; records
// reads the records the images are of (Get(r): the record's bytes).
template <typename Records>
[[nodiscard]] int CompareWithImages(TaaIndexImages& images, const TaaIndexKey& key,
                                    const TaaImagedKey& search, std::int32_t r, Records& records) {
  std::uint64_t image = 0;
  if (images.Get(r, image)) {
    if (image != search.Image) return search.Image < image ? -1 : 1;
    if (search.Complete) return 0;
    return CompareRecordKeys(key, search.Record, records.Get(r), -1);
  }
  const std::uint8_t* record = records.Get(r);
  if (images.Holds(r)) images.Set(r, images.Imager().Image(record));
  return CompareRecordKeys(key, search.Record, record, -1);
}

// The images of a table's indexes (see the top of this file).
class TaaKeyImageSet {
 public:
  static constexpr std::size_t kDefaultBudget = std::size_t{64} << 20;

  // Bytes all images together may take; lowering it drops none at once.
  void SetBudget(std::size_t bytes) { budget_ = bytes; }
  [[nodiscard]] std::size_t Budget() const { return budget_; }
  [[nodiscard]] std::size_t MemoryUsed() const { return used_; }

  // Drops every image; none are in step until the next Follow.
  void Clear();
  // Whether the images were taken in the state the table is in.
  [[nodiscard]] bool InStep(std::int32_t changeCount, std::int32_t recordCount) const;
  // The table moves to a new state through a record change that keeps the
  // images right (kept) or not: the images that may no longer be right are
  // dropped, and the set is in step with the new state.
  void Follow(bool kept, std::int32_t changeCount, std::int32_t recordCount);

  // The images of index i under the compiled key, for a table of
  // recordCount records in step with the set; created (empty) when the
  // budget allows. nullptr when the index cannot have images.
  [[nodiscard]] TaaIndexImages* For(std::size_t i, const TaaIndexKey& key, std::int32_t recordCount);
  // Forgets the images of index i (it is being rebuilt).
  void ForgetIndex(std::size_t i);
  // Forgets record r's images under every index (its bytes change).
  void ForgetRecord(std::int32_t r);
  // Record `from` (the last one) takes record `to`'s number and the table
  // ends before from (a delete).
  void MoveLastRecord(std::int32_t from, std::int32_t to);
  // Gives record r a place in the images of one index (an append), when the
  // budget allows; false when it does not.
  bool Grow(TaaIndexImages& images, std::int32_t r);

 private:
  std::vector<std::unique_ptr<TaaIndexImages>> indexes_;
  std::size_t budget_ = kDefaultBudget;
  std::size_t used_ = 0;
  bool inStep_ = false;
  std::int32_t changeCount_ = 0;
  std::int32_t recordCount_ = 0;
  // The collation the images were taken under.
  const void* collation_ = nullptr;
  bool ranksDistinct_ = false;
  std::string localeName_;
  std::int32_t codePage_ = 0;
};

}  // namespace bidlark::engine

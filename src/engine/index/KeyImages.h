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
// Memory is bounded by what the images take, not by the size of the table:
// an index's images lie in blocks of neighbouring records taken as images
// are written (see TaaIndexImages), and the set's budget counts the blocks
// and directories taken. When it is spent, the indexes whose images were
// not asked for in a long while give theirs up to the indexes in use; when
// none is idle, the index in use takes no further images and compares
// records as before. The images are taken when a record is added, found
// without one by a search or sorted by a build.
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

// The memory the images of a table's indexes share: what they may take
// and what they have taken (TaaKeyImageSet's budget).
struct TaaImageRoom {
  std::size_t Budget = 0;
  std::size_t Used = 0;
};

// The images of one index, by record number.
//
// Searches take images of scattered records, a few dozen per search, so the
// images lie in blocks of kBlockRecords neighbouring record numbers, each
// block taken from a pool when its first image is written: the images of a
// search fill a few new pages of memory rather than a page each, and a
// table whose searches touch few records holds little. The directory of the
// blocks (block place -> block) is an array that grows as far as the places
// written, so an index of a large table takes little memory before it is
// searched much either, and a look-up is one step into it.
class TaaIndexImages {
 public:
  static constexpr std::size_t kBlockRecords = 32;

  // Blocks are counted in room (borrowed: it outlives the images).
  TaaIndexImages(const TaaIndexKey& key, TaaImageRoom& room) : imager_(key), room_(room) {}
  ~TaaIndexImages();
  TaaIndexImages(const TaaIndexImages&) = delete;
  TaaIndexImages& operator=(const TaaIndexImages&) = delete;

  [[nodiscard]] const TaaKeyImager& Imager() const { return imager_; }
  // Whether the images were taken under this compiled key.
  [[nodiscard]] bool Matches(const TaaIndexKey& key) const;

  // Record r's image into image; false when there is none.
  [[nodiscard]] bool Get(std::int32_t r, std::uint64_t& image) const {
    const auto at = static_cast<std::size_t>(r);
    if (r < 0 || at >= size_) return false;
    const std::uint64_t entry = Entry(at / kBlockRecords);
    const std::size_t k = at % kBlockRecords;
    if (((entry >> (kKnownShift + k)) & 1) == 0) return false;
    image = BlockAt(static_cast<std::uint32_t>(entry)).images[k];
    return true;
  }
  // Whether record r has a place for its image (Set and Get need one).
  [[nodiscard]] bool Holds(std::int32_t r) const { return r >= 0 && static_cast<std::size_t>(r) < size_; }
  // Stores record r's image (r must have a place); left out when the block
  // it belongs in is new and the room is full.
  void Set(std::int32_t r, std::uint64_t image) {
    const auto at = static_cast<std::size_t>(r);
    const std::size_t place = at / kBlockRecords;
    auto b = static_cast<std::uint32_t>(Entry(place));
    if (b == 0) {
      b = TakeBlock(place);
      if (b == 0) return;
    }
    const std::size_t k = at % kBlockRecords;
    BlockAt(b).images[k] = image;
    directory_[place] |= std::uint64_t{1} << (kKnownShift + k);
  }
  void Forget(std::int32_t r) {
    const auto at = static_cast<std::size_t>(r);
    if (r < 0 || at >= size_) return;
    const std::size_t place = at / kBlockRecords;
    if (place < directory_.size())
      directory_[place] &= ~(std::uint64_t{1} << (kKnownShift + at % kBlockRecords));
  }
  // Places for records 0 .. n-1, keeping the images below n and below the
  // old size; `capacity` (at least n) is how far the places may grow before
  // the set is asked again (Grow).
  void Resize(std::size_t n, std::size_t capacity);
  [[nodiscard]] std::size_t Size() const { return size_; }
  [[nodiscard]] std::size_t Capacity() const { return capacity_; }
  // The memory an index takes before its first image (the first directory).
  [[nodiscard]] static constexpr std::size_t FirstBytes() { return kFirstPlaces * sizeof(std::uint64_t); }
  // The memory of a block of images.
  [[nodiscard]] static constexpr std::size_t BlockBytes() { return sizeof(Block); }
  // The directory and the blocks taken, as counted in the room.
  [[nodiscard]] std::size_t MemoryUsed() const {
    return directory_.size() * sizeof(std::uint64_t) + blocksTaken_ * sizeof(Block);
  }

 private:
  struct Block {
    std::uint64_t images[kBlockRecords];
  };
  // A directory entry: the block in the low 32 bits, and from bit
  // kKnownShift on one bit a record, set when the block holds its image, so
  // that a look-up of a record without one never reaches a block.
  static constexpr unsigned kKnownShift = 32;
  static_assert(kBlockRecords <= 32);
  static constexpr std::size_t kSlabBlocks = 128;
  static constexpr std::size_t kFirstPlaces = 64;

  // The directory entry of block place `place`; 0: no block.
  [[nodiscard]] std::uint64_t Entry(std::size_t place) const {
    return place < directory_.size() ? directory_[place] : 0;
  }
  // The directory's length once it holds `place` (it doubles, up to the
  // places of the capacity, or just past place beyond them).
  [[nodiscard]] std::size_t DirectoryFor(std::size_t place) const;

  // Block b (numbered from 1, as the directory holds it).
  [[nodiscard]] Block& BlockAt(std::uint32_t b) const {
    const std::size_t k = b - 1;
    return slabs_[k / kSlabBlocks][k % kSlabBlocks];
  }
  // A block for block place `place`, with no image yet; 0 when the room is
  // full.
  std::uint32_t TakeBlock(std::size_t place);

  TaaKeyImager imager_;
  TaaImageRoom& room_;
  // The directory: for each block place (kBlockRecords records), its entry
  // (0: no block). It covers the places written so far, so an index
  // searched a little holds a short one; a full one costs a quarter of a
  // byte a record.
  std::vector<std::uint64_t> directory_;
  std::size_t placesUsed_ = 0;  // directory entries that are not 0
  // Left uninitialised: a page of a slab takes memory once a block there is
  // written.
  std::vector<std::unique_ptr<Block[]>> slabs_;
  std::size_t blocksTaken_ = 0;       // blocks handed out of the slabs
  std::vector<std::uint32_t> spare_;  // blocks given back by a shrinking index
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
  // An index whose images were not asked for in this many requests for
  // images (For) counts as idle: its room goes to an index in use when the
  // budget is spent.
  static constexpr std::uint64_t kIdleRequests = 4096;

  TaaKeyImageSet() : room_(std::make_unique<TaaImageRoom>()) { room_->Budget = kDefaultBudget; }
  TaaKeyImageSet(const TaaKeyImageSet&) = delete;
  TaaKeyImageSet& operator=(const TaaKeyImageSet&) = delete;

  // Bytes all images together may take; lowering it drops none at once.
  void SetBudget(std::size_t bytes) { room_->Budget = bytes; }
  [[nodiscard]] std::size_t Budget() const { return room_->Budget; }
  [[nodiscard]] std::size_t MemoryUsed() const { return room_->Used; }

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
  // budget allows, after the images of idle indexes were given up when it
  // is spent. nullptr when the index cannot have images.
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
  // Gives up the images of idle indexes other than `keep`, the longest idle
  // first, until `wanted` more bytes fit in the budget; whether they fit.
  bool MakeRoom(std::size_t wanted, std::size_t keep);

  // Shared with every index's images; declared first, so that it outlives
  // them.
  std::unique_ptr<TaaImageRoom> room_;
  std::vector<std::unique_ptr<TaaIndexImages>> indexes_;
  std::vector<std::uint64_t> lastRequest_;  // by index: the request count at its last For
  std::uint64_t requests_ = 0;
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

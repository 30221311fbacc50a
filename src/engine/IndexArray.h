#pragma once
// The in-memory array of one index: the physical record numbers of a table
// in key order, one entry per record.
//
// The sequence is exactly the flat array of record numbers that the index
// file stores, but it is kept in chunks of at most kChunkCapacity entries so
// that inserting or deleting an entry at any position moves at most one
// chunk plus the table of chunk starts, rather than the whole array: with
// dozens of indexes maintained per change, a flat array made bulk adds and
// deletes quadratic. Access by position finds the chunk by a search over
// the chunk starts, with the chunk of the previous access tried first
// (searches and scans touch neighbouring positions).
//
// Positions are 0 .. Count()-1. The operations are those of TaaIntArray
// (Insert, Delete, MoveTo with the same meaning), plus bulk loading and
// copying out for building, loading and saving.
//
// Finding where a given record number stands (every update and delete does
// it for every index) would mean scanning a run of equal keys, which in a
// yes/no or mostly empty field is half the table. So, from the first such
// look-up on, the array also keeps, for every record number it holds, the
// chunk holding it; a look-up then scans one chunk. The answer is the same
// as the outward scan's whenever the number occurs once, as it does in
// every index of a table; when the map cannot help (a number out of range,
// a number that is not where the map says) the outward scan runs.

#include <cstdint>
#include <memory>
#include <vector>

namespace bidlark::engine {

class TaaIndexArray {
 public:
  static constexpr std::int32_t kChunkCapacity = 1024;
  // Bulk loads fill chunks to this many entries, leaving room for inserts.
  static constexpr std::int32_t kLoadFill = 896;

  TaaIndexArray() = default;
  TaaIndexArray(TaaIndexArray&&) noexcept = default;
  TaaIndexArray& operator=(TaaIndexArray&&) noexcept = default;
  TaaIndexArray(const TaaIndexArray&) = delete;
  TaaIndexArray& operator=(const TaaIndexArray&) = delete;

  [[nodiscard]] std::int32_t Count() const { return count_; }

  // Unchecked: p must lie in 0 .. Count()-1.
  [[nodiscard]] std::int32_t operator[](std::int32_t p) const {
    const std::int32_t c = ChunkOf(p);
    return chunks_[static_cast<std::size_t>(c)].items[p - starts_[static_cast<std::size_t>(c)]];
  }
  // Checked access (throws on a position out of range).
  [[nodiscard]] std::int32_t Items(std::int32_t p) const;
  void SetItems(std::int32_t p, std::int32_t value);

  void Clear();
  // Sets the count; new entries hold 0 (as TaaIntArray.SetSize).
  void SetSize(std::int32_t n);
  // Replaces the contents by n values.
  void Assign(const std::int32_t* values, std::int32_t n);
  void Assign(const std::vector<std::int32_t>& values) {
    Assign(values.data(), static_cast<std::int32_t>(values.size()));
  }
  void Append(std::int32_t value) { Insert(count_, value); }
  // Stores value at p (p >= Count() stores it last), moving the entries from
  // p on up by one.
  void Insert(std::int32_t p, std::int32_t value);
  void Delete(std::int32_t p);
  // As TaaIntArray.MoveTo: adjacent positions swap; to > from + 1 ends the
  // entry at to - 1; to < from - 1 ends it at to.
  void MoveTo(std::int32_t from, std::int32_t to);
  // Copies n entries from start on into dest.
  void CopyTo(std::int32_t* dest, std::int32_t start, std::int32_t n) const;
  [[nodiscard]] std::vector<std::int32_t> ToVector() const;

  // The position of the first entry holding value in the outward order
  // p, p - 1, p + 1, p - 2, p + 2, ... over positions 0 .. n-1 (n at most
  // Count()); -1 when none holds it.
  [[nodiscard]] std::int32_t FindValueAround(std::int32_t value, std::int32_t p, std::int32_t n) const;

  // Calls f(value) for every entry in order.
  template <typename F>
  void ForEach(F&& f) const {
    for (const Chunk& c : chunks_) {
      for (std::int32_t i = 0; i < c.count; ++i) f(c.items[i]);
    }
  }

  // Bytes of memory held (for reports).
  [[nodiscard]] std::size_t MemoryUsed() const;

 private:
  using ChunkId = std::uint32_t;
  using OwnerId = std::uint16_t;  // chunk ids as the record-number map stores them
  static constexpr ChunkId kMaxOwnerId = 65535;

  struct Chunk {
    std::int32_t count = 0;
    ChunkId id = 0;
    std::unique_ptr<std::int32_t[]> items;  // kChunkCapacity entries
  };

  // The chunk holding position p (0 <= p < count_).
  [[nodiscard]] std::int32_t ChunkOf(std::int32_t p) const {
    const std::int32_t c = lastChunk_;
    if (c < static_cast<std::int32_t>(chunks_.size()) && p >= starts_[static_cast<std::size_t>(c)] &&
        p < starts_[static_cast<std::size_t>(c)] + chunks_[static_cast<std::size_t>(c)].count) {
      return c;
    }
    return FindChunk(p);
  }
  [[nodiscard]] std::int32_t FindChunk(std::int32_t p) const;
  // Position of the first entry at or after `from` (forward) or at or before
  // it (backward) within [lo, hi] holding value; -1 when none.
  [[nodiscard]] std::int32_t ScanRange(std::int32_t value, std::int32_t lo, std::int32_t hi,
                                       bool forward) const;
  [[nodiscard]] std::int32_t ScanOutward(std::int32_t value, std::int32_t p, std::int32_t n) const;
  void SplitChunk(std::int32_t c, std::int32_t at);
  void InsertChunk(std::int32_t c, Chunk chunk, std::int32_t start);
  void RemoveChunk(std::int32_t c);
  void MergeIfSmall(std::int32_t c);
  void AdjustStarts(std::int32_t fromChunk, std::int32_t delta);
  void RenumberChunksFrom(std::int32_t c);
  Chunk NewChunk();

  // The record-number map (see above).
  void Track(std::int32_t value, ChunkId id) const;
  void BuildOwners() const;
  void StopTracking() const;

  std::vector<Chunk> chunks_;
  std::vector<std::int32_t> starts_;  // starts_[c]: position of chunk c's first entry
  std::int32_t count_ = 0;
  mutable std::int32_t lastChunk_ = 0;

  std::vector<std::int32_t> chunkIndex_;  // chunk id -> its index in chunks_, -1 when unused
  std::vector<ChunkId> freeIds_;
  mutable bool tracking_ = false;
  mutable std::vector<OwnerId> owner_;  // record number -> id of the chunk holding it
};

}  // namespace bidlark::engine

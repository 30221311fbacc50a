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
// yes/no or mostly empty field is half the table. So, once the look-ups
// have scanned as many entries as the array holds, the array also keeps,
// for every record number it holds, the chunk holding it; a look-up then
// scans one chunk. The records a look-up's search reads count too, each as
// a chunk's worth of entries: an index edited all day is soon answered by
// the map, without searching. (Building that map is a pass over the whole
// array: a single edit after opening is cheaper with its scans.) The answer is the same
// as the outward scan's whenever the number occurs once, as it does in
// every index of a table; when the map cannot help (a number out of range,
// a number that is not where the map says) the outward scan runs.
//
// An array may also be attached to its place in the index file without
// being read (AttachStored): its chunks then hold only where their entries
// stand in the file, and each is read through a TaaIndexArraySource the
// first time any access touches it. A search probes the chunks it halves
// through for the one entry it compares (Probe) and reads whole only the
// chunk it ends in, an edit the chunks it changes; the others stay in the
// file. A chunk read is never changed before it is in memory, so every chunk
// still in the file holds what the file holds at its place.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace bidlark::engine {

// Where the chunks of an attached array come from (the index file, as the
// table's owner checks it). Borrowed by the arrays attached to it for as
// long as they hold chunks not read yet.
class TaaIndexArraySource {
 public:
  virtual ~TaaIndexArraySource() = default;
  // Reads the n entries stored at byte offset `at` into dest, each a record
  // number below `limit`; raises (leaving the chunk unread) when the file is
  // no longer the one the array was attached to or the entries are damaged.
  virtual void ReadEntries(std::int64_t at, std::int32_t* dest, std::int32_t n, std::int32_t limit) = 0;
};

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
    return Loaded(c).items[p - starts_[static_cast<std::size_t>(c)]];
  }
  // The same for a search: a chunk still in the source is first read for
  // this one entry only, and whole at its second entry. A halving search
  // touches one entry in each chunk on its way down and many in the last
  // few: the chunks it only passes through take neither a read of their
  // whole piece nor memory. Unchecked as operator[].
  [[nodiscard]] std::int32_t Probe(std::int32_t p) const {
    const std::int32_t c = ChunkOf(p);
    const Chunk& ch = chunks_[static_cast<std::size_t>(c)];
    const std::int32_t k = p - starts_[static_cast<std::size_t>(c)];
    if (ch.items != nullptr) return ch.items[k];
    return ProbeStored(c, k);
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
  // Appends n values at the end, filling chunks as a bulk load does: values
  // appended in pieces end up laid out as one Assign of them all.
  void AppendRun(const std::int32_t* values, std::int32_t n);
  // Replaces the contents by n entries whose values the caller writes into
  // the returned memory, n consecutive values in position order (whole
  // chunks, so that one read can fill them). The array holds whatever the
  // memory holds: the caller fills it before any other use.
  [[nodiscard]] std::int32_t* AssignInPlace(std::int32_t n);
  // Replaces the contents by the n entries stored from byte offset storedAt
  // on in the source, reading none of them yet (each is a record number
  // below n). The array then counts as matching the file (MarkSaved).
  void AttachStored(TaaIndexArraySource& source, std::int64_t storedAt, std::int32_t n);
  // Whether some chunk is still in the source, and reading all of them.
  [[nodiscard]] bool HasStoredChunks() const { return storedChunks_ > 0; }
  void LoadStoredChunks() const;
  // Chunks still in the source, and how many of them there are in all.
  [[nodiscard]] std::int32_t StoredChunkCount() const { return storedChunks_; }
  [[nodiscard]] std::int32_t ChunkCount() const { return static_cast<std::int32_t>(chunks_.size()); }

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

  // Where value stands among positions 0 .. n-1 by the record-number map,
  // made first when the look-ups have cost as much as a pass over the
  // array (see the top of this file); -1 when there is no map or the value
  // is not where it says (the caller searches then). The same answer as
  // FindValueAround's for a value that occurs once.
  [[nodiscard]] std::int32_t FindValueByMap(std::int32_t value, std::int32_t n) const;
  // A look-up searched its way to the place of a value, reading `reads`
  // records: each counts towards the map as the entries of a chunk read
  // would (a scattered record read costs about as much as a chunk read).
  void NoteSearchReads(std::int32_t reads) const {
    if (!tracking_) scannedWithoutMap_ += static_cast<std::int64_t>(reads) * kLoadFill;
  }

  // Calls f(value) for every entry in order.
  template <typename F>
  void ForEach(F&& f) const {
    LoadStoredChunks();
    for (std::size_t k = 0; k < chunks_.size(); ++k) {
      const Chunk& c = Loaded(static_cast<std::int32_t>(k));
      for (std::int32_t i = 0; i < c.count; ++i) f(c.items[i]);
    }
  }

  // Bytes of memory held (for reports).
  [[nodiscard]] std::size_t MemoryUsed() const;

  // The positions whose entries may differ from what the array held when
  // MarkSaved was last called: [first, end), first >= end when none. end may
  // lie past Count(); a new, cleared or reassigned array is changed
  // throughout. Inserts and deletes change every position from theirs on, a
  // move the positions between its two ends, SetItems its own.
  [[nodiscard]] std::int32_t ChangedFirst() const { return changedFirst_; }
  [[nodiscard]] std::int32_t ChangedEnd() const { return changedEnd_; }
  void MarkSaved() {
    changedFirst_ = 0;
    changedEnd_ = 0;
  }

 private:
  using ChunkId = std::uint32_t;
  using OwnerId = std::uint16_t;  // chunk ids as the record-number map stores them
  static constexpr ChunkId kMaxOwnerId = 65535;

  struct Chunk {
    std::int32_t count = 0;
    ChunkId id = 0;
    std::int32_t* items = nullptr;          // kChunkCapacity entries; null while in the source
    std::unique_ptr<std::int32_t[]> owned;  // their memory, unless they lie in a slab
    std::int64_t storedAt = -1;             // while in the source: where its entries stand
    // While in the source: the one entry read by a probe (its index in the
    // chunk, -1: none) and its value.
    std::int32_t probedAt = -1;
    std::int32_t probed = 0;
  };

  // Chunk c, read from the source first when it is still there.
  const Chunk& Loaded(std::int32_t c) const {
    const Chunk& ch = chunks_[static_cast<std::size_t>(c)];
    if (ch.items == nullptr) LoadChunk(c);
    return ch;
  }
  Chunk& Loaded(std::int32_t c) {
    Chunk& ch = chunks_[static_cast<std::size_t>(c)];
    if (ch.items == nullptr) LoadChunk(c);
    return ch;
  }
  void LoadChunk(std::int32_t c) const;
  [[nodiscard]] std::int32_t ProbeStored(std::int32_t c, std::int32_t k) const;
  // Reads every chunk from firstChunk to before endChunk still in the source.
  void LoadChunkRange(std::int32_t firstChunk, std::int32_t endChunk) const;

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
  // Where the map says value stands, when it is there and below n; -1 else.
  [[nodiscard]] std::int32_t MappedPosition(std::int32_t value, std::int32_t n) const;
  void SplitChunk(std::int32_t c, std::int32_t at);
  void InsertChunk(std::int32_t c, Chunk chunk, std::int32_t start);
  void RemoveChunk(std::int32_t c);
  void MergeIfSmall(std::int32_t c);
  void AdjustStarts(std::int32_t fromChunk, std::int32_t delta);
  void RenumberChunksFrom(std::int32_t c);
  // A chunk id not in use (a freed one first); its chunkIndex_ slot exists.
  ChunkId TakeChunkId();
  Chunk NewChunk();

  // The record-number map (see above).
  void Track(std::int32_t value, ChunkId id) const;
  void BuildOwners() const;
  void StopTracking() const;

  // Mutable: reading a chunk from the source fills it in place.
  mutable std::vector<Chunk> chunks_;
  std::vector<std::int32_t> starts_;  // starts_[c]: position of chunk c's first entry
  // Blocks of whole chunks made by AssignInPlace, and those the chunks read
  // from the source are read into; they live until Clear, so the chunks in
  // them may be split, merged or dropped like any other. Mutable: reading a
  // chunk takes its memory.
  mutable std::vector<std::unique_ptr<std::int32_t[]>> slabs_;
  // Chunks read from the source take the slots of a slab in turn, each slot
  // starting at a page boundary: a chunk's entries then fill one page of
  // memory, not parts of two (the first touch of a page costs more than the
  // read). Slots left in the current slab, and the next one.
  static constexpr std::int32_t kPieceSlabChunks = 16;
  // (A moved-from array keeps none: the slab went with the move.)
  struct PieceSlots {
    std::int32_t* Next = nullptr;
    std::int32_t Left = 0;
    PieceSlots() = default;
    PieceSlots(PieceSlots&& o) noexcept : Next(o.Next), Left(o.Left) { o.Reset(); }
    PieceSlots& operator=(PieceSlots&& o) noexcept {
      Next = o.Next;
      Left = o.Left;
      o.Reset();
      return *this;
    }
    void Reset() {
      Next = nullptr;
      Left = 0;
    }
  };
  std::int32_t* TakePieceMemory() const;
  mutable PieceSlots pieceSlots_;
  std::int32_t count_ = 0;
  mutable std::int32_t lastChunk_ = 0;
  // The source of the chunks not read yet, how many there are and the
  // bound of the record numbers they hold.
  mutable TaaIndexArraySource* source_ = nullptr;
  mutable std::int32_t storedChunks_ = 0;
  std::int32_t storedLimit_ = 0;

  // The changed positions (see ChangedFirst).
  void Touch(std::int32_t first, std::int32_t end) {
    if (changedFirst_ >= changedEnd_) {
      changedFirst_ = first;
      changedEnd_ = end;
    } else {
      changedFirst_ = first < changedFirst_ ? first : changedFirst_;
      changedEnd_ = end > changedEnd_ ? end : changedEnd_;
    }
  }
  static constexpr std::int32_t kToTheEnd = 0x7FFFFFFF;
  std::int32_t changedFirst_ = 0;
  std::int32_t changedEnd_ = kToTheEnd;

  std::vector<std::int32_t> chunkIndex_;  // chunk id -> its index in chunks_, -1 when unused
  std::vector<ChunkId> freeIds_;
  mutable bool tracking_ = false;
  // Entries the outward scans went over while there was no map.
  mutable std::int64_t scannedWithoutMap_ = 0;
  mutable std::vector<OwnerId> owner_;  // record number -> id of the chunk holding it
};

// The index arrays of a table, by index number, any of which may still be
// in the index file. An array left there is read by the loader the first
// time it is asked for, through any access below; until then the list
// holds only where it is stored. Holding an array that is not yet read
// changes nothing that can be seen through the list: what the loader puts
// in its place is what an eager read would have put there.
//
// The loader gets the index number and the stored position, with the
// array's place already marked as read (so that it may use the list,
// rebuilding the array for instance). A loader that fails before it took
// anything from the file marks the array as stored again (SetStored).
class TaaIndexArrayList {
 public:
  using Loader = std::function<void(std::size_t index, std::int64_t storedAt)>;
  static constexpr std::int64_t kNotStored = -1;

  void SetLoader(Loader loader) { loader_ = std::move(loader); }

  [[nodiscard]] std::size_t size() const { return arrays_.size(); }
  [[nodiscard]] bool empty() const { return arrays_.empty(); }
  TaaIndexArray& operator[](std::size_t i) {
    if (storedAt_[i] != kNotStored) Load(i);
    return arrays_[i];
  }
  const TaaIndexArray& operator[](std::size_t i) const {
    if (storedAt_[i] != kNotStored) Load(i);
    return arrays_[i];
  }
  // Iteration reads every stored array first.
  std::vector<TaaIndexArray>::iterator begin() {
    LoadAll();
    return arrays_.begin();
  }
  std::vector<TaaIndexArray>::iterator end() { return arrays_.end(); }
  std::vector<TaaIndexArray>::const_iterator begin() const {
    LoadAll();
    return arrays_.begin();
  }
  std::vector<TaaIndexArray>::const_iterator end() const { return arrays_.end(); }

  void clear() {
    arrays_.clear();
    storedAt_.clear();
  }
  // Appends an empty array.
  TaaIndexArray& emplace_back() {
    storedAt_.push_back(kNotStored);
    return arrays_.emplace_back();
  }
  // Removes array i (read or not); the later ones move down by one.
  void Erase(std::size_t i);

  // Array i is left in the index file at storedAt (its content is dropped).
  void SetStored(std::size_t i, std::int64_t storedAt);
  // Whether array i is still in the file.
  [[nodiscard]] bool IsStored(std::size_t i) const { return storedAt_[i] != kNotStored; }
  [[nodiscard]] bool AnyStored() const;
  // Forgets where array i is stored without reading it (it is about to be
  // rebuilt or replaced).
  void Discard(std::size_t i) { storedAt_[i] = kNotStored; }
  // Reads every array still in the file.
  void LoadAll() const;

  // The array as it stands, stored or not (for the loader).
  [[nodiscard]] TaaIndexArray& Raw(std::size_t i) { return arrays_[i]; }

 private:
  void Load(std::size_t i) const;

  mutable std::vector<TaaIndexArray> arrays_;
  mutable std::vector<std::int64_t> storedAt_;  // kNotStored: the array is in memory
  Loader loader_;
};

}  // namespace bidlark::engine

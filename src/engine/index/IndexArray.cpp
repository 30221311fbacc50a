/*
 * Keeps a sequence of 32-bit record numbers in chunks and edits it by position. An access goes
 * from position to chunk, reads the chunk from its source if it is still there, then indexes into
 * it. An edit loads its chunk, shifts entries within it, then corrects the later starts, the
 * record-number map and the changed range. chunks_, starts_ and chunkIndex_ have to stay in step
 * throughout. Const look-ups also write mutable members such as lastChunk_ and the map, so threads
 * sharing one array need a lock even for reading.
 */
#include "engine/index/IndexArray.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codec/Exception.h"

namespace bidlark::engine {

namespace {

// The bulk calls pass their entry count n as p, so the p in the message is not a position in every
// case.
[[noreturn]] void ThrowRange(const char* where, std::int32_t p, std::int32_t count) {
  throw Exception(std::string("TaaIndexArray.") + where + " - index out of range, p = " + std::to_string(p) +
                  ", itemCount = " + std::to_string(count) + "!");
}

// Record numbers above this many times the count (plus a margin) are not
// mapped: a map sized by them would be mostly empty.
constexpr std::int64_t kOwnerSlack = 4096;

}  // namespace

// ---- chunks ----

TaaIndexArray::ChunkId TaaIndexArray::TakeChunkId() {
  // Freed ids go out again first, which keeps ids small: the map stores them in 16 bits. Either
  // way the id's chunkIndex_ slot holds -1 until the caller places the chunk.
  if (!freeIds_.empty()) {
    const ChunkId id = freeIds_.back();
    freeIds_.pop_back();
    return id;
  }
  chunkIndex_.push_back(-1);
  return static_cast<ChunkId>(chunkIndex_.size() - 1);
}

// The chunk comes back empty, its entries uninitialized and not yet in chunks_; the caller has to
// insert it and set its chunkIndex_ slot.
TaaIndexArray::Chunk TaaIndexArray::NewChunk() {
  Chunk c;
  c.id = TakeChunkId();
  c.owned = std::make_unique_for_overwrite<std::int32_t[]>(kChunkCapacity);
  c.items = c.owned.get();
  return c;
}

// Restores chunkIndex_[chunks_[k].id] == k after a shift. Ids stay with their chunks while indexes
// move, so the map, which stores ids, needs no rewriting here.
void TaaIndexArray::RenumberChunksFrom(std::int32_t c) {
  for (auto k = static_cast<std::size_t>(c); k < chunks_.size(); ++k) {
    chunkIndex_[chunks_[k].id] = static_cast<std::int32_t>(k);
  }
}

void TaaIndexArray::InsertChunk(std::int32_t c, Chunk chunk, std::int32_t start) {
  chunks_.insert(chunks_.begin() + c, std::move(chunk));
  starts_.insert(starts_.begin() + c, start);
  RenumberChunksFrom(c);
}

// Leaves the later starts as they are: the caller has already accounted for the removed entries.
// Map entries still naming this id find -1 in chunkIndex_, or another chunk once the id is reused,
// and MappedPosition copes with both.
void TaaIndexArray::RemoveChunk(std::int32_t c) {
  const ChunkId id = chunks_[static_cast<std::size_t>(c)].id;
  chunkIndex_[id] = -1;
  freeIds_.push_back(id);
  chunks_.erase(chunks_.begin() + c);
  starts_.erase(starts_.begin() + c);
  RenumberChunksFrom(c);
  lastChunk_ = 0;
}

// starts_[0] is 0, so a p >= 0 yields a chunk. With starts 0, 896, 1792 and p = 1000 the search
// stops at 1792, index 2, and the result is chunk 1.
std::int32_t TaaIndexArray::FindChunk(std::int32_t p) const {
  // The last chunk whose start is <= p (chunks are never empty).
  const auto it = std::upper_bound(starts_.begin(), starts_.end(), p);
  const auto c = static_cast<std::int32_t>(it - starts_.begin()) - 1;
  lastChunk_ = c;
  return c;
}

void TaaIndexArray::AdjustStarts(std::int32_t fromChunk, std::int32_t delta) {
  std::int32_t* s = starts_.data();
  const auto n = static_cast<std::int32_t>(starts_.size());
  for (std::int32_t c = fromChunk; c < n; ++c) s[c] += delta;
}

void TaaIndexArray::SplitChunk(std::int32_t c, std::int32_t at) {
  // Entries from `at` on move to a new chunk right after c.
  Chunk fresh = NewChunk();
  Chunk& old = chunks_[static_cast<std::size_t>(c)];
  fresh.count = old.count - at;
  std::memcpy(fresh.items, old.items + at, static_cast<std::size_t>(fresh.count) * sizeof(std::int32_t));
  old.count = at;
  for (std::int32_t i = 0; i < fresh.count; ++i) Track(fresh.items[i], fresh.id);
  const std::int32_t start = starts_[static_cast<std::size_t>(c)] + at;
  InsertChunk(c + 1, std::move(fresh), start);
}

void TaaIndexArray::MergeIfSmall(std::int32_t c) {
  // Keeps chunks from thinning out under deletes: a chunk that fits into a
  // half-full chunk together with its successor is merged into it. Chunks
  // still in the source stay as they are (merging would read them).
  if (c + 1 >= static_cast<std::int32_t>(chunks_.size())) return;
  Chunk& a = chunks_[static_cast<std::size_t>(c)];
  Chunk& b = chunks_[static_cast<std::size_t>(c + 1)];
  if (a.items == nullptr || b.items == nullptr) return;
  // 300 and 200 entries merge into 500; 300 and 300 stay apart. The two halves of a fresh split
  // hold about 1024 together, so a delete right after it does not merge them back.
  if (a.count + b.count > kChunkCapacity / 2) return;
  std::memcpy(a.items + a.count, b.items, static_cast<std::size_t>(b.count) * sizeof(std::int32_t));
  // Has to run before RemoveChunk, which may free b's memory. No start changes, since the two
  // chunks together still cover the same positions.
  for (std::int32_t i = 0; i < b.count; ++i) Track(b.items[i], a.id);
  a.count += b.count;
  RemoveChunk(c + 1);
}

// ---- the record-number map ----

void TaaIndexArray::StopTracking() const {
  tracking_ = false;
  scannedWithoutMap_ = 0;
  // Swapping with a temporary gives the memory back, which clear() would not. With the counter at
  // 0, look-ups have to cost a whole array's worth again before a new map is built.
  std::vector<OwnerId>().swap(owner_);
}

// One value the map cannot hold drops the whole map. With 1000 entries the bound is 1000 * 4 +
// 4096 = 8096, computed in 64 bits so that it cannot overflow.
void TaaIndexArray::Track(std::int32_t value, ChunkId id) const {
  if (!tracking_) return;
  if (value < 0 || id > kMaxOwnerId || value > static_cast<std::int64_t>(count_) * 4 + kOwnerSlack) {
    StopTracking();
    return;
  }
  const auto v = static_cast<std::size_t>(value);
  // Grows by at least a quarter, so that rising record numbers do not resize the vector at every
  // insert. New slots hold 0, which is also a valid id; MappedPosition tells the two apart by
  // looking for the value in that chunk.
  if (v >= owner_.size()) owner_.resize(std::max(v + 1, owner_.size() + owner_.size() / 4), 0);
  owner_[v] = static_cast<OwnerId>(id);
}

// Works in two passes: the first checks that the map can hold every id and value, the second fills
// it. A failed check returns with tracking_ still false, which is how callers learn that there is
// no map.
void TaaIndexArray::BuildOwners() const {
  LoadStoredChunks();
  std::int32_t maxValue = -1;
  for (const Chunk& c : chunks_) {
    if (c.id > kMaxOwnerId) return;
    for (std::int32_t i = 0; i < c.count; ++i) {
      const std::int32_t v = c.items[i];
      if (v < 0) return;
      maxValue = std::max(maxValue, v);
    }
  }
  if (maxValue > static_cast<std::int64_t>(count_) * 4 + kOwnerSlack) return;
  owner_.assign(static_cast<std::size_t>(maxValue + 1), 0);
  for (const Chunk& c : chunks_) {
    for (std::int32_t i = 0; i < c.count; ++i)
      owner_[static_cast<std::size_t>(c.items[i])] = static_cast<OwnerId>(c.id);
  }
  tracking_ = true;
}

// ---- access ----

std::int32_t TaaIndexArray::Items(std::int32_t p) const {
  if (p < 0 || p >= count_) ThrowRange("Items", p, count_);
  return (*this)[p];
}

void TaaIndexArray::SetItems(std::int32_t p, std::int32_t value) {
  if (p < 0 || p >= count_) ThrowRange("SetItems", p, count_);
  const std::int32_t c = ChunkOf(p);
  Chunk& ch = Loaded(c);
  ch.items[p - starts_[static_cast<std::size_t>(c)]] = value;
  Track(value, ch.id);
  Touch(p, p + 1);
}

void TaaIndexArray::Clear() {
  chunks_.clear();
  chunks_.shrink_to_fit();
  slabs_.clear();
  // The slot pointer leads into a slab just freed, so it has to go with the slabs.
  pieceSlots_.Reset();
  starts_.clear();
  starts_.shrink_to_fit();
  chunkIndex_.clear();
  freeIds_.clear();
  StopTracking();
  count_ = 0;
  lastChunk_ = 0;
  source_ = nullptr;
  storedChunks_ = 0;
  storedLimit_ = 0;
  Touch(0, kToTheEnd);
}

void TaaIndexArray::AttachStored(TaaIndexArraySource& source, std::int64_t storedAt, std::int32_t n) {
  if (n < 0) ThrowRange("AttachStored", n, count_);
  Clear();
  // Chunks as a bulk load fills them, leaving room for inserts.
  const std::int32_t chunkCount = (n + kLoadFill - 1) / kLoadFill;
  chunks_.reserve(static_cast<std::size_t>(chunkCount));
  starts_.reserve(static_cast<std::size_t>(chunkCount));
  // For n = 2000 this makes chunks of 896, 896 and 208 entries, the third standing at storedAt + 4
  // * 2 * 896 = storedAt + 7168. items stays null, which marks a chunk as unread.
  for (std::int32_t c = 0; c < chunkCount; ++c) {
    Chunk chunk;
    chunk.id = TakeChunkId();
    chunk.count = std::min(kLoadFill, n - c * kLoadFill);
    chunk.storedAt = storedAt + 4 * static_cast<std::int64_t>(c) * kLoadFill;
    chunkIndex_[chunk.id] = c;
    starts_.push_back(c * kLoadFill);
    chunks_.push_back(std::move(chunk));
  }
  count_ = n;
  source_ = &source;
  storedChunks_ = chunkCount;
  // The bound stays at the count of the moment of attaching, even when edits change count_ before
  // a chunk is read.
  storedLimit_ = n;
  MarkSaved();
}

std::int32_t* TaaIndexArray::TakePieceMemory() const {
  if (pieceSlots_.Left == 0) {
    // One slot more than the slab hands out, so that the slots can start at
    // a page boundary.
    constexpr std::size_t kEntries = static_cast<std::size_t>(kPieceSlabChunks + 1) * kChunkCapacity;
    std::int32_t* slab = slabs_.emplace_back(std::make_unique_for_overwrite<std::int32_t[]>(kEntries)).get();
    constexpr auto kPage = static_cast<std::uintptr_t>(kChunkCapacity) * sizeof(std::int32_t);
    const auto at = reinterpret_cast<std::uintptr_t>(slab);
    // A slab 16 bytes past a page boundary skips 4080 bytes, or 1020 entries; the outer remainder
    // turns a full page into 0 for a slab already aligned.
    pieceSlots_.Next = slab + ((kPage - at % kPage) % kPage) / sizeof(std::int32_t);
    pieceSlots_.Left = kPieceSlabChunks;
  }
  std::int32_t* memory = pieceSlots_.Next;
  pieceSlots_.Next += kChunkCapacity;
  --pieceSlots_.Left;
  return memory;
}

void TaaIndexArray::LoadChunk(std::int32_t c) const {
  Chunk& ch = chunks_[static_cast<std::size_t>(c)];
  // Read straight into its place; a failed read leaves the slot unused.
  std::int32_t* memory = TakePieceMemory();
  source_->ReadEntries(ch.storedAt, memory, ch.count, storedLimit_);
  // The chunk changes only after the read succeeded: if ReadEntries throws, items is still null
  // and storedAt intact, so a later access tries again.
  ch.items = memory;
  ch.storedAt = -1;
  if (--storedChunks_ == 0) source_ = nullptr;
}

// Needs chunk c to be still unread. The remembered value cannot be out of date, because an edit
// loads the chunk before changing it.
std::int32_t TaaIndexArray::ProbeStored(std::int32_t c, std::int32_t k) const {
  Chunk& ch = chunks_[static_cast<std::size_t>(c)];
  if (ch.probedAt == k) return ch.probed;
  if (ch.probedAt >= 0) {
    // A second entry: the search stays in this chunk.
    LoadChunk(c);
    return ch.items[k];
  }
  std::int32_t value = 0;
  source_->ReadEntries(ch.storedAt + 4 * static_cast<std::int64_t>(k), &value, 1, storedLimit_);
  ch.probedAt = k;
  ch.probed = value;
  return value;
}

void TaaIndexArray::LoadStoredChunks() const {
  if (storedChunks_ > 0) LoadChunkRange(0, static_cast<std::int32_t>(chunks_.size()));
}

void TaaIndexArray::LoadChunkRange(std::int32_t firstChunk, std::int32_t endChunk) const {
  // Runs of chunks still in the source that lie back to back there (as
  // they were attached: a chunk is never changed, split or dropped before
  // it is read) are read with one read each, of at most kRunChunks chunks
  // into memory the thread keeps from run to run: only the chunks' own
  // memory is taken afresh.
  constexpr std::int32_t kRunChunks = 64;
  thread_local std::vector<std::int32_t> run;
  for (std::int32_t c = firstChunk; c < endChunk && storedChunks_ > 0;) {
    if (chunks_[static_cast<std::size_t>(c)].items != nullptr) {
      ++c;
      continue;
    }
    std::int32_t end = c + 1;
    std::int64_t total = chunks_[static_cast<std::size_t>(c)].count;
    while (end < endChunk && end - c < kRunChunks) {
      const Chunk& prev = chunks_[static_cast<std::size_t>(end - 1)];
      const Chunk& next = chunks_[static_cast<std::size_t>(end)];
      if (next.items != nullptr || next.storedAt != prev.storedAt + 4 * static_cast<std::int64_t>(prev.count))
        break;
      total += next.count;
      ++end;
    }
    if (end == c + 1) {
      LoadChunk(c);
      c = end;
      continue;
    }
    run.resize(static_cast<std::size_t>(total));
    source_->ReadEntries(chunks_[static_cast<std::size_t>(c)].storedAt, run.data(),
                         static_cast<std::int32_t>(total), storedLimit_);
    // No chunk of the run has changed up to here, so a read that throws leaves the whole run
    // unread.
    std::size_t at = 0;
    for (std::int32_t k = c; k < end; ++k) {
      Chunk& ch = chunks_[static_cast<std::size_t>(k)];
      ch.items = TakePieceMemory();
      std::memcpy(ch.items, run.data() + at, static_cast<std::size_t>(ch.count) * sizeof(std::int32_t));
      at += static_cast<std::size_t>(ch.count);
      ch.storedAt = -1;
      --storedChunks_;
    }
    if (storedChunks_ == 0) source_ = nullptr;
    c = end;
  }
}

void TaaIndexArray::Assign(const std::int32_t* values, std::int32_t n) {
  if (n < 0) ThrowRange("Assign", n, count_);
  // values must not point into this array: Clear may free that memory before AppendRun reads it.
  // SetSize passes a copy.
  Clear();
  const std::int32_t chunkCount = (n + kLoadFill - 1) / kLoadFill;
  chunks_.reserve(static_cast<std::size_t>(chunkCount));
  starts_.reserve(static_cast<std::size_t>(chunkCount));
  AppendRun(values, n);
}

std::int32_t* TaaIndexArray::AssignInPlace(std::int32_t n) {
  if (n < 0) ThrowRange("AssignInPlace", n, count_);
  Clear();
  if (n == 0) return nullptr;
  // Whole chunks, one after the other in one block, so that the entries lie
  // in order exactly as in the index file.
  const std::int32_t chunkCount = (n + kChunkCapacity - 1) / kChunkCapacity;
  std::int32_t* slab =
      slabs_
          .emplace_back(std::make_unique_for_overwrite<std::int32_t[]>(
              static_cast<std::size_t>(chunkCount) * static_cast<std::size_t>(kChunkCapacity)))
          .get();
  chunks_.reserve(static_cast<std::size_t>(chunkCount));
  starts_.reserve(static_cast<std::size_t>(chunkCount));
  // Chunks are filled to capacity, not to kLoadFill, because a gap would break the single run of
  // values: n = 2500 gives 1024, 1024 and 452. An insert into the middle of a full one splits it.
  for (std::int32_t c = 0; c < chunkCount; ++c) {
    Chunk chunk;
    chunk.id = TakeChunkId();
    chunk.items = slab + static_cast<std::size_t>(c) * static_cast<std::size_t>(kChunkCapacity);
    chunk.count = std::min(kChunkCapacity, n - c * kChunkCapacity);
    chunkIndex_[chunk.id] = c;
    starts_.push_back(c * kChunkCapacity);
    chunks_.push_back(std::move(chunk));
  }
  count_ = n;
  // The memory is uninitialized and belongs to the slab: the caller must not free it, and Clear
  // ends its life.
  return slab;
}

void TaaIndexArray::AppendRun(const std::int32_t* values, std::int32_t n) {
  if (n < 0) ThrowRange("AppendRun", n, count_);
  StopTracking();
  Touch(count_, kToTheEnd);
  for (std::int32_t done = 0; done < n;) {
    // With 208 entries in the last chunk, 1000 more go 688 into it and 312 into a new one. A last
    // chunk that inserts filled beyond kLoadFill is left alone.
    if (chunks_.empty() || chunks_.back().count >= kLoadFill) {
      Chunk c = NewChunk();
      chunkIndex_[c.id] = static_cast<std::int32_t>(chunks_.size());
      starts_.push_back(count_);
      chunks_.push_back(std::move(c));
    }
    Chunk& c = Loaded(static_cast<std::int32_t>(chunks_.size()) - 1);
    const std::int32_t k = std::min(kLoadFill - c.count, n - done);
    if (values) {
      std::memcpy(c.items + c.count, values + done, static_cast<std::size_t>(k) * sizeof(std::int32_t));
    } else {
      std::fill(c.items + c.count, c.items + c.count + k, 0);
    }
    c.count += k;
    count_ += k;
    done += k;
  }
}

void TaaIndexArray::SetSize(std::int32_t n) {
  if (n < 0) ThrowRange("SetSize", n, count_);
  if (n == 0) {
    Clear();
    return;
  }
  if (n == count_) return;
  std::vector<std::int32_t> values = ToVector();
  values.resize(static_cast<std::size_t>(n), 0);
  Assign(values);
}

void TaaIndexArray::Insert(std::int32_t p, std::int32_t value) {
  if (p < 0) ThrowRange("Insert", p, count_);
  if (p > count_) p = count_;
  if (chunks_.empty()) InsertChunk(0, NewChunk(), 0);
  std::int32_t c;
  if (p == count_) {
    c = static_cast<std::int32_t>(chunks_.size()) - 1;
  } else {
    c = ChunkOf(p);
  }
  (void)Loaded(c);
  std::int32_t at = p - starts_[static_cast<std::size_t>(c)];
  if (chunks_[static_cast<std::size_t>(c)].count == kChunkCapacity) {
    if (at == kChunkCapacity) {
      // Appending past a full chunk: start a new one, so that entries added
      // in key order leave full chunks behind.
      InsertChunk(c + 1, NewChunk(), starts_[static_cast<std::size_t>(c)] + kChunkCapacity);
      ++c;
      at = 0;
    } else {
      SplitChunk(c, kChunkCapacity / 2);
      // Position 512 itself stays at the end of the left half; 700 becomes 188 in the right one.
      if (at > kChunkCapacity / 2) {
        ++c;
        at -= kChunkCapacity / 2;
      }
    }
  }
  // Fetched only now, since InsertChunk and SplitChunk may have moved the chunks.
  Chunk& ch = chunks_[static_cast<std::size_t>(c)];
  std::memmove(ch.items + at + 1, ch.items + at,
               static_cast<std::size_t>(ch.count - at) * sizeof(std::int32_t));
  ch.items[at] = value;
  ++ch.count;
  AdjustStarts(c + 1, 1);
  ++count_;
  Track(value, ch.id);
  lastChunk_ = c;
  Touch(p, kToTheEnd);
}

void TaaIndexArray::Delete(std::int32_t p) {
  if (p < 0 || p >= count_) ThrowRange("Delete", p, count_);
  const std::int32_t c = ChunkOf(p);
  Chunk& ch = Loaded(c);
  const std::int32_t at = p - starts_[static_cast<std::size_t>(c)];
  std::memmove(ch.items + at, ch.items + at + 1,
               static_cast<std::size_t>(ch.count - at - 1) * sizeof(std::int32_t));
  --ch.count;
  AdjustStarts(c + 1, -1);
  --count_;
  if (ch.count == 0) {
    // An empty chunk has to go at once: FindChunk relies on strictly rising starts.
    RemoveChunk(c);
  } else {
    // First the chunk takes in its successor, then the predecessor takes in the result. ch must
    // not be used after these calls.
    MergeIfSmall(c);
    if (c > 0) MergeIfSmall(c - 1);
  }
  if (count_ == 0) Clear();
  lastChunk_ = 0;
  Touch(p, kToTheEnd);
}

void TaaIndexArray::MoveTo(std::int32_t from, std::int32_t to) {
  if (from < 0 || from >= count_) ThrowRange("MoveTo", from, count_);
  if (to < 0 || to > count_) ThrowRange("MoveTo", to, count_);
  if (from == to) return;
  if (to == from + 1 || to == from - 1) {
    if (to == count_) return;  // nothing stands at the end to swap with
    const std::int32_t a = (*this)[from];
    const std::int32_t b = (*this)[to];
    SetItems(from, b);
    SetItems(to, a);
    return;
  }
  const std::int32_t value = (*this)[from];
  // Only the entries between the two ends move.
  const std::int32_t changedFirst = changedFirst_;
  // Delete and Insert each mark everything from their position to the end as changed. The saved
  // range is put back afterwards, because entries outside the move stand where they stood.
  const std::int32_t changedEnd = changedEnd_;
  Delete(from);
  // Moving 2 to 6 inserts at 5, since the delete has shifted the later entries down by one; moving
  // 6 to 2 inserts at 2.
  Insert(to > from ? to - 1 : to, value);
  changedFirst_ = changedFirst;
  changedEnd_ = changedEnd;
  Touch(std::min(from, to), std::max(from, to) + 1);
}

void TaaIndexArray::CopyTo(std::int32_t* dest, std::int32_t start, std::int32_t n) const {
  if (count_ == 0 || n <= 0) return;
  if (start < 0 || start > count_ || n > count_ - start) ThrowRange("CopyTo", start, count_);
  std::int32_t c = ChunkOf(start);
  // Reads the needed chunks in runs first; the loop below would fetch them one read at a time.
  if (storedChunks_ > 0) LoadChunkRange(c, ChunkOf(start + n - 1) + 1);
  std::int32_t at = start - starts_[static_cast<std::size_t>(c)];
  while (n > 0) {
    const Chunk& ch = Loaded(c);
    const std::int32_t k = std::min(n, ch.count - at);
    std::memcpy(dest, ch.items + at, static_cast<std::size_t>(k) * sizeof(std::int32_t));
    dest += k;
    n -= k;
    ++c;
    at = 0;
  }
}

std::vector<std::int32_t> TaaIndexArray::ToVector() const {
  std::vector<std::int32_t> v(static_cast<std::size_t>(count_));
  CopyTo(v.data(), 0, count_);
  return v;
}

// ---- finding a record number ----

std::int32_t TaaIndexArray::ScanRange(std::int32_t value, std::int32_t lo, std::int32_t hi,
                                      bool forward) const {
  // Callers keep lo and hi inside 0 .. count_ - 1. Chunks are loaded as the scan reaches them, so
  // a hit leaves the rest unread.
  if (lo > hi) return -1;
  if (forward) {
    std::int32_t c = ChunkOf(lo);
    std::int32_t p = lo;
    while (p <= hi) {
      const Chunk& ch = Loaded(c);
      const std::int32_t base = starts_[static_cast<std::size_t>(c)];
      const std::int32_t end = std::min(hi, base + ch.count - 1);
      const std::int32_t* items = ch.items;
      for (std::int32_t i = p - base; i <= end - base; ++i) {
        if (items[i] == value) return base + i;
      }
      p = end + 1;
      ++c;
    }
  } else {
    std::int32_t c = ChunkOf(hi);
    std::int32_t p = hi;
    while (p >= lo) {
      const Chunk& ch = Loaded(c);
      const std::int32_t base = starts_[static_cast<std::size_t>(c)];
      const std::int32_t begin = std::max(lo, base);
      const std::int32_t* items = ch.items;
      for (std::int32_t i = p - base; i >= begin - base; --i) {
        if (items[i] == value) return base + i;
      }
      p = begin - 1;
      --c;
    }
  }
  return -1;
}

std::int32_t TaaIndexArray::ScanOutward(std::int32_t value, std::int32_t p, std::int32_t n) const {
  // Both sides in widening rings. The nearest hit wins; at equal distance
  // the lower position wins, as in the one-by-one outward order.
  constexpr std::int64_t kFirstRing = 64;
  // 64-bit, because p plus or minus a distance may leave the 32-bit range. p itself is not looked
  // at here; FindValueAround has checked it.
  const std::int64_t from = p;
  const std::int64_t last = n - 1;
  std::int64_t reached = 0;  // distances 1 .. reached are done on both sides
  for (std::int64_t ring = kFirstRing;; ring *= 2) {
    // For p = 100 and n = 1000 the first ring covers 36 .. 99 and 101 .. 164, the second 0 .. 35
    // and 165 .. 292. A side with no positions in a ring yields -1.
    const std::int64_t d0 = reached + 1;
    const std::int64_t d1 = reached + ring;
    // Below: positions from - d1 .. from - d0, scanned nearest first.
    const auto belowHi = static_cast<std::int32_t>(std::min(from - d0, last));
    const auto belowLo = static_cast<std::int32_t>(std::max<std::int64_t>(from - d1, 0));
    const std::int32_t below = belowHi >= 0 ? ScanRange(value, belowLo, belowHi, false) : -1;
    const auto aboveLo = static_cast<std::int32_t>(std::max<std::int64_t>(from + d0, 0));
    const auto aboveHi = static_cast<std::int32_t>(std::min(from + d1, last));
    const std::int32_t above = aboveLo <= last ? ScanRange(value, aboveLo, aboveHi, true) : -1;
    // Both sides of a ring are scanned before deciding: a hit 50 below does not rule out one 3
    // above.
    if (below >= 0 || above >= 0) {
      if (above < 0) return below;
      if (below < 0) return above;
      return (from - below) <= (above - from) ? below : above;
    }
    reached = d1;
    if (from - reached <= 0 && from + reached >= last) return -1;
  }
}

std::int32_t TaaIndexArray::FindValueAround(std::int32_t value, std::int32_t p, std::int32_t n) const {
  if (n > count_) n = count_;
  if (n <= 0) return -1;
  if (p >= 0 && p < n && (*this)[p] == value) return p;
  if (!tracking_ && scannedWithoutMap_ < count_) {
    // The map costs a pass over the whole array: it is made once the
    // outward scans have cost as much (a single edit after opening scans).
    const std::int32_t at = ScanOutward(value, p, n);
    // A hit at distance 10 counts as 21 entries, a miss as all n. Once the sum reaches count_, the
    // next look-up tries to build the map.
    scannedWithoutMap_ += at < 0 ? n : std::abs(static_cast<std::int64_t>(at) - p) * 2 + 1;
    return at;
  }
  if (!tracking_) BuildOwners();
  const std::int32_t at = MappedPosition(value, n);
  return at >= 0 ? at : ScanOutward(value, p, n);
}

std::int32_t TaaIndexArray::FindValueByMap(std::int32_t value, std::int32_t n) const {
  if (n > count_) n = count_;
  if (n <= 0) return -1;
  if (!tracking_) {
    // Below the threshold this gives up without scanning or counting; the cost comes in through
    // NoteSearchReads and FindValueAround.
    if (scannedWithoutMap_ < count_) return -1;
    BuildOwners();
    // An array the map cannot cover counts its look-ups afresh.
    if (!tracking_) scannedWithoutMap_ = 0;
  }
  return MappedPosition(value, n);
}

std::int32_t TaaIndexArray::MappedPosition(std::int32_t value, std::int32_t n) const {
  if (!tracking_ || value < 0 || static_cast<std::size_t>(value) >= owner_.size()) return -1;
  // An entry may be out of date: its chunk may be gone (-1) or may have lost the value, so the
  // scan below has to confirm it.
  const std::int32_t c = chunkIndex_[owner_[static_cast<std::size_t>(value)]];
  if (c < 0) return -1;
  const Chunk& ch = Loaded(c);
  const std::int32_t* items = ch.items;
  for (std::int32_t i = 0; i < ch.count; ++i) {
    if (items[i] == value) {
      const std::int32_t at = starts_[static_cast<std::size_t>(c)] + i;
      return at < n ? at : -1;
    }
  }
  return -1;
}

std::size_t TaaIndexArray::MemoryUsed() const {
  // Every chunk in memory counts with its whole capacity, in a slab or not.
  const auto inMemory = chunks_.size() - static_cast<std::size_t>(storedChunks_);
  return chunks_.capacity() * sizeof(Chunk) + starts_.capacity() * sizeof(std::int32_t) +
         inMemory * static_cast<std::size_t>(kChunkCapacity) * sizeof(std::int32_t) +
         chunkIndex_.capacity() * sizeof(std::int32_t) + owner_.capacity() * sizeof(OwnerId);
}

// ---- TaaIndexArrayList ----

void TaaIndexArrayList::Erase(std::size_t i) {
  arrays_.erase(arrays_.begin() + static_cast<std::ptrdiff_t>(i));
  storedAt_.erase(storedAt_.begin() + static_cast<std::ptrdiff_t>(i));
}

void TaaIndexArrayList::SetStored(std::size_t i, std::int64_t storedAt) {
  arrays_[i].Clear();
  storedAt_[i] = storedAt;
}

bool TaaIndexArrayList::AnyStored() const {
  return std::any_of(storedAt_.begin(), storedAt_.end(), [](std::int64_t at) { return at != kNotStored; });
}

void TaaIndexArrayList::LoadAll() const {
  // Goes by index, not iterator, since the loader may use the list while this loop runs.
  for (std::size_t i = 0; i < storedAt_.size(); ++i) {
    if (storedAt_[i] != kNotStored) Load(i);
  }
}

void TaaIndexArrayList::Load(std::size_t i) const {
  const std::int64_t at = storedAt_[i];
  // Marked before the call: the loader may reach this array through operator[], which would
  // otherwise call Load again without end.
  storedAt_[i] = kNotStored;
  if (loader_) loader_(i, at);
}

}  // namespace bidlark::engine

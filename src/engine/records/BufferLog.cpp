/*
 * Queues record and BLOB writes in memory and later puts them out to two files in the order they
 * were queued. TaaBuffersArray owns the bytes, either copied into shared chunks or adopted as
 * whole blocks, and TaaBufferLogArray keeps one entry per write that names its bytes by index. A
 * hash table stamped with a generation number leads from a record number to its newest roMove
 * entry. A flush ends in Clear, which empties entries, buffers and hash table together, so a
 * pointer into the log must not be used after it.
 */
#include "engine/records/BufferLog.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "codec/Exception.h"
#include "engine/host/EngineClock.h"

namespace bidlark::engine {

namespace {

// Upper bound of the growth steps, which double on each growth: 1000 becomes 2000, 4000, 8000 and
// then stays at 10000.
constexpr std::int32_t kMaxStep = 10000;

}  // namespace

// ---- TaaBuffersArray ----

TaaBuffersArray::TaaBuffersArray(std::int32_t initialSize) {
  if (initialSize > 0) Grow(initialSize);
}

// The step doubles before it is used: a new array asked for one buffer gets step 2000 and capacity
// 2000, one just cleared (step 10) gets 20. A request beyond capacity plus step is met exactly.
void TaaBuffersArray::Grow(std::int32_t needed) {
  if (needed <= capacity_) return;
  step_ = std::min(step_ * 2, kMaxStep);
  capacity_ = std::max(capacity_ + step_, needed);
  buffers_.reserve(static_cast<std::size_t>(capacity_));
  sizes_.reserve(static_cast<std::size_t>(capacity_));
}

// A positive n only reserves room, so Count stays as it was. Zero or less drops the buffers, and
// pointers from Buffer must not be used after that.
void TaaBuffersArray::SetSize(std::int32_t n) {
  if (n > 0) {
    Grow(n);
    return;
  }
  buffers_.clear();
  sizes_.clear();
  adopted_.clear();
  totalSize_ = 0;
  capacity_ = 0;
  step_ = 10;
  // Keep a few ordinary chunks for the next round of changes.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    // Chunks made larger for one big copy are let go, so at most 8 chunks of 1 MiB outlive a
    // clear.
    if (chunkSizes_[i] == kChunkSize && kept < kKeptChunks) {
      // kept never exceeds i, so no chunk still to be looked at is overwritten. When the two are
      // equal this is a self-move, which unique_ptr survives because it releases before it resets.
      chunks_[kept] = std::move(chunks_[i]);
      chunkSizes_[kept] = chunkSizes_[i];
      ++kept;
    }
  }
  chunks_.resize(kept);
  chunkSizes_.resize(kept);
  chunkIndex_ = 0;
  chunkUsed_ = 0;
}

std::uint8_t* TaaBuffersArray::Allocate(std::int32_t size) {
  // Copies are packed back to back, without alignment (record fields are
  // read byte-wise wherever they are), so that consecutive records logged
  // one after the other lie contiguous and flush as one write.
  const auto want = static_cast<std::size_t>(std::max(size, 0));
  while (chunkIndex_ < chunks_.size()) {
    if (chunkUsed_ + want <= chunkSizes_[chunkIndex_]) {
      std::uint8_t* p = chunks_[chunkIndex_].get() + chunkUsed_;
      chunkUsed_ += want;
      return p;
    }
    // The rest of the skipped chunk stays unused until the next clear. With 1,048,500 bytes used,
    // a copy of 100 does not fit in 1,048,576 and goes to the next chunk.
    ++chunkIndex_;
    chunkUsed_ = 0;
  }
  // A copy above kChunkSize gets a chunk of exactly its own size.
  const std::size_t chunkSize = std::max(kChunkSize, want);
  chunks_.push_back(std::make_unique<std::uint8_t[]>(chunkSize));
  chunkSizes_.push_back(chunkSize);
  chunkIndex_ = chunks_.size() - 1;
  chunkUsed_ = want;
  return chunks_.back().get();
}

std::int32_t TaaBuffersArray::Append(const void* bytes, std::int32_t size) {
  Grow(Count() + 1);
  std::uint8_t* p = Allocate(size);
  if (size > 0) std::memcpy(p, bytes, static_cast<std::size_t>(size));
  buffers_.push_back(p);
  sizes_.push_back(size);
  totalSize_ += size;
  return size;
}

std::int32_t TaaBuffersArray::Append(std::unique_ptr<std::uint8_t[]> block, std::int32_t size) {
  Grow(Count() + 1);
  // The pointer has to be taken before the block is moved into adopted_, which keeps it alive
  // until SetSize(0).
  buffers_.push_back(block.get());
  sizes_.push_back(size);
  adopted_.push_back(std::move(block));
  totalSize_ += size;
  return size;
}

// ---- TaaBufferLogArray ----

TaaBufferLogArray::TaaBufferLogArray(files::TAbstractFile* datFile, files::TAbstractFile* bdfFile,
                                     std::int32_t blobBlockSize, std::int32_t dataOffset)
    : MemoryLimit(static_cast<std::int64_t>(
          std::min<std::uint64_t>(aaGetAvailableMemory() / 10u, std::numeric_limits<std::int32_t>::max()))),
      DatFile(datFile),
      BdfFile(bdfFile),
      BLOBBlockSize(blobBlockSize),
      DataOffset(dataOffset) {}

void TaaBufferLogArray::SetSize(std::int32_t n) {
  if (n <= 0) {
    Clear();
    return;
  }
  if (static_cast<std::size_t>(n) > Entries.capacity()) {
    entryStep_ = std::min(entryStep_ * 2, kMaxStep);
    Entries.reserve(std::max<std::size_t>(Entries.capacity() + static_cast<std::size_t>(entryStep_),
                                          static_cast<std::size_t>(n)));
  }
  buffers_.SetSize(n);
}

void TaaBufferLogArray::Clear() {
  Entries.clear();
  buffers_.SetSize(0);
  entryStep_ = 100;
  // Raising the generation makes each used slot stale at once. When the 32-bit counter wraps to 0,
  // slots stamped long ago could match again, so the stamps are wiped and counting restarts at 1;
  // 0 stays the mark of a slot never used.
  if (++generation_ == 0) {
    for (Slot& s : index_) s.Generation = 0;
    generation_ = 1;
  }
  indexed_ = 0;
}

void TaaBufferLogArray::Append(TaaRecordOperation operation, const void* bytes, std::int32_t size,
                               std::int32_t recNo, bool copy, const TaaBLOBPart* parts,
                               std::int32_t partCount) {
  (void)copy;  // always copied, see the header
  SetSize(EntryCount() + 1);
  buffers_.Append(bytes, size);
  TaaBufferLogRecord entry;
  entry.Time = aaGetTickCount();
  entry.RecNo = recNo;
  entry.Operation = operation;
  entry.BufferIndex = buffers_.Count() - 1;
  // Without runs the entry keeps a null BLOBParts, and a flush writes nothing for it.
  if (operation == roBLOBWrite && parts != nullptr && partCount > 0) {
    entry.BLOBParts = std::make_unique<TaaBLOBPartsArray>(parts, parts + partCount);
  }
  Entries.push_back(std::move(entry));
  // Runs after the push, so that EntryCount() - 1 is this entry. BLOB writes stay out of the index
  // because their RecNo names no record to look up.
  if (operation == roMove) IndexRecord(recNo, EntryCount() - 1);
}

void TaaBufferLogArray::AppendBLOB(std::unique_ptr<std::uint8_t[]> block, std::int32_t size,
                                   const TaaBLOBPart* parts, std::int32_t partCount) {
  SetSize(EntryCount() + 1);
  buffers_.Append(std::move(block), size);
  TaaBufferLogRecord entry;
  entry.Time = aaGetTickCount();
  entry.Operation = roBLOBWrite;
  entry.BufferIndex = buffers_.Count() - 1;
  entry.BLOBParts = std::make_unique<TaaBLOBPartsArray>();
  if (parts != nullptr && partCount > 0) entry.BLOBParts->assign(parts, parts + partCount);
  Entries.push_back(std::move(entry));
}

bool TaaBufferLogArray::CheckOverflow() {
  if (Entries.empty()) return false;
  // Unsigned subtraction stays right when the tick counter wraps: now 5 and Time 0xFFFFFFFB give
  // an age of 10. The front entry is the oldest, so no other needs a look.
  const std::uint32_t age = aaGetTickCount() - Entries.front().Time;
  if (buffers_.TotalSize() >= MemoryLimit || EntryCount() >= MaxEntries ||
      static_cast<std::int64_t>(age) > MaxAge) {
    FlushBuffers();
    return true;
  }
  return false;
}

// ---- the record index of the log ----

namespace {

// The mask must be a power of two minus one. As the multiplier is odd, record numbers that differ
// in their masked low bits land in different slots, so a run of neighbours no longer than the
// table does not collide.
std::size_t hashRecNo(std::int32_t recNo, std::size_t mask) {
  return (static_cast<std::uint32_t>(recNo) * 0x9E3779B1u) & mask;
}

}  // namespace

void TaaBufferLogArray::GrowIndex() {
  // Sizes go 1024, 2048, 4096 and so on, which keeps them powers of two as the mask needs.
  const std::size_t newSize = std::max<std::size_t>(1024, index_.size() * 2);
  std::vector<Slot> old;
  old.swap(index_);
  index_.assign(newSize, Slot{0, 0, 0});
  const std::size_t mask = newSize - 1;
  for (const Slot& s : old) {
    // Slots of earlier generations are left behind, so growing also cleans the table.
    if (s.Generation != generation_) continue;
    std::size_t h = hashRecNo(s.RecNo, mask);
    while (index_[h].Generation == generation_) h = (h + 1) & mask;
    index_[h] = s;
  }
}

void TaaBufferLogArray::IndexRecord(std::int32_t recNo, std::int32_t entry) {
  // Keeps the table at most half full, so a probe always meets a free slot and ends: the 513th
  // record in 1024 slots gives 1026 > 1024 and doubles it. An empty table grows here too, before
  // the mask is taken from its size.
  if (static_cast<std::size_t>(indexed_ + 1) * 2 > index_.size()) GrowIndex();
  const std::size_t mask = index_.size() - 1;
  std::size_t h = hashRecNo(recNo, mask);
  for (;;) {
    Slot& s = index_[h];
    if (s.Generation != generation_) {
      s = Slot{recNo, entry, generation_};
      ++indexed_;
      return;
    }
    if (s.RecNo == recNo) {
      // A later write of the same record replaces the entry number, so a lookup gives the newest
      // bytes.
      s.Entry = entry;
      return;
    }
    h = (h + 1) & mask;
  }
}

bool TaaBufferLogArray::IsRecordInBuffer(std::int32_t recNo, const std::uint8_t*& bytes) const {
  // Also covers a table that was never allocated, where the mask would be meaningless. On false,
  // bytes is left untouched.
  if (indexed_ == 0) return false;
  const std::size_t mask = index_.size() - 1;
  std::size_t h = hashRecNo(recNo, mask);
  for (;;) {
    const Slot& s = index_[h];
    if (s.Generation != generation_) return false;
    if (s.RecNo == recNo) {
      bytes = buffers_.Buffer(Entries[static_cast<std::size_t>(s.Entry)].BufferIndex);
      return true;
    }
    h = (h + 1) & mask;
  }
}

// ---- writing ----

namespace {

[[noreturn]] void blobWriteError(std::int64_t written, std::int64_t expected) {
  throw bidlark::Exception("TaaBufferLogArray.FlushBuffers - error writing data to blob file, xx = " +
                           std::to_string(written) + ", bc = " + std::to_string(expected));
}

// Seek takes a 32-bit position, so no write may end past this.
constexpr std::int64_t kMaxFilePosition = std::numeric_limits<std::int32_t>::max();

}  // namespace

// Clear comes last, so when a write throws the entries stay logged and the next flush starts again
// from the first one.
void TaaBufferLogArray::FlushBuffers() {
  if (Entries.empty()) {
    Clear();
    return;
  }
  if (BeforeRecordWrites) {
    std::int32_t first = -1;
    for (const TaaBufferLogRecord& e : Entries) {
      if (e.Operation == roMove && (first < 0 || e.RecNo < first)) first = e.RecNo;
    }
    if (first >= 0) BeforeRecordWrites(first);
  }
  std::int64_t datPosition = -1;  // where DatFile stands, when known
  const std::size_t n = Entries.size();
  for (std::size_t i = 0; i < n;) {
    const TaaBufferLogRecord& e = Entries[i];
    const std::uint8_t* bytes = buffers_.Buffer(e.BufferIndex);
    const std::int32_t size = buffers_.Size(e.BufferIndex);
    if (e.Operation == roMove) {
      if (DatFile == nullptr) throw bidlark::Exception("TAbstractFile.WriteBuffer - Stream write error");
      // Coalesce the following entries that continue this one both in the
      // file and in memory: the bytes written are the same, in fewer calls.
      const std::int64_t start = static_cast<std::int64_t>(size) * e.RecNo + DataOffset;
      std::int64_t length = size;
      std::size_t j = i + 1;
      while (j < n) {
        const TaaBufferLogRecord& next = Entries[j];
        if (next.Operation != roMove) break;
        const std::int32_t nextSize = buffers_.Size(next.BufferIndex);
        const std::int64_t nextStart = static_cast<std::int64_t>(nextSize) * next.RecNo + DataOffset;
        if (nextStart != start + length || buffers_.Buffer(next.BufferIndex) != bytes + length) break;
        // Keeps the merged length within the 32-bit count that WriteBuffer takes.
        if (length + nextSize > (1 << 30)) break;
        length += nextSize;
        ++j;
      }
      if (start < 0 || start + length > kMaxFilePosition) {
        throw bidlark::Exception("TAbstractFile.WriteBuffer - Stream write error");
      }
      // The position is asked for once and then tracked, so a run that begins where the last one
      // ended needs no seek.
      if (datPosition < 0) datPosition = DatFile->GetPosition();
      if (datPosition != start) DatFile->Seek(static_cast<std::int32_t>(start), 0);
      DatFile->WriteBuffer(bytes, static_cast<std::int32_t>(length));
      datPosition = start + length;
      i = j;
      continue;
    }
    // roBLOBWrite: the bytes fill the runs in order.
    std::int64_t offset = 0;
    if (e.BLOBParts != nullptr) {
      for (const TaaBLOBPart& part : *e.BLOBParts) {
        const std::int64_t expected = static_cast<std::int64_t>(part.BlockCount) * BLOBBlockSize;
        const std::int64_t position = static_cast<std::int64_t>(part.StartBlock) * BLOBBlockSize;
        // The run must lie inside the block together with the runs before it, and end within the
        // 32-bit file range. Runs already written stay written when a later one is refused here.
        if (BdfFile == nullptr || expected < 0 || position < 0 || offset + expected > size ||
            position + expected > kMaxFilePosition) {
          blobWriteError(0, expected);
        }
        if (expected == 0) continue;
        BdfFile->Seek(static_cast<std::int32_t>(position), 0);
        const std::int32_t written = BdfFile->Write(bytes + offset, static_cast<std::int32_t>(expected));
        if (written != expected) blobWriteError(written, expected);
        offset += expected;
      }
    }
    ++i;
  }
  Clear();
}

}  // namespace bidlark::engine

/*
 * Caches a table's records in pages, loads them on demand and hands record changes to the write
 * log. TaaRecordsArray maps page numbers to slots, chooses slots to reuse and tracks the end page,
 * where appends and deletes take place. A TRecordsPage splits its records into chunks, each
 * waiting, in place in the page's own memory, or held in a block of the shared TRecordBlockPool;
 * scattered reads go to the pool, walks to the page. A load reads the file, lays newer log copies
 * over it, then deciphers. TaaRecordScan runs through a range the same way without filling pages.
 */
#include "engine/records/RecordPages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>

#include "codec/Exception.h"
#include "engine/records/BufferLog.h"
#include "files/AbstractFile.h"

namespace bidlark::engine {

namespace {

// Pages at least this large are reserved as address space (backed lazily by
// the system); smaller ones are ordinary allocations.
constexpr std::size_t kMapThreshold = 1u << 20;

[[noreturn]] void fail(const char* message) {
  throw bidlark::Exception(message);
}

// Ticks wrap; a is before b when the signed difference is negative.
bool tickBefore(std::uint32_t a, std::uint32_t b) {
  // With a = 0xFFFFFFF0 and b = 0x10 the difference is -32, so a counts as earlier although its
  // value is larger. Holds while the two are less than 2^31 ticks apart.
  return static_cast<std::int32_t>(a - b) < 0;
}

}  // namespace

// ---- TPageMemory ----

TPageMemory::~TPageMemory() {
  Release();
}

// Leaves the object empty, so a second call does nothing. munmap needs the mapped length, which is
// why size_ is cleared only afterwards.
void TPageMemory::Release() {
  if (data_ != nullptr) {
    if (mapped_) {
      ::munmap(data_, size_);
    } else {
      delete[] data_;
    }
  }
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
}

// The old memory goes before the new is asked for, so the two never exist side by side, and a
// failure leaves the object empty. Bytes are zero in a mapping but uninitialised in an ordinary
// allocation. Size 0 succeeds with no memory.
bool TPageMemory::Reset(std::size_t size) {
  Release();
  if (size == 0) return true;
  if (size >= kMapThreshold) {
    void* p =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // mmap reports failure with MAP_FAILED, not with a null pointer.
    if (p == MAP_FAILED) return false;
    data_ = static_cast<std::uint8_t*>(p);
    mapped_ = true;
  } else {
    data_ = new (std::nothrow) std::uint8_t[size];
    if (data_ == nullptr) return false;
  }
  size_ = size;
  return true;
}

void TPageMemory::Populate(std::size_t offset, std::size_t size) const {
#ifdef MADV_POPULATE_WRITE
  // Only the system pages the bytes lie in, which the read touches anyway.
  constexpr std::size_t kPopulateAtLeast = 64u * 1024u;
  if (!mapped_ || size < kPopulateAtLeast || offset + size > size_) return;
  const auto systemPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // madvise wants a start on a system page, so the range is widened to whole ones. With 4096-byte
  // pages, offset 5000 and size 70000 become 4096 to 77824. The call's result is ignored because
  // pages it did not prepare are still backed when first touched.
  const std::size_t first = offset / systemPage * systemPage;
  const std::size_t end = std::min(size_, (offset + size + systemPage - 1) / systemPage * systemPage);
  (void)::madvise(data_ + first, end - first, MADV_POPULATE_WRITE);
#else
  (void)offset;
  (void)size;
#endif
}

// ---- TRecordBlockPool ----

void TRecordBlockPool::Configure(std::size_t blockBytes, std::size_t blocks) {
  // Forgets each block with its owner and pins, so pages must have given up their pooled chunks
  // before this. The new arena is allocated by the first Take.
  arena_.reset();
  blockBytes_ = blockBytes;
  slots_.assign(blocks, TSlot{});
  head_ = kNone;
  tail_ = kNone;
  for (std::size_t b = 0; b < blocks; ++b) PushBack(static_cast<std::int32_t>(b));
  // A power of two at least twice the number of blocks: 100 blocks get 256 cells. The map is thus
  // at most half full, and a probe for a missing chunk always ends at an empty cell.
  std::size_t mapSize = 1;
  while (mapSize < 2 * blocks) mapSize <<= 1;
  map_.assign(blocks == 0 ? 0 : mapSize, kNone);
  mapMask_ = mapSize - 1;
}

// The list runs from the most recently used block at head_ to the first candidate for reuse at
// tail_. A block without a neighbour on one side is that end of the list, so the end moves on
// instead.
void TRecordBlockPool::Unlink(std::int32_t block) {
  TSlot& s = slots_[static_cast<std::size_t>(block)];
  if (s.Prev != kNone) {
    slots_[static_cast<std::size_t>(s.Prev)].Next = s.Next;
  } else {
    head_ = s.Next;
  }
  if (s.Next != kNone) {
    slots_[static_cast<std::size_t>(s.Next)].Prev = s.Prev;
  } else {
    tail_ = s.Prev;
  }
  s.Prev = kNone;
  s.Next = kNone;
}

// prev and next must be neighbours in the list, or kNone at an end. In an empty list both are
// kNone and the block becomes head and tail at once.
void TRecordBlockPool::Link(std::int32_t block, std::int32_t prev, std::int32_t next) {
  TSlot& s = slots_[static_cast<std::size_t>(block)];
  s.Prev = prev;
  s.Next = next;
  (prev != kNone ? slots_[static_cast<std::size_t>(prev)].Next : head_) = block;
  (next != kNone ? slots_[static_cast<std::size_t>(next)].Prev : tail_) = block;
}

void TRecordBlockPool::PushFront(std::int32_t block) {
  Link(block, kNone, head_);
}

void TRecordBlockPool::PushBack(std::int32_t block) {
  Link(block, tail_, kNone);
}

// Moves a block just used to the front, as far as possible from the tail where Take starts to
// look.
void TRecordBlockPool::Touch(std::int32_t block) {
  if (block == head_) return;
  Unlink(block);
  PushFront(block);
}

std::size_t TRecordBlockPool::Home(const TRecordsPage* owner, std::size_t chunk) const {
  // The lowest four address bits are dropped because they hardly differ between heap objects. The
  // result comes from the upper half of the product, where the multiplication has mixed the bits
  // best.
  auto key = (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(owner)) >> 4) ^
             (static_cast<std::uint64_t>(chunk) * 0x9E3779B97F4A7C15u);
  key = (key ^ (key >> 29)) * 0xBF58476D1CE4E5B9u;
  return static_cast<std::size_t>(key >> 32) & mapMask_;
}

// Reads the key from the slot, so Owner and Chunk must be set before the call. It does not look
// for an existing entry of the same chunk.
void TRecordBlockPool::MapInsert(std::int32_t block) {
  const TSlot& s = slots_[static_cast<std::size_t>(block)];
  std::size_t at = Home(s.Owner, s.Chunk);
  while (map_[at] != kNone) at = (at + 1) & mapMask_;
  map_[at] = block;
}

std::int32_t TRecordBlockPool::Find(const TRecordsPage& owner, std::size_t chunk) const {
  if (map_.empty()) return kNone;
  for (std::size_t at = Home(&owner, chunk);; at = (at + 1) & mapMask_) {
    const std::int32_t b = map_[at];
    // An empty cell ends the search, which is right only because MapErase leaves no gap between an
    // entry and its home.
    if (b == kNone) return kNone;
    const TSlot& s = slots_[static_cast<std::size_t>(b)];
    if (s.Owner == &owner && s.Chunk == chunk) return b;
  }
}

// Must run while the slot still names its old Owner and Chunk, as they lead to the cell. The block
// has to be in the map, since the search for it has no other end.
void TRecordBlockPool::MapErase(std::int32_t block) {
  const TSlot& s = slots_[static_cast<std::size_t>(block)];
  std::size_t hole = Home(s.Owner, s.Chunk);
  while (map_[hole] != block) hole = (hole + 1) & mapMask_;
  map_[hole] = kNone;
  // Entries after the hole that could not sit at their home move into it.
  for (std::size_t at = (hole + 1) & mapMask_; map_[at] != kNone; at = (at + 1) & mapMask_) {
    const TSlot& o = slots_[static_cast<std::size_t>(map_[at])];
    const std::size_t home = Home(o.Owner, o.Chunk);
    // The entry stays when its home lies cyclically in (hole, at].
    const bool stays = hole < at ? (home > hole && home <= at) : (home > hole || home <= at);
    // Say A and B both have home 5 and sit in cells 5 and 6. Erasing A leaves a hole at 5, and
    // Find would stop there and miss B, so B moves to 5 and its old cell becomes the next hole.
    if (!stays) {
      map_[hole] = map_[at];
      map_[at] = kNone;
      hole = at;
    }
  }
}

// Gives the least recently used free or unpinned block to a chunk of owner. Returns kNone when the
// pool is empty, its memory cannot be had or the blocks looked at are all pinned; the chunk is
// then loaded into the page itself.
std::int32_t TRecordBlockPool::Take(TRecordsPage& owner, std::size_t chunk) {
  if (slots_.empty()) return kNone;
  if (!arena_) {
    // Taken once, reused from then on.
    arena_.reset(new (std::nothrow) std::uint8_t[slots_.size() * blockBytes_]);
    if (!arena_) return kNone;
  }
  std::int32_t b = tail_;
  for (std::int32_t looked = 0; b != kNone; b = slots_[static_cast<std::size_t>(b)].Prev) {
    const TSlot& s = slots_[static_cast<std::size_t>(b)];
    if (s.Owner == nullptr || s.Pins == 0) break;
    // Bounds the search, so that many pinned blocks at the tail cannot turn each load into a walk
    // over the whole pool.
    if (++looked >= kTakeScan) return kNone;
  }
  if (b == kNone) return kNone;
  TSlot& s = slots_[static_cast<std::size_t>(b)];
  if (s.Owner != nullptr) {
    if (s.Chunk != kRetired) {
      // The chunk it held waits to be read again.
      MapErase(b);
      // Nothing is written back: the chunk's next read fetches it again from file and log. Its map
      // entry goes first, while the slot still names it.
      s.Owner->loaded_[s.Chunk] = TRecordsPage::kWaiting;
      --s.Owner->pooledChunks_;
    }
    --s.Owner->poolBlocks_;
  }
  s.Owner = &owner;
  s.Chunk = chunk;
  // kRetired in Moved means that no chunk has left this block for its page.
  s.Moved = kRetired;
  ++owner.poolBlocks_;
  MapInsert(b);
  Touch(b);
  return b;
}

// Called once the block's chunk has been copied into the page. An unpinned block loses its owner
// at once; a pinned one keeps it, with the chunk number in Moved, so that Unpin can find the block
// and let it go.
void TRecordBlockPool::Retire(std::int32_t block) {
  TSlot& s = slots_[static_cast<std::size_t>(block)];
  MapErase(block);
  s.Moved = s.Chunk;
  s.Chunk = kRetired;
  if (s.Pins == 0) {
    --s.Owner->poolBlocks_;
    s.Owner = nullptr;
  }
  // It keeps its place in the list: a pointer into it handed out before
  // stays good as long as if the chunk were still pooled.
}

void TRecordBlockPool::Pin(const TRecordsPage& owner, std::size_t chunk) {
  const std::int32_t b = Find(owner, chunk);
  // A chunk that is not pooled needs no pin here, since bytes in the page's own memory do not move
  // while the page is locked.
  if (b != kNone) ++slots_[static_cast<std::size_t>(b)].Pins;
}

void TRecordBlockPool::Unpin(TRecordsPage& owner, std::size_t chunk) {
  std::int32_t b = Find(owner, chunk);
  if (b == kNone) {
    // Moved to its place while pinned: the retired buffer that held it.
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      const TSlot& s = slots_[i];
      if (s.Owner == &owner && s.Chunk == kRetired && s.Moved == chunk && s.Pins > 0) {
        b = static_cast<std::int32_t>(i);
        break;
      }
    }
    if (b == kNone) return;
  }
  TSlot& s = slots_[static_cast<std::size_t>(b)];
  if (s.Pins == 0) return;
  // The last pin on a retired block ends the page's claim to it; a block that still holds a pooled
  // chunk stays with its owner.
  if (--s.Pins == 0 && s.Chunk == kRetired) {
    --s.Owner->poolBlocks_;
    s.Owner = nullptr;
  }
}

// Needs a block that has an owner. Pins are dropped whatever their number, and the block goes to
// the tail, where the next Take finds it first.
void TRecordBlockPool::Release(std::int32_t block) {
  TSlot& s = slots_[static_cast<std::size_t>(block)];
  if (s.Chunk != kRetired) MapErase(block);
  --s.Owner->poolBlocks_;
  s.Owner = nullptr;
  s.Chunk = kRetired;
  s.Pins = 0;
  Unlink(block);
  PushBack(block);
}

void TRecordBlockPool::ReleaseAll(TRecordsPage& owner) {
  // poolBlocks_ counts retired but pinned blocks as well, and each Release lowers it, so the scan
  // can stop as soon as it reaches 0.
  for (std::size_t b = 0; b < slots_.size() && owner.poolBlocks_ > 0; ++b) {
    if (slots_[b].Owner == &owner) Release(static_cast<std::int32_t>(b));
  }
}

// ---- TRecordsPage ----

std::uint32_t TRecordsPage::ChunkShift(std::int32_t recordSize) {
  // The largest power of two of records that fits in a block.
  const std::size_t perChunk = kBlockBytes / static_cast<std::size_t>(std::max(recordSize, 1));
  // If 100 records fit in a block, the shift ends at 6, for chunks of 64 records, as 128 would be
  // too many. A record larger than a block gives shift 0, one record per chunk.
  std::uint32_t shift = 0;
  while (shift < 24 && (std::size_t{2} << shift) <= perChunk) ++shift;
  return shift;
}

TRecordsPage::TRecordsPage(std::int32_t maxRecordCount, TaaRecordsArray& records)
    : RecordSize(records.layout_.RecordSize), records_(records), chunkShift_(ChunkShift(RecordSize)) {
  SetMaxRecordCount(maxRecordCount);
}

TRecordsPage::~TRecordsPage() {
  ReleasePooled();
}

// Leaves loaded_ as it is, so a page that lives on must reset its chunk states next, as the
// callers here do.
void TRecordsPage::ReleasePooled() {
  if (poolBlocks_ > 0) records_.pool_.ReleaseAll(*this);
  pooledChunks_ = 0;
}

// For use just before the pool is configured anew: unlike ReleasePooled it does not touch the
// pool's slots. waitingChunks_ needs no change, because pooled chunks are counted in it all along.
void TRecordsPage::ForgetPooled() {
  if (poolBlocks_ == 0) return;
  for (auto& state : loaded_) {
    if (state == kPooled) state = kWaiting;
  }
  pooledChunks_ = 0;
  poolBlocks_ = 0;
}

// Tells whether c holds the page's last record. Appends need that chunk in place, so LoadChunk
// does not put it in the pool.
bool TRecordsPage::EndChunk(std::size_t c) const {
  return PageRecordCount > 0 && c == static_cast<std::size_t>(PageRecordCount - 1) >> chunkShift_;
}

bool TRecordsPage::GroupLoads() const {
  // True once the page has seen more scattered loads than a fixed floor and than a set share of
  // its chunks. From then on chunks are loaded into the page by groups instead of one by one into
  // the pool.
  return static_cast<std::size_t>(scatteredLoads_) >
         std::max<std::size_t>(kScatteredLoads, loaded_.size() / kScatteredShare);
}

bool TRecordsPage::UsesPool() const {
  // A page of a single chunk gains nothing from the pool: with shift 6 it must have room for more
  // than 64 records.
  return MaxRecordCount > (std::int32_t{1} << chunkShift_) && records_.pool_.Capacity() > 0;
}

std::int32_t TRecordsPage::ChunkRecords(std::size_t c) const {
  const std::int64_t begin = static_cast<std::int64_t>(c) << chunkShift_;
  // The last chunk may be short: with shift 6 and 150 records, chunk 2 runs from 128 to 150 and
  // has 22. A chunk past the end has 0.
  const std::int64_t end = std::min<std::int64_t>(begin + (std::int64_t{1} << chunkShift_), PageRecordCount);
  return static_cast<std::int32_t>(std::max<std::int64_t>(end - begin, 0));
}

void TRecordsPage::SetMaxRecordCount(std::int32_t n) {
  const auto records = static_cast<std::size_t>(std::max(n, 0));
  // Nothing of the old records survives, whatever happens below.
  MaxRecordCount = 0;
  PageRecordCount = 0;
  ReleasePooled();
  loaded_.clear();
  waitingChunks_ = 0;
  lastLoad_ = {};
  if (!data_.Reset(records * static_cast<std::size_t>(RecordSize)))
    fail("TRecordsPage.SetMaxRecordCount - Unable to realloc memory.");
  // Set only when the memory is there, so a page whose allocation failed has room for no records.
  MaxRecordCount = static_cast<std::int32_t>(records);
}

// AccessCount later tells whether replacing the page counts as an eviction, and LastAccessTime
// ranks it among the candidates for replacement.
void TRecordsPage::SetAccessVariables() {
  ++AccessCount;
  LastAccessTime = records_.source_.Now();
}

std::uint8_t* TRecordsPage::GetRecordPtr(std::int32_t n) {
  if (!RecordExists(n)) fail("TRecordsPage.GetRecordPtr - Cannot find record");
  SetAccessVariables();
  return RecordAt(n - FirstRecNo);
}

std::uint8_t* TRecordsPage::AppendRecord(const void* bytes) {
  if (PageRecordCount >= MaxRecordCount) fail("TRecordsPage.AppendRecord - Page overflow.");
  // The records before the new one in its chunk come in first, so that the
  // chunk never counts as loaded with some of its records missing. A chunk
  // the page had no records in holds only what is appended.
  const auto chunk = static_cast<std::size_t>(PageRecordCount) >> chunkShift_;
  // A chunk just begun starts out in place, and waitingChunks_ stays the same, since it counts the
  // chunks that are not.
  if (chunk >= loaded_.size()) {
    loaded_.resize(chunk + 1, kInPlace);
  } else if (loaded_[chunk] != kInPlace) {
    // The chunk may have lost its records to deletes and still be listed in loaded_. ChunkRecords
    // is then 0, so nothing is read for it and just its state changes.
    PlaceChunk(chunk);
  }
  std::uint8_t* slot =
      Data() + static_cast<std::size_t>(PageRecordCount) * static_cast<std::size_t>(RecordSize);
  if (bytes != nullptr) {
    std::memcpy(slot, bytes, static_cast<std::size_t>(RecordSize));
  } else {
    std::memset(slot, 0, static_cast<std::size_t>(RecordSize));
  }
  // Raised after PlaceChunk, which would otherwise try to load the new record from the file as
  // well.
  ++PageRecordCount;
  SetAccessVariables();
  return slot;
}

void TRecordsPage::CopyRecords(std::int32_t startRecNo, std::uint8_t* dest, std::int32_t count) {
  if (!RecordExists(startRecNo)) fail("TRecordsPage.CopyRecords - StartRecNo is not in this page.");
  if (count < 0 || static_cast<std::int64_t>(startRecNo) + count >
                       static_cast<std::int64_t>(FirstRecNo) + PageRecordCount) {
    fail("TRecordsPage.CopyRecords - Copy more records than available.");
  }
  // A chunk at a time, in order, so a long copy reads as a walk does; each
  // chunk is copied before the next is loaded, which may take its block.
  const auto recordSize = static_cast<std::size_t>(RecordSize);
  std::int32_t index = startRecNo - FirstRecNo;
  while (count > 0) {
    // RecordAt brings the chunk in, after which LoadedBytes measures how far the bytes run on from
    // src: to the chunk's end when pooled, over following chunks too when they are in place.
    const std::uint8_t* src = RecordAt(index);
    std::int32_t run = 0;
    (void)LoadedBytes(index, count, run);
    std::memmove(dest, src, static_cast<std::size_t>(run) * recordSize);
    dest += static_cast<std::size_t>(run) * recordSize;
    index += run;
    count -= run;
  }
}

// The chunk's state stays in loaded_ even when its last record goes; AppendRecord allows for that.
void TRecordsPage::DeleteLastRecord() {
  if (PageRecordCount <= 0) fail("TRecordsPage.DeleteLastRecord - Page is already empty.");
  --PageRecordCount;
  SetAccessVariables();
}

// Gives the page a new number and no records. Its memory and LockCount are kept, and AccessCount 0
// marks it as not used under this number yet.
void TRecordsPage::Init(std::int32_t pageNo) {
  PageNo = pageNo;
  const std::int64_t first = static_cast<std::int64_t>(pageNo) * MaxRecordCount;
  FirstRecNo =
      static_cast<std::int32_t>(std::min<std::int64_t>(first, std::numeric_limits<std::int32_t>::max()));
  PageRecordCount = 0;
  ReleasePooled();
  loaded_.clear();
  waitingChunks_ = 0;
  scatteredLoads_ = 0;
  readAhead_ = 0;
  lastLoad_ = {};
  AccessCount = 0;
  LastAccessTime = records_.source_.Now();
}

// Sets the range of records alone; their bytes are fetched when a record is first touched.
void TRecordsPage::Read(std::int32_t pageNo) {
  AccessCount = 0;
  const std::int64_t m = MaxRecordCount;
  const std::int64_t first = static_cast<std::int64_t>(pageNo) * m;
  const std::int64_t recordCount = records_.source_.RecordCount();
  // With 100 records per page and 250 in the table, page 2 gets 50. Page 3 would get -50, which
  // becomes 0.
  std::int64_t k = (pageNo + 1) * m < recordCount ? m : recordCount - first;
  if (k < 0) k = 0;
  ReadRecords(
      static_cast<std::int32_t>(std::min<std::int64_t>(first, std::numeric_limits<std::int32_t>::max())),
      static_cast<std::int32_t>(k));
}

void TRecordsPage::ReadRecords(std::int32_t first, std::int32_t count) {
  if (count > MaxRecordCount) fail("TRecordsPage.ReadRecords - Cannot read so many records.");
  FirstRecNo = first;
  PageRecordCount = std::max(count, 0);
  // Every chunk holding one of the records waits to be loaded.
  scatteredLoads_ = 0;
  readAhead_ = 0;
  ReleasePooled();
  // Rounds up so that a short last chunk counts: 150 records with shift 6 give (150 + 63) >> 6 = 3
  // chunks.
  loaded_.assign(
      (static_cast<std::size_t>(PageRecordCount) + (std::size_t{1} << chunkShift_) - 1) >> chunkShift_, 0);
  waitingChunks_ = loaded_.size();
  lastLoad_ = {};
}

// Finds bytes already in memory and loads nothing. run is the number of records that follow one
// another from index, 0 when that record is not loaded, and the access time and pool order stay
// untouched.
const std::uint8_t* TRecordsPage::LoadedBytes(std::int32_t index, std::int32_t count,
                                              std::int32_t& run) const {
  run = 0;
  count = std::min(count, PageRecordCount - index);
  if (index < 0 || count <= 0) return nullptr;
  const auto recordSize = static_cast<std::size_t>(RecordSize);
  // With no chunk outside the page's memory, the records lie in one piece and chunk borders do not
  // matter.
  if (waitingChunks_ == 0) {
    run = count;
    return Data() + static_cast<std::size_t>(index) * recordSize;
  }
  const std::int32_t perChunk = std::int32_t{1} << chunkShift_;
  const auto chunk = static_cast<std::size_t>(index) >> chunkShift_;
  if (loaded_[chunk] == kPooled) {
    const std::int32_t block = records_.pool_.Find(*this, chunk);
    // A pooled run ends with its chunk, as the next chunk lies elsewhere: with 64 records per
    // chunk, index 70 gives at most 58.
    run = std::min(count, (index / perChunk + 1) * perChunk - index);
    return records_.pool_.Block(block) + static_cast<std::size_t>(index % perChunk) * recordSize;
  }
  std::int32_t at = index;
  while (at < index + count && loaded_[static_cast<std::size_t>(at) >> chunkShift_] == kInPlace) {
    at = (at / perChunk + 1) * perChunk;
  }
  // at moves in whole chunks and may pass the end of the request, so it is cut back here.
  run = std::min(at, index + count) - index;
  return run > 0 ? Data() + static_cast<std::size_t>(index) * recordSize : nullptr;
}

std::int32_t TRecordsPage::FirstLoaded(std::int32_t index, std::int32_t count) const {
  // Taken before count is cut to the page's records, so "nothing loaded" always answers with the
  // end the caller asked for.
  const std::int32_t end = index + count;
  count = std::min(count, PageRecordCount - index);
  // waitingChunks_ counts pooled chunks too, so it equals the number of chunks even when some are
  // in the pool; pooledChunks_ must be 0 as well before the search can be skipped.
  if (index < 0 || count <= 0 || (waitingChunks_ == loaded_.size() && pooledChunks_ == 0)) return end;
  if (waitingChunks_ == 0) return index;
  const std::int32_t perChunk = std::int32_t{1} << chunkShift_;
  for (std::int32_t at = index; at < index + count; at = (at / perChunk + 1) * perChunk) {
    if (loaded_[static_cast<std::size_t>(at) >> chunkShift_] != kWaiting) return at;
  }
  return end;
}

// Serves a record whose chunk may not be in the page's memory yet. A pointer into a pool block
// holds until Take gives that block to another chunk, which a pin prevents.
std::uint8_t* TRecordsPage::RecordAway(std::int32_t index) {
  const auto chunk = static_cast<std::size_t>(index) >> chunkShift_;
  if (loaded_[chunk] == kWaiting) LoadChunk(chunk);
  const auto recordSize = static_cast<std::size_t>(RecordSize);
  if (loaded_[chunk] == kPooled &&
      (GroupLoads() || lastLoad_.Last + 1 == chunk || lastLoad_.First == chunk + 1)) {
    // A walk reaches it, or the page is read all over: it joins the page.
    MoveToPlace(chunk);
    // Extends the last load by this chunk so that the walk goes on from here: {5, 5} and chunk 6
    // become {5, 6}.
    lastLoad_ = {std::min(chunk, lastLoad_.First), lastLoad_.Last + 1 == chunk ? chunk : lastLoad_.Last};
  }
  if (loaded_[chunk] == kPooled) {
    TRecordBlockPool& pool = records_.pool_;
    const std::int32_t block = pool.Find(*this, chunk);
    // Marks the block as just used, so that Take turns to others first.
    pool.Touch(block);
    const std::size_t within = static_cast<std::size_t>(index) & ((std::size_t{1} << chunkShift_) - 1);
    return pool.Block(block) + within * recordSize;
  }
  return Data() + static_cast<std::size_t>(index) * recordSize;
}

void TRecordsPage::PlaceChunk(std::size_t c) {
  if (loaded_[c] == kPooled) {
    MoveToPlace(c);
  } else if (loaded_[c] == kWaiting) {
    // The flag keeps the chunk out of the pool, as the caller is about to write next to its
    // records.
    LoadChunk(c, true);
  }
}

void TRecordsPage::MoveToPlace(std::size_t c) {
  TRecordBlockPool& pool = records_.pool_;
  const std::int32_t block = pool.Find(*this, c);
  const std::int32_t n = ChunkRecords(c);
  const auto recordSize = static_cast<std::size_t>(RecordSize);
  // n is 0 when deletes have emptied the chunk; then just the bookkeeping changes.
  if (n > 0) {
    std::memcpy(Data() + (c << chunkShift_) * recordSize, pool.Block(block),
                static_cast<std::size_t>(n) * recordSize);
  }
  pool.Retire(block);
  loaded_[c] = kInPlace;
  // Both counts drop, because a pooled chunk is counted as pooled and as not in place.
  --pooledChunks_;
  --waitingChunks_;
}

bool TRecordsPage::LoadPooled(std::size_t c) {
  TRecordBlockPool& pool = records_.pool_;
  const std::int32_t block = pool.Take(*this, c);
  if (block == TRecordBlockPool::kNone) return false;
  try {
    FillRecords(static_cast<std::int32_t>(c << chunkShift_), ChunkRecords(c), pool.Block(block));
  } catch (...) {
    // The chunk is still marked waiting, so giving back the block is all the undoing needed, and a
    // later read tries again.
    pool.Release(block);
    throw;
  }
  loaded_[c] = kPooled;
  ++pooledChunks_;
  return true;
}

// Chooses which chunks to load along with c. Next to the last load it takes a growing stretch in
// that direction, on a page read all over it takes c's group, and otherwise c alone, in the pool
// where that is allowed.
void TRecordsPage::LoadChunk(std::size_t c, bool inPlace) {
  std::size_t first = c;
  std::size_t last = c;
  const std::size_t chunks = loaded_.size();
  // After a load of chunk 5 alone, a request for 6 is a step forwards and one for 4 a step
  // backwards. Forwards with a read-ahead of 4 the load covers 6 to 9, and chunk 5 joins if it is
  // pooled.
  const bool forwards = lastLoad_.Last + 1 == c;
  const bool backwards = !forwards && lastLoad_.First == c + 1;
  if (forwards || backwards) {
    // A sequential walk: read ahead in its direction, more on every step.
    readAhead_ = readAhead_ == 0 ? kMinReadAhead : std::min(readAhead_ * 2, kMaxReadAhead);
    // The block the walk started from, loaded as a scattered one, joins it.
    if (forwards) {
      if (first > 0 && loaded_[first - 1] == kPooled && Takes(first - 1)) --first;
      while (last + 1 < chunks && last + 1 < c + readAhead_ && Takes(last + 1)) ++last;
    } else {
      if (last + 1 < chunks && loaded_[last + 1] == kPooled && Takes(last + 1)) ++last;
      while (first > 0 && first + readAhead_ > c && Takes(first - 1)) --first;
    }
  } else {
    readAhead_ = 0;
    ++scatteredLoads_;
    if (GroupLoads()) {
      // Read all over a good part of the page (a walk of a whole index): the
      // waiting chunks of c's group around it.
      const std::size_t groupFirst = c - c % kWalkGroupBlocks;
      const std::size_t groupLast = std::min(groupFirst + kWalkGroupBlocks, chunks) - 1;
      while (first > groupFirst && Takes(first - 1)) --first;
      while (last < groupLast && Takes(last + 1)) ++last;
    } else if (!inPlace && !EndChunk(c) && UsesPool() && LoadPooled(c)) {
      // Remembered although the chunk went to the pool, so that a request for its neighbour is
      // seen as the start of a walk.
      lastLoad_ = {c, c};
      return;
    }
  }
  if (first != last) {
    try {
      LoadChunks(first, last);
      lastLoad_ = {first, last};
      return;
    } catch (const bidlark::Exception&) {
      // A record that cannot be read fails only the reads of its own chunk.
    }
  }
  // The failed attempt may have brought c in before it met the bad record. Then c is not read
  // again; otherwise it is tried alone, and an error now reaches the caller.
  if (loaded_[c] != kInPlace) LoadChunks(c, c);
  lastLoad_ = {c, c};
}

void TRecordsPage::LoadChunks(std::size_t first, std::size_t last) {
  // Pooled chunks move to their place (their bytes are the records' newest
  // and were read once already); each run of waiting ones between them
  // comes in one read.
  const auto recordSize = static_cast<std::size_t>(RecordSize);
  std::size_t c = first;
  while (c <= last) {
    if (loaded_[c] == kPooled) {
      MoveToPlace(c++);
      continue;
    }
    std::size_t runLast = c;
    while (runLast < last && loaded_[runLast + 1] == kWaiting) ++runLast;
    const std::int64_t begin = static_cast<std::int64_t>(c) << chunkShift_;
    const std::int64_t end =
        std::min<std::int64_t>(static_cast<std::int64_t>(runLast + 1) << chunkShift_, PageRecordCount);
    // A chunk emptied by deletes has nothing to read and is merely marked in place.
    if (end > begin) {
      const auto at = static_cast<std::size_t>(begin) * recordSize;
      data_.Populate(at, static_cast<std::size_t>(end - begin) * recordSize);
      FillRecords(static_cast<std::int32_t>(begin), static_cast<std::int32_t>(end - begin), Data() + at);
    }
    // States change after the fill, so a run whose read throws stays waiting while earlier runs of
    // the same call keep their result.
    for (; c <= runLast; ++c) {
      if (loaded_[c] == kWaiting) {
        --waitingChunks_;
        loaded_[c] = kInPlace;
      }
    }
  }
}

// Brings count records, starting at index within the page, into data in their plain form. The
// order matters: the log's copies must cover the file's before deciphering, since in an encrypted
// table both are enciphered.
void TRecordsPage::FillRecords(std::int32_t index, std::int32_t count, std::uint8_t* data) {
  TaaRecordSource& source = records_.source_;
  const TaaRecordLayout& layout = records_.layout_;
  const std::size_t recordSize = static_cast<std::size_t>(RecordSize);
  const std::int32_t first = FirstRecNo + index;

  // The file part: one positioned read of the whole run. Records beyond
  // what the file holds must come from the log.
  const std::int64_t recordsRead = records_.ReadFromFile(first, count, data);

  // The log part: the newest pending copy of a record wins over the file.
  const TaaBufferLogArray* log = source.Log();
  const bool logged = log != nullptr && log->EntryCount() > 0;
  if (logged) {
    // Picks the cheaper way: 200 entries against 1000 records means one walk over the log, 5000
    // entries against 64 records means 64 lookups.
    if (log->EntryCount() <= count) {
      // Walk the log once, oldest first, so later entries overwrite.
      const std::int64_t end = static_cast<std::int64_t>(first) + count;
      for (const TaaBufferLogRecord& e : log->Entries) {
        if (e.Operation != roMove || e.RecNo < first || e.RecNo >= end) continue;
        // An entry of any other length is no whole record, and copying recordSize bytes from it
        // could run past its end.
        if (log->Buffers().Size(e.BufferIndex) != RecordSize) continue;
        std::memcpy(data + static_cast<std::size_t>(e.RecNo - first) * recordSize,
                    log->Buffers().Buffer(e.BufferIndex), recordSize);
      }
    } else {
      for (std::int32_t i = 0; i < count; ++i) {
        const std::uint8_t* bytes = nullptr;
        if (log->IsRecordInBuffer(first + i, bytes))
          std::memcpy(data + static_cast<std::size_t>(i) * recordSize, bytes, recordSize);
      }
    }
  }
  // Records past the end of the file exist only as pending writes.
  for (std::int64_t i = recordsRead; i < count; ++i) {
    const std::uint8_t* bytes = nullptr;
    if (!logged || !log->IsRecordInBuffer(static_cast<std::int32_t>(first + i), bytes)) {
      fail("TAbstractFile.ReadBuffer - Stream read error");
    }
  }

  const bool encrypted = source.Encrypted();
  const TaaRecordCipher cipher = source.Cipher();
  for (std::int32_t i = 0; i < count; ++i) {
    std::uint8_t* record = data + static_cast<std::size_t>(i) * recordSize;
    if (encrypted) cipher.Decipher(record);
    // The end bytes are set after deciphering, which has to see the record exactly as it was
    // stored.
    for (const std::int32_t offset : layout.StringEndOffsets) record[offset] = 0;
  }
}

// ---- TaaRecordsArray ----

std::int64_t TaaRecordsArray::ReadFromFile(std::int32_t first, std::int32_t count, std::uint8_t* dest) {
  files::TAbstractFile* file = source_.BeginRead();
  // Calls EndRead on each way out, also when ReadAt throws.
  struct EndRead {
    TaaRecordSource& source;
    ~EndRead() { source.EndRead(); }
  } endRead{source_};
  const std::int64_t position =
      static_cast<std::int64_t>(layout_.DataOffset) + static_cast<std::int64_t>(first) * layout_.RecordSize;
  // Reports no records instead of failing, so the caller can still find them among the pending
  // writes.
  if (file == nullptr || position > std::numeric_limits<std::int32_t>::max()) return 0;
  const std::int64_t total = static_cast<std::int64_t>(count) * layout_.RecordSize;
  constexpr std::int64_t kPiece = 1 << 30;
  std::int64_t done = 0;
  while (done < total) {
    // ReadAt takes a 32-bit length, so longer runs are read in pieces of at most 1 GiB.
    const auto want = static_cast<std::int32_t>(std::min(kPiece, total - done));
    const std::int32_t got = file->ReadAt(position + done, dest + done, want);
    ++stats_.Reads;
    stats_.Bytes += want;
    if (got <= 0) break;
    done += got;
    if (got < want) break;
  }
  // Counts whole records: 250 bytes read at 100 per record give 2, and the third has to come from
  // the log.
  return done / layout_.RecordSize;
}

namespace {
// 0 lets SetPoolBlocks work out the number itself. An array reads this once when it is built, so a
// later change does not reach it.
std::atomic<std::size_t> defaultPoolBlocks{0};
}  // namespace

TaaRecordsArray::TaaRecordsArray(TaaRecordSource& source, TaaRecordLayout layout)
    : source_(source), layout_(std::move(layout)) {
  SetPoolBlocks(defaultPoolBlocks.load());
  ResetPages();
}

TaaRecordsArray::~TaaRecordsArray() {
  // The pages give their blocks back to the pool while it is there.
  Pages.clear();
}

void TaaRecordsArray::SetDefaultPoolBlocks(std::size_t blocks) {
  defaultPoolBlocks.store(blocks);
}

void TaaRecordsArray::SetPoolBlocks(std::size_t blocks) {
  // A block holds exactly one full chunk: 64 records of 1000 bytes make 64000.
  const std::size_t blockBytes = (std::size_t{1} << TRecordsPage::ChunkShift(layout_.RecordSize)) *
                                 static_cast<std::size_t>(std::max(layout_.RecordSize, 1));
  if (blocks == 0) blocks = std::max(kMinPoolBlocks, kPoolBytes / blockBytes);
  // Every pooled chunk waits again; the pool forgets its blocks.
  for (const auto& page : Pages) {
    if (page != nullptr) page->ForgetPooled();
  }
  // Comes after the pages have forgotten their chunks, since it wipes the slots they refer to.
  // Pointers into old blocks end here.
  pool_.Configure(blockBytes, blocks);
}

bool TaaRecordsArray::AnyPageLocked() const {
  return std::any_of(Pages.begin(), Pages.end(),
                     [](const auto& p) { return p != nullptr && p->LockCount > 0; });
}

// Gives up whole-table mode once a page in use had to make way, which shows that the table no
// longer fits. Waits while any page is locked, because the reset destroys them all.
void TaaRecordsArray::CheckResetPages() {
  if (PagesEvicted && WholeTableMode && !AnyPageLocked()) {
    WholeTableMode = false;
    ResetPages();
  }
}

// Writes the access time still owed to the last used page. Must run before pages are compared by
// age, or the page read most recently could look old.
void TaaRecordsArray::SettleAccess() {
  if (lastSlotTouched_ && lastSlot_ >= 0) {
    TRecordsPage* page = Pages[static_cast<std::size_t>(lastSlot_)].get();
    if (page != nullptr) page->LastAccessTime = source_.Now();
  }
  lastSlotTouched_ = false;
}

void TaaRecordsArray::ResetPages() {
  const std::uint64_t budget = source_.AvailableMemory() / 3u;
  const std::uint64_t recordSize = static_cast<std::uint64_t>(std::max(layout_.RecordSize, 1));
  const std::uint64_t fit =
      std::min<std::uint64_t>(budget / recordSize, std::numeric_limits<std::int32_t>::max() - 1);
  const auto recordCount = static_cast<std::uint64_t>(std::max(source_.RecordCount(), 0));
  // Can switch the mode off but not on.
  if (!(recordCount <= fit && !layout_.KeptInMemory)) WholeTableMode = false;

  PageMap.Clear();
  Pages.clear();  // their blocks go back to the pool
  if (WholeTableMode) {
    PageCount = kWholeTablePageCount;
    // Rounding up makes the pages together hold more than fit records, so a table that passed the
    // test above has room for all its records.
    RecordsPerPage = static_cast<std::int32_t>(fit / kWholeTablePageCount + 1);
  } else {
    PageCount = kSinglePageCount;
    RecordsPerPage = 1;
  }
  Pages.resize(static_cast<std::size_t>(PageCount));
  EndSlot = -1;
  PagesEvicted = false;
  lastSlot_ = -1;
  lastSlotTouched_ = false;
}

std::int32_t TaaRecordsArray::GetPageIndex(std::int32_t pageNo) const {
  // With one page cached, a comparison saves the search. -1 means the page is not cached.
  if (PageMap.Count() == 1) return PageMap.Key(0) == pageNo ? PageMap.Value(0) : -1;
  return PageMap.Find(pageNo);
}

// Finds a slot for pageNo and leaves it mapped but empty; the caller fills it with Read or appends
// to it. Slots without a page or without a page number come first, then an unlocked page is
// replaced.
std::int32_t TaaRecordsArray::GetPageToUse(std::int32_t pageNo) {
  SettleAccess();
  const std::uint32_t now = source_.Now();
  std::int32_t chosen = -1;
  std::int32_t candidate = -1;
  for (std::int32_t slot = 0; slot < PageCount; ++slot) {
    // The end page is passed over, so appends and deletes can rely on it staying cached.
    if (slot == EndSlot) continue;
    auto& page = Pages[static_cast<std::size_t>(slot)];
    if (page == nullptr) {
      page = std::make_unique<TRecordsPage>(RecordsPerPage, *this);
      chosen = slot;
      break;
    }
    if (page->LockCount > 0) continue;
    if (page->PageNo == -1) {
      chosen = slot;
      break;
    }
    if (candidate == -1) {
      candidate = slot;
    } else {
      const TRecordsPage& best = *Pages[static_cast<std::size_t>(candidate)];
      // The first unlocked page is the fallback even if it was used just now; another takes its
      // place when it has been idle longer than kIdleMs and was last used earlier.
      if (now - page->LastAccessTime > kIdleMs && tickBefore(page->LastAccessTime, best.LastAccessTime)) {
        candidate = slot;
      }
    }
  }
  if (chosen == -1) chosen = candidate;
  if (chosen == -1) fail("TaaRecordsArray.GetPageToUse - There are no free pages.");

  TRecordsPage& page = *Pages[static_cast<std::size_t>(chosen)];
  // A page that still holds another page number leaves the map whether or
  // not it was read since it was loaded; only a used page counts as evicted.
  if (page.PageNo != -1) {
    if (PageMap.FindPosition(page.PageNo) >= 0) PageMap.Delete(page.PageNo);
    if (page.AccessCount > 0) PagesEvicted = true;
  }
  PageMap.Insert(pageNo, chosen);
  page.Init(pageNo);
  // The shortcut to the last slot would otherwise go on serving the page that was there before.
  if (lastSlot_ == chosen) {
    lastSlot_ = -1;
    lastSlotTouched_ = false;
  }
  return chosen;
}

void TaaRecordsArray::LoadEndPage(std::int32_t recordCount) {
  // The pages cannot cover the table any more. This must come before the page number is worked
  // out, because a reset changes RecordsPerPage.
  if (static_cast<std::int64_t>(PageCount) * RecordsPerPage < recordCount) {
    PagesEvicted = true;
    CheckResetPages();
  }
  // The page of the last record: 250 records at 100 per page give 249 / 100 = 2. An empty table
  // uses page 0, which is left without records.
  const std::int32_t endPage = recordCount > 0 ? (recordCount - 1) / RecordsPerPage : 0;
  std::int32_t slot = GetPageIndex(endPage);
  if (slot == -1) {
    slot = GetPageToUse(endPage);
    EndSlot = slot;
    if (recordCount > 0) Pages[static_cast<std::size_t>(slot)]->Read(endPage);
  }
  EndSlot = slot;
}

void TaaRecordsArray::CheckEndPageLoaded() {
  if (EndSlot != -1) return;
  LoadEndPage(source_.RecordCount());
}

std::uint8_t* TaaRecordsArray::GetRecordDataPtrSlow(std::int32_t n) {
  SettleAccess();
  // May reset the pages and change RecordsPerPage, so it has to precede the step from record
  // number to page number.
  CheckEndPageLoaded();
  if (n < 0) fail("TRecordsPage.GetRecordPtr - Cannot find record");
  const std::int32_t slot = LoadPage(GetPageNoByRecNo(n));
  // ReadRun finds the page of the record it just asked for through this.
  lastSlot_ = slot;
  return Pages[static_cast<std::size_t>(slot)]->GetRecordPtr(n);
}

std::int32_t TaaRecordsArray::LoadPage(std::int32_t pageNo) {
  std::int32_t slot = GetPageIndex(pageNo);
  if (slot == -1) {
    slot = GetPageToUse(pageNo);
    Pages[static_cast<std::size_t>(slot)]->Read(pageNo);
  }
  return slot;
}

// Must be called before the source's record count is raised: that count is still the new record's
// number, and it also decides which page is loaded as the end page.
std::uint8_t* TaaRecordsArray::Append(const void* bytes) {
  SettleAccess();
  CheckResetPages();
  CheckEndPageLoaded();
  TRecordsPage* end = Pages[static_cast<std::size_t>(EndSlot)].get();
  if (end->PageRecordCount >= end->MaxRecordCount) {
    // With 100 records per page and 200 in the table, page 1 is full and record 200 opens page 2.
    const std::int32_t nextPage = GetPageNoByRecNo(source_.RecordCount());
    std::int32_t slot = GetPageIndex(nextPage);
    if (slot == -1 || slot == EndSlot) {
      slot = GetPageToUse(nextPage);
    } else {
      // A page with this number is cached already; it is emptied, since the new record will be its
      // first.
      Pages[static_cast<std::size_t>(slot)]->Init(nextPage);
    }
    EndSlot = slot;
    end = Pages[static_cast<std::size_t>(slot)].get();
  }
  return end->AppendRecord(bytes);
}

void TaaRecordsArray::Delete(std::int32_t n) {
  // RecordCount has already been lowered: the record being dropped is the
  // one numbered RecordCount.
  SettleAccess();
  const std::int32_t last = source_.RecordCount();
  // One more than the lowered count, so that the end page still includes the record to be dropped.
  if (EndSlot == -1) LoadEndPage(last + 1);
  TRecordsPage* end = Pages[static_cast<std::size_t>(EndSlot)].get();
  // The last record moves into the gap at n. If n's page is not cached there is nothing to change
  // here, as a later load takes the bytes from the log or the file.
  if (n != last) {
    const std::int32_t slot = GetPageIndex(GetPageNoByRecNo(n));
    if (slot != -1) {
      TRecordsPage& target = *Pages[static_cast<std::size_t>(slot)];
      if (target.RecordExists(n)) {
        // Loading the last record may take the block n's record is pooled
        // in: it is copied aside first and n's record looked up again.
        (void)target.GetRecordPtr(n);
        std::vector<std::uint8_t> moved(static_cast<std::size_t>(layout_.RecordSize));
        end->CopyRecords(last, moved.data(), 1);
        std::memcpy(target.RecordAt(n - target.FirstRecNo), moved.data(), moved.size());
      }
    }
  }
  end->DeleteLastRecord();
  // The end page has run empty, so the one before it takes over: dropping record 200 at 100 per
  // page leaves page 2 empty and makes page 1 the end. Page 0 stays even without records.
  if (end->PageRecordCount == 0 && end->PageNo > 0) {
    const std::int32_t previous = end->PageNo - 1;
    if (PageMap.FindPosition(end->PageNo) >= 0) PageMap.Delete(end->PageNo);
    end->PageNo = -1;
    if (lastSlot_ == EndSlot) {
      lastSlot_ = -1;
      lastSlotTouched_ = false;
    }
    // Cleared first, so that GetPageToUse may pick the slot just given up.
    EndSlot = -1;
    std::int32_t slot = GetPageIndex(previous);
    if (slot == -1) {
      slot = GetPageToUse(previous);
      Pages[static_cast<std::size_t>(slot)]->Read(previous);
    }
    EndSlot = slot;
  }
}

void TaaRecordsArray::LockRecordPage(std::int32_t n) {
  (void)GetRecordDataPtr(n);
  const std::int32_t slot = n < 0 ? -1 : GetPageIndex(GetPageNoByRecNo(n));
  // Loading the record above should have left its page cached; without a slot there is nothing to
  // lock.
  if (slot == -1) fail("TaaRecordsArray.LockRecordPage - Page is already unloaded.");
  TRecordsPage& page = *Pages[static_cast<std::size_t>(slot)];
  ++page.LockCount;
  // The record's block, when pooled, stays while the record is pinned.
  if (page.pooledChunks_ > 0)
    pool_.Pin(page, static_cast<std::size_t>(n - page.FirstRecNo) >> page.chunkShift_);
}

// Pass the same record that was locked, since the pin sits on that record's chunk and not on the
// page as a whole.
void TaaRecordsArray::UnlockRecordPage(std::int32_t n) {
  const std::int32_t slot = n < 0 ? -1 : GetPageIndex(GetPageNoByRecNo(n));
  if (slot == -1) fail("TaaRecordsArray.UnlockRecordPage - Page is already unloaded.");
  TRecordsPage& page = *Pages[static_cast<std::size_t>(slot)];
  if (page.LockCount == 0) return;
  --page.LockCount;
  // Asks for poolBlocks_ and not pooledChunks_: a pinned chunk may have moved into the page
  // meanwhile, and its retired block is counted in the former alone.
  if (page.poolBlocks_ > 0)
    pool_.Unpin(page, static_cast<std::size_t>(n - page.FirstRecNo) >> page.chunkShift_);
}

// ---- record operations ----

void TaaRecordsArray::ReadRun(std::int32_t first, std::int32_t count, std::uint8_t* dest) {
  if (count < 0 || first < 0 || static_cast<std::int64_t>(first) + count > source_.RecordCount()) {
    fail("TaaRecordsArray.ReadRun - Copy more records than available.");
  }
  const auto recordSize = static_cast<std::size_t>(layout_.RecordSize);
  while (count > 0) {
    (void)GetRecordDataPtr(first);
    // GetRecordDataPtr has just made this the last used slot. The run is then cut at the end of
    // the page and the loop goes on with the next one.
    TRecordsPage& page = *Pages[static_cast<std::size_t>(lastSlot_)];
    const std::int32_t inPage = std::min(count, page.FirstRecNo + page.PageRecordCount - first);
    page.CopyRecords(first, dest, inPage);
    dest += static_cast<std::size_t>(inPage) * recordSize;
    first += inPage;
    count -= inPage;
  }
}

void TaaRecordsArray::Replace(std::int32_t n, const std::uint8_t* bytes) {
  std::uint8_t* target = GetRecordDataPtr(n);
  // memmove, because bytes may point into the very record being replaced. The page changes first
  // and the log then copies from it.
  std::memmove(target, bytes, static_cast<std::size_t>(layout_.RecordSize));
  LogWrite(target, n);
}

void TaaRecordsArray::RemoveMovingLast(std::int32_t n, const std::uint8_t* lastBytes) {
  // Logged before Delete, which may overwrite or free the memory lastBytes points to. Null means
  // that no record moves, as when n itself was the last.
  if (lastBytes != nullptr) LogWrite(lastBytes, n);
  Delete(n);
}

void TaaRecordsArray::LogWrite(const std::uint8_t* record, std::int32_t recNo) {
  TaaBufferLogArray* log = source_.Log();
  if (log == nullptr) fail("Error in TDareDataManager.LogRecordWrite - table is not opened.");
  if (!source_.Encrypted()) {
    (void)log->AppendRecord(record, layout_.RecordSize, recNo);
    return;
  }
  // The page keeps the plain record; the log and the file get the enciphered
  // field values with a fresh check string. The log's own copy is enciphered
  // where it lies. Enciphering fails only without a password: that is
  // refused before the copy is logged, so that the log never holds a plain
  // record of an encrypted table.
  const TaaRecordCipher cipher = source_.Cipher();
  if (!cipher.HasPassword()) fail("Error in TDareDataManager.ChangeBufferEncryption - encoding error.");
  // The pointer leads into the log's buffer, so the copy has to be enciphered before anything can
  // flush the log.
  cipher.Encipher(log->AppendRecord(record, layout_.RecordSize, recNo));
}

// Kept apart from LogWrite so the caller decides when a flush may happen; it drops the log's
// copies and any pointers to them. False without a log.
bool TaaRecordsArray::FlushWhenDue() {
  TaaBufferLogArray* log = source_.Log();
  return log != nullptr && log->CheckOverflow();
}

// ---- TaaRecordScan ----

TaaRecordScan::TaaRecordScan(TaaRecordsArray& records, std::int32_t first, std::int32_t count)
    : records_(records), pos_(first), end_(first) {
  if (count < 0 || first < 0 || static_cast<std::int64_t>(first) + count > records.source_.RecordCount()) {
    fail("TaaRecordScan - Scan more records than available.");
  }
  end_ = first + count;
  const auto recordSize = static_cast<std::size_t>(std::max(records.layout_.RecordSize, 1));
  // At least one record fits, even one larger than kBufferBytes. A scan of few records gets a
  // buffer just as large as it needs.
  bufferRecords_ = static_cast<std::int32_t>(std::max<std::size_t>(kBufferBytes / recordSize, 1));
  if (count < bufferRecords_) bufferRecords_ = std::max(count, 1);
  buffer_.resize(static_cast<std::size_t>(bufferRecords_) * recordSize);
  const TaaBufferLogArray* log = records.source_.Log();
  if (log != nullptr) {
    const std::int32_t recordSizeWanted = records.layout_.RecordSize;
    // Notes the pending writes in range by their position in the log, which therefore must not be
    // flushed or cleared until the scan is over.
    for (std::size_t i = 0; i < log->Entries.size(); ++i) {
      const TaaBufferLogRecord& e = log->Entries[i];
      if (e.Operation != roMove || e.RecNo < first || e.RecNo >= end_) continue;
      if (log->Buffers().Size(e.BufferIndex) != recordSizeWanted) continue;
      logged_.push_back({e.RecNo, static_cast<std::int32_t>(i)});
    }
    // Stable, so that several writes of one record stay in append order and the newest is copied
    // last.
    std::stable_sort(logged_.begin(), logged_.end(),
                     [](const TLogged& a, const TLogged& b) { return a.RecNo < b.RecNo; });
  }
}

const std::uint8_t* TaaRecordScan::Next(std::int32_t& firstRecNo, std::int32_t& n) {
  n = 0;
  firstRecNo = pos_;
  if (pos_ >= end_) return nullptr;
  // What a page holds already is taken from there; the read stops short of
  // the first such record.
  std::int32_t count = std::min(end_ - pos_, bufferRecords_);
  for (const auto& page : records_.Pages) {
    if (page == nullptr || page->PageNo == -1 || page->PageRecordCount <= 0) continue;
    if (page->RecordExists(pos_)) {
      std::int32_t run = 0;
      // Asks for everything up to end_, since bytes handed out from a page do not have to fit the
      // buffer.
      const std::uint8_t* bytes = page->LoadedBytes(pos_ - page->FirstRecNo, end_ - pos_, run);
      if (run > 0) {
        n = run;
        pos_ += run;
        while (logNext_ < logged_.size() && logged_[logNext_].RecNo < pos_) ++logNext_;
        return bytes;
      }
    }
    const std::int64_t from = std::max(pos_, page->FirstRecNo);
    const std::int64_t to =
        std::min<std::int64_t>(static_cast<std::int64_t>(pos_) + count,
                               static_cast<std::int64_t>(page->FirstRecNo) + page->PageRecordCount);
    if (from < to) {
      // With pos_ 100, count 50 and record 120 loaded, the read is cut to 20 records. If the page
      // has none loaded, at is the end of the range asked for, so the read still stops where the
      // page does.
      const std::int32_t at = page->FirstLoaded(static_cast<std::int32_t>(from - page->FirstRecNo),
                                                static_cast<std::int32_t>(to - from)) +
                              page->FirstRecNo;
      count = std::min(count, at - pos_);
    }
  }
  n = Fill(count);
  pos_ += n;
  // The buffer is filled anew by the next call, so the caller must be done with these records by
  // then.
  return buffer_.data();
}

std::int32_t TaaRecordScan::Fill(std::int32_t count) {
  TaaRecordSource& source = records_.source_;
  const TaaRecordLayout& layout = records_.layout_;
  const auto recordSize = static_cast<std::size_t>(layout.RecordSize);
  std::uint8_t* data = buffer_.data();

  // The file part, as a page loads it.
  const std::int64_t recordsRead = records_.ReadFromFile(pos_, count, data);

  // The log's newer copies (oldest first, so the newest wins).
  const TaaBufferLogArray* log = source.Log();
  const std::int32_t end = pos_ + count;
  for (std::size_t i = logNext_; i < logged_.size() && logged_[i].RecNo < end; ++i) {
    const TaaBufferLogRecord& e = log->Entries[static_cast<std::size_t>(logged_[i].Entry)];
    std::memcpy(data + static_cast<std::size_t>(e.RecNo - pos_) * recordSize,
                log->Buffers().Buffer(e.BufferIndex), recordSize);
  }

  // Records past the end of the file exist only as pending writes; the
  // ones before the first that cannot be had are handed out first.
  std::int32_t ready = count;
  for (std::int64_t i = recordsRead; i < count; ++i) {
    const std::uint8_t* bytes = nullptr;
    if (log == nullptr || log->EntryCount() == 0 ||
        !log->IsRecordInBuffer(static_cast<std::int32_t>(pos_ + i), bytes)) {
      // A gap further on just shortens this run. The next call then starts at the missing record,
      // where i is 0, and fails.
      if (i == 0) fail("TAbstractFile.ReadBuffer - Stream read error");
      ready = static_cast<std::int32_t>(i);
      break;
    }
  }

  const bool encrypted = source.Encrypted();
  const TaaRecordCipher cipher = source.Cipher();
  for (std::int32_t i = 0; i < ready; ++i) {
    std::uint8_t* record = data + static_cast<std::size_t>(i) * recordSize;
    if (encrypted) {
      try {
        cipher.Decipher(record);
      } catch (const bidlark::Exception&) {
        // Handled like a gap: the records before the bad one are handed out, and the next call
        // begins with it and throws.
        if (i == 0) throw;
        ready = i;
        break;
      }
    }
    for (const std::int32_t offset : layout.StringEndOffsets) record[offset] = 0;
  }
  while (logNext_ < logged_.size() && logged_[logNext_].RecNo < pos_ + ready) ++logNext_;
  return ready;
}

}  // namespace bidlark::engine

#pragma once
// The record store of one open table: its record page cache, the path by
// which records come from the .dat file and the write-behind log, the
// cipher of an encrypted table's records, and the record operations on top
// (read one, read a run, pin, append, replace, remove-moving-last, log a
// write, flush the log when it is due).
//
// Owns: the pages and their memory, the read statistics. Borrows, for its
// whole life, a TaaRecordSource (RecordSource.h): the .dat file, the log,
// the record count, the password and the clock; takes the record layout as
// values at construction. It never calls back into the table otherwise, so
// it runs as well over a memory file in a test as under an open table.
//
// A TRecordsPage holds a run of consecutive records (page p holds records
// p * RecordsPerPage ..); TaaRecordsArray keeps PageCount slots of pages and
// maps page numbers to slots. Records are read from the .dat file, or from
// the write-behind log when it holds a newer copy, and are kept plain (an
// encrypted table's records are deciphered as they are loaded).
//
// Two shapes:
//  - whole-table mode: 3 pages of Fit / 3 + 1 records, where Fit is how many
//    records fit in a third of the available memory; every record of the
//    table has its place in one of them, so each is read from the file at
//    most once;
//  - 25 one-record pages, for larger tables and tables kept in memory; a
//    table that once outgrew the three big pages stays in this shape.
//
// Pointers into a page stay valid until the next cache operation that may
// reuse the page; pin the page (LockRecordPage) to hold one longer. A page's
// memory never moves while the page keeps its slot, so a pinned pointer stays
// good through appends to the same page.
//
// Loading a page is lazy. Read and ReadRecords give the page its slot, its
// record range and its memory reservation at once, but the records arrive
// from the file (or the log) only when they are first touched, one block at
// a time: the largest power of two of records that fits in kBlockBytes (a
// file system page), so reading one record reads the few kilobytes around
// it, and the records of a few rows in an index's order, or of a key's run,
// cost a block each. Read-ahead is for sequential walks only: a block
// loaded right after the block before it (the page's previous load ended
// there) comes in with the blocks that follow in that direction, in one
// read of kMinReadAhead blocks at first, then of twice as many on each
// further step of the walk, up to kMaxReadAhead. A walk of a whole index touches blocks all over the
// page: once more than kScatteredLoads and more than one in kScatteredShare
// of the page's blocks came in one by one, every further load takes the
// waiting blocks of its group of kWalkGroupBlocks, so that such a walk costs
// no more reads than the table has groups. A block is loaded before any
// pointer into it is handed out and before anything is written into it, so
// what a block holds once loaded is exactly what an eager load followed by
// the same changes would hold: a record nobody has touched has its newest
// bytes in the log or in the file. Memory the records never reached is never
// touched, neither when the page is filled nor when it is freed.
//
// Scattered loads (a block that is neither part of a walk nor of a group
// load) of a page with more than one block do not land at the block's place
// in the page: they go into the store's block pool, a fixed number of block
// buffers taken once at the first such load and reused from then on, the
// least recently used first. So rows fetched all over a big table touch the
// same few megabytes again and again instead of fresh memory, and a table
// open for browsing keeps its memory bounded. A pooled block whose buffer
// is taken for another load is dropped: it is read again (from the file and
// the log, as any load) when next touched, and gives the newest bytes, since
// every change of a record reaches the log when it is made (Replace,
// RemoveMovingLast, LogWrite). Appends go to the record's place in the page
// (an appended record reaches the log only after the table's index work),
// and the block of the page's last record is loaded at its place.
// A walk or group load that covers a pooled block, or reaches it, moves it
// to its place (the pooled bytes are the newest; the file's are not read
// again) and gives up its buffer; so does an append to it. Pinning a
// record (LockRecordPage) pins its block: the buffer of a pinned record's
// block, pooled or moved to its place while pinned, is never reused until
// the record is unpinned. The other pooled blocks of its page are not held:
// a page in whole-table mode is the whole table, and a pin of one record (a
// record being changed, a sort's pivot, every page of a search) must not
// stop the pool from turning over. A pointer into a pooled block stays good
// until at least kMinPoolBlocks - 1 other blocks were loaded into the pool
// after it was handed out (a moved block's buffer keeps its bytes as long),
// or, while its record is pinned, until the record is unpinned; it reads the
// record as it was when the block moved.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/records/RecordSource.h"
#include "engine/support/IntArrays.h"

namespace bidlark::engine {

class TaaRecordsArray;
class TRecordsPage;

// The block buffers of a store's scattered loads (see above): Capacity
// buffers of BlockBytes in one allocation made at the first Take, in a list
// from the most to the least recently used, and a map from (page, chunk) to
// the buffer holding it.
class TRecordBlockPool {
 public:
  static constexpr std::int32_t kNone = -1;

  TRecordBlockPool() = default;
  TRecordBlockPool(const TRecordBlockPool&) = delete;
  TRecordBlockPool& operator=(const TRecordBlockPool&) = delete;

  // Empties the pool and sizes it; the pages must forget their pooled
  // chunks first.
  void Configure(std::size_t blockBytes, std::size_t blocks);
  [[nodiscard]] std::size_t Capacity() const { return slots_.size(); }
  // A buffer for chunk `chunk` of `owner`, most recently used: a free one,
  // or the least recently used one whose page is not pinned (the chunk it
  // held is dropped from its page); kNone when none can be had.
  std::int32_t Take(TRecordsPage& owner, std::size_t chunk);
  // The buffer holding chunk `chunk` of `owner`, or kNone.
  [[nodiscard]] std::int32_t Find(const TRecordsPage& owner, std::size_t chunk) const;
  // Marks the buffer the most recently used.
  void Touch(std::int32_t block);
  [[nodiscard]] std::uint8_t* Block(std::int32_t block) const {
    return arena_.get() + static_cast<std::size_t>(block) * blockBytes_;
  }
  // The buffer's chunk moved to its place in the page: the buffer is free,
  // or, while pinned, stays the page's (unmapped) until it is unpinned.
  void Retire(std::int32_t block);
  // Pins the buffer holding chunk `chunk` of `owner`, if one does.
  void Pin(const TRecordsPage& owner, std::size_t chunk);
  // Undoes one Pin of chunk `chunk` of `owner` (pooled still, or moved to
  // its place since); a retired buffer whose last pin goes is free.
  void Unpin(TRecordsPage& owner, std::size_t chunk);
  // Frees the buffer at once (a load into it failed).
  void Release(std::int32_t block);
  // Frees every buffer of `owner` (its records are dropped).
  void ReleaseAll(TRecordsPage& owner);

 private:
  static constexpr std::size_t kRetired = static_cast<std::size_t>(-1);
  // How far from the least recently used end Take looks past pinned pages'
  // buffers before it gives up.
  static constexpr std::int32_t kTakeScan = 64;

  struct TSlot {
    TRecordsPage* Owner = nullptr;  // null: free
    std::size_t Chunk = kRetired;   // kRetired: not in the map
    std::size_t Moved = kRetired;   // a retired buffer: the chunk it held
    std::int32_t Pins = 0;          // records pinned in it
    std::int32_t Prev = kNone;      // towards the most recently used
    std::int32_t Next = kNone;
  };

  void Unlink(std::int32_t block);
  // Puts the (unlinked) block between prev and next, neighbours or kNone.
  void Link(std::int32_t block, std::int32_t prev, std::int32_t next);
  void PushFront(std::int32_t block);
  void PushBack(std::int32_t block);
  [[nodiscard]] std::size_t Home(const TRecordsPage* owner, std::size_t chunk) const;
  void MapInsert(std::int32_t block);
  void MapErase(std::int32_t block);

  std::size_t blockBytes_ = 0;
  std::unique_ptr<std::uint8_t[]> arena_;
  std::vector<TSlot> slots_;
  std::int32_t head_ = kNone;      // most recently used
  std::int32_t tail_ = kNone;      // least recently used
  std::vector<std::int32_t> map_;  // open addressing, kNone: empty
  std::size_t mapMask_ = 0;
};

// Record memory of one page: capacity for MaxRecordCount records, reserved
// at once and backed by real memory only as records arrive, so a page sized
// for the whole table costs what the table's records cost.
class TPageMemory {
 public:
  TPageMemory() = default;
  ~TPageMemory();
  TPageMemory(const TPageMemory&) = delete;
  TPageMemory& operator=(const TPageMemory&) = delete;

  // Replaces the memory by `size` bytes (contents lost); false when it cannot
  // be had.
  [[nodiscard]] bool Reset(std::size_t size);
  [[nodiscard]] std::uint8_t* Data() const { return data_; }
  // Backs bytes offset .. offset+size-1 with memory at once, ahead of a
  // large read into them (one call instead of a fault per system page); a
  // hint only, for reserved memory.
  void Populate(std::size_t offset, std::size_t size) const;

 private:
  void Release();

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;  // reserved with mmap rather than operator new
};

class TRecordsPage {
 public:
  // Records are loaded in blocks of at most this many bytes (a power of two
  // of records, at least one record).
  static constexpr std::size_t kBlockBytes = 4096;
  // Blocks a sequential walk reads ahead: first the least, doubling per step.
  static constexpr std::size_t kMinReadAhead = 4;
  static constexpr std::size_t kMaxReadAhead = 32;
  // A walk all over the page (see above).
  static constexpr std::int32_t kScatteredLoads = 8;
  static constexpr std::size_t kScatteredShare = 4;
  static constexpr std::size_t kWalkGroupBlocks = 32;

  // Records per block, for records of recordSize bytes, as a shift: a block
  // holds 1 << ChunkShift(recordSize) records.
  [[nodiscard]] static std::uint32_t ChunkShift(std::int32_t recordSize);

  // A page of the store `records` (which must outlive it).
  TRecordsPage(std::int32_t maxRecordCount, TaaRecordsArray& records);
  ~TRecordsPage();

  TRecordsPage(const TRecordsPage&) = delete;
  TRecordsPage& operator=(const TRecordsPage&) = delete;

  // Reallocates the page for n records (its records are dropped).
  void SetMaxRecordCount(std::int32_t n);
  // One access: AccessCount + 1, LastAccessTime := now.
  void SetAccessVariables();
  [[nodiscard]] bool RecordExists(std::int32_t n) const {
    return n >= FirstRecNo && n < FirstRecNo + PageRecordCount;
  }
  // Record n's bytes; fails when n is not in the page.
  [[nodiscard]] std::uint8_t* GetRecordPtr(std::int32_t n);
  // Appends a record (RecordSize bytes copied from `bytes`, or zeros when
  // null) and returns its slot.
  std::uint8_t* AppendRecord(const void* bytes);
  // Copies `count` records starting at record startRecNo of this page to dest.
  void CopyRecords(std::int32_t startRecNo, std::uint8_t* dest, std::int32_t count);
  void DeleteLastRecord();
  // Assigns page pageNo's records (from the log and the file) to the page.
  void Read(std::int32_t pageNo);
  // Assigns `count` records from record `first` on to the page; they are
  // loaded as they are touched.
  void ReadRecords(std::int32_t first, std::int32_t count);
  // Reassigns the slot to page pageNo, empty.
  void Init(std::int32_t pageNo);

  // The bytes of the record at `index` (0 .. PageRecordCount-1) within the
  // page, loading its block first when needed. No access is counted.
  [[nodiscard]] std::uint8_t* RecordAt(std::int32_t index) {
    if (waitingChunks_ != 0) {
      const auto chunk = static_cast<std::size_t>(index) >> chunkShift_;
      if (loaded_[chunk] != kInPlace) return RecordAway(index);
    }
    return Data() + static_cast<std::size_t>(index) * static_cast<std::size_t>(RecordSize);
  }
  // Whether every record the page holds is in memory at its place in the
  // page (Data()). Once it is, it stays so until the page gets other
  // records (Read, ReadRecords, Init).
  [[nodiscard]] bool AllLoaded() const { return waitingChunks_ == 0; }
  // Whether record n's bytes are in memory, at its place or pooled (test
  // access).
  [[nodiscard]] bool TEST_RecordLoaded(std::int32_t n) const {
    const auto chunk = static_cast<std::size_t>(n - FirstRecNo) >> chunkShift_;
    return RecordExists(n) && chunk < loaded_.size() && loaded_[chunk] != kWaiting;
  }
  // Whether record n's bytes are in a block of the pool (test access).
  [[nodiscard]] bool TEST_RecordPooled(std::int32_t n) const {
    const auto chunk = static_cast<std::size_t>(n - FirstRecNo) >> chunkShift_;
    return RecordExists(n) && chunk < loaded_.size() && loaded_[chunk] == kPooled;
  }
  // The records from `index` on (at most `count`) whose bytes are in
  // memory, RecordSize apart, without loading or counting anything: their
  // bytes, and their number in `run` (0, and null, when record `index`'s
  // are not in memory).
  [[nodiscard]] const std::uint8_t* LoadedBytes(std::int32_t index, std::int32_t count,
                                                std::int32_t& run) const;
  // The first index at or after `index` (below index + count) whose bytes
  // are in memory, or index + count.
  [[nodiscard]] std::int32_t FirstLoaded(std::int32_t index, std::int32_t count) const;
  // Records per block (test access).
  [[nodiscard]] std::int32_t TEST_ChunkRecords() const { return std::int32_t{1} << chunkShift_; }

  std::int32_t MaxRecordCount = 0;
  std::int32_t RecordSize = 0;
  std::int32_t FirstRecNo = 0;
  std::int32_t PageRecordCount = 0;
  std::int32_t PageNo = -1;  // -1: the slot is free
  std::int32_t AccessCount = 0;
  std::uint32_t LastAccessTime = 0;
  std::int32_t LockCount = 0;

  [[nodiscard]] std::uint8_t* Data() const { return data_.Data(); }

 private:
  friend class TRecordBlockPool;
  friend class TaaRecordsArray;
  // States of a chunk (loaded_).
  static constexpr std::uint8_t kWaiting = 0;  // not in memory
  static constexpr std::uint8_t kInPlace = 1;  // at its place in Data()
  static constexpr std::uint8_t kPooled = 2;   // in a block of the pool

  // RecordAt for a record whose chunk is not in place: loads it (pooled
  // when it is a scattered load) or finds its block.
  std::uint8_t* RecordAway(std::int32_t index);
  // Whether scattered loads of this page go to the pool.
  [[nodiscard]] bool UsesPool() const;
  // Whether chunk c holds the page's last record (appends go there: it is
  // never pooled by a load).
  [[nodiscard]] bool EndChunk(std::size_t c) const;
  // Whether a load at its place may take in chunk x (waiting or pooled).
  [[nodiscard]] bool Takes(std::size_t x) const { return loaded_[x] != kInPlace; }
  // Whether the page is read all over (a walk of a whole index): loads take
  // in the chunks of their group.
  [[nodiscard]] bool GroupLoads() const;
  // Loads the records of chunk c (waiting) that the page holds, and, when a
  // loaded neighbour shows a scan, the chunks that follow in its direction;
  // at their place, or, for a scattered load unless inPlace, into the pool.
  void LoadChunk(std::size_t c, bool inPlace = false);
  // Loads chunk c into a block of the pool; false when none can be had.
  bool LoadPooled(std::size_t c);
  // Brings chunk c (not in place) to its place.
  void PlaceChunk(std::size_t c);
  // Moves pooled chunk c to its place and gives up its block.
  void MoveToPlace(std::size_t c);
  // Loads the records of chunks first .. last (none in place) in one read
  // to their place; pooled ones among them keep their pooled bytes.
  void LoadChunks(std::size_t first, std::size_t last);
  // Loads `count` records from the page's record `index` on into data: from
  // the file, overlaid by the log's newer copies, deciphered and with their
  // strings terminated.
  void FillRecords(std::int32_t index, std::int32_t count, std::uint8_t* data);
  // The records of the page in chunk c.
  [[nodiscard]] std::int32_t ChunkRecords(std::size_t c) const;
  // Gives every pooled block of the page back (its records are dropped).
  void ReleasePooled();
  // Makes every pooled chunk wait again, its block forgotten (the pool is
  // emptied).
  void ForgetPooled();

  TaaRecordsArray& records_;
  TPageMemory data_;
  std::uint32_t chunkShift_ = 0;  // records per chunk = 1 << chunkShift_
  // Per chunk of the records the page holds (at least up to the one of
  // record PageRecordCount - 1): kWaiting, kInPlace or kPooled. Sized by the
  // records, not by the capacity, so a page sized for the whole table costs
  // nothing until it holds records.
  std::vector<std::uint8_t> loaded_;
  std::size_t waitingChunks_ = 0;    // chunks of loaded_ not kInPlace
  std::size_t pooledChunks_ = 0;     // chunks of loaded_ kPooled
  std::int32_t poolBlocks_ = 0;      // blocks of the pool the page holds (pooled or retired)
  std::int32_t scatteredLoads_ = 0;  // loads since the page got its records that were no scan
  std::size_t readAhead_ = 0;        // blocks the walk read ahead last (0: no walk)
  // The chunks of the page's last load (none yet: both past any chunk).
  struct TChunkRun {
    std::size_t First = static_cast<std::size_t>(-2);
    std::size_t Last = static_cast<std::size_t>(-2);
  } lastLoad_;
};

class TaaRecordScan;

class TaaRecordsArray {
 public:
  // Slots and records per page in each shape.
  static constexpr std::int32_t kWholeTablePageCount = 3;
  static constexpr std::int32_t kSinglePageCount = 25;
  // A page idle for longer than this may be reused before an older candidate.
  static constexpr std::uint32_t kIdleMs = 100;

  // The block pool's default size, and the least a store is given.
  static constexpr std::size_t kPoolBytes = 1024u * 1024u;
  static constexpr std::size_t kMinPoolBlocks = kSinglePageCount;

  // Borrows `source` for its whole life (see above).
  TaaRecordsArray(TaaRecordSource& source, TaaRecordLayout layout);
  ~TaaRecordsArray();

  TaaRecordsArray(const TaaRecordsArray&) = delete;
  TaaRecordsArray& operator=(const TaaRecordsArray&) = delete;

  // Leaves whole-table mode once a page was evicted and no page is pinned.
  void CheckResetPages();
  // Sizes the cache from the memory available now and empties it.
  void ResetPages();
  // The slot holding page pageNo, or -1.
  [[nodiscard]] std::int32_t GetPageIndex(std::int32_t pageNo) const;
  // Chooses a slot for page pageNo (never EndSlot) and initialises it; the
  // caller loads it.
  std::int32_t GetPageToUse(std::int32_t pageNo);
  // Makes sure the page holding the last record is in memory.
  void CheckEndPageLoaded();
  [[nodiscard]] std::int32_t GetPageNoByRecNo(std::int32_t n) const { return n / RecordsPerPage; }
  // Appends a record (before the caller raises RecordCount).
  std::uint8_t* Append(const void* bytes);
  // Removes record n (after the caller lowered RecordCount): the last record
  // moves into n's slot.
  void Delete(std::int32_t n);
  // Record n's bytes, loading its page when needed.
  [[nodiscard]] std::uint8_t* GetRecordDataPtr(std::int32_t n) {
    // Fast path: the page of the previous read (sequential scans, sorts
    // within one big page). The access is counted at once; its time is
    // taken when another page is read or a slot is chosen (SettleAccess).
    // Until then no other page was read, so this page is the most recently
    // read one either way, and the scan does not read the clock per record.
    if (lastSlot_ >= 0) {
      TRecordsPage* page = Pages[static_cast<std::size_t>(lastSlot_)].get();
      if (page->RecordExists(n)) {
        ++page->AccessCount;
        lastSlotTouched_ = true;
        return page->RecordAt(n - page->FirstRecNo);
      }
    }
    return GetRecordDataPtrSlow(n);
  }
  void LockRecordPage(std::int32_t n);
  void UnlockRecordPage(std::int32_t n);

  // ---- record operations ----

  // Copies records first .. first+count-1 to dest (count * RecordSize
  // bytes), a page at a time.
  void ReadRun(std::int32_t first, std::int32_t count, std::uint8_t* dest);
  // Replaces record n's bytes by `bytes` in the cache and logs the write.
  void Replace(std::int32_t n, const std::uint8_t* bytes);
  // Removes record n once the caller lowered the record count: logs the
  // write of `lastBytes` (the former last record's bytes, or null when n was
  // the last) at n, then moves the last record into n's slot.
  void RemoveMovingLast(std::int32_t n, const std::uint8_t* lastBytes);
  // Appends a write of record recNo to the log: the bytes as they are, or,
  // for an encrypted table, their enciphered copy with a fresh check string
  // (the log enciphers its own copy; `record` stays plain).
  void LogWrite(const std::uint8_t* record, std::int32_t recNo);
  // Writes the log to the file when it is too big or too old; true when it
  // did (the table then brings its headers up to date).
  bool FlushWhenDue();

  [[nodiscard]] const TaaRecordLayout& Layout() const { return layout_; }
  [[nodiscard]] TaaRecordSource& Source() const { return source_; }
  // What the loads of records took from the .dat file so far.
  struct TReadStats {
    std::int64_t Reads = 0;  // positioned reads
    std::int64_t Bytes = 0;  // bytes asked for
  };
  [[nodiscard]] const TReadStats& ReadStats() const { return stats_; }
  void ResetReadStats() { stats_ = {}; }

  // The number of blocks of the pool of scattered loads. Setting it drops
  // every pooled block (pointers into them die). blocks 0: the default
  // size, kPoolBytes of blocks (at least kMinPoolBlocks).
  [[nodiscard]] std::size_t PoolBlocks() const { return pool_.Capacity(); }
  void SetPoolBlocks(std::size_t blocks);
  // The pool size of stores made from now on (0: the default size); for
  // tests that shrink the pool under every store.
  static void SetDefaultPoolBlocks(std::size_t blocks);

  // Test access.
  [[nodiscard]] TRecordsPage* Page(std::int32_t slot) const {
    return Pages[static_cast<std::size_t>(slot)].get();
  }

  std::vector<std::unique_ptr<TRecordsPage>> Pages;  // PageCount slots, filled on demand
  TaaSortedIntArray PageMap;                         // page number -> slot
  std::int32_t PageCount = 0;
  std::int32_t RecordsPerPage = 1;
  std::int32_t EndSlot = -1;
  bool WholeTableMode = true;
  bool PagesEvicted = false;

 private:
  std::uint8_t* GetRecordDataPtrSlow(std::int32_t n);
  // The slot of page pageNo, loading the page into a chosen slot when needed.
  std::int32_t LoadPage(std::int32_t pageNo);
  // Loads the page of the last of recordCount records as EndSlot.
  void LoadEndPage(std::int32_t recordCount);
  [[nodiscard]] bool AnyPageLocked() const;
  // Reads records first .. first+count-1 from the .dat file to dest, as far
  // as the file holds them; returns how many it read.
  std::int64_t ReadFromFile(std::int32_t first, std::int32_t count, std::uint8_t* dest);

  friend class TRecordsPage;
  friend class TaaRecordScan;
  TaaRecordSource& source_;
  const TaaRecordLayout layout_;
  TReadStats stats_;
  TRecordBlockPool pool_;
  // Gives the page of the fast path the time of its last access.
  void SettleAccess();

  std::int32_t lastSlot_ = -1;    // the slot the last read used: the fast path
  bool lastSlotTouched_ = false;  // read through the fast path since it was timed
};

// A sequential pass over a run of records that leaves the cache as it is:
// records whose bytes a page already holds are taken from the page; all
// others are read from the .dat file in large reads into one buffer the
// scan reuses, overlaid by the log's newer copies, deciphered (and their
// check strings verified) and with their strings terminated, exactly as a
// page would load them, but no page gets them. So a scan of the whole table
// costs its reads and one buffer, whatever the table's size, and what it
// sees is what a walk with GetRecordDataPtr would see, the same errors
// included (a record that cannot be read fails when the scan reaches it).
//
// The table must not change while the scan runs, and the records handed out
// stay valid until the next call of Next.
class TaaRecordScan {
 public:
  // Bytes of the scan's buffer (rounded down to whole records, at least one).
  static constexpr std::size_t kBufferBytes = 256u * 1024u;

  // Records first .. first+count-1 of `records` (which must outlive the
  // scan); fails when they are not all in the table.
  TaaRecordScan(TaaRecordsArray& records, std::int32_t first, std::int32_t count);

  // The next run of records in order: points at the first one's bytes
  // (RecordSize apart) and sets firstRecNo and n; null once all were handed
  // out.
  const std::uint8_t* Next(std::int32_t& firstRecNo, std::int32_t& n);

  // Calls visit(recNo, bytes) for each record in order until it answers
  // true; returns that record's number, or -1.
  template <class Visit>
  std::int32_t FindFirst(Visit&& visit) {
    std::int32_t first = 0;
    std::int32_t n = 0;
    const auto recordSize = static_cast<std::size_t>(records_.Layout().RecordSize);
    while (const std::uint8_t* run = Next(first, n)) {
      for (std::int32_t i = 0; i < n; ++i) {
        if (visit(first + i, run + static_cast<std::size_t>(i) * recordSize)) return first + i;
      }
    }
    return -1;
  }

 private:
  // Reads records pos_ .. pos_+count-1 into the buffer; returns how many of
  // them, from the first on, are ready (fewer when a record cannot be had:
  // at least one, or the error is raised).
  std::int32_t Fill(std::int32_t count);

  struct TLogged {
    std::int32_t RecNo;
    std::int32_t Entry;  // index in the log's entries
  };

  TaaRecordsArray& records_;
  std::int32_t pos_;
  std::int32_t end_;
  std::vector<std::uint8_t> buffer_;
  std::int32_t bufferRecords_;
  // The log's record writes within the run, by record number, oldest first
  // among equal numbers; logNext_ is the first not yet passed.
  std::vector<TLogged> logged_;
  std::size_t logNext_ = 0;
};

}  // namespace bidlark::engine

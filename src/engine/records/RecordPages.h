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

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/records/RecordSource.h"
#include "engine/support/IntArrays.h"

namespace bidlark::engine {

class TaaRecordsArray;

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

  // A page of the store `records` (which must outlive it).
  TRecordsPage(std::int32_t maxRecordCount, TaaRecordsArray& records);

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
      if (loaded_[chunk] == 0) LoadChunk(chunk);
    }
    return Data() + static_cast<std::size_t>(index) * static_cast<std::size_t>(RecordSize);
  }
  // Whether every record the page holds is in memory. Once it is, it stays
  // so until the page gets other records (Read, ReadRecords, Init).
  [[nodiscard]] bool AllLoaded() const { return waitingChunks_ == 0; }
  // Whether record n's bytes are in memory (test access).
  [[nodiscard]] bool TEST_RecordLoaded(std::int32_t n) const {
    const auto chunk = static_cast<std::size_t>(n - FirstRecNo) >> chunkShift_;
    return RecordExists(n) && chunk < loaded_.size() && loaded_[chunk] != 0;
  }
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
  // Loads the records of chunk c that the page holds, and, when a loaded
  // neighbour shows a scan, the chunks that follow in its direction.
  void LoadChunk(std::size_t c);
  // Loads the records of chunks first .. last (all not loaded) in one read.
  void LoadChunks(std::size_t first, std::size_t last);
  // Loads `count` records from the page's record `index` on: from the file,
  // overlaid by the log's newer copies, deciphered and with their strings
  // terminated.
  void FillRecords(std::int32_t index, std::int32_t count);
  // Loads every chunk holding one of `count` records from `index` on.
  void EnsureLoaded(std::int32_t index, std::int32_t count);

  TaaRecordsArray& records_;
  TPageMemory data_;
  std::uint32_t chunkShift_ = 0;  // records per chunk = 1 << chunkShift_
  // Per chunk of the records the page holds (at least up to the one of
  // record PageRecordCount - 1): 1 = in memory. Sized by the records, not by
  // the capacity, so a page sized for the whole table costs nothing until
  // it holds records.
  std::vector<std::uint8_t> loaded_;
  std::size_t waitingChunks_ = 0;    // chunks of loaded_ still 0
  std::int32_t scatteredLoads_ = 0;  // loads since the page got its records that were no scan
  std::size_t readAhead_ = 0;        // blocks the walk read ahead last (0: no walk)
  // The chunks of the page's last load (none yet: both past any chunk).
  struct TChunkRun {
    std::size_t First = static_cast<std::size_t>(-2);
    std::size_t Last = static_cast<std::size_t>(-2);
  } lastLoad_;
};

class TaaRecordsArray {
 public:
  // Slots and records per page in each shape.
  static constexpr std::int32_t kWholeTablePageCount = 3;
  static constexpr std::int32_t kSinglePageCount = 25;
  // A page idle for longer than this may be reused before an older candidate.
  static constexpr std::uint32_t kIdleMs = 100;

  // Borrows `source` for its whole life (see above).
  TaaRecordsArray(TaaRecordSource& source, TaaRecordLayout layout);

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

  friend class TRecordsPage;
  TaaRecordSource& source_;
  const TaaRecordLayout layout_;
  TReadStats stats_;
  // Gives the page of the fast path the time of its last access.
  void SettleAccess();

  std::int32_t lastSlot_ = -1;    // the slot the last read used: the fast path
  bool lastSlotTouched_ = false;  // read through the fast path since it was timed
};

}  // namespace bidlark::engine

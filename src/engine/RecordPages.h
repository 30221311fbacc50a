#pragma once
// The record page cache of one open table.
//
// A TRecordsPage holds a run of consecutive records (page p holds records
// p * RecordsPerPage ..); TaaRecordsArray keeps PageCount slots of pages and
// maps page numbers to slots. Records are read from the .dat file, or from
// the write-behind log when it holds a newer copy, and are kept plain (an
// encrypted table's records are deciphered as they are loaded).
//
// Two shapes:
//  - whole-table mode: 3 pages of Fit / 3 + 1 records, where Fit is how many
//    records fit in a third of the available memory; the table is read in
//    at most three passes over the file;
//  - 25 one-record pages, for larger tables and tables kept in memory; a
//    table that once outgrew the three big pages stays in this shape.
//
// Pointers into a page stay valid until the next cache operation that may
// reuse the page; pin the page (LockRecordPage) to hold one longer. A page's
// memory never moves while the page keeps its slot, so a pinned pointer stays
// good through appends to the same page.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/IntArrays.h"

namespace bidlark::engine {

class TDareDataManager;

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

 private:
  void Release();

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;  // reserved with mmap rather than operator new
};

class TRecordsPage {
 public:
  TRecordsPage(std::int32_t maxRecordCount, TDareDataManager& dataManager);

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
  // Loads page pageNo from the log and the file.
  void Read(std::int32_t pageNo);
  // Loads `count` records from record `first` on.
  void ReadRecords(std::int32_t first, std::int32_t count);
  // Reassigns the slot to page pageNo, empty.
  void Init(std::int32_t pageNo);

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
  TDareDataManager& dataManager_;
  TPageMemory data_;
};

class TaaRecordsArray {
 public:
  // Slots and records per page in each shape.
  static constexpr std::int32_t kWholeTablePageCount = 3;
  static constexpr std::int32_t kSinglePageCount = 25;
  // A page idle for longer than this may be reused before an older candidate.
  static constexpr std::uint32_t kIdleMs = 100;

  explicit TaaRecordsArray(TDareDataManager& dataManager);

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
        return page->Data() +
               static_cast<std::size_t>(n - page->FirstRecNo) * static_cast<std::size_t>(page->RecordSize);
      }
    }
    return GetRecordDataPtrSlow(n);
  }
  void LockRecordPage(std::int32_t n);
  void UnlockRecordPage(std::int32_t n);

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

  TDareDataManager& dataManager_;
  // Gives the page of the fast path the time of its last access.
  void SettleAccess();

  std::int32_t lastSlot_ = -1;    // the slot the last read used: the fast path
  bool lastSlotTouched_ = false;  // read through the fast path since it was timed
};

}  // namespace bidlark::engine

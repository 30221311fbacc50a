/*
 * Caches the fixed-size records of a table in pages and chooses which page gives way when room is
 * needed. A record number becomes a page number, PageMap turns that into a slot in Pages, and on a
 * miss GetPageToUse frees a slot and Read fills it from the data file overlaid with pending log
 * writes. The page with the last record is tracked in EndSlot, where appends and deletes take
 * place. The cache starts with a few large pages or with one record per page, and changes from the
 * first layout to the second when the table outgrows it.
 */
#include "engine/RecordPages.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "codec/Exception.h"
#include "engine/DataManager.h"
#include "engine/EngineClock.h"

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
  // With a = 0xFFFFFFF0 and b = 0x10 the difference is 0xFFFFFFE0, or -32, so a counts as earlier
  // although its number is larger. This holds while the two ticks are less than 2^31 ms (about 24
  // days) apart.
  return static_cast<std::int32_t>(a - b) < 0;
}

}  // namespace

// ---- TPageMemory ----

TPageMemory::~TPageMemory() {
  Release();
}

void TPageMemory::Release() {
  if (data_ != nullptr) {
    // mapped_ records which allocator supplied the block, as munmap and delete[] cannot stand in
    // for each other.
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

// The old block is released first and its contents are not carried over. On failure the object
// stays empty with size 0. Mapped memory starts zeroed, but a block from new[] holds indeterminate
// bytes, so callers must write a record before reading it.
bool TPageMemory::Reset(std::size_t size) {
  Release();
  if (size == 0) return true;
  if (size >= kMapThreshold) {
    void* p =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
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

// ---- TRecordsPage ----

TRecordsPage::TRecordsPage(std::int32_t maxRecordCount, TDareDataManager& dataManager)
    : RecordSize(dataManager.RecordSize), dataManager_(dataManager) {
  SetMaxRecordCount(maxRecordCount);
}

// Resizing throws away the records held, hence the count of 0. A negative n is taken as 0 and
// leaves the page without memory.
void TRecordsPage::SetMaxRecordCount(std::int32_t n) {
  const std::size_t bytes = static_cast<std::size_t>(std::max(n, 0)) * static_cast<std::size_t>(RecordSize);
  if (!data_.Reset(bytes)) fail("TRecordsPage.SetMaxRecordCount - Unable to realloc memory.");
  MaxRecordCount = std::max(n, 0);
  PageRecordCount = 0;
}

// AccessCount tells GetPageToUse whether a page was used since it was loaded, and LastAccessTime
// how long it has been idle.
void TRecordsPage::SetAccessVariables() {
  ++AccessCount;
  LastAccessTime = aaGetTickCount();
}

// The pointer leads into the page's own buffer, so it is good only until the page is reused for
// another page number or destroyed; lock the page to hold it longer.
std::uint8_t* TRecordsPage::GetRecordPtr(std::int32_t n) {
  if (!RecordExists(n)) fail("TRecordsPage.GetRecordPtr - Cannot find record");
  SetAccessVariables();
  return Data() + static_cast<std::size_t>(n - FirstRecNo) * static_cast<std::size_t>(RecordSize);
}

// Null bytes give a zero-filled record. Only the page's own count grows; the table header is left
// to the caller.
std::uint8_t* TRecordsPage::AppendRecord(const void* bytes) {
  if (PageRecordCount >= MaxRecordCount) fail("TRecordsPage.AppendRecord - Page overflow.");
  std::uint8_t* slot =
      Data() + static_cast<std::size_t>(PageRecordCount) * static_cast<std::size_t>(RecordSize);
  if (bytes != nullptr) {
    std::memcpy(slot, bytes, static_cast<std::size_t>(RecordSize));
  } else {
    std::memset(slot, 0, static_cast<std::size_t>(RecordSize));
  }
  ++PageRecordCount;
  SetAccessVariables();
  return slot;
}

void TRecordsPage::CopyRecords(std::int32_t startRecNo, std::uint8_t* dest, std::int32_t count) {
  if (!RecordExists(startRecNo)) fail("TRecordsPage.CopyRecords - StartRecNo is not in this page.");
  // The sum is formed in 64 bits so that a start near the 32-bit limit cannot wrap and pass the
  // check.
  if (count < 0 || static_cast<std::int64_t>(startRecNo) + count >
                       static_cast<std::int64_t>(FirstRecNo) + PageRecordCount) {
    fail("TRecordsPage.CopyRecords - Copy more records than available.");
  }
  const std::uint8_t* src =
      Data() + static_cast<std::size_t>(startRecNo - FirstRecNo) * static_cast<std::size_t>(RecordSize);
  std::memmove(dest, src, static_cast<std::size_t>(count) * static_cast<std::size_t>(RecordSize));
}

void TRecordsPage::DeleteLastRecord() {
  if (PageRecordCount <= 0) fail("TRecordsPage.DeleteLastRecord - Page is already empty.");
  --PageRecordCount;
  SetAccessVariables();
}

// Gives the page a new identity and empties it without touching its buffer or LockCount. The first
// record number is computed in 64 bits and capped, since a high page number times MaxRecordCount
// can exceed 32 bits.
void TRecordsPage::Init(std::int32_t pageNo) {
  PageNo = pageNo;
  const std::int64_t first = static_cast<std::int64_t>(pageNo) * MaxRecordCount;
  FirstRecNo =
      static_cast<std::int32_t>(std::min<std::int64_t>(first, std::numeric_limits<std::int32_t>::max()));
  PageRecordCount = 0;
  AccessCount = 0;
  LastAccessTime = aaGetTickCount();
}

// PageNo is not set here, so Init must have run before with the same number.
void TRecordsPage::Read(std::int32_t pageNo) {
  AccessCount = 0;
  const std::int64_t m = MaxRecordCount;
  const std::int64_t first = static_cast<std::int64_t>(pageNo) * m;
  const std::int64_t recordCount = dataManager_.TableHeader.RecordCount;
  // With 100 records per page and 250 in the table, page 2 gets 250 - 200 = 50 records; page 3
  // would get -50, which becomes 0.
  std::int64_t k = (pageNo + 1) * m < recordCount ? m : recordCount - first;
  if (k < 0) k = 0;
  ReadRecords(
      static_cast<std::int32_t>(std::min<std::int64_t>(first, std::numeric_limits<std::int32_t>::max())),
      static_cast<std::int32_t>(k));
}

// Fills the page in three steps: file bytes, then pending log copies over them, then decoding.
// PageRecordCount is raised only at the very end, so an exception on the way leaves it at 0.
void TRecordsPage::ReadRecords(std::int32_t first, std::int32_t count) {
  if (count > MaxRecordCount) fail("TRecordsPage.ReadRecords - Cannot read so many records.");
  FirstRecNo = first;
  PageRecordCount = 0;
  if (count <= 0) return;

  TDareDataManager& dm = dataManager_;
  const std::size_t recordSize = static_cast<std::size_t>(RecordSize);
  std::uint8_t* data = Data();

  // Design mode keeps the files closed between operations.
  const bool reopen = dm.DatFile == nullptr && TDareDataManager::IsDesignMode();
  // The guard below closes the files again on every way out, exceptions included, but only if they
  // were opened here.
  if (reopen) dm.OpenFilesForDesigning();
  struct CloseAfter {
    TDareDataManager& dm;
    bool active;
    ~CloseAfter() {
      if (active) dm.CloseFilesForDesigning();
    }
  } closeAfter{dm, reopen};

  // The file part: one read of the whole run (in pieces the file API can
  // count). Records beyond what the file holds must come from the log.
  std::int64_t recordsRead = 0;
  if (dm.DatFile != nullptr) {
    files::TAbstractFile& file = *dm.DatFile;
    const std::int64_t position =
        static_cast<std::int64_t>(dm.DataOffset) + static_cast<std::int64_t>(first) * RecordSize;
    // The file API takes 32-bit positions. A run starting beyond that limit is not read from the
    // file at all, so every record of it must be found in the log.
    if (position <= std::numeric_limits<std::int32_t>::max()) {
      const auto pos32 = static_cast<std::int32_t>(position);
      if (file.GetPosition() != pos32) file.Seek(pos32, 0);
      const std::int64_t total = static_cast<std::int64_t>(count) * RecordSize;
      constexpr std::int64_t kPiece = 1 << 30;
      std::int64_t done = 0;
      while (done < total) {
        const auto want = static_cast<std::int32_t>(std::min(kPiece, total - done));
        const std::int32_t got = file.Read(data + done, want);
        if (got <= 0) break;
        done += got;
        if (got < want) break;
      }
      // Only whole records count: with 100-byte records, 250 bytes read give 2, and the third must
      // come from the log.
      recordsRead = done / RecordSize;
    }
  }

  // The log part: the newest pending copy of a record wins over the file.
  const TaaBufferLogArray* log = dm.BufferLog.get();
  const bool logged = log != nullptr && log->EntryCount() > 0;
  if (logged) {
    // Takes the cheaper direction: 3 log entries against a page of 1000 records are walked once,
    // while a one-record page with 50 entries pending needs a single look-up.
    if (log->EntryCount() <= count) {
      // Walk the log once, oldest first, so later entries overwrite.
      const std::int64_t end = static_cast<std::int64_t>(first) + count;
      for (const TaaBufferLogRecord& e : log->Entries) {
        // Only roMove entries for this run matter, and the next test passes over buffers whose
        // size is not that of a record, which keeps the copy within its slot.
        if (e.Operation != roMove || e.RecNo < first || e.RecNo >= end) continue;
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

  // Decoding comes after the merge so that log copies get the same treatment as file bytes, and
  // each record gets it once.
  for (std::int32_t i = 0; i < count; ++i) {
    std::uint8_t* record = data + static_cast<std::size_t>(i) * recordSize;
    if (dm.TableHeader.Encrypted != 0) dm.ChangeBufferEncryption(record, 0);
    dm.TerminateStrings(record);
  }
  PageRecordCount = count;
}

// ---- TaaRecordsArray ----

TaaRecordsArray::TaaRecordsArray(TDareDataManager& dataManager) : dataManager_(dataManager) {
  ResetPages();
}

// Slots are null until GetPageToUse first needs them.
bool TaaRecordsArray::AnyPageLocked() const {
  return std::any_of(Pages.begin(), Pages.end(),
                     [](const auto& p) { return p != nullptr && p->LockCount > 0; });
}

// Gives up whole-table mode once a used page had to make way. It waits while any page is locked,
// because ResetPages destroys the pages and with them the memory that callers still point into.
// The flag is cleared first because ResetPages picks the layout from it.
void TaaRecordsArray::CheckResetPages() {
  if (PagesEvicted && WholeTableMode && !AnyPageLocked()) {
    WholeTableMode = false;
    ResetPages();
  }
}

// Turns the touched flag of the last used slot into a fresh LastAccessTime. It must run before
// GetPageToUse compares times, or a page in steady use could look idle.
void TaaRecordsArray::SettleAccess() {
  if (lastSlotTouched_ && lastSlot_ >= 0) {
    TRecordsPage* page = Pages[static_cast<std::size_t>(lastSlot_)].get();
    if (page != nullptr) page->LastAccessTime = aaGetTickCount();
  }
  lastSlotTouched_ = false;
}

// Picks the layout and drops every cached page, so earlier record pointers become invalid.
// Whole-table mode can only be switched off here, when the table does not fit in a third of the
// available memory or the store is in memory. With 256 MiB available and 700-byte records, 127826
// records fit.
void TaaRecordsArray::ResetPages() {
  const std::uint64_t budget = aaGetAvailableMemory() / 3u;
  const std::uint64_t recordSize = static_cast<std::uint64_t>(std::max(dataManager_.RecordSize, 1));
  const std::uint64_t fit =
      std::min<std::uint64_t>(budget / recordSize, std::numeric_limits<std::int32_t>::max() - 1);
  const auto recordCount = static_cast<std::uint64_t>(std::max(dataManager_.TableHeader.RecordCount, 0));
  if (!(recordCount <= fit && dataManager_.FileStoreMode != files::fsmInMemory)) WholeTableMode = false;

  PageMap.Clear();
  Pages.clear();
  if (WholeTableMode) {
    PageCount = kWholeTablePageCount;
    // The + 1 makes the slots together hold more than fit records and keeps the page size above 0
    // when fit is small; the cap on fit above keeps it from overflowing.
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

// Returns the slot holding a page, or -1 when it is not loaded. A map with one entry is answered
// without a search.
std::int32_t TaaRecordsArray::GetPageIndex(std::int32_t pageNo) const {
  if (PageMap.Count() == 1) return PageMap.Key(0) == pageNo ? PageMap.Value(0) : -1;
  return PageMap.Find(pageNo);
}

// Finds a slot for pageNo, maps it and returns it with an empty page; the caller must then read or
// append records. The first unused slot wins, otherwise an unlocked page is evicted.
std::int32_t TaaRecordsArray::GetPageToUse(std::int32_t pageNo) {
  SettleAccess();
  const std::uint32_t now = aaGetTickCount();
  std::int32_t chosen = -1;
  std::int32_t candidate = -1;
  for (std::int32_t slot = 0; slot < PageCount; ++slot) {
    // The end page must stay loaded for appends and deletes. A caller that wants its slot reused
    // sets EndSlot to -1 first.
    if (slot == EndSlot) continue;
    auto& page = Pages[static_cast<std::size_t>(slot)];
    if (page == nullptr) {
      page = std::make_unique<TRecordsPage>(RecordsPerPage, dataManager_);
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
      // The first unlocked page is the default victim, and a later one replaces it only when idle
      // for more than kIdleMs and older. If slots 0, 1 and 2 were last used at 5000, 3000 and 4000
      // and all are idle long enough, slot 1 is taken.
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
  // The slot now holds another page, so the remembered last access must not lead to it any more.
  if (lastSlot_ == chosen) {
    lastSlot_ = -1;
    lastSlotTouched_ = false;
  }
  return chosen;
}

void TaaRecordsArray::LoadEndPage(std::int32_t recordCount) {
  // A table larger than all slots together is treated as if a page had been evicted, which lets
  // CheckResetPages change the layout. This comes before the division below because it can change
  // RecordsPerPage.
  if (static_cast<std::int64_t>(PageCount) * RecordsPerPage < recordCount) {
    PagesEvicted = true;
    CheckResetPages();
  }
  // With 100 records per page, 300 records end in page 299 / 100 = 2, not 3. An empty table uses
  // page 0, which is not read.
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
  LoadEndPage(dataManager_.TableHeader.RecordCount);
}

std::uint8_t* TaaRecordsArray::GetRecordDataPtrSlow(std::int32_t n) {
  SettleAccess();
  // This may reset the layout, so the page number is worked out only afterwards.
  CheckEndPageLoaded();
  if (n < 0) fail("TRecordsPage.GetRecordPtr - Cannot find record");
  const std::int32_t slot = LoadPage(GetPageNoByRecNo(n));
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

// RecordCount must still be the count before the append, since it serves as the number of the new
// record when a new page is needed.
std::uint8_t* TaaRecordsArray::Append(const void* bytes) {
  SettleAccess();
  CheckResetPages();
  CheckEndPageLoaded();
  TRecordsPage* end = Pages[static_cast<std::size_t>(EndSlot)].get();
  if (end->PageRecordCount >= end->MaxRecordCount) {
    const std::int32_t nextPage = GetPageNoByRecNo(dataManager_.TableHeader.RecordCount);
    std::int32_t slot = GetPageIndex(nextPage);
    if (slot == -1 || slot == EndSlot) {
      slot = GetPageToUse(nextPage);
    } else {
      // A page already mapped under the next number is emptied in place, so that the number does
      // not get a second slot.
      Pages[static_cast<std::size_t>(slot)]->Init(nextPage);
    }
    EndSlot = slot;
    end = Pages[static_cast<std::size_t>(slot)].get();
  }
  return end->AppendRecord(bytes);
}

// Keeps record numbers dense by moving the last record into the gap. Deleting record 3 of 10 finds
// RecordCount at 9, copies record 9 over record 3 and drops the end page's last entry.
void TaaRecordsArray::Delete(std::int32_t n) {
  // RecordCount has already been lowered: the record being dropped is the
  // one numbered RecordCount.
  SettleAccess();
  const std::int32_t last = dataManager_.TableHeader.RecordCount;
  if (EndSlot == -1) LoadEndPage(last + 1);
  TRecordsPage* end = Pages[static_cast<std::size_t>(EndSlot)].get();
  if (n != last) {
    const std::int32_t slot = GetPageIndex(GetPageNoByRecNo(n));
    // Only a loaded page is patched; otherwise record n is fetched by Read when next needed.
    if (slot != -1) {
      TRecordsPage& target = *Pages[static_cast<std::size_t>(slot)];
      if (target.RecordExists(n)) end->CopyRecords(last, target.GetRecordPtr(n), 1);
    }
  }
  end->DeleteLastRecord();
  // An emptied end page gives way to the one before it, while page 0 stays the end page even when
  // empty.
  if (end->PageRecordCount == 0 && end->PageNo > 0) {
    const std::int32_t previous = end->PageNo - 1;
    if (PageMap.FindPosition(end->PageNo) >= 0) PageMap.Delete(end->PageNo);
    end->PageNo = -1;
    if (lastSlot_ == EndSlot) {
      lastSlot_ = -1;
      lastSlotTouched_ = false;
    }
    // Cleared before GetPageToUse, which would otherwise skip the slot just emptied.
    EndSlot = -1;
    std::int32_t slot = GetPageIndex(previous);
    if (slot == -1) {
      slot = GetPageToUse(previous);
      Pages[static_cast<std::size_t>(slot)]->Read(previous);
    }
    EndSlot = slot;
  }
}

// Loads the page if needed and pins it: GetPageToUse passes over it and CheckResetPages holds back
// until the count is 0 again. Locks add up, so each needs its own UnlockRecordPage.
void TaaRecordsArray::LockRecordPage(std::int32_t n) {
  (void)GetRecordDataPtr(n);
  const std::int32_t slot = n < 0 ? -1 : GetPageIndex(GetPageNoByRecNo(n));
  if (slot == -1) fail("TaaRecordsArray.LockRecordPage - Page is already unloaded.");
  ++Pages[static_cast<std::size_t>(slot)]->LockCount;
}

void TaaRecordsArray::UnlockRecordPage(std::int32_t n) {
  const std::int32_t slot = n < 0 ? -1 : GetPageIndex(GetPageNoByRecNo(n));
  if (slot == -1) fail("TaaRecordsArray.UnlockRecordPage - Page is already unloaded.");
  TRecordsPage& page = *Pages[static_cast<std::size_t>(slot)];
  // An unlock without a matching lock leaves the count at 0, as a negative count would cancel out
  // a later lock.
  if (page.LockCount > 0) --page.LockCount;
}

}  // namespace bidlark::engine

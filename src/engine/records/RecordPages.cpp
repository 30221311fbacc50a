#include "engine/records/RecordPages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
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
  return static_cast<std::int32_t>(a - b) < 0;
}

}  // namespace

// ---- TPageMemory ----

TPageMemory::~TPageMemory() {
  Release();
}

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

void TPageMemory::Populate(std::size_t offset, std::size_t size) const {
#ifdef MADV_POPULATE_WRITE
  // Only the system pages the bytes lie in, which the read touches anyway.
  constexpr std::size_t kPopulateAtLeast = 64u * 1024u;
  if (!mapped_ || size < kPopulateAtLeast || offset + size > size_) return;
  const auto systemPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t first = offset / systemPage * systemPage;
  const std::size_t end = std::min(size_, (offset + size + systemPage - 1) / systemPage * systemPage);
  (void)::madvise(data_ + first, end - first, MADV_POPULATE_WRITE);
#else
  (void)offset;
  (void)size;
#endif
}

// ---- TRecordsPage ----

TRecordsPage::TRecordsPage(std::int32_t maxRecordCount, TaaRecordsArray& records)
    : RecordSize(records.layout_.RecordSize), records_(records) {
  // The largest power of two of records that fits in a block.
  const std::size_t perChunk = kBlockBytes / static_cast<std::size_t>(std::max(RecordSize, 1));
  while (chunkShift_ < 24 && (std::size_t{2} << chunkShift_) <= perChunk) ++chunkShift_;
  SetMaxRecordCount(maxRecordCount);
}

void TRecordsPage::SetMaxRecordCount(std::int32_t n) {
  const auto records = static_cast<std::size_t>(std::max(n, 0));
  // Nothing of the old records survives, whatever happens below.
  MaxRecordCount = 0;
  PageRecordCount = 0;
  loaded_.clear();
  waitingChunks_ = 0;
  lastLoad_ = {};
  if (!data_.Reset(records * static_cast<std::size_t>(RecordSize)))
    fail("TRecordsPage.SetMaxRecordCount - Unable to realloc memory.");
  MaxRecordCount = static_cast<std::int32_t>(records);
}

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
  if (chunk >= loaded_.size()) {
    loaded_.resize(chunk + 1, 1);
  } else if (loaded_[chunk] == 0) {
    LoadChunk(chunk);
  }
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
  if (count < 0 || static_cast<std::int64_t>(startRecNo) + count >
                       static_cast<std::int64_t>(FirstRecNo) + PageRecordCount) {
    fail("TRecordsPage.CopyRecords - Copy more records than available.");
  }
  EnsureLoaded(startRecNo - FirstRecNo, count);
  const std::uint8_t* src =
      Data() + static_cast<std::size_t>(startRecNo - FirstRecNo) * static_cast<std::size_t>(RecordSize);
  std::memmove(dest, src, static_cast<std::size_t>(count) * static_cast<std::size_t>(RecordSize));
}

void TRecordsPage::DeleteLastRecord() {
  if (PageRecordCount <= 0) fail("TRecordsPage.DeleteLastRecord - Page is already empty.");
  --PageRecordCount;
  SetAccessVariables();
}

void TRecordsPage::Init(std::int32_t pageNo) {
  PageNo = pageNo;
  const std::int64_t first = static_cast<std::int64_t>(pageNo) * MaxRecordCount;
  FirstRecNo =
      static_cast<std::int32_t>(std::min<std::int64_t>(first, std::numeric_limits<std::int32_t>::max()));
  PageRecordCount = 0;
  loaded_.clear();
  waitingChunks_ = 0;
  scatteredLoads_ = 0;
  readAhead_ = 0;
  lastLoad_ = {};
  AccessCount = 0;
  LastAccessTime = records_.source_.Now();
}

void TRecordsPage::Read(std::int32_t pageNo) {
  AccessCount = 0;
  const std::int64_t m = MaxRecordCount;
  const std::int64_t first = static_cast<std::int64_t>(pageNo) * m;
  const std::int64_t recordCount = records_.source_.RecordCount();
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
  loaded_.assign(
      (static_cast<std::size_t>(PageRecordCount) + (std::size_t{1} << chunkShift_) - 1) >> chunkShift_, 0);
  waitingChunks_ = loaded_.size();
  lastLoad_ = {};
}

void TRecordsPage::EnsureLoaded(std::int32_t index, std::int32_t count) {
  if (count <= 0) return;
  const auto firstChunk = static_cast<std::size_t>(index) >> chunkShift_;
  const auto lastChunk = static_cast<std::size_t>(index + count - 1) >> chunkShift_;
  for (std::size_t c = firstChunk; c <= lastChunk; ++c) {
    if (loaded_[c] == 0) LoadChunk(c);
  }
}

void TRecordsPage::LoadChunk(std::size_t c) {
  std::size_t first = c;
  std::size_t last = c;
  const std::size_t chunks = loaded_.size();
  const bool forwards = lastLoad_.Last + 1 == c;
  const bool backwards = !forwards && lastLoad_.First == c + 1;
  if (forwards || backwards) {
    // A sequential walk: read ahead in its direction, more on every step.
    readAhead_ = readAhead_ == 0 ? kMinReadAhead : std::min(readAhead_ * 2, kMaxReadAhead);
    if (forwards) {
      while (last + 1 < chunks && last + 1 < c + readAhead_ && loaded_[last + 1] == 0) ++last;
    } else {
      while (first > 0 && first + readAhead_ > c && loaded_[first - 1] == 0) --first;
    }
  } else {
    readAhead_ = 0;
    if (static_cast<std::size_t>(++scatteredLoads_) >
        std::max<std::size_t>(kScatteredLoads, chunks / kScatteredShare)) {
      // Read all over a good part of the page (a walk of a whole index): the
      // waiting chunks of c's group around it.
      const std::size_t groupFirst = c - c % kWalkGroupBlocks;
      const std::size_t groupLast = std::min(groupFirst + kWalkGroupBlocks, chunks) - 1;
      while (first > groupFirst && loaded_[first - 1] == 0) --first;
      while (last < groupLast && loaded_[last + 1] == 0) ++last;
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
  LoadChunks(c, c);
  lastLoad_ = {c, c};
}

void TRecordsPage::LoadChunks(std::size_t first, std::size_t last) {
  const std::int64_t begin = static_cast<std::int64_t>(first) << chunkShift_;
  const std::int64_t end =
      std::min<std::int64_t>(static_cast<std::int64_t>(last + 1) << chunkShift_, PageRecordCount);
  if (end > begin) FillRecords(static_cast<std::int32_t>(begin), static_cast<std::int32_t>(end - begin));
  for (std::size_t c = first; c <= last; ++c) {
    if (loaded_[c] == 0) --waitingChunks_;
    loaded_[c] = 1;
  }
}

void TRecordsPage::FillRecords(std::int32_t index, std::int32_t count) {
  TaaRecordSource& source = records_.source_;
  const TaaRecordLayout& layout = records_.layout_;
  const std::size_t recordSize = static_cast<std::size_t>(RecordSize);
  std::uint8_t* data = Data() + static_cast<std::size_t>(index) * recordSize;
  const std::int32_t first = FirstRecNo + index;

  // The file part: one positioned read of the whole run. Records beyond
  // what the file holds must come from the log.
  std::int64_t recordsRead = 0;
  {
    files::TAbstractFile* file = source.BeginRead();
    struct EndRead {
      TaaRecordSource& source;
      ~EndRead() { source.EndRead(); }
    } endRead{source};
    const std::int64_t position =
        static_cast<std::int64_t>(layout.DataOffset) + static_cast<std::int64_t>(first) * RecordSize;
    if (file != nullptr && position <= std::numeric_limits<std::int32_t>::max()) {
      const std::int64_t total = static_cast<std::int64_t>(count) * RecordSize;
      data_.Populate(static_cast<std::size_t>(index) * recordSize, static_cast<std::size_t>(total));
      constexpr std::int64_t kPiece = 1 << 30;
      std::int64_t done = 0;
      while (done < total) {
        const auto want = static_cast<std::int32_t>(std::min(kPiece, total - done));
        const std::int32_t got = file->ReadAt(position + done, data + done, want);
        ++records_.stats_.Reads;
        records_.stats_.Bytes += want;
        if (got <= 0) break;
        done += got;
        if (got < want) break;
      }
      recordsRead = done / RecordSize;
    }
  }

  // The log part: the newest pending copy of a record wins over the file.
  const TaaBufferLogArray* log = source.Log();
  const bool logged = log != nullptr && log->EntryCount() > 0;
  if (logged) {
    if (log->EntryCount() <= count) {
      // Walk the log once, oldest first, so later entries overwrite.
      const std::int64_t end = static_cast<std::int64_t>(first) + count;
      for (const TaaBufferLogRecord& e : log->Entries) {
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

  const bool encrypted = source.Encrypted();
  const TaaRecordCipher cipher = source.Cipher();
  for (std::int32_t i = 0; i < count; ++i) {
    std::uint8_t* record = data + static_cast<std::size_t>(i) * recordSize;
    if (encrypted) cipher.Decipher(record);
    for (const std::int32_t offset : layout.StringEndOffsets) record[offset] = 0;
  }
}

// ---- TaaRecordsArray ----

TaaRecordsArray::TaaRecordsArray(TaaRecordSource& source, TaaRecordLayout layout)
    : source_(source), layout_(std::move(layout)) {
  ResetPages();
}

bool TaaRecordsArray::AnyPageLocked() const {
  return std::any_of(Pages.begin(), Pages.end(),
                     [](const auto& p) { return p != nullptr && p->LockCount > 0; });
}

void TaaRecordsArray::CheckResetPages() {
  if (PagesEvicted && WholeTableMode && !AnyPageLocked()) {
    WholeTableMode = false;
    ResetPages();
  }
}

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
  if (!(recordCount <= fit && !layout_.KeptInMemory)) WholeTableMode = false;

  PageMap.Clear();
  Pages.clear();
  if (WholeTableMode) {
    PageCount = kWholeTablePageCount;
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
  if (PageMap.Count() == 1) return PageMap.Key(0) == pageNo ? PageMap.Value(0) : -1;
  return PageMap.Find(pageNo);
}

std::int32_t TaaRecordsArray::GetPageToUse(std::int32_t pageNo) {
  SettleAccess();
  const std::uint32_t now = source_.Now();
  std::int32_t chosen = -1;
  std::int32_t candidate = -1;
  for (std::int32_t slot = 0; slot < PageCount; ++slot) {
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
  if (lastSlot_ == chosen) {
    lastSlot_ = -1;
    lastSlotTouched_ = false;
  }
  return chosen;
}

void TaaRecordsArray::LoadEndPage(std::int32_t recordCount) {
  if (static_cast<std::int64_t>(PageCount) * RecordsPerPage < recordCount) {
    PagesEvicted = true;
    CheckResetPages();
  }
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

std::uint8_t* TaaRecordsArray::Append(const void* bytes) {
  SettleAccess();
  CheckResetPages();
  CheckEndPageLoaded();
  TRecordsPage* end = Pages[static_cast<std::size_t>(EndSlot)].get();
  if (end->PageRecordCount >= end->MaxRecordCount) {
    const std::int32_t nextPage = GetPageNoByRecNo(source_.RecordCount());
    std::int32_t slot = GetPageIndex(nextPage);
    if (slot == -1 || slot == EndSlot) {
      slot = GetPageToUse(nextPage);
    } else {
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
  if (EndSlot == -1) LoadEndPage(last + 1);
  TRecordsPage* end = Pages[static_cast<std::size_t>(EndSlot)].get();
  if (n != last) {
    const std::int32_t slot = GetPageIndex(GetPageNoByRecNo(n));
    if (slot != -1) {
      TRecordsPage& target = *Pages[static_cast<std::size_t>(slot)];
      if (target.RecordExists(n)) end->CopyRecords(last, target.GetRecordPtr(n), 1);
    }
  }
  end->DeleteLastRecord();
  if (end->PageRecordCount == 0 && end->PageNo > 0) {
    const std::int32_t previous = end->PageNo - 1;
    if (PageMap.FindPosition(end->PageNo) >= 0) PageMap.Delete(end->PageNo);
    end->PageNo = -1;
    if (lastSlot_ == EndSlot) {
      lastSlot_ = -1;
      lastSlotTouched_ = false;
    }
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
  if (slot == -1) fail("TaaRecordsArray.LockRecordPage - Page is already unloaded.");
  ++Pages[static_cast<std::size_t>(slot)]->LockCount;
}

void TaaRecordsArray::UnlockRecordPage(std::int32_t n) {
  const std::int32_t slot = n < 0 ? -1 : GetPageIndex(GetPageNoByRecNo(n));
  if (slot == -1) fail("TaaRecordsArray.UnlockRecordPage - Page is already unloaded.");
  TRecordsPage& page = *Pages[static_cast<std::size_t>(slot)];
  if (page.LockCount > 0) --page.LockCount;
}

// ---- record operations ----

void TaaRecordsArray::ReadRun(std::int32_t first, std::int32_t count, std::uint8_t* dest) {
  if (count < 0 || first < 0 || static_cast<std::int64_t>(first) + count > source_.RecordCount()) {
    fail("TaaRecordsArray.ReadRun - Copy more records than available.");
  }
  const auto recordSize = static_cast<std::size_t>(layout_.RecordSize);
  while (count > 0) {
    (void)GetRecordDataPtr(first);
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
  std::memmove(target, bytes, static_cast<std::size_t>(layout_.RecordSize));
  LogWrite(target, n);
}

void TaaRecordsArray::RemoveMovingLast(std::int32_t n, const std::uint8_t* lastBytes) {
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
  cipher.Encipher(log->AppendRecord(record, layout_.RecordSize, recNo));
}

bool TaaRecordsArray::FlushWhenDue() {
  TaaBufferLogArray* log = source_.Log();
  return log != nullptr && log->CheckOverflow();
}

}  // namespace bidlark::engine

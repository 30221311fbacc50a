#include "container/SingleFileSystem.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <streambuf>

#include "codec/Exception.h"
#include "container/ContainerArrays.h"
#include "container/DirManager.h"
#include "container/FreeSpaceManager.h"
#include "container/OsFile.h"
#include "container/PageFileManager.h"
#include "container/UserFilePageMap.h"

namespace bidlark::container {

namespace {

[[noreturn]] void raise(const std::string& message) {
  throw bidlark::Exception(message);
}

constexpr char kCRLF[] = "\r\n";

std::function<void(const std::string&)>& rebuildStepHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

void rebuildStep(const char* step) {
  if (rebuildStepHook()) rebuildStepHook()(step);
}

// An output stream buffer writing to an OsFile, so that saving a copy obeys
// the sharing rules (it cannot empty a file that is open, the container's
// own file included).
class OsFileOutBuf final : public std::streambuf {
 public:
  // The put area is the whole buffer, so characters collect there until it is full, the stream is
  // flushed or the position is moved. The file is held by reference and must outlive this object,
  // whose destructor still writes to it.
  explicit OsFileOutBuf(OsFile& file) : file_(file) { setp(buffer_, buffer_ + sizeof buffer_); }
  ~OsFileOutBuf() override { (void)sync(); }
  bool failed() const { return failed_; }

 protected:
  // Called when the buffer is full. The buffer is emptied first, so there is room for ch; an eof
  // argument asks for the flush alone, and not_eof turns it into a value that does not read as
  // failure.
  int_type overflow(int_type ch) override {
    if (!flushBuffer()) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }
  int sync() override { return flushBuffer() ? 0 : -1; }
  // Pending bytes belong at the old position, so they are written before the position changes. The
  // end is taken from the file size after that flush, which counts the bytes just written.
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    if (!flushBuffer()) return pos_type(off_type(-1));
    if (dir == std::ios_base::beg)
      position_ = off;
    else if (dir == std::ios_base::cur)
      position_ += off;
    else
      position_ = file_.size() + off;
    return pos_type(position_);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode mode) override {
    return seekoff(off_type(pos), std::ios_base::beg, mode);
  }

 private:
  // Writes the pending bytes at position_ and empties the buffer. A short write sets failed_,
  // which is not cleared again, so later flushes keep reporting failure even when their own bytes
  // went out.
  bool flushBuffer() {
    const std::ptrdiff_t n = pptr() - pbase();
    if (n > 0) {
      if (file_.writeAt(position_, pbase(), n) != n) failed_ = true;
      // The position moves on and the buffer is reset after a short write too; otherwise overflow
      // would have no room and the same bytes would be tried again.
      position_ += n;
      setp(buffer_, buffer_ + sizeof buffer_);
    }
    return !failed_;
  }

  OsFile& file_;
  char buffer_[1 << 16];
  std::int64_t position_ = 0;
  bool failed_ = false;
};

// Whether one stored directory entry makes sense: its three flags are 0 or
// 1 and its parent is an entry (or the root).
bool plausibleEntry(const std::uint8_t* in, std::int32_t elementCount) {
  const std::int32_t parent = LoadI32(in + 40);
  return in[220] <= 1 && in[221] <= 1 && in[222] <= 1 && parent >= -1 && parent < elementCount;
}

// Whether the page key recovered from a password deciphers the directory:
// the first directory page whose stored bytes pass their check value must
// hold entries that make sense under it. The format's own password check
// is 16 bits wide and lets about one wrong password in 65,536 through;
// the pages of such a password's key decipher to noise. True when no
// directory page can tell (an empty container, a directory stored plain,
// or no readable directory page: the damage is then found where it lies).
bool directoryDeciphers(TPageFileManager& pageFile) {
  const TSFHeader& h = pageFile.Header();
  if (h.DirPageCount <= 0 || h.DirElementCount <= 0) return true;
  const std::int32_t perPage = pageFile.GetPageDataSize() / static_cast<std::int32_t>(kDirElementSize);
  const std::int32_t pageBytes = perPage * static_cast<std::int32_t>(kDirElementSize);
  TFFPage page;
  pageFile.AllocPageBuffer(page);
  std::int32_t pageNo = h.FirstDirPage;
  constexpr std::int32_t kPagesTried = 64;
  for (std::int32_t k = 0; k < h.DirPageCount && k < kPagesTried; ++k) {
    if (pageNo < 1 || pageNo >= h.TotalPageCount) return true;
    if (pageFile.ReadPage(page, pageNo, true, "", pageBytes)) {
      if (page.Header.EncryptionType != 1) return true;
      if (!TPageFileManager::DecodeBuffer(page.Data.data(), static_cast<std::size_t>(pageBytes),
                                          pageFile.PageKey(), 1))
        return false;
      const std::int64_t first = static_cast<std::int64_t>(k) * perPage;
      const auto count =
          static_cast<std::int32_t>(std::min<std::int64_t>(perPage, h.DirElementCount - first));
      for (std::int32_t i = 0; i < count; ++i)
        if (!plausibleEntry(page.Data.data() + static_cast<std::size_t>(i) * kDirElementSize,
                            h.DirElementCount))
          return false;
      return true;
    }
    if (pageFile.LastError() != pfmErrCheckValue) return true;
    pageNo = page.Header.NextPageNo;
  }
  return true;
}

}  // namespace

// State of one open user file. DirIndex is the entry's place in the directory table, Position a
// byte offset that may lie past the end of the file, and FileKey the key the directory manager
// returned when the file's password was checked.
struct TSingleFileSystem::TUserFileHandle {
  std::int32_t DirIndex = -1;
  std::int64_t Position = 0;
  std::uint16_t Mode = 0;
  std::string FileKey;
};

// --- Construction ---------------------------------------------------------------

TSingleFileSystem::TSingleFileSystem(const std::string& fileName, std::uint16_t mode, bool inMemory,
                                     const std::string& password, const std::string& question,
                                     const std::string& answer, TSFSCompressionLevel /*level*/,
                                     std::int32_t pageSizeKB, std::int32_t extentPageCount)
    : fileName_(fileName), mode_(mode), inMemory_(inMemory) {
  // An in-memory container whose file exists is loaded from it, not replaced.
  if (inMemory_ && mode_ == fmCreate && osFileExists(fileName_)) mode_ = fmOpenReadWrite;
  handles_ = std::make_unique<TSortedPtrArray<TUserFileHandle>>();
  openContainer(mode_, password, question, answer, pageSizeKB, extentPageCount);
}

// Shorthand for a container on disk with 4 KB pages and 16 pages per extent. Of the 4096 bytes in
// a page 32 are its header, which leaves 4064 bytes of file data.
TSingleFileSystem::TSingleFileSystem(const std::string& fileName, std::uint16_t mode,
                                     const std::string& password, const std::string& question,
                                     const std::string& answer, TSFSCompressionLevel level)
    : TSingleFileSystem(fileName, mode, false, password, question, answer, level, 4, 16) {}

TSingleFileSystem::TSingleFileSystem(const std::string& fileName, const std::string& password, TSalvageOpen)
    : fileName_(fileName), mode_(fmOpenReadWrite | fmShareDenyWrite), salvage_(true) {
  handles_ = std::make_unique<TSortedPtrArray<TUserFileHandle>>();
  openContainer(mode_, password, "", "", 4, 16);
}

// User handles are dropped first, without closing them one by one in the directory. The flush has
// to come before releaseManagers, while the page manager still exists, and its exceptions must not
// leave a destructor.
TSingleFileSystem::~TSingleFileSystem() {
  handles_.reset();
  try {
    if (pageFile_ && !readOnly_) pageFile_->FlushFileBuffers();
  } catch (...) {
    // A destructor cannot report a failed flush; the parts still close.
  }
  releaseManagers();
}

void TSingleFileSystem::openContainer(std::uint16_t mode, const std::string& password,
                                      const std::string& question, const std::string& answer,
                                      std::int32_t pageSizeKB, std::int32_t extentPageCount) {
  pageFile_ = std::make_unique<TPageFileManager>(fileName_, mode, password, question, answer, inMemory_,
                                                 pageSizeKB, extentPageCount);
  // The page manager recovered the page key from the password once; a wrong
  // password must not get any further.
  if (mode != fmCreate && pageFile_->Header().Encrypted != 0 &&
      (!pageFile_->PasswordValid() || !directoryDeciphers(*pageFile_))) {
    pageFile_.reset();
    raise("TSingleFileSystem.Create - invalid password specified, file name = \"" + fileName_ + "\"");
  }
  password_ = password;
  makeManagers();
  readOnly_ = pageFile_->ReadOnly();
  exclusive_ = pageFile_->Exclusive();
  if (pageFile_->Header().Encrypted == 0) password_.clear();
}

void TSingleFileSystem::makeManagers() {
  try {
    if (salvage_) {
      salvageNotes_.clear();
      unreadableMapPages_.clear();
      freeSpace_ = std::make_unique<TFreeSpaceManager>(*pageFile_, unreadableMapPages_);
      for (const std::int32_t pageNo : unreadableMapPages_)
        salvageNotes_.push_back("Free-space map page " + std::to_string(pageNo) +
                                " cannot be read; the pages it covers count as in use.");
      directory_ = std::make_unique<TDIRManager>(*pageFile_, *freeSpace_, salvageNotes_);
      fileMaps_ = std::make_unique<TUserFilePageMapManager>(*pageFile_, *freeSpace_);
    } else {
      std::vector<std::int32_t> torn;
      freeSpace_ = std::make_unique<TFreeSpaceManager>(*pageFile_, torn);
      for (const std::int32_t pageNo : torn) checkTornMapPage(pageNo);
      directory_ = std::make_unique<TDIRManager>(*pageFile_, *freeSpace_);
      fileMaps_ = std::make_unique<TUserFilePageMapManager>(*pageFile_, *freeSpace_);
      if (!torn.empty()) rebuildTornMaps(torn);
    }
  } catch (...) {
    releaseManagers();
    throw;
  }
}

// The PFS, GAM and SGAM pages stand at fixed places and are rewritten in
// place, so a process killed while writing one can leave it torn: the
// blocks before the cut new, the rest old, and its check value failing.
// Everything the maps say follows from the pages in use (the header, the
// map and directory pages, and each file's map and data pages), so such a
// page is rebuilt from those, with every other map page, instead of
// stopping the open. A read-only open keeps the conservative reading
// (every page a torn page covers counts as in use): it allocates nothing.
// A map page that is missing or unreadable for another reason
// (checkTornMapPage), or a directory or file map that does not name pages
// of the container, still fails the open as before.
void TSingleFileSystem::raiseMapLoadError(std::int32_t pageNo) const {
  auto listed = [](const TIntegerArray& pages, std::int32_t n) {
    return std::find(pages.Items().begin(), pages.Items().end(), n) != pages.Items().end();
  };
  if (listed(freeSpace_->PFSPageMap(), pageNo))
    raise("TFreeSpaceManager.LoadPFS - can not load page, pageNo = " + std::to_string(pageNo));
  if (listed(freeSpace_->GAMPageMap(), pageNo))
    raise("TFreeSpaceManager.LoadGAM - can not load page, pageNo = " + std::to_string(pageNo));
  raise("TFreeSpaceManager.LoadGAM - can not load SGAM page, pageNo = " + std::to_string(pageNo - 1));
}

void TSingleFileSystem::checkTornMapPage(std::int32_t pageNo) const {
  TFFPage page;
  pageFile_->AllocPageBuffer(page);
  const bool read = pageFile_->ReadPage(page, pageNo, true, "", -1);
  const std::int32_t code = pageFile_->LastError();
  if (read || (code != pfmErrCheckValue && code != pfmErrDecode)) raiseMapLoadError(pageNo);
}

void TSingleFileSystem::rebuildTornMaps(const std::vector<std::int32_t>& torn) {
  if (pageFile_->ReadOnly()) return;
  const TFreeSpaceManager& maps = *freeSpace_;

  // Pages the file does not hold cannot be in use: a damaged header's page
  // count must not size the table.
  const std::int32_t total = static_cast<std::int32_t>(std::min<std::int64_t>(
      pageFile_->Header().TotalPageCount, pageFile_->File().GetSize() / pageFile_->Header().PageSize + 1));
  std::vector<std::uint8_t> inUse(static_cast<std::size_t>(std::max(total, 1)), 0);
  auto use = [&](std::int32_t pageNo) {
    if (pageNo < 1 || pageNo >= total) raiseMapLoadError(torn.front());
    inUse[static_cast<std::size_t>(pageNo)] = 1;
  };
  inUse[0] = 1;
  for (std::int32_t i = 0; i < maps.PFSPageMap().ItemCount(); ++i) use(maps.PFSPageMap()[i]);
  for (std::int32_t i = 0; i < maps.GAMPageMap().ItemCount(); ++i) {
    use(maps.GAMPageMap()[i]);
    use(maps.GAMPageMap()[i] + 1);
  }
  for (std::int32_t i = 0; i < directory_->DirPageMap().ItemCount(); ++i) use(directory_->DirPageMap()[i]);
  const TDIRArray& entries = directory_->Entries();
  for (std::int32_t i = 0; i < entries.ItemCount(); ++i) {
    const TDirectoryElement& entry = entries.Item(i);
    if (entry.Deleted != 0 || entry.IsDirectory != 0 || entry.FirstMapPageNo == -1) continue;
    TIntegerArray* mapPages = nullptr;
    TIntegerArray* dataPages = nullptr;
    try {
      fileMaps_->GetMaps(entry, mapPages, dataPages);
    } catch (const bidlark::Exception&) {
      raiseMapLoadError(torn.front());  // pages in use cannot be told: that is for the repair
    }
    for (std::int32_t k = 0; k < mapPages->ItemCount(); ++k) use((*mapPages)[k]);
    for (std::int32_t k = 0; k < dataPages->ItemCount(); ++k) use((*dataPages)[k]);
  }
  freeSpace_->RebuildFrom(inUse);
  pageFile_->FlushFileBuffers();
}

// Releases in the reverse order of makeManagers, since the first two hold references to the free
// space manager. The page manager stays, which lets internalRepair change the geometry of a new
// container and build these three again.
void TSingleFileSystem::releaseUpperManagers() {
  fileMaps_.reset();
  directory_.reset();
  freeSpace_.reset();
}

void TSingleFileSystem::releaseManagers() {
  releaseUpperManagers();
  pageFile_.reset();
}

// --- Handles -------------------------------------------------------------------------

TSingleFileSystem::TUserFileHandle* TSingleFileSystem::findHandle(std::int32_t handle) const {
  // An unknown handle gives null, which the callers turn into their own failure value. The record
  // belongs to handles_ and is gone after FileClose or a successful rebuild.
  return handles_ ? handles_->Find(handle) : nullptr;
}

// Returns a reference, so the result must not be used after the handle is closed. The static empty
// string gives the other branch an object that outlives the call.
const std::string& TSingleFileSystem::keyFor(const TDirectoryElement& entry,
                                             const TUserFileHandle& handle) const {
  // An empty key makes the page manager use the container's page key (itself
  // empty without a container password).
  static const std::string kContainerKey;
  return entry.Encrypted != 0 ? handle.FileKey : kContainerKey;
}

bool TSingleFileSystem::canWrite(const TUserFileHandle& handle) const {
  // fmCreate is compared as a whole value before the access bits are masked out, because it is a
  // mode of its own and not a combination of access and share bits.
  return !readOnly_ && (handle.Mode == fmCreate || (handle.Mode & kAccessMask) != fmOpenRead);
}

std::int32_t TSingleFileSystem::FileCreate(const std::string& fileName, const std::string& password,
                                           const std::string& question, const std::string& answer) {
  // A name too long to be told apart would find, and replace, another file.
  if (readOnly_ || !PathNamesFit(fileName)) return -1;
  const std::int32_t existing = directory_->FindByName(fileName);
  if (existing >= 0) {
    const TDirectoryElement& entry = directory_->Entries().Item(existing);
    if (entry.IsDirectory != 0 && directory_->Entries().HasChildren(existing)) return -1;
    if (!DeleteFile(fileName)) return sfsErrFileIsOpen;
  }
  return directory_->FileCreate(fileName, password, question, answer);
}

std::int32_t TSingleFileSystem::FileOpen(const std::string& fileName, std::uint16_t mode,
                                         const std::string& password, const std::string& question,
                                         const std::string& answer) {
  // A name too long to be told apart would open another file.
  if (!PathNamesFit(fileName)) return -1;
  if (mode == fmCreate) (void)FileCreate(fileName, password, question, answer);
  std::string fileKey;
  // The file's own password is checked once, before anything is counted.
  const std::int32_t i = directory_->FileOpen(fileName, password, fileKey, mode != fmCreate);
  if (i < 0) return i;
  auto record = std::make_unique<TUserFileHandle>();
  record->DirIndex = i;
  record->Mode = mode;
  record->FileKey = std::move(fileKey);
  const std::int32_t handle = handles_->GetNextKeyValue();
  handles_->Insert(handle, std::move(record));
  return handle;
}

// The directory's open count and the handle record are given up together. DeleteFile relies on
// that count, so a file whose handle is not closed cannot be deleted. An unknown handle is
// ignored.
void TSingleFileSystem::FileClose(std::int32_t handle) {
  TUserFileHandle* h = findHandle(handle);
  if (h == nullptr) return;
  directory_->FileClose(h->DirIndex);
  handles_->Delete(handle);
}

// Pages numbered one after the other move in one transfer, up to this many.
constexpr std::int32_t kMaxRun = 256;

std::int32_t TSingleFileSystem::FileRead(std::int32_t handle, void* buffer, std::int32_t count) {
  lastError_ = 0;
  TUserFileHandle* h = findHandle(handle);
  if (h == nullptr || count <= 0 || h->Position < 0) return 0;
  TDirectoryElement entry;
  directory_->ReadItem(h->DirIndex, entry);
  const std::int64_t available = std::min<std::int64_t>(count, entry.Size - h->Position);
  if (available <= 0) return 0;
  TIntegerArray pages;
  fileMaps_->GetPages(entry, h->Position, available, false, pages);
  if (pages.ItemCount() == 0) raise("TSingleFileSystem.FileRead - no pages were found by UFM.");
  const std::string& key = keyFor(entry, *h);
  const std::int32_t dataSize = pageFile_->GetPageDataSize();
  const std::int64_t first = h->Position % dataSize;
  const auto needed = static_cast<std::int32_t>(
      std::min<std::int64_t>(pages.ItemCount(), (first + available + dataSize - 1) / dataSize));
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::int64_t done = 0;
  for (std::int32_t i = 0; i < needed && done < available;) {
    std::int32_t run = 1;
    while (i + run < needed && run < kMaxRun && pages[i + run] == pages[i] + run) ++run;
    // The wanted bytes of the run go straight to the caller: all of its
    // pages but, in the first, the bytes before the position.
    const std::int64_t skip = i == 0 ? first : 0;
    const std::int64_t take =
        std::min<std::int64_t>(static_cast<std::int64_t>(run) * dataSize - skip, available - done);
    const std::int32_t good = pageFile_->ReadPageRun(pages[i], run, false, key, out + done, skip, take);
    if (good < run) {
      done += std::max<std::int64_t>(
          0, std::min<std::int64_t>(take, static_cast<std::int64_t>(good) * dataSize - skip));
      lastError_ = pageFile_->LastError();
      break;
    }
    done += take;
    i += run;
  }
  h->Position += done;
  return static_cast<std::int32_t>(done);
}

std::int32_t TSingleFileSystem::FileWrite(std::int32_t handle, const void* buffer, std::int32_t count) {
  lastError_ = 0;
  TUserFileHandle* h = findHandle(handle);
  if (h == nullptr || count <= 0 || !canWrite(*h) || h->Position < 0) return 0;
  const std::int32_t dataSize = pageFile_->GetPageDataSize();
  // A file cannot have more pages than a container can number.
  if ((h->Position + count) / dataSize >= std::numeric_limits<std::int32_t>::max()) return 0;
  TDirectoryElement entry;
  directory_->ReadItem(h->DirIndex, entry);
  const std::int32_t firstMapBefore = entry.FirstMapPageNo;
  // The pages this write covers whole need no zero fill when the file grows
  // into them; should the write stop early, they get it afterwards.
  const std::int64_t firstIndex = h->Position / dataSize;
  const std::int64_t wholeFrom = (h->Position + dataSize - 1) / dataSize;
  const std::int64_t wholeTo = (h->Position + count) / dataSize - 1;
  const std::string& key = keyFor(entry, *h);
  TFFPageHeader header;
  header.NextPageNo = -1;
  header.PageType = ptFileData;
  header.EncryptionType = (entry.Encrypted != 0 || pageFile_->Header().Encrypted != 0) ? 1 : 0;
  header.CRCType = 0;
  const std::int64_t first = h->Position % dataSize;
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  // Pages that already hold bytes of the file are not rewritten in place: a
  // kill can cut a page write short, and the page, with its check value and
  // its enciphered chain, would then read as neither the old nor the new
  // bytes. Their new contents go to fresh pages (taken before the file
  // grows, so that they lie before its new pages); the file's map switches
  // to them once they are written, and the old pages are freed after the
  // entry. A container that cannot grow by them is written in place.
  std::int32_t oldPageCount = 0;
  TIntegerArray pages;
  TIntegerArray fresh;
  std::vector<bool> moves;
  std::vector<std::pair<std::int32_t, std::vector<std::uint8_t>>> partial;  // plain pages read already
  try {
    oldPageCount = fileMaps_->DataPageCount(entry);
    if (firstIndex < oldPageCount) {
      fileMaps_->GetPages(entry, h->Position, count, false, pages);
      const auto replaced = static_cast<std::int32_t>(
          std::min<std::int64_t>({static_cast<std::int64_t>(oldPageCount) - firstIndex, pages.ItemCount(),
                                  (first + count + dataSize - 1) / dataSize}));
      moves.assign(static_cast<std::size_t>(replaced), true);
      if (header.EncryptionType == 0) {
        // A plain page whose bytes change only in the block of its header
        // cannot be torn: it stays where it is. (An enciphered page changes
        // to its end with any byte it changes.)
        TFFPage old;
        pageFile_->AllocPageBuffer(old);
        for (std::int32_t k = 0; k < replaced; ++k) {
          if (!pageFile_->ReadPage(old, pages[k], true, key, dataSize) || old.Header.EncryptionType != 0)
            continue;
          const std::int64_t source = static_cast<std::int64_t>(k) * dataSize - first;  // in[] of its byte 0
          const std::int64_t lo = k == 0 ? first : 0;
          const std::int64_t hi = std::min<std::int64_t>(dataSize, count - source);
          // A page written in part keeps the rest of what was read here.
          if (lo > 0 || hi < dataSize) partial.emplace_back(k, old.Data);
          const std::int64_t from = std::max<std::int64_t>(lo, pageFile_->UntornDataBytes(pages[k]));
          if (from >= hi || std::equal(in + source + from, in + source + hi, old.Data.begin() + from))
            moves[static_cast<std::size_t>(k)] = false;
        }
      }
      const auto moving = static_cast<std::int32_t>(std::count(moves.begin(), moves.end(), true));
      if (moving > 0 && !freeSpace_->GetPages(moving, pages[0] + 1, false, fresh))
        std::fill(moves.begin(), moves.end(), false);
    }
    fileMaps_->GetPages(entry, h->Position, count, true, pages, wholeFrom, wholeTo);
  } catch (...) {
    if (fresh.ItemCount() > 0) freeSpace_->FreePages(fresh);
    // Pages the file gained before the failure stay recorded with it.
    if (entry.FirstMapPageNo != firstMapBefore) directory_->WriteItem(h->DirIndex, entry);
    throw;
  }
  if (pages.ItemCount() == 0) {
    if (fresh.ItemCount() > 0) freeSpace_->FreePages(fresh);
    if (entry.FirstMapPageNo != firstMapBefore) directory_->WriteItem(h->DirIndex, entry);
    return 0;
  }
  const auto needed = static_cast<std::int32_t>(
      std::min<std::int64_t>(pages.ItemCount(), (first + count + dataSize - 1) / dataSize));
  const auto replaced = static_cast<std::int32_t>(moves.size());
  std::vector<std::int32_t> targets(pages.Items().begin(), pages.Items().begin() + needed);
  for (std::int32_t k = 0, f = 0; k < replaced; ++k)
    if (moves[static_cast<std::size_t>(k)]) targets[static_cast<std::size_t>(k)] = fresh[f++];
  TFFPage page;
  std::vector<std::uint8_t> data;
  std::int64_t done = 0;
  std::int32_t i = 0;  // pages before it are written
  while (i < needed && done < count) {
    const std::int64_t offset = i == 0 ? first : 0;
    const std::int64_t take = std::min<std::int64_t>(dataSize - offset, count - done);
    if (take < dataSize) {
      // Part of a page: the rest of it stays as it was.
      if (page.Data.empty()) pageFile_->AllocPageBuffer(page);
      const auto known =
          std::find_if(partial.begin(), partial.end(), [i](const auto& p) { return p.first == i; });
      if (known != partial.end()) {
        std::copy(known->second.begin(), known->second.end(), page.Data.begin());
      } else if (!pageFile_->ReadPage(page, pages[i], false, key, dataSize)) {
        lastError_ = pageFile_->LastError();
        break;
      }
      std::copy_n(in + done, take, page.Data.data() + offset);
      page.Header = header;
      if (!pageFile_->WritePage(page, targets[static_cast<std::size_t>(i)], key, dataSize)) {
        lastError_ = pageFile_->LastError();
        break;
      }
      done += take;
      ++i;
      continue;
    }
    // Whole pages, as many in a row as are numbered one after the other.
    std::int32_t run = 1;
    while (i + run < needed && run < kMaxRun &&
           targets[static_cast<std::size_t>(i + run)] == targets[static_cast<std::size_t>(i)] + run &&
           count - done - static_cast<std::int64_t>(run) * dataSize >= dataSize)
      ++run;
    data.resize(static_cast<std::size_t>(run) * static_cast<std::size_t>(dataSize));
    std::copy_n(in + done, static_cast<std::int64_t>(run) * dataSize, data.data());
    const std::int32_t put =
        pageFile_->WritePageRun(targets[static_cast<std::size_t>(i)], run, header, key, data.data());
    done += static_cast<std::int64_t>(put) * dataSize;
    i += put;
    if (put < run) {
      lastError_ = pageFile_->LastError();
      break;
    }
  }
  if (done < count) {
    // New pages this write meant to fill whole and did not reach get their
    // zero fill now, so that they read as a gap if the file later grows past them.
    std::vector<std::int32_t> unfilled;
    for (std::int32_t k = i; k < pages.ItemCount(); ++k) {
      const std::int64_t index = firstIndex + k;
      if (index >= wholeFrom && index <= wholeTo && index >= oldPageCount) unfilled.push_back(pages[k]);
    }
    try {
      fileMaps_->InitDataPages(unfilled.data(), static_cast<std::int32_t>(unfilled.size()));
    } catch (const bidlark::Exception&) {
      // The write already reports the failure (LastError).
    }
  }
  // The fresh pages written take the place of the old ones; those not
  // reached were never pointed at and go back at once.
  const std::int32_t switched = std::min(i, replaced);
  TIntegerArray unused;
  for (std::int32_t k = switched; k < replaced; ++k)
    if (targets[static_cast<std::size_t>(k)] != pages[k]) unused.Append(targets[static_cast<std::size_t>(k)]);
  if (unused.ItemCount() > 0) freeSpace_->FreePages(unused);
  fileMaps_->ReplaceDataPages(entry, static_cast<std::int32_t>(firstIndex), targets.data(), switched);
  h->Position += done;
  if (h->Position > entry.Size) entry.Size = h->Position;
  entry.LastWriteTime = SetCurrentTime();
  directory_->WriteItem(h->DirIndex, entry);
  fileMaps_->FreeRetired();
  return static_cast<std::int32_t>(done);
}

// Origin 0 counts from the start, 1 from the current position and 2 from the end of the file;
// another value leaves the position alone. No range check is made here: FileRead and FileWrite
// return 0 for a negative position.
std::int64_t TSingleFileSystem::FileSeek(std::int32_t handle, std::int64_t offset, int origin) {
  TUserFileHandle* h = findHandle(handle);
  if (h == nullptr) return 0;
  if (origin == 0) {
    h->Position = offset;
  } else if (origin == 1) {
    h->Position += offset;
  } else if (origin == 2) {
    TDirectoryElement entry;
    directory_->ReadItem(h->DirIndex, entry);
    h->Position = entry.Size + offset;
  }
  return h->Position;
}

std::int64_t TSingleFileSystem::FileSetSize(std::int32_t handle, std::int64_t size) {
  TUserFileHandle* h = findHandle(handle);
  if (h == nullptr) return sfsErrUnknownHandle;
  if (!canWrite(*h) || size < 0) return -1;
  if (size / pageFile_->GetPageDataSize() >= std::numeric_limits<std::int32_t>::max()) return -1;
  TDirectoryElement entry;
  directory_->ReadItem(h->DirIndex, entry);
  const std::int64_t oldSize = entry.Size;
  try {
    fileMaps_->SetSize(entry, true, size);
  } catch (...) {
    directory_->WriteItem(h->DirIndex, entry);
    throw;
  }
  const std::int32_t dataSize = pageFile_->GetPageDataSize();
  if (size < oldSize && size % dataSize != 0) {
    // The bytes cut off the last page would come back if the file grew
    // again: they are cleared, in a fresh page the map then switches to (a
    // page is never rewritten in place, see FileWrite).
    const auto index = static_cast<std::int32_t>(size / dataSize);
    TIntegerArray pages;
    fileMaps_->GetPages(entry, size, 0, false, pages);
    TFFPage page;
    pageFile_->AllocPageBuffer(page);
    const std::string& key = keyFor(entry, *h);
    if (pages.ItemCount() > 0 && pageFile_->ReadPage(page, pages[0], false, key, dataSize)) {
      std::fill(page.Data.begin() + size % dataSize, page.Data.end(), std::uint8_t{0});
      page.Header.NextPageNo = -1;
      page.Header.PageType = ptFileData;
      page.Header.EncryptionType = (entry.Encrypted != 0 || pageFile_->Header().Encrypted != 0) ? 1 : 0;
      page.Header.CRCType = 0;
      TIntegerArray fresh;
      const bool moved = freeSpace_->GetPages(1, pages[0] + 1, false, fresh);
      const std::int32_t target = moved ? fresh[0] : pages[0];
      if (!pageFile_->WritePage(page, target, key, dataSize)) {
        lastError_ = pageFile_->LastError();
        if (moved) freeSpace_->FreePages(fresh);
      } else if (moved) {
        fileMaps_->ReplaceDataPages(entry, index, &target, 1);
      }
    } else {
      lastError_ = pageFile_->LastError();
    }
  }
  entry.Size = size;
  entry.LastWriteTime = SetCurrentTime();
  directory_->WriteItem(h->DirIndex, entry);
  fileMaps_->FreeRetired();
  return size;
}

void TSingleFileSystem::FlushFileBuffers(std::int32_t /*handle*/) {
  if (!readOnly_) pageFile_->FlushFileBuffers();
}

// Returns the last write time as a DOS date and time, or -1 when the handle is unknown or the time
// cannot be converted.
std::int32_t TSingleFileSystem::FileGetDate(std::int32_t handle) {
  TUserFileHandle* h = findHandle(handle);
  if (h == nullptr) return -1;
  TDirectoryElement entry;
  directory_->ReadItem(h->DirIndex, entry);
  std::int32_t dos = 0;
  return FileTimeToDosDateTime(entry.LastWriteTime, dos) ? dos : -1;
}

// Needs a writable container but not a handle opened for writing. A later FileWrite or FileSetSize
// on the file replaces the time set here.
std::int32_t TSingleFileSystem::FileSetDate(std::int32_t handle, std::int32_t dosDateTime) {
  TUserFileHandle* h = findHandle(handle);
  if (h == nullptr || readOnly_) return -1;
  std::uint64_t fileTime = 0;
  if (!DosDateTimeToFileTime(dosDateTime, fileTime)) return -1;
  TDirectoryElement entry;
  directory_->ReadItem(h->DirIndex, entry);
  entry.LastWriteTime = fileTime;
  directory_->WriteItem(h->DirIndex, entry);
  return 0;
}

std::int64_t TSingleFileSystem::FileSize(std::int32_t handle) {
  TUserFileHandle* h = findHandle(handle);
  if (h == nullptr) return -1;
  // Taken from the directory table and not from the handle, so handles open on the same file see
  // one size.
  return directory_->Entries().Item(h->DirIndex).Size;
}

// --- Names ---------------------------------------------------------------------------

bool TSingleFileSystem::DeleteFile(const std::string& name) {
  if (readOnly_) return false;
  const std::int32_t i = directory_->FindByName(name);
  if (i < 0 || directory_->GetOpenFiles(i) > 0) return false;
  // A directory that still holds entries would leave them unreachable.
  if (directory_->Entries().HasChildren(i)) return false;
  TDirectoryElement entry;
  directory_->ReadItem(i, entry);
  entry.Deleted = 1;
  entry.LastWriteTime = SetCurrentTime();
  entry.LastAccessTime = entry.LastWriteTime;
  // The entry is free on disk before its pages can be handed out again.
  directory_->WriteItem(i, entry);
  if (entry.FirstMapPageNo != -1) {
    fileMaps_->SetSize(entry, false, 0);
    fileMaps_->FreeRetired();  // the entry on disk is free already
    entry.Size = 0;
    directory_->WriteItem(i, entry);
  } else if (entry.Size != 0) {
    entry.Size = 0;
    directory_->WriteItem(i, entry);
  }
  return true;
}

bool TSingleFileSystem::RenameFile(const std::string& oldName, const std::string& newName) {
  return directory_->RenameFile(oldName, newName);
}

// A directory of that name counts as well, because the lookup returns directories too.
bool TSingleFileSystem::FileExists(const std::string& name) {
  return directory_->FindByName(name) >= 0;
}

// Returns 0 for a name that is not found, which cannot be told from an entry without attributes;
// FileExists tells them apart.
std::int32_t TSingleFileSystem::FileGetAttr(const std::string& name) {
  const std::int32_t i = directory_->FindByName(name);
  return i >= 0 ? directory_->Entries().Item(i).Attributes : 0;
}

// Replaces the whole attribute value, so a caller that wants to change one bit has to combine it
// with the result of FileGetAttr.
std::int32_t TSingleFileSystem::FileSetAttr(const std::string& name, std::int32_t attributes) {
  const std::int32_t i = directory_->FindByName(name);
  if (i < 0 || readOnly_) return -1;
  TDirectoryElement entry;
  directory_->ReadItem(i, entry);
  entry.Attributes = attributes;
  directory_->WriteItem(i, entry);
  return 0;
}

std::int32_t TSingleFileSystem::FileAge(const std::string& name) {
  const std::int32_t i = directory_->FindByName(name);
  if (i < 0) return -1;
  std::int32_t dos = 0;
  return FileTimeToDosDateTime(directory_->Entries().Item(i).LastWriteTime, dos) ? dos : -1;
}

std::int32_t TSingleFileSystem::FindFirst(const std::string& path, std::int32_t attr, TSFSSearchRec& rec) {
  return directory_->FindFirst(path, attr, rec);
}
std::int32_t TSingleFileSystem::FindNext(TSFSSearchRec& rec) {
  return directory_->FindNext(rec);
}
void TSingleFileSystem::FindClose(TSFSSearchRec& rec) {
  directory_->FindClose(rec);
}

bool TSingleFileSystem::CreateDir(const std::string& path) {
  return !readOnly_ && directory_->CreateDir(path);
}
bool TSingleFileSystem::ForceDirectories(const std::string& path) {
  // Nothing can be created in a read-only container, but the call still succeeds when the whole
  // path is already there.
  if (readOnly_) return directory_->DirectoryExists(path);
  return directory_->ForceDirectories(path);
}
bool TSingleFileSystem::DirectoryExists(const std::string& path) {
  return directory_->DirectoryExists(path);
}
bool TSingleFileSystem::RemoveDir(const std::string& path) {
  return !readOnly_ && directory_->RemoveDir(path);
}
bool TSingleFileSystem::SetCurrentDir(const std::string& path) {
  return directory_->SetCurrentDir(path);
}
std::string TSingleFileSystem::GetCurrentDir() const {
  return directory_->GetCurrentDir();
}

bool TSingleFileSystem::ReplaceFile(const std::string& target, const std::string& source) {
  if (readOnly_) return false;
  const std::int32_t s = directory_->FindByName(source);
  if (s < 0 || directory_->GetOpenFiles(s) > 0 || directory_->Entries().Item(s).IsDirectory != 0)
    return false;
  const std::int32_t t = directory_->FindByName(target);
  if (t < 0) return directory_->RenameFile(source, target);
  if (t == s || directory_->GetOpenFiles(t) > 0 || directory_->Entries().Item(t).IsDirectory != 0)
    return false;
  TDirectoryElement fresh;
  TDirectoryElement old;
  directory_->ReadItem(s, fresh);
  directory_->ReadItem(t, old);
  // First the source lets go of the new pages (for a moment nobody owns
  // them), then one write points the target at them, then the old pages go.
  TDirectoryElement emptied = fresh;
  emptied.FirstMapPageNo = -1;
  emptied.Size = 0;
  directory_->WriteItem(s, emptied);
  TDirectoryElement switched = old;
  switched.FirstMapPageNo = fresh.FirstMapPageNo;
  switched.Size = fresh.Size;
  switched.LastWriteTime = fresh.LastWriteTime;
  switched.LastAccessTime = fresh.LastAccessTime;
  switched.Encrypted = fresh.Encrypted;
  switched.PasswordHeader = fresh.PasswordHeader;
  directory_->WriteItem(t, switched);
  if (old.FirstMapPageNo != -1) {
    try {
      fileMaps_->SetSize(old, false, 0);
      fileMaps_->FreeRetired();  // no entry points at them any more
    } catch (const bidlark::Exception&) {
      // A damaged old map: its pages stay taken (CheckContainer names them,
      // Repair takes them back); the switch itself is done.
    }
  }
  return DeleteFile(source);
}

// --- Passwords -----------------------------------------------------------------------------

bool TSingleFileSystem::GetEncrypted() const {
  return pageFile_->Header().Encrypted != 0;
}

// With a container password the stored question is enciphered and has to be deciphered. Without
// one the field is read as plain text up to its first zero byte, or for the full 100 bytes when
// there is none.
std::string TSingleFileSystem::PGetControlQuestion() const {
  const TPasswordHeader& header = pageFile_->Header().PasswordHeader;
  std::string question;
  if (GetEncrypted()) {
    DecryptQuestion(header, question);
  } else {
    std::size_t n = 0;
    while (n < header.Question.size() && header.Question[n] != 0) ++n;
    question.assign(reinterpret_cast<const char*>(header.Question.data()), n);
  }
  return question;
}

bool TSingleFileSystem::IsFileEncrypted(const std::string& fileName) {
  return directory_->IsFileEncrypted(fileName);
}
bool TSingleFileSystem::IsPasswordValid(const std::string& fileName, const std::string& password) {
  return directory_->IsPasswordValid(fileName, password);
}
void TSingleFileSystem::GetControlQuestion(const std::string& fileName, std::string& question) {
  directory_->GetControlQuestion(fileName, question);
}
bool TSingleFileSystem::RestorePasswordByControlAnswer(const std::string& fileName, const std::string& answer,
                                                       std::string& password) {
  return directory_->RestorePasswordByControlAnswer(fileName, answer, password);
}
bool TSingleFileSystem::GetPasswordHeader(const std::string& fileName, TPasswordHeader& header) {
  return directory_->GetPasswordHeader(fileName, header);
}
void TSingleFileSystem::SetPasswordHeader(const std::string& fileName, const TPasswordHeader& header) {
  if (!readOnly_) directory_->SetPasswordHeader(fileName, header);
}

bool TSingleFileSystem::ChangeEncryption(const std::string& newPassword, const std::string& question,
                                         const std::string& answer) {
  if (readOnly_) return false;
  if (newPassword.size() > kMaxPasswordLength)
    raise("Password length should be shorter then " + std::to_string(kMaxPasswordLength));
  if (question.size() > kMaxQuestionLength)
    raise("Question length should be shorter then " + std::to_string(kMaxQuestionLength));
  if (newPassword == password_) {
    progress(0);
    if (!password_.empty()) {
      // Same password, new question and answer: the header is built around
      // the existing key, since every page stays enciphered with it.
      std::uint8_t key[kPageKeyBytes];
      PageKeyBytes(pageFile_->PageKey(), key);
      CreatePasswordHeaderWithKey(pageFile_->Header().PasswordHeader, password_, question, answer, key);
      std::fill(std::begin(key), std::end(key), std::uint8_t{0});
      pageFile_->SaveSFHeader();
    }
    progress(100);
    return true;
  }
  if (!internalRepair(changeLog_, false, true, newPassword, question, answer)) return false;
  password_ = newPassword;
  return true;
}

bool TSingleFileSystem::Repair(std::string& log, bool stopOnError) {
  if (readOnly_) {
    log.clear();
    return false;
  }
  // Without a password change the new container takes over the old password header and page key,
  // so the empty strings are not used.
  return internalRepair(log, stopOnError, false, "", "", "");
}

bool TSingleFileSystem::Compact(std::string& log) {
  if (readOnly_) {
    log.clear();
    return false;
  }
  return internalRepair(log, false, false, "", "", "", true);
}

void TSingleFileSystem::progress(double percent) {
  // The handler receives cancel_ as well; the rebuild loop tests that flag right after this call,
  // so a rebuild can be stopped between two entries.
  if (onProgress_) onProgress_(*this, cancel_, percent);
}

// --- Rebuild ---------------------------------------------------------------------------------

std::int32_t TSingleFileSystem::pagesOnDisk() const {
  const std::int64_t size = pageFile_->File().GetSize();
  const std::int64_t held = size / std::max(pageFile_->Header().PageSize, 1) + 1;
  return static_cast<std::int32_t>(std::min<std::int64_t>(pageFile_->Header().TotalPageCount, held));
}

// The data page numbers of a file whose map chain does not read whole: the
// map pages are walked as far as they can be read, bytes that fail their
// check value included; a page number no data page can have becomes -1.
// The list is shorter than the file's size asks for where the chain ends
// early.
std::vector<std::int32_t> TSingleFileSystem::salvagePageList(const TDirectoryElement& entry) {
  std::vector<std::int32_t> pages;
  // Pages beyond the end of the file (a cut container) cannot be read.
  const std::int32_t total = pagesOnDisk();
  // A size the container cannot hold says nothing: the map decides then.
  const std::int32_t wanted = std::min(fileMaps_->GetCoverPageCount(entry.Size), total);
  const std::int32_t perMap = fileMaps_->MapEntriesPerPage();
  TFFPage page;
  pageFile_->AllocPageBuffer(page);
  TFFPage header;
  std::vector<bool> seen(static_cast<std::size_t>(std::max(total, 1)), false);
  std::int32_t mapNo = entry.FirstMapPageNo;
  while (static_cast<std::int32_t>(pages.size()) < wanted) {
    if (mapNo < 1 || mapNo >= total || seen[static_cast<std::size_t>(mapNo)]) break;
    seen[static_cast<std::size_t>(mapNo)] = true;
    if (pageFile_->ReadPageForSalvage(page, mapNo, true, "") == TPageFileManager::TSalvage::Gone) break;
    for (std::int32_t i = 0; i < perMap && static_cast<std::int32_t>(pages.size()) < wanted; ++i) {
      const std::int32_t no = LoadI32(page.Data.data() + static_cast<std::size_t>(i) * 4);
      bool possible =
          no >= 1 && no < total && !freeSpace_->IsMapPage(no) && !seen[static_cast<std::size_t>(no)];
      // Only a page that says it holds file data can be one of the file's.
      if (possible)
        possible = pageFile_->ReadPage(header, no, true, "", 0) && header.Header.PageType == ptFileData;
      pages.push_back(possible ? no : -1);
    }
    mapNo = page.Header.NextPageNo;
  }
  // Page numbers that lead nowhere at the end are no pages of the file.
  while (!pages.empty() && pages.back() == -1) pages.pop_back();
  return pages;
}

namespace {

// "3, 7, 8" (page numbers counted from 1 in the file), at most a few dozen.
std::string pageListText(const std::vector<std::int32_t>& indexes) {
  std::string text;
  const std::size_t shown = std::min<std::size_t>(indexes.size(), 24);
  for (std::size_t i = 0; i < shown; ++i) text += (i == 0 ? "" : ", ") + std::to_string(indexes[i] + 1);
  if (shown < indexes.size()) text += " and " + std::to_string(indexes.size() - shown) + " more";
  return text;
}

}  // namespace

// Copies old entry s (a file) into the target at `path`. False when the file
// was left out (logged); raises when the rebuild must fail. Every byte that
// could not be copied as it was is named in the log and counted in
// repairLosses_.
bool TSingleFileSystem::copyFileForRepair(TSingleFileSystem& target, std::int32_t s, const std::string& path,
                                          bool stopOnError, bool changePassword,
                                          const std::string& newPassword, std::string& log) {
  const std::string deleted = "File \"" + path + "\" deleted. " + kCRLF;
  const std::string named = "File \"" + path + "\"";
  TDirectoryElement old;
  directory_->ReadItem(s, old);
  // The old file's page list. A chain that cannot be read whole is rebuilt
  // from the page numbers its map pages still hold (when stopping on errors,
  // the rebuild fails instead).
  std::vector<std::int32_t> oldPages;
  bool mapDamaged = false;
  if (old.FirstMapPageNo != -1) {
    try {
      TIntegerArray* oldMaps = nullptr;
      TIntegerArray* oldDatas = nullptr;
      fileMaps_->GetMaps(old, oldMaps, oldDatas);
      oldPages.reserve(static_cast<std::size_t>(oldDatas->ItemCount()));
      for (std::int32_t p = 0; p < oldDatas->ItemCount(); ++p) oldPages.push_back((*oldDatas)[p]);
    } catch (const bidlark::Exception&) {
      if (stopOnError) throw;
      mapDamaged = true;
      oldPages = salvagePageList(old);
    }
  }
  directory_->OpenByIndex(s);
  struct CloseOld {
    TDIRManager& dir;
    std::int32_t index;
    ~CloseOld() { dir.FileClose(index); }
  } closeOld{*directory_, s};

  const std::int32_t handle = target.FileOpen(path, fmCreate);
  if (handle < 0) {
    log += deleted;
    ++repairLosses_;
    return false;
  }
  TUserFileHandle* th = target.findHandle(handle);
  const std::int32_t ti = th->DirIndex;
  TDirectoryElement entry;
  target.directory_->ReadItem(ti, entry);
  entry.PasswordHeader = old.PasswordHeader;
  entry.Encrypted = old.Encrypted;
  entry.Attributes = old.Attributes;
  entry.CreationTime = old.CreationTime;
  entry.LastWriteTime = old.LastWriteTime;
  entry.LastAccessTime = old.LastAccessTime;

  const std::int32_t dataSize = pageFile_->GetPageDataSize();
  const std::int32_t wantedPages = fileMaps_->GetCoverPageCount(old.Size);
  // A map that names fewer pages than the size needs cuts the file there.
  const auto pageCount = static_cast<std::int32_t>(oldPages.size());
  std::int64_t newSize = std::min<std::int64_t>(old.Size, static_cast<std::int64_t>(pageCount) * dataSize);
  std::vector<std::int32_t> gone;     // file page indexes filled with zeros
  std::vector<std::int32_t> damaged;  // file page indexes kept although their check failed
  std::vector<std::int32_t> shared;   // file page indexes whose page an earlier file has too
  for (std::int32_t p = 0; p < pageCount; ++p) {
    const std::int32_t pageNo = oldPages[static_cast<std::size_t>(p)];
    if (pageNo < 0 || pageNo >= static_cast<std::int32_t>(repairPagesSeen_.size())) continue;
    if (repairPagesSeen_[static_cast<std::size_t>(pageNo)]) shared.push_back(p);
    repairPagesSeen_[static_cast<std::size_t>(pageNo)] = true;
  }
  if (pageCount > 0) {
    target.fileMaps_->SetSize(entry, false, newSize);
    TIntegerArray* newMaps = nullptr;
    TIntegerArray* newDatas = nullptr;
    target.fileMaps_->GetMaps(entry, newMaps, newDatas);
    // Pages under the container's own key are re-keyed by a password change
    // (read deciphered, written under the new key or plain); everything else
    // moves as stored and keeps the encipherment it has.
    const bool rekey = changePassword && old.Encrypted == 0;
    const bool encipher = rekey && !newPassword.empty();
    TFFPage page;
    pageFile_->AllocPageBuffer(page);
    std::int32_t copied = 0;
    for (std::int32_t p = 0; p < pageCount; ++p) {
      const std::int32_t pageNo = oldPages[static_cast<std::size_t>(p)];
      TPageFileManager::TSalvage found = TPageFileManager::TSalvage::Gone;
      if (pageNo >= 0) found = pageFile_->ReadPageForSalvage(page, pageNo, !rekey, "");
      // A damaged page that does not even say it holds file data (zeroed,
      // overwritten) has nothing of the file left.
      if (found == TPageFileManager::TSalvage::Damaged && page.Header.PageType != ptFileData)
        found = TPageFileManager::TSalvage::Gone;
      if (found != TPageFileManager::TSalvage::Good) {
        if (stopOnError) break;
        if (found == TPageFileManager::TSalvage::Gone) {
          // Nothing of the page is left: the file keeps its length and the
          // log names the zeros.
          gone.push_back(p);
          std::fill(page.Data.begin(), page.Data.end(), std::uint8_t{0});
          page.Header = TFFPageHeader{};
        } else {
          damaged.push_back(p);
        }
      }
      const bool stored = found != TPageFileManager::TSalvage::Gone && !rekey;
      const std::uint8_t storedType = stored ? page.Header.EncryptionType : std::uint8_t{0};
      page.Header.NextPageNo = -1;
      page.Header.PageType = ptFileData;
      page.Header.CRCType = 0;
      bool written;
      if (rekey) {
        page.Header.EncryptionType = encipher ? 1 : 0;
        written = target.pageFile_->WritePage(page, (*newDatas)[p], "", dataSize);
      } else {
        page.Header.EncryptionType = storedType;
        written = target.pageFile_->WriteRawPage(page, (*newDatas)[p], dataSize);
      }
      if (!written)
        raise("TSingleFileSystem.Repair - can not save page, pageNo = " + std::to_string((*newDatas)[p]));
      ++copied;
    }
    if (copied < pageCount) {
      log += deleted;
      newSize = std::min<std::int64_t>(old.Size, static_cast<std::int64_t>(copied) * dataSize);
      target.fileMaps_->SetSize(entry, false, newSize);
    }
  }
  entry.Size = newSize;
  target.directory_->WriteItem(ti, entry);
  target.fileMaps_->FreeRetired();
  target.FileClose(handle);
  if (stopOnError && newSize != old.Size)
    raise("TSingleFileSystem.Repair - file \"" + path + "\" could not be copied whole.");
  const std::string of = " of " + std::to_string(wantedPages);
  if (mapDamaged)
    log += named + ": its page map was damaged; rebuilt from the pages it still names. " + kCRLF;
  if (!gone.empty())
    log += named + ": page" + (gone.size() == 1 ? " " : "s ") + pageListText(gone) + of +
           (gone.size() == 1 ? " is" : " are") + " gone; filled with zeros. " + kCRLF;
  if (!damaged.empty())
    log += named + ": page" + (damaged.size() == 1 ? " " : "s ") + pageListText(damaged) + of +
           " failed the page check; kept as read, may hold wrong bytes. " + kCRLF;
  if (newSize < old.Size)
    log += named + " cut from " + std::to_string(old.Size) + " to " + std::to_string(newSize) + " bytes. " +
           kCRLF;
  if (!shared.empty())
    log += named + ": page" + (shared.size() == 1 ? " " : "s ") + pageListText(shared) + of +
           (shared.size() == 1 ? " also belongs" : " also belong") +
           " to another file; copied, may hold its bytes. " + kCRLF;
  if (mapDamaged || !gone.empty() || !damaged.empty() || !shared.empty() || newSize < old.Size)
    ++repairLosses_;
  return true;
}

namespace {

// The number of files and their bytes in a directory.
struct TContentSize {
  std::int64_t Files = 0;
  std::int64_t Bytes = 0;
};

TContentSize contentSize(TDIRManager& directory) {
  TContentSize size;
  for (std::int32_t i = 0; i < directory.Entries().ItemCount(); ++i) {
    const TDirectoryElement& e = directory.Entries().Item(i);
    if (e.Deleted != 0 || e.IsDirectory != 0) continue;
    ++size.Files;
    size.Bytes += e.Size;
  }
  return size;
}

}  // namespace

std::vector<std::string> FindRebuildLeftovers(const std::string& fileName) {
  std::vector<std::string> found;
  if (osFileExists(fileName + "_new")) found.push_back(fileName + "_new");
  // With the container itself gone, the originals an older rebuild moved
  // aside are what is left of it.
  if (!osFileExists(fileName))
    for (int n = 0; n < 10; ++n)
      if (osFileExists(fileName + std::to_string(n))) found.push_back(fileName + std::to_string(n));
  return found;
}

bool TSingleFileSystem::internalRepair(std::string& log, bool stopOnError, bool changePassword,
                                       const std::string& newPassword, const std::string& question,
                                       const std::string& answer, bool refuseLosses) {
  log.clear();
  cancel_ = false;
  repairLosses_ = 0;
  repairBackup_.clear();
  if (inMemory_ || readOnly_) return false;
  lastError_ = 0;
  const std::string newName = fileName_ + "_new";
  // What an interrupted rebuild left may be all that is left of something:
  // it is never replaced unasked.
  if (osFileExists(newName)) {
    log += "File \"" + newName +
           "\" is left from an interrupted rebuild and was not touched; move it away or remove it, then try "
           "again. " +
           kCRLF;
    lastError_ = sfsErrRepairRename;
    return false;
  }
  const std::string currentDir = directory_->GetCurrentDir();
  std::unique_ptr<TSingleFileSystem> target;
  auto dropTarget = [&] {
    target.reset();
    (void)DeleteVADI(newName);
  };
  try {
    const TSFHeader& oldHeader = pageFile_->Header();
    if (changePassword) {
      target = std::make_unique<TSingleFileSystem>(newName, fmCreate, false, newPassword, question, answer,
                                                   vadiNone, 4, 16);
    } else {
      target = std::make_unique<TSingleFileSystem>(newName, fmCreate, false, "", "", "", vadiNone, 4, 16);
      // The same key as before, so that pages copied as stored stay readable.
      TSFHeader& h = target->pageFile_->Header();
      h.PasswordHeader = oldHeader.PasswordHeader;
      h.Encrypted = oldHeader.Encrypted;
      target->pageFile_->SetPageKey(pageFile_->PageKey());
      target->password_ = password_;
    }
    target->releaseUpperManagers();
    target->pageFile_->SetGeometry(oldHeader.PageSize, oldHeader.ExtentPageCount);
    target->makeManagers();
  } catch (const bidlark::Exception&) {
    dropTarget();
    log += std::string("Critical error occured. Original file restored.") + kCRLF;
    return false;
  }

  for (const auto& note : salvageNotes_) log += note + " " + kCRLF;
  repairLosses_ += static_cast<std::int32_t>(
      std::count_if(salvageNotes_.begin(), salvageNotes_.end(),
                    [](const std::string& note) { return note.rfind("Free", 0) != 0; }));
  progressTotal_ = directory_->Entries().ItemCount();
  progressCurrent_ = 0;
  repairPagesSeen_.assign(static_cast<std::size_t>(std::max(pagesOnDisk(), 1)), false);
  struct ForgetPages {
    std::vector<bool>& seen;
    ~ForgetPages() { std::vector<bool>().swap(seen); }
  } forgetPages{repairPagesSeen_};
  TContentSize before;
  TContentSize after;
  try {
    for (std::int32_t s = 0; s < directory_->Entries().ItemCount(); ++s) {
      progress(progressTotal_ > 0 ? progressCurrent_ / progressTotal_ * 100.0 : 0.0);
      if (cancel_) {
        dropTarget();
        log += std::string("RepairFile cancelled. Original file restored.") + kCRLF;
        return false;
      }
      progressCurrent_ = s + 1;
      const TDirectoryElement& old = directory_->Entries().Item(s);
      if (old.Deleted != 0) continue;
      const std::string path = directory_->GetFullFilePath(s);
      if (old.IsDirectory != 0) {
        (void)target->ForceDirectories(path);
        if (!target->DirectoryExists(path)) {
          log += "Directory \"" + path + "\" deleted. " + kCRLF;
          ++repairLosses_;
        }
        continue;
      }
      const std::string parentPath = directory_->GetFullFilePath(old.ParentID);
      (void)target->ForceDirectories(parentPath);
      if (!target->DirectoryExists(parentPath)) {
        log += "Directory \"" + parentPath + "\" deleted. " + kCRLF;
        ++repairLosses_;
        continue;
      }
      (void)copyFileForRepair(*target, s, path, stopOnError, changePassword, newPassword, log);
    }
    target->pageFile_->SaveSFHeader();
    target->pageFile_->FlushFileBuffers();
    before = contentSize(*directory_);
    after = contentSize(*target->directory_);
  } catch (const std::exception&) {
    dropTarget();
    log += std::string("Critical error occured. Original file restored.") + kCRLF;
    return false;
  }
  if (after.Files < before.Files || after.Bytes < before.Bytes) {
    log += "The rebuilt container holds " + std::to_string(after.Files) + " files of " +
           std::to_string(after.Bytes) + " bytes; the original holds " + std::to_string(before.Files) +
           " files of " + std::to_string(before.Bytes) + " bytes. " + kCRLF;
    if (repairLosses_ == 0) repairLosses_ = 1;
  }
  // A password change or a compaction is no repair: it never drops anything.
  if ((changePassword || refuseLosses) && repairLosses_ > 0) {
    dropTarget();
    log += std::string("The container cannot be read whole; ") +
           (changePassword ? "the password was not changed" : "it was not compacted (a repair salvages it)") +
           ". Original file restored." + kCRLF;
    lastError_ = pageFile_->LastError() != 0 ? pageFile_->LastError() : pfmErrCheckValue;
    return false;
  }
  // The rebuilt chain gets the original's permissions and owner; until now
  // it was the owner's alone (it may hold the plain text of a protected one).
  std::vector<std::string> newParts;
  for (std::int32_t i = 0; i < target->pageFile_->File().PartCount(); ++i)
    newParts.push_back(target->pageFile_->File().Part(i).FileName());
  target.reset();
  for (const auto& part : newParts) (void)osCopyModeAndOwner(fileName_, part);
  if (osSyncFolder(newName) != 0) {
    (void)DeleteVADI(newName);
    log += std::string("Critical error occured. Original file restored.") + kCRLF;
    lastError_ = sfsErrRepairRename;
    return false;
  }
  rebuildStep("written");
  return swapInRebuilt(newName, changePassword ? newPassword : password_, currentDir, log);
}

// Puts the rebuilt chain at newName in place of this container with one
// rename of its first part, so that the name always holds one whole
// container. Both stay open (their sharing kept) across the rename: no other
// program can write to either in between.
void TSingleFileSystem::TEST_SetRebuildStepHook(std::function<void(const std::string& step)> hook) {
  rebuildStepHook() = std::move(hook);
}

bool TSingleFileSystem::swapInRebuilt(const std::string& newName, const std::string& password,
                                      const std::string& currentDir, std::string& log) {
  const std::string oldName = fileName_;
  const std::uint16_t reopenMode =
      mode_ == fmCreate ? static_cast<std::uint16_t>(fmOpenReadWrite | fmShareExclusive) : mode_;
  handles_->Clear();
  releaseUpperManagers();
  std::unique_ptr<TPageFileManager> old = std::move(pageFile_);
  const std::string oldPassword = password_;
  const bool wasSalvage = salvage_;
  salvage_ = false;  // the rebuilt container is sound
  auto restoreOld = [&] {
    releaseManagers();
    pageFile_ = std::move(old);
    fileName_ = oldName;
    password_ = oldPassword;
    salvage_ = wasSalvage;
    makeManagers();
    (void)directory_->SetCurrentDir(currentDir);
  };
  try {
    fileName_ = newName;
    openContainer(reopenMode, password, "", "", 4, 16);
  } catch (const bidlark::Exception&) {
    restoreOld();
    (void)DeleteVADI(newName);
    log += std::string("Critical error occured. Original file restored.") + kCRLF;
    lastError_ = sfsErrRepairRename;
    return false;
  }
  rebuildStep("opened");
  // A repair that lost something keeps the original beside it, under the
  // first free name of the form FileName0, FileName1, ...
  if (repairLosses_ > 0) {
    for (int n = 0;; ++n) {
      const std::string candidate = oldName + std::to_string(n);
      if (osFileExists(candidate) || osDirectoryExists(candidate)) continue;
      if (osLinkFile(oldName, candidate) == 0 || osCopyFile(oldName, candidate, true) == 0)
        repairBackup_ = candidate;
      break;
    }
    if (repairBackup_.empty()) {
      releaseManagers();
      (void)DeleteVADI(newName);
      restoreOld();
      log += "The original could not be kept beside the rebuilt container; nothing was changed. " +
             std::string(kCRLF);
      lastError_ = sfsErrRepairRename;
      return false;
    }
  }
  if (!repairBackup_.empty()) rebuildStep("kept");
  if (osRenameFile(newName, oldName, true) != 0) {
    releaseManagers();
    (void)DeleteVADI(newName);
    if (!repairBackup_.empty()) (void)osDeleteFile(repairBackup_);
    repairBackup_.clear();
    restoreOld();
    lastError_ = sfsErrRepairRename;
    return false;
  }
  pageFile_->AdoptFileName(oldName);
  fileName_ = oldName;
  (void)osSyncFolder(oldName);
  rebuildStep("renamed");
  // The original's later parts: part of the kept copy, or nobody's now.
  std::vector<std::string> oldTail;
  for (std::int32_t i = 1; i < old->File().PartCount(); ++i)
    oldTail.push_back(old->File().Part(i).FileName());
  old.reset();
  rebuildStep("released");
  if (repairBackup_.empty())
    for (const auto& part : oldTail) (void)osDeleteFile(part);
  else
    log += "The original is kept as \"" + repairBackup_ + "\"; remove it once the repair is checked. " +
           std::string(kCRLF);
  (void)directory_->SetCurrentDir(currentDir);
  salvageNotes_.clear();
  unreadableMapPages_.clear();
  progress(100);
  return true;
}

// --- Storage ----------------------------------------------------------------------------------

void TSingleFileSystem::SetInMemory(bool inMemory) {
  // The page manager switches first, so inMemory_ keeps its old value if that raises.
  pageFile_->SetInMemory(inMemory);
  inMemory_ = inMemory;
}

bool TSingleFileSystem::InMemory() const {
  return inMemory_;
}

void TSingleFileSystem::SaveToStream(std::ostream& stream) {
  pageFile_->File().SaveToStream(stream);
}

// Writes a copy of the container through OsFileOutBuf. The target is opened for exclusive use, and
// a failure in opening, writing or syncing raises the same message.
void TSingleFileSystem::SaveToFile(const std::string& fileName) {
  OsFile file;
  OsOpenMode mode;
  mode.access = OsAccess::ReadWrite;
  mode.share = OsShare::Exclusive;
  mode.create = true;
  if (file.open(fileName, mode) != 0) raise("Cannot create file \"" + fileName + "\"");
  bool failed = false;
  {
    OsFileOutBuf buffer(file);
    std::ostream stream(&buffer);
    SaveToStream(stream);
    stream.flush();
    // Both are checked after the flush: the buffer remembers a short write, and the stream records
    // failures of its own. The inner block then destroys the buffer while the file is still open,
    // ahead of the final sync.
    failed = buffer.failed() || !stream;
  }
  if (failed || file.sync() != 0) raise("Cannot create file \"" + fileName + "\"");
}

// --- Free functions ------------------------------------------------------------------------------

bool IsVADIFile(const std::string& fileName) {
  // The answer is whether the part files can be opened as a container; no page is read here and no
  // password is needed.
  TSFSHugeFile file(fileName, false, true, false);
  const bool ok = file.Open(false, false);
  file.Close();
  return ok;
}

bool IsSingleFileEncrypted(const std::string& fileName) {
  // Opening without the password works because the page manager reports a wrong one through
  // PasswordValid and leaves the refusal to its caller, as openContainer does.
  TPageFileManager pageFile(fileName, fmOpenRead, "", "", "", false, 4, 16);
  return pageFile.Header().Encrypted != 0;
}

bool IsPasswordValid(const std::string& fileName, const std::string& password) {
  TPageFileManager pageFile(fileName, fmOpenRead, password, "", "", false, 4, 16);
  return pageFile.Header().Encrypted == 0 || (pageFile.PasswordValid() && directoryDeciphers(pageFile));
}

void GetControlQuestion(const std::string& fileName, std::string& question) {
  // Cleared first, so the caller gets an empty question when the container has no password or its
  // PasswordCheck is 0.
  question.clear();
  TPageFileManager pageFile(fileName, fmOpenRead, "", "", "", false, 4, 16);
  const TSFHeader& h = pageFile.Header();
  if (h.Encrypted != 0 && h.PasswordHeader.PasswordCheck != 0) DecryptQuestion(h.PasswordHeader, question);
}

// True with password left as it was means the container has no password. Otherwise the result is
// that of CheckAnswer, which is given password to fill in.
bool RestorePasswordByControlAnswer(const std::string& fileName, const std::string& answer,
                                    std::string& password) {
  TPageFileManager pageFile(fileName, fmOpenRead, "", "", "", false, 4, 16);
  const TSFHeader& h = pageFile.Header();
  if (h.Encrypted == 0) return true;
  return CheckAnswer(h.PasswordHeader, answer, password);
}

// Works on the chain of part files through TSFSHugeFile, so no password is asked for and no page
// is interpreted. RenameVADI and CopyVADI below work the same way.
bool DeleteVADI(const std::string& fileName) {
  TSFSHugeFile file(fileName, false, false, false);
  return file.DeleteFile();
}

bool RenameVADI(const std::string& fileName, const std::string& newName) {
  TSFSHugeFile file(fileName, false, false, false);
  return file.RenameFile(newName);
}

bool CopyVADI(const std::string& fileName, const std::string& newName) {
  TSFSHugeFile file(fileName, true, false, false);
  return file.CopyFile(newName);
}

}  // namespace bidlark::container

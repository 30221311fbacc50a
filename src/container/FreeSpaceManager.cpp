/*
 * Tracks which pages of a container are free, hands pages out and takes them back. Three bitmaps
 * carry the state: PFS has one bit per page (1 = free), GAM one per extent (1 = wholly free), and
 * SGAM marks extents open to mixed use. Creation loads the maps and counts free and mixed extents.
 * GetPages and FreePages then change the maps in memory, flag the touched map pages in Changes,
 * and finish by saving just those. The two counts must move together with the GAM and SGAM bits,
 * because GetPages decides from them whether to scan.
 */
#include "container/FreeSpaceManager.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "codec/Exception.h"
#include "container/PageFileManager.h"

namespace bidlark::container {

namespace {

[[noreturn]] void raise(const std::string& message) {
  throw bidlark::Exception(message);
}

// Counts the set bits among the first `bits` of a map. The maps are whole pages long, so bits past
// that limit must not count. For 13 bits, byte 0 goes through popcount and bits 8 to 12 are tested
// one by one.
std::int32_t countBits(const std::vector<std::uint8_t>& map, std::int32_t bits) {
  std::int32_t n = 0;
  const std::int32_t whole = bits / 8;
  for (std::int32_t i = 0; i < whole; ++i) n += std::popcount(map[static_cast<std::size_t>(i)]);
  for (std::int32_t b = whole * 8; b < bits; ++b) n += TFreeSpaceManager::GetBit(map, b) ? 1 : 0;
  return n;
}

}  // namespace

// The map pages changed by one operation, one flag per PFS and GAM page.
struct TFreeSpaceManager::Changes {
  // Indexed by position in the page map, not by page number; 1 means the page must be written.
  std::vector<std::uint8_t> pfs;
  // One flag covers a GAM page and the SGAM page that follows it.
  std::vector<std::uint8_t> gam;
};

// Tolerant loading: a map page that cannot be read is recorded in `unreadable` and replaced by
// zeros instead of raising. Only the address of the vector is kept, so it must outlive any
// loading.
TFreeSpaceManager::TFreeSpaceManager(TPageFileManager& pageFile, std::vector<std::int32_t>& unreadable)
    : pageFile_(pageFile), unreadable_(&unreadable) {
  init();
}

// Strict loading: the first map page that cannot be read raises.
TFreeSpaceManager::TFreeSpaceManager(TPageFileManager& pageFile) : pageFile_(pageFile) {
  init();
}

// Derives the map geometry from the header, then loads the maps. With 4000 data bytes and 8 pages
// per extent, a page has 32000 bits: a PFS page covers 4000 extents (32000 pages) and a GAM page
// 32000 extents (256000 pages), so each GAM span starts where a PFS span starts too.
void TFreeSpaceManager::init() {
  const TSFHeader& h = pageFile_.Header();
  dataSize_ = pageFile_.GetPageDataSize();
  extentPageCount_ = h.ExtentPageCount;
  firstExtentPage_ = h.FirstExtentPage;
  // Rounds down: trailing pages that do not fill an extent are not managed.
  extentCount_ = (h.TotalPageCount - firstExtentPage_) / extentPageCount_;
  const std::int32_t bits = 8 * dataSize_;
  pfsBytes_ = (bits - bits % extentPageCount_) / 8;
  extentsPerPFS_ = 8 * pfsBytes_ / extentPageCount_;
  gamBytes_ = (bits - bits % extentsPerPFS_) / 8;
  extentsPerGAM_ = 8 * gamBytes_;
  firstSpans_ = std::min(static_cast<std::int64_t>(extentsPerPFS_) * extentPageCount_,
                         static_cast<std::int64_t>(extentsPerGAM_) * extentPageCount_);
  // This check and the next guarantee that each extent below extentCount_ has its bits inside the
  // loaded maps; the later loops index them without testing again.
  if (static_cast<std::int64_t>(h.PFSPageCount) * extentsPerPFS_ < extentCount_)
    raise("TFreeSpaceManager.Create - PFSPageCount * FPageSize < FExtentCount!");
  if (static_cast<std::int64_t>(h.GAMPageCount) * extentsPerGAM_ < extentCount_)
    raise("TFreeSpaceManager.Create - GAMPageCount * FPageSize < FExtentCount!");
  LoadPFS();
  LoadGAM();
  // Must follow the loading. Map pages replaced by zeros add nothing to either count.
  freeExtentCount_ = countBits(gamMap_, extentCount_);
  mixedExtentCount_ = countBits(sgamMap_, extentCount_);
}

// The maps grow page by page as they load, so a count that does not fit the
// file ends at the first page that cannot be read, not in a huge allocation.
void TFreeSpaceManager::LoadPFS() {
  const std::int32_t count = pageFile_.Header().PFSPageCount;
  pfsPageMap_.Clear();
  pfsMap_.clear();
  TFFPage page;
  pageFile_.AllocPageBuffer(page);
  // Distance in pages between two PFS pages, kept in 64 bits so that a large page count cannot
  // overflow before the range test below.
  const std::int64_t step = static_cast<std::int64_t>(extentsPerPFS_) * extentPageCount_;
  std::int64_t pageNo = 1;
  for (std::int32_t i = 0; i < count; ++i, pageNo += step) {
    if (pageNo > std::numeric_limits<std::int32_t>::max() ||
        !pageFile_.ReadPage(page, static_cast<std::int32_t>(pageNo), true, "", pfsBytes_)) {
      // A page number beyond 32 bits raises even in tolerant mode, since it could neither be read
      // nor recorded.
      if (unreadable_ == nullptr || pageNo > std::numeric_limits<std::int32_t>::max())
        raise("TFreeSpaceManager.LoadPFS - can not load page, pageNo = " + std::to_string(pageNo));
      unreadable_->push_back(static_cast<std::int32_t>(pageNo));
      std::fill(page.Data.begin(), page.Data.end(), std::uint8_t{0});  // every page in use
    }
    pfsPageMap_.Append(static_cast<std::int32_t>(pageNo));
    pfsMap_.insert(pfsMap_.end(), page.Data.begin(), page.Data.begin() + pfsBytes_);
  }
}

// Loads GAM and SGAM pages in pairs. Only the GAM page number is stored in gamPageMap_; the SGAM
// page is always the next one.
void TFreeSpaceManager::LoadGAM() {
  const std::int32_t count = pageFile_.Header().GAMPageCount;
  gamPageMap_.Clear();
  gamMap_.clear();
  sgamMap_.clear();
  TFFPage page;
  pageFile_.AllocPageBuffer(page);
  const std::int64_t step = static_cast<std::int64_t>(extentsPerGAM_) * extentPageCount_;
  std::int64_t pageNo = 2;
  for (std::int32_t i = 0; i < count; ++i, pageNo += step) {
    // Uses >= where LoadPFS uses >, because pageNo + 1 must also fit in 32 bits.
    if (pageNo >= std::numeric_limits<std::int32_t>::max() ||
        !pageFile_.ReadPage(page, static_cast<std::int32_t>(pageNo), true, "", gamBytes_)) {
      if (unreadable_ == nullptr || pageNo >= std::numeric_limits<std::int32_t>::max())
        raise("TFreeSpaceManager.LoadGAM - can not load page, pageNo = " + std::to_string(pageNo));
      unreadable_->push_back(static_cast<std::int32_t>(pageNo));
      std::fill(page.Data.begin(), page.Data.end(), std::uint8_t{0});  // no extent free
    }
    gamMap_.insert(gamMap_.end(), page.Data.begin(), page.Data.begin() + gamBytes_);
    if (!pageFile_.ReadPage(page, static_cast<std::int32_t>(pageNo + 1), true, "", gamBytes_)) {
      if (unreadable_ == nullptr)
        raise("TFreeSpaceManager.LoadGAM - can not load SGAM page, pageNo = " + std::to_string(pageNo));
      unreadable_->push_back(static_cast<std::int32_t>(pageNo + 1));
      std::fill(page.Data.begin(), page.Data.end(), std::uint8_t{0});  // no extent mixed
    }
    sgamMap_.insert(sgamMap_.end(), page.Data.begin(), page.Data.begin() + gamBytes_);
    gamPageMap_.Append(static_cast<std::int32_t>(pageNo));
  }
}

// Writes the PFS pages flagged 1, cutting each page's slice out of the joined map: page i starts
// at byte i * pfsBytes_. The flags must be as many as the PFS pages, so whoever adds a map page
// must add its flag as well.
void TFreeSpaceManager::SavePFS(const std::vector<std::uint8_t>& changed) {
  if (static_cast<std::int32_t>(changed.size()) != pfsPageMap_.ItemCount())
    raise("TFreeSpaceManager.SavePFS - pages.ItemCount <> PFSPageMap.ItemCount!");
  TFFPage page;
  for (std::size_t i = 0; i < changed.size(); ++i) {
    if (changed[i] != 1) continue;
    page.Header = TFFPageHeader{};
    page.Header.PageType = ptPFS;
    const auto from = pfsMap_.begin() + static_cast<std::ptrdiff_t>(i * static_cast<std::size_t>(pfsBytes_));
    page.Data.assign(from, from + pfsBytes_);
    const std::int32_t pageNo = pfsPageMap_[static_cast<std::int32_t>(i)];
    if (!pageFile_.WritePage(page, pageNo, "", pfsBytes_))
      raise("TFreeSpaceManager.SavePFS - can not save page, pageNo = " + std::to_string(pageNo));
  }
}

// Writes both pages of each flagged pair, even when just one of the two maps changed.
void TFreeSpaceManager::SaveGAM(const std::vector<std::uint8_t>& changed) {
  if (static_cast<std::int32_t>(changed.size()) != gamPageMap_.ItemCount())
    raise("TFreeSpaceManager.SaveGAM - pages.ItemCount <> GAMPageMap.ItemCount!");
  TFFPage page;
  for (std::size_t i = 0; i < changed.size(); ++i) {
    if (changed[i] != 1) continue;
    const std::int32_t pageNo = gamPageMap_[static_cast<std::int32_t>(i)];
    const auto offset = static_cast<std::ptrdiff_t>(i * static_cast<std::size_t>(gamBytes_));
    page.Header = TFFPageHeader{};
    page.Header.PageType = ptGAM;
    page.Data.assign(gamMap_.begin() + offset, gamMap_.begin() + offset + gamBytes_);
    if (!pageFile_.WritePage(page, pageNo, "", gamBytes_))
      raise("TFreeSpaceManager.SaveGAM - can not save page, pageNo = " + std::to_string(pageNo));
    page.Header = TFFPageHeader{};
    page.Header.PageType = ptSGAM;
    page.Data.assign(sgamMap_.begin() + offset, sgamMap_.begin() + offset + gamBytes_);
    if (!pageFile_.WritePage(page, pageNo + 1, "", gamBytes_))
      raise("TFreeSpaceManager.SaveGAM - can not save SGAM page, pageNo = " + std::to_string(pageNo));
  }
}

// Recomputes all three maps from a table with one entry per page number (0 = free) and writes
// every map page. Map pages get no special treatment here, so the caller must mark them in use.
// For an extent of 8 pages, none in use gives GAM 1 and SGAM 0, three in use gives GAM 0 and SGAM
// 1, and eight in use clears both.
void TFreeSpaceManager::RebuildFrom(const std::vector<std::uint8_t>& inUse) {
  freeExtentCount_ = 0;
  mixedExtentCount_ = 0;
  for (std::int32_t j = 0; j < extentCount_; ++j) {
    bool allFree = true;
    bool anyFree = false;
    const std::int64_t start = static_cast<std::int64_t>(j) * extentPageCount_;
    for (std::int64_t k = start; k < start + extentPageCount_; ++k) {
      const std::int64_t pageNo = firstExtentPage_ + k;
      const bool free =
          pageNo >= static_cast<std::int64_t>(inUse.size()) || inUse[static_cast<std::size_t>(pageNo)] == 0;
      SetBit(pfsMap_, k, free);
      allFree = allFree && free;
      anyFree = anyFree || free;
    }
    SetBit(gamMap_, j, allFree);
    SetBit(sgamMap_, j, anyFree && !allFree);
    if (allFree) ++freeExtentCount_;
    if (anyFree && !allFree) ++mixedExtentCount_;
  }
  SavePFS(std::vector<std::uint8_t>(static_cast<std::size_t>(pfsPageMap_.ItemCount()), 1));
  SaveGAM(std::vector<std::uint8_t>(static_cast<std::size_t>(gamPageMap_.ItemCount()), 1));
}

// The result is in bytes of page data, not pages, and leaves out free pages of partly used
// extents: 3 free extents of 8 pages with 4000 bytes each give 96000.
std::int64_t TFreeSpaceManager::GetFreePageCount() const {
  return static_cast<std::int64_t>(freeExtentCount_) * extentPageCount_ * dataSize_;
}

// False for a page outside the map. The limit is the size of the map, not the number of extents,
// so a page past the last extent can still read as free.
bool TFreeSpaceManager::IsPageFree(std::int32_t pageNo) const {
  const std::int64_t k = static_cast<std::int64_t>(pageNo) - firstExtentPage_;
  if (k < 0 || k >= static_cast<std::int64_t>(pfsMap_.size()) * 8) return false;
  return GetBit(pfsMap_, k);
}

// Tells by arithmetic whether offset k, counted from the first extent page, holds a map page. With
// spans of 32000 and 256000 pages, k = 32000 is a PFS page, while 256000, 256001 and 256002 are
// PFS, GAM and SGAM.
bool TFreeSpaceManager::IsMapPageBeyondFirstSpans(std::int64_t k) const {
  const std::int64_t pfsSpan = static_cast<std::int64_t>(extentsPerPFS_) * extentPageCount_;
  const std::int64_t gamSpan = static_cast<std::int64_t>(extentsPerGAM_) * extentPageCount_;
  return k % pfsSpan == 0 || k % gamSpan == 1 || k % gamSpan == 2;
}

// Takes free pages of extent j in ascending order until `pages` holds `count`, adding to what it
// already holds. It looks only at PFS bits, so it can be called on an extent in any state. Taking
// all 8 pages of a free extent for mixed use raises mixedExtentCount_ at the first page and lowers
// it again at the last.
void TFreeSpaceManager::takeFromExtent(std::int32_t j, std::int32_t count, bool wholeExtentsOnly,
                                       TIntegerArray& pages, Changes& ch) {
  const std::int64_t start = static_cast<std::int64_t>(j) * extentPageCount_;
  const std::int64_t last = start + extentPageCount_ - 1;
  for (std::int64_t k = start; k <= last && pages.ItemCount() < count; ++k) {
    if (!GetBit(pfsMap_, k)) continue;
    ch.pfs[static_cast<std::size_t>(GetPFSPageNo(j))] = 1;
    SetBit(pfsMap_, k, false);
    pages.Append(static_cast<std::int32_t>(firstExtentPage_ + k));
    if (GetBit(gamMap_, j)) {
      // The extent was wholly free until now.
      --freeExtentCount_;
      SetBit(gamMap_, j, false);
      // Clearing both bits reserves the extent: if 5 of its 8 pages are taken, scan passes over
      // the other 3, and only a request with a nearPage in this extent reaches them.
      if (wholeExtentsOnly) {
        SetBit(sgamMap_, j, false);
      } else {
        SetBit(sgamMap_, j, true);
        ++mixedExtentCount_;
      }
      ch.gam[static_cast<std::size_t>(GetGAMPageNo(j))] = 1;
    }
    if (k == last) {
      // Pages are taken in ascending order, so taking the last one means
      // every page of the extent is in use now.
      if (GetBit(sgamMap_, j)) --mixedExtentCount_;
      SetBit(gamMap_, j, false);
      SetBit(sgamMap_, j, false);
      ch.gam[static_cast<std::size_t>(GetGAMPageNo(j))] = 1;
    }
  }
}

// Leaves j behind the last extent visited, so that a second call after growth can continue from
// there.
void TFreeSpaceManager::scan(std::int32_t& j, std::int32_t count, bool wholeExtentsOnly, TIntegerArray& pages,
                             Changes& ch) {
  while (j < extentCount_ && pages.ItemCount() < count) {
    if (GetBit(gamMap_, j) || (!wholeExtentsOnly && GetBit(sgamMap_, j)))
      takeFromExtent(j, count, wholeExtentsOnly, pages, ch);
    ++j;
  }
}

// Extends the maps and header counts, in memory only, until the new extents offer `missing` usable
// pages or page numbers would pass 32 bits; returns the number of extents added. The caller must
// then grow the file. With 8 pages per extent, 10 missing pages take two ordinary extents (8, then
// 16).
std::int32_t TFreeSpaceManager::addExtents(std::int32_t missing, bool wholeExtentsOnly, Changes& ch) {
  TSFHeader& h = pageFile_.Header();
  const std::int32_t q = extentCount_;
  std::int32_t added = 0;
  std::int64_t gained = 0;
  const std::int64_t maxExtents =
      (std::numeric_limits<std::int32_t>::max() - static_cast<std::int64_t>(firstExtentPage_)) /
      extentPageCount_;
  while (gained < missing && q + static_cast<std::int64_t>(added) < maxExtents) {
    const std::int32_t e = q + added;
    const std::int64_t first = static_cast<std::int64_t>(e) * extentPageCount_;
    const bool needPFS =
        static_cast<std::int64_t>(e) == static_cast<std::int64_t>(extentsPerPFS_) * h.PFSPageCount;
    const bool needGAM =
        static_cast<std::int64_t>(e) == static_cast<std::int64_t>(extentsPerGAM_) * h.GAMPageCount;
    // The first extent of a new span carries the map pages for that span. A new GAM span brings a
    // PFS page along, which fills the first three pages of the extent in the order PFS, GAM, SGAM.
    if (needPFS || needGAM) {
      ++h.PFSPageCount;
      pfsMap_.resize(pfsMap_.size() + static_cast<std::size_t>(pfsBytes_), 0xFF);
      const std::int32_t pfsPage =
          pfsPageMap_.ItemCount() == 0 ? 1 : pfsPageMap_.Last() + extentsPerPFS_ * extentPageCount_;
      pfsPageMap_.Append(pfsPage);
      // Keeps the flags as many as the map pages, which SavePFS insists on.
      ch.pfs.push_back(1);
      if (needGAM) {
        ++h.GAMPageCount;
        gamMap_.resize(gamMap_.size() + static_cast<std::size_t>(gamBytes_), 0xFF);
        sgamMap_.resize(sgamMap_.size() + static_cast<std::size_t>(gamBytes_), 0x00);
        const std::int32_t gamPage =
            gamPageMap_.ItemCount() == 0 ? 2 : gamPageMap_.Last() + extentsPerGAM_ * extentPageCount_;
        gamPageMap_.Append(gamPage);
        ch.gam.push_back(1);
      }
    }
    // The pages of a new extent are free, whatever a damaged map held past
    // the old end; the map pages it carries are in use.
    for (std::int64_t k = first; k < first + extentPageCount_; ++k) SetBit(pfsMap_, k, true);
    ch.pfs[static_cast<std::size_t>(GetPFSPageNo(e))] = 1;
    if (needPFS || needGAM) {
      SetBit(pfsMap_, first, false);
      if (needGAM) {
        SetBit(pfsMap_, first + 1, false);
        SetBit(pfsMap_, first + 2, false);
        // An extent with map pages can never be taken whole, so it counts as gain only for mixed
        // requests: 5 of 8 pages here, 7 when it carries just a PFS page.
        if (!wholeExtentsOnly) gained += extentPageCount_ - 3;
      } else if (!wholeExtentsOnly) {
        gained += extentPageCount_ - 1;
      }
      SetBit(gamMap_, e, false);
      SetBit(sgamMap_, e, true);
      ++mixedExtentCount_;
    } else {
      SetBit(gamMap_, e, true);
      SetBit(sgamMap_, e, false);
      gained += extentPageCount_;
      ++freeExtentCount_;
    }
    ch.gam[static_cast<std::size_t>(GetGAMPageNo(e))] = 1;
    ++added;
  }
  extentCount_ = q + added;
  return added;
}

// Fills `pages` with `count` page numbers, trying the extent of nearPage first, then the existing
// extents from the start, then new ones. False, with `pages` empty, when the file cannot grow;
// other failures raise. A count of zero or less succeeds with no pages.
bool TFreeSpaceManager::GetPages(std::int32_t count, std::int32_t nearPage, bool wholeExtentsOnly,
                                 TIntegerArray& pages) {
  pages.Clear();
  if (count <= 0) return true;
  Changes ch;
  ch.pfs.assign(static_cast<std::size_t>(pfsPageMap_.ItemCount()), 0);
  ch.gam.assign(static_cast<std::size_t>(gamPageMap_.ItemCount()), 0);

  // Everything a failed growth must undo: the in-memory maps and counts and
  // the header counts (which the growth saves before the file grows).
  TSFHeader& h = pageFile_.Header();
  struct Snapshot {
    std::vector<std::uint8_t> pfs, gam, sgam;
    std::vector<std::int32_t> pfsPages, gamPages;
    std::int32_t extents, free, mixed, pfsCount, gamCount, total;
  };
  // Filled only when growth is needed, which spares the other requests a copy of the maps.
  std::unique_ptr<Snapshot> snapshot;
  // Moves the data out of the snapshot, so it may run only once, and only after the snapshot
  // exists. The header counts go back first because the file size is computed from TotalPageCount.
  auto rollback = [&] {
    pfsMap_ = std::move(snapshot->pfs);
    gamMap_ = std::move(snapshot->gam);
    sgamMap_ = std::move(snapshot->sgam);
    pfsPageMap_.Items() = std::move(snapshot->pfsPages);
    gamPageMap_.Items() = std::move(snapshot->gamPages);
    extentCount_ = snapshot->extents;
    freeExtentCount_ = snapshot->free;
    mixedExtentCount_ = snapshot->mixed;
    h.PFSPageCount = snapshot->pfsCount;
    h.GAMPageCount = snapshot->gamCount;
    h.TotalPageCount = snapshot->total;
    // Swallowed so that the exception which caused the rollback is the one that reaches the
    // caller.
    try {
      pageFile_.SaveSFHeader();
      pageFile_.File().SetSize(pageFile_.PageNoToOffset(h.TotalPageCount));
    } catch (const bidlark::Exception&) {
      // The header on disk may still show the larger count; the maps were
      // not written, so nothing references the missing pages.
    }
    pages.Clear();
  };

  // Truncating division, as the page numbers below extent 0 map to it.
  std::int32_t j = (nearPage - firstExtentPage_) / extentPageCount_;
  // Ignores the GAM and SGAM bits, so pages next to nearPage are used even in an extent reserved
  // as a whole.
  if (j >= 0 && j < extentCount_) takeFromExtent(j, count, wholeExtentsOnly, pages, ch);
  j = 0;
  if ((wholeExtentsOnly && freeExtentCount_ > 0) ||
      (!wholeExtentsOnly && (mixedExtentCount_ > 0 || freeExtentCount_ > 0))) {
    j = 0;
    scan(j, count, wholeExtentsOnly, pages, ch);
  }
  bool result = true;
  if (pages.ItemCount() < count) {
    snapshot = std::make_unique<Snapshot>(
        Snapshot{pfsMap_, gamMap_, sgamMap_, pfsPageMap_.Items(), gamPageMap_.Items(), extentCount_,
                 freeExtentCount_, mixedExtentCount_, h.PFSPageCount, h.GAMPageCount, h.TotalPageCount});
    try {
      const std::int32_t added = addExtents(count - pages.ItemCount(), wholeExtentsOnly, ch);
      if (added == 0) raise("TFreeSpaceManager.GetPages - AddExtents does not append any extents.");
      result = pageFile_.AppendPages(extentPageCount_ * added);
      if (result) {
        // j stands at the old end of the extents, or at 0 if the first scan was skipped; both ways
        // the new extents are reached.
        scan(j, count, wholeExtentsOnly, pages, ch);
        if (pages.ItemCount() < count)
          raise("TFreeSpaceManager.GetPages - AddExtents appends too small pages.");
      }
    } catch (...) {
      rollback();
      throw;
    }
    if (!result) {
      rollback();
      return false;
    }
  }
  // Saved only after the file has grown, as new map pages lie in the added part.
  SaveGAM(ch.gam);
  SavePFS(ch.pfs);
  return true;
}

// Marks the pages free, then checks each touched extent once to see whether it became wholly free.
// Page numbers outside the extents are ignored, and duplicates do no harm.
void TFreeSpaceManager::FreePages(const TIntegerArray& pages) {
  Changes ch;
  ch.pfs.assign(static_cast<std::size_t>(pfsPageMap_.ItemCount()), 0);
  ch.gam.assign(static_cast<std::size_t>(gamPageMap_.ItemCount()), 0);
  std::vector<std::int32_t> touched;
  const std::int32_t total = pageFile_.Header().TotalPageCount;
  for (std::int32_t i = 0; i < pages.ItemCount(); ++i) {
    const std::int32_t p = pages[i];
    if (p >= total || p < firstExtentPage_) continue;
    const std::int64_t k = static_cast<std::int64_t>(p) - firstExtentPage_;
    // The map pages themselves are never given back (a damaged file map
    // naming one must not free it for reuse).
    if (IsMapPage(p)) continue;
    SetBit(pfsMap_, k, true);
    const auto extent = static_cast<std::int32_t>(k / extentPageCount_);
    touched.push_back(extent);
    ch.pfs[static_cast<std::size_t>(GetPFSPageNo(extent))] = 1;
  }
  // Without removing duplicates, an extent would be examined once per freed page.
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  for (const std::int32_t j : touched) {
    if (GetBit(gamMap_, j)) continue;  // already wholly free
    const std::int64_t start = static_cast<std::int64_t>(j) * extentPageCount_;
    bool allFree = true;
    for (std::int64_t k = start; k < start + extentPageCount_ && allFree; ++k) allFree = GetBit(pfsMap_, k);
    // An extent still partly in use keeps its GAM and SGAM bits as they were.
    if (!allFree) continue;
    if (GetBit(sgamMap_, j)) --mixedExtentCount_;
    SetBit(gamMap_, j, true);
    SetBit(sgamMap_, j, false);
    ch.gam[static_cast<std::size_t>(GetGAMPageNo(j))] = 1;
    ++freeExtentCount_;
  }
  SaveGAM(ch.gam);
  SavePFS(ch.pfs);
}

}  // namespace bidlark::container

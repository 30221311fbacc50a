#include "container/UserFilePageMap.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "codec/Exception.h"
#include "container/FreeSpaceManager.h"
#include "container/PageFileManager.h"

namespace bidlark::container {

namespace {

[[noreturn]] void raise(const std::string& message) {
  throw bidlark::Exception(message);
}

constexpr char kBadChain[] = "TUserFilePageMapManager.GetMaps - Invalid page No in map chain.";

// Rounds up for a >= 0 and b > 0: 2100 data pages at 1000 entries per map page need 3 map pages,
// and 0 need none.
std::int32_t ceilDiv(std::int64_t a, std::int64_t b) {
  return static_cast<std::int32_t>((a + b - 1) / b);
}

}  // namespace

TUserFilePageMapManager::TUserFilePageMapManager(TPageFileManager& pageFile, TFreeSpaceManager& freeSpace)
    : pageFile_(pageFile),
      freeSpace_(freeSpace),
      dataSize_(pageFile.GetPageDataSize()),
      mapEntriesPerPage_(pageFile.GetPageDataSize() / 4) {}

// Rounds up to whole pages: with 1000 data bytes per page, sizes 1 and 1000 need one page and 1001
// needs two. A size too large for 32 bits saturates instead of wrapping, so ReadChain's comparison
// with TotalPageCount still rejects it.
std::int32_t TUserFilePageMapManager::GetCoverPageCount(std::int64_t size) const {
  if (size <= 0) return 0;
  const std::int64_t pages = (size + dataSize_ - 1) / dataSize_;
  return pages > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max()
                                                          : static_cast<std::int32_t>(pages);
}

void TUserFilePageMapManager::ClearCache() {
  mapCache_.Clear();
  dataCache_.Clear();
  progress_.Clear();
}

// Drops what is cached under this key, so the next use reads the chain from disk. It must run when
// a chain is given up, because its first map page may later become the key of another file. A
// progress record exists only while a chain is partly read, hence the lookup before deleting it.
void TUserFilePageMapManager::Forget(std::int32_t firstMapPageNo) {
  mapCache_.Delete(firstMapPageNo);
  dataCache_.Delete(firstMapPageNo);
  if (progress_.Find(firstMapPageNo) != nullptr) progress_.Delete(firstMapPageNo);
}

// Asks for more data pages than a list can hold, so the chain is read to its end. Code that
// changes or saves the lists needs this complete form.
void TUserFilePageMapManager::GetMaps(const TDirectoryElement& entry, TIntegerArray*& mapPages,
                                      TIntegerArray*& dataPages) {
  ReadChain(entry, std::numeric_limits<std::int32_t>::max(), mapPages, dataPages);
}

void TUserFilePageMapManager::ReadChain(const TDirectoryElement& entry, std::int32_t wanted,
                                        TIntegerArray*& mapPages, TIntegerArray*& dataPages) {
  if (entry.FirstMapPageNo == -1)
    raise("TUserFilePageMapManager.GetMaps - Invalid parameter FileRec.FirstMapPageNo");
  const std::int32_t key = entry.FirstMapPageNo;
  mapPages = mapCache_.Find(key);
  dataPages = dataCache_.Find(key);
  TChainProgress* progress = nullptr;
  if (mapPages == nullptr && dataPages == nullptr) {
    const TSFHeader& h = pageFile_.Header();
    // A size the container cannot hold comes from a damaged entry; it must
    // not drive the length of the lists.
    if (entry.Size < 0 || GetCoverPageCount(entry.Size) >= h.TotalPageCount) raise(kBadChain);
    auto fresh = std::make_unique<TChainProgress>();
    fresh->DataCount = GetCoverPageCount(entry.Size);
    // A file that owns a map page owns at least that one page.
    fresh->MapCount = std::max(1, ceilDiv(fresh->DataCount, mapEntriesPerPage_));
    fresh->NextPageNo = key;
    mapPages = mapCache_.Insert(key, std::make_unique<TIntegerArray>());
    dataPages = dataCache_.Insert(key, std::make_unique<TIntegerArray>());
    progress = progress_.Insert(key, std::move(fresh));
  } else if (mapPages != nullptr && dataPages != nullptr) {
    progress = progress_.Find(key);
  }
  if (progress != nullptr && dataPages->ItemCount() < wanted) {
    const TSFHeader& h = pageFile_.Header();
    // Map pages are read in runs: the next map page and the pages after it,
    // as many as the read needs, in one transfer. A chain that lies in a row
    // (map pages added together usually do) then costs one transfer; a page
    // of the run the chain does not go on to is just not used.
    constexpr std::int32_t kMapRun = 16;
    std::vector<std::uint8_t> runData;
    std::vector<TFFPageHeader> runHeaders;
    std::int32_t runFirst = 0;
    std::int32_t runGood = 0;  // pages runFirst .. runFirst + runGood - 1 are read and good
    try {
      while (mapPages->ItemCount() < progress->MapCount && dataPages->ItemCount() < wanted) {
        const std::int32_t pageNo = progress->NextPageNo;
        if (pageNo == -1 || freeSpace_.IsMapPage(pageNo)) raise(kBadChain);
        if (runGood == 0 || pageNo < runFirst || pageNo - runFirst >= runGood) {
          const std::int64_t stillWanted =
              (static_cast<std::int64_t>(wanted) - dataPages->ItemCount() + mapEntriesPerPage_ - 1) /
              mapEntriesPerPage_;
          const auto count = static_cast<std::int32_t>(std::clamp<std::int64_t>(
              std::min<std::int64_t>(stillWanted, progress->MapCount - mapPages->ItemCount()), 1, kMapRun));
          runData.resize(static_cast<std::size_t>(count) * static_cast<std::size_t>(dataSize_));
          runHeaders.resize(static_cast<std::size_t>(count));
          runFirst = pageNo;
          runGood = pageFile_.ReadPageRun(pageNo, count, true, "", runData.data(), 0, -1, runHeaders.data());
          if (runGood == 0) raise("TUserFilePageMapManager.GetMaps - Error on reading map page.");
        }
        const auto inRun = static_cast<std::size_t>(pageNo - runFirst);
        const std::uint8_t* mapData = runData.data() + inRun * static_cast<std::size_t>(dataSize_);
        std::vector<std::int32_t>& datas = dataPages->Items();
        const std::size_t before = datas.size();
        const auto entries = static_cast<std::size_t>(std::clamp<std::int64_t>(
            static_cast<std::int64_t>(progress->DataCount) - static_cast<std::int64_t>(before), 0,
            mapEntriesPerPage_));
        datas.resize(before + entries);
        for (std::size_t e = 0; e < entries; ++e) {
          const std::int32_t dataPage = LoadI32(mapData + e * 4);
          // A data page must be an ordinary page of this container: writing
          // the file must never overwrite the header or an allocation map.
          if (dataPage < 1 || dataPage >= h.TotalPageCount || freeSpace_.IsMapPage(dataPage))
            raise(kBadChain);
          datas[before + e] = dataPage;
        }
        mapPages->Append(pageNo);
        progress->NextPageNo = runHeaders[inRun].NextPageNo;
      }
    } catch (...) {
      // A damaged chain is read again, and fails again, on its next use.
      Forget(key);
      throw;
    }
    if (mapPages->ItemCount() >= progress->MapCount) progress_.Delete(key);
  }
  if (mapPages == nullptr) raise("TUserFilePageMapManager.GetMaps - Cannot find UFPM page map");
  if (dataPages == nullptr) raise("TUserFilePageMapManager.GetMaps - Cannot find user file page map");
  if (mapPages->ItemCount() == 0 || (*mapPages)[0] != key)
    raise("TUserFilePageMapManager.GetMaps - UFPMMap.Items[0] <> FirstMapPageNo");
}

// Each call replaces the content of scratch_, so the caller has to copy the page numbers out
// before it allocates again.
void TUserFilePageMapManager::allocate(std::int32_t count, std::int32_t nearPage, bool wholeExtentsOnly,
                                       const char* message) {
  if (!freeSpace_.GetPages(count, nearPage, wholeExtentsOnly, scratch_)) raise(message);
}

std::int32_t TUserFilePageMapManager::DataPageCount(const TDirectoryElement& entry) {
  if (entry.FirstMapPageNo == -1) return 0;
  TIntegerArray* maps = nullptr;
  TIntegerArray* datas = nullptr;
  GetMaps(entry, maps, datas);
  return datas->ItemCount();
}

// Writes zeroed file-data pages. Page numbers 7, 8, 9, 20 go out as a run of three and a run of
// one; the limit of 256 pages bounds the zero buffer.
void TUserFilePageMapManager::InitDataPages(const std::int32_t* pageNos, std::int32_t count) {
  TFFPageHeader header;
  header.NextPageNo = -1;
  header.PageType = ptFileData;
  std::vector<std::uint8_t> zeros;
  for (std::int32_t i = 0; i < count;) {
    // Pages numbered one after the other go out in one transfer.
    std::int32_t run = 1;
    while (i + run < count && run < 256 && pageNos[i + run] == pageNos[i] + run) ++run;
    zeros.assign(static_cast<std::size_t>(run) * static_cast<std::size_t>(dataSize_), 0);
    if (pageFile_.WritePageRun(pageNos[i], run, header, "", zeros.data()) != run)
      raise("TUserFilePageMapManager.AppendPages - can not save page, pageNo = " +
            std::to_string(pageNos[i]));
    i += run;
  }
}

void TUserFilePageMapManager::AppendPages(TDirectoryElement& entry, std::int32_t n, bool initPages,
                                          std::int64_t skipFrom, std::int64_t skipTo) {
  if (n <= 0) raise("TUserFilePageMapManager.AppendPages - PageCount <= 0.");
  TIntegerArray* maps = nullptr;
  TIntegerArray* datas = nullptr;
  std::int32_t firstToWrite = 0;
  std::int32_t countToWrite = 0;
  const bool freshChain = entry.FirstMapPageNo == -1;
  if (freshChain) {
    const std::int32_t mapCount = ceilDiv(n, mapEntriesPerPage_);
    allocate(mapCount, 1, false, "TUserFilePageMapManager.AppendPages - Not enough  free pages.");
    entry.FirstMapPageNo = scratch_[0];
    auto newMaps = std::make_unique<TIntegerArray>();
    scratch_.CopyTo(*newMaps);
    maps = mapCache_.Insert(entry.FirstMapPageNo, std::move(newMaps));
    datas = dataCache_.Insert(entry.FirstMapPageNo, std::make_unique<TIntegerArray>());
    countToWrite = mapCount;
  } else {
    GetMaps(entry, maps, datas);
    const std::int32_t oldMapCount = maps->ItemCount();
    const std::int32_t extra =
        ceilDiv(static_cast<std::int64_t>(datas->ItemCount()) + n, mapEntriesPerPage_) - oldMapCount;
    firstToWrite = oldMapCount - 1;
    countToWrite = 1;
    if (extra > 0) {
      allocate(extra, maps->Last() + 1, false,
               "TUserFilePageMapManager.AppendPages - Not enough  free pages.");
      for (std::int32_t i = 0; i < scratch_.ItemCount(); ++i) maps->Append(scratch_[i]);
      countToWrite = extra + 1;
    }
  }
  const std::int32_t oldDataCount = datas->ItemCount();
  const std::int32_t nearPage = oldDataCount > 0 ? datas->Last() + 1 : 1;
  allocate(n, nearPage, static_cast<std::int64_t>(oldDataCount) + n > pageFile_.Header().ExtentPageCount,
           "TUserFilePageMapManager.AppendPages - Not enough free pages to extend.");
  for (std::int32_t i = 0; i < scratch_.ItemCount(); ++i) datas->Append(scratch_[i]);
  if (freshChain) {
    SaveMapPages(0, countToWrite, *datas, *maps);
  } else {
    // The new map pages are written before the page that links to them.
    SaveMapPages(firstToWrite + 1, countToWrite - 1, *datas, *maps);
    rewriteMapPage(entry, maps, datas, firstToWrite);
  }
  if (initPages) {
    std::vector<std::int32_t> fill;
    for (std::int32_t i = oldDataCount; i < datas->ItemCount(); ++i)
      if (i < skipFrom || i > skipTo) fill.push_back((*datas)[i]);
    InitDataPages(fill.data(), static_cast<std::int32_t>(fill.size()));
  }
}

void TUserFilePageMapManager::SaveMapPages(std::int32_t first, std::int32_t count,
                                           const TIntegerArray& dataPages, const TIntegerArray& mapPages) {
  TFFPage page;
  pageFile_.AllocPageBuffer(page);
  for (std::int32_t m = first; m < first + count; ++m) {
    fillMapPage(page, m, dataPages, mapPages);
    if (!pageFile_.WritePage(page, mapPages[m], "", -1))
      raise("TUserFilePageMapManager.SaveMapPages - can not save page, pageNo = " +
            std::to_string(mapPages[m]));
  }
}

void TUserFilePageMapManager::ReplaceDataPages(TDirectoryElement& entry, std::int32_t first,
                                               const std::int32_t* newPages, std::int32_t n) {
  if (n <= 0) return;
  TIntegerArray* maps = nullptr;
  TIntegerArray* datas = nullptr;
  GetMaps(entry, maps, datas);
  if (first < 0 || static_cast<std::int64_t>(first) + n > datas->ItemCount())
    raise("TUserFilePageMapManager.ReplaceDataPages - index out of range.");
  // Pages that stay where they were are skipped.
  std::int32_t changedFirst = -1;
  std::int32_t changedLast = -1;
  for (std::int32_t k = 0; k < n; ++k) {
    if ((*datas)[first + k] == newPages[k]) continue;
    retired_.Append((*datas)[first + k]);
    datas->Items()[static_cast<std::size_t>(first + k)] = newPages[k];
    if (changedFirst < 0) changedFirst = first + k;
    changedLast = first + k;
  }
  if (changedFirst < 0) return;
  const std::int32_t lastMap = changedLast / mapEntriesPerPage_;
  for (std::int32_t m = changedFirst / mapEntriesPerPage_; m <= lastMap; ++m)
    rewriteMapPage(entry, maps, datas, m);
}

void TUserFilePageMapManager::FreeRetired() {
  if (retired_.ItemCount() == 0) return;
  TIntegerArray pages;
  retired_.CopyTo(pages);
  retired_.Clear();
  freeSpace_.FreePages(pages);
}

void TUserFilePageMapManager::fillMapPage(TFFPage& page, std::int32_t m, const TIntegerArray& dataPages,
                                          const TIntegerArray& mapPages) const {
  page.Header = TFFPageHeader{};
  page.Header.NextPageNo = m + 1 < mapPages.ItemCount() ? mapPages[m + 1] : -1;
  page.Header.PageType = ptFileMap;
  std::fill(page.Data.begin(), page.Data.end(), std::uint8_t{0});
  const std::int64_t from = static_cast<std::int64_t>(m) * mapEntriesPerPage_;
  const std::int64_t to = std::min<std::int64_t>(dataPages.ItemCount(), from + mapEntriesPerPage_);
  for (std::int64_t i = from; i < to; ++i)
    StoreI32(page.Data.data() + (i - from) * 4, dataPages[static_cast<std::int32_t>(i)]);
}

void TUserFilePageMapManager::rewriteMapPage(TDirectoryElement& entry, TIntegerArray*& mapPages,
                                             TIntegerArray*& dataPages, std::int32_t m) {
  const std::int32_t pageNo = (*mapPages)[m];
  TFFPage page;
  pageFile_.AllocPageBuffer(page);
  fillMapPage(page, m, *dataPages, *mapPages);
  TFFPage old;
  pageFile_.AllocPageBuffer(old);
  const auto untorn = static_cast<std::size_t>(pageFile_.UntornDataBytes(pageNo));
  // A page that no longer reads has nothing left to keep: it is rewritten.
  const bool inPlace = !pageFile_.ReadPage(old, pageNo, true, "", -1) ||
                       std::equal(page.Data.begin() + static_cast<std::ptrdiff_t>(untorn), page.Data.end(),
                                  old.Data.begin() + static_cast<std::ptrdiff_t>(untorn));
  if (inPlace) {
    SaveMapPages(m, 1, *dataPages, *mapPages);
    return;
  }
  allocate(1, pageNo + 1, false, "TUserFilePageMapManager.SaveMapPages - Not enough free pages.");
  const std::int32_t fresh = scratch_[0];
  mapPages->Items()[static_cast<std::size_t>(m)] = fresh;
  SaveMapPages(m, 1, *dataPages, *mapPages);
  if (m > 0) {
    // Only the link in the header of the page before changes: its data,
    // and their check value, stay as they are.
    TFFPage previous;
    if (!pageFile_.ReadPage(previous, (*mapPages)[m - 1], true, "", 0) ||
        (previous.Header.NextPageNo = fresh, !pageFile_.WritePage(previous, (*mapPages)[m - 1], "", 0)))
      raise("TUserFilePageMapManager.SaveMapPages - can not save page, pageNo = " +
            std::to_string((*mapPages)[m - 1]));
  } else {
    // The lists are cached by the first map page: they move to the new key.
    auto movedMaps = std::make_unique<TIntegerArray>();
    auto movedDatas = std::make_unique<TIntegerArray>();
    mapPages->CopyTo(*movedMaps);
    dataPages->CopyTo(*movedDatas);
    Forget(entry.FirstMapPageNo);
    entry.FirstMapPageNo = fresh;
    mapPages = mapCache_.Insert(fresh, std::move(movedMaps));
    dataPages = dataCache_.Insert(fresh, std::move(movedDatas));
  }
  retired_.Append(pageNo);
}

void TUserFilePageMapManager::DeletePagesFromEOF(TDirectoryElement& entry, std::int32_t n) {
  if (entry.FirstMapPageNo == -1) raise("TUserFilePageMapManager.DeletePagesFromEOF - File map not exists.");
  TIntegerArray* maps = nullptr;
  TIntegerArray* datas = nullptr;
  GetMaps(entry, maps, datas);
  n = std::min(n, datas->ItemCount());
  if (n <= 0) return;
  const std::int32_t remaining = datas->ItemCount() - n;
  const std::int32_t keep = ceilDiv(remaining, mapEntriesPerPage_);
  TIntegerArray freed;
  for (std::int32_t m = keep; m < maps->ItemCount(); ++m) freed.Append((*maps)[m]);
  for (std::int32_t d = remaining; d < datas->ItemCount(); ++d) freed.Append((*datas)[d]);
  maps->SetSize(keep);
  datas->SetSize(remaining);
  if (keep == 0) {
    Forget(entry.FirstMapPageNo);
    entry.FirstMapPageNo = -1;
  } else {
    rewriteMapPage(entry, maps, datas, keep - 1);
  }
  // The pages are handed out again only once the entry that gives them up
  // is on disk (FreeRetired).
  for (std::int32_t k = 0; k < freed.ItemCount(); ++k) retired_.Append(freed[k]);
}

void TUserFilePageMapManager::SetSize(TDirectoryElement& entry, bool initPages, std::int64_t newSize,
                                      std::int64_t skipFrom, std::int64_t skipTo) {
  const std::int32_t pages = GetCoverPageCount(newSize);
  if (entry.FirstMapPageNo == -1) {
    if (pages > 0) AppendPages(entry, pages, initPages, skipFrom, skipTo);
    return;
  }
  TIntegerArray* maps = nullptr;
  TIntegerArray* datas = nullptr;
  GetMaps(entry, maps, datas);
  const std::int32_t current = datas->ItemCount();
  if (pages < current) {
    DeletePagesFromEOF(entry, current - pages);
  } else if (pages > current) {
    AppendPages(entry, pages - current, initPages, skipFrom, skipTo);
  } else if (pages == 0 && maps->ItemCount() > 0) {
    // An entry that owns a map page but no data: give the map page back too.
    const std::int32_t key = entry.FirstMapPageNo;
    TIntegerArray freed;
    for (std::int32_t m = 0; m < maps->ItemCount(); ++m) freed.Append((*maps)[m]);
    Forget(key);
    entry.FirstMapPageNo = -1;
    for (std::int32_t k = 0; k < freed.ItemCount(); ++k) retired_.Append(freed[k]);
  }
}

void TUserFilePageMapManager::GetPages(TDirectoryElement& entry, std::int64_t offset, std::int64_t count,
                                       bool extend, TIntegerArray& pages, std::int64_t skipFrom,
                                       std::int64_t skipTo) {
  pages.Clear();
  const std::int64_t end = offset + count;
  if (extend) {
    if (entry.FirstMapPageNo == -1) {
      SetSize(entry, true, end, skipFrom, skipTo);
    } else {
      TIntegerArray* maps = nullptr;
      TIntegerArray* datas = nullptr;
      GetMaps(entry, maps, datas);
      if (GetCoverPageCount(end) > datas->ItemCount()) SetSize(entry, true, end, skipFrom, skipTo);
    }
  }
  if (entry.FirstMapPageNo == -1) return;
  TIntegerArray* maps = nullptr;
  TIntegerArray* datas = nullptr;
  const std::int64_t wanted = end / dataSize_ + 1;
  ReadChain(
      entry,
      static_cast<std::int32_t>(std::min<std::int64_t>(wanted, std::numeric_limits<std::int32_t>::max())),
      maps, datas);
  const std::int64_t first = std::max<std::int64_t>(0, offset / dataSize_);
  const std::int64_t last = std::min<std::int64_t>(end / dataSize_, datas->ItemCount() - 1);
  for (std::int64_t i = first; i <= last; ++i) pages.Append((*datas)[static_cast<std::int32_t>(i)]);
}

}  // namespace bidlark::container

#pragma once
// TFreeSpaceManager: the allocation bitmaps of a container.
//
// Pages from FirstExtentPage (1) on are grouped into extents of E pages and
// counted by their page index (page number - 1). Three bitmaps, each the
// concatenated data areas of its map pages, are held whole in memory:
//
//   PFS   one bit per page index: 1 = the page is free
//   GAM   one bit per extent:     1 = the extent is wholly free
//   SGAM  one bit per extent:     1 = the extent is in use and has free pages
//
// With data area D and extent size E: PFSBytes = (8D - 8D mod E) / 8 bytes of
// each PFS page are used and cover ExtentsPerPFS = 8 PFSBytes / E extents;
// GAMBytes = (8D - 8D mod ExtentsPerPFS) / 8 bytes of each GAM and SGAM page
// cover ExtentsPerGAM = 8 GAMBytes extents. PFS page i is the first page of
// extent i * ExtentsPerPFS; GAM page i and its SGAM page are the second and
// third pages of extent i * ExtentsPerGAM. For 4 KB pages and 16-page extents:
// PFS pages 1, 32513, 65025, ...; GAM pages 2, 520194, ...; SGAM 3, 520195, ...
//
// The container grows by whole extents only. An extent handed out with
// WholeExtentsOnly is marked neither free nor mixed, so its remaining pages
// stay reserved for the requester, who reaches them through NearPage.

#include <cstdint>
#include <vector>

#include "container/ContainerArrays.h"

namespace bidlark::container {

class TPageFileManager;

class TFreeSpaceManager {
 public:
  // Computes the geometry from the header, checks that the map pages cover
  // every extent ("TFreeSpaceManager.Create - PFSPageCount * FPageSize <
  // FExtentCount!" and the GAM counterpart) and loads the maps ("...LoadPFS
  // - can not load page, pageNo = N" and the GAM and SGAM counterparts).
  explicit TFreeSpaceManager(TPageFileManager& pageFile);
  // For salvaging a damaged container (it is only read, to be rebuilt): a
  // map page that cannot be read counts every page it covers as in use,
  // and its number is added to `unreadable`.
  TFreeSpaceManager(TPageFileManager& pageFile, std::vector<std::int32_t>& unreadable);

  // Allocates count pages (page numbers in the order taken): first from the
  // extent holding nearPage, then from wholly free (or, unless
  // wholeExtentsOnly, mixed) extents in order, then by growing the
  // container. False when the container cannot grow (nothing is written).
  [[nodiscard]] bool GetPages(std::int32_t count, std::int32_t nearPage, bool wholeExtentsOnly,
                              TIntegerArray& pages);
  // Gives pages back; numbers at or beyond TotalPageCount are skipped. An
  // extent whose pages are all free again becomes wholly free.
  void FreePages(const TIntegerArray& pages);

  // Sets the maps of every extent from the pages in use (inUse[pageNo] != 0,
  // one entry for each page of the container) and writes every map page:
  // how a container whose map page failed its check when it was loaded
  // (a write torn by a crash) gets sound maps back. Bits past the last
  // extent stay as they are.
  void RebuildFrom(const std::vector<std::uint8_t>& inUse);

  // Bytes available in wholly free extents.
  std::int64_t GetFreePageCount() const;
  std::int32_t GetGAMPageNo(std::int32_t extent) const { return extent / extentsPerGAM_; }
  std::int32_t GetPFSPageNo(std::int32_t extent) const { return extent / extentsPerPFS_; }

  void LoadPFS();
  void LoadGAM();
  void SavePFS(const std::vector<std::uint8_t>& changed);
  void SaveGAM(const std::vector<std::uint8_t>& changed);

  static void SetBit(std::vector<std::uint8_t>& map, std::int64_t n, bool value) {
    auto& byte = map[static_cast<std::size_t>(n >> 3)];
    const auto mask = static_cast<std::uint8_t>(1u << (n & 7));
    byte = value ? static_cast<std::uint8_t>(byte | mask) : static_cast<std::uint8_t>(byte & ~mask);
  }
  static bool GetBit(const std::vector<std::uint8_t>& map, std::int64_t n) {
    return (map[static_cast<std::size_t>(n >> 3)] >> (n & 7)) & 1u;
  }

  // Inspection (tests, the check command).
  std::int32_t ExtentCount() const { return extentCount_; }
  std::int32_t FreeExtentCount() const { return freeExtentCount_; }
  std::int32_t MixedExtentCount() const { return mixedExtentCount_; }
  std::int32_t ExtentsPerPFS() const { return extentsPerPFS_; }
  std::int32_t ExtentsPerGAM() const { return extentsPerGAM_; }
  std::int32_t PFSBytes() const { return pfsBytes_; }
  std::int32_t GAMBytes() const { return gamBytes_; }
  const std::vector<std::uint8_t>& PFSMap() const { return pfsMap_; }
  const std::vector<std::uint8_t>& GAMMap() const { return gamMap_; }
  const std::vector<std::uint8_t>& SGAMMap() const { return sgamMap_; }
  const TIntegerArray& PFSPageMap() const { return pfsPageMap_; }
  const TIntegerArray& GAMPageMap() const { return gamPageMap_; }
  bool IsPageFree(std::int32_t pageNo) const;
  // Whether pageNo is (or, once the container reaches it, will be) a PFS,
  // GAM or SGAM page. Within the span of the first PFS and the first GAM
  // page (every container of up to about a hundred megabytes) those are the
  // first three pages; further on the spans tell.
  bool IsMapPage(std::int32_t pageNo) const {
    const std::int64_t k = static_cast<std::int64_t>(pageNo) - firstExtentPage_;
    if (k < 0) return false;
    if (k < firstSpans_) return k <= 2;
    return IsMapPageBeyondFirstSpans(k);
  }

 private:
  void init();
  bool IsMapPageBeyondFirstSpans(std::int64_t k) const;
  struct Changes;
  void takeFromExtent(std::int32_t j, std::int32_t count, bool wholeExtentsOnly, TIntegerArray& pages,
                      Changes& ch);
  std::int32_t addExtents(std::int32_t missing, bool wholeExtentsOnly, Changes& ch);
  void scan(std::int32_t& j, std::int32_t count, bool wholeExtentsOnly, TIntegerArray& pages, Changes& ch);

  TPageFileManager& pageFile_;
  std::int32_t dataSize_ = 0;
  std::int32_t extentPageCount_ = 0;
  std::int32_t firstExtentPage_ = 1;
  std::int32_t pfsBytes_ = 0;
  std::int32_t extentsPerPFS_ = 0;
  std::int32_t gamBytes_ = 0;
  std::int32_t extentsPerGAM_ = 0;
  std::int64_t firstSpans_ = 0;  // pages covered by both the first PFS and the first GAM page
  std::int32_t extentCount_ = 0;
  std::vector<std::int32_t>* unreadable_ = nullptr;  // salvaging: the map pages that could not be read
  std::int32_t freeExtentCount_ = 0;
  std::int32_t mixedExtentCount_ = 0;
  std::vector<std::uint8_t> pfsMap_;
  std::vector<std::uint8_t> gamMap_;
  std::vector<std::uint8_t> sgamMap_;
  TIntegerArray pfsPageMap_;
  TIntegerArray gamPageMap_;
};

}  // namespace bidlark::container

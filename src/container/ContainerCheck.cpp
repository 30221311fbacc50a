/*
 * Cross-checks the page bookkeeping of an open container and returns what does not fit as lines of
 * text, an empty list when nothing was found. The pages of the header, the allocation maps, the
 * directory and the entries are first claimed in a table with one owner per page, and claimed
 * pages other than the header's are read on the way. The free-space bitmaps are compared with that
 * table, so they must come last. Findings are collected rather than thrown, so one damaged entry
 * does not end the check of the others.
 */
#include "container/ContainerCheck.h"

#include <algorithm>
#include <map>
#include <set>

#include "container/CaseFold.h"
#include "container/DirManager.h"
#include "container/FreeSpaceManager.h"
#include "container/PageFileManager.h"
#include "container/UserFilePageMap.h"

namespace bidlark::container {

namespace {

// Who uses a page: an entry index (>= 0) or one of these.
constexpr std::int32_t kUnused = -1;
// These codes are negative so that they can share one slot with entry indexes, which start at 0.
constexpr std::int32_t kHeader = -2;
constexpr std::int32_t kMaps = -3;
constexpr std::int32_t kDirectory = -4;

std::string pageError(std::int32_t code) {
  switch (code) {
    case pfmErrHeaderRead:
      return "its header cannot be read";
    case pfmErrDataRead:
      return "its data cannot be read";
    case pfmErrCheckValue:
      return "check value mismatch";
    case pfmErrDecode:
      return "it cannot be deciphered";
    default:
      return "error " + std::to_string(code);
  }
}

std::string quoted(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  out.append(text);
  out.push_back('"');
  return out;
}

// Serves a single run: owner_ keeps its claims afterwards, so a second run on the same object
// would report pages as used twice.
class Checker {
 public:
  // Members are initialised in declaration order, so pageFile_ and total_ must stay declared
  // before owner_, which is sized from them. With 8192-byte pages, a header count of 1000 and a
  // file of 81920 bytes, owner_ gets min(1000, 10 + 1) = 11 slots.
  Checker(TSingleFileSystem& sfs, std::size_t maxProblems)
      : pageFile_(sfs.PageFile()),
        freeSpace_(sfs.FreeSpace()),
        directory_(sfs.Directory()),
        total_(pageFile_.Header().TotalPageCount),
        maxProblems_(maxProblems),
        // Pages the file does not hold cannot be used; the header's count of
        // a cut file must not size this table.
        owner_(static_cast<std::size_t>(std::min<std::int64_t>(
                   total_, pageFile_.File().GetSize() / pageFile_.Header().PageSize + 1)),
               kUnused) {
    pageFile_.AllocPageBuffer(page_);
  }

  std::vector<std::string> run() {
    checkGeometry();
    // claim() refuses page 0, so the header's page is entered directly.
    owner_[0] = kHeader;
    checkMapPages();
    checkDirectoryPages();
    checkEntries();
    checkBitmaps();
    if (suppressed_ > 0) problems_.push_back("... and " + std::to_string(suppressed_) + " more problems");
    return std::move(problems_);
  }

 private:
  // Past the limit findings are only counted: with a limit of 2, five findings give two lines and
  // "... and 3 more problems".
  void problem(std::string text) {
    if (problems_.size() < maxProblems_)
      problems_.push_back(std::move(text));
    else
      ++suppressed_;
  }

  std::string who(std::int32_t owner) const {
    switch (owner) {
      case kHeader:
        return "the container header";
      case kMaps:
        return "the allocation maps";
      case kDirectory:
        return "the directory";
      default:
        return quoted(directory_.GetFullFilePath(owner));
    }
  }

  // Records the user of a page; false when it cannot be used (outside the
  // container or taken by another user).
  bool claim(std::int32_t pageNo, std::int32_t owner, const std::string& what) {
    if (pageNo < 1 || pageNo >= total_) {
      problem(what + " names page " + std::to_string(pageNo) + ", outside the container");
      return false;
    }
    // total_ comes from the header and may exceed the table, so this test must precede the lookup
    // below.
    if (static_cast<std::size_t>(pageNo) >= owner_.size()) {
      problem(what + " names page " + std::to_string(pageNo) + ", beyond the end of the file");
      return false;
    }
    std::int32_t& slot = owner_[static_cast<std::size_t>(pageNo)];
    // The first user keeps the page and a later one is only reported. A map chain that loops back
    // to one of its own pages ends here too, with the same user named twice.
    if (slot != kUnused) {
      problem("page " + std::to_string(pageNo) + " is used by " + who(slot) + " and by " + who(owner));
      return false;
    }
    slot = owner;
    return true;
  }

  // Leaves the page in the shared page_ buffer, from which checkEntries takes the map contents;
  // the next call overwrites it.
  bool readable(std::int32_t pageNo, std::int32_t dataSize, const std::string& what) {
    if (pageFile_.ReadPage(page_, pageNo, true, "", dataSize)) {
      if (page_.Header.EncryptionType > 1) {
        problem(what + " (page " + std::to_string(pageNo) + "): unknown encryption type " +
                std::to_string(page_.Header.EncryptionType));
        return false;
      }
      return true;
    }
    problem(what + " (page " + std::to_string(pageNo) + "): " + pageError(pageFile_.LastError()));
    return false;
  }

  void checkGeometry() {
    const TSFHeader& h = pageFile_.Header();
    // With a first extent page of 1 and extents of 8 pages, 17 pages pass (16 % 8 = 0) and 20 are
    // reported (19 % 8 = 3).
    if (total_ > 1 && (total_ - h.FirstExtentPage) % h.ExtentPageCount != 0)
      problem("the container has " + std::to_string(total_) + " pages, not a whole number of extents");
    const std::int64_t wanted = pageFile_.PageNoToOffset(total_);
    if (total_ > 1 && pageFile_.File().GetSize() < wanted)
      problem("the container holds " + std::to_string(pageFile_.File().GetSize()) +
              " bytes, fewer than its " + std::to_string(total_) + " pages need (" + std::to_string(wanted) +
              ")");
  }

  void checkMapPages() {
    for (std::int32_t i = 0; i < freeSpace_.PFSPageMap().ItemCount(); ++i) {
      const std::int32_t p = freeSpace_.PFSPageMap()[i];
      if (claim(p, kMaps, "the PFS map")) readable(p, freeSpace_.PFSBytes(), "PFS page " + std::to_string(i));
    }
    for (std::int32_t i = 0; i < freeSpace_.GAMPageMap().ItemCount(); ++i) {
      const std::int32_t p = freeSpace_.GAMPageMap()[i];
      if (claim(p, kMaps, "the GAM map")) readable(p, freeSpace_.GAMBytes(), "GAM page " + std::to_string(i));
      // GAMPageMap lists only the GAM page; its SGAM page is taken to be the one right after it.
      if (claim(p + 1, kMaps, "the SGAM map"))
        readable(p + 1, freeSpace_.GAMBytes(), "SGAM page " + std::to_string(i));
    }
  }

  void checkDirectoryPages() {
    const std::int32_t bytes = directory_.DirElementsPerPage() * static_cast<std::int32_t>(kDirElementSize);
    for (std::int32_t i = 0; i < directory_.DirPageMap().ItemCount(); ++i) {
      const std::int32_t p = directory_.DirPageMap()[i];
      if (claim(p, kDirectory, "the directory")) readable(p, bytes, "directory page " + std::to_string(i));
    }
  }

  void checkEntries() {
    const TDIRArray& entries = directory_.Entries();
    const std::int32_t dataSize = pageFile_.GetPageDataSize();
    const std::int32_t perMap = dataSize / 4;
    std::set<std::pair<std::int32_t, std::string>> names;
    for (std::int32_t i = 0; i < entries.ItemCount(); ++i) {
      const TDirectoryElement& e = entries.Item(i);
      if (e.Deleted != 0) continue;
      const std::string path = quoted(directory_.GetFullFilePath(i));
      if (e.ParentID != -1) {
        const bool parentOk = e.ParentID >= 0 && e.ParentID < entries.ItemCount() &&
                              entries.Item(e.ParentID).Deleted == 0 &&
                              entries.Item(e.ParentID).IsDirectory != 0;
        if (!parentOk)
          problem(path + ": its directory (entry " + std::to_string(e.ParentID) + ") does not exist");
      }
      // Folds the same 259 characters that CompareNamesNoCase uses by default, so names under one
      // ParentID that differ only in case or beyond that length collide in the set.
      std::string folded = e.FileName.substr(0, 259);
      for (char& c : folded) c = static_cast<char>(FoldCase(static_cast<std::uint8_t>(c)));
      if (!names.insert({e.ParentID, folded}).second)
        problem(path + ": another entry of its directory has that name");
      if (e.IsDirectory != 0) {
        if (e.FirstMapPageNo != -1) problem(path + ": a directory that owns pages");
        continue;
      }
      if (e.Size < 0) {
        problem(path + ": negative size " + std::to_string(e.Size));
        continue;
      }
      if (e.FirstMapPageNo == -1) {
        if (e.Size != 0) problem(path + ": size " + std::to_string(e.Size) + " but no pages");
        continue;
      }
      // Rounded up: with 8000 data bytes a page, size 8001 needs 2 pages. A count of total_ or
      // more cannot fit, since page 0 is the header's, and stopping here keeps a damaged size from
      // driving the loops below.
      const std::int64_t dataCount = (e.Size + dataSize - 1) / dataSize;
      if (dataCount >= total_) {
        problem(path + ": size " + std::to_string(e.Size) + " is more than the container holds");
        continue;
      }
      // An entry with a first map page counts as having one even at size 0. With 2000 numbers per
      // map page, 2001 data pages need 2 map pages.
      const std::int64_t mapCount = std::max<std::int64_t>(1, (dataCount + perMap - 1) / perMap);
      std::vector<std::int32_t> dataPages;
      std::int32_t pageNo = e.FirstMapPageNo;
      bool chainOk = true;
      for (std::int64_t m = 0; m < mapCount; ++m) {
        if (pageNo == -1) {
          problem(path + ": its map chain ends after " + std::to_string(m) + " of " +
                  std::to_string(mapCount) + " map pages (size " + std::to_string(e.Size) + ")");
          chainOk = false;
          break;
        }
        // A page that could not be claimed is not read. After a break the rest of the chain stays
        // unclaimed, so checkBitmaps may also report those pages as used by nothing.
        if (!claim(pageNo, i, path + " map page " + std::to_string(m)) ||
            !readable(pageNo, -1, path + " map page " + std::to_string(m))) {
          chainOk = false;
          break;
        }
        for (std::int32_t k = 0; k < perMap && static_cast<std::int64_t>(dataPages.size()) < dataCount; ++k)
          dataPages.push_back(LoadI32(page_.Data.data() + static_cast<std::size_t>(k) * 4));
        pageNo = page_.Header.NextPageNo;
      }
      if (chainOk && pageNo != -1)
        problem(path + ": its map chain goes on beyond the " + std::to_string(mapCount) +
                " map pages its size (" + std::to_string(e.Size) + ") needs");
      // Data pages wait until the chain is finished because reading them overwrites page_, which
      // holds the current map page and its NextPageNo. Numbers gathered before a chain broke are
      // still checked.
      for (std::size_t d = 0; d < dataPages.size(); ++d) {
        const std::string what = path + " data page " + std::to_string(d);
        if (claim(dataPages[d], i, what)) readable(dataPages[d], dataSize, what);
      }
    }
  }

  void checkBitmaps() {
    const std::int32_t e = pageFile_.Header().ExtentPageCount;
    const std::int32_t first = pageFile_.Header().FirstExtentPage;
    const auto& pfs = freeSpace_.PFSMap();
    const auto& gam = freeSpace_.GAMMap();
    const auto& sgam = freeSpace_.SGAMMap();
    // A set bit means free in pfs and gam. With first = 1 and e = 8, extent 2 covers bits 16 to 23
    // of pfs, which stand for pages 17 to 24.
    for (std::int32_t j = 0; j < freeSpace_.ExtentCount(); ++j) {
      bool allFree = true;
      bool anyFree = false;
      for (std::int32_t k = j * e; k < (j + 1) * e; ++k) {
        const std::int32_t pageNo = first + k;
        const bool markedFree = TFreeSpaceManager::GetBit(pfs, k);
        if (static_cast<std::size_t>(pageNo) >= owner_.size()) continue;  // past the end: reported above
        const bool used = owner_[static_cast<std::size_t>(pageNo)] != kUnused;
        if (used && markedFree) problem("page " + std::to_string(pageNo) + " is in use but marked free");
        if (!used && !markedFree)
          problem("page " + std::to_string(pageNo) + " is marked in use but nothing uses it");
        // These two sum up the page bits, not the claims, so the extent tests below compare the
        // bitmaps with each other.
        allFree = allFree && markedFree;
        anyFree = anyFree || markedFree;
      }
      const bool gamFree = TFreeSpaceManager::GetBit(gam, j);
      const bool mixed = TFreeSpaceManager::GetBit(sgam, j);
      if (gamFree && !allFree)
        problem("extent " + std::to_string(j) + " is marked wholly free but has pages in use");
      if (!gamFree && allFree) problem("extent " + std::to_string(j) + " is wholly free but not marked so");
      // A partly used extent has some pages free but not all: 3 free of 8 fits the mark, 0 is
      // reported as full and 8 as wholly free.
      if (mixed && (allFree || !anyFree))
        problem("extent " + std::to_string(j) + " is marked partly used but is " +
                (allFree ? "wholly free" : "full"));
    }
  }

  TPageFileManager& pageFile_;
  TFreeSpaceManager& freeSpace_;
  TDIRManager& directory_;
  std::int32_t total_;
  std::size_t maxProblems_;
  std::vector<std::int32_t> owner_;
  TFFPage page_;
  std::vector<std::string> problems_;
  std::size_t suppressed_ = 0;
};

}  // namespace

std::vector<std::string> CheckContainer(TSingleFileSystem& sfs, std::size_t maxProblems) {
  return Checker(sfs, maxProblems).run();
}

}  // namespace bidlark::container

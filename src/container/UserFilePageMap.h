#pragma once
// TUserFilePageMapManager: the page lists of the files in a container.
//
// A file of Size bytes has DataPageCount = ceil(Size / D) data pages (D = the
// page data size, 4064), byte k lying in byte k mod D of data page k div D.
// Their page numbers, in file order, fill a chain of map pages, M = D / 4 =
// 1016 to a page, starting at the entry's FirstMapPageNo (-1 for a file
// without pages) and linked by NextPageNo (-1 after the last). The lists of
// the files in use are cached, keyed by FirstMapPageNo, until the container
// closes.
//
// Reading a file walks its chain only as far as the bytes read need: a read
// near the start of a large file reads one map page. Everything that changes
// a file's pages, and GetMaps, has the whole chain read first, so a list is
// only ever partly read while the file is unchanged; a damaged map page
// raises when a read first reaches it.

#include <cstdint>

#include "container/ContainerArrays.h"
#include "container/SFSFormat.h"

namespace bidlark::container {

class TPageFileManager;
struct TFFPage;
class TFreeSpaceManager;

class TUserFilePageMapManager {
 public:
  TUserFilePageMapManager(TPageFileManager& pageFile, TFreeSpaceManager& freeSpace);

  std::int32_t GetCoverPageCount(std::int64_t size) const;
  std::int32_t MapEntriesPerPage() const { return mapEntriesPerPage_; }

  // The cached lists of the file, loaded on first use. Raises
  // "TUserFilePageMapManager.GetMaps - Invalid parameter FileRec.FirstMapPageNo"
  // for a file without pages, "... - Error on reading map page." and
  // "... - Invalid page No in map chain." for a damaged chain (also one that
  // cannot hold the file's size).
  void GetMaps(const TDirectoryElement& entry, TIntegerArray*& mapPages, TIntegerArray*& dataPages);
  // Adds n data pages at the end (zero-filled plain pages when initPages).
  // The pages with file-order indexes skipFrom .. skipTo are not filled: the
  // caller writes them whole at once.
  void AppendPages(TDirectoryElement& entry, std::int32_t n, bool initPages, std::int64_t skipFrom = -1,
                   std::int64_t skipTo = -1);
  // Points the file's data pages first .. first + n - 1 at newPages, whose
  // contents are written already; the old data pages are retired.
  void ReplaceDataPages(TDirectoryElement& entry, std::int32_t first, const std::int32_t* newPages,
                        std::int32_t n);
  // Pages that a change of a file's list let go of (old data pages, moved
  // map pages, pages cut off the end). The entry on disk may still point at
  // them: they are freed by FreeRetired once the caller has written it.
  void FreeRetired();
  // Removes the last n data pages (and map pages no longer needed).
  void DeletePagesFromEOF(TDirectoryElement& entry, std::int32_t n);
  void SaveMapPages(std::int32_t first, std::int32_t count, const TIntegerArray& dataPages,
                    const TIntegerArray& mapPages);
  // The data pages holding bytes offset .. offset + count of the file,
  // growing it first (zero-filled pages) when extend and the range ends
  // beyond the pages the file has.
  void GetPages(TDirectoryElement& entry, std::int64_t offset, std::int64_t count, bool extend,
                TIntegerArray& pages, std::int64_t skipFrom = -1, std::int64_t skipTo = -1);
  // Makes the page list fit newSize bytes; the entry's Size is set by the caller.
  void SetSize(TDirectoryElement& entry, bool initPages, std::int64_t newSize, std::int64_t skipFrom = -1,
               std::int64_t skipTo = -1);
  // Writes zero-filled plain data pages (the fill of new pages).
  void InitDataPages(const std::int32_t* pageNos, std::int32_t count);
  // The number of data pages the file has now.
  std::int32_t DataPageCount(const TDirectoryElement& entry);
  // Drops every cached list (after the container was rebuilt).
  void ClearCache();

  // Test hook: the number of page lists in the cache.
  std::int32_t TEST_CachedFileCount() const { return mapCache_.ItemCount(); }

 private:
  void allocate(std::int32_t count, std::int32_t nearPage, bool wholeExtentsOnly, const char* message);
  // The stored image of map page m of the lists.
  void fillMapPage(TFFPage& page, std::int32_t m, const TIntegerArray& dataPages,
                   const TIntegerArray& mapPages) const;
  // Rewrites map page m, which is on disk already, so that a kill leaves
  // the old or the new page readable: in place when no byte changes past
  // the block of its header, else to a fresh page that the chain (or the
  // entry's FirstMapPageNo) is then switched to, the old page retired.
  void rewriteMapPage(TDirectoryElement& entry, TIntegerArray*& mapPages, TIntegerArray*& dataPages,
                      std::int32_t m);
  // The cached lists of the file with at least `wanted` data pages read (or
  // the whole chain, when it has fewer), reading map pages as needed.
  void ReadChain(const TDirectoryElement& entry, std::int32_t wanted, TIntegerArray*& mapPages,
                 TIntegerArray*& dataPages);
  // Forgets the cached lists of a file.
  void Forget(std::int32_t firstMapPageNo);

  // Where the reading of a partly read chain stands.
  struct TChainProgress {
    std::int32_t MapCount = 0;     // map pages the file's size asks for
    std::int32_t DataCount = 0;    // data pages the file's size asks for
    std::int32_t NextPageNo = -1;  // the next map page to read
  };

  TPageFileManager& pageFile_;
  TFreeSpaceManager& freeSpace_;
  std::int32_t dataSize_;
  std::int32_t mapEntriesPerPage_;
  TSortedPtrArray<TIntegerArray> mapCache_;
  TSortedPtrArray<TIntegerArray> dataCache_;
  TSortedPtrArray<TChainProgress> progress_;  // the chains not read to their end
  TIntegerArray scratch_;
  TIntegerArray retired_;
};

}  // namespace bidlark::container

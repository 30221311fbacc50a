#pragma once
// The directory of a container.
//
// Files and directories are entries of one flat array of 512-byte directory
// entries (SFSFormat.h), stored 7 to a directory page in a chain of pages;
// an entry's index in the array is its identity, and ParentID links it to
// its directory (-1: the root). Deleted entries stay as free slots and are
// reused by the next new entry.
//
// TDIRArray is the in-memory table with two sorted indexes over the live
// entries: NameIndex ordered by (folded name, parent, index) and ParentIndex
// ordered by (parent, index). Names compare case-insensitively (CaseFold.h),
// on at most 259 characters. TDIRManager loads the directory when the
// container opens, resolves paths, creates, renames and removes entries,
// counts open handles (in memory only) and writes an entry's page back
// whenever the entry changes.

#include <cstdint>
#include <string>
#include <vector>

#include "container/ContainerArrays.h"
#include "container/SFSFormat.h"
#include "container/SingleFileSystem.h"

namespace bidlark::container {

class TPageFileManager;
class TFreeSpaceManager;

// --- Helpers on entries and names ------------------------------------------

void InitDirectoryElement(TDirectoryElement& entry);
// A name longer than 260 characters is cut to its first 259.
// Whether every name of the path fits (at most kMaxStoredNameLength
// characters; longer names are refused, never cut).
bool PathNamesFit(const std::string& path);
// Whether one stored directory entry (kDirElementSize bytes) makes sense:
// its three flags are 0 or 1 and its parent is an entry or the root.
bool PlausibleDirectoryEntry(const std::uint8_t* in, std::int32_t elementCount);
void SetFileName(const std::string& name, TDirectoryElement& entry);
// Now, on the two-second grid of local time, as a UTC FILETIME.
std::uint64_t SetCurrentTime();
// Splits "dir\pattern" at the last separator before the last character;
// false when there is none.
bool ExtractPathAndPattern(const std::string& text, std::string& path, std::string& pattern);
// "*" any run of characters, "?" any one; "*.*" matches every name. With
// ignoreCase, characters whose codes differ by exactly 32 count as equal.
bool IsStrMatchPattern(const std::string& name, const std::string& pattern, bool ignoreCase);
inline bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

// FILETIME (UTC) <-> local DOS date-time; false when it does not convert.
bool FileTimeToDosDateTime(std::uint64_t fileTime, std::int32_t& dosDateTime);
bool DosDateTimeToFileTime(std::int32_t dosDateTime, std::uint64_t& fileTime);

class TDIRArray {
 public:
  std::int32_t ItemCount() const { return static_cast<std::int32_t>(items_.size()); }
  std::int32_t LiveCount() const { return nameIndex_.ItemCount(); }
  const TDirectoryElement& Item(std::int32_t i) const { return items_[static_cast<std::size_t>(i)]; }

  // Adds at index ItemCount and, unless free, to both indexes.
  void AppendItem(const TDirectoryElement& entry);
  // Adds without touching the indexes (bulk loading; BuildIndexes after).
  void AppendItemUnindexed(const TDirectoryElement& entry);
  // Raises "TDIRArray.ReadItem - invalid itemNo = N".
  TDirectoryElement ReadItem(std::int32_t i) const;
  // Replaces entry i, keeping both indexes right; raises "TDIRArray.UpdateItem
  // - invalid itemNo = N" and, should the indexes have lost the old entry, the
  // "old name / old parentID position not found" messages.
  void UpdateItem(const TDirectoryElement& entry, std::int32_t i);
  // Resolves a path from the directory currentIndex: >= 0 an entry, -1 the
  // root, -2 a name that occurs nowhere or a malformed path, -3 a name that
  // occurs but not in the directory searched.
  std::int32_t FindFileByName(const std::string& path, std::int32_t currentIndex) const;
  // "\" for the root (and any index outside the array), else "\a\b\name".
  std::string GetFullFilePath(std::int32_t i) const;
  std::int32_t FindFirst(const std::string& path, std::int32_t attr, std::int32_t currentIndex,
                         TSFSSearchRec& rec);
  std::int32_t FindNext(TSFSSearchRec& rec);
  void FindClose(TSFSSearchRec& rec);
  // Rebuilds both indexes from the items.
  void BuildIndexes();
  // Capacity; shrinking below ItemCount raises; SetSize(0) clears everything.
  void SetSize(std::int32_t n);

  // The live children of a directory (-1: the root), in index order.
  std::vector<std::int32_t> Children(std::int32_t parent) const;
  bool HasChildren(std::int32_t parent) const;
  const TIntegerArray& NameIndex() const { return nameIndex_; }
  const TIntegerArray& ParentIndex() const { return parentIndex_; }

 private:
  struct SearchSlot {
    bool used = false;
    std::vector<std::int32_t> results;
    std::size_t next = 0;
  };

  bool nameLess(std::int32_t a, std::int32_t b) const;
  bool parentLess(std::int32_t a, std::int32_t b) const;
  std::int32_t namePosition(std::int32_t i) const;    // position of i in NameIndex, -1
  std::int32_t parentPosition(std::int32_t i) const;  // position of i in ParentIndex, -1
  void insertIndexes(std::int32_t i);
  void fillSearchRec(std::int32_t i, TSFSSearchRec& rec) const;

  std::vector<TDirectoryElement> items_;
  std::vector<std::string> folded_;  // folded, cut names of the items
  TIntegerArray nameIndex_;
  TIntegerArray parentIndex_;
  std::vector<SearchSlot> searches_;
};

class TDIRManager {
 public:
  // Loads the directory; raises "TDIRManager.Load - can not load page,
  // pageNo = N" for a page that cannot be read (or a chain that loops).
  TDIRManager(TPageFileManager& pageFile, TFreeSpaceManager& freeSpace);
  // For salvaging a damaged container (it is only read, to be rebuilt): a
  // page whose bytes fail their check value is taken as read, without the
  // entries that make no sense; a page that cannot be read ends the
  // directory. Each is described by one line in `notes`.
  TDIRManager(TPageFileManager& pageFile, TFreeSpaceManager& freeSpace, std::vector<std::string>& notes);

  void Load();
  // Stores a new entry in the first free slot or at the end (growing the
  // directory by a page when full); false when the container cannot grow.
  [[nodiscard]] bool AddItem(const TDirectoryElement& entry);
  // The same, giving the new entry's index or -1.
  [[nodiscard]] std::int32_t AddItemAt(const TDirectoryElement& entry);
  void ReadItem(std::int32_t i, TDirectoryElement& entry) const { entry = entries_.ReadItem(i); }
  // Replaces entry i and rewrites its directory page (only when the entry's
  // bytes changed); raises "TDIRManager.WriteItem - can not save page, pageNo = N".
  void WriteItem(std::int32_t i, const TDirectoryElement& entry);
  std::int32_t FindByName(const std::string& path) const {
    return entries_.FindFileByName(path, currentDirIndex_);
  }
  std::string GetFullFilePath(std::int32_t i) const { return entries_.GetFullFilePath(i); }

  // >= 0 the new entry's index, -1 on failure. Does not look for an existing
  // entry of the same name.
  std::int32_t FileCreate(const std::string& fileName, const std::string& password,
                          const std::string& question, const std::string& answer);
  // The entry's index (its open counter counted up), -1 when not found or a
  // directory, or (with checkPassword) when the file's own password is wrong.
  std::int32_t FileOpen(const std::string& fileName, const std::string& password, std::string& fileKey,
                        bool checkPassword = false);
  // Opens an entry by index (repair); counts the open.
  void OpenByIndex(std::int32_t i);
  void FileClose(std::int32_t i);
  std::int32_t GetOpenFiles(std::int32_t i) const;
  bool RenameFile(const std::string& oldName, const std::string& newName);
  bool CreateDir(const std::string& path);
  bool ForceDirectories(const std::string& path);
  bool DirectoryExists(const std::string& path);
  bool RemoveDir(const std::string& path);
  bool SetCurrentDir(const std::string& path);
  std::string GetCurrentDir() const { return currentDir_; }
  std::int32_t CurrentDirIndex() const { return currentDirIndex_; }
  std::int32_t FindFirst(const std::string& path, std::int32_t attr, TSFSSearchRec& rec);
  std::int32_t FindNext(TSFSSearchRec& rec) { return entries_.FindNext(rec); }
  void FindClose(TSFSSearchRec& rec) { entries_.FindClose(rec); }

  bool IsPasswordValid(const std::string& fileName, const std::string& password);
  bool RestorePasswordByControlAnswer(const std::string& fileName, const std::string& answer,
                                      std::string& password);
  void GetControlQuestion(const std::string& fileName, std::string& question);
  bool GetPasswordHeader(const std::string& fileName, TPasswordHeader& header);
  void SetPasswordHeader(const std::string& fileName, const TPasswordHeader& header);
  bool IsFileEncrypted(const std::string& fileName);

  const TDIRArray& Entries() const { return entries_; }
  const TIntegerArray& DirPageMap() const { return dirPageMap_; }
  std::int32_t DirElementsPerPage() const { return elementsPerPage_; }
  // Whether nothing may be written (the container is read-only).
  bool ReadOnly() const;

 private:
  TDIRManager(TPageFileManager& pageFile, TFreeSpaceManager& freeSpace, std::vector<std::string>* notes);
  void writeDirPage(std::int32_t pageIndex, const char* saveMessage);
  // The parent index and own name of a new entry's path; parent < -1 when
  // the directory part does not resolve.
  void splitNewPath(const std::string& path, std::int32_t& parent, std::string& name) const;
  bool isInSubtree(std::int32_t candidate, std::int32_t root) const;

  TPageFileManager& pageFile_;
  TFreeSpaceManager& freeSpace_;
  std::vector<std::string>* notes_ = nullptr;  // salvaging: what could not be read
  TIntegerArray dirPageMap_;
  std::vector<TFFPageHeader> pageHeaders_;  // the stored header of each directory page
  TDIRArray entries_;
  TIntegerArray openCounts_;
  std::int32_t elementsPerPage_ = 7;
  std::int32_t dirPageBytes_ = 3584;
  std::int32_t freeSlots_ = 0;
  std::string currentDir_ = "\\";
  std::int32_t currentDirIndex_ = -1;
};

}  // namespace bidlark::container

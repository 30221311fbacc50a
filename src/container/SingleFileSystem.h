#pragma once
// TSingleFileSystem: a small file system kept in one container file.
//
// The container offers handle operations in the style of the operating
// system's (create, open, read, write, seek, set size, close), name
// operations (delete, rename, exists, attributes, dates), directory listing,
// optional password protection of the whole container and of single files,
// saving a copy, and a repair that rebuilds the container into a fresh file.
// The byte layout is documented in SFSFormat.h.
//
// Names are 8-bit strings (bytes of the ANSI code page). A path is a sequence
// of names separated by "\" or "/"; a path that starts with a separator starts
// at the root, otherwise at the current directory (the root unless changed).
// Names compare without regard to letter case (windows-1252 case folding).
//
// Errors: the constructor raises bidlark::Exception subclasses (wrong
// password, damaged header); handle and name operations return codes and
// leave the code of the last page failure in LastError():
//   -7 page header short read    -8 page header short write
//   -9 page data short read      -10 page data short write
//   -11 check value mismatch     -12 deciphering failed
//   -13 enciphering failed       -14 no page buffer (repair)
//   -15 repair could not rename the container files
//
// A container opened read-only (access bits 0) writes nothing at all: not its
// header, not the LastAccessTime of opened files. A handle opened with read
// access only (and every handle of a read-only container) refuses FileWrite
// and FileSetSize.
//
// Not thread-safe: one thread uses a container at a time.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "container/SFSFormat.h"

namespace bidlark::container {

// --- Open modes (16-bit) ------------------------------------------------
// 0xFFFF creates. Otherwise the low two bits are the access and bits 4..7
// the sharing; they combine with "|" (fmOpenReadWrite | fmShareDenyWrite).
// The sharing holds for every part file against every other open, in this
// process or another (OsFile.h): with fmShareDenyWrite no other program can
// open the container for writing while it is open, and a reader that
// denies writing keeps writers out while it reads. The compatibility mode
// 0x00 shares everything.
inline constexpr std::uint16_t fmCreate = 0xFFFF;
inline constexpr std::uint16_t fmOpenRead = 0x0000;
inline constexpr std::uint16_t fmOpenWrite = 0x0001;
inline constexpr std::uint16_t fmOpenReadWrite = 0x0002;
inline constexpr std::uint16_t fmShareCompat = 0x0000;
inline constexpr std::uint16_t fmShareExclusive = 0x0010;
inline constexpr std::uint16_t fmShareDenyWrite = 0x0020;
inline constexpr std::uint16_t fmShareDenyRead = 0x0030;
inline constexpr std::uint16_t fmShareDenyNone = 0x0040;
inline constexpr std::uint16_t kAccessMask = 0x0003;
inline constexpr std::uint16_t kShareMask = 0x00F0;

// Accepted by the constructors and not used: container pages are never
// compressed.
enum TSFSCompressionLevel : std::uint8_t {
  vadiNone = 0,
  zlibFastest = 1,
  zlibNormal = 2,
  ppmNormal = 3,
  ppmMax = 4,
  zlibMax = 5,
  ppmFastest = 6,
  bzipFastest = 7,
  bzipNormal = 8,
  bzipMax = 9,
};

// Result codes of handle operations (besides LastError's page codes above).
inline constexpr std::int32_t sfsErrUnknownHandle = -6;  // FileSetSize of an unknown handle
inline constexpr std::int32_t sfsErrFileIsOpen = -16;    // FileCreate over an open file
inline constexpr std::int32_t sfsErrNoPageBuffer = -14;
inline constexpr std::int32_t sfsErrRepairRename = -15;

// Results of FindFirst / FindNext.
inline constexpr std::int32_t sfsFindOk = 0;
inline constexpr std::int32_t sfsFindNoPath = -2;       // the directory part does not resolve
inline constexpr std::int32_t sfsFindClosed = -4;       // FindNext on a closed search
inline constexpr std::int32_t sfsFindNoMoreFiles = -5;  // nothing (more) matches

// The extended find data of one listed entry; times as stored (UTC FILETIME).
struct TSFSFindData {
  std::int32_t dwFileAttributes = 0;
  std::uint64_t ftCreationTime = 0;
  std::uint64_t ftLastAccessTime = 0;
  std::uint64_t ftLastWriteTime = 0;
  std::uint32_t nFileSizeHigh = 0;  // always 0
  std::uint32_t nFileSizeLow = 0;
  std::string cFileName;
};

// One result of a directory listing. FindFirst fills it; pass the same record
// to FindNext and FindClose.
struct TSFSSearchRec {
  std::int32_t Time = 0;  // LastWriteTime as a local DOS date-time
  std::int32_t Size = 0;  // low 32 bits of the size
  std::int32_t Attr = 0;  // the entry's attributes (faDirectory for a directory)
  std::string Name;       // the entry's own name, no path
  std::int32_t ExcludeAttr = 0;
  std::int32_t FindHandle = -1;  // the search slot; -1 when none
  TSFSFindData FindData;
  std::int64_t FullSize = 0;   // the whole 64-bit size
  std::int32_t DirIndex = -1;  // the entry's index in the directory
};

class TSingleFileSystem;
class TPageFileManager;
class TFreeSpaceManager;
class TDIRManager;
class TUserFilePageMapManager;
template <typename T>
class TSortedPtrArray;

// Called during Repair and ChangeEncryption with the percentage done
// (0..100). Setting `cancel` to true stops a repair before its next file;
// the container is then left as it was.
using TSFSProgressEvent = std::function<void(TSingleFileSystem& sender, bool& cancel, double percent)>;

class TSingleFileSystem {
 public:
  // Opens (mode other than fmCreate) or creates (fmCreate, replacing any
  // container of that name) the container `fileName`. With inMemory the whole
  // container lives in memory; an in-memory container whose file exists on
  // disk is loaded from it even with fmCreate. A new container is protected
  // when `password` is not empty; question and answer (both non-empty) allow
  // the password to be recovered. pageSizeKB and extentPageCount apply to new
  // containers only (an existing one keeps its own).
  //
  // Raises "TSingleFileSystem.Create - invalid password specified, file name
  // = \"<name>\"" for a wrong password, "File <name> has corrupted header."
  // when the file cannot be opened as a part-file chain, and
  // "TSingleFileSystem.LoadHeader - Invalid VADI file, header is corrupted."
  // for a damaged SF header; damaged maps or directory raise their own
  // bidlark::Exception messages.
  TSingleFileSystem(const std::string& fileName, std::uint16_t mode, bool inMemory,
                    const std::string& password, const std::string& question, const std::string& answer,
                    TSFSCompressionLevel level, std::int32_t pageSizeKB, std::int32_t extentPageCount);
  // The same with inMemory false, 4 KB pages and 16 pages per extent.
  TSingleFileSystem(const std::string& fileName, std::uint16_t mode, const std::string& password = "",
                    const std::string& question = "", const std::string& answer = "",
                    TSFSCompressionLevel level = vadiNone);
  // Opens a damaged container (read and write, denying other writers) only
  // to rebuild it with Repair, when the ordinary open fails on its maps or
  // directory: free-space map pages that cannot be read count every page
  // as in use, the directory is taken as far as it can be read.
  // SalvageNotes() lists what could not be read; a Repair puts those lines
  // in its log and counts them as losses. The header and the password must
  // still be sound (the same exceptions as the ordinary open).
  struct TSalvageOpen {};
  TSingleFileSystem(const std::string& fileName, const std::string& password, TSalvageOpen);
  // Releases every handle, flushes the container file and closes it.
  ~TSingleFileSystem();

  TSingleFileSystem(const TSingleFileSystem&) = delete;
  TSingleFileSystem& operator=(const TSingleFileSystem&) = delete;

  // --- Handle operations -------------------------------------------------

  // Creates (or replaces) a file; >= 0 on success, -1 on failure (no such
  // directory, empty name, container cannot grow), -16 when the old file of
  // that name is open. A non-empty password gives the file its own password.
  // Does not open the file.
  [[nodiscard]] std::int32_t FileCreate(const std::string& fileName, const std::string& password = "",
                                        const std::string& question = "", const std::string& answer = "");
  // Opens a file and returns its handle (0, 1, 2, ... never reused while the
  // container is open); negative on failure (no such file, a directory, a
  // wrong file password). fmCreate creates the file first.
  [[nodiscard]] std::int32_t FileOpen(const std::string& fileName, std::uint16_t mode,
                                      const std::string& password = "", const std::string& question = "",
                                      const std::string& answer = "");
  void FileClose(std::int32_t handle);
  // Bytes read from the handle's position (0 at or after the end, for an
  // unknown handle, or when the first page cannot be read).
  [[nodiscard]] std::int32_t FileRead(std::int32_t handle, void* buffer, std::int32_t count);
  // Bytes written at the handle's position; the file grows as needed (a gap
  // reads as zeros). 0 for an unknown or read-only handle or count <= 0.
  [[nodiscard]] std::int32_t FileWrite(std::int32_t handle, const void* buffer, std::int32_t count);
  // origin 0 from the start, 1 from the position, 2 from the end; no bounds
  // are checked. Returns the new position; 0 for an unknown handle.
  std::int64_t FileSeek(std::int32_t handle, std::int64_t offset, int origin);
  // Makes the file `size` bytes long (new bytes read as zero); the position
  // is kept. Returns size, -6 for an unknown handle, -1 for a read-only one.
  std::int64_t FileSetSize(std::int32_t handle, std::int64_t size);
  // Flushes the whole container file (every part) to disk.
  void FlushFileBuffers(std::int32_t handle);
  // LastWriteTime as a local DOS date-time; -1 for an unknown handle.
  [[nodiscard]] std::int32_t FileGetDate(std::int32_t handle);
  // Stores a local DOS date-time as LastWriteTime; 0, or -1 for an unknown
  // handle or a date-time that does not convert.
  std::int32_t FileSetDate(std::int32_t handle, std::int32_t dosDateTime);
  // The size of the file behind a handle; -1 for an unknown handle.
  [[nodiscard]] std::int64_t FileSize(std::int32_t handle);

  // --- Name operations ---------------------------------------------------

  // False when there is no such entry or it is open. Also removes an entry
  // that is a directory (without looking at its content; see RemoveDir).
  bool DeleteFile(const std::string& name);
  // False when the new name belongs to another entry, the old one does not
  // exist or is open; a rename may move the entry to another directory
  // (missing directories are created).
  bool RenameFile(const std::string& oldName, const std::string& newName);
  // Gives the closed file `target` the content of the closed file `source`
  // (its pages, size, times and password) and removes `source`; a missing
  // target is made by renaming source. The old content stays whole until a
  // single directory write switches target to the new one: stopped at any
  // moment, target holds its old or its new content, at worst with pages
  // no file uses (CheckContainer reports them, Repair reclaims them). False
  // when either is open, missing or a directory, or on a read-only container.
  bool ReplaceFile(const std::string& target, const std::string& source);
  [[nodiscard]] bool FileExists(const std::string& name);                      // directories count
  [[nodiscard]] std::int32_t FileGetAttr(const std::string& name);             // 0 when none
  std::int32_t FileSetAttr(const std::string& name, std::int32_t attributes);  // 0 or -1
  [[nodiscard]] std::int32_t FileAge(const std::string& name);                 // DOS date-time or -1

  // Lists the entries of the directory part of `path` whose names match its
  // last part ("*" and "?" patterns, "*.*" everything). Directories, hidden,
  // system and volume entries are listed only when their bits are in attr.
  // Returns sfsFindOk and fills rec, or a negative sfsFind... code. The order
  // of the entries is not defined. Close every search with FindClose.
  [[nodiscard]] std::int32_t FindFirst(const std::string& path, std::int32_t attr, TSFSSearchRec& rec);
  [[nodiscard]] std::int32_t FindNext(TSFSSearchRec& rec);
  void FindClose(TSFSSearchRec& rec);

  bool CreateDir(const std::string& path);
  bool ForceDirectories(const std::string& path);
  [[nodiscard]] bool DirectoryExists(const std::string& path);
  // Removes an empty directory; false when it has entries or is not one.
  bool RemoveDir(const std::string& path);
  bool SetCurrentDir(const std::string& path);
  [[nodiscard]] std::string GetCurrentDir() const;

  // --- Passwords -----------------------------------------------------------

  [[nodiscard]] bool GetEncrypted() const;  // the container has a password
  // The container's control question (readable without the password).
  [[nodiscard]] std::string PGetControlQuestion() const;
  [[nodiscard]] bool IsFileEncrypted(const std::string& fileName);
  [[nodiscard]] bool IsPasswordValid(const std::string& fileName, const std::string& password);
  void GetControlQuestion(const std::string& fileName, std::string& question);
  [[nodiscard]] bool RestorePasswordByControlAnswer(const std::string& fileName, const std::string& answer,
                                                    std::string& password);
  [[nodiscard]] bool GetPasswordHeader(const std::string& fileName, TPasswordHeader& header);
  void SetPasswordHeader(const std::string& fileName, const TPasswordHeader& header);

  // Sets a new container password (empty removes the protection) with a new
  // control question and answer. The same password only replaces question and
  // answer and keeps the page key; another one rebuilds the container (as
  // Repair does) under a new key. False on a read-only or in-memory container
  // or when the rebuild fails. Handles opened before a rebuild are gone.
  bool ChangeEncryption(const std::string& newPassword, const std::string& question,
                        const std::string& answer);
  // Rebuilds the container into a fresh file, dropping free slots and free
  // pages (the only way the file shrinks). `log` receives one CR LF ended
  // line per problem. With stopOnError a file that cannot be read whole is
  // left out and the rebuild fails. False on a read-only or in-memory
  // container, when cancelled through OnProgress, or when it fails; the
  // container is then unchanged and open. Handles opened before are gone.
  //
  // The rebuilt container is written beside the original (FileName + "_new",
  // the owner's alone until it takes the original's permissions and owner),
  // made durable, and put in its place with one rename: the name holds one
  // whole container at every moment, and both stay open, denying other
  // writers, across the switch. A "_new" left by an interrupted rebuild is
  // never replaced: the rebuild fails and the log says so. A file whose map
  // cannot be read whole is rebuilt from the page numbers its map pages
  // still hold; pages that cannot be read are filled with zeros and pages
  // failing their check value are kept as read. Each such file is named in
  // the log and counted in RepairLosses(); a rebuild that lost anything
  // keeps the original beside it (RepairBackup(), named in the log). A
  // password change that would lose anything is not made.
  bool Repair(std::string& log, bool stopOnError);
  // The same rebuild for dropping free space only: when anything could not
  // be copied whole, nothing is switched and the result is false (the log
  // names what and says so; Repair is what salvages).
  bool Compact(std::string& log);
  // After a Repair or ChangeEncryption: the number of files (and folders)
  // that lost anything (0 when everything was copied whole), and the name
  // the original was kept under ("" when it was not kept).
  [[nodiscard]] std::int32_t RepairLosses() const { return repairLosses_; }
  [[nodiscard]] const std::string& RepairBackup() const { return repairBackup_; }
  // What a salvaging open could not read (empty for an ordinary open).
  [[nodiscard]] const std::vector<std::string>& SalvageNotes() const { return salvageNotes_; }
  // The log of the last rebuild a ChangeEncryption made (why it failed).
  [[nodiscard]] const std::string& ChangeEncryptionLog() const { return changeLog_; }

  // --- Storage -------------------------------------------------------------

  // Moves the whole container between memory and disk (moving to disk writes
  // every part file).
  void SetInMemory(bool inMemory);
  [[nodiscard]] bool InMemory() const;
  // Writes the container in single-part form (partition header, then the
  // logical container) at the stream's position. The stream must be binary.
  void SaveToStream(std::ostream& stream);
  // Creates or replaces the disk file `fileName` with SaveToStream's bytes.
  void SaveToFile(const std::string& fileName);

  // --- State ---------------------------------------------------------------

  [[nodiscard]] std::int32_t LastError() const { return lastError_; }
  [[nodiscard]] bool ReadOnly() const { return readOnly_; }
  [[nodiscard]] bool Exclusive() const { return exclusive_; }
  [[nodiscard]] const std::string& FileName() const { return fileName_; }
  [[nodiscard]] std::uint16_t Mode() const { return mode_; }

  void SetOnProgress(TSFSProgressEvent handler) { onProgress_ = std::move(handler); }
  // Test hook: called at each step of putting a rebuilt container in place
  // ("written", "opened", "kept", "renamed", "released"); empty for none.
  static void TEST_SetRebuildStepHook(std::function<void(const std::string& step)> hook);
  // The cancel flag the progress handler may set; cleared by Repair.
  [[nodiscard]] bool Cancel() const { return cancel_; }

  // For inspection tools and tests: the internal managers (valid until the
  // next Repair or ChangeEncryption).
  TPageFileManager& PageFile() { return *pageFile_; }
  TFreeSpaceManager& FreeSpace() { return *freeSpace_; }
  TDIRManager& Directory() { return *directory_; }
  TUserFilePageMapManager& FileMaps() { return *fileMaps_; }

 private:
  struct TUserFileHandle;

  TUserFileHandle* findHandle(std::int32_t handle) const;
  void openContainer(std::uint16_t mode, const std::string& password, const std::string& question,
                     const std::string& answer, std::int32_t pageSizeKB, std::int32_t extentPageCount);
  void makeManagers();
  // At open: a map page that did not load must have failed its check (as a
  // torn write leaves it), else the load error is raised; map pages that
  // failed their check are rebuilt from the pages in use.
  void checkTornMapPage(std::int32_t pageNo) const;
  void rebuildTornMaps(const std::vector<std::int32_t>& torn);
  [[noreturn]] void raiseMapLoadError(std::int32_t pageNo) const;
  void releaseManagers();
  void releaseUpperManagers();  // all but the page manager
  bool internalRepair(std::string& log, bool stopOnError, bool changePassword, const std::string& newPassword,
                      const std::string& question, const std::string& answer, bool refuseLosses = false);
  bool copyFileForRepair(TSingleFileSystem& target, std::int32_t s, const std::string& path, bool stopOnError,
                         bool changePassword, const std::string& newPassword, std::string& log);
  std::vector<std::int32_t> salvagePageList(const TDirectoryElement& entry);
  // The pages the header counts that the container file can hold.
  std::int32_t pagesOnDisk() const;
  bool swapInRebuilt(const std::string& newName, const std::string& password, const std::string& currentDir,
                     std::string& log);
  void progress(double percent);
  const std::string& keyFor(const TDirectoryElement& entry, const TUserFileHandle& handle) const;
  bool canWrite(const TUserFileHandle& handle) const;

  std::string fileName_;
  std::uint16_t mode_ = 0;
  bool inMemory_ = false;
  bool readOnly_ = false;
  bool exclusive_ = false;
  std::string password_;
  std::int32_t lastError_ = 0;
  bool cancel_ = false;
  TSFSProgressEvent onProgress_;
  double progressCurrent_ = 0;
  double progressTotal_ = 0;
  bool salvage_ = false;
  std::vector<std::string> salvageNotes_;
  std::vector<std::int32_t> unreadableMapPages_;
  std::int32_t repairLosses_ = 0;
  std::string repairBackup_;
  std::string changeLog_;
  std::vector<bool> repairPagesSeen_;  // during a rebuild: the old pages copied so far

  std::unique_ptr<TPageFileManager> pageFile_;
  std::unique_ptr<TFreeSpaceManager> freeSpace_;
  std::unique_ptr<TDIRManager> directory_;
  std::unique_ptr<TUserFilePageMapManager> fileMaps_;
  std::unique_ptr<TSortedPtrArray<TUserFileHandle>> handles_;  // handle number -> record
};

// --- Free functions on container files by name ---------------------------
// Each makes its own short-lived objects; none may be used while the
// container is open for writing. Those that open a page manager let its
// exceptions (not a container, damaged header) pass to the caller.

// True when the part-file chain opens strictly (every part present and
// consistent); the SF header is not looked at.
[[nodiscard]] bool IsVADIFile(const std::string& fileName);
[[nodiscard]] bool IsSingleFileEncrypted(const std::string& fileName);
// True when the container has no password or `password` is its password.
[[nodiscard]] bool IsPasswordValid(const std::string& fileName, const std::string& password);
// The control question of a protected container ("" when none).
void GetControlQuestion(const std::string& fileName, std::string& question);
// True when the container has no password or `answer` is the control answer;
// then `password` receives the recovered password.
[[nodiscard]] bool RestorePasswordByControlAnswer(const std::string& fileName, const std::string& answer,
                                                  std::string& password);
// What an interrupted rebuild of the container left beside it, for
// reporting: the "_new" chain and, when the container itself is missing,
// the originals moved aside as FileName0 ... FileName9; empty when nothing.
[[nodiscard]] std::vector<std::string> FindRebuildLeftovers(const std::string& fileName);
bool DeleteVADI(const std::string& fileName);
// Renames every part file; only the file-name part of newName is used (the
// chain stays in its folder).
bool RenameVADI(const std::string& fileName, const std::string& newName);
bool CopyVADI(const std::string& fileName, const std::string& newName);

}  // namespace bidlark::container

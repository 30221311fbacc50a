#pragma once
// OsFile: one operating-system file, opened by path, with the access and
// sharing rules of a desktop file system, and the few path operations the
// container's part files and the file layer above need.
//
// Nothing here throws. Every operation reports failure through its result
// and an errno-like code (0 for success, else an errno value, or
// kOsSharingViolation); callers map the codes to their own errors.
//
// Access and sharing
// ------------------
// An open asks for an access (read, or read and write) and grants others a
// sharing mode (deny none, deny write, deny read, exclusive = deny both).
// A second open of the same file, in this process or another, fails at open
// time with kOsSharingViolation when
//   - it wants read access and an existing open denies read,
//   - it wants write access and an existing open denies write,
//   - it denies read and an existing open has read access, or
//   - it denies write and an existing open has write access.
// (Every open has read access; "read and write" adds write access.)
//
// The rules are kept with open-file-description locks (F_OFD_SETLK), which
// belong to one open(2) and so separate two opens in one process as well as
// opens in two processes; the kernel drops them when the descriptor closes,
// also when a process dies. Each open holds shared locks on one reserved
// byte per fact about it, far beyond any data the file can hold:
//
//   kOsLockBase + 0   has read access     (every open)
//   kOsLockBase + 1   has write access    (read-and-write opens)
//   kOsLockBase + 2   denies read         (deny-read and exclusive opens)
//   kOsLockBase + 3   denies write        (deny-write and exclusive opens)
//
// A conflict is found by probing (F_OFD_GETLK) for an exclusive lock on the
// opposite byte: it is refused exactly when some other open holds a shared
// lock there. An opener first places its own locks, then probes; so of two
// conflicting opens racing each other the later one always sees the earlier
// and at most one of them succeeds. To keep both from failing in such a race,
// the place-and-probe step runs under an exclusive guard held only for its
// duration: a flock(2) lock on the file, which (unlike an exclusive byte
// lock) can be taken through a descriptor that is open for reading only, as
// the open of a write-protected file is. On local file systems flock(2) and
// the byte locks are independent. Where the guard cannot be had within a
// short wait (some network file systems map flock onto byte locks) the
// opener goes on without it; the order of place-then-probe still keeps the
// rules.
//
// Create-or-truncate checks the sharing rules before it truncates, so a
// refused open never damages the file another open is using. A file that
// an open creates is readable and writable by its owner only (0600,
// whatever the umask): the files hold buyers' names and addresses. A temporary
// file is unlinked as soon as it is open: it vanishes when it is closed, also
// when the process dies.

#include <cstdint>
#include <functional>
#include <string>

namespace bidlark::container {

// The code of an open refused by the sharing rules.
inline constexpr int kOsSharingViolation = 0x10000;
// The first reserved lock byte (2^62, far beyond any file size we can hold).
inline constexpr std::int64_t kOsLockBase = std::int64_t{1} << 62;

enum class OsAccess : std::uint8_t { Read, ReadWrite };

enum class OsShare : std::uint8_t { DenyNone, DenyWrite, DenyRead, Exclusive };

struct OsOpenMode {
  OsAccess access = OsAccess::Read;
  OsShare share = OsShare::DenyNone;
  // true: create the file, or empty an existing one; false: it must exist.
  bool create = false;
  // Unlink the file once it is open, so that it goes away when closed.
  bool temporary = false;
  // Tell the system the file is read at random places (no read-ahead).
  bool randomAccess = false;
};

class OsFile {
 public:
  OsFile() = default;
  ~OsFile();  // closes
  OsFile(OsFile&& other) noexcept;
  OsFile& operator=(OsFile&& other) noexcept;
  OsFile(const OsFile&) = delete;
  OsFile& operator=(const OsFile&) = delete;

  // Opens path; 0, or the error code (the file stays closed). Opening an
  // open OsFile closes it first.
  [[nodiscard]] int open(const std::string& path, const OsOpenMode& mode);
  // Releases the descriptor and its locks; nothing when closed.
  void close();

  bool isOpen() const { return fd_ >= 0; }
  // The descriptor, -1 while closed (owned by this object).
  int descriptor() const { return fd_; }
  const std::string& path() const { return path_; }
  const OsOpenMode& mode() const { return mode_; }
  bool canWrite() const { return mode_.access == OsAccess::ReadWrite; }
  // The code of the last failed operation (0 after a success).
  int lastError() const { return lastError_; }

  // Reads up to count bytes at offset, repeating over short reads and
  // interruptions; fewer than count only at the end of the file. -1 on error.
  [[nodiscard]] std::int64_t readAt(std::int64_t offset, void* buffer, std::int64_t count);
  // One destination of a scattered read.
  struct Piece {
    void* buffer;
    std::int64_t count;
  };
  // Reads the bytes at offset into the pieces one after the other, as
  // readAt into one buffer would (the same count, the same bytes), in as
  // few system calls as the system allows.
  [[nodiscard]] std::int64_t readPiecesAt(std::int64_t offset, const Piece* pieces, std::int32_t count);
  // Writes count bytes at offset (the file grows as needed); count, or -1 on
  // error (some bytes may then have been written).
  [[nodiscard]] std::int64_t writeAt(std::int64_t offset, const void* buffer, std::int64_t count);
  // The current size, or -1.
  [[nodiscard]] std::int64_t size();
  // Cuts or extends (with zeros) the file to newSize; 0 or the error code.
  [[nodiscard]] int setSize(std::int64_t newSize);
  // Makes the written data durable (fdatasync); 0 or the error code.
  [[nodiscard]] int sync();

 private:
  int fail(int code);
  std::int64_t failIo(int code);  // -1

  int fd_ = -1;
  std::string path_;
  OsOpenMode mode_;
  int lastError_ = 0;
};

// The system's text for an error code (kOsSharingViolation included).
// Test hook: before each write to a file on disk, Allow(offset, count) tells
// how many of the bytes reach the file; when fewer than count, that many are
// written and Cut is called (a test ends the process there, as a kill in
// the middle of the write would). An empty Allow writes everything.
struct TOsWriteCut {
  std::function<std::int64_t(std::int64_t offset, std::int64_t count)> Allow;
  std::function<void()> Cut;
};
void TEST_SetOsWriteCut(TOsWriteCut cut);

std::string osErrorText(int code);

// Whether path names an existing regular file (symbolic links followed).
bool osFileExists(const std::string& path);
// Whether path names an existing directory.
bool osDirectoryExists(const std::string& path);
// Removes a file; 0 or the error code.
[[nodiscard]] int osDeleteFile(const std::string& path);
// Renames a file; an existing newPath is replaced only with replaceExisting
// (else EEXIST). 0 or the error code.
[[nodiscard]] int osRenameFile(const std::string& oldPath, const std::string& newPath, bool replaceExisting);
// Copies a file's content to newPath, which is created or emptied (with
// failIfExists an existing newPath gives EEXIST). The source is opened for
// reading and the target exclusively, under the sharing rules above; a
// failed copy removes the partial target. 0 or the error code.
[[nodiscard]] int osCopyFile(const std::string& source, const std::string& newPath, bool failIfExists);
// Gives the file at oldPath a second name (a hard link); 0 or the error code.
[[nodiscard]] int osLinkFile(const std::string& oldPath, const std::string& newPath);
// Makes the names in the folder holding path durable (fsync of the folder);
// 0 or the error code.
[[nodiscard]] int osSyncFolder(const std::string& path);
// Gives `to` the permission bits and, where allowed, the owner and group of
// `from`; 0 or the error code.
[[nodiscard]] int osCopyModeAndOwner(const std::string& from, const std::string& to);
// Whether some open holds the file (any OsFile, in any process). False when
// the file cannot be examined.
bool osFileInUse(const std::string& path);
// Whether some open holds the file for writing (any OsFile, in any process).
// False when the file cannot be examined.
bool osFileHeldForWriting(const std::string& path);

// "dir/sub/name.ext" -> "dir/sub/" ("" when there is no "/").
std::string osExtractFolder(const std::string& path);
// "dir/sub/name.ext" -> "name.ext".
std::string osExtractFileName(const std::string& path);

}  // namespace bidlark::container

#include "container/OsFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // renameat2
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

namespace bidlark::container {

namespace {

// The reserved lock bytes, relative to kOsLockBase.
enum LockByte : std::int64_t { kHasRead = 0, kHasWrite = 1, kDeniesRead = 2, kDeniesWrite = 3 };

// How long an opener waits for the place-and-probe guard before going on
// without it: 200 tries of 1 ms. The guard is held for a few system calls,
// so a wait this long means the guard cannot be had at all.
constexpr int kGuardTries = 200;
constexpr long kGuardPauseNs = 1000 * 1000;

// Bytes moved per step of a copy.
constexpr std::size_t kCopyChunk = 1 << 20;

int openRetrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void closeQuietly(int fd) {
  if (fd >= 0) ::close(fd);  // the descriptor is released even when close reports an error
}

struct flock lockRecord(short type, LockByte byte) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(kOsLockBase + byte);
  lock.l_len = 1;
  lock.l_pid = 0;  // must be 0 for open-file-description locks
  return lock;
}

// Places a shared lock on one reserved byte; 0 or errno. Nobody holds an
// exclusive lock on these bytes, so EAGAIN means a foreign locker.
int placeShared(int fd, LockByte byte) {
  struct flock lock = lockRecord(F_RDLCK, byte);
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
  return (errno == EAGAIN || errno == EACCES) ? kOsSharingViolation : errno;
}

// Whether another open description holds a lock on the byte: 1 yes, 0 no,
// or -errno.
int heldByOther(int fd, LockByte byte) {
  struct flock lock = lockRecord(F_WRLCK, byte);
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return -errno;
  return lock.l_type == F_UNLCK ? 0 : 1;
}

// The exclusive guard of the place-and-probe step (see the header).
class Guard {
 public:
  explicit Guard(int fd) : fd_(fd) {
    const struct timespec pause { 0, kGuardPauseNs };
    for (int i = 0; i < kGuardTries; ++i) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
        return;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) return;  // flock unsupported here
      ::nanosleep(&pause, nullptr);
    }
  }
  ~Guard() {
    if (held_) ::flock(fd_, LOCK_UN);
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  int fd_;
  bool held_ = false;
};

// Places this open's locks and checks it against every other open; 0,
// kOsSharingViolation or errno.
int claimSharing(int fd, const OsOpenMode& mode) {
  const bool wantsWrite = mode.access == OsAccess::ReadWrite;
  const bool deniesRead = mode.share == OsShare::DenyRead || mode.share == OsShare::Exclusive;
  const bool deniesWrite = mode.share == OsShare::DenyWrite || mode.share == OsShare::Exclusive;

  Guard guard(fd);
  int rc = placeShared(fd, kHasRead);
  if (rc == 0 && wantsWrite) rc = placeShared(fd, kHasWrite);
  if (rc == 0 && deniesRead) rc = placeShared(fd, kDeniesRead);
  if (rc == 0 && deniesWrite) rc = placeShared(fd, kDeniesWrite);
  if (rc != 0) return rc;

  // Each rule: the byte to probe and whether it applies to this open.
  const struct {
    bool applies;
    LockByte byte;
  } probes[] = {
      {true, kDeniesRead},         // we read: nobody may deny reading
      {wantsWrite, kDeniesWrite},  // we write: nobody may deny writing
      {deniesRead, kHasRead},      // we deny reading: nobody may be reading
      {deniesWrite, kHasWrite},    // we deny writing: nobody may be writing
  };
  for (const auto& probe : probes) {
    if (!probe.applies) continue;
    const int held = heldByOther(fd, probe.byte);
    if (held < 0) return -held;
    if (held > 0) return kOsSharingViolation;
  }
  return 0;
}

}  // namespace

OsFile::~OsFile() {
  close();
}

OsFile::OsFile(OsFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      mode_(other.mode_),
      lastError_(other.lastError_) {}

OsFile& OsFile::operator=(OsFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    mode_ = other.mode_;
    lastError_ = other.lastError_;
  }
  return *this;
}

int OsFile::fail(int code) {
  lastError_ = code;
  return code;
}

std::int64_t OsFile::failIo(int code) {
  lastError_ = code;
  return -1;
}

int OsFile::open(const std::string& path, const OsOpenMode& mode) {
  close();
  // Every open reads (the shared locks need a readable descriptor); creating
  // needs a writable one to empty an existing file even for read access,
  // whose writes are then refused by writeAt.
  // O_NONBLOCK keeps a path naming a FIFO from blocking the open; only
  // regular files are accepted, for which the flag means nothing (it is
  // cleared all the same).
  int flags = O_CLOEXEC | O_NONBLOCK;
  flags |= (mode.access == OsAccess::ReadWrite || mode.create) ? O_RDWR : O_RDONLY;
  if (mode.create) flags |= O_CREAT;
  // New files are the owner's alone: they hold buyers' names and addresses.
  const int fd = openRetrying(path.c_str(), flags, 0600);
  if (fd < 0) return fail(errno);

  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int code = errno;
    closeQuietly(fd);
    return fail(code);
  }
  if (!S_ISREG(info.st_mode)) {
    closeQuietly(fd);
    return fail(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  int rc = claimSharing(fd, mode);
  if (rc == 0 && mode.create && info.st_size != 0 && ::ftruncate(fd, 0) != 0) rc = errno;
  if (rc == 0 && mode.temporary && ::unlink(path.c_str()) != 0) rc = errno;
  if (rc != 0) {
    closeQuietly(fd);
    return fail(rc);
  }
  if (mode.randomAccess) ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);

  fd_ = fd;
  path_ = path;
  mode_ = mode;
  lastError_ = 0;
  return 0;
}

void OsFile::close() {
  if (fd_ < 0) return;
  closeQuietly(fd_);
  fd_ = -1;
}

std::int64_t OsFile::readAt(std::int64_t offset, void* buffer, std::int64_t count) {
  if (fd_ < 0) return failIo(EBADF);
  if (offset < 0 || count < 0) return failIo(EINVAL);
  auto* out = static_cast<char*>(buffer);
  std::int64_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd_, out + done, static_cast<std::size_t>(count - done), offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failIo(errno);
    }
    if (n == 0) break;  // end of file
    done += n;
  }
  lastError_ = 0;
  return done;
}

std::int64_t OsFile::readPiecesAt(std::int64_t offset, const Piece* pieces, std::int32_t count) {
  if (fd_ < 0) return failIo(EBADF);
  if (offset < 0 || count < 0) return failIo(EINVAL);
  constexpr std::int32_t kMaxVectors = 256;  // well inside every system's IOV_MAX
  iovec vectors[kMaxVectors];
  std::int64_t done = 0;
  std::int32_t next = 0;      // the first piece not wholly read
  std::int64_t nextUsed = 0;  // bytes of it already read
  while (next < count) {
    std::int32_t n = 0;
    for (std::int32_t i = next; i < count && n < kMaxVectors; ++i, ++n) {
      const std::int64_t skip = i == next ? nextUsed : 0;
      vectors[n].iov_base = static_cast<char*>(pieces[i].buffer) + skip;
      vectors[n].iov_len = static_cast<std::size_t>(pieces[i].count - skip);
    }
    const ssize_t got = ::preadv(fd_, vectors, n, offset + done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return failIo(errno);
    }
    if (got == 0) break;  // end of file
    done += got;
    // Step over what arrived; a short read continues inside a piece.
    std::int64_t left = got;
    while (next < count && left >= pieces[next].count - nextUsed) {
      left -= pieces[next].count - nextUsed;
      ++next;
      nextUsed = 0;
    }
    nextUsed += left;
  }
  lastError_ = 0;
  return done;
}

namespace {
TOsWriteCut& writeCut() {
  static TOsWriteCut cut;
  return cut;
}
}  // namespace

void TEST_SetOsWriteCut(TOsWriteCut cut) {
  writeCut() = std::move(cut);
}

std::int64_t OsFile::writeAt(std::int64_t offset, const void* buffer, std::int64_t count) {
  if (fd_ < 0 || !canWrite()) return failIo(EBADF);
  if (offset < 0 || count < 0) return failIo(EINVAL);
  const auto* in = static_cast<const char*>(buffer);
  std::int64_t done = 0;
  if (writeCut().Allow) {
    const std::int64_t allowed = writeCut().Allow(offset, count);
    if (allowed < count) {
      for (std::int64_t n = 0; done < allowed; done += n) {
        n = ::pwrite(fd_, in + done, static_cast<std::size_t>(allowed - done), offset + done);
        if (n <= 0) break;
      }
      writeCut().Cut();
    }
  }
  while (done < count) {
    const ssize_t n = ::pwrite(fd_, in + done, static_cast<std::size_t>(count - done), offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failIo(errno);
    }
    if (n == 0) return failIo(EIO);  // no progress: give up rather than spin
    done += n;
  }
  lastError_ = 0;
  return done;
}

std::int64_t OsFile::size() {
  if (fd_ < 0) return failIo(EBADF);
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return failIo(errno);
  lastError_ = 0;
  return info.st_size;
}

int OsFile::setSize(std::int64_t newSize) {
  if (fd_ < 0 || !canWrite()) return fail(EBADF);
  if (newSize < 0) return fail(EINVAL);
  int rc;
  do {
    rc = ::ftruncate(fd_, static_cast<off_t>(newSize));
  } while (rc != 0 && errno == EINTR);
  return fail(rc == 0 ? 0 : errno);
}

int OsFile::sync() {
  if (fd_ < 0) return fail(EBADF);
  int rc;
  do {
    rc = ::fdatasync(fd_);
  } while (rc != 0 && errno == EINTR);
  return fail(rc == 0 ? 0 : errno);
}

std::string osErrorText(int code) {
  if (code == 0) return "no error";
  if (code == kOsSharingViolation) return "The file is in use by another open that does not share it.";
  return std::strerror(code);
}

bool osFileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool osDirectoryExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

int osDeleteFile(const std::string& path) {
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int osRenameFile(const std::string& oldPath, const std::string& newPath, bool replaceExisting) {
  if (replaceExisting) return ::rename(oldPath.c_str(), newPath.c_str()) == 0 ? 0 : errno;
  if (::renameat2(AT_FDCWD, oldPath.c_str(), AT_FDCWD, newPath.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without no-replace renames: a hard link fails on an
  // existing name, so link, then drop the old name.
  if (::link(oldPath.c_str(), newPath.c_str()) != 0) return errno;
  if (::unlink(oldPath.c_str()) != 0) {
    const int code = errno;
    ::unlink(newPath.c_str());
    return code;
  }
  return 0;
}

int osCopyFile(const std::string& source, const std::string& newPath, bool failIfExists) {
  OsFile from;
  if (const int rc = from.open(source, {.access = OsAccess::Read, .share = OsShare::DenyNone}); rc != 0)
    return rc;
  if (failIfExists && (osFileExists(newPath) || osDirectoryExists(newPath))) return EEXIST;
  OsFile to;
  // The exclusive target open also refuses a copy onto the source itself
  // (the source is open), before anything is emptied.
  if (const int rc =
          to.open(newPath, {.access = OsAccess::ReadWrite, .share = OsShare::Exclusive, .create = true});
      rc != 0)
    return rc;

  std::vector<char> chunk(kCopyChunk);
  std::int64_t offset = 0;
  int rc = 0;
  for (;;) {
    const std::int64_t n = from.readAt(offset, chunk.data(), static_cast<std::int64_t>(chunk.size()));
    if (n < 0) {
      rc = from.lastError();
      break;
    }
    if (n == 0) break;
    if (to.writeAt(offset, chunk.data(), n) != n) {
      rc = to.lastError();
      break;
    }
    offset += n;
  }
  to.close();
  if (rc != 0) ::unlink(newPath.c_str());
  return rc;
}

int osLinkFile(const std::string& oldPath, const std::string& newPath) {
  return ::link(oldPath.c_str(), newPath.c_str()) == 0 ? 0 : errno;
}

int osSyncFolder(const std::string& path) {
  const std::string folder = osExtractFolder(path);
  const int fd = openRetrying(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return errno;
  int rc = 0;
  if (::fsync(fd) != 0 && errno != EINVAL) rc = errno;  // some file systems cannot sync a folder
  closeQuietly(fd);
  return rc;
}

int osCopyModeAndOwner(const std::string& from, const std::string& to) {
  struct stat info {};
  if (::stat(from.c_str(), &info) != 0) return errno;
  // The owner first: changing it may clear the set-id bits the mode then sets.
  // Only the superuser may give a file away; anyone else keeps the group at most.
  if (::chown(to.c_str(), info.st_uid, info.st_gid) != 0 && errno != EPERM) return errno;
  if (::chmod(to.c_str(), info.st_mode & 07777) != 0) return errno;
  return 0;
}

bool osFileInUse(const std::string& path) {
  const int fd = openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd < 0) return false;
  const bool inUse = heldByOther(fd, kHasRead) == 1;
  closeQuietly(fd);
  return inUse;
}

bool osFileHeldForWriting(const std::string& path) {
  const int fd = openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd < 0) return false;
  const bool writing = heldByOther(fd, kHasWrite) == 1;
  closeQuietly(fd);
  return writing;
}

std::string osExtractFolder(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string osExtractFileName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace bidlark::container

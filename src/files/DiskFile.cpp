#include "files/DiskFile.h"

#include <cerrno>
#include <limits>

#include "files/DiskPlainFileSystem.h"

namespace bidlark::files {

namespace {}  // namespace

TDiskFile::TDiskFile(TDiskPlainFileSystem* fileSystem, std::string fileName, bool readOnly, bool exclusive)
    : TAbstractFile(fileSystem, std::move(fileName), readOnly, exclusive),
      folder_(fileSystem != nullptr ? fileSystem->Folder() : std::string()) {}

TDiskFile::~TDiskFile() {
  Close();
}

void TDiskFile::SetExclusive(bool value) {
  if (value == exclusive_) return;
  exclusive_ = value;
  if (file_.isOpen() && !temporary_) Reopen();
}

void TDiskFile::SetReadOnly(bool value) {
  if (value == readOnly_) return;
  readOnly_ = value;
  // Clearing the flag on a write-protected file ends with it set again, because InternalOpen falls
  // back to read-only.
  if (file_.isOpen() && !temporary_) Reopen();
}

void TDiskFile::SetSize(std::int32_t newSize) {
  // Seek fails both for a closed file and for a negative size, so isOpen picks the code. Once it
  // succeeds the position has moved, even if a later step raises.
  if (Seek(newSize, 0) < 0) throw EOSError(file_.isOpen() ? EINVAL : EBADF);
  if (readOnly_) throw EOSError(EBADF);
  if (const int rc = file_.setSize(position_); rc != 0) throw EOSError(rc);
}

void TDiskFile::Close() {
  if (file_.isOpen()) {
    // Close also runs from the destructor, where an escaping exception would end the program.
    try {
      FlushBuffers();
    } catch (const EOSError&) {
      // Closing cannot report it; whoever needs durability flushes first.
    }
  }
  file_.close();
  position_ = 0;
}

void TDiskFile::FlushBuffers() {
  if (!file_.isOpen() || !file_.canWrite() || temporary_) return;
  if (const int rc = file_.sync(); rc != 0) throw EOSError(rc);
}

void TDiskFile::Open(bool create) {
  InternalOpen(folder_ + fileName_, create);
}

int TDiskFile::tryOpen(const std::string& name, bool create) {
  container::OsOpenMode mode;
  mode.access = readOnly_ ? container::OsAccess::Read : container::OsAccess::ReadWrite;
  mode.share = exclusive_ ? container::OsShare::Exclusive : container::OsShare::DenyNone;
  mode.create = create;
  mode.temporary = temporary_;
  mode.randomAccess = true;
  return file_.open(name, mode);
}

void TDiskFile::InternalOpen(const std::string& name, bool create) {
  position_ = 0;
  if (tryOpen(name, create) == 0) return;
  if (create) throw Exception(CannotCreateFileMessage(name));
  if (readOnly_) throw Exception(CannotOpenFileMessage(name));
  // tryOpen reads this flag, so it has to change before the second attempt; it is put back when
  // that fails too.
  readOnly_ = true;
  if (tryOpen(name, false) == 0) return;
  readOnly_ = false;
  throw Exception(CannotOpenFileMessage(name));
}

void TDiskFile::Reopen() {
  // Read before Close, which resets the position to 0.
  const std::int32_t position = GetPosition();
  Close();
  Open(false);
  SetPosition(position);
}

std::int32_t TDiskFile::Read(void* buffer, std::int32_t count) {
  if (count < 0) return -1;
  const std::int64_t n = file_.readAt(position_, buffer, count);
  if (n < 0) return -1;
  position_ += static_cast<std::int32_t>(n);
  return static_cast<std::int32_t>(n);
}

std::int32_t TDiskFile::ReadAt(std::int64_t offset, void* buffer, std::int32_t count) {
  if (count < 0 || offset < 0 || offset > kMaxPosition || !file_.isOpen()) return -1;
  const std::int64_t n = file_.readAt(offset, buffer, count);
  return n < 0 ? -1 : static_cast<std::int32_t>(n);
}

std::int32_t TDiskFile::Seek(std::int32_t offset, std::uint16_t origin) {
  if (!file_.isOpen()) return -1;
  const std::int64_t target = SeekTarget(
      offset, origin, [this] { return std::int64_t{position_}; }, [this] { return file_.size(); });
  if (target < 0) return -1;
  position_ = static_cast<std::int32_t>(target);
  return position_;
}

std::int32_t TDiskFile::Write(const void* buffer, std::int32_t count) {
  // The flag is tested here as well because a temporary file made read-only later still has its
  // writable descriptor.
  if (count < 0 || readOnly_ || !file_.isOpen()) return -1;
  if (count == 0) return file_.setSize(position_) == 0 ? 0 : -1;
  // Added in 64 bits so the sum cannot wrap: position 2147483600 plus 100 is 2147483700, above the
  // limit of 2147483647, so nothing is written.
  if (position_ + std::int64_t{count} > kMaxPosition) return -1;
  const std::int64_t n = file_.writeAt(position_, buffer, count);
  if (n < 0) return -1;
  position_ += static_cast<std::int32_t>(n);
  return static_cast<std::int32_t>(n);
}

}  // namespace bidlark::files

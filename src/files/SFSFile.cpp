/*
 * Carries out file operations through a container handle, where a negative handle_ means closed.
 * Open obtains the handle using the current readOnly_ and exclusive_ flags, and a change of either
 * flag on an open file goes through Reopen to get a handle with the new mode. Read, Seek and Write
 * report a closed file or a bad argument as -1, whereas Open and SetSize raise.
 */
#include "files/SFSFile.h"

#include <limits>

#include "container/SingleFileSystem.h"

namespace bidlark::files {

namespace {}  // namespace

TSFSFile::TSFSFile(container::TSingleFileSystem* container, TAbstractPlainFileSystem* fileSystem,
                   std::string fileName, bool readOnly, bool exclusive)
    : TAbstractFile(fileSystem, std::move(fileName), readOnly, exclusive), container_(container) {}

TSFSFile::~TSFSFile() {
  try {
    Close();
  } catch (const std::exception&) {
    // A destructor cannot report a failed flush; the handle is released anyway.
  }
}

// With create the other two flags have no influence. Otherwise access and sharing are combined:
// false, false, false gives 0x0002 | 0x0040 = 0x0042.
std::uint16_t TSFSFile::OpenMode(bool create, bool readOnly, bool exclusive) {
  if (create) return container::fmCreate;
  const std::uint16_t access = readOnly ? container::fmOpenRead : container::fmOpenReadWrite;
  const std::uint16_t share = exclusive ? container::fmShareExclusive : container::fmShareDenyNone;
  return access | share;
}

void TSFSFile::SetExclusive(bool value) {
  if (value == exclusive_) return;
  exclusive_ = value;
  // A closed file just records the flag, which takes effect at the next Open.
  if (handle_ >= 0) Reopen();
}

void TSFSFile::SetReadOnly(bool value) {
  if (value == readOnly_) return;
  readOnly_ = value;
  if (handle_ >= 0) Reopen();
}

void TSFSFile::SetSize(std::int32_t newSize) {
  // The tests run left to right, so the container never sees a negative handle or size here. Any
  // result other than the requested size counts as a failure.
  if (handle_ < 0 || newSize < 0 || container_->FileSetSize(handle_, newSize) != newSize)
    throw Exception("Cannot set the size of file \"" + pathPrefix_ + fileName_ + "\"");
  Seek(newSize, 0);
}

void TSFSFile::Close() {
  if (handle_ >= 0) {
    const std::int32_t handle = handle_;
    // Clearing the member first also means that a later Close, such as the destructor's, finds
    // nothing to do and cannot close the handle twice.
    handle_ = -1;  // closed in any case, also when the flush raises
    try {
      container_->FlushFileBuffers(handle);
    } catch (...) {
      container_->FileClose(handle);
      throw;
    }
    container_->FileClose(handle);
  }
}

void TSFSFile::FlushBuffers() {
  if (handle_ >= 0) container_->FlushFileBuffers(handle_);
}

void TSFSFile::Open(bool create) {
  InternalOpen(pathPrefix_ + fileName_, create);
}

void TSFSFile::InternalOpen(const std::string& name, bool create) {
  handle_ = container_->FileOpen(name, OpenMode(create, readOnly_, exclusive_), "", "", "");
  if (handle_ >= 0) return;
  handle_ = -1;
  // A failed create is not retried, since a read-only open could not make the file.
  if (create) throw Exception(CannotCreateFileMessage(name));
  if (readOnly_) throw Exception(CannotOpenFileMessage(name));
  // The flag stays true if the retry succeeds, so it matches the handle; SetReadOnly(false) on a
  // file that opens only for reading therefore ends with the flag true again. If the retry fails
  // too, the flag is restored before raising.
  readOnly_ = true;
  handle_ = container_->FileOpen(name, OpenMode(false, true, exclusive_), "", "", "");
  if (handle_ >= 0) return;
  handle_ = -1;
  readOnly_ = false;
  throw Exception(CannotOpenFileMessage(name));
}

void TSFSFile::Reopen() {
  // The position belongs to the handle and must be read before Close. Opening without create keeps
  // the content; if that open raises, the file remains closed.
  const std::int32_t position = GetPosition();
  Close();
  Open(false);
  SetPosition(position);
}

std::int32_t TSFSFile::Read(void* buffer, std::int32_t count) {
  if (handle_ < 0 || count < 0) return -1;
  return container_->FileRead(handle_, buffer, count);
}

std::int32_t TSFSFile::Seek(std::int32_t offset, std::uint16_t origin) {
  if (handle_ < 0) return -1;
  // The container does not bound positions; a file object never goes before
  // the start or beyond the 32-bit range.
  const std::int64_t target = SeekTarget(
      offset, origin, [this] { return std::int64_t{container_->FileSeek(handle_, 0, 1)}; },
      [this] { return std::int64_t{container_->FileSize(handle_)}; });
  // A rejected target leaves the position where it was, because the lookups above move by zero at
  // most.
  if (target < 0) return -1;
  return static_cast<std::int32_t>(container_->FileSeek(handle_, target, 0));
}

std::int32_t TSFSFile::Write(const void* buffer, std::int32_t count) {
  if (handle_ < 0 || count < 0) return -1;
  if (count == 0) return 0;
  // The write is refused as a whole rather than cut short: at kMaxPosition - 10, a count of 10
  // passes and a count of 11 returns -1 with nothing written.
  if (container_->FileSeek(handle_, 0, 1) + count > kMaxPosition) return -1;
  return container_->FileWrite(handle_, buffer, count);
}

}  // namespace bidlark::files

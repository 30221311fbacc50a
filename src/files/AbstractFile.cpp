#include "files/AbstractFile.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "container/OsFile.h"
#include "files/PlainFileSystem.h"

namespace bidlark::files {

namespace {

// The size of CopyFrom's one buffer.
constexpr std::int32_t kCopyBufferSize = 61440;

}  // namespace

EOSError::EOSError(int code) : Exception(container::osErrorText(code)), code_(code) {}

std::string CannotCreateFileMessage(const std::string& name) {
  return "Cannot create file \"" + name + "\"";
}

std::string CannotOpenFileMessage(const std::string& name) {
  return "Cannot open file \"" + name + "\"";
}

TAbstractFile::TAbstractFile(TAbstractPlainFileSystem* fileSystem, std::string fileName, bool readOnly,
                             bool exclusive)
    : fileName_(std::move(fileName)), exclusive_(exclusive), readOnly_(readOnly), fileSystem_(fileSystem) {}

// The file system must still be alive here, since it is called with this pointer.
TAbstractFile::~TAbstractFile() {
  if (fileSystem_ != nullptr) fileSystem_->forgetFile(this);
}

void TAbstractFile::SetExclusive(bool value) {
  exclusive_ = value;
}

void TAbstractFile::SetPosition(std::int32_t position) {
  Seek(position, 0);
}

std::int32_t TAbstractFile::GetPosition() {
  return Seek(0, 1);
}

void TAbstractFile::SetReadOnly(bool value) {
  readOnly_ = value;
}

// Measuring moves the position to the end, so it is saved and put back. When Seek fails the result
// is -1, which CopyFrom tests for.
std::int32_t TAbstractFile::GetSize() {
  const std::int32_t position = Seek(0, 1);
  const std::int32_t size = Seek(0, 2);
  Seek(position, 0);
  return size;
}

std::int32_t TAbstractFile::ReadAt(std::int64_t offset, void* buffer, std::int32_t count) {
  if (offset < 0 || offset > kMaxPosition || count < 0) return -1;
  const std::int32_t position = Seek(0, 1);
  if (position < 0 || Seek(static_cast<std::int32_t>(offset), 0) < 0) return -1;
  const std::int32_t n = Read(buffer, count);
  Seek(position, 0);
  return n;
}

void TAbstractFile::SetTemporary(bool value) {
  temporary_ = value;
}

std::int32_t TAbstractFile::CopyFrom(TAbstractFile& source, std::int32_t count) {
  if (count == 0) {
    source.SetPosition(0);
    count = source.GetSize();
  }
  if (count < 0) throw Exception(kReadBufferError);  // the source's size is not known
  // Copying 150000 bytes takes steps of 61440, 61440 and 27120; a smaller copy allocates only its
  // own size. An empty source skips the loop and returns 0.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min(count, kCopyBufferSize)));
  std::int32_t left = count;
  while (left > 0) {
    const std::int32_t step = std::min(left, kCopyBufferSize);
    source.ReadBuffer(buffer.data(), step);
    WriteBuffer(buffer.data(), step);
    left -= step;
  }
  return count;
}

void TAbstractFile::ReadBuffer(void* buffer, std::int32_t count) {
  if (count != 0 && (count < 0 || Read(buffer, count) != count)) throw Exception(kReadBufferError);
}

void TAbstractFile::WriteBuffer(const void* buffer, std::int32_t count) {
  // A count of 0 must not reach Write, because there a disk file would cut itself off at the
  // current position.
  if (count != 0 && (count < 0 || Write(buffer, count) != count)) throw Exception(kWriteBufferError);
}

}  // namespace bidlark::files

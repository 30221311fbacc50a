#include "files/MemoryFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace bidlark::files {

namespace {}  // namespace

TMemoryFile::TMemoryFile(TAbstractPlainFileSystem* fileSystem, std::string fileName, bool readOnly,
                         bool exclusive)
    : TAbstractFile(fileSystem, std::move(fileName), readOnly, exclusive) {}

TMemoryFile::~TMemoryFile() {
  Close();
}

void TMemoryFile::SetSize(std::int32_t newSize) {
  if (!open_) throw EOSError(EBADF);
  if (newSize < 0) throw EOSError(EINVAL);
  data_.resize(static_cast<std::size_t>(newSize));
  // With the position at 80, shrinking to 50 moves it to 50, while growing to 200 leaves it at 80
  // and adds zero bytes.
  position_ = std::min(position_, newSize);
}

void TMemoryFile::Close() {
  // Swapping with an empty vector frees the storage; clear() would keep the capacity.
  std::vector<std::uint8_t>().swap(data_);  // give the memory back
  position_ = 0;
  open_ = false;
}

void TMemoryFile::Open(bool create) {
  if (!create) throw Exception(kMemoryFileOpenError);
  Close();
  open_ = true;
}

std::int32_t TMemoryFile::Read(void* buffer, std::int32_t count) {
  if (!open_ || count < 0) return -1;
  const auto size = static_cast<std::int64_t>(data_.size());
  // Clamped because the position can exceed the size: size 10 and position 15 would give -5.
  const std::int64_t available = std::max<std::int64_t>(0, size - position_);
  const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(count, available));
  if (n > 0) std::memcpy(buffer, data_.data() + position_, static_cast<std::size_t>(n));
  position_ += n;
  return n;
}

std::int32_t TMemoryFile::ReadAt(std::int64_t offset, void* buffer, std::int32_t count) {
  if (!open_ || count < 0 || offset < 0 || offset > kMaxPosition) return -1;
  const auto size = static_cast<std::int64_t>(data_.size());
  const auto n =
      static_cast<std::int32_t>(std::min<std::int64_t>(count, std::max<std::int64_t>(0, size - offset)));
  if (n > 0) std::memcpy(buffer, data_.data() + offset, static_cast<std::size_t>(n));
  return n;
}

std::int32_t TMemoryFile::Seek(std::int32_t offset, std::uint16_t origin) {
  if (!open_) return -1;
  const std::int64_t target = SeekTarget(
      offset, origin, [this] { return std::int64_t{position_}; },
      [this] { return static_cast<std::int64_t>(data_.size()); });
  if (target < 0) return -1;
  position_ = static_cast<std::int32_t>(target);
  return position_;
}

std::int32_t TMemoryFile::Write(const void* buffer, std::int32_t count) {
  if (!open_ || count < 0) return -1;
  if (count == 0) return 0;
  const std::int64_t end = std::int64_t{position_} + count;
  if (end > kMaxPosition) return -1;
  // Grows only, so overwriting inside the file keeps its size. With size 10, position 15 and count
  // 5 it becomes 20, and bytes 10 to 14 are zero.
  if (end > static_cast<std::int64_t>(data_.size())) data_.resize(static_cast<std::size_t>(end));
  std::memcpy(data_.data() + position_, buffer, static_cast<std::size_t>(count));
  position_ = static_cast<std::int32_t>(end);
  return count;
}

}  // namespace bidlark::files

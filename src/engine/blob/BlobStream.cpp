#include "engine/blob/BlobStream.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "codec/Exception.h"

namespace bidlark::engine {

// ---- TaaBlobStream ----

std::uint8_t* TaaBlobStream::Overwrite(std::int64_t /*size*/) {
  SetSize(0);
  Seek(0, soFromBeginning);
  return nullptr;
}

void TaaBlobStream::Assign(const std::uint8_t* bytes, std::int64_t size) {
  if (std::uint8_t* p = Overwrite(size); p != nullptr) {
    if (size > 0) std::memcpy(p, bytes, static_cast<std::size_t>(size));
    return;
  }
  if (size > 0) Write(bytes, size);
  Seek(0, soFromBeginning);
}

std::vector<std::uint8_t> TaaBlobStream::ReadAll() {
  const std::int64_t position = Position();
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::max<std::int64_t>(Size(), 0)));
  Seek(0, soFromBeginning);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::int64_t n = Read(bytes.data() + done, static_cast<std::int64_t>(bytes.size() - done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  Seek(position, soFromBeginning);
  return bytes;
}

// ---- TaaMemoryBlobStream ----

TaaMemoryBlobStream::TaaMemoryBlobStream(const std::vector<std::uint8_t>& bytes) {
  Assign(bytes.data(), static_cast<std::int64_t>(bytes.size()));
}

void TaaMemoryBlobStream::Reserve(std::size_t n, std::size_t grow) {
  if (n <= capacity_) return;
  const std::size_t capacity = std::max(n, grow);
  std::unique_ptr<std::uint8_t[]> data = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
  data_ = std::move(data);
  capacity_ = capacity;
}

std::int64_t TaaMemoryBlobStream::Read(void* buffer, std::int64_t count) {
  const auto size = static_cast<std::int64_t>(size_);
  if (count <= 0 || position_ >= size) return 0;
  const std::int64_t n = std::min(count, size - position_);
  std::memcpy(buffer, data_.get() + position_, static_cast<std::size_t>(n));
  position_ += n;
  return n;
}

std::int64_t TaaMemoryBlobStream::Write(const void* buffer, std::int64_t count) {
  if (count <= 0) return 0;
  const auto end = static_cast<std::size_t>(position_ + count);
  // Geometric growth, so that a value written piece by piece is not copied
  // once per piece.
  Reserve(end, capacity_ * 2);
  if (static_cast<std::size_t>(position_) > size_) {
    std::memset(data_.get() + size_, 0, static_cast<std::size_t>(position_) - size_);
  }
  std::memcpy(data_.get() + position_, buffer, static_cast<std::size_t>(count));
  size_ = std::max(size_, end);
  position_ += count;
  return count;
}

std::int64_t TaaMemoryBlobStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  std::int64_t base = 0;
  if (origin == soFromCurrent) base = position_;
  if (origin == soFromEnd) base = static_cast<std::int64_t>(size_);
  if ((offset < 0 && base < std::numeric_limits<std::int64_t>::min() - offset) ||
      (offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset)) {
    return -1;
  }
  const std::int64_t target = base + offset;
  if (target < 0) return -1;
  position_ = target;
  return position_;
}

void TaaMemoryBlobStream::SetSize(std::int64_t newSize) {
  if (newSize < 0) throw bidlark::Exception("TaaMemoryBlobStream.SetSize - negative size.");
  const auto n = static_cast<std::size_t>(newSize);
  Reserve(n, n);
  if (n > size_) std::memset(data_.get() + size_, 0, n - size_);
  size_ = n;
  position_ = std::min(position_, newSize);
}

std::uint8_t* TaaMemoryBlobStream::Overwrite(std::int64_t size) {
  if (size < 0) throw bidlark::Exception("TaaMemoryBlobStream.SetSize - negative size.");
  size_ = 0;  // nothing to keep
  Reserve(static_cast<std::size_t>(size), static_cast<std::size_t>(size));
  size_ = static_cast<std::size_t>(size);
  position_ = 0;
  return data_.get();
}

// ---- TDareBlobStream ----

TDareBlobStream::TDareBlobStream(TaaBlobStreamOwner& owner, std::int32_t fieldNo, TBlobStreamMode mode)
    : owner_(&owner), fieldNo_(fieldNo), mode_(mode), inner_(nullptr) {
  if (mode != bmRead && owner.IsBlobOwnerReadOnly()) {
    throw bidlark::Exception("Error in TDareBlobStream.Create - Dataset is read only!");
  }
  inner_ = &owner.GetBlobFieldStream(fieldNo, mode);
  if (mode == bmWrite) {
    // Opening for writing replaces the value, which is a modification even
    // when nothing is written afterwards.
    inner_->SetSize(0);
    modified_ = true;
  }
}

TDareBlobStream::~TDareBlobStream() {
  if (modified_) {
    try {
      owner_->BlobFieldChanged(fieldNo_);
    } catch (const std::exception& e) {
      owner_->ShowBlobException(e);
    }
  }
  try {
    owner_->CloseBlob(fieldNo_);
  } catch (const std::exception& e) {
    owner_->ShowBlobException(e);
  }
}

std::int64_t TDareBlobStream::Write(const void* buffer, std::int64_t count) {
  if (mode_ == bmRead) throw bidlark::Exception("Error in TDareBlobStream.Write - blob stream is read only!");
  const std::int64_t written = inner_->Write(buffer, count);
  modified_ = true;
  return written;
}

void TDareBlobStream::SetSize(std::int64_t newSize) {
  inner_->SetSize(newSize);
  modified_ = true;
}

}  // namespace bidlark::engine

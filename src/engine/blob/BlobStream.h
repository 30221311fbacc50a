#pragma once
// The byte streams a BLOB value travels in.
//
// Owns: TaaMemoryBlobStream its bytes. Borrows: TDareBlobStream its owner
// (the dataset) and, through it, the owner's cached stream of the field,
// for as long as the TDareBlobStream lives.
//
// A value is read into, and written from, a TaaBlobStream: a seekable byte
// stream with a size that can be cut (TaaBLOBStore::ReadValue and
// WriteValue, which borrow it for the one call). TaaMemoryBlobStream is the
// in-memory implementation; the dataset caches one per BLOB field of the
// current record and hands it to the engine when the record is posted.
//
// TDareBlobStream is the stream a dataset gives to a field object that opens
// a BLOB field (CreateBlobStream). It does not hold the bytes: it wraps the
// dataset's cached stream for that field and adds the open mode and the
// Modified flag. What it needs of the dataset is TaaBlobStreamOwner:
//
//   mode         on creation                       Write            Truncate
//   bmRead       cached stream, rewound            refused          cuts, Modified
//   bmWrite      cached stream, emptied, Modified  passes, Modified cuts, Modified
//   bmReadWrite  cached stream, rewound            passes, Modified cuts, Modified
//
// A write mode on a read-only dataset is refused when the stream is created.
// Destroying a modified stream tells the dataset that the field changed (an
// exception there is shown, not raised); every stream then tells the dataset
// to close the field's BLOB, which updates the field's null flag.

#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

namespace bidlark::engine {

enum TSeekOrigin : std::uint8_t {
  soFromBeginning = 0,
  soFromCurrent = 1,
  soFromEnd = 2,
};

class TaaBlobStream {
 public:
  virtual ~TaaBlobStream() = default;

  // Copies up to count bytes from the position on; returns the bytes copied
  // (0 at or beyond the end) and moves the position past them.
  virtual std::int64_t Read(void* buffer, std::int64_t count) = 0;
  // Writes count bytes at the position, growing the stream (a gap between
  // the old end and the position reads as zeros); returns count.
  virtual std::int64_t Write(const void* buffer, std::int64_t count) = 0;
  // Moves the position and returns it; a target before the start leaves the
  // position unchanged and returns -1. The position may lie beyond the end.
  virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;
  [[nodiscard]] virtual std::int64_t Size() const = 0;
  // The stream ends at newSize (new bytes are zero); a position beyond the
  // new end moves to it.
  virtual void SetSize(std::int64_t newSize) = 0;

  // Makes the stream `size` bytes long, rewinds it and returns its bytes
  // for the caller to fill in place; their values are undefined until then.
  // nullptr when the stream keeps no contiguous buffer (the caller writes
  // instead); the stream is then left empty.
  virtual std::uint8_t* Overwrite(std::int64_t size);

  // Replaces the whole content by `size` bytes and rewinds.
  void Assign(const std::uint8_t* bytes, std::int64_t size);

  [[nodiscard]] std::int64_t Position() { return Seek(0, soFromCurrent); }
  // Cuts the stream at the position.
  void Truncate() { SetSize(Position()); }
  // The whole content, whatever the position (which is left where it was).
  [[nodiscard]] std::vector<std::uint8_t> ReadAll();

 protected:
  TaaBlobStream() = default;
  TaaBlobStream(const TaaBlobStream&) = default;
  TaaBlobStream& operator=(const TaaBlobStream&) = default;
};

// The bytes live in one buffer that only grows (emptying keeps it), so a
// stream used for value after value allocates for the largest only.
class TaaMemoryBlobStream final : public TaaBlobStream {
 public:
  TaaMemoryBlobStream() = default;
  explicit TaaMemoryBlobStream(const std::vector<std::uint8_t>& bytes);
  TaaMemoryBlobStream(const TaaMemoryBlobStream&) = delete;
  TaaMemoryBlobStream& operator=(const TaaMemoryBlobStream&) = delete;

  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  [[nodiscard]] std::int64_t Size() const override { return static_cast<std::int64_t>(size_); }
  void SetSize(std::int64_t newSize) override;
  std::uint8_t* Overwrite(std::int64_t size) override;

  [[nodiscard]] const std::uint8_t* Data() const { return data_.get(); }
  // A copy of the content.
  [[nodiscard]] std::vector<std::uint8_t> Bytes() const { return {data_.get(), data_.get() + size_}; }

 private:
  // Room for n bytes, keeping the first size_; grows to at least `grow`.
  void Reserve(std::size_t n, std::size_t grow);

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::int64_t position_ = 0;
};

// The dataset framework's BLOB stream modes.
enum TBlobStreamMode : std::uint8_t {
  bmRead = 0,
  bmWrite = 1,
  bmReadWrite = 2,
};

// What TDareBlobStream needs of the dataset that creates it. Fields are
// named by the dataset's own field numbers; the engine does not interpret
// them.
class TaaBlobStreamOwner {
 public:
  virtual ~TaaBlobStreamOwner() = default;

  [[nodiscard]] virtual bool IsBlobOwnerReadOnly() const = 0;
  // The dataset's cached stream of the field for the record of its active
  // buffer: the cursor is placed on that record, a missing stream is created
  // (and, unless mode is bmWrite, filled from the table's BLOB storage), a
  // stream cached for writing is emptied, and the stream is rewound. The
  // stream stays owned by the dataset; it must live until CloseBlob.
  virtual TaaBlobStream& GetBlobFieldStream(std::int32_t fieldNo, TBlobStreamMode mode) = 0;
  // Marks the field modified and sends the field-change notification.
  virtual void BlobFieldChanged(std::int32_t fieldNo) = 0;
  // Shows an exception through the application's exception handler.
  virtual void ShowBlobException(const std::exception& error) noexcept = 0;
  // Sets the field's null flag from its cached stream (null when empty).
  virtual void CloseBlob(std::int32_t fieldNo) = 0;
};

class TDareBlobStream final : public TaaBlobStream {
 public:
  // The owner must outlive the stream. Refuses bmWrite and bmReadWrite on a
  // read-only owner with "Error in TDareBlobStream.Create - Dataset is read
  // only!".
  TDareBlobStream(TaaBlobStreamOwner& owner, std::int32_t fieldNo, TBlobStreamMode mode);
  // Reports a modification (BlobFieldChanged), then CloseBlob; exceptions of
  // either go to ShowBlobException.
  ~TDareBlobStream() override;

  TDareBlobStream(const TDareBlobStream&) = delete;
  TDareBlobStream& operator=(const TDareBlobStream&) = delete;

  std::int64_t Read(void* buffer, std::int64_t count) override { return inner_->Read(buffer, count); }
  // Refused in bmRead with "Error in TDareBlobStream.Write - blob stream is
  // read only!".
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override { return inner_->Seek(offset, origin); }
  [[nodiscard]] std::int64_t Size() const override { return inner_->Size(); }
  void SetSize(std::int64_t newSize) override;

  [[nodiscard]] bool Modified() const { return modified_; }
  [[nodiscard]] TBlobStreamMode Mode() const { return mode_; }
  [[nodiscard]] std::int32_t FieldNo() const { return fieldNo_; }

 private:
  TaaBlobStreamOwner* owner_;  // not owned
  std::int32_t fieldNo_;
  TBlobStreamMode mode_;
  TaaBlobStream* inner_;  // owned by the dataset
  bool modified_ = false;
};

}  // namespace bidlark::engine

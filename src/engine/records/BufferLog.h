#pragma once
// The write-behind log of one open table.
//
// Every change of a record (and every BLOB value written) is applied to the
// page cache at once and appended here as a pending positioned write. The log
// is written to the files in one pass, in append order, when it holds
// MaxEntries changes, when its bytes reach MemoryLimit, when its oldest entry
// is older than MaxAge (checked as the next change is logged; there is no
// timer), or when the table is flushed or closed. Until then readers find the
// newest pending copy of a record here (IsRecordInBuffer), so unflushed
// changes are always visible.
//
// The bytes of all entries live in a TaaBuffersArray. Copies are packed into
// large shared chunks rather than one allocation per entry, and consecutive
// entries whose target ranges and bytes are both contiguous are written with
// one positioned write; the bytes that reach the file are exactly those of
// writing every entry in order.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "files/AbstractFile.h"

namespace bidlark::engine {

enum TaaRecordOperation : std::uint8_t {
  roMove = 0,       // write a record at its physical position
  roBLOBWrite = 1,  // write BLOB blocks
};

// A run of BLOB blocks.
struct TaaBLOBPart {
  std::int32_t StartBlock = 0;
  std::int32_t BlockCount = 0;
};
using TaaBLOBPartsArray = std::vector<TaaBLOBPart>;

// Owned byte buffers addressed by index.
class TaaBuffersArray {
 public:
  explicit TaaBuffersArray(std::int32_t initialSize = 0);

  TaaBuffersArray(const TaaBuffersArray&) = delete;
  TaaBuffersArray& operator=(const TaaBuffersArray&) = delete;

  // Size 0 frees every buffer; a larger size reserves room for that many.
  void SetSize(std::int32_t n);
  // Appends a copy of `size` bytes; returns size.
  std::int32_t Append(const void* bytes, std::int32_t size);
  // Appends a block, taking ownership of it; returns size.
  std::int32_t Append(std::unique_ptr<std::uint8_t[]> block, std::int32_t size);

  [[nodiscard]] const std::uint8_t* Buffer(std::int32_t i) const {
    return buffers_[static_cast<std::size_t>(i)];
  }
  [[nodiscard]] std::uint8_t* MutableBuffer(std::int32_t i) { return buffers_[static_cast<std::size_t>(i)]; }
  [[nodiscard]] std::int32_t Size(std::int32_t i) const { return sizes_[static_cast<std::size_t>(i)]; }
  [[nodiscard]] std::int32_t Count() const { return static_cast<std::int32_t>(buffers_.size()); }
  [[nodiscard]] std::int64_t TotalSize() const { return totalSize_; }
  [[nodiscard]] std::int32_t Capacity() const { return capacity_; }

 private:
  void Grow(std::int32_t needed);
  std::uint8_t* Allocate(std::int32_t size);

  // Copies are carved from chunks of at least kChunkSize bytes; the first
  // chunks are kept across clears so a busy table does not reallocate.
  static constexpr std::size_t kChunkSize = 1u << 20;
  static constexpr std::size_t kKeptChunks = 8;
  std::vector<std::unique_ptr<std::uint8_t[]>> chunks_;
  std::vector<std::size_t> chunkSizes_;
  std::size_t chunkIndex_ = 0;  // the chunk being filled
  std::size_t chunkUsed_ = 0;
  std::vector<std::unique_ptr<std::uint8_t[]>> adopted_;  // blocks given to Append

  std::vector<std::uint8_t*> buffers_;
  std::vector<std::int32_t> sizes_;
  std::int64_t totalSize_ = 0;
  std::int32_t capacity_ = 0;
  std::int32_t step_ = 1000;  // growth step; 10 after a clear
};

// One pending write.
struct TaaBufferLogRecord {
  std::uint32_t Time = 0;  // tick when appended
  std::int32_t RecNo = 0;  // physical record number (roMove)
  TaaRecordOperation Operation = roMove;
  std::int32_t BufferIndex = 0;                  // index of the bytes in Buffers
  std::unique_ptr<TaaBLOBPartsArray> BLOBParts;  // roBLOBWrite: target runs in order
};

class TaaBufferLogArray {
 public:
  static constexpr std::int32_t kMaxEntries = 10000;
  static constexpr std::int32_t kMaxAgeMs = 1000;

  // The files are not owned; SetFiles replaces them when the table's files
  // are reopened. MemoryLimit is a tenth of the memory available now.
  TaaBufferLogArray(files::TAbstractFile* datFile, files::TAbstractFile* bdfFile, std::int32_t blobBlockSize,
                    std::int32_t dataOffset);

  TaaBufferLogArray(const TaaBufferLogArray&) = delete;
  TaaBufferLogArray& operator=(const TaaBufferLogArray&) = delete;

  void SetFiles(files::TAbstractFile* datFile, files::TAbstractFile* bdfFile) {
    DatFile = datFile;
    BdfFile = bdfFile;
  }
  // Size 0 clears the log; a larger size reserves room for that many entries.
  void SetSize(std::int32_t n);
  // Logs a write of `size` bytes, always copying them (a raw pointer cannot
  // hand over ownership, so `copy` changes nothing here; AppendBLOB takes a
  // block the log then owns). roMove: the bytes are a whole record and go to
  // record recNo. roBLOBWrite: they fill the partCount runs of `parts`, which
  // are copied.
  void Append(TaaRecordOperation operation, const void* bytes, std::int32_t size, std::int32_t recNo,
              bool copy, const TaaBLOBPart* parts, std::int32_t partCount);
  // Logs a record write and returns the log's own copy of the bytes, which
  // the caller may still change in place (an encrypted table enciphers the
  // copy there, so the page keeps the plain record and no second copy is
  // made).
  std::uint8_t* AppendRecord(const void* bytes, std::int32_t size, std::int32_t recNo) {
    Append(roMove, bytes, size, recNo, true, nullptr, 0);
    return buffers_.MutableBuffer(buffers_.Count() - 1);
  }
  // Logs a BLOB write: the log takes ownership of `block` (size bytes) and
  // copies the partCount runs of `parts`.
  void AppendBLOB(std::unique_ptr<std::uint8_t[]> block, std::int32_t size, const TaaBLOBPart* parts,
                  std::int32_t partCount);
  // Flushes and returns true when the log is too big or too old.
  bool CheckOverflow();
  // The newest pending copy of record recNo, or false.
  bool IsRecordInBuffer(std::int32_t recNo, const std::uint8_t*& bytes) const;
  // Writes every entry in append order, then clears the log.
  void FlushBuffers();
  // Called by a flush with record entries before the first of them reaches
  // the file, with the lowest record number they write (the table makes its
  // index file stop vouching for records about to change there).
  std::function<void(std::int32_t firstRecNo)> BeforeRecordWrites;

  [[nodiscard]] std::int32_t EntryCount() const { return static_cast<std::int32_t>(Entries.size()); }
  [[nodiscard]] const TaaBuffersArray& Buffers() const { return buffers_; }

  std::vector<TaaBufferLogRecord> Entries;  // oldest first
  std::int32_t MaxEntries = kMaxEntries;
  std::int64_t MemoryLimit = 0;
  std::int32_t MaxAge = kMaxAgeMs;
  files::TAbstractFile* DatFile;  // not owned
  files::TAbstractFile* BdfFile;  // not owned
  std::int32_t BLOBBlockSize;
  std::int32_t DataOffset;

 private:
  void Clear();
  // Record number -> index of its newest roMove entry, open addressing;
  // entries of older generations count as empty, so clearing is O(1).
  struct Slot {
    std::int32_t RecNo;
    std::int32_t Entry;
    std::uint32_t Generation;
  };
  void IndexRecord(std::int32_t recNo, std::int32_t entry);
  void GrowIndex();
  std::vector<Slot> index_;
  std::uint32_t generation_ = 1;
  std::int32_t indexed_ = 0;  // records in the index this generation

  TaaBuffersArray buffers_;
  std::int32_t entryStep_ = 1000;  // growth step of Entries; 100 after a clear
};

}  // namespace bidlark::engine

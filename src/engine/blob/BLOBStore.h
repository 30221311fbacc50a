#pragma once
// TaaBLOBStore: the BLOB values of one open table, where each lives in the
// BLOB data file (.bdf), and the image of that state kept in the BLOB index
// file (.bif).
//
// Owns: the rows and their headers, each header's run list, the free runs,
// the block size and version of the image, the number of blocks in the data
// file, whether anything changed since the image was last saved, and the
// working buffers of the value operations. These are the only copies of the
// BLOB counts (rows, BLOB fields per row, free runs, blocks): whoever needs
// one reads it here.
// Borrows, for the length of one call and never beyond it: the stream a
// value travels in, the table's coding (TaaBLOBCoding: compression level,
// encipherment and the password), the log that takes a written value's
// bytes (TaaBLOBLog), the data file a value is read from, and the image
// bytes it is loaded from. It keeps no pointer to any of them and knows
// nothing of the data manager, which maps field numbers to BLOB fields,
// decides when the image is saved and writes the .bif file.
//
// The .bdf file is a sequence of blocks of BlockSize bytes; block b is bytes
// b * BlockSize .. (b + 1) * BlockSize - 1. A value is stored in one or more
// runs of consecutive blocks (TaaBLOBPart), which its bytes fill in order.
//
// A table with BLOB fields has one BLOB row per record (row r belongs to
// physical record r) and one header per BLOB field in each row. Headers sit
// in one array; RowMap gives each row's first header, so the header of the
// k-th BLOB field of row r is Headers[RowMap[r] + k]. A removed row's number
// is taken by the last row (as the last record takes a removed record's
// slot); its headers stay in the array, referenced by no row, until the
// next load. FreeRuns lists runs free for reuse, in the order they were
// freed.
//
// Freed blocks are not reused at once. Until the image that lists them as
// free is saved, the saved image still names them as the blocks of the
// values they held, and a process killed after their reuse was written to
// the data file but before the new image was saved would leave that image
// pointing at someone else's bytes. So a freed run waits in PendingFreeRuns
// (saved in the image as free all the same) and joins FreeRuns, where
// allocation finds it, only once such an image was written (ImageSaved).
//
// The BLOB index image (all integers little-endian):
//
//   offset  size                  content
//   0       4                     BlockSize
//   4       4                     number of free runs
//   8       4                     BLOBFieldCount
//   12      4                     BLOBRowCount
//   16      8                     Version (double, kept as read)
//   24      32 * fields * rows    the headers, row by row, field by field
//   then    8 * runs              the run lists of the headers that hold a
//                                 value, in header order
//   last    8 * free runs         FreeRuns
//
// One header (32 bytes, TaaBLOBHeader):
//
//   0   4   PartCount    runs holding the value; 0 = no value
//   4   4   PartsOffset  where its run list starts in the image
//   8   4   StoredSize   bytes stored (after compression and encipherment)
//   12  4   ValueSize    bytes of the value as written
//   16  16  CheckString  length byte + at most 15 characters: Base64 of the
//                        value's CRC-32
//
// One run (8 bytes): StartBlock (int32), BlockCount (int32).
//
// In the .bif file the image is framed: tables of format 1.249 and later
// store an int32 image length followed by the image compressed as one zlib
// stream (compression level clFastest); older tables store the raw image.
//
// A stored value: the stream's bytes (less the 8-byte header of a graphic
// stream), compressed at the table's BLOB compression level unless that is
// clNone, then enciphered with the table password when the table is
// encrypted, padded with zeros to whole blocks. The header's check string is
// taken of the value's bytes before compression.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codec/Exception.h"
#include "engine/records/BufferLog.h"
#include "engine/support/IntArrays.h"
#include "engine/table/TableFormat.h"

namespace bidlark::files {
class TAbstractFile;
}

namespace bidlark::engine {

class TaaBlobStream;

inline constexpr std::int32_t kBLOBHeaderSize = 32;
inline constexpr std::int32_t kBLOBPartSize = 8;
inline constexpr std::size_t kBLOBCheckStringCapacity = 15;
// The largest block size an image may declare. Every value occupies whole
// blocks in memory while it is written, so a damaged block size must not
// decide how much memory a one-byte value takes.
inline constexpr std::int32_t kMaxBLOBBlockSize = 1 << 24;

struct TaaBLOBHeader {
  std::int32_t PartCount = 0;
  std::int32_t PartsOffset = 0;  // meaningful only in the image
  std::int32_t StoredSize = 0;
  std::int32_t ValueSize = 0;
  std::string CheckString;
  TaaBLOBPartsArray Parts;  // PartCount runs, in the order the bytes fill them

  // No value: no runs and no sizes (the check string is kept).
  void Clear() noexcept {
    PartCount = 0;
    StoredSize = 0;
    ValueSize = 0;
    Parts.clear();
  }
};

using TaaBLOBHeadersArray = std::vector<TaaBLOBHeader>;

// The BLOB index image does not hold together; what() is the reason.
class EBLOBImageDamaged : public bidlark::Exception {
 public:
  using bidlark::Exception::Exception;
};

// How the table stores its values. Password is borrowed for the call it is
// passed to.
struct TaaBLOBCoding {
  std::uint8_t Compression = 0;  // the table's BLOB compression level (TCompressionLevel)
  bool Encrypted = false;
  std::string_view Password;  // the table password of an encrypted table
  double TableVersion = 0.0;  // the table's format: older clFastest values cannot be read
};

// Where a written value's bytes go: the write-behind log of the table, which
// writes them into the data file later.
class TaaBLOBLog {
 public:
  virtual ~TaaBLOBLog() = default;
  // Takes a value's stored bytes, `size` of them (whole blocks), to be
  // written at `runs`, block after block in their order. Raises, having
  // taken nothing, when it cannot.
  virtual void LogBLOBWrite(std::unique_ptr<std::uint8_t[]> block, std::int32_t size,
                            const TaaBLOBPartsArray& runs) = 0;
};

// Where a value of a given number of blocks goes. Nothing changes until
// CommitBLOBBlocks.
struct TaaBLOBAllocation {
  TaaBLOBPartsArray Runs;           // the runs taken, in order
  std::int32_t WholeRunsTaken = 0;  // from the end of the free runs
  std::int32_t SplitBlocks = 0;     // blocks taken from the front of the next free run
  std::int32_t NewBlocks = 0;       // blocks appended at the end of the data file
};

// The allocation walk for `needed` blocks (needed >= 1): the free runs are
// walked from the last towards the first; a run no larger than what is
// still needed is taken whole, a larger one gives its first blocks and ends
// the walk, and the walk also ends when exactly enough was taken. What is
// still missing becomes one new run at blockCount.
[[nodiscard]] TaaBLOBAllocation PlanBLOBBlocks(const TaaBLOBPartsArray& freeRuns, std::int32_t needed,
                                               std::int32_t blockCount);
// Applies a plan made on the same free runs: removes and shortens the runs
// it took and adds its new blocks to blockCount.
void CommitBLOBBlocks(TaaBLOBPartsArray& freeRuns, const TaaBLOBAllocation& plan,
                      std::int32_t& blockCount) noexcept;

class TaaBLOBStore {
 public:
  TaaBLOBStore() = default;
  TaaBLOBStore(const TaaBLOBStore&) = delete;
  TaaBLOBStore& operator=(const TaaBLOBStore&) = delete;

  // ---- layout and counts ----

  [[nodiscard]] std::int32_t FieldCount() const { return fieldCount_; }
  [[nodiscard]] std::int32_t BlockSize() const { return blockSize_; }
  [[nodiscard]] double Version() const { return version_; }
  // Blocks in use up to the end of the data file.
  [[nodiscard]] std::int32_t BlockCount() const { return blockCount_; }
  [[nodiscard]] std::int32_t RowCount() const { return rowMap_.Count(); }
  // Every free run, reusable or pending: the free-run count of the image.
  [[nodiscard]] std::int32_t FreeRunCount() const {
    return static_cast<std::int32_t>(freeRuns_.size() + pendingFreeRuns_.size());
  }
  // The rows or headers changed since the image was last saved or loaded.
  [[nodiscard]] bool Modified() const { return modified_; }

  // An empty store for values in blocks of blockSize (>= 1; a smaller one
  // counts as 512) with an image of this version. The field count stays.
  void Reset(std::int32_t blockSize, double version);
  // Reset, and every buffer's memory given back.
  void Release();
  // The number of BLOB fields of the table's record layout. Rows already
  // there keep the count they were made with (an image is only loaded for
  // the table's own count).
  void SetFieldCount(std::int32_t fieldCount);
  // The block size of a store without rows (>= 1).
  void SetBlockSize(std::int32_t blockSize);

  // ---- rows ----

  // Appends a row of FieldCount empty headers.
  void AddRow();
  // Frees the values of the row and removes it: the last row takes its
  // number. row must be in range.
  void RemoveRow(std::int32_t row);
  // No rows, no values, no free runs; saving the image then empties the
  // data file.
  void RemoveAllRows();
  // Brings the rows in step with the records: rows beyond recordCount go,
  // missing rows are appended empty. Returns the number of rows appended.
  std::int32_t FollowRecordCount(std::int32_t recordCount);
  // The header of BLOB field k of row, or nullptr when either is out of
  // range.
  [[nodiscard]] TaaBLOBHeader* Header(std::int32_t row, std::int32_t k);
  [[nodiscard]] const TaaBLOBHeader* Header(std::int32_t row, std::int32_t k) const;

  // ---- values ----

  // Appends the runs of the header's value to PendingFreeRuns (adjacent
  // runs are not merged) and clears the header. Returns the number of runs
  // freed.
  std::int32_t FreeValue(TaaBLOBHeader& header);
  // Stores the whole stream as the header's value: its bytes are coded,
  // given blocks and handed to the log; the header's previous runs stay
  // allocated. An empty stream frees the value instead. Returns whether the
  // log took bytes. Fails with the exact message of the operation, leaving
  // the store and the header unchanged and the log without the bytes.
  bool WriteValue(TaaBLOBHeader& header, TaaBlobStream& stream, const TaaBLOBCoding& coding, TaaBLOBLog& log);
  // Replaces the stream's content by the header's value, read from the data
  // file (which must hold every block the log took), and rewinds it. The
  // stream gets the bytes even when their check string disagrees (the crc
  // error follows); a value that cannot be read leaves it empty.
  void ReadValue(const TaaBLOBHeader& header, TaaBlobStream& stream, const TaaBLOBCoding& coding,
                 files::TAbstractFile& dataFile);

  // ---- the image ----

  // The image of the store; its free runs are FreeRuns, then
  // PendingFreeRuns. Headers whose StoredSize is below 1 are first made
  // empty (here too, not only in the image). With no rows the image is the
  // 24-byte header with no free runs, and both free lists are emptied.
  [[nodiscard]] std::vector<std::uint8_t> SaveImage();
  // The image last made by SaveImage is in its file, where the next open
  // reads it: the runs it freed become reusable, and a store without rows
  // has no blocks (the caller empties the data file).
  void ImageSaved();
  // Replaces the store by an image, taken with a data file of dataFileSize
  // bytes; all its free runs are reusable. Raises EBLOBImageDamaged, leaving
  // the store as it was, when the image is truncated, declares a block size
  // below 1 or above kMaxBLOBBlockSize, negative counts, a field count other
  // than expectedFieldCount (when it has rows), run lists outside the image,
  // runs outside the data file or overlapping each other, a StoredSize
  // larger than its runs, or a negative ValueSize. A header with a
  // StoredSize below 1 loads empty.
  void LoadImage(const std::uint8_t* image, std::size_t size, std::int64_t dataFileSize,
                 std::int32_t expectedFieldCount);

  // The .bif file content for an image: compressed (int32 length + zlib
  // stream) or raw.
  [[nodiscard]] static std::vector<std::uint8_t> FrameImage(const std::vector<std::uint8_t>& image,
                                                            bool compressed);
  // The image held in a .bif file; raises EBLOBImageDamaged when the length
  // prefix is missing or implausible or the stream does not decompress to
  // exactly that length.
  [[nodiscard]] static std::vector<std::uint8_t> UnframeImage(const std::uint8_t* file, std::size_t size,
                                                              bool compressed);

  // ---- for inspection ----

  [[nodiscard]] const TaaBLOBHeadersArray& Headers() const { return headers_; }
  [[nodiscard]] const TaaIntArray& RowMap() const { return rowMap_; }
  [[nodiscard]] const TaaBLOBPartsArray& FreeRuns() const { return freeRuns_; }
  [[nodiscard]] const TaaBLOBPartsArray& PendingFreeRuns() const { return pendingFreeRuns_; }
  // The room the working buffers keep between values.
  [[nodiscard]] std::size_t ScratchCapacity() const {
    return packedScratch_.capacity() + valueScratch_.capacity();
  }

 private:
  TaaBLOBHeadersArray headers_;
  TaaIntArray rowMap_;
  TaaBLOBPartsArray freeRuns_;         // reusable: a saved image lists them as free
  TaaBLOBPartsArray pendingFreeRuns_;  // freed since the image was last saved
  std::int32_t fieldCount_ = 0;
  std::int32_t blockSize_ = 512;
  std::int32_t blockCount_ = 0;
  double version_ = 0.0;
  bool modified_ = false;
  // Working buffers of the value operations (compressed bytes, decompressed
  // values). They keep the room of the largest value handled, so reading
  // value after value does not allocate fresh memory for each.
  std::vector<std::uint8_t> packedScratch_;
  std::vector<std::uint8_t> valueScratch_;
};

}  // namespace bidlark::engine

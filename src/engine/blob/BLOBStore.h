#pragma once
// The BLOB state of one table: where every BLOB value lives in the BLOB data
// file (.bdf) and the image of that state kept in the BLOB index file (.bif).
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

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/Exception.h"
#include "engine/records/BufferLog.h"
#include "engine/support/IntArrays.h"
#include "engine/table/TableFormat.h"

namespace bidlark::engine {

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

// Where a value of a given number of blocks goes (TaaBLOBStore::PlanBlocks).
// Nothing changes until Commit.
struct TaaBLOBAllocation {
  TaaBLOBPartsArray Runs;           // the runs taken, in order
  std::int32_t WholeRunsTaken = 0;  // from the end of FreeRuns
  std::int32_t SplitBlocks = 0;     // blocks taken from the front of the next free run
  std::int32_t NewBlocks = 0;       // blocks appended at the end of the data file
};

class TaaBLOBStore {
 public:
  TaaBLOBHeadersArray Headers;
  TaaIntArray RowMap;
  // Runs free for reuse: a saved image lists them as free.
  TaaBLOBPartsArray FreeRuns;
  // Runs freed since the image was last saved, in the order they were
  // freed; not reused until ImageSaved.
  TaaBLOBPartsArray PendingFreeRuns;
  std::int32_t FieldCount = 0;  // BLOB fields per row
  // Working buffers of the value operations (compressed bytes, decompressed
  // values). They keep the room of the largest value handled, so reading
  // value after value does not allocate fresh memory for each.
  std::vector<std::uint8_t> PackedScratch;
  std::vector<std::uint8_t> ValueScratch;

  [[nodiscard]] std::int32_t RowCount() const { return RowMap.Count(); }
  // Every free run, reusable or pending: the free-run count of the image.
  [[nodiscard]] std::int32_t FreeRunCount() const {
    return static_cast<std::int32_t>(FreeRuns.size() + PendingFreeRuns.size());
  }
  // No rows, no headers, no free runs.
  void Clear();

  // Appends a row of FieldCount empty headers.
  void AddRow();
  // The last row takes row's number; the row's headers stay unreferenced.
  // row must be in range.
  void RemoveRow(std::int32_t row);
  // Keeps the first `rows` rows (or appends empty rows up to that count).
  void SetRowCount(std::int32_t rows);
  // The header of BLOB field k of row, or nullptr when either is out of
  // range.
  [[nodiscard]] TaaBLOBHeader* Header(std::int32_t row, std::int32_t k);

  // Appends the runs of the header's value to PendingFreeRuns (adjacent
  // runs are not merged) and clears the header. Returns the number of runs
  // freed.
  std::int32_t FreeValue(TaaBLOBHeader& header);

  // The allocation walk for `needed` blocks (needed >= 1): FreeRuns is
  // walked from its last entry towards its first; a run no larger than what
  // is still needed is taken whole, a larger one gives its first blocks and
  // ends the walk, and the walk also ends when exactly enough was taken.
  // What is still missing becomes one new run at blockCount.
  [[nodiscard]] TaaBLOBAllocation PlanBlocks(std::int32_t needed, std::int32_t blockCount) const;
  // Applies a plan made by PlanBlocks on the unchanged store: removes and
  // shortens the free runs it took and adds its new blocks to blockCount.
  void Commit(const TaaBLOBAllocation& plan, std::int32_t& blockCount) noexcept;

  // The image of the store; its free runs are FreeRuns, then
  // PendingFreeRuns. Headers whose StoredSize is below 1 are first made
  // empty (here too, not only in the image). With no rows the image is the
  // 24-byte header with no free runs, and both free lists are emptied.
  // header gives BlockSize and Version; its counts are set from the store.
  [[nodiscard]] std::vector<std::uint8_t> SaveImage(BLOBIndexFileHeaderType& header);
  // The image last made by SaveImage is in its file, where the next open
  // reads it: the runs it freed become reusable.
  void ImageSaved();
  // Replaces the store by an image; all its free runs are reusable. Raises EBLOBImageDamaged, leaving the
  // store as it was, when the image is truncated, declares a block size
  // below 1 or above kMaxBLOBBlockSize, negative counts, a field count other
  // than expectedFieldCount (when it has rows), run lists outside the image,
  // runs outside the first dataFileSize bytes of the data file or
  // overlapping each other, a StoredSize larger than its runs, or a
  // negative ValueSize. A header with a StoredSize below 1 loads empty.
  // On success header holds the image's 24-byte header.
  void LoadImage(const std::uint8_t* image, std::size_t size, std::int64_t dataFileSize,
                 std::int32_t expectedFieldCount, BLOBIndexFileHeaderType& header);

  // The .bif file content for an image: compressed (int32 length + zlib
  // stream) or raw.
  [[nodiscard]] static std::vector<std::uint8_t> FrameImage(const std::vector<std::uint8_t>& image,
                                                            bool compressed);
  // The image held in a .bif file; raises EBLOBImageDamaged when the length
  // prefix is missing or implausible or the stream does not decompress to
  // exactly that length.
  [[nodiscard]] static std::vector<std::uint8_t> UnframeImage(const std::uint8_t* file, std::size_t size,
                                                              bool compressed);
};

}  // namespace bidlark::engine

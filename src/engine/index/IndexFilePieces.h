#pragma once
// Writing the .idx file in pieces.
//
// The index file is the headers (stamped with the table's ChangeCount)
// followed by one array of RecordCount entries per index (the layout is
// described in DataManagerIndexFile.cpp). A change that keeps the record
// count and the index definitions (an edited record) keeps that layout and
// moves the entries of a few positions in a few arrays: the file then needs
// only those entries and a new stamp, which is what a whole rewrite would
// produce byte for byte.
//
// TaaIndexFileImage remembers what the file holds as this manager last
// wrote or verified it: the header bytes, the stamp, the record count and
// the size. Each index array tracks the positions changed since it last
// matched the file (TaaIndexArray::ChangedFirst). A piece write goes ahead
// only when the file is still exactly as remembered and the layout is the
// same; otherwise the caller rewrites the file whole.
//
// Order of the writes, so that a crash at any point costs at most a rebuild
// of the indexes at the next open and never a wrong order: first the stamp
// is set to a value matching neither the data file's change counter nor
// the table's (the arrays are then not trusted), then the changed entries
// are written, then the real stamp.
//
// Owns the image; borrows the data manager (its index file, arrays and
// definitions) for the duration of a call.

#include <cstdint>
#include <vector>

#include "engine/table/TableFormat.h"

namespace bidlark::engine {

class TDareDataManager;

struct TaaIndexFileImage {
  const void* File = nullptr;  // the file object the image describes; null: unknown
  std::int32_t Stamp = 0;
  std::int32_t RecordCount = 0;
  std::int64_t Size = 0;
  std::vector<std::uint8_t> Headers;  // the bytes before the arrays, stamp included

  void Forget() { File = nullptr; }
};

// The bytes of the index file before the arrays: the 16-byte file header
// with `stamp`, then every index header.
[[nodiscard]] std::vector<std::uint8_t> IndexFileHeaderBytes(std::int32_t stamp, double version,
                                                             const std::vector<IndexHeaderType>& indexes);

// Records that the index file now holds `headers` followed by every array
// in dm.IndexArrays as they stand (each marked saved), all for the table's
// current record count.
void NoteIndexFileWritten(TDareDataManager& dm, TaaIndexFileImage& image, std::vector<std::uint8_t> headers);

// Brings the index file up to the table's ChangeCount by writing only the
// entries changed since it matched the arrays, when the file is as `image`
// remembers it and its layout stays. False (and nothing written) when the
// file must be written whole.
[[nodiscard]] bool WriteChangedIndexPieces(TDareDataManager& dm, TaaIndexFileImage& image);

// Called before logged records from firstRecNo on are written to the data
// file. When one of them replaces a record the file's header counts and the
// index file's stamp equals the data file's change counter (its arrays
// would be trusted with the records about to change), the stamp is replaced
// by one that matches neither the data file nor the table, so that a crash
// before the indexes are next written costs a rebuild of the indexes and
// never an index out of step with its records. Appended records need
// nothing: until the header counts them they are cut off at the next open.
void UntrustIndexFileBeforeRecordWrites(TDareDataManager& dm, TaaIndexFileImage& image,
                                        std::int32_t firstRecNo);

}  // namespace bidlark::engine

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
// Owns the image; borrows the table's index file, arrays and definitions for
// the duration of a call.

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/index/IndexArray.h"
#include "engine/table/TableFormat.h"
#include "files/AbstractFile.h"

namespace bidlark::engine {

struct TaaIndexFileImage {
  const void* File = nullptr;  // the file object the image describes; null: unknown
  std::int32_t Stamp = 0;
  std::int32_t RecordCount = 0;
  std::int64_t Size = 0;
  std::vector<std::uint8_t> Headers;  // the bytes before the arrays, stamp included

  void Forget() { File = nullptr; }
};

// The index file as the source of the chunks of arrays attached to it
// (TaaIndexArray::AttachStored). A chunk is read only while the file is the
// one the image describes, with the stamp and the number of headers this
// manager last wrote or verified (another program may have rewritten it), and
// only when every entry is a record number of the table; otherwise OnDamage
// runs (the arrays are then given up on and sorted afresh when next used)
// and the read raises. Borrows the image and the file it names, for as long
// as arrays hold chunks not read yet (until the table's state is released).
//
// The check that the file is still the one described (its head read again,
// its size asked) runs before every piece read, except within one
// operation of the table's owner (an Operation scope: one record change
// searching several indexes), where it runs before the first piece read
// only. Nothing of this process writes the index file within such a scope;
// another program that changes it then is met by the next operation, as it
// is between a check and its read.
class TaaIndexFileSource final : public TaaIndexArraySource {
 public:
  explicit TaaIndexFileSource(const TaaIndexFileImage& image) : image_(image) {}
  void ReadEntries(std::int64_t at, std::int32_t* dest, std::int32_t n, std::int32_t limit) override;

  // One operation: the file is checked once for all its piece reads.
  class Operation {
   public:
    explicit Operation(TaaIndexFileSource& source) : source_(source) { ++source_.operations_; }
    ~Operation() {
      if (--source_.operations_ == 0) source_.checkedSize_ = -1;
    }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

   private:
    TaaIndexFileSource& source_;
  };

  // The file the arrays were attached to (not owned).
  files::TAbstractFile* File = nullptr;
  std::function<void()> OnDamage;
  // Reads of pieces so far (a run of pieces back to back is one read).
  std::int64_t Reads = 0;

 private:
  [[noreturn]] void Damaged(const std::string& why);
  const TaaIndexFileImage& image_;
  std::int32_t operations_ = 0;  // Operation scopes open
  // Within them, once checked: the size of the file found then; -1 before.
  std::int64_t checkedSize_ = -1;
};

// Stamps the index file with a value matching neither the data file's
// change counter nor the table's, nor any counter they reach later (one
// below the data file's: the counters only grow), so that its arrays are
// not trusted at the next open and the next flush writes it whole.
void WriteUntrustedIndexStamp(files::TAbstractFile& file, std::int32_t datChangeCount,
                              std::int32_t tableChangeCount);

// Arrays of at least this many entries are attached to the index file in
// pieces when a table opens; smaller ones are read whole when first used.
[[nodiscard]] std::int32_t IndexPieceMinimum();
// Test hook: changes IndexPieceMinimum (0: every array in pieces).
void TEST_SetIndexPieceMinimum(std::int32_t entries);

// The bytes of the index file before the arrays: the 16-byte file header
// with `stamp`, then every index header.
[[nodiscard]] std::vector<std::uint8_t> IndexFileHeaderBytes(std::int32_t stamp, double version,
                                                             const std::vector<IndexHeaderType>& indexes);

// Records that `file` now holds `headers` followed by every array in
// `arrays` as they stand (each marked saved), all of recordCount entries.
void NoteIndexFileWritten(TaaIndexFileImage& image, files::TAbstractFile* file, std::int32_t recordCount,
                          TaaIndexArrayList& arrays, std::vector<std::uint8_t> headers);

// What a piece write needs of the table, borrowed for the call. Every
// index must be valid (sorted) before the call.
struct TaaIndexFileState {
  files::TAbstractFile* File;
  const std::vector<IndexHeaderType>& Indexes;
  TaaIndexArrayList& Arrays;
  std::int32_t RecordCount;
  std::int32_t ChangeCount;  // the stamp the file gets
  double Version;
  std::function<std::int32_t()> DatChangeCount;  // the data file's change counter as it stands
};

// Brings the index file up to the table's ChangeCount by writing only the
// entries changed since it matched the arrays, when the file is as `image`
// remembers it and its layout stays. False (and nothing written) when the
// file must be written whole.
[[nodiscard]] bool WriteChangedIndexPieces(TaaIndexFileImage& image, const TaaIndexFileState& table);

// Called before logged records from firstRecNo on are written to the data
// file (whose header counts datRecordCount records at datChangeCount). When
// one of them replaces a record the file's header counts and the index
// file's stamp equals the data file's change counter (its arrays would be
// trusted with the records about to change), the stamp is replaced by one
// that matches neither the data file nor the table, so that a crash before
// the indexes are next written costs a rebuild of the indexes and never an
// index out of step with its records. Appended records need nothing: until
// the header counts them they are cut off at the next open.
void UntrustIndexFileBeforeRecordWrites(TaaIndexFileImage& image, files::TAbstractFile& file,
                                        std::int32_t datRecordCount, std::int32_t datChangeCount,
                                        std::int32_t tableChangeCount, std::int32_t firstRecNo);

}  // namespace bidlark::engine

#pragma once
// What the record store of one open table takes from the table around it.
//
// The store (RecordPages.h) owns its pages and their memory; everything else
// it borrows through this interface, for as long as the store lives: the
// .dat file (which the table may close and reopen between operations), the
// write-behind log (created once the password is known), the record count
// (a field of the table header, which the table writes), whether the records
// are enciphered and with which password, and the clock and memory measure
// the cache paces itself by. The record layout comes as values at
// construction (TaaRecordLayout); a table whose layout changes makes a new
// store.

#include <cstdint>
#include <vector>

#include "engine/records/RecordCipher.h"

namespace bidlark::files {
class TAbstractFile;
}

namespace bidlark::engine {

class TaaBufferLogArray;

// Where the records lie in the .dat file and how a loaded one is made safe.
struct TaaRecordLayout {
  std::int32_t RecordSize = 0;
  std::int32_t DataOffset = 0;  // offset of record 0 in the .dat file
  // The terminating byte of every string field: zeroed in every loaded
  // record, so a damaged record can never make a string run past its field.
  std::vector<std::int32_t> StringEndOffsets;
  // The table lives in memory: the cache keeps one-record pages.
  bool KeptInMemory = false;
};

class TaaRecordSource {
 public:
  TaaRecordSource() = default;
  virtual ~TaaRecordSource() = default;
  TaaRecordSource(const TaaRecordSource&) = delete;
  TaaRecordSource& operator=(const TaaRecordSource&) = delete;

  // Records 0 .. RecordCount()-1 exist (in the file, the log or both).
  [[nodiscard]] virtual std::int32_t RecordCount() const = 0;
  // The .dat file for one read, or null when none is open; every call is
  // followed by EndRead once the read is done (the table may have opened the
  // file for the read and closes it again then).
  virtual files::TAbstractFile* BeginRead() = 0;
  virtual void EndRead() = 0;
  // The write-behind log, or null (not created yet).
  [[nodiscard]] virtual TaaBufferLogArray* Log() const = 0;
  // Whether the records are enciphered, and the cipher that reads and writes
  // them (its password borrowed from the table).
  [[nodiscard]] virtual bool Encrypted() const = 0;
  [[nodiscard]] virtual TaaRecordCipher Cipher() const = 0;
  // Milliseconds of a steady tick (wrapping) and the memory available now.
  [[nodiscard]] virtual std::uint32_t Now() const = 0;
  [[nodiscard]] virtual std::uint64_t AvailableMemory() const = 0;
};

}  // namespace bidlark::engine

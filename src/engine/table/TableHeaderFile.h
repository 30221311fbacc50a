#pragma once
// TTableHeaderFile: the header format of a table's .dat file, the 56-byte
// table header and one 32-byte header per field, read, checked and written.
// It borrows the open .dat file and the table's name (for its messages) for
// as long as it lives, which is one call of the data manager; it owns
// nothing and keeps no state between calls. What the headers mean for the
// records (the layout) is TTableLayout's; when a header is read and when it
// is written is the data manager's.
//
// .dat layout (little-endian):
//   0   4   AutoIncValue      last record ID assigned
//   4   21  IDFieldName       short string of at most 20 characters
//   25  3   padding
//   28  4   FieldCount
//   32  4   RecordCount
//   36  4   padding, never written
//   40  8   Version           double
//   48  1   reserved
//   49  1   BLOBCompression   compression level ordinal
//   50  1   Encrypted
//   51  1   padding
//   52  4   ChangeCount
//   56  32 x FieldCount       field headers:
//         0 21 Name, 21 1 FieldType, 22 2 padding, 24 4 Size, 28 1 Required,
//         29 3 padding
//   DataOffset = 56 + 32 x FieldCount: RecordCount records of RecordSize

#include <cstdint>
#include <string>
#include <vector>

#include "engine/table/TableFormat.h"
#include "files/AbstractFile.h"

namespace bidlark::engine {

class TTableHeaderFile {
 public:
  TTableHeaderFile(files::TAbstractFile& file, const std::string& tableName)
      : file_(file), tableName_(tableName) {}

  // Reads the 56-byte table header alone.
  void ReadTableHeader(TableHeaderType& header);
  // Reads the table header and the field headers into `header` and
  // `fields`, refusing with "Error in TDareDataManager.LoadTableHeaders -
  // file "<table>.dat" is damaged: <reason>." what no reader of a record
  // could trust (cut-short headers, a negative record count, unknown types,
  // sizes that do not fit their type, fields larger than a record holds) and
  // a format newer than this engine's. Fills both as it goes. Returns the
  // file's size.
  [[nodiscard]] std::int64_t Load(TableHeaderType& header, std::vector<FieldHeaderType>& fields);
  // Where the last of recordCount records of recordSize bytes after
  // dataOffset bytes of headers ends; refuses a file of fileSize bytes that
  // holds fewer.
  [[nodiscard]] std::int64_t RecordsEnd(std::int32_t recordCount, std::int32_t dataOffset,
                                        std::int32_t recordSize, std::int64_t fileSize) const;
  // Writes the table header (its FieldCount taken from `fields`) and the
  // field headers, leaving alone the 4 bytes at 36.
  void Save(const TableHeaderType& header, const std::vector<FieldHeaderType>& fields);
  // Reads the headers again and lists, one line each, what opening takes as
  // it comes: names (length, NUL bytes, duplicates), type codes and sizes,
  // flags, and whether the records fill the file exactly. idFieldName,
  // fieldCount, dataOffset and recordSize are the open table's.
  [[nodiscard]] std::vector<std::string> Problems(const std::string& idFieldName, std::int32_t fieldCount,
                                                  std::int32_t dataOffset, std::int32_t recordSize);

 private:
  [[noreturn]] void RaiseDamaged(const std::string& reason) const;

  files::TAbstractFile& file_;
  const std::string& tableName_;
};

// A version in fixed notation with two decimals and a full stop ("2.20"),
// whatever the locale.
[[nodiscard]] std::string FormatVersion(double version);

}  // namespace bidlark::engine

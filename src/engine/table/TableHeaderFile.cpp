/*
 * Moves the head of a .dat file, a 56-byte table header followed by 32-byte field headers, between
 * its stored bytes and the structures in memory. Load decodes and raises an exception at the first
 * value that the rest of the engine could not work with, while Problems reads the same bytes again
 * and collects a list of everything it finds odd. Save lays the bytes out at the same offsets. The
 * methods share the position of file_, so each one seeks before it reads or writes. RecordsEnd
 * needs the record size and data offset, and so can only follow once the fields are known.
 */
#include "engine/table/TableHeaderFile.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "codec/AsciiText.h"
#include "codec/Exception.h"
#include "engine/support/LittleEndian.h"
#include "engine/table/TableLayout.h"

namespace bidlark::engine {

namespace {

// Offsets inside the 56-byte header.
constexpr std::int32_t kOffAutoInc = 0;
constexpr std::int32_t kOffIDFieldName = 4;
// The name before it takes bytes 4 to 24, a length byte and 20 characters; bytes 25 to 27 are
// padding.
constexpr std::int32_t kOffFieldCount = 28;
constexpr std::int32_t kOffRecordCount = 32;
constexpr std::int32_t kOffUnwritten = 36;  // 4 bytes the engine never writes
constexpr std::int32_t kOffVersion = 40;
constexpr std::int32_t kOffReserved = 48;
constexpr std::int32_t kOffBLOBCompression = 49;
constexpr std::int32_t kOffEncrypted = 50;
constexpr std::int32_t kOffChangeCount = 52;

// Offsets inside a 32-byte field header.
constexpr std::int32_t kOffFieldName = 0;
constexpr std::int32_t kOffFieldType = 21;
// The type byte at 21 is followed by two padding bytes, so the size starts on a multiple of four.
constexpr std::int32_t kOffFieldSize = 24;
constexpr std::int32_t kOffFieldRequired = 28;

// The 56-byte header from its bytes.
void DecodeTableHeader(const std::uint8_t* b, TableHeaderType& header) {
  header.AutoIncValue = le::LoadI32(b + kOffAutoInc);
  header.IDFieldName = le::LoadShortString(b + kOffIDFieldName, kShortNameLength);
  header.FieldCount = le::LoadI32(b + kOffFieldCount);
  header.RecordCount = le::LoadI32(b + kOffRecordCount);
  header.Version = le::LoadF64(b + kOffVersion);
  header.Reserved = b[kOffReserved];
  header.BLOBCompression = b[kOffBLOBCompression];
  header.Encrypted = b[kOffEncrypted];
  header.ChangeCount = le::LoadI32(b + kOffChangeCount);
}

// What is wrong with a stored short name: its length, NUL characters, or
// nothing ("").
std::string NameProblem(const std::uint8_t* p) {
  const std::size_t length = p[0];
  if (length == 0) return "is empty";
  if (length > static_cast<std::size_t>(kShortNameLength)) {
    return "has a length byte of " + std::to_string(length) + ", more than the " +
           std::to_string(kShortNameLength) + " characters it holds";
  }
  // Reached only with a length of 1 to 20, so the scan stays inside the name's own bytes.
  if (std::memchr(p + 1, 0, length) != nullptr) return "holds NUL bytes";
  return "";
}

}  // namespace

// Two decimals are for messages only: 2.199 comes out as 2.20, so thresholds must be compared on
// the double itself. A value too long for the buffer, such as 1e300, gives "?".
std::string FormatVersion(double version) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, version, std::chars_format::fixed, 2);
  if (result.ec != std::errc{}) return "?";
  return std::string(buffer, result.ptr);
}

// Callers go on as if the checked condition held, for example using a type pointer just tested for
// null, so this must not return.
void TTableHeaderFile::RaiseDamaged(const std::string& reason) const {
  throw bidlark::Exception("Error in TDareDataManager.LoadTableHeaders - file \"" + tableName_ +
                           ".dat\" is damaged: " + reason + ".");
}

// Applies none of the checks in Load: the version and the counts arrive just as they are stored.
void TTableHeaderFile::ReadTableHeader(TableHeaderType& header) {
  std::uint8_t b[kTableHeaderSize];
  file_.Seek(0, 0);
  file_.ReadBuffer(b, kTableHeaderSize);
  DecodeTableHeader(b, header);
}

std::int64_t TTableHeaderFile::Load(TableHeaderType& header, std::vector<FieldHeaderType>& fields) {
  const std::int64_t fileSize = file_.GetSize();
  if (fileSize < kTableHeaderSize) RaiseDamaged("the table header is cut short");
  // One read for the header and, in any usual table, the field headers; the
  // header alone must be there (what cannot be read beyond it is read, and
  // fails, as the field headers are taken).
  constexpr std::int64_t kFirstPiece = 4000;
  // A first piece of 4000 bytes covers up to 123 field headers, since 56 + 123 * 32 is 3992. A
  // smaller file is read whole.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min(fileSize, kFirstPiece)));
  file_.Seek(0, 0);
  const std::int32_t got = file_.Read(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  if (got < kTableHeaderSize) {
    file_.Seek(0, 0);
    file_.ReadBuffer(bytes.data(), kTableHeaderSize);  // raises the read error
  }
  // Cut to the bytes really read, because the size of this buffer decides below whether more field
  // headers must be fetched. When the first read fell short of the header, the second one has
  // supplied exactly those 56 bytes.
  bytes.resize(static_cast<std::size_t>(std::max(got, kTableHeaderSize)));
  DecodeTableHeader(bytes.data(), header);

  // A newer format is refused before anything else is interpreted (a NaN
  // version is no format at all and is refused the same way).
  if (!(header.Version <= lastFormatVersion)) {
    throw bidlark::Exception("Error in TDareDataManager.OpenTable - Invalid db engine version in file " +
                             tableName_ + ".dat" + " (version = " + FormatVersion(header.Version) +
                             ", internalCurrentVersion = " + FormatVersion(lastFormatVersion) + ") !");
  }

  // Counts are checked against the file before anything is sized by them.
  const std::int32_t fieldCount = header.FieldCount;
  // The product is taken in 64 bits: a damaged count of 100,000,000 needs 3,200,000,056 bytes,
  // which would overflow 32 bits and could slip past the comparison.
  if (fieldCount < 0 ||
      kTableHeaderSize + static_cast<std::int64_t>(fieldCount) * kFieldHeaderSize > fileSize) {
    RaiseDamaged("the field headers are cut short");
  }
  if (header.RecordCount < 0) RaiseDamaged("the record count is negative");
  // Older formats keep the null flags, one bit per field, in an area of fixed size, so the bits in
  // that area limit the number of fields.
  if (header.Version < kVersionFullNullFlags && fieldCount > kFixedNullFlagsSize * 8) {
    RaiseDamaged("it has more fields than its format can hold");
  }

  const std::size_t headersEnd = kTableHeaderSize + static_cast<std::size_t>(fieldCount) * kFieldHeaderSize;
  // With 200 fields the headers end at 6456; after a full first piece of 4000 bytes the remaining
  // 2456 are read from offset 4000. The seek also covers a first read that stopped early.
  if (bytes.size() < headersEnd) {
    const std::size_t had = bytes.size();
    bytes.resize(headersEnd);
    file_.Seek(static_cast<std::int32_t>(had), 0);
    file_.ReadBuffer(bytes.data() + had, static_cast<std::int32_t>(headersEnd - had));
  }
  // An exception raised before this point leaves the caller's fields untouched, though header has
  // already been overwritten. One raised in the loop leaves fields partly filled.
  fields.clear();
  fields.reserve(static_cast<std::size_t>(fieldCount));
  std::int64_t dataSize = 0;
  for (std::int32_t i = 0; i < fieldCount; ++i) {
    const std::uint8_t* h = bytes.data() + kTableHeaderSize + static_cast<std::size_t>(i) * kFieldHeaderSize;
    FieldHeaderType field;
    field.Name = le::LoadShortString(h + kOffFieldName, kShortNameLength);
    field.FieldType = h[kOffFieldType];
    field.Size = le::LoadI32(h + kOffFieldSize);
    field.Required = h[kOffFieldRequired];
    // Every reader of a record trusts the field sizes: a type this engine
    // does not store, or a size that does not fit its type, is damage.
    const TaaSupportedFieldType* type = FindSupportedFieldType(field.FieldType);
    if (type == nullptr) RaiseDamaged("field " + std::to_string(i) + " has an unknown type");
    // A type with a fixed size must match it exactly, which for the BLOB types means 0. Strings
    // need at least their terminator, one byte or two for wide strings. An odd wide string size
    // passes here and is reported by Problems.
    const bool sizeOk = type->FixedSize >= 0              ? field.Size == type->FixedSize
                        : field.FieldType == ftWideString ? field.Size >= 2
                                                          : field.Size >= 1;
    if (!sizeOk) RaiseDamaged("field " + std::to_string(i) + " has an invalid size");
    // Summed in 64 bits, so that several huge string sizes cannot wrap round to a small total and
    // pass the limit below.
    dataSize += field.Size;
    fields.push_back(std::move(field));
  }
  if (dataSize > kMaxDataSize) RaiseDamaged("its fields are larger than a record can hold");
  return fileSize;
}

// The record count must fit the file and the end must fit a 32-bit offset. With data at 120 and 3
// records of 100 bytes the end is 420: a file of 400 bytes raises the exception, one of 500 is
// accepted. Problems is stricter and wants the exact size.
std::int64_t TTableHeaderFile::RecordsEnd(std::int32_t recordCount, std::int32_t dataOffset,
                                          std::int32_t recordSize, std::int64_t fileSize) const {
  const std::int64_t end =
      static_cast<std::int64_t>(dataOffset) + static_cast<std::int64_t>(recordCount) * recordSize;
  if (end > fileSize || end > std::numeric_limits<std::int32_t>::max()) {
    RaiseDamaged("it holds fewer records than its header counts");
  }
  return end;
}

void TTableHeaderFile::Save(const TableHeaderType& header, const std::vector<FieldHeaderType>& fields) {
  // The stored field count comes from the list, not from header.FieldCount, so the count always
  // matches the field headers written after it.
  const auto fieldCount = static_cast<std::int32_t>(fields.size());
  // Starts out zeroed, so the padding bytes between the stored values are written as 0.
  std::vector<std::uint8_t> b(static_cast<std::size_t>(kTableHeaderSize + kFieldHeaderSize * fieldCount), 0);
  le::StoreI32(b.data() + kOffAutoInc, header.AutoIncValue);
  le::StoreShortString(b.data() + kOffIDFieldName, header.IDFieldName, kShortNameLength);
  le::StoreI32(b.data() + kOffFieldCount, fieldCount);
  le::StoreI32(b.data() + kOffRecordCount, header.RecordCount);
  le::StoreF64(b.data() + kOffVersion, header.Version);
  b[kOffReserved] = header.Reserved;
  b[kOffBLOBCompression] = header.BLOBCompression;
  b[kOffEncrypted] = header.Encrypted;
  le::StoreI32(b.data() + kOffChangeCount, header.ChangeCount);
  for (std::int32_t i = 0; i < fieldCount; ++i) {
    const FieldHeaderType& field = fields[static_cast<std::size_t>(i)];
    std::uint8_t* h = b.data() + kTableHeaderSize + static_cast<std::size_t>(i) * kFieldHeaderSize;
    le::StoreShortString(h + kOffFieldName, field.Name, kShortNameLength);
    h[kOffFieldType] = field.FieldType;
    le::StoreI32(h + kOffFieldSize, field.Size);
    h[kOffFieldRequired] = field.Required;
  }
  // Two writes, around the four bytes at 36 that the format leaves alone.
  file_.Seek(0, 0);
  file_.WriteBuffer(b.data(), kOffUnwritten);
  file_.Seek(kOffVersion, 0);
  // Runs from the version to the last field header: with two fields the buffer has 120 bytes and
  // 80 are written here. Records behind the headers are not moved.
  file_.WriteBuffer(b.data() + kOffVersion, static_cast<std::int32_t>(b.size()) - kOffVersion);
}

// Compares the bytes on disk with what the open table believes, which the caller passes in.
// Findings are collected in file order instead of raised, so one damaged value does not hide the
// next; an empty list means that none of these checks found anything.
std::vector<std::string> TTableHeaderFile::Problems(const std::string& idFieldName, std::int32_t fieldCount,
                                                    std::int32_t dataOffset, std::int32_t recordSize) {
  std::vector<std::string> problems;
  const std::int64_t fileSize = file_.GetSize();
  const std::int64_t headersEnd = kTableHeaderSize + static_cast<std::int64_t>(fieldCount) * kFieldHeaderSize;
  // Nothing else can be checked without the complete headers, so this finding is returned alone.
  if (fileSize < headersEnd) return {"the data file is shorter than its headers"};
  std::vector<std::uint8_t> b(static_cast<std::size_t>(headersEnd));
  file_.Seek(0, 0);
  file_.ReadBuffer(b.data(), static_cast<std::int32_t>(b.size()));

  if (const std::string problem = NameProblem(b.data() + kOffIDFieldName); !problem.empty())
    problems.push_back("the record-ID field name " + problem);
  // The loop below still runs over the caller's count, because the buffer was sized by it; the
  // count on disk may reach past its end.
  if (le::LoadI32(b.data() + kOffFieldCount) != fieldCount)
    problems.push_back("the field count changed on disk while the table was open");
  const double version = le::LoadF64(b.data() + kOffVersion);
  // Written as a negation so that a NaN version, which fails every comparison, is reported too.
  if (!(version > 0)) problems.push_back("the format version " + FormatVersion(version) + " is not positive");
  if (b[kOffReserved] != 0) problems.push_back("the reserved byte is " + std::to_string(b[kOffReserved]));
  if (b[kOffBLOBCompression] > 3) {
    problems.push_back("the BLOB compression level " + std::to_string(b[kOffBLOBCompression]) +
                       " is not one of 0 to 3");
  }
  if (b[kOffEncrypted] > 1) problems.push_back("the encryption flag is " + std::to_string(b[kOffEncrypted]));
  const std::int32_t recordCount = le::LoadI32(b.data() + kOffRecordCount);
  const std::int32_t autoInc = le::LoadI32(b.data() + kOffAutoInc);
  if (autoInc < 0) problems.push_back("the last record ID " + std::to_string(autoInc) + " is negative");

  std::vector<std::string> names;
  for (std::int32_t i = 0; i < fieldCount; ++i) {
    const std::uint8_t* h = b.data() + kTableHeaderSize + static_cast<std::size_t>(i) * kFieldHeaderSize;
    const std::string which = "field " + std::to_string(i);
    const std::string problem = NameProblem(h + kOffFieldName);
    // Usable even when the name is damaged: a length byte of 200 is cut to 20 characters, so the
    // label stays within the field header.
    const std::string name = le::LoadShortString(h + kOffFieldName, kShortNameLength);
    if (!problem.empty()) problems.push_back(which + ": its name " + problem);
    const std::string label = which + " \"" + name + "\"";
    const std::uint8_t type = h[kOffFieldType];
    const std::int32_t size = le::LoadI32(h + kOffFieldSize);
    if (type == ftAutoInc) problems.push_back(label + " is stored with the AutoInc type code");
    // An unknown type is only reported, and the loop goes on to the next field, whereas Load
    // raises an exception for it. Wide strings have a FixedSize of -1, so a field gets at most one
    // of the two size findings.
    if (const TaaSupportedFieldType* supported = FindSupportedFieldType(type)) {
      if (type == ftWideString && size % 2 != 0) {
        problems.push_back(label + " is a wide string of " + std::to_string(size) + " bytes, an odd size");
      }
      if (supported->FixedSize >= 0 && size != supported->FixedSize) {
        problems.push_back(label + " has size " + std::to_string(size) + ", its type takes " +
                           std::to_string(supported->FixedSize));
      }
    } else {
      problems.push_back(label + " has the unknown type code " + std::to_string(type));
    }
    if (h[kOffFieldRequired] > 1)
      problems.push_back(label + " has the required flag " + std::to_string(h[kOffFieldRequired]));
    // Only names without a problem are compared and remembered, since a cut or empty name could
    // match another by accident. Letter case is ignored for ASCII, so "Name" and "NAME" clash.
    if (problem.empty()) {
      if (codec::SameTextAscii(name, idFieldName))
        problems.push_back(label + " has the name of the record-ID field");
      for (const std::string& other : names) {
        if (codec::SameTextAscii(name, other)) {
          problems.push_back(label + " has the name of an earlier field");
          // One finding per field is enough: of three fields with the same name, the second and
          // the third are each reported once.
          break;
        }
      }
      names.push_back(name);
    }
  }

  // The records fill the file exactly: with field sizes that do not add up
  // to the records' real size, the file is longer or shorter than the
  // header says.
  const std::int64_t end =
      static_cast<std::int64_t>(dataOffset) + static_cast<std::int64_t>(recordCount) * recordSize;
  // The record count is the one on disk, while offset and record size come from the caller. With
  // data at 120 and 3 records of 100 bytes, any size other than 420 is reported, including a
  // longer file that RecordsEnd accepts.
  if (fileSize != end) {
    problems.push_back("the data file holds " + std::to_string(fileSize) + " bytes; " +
                       std::to_string(recordCount) + " records of " + std::to_string(recordSize) +
                       " bytes (from the field sizes) after " + std::to_string(dataOffset) +
                       " bytes of headers take " + std::to_string(end));
  }
  return problems;
}

}  // namespace bidlark::engine

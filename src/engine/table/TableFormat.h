#pragma once
// The stored types of a table: field types, the table header, field headers
// and index headers as they are kept in memory. Their byte layout in the
// ".dat" file is read and written by TTableHeaderFile (TableHeaderFile.h),
// in the ".idx" file by the index code.

#include <cstdint>
#include <string>
#include <vector>

namespace bidlark::engine {

// Field type codes: the ordinals of the dataset framework's field types, as
// stored in a field header.
enum TFieldType : std::uint8_t {
  ftUnknown = 0,
  ftString = 1,
  ftSmallint = 2,
  ftInteger = 3,
  ftWord = 4,
  ftBoolean = 5,
  ftFloat = 6,
  ftCurrency = 7,
  ftBCD = 8,
  ftDate = 9,
  ftTime = 10,
  ftDateTime = 11,
  ftBytes = 12,
  ftVarBytes = 13,
  ftAutoInc = 14,
  ftBlob = 15,
  ftMemo = 16,
  ftGraphic = 17,
  ftFmtMemo = 18,
  ftParadoxOle = 19,
  ftDBaseOle = 20,
  ftTypedBinary = 21,
  ftCursor = 22,
  ftFixedChar = 23,
  ftWideString = 24,
  ftLargeint = 25,
};

inline bool IsBLOBFieldType(std::uint8_t type) {
  return type == ftBlob || type == ftMemo || type == ftGraphic || type == ftFmtMemo;
}

// The field types a table stores, in the order the table component lists
// them, with their display names. FixedSize is the bytes a field takes in the
// record; -1 means it follows from the declared size (strings: size + 1, wide
// strings: size + 2, bytes: the size).
struct TaaSupportedFieldType {
  TFieldType Type;
  const char* DisplayName;
  std::int32_t FixedSize;
};

inline constexpr TaaSupportedFieldType SUPPORTED_FIELD_TYPES[] = {
    {ftAutoInc, "AutoInc", 4},
    {ftInteger, "Integer", 4},
    {ftString, "String", -1},
    {ftWideString, "Wide String", -1},
    {ftDate, "Date", 8},
    {ftTime, "Time", 8},
    {ftDateTime, "DateTime", 8},
    {ftCurrency, "Currency", 8},
    {ftBoolean, "Logical", 2},
    {ftMemo, "Memo", 0},
    {ftFmtMemo, "Formatted Memo", 0},
    {ftGraphic, "Graphic", 0},
    {ftBlob, "BLOB", 0},
    {ftSmallint, "Small Integer", 2},
    {ftWord, "Word", 2},
    {ftFloat, "Float", 8},
    {ftBCD, "BCD", 8},
    {ftBytes, "Bytes", -1},
    {ftLargeint, "Large integer", 8},
};

// The entry of a supported type, or nullptr.
inline const TaaSupportedFieldType* FindSupportedFieldType(std::uint8_t type) {
  for (const auto& t : SUPPORTED_FIELD_TYPES) {
    if (t.Type == type) return &t;
  }
  return nullptr;
}

// Index options as the bits of the stored IndexOptions byte.
enum TIndexOption : std::uint8_t {
  ixPrimary = 1u << 0,
  ixUnique = 1u << 1,
  ixDescending = 1u << 2,
  ixCaseInsensitive = 1u << 3,
  ixExpression = 1u << 4,
  ixNonMaintained = 1u << 5,
};
using TIndexOptions = std::uint8_t;

// The ".dat" header. Names are 8-bit text in the table's code page.
struct TableHeaderType {
  std::int32_t AutoIncValue = 0;  // last record ID assigned
  std::string IDFieldName;        // at most 20 characters
  std::int32_t FieldCount = 0;
  std::int32_t RecordCount = 0;
  double Version = 0.0;
  std::uint8_t Reserved = 0;
  std::uint8_t BLOBCompression = 0;  // TCompressionLevel ordinal
  std::uint8_t Encrypted = 0;
  std::int32_t ChangeCount = 0;
};

struct FieldHeaderType {
  std::string Name;  // at most 20 characters
  std::uint8_t FieldType = ftUnknown;
  std::int32_t Size = 0;  // bytes in the record
  std::uint8_t Required = 0;
};

// One index definition. Field number -1 is the record ID.
struct IndexHeaderType {
  std::string Name;  // at most 20 characters
  std::int32_t FieldCount = 0;
  std::vector<std::int32_t> FieldNumbers;
  std::vector<std::uint8_t> AscendingBits;        // (FieldCount + 7) / 8 bytes
  std::vector<std::uint8_t> CaseInsensitiveBits;  // (FieldCount + 7) / 8 bytes
  std::uint8_t CaseInsensitive = 0;
  std::uint8_t Descending = 0;
  TIndexOptions IndexOptions = 0;
};

// The .idx file header (16 bytes).
struct IndexFileHeaderType {
  std::int32_t IndexChangeCount = 0;  // the table's ChangeCount when the indexes were saved
  std::int32_t IndexCount = 0;        // index headers that follow
  double Version = 0.0;               // kept as read, not interpreted
};

// The first 24 bytes of the BLOB index image (.bif).
struct BLOBIndexFileHeaderType {
  std::int32_t BlockSize = 0;     // bytes per block of the .bdf file
  std::int32_t FreeRunCount = 0;  // free block runs stored at the end of the image
  std::int32_t BLOBFieldCount = 0;
  std::int32_t BLOBRowCount = 0;
  double Version = 0.0;  // kept as read, not interpreted
};

// A field definition handed to CreateTable (declared sizes as the dataset
// layer gives them: characters for strings, bytes for ftBytes).
struct TaaFieldDef {
  std::string Name;
  std::uint8_t DataType = ftUnknown;  // TFieldType
  std::int32_t Size = 0;
  bool Required = false;
};

// An index definition handed to CreateTable. Fields, DescFields and
// CaseInsFields are name lists separated by "," or ";".
struct TaaIndexDef {
  std::string Name;
  std::string Fields;
  TIndexOptions Options = 0;
  std::string DescFields;
  std::string CaseInsFields;
};

// Format versions and the thresholds applied to a table's Version.
constexpr double lastFormatVersion = 2.2;              // the format this engine writes
constexpr double InternalCurrentVersion = 3.07;        // the engine's own version
constexpr double kVersionFullNullFlags = 1.24;         // below: 8 bytes of null flags
constexpr double kVersionCompressedBLOBIndex = 1.249;  // below: raw .bif image
// The BLOB index file being rewritten, until it takes the old one's place.
inline constexpr const char* kBLOBIndexReplacementExt = ".bif~";
constexpr double kVersionStringAutoIndexes = 2.099;  // below: add "@@" indexes on conversion
constexpr double kVersionBLOBRewrite = 2.199;        // below, with level 1: rewrite BLOBs
constexpr double kVersionEpsilon = 0.001;

// Byte sizes of the stored structures.
constexpr std::int32_t kTableHeaderSize = 56;  // the .dat header
constexpr std::int32_t kFieldHeaderSize = 32;  // one field header
constexpr std::int32_t kIndexFileHeaderSize = 16;
constexpr std::int32_t kBLOBIndexFileHeaderSize = 24;
constexpr std::int32_t kShortNameLength = 20;       // names in headers: length byte + 20
constexpr std::int32_t kCheckStringFieldSize = 13;  // length byte + 12 characters
constexpr std::int32_t kMinRecordTrailerSize = 32;  // record ID, null flags, check string, padding

// Bit i of a bit set stored least significant bit first.
inline bool GetBit(const std::uint8_t* bits, std::int32_t i) {
  return (bits[i >> 3] >> (i & 7)) & 1u;
}
inline void SetBit(std::uint8_t* bits, std::int32_t i, bool value) {
  if (value) {
    bits[i >> 3] = static_cast<std::uint8_t>(bits[i >> 3] | (1u << (i & 7)));
  } else {
    bits[i >> 3] = static_cast<std::uint8_t>(bits[i >> 3] & ~(1u << (i & 7)));
  }
}

}  // namespace bidlark::engine

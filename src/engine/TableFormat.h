#pragma once
// The stored types of a table: field types, the table header, field headers
// and index headers as they are kept in memory. Their byte layout in the
// ".dat" and ".idx" files is written and read by the data manager.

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

// Bit i of a bit set stored least significant bit first.
inline bool GetBit(const std::uint8_t* bits, std::int32_t i) { return (bits[i >> 3] >> (i & 7)) & 1u; }
inline void SetBit(std::uint8_t* bits, std::int32_t i, bool value) {
  if (value) {
    bits[i >> 3] = static_cast<std::uint8_t>(bits[i >> 3] | (1u << (i & 7)));
  } else {
    bits[i >> 3] = static_cast<std::uint8_t>(bits[i >> 3] & ~(1u << (i & 7)));
  }
}

}  // namespace bidlark::engine

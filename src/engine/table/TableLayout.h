#pragma once
// TTableLayout: the record layout of a table, derived from its format version
// and its field headers. It owns nothing but its own numbers and borrows
// nothing; the data manager holds one, derived anew whenever the field
// headers change.
//
// Record layout (the same in the .dat file, in record pages and in the log):
//
//   0                          DataSize   field values at FieldOffsets
//   DataSize                   4          int32 record ID
//   DataSize + 4               NullFlagsSize  bit i set = field i is null
//   CRCOffset                  13         check string (encrypted tables)
//   CRCOffset + 13             rest       padding up to RecordSize

#include <cstdint>
#include <vector>

#include "engine/table/TableFormat.h"

namespace bidlark::engine {

struct TTableLayout {
  std::vector<std::int32_t> FieldOffsets;
  std::uint16_t DataSize = 0;
  std::int32_t NullFlagsSize = 0;
  std::int32_t CRCOffset = 0;
  std::int32_t RecordSize = 0;
  std::int32_t RecordBufferSize = 0;  // RecordSize + 8
  std::int32_t DataOffset = 0;        // offset of record 0 in the .dat file
  // Offsets of the terminating byte(s) of every string field. Records are
  // loaded with these bytes zeroed, so a damaged record can never make a
  // string run past its field.
  std::vector<std::int32_t> StringEndOffsets;
  bool HasBLOBFields = false;
  std::int32_t BLOBFieldCount = 0;

  // The layout of records of `fields` in a table of format `version`. The
  // field sizes are taken as given (the header reader checks them).
  [[nodiscard]] static TTableLayout Compute(double version, const std::vector<FieldHeaderType>& fields);
};

// Tables older than this format keep 8 bytes of null flags, so at most 64
// fields.
inline constexpr std::int32_t kFixedNullFlagsSize = 8;
// DataSize is kept in 16 bits.
inline constexpr std::int32_t kMaxDataSize = 65535;

}  // namespace bidlark::engine

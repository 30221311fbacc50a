#include "engine/table/TableLayout.h"

#include <algorithm>

namespace bidlark::engine {

TTableLayout TTableLayout::Compute(double version, const std::vector<FieldHeaderType>& fields) {
  TTableLayout layout;
  const auto fieldCount = static_cast<std::int32_t>(fields.size());
  layout.FieldOffsets.assign(fields.size(), 0);
  std::int32_t offset = 0;
  for (std::int32_t i = 0; i < fieldCount; ++i) {
    const FieldHeaderType& field = fields[static_cast<std::size_t>(i)];
    layout.FieldOffsets[static_cast<std::size_t>(i)] = offset;
    offset += field.Size;
    if (IsBLOBFieldType(field.FieldType)) {
      layout.HasBLOBFields = true;
      ++layout.BLOBFieldCount;
    }
    if (field.FieldType == ftString && field.Size >= 1) layout.StringEndOffsets.push_back(offset - 1);
    if (field.FieldType == ftWideString && field.Size >= 2) {
      layout.StringEndOffsets.push_back(offset - 2);
      layout.StringEndOffsets.push_back(offset - 1);
    }
  }
  layout.DataSize = static_cast<std::uint16_t>(offset);
  layout.NullFlagsSize = version < kVersionFullNullFlags ? kFixedNullFlagsSize : (fieldCount + 7) / 8;
  layout.CRCOffset = layout.DataSize + 4 + layout.NullFlagsSize;
  const std::int32_t trailer =
      std::max(kMinRecordTrailerSize, layout.NullFlagsSize + 4 + kCheckStringFieldSize);
  layout.RecordSize = layout.DataSize + trailer;
  layout.RecordBufferSize = layout.RecordSize + 8;
  layout.DataOffset = kTableHeaderSize + kFieldHeaderSize * fieldCount;
  return layout;
}

}  // namespace bidlark::engine

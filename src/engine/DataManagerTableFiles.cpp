// The table's headers as the data manager keeps them: reading and writing
// them through the table component (table/TableHeaderFile.h), the record
// layout derived from them (table/TableLayout.h), field lookup by name and
// the record ID inside a record.

#include <string>
#include <utility>
#include <vector>

#include "codec/Exception.h"
#include "engine/DataManager.h"
#include "engine/index/IndexNames.h"
#include "engine/support/LittleEndian.h"
#include "engine/table/TableHeaderFile.h"
#include "engine/table/TableLayout.h"

namespace bidlark::engine {

// Fills the caller's header only; TableHeader, the field list and the layout stay as they are.
// DatFile must be open.
void TDareDataManager::InternalLoadTableHeader(TableHeaderType& header) {
  TTableHeaderFile(*DatFile, TableName).ReadTableHeader(header);
}

// The order matters: Load fills the header and field list, the layout is computed from both, and
// only then can the end of the records be found.
void TDareDataManager::LoadTableHeaders() {
  TTableHeaderFile headers(*DatFile, TableName);
  const std::int64_t fileSize = headers.Load(TableHeader, fieldHeaderList);
  ComputeRecordLayout();
  // Record r starts at DataOffset + r * RecordSize: with offset 512 and size 100, three records
  // end at 812.
  const std::int64_t end =
      headers.RecordsEnd(TableHeader.RecordCount, Layout.DataOffset, Layout.RecordSize, fileSize);
  // Nothing follows the last record: what a crash left behind is cut off.
  if (fileSize > end && !TableReadOnly && !DatFile->ReadOnly())
    DatFile->SetSize(static_cast<std::int32_t>(end));
}

// Must run again whenever the version or fieldHeaderList changes, since record offsets are taken
// from Layout. FieldCount follows the list, whatever the header held before.
void TDareDataManager::ComputeRecordLayout() {
  TableHeader.FieldCount = static_cast<std::int32_t>(fieldHeaderList.size());
  Layout = TTableLayout::Compute(TableHeader.Version, fieldHeaderList);
  BLOBStore.SetFieldCount(Layout.BLOBFieldCount);
}

void TDareDataManager::TerminateStrings(std::uint8_t* record) const {
  for (const std::int32_t offset : Layout.StringEndOffsets) record[offset] = 0;
}

void TDareDataManager::SaveTableHeaders() {
  TTableHeaderFile(*DatFile, TableName).Save(TableHeader, fieldHeaderList);
}

// A closed file is reported as a problem of its own, because the check below dereferences DatFile.
std::vector<std::string> TDareDataManager::TableHeaderProblems() {
  if (DatFile == nullptr) return {"the data file is not open"};
  return TTableHeaderFile(*DatFile, TableName)
      .Problems(TableHeader.IDFieldName, static_cast<std::int32_t>(fieldHeaderList.size()), Layout.DataOffset,
                Layout.RecordSize);
}

// -1 means the record ID, which has no entry in fieldHeaderList; it does not mean "not found",
// which throws.
std::int32_t TDareDataManager::InternalGetFieldNo(const std::string& name) const {
  if (SameTextAscii(name, TableHeader.IDFieldName)) return -1;
  for (std::size_t i = 0; i < fieldHeaderList.size(); ++i) {
    if (SameTextAscii(name, fieldHeaderList[i].Name)) return static_cast<std::int32_t>(i);
  }
  throw bidlark::Exception("Error in TDareDataManager.InternalGetFieldNo - field \"" + name +
                           "\" not found!");
}

// Takes the next ID to hand out: aaAddRecord raises the counter before using it, so 100 is kept as
// 99 and the next record gets 100.
void TDareDataManager::SetAutoIncValue(std::int32_t value) {
  TableHeader.AutoIncValue = value - 1;
}

// The ID takes the four bytes right after the field data, low byte first.
std::int32_t TDareDataManager::GetRecordID(const std::uint8_t* record) const {
  return le::LoadI32(record + Layout.DataSize);
}

void TDareDataManager::SetRecordID(std::uint8_t* record, std::int32_t id) const {
  le::StoreI32(record + Layout.DataSize, id);
}

}  // namespace bidlark::engine

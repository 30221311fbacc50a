// What a table repair can do inside the engine: drop the records that a lost
// page left as zero bytes, and give back index definitions that a damaged
// index file no longer holds.

#include <cstring>
#include <string>
#include <vector>

#include "codec/Exception.h"
#include "engine/DataManager.h"
#include "engine/index/IndexNames.h"
#include "engine/index/KeyCompare.h"

namespace bidlark::engine {

bool TDareDataManager::IsLostRecord(const std::uint8_t* record) const {
  for (std::int32_t k = DataSize; k < RecordSize; ++k) {
    if (record[k] != 0) return false;
  }
  return true;
}

std::vector<std::int32_t> TDareDataManager::DropZeroRecords() {
  TaaRecordsArray& records = IndexRecords("DropZeroRecords");
  std::vector<std::int32_t> dropped;
  const std::int32_t n = TableHeader.RecordCount;
  for (std::int32_t r = 0; r < n; ++r) {
    if (IsLostRecord(records.GetRecordDataPtr(r))) dropped.push_back(r);
  }
  if (dropped.empty()) return dropped;

  // The records move: no index follows them one by one, all are sorted
  // afresh at the end, and nothing reads the stored arrays in between.
  for (std::int32_t i = 0; i < indexCount; ++i) {
    IndexValid[static_cast<std::size_t>(i)] = 0;
    IndexArrays.Discard(static_cast<std::size_t>(i));
  }
  std::vector<std::uint8_t> lastBytes(static_cast<std::size_t>(RecordSize));
  // From the highest number down: the last record, which takes a dropped
  // record's number, is then never one to drop.
  for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) {
    const std::int32_t r = *it;
    const std::int32_t last = TableHeader.RecordCount - 1;
    CheckCountersBeforeChange("DropZeroRecords", false);
    ++TableHeader.ChangeCount;
    if (r < last) {
      const std::uint8_t* p = records.GetRecordDataPtr(last);
      std::memcpy(lastBytes.data(), p, lastBytes.size());
    }
    TableHeader.RecordCount = last;
    if (r < last) LogRecordWrite(lastBytes.data(), r);
    records.Delete(r);
    if (HasBLOBFields && r < BLOBRowCount()) aaDeleteBLOBRecord(r);
    CheckBuffersOverflow();
  }
  BuildAllIndexes();
  return dropped;
}

std::vector<std::string> TDareDataManager::RestoreIndexDefinitions(
    const std::vector<IndexHeaderType>& wanted) {
  std::vector<std::string> restored;
  for (const IndexHeaderType& h : wanted) {
    bool present = false;
    for (const IndexHeaderType& have : indexList) present = present || SameTextAscii(have.Name, h.Name);
    if (present || !IsIndexHeaderUsable(h, TableHeader.FieldCount)) continue;
    AppendIndex(h, false);
    restored.push_back(h.Name);
  }
  if (!restored.empty()) BuildAllIndexes();
  return restored;
}

}  // namespace bidlark::engine

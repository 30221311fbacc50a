// What a table repair can do inside the engine: drop the records that a lost
// page left as zero bytes, and give back index definitions that a damaged
// index file no longer holds.

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "codec/Exception.h"
#include "engine/DataManager.h"
#include "engine/index/IndexNames.h"
#include "engine/index/KeyCompare.h"

namespace bidlark::engine {

bool TDareDataManager::IsLostRecord(const std::uint8_t* record) const {
  for (std::int32_t k = Layout.DataSize; k < Layout.RecordSize; ++k) {
    if (record[k] != 0) return false;
  }
  return true;
}

std::vector<std::int32_t> TDareDataManager::DropZeroRecords(std::vector<std::int32_t>* undecipherable) {
  TaaRecordsArray& records = IndexRecords("DropZeroRecords");
  if (undecipherable != nullptr) undecipherable->clear();
  std::vector<std::int32_t> zero;
  std::vector<std::int32_t> damaged;
  const std::int32_t n = TableHeader.RecordCount;
  const bool asStored = GetEncrypted() && DatFile != nullptr;
  if (asStored) {
    // The page cache deciphers a page at a time and refuses a page with a
    // record it cannot decipher: read the records as stored instead. The
    // pending changes go to the file first, so that it holds every record.
    FlushBuffers();
    std::vector<std::uint8_t> record(
        static_cast<std::size_t>(std::max(Layout.RecordBufferSize, Layout.RecordSize)));
    for (std::int32_t r = 0; r < n; ++r) {
      const std::int64_t offset =
          static_cast<std::int64_t>(Layout.DataOffset) + static_cast<std::int64_t>(r) * Layout.RecordSize;
      if (DatFile->Seek(static_cast<std::int32_t>(offset), 0) < 0 ||
          DatFile->Read(record.data(), Layout.RecordSize) != Layout.RecordSize) {
        throw Exception("Error in TDareDataManager.DropZeroRecords - record #" + std::to_string(r) +
                        " cannot be read.");
      }
      if (IsLostRecord(record.data())) {
        zero.push_back(r);
        continue;
      }
      try {
        ChangeBufferEncryption(record.data(), 0);
        // Record ID 0 is no record the engine wrote: a blank stand-in (see
        // below) that an interrupted repair left in the file.
        if (GetRecordID(record.data()) == 0) damaged.push_back(r);
      } catch (const std::exception&) {
        damaged.push_back(r);
      }
    }
  } else {
    for (std::int32_t r = 0; r < n; ++r) {
      if (IsLostRecord(records.GetRecordDataPtr(r))) zero.push_back(r);
    }
  }
  std::vector<std::int32_t> dropped;
  std::merge(zero.begin(), zero.end(), damaged.begin(), damaged.end(), std::back_inserter(dropped));
  if (dropped.empty()) return zero;

  if (asStored) {
    // A blank record, enciphered, stands in for each lost one until it is
    // dropped, so that the pages around it can be read.
    std::vector<std::uint8_t> blank(
        static_cast<std::size_t>(std::max(Layout.RecordBufferSize, Layout.RecordSize)), 0);
    for (const std::int32_t r : dropped) LogRecordWrite(blank.data(), r);
  }

  // The records move: no index follows them one by one, all are sorted
  // afresh at the end, and nothing reads the stored arrays in between.
  for (std::int32_t i = 0; i < indexCount; ++i) {
    IndexValid[static_cast<std::size_t>(i)] = 0;
    IndexArrays.Discard(static_cast<std::size_t>(i));
  }
  std::vector<std::uint8_t> lastBytes(static_cast<std::size_t>(Layout.RecordSize));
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
    if (Layout.HasBLOBFields && r < BLOBRowCount()) aaDeleteBLOBRecord(r);
    CheckBuffersOverflow();
  }
  BuildAllIndexes();
  if (undecipherable != nullptr) *undecipherable = std::move(damaged);
  return zero;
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

// Record changes: add, update and delete of one record.
//
// Every change of a table's records passes through these three operations.
// Each raises ChangeCount first, then changes the indexes and the record in
// the page cache, then appends the new bytes to the write-behind log and
// lets the log flush itself when it has grown too large or too old. Nothing
// is written to a file directly.
//
// Records stay densely numbered 0 .. RecordCount-1: deleting a record moves
// the last record into its slot (and renumbers it in every index). The
// record ID is the stable identity; it is assigned once, from AutoIncValue,
// when a record is added.
//
// The operations are not atomic: a delete that finds a maintained index out
// of step with the records fails after ChangeCount was raised and after the
// indexes before the failing one were changed, and logs nothing.

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "codec/Exception.h"
#include "engine/DataManager.h"
#include "engine/index/IndexSet.h"
#include "engine/index/KeyedSort.h"
#include "engine/records/IndexRecordAccess.h"

namespace bidlark::engine {

namespace {

constexpr std::int32_t kCounterLimit = std::numeric_limits<std::int32_t>::max();

}  // namespace

void TDareDataManager::CheckCountersBeforeChange(const char* operation, bool adding) const {
  const std::string prefix = std::string("Error in TDareDataManager.") + operation + " - ";
  if (TableHeader.ChangeCount >= kCounterLimit) {
    throw Exception(prefix + "the change counter of table \"" + TableName +
                    "\" has reached 2147483647; nothing was written.");
  }
  if (adding && TableHeader.AutoIncValue >= kCounterLimit) {
    throw Exception(prefix + "the record ID of table \"" + TableName +
                    "\" has reached 2147483647; no further record can be added, nothing was written.");
  }
  if (adding && TableHeader.RecordCount >= kCounterLimit) {
    throw Exception(prefix + "table \"" + TableName +
                    "\" holds 2147483647 records; no further record can be added, nothing was written.");
  }
}

const std::vector<std::uint8_t>& TDareDataManager::IndexesToMaintain(std::int32_t activeIndex) {
  const bool recommended = IsUpdateIndexesNowRecommended();
  // Refilled on every change; assign keeps the room, so no change allocates.
  MaintainedIndexes.assign(static_cast<std::size_t>(indexCount), 0);
  for (std::int32_t i = 0; i < indexCount; ++i) {
    const auto at = static_cast<std::size_t>(i);
    if ((i == activeIndex || recommended) && IndexValid[at] == 1) {
      MaintainedIndexes[at] = 1;
    } else {
      // Left behind: rebuilt by sorting when it is next needed.
      IndexValid[at] = 0;
    }
  }
  return MaintainedIndexes;
}

void TDareDataManager::LogRecordWrite(const std::uint8_t* record, std::int32_t recNo) {
  if (!RecordsArray) throw Exception("Error in TDareDataManager.LogRecordWrite - table is not opened.");
  RecordsArray->LogWrite(record, recNo);
}

void TDareDataManager::UpdateIndexesBeforeUpdate() {
  if (!StoredArraysAttachInPieces()) {
    UpdateAllIndexes();
    return;
  }
  if (!IndexPiecesFileIntact()) {
    // Another program changed the file: no array of it is trusted, and all
    // are sorted from the records now, before the update changes one.
    GiveUpIndexPieces();
    UpdateAllIndexes();
    return;
  }
  // The update attaches the arrays it uses to the file just checked, as
  // they would be attached now.
  TaaKeyedSortStorage storage;
  for (std::int32_t i = 0; i < indexCount; ++i) {
    const auto at = static_cast<std::size_t>(i);
    if (IndexValid[at] == 1 && IndexArrays.IsStored(at)) continue;
    BuildIndexWith(i, &storage, false);
  }
}

std::int32_t TDareDataManager::aaAddRecord(std::uint8_t* buffer, std::int32_t activeIndex) {
  if (buffer == nullptr) throw Exception("Error in TDareDataManager.aaAddRecord - buffer 0 pointer.");
  TaaRecordsArray& records = IndexRecords("aaAddRecord");
  const std::int32_t n = TableHeader.RecordCount;
  CheckCountersBeforeChange("aaAddRecord", true);
  if (n > SmallTableLimit)
    UpdateAllIndexes();
  else
    LoadTrustedIndexArrays();

  const bool imagesKept = KeyImages.InStep(TableHeader.ChangeCount, n);
  ++TableHeader.AutoIncValue;
  ++TableHeader.ChangeCount;
  SetRecordID(buffer, TableHeader.AutoIncValue);

  (void)records.Append(buffer);
  TableHeader.RecordCount = n + 1;
  KeyImages.Follow(imagesKept, TableHeader.ChangeCount, n + 1);

  // The caller's buffer holds the new record's bytes: it serves as the key.
  const std::vector<std::uint8_t>& maintained = IndexesToMaintain(activeIndex);
  std::int32_t result = 0;
  TaaRecordReader reader(records, n, Layout.RecordSize);
  const TaaIndexFileSource::Operation pieceReads(IndexFileReader);
  for (std::int32_t i = 0; i < indexCount; ++i) {
    if (!maintained[static_cast<std::size_t>(i)]) continue;
    TaaIndexImages* images = nullptr;
    std::uint64_t image = 0;
    const std::int32_t p = SearchIndexForChange(*this, reader, i, buffer, n, images, image);
    IndexArrays[static_cast<std::size_t>(i)].Insert(p, n);
    if (images != nullptr && KeyImages.Grow(*images, n)) images->Set(n, image);
    if (i == activeIndex) result = p;
  }

  LogRecordWrite(buffer, n);
  CheckBuffersOverflow();
  return result;
}

std::int32_t TDareDataManager::aaUpdateRecord(const std::uint8_t* buffer, std::int32_t activeIndex,
                                              std::int32_t recNo) {
  if (buffer == nullptr) throw Exception("Error in TDareDataManager.aaUpdateRecord - buffer 0 pointer.");
  TaaRecordsArray& records = IndexRecords("aaUpdateRecord");
  const std::int32_t n = TableHeader.RecordCount;
  if (recNo < 0 || recNo >= n) {
    throw Exception("TDareDataManager.aaUpdateRecord - invalid record Number, recPos = " +
                    std::to_string(recNo));
  }
  CheckCountersBeforeChange("aaUpdateRecord", false);
  if (n > SmallTableLimit)
    UpdateIndexesBeforeUpdate();
  else
    LoadTrustedIndexArrays();

  // The ID stays: the buffer carries it at DataSize and it is written with
  // the rest.
  const bool imagesKept = KeyImages.InStep(TableHeader.ChangeCount, n);
  ++TableHeader.ChangeCount;
  KeyImages.Follow(imagesKept, TableHeader.ChangeCount, n);

  std::int32_t result = 0;
  {
    const TaaRecordPin pin(records, recNo);
    const std::uint8_t* old = records.GetRecordDataPtr(recNo);

    const std::vector<std::uint8_t>& maintained = IndexesToMaintain(activeIndex);
    TaaRecordReader reader(records, n, Layout.RecordSize);
    const TaaIndexFileSource::Operation pieceReads(IndexFileReader);
    for (std::int32_t i = 0; i < indexCount; ++i) {
      const auto at = static_cast<std::size_t>(i);
      if (!maintained[at]) continue;
      // A record whose key under this index is unchanged keeps its place
      // (equal keys have no order among themselves).
      const bool keyKept = CompareRecordKeys(GetIndexKey(i), old, buffer, -1) == 0;
      if (keyKept && i != activeIndex) continue;
      // Found with the old contents still in the page.
      const std::int32_t o = FindRecordWith(*this, reader, i, old, recNo, n);
      if (o < 0) {
        // The index does not hold the record: it is out of step with the
        // records and is rebuilt from them when next needed.
        IndexValid[at] = 0;
        continue;
      }
      if (keyKept) {
        result = o;
        continue;
      }
      const std::int32_t p = SearchIndexWith(*this, reader, i, buffer, n, -1, {});
      if (p != o && p != o + 1) IndexArrays[at].MoveTo(o, p);
      if (i == activeIndex) result = p;
    }

    // The page memory stays put while pinned; the store fetches the pointer
    // afresh all the same, as the contract of the cache asks.
    records.Replace(recNo, buffer);
    KeyImages.ForgetRecord(recNo);
  }
  CheckBuffersOverflow();
  return result;
}

std::int32_t TDareDataManager::aaDeleteRecord(std::int32_t activeIndex, std::int32_t recNo) {
  TaaRecordsArray& records = IndexRecords("aaDeleteRecord");
  const std::int32_t n = TableHeader.RecordCount;
  if (recNo < 0 || recNo >= n) {
    throw Exception("TDareDataManager.aaDeleteRecord - invalid record Number, recPos = " +
                    std::to_string(recNo));
  }
  CheckCountersBeforeChange("aaDeleteRecord", false);
  if (n > SmallTableLimit)
    UpdateAllIndexes();
  else
    LoadTrustedIndexArrays();

  const bool imagesKept = KeyImages.InStep(TableHeader.ChangeCount, n);
  ++TableHeader.ChangeCount;
  KeyImages.Follow(imagesKept, TableHeader.ChangeCount, n);
  const std::int32_t last = n - 1;

  // The last record moves into the freed slot: keep its bytes for the log.
  std::vector<std::uint8_t> lastBytes;
  std::int32_t result = 0;
  {
    const TaaRecordPin pinRecord(records, recNo);
    const std::uint8_t* key = records.GetRecordDataPtr(recNo);
    const std::uint8_t* lastKey = nullptr;
    std::unique_ptr<TaaRecordPin> pinLast;
    if (recNo < last) {
      pinLast = std::make_unique<TaaRecordPin>(records, last);
      lastKey = records.GetRecordDataPtr(last);
      lastBytes.assign(lastKey, lastKey + Layout.RecordSize);
      key = records.GetRecordDataPtr(recNo);
    }

    const std::vector<std::uint8_t>& maintained = IndexesToMaintain(activeIndex);
    TaaRecordReader reader(records, n, Layout.RecordSize);
    const TaaIndexFileSource::Operation pieceReads(IndexFileReader);
    for (std::int32_t i = 0; i < indexCount; ++i) {
      const auto at = static_cast<std::size_t>(i);
      if (!maintained[at]) continue;
      const std::int32_t p = FindRecordWith(*this, reader, i, key, recNo, n);
      if (p < 0) {
        throw Exception("TDareDataManager.aaDeleteRecord - invalid record Number, recPos = " +
                        std::to_string(recNo));
      }
      std::int32_t q = 0;
      if (recNo < last) {
        q = FindRecordWith(*this, reader, i, lastKey, last, n);
        if (q < 0) {
          throw Exception("TDareDataManager.aaDeleteRecord - invalid record Number, last = " +
                          std::to_string(last));
        }
        IndexArrays[at].SetItems(q, recNo);  // the moved record's new number
      }
      IndexArrays[at].Delete(p);
      if (i == activeIndex) result = q;
    }
  }

  TableHeader.RecordCount = n - 1;
  records.RemoveMovingLast(recNo, recNo < last ? lastBytes.data() : nullptr);
  KeyImages.MoveLastRecord(last, recNo);
  KeyImages.Follow(true, TableHeader.ChangeCount, n - 1);
  CheckBuffersOverflow();
  return result;
}

}  // namespace bidlark::engine

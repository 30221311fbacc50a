// TDareDataset: record changes. A post checks the unique indexes and hands
// the record to the data manager; the visible list and the position follow
// the change in place, so that no rebuild follows.

#include <algorithm>
#include <cstring>

#include "codec/Exception.h"
#include "dataset/DareDataset.h"
#include "engine/DataManager.h"
#include "engine/records/IndexRecordAccess.h"
#include "engine/support/LittleEndian.h"

namespace bidlark::dataset {

using namespace framework;

namespace {

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

}  // namespace

bool TDareDataset::SelectionInForce() const {
  return MasterLinkInForce() || Filtered() || FRangeActive;
}

// The new record is the last physical one, so its number is the new count less one. The data
// manager's insertion point refers to the whole index and serves as a list position only without a
// selection; with one, the place is searched in the list itself.
void TDareDataset::AddToTable(TRecordBuffer buffer) {
  CheckTableState();
  const std::int32_t insertionPoint = FDataManager->aaAddRecord(buffer, FIndexNo);
  const std::int32_t newRecord = FDataManager->GetRecordCount() - 1;
  if (!SelectionInForce()) {
    const std::int32_t at = std::min(std::max(insertionPoint, 0), FVisibleCount);
    FVisibleRecords.Insert(at, newRecord);
    ++FVisibleCount;
    FTablePosition = at;
    return;
  }
  // A selection in force: the record is listed only when it passes it.
  engine::TaaRecordPin pin(FDataManager->GetRecords(), newRecord);
  const std::uint8_t* record = PhysicalRecord(newRecord);
  if (IsRecordVisible(record)) {
    const std::int32_t at = VisibleInsertionPoint(record);
    FVisibleRecords.Insert(at, newRecord);
    ++FVisibleCount;
    FTablePosition = at;
  }
}

void TDareDataset::InternalInsert() {
  FInserting = true;
}

void TDareDataset::InternalCancel() {
  ClearBlobStreams();
  FInserting = false;
}

// The state checks and the key check come before the first blob or record is handed over, so a key
// violation ends the post with neither of them written.
void TDareDataset::InternalPost() {
  if (FReadOnly) throw Exception("Error in TDareDataSet.InternalPost - table is read only.");
  if (!FTableOpened || FDataManager == nullptr)
    throw Exception("Error in TDareDataSet.InternalPost - table is not open.");
  if (State() != dsEdit && State() != dsInsert)
    throw Exception("Error in TDareDataSet.InternalPost - invalid state.");
  TRecordBuffer buffer = GetActiveRecordBuffer();
  if (buffer == nullptr) throw Exception("Error in TDareDataSet.InternalPost - 0 pointer to buffer.");
  CheckTableState();
  if (State() == dsEdit) {
    // The record edited is the one the active buffer holds.
    const std::int32_t position = GetTablePositionByID(RecordIDOf(buffer));
    if (position >= 0) FTablePosition = position;
  }
  if (FTablePosition < 0) FTablePosition = 0;
  if (FTablePosition >= FVisibleCount) FTablePosition = FVisibleCount - 1;

  // Unique indexes: no other record may have the same key.
  const std::int32_t id = RecordIDOf(buffer);
  for (std::int32_t i = 0; i < FDataManager->GetIndexCount(); ++i) {
    const engine::IndexHeaderType& header = FDataManager->GetIndex(i);
    if ((header.IndexOptions & engine::ixUnique) == 0) continue;
    // Gives the first entry with an equal key, or -1, which skips the loop. Equal keys stand side
    // by side in the index, so the walk can stop at the first different one.
    std::int32_t p = FindInIndex(buffer, i, -1, false, true);
    const std::int32_t n = FDataManager->GetRecordCount();
    while (p >= 0 && p < n && CompareInIndex(buffer, i, p, -1) == 0) {
      const std::int32_t other = RecordIDOf(PhysicalRecord(FDataManager->GetIndexArray(i)[p]));
      // An edited record can meet its own entry here, which is no violation: with ID 7 in the
      // buffer, an entry of ID 7 is passed over and one of ID 9 raises.
      if (other != id) {
        DatabaseError("TDareDataSet.InternalPost - key violation.\r\nTable name = " + quoted(FTableName) +
                      ".\r\nUnique index name = " + quoted(header.Name) + ".");
      }
      ++p;
    }
  }

  if (State() == dsInsert) {
    if (FDataManager->GetHasBLOBFields()) {
      FDataManager->aaAddBLOBRecord();
      // The record itself is not added yet, so the count is the number it is about to get: with 10
      // records, 0 to 9, the streams are written for record 10.
      WriteBlobStreams(FDataManager->GetRecordCount());
      ClearBlobStreams();
    }
    AddToTable(buffer);
  } else {
    const std::int32_t physRecNo = FVisibleRecords[FTablePosition];
    if (FDataManager->GetHasBLOBFields()) {
      WriteBlobStreams(physRecNo);
      ClearBlobStreams();
    }
    CheckTableState();
    const std::int32_t target = FDataManager->aaUpdateRecord(buffer, FIndexNo, physRecNo);
    // The target is counted with the moved entry still in its old place. From 2 to 5 the entry
    // ends at 4, since taking it out shifts the rest down; from 5 to 2 it ends at 2; a target of
    // from or from + 1 changes nothing.
    auto move = [this](std::int32_t from, std::int32_t to) {
      if (to == from || to == from + 1) return from;
      FVisibleRecords.MoveTo(from, to);
      return to < from ? to : to - 1;
    };
    if (!SelectionInForce()) {
      FTablePosition = move(FTablePosition, target);
    } else {
      engine::TaaRecordPin pin(FDataManager->GetRecords(), physRecNo);
      const std::uint8_t* record = PhysicalRecord(physRecNo);
      if (!IsRecordVisible(record)) {
        FVisibleRecords.Delete(FTablePosition);
        --FVisibleCount;
        // Removing the last of 3 entries leaves position 1, and removing the only entry leaves -1.
        // In the other cases the next record has moved into the position.
        if (FTablePosition >= FVisibleCount) --FTablePosition;
      } else if (FVisibleCount > 1) {
        FTablePosition = move(FTablePosition, VisibleInsertionPoint(record));
      }
    }
  }
  CursorPosChanged();
  FInserting = false;
  // Marks the change as the dataset's own. A differing count makes CreateVisibleRecordsList treat
  // the entries of a shown index as changed from elsewhere.
  FKnownChangeCount = FDataManager->GetChangeCount();
}

void TDareDataset::InternalAddRecord(TRecordBuffer buffer, bool) {
  if (buffer == nullptr) throw Exception("Error in TDareDataSet.InternalAddRecord - 0 pointer to Buffer.");
  if (FReadOnly) throw Exception("Error in TDareDataSet.InternalAddRecord - table is read only.");
  RequireTable("Error in TDareDataSet.InternalAddRecord - table is not open.");
  if (FDataManager->GetHasBLOBFields()) {
    FDataManager->aaAddBLOBRecord();
    ClearBlobStreams();
  }
  AddToTable(buffer);
  CursorPosChanged();
  FKnownChangeCount = FDataManager->GetChangeCount();
}

// The last physical record takes over the number of the deleted one, so the list needs two
// changes: the last record's entry is renumbered and the deleted entry removed. With 10 records,
// deleting number 3 turns the entry 9 into 3.
void TDareDataset::InternalDelete() {
  if (FReadOnly) throw Exception("Error in TDareDataSet.InternalDelete - table is read only.");
  if (!FTableOpened || FDataManager == nullptr)
    throw Exception("Error in TDareDataSet.InternalDelete - table is not open.");
  CheckTableState();
  if (FVisibleCount == 0) throw Exception("Error in TDareDataSet.InternalDelete - no records in table.");
  if (TRecordBuffer buffer = ActiveBuffer(); buffer != nullptr) {
    const std::int32_t position = GetTablePositionByID(RecordIDOf(buffer));
    if (position >= 0) FTablePosition = position;
  }
  if (FTablePosition < 0 || FTablePosition >= FVisibleCount)
    throw Exception("Error in TDareDataSet.InternalDelete - no records in table.");
  const std::int32_t k = FVisibleRecords[FTablePosition];
  if (FDataManager->GetHasBLOBFields()) FDataManager->aaDeleteBLOBRecord(k);
  const std::int32_t last = FDataManager->GetRecordCount() - 1;
  const bool selection = SelectionInForce();
  std::int32_t lastPosition = -1;
  if (k < last) {
    // Looked up before the delete, while the number still means this record. Under a selection it
    // may not be listed; the position then stays -1 and nothing is renumbered.
    if (selection) {
      engine::TaaRecordPin pin(FDataManager->GetRecords(), last);
      if (IsRecordVisible(PhysicalRecord(last))) lastPosition = GetTablePositionByPhysRecNo(last);
    } else {
      lastPosition = GetTablePositionByPhysRecNo(last);
    }
  }
  const std::int32_t answered = FDataManager->aaDeleteRecord(FIndexNo, k);
  if (k < last) {
    std::int32_t at = lastPosition;
    // Without a selection the engine's answer names the entry; a position
    // found before the change is the fallback.
    if (!selection && answered >= 0 && answered < FVisibleCount && FVisibleRecords[answered] == last)
      at = answered;
    if (at >= 0 && at < FVisibleCount && FVisibleRecords[at] == last) FVisibleRecords[at] = k;
  }
  // Comes after the renumbering, because at is a position in the list with the deleted entry still
  // in it.
  FVisibleRecords.Delete(FTablePosition);
  --FVisibleCount;
  if (FVisibleCount > 0 && FTablePosition >= FVisibleCount) FTablePosition = FVisibleCount - 1;
  if (FVisibleCount == 0) FTablePosition = -1;
  FKnownChangeCount = FDataManager->GetChangeCount();
  CursorPosChanged();
  if (ActiveBuffer() != nullptr) SetActiveBuffer();
}

// Makes for one record the master, range and filter text tests that CreateVisibleRecordsList makes
// for the whole table. The two must agree, or a post and a rebuild would list different records.
bool TDareDataset::IsRecordVisible(const std::uint8_t* record) {
  if (MasterConditionApplies()) {
    if (FMasterParser) {
      if (!FMasterParser->MatchesRecord(*this, record)) return false;
    } else {
      std::vector<std::uint8_t> key;
      const std::int32_t m = BuildMasterKey(key);
      if (m > 0 && FDataManager->CompareRecordsWithIndex(key.data(), record, FIndexNo, m) != 0) return false;
    }
  }
  if (FRangeActive) {
    const TKeyBuffer& start = FKeyBuffers[kiRangeStart];
    const TKeyBuffer& end = FKeyBuffers[kiRangeEnd];
    // With a start key of 10 in an ascending index, a record of 9 compares negative and fails; one
    // of 10 gives 0 and fails only when Exclusive is set.
    const int cs =
        FDataManager->CompareRecordsWithIndex(record, start.Record.data(), FIndexNo, start.KeyFieldCount);
    if (cs < 0 || (start.Exclusive && cs == 0)) return false;
    const int ce =
        FDataManager->CompareRecordsWithIndex(record, end.Record.data(), FIndexNo, end.KeyFieldCount);
    if (ce > 0 || (end.Exclusive && ce == 0)) return false;
  }
  if (IsFiltered()) {
    if (!FFilterParser) RaiseFilterUnavailable();
    if (!FFilterParser->MatchesRecord(*this, record)) return false;
  }
  if (Filtered() && OnFilterRecord) {
    // The handler gets a copy, so that the stored record is not what it works on; the bytes past
    // RecordSize() stay zero.
    std::vector<std::uint8_t> copy(static_cast<std::size_t>(GetRecordSize()), 0);
    std::memcpy(copy.data(), record, static_cast<std::size_t>(RecordSize()));
    return FilterRecord(copy.data());
  }
  return true;
}

}  // namespace bidlark::dataset

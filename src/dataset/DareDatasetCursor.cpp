// TDareDataset: the visible-records list, fetching, record numbers,
// bookmarks, positions by record ID and physical record number, the find
// operations, and random access by position.

#include <algorithm>
#include <cstring>

#include "codec/Exception.h"
#include "dataset/DareDataset.h"
#include "engine/DataManager.h"
#include "engine/records/IndexRecordAccess.h"
#include "engine/support/IntArrays.h"
#include "engine/support/LittleEndian.h"

namespace bidlark::dataset {

using namespace framework;
namespace le = engine::le;

// Called at the start of operations that use visible positions. The list is rebuilt when the
// engine's change count has moved on, when it was not built yet, or when it no longer matches the
// active index. Without an open table it returns silently, so callers that need one test for it
// themselves.
void TDareDataset::CheckTableState() {
  if (!FTableOpened || FDataManager == nullptr) return;
  if (FDataManager->GetChangeCount() != FKnownChangeCount || !FVisibleListBuilt || !VisibleListInStep())
    CreateVisibleRecordsList();
}

bool TDareDataset::VisibleListInStep() const {
  if (!FVisibleRecords.ShowsIndex()) return true;
  // A selection coming into force rebuilds the list where it is set; one
  // whose setting failed (a filter text that does not parse) leaves the
  // list as it was, as it leaves a list of its own.
  return FVisibleRecords.InStepWith(FIndexNo, FVisibleCount);
}

// Blob streams belong to the record under the cursor, so they are dropped when the position really
// changes; setting the same position again keeps them.
void TDareDataset::SetTablePosition(std::int32_t position) {
  if (position != FTablePosition) ClearBlobStreams();
  FTablePosition = position;
}

// Moves first and copies afterwards: gmNext and gmPrior step FTablePosition, gmCurrent stays, then
// the record, its calculated fields and its bookmark go into the buffer. With a filter on, the
// loop keeps stepping until a record is accepted or an end is reached.
TGetResult TDareDataset::GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) {
  if (!FTableOpened || FDataManager == nullptr)
    throw Exception("Error in TDareDataSet.GetRecord - no table was opened.");
  CheckTableState();
  // An empty list answers grEOF in every mode, gmPrior and gmCurrent included, and leaves the
  // position alone.
  if (FVisibleCount < 1) return grEOF;
  // Re-anchor on the record the framework's current buffer shows: another
  // operation may have moved the position since it was fetched.
  if (!FSyncingActiveBuffer && Active() && ActiveBuffer() != nullptr && CurrentRecord() >= 0 &&
      CurrentRecord() < RecordCountInBuffers()) {
    const std::int32_t id = RecordIDOf(Buffer(CurrentRecord()));
    // An ID above AutoIncValue is one the table has not handed out to a stored record yet, so
    // there is no position to look up.
    if (id <= FDataManager->GetTableHeader().AutoIncValue) {
      // A record missing from the visible list gives -1; the old position is then kept as the
      // starting point.
      const std::int32_t position = GetTablePositionByID(id);
      if (position != -1) FTablePosition = position;
    } else {
      // One past the last record: with 5 visible records the position becomes 5, so gmNext reports
      // grEOF and gmPrior steps to 4, the last one.
      FTablePosition = FVisibleCount;  // a record being inserted
    }
  }
  ClearBlobStreams();
  TGetResult result = grOK;
  for (;;) {
    result = grOK;
    switch (mode) {
      case gmNext:
        if (FTablePosition < FVisibleCount - 1) {
          ++FTablePosition;
        } else {
          // The position is not advanced here, so repeated gmNext calls at the end keep answering
          // grEOF and a later gmPrior still works from where it stood.
          result = grEOF;
        }
        break;
      case gmPrior:
        if (FTablePosition > 0) {
          --FTablePosition;
        } else {
          // Before the first record, so that the next gmNext lands on position 0.
          FTablePosition = -1;
          result = grBOF;
        }
        break;
      case gmCurrent:
        // Positions -1 and FVisibleCount are legal resting places between records, but there is
        // nothing to read there.
        if (FTablePosition < 0 || FTablePosition >= FVisibleCount) result = grError;
        break;
    }
    if (result != grOK) break;
    // The engine record covers the whole record part, so the blank record
    // it would be copied over is left out.
    const std::int32_t physRecNo = FVisibleRecords[FTablePosition];
    std::memcpy(buffer, PhysicalRecord(physRecNo), static_cast<std::size_t>(RecordSize()));
    if (mode == gmNext) {
      // Counts consecutive forward steps: fetching 3, 4, 5 adds one for each step, while a jump
      // from 5 to 9 sets it back to 0. Prefetching thus starts in a steady walk and not on
      // scattered reads.
      FWalkLength = FTablePosition == FFetchedPosition + 1 ? FWalkLength + 1 : 0;
      if (FWalkLength >= kWalkBeforePrefetch && FTablePosition + 1 < FVisibleCount)
        PrefetchRecord(FVisibleRecords[FTablePosition + 1]);
    }
    // Calculated fields are filled after the copy, since they derive from the record, and before
    // FilterRecord, so that a filter handler can test them.
    ClearCalcFields(buffer);
    GetCalcFields(buffer);
    const std::int32_t id = RecordIDOf(buffer);
    std::uint8_t bookmark[4];
    // The bookmark is the record ID as four little-endian bytes, so 258 is stored as 2, 1, 0, 0.
    // Holding an ID and not a position, it still fits after the list is reordered.
    le::StoreI32(bookmark, id);
    SetBookmarkData(buffer, bookmark);
    SetBookmarkFlag(buffer, bfCurrent);
    // Noted before the filter is asked, so rejected records count as steps of the walk too.
    FFetchedPosition = FTablePosition;
    FFetchedID = id;
    if (!Filtered() || FilterRecord(buffer)) break;
    // gmCurrent cannot step on to another record, so a rejection ends the loop; repeating it would
    // test the same record forever.
    if (mode == gmCurrent) {
      result = grError;
      break;
    }
  }
  // Callers passing doCheck as false get grError back instead of an exception.
  if (result == grError && doCheck) throw Exception("TDareDataSet.GetRecord - No records");
  return result;
}

void TDareDataset::PrefetchRecord(std::int32_t physRecNo) {
  // In an order other than the physical one the records of a walk lie
  // anywhere in memory: asking for the next one's lines now lets them
  // arrive while the caller reads the fields of this one.
  // Reading it may mean loading its part of the page; should that fail,
  // the fetch of that record says so, not this one.
  const std::uint8_t* record = nullptr;
  try {
    record = PhysicalRecord(physRecNo);
  } catch (const std::exception&) {
    return;
  }
  // One request for each 64-byte line: a record of 200 bytes asks at offsets 0, 64, 128 and 192.
  constexpr std::int32_t kLine = 64;
  for (std::int32_t offset = 0; offset < RecordSize(); offset += kLine) __builtin_prefetch(record + offset);
}

// Runs the handler with the dataset in dsFilter state and the filter buffer set to the candidate
// record. The Restore object puts the state and both buffers back even when the handler throws.
bool TDareDataset::FilterRecord(TRecordBuffer buffer) {
  if (!Filtered() || !OnFilterRecord) return true;
  const TDataSetState previous = SetTempState(dsFilter);
  TRecordBuffer savedFilter = FilterBuffer();
  TRecordBuffer savedPeek = BeginPeek(nullptr);
  struct Restore {
    TDareDataset& ds;
    TDataSetState state;
    TRecordBuffer filter;
    TRecordBuffer peek;
    ~Restore() {
      ds.SetFilterBuffer(filter);
      ds.EndPeek(peek);
      ds.RestoreState(state);
    }
  } restore{*this, previous, savedFilter, savedPeek};
  SetFilterBuffer(buffer);
  // A handler that leaves the flag untouched keeps the record.
  bool accept = true;
  OnFilterRecord(*this, accept);
  return accept;
}

// Rests before the first record; the gmNext that follows makes it 0.
void TDareDataset::InternalFirst() {
  FTablePosition = -1;
}

void TDareDataset::InternalLast() {
  // The count must be current before it is used as the position past the end, from which gmPrior
  // reaches the last record.
  CheckTableState();
  FTablePosition = FVisibleCount;
}

// Counts the visible records, which may be fewer than the table stores.
std::int32_t TDareDataset::GetRecordCount() {
  if (!FTableOpened) throw Exception("Error in TDareDataSet.GetRecordCount - no table was opened.");
  CheckTableState();
  return FVisibleCount;
}

// Gives the 1-based number of the record in the active buffer and moves the cursor onto it as a
// side effect. The answer is 0 for an empty list or a record that is not visible, and 1 when no
// record is buffered.
std::int32_t TDareDataset::GetRecNo() {
  CheckActive();
  if (!FTableOpened) throw Exception("Error in TDareDataSet.GetRecNo - no table was opened.");
  CheckTableState();
  if (FVisibleCount == 0) return 0;
  TRecordBuffer buffer = ActiveBuffer();
  if (buffer == nullptr || RecordCountInBuffers() == 0) return 1;
  const std::int32_t position = GetTablePositionByID(RecordIDOf(buffer));
  std::int32_t result = 0;
  if (position >= 0) {
    if (position != FTablePosition) CursorPosChanged();
    FTablePosition = position;
    result = position + 1;
  } else if (State() == dsInsert) {
    // A record being inserted has no position yet and is numbered after the stored ones: with 10
    // stored it shows 11.
    result = FDataManager->GetRecordCount() + 1;
  }
  ClearBlobStreams();
  return result;
}

void TDareDataset::SetRecNo(std::int32_t value) {
  if (!FTableOpened) throw Exception("Error in TDareDataSet.SetRecNo - no table was opened.");
  const std::int32_t stored = FDataManager->GetRecordCount();
  // The limit is the stored count, not the visible one. With 100 stored and 40 visible, 101 is
  // ignored silently, while 70 passes and is left for the Resync below to refuse.
  if (value < 1 || value > stored || stored == 0) return;
  CheckTableState();
  const std::int32_t previous = FTablePosition;
  FTablePosition = value - 1;
  if (!Active()) return;
  CheckBrowseMode();
  DoBeforeScroll();
  try {
    // With rmExact a missing record raises an exception instead of settling on a neighbour, which
    // is what lets the handler below restore the old position.
    Resync(rmExact | rmCenter);
  } catch (...) {
    // A number beyond the visible records: the cursor stays where it was.
    FTablePosition = previous;
    CursorPosChanged();
    throw;
  }
  DoAfterScroll();
}

// Resolves the stored ID to its present position. An ID that is not visible raises no error: the
// cursor goes to -1, before the first record.
void TDareDataset::InternalGotoBookmark(const void* bookmark) {
  CheckTableState();
  if (bookmark == nullptr) throw Exception("Error in TDareDataSet.InternalGoToBookmark - 0 pointer Bookmark");
  if (Bof() && Eof()) return;
  std::int32_t position = GetTablePositionByID(le::LoadI32(static_cast<const std::uint8_t*>(bookmark)));
  if (position < 0) position = -1;
  if (position >= FVisibleCount - 1) position = FVisibleCount - 1;
  // During an insert the blob streams are kept although the position changes.
  if (position != FTablePosition && !FInserting) ClearBlobStreams();
  FTablePosition = position;
}

// Goes by way of a temporary bookmark, so a buffer and a bookmark are resolved by the same rules.
void TDareDataset::InternalSetToRecord(TRecordBuffer buffer) {
  std::uint8_t bookmark[4];
  le::StoreI32(bookmark, RecordIDOf(buffer));
  InternalGotoBookmark(bookmark);
}

// Orders bookmarks by where their records stand in the visible list, not by ID. Empty ones sort
// first, and equal IDs are settled without a lookup.
int TDareDataset::CompareBookmarks(const TBookmark& a, const TBookmark& b) {
  if (a.empty() && b.empty()) return 0;
  if (a.empty()) return -1;
  if (b.empty()) return 1;
  const std::int32_t id1 = le::LoadI32(a.data());
  const std::int32_t id2 = le::LoadI32(b.data());
  if (id1 == id2) return 0;
  const std::int32_t p1 = GetTablePositionByID(id1);
  const std::int32_t p2 = GetTablePositionByID(id2);
  if (p1 != p2) return p2 < p1 ? 1 : -1;
  // Two different IDs share a position when neither is visible, both giving -1; no order can then
  // be told.
  throw Exception("TDareDataset.CompareBookmarks - equal positions, pos1 = " + std::to_string(p1) +
                  ", x1 = " + std::to_string(id1) + ", x2 = " + std::to_string(id2));
}

// A stored record that the current selection hides counts as invalid, because the test is for a
// visible position.
bool TDareDataset::BookmarkValid(const TBookmark& bookmark) {
  if (!FTableOpened) return false;
  CheckTableState();
  if (bookmark.size() < 4) return false;
  const std::int32_t position = GetTablePositionByID(le::LoadI32(bookmark.data()));
  return position >= 0 && position < FVisibleCount;
}

void TDareDataset::InternalRefresh() {
  if (!FTableOpened || !Active()) return;
  DataEvent(deDataSetChange, nullptr);
  // Rebuilds unconditionally, without the change count test of CheckTableState.
  CreateVisibleRecordsList();
}

void TDareDataset::SetActiveBuffer() {
  TRecordBuffer buffer = ActiveBuffer();
  if (buffer == nullptr || !FTableOpened) return;
  // Stops GetRecord from re-anchoring on the record this buffer still shows; otherwise a cursor
  // just moved would be pulled back to the old record. The Clear object resets the flag on
  // exceptions too.
  FSyncingActiveBuffer = true;
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{FSyncingActiveBuffer};
  (void)GetRecord(buffer, gmCurrent, false);
}

void TDareDataset::RereadAndRefresh() {
  if (!Active()) return;
  // The buffer must be reread first, so that Resync starts from the record under the cursor and
  // not from the one shown before.
  SetActiveBuffer();
  Resync(0);
}

// Returns the position in the active order, or -1 if the ID is unknown or its record is not
// visible. The cursor does not move.
std::int32_t TDareDataset::GetTablePositionByID(std::int32_t id) {
  CheckTableState();
  if (FVisibleCount == 0) return -1;
  // The record under the cursor is asked for most (every fetch re-anchors).
  if (FTablePosition >= 0 && FTablePosition < FVisibleCount &&
      RecordIDOf(PhysicalRecord(FVisibleRecords[FTablePosition])) == id) {
    return FTablePosition;
  }
  std::vector<std::uint8_t> key(static_cast<std::size_t>(RecordBufferSize()), 0);
  // A zeroed record buffer carrying just the ID serves as search key, so it can be matched only in
  // an order led by the ID.
  FDataManager->SetRecordID(key.data(), id);
  const engine::IndexHeaderType& active = FDataManager->GetIndex(FIndexNo);
  if (!active.FieldNumbers.empty() && active.FieldNumbers[0] == -1) {
    return FindInVisibleRecords(key.data(), 1, false, true);
  }
  // The active index is not led by field -1, so the ID is looked up in index 0. That gives a
  // physical record number, which is then located in the active order.
  const std::int32_t p = FindInIndex(key.data(), 0, 1, false, true);
  if (p < 0) return -1;
  return GetTablePositionByPhysRecNo(FDataManager->GetIndexArray(0)[p]);
}

// Searches by the record's own key in the active index. Records with equal keys can make the
// search land on a neighbour, so the exact record number is then sought around that point.
std::int32_t TDareDataset::GetTablePositionByPhysRecNo(std::int32_t physRecNo) {
  CheckTableState();
  if (physRecNo < 0 || physRecNo >= FDataManager->GetRecordCount() || FVisibleCount == 0) return -1;
  // The pin comes before the pointer is taken, because the key must stay in memory while the
  // search reads other records.
  engine::TaaRecordPin pin(FDataManager->GetRecords(), physRecNo);
  const std::uint8_t* key = PhysicalRecord(physRecNo);
  const std::int32_t landing = VisibleInsertionPoint(key);
  // Outward from the landing point: below, above, one further each time.
  return FVisibleRecords.FindAround(physRecNo, landing, FVisibleCount);
}

void TDareDataset::SetTablePositionByPhysRecNo(std::int32_t physRecNo) {
  const std::int32_t position = GetTablePositionByPhysRecNo(physRecNo);
  if (position < 0) {
    // Worked out for the message alone: where the record's key would sort in the list, or -1 if
    // the number itself is out of range.
    std::int32_t landing = -1;
    if (physRecNo >= 0 && physRecNo < FDataManager->GetRecordCount())
      landing = VisibleInsertionPoint(PhysicalRecord(physRecNo));
    throw Exception("TDareDataSet.SetTablePositionByPhysRecNo - record not found, physRecNo = " +
                    std::to_string(physRecNo) + ", result = " + std::to_string(landing) +
                    ", recCount = " + std::to_string(FVisibleCount));
  }
  FTablePosition = position;
}

// Halving works only while the list is in the order of index FIndexNo. This method does not check
// that itself; callers run CheckTableState first.
std::int32_t TDareDataset::VisibleInsertionPoint(const std::uint8_t* record) {
  const engine::TaaIndexKey& indexKey = FDataManager->GetIndexKey(FIndexNo);
  engine::TaaRecordsArray& records = FDataManager->GetRecords();
  return engine::HalvingPositionSearch(FVisibleCount, [&](std::int32_t x) {
    return engine::CompareRecordKeys(indexKey, record, records.GetRecordDataPtr(FVisibleRecords[x]), -1);
  });
}

// Translates a visible position into a physical record number and throws for the resting places -1
// and FVisibleCount.
std::int32_t TDareDataset::GetVisRecValue(std::int32_t position) {
  CheckTableState();
  // CheckTableState returns early without an open table, so the flag is tested again here.
  if (!FVisibleListBuilt) CreateVisibleRecordsList();
  if (position < 0 || position >= FVisibleCount) {
    throw Exception("Error in TDareDataSet.GetVisRecValue - position " + std::to_string(position) +
                    " out of range, recCount = " + std::to_string(FVisibleCount));
  }
  return FVisibleRecords[position];
}

std::int32_t TDareDataset::GetCurrentID() {
  CheckTableState();
  return RecordIDOf(GetCurrentRecordBuffer());
}

// Hands out the pointer from PhysicalRecord, not a copy. It throws when the cursor rests before
// the first or after the last record.
const std::uint8_t* TDareDataset::GetCurrentRecordBuffer() {
  CheckTableState();
  return PhysicalRecord(GetVisRecValue(FTablePosition));
}

// A restart evaluates the filter text once and stores the matches; later calls step through that
// list. The cursor moves only if a match is found.
bool TDareDataset::FindRecord(bool restart, bool goForward) {
  CheckTableState();
  const std::string& text = Filter();
  // A blank filter matches everything, so finding becomes plain navigation and reports success
  // even at the end of the data.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    if (restart) {
      goForward ? First() : Last();
    } else {
      goForward ? Next() : Prior();
    }
    SetFound(true);
    return true;
  }
  if (restart) {
    if (!FFindParser) RaiseFilterUnavailable();
    TFilterOptions options = FilterOptions();
    // The last but one character is tested because a closing quote follows the asterisk: Name =
    // 'Sm*' keeps partial comparison, while Name = 'Sm' has it switched off.
    if ((options & foNoPartialCompare) == 0 && !(text.size() >= 2 && text[text.size() - 2] == '*'))
      options |= foNoPartialCompare;
    FFindParser->Prepare(*this, text, options);
    const std::uint8_t* selection = FFindParser->Selection(*this);
    FFindResults.clear();
    for (std::int32_t p = 0; p < FVisibleCount; ++p) {
      const std::int32_t r = FVisibleRecords[p];
      // The selection is indexed by physical record number but walked in visible order. If the
      // list shows 7, 2, 5 and records 2 and 5 match, the results are 2, 5.
      if (selection[static_cast<std::size_t>(r)] != 0) FFindResults.push_back(r);
    }
    FFindCount = static_cast<std::int32_t>(FFindResults.size());
    FFindPos = -1;
  }
  std::int32_t target = -1;
  if (restart && goForward && FFindCount > 0) {
    FFindPos = 0;
    target = FFindResults[0];
  } else if (restart && !goForward && FFindCount > 0) {
    FFindPos = FFindCount - 1;
    target = FFindResults[static_cast<std::size_t>(FFindPos)];
  } else if (!restart && goForward) {
    // The stored matches may be older than the visible list, so those no longer visible are passed
    // over. At the last match the loop does not run and the target stays -1.
    while (FFindPos < FFindCount - 1) {
      ++FFindPos;
      if (GetTablePositionByPhysRecNo(FFindResults[static_cast<std::size_t>(FFindPos)]) >= 0) {
        target = FFindResults[static_cast<std::size_t>(FFindPos)];
        break;
      }
    }
  } else if (!restart && !goForward) {
    while (FFindPos > 0) {
      --FFindPos;
      if (GetTablePositionByPhysRecNo(FFindResults[static_cast<std::size_t>(FFindPos)]) >= 0) {
        target = FFindResults[static_cast<std::size_t>(FFindPos)];
        break;
      }
    }
  }
  const bool found = target >= 0 && GetTablePositionByPhysRecNo(target) >= 0;
  if (found) {
    CheckBrowseMode();
    DoBeforeScroll();
    // Looked up again because CheckBrowseMode and the scroll event can post changes that reorder
    // the list; the physical number is resolved after them.
    FTablePosition = GetTablePositionByPhysRecNo(target);
    if (Active()) Resync(rmExact | rmCenter);
    DoAfterScroll();
  }
  SetFound(found);
  return found;
}

// ---- random access ----

bool TDareDataset::ReadVisibleRecord(std::int32_t position, TRecordBuffer buffer) {
  // Reads by position without touching FTablePosition, so the cursor stays put. The caller's
  // buffer must have room for the calculated fields and bookmark as well as the record, and
  // OnFilterRecord is not asked.
  if (!FTableOpened || buffer == nullptr) return false;
  CheckTableState();
  if (position < 0 || position >= FVisibleCount) return false;
  std::memcpy(buffer, PhysicalRecord(FVisibleRecords[position]), static_cast<std::size_t>(RecordSize()));
  std::uint8_t bookmark[4];
  le::StoreI32(bookmark, RecordIDOf(buffer));
  SetBookmarkData(buffer, bookmark);
  SetBookmarkFlag(buffer, bfCurrent);
  ClearCalcFields(buffer);
  if (CalcFieldsSize() > 0) {
    // Calculation runs under a null peek, as the handler in FilterRecord does; the scope ends it
    // even if the calculation throws.
    TaaPeekScope peek(*this, nullptr);
    GetCalcFields(buffer);
  }
  return true;
}

// Keeps a reference, so the dataset must outlive the reader.
TaaVisibleRecordReader::TaaVisibleRecordReader(TDareDataset& dataset) : dataset_(dataset) {}

std::int32_t TaaVisibleRecordReader::Count() {
  return dataset_.Active() ? dataset_.RecordCount() : 0;
}

bool TaaVisibleRecordReader::Load(std::int32_t position) {
  // Cleared first, so that after a failed load the accessors raise an error instead of returning
  // values of the previous record.
  position_ = -1;
  if (!dataset_.Active()) return false;
  const auto size = static_cast<std::size_t>(dataset_.RecordBufferBytes());
  // The buffer is reused between loads and allocated anew only when the record layout has changed
  // size, as after reopening another structure.
  if (buffer_.size() != size) buffer_.assign(size, 0);
  if (!dataset_.ReadVisibleRecord(position, buffer_.data())) return false;
  position_ = position;
  return true;
}

void TaaVisibleRecordReader::RequireLoaded() const {
  if (position_ < 0) DatabaseError("No record loaded");
}

bool TaaVisibleRecordReader::IsNull(const TField& field) {
  RequireLoaded();
  // While the scope lives, fields of the dataset read from this reader's buffer instead of the
  // active record. The result is formed before the scope ends, and the other accessors below work
  // the same way.
  TaaPeekScope peek(dataset_, buffer_.data());
  return field.IsNull();
}

TVariant TaaVisibleRecordReader::Value(const TField& field) {
  RequireLoaded();
  TaaPeekScope peek(dataset_, buffer_.data());
  return field.AsVariant();
}

std::string TaaVisibleRecordReader::DisplayText(const TField& field) {
  RequireLoaded();
  TaaPeekScope peek(dataset_, buffer_.data());
  return field.DisplayText();
}

std::string TaaVisibleRecordReader::Text(const TField& field) {
  RequireLoaded();
  TaaPeekScope peek(dataset_, buffer_.data());
  return field.Text();
}

}  // namespace bidlark::dataset

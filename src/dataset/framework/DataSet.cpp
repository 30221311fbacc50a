/*
 * Keeps a window of record buffers (the ring) over a cursor that concrete datasets drive through
 * GetRecord and the Internal methods, and passes changes to data sources and on to their links.
 * The ring has room for FBufferCount records plus one spare at index FRecordCount; reads go into
 * the spare, which then joins the ring by a pointer move. Navigation and editing first place the
 * cursor with UpdateCursorPos or an Internal call, then refill the ring, often through Resync, and
 * notify. Events run from dataset to source to link, and each link maps the ring to its own
 * smaller window starting at FFirstRecord.
 */
#include "dataset/framework/DataSet.h"

#include <algorithm>
#include <cstring>

#include "engine/index/IndexNames.h"

namespace bidlark::dataset::framework {

namespace {

constexpr const char* kDataSetClosed = "Cannot perform this operation on a closed dataset";
constexpr const char* kDataSetOpen = "Cannot perform this operation on an open dataset";
constexpr const char* kNotEditing = "Dataset not in edit or insert mode";
constexpr const char* kDataSetEmpty = "Cannot perform this operation on an empty dataset";
constexpr const char* kDataSetReadOnly = "Cannot modify a read-only dataset";
constexpr const char* kRecordNotFound = "Record not found";

}  // namespace

TDataSet::TDataSet() : FFields(*this) {}

TDataSet::~TDataSet() {
  FDestroying = true;
  // Concrete datasets close in their own destructors (their overrides are
  // gone by now); what is left here is the framework's own state.
  FreeBuffers();
  // The pointer is cleared directly because SetDataSet would call back into RemoveDataSource and
  // UpdateBufferCount on a dataset that is being torn down.
  for (TDataSource* source : std::vector<TDataSource*>(FDataSources)) source->FDataSet = nullptr;
  FFields.items_.clear();
}

// ---- life and state ----

void TDataSet::CheckActive() const {
  if (FState == dsInactive) DatabaseError(kDataSetClosed);
}

void TDataSet::CheckInactive() const {
  if (FState != dsInactive) DatabaseError(kDataSetOpen);
}

// Opening runs while the state is still dsInactive, so links hear of the dataset only once the
// cursor stands. Closing goes the other way: the state changes first, so links let go before
// CloseCursor frees the buffers.
void TDataSet::SetActive(bool value) {
  if (value == Active()) return;
  if (value) {
    Fire(BeforeOpen, *this);
    try {
      OpenCursor();
    } catch (...) {
      // An error while cleaning up is swallowed so that the caller gets the one that made the open
      // fail.
      try {
        CloseCursor();
      } catch (...) {
      }
      throw;
    }
    SetState(dsBrowse);
    // Fill the ring from the first record.
    ClearBuffers();
    InternalFirst();
    GetNextRecords();
    // Loading the first record went through ActivateBuffers, which cleared FBOF, so it is set
    // again here.
    FBOF = true;
    NotifyLinks(deDataSetChange, nullptr);
    Fire(AfterOpen, *this);
    if (!IsEmpty()) DoAfterScroll();
  } else {
    if (!FDestroying) Fire(BeforeClose, *this);
    SetState(dsInactive);
    CloseCursor();
    if (!FDestroying) Fire(AfterClose, *this);
  }
}

void TDataSet::OpenCursor() {
  // Noted before InternalOpen: fields that come into being during the open then count as default
  // ones, which DestroyDefaultFields may drop.
  FDefaultFields = FFields.Count() == 0;
  InternalOpen();
  // Must follow InternalOpen, since UpdateBufferCount does nothing until the cursor is open and
  // the buffers are allocated with the size GetRecordSize then reports.
  UpdateBufferCount();
  FBOF = true;
}

void TDataSet::CloseCursor() {
  FreeBuffers();
  InternalClose();
  FBOF = true;
  FEOF = true;
}

// A real change of state also resets FModified, so a handler that needs the old value must read it
// before this call.
void TDataSet::SetState(TDataSetState value) {
  if (FState == value) return;
  FState = value;
  FModified = false;
  NotifyLinks(deUpdateState, nullptr);
}

// Switches the state without telling the links and without touching FModified, for short internal
// phases such as GetCalcFields. Pair each call with RestoreState.
TDataSetState TDataSet::SetTempState(TDataSetState value) {
  const TDataSetState previous = FState;
  FState = value;
  return previous;
}

void TDataSet::RestoreState(TDataSetState value) {
  FState = value;
}

// Brings a pending edit to an end before the dataset moves: a modified record is posted, an
// untouched one cancelled. Both can raise, and then the caller's navigation does not take place.
void TDataSet::CheckBrowseMode() {
  CheckActive();
  NotifyLinks(deCheckBrowseMode, nullptr);
  switch (FState) {
    case dsEdit:
    case dsInsert:
      // Lets the links write what they still hold into the fields. That may set FModified, so it
      // has to come before the test below.
      UpdateRecord();
      if (FModified) {
        Post();
      } else {
        Cancel();
      }
      break;
    case dsSetKey:
      PostKeyBuffer(true);
      break;
    default:
      break;
  }
}

// The base has no key buffer to keep, so accepting and cancelling both just return to dsBrowse.
void TDataSet::PostKeyBuffer(bool) {
  SetState(dsBrowse);
}

// ---- the ring ----

TRecordBuffer TDataSet::AllocRecordBuffer() {
  const std::int32_t size = GetRecordSize();
  auto* buffer = new std::uint8_t[static_cast<std::size_t>(size)];
  std::memset(buffer, 0, static_cast<std::size_t>(size));
  return buffer;
}

void TDataSet::FreeRecordBuffer(TRecordBuffer& buffer) {
  delete[] buffer;
  buffer = nullptr;
}

void TDataSet::SetBufListSize(std::int32_t count) {
  const auto want = static_cast<std::size_t>(count);
  while (FBuffers.size() > want) {
    TRecordBuffer b = FBuffers.back();
    FBuffers.pop_back();
    FreeRecordBuffer(b);
  }
  while (FBuffers.size() < want) FBuffers.push_back(AllocRecordBuffer());
  // The calc buffer is allocated once, with the first buffers, and is kept apart from the ring;
  // later size changes leave it alone.
  if (FCalcBuffer == nullptr && count > 0) FCalcBuffer = AllocRecordBuffer();
}

void TDataSet::FreeBuffers() {
  for (TRecordBuffer& b : FBuffers) FreeRecordBuffer(b);
  FBuffers.clear();
  if (FCalcBuffer != nullptr) FreeRecordBuffer(FCalcBuffer);
  // Zero differs from any count UpdateBufferCount works out (at least 1), so the next open
  // allocates fresh buffers, sized for that open's records.
  FBufferCount = 0;
  FRecordCount = 0;
  FActiveRecord = 0;
  FCurrentRecord = -1;
}

// Fits the ring to the largest window among the links, with a minimum of one record. It has to run
// whenever a source or link comes, goes or changes its size, because links index straight into the
// ring.
void TDataSet::UpdateBufferCount() {
  if (!IsCursorOpen()) return;
  std::int32_t count = 1;
  for (const TDataSource* source : FDataSources) {
    for (const TDataLink* link : source->FDataLinks) count = std::max(count, link->FBufferCount);
  }
  if (count == FBufferCount) return;
  if (count < FBufferCount && FRecordCount > 0) {
    // Keep the active record inside the smaller window.
    UpdateCursorPos();
    // Rotates as many leading records to the end as needed for the active one to fit. With 5
    // records, the active one at 4 and a new count of 3, shift is 2: the active index becomes 2
    // and 3 records remain in use.
    const std::int32_t shift = std::max(0, FActiveRecord - (count - 1));
    for (std::int32_t i = 0; i < shift; ++i) MoveBuffer(0, FRecordCount - 1);
    FActiveRecord -= shift;
    FRecordCount = std::min(FRecordCount - shift, count);
    CursorPosChanged();
  }
  // Buffers beyond the records in use hold nothing: the list grows or
  // shrinks at its end (the spare is any buffer past the records).
  SetBufListSize(count + 1);
  FBufferCount = count;
  // During an open the state is still dsInactive and the ring empty, so SetActive does the first
  // fill itself.
  if (FState != dsInactive && FRecordCount > 0) {
    GetNextRecords();
    GetPriorRecords();
  }
}

// With no records this still returns buffer 0 as long as buffers exist; use StateBuffer where an
// empty dataset must give nullptr.
TRecordBuffer TDataSet::ActiveBuffer() const {
  if (FBuffers.empty()) return nullptr;
  return FBuffers[static_cast<std::size_t>(FActiveRecord)];
}

// Picks the buffer that field access works on in the current state. In dsCalcFields that is the
// calc buffer, which GetCalcFields points at the record being calculated.
TRecordBuffer TDataSet::StateBuffer() const {
  switch (State()) {
    case dsBrowse:
      return IsEmpty() ? nullptr : ActiveBuffer();
    case dsEdit:
    case dsInsert:
      return ActiveBuffer();
    case dsCalcFields:
      return CalcBuffer();
    case dsFilter:
      return FilterBuffer();
    default:
      return nullptr;
  }
}

// Empties the ring without freeing memory; FBOF and FEOF both true is how an empty dataset reads.
// With no records the next read does not reposition the cursor, so callers place it themselves
// afterwards.
void TDataSet::ClearBuffers() {
  FRecordCount = 0;
  FActiveRecord = 0;
  FCurrentRecord = -1;
  FBOF = true;
  FEOF = true;
}

// Starts a ring of one record. The caller must already have put that record into buffer 0 and left
// the cursor on it.
void TDataSet::ActivateBuffers() {
  FRecordCount = 1;
  FActiveRecord = 0;
  FCurrentRecord = 0;
  FBOF = false;
  FEOF = false;
}

// Moves buffer `from` to index `to`, shifting the ones between.
void TDataSet::MoveBuffer(std::int32_t from, std::int32_t to) {
  // Only pointers move and no index is adjusted; that is up to the caller. Moving 0 to 3 turns A B
  // C D into B C D A, and moving 3 to 0 turns it into D A B C.
  if (from == to) return;
  TRecordBuffer b = FBuffers[static_cast<std::size_t>(from)];
  if (from < to) {
    std::move(FBuffers.begin() + from + 1, FBuffers.begin() + to + 1, FBuffers.begin() + from);
  } else {
    std::move_backward(FBuffers.begin() + to, FBuffers.begin() + from, FBuffers.begin() + from + 1);
  }
  FBuffers[static_cast<std::size_t>(to)] = b;
}

// Puts the underlying cursor on the record held in buffer `index`, going by its bookmark flag.
// FCurrentRecord remembers where the cursor stands so that repeated calls cost nothing; it is
// updated last, so an error leaves it as it was.
void TDataSet::SetCurrentRecord(std::int32_t index) {
  if (FCurrentRecord == index) return;
  TRecordBuffer buffer = FBuffers[static_cast<std::size_t>(index)];
  switch (GetBookmarkFlag(buffer)) {
    case bfCurrent:
    case bfInserted:
      InternalSetToRecord(buffer);
      break;
    case bfBOF:
      InternalFirst();
      break;
    case bfEOF:
      InternalLast();
      break;
  }
  FCurrentRecord = index;
}

void TDataSet::UpdateCursorPos() {
  if (FRecordCount > 0) SetCurrentRecord(FActiveRecord);
}

// Reads the record after the last one in the ring. FActiveRecord is left alone: while the ring
// grows it keeps naming the same record, but once the ring is full it names the following one,
// which Scroll relies on.
bool TDataSet::GetNextRecord() {
  TGetMode mode = gmNext;
  if (FRecordCount > 0) {
    SetCurrentRecord(FRecordCount - 1);
    if (FState == dsInsert && FCurrentRecord == FActiveRecord && GetBookmarkFlag(ActiveBuffer()) == bfCurrent)
      mode = gmCurrent;
  }
  const bool ok = GetRecord(FBuffers[static_cast<std::size_t>(FRecordCount)], mode, true) == grOK;
  if (ok) {
    if (FRecordCount == 0) {
      ActivateBuffers();
    } else if (FRecordCount < FBufferCount) {
      ++FRecordCount;
    } else {
      // The ring is full: the oldest buffer moves to the end and becomes the spare. With A B C and
      // D read into the spare, the order becomes B C D and A is reused next time.
      MoveBuffer(0, FRecordCount);
    }
    FCurrentRecord = FRecordCount - 1;
  } else {
    CursorPosChanged();
  }
  return ok;
}

bool TDataSet::GetPriorRecord() {
  if (FRecordCount > 0) SetCurrentRecord(0);
  const bool ok = GetRecord(FBuffers[static_cast<std::size_t>(FRecordCount)], gmPrior, true) == grOK;
  if (ok) {
    if (FRecordCount == 0) {
      ActivateBuffers();
    } else {
      // The new record goes to the front and the rest shift down by one. In a full ring the last
      // record thereby lands at index FRecordCount and becomes the spare.
      MoveBuffer(FRecordCount, 0);
      if (FRecordCount < FBufferCount) {
        ++FRecordCount;
        // The active record has moved down one place, so its index follows it.
        ++FActiveRecord;
      }
    }
    FCurrentRecord = 0;
  } else {
    CursorPosChanged();
  }
  return ok;
}

std::int32_t TDataSet::GetNextRecords() {
  std::int32_t n = 0;
  while (FRecordCount < FBufferCount && GetNextRecord()) ++n;
  return n;
}

std::int32_t TDataSet::GetPriorRecords() {
  std::int32_t n = 0;
  while (FRecordCount < FBufferCount && GetPriorRecord()) ++n;
  return n;
}

// Rebuilds the ring around the place where the cursor stands now. With rmExact the record there
// must exist or an error is raised; otherwise the next record or, failing that, the prior one
// takes its place, and if none can be read the dataset shows as empty.
void TDataSet::Resync(TResyncMode mode) {
  if ((mode & rmExact) != 0) {
    CursorPosChanged();
    if (GetRecord(FBuffers[static_cast<std::size_t>(FRecordCount)], gmCurrent, true) != grOK)
      DatabaseError(kRecordNotFound);
  } else if (GetRecord(FBuffers[static_cast<std::size_t>(FRecordCount)], gmCurrent, false) != grOK &&
             GetRecord(FBuffers[static_cast<std::size_t>(FRecordCount)], gmNext, false) != grOK &&
             GetRecord(FBuffers[static_cast<std::size_t>(FRecordCount)], gmPrior, false) != grOK) {
    ClearBuffers();
    NotifyLinks(deDataSetChange, nullptr);
    return;
  }
  // How many records to load above the current one, worked out before ActivateBuffers sets
  // FActiveRecord to 0. Centred in a ring of 5 that is 2; otherwise the record tries to keep its
  // old row.
  std::int32_t count = (mode & rmCenter) != 0 ? (FBufferCount - 1) / 2 : FActiveRecord;
  MoveBuffer(FRecordCount, 0);
  ActivateBuffers();
  while (count > 0 && GetPriorRecord()) --count;
  // Fills below first, then uses leftover room above. In a ring of 5 with the record wanted on row
  // 2 but last in the table, two priors are read, then none below, then two more above, so it ends
  // on row 4.
  GetNextRecords();
  GetPriorRecords();
  NotifyLinks(deDataSetChange, nullptr);
}

// ---- navigation ----

void TDataSet::DoBeforeScroll() {
  Fire(BeforeScroll, *this);
}

void TDataSet::DoAfterScroll() {
  Fire(AfterScroll, *this);
}

namespace {

// Runs a fill of the ring; whatever happens, the links hear of the change
// (and then the error, if any, goes on).
template <typename Fill, typename Done>
void fillAndNotify(Fill&& fill, Done&& done) {
  try {
    fill();
  } catch (...) {
    done();
    throw;
  }
  done();
}

}  // namespace

// InternalFirst leaves the cursor ahead of the first record, so the first gmNext read delivers it.
// FBOF is set in the closing step because loading a record clears it.
void TDataSet::First() {
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  fillAndNotify(
      [this] {
        InternalFirst();
        GetNextRecord();
        GetNextRecords();
      },
      [this] {
        FBOF = true;
        NotifyLinks(deDataSetChange, nullptr);
      });
  DoAfterScroll();
}

void TDataSet::Last() {
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  fillAndNotify(
      [this] {
        InternalLast();
        GetPriorRecord();
        // Each record added in front raises FActiveRecord, so the last record stays active, at the
        // bottom of the ring.
        GetPriorRecords();
      },
      [this] {
        FEOF = true;
        NotifyLinks(deDataSetChange, nullptr);
      });
  DoAfterScroll();
}

// Returns how many records were really moved, with the sign of the direction: MoveBy(5) with two
// records left gives 2 and sets FEOF. The scroll events fire even when the dataset already stands
// at that end.
std::int32_t TDataSet::MoveBy(std::int32_t distance) {
  CheckBrowseMode();
  std::int32_t result = 0;
  DoBeforeScroll();
  if ((distance > 0 && !FEOF) || (distance < 0 && !FBOF)) {
    FBOF = false;
    FEOF = false;
    std::int32_t scrolled = 0;
    fillAndNotify([&] { result = Scroll(distance, scrolled); },
                  [&] { NotifyLinks(deDataSetScroll, &scrolled); });
  }
  DoAfterScroll();
  return result;
}

// Moves the active record one step at a time, reading only when it would leave the ring.
// `scrolled` collects how far the buffers slid under their indexes, which links need to adjust
// their windows.
std::int32_t TDataSet::Scroll(std::int32_t distance, std::int32_t& scrolled) {
  std::int32_t result = 0;
  {
    while (distance > 0) {
      if (FActiveRecord < FRecordCount - 1) {
        ++FActiveRecord;
      } else {
        // Taken before the read, which may fill the ring. With room left, the new record is
        // appended and the active index steps onto it; in a full ring the index stays and the
        // buffers slide by one.
        const std::int32_t shift = FRecordCount < FBufferCount ? 0 : 1;
        if (GetNextRecord()) {
          scrolled -= shift;
          if (shift == 0) FActiveRecord = FRecordCount - 1;
        } else {
          // FEOF becomes true only when a move past the last record is tried, not on reaching that
          // record.
          FEOF = true;
          break;
        }
      }
      --distance;
      ++result;
    }
    while (distance < 0) {
      if (FActiveRecord > 0) {
        --FActiveRecord;
      } else {
        const std::int32_t shift = FRecordCount < FBufferCount ? 0 : 1;
        if (GetPriorRecord()) {
          scrolled += shift;
          // If the ring had room, GetPriorRecord raised the index to stay on the old record;
          // setting it to 0 steps onto the new one.
          FActiveRecord = 0;
        } else {
          FBOF = true;
          break;
        }
      }
      ++distance;
      --result;
    }
  }
  return result;
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  Fire(BeforeRefresh, *this);
  UpdateCursorPos();
  InternalRefresh();
  Resync(0);
  Fire(AfterRefresh, *this);
}

// Concrete datasets override this; the base finds nothing. The first argument is true for
// FindFirst and FindLast, the second for the forward searches.
bool TDataSet::FindRecord(bool, bool) {
  return false;
}

bool TDataSet::FindFirst() {
  return FindRecord(true, true);
}
bool TDataSet::FindLast() {
  return FindRecord(true, false);
}
bool TDataSet::FindNext() {
  return FindRecord(false, true);
}
bool TDataSet::FindPrior() {
  return FindRecord(false, false);
}

// ---- bookmarks ----

TBookmark TDataSet::GetBookmark() {
  // An empty bookmark means there is no stored record to return to. Insert takes its anchor this
  // way, and GotoBookmark ignores an empty one.
  if (FState == dsInactive || FRecordCount == 0 || FBookmarkSize <= 0) return {};
  if (FState == dsInsert || GetBookmarkFlag(ActiveBuffer()) != bfCurrent) return {};
  TBookmark bookmark(static_cast<std::size_t>(FBookmarkSize));
  GetBookmarkData(ActiveBuffer(), bookmark.data());
  return bookmark;
}

void TDataSet::GotoBookmark(const TBookmark& bookmark) {
  if (bookmark.empty()) return;
  CheckBrowseMode();
  DoBeforeScroll();
  InternalGotoBookmark(bookmark.data());
  // The bookmarked record itself is required: if it cannot be read, Resync raises an error instead
  // of settling on a neighbour.
  Resync(rmExact | rmCenter);
  DoAfterScroll();
}

bool TDataSet::BookmarkValid(const TBookmark&) {
  return false;
}

int TDataSet::CompareBookmarks(const TBookmark&, const TBookmark&) {
  return 0;
}

// ---- editing ----

void TDataSet::InitRecord(TRecordBuffer buffer) {
  InternalInitRecord(buffer);
  ClearCalcFields(buffer);
  SetBookmarkFlag(buffer, bfInserted);
}

void TDataSet::ClearCalcFields(TRecordBuffer) {}

void TDataSet::BeginInsertAppend() {
  CheckBrowseMode();
  if (!GetCanModify()) DatabaseError(kDataSetReadOnly);
  Fire(BeforeInsert, *this);
  DoBeforeScroll();
}

void TDataSet::EndInsertAppend() {
  SetState(dsInsert);
  try {
    DoOnNewRecord();
  } catch (...) {
    UpdateCursorPos();
    SetState(dsBrowse);
    Resync(0);
    throw;
  }
  // Values set by OnNewRecord do not count as a change, so CheckBrowseMode cancels a new record
  // that nobody has edited.
  FModified = false;
  NotifyLinks(deDataSetChange, nullptr);
  Fire(AfterInsert, *this);
  DoAfterScroll();
}

void TDataSet::DoOnNewRecord() {
  Fire(OnNewRecord, *this);
}

void TDataSet::Insert() {
  BeginInsertAppend();
  // Has to be taken first: once the spare is in the active place or the state is dsInsert, the
  // record the insertion stood at can no longer be bookmarked this way.
  const TBookmark anchor = GetBookmark();
  UpdateCursorPos();
  // The spare takes the active place and the records from there on shift down: A B C with B active
  // becomes A, new, B, C. In a full ring C falls out and its buffer is the next spare.
  MoveBuffer(FRecordCount, FActiveRecord);
  TRecordBuffer buffer = ActiveBuffer();
  InternalInsert();
  InitRecord(buffer);
  if (FRecordCount == 0) {
    SetBookmarkFlag(buffer, bfBOF);
  } else if (!anchor.empty()) {
    FInsertAnchor = anchor;
  }
  if (FRecordCount < FBufferCount) ++FRecordCount;
  EndInsertAppend();
}

void TDataSet::Append() {
  BeginInsertAppend();
  ClearBuffers();
  TRecordBuffer buffer = FBuffers[0];
  InternalInsert();
  InitRecord(buffer);
  // With this flag SetCurrentRecord goes to the end of the table, so the GetPriorRecords call
  // below loads the last records above the new one.
  SetBookmarkFlag(buffer, bfEOF);
  FRecordCount = 1;
  FBOF = false;
  GetPriorRecords();
  // Loading the records above has walked the cursor up the table, so it goes back to the end. No
  // anchor is kept for an append, which makes Cancel return to the last record.
  InternalLast();
  EndInsertAppend();
}

// On an empty dataset this starts an insert instead. An edit or insert already under way
// continues, and no events fire.
void TDataSet::Edit() {
  if (FState == dsEdit || FState == dsInsert) return;
  if (FRecordCount == 0) {
    Insert();
    return;
  }
  CheckBrowseMode();
  if (!GetCanModify()) DatabaseError(kDataSetReadOnly);
  Fire(BeforeEdit, *this);
  UpdateCursorPos();
  InternalEdit();
  GetCalcFields(ActiveBuffer());
  SetState(dsEdit);
  NotifyLinks(deRecordChange, nullptr);
  Fire(AfterEdit, *this);
}

void TDataSet::UpdateRecord() {
  if (FState != dsEdit && FState != dsInsert && FState != dsSetKey) DatabaseError(kNotEditing);
  NotifyLinks(deUpdateRecord, nullptr);
}

void TDataSet::Post() {
  if (FState == dsSetKey) {
    PostKeyBuffer(true);
    return;
  }
  UpdateRecord();
  // UpdateRecord runs link code, which may itself have ended the edit; then there is nothing left
  // to post.
  if (FState != dsEdit && FState != dsInsert) return;
  NotifyLinks(deCheckBrowseMode, nullptr);
  Fire(BeforePost, *this);
  // Required fields must have values.
  for (std::int32_t i = 0; i < FFields.Count(); ++i) {
    TField& field = FFields[i];
    // Auto-increment fields may be empty here. The check runs before InternalPost, so an error
    // leaves the dataset in its edit or insert state with the values kept.
    if (field.Required && field.FieldKind() == fkData && field.DataType() != engine::ftAutoInc &&
        field.IsNull())
      DatabaseError("Field '" + field.GetDisplayLabel() + "' must have a value");
  }
  UpdateCursorPos();
  InternalPost();
  FInsertAnchor.clear();
  SetState(dsBrowse);
  // The cursor may no longer find the posted record in the visible set; mode 0 then shows a
  // neighbour instead of raising an error.
  Resync(0);
  Fire(AfterPost, *this);
}

void TDataSet::Cancel() {
  if (FState == dsSetKey) {
    PostKeyBuffer(false);
    return;
  }
  if (FState != dsEdit && FState != dsInsert) return;
  NotifyLinks(deCheckBrowseMode, nullptr);
  Fire(BeforeCancel, *this);
  const bool wasInsert = FState == dsInsert;
  // Copied because the member is cleared before the cursor goes back.
  const TBookmark anchor = FInsertAnchor;
  if (!wasInsert) UpdateCursorPos();
  InternalCancel();
  FInsertAnchor.clear();
  SetState(dsBrowse);
  if (wasInsert) {
    // The inserted buffer goes; the cursor returns to the record the
    // insertion stood at (after an append: the last one).
    ClearBuffers();
    if (!anchor.empty()) {
      InternalGotoBookmark(anchor.data());
    } else {
      InternalLast();
    }
  }
  // Reads the record again, which replaces the edited buffer contents with the stored ones.
  Resync(0);
  Fire(AfterCancel, *this);
}

// During an insert there is no stored record yet, so deleting means cancelling. In dsEdit the
// record is deleted and its pending changes go with it.
void TDataSet::Delete() {
  CheckActive();
  if (FState == dsInsert || FState == dsSetKey) {
    Cancel();
    return;
  }
  if (FRecordCount == 0) DatabaseError(kDataSetEmpty);
  if (!GetCanModify()) DatabaseError(kDataSetReadOnly);
  NotifyLinks(deCheckBrowseMode, nullptr);
  Fire(BeforeDelete, *this);
  DoBeforeScroll();
  UpdateCursorPos();
  InternalDelete();
  SetState(dsBrowse);
  Resync(0);
  Fire(AfterDelete, *this);
  DoAfterScroll();
}

// ---- fields ----

void TDataSet::InitCalcFields() {
  // Lays the calculated fields out one after another, each taking its data size plus one byte.
  // Data sizes of 4 and 8 give offsets 0 and 5 and a total of 14.
  FCalcFieldsSize = 0;
  for (std::int32_t i = 0; i < FFields.Count(); ++i) {
    TField& field = FFields[i];
    if (!field.Calculated()) continue;
    field.FOffset = FCalcFieldsSize;
    FCalcFieldsSize += 1 + field.DataSize();
  }
}

void TDataSet::GetCalcFields(TRecordBuffer buffer) {
  if (FCalcFieldsSize <= 0 || !OnCalcFields) return;
  const TDataSetState previous = SetTempState(dsCalcFields);
  TRecordBuffer saved = FCalcBuffer;
  // A guard object, so that the state and calc buffer come back even when the OnCalcFields handler
  // raises an error.
  struct Restore {
    TDataSet& ds;
    TDataSetState state;
    TRecordBuffer buffer;
    ~Restore() {
      ds.FCalcBuffer = buffer;
      ds.RestoreState(state);
    }
  } restore{*this, previous, saved};
  // In dsCalcFields StateBuffer returns the calc buffer, so for the length of the handler field
  // access works on the record passed in.
  FCalcBuffer = buffer;
  OnCalcFields(*this);
}

void TDataSet::UpdateCalcFields() {
  if (FState != dsSetKey && AutoCalcFields && FCalcFieldsSize > 0 && ActiveBuffer() != nullptr) {
    ClearCalcFields(ActiveBuffer());
    GetCalcFields(ActiveBuffer());
  }
}

// Appends one field per definition, in definition order; a definition for which CreateField
// returns nothing is skipped.
void TDataSet::CreateFields() {
  for (const TFieldDef& def : FFieldDefs.Items()) {
    std::unique_ptr<TField> field = CreateField(def.DataType, def.Name, def.Size);
    if (!field) continue;
    field->Required = def.Required;
    field->FDataSet = this;
    FFields.items_.push_back(std::move(field));
  }
}

void TDataSet::DestroyDefaultFields() {
  if (FDefaultFields) {
    FFields.items_.clear();
    FDefaultFields = false;
  }
}

// Ties each field to its definition by name, or unties the data fields. FFieldNo 0 means not
// bound, which calculated fields always are. A mismatch raises an error and leaves the fields
// before it already bound.
void TDataSet::BindFields(bool binding) {
  for (std::int32_t i = 0; i < FFields.Count(); ++i) {
    TField& field = FFields[i];
    if (!binding) {
      if (field.FieldKind() == fkData) field.FFieldNo = 0;
      continue;
    }
    if (field.Calculated()) {
      field.FFieldNo = 0;
      continue;
    }
    const TFieldDef* def = FFieldDefs.Find(field.FieldName());
    if (def == nullptr) DatabaseError("Field '" + field.FieldName() + "' not found");
    // Auto-increment and integer fields may stand in for each other; every other type must match
    // exactly.
    const bool sameType = def->DataType == field.DataType() ||
                          (def->DataType == engine::ftAutoInc && field.DataType() == engine::ftInteger) ||
                          (def->DataType == engine::ftInteger && field.DataType() == engine::ftAutoInc);
    if (!sameType) {
      DatabaseError("Type mismatch for field '" + field.FieldName() + "', expecting: " +
                    FieldTypeName(field.DataType()) + " actual: " + FieldTypeName(def->DataType));
    }
    const bool sized = def->DataType == engine::ftString || def->DataType == engine::ftWideString ||
                       def->DataType == engine::ftBytes;
    // The size has to match exactly too: a string field of 30 on a definition of 20 is refused.
    if (sized && def->Size != field.Size()) {
      DatabaseError("Size mismatch for field '" + field.FieldName() + "', expecting: " +
                    std::to_string(field.Size()) + " actual: " + std::to_string(def->Size));
    }
    field.FFieldNo = def->FieldNo;
  }
}

TVariant TDataSet::FieldValues(const std::string& fieldNames) {
  // One name gives the plain value; several give an array of values in the order of the names.
  const std::vector<std::string> names = engine::GetStringParams(fieldNames);
  if (names.size() == 1) return FieldByName(names[0]).AsVariant();
  std::vector<TVariant> values;
  for (const std::string& name : names) values.push_back(FieldByName(name).AsVariant());
  return TVariant::Array(std::move(values));
}

std::unique_ptr<engine::TaaBlobStream> TDataSet::CreateBlobStream(const TField& field,
                                                                  engine::TBlobStreamMode) {
  DatabaseError("Field '" + field.FieldName() + "' is not a BLOB field of this dataset");
}

void TDataSet::CloseBlob(const TField&) {}

void TDataSet::DataConvert(const TField& field, const void* source, void* dest, bool) {
  // Copies DataSize bytes unchanged, so both blocks must be at least that long and must not
  // overlap.
  std::memcpy(dest, source, static_cast<std::size_t>(field.DataSize()));
}

bool TDataSet::Locate(const std::string&, const TVariant&, TLocateOptions) {
  return false;
}

TVariant TDataSet::Lookup(const std::string&, const TVariant&, const std::string&) {
  return TVariant::Null();
}

void TDataSet::InternalHandleException() {}

// ---- notifications ----

void TDataSet::DataEvent(TDataEvent event, const void* info) {
  if (event == deFieldChange) {
    auto* field = const_cast<TField*>(static_cast<const TField*>(info));
    // Calculated fields are left out: their values are derived, so setting one neither marks the
    // record as modified nor starts another recalculation.
    if (field != nullptr && (field->FieldKind() == fkData || field->FieldKind() == fkInternalCalc)) {
      FModified = true;
      // Done before OnChange and the links are called, so that both see calculated values that fit
      // the new field value.
      UpdateCalcFields();
    }
    if (field != nullptr && field->OnChange) field->OnChange(*field);
  }
  NotifyLinks(event, info);
}

void TDataSet::NotifyLinks(TDataEvent event, const void* info) {
  if (FDisableCount > 0) {
    // While disabled only state changes get through (the links must know
    // when the dataset closes); everything else becomes one change later.
    if (event != deUpdateState) {
      FEnableEvent = true;
      return;
    }
  }
  // Walks a copy, because a handler may attach or detach sources and so change the list.
  for (TDataSource* source : std::vector<TDataSource*>(FDataSources)) source->DataEvent(event, info);
}

void TDataSet::DisableControls() {
  ++FDisableCount;
}

void TDataSet::EnableControls() {
  // Calls nest: after two DisableControls only the second EnableControls lets events through
  // again. An extra call is ignored, and a dataset closed in the meantime gets no catch-up event.
  if (FDisableCount == 0) return;
  if (--FDisableCount == 0 && FEnableEvent) {
    FEnableEvent = false;
    if (Active()) NotifyLinks(deDataSetChange, nullptr);
  }
}

void TDataSet::AddDataSource(TDataSource* source) {
  FDataSources.push_back(source);
  // The links of the new source may need a larger window than the ring has so far.
  UpdateBufferCount();
}

void TDataSet::RemoveDataSource(TDataSource* source) {
  std::erase(FDataSources, source);
  UpdateBufferCount();
}

// ---- TDataSource ----

TDataSource::~TDataSource() {
  // Walks a copy, since SetDataSource removes each link from FDataLinks as it goes.
  for (TDataLink* link : std::vector<TDataLink*>(FDataLinks)) link->SetDataSource(nullptr);
  SetDataSet(nullptr);
}

void TDataSource::SetDataSet(TDataSet* dataSet) {
  if (dataSet == FDataSet) return;
  if (FDataSet != nullptr) FDataSet->RemoveDataSource(this);
  FDataSet = dataSet;
  if (FDataSet != nullptr) FDataSet->AddDataSource(this);
  DataEvent(deUpdateState, nullptr);
}

void TDataSource::SetEnabled(bool value) {
  FEnabled = value;
  DataEvent(deUpdateState, nullptr);
}

TDataSetState TDataSource::State() const {
  // A disabled source reports dsInactive, so its links behave as if the dataset were closed.
  return FEnabled && FDataSet != nullptr ? FDataSet->State() : dsInactive;
}

void TDataSource::Edit() {
  if (State() == dsBrowse && FDataSet->CanModify()) FDataSet->Edit();
}

void TDataSource::DataEvent(TDataEvent event, const void* info) {
  if (event == deUpdateState) {
    const TDataSetState state = State();
    // FState holds the state last passed on, so links and OnStateChange hear of a state only when
    // it differs from that.
    if (state != FState) {
      FState = state;
      NotifyLinks(deUpdateState, nullptr);
      if (OnStateChange) OnStateChange(*this);
    }
    return;
  }
  if (!FEnabled || FState == dsInactive) return;
  NotifyLinks(event, info);
  if (event == deFieldChange && OnDataChange) {
    OnDataChange(*this, const_cast<TField*>(static_cast<const TField*>(info)));
  } else if ((event == deRecordChange || event == deDataSetChange || event == deDataSetScroll ||
              event == deLayoutChange) &&
             OnDataChange) {
    // A null field tells the handler that the record as a whole, or the set, may have changed.
    OnDataChange(*this,
                 event == deRecordChange ? const_cast<TField*>(static_cast<const TField*>(info)) : nullptr);
  } else if (event == deUpdateRecord && OnUpdateData) {
    OnUpdateData(*this);
  }
}

void TDataSource::NotifyLinks(TDataEvent event, const void* info) {
  for (TDataLink* link : std::vector<TDataLink*>(FDataLinks)) link->DataEvent(event, info);
}

// ---- TDataLink ----

TDataLink::~TDataLink() {
  // A derived link has gone already: leave without notifying it.
  if (FDataSource != nullptr) {
    std::erase(FDataSource->FDataLinks, this);
    if (FDataSource->FDataSet != nullptr) FDataSource->FDataSet->UpdateBufferCount();
  }
}

void TDataLink::SetDataSource(TDataSource* source) {
  if (source == FDataSource) return;
  if (FDataSource != nullptr) {
    // The link leaves the list before the count is taken, so its window no longer holds the ring
    // at a larger size.
    std::erase(FDataSource->FDataLinks, this);
    if (FDataSource->FDataSet != nullptr) FDataSource->FDataSet->UpdateBufferCount();
  }
  FDataSource = source;
  if (FDataSource != nullptr) {
    FDataSource->FDataLinks.push_back(this);
    // The ring grows before UpdateState works out this link's window and calls ActiveChanged.
    if (FDataSource->FDataSet != nullptr) FDataSource->FDataSet->UpdateBufferCount();
  }
  UpdateState();
}

void TDataLink::SetBufferCount(std::int32_t value) {
  if (value < 1) value = 1;
  if (value == FBufferCount) return;
  FBufferCount = value;
  if (TDataSet* ds = DataSet()) ds->UpdateBufferCount();
  if (FActive) UpdateRange();
}

std::int32_t TDataLink::ActiveRecord() const {
  const TDataSet* ds = DataSet();
  if (ds == nullptr || !FActive) return 0;
  // Turns the ring index into a row of this link's window: ring index 6 with FFirstRecord 4 is row
  // 2.
  return ds->FActiveRecord - FFirstRecord;
}

std::int32_t TDataLink::RecordCount() const {
  const TDataSet* ds = DataSet();
  if (ds == nullptr || !FActive) return 0;
  return std::min(FBufferCount, ds->FRecordCount - FFirstRecord);
}

bool TDataLink::Edit() {
  if (!ReadOnly && FDataSource != nullptr) FDataSource->Edit();
  // FEditing is set by the state event that the dataset sends on entering edit mode, so a refused
  // edit returns false.
  return FEditing;
}

void TDataLink::UpdateRecord() {
  // While UpdateData writes to the fields, the field changes it causes are not sent back to this
  // link as RecordChanged. The guard clears the flag even on an error.
  FUpdating = true;
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{FUpdating};
  UpdateData();
}

void TDataLink::UpdateState() {
  const bool active = FDataSource != nullptr && FDataSource->State() != dsInactive;
  if (active != FActive) {
    FActive = active;
    FFirstRecord = 0;
    // The window is set before ActiveChanged, so that an override can already use ActiveRecord and
    // RecordCount.
    if (active) UpdateRange();
    ActiveChanged();
  }
  const TDataSetState state = FDataSource != nullptr ? FDataSource->State() : dsInactive;
  const bool editing = (state == dsEdit || state == dsInsert) && !ReadOnly;
  if (editing != FEditing) {
    FEditing = editing;
    EditingChanged();
  }
}

void TDataLink::UpdateRange() {
  const TDataSet* ds = DataSet();
  if (ds == nullptr) return;
  // Keep the dataset's active record inside this link's window.
  if (ds->FActiveRecord < FFirstRecord) FFirstRecord = ds->FActiveRecord;
  // Slides the window just far enough for the active record to be its last row: 4 rows from 0 with
  // record 6 active start at 3.
  if (ds->FActiveRecord > FFirstRecord + FBufferCount - 1)
    FFirstRecord = ds->FActiveRecord - FBufferCount + 1;
  // Pulls the window up rather than leave empty rows below: with 5 records and 4 rows it starts at
  // 1 at the latest.
  const std::int32_t maxFirst = std::max(0, ds->FRecordCount - FBufferCount);
  if (FFirstRecord > maxFirst && maxFirst <= ds->FActiveRecord) FFirstRecord = maxFirst;
  if (FFirstRecord < 0) FFirstRecord = 0;
}

void TDataLink::DataEvent(TDataEvent event, const void* info) {
  if (event == deUpdateState) {
    UpdateState();
    return;
  }
  if (!FActive) return;
  switch (event) {
    case deFieldChange:
    case deRecordChange:
      if (!FUpdating) RecordChanged(const_cast<TField*>(static_cast<const TField*>(info)));
      break;
    case deDataSetChange:
    case deDataSetScroll:
    case deLayoutChange: {
      const std::int32_t before = FFirstRecord;
      std::int32_t distance = 0;
      if (event == deDataSetScroll && info != nullptr) {
        // Follows the records as they slide in the ring. In a ring of 10 with a window of 4
        // starting at 6, a slide of -1 gives 5; UpdateRange then returns it to 6 so that active
        // record 9 stays visible.
        FFirstRecord += *static_cast<const std::int32_t*>(info);
      }
      UpdateRange();
      distance = FFirstRecord - before;
      if (event == deDataSetChange) DataSetChanged();
      if (event == deDataSetScroll) DataSetScrolled(distance);
      if (event == deLayoutChange) LayoutChanged();
      break;
    }
    case deUpdateRecord:
      UpdateRecord();
      break;
    case deCheckBrowseMode:
      CheckBrowseMode();
      break;
    case deFocusControl:
      FocusControl(const_cast<TField*>(static_cast<const TField*>(info)));
      break;
    default:
      break;
  }
}

}  // namespace bidlark::dataset::framework

// TDareDataset: the choice of the active index, index definitions, the
// visible-records list, key buffers, key searches and ranges.

#include <algorithm>
#include <cstring>
#include <tuple>

#include "codec/Exception.h"
#include "dataset/DareDataset.h"
#include "engine/DataManager.h"
#include "engine/collation/Collation.h"
#include "engine/index/IndexBounds.h"
#include "engine/index/IndexNames.h"
#include "engine/support/LittleEndian.h"

namespace bidlark::dataset {

using namespace framework;
namespace le = engine::le;

namespace {

// The names A and B give "A;B"; an empty vector gives an empty string.
std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += (i == 0 ? "" : ";") + names[i];
  return out;
}

// Letter-case-insensitive equality under the locale (index names chosen by
// IndexName against the active index's name).
bool sameTextLocale(const std::string& a, const std::string& b) {
  const engine::TaaCollation& c = engine::Collation();
  return c.AnsiLowerCase(a) == c.AnsiLowerCase(b);
}

}  // namespace

// ---- choosing the index ----

void TDareDataset::SetIndexName(const std::string& value) {
  FIndexNameValue = value;
  // An index is chosen either by name or by fields, so setting one clears the other. On a closed
  // table the choice is only kept, and ApplyIndexChoiceAtOpen resolves it later.
  FIndexFieldNamesValue.clear();
  if (!FTableOpened) return;
  // The natural order in between is not shown when an index follows: the
  // list is built once, for the index chosen (the same list and current
  // record as building it twice).
  CloseIndex(value.empty() || IndexDefs().IndexOf(value) < 0);
  // Raises for an unknown name. CloseIndex has then already rebuilt the list for index 0, so the
  // list and FIndexNo still agree after the exception.
  if (!value.empty()) OpenIndex(value, -1);
}

void TDareDataset::SetIndexFieldNames(const std::string& value) {
  FIndexFieldNamesValue = value;
  FIndexNameValue.clear();
  if (!FTableOpened) return;
  const std::vector<std::string> names = engine::GetStringParams(value);
  std::int32_t match = -1;
  // Takes the first index whose leading fields are the names asked for, in the same order: "A;B"
  // accepts an index on A;B;C but not one on B;A or on A alone. Without the test for empty names
  // the first index would match, as there would be nothing to compare.
  for (std::int32_t i = 0; i < IndexDefs().Count() && match < 0 && !names.empty(); ++i) {
    const std::vector<std::string> fields = engine::GetStringParams(IndexDefs()[i].Fields);
    if (fields.size() < names.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < names.size() && same; ++k) same = engine::SameTextAscii(fields[k], names[k]);
    if (same) match = i;
  }
  CloseIndex(match < 0);
  if (match >= 0) {
    // The name is ignored when a number is given. The position in IndexDefs() serves as the
    // engine's index number because CreateIndexDefinitions adds one definition for each header, in
    // header order.
    OpenIndex("", match);
    return;
  }
  FIndexFieldNamesValue.clear();
}

// Only settles FIndexNo and the two stored texts; no list is built here. The name is tried before
// the fields, and the fields must match the whole Fields text, letter case aside, so a leading
// part is not enough. A choice that matches nothing is cleared and index 0 stays active.
void TDareDataset::ApplyIndexChoiceAtOpen() {
  FIndexNo = 0;
  FRangeActive = false;
  if (!FIndexNameValue.empty() && IndexDefs().IndexOf(FIndexNameValue) >= 0) {
    const std::string name = FIndexNameValue;
    FIndexNameValue = name;
    FIndexFieldNamesValue.clear();
    FIndexNo = FDataManager->InternalGetIndexNo(name);
    return;
  }
  if (!FIndexFieldNamesValue.empty()) {
    for (std::int32_t i = 0; i < IndexDefs().Count(); ++i) {
      if (engine::SameTextAscii(IndexDefs()[i].Fields, FIndexFieldNamesValue)) {
        FIndexNameValue.clear();
        FIndexNo = i;
        return;
      }
    }
  }
  FIndexNameValue.clear();
  FIndexFieldNamesValue.clear();
}

void TDareDataset::OpenIndex(const std::string& name, std::int32_t number) {
  if (!FTableOpened || FDataManager == nullptr)
    throw Exception("Error in TDareDataSet.OpenIndex - table is not opened.");
  if (FDataManager->GetIndexCount() < 1)
    throw Exception("Error in TDareDataSet.OpenIndex - empty index header list.");
  std::int32_t found = -1;
  // A number of -1 asks for a search by name; another value is taken as the index number itself
  // and must lie from 0 to the count less one.
  if (number == -1) {
    const std::string key = name.substr(0, std::min<std::size_t>(name.size(), 255));
    for (std::int32_t i = 0; i < FDataManager->GetIndexCount(); ++i) {
      if (engine::SameTextAscii(FDataManager->GetIndex(i).Name, key)) {
        found = i;
        break;
      }
    }
    if (found < 0) throw Exception("Error in TDareDataSet.OpenIndex - index \"" + name + "\" not found!");
  } else {
    if (number < 0 || number >= FDataManager->GetIndexCount()) {
      throw Exception("Error in TDareDataSet.OpenIndex - index number \"" + std::to_string(number) +
                      "\" not found!");
    }
    found = number;
  }
  // The position is brought up to date while the list still belongs to the old index, so that
  // CreateVisibleRecordsList can find the same record again in the new order.
  if (Active()) UpdateCursorPos();
  FIndexNo = found;
  CheckMasterRange();
  CreateVisibleRecordsList();
  RereadAndRefresh();
}

void TDareDataset::CloseIndex() {
  CloseIndex(true);
}

// Goes back to index 0 and drops the range, whose keys were laid out for the index being left.
// With rebuild false the list still shows the old order while FIndexNo is already 0, so the caller
// has to follow with OpenIndex before the list is used.
void TDareDataset::CloseIndex(bool rebuild) {
  if (Active()) {
    CheckBrowseMode();
    UpdateCursorPos();
  }
  FIndexNo = 0;
  FRangeActive = false;
  if (!FTableOpened || !rebuild) return;
  CreateVisibleRecordsList();
  RereadAndRefresh();
}

// ---- definitions ----

void TDareDataset::CreateIndexDefinitions() {
  if (!FTableOpened) {
    // The callback runs this method again and counts on FTableOpened being set by then; otherwise
    // it would come back to this branch.
    WithTableOpened([this] { CreateIndexDefinitions(); });
    return;
  }
  IndexDefs().Clear();
  FUserIndexDefs.Clear();
  const engine::TDareDataManager& dm = *FDataManager;
  for (const engine::IndexHeaderType& header : dm.GetIndexList()) {
    std::vector<std::string> fields, desc, caseIns;
    for (std::int32_t k = 0;
         k < header.FieldCount && k < static_cast<std::int32_t>(header.FieldNumbers.size()); ++k) {
      const std::int32_t f = header.FieldNumbers[static_cast<std::size_t>(k)];
      // A number outside the stored fields, such as -1, stands for the record ID. It is listed
      // under the ID field's name and skips the two bit tests below, so it never appears among the
      // descending or case-insensitive names.
      if (f < 0 || f >= dm.GetFieldCount()) {
        fields.push_back(dm.GetTableHeader().IDFieldName);
        continue;
      }
      const std::string& name = dm.GetFields()[static_cast<std::size_t>(f)].Name;
      fields.push_back(name);
      // The two bit sets read in opposite senses: a clear ascending bit makes a field descending,
      // while a set bit makes it case-insensitive. An empty bit set adds no name.
      if (!header.AscendingBits.empty() && !engine::GetBit(header.AscendingBits.data(), k))
        desc.push_back(name);
      if (!header.CaseInsensitiveBits.empty() && engine::GetBit(header.CaseInsensitiveBits.data(), k))
        caseIns.push_back(name);
    }
    TIndexDef def;
    def.Name = header.Name;
    def.Fields = joinNames(fields);
    if (!header.FieldNumbers.empty() && header.FieldNumbers[0] == -1) def.Options |= engine::ixPrimary;
    if ((header.IndexOptions & engine::ixUnique) != 0) def.Options |= engine::ixUnique;
    if (header.Descending != 0) def.Options |= engine::ixDescending;
    if (header.CaseInsensitive != 0) def.Options |= engine::ixCaseInsensitive;
    IndexDefs().Add(def);
    // Automatic indexes are listed in IndexDefs() but kept out of FUserIndexDefs. The per-field
    // lists are filled in only for the definitions that go to the user's list.
    if (!engine::IsAutoIndexName(header.Name)) {
      def.DescFields = joinNames(desc);
      def.CaseInsFields = joinNames(caseIns);
      FUserIndexDefs.Add(def);
    }
  }
}

void TDareDataset::UpdateIndexDefs() {
  FCreateIndexDefs = true;
  CreateIndexDefinitions();
}

void TDareDataset::GetIndexNames(std::vector<std::string>& list) {
  // Rebuilding the definitions first makes the names follow the current index headers, and lets
  // the call work on a closed table as well.
  UpdateIndexDefs();
  list.clear();
  for (const TIndexDef& def : IndexDefs().Items()) list.push_back(def.Name);
}

std::int32_t TDareDataset::GetIndexFieldCount() const {
  // Answering 0 instead of raising makes GetIndexField refuse every position, and BuildMasterKey
  // return 0, when there is no index to read.
  if (!FTableOpened || FDataManager == nullptr || FDataManager->GetIndexCount() == 0) return 0;
  return FDataManager->GetIndex(FIndexNo).FieldCount;
}

TField& TDareDataset::GetIndexField(std::int32_t i) {
  if (i < 0 || i >= GetIndexFieldCount())
    throw Exception("Error in TDareDataSet.GetIndexField - invalid index, index = " + std::to_string(i) +
                    ".");
  const std::int32_t f = FDataManager->GetIndex(FIndexNo).FieldNumbers[static_cast<std::size_t>(i)];
  // The record ID has no stored field. Its field object, if there is one, is numbered just after
  // the stored ones: with 5 stored fields it is number 6. Otherwise it is looked up by name.
  if (f < 0) {
    if (TField* id = Fields().FieldByNumber(StoredFieldCount() + 1)) return *id;
    return FieldByName(FDataManager->GetTableHeader().IDFieldName);
  }
  // Index headers count fields from 0 and field objects from 1, so header number 0 is field 1.
  TField* field = Fields().FieldByNumber(f + 1);
  if (field == nullptr)
    throw Exception(
        "Error in TDareDataSet.GetIndexField - no such field, FieldNo = " + std::to_string(f + 1) + ".");
  return *field;
}

void TDareDataset::SetIndexField(std::int32_t i, TField& field) {
  GetIndexField(i).SetAsVariant(field.AsVariant());
}

// ---- the visible list ----

void TDareDataset::CreateVisibleRecordsList() {
  // Notes the current record, empties the count, then takes the cheapest way that fits: the empty
  // index, the index itself, a layout by record ID, or a copy of index entries cut to the range
  // and thinned by the selection. Each way that fills the list ends in finish, which looks the
  // noted record up again.
  if (!FTableOpened || FDataManager == nullptr) return;
  engine::TDareDataManager& dm = *FDataManager;
  // The record to keep current. The entries of an index the list stands
  // for are no longer those it showed when another dataset changed the
  // table or the index list changed: the record fetched last is then known
  // by its ID.
  std::int32_t remembered = -1;
  bool rememberedByID = false;
  if (FTablePosition >= 0 && FTablePosition < FVisibleCount) {
    // A list with its own storage keeps the numbers it was given. One that shows an index reads
    // the entries as they are now, so the entry at FTablePosition is trusted only if the change
    // count and the index are still those the list was built for.
    const bool entriesKept = !FVisibleRecords.ShowsIndex() ||
                             (dm.GetChangeCount() == FKnownChangeCount &&
                              FVisibleRecords.InStepWith(FVisibleRecords.IndexNo(), FVisibleCount));
    if (entriesKept) {
      remembered = FVisibleRecords.At(FTablePosition);
    } else {
      rememberedByID = FTablePosition == FFetchedPosition;
    }
  }
  const std::int32_t rememberedID = FFetchedID;
  auto finish = [&] {
    // The count is taken from the new list before the old record is searched in it. If the record
    // is no longer listed, the position stays negative and the fetched position stays -1.
    FVisibleCount = FVisibleRecords.Count();
    FKnownChangeCount = dm.GetChangeCount();
    FTablePosition = -1;
    FFetchedPosition = -1;
    if (rememberedByID) {
      FTablePosition = GetTablePositionByID(rememberedID);
    } else if (remembered >= 0) {
      FTablePosition = GetTablePositionByPhysRecNo(remembered);
    }
    if (FTablePosition >= 0) {
      FFetchedPosition = FTablePosition;
      FFetchedID = RecordIDOf(PhysicalRecord(FVisibleRecords.At(FTablePosition)));
    }
  };
  // The list keeps its storage while it is rebuilt: a list of the same
  // length is overwritten in place.
  FVisibleCount = 0;
  FVisibleListBuilt = true;
  FKnownChangeCount = dm.GetChangeCount();
  const std::int32_t n = dm.GetRecordCount();
  if (n == 0 && dm.GetIndexCount() > 0 && !SelectionInForce()) {
    // No records yet: the list is the (empty) index, which the records
    // added from now on enter.
    dm.BuildIndex(FIndexNo);
    FVisibleRecords.ShowIndex(dm, FIndexNo);
    finish();
    return;
  }
  // finish is not needed: FVisibleCount is already 0 and there is no record to find again.
  if (n == 0 || dm.GetIndexCount() == 0) {
    FVisibleRecords.Clear();
    FTablePosition = -1;
    FFetchedPosition = -1;
    return;
  }
  // The selection: one byte per physical record of the master condition,
  // of the filter, or their AND when both apply (none: every record).
  const std::uint8_t* bits = nullptr;
  std::vector<std::uint8_t> master;
  std::vector<std::uint8_t> combined;
  auto intersect = [&](const std::uint8_t* other) {
    if (bits == nullptr) {
      bits = other;
      return;
    }
    // The first mask is copied before the AND, so the bytes a parser handed out are not written
    // to. A selected record must be exactly 1 in that first mask, since 2 & 1 would drop it; the
    // later mask is brought to 0 or 1 on the way.
    if (combined.empty()) combined.assign(bits, bits + n);
    for (std::int32_t r = 0; r < n; ++r) combined[static_cast<std::size_t>(r)] &= other[r] != 0 ? 1 : 0;
    bits = combined.data();
  };
  if (MasterConditionApplies()) {
    ChangeMasterCondition();
    if (FMasterParser) {
      // A detail belongs to its master when its key equals the master's
      // value, not when it merely begins with it.
      if (FMasterParser->PreparedText() != FMasterCondition)
        FMasterParser->Prepare(*this, FMasterCondition, foNoPartialCompare);
      intersect(FMasterParser->Selection(*this));
    } else {
      // The condition is equality on the first key fields of the active
      // index: the run of equal keys.
      master.assign(static_cast<std::size_t>(n), 0);
      std::vector<std::uint8_t> key;
      const std::int32_t m = BuildMasterKey(key);
      if (m > 0) {
        dm.BuildIndex(FIndexNo);
        const std::int32_t first = FindInIndex(key.data(), FIndexNo, m, false, true);
        if (first >= 0) {
          const std::int32_t last = FindInIndex(key.data(), FIndexNo, m, true, true);
          const engine::TaaIndexArray& array = dm.GetIndexArray(FIndexNo);
          // The positions are in index order but the mask goes by physical record: a run at
          // positions 4 to 6 that holds the records 9, 2 and 5 sets the bytes 9, 2 and 5. When no
          // key is equal the mask stays zero and the detail is empty.
          for (std::int32_t p = first; p <= last; ++p) master[static_cast<std::size_t>(array[p])] = 1;
        }
      } else {
        // No key field could be set, so the master excludes nothing, just as IsRecordVisible skips
        // the comparison when m is 0.
        std::fill(master.begin(), master.end(), 1);
      }
      intersect(master.data());
    }
  }
  if (IsFiltered()) {
    if (!FFilterParser) RaiseFilterUnavailable();
    if (FFilterParser->PreparedText() != Filter()) FFilterParser->Prepare(*this, Filter(), FilterOptions());
    intersect(FFilterParser->Selection(*this));
  }
  const bool selecting = bits != nullptr;
  dm.BuildIndex(FIndexNo);
  // Both tests are needed: with Filtered() set and a blank filter text there is no mask, yet a
  // selection counts as in force. The index may stand in for the list only when it is valid and
  // has one entry for each record.
  if (!selecting && !SelectionInForce() && dm.GetIndexValid(FIndexNo) &&
      dm.GetIndexArray(FIndexNo).Count() == n) {
    // Every record, in index order: the index itself, nothing copied.
    FVisibleRecords.ShowIndex(dm, FIndexNo);
    finish();
    return;
  }
  engine::TaaIntArray& list = FVisibleRecords.ShowList();
  // A range is a stretch of index positions, which the layout by record ID knows nothing of, so an
  // active range goes through the index below.
  if (selecting && !FRangeActive && FillVisibleByRecordID(bits)) {
    finish();
    return;
  }
  // The bounds are half open: start is the first entry taken and end is one past the last. Without
  // a range they cover the whole index, and a start at or past the end gives an empty list.
  std::int32_t start = 0;
  std::int32_t end = n;
  if (FRangeActive) std::tie(start, end) = RangePositions();
  const engine::TaaIndexArray& array = dm.GetIndexArray(FIndexNo);
  end = std::min(end, array.Count());
  if (start < end) {
    const std::int32_t count = end - start;
    list.SetSize(count);
    array.CopyTo(list.data(), start, count);
    if (selecting) {
      // Keep the selected records, in index order.
      std::int32_t kept = 0;
      std::int32_t* items = list.data();
      for (std::int32_t i = 0; i < count; ++i) {
        // Packs the list in place. The entries 7, 3, 8 with 3 and 8 selected become 3, 8 and kept
        // ends at 2. The write position is never ahead of the read position, so no entry is lost
        // before it is tested.
        if (bits[static_cast<std::size_t>(items[i])] != 0) items[kept++] = items[i];
      }
      list.SetSize(kept);
    }
  } else {
    list.Clear();
  }
  finish();
}

std::pair<std::int32_t, std::int32_t> TDareDataset::RangePositions() {
  // Start: the first entry not before the start key (exclusive: the first
  // after it). End: one past the last entry not after the end key
  // (exclusive: the last before it).
  const TKeyBuffer& s = FKeyBuffers[kiRangeStart];
  const TKeyBuffer& e = FKeyBuffers[kiRangeEnd];
  // For the index keys 10, 20, 20, 30 a range from 20 to 20 gives start 1 and end 3, which are
  // both records of 20. With both ends exclusive it gives start 3 and end 1, which the caller
  // treats as empty.
  const std::int32_t start = s.Exclusive ? KeyBoundInIndex(s.Record.data(), FIndexNo, s.KeyFieldCount, true)
                                         : KeyBoundInIndex(s.Record.data(), FIndexNo, s.KeyFieldCount, false);
  const std::int32_t end = e.Exclusive ? KeyBoundInIndex(e.Record.data(), FIndexNo, e.KeyFieldCount, false)
                                       : KeyBoundInIndex(e.Record.data(), FIndexNo, e.KeyFieldCount, true);
  return {start, end};
}

bool TDareDataset::MasterConditionApplies() const {
  // The order of the tests matters: the index name may be read only after the table, the data
  // manager and the index count have been checked. SelectionInForce looks at the link alone, so it
  // can be true while this is false.
  return FTableOpened && FDataManager != nullptr && FDataManager->GetIndexCount() > 0 &&
         MasterLinkInForce() && sameTextLocale(FDataManager->GetIndex(FIndexNo).Name, FIndexNameValue);
}

// True means that the list is filled. False is returned before the list has been written to, and
// the caller then walks the index.
bool TDareDataset::FillVisibleByRecordID(const std::uint8_t* bits) {
  // In the natural order (the record ID index) a small selection is laid
  // out by sorting its record IDs instead of walking the whole index.
  engine::TDareDataManager& dm = *FDataManager;
  const engine::IndexHeaderType& active = dm.GetIndex(FIndexNo);
  if (FIndexNo != 0 || active.FieldNumbers.empty() || active.FieldNumbers[0] != -1) return false;
  const std::int32_t n = dm.GetRecordCount();
  if (NaturalOrderIsPhysical()) {
    // The selected records in physical order.
    std::vector<std::int32_t> selected;
    selected.reserve(static_cast<std::size_t>(n / 64 + 16));
    std::int32_t r = 0;
    for (; r + 8 <= n; r += 8) {
      std::uint64_t word = 0;
      // The copy into a word reads eight mask bytes at once without asking for an aligned address.
      // With 20 records the words cover 0 to 15 and the loop after this one takes 16 to 19.
      std::memcpy(&word, bits + r, sizeof word);
      if (word == 0) continue;
      for (std::int32_t k = r; k < r + 8; ++k) {
        if (bits[k] != 0) selected.push_back(k);
      }
    }
    for (; r < n; ++r) {
      if (bits[r] != 0) selected.push_back(r);
    }
    engine::TaaIntArray& list = FVisibleRecords.List();
    list.SetSize(static_cast<std::int32_t>(selected.size()));
    if (!selected.empty()) std::memcpy(list.data(), selected.data(), selected.size() * sizeof(std::int32_t));
    return true;
  }
  // Beyond one record in eight the method gives up: with 1000 records 125 may be selected, and the
  // 126th sends the caller to the index. Below 8 records the limit is 0, so a single selected
  // record is enough to give up.
  const std::size_t limit = static_cast<std::size_t>(n / 8);
  std::vector<std::pair<std::int32_t, std::int32_t>> byID;
  // Eight entries at a time: a sparse selection is mostly zero words.
  std::int32_t r = 0;
  for (; r + 8 <= n; r += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bits + r, sizeof word);
    if (word == 0) continue;
    for (std::int32_t k = r; k < r + 8; ++k) {
      if (bits[k] != 0) byID.emplace_back(RecordIDOf(PhysicalRecord(k)), k);
    }
    // Tested after each non-empty word, so that a large selection stops early instead of reading
    // the ID of every selected record.
    if (byID.size() > limit) return false;
  }
  for (; r < n; ++r) {
    if (bits[r] != 0) byID.emplace_back(RecordIDOf(PhysicalRecord(r)), r);
  }
  if (byID.size() > limit) return false;
  // The pairs hold the ID first, so they sort by ID, and only the record number beside it goes
  // into the list.
  const auto count = static_cast<std::int32_t>(byID.size());
  // Physical order is ID order until records are deleted.
  if (!std::is_sorted(byID.begin(), byID.end())) std::sort(byID.begin(), byID.end());
  engine::TaaIntArray& list = FVisibleRecords.List();
  list.SetSize(count);
  std::int32_t* items = list.data();
  for (std::int32_t i = 0; i < count; ++i) items[i] = byID[static_cast<std::size_t>(i)].second;
  return true;
}

bool TDareDataset::NaturalOrderIsPhysical() {
  engine::TDareDataManager& dm = *FDataManager;
  const std::int32_t n = dm.GetRecordCount();
  // The answer is kept until the table, its change count or its record count differs, so repeated
  // filtering of an unchanged table does not walk the index each time.
  if (FPhysicalOrderTable == &dm && FPhysicalOrderChangeCount == dm.GetChangeCount() &&
      FPhysicalOrderRecordCount == n)
    return FPhysicalOrder;
  dm.BuildIndex(0);
  bool identity = dm.GetIndexArray(0).Count() == n;
  std::int32_t p = 0;
  if (identity) {
    dm.GetIndexArray(0).ForEach([&](std::int32_t r) {
      // The order is physical when entry p holds record p throughout: 0, 1, 2 qualifies and 0, 2,
      // 1 does not. One mismatch settles it, since identity cannot become true again.
      identity = identity && r == p;
      ++p;
    });
  }
  FPhysicalOrderTable = &dm;
  FPhysicalOrderChangeCount = dm.GetChangeCount();
  FPhysicalOrderRecordCount = n;
  FPhysicalOrder = identity;
  return identity;
}

std::int32_t TDareDataset::BuildMasterKey(std::vector<std::uint8_t>& key) {
  key.assign(static_cast<std::size_t>(GetRecordSize()), 0);
  InternalInitRecord(key.data());
  const auto& fields = MasterLink().Fields();
  // Master fields are paired with index fields by position, and the shorter list decides: 3 linked
  // fields over a 2-field index set 2 key fields. The count returned is the number of fields the
  // comparison may use.
  const std::int32_t m = std::min(static_cast<std::int32_t>(fields.size()), GetIndexFieldCount());
  if (m <= 0) return 0;
  TKeyBuffer scratch;
  scratch.Record.swap(key);
  TKeyBuffer* saved = FKeyBuffer;
  // Field assignments in the dsSetKey state go to the buffer FKeyBuffer points at, so the master
  // values land in scratch and not in one of the user's key buffers.
  FKeyBuffer = &scratch;
  TRecordBuffer savedPeek = BeginPeek(nullptr);
  const TDataSetState previous = SetTempState(dsSetKey);
  // The destructor also runs when an assignment raises. Without it the dataset would stay in
  // dsSetKey with FKeyBuffer pointing at a local that no longer exists.
  struct Restore {
    TDareDataset& ds;
    TKeyBuffer* buffer;
    TRecordBuffer peek;
    TDataSetState state;
    ~Restore() {
      ds.RestoreState(state);
      ds.EndPeek(peek);
      ds.FKeyBuffer = buffer;
    }
  };
  {
    Restore restore{*this, saved, savedPeek, previous};
    for (std::int32_t k = 0; k < m; ++k) {
      const TVariant value = fields[static_cast<std::size_t>(k)]->AsVariant();
      TField& target = GetIndexField(k);
      // The record ID is not a stored field, so it is written through the data manager; an empty
      // master value becomes ID 0.
      if (target.FieldNo() == StoredFieldCount() + 1) {
        FDataManager->SetRecordID(scratch.Record.data(),
                                  value.IsNullOrEmpty() ? 0 : static_cast<std::int32_t>(value.AsInt64()));
      } else {
        target.SetAsVariant(value);
      }
    }
  }
  key.swap(scratch.Record);
  return m;
}

// ---- comparisons and key searches ----

int TDareDataset::CompareRecordBuffersWithIndex(const std::uint8_t* a, const std::uint8_t* b,
                                                std::int32_t indexNo, std::int32_t keyFieldCount) {
  return FDataManager->CompareRecordsWithIndex(a, b, indexNo, keyFieldCount);
}

int TDareDataset::CompareInIndex(const std::uint8_t* key, std::int32_t indexNo, std::int32_t position,
                                 std::int32_t keyFieldCount) {
  return FDataManager->CompareKeyWithIndexEntry(key, indexNo, position, keyFieldCount);
}

namespace {

// The key searches over n entries in key order, entry(x) giving the
// physical record at position x. Both compare the key with the records
// under the index's key over its first keyFieldCount fields, reading each
// record through the page cache just for its comparison.
template <typename Entry>
auto keyComparison(engine::TDareDataManager& dm, std::int32_t indexNo, const std::uint8_t* key,
                   std::int32_t keyFieldCount, Entry entry) {
  // The comparison returned keeps references to the index key and the records, so it must not
  // outlive the search or be used across a change of the index list.
  const engine::TaaIndexKey& indexKey = dm.GetIndexKey(indexNo);
  engine::TaaRecordsArray& records = dm.GetRecords();
  return [&indexKey, &records, key, keyFieldCount, entry](std::int32_t x) {
    return engine::CompareRecordKeys(indexKey, key, records.GetRecordDataPtr(entry(x)), keyFieldCount);
  };
}

// The first (toLast: the last) position whose key equals the key; when none
// does, -1 for exactOnly, else the first position whose key sorts after the
// key, or the last position when the key sorts after every entry. Two
// bound searches, whatever the length of the run of equal keys.
template <typename Compare>
std::int32_t findKeyPosition(std::int32_t n, Compare&& compareAt, bool toLast, bool exactOnly) {
  // With the keys 10, 20, 20, 30 the key 20 gives 1, or 2 with toLast; 25 gives 3, or -1 with
  // exactOnly; 40 gives 3, the last entry. With no entries n - 1 is -1, so an inexact search can
  // also answer that nothing was found.
  if (!toLast) {
    const std::int32_t first = engine::LowerBoundPosition(n, compareAt);
    if (first < n && compareAt(first) == 0) return first;
    if (exactOnly) return -1;
    return first < n ? first : n - 1;
  }
  const std::int32_t end = engine::UpperBoundPosition(n, compareAt);
  if (end > 0 && compareAt(end - 1) == 0) return end - 1;
  if (exactOnly) return -1;
  return end < n ? end : n - 1;
}

}  // namespace

namespace {

// search(n, compareAt) over index indexNo's entries, the index made valid
// first.
template <typename Search>
std::int32_t searchIndex(engine::TDareDataManager& dm, std::int32_t indexNo, const std::uint8_t* key,
                         std::int32_t keyFieldCount, Search&& search) {
  dm.BuildIndex(indexNo);
  const engine::TaaIndexArray& array = dm.GetIndexArray(indexNo);
  // The smaller of the two counts keeps the search within the entries the index really has.
  const std::int32_t n = std::min(dm.GetRecordCount(), array.Count());
  return search(
      n, keyComparison(dm, indexNo, key, keyFieldCount, [&array](std::int32_t x) { return array[x]; }));
}

}  // namespace

// Searches every record of the table, whatever the filter or range hides. InternalPost relies on
// this to find key violations among records that are not visible.
std::int32_t TDareDataset::FindInIndex(const std::uint8_t* key, std::int32_t indexNo,
                                       std::int32_t keyFieldCount, bool toLast, bool exactOnly) {
  return searchIndex(*FDataManager, indexNo, key, keyFieldCount, [&](std::int32_t n, auto compareAt) {
    return findKeyPosition(n, compareAt, toLast, exactOnly);
  });
}

std::int32_t TDareDataset::KeyBoundInIndex(const std::uint8_t* key, std::int32_t indexNo,
                                           std::int32_t keyFieldCount, bool after) {
  return searchIndex(*FDataManager, indexNo, key, keyFieldCount, [&](std::int32_t n, auto compareAt) {
    // For the keys 10, 20, 20, 30 and the key 20 this gives 1, or 3 with after set. The result
    // runs from 0 to n, so it can be one past the last entry.
    return after ? engine::UpperBoundPosition(n, compareAt) : engine::LowerBoundPosition(n, compareAt);
  });
}

std::int32_t TDareDataset::FindInVisibleRecords(const std::uint8_t* key, std::int32_t keyFieldCount,
                                                bool toLast, bool exactOnly) {
  // The binary search needs the list to be in the order of index FIndexNo, so the list must have
  // been rebuilt since the index was last changed.
  const TaaVisibleRecords& list = FVisibleRecords;
  auto compareAt =
      keyComparison(*FDataManager, FIndexNo, key, keyFieldCount, [&list](std::int32_t x) { return list[x]; });
  return findKeyPosition(FVisibleCount, compareAt, toLast, exactOnly);
}

// ---- key buffers ----

void TDareDataset::AllocKeyBuffers() {
  for (TKeyBuffer& buffer : FKeyBuffers) InitKeyBuffer(buffer);
  FKeyBuffersAllocated = true;
  // With no buffer chosen the key property methods raise until SetKeyBuffer or SetKeyFields picks
  // one.
  FKeyBuffer = nullptr;
}

void TDareDataset::FreeKeyBuffers() {
  for (TKeyBuffer& buffer : FKeyBuffers) {
    buffer.Record.clear();
    buffer.Record.shrink_to_fit();
  }
  FKeyBuffersAllocated = false;
  FKeyBuffer = nullptr;
}

void TDareDataset::InitKeyBuffer(TKeyBuffer& buffer) {
  buffer.Record.assign(static_cast<std::size_t>(GetRecordSize()), 0);
  InternalInitRecord(buffer.Record.data());
  // All fields of the active index count at first; SetKeyFields or SetKeyFieldCount can lower this
  // for a search on the leading fields.
  buffer.KeyFieldCount = GetIndexFieldCount();
  buffer.Exclusive = false;
}

// clear tells the Set methods from the Edit methods: the former start from an initialised record,
// the latter go on with the values entered before. The dataset stays in dsSetKey until its state
// is changed again, as PostKeyBuffer does.
void TDareDataset::SetKeyBuffer(TKeyIndex k, bool clear) {
  CheckBrowseMode();
  FKeyBuffer = &FKeyBuffers[k];
  if (clear) InitKeyBuffer(*FKeyBuffer);
  SetState(dsSetKey);
  DataEvent(deDataSetChange, nullptr);
}

// Only leaves the key state. The values remain in their buffer for a later GotoKey, GotoNearest or
// ApplyRange.
void TDareDataset::PostKeyBuffer(bool) {
  SetState(dsBrowse);
  DataEvent(deDataSetChange, nullptr);
}

void TDareDataset::SetKey() {
  SetKeyBuffer(kiLookup, true);
}
void TDareDataset::EditKey() {
  SetKeyBuffer(kiLookup, false);
}
void TDareDataset::SetRangeStart() {
  SetKeyBuffer(kiRangeStart, true);
}
void TDareDataset::SetRangeEnd() {
  SetKeyBuffer(kiRangeEnd, true);
}
void TDareDataset::EditRangeStart() {
  SetKeyBuffer(kiRangeStart, false);
}
void TDareDataset::EditRangeEnd() {
  SetKeyBuffer(kiRangeEnd, false);
}

namespace {
constexpr const char* kNotSetKey = "TDareDataset.CheckSetKeyMode: Current state is not dsSetKey";
}

std::int32_t TDareDataset::GetKeyFieldCount() const {
  if (State() != dsSetKey || FKeyBuffer == nullptr) throw Exception(kNotSetKey);
  return FKeyBuffer->KeyFieldCount;
}

void TDareDataset::SetKeyFieldCount(std::int32_t value) {
  if (State() != dsSetKey || FKeyBuffer == nullptr) throw Exception(kNotSetKey);
  FKeyBuffer->KeyFieldCount = value;
}

bool TDareDataset::GetKeyExclusive() const {
  if (State() != dsSetKey || FKeyBuffer == nullptr) throw Exception(kNotSetKey);
  return FKeyBuffer->Exclusive;
}

void TDareDataset::SetKeyExclusive(bool value) {
  if (State() != dsSetKey || FKeyBuffer == nullptr) throw Exception(kNotSetKey);
  FKeyBuffer->Exclusive = value;
}

// Fills a key buffer in one call, under a temporary state that is restored even when a value is
// refused. More values than the active index has fields make GetIndexField raise.
void TDareDataset::SetKeyFields(TKeyIndex k, const std::vector<TVariant>& values) {
  CheckActive();
  TKeyBuffer* saved = FKeyBuffer;
  const TDataSetState previous = SetTempState(dsSetKey);
  struct Restore {
    TDareDataset& ds;
    TDataSetState state;
    ~Restore() { ds.RestoreState(state); }
  } restore{*this, previous};
  (void)saved;
  FKeyBuffer = &FKeyBuffers[k];
  InitKeyBuffer(*FKeyBuffer);
  for (std::size_t i = 0; i < values.size(); ++i) {
    TField& field = GetIndexField(static_cast<std::int32_t>(i));
    if (field.FieldNo() == StoredFieldCount() + 1) {
      FDataManager->SetRecordID(
          FKeyBuffer->Record.data(),
          values[i].IsNullOrEmpty() ? 0 : static_cast<std::int32_t>(values[i].AsInt64()));
    } else {
      field.SetAsVariant(values[i]);
    }
  }
  // Only the given fields are compared: one value for a 3-field index finds records by the first
  // field alone.
  FKeyBuffer->KeyFieldCount = static_cast<std::int32_t>(values.size());
}

bool TDareDataset::GotoKey() {
  CheckBrowseMode();
  DoBeforeScroll();
  CursorPosChanged();
  CheckTableState();
  const TKeyBuffer& key = FKeyBuffers[kiLookup];
  const std::int32_t p = FindInVisibleRecords(key.Record.data(), key.KeyFieldCount, false, true);
  // The position is left as it was, and neither Resync nor DoAfterScroll follows, although
  // DoBeforeScroll has already run.
  if (p < 0) return false;
  FTablePosition = p;
  Resync(rmExact | rmCenter);
  DoAfterScroll();
  return true;
}

void TDareDataset::GotoNearest() {
  CheckBrowseMode();
  DoBeforeScroll();
  CursorPosChanged();
  CheckTableState();
  const TKeyBuffer& key = FKeyBuffers[kiLookup];
  const std::int32_t p = FindInVisibleRecords(key.Record.data(), key.KeyFieldCount, false, false);
  // An inexact search fails only on an empty list; a key past every record lands on the last one.
  if (p < 0) return;
  FTablePosition = p;
  Resync(rmCenter);
  DoAfterScroll();
}

bool TDareDataset::FindKey(const std::vector<TVariant>& values) {
  CheckBrowseMode();
  SetKeyFields(kiLookup, values);
  return GotoKey();
}

void TDareDataset::FindNearest(const std::vector<TVariant>& values) {
  CheckBrowseMode();
  SetKeyFields(kiLookup, values);
  GotoNearest();
}

void TDareDataset::SetRange(const std::vector<TVariant>& startValues,
                            const std::vector<TVariant>& endValues) {
  CheckBrowseMode();
  SetKeyFields(kiRangeStart, startValues);
  SetKeyFields(kiRangeEnd, endValues);
  ApplyRange();
}

void TDareDataset::ApplyRange() {
  CheckBrowseMode();
  // The range limits the list, and a current record outside it cannot be kept, so First() sets the
  // position once the new list is in place.
  UpdateCursorPos();
  FRangeActive = true;
  CreateVisibleRecordsList();
  RereadAndRefresh();
  First();
}

void TDareDataset::CancelRange() {
  CheckBrowseMode();
  UpdateCursorPos();
  // The range keys stay in their buffers; only the flag is cleared. The rebuild looks the current
  // record up again, so there is no move to the first record as in ApplyRange.
  FRangeActive = false;
  CreateVisibleRecordsList();
  RereadAndRefresh();
}

// ---- filter ----

bool TDareDataset::IsFiltered() const {
  // A blank filter text counts as no filter, so no parser is asked for when only an OnFilterRecord
  // handler does the filtering.
  return Filtered() && Filter().find_first_not_of(" \t\r\n") != std::string::npos;
}

void TDareDataset::SetFilterText(const std::string& value) {
  TDataSet::SetFilterText(value);
}

void TDareDataset::SetFiltered(bool value) {
  TDataSet::SetFiltered(value);
  if (!Active()) return;
  if (value && IsFiltered()) {
    if (!FFilterParser) RaiseFilterUnavailable();
    // CreateVisibleRecordsList prepares the parser again only when the text differs, so preparing
    // here is what makes changed filter options take effect with an unchanged text.
    FFilterParser->Prepare(*this, Filter(), FilterOptions());
  }
  UpdateCursorPos();
  CreateVisibleRecordsList();
  RereadAndRefresh();
}

}  // namespace bidlark::dataset

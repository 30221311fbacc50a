// The indexes of a table: definitions, building, checking, the throttle of
// record-by-record maintenance, and the searches over index arrays.
//
// An index array holds record numbers only. Searches compare the key (a
// record or a record buffer the caller holds) with records in place in the
// page cache; a record whose bytes must stay addressable while other
// records are read is pinned with LockRecordPage. Building an index reads
// every record once to encode its sort key and sorts by those keys, which
// order exactly as the records compare.

#include <algorithm>
#include <numeric>
#include <string>

#include "codec/Exception.h"
#include "engine/DataManager.h"
#include "engine/index/IndexNames.h"
#include "engine/index/IndexSet.h"
#include "engine/index/IndexSort.h"
#include "engine/index/IndexSortKeys.h"
#include "engine/index/KeyedSort.h"
#include "engine/records/IndexRecordAccess.h"
#include "engine/support/IntArrays.h"

namespace bidlark::engine {

namespace {

// Names are measured in bytes with their prefix: 20 passes, 21 is refused. InternalAddIndex and
// DeleteIndex apply the same limit.
constexpr std::int32_t kMaxIndexNameLength = 20;

// InternalAddIndex throws for a key field of a type not listed here, so a new field type stays
// refused until it is added. The record ID is not a field and is never tested here; it goes into
// the key as field number -1.
bool IsKeyFieldType(std::uint8_t type) {
  switch (type) {
    case ftString:
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftBoolean:
    case ftFloat:
    case ftCurrency:
    case ftBCD:
    case ftDate:
    case ftTime:
    case ftDateTime:
    case ftWideString:
    case ftLargeint:
      return true;
    default:
      return false;
  }
}

// This list names what is left out, while IsKeyFieldType names what is allowed, and the two must
// agree: a type let through here but missing there makes InternalAddIndex throw, which ends
// CreateAutoIndexes part way.
bool HasAutomaticIndexes(std::uint8_t type) {
  return type != ftBlob && type != ftMemo && type != ftGraphic && type != ftFmtMemo && type != ftBytes;
}

}  // namespace

// ---- the index list ----

void TDareDataManager::CheckIndexNo(std::int32_t indexNo, const char* operation) const {
  if (indexNo < 0 || indexNo >= indexCount) {
    throw Exception(std::string("Error in TDareDataManager.") + operation +
                    " - index doesn't exist, n = " + std::to_string(indexNo));
  }
}

// Gives the page cache as a reference, so that callers need no null test of their own; with no
// cache it throws, naming the operation passed in.
TaaRecordsArray& TDareDataManager::IndexRecords(const char* operation) {
  if (!RecordsArray) {
    throw Exception(std::string("Error in TDareDataManager.") + operation + " - table is not opened.");
  }
  return *RecordsArray;
}

// Key images are looked up by index number, so whatever changes the list of indexes drops them
// first. Images kept over such a change could be taken for those of another index.
void TDareDataManager::ClearIndexes() {
  KeyImages.Clear();
  Indexes.Clear();
}

// The new index goes to the end, and callers rely on that: right afterwards they address it as
// indexCount - 1.
void TDareDataManager::AppendIndex(IndexHeaderType header, bool valid) {
  KeyImages.Clear();
  Indexes.Append(std::move(header), valid);
}

void TDareDataManager::RemoveIndexAt(std::int32_t indexNo) {
  KeyImages.Clear();
  Indexes.RemoveAt(indexNo);
}

// The key joins the index definition with the table's current field headers, offsets and data
// size, so these must be in place before the first comparison or search.
const TaaIndexKey& TDareDataManager::GetIndexKey(std::int32_t indexNo) {
  CheckIndexNo(indexNo, "GetIndexKey");
  return Indexes.Key(indexNo, TaaIndexLayout{fieldHeaderList, Layout.FieldOffsets, Layout.DataSize});
}

// The result can be null, and callers must be ready for it: SearchIndexForChange then falls back
// to SearchIndexWith, and BuildIndexWith skips filling the images.
TaaIndexImages* TDareDataManager::SearchImages(std::int32_t indexNo) {
  CheckIndexNo(indexNo, "SearchImages");
  const std::int32_t n = TableHeader.RecordCount;
  // Images from another state of the table are dropped; new ones are taken
  // as records are read.
  if (!KeyImages.InStep(TableHeader.ChangeCount, n)) KeyImages.Follow(false, TableHeader.ChangeCount, n);
  return KeyImages.For(static_cast<std::size_t>(indexNo), GetIndexKey(indexNo), n);
}

// ---- adding and deleting indexes ----

void TDareDataManager::AddIndex(const std::string& name, const std::string& fields, TIndexOptions options,
                                const std::string& descFields, const std::string& caseInsFields,
                                bool dontSave) {
  const std::vector<std::string> fieldNames = GetStringParams(fields);
  const std::vector<std::string> descNames = GetStringParams(descFields);
  const std::vector<std::string> caseNames = GetStringParams(caseInsFields);
  auto listed = [](const std::vector<std::string>& list, const std::string& fieldName) {
    return std::any_of(list.begin(), list.end(),
                       [&](const std::string& s) { return SameTextAscii(s, fieldName); });
  };
  std::vector<std::string> directions;
  std::vector<std::string> caseWords;
  for (const std::string& f : fieldNames) {
    // An option for the whole index wins over the lists; without it a field is looked up by name,
    // ignoring ASCII case. With fields A and B, descFields naming B and no ixDescending,
    // directions becomes "up", "down".
    directions.emplace_back((options & ixDescending) || listed(descNames, f) ? "down" : "up");
    caseWords.emplace_back((options & ixCaseInsensitive) || listed(caseNames, f) ? "yes" : "no");
  }
  // Tested before anything is built, so a call that could not be saved fails while the list of
  // indexes is still unchanged.
  if (!dontSave && IdxFile == nullptr) {
    throw Exception("Error in TDareDataManager.AddIndex - table is not opened.");
  }
  InternalAddIndex(name, fieldNames, directions, caseWords, options, (options & ixCaseInsensitive) != 0,
                   (options & ixDescending) != 0);
  if (!dontSave) SaveIndexesToDisk();
}

// Checks the request, fills a header, appends it and sorts the new index. All checks come before
// the append, and a failed build takes the index out again, so on an exception the list keeps its
// former entries. Nothing is written to disk here; AddIndex does that afterwards.
void TDareDataManager::InternalAddIndex(const std::string& name, const std::vector<std::string>& fieldNames,
                                        const std::vector<std::string>& directions,
                                        const std::vector<std::string>& caseWords, TIndexOptions options,
                                        bool caseInsensitive, bool descending) {
  const std::string where = "Error in TDareDataManager.InternalAddIndex - ";
  if (name.empty()) throw Exception(where + "name is empty.");
  if (static_cast<std::int32_t>(name.size()) > kMaxIndexNameLength) {
    throw Exception(where + "name length > ." + std::to_string(kMaxIndexNameLength));
  }
  if (fieldNames.empty()) throw Exception(where + "empty field name list");
  if (directions.empty()) throw Exception(where + "empty sort orders list");
  // Names are unique regardless of ASCII case, which DeleteIndex relies on when it stops at the
  // first match.
  for (const IndexHeaderType& h : indexList) {
    if (SameTextAscii(h.Name, name)) throw Exception(where + "index \"" + name + "\" already exists!");
  }

  IndexHeaderType header;
  header.Name = name;
  header.FieldCount = static_cast<std::int32_t>(fieldNames.size());
  header.FieldNumbers.assign(fieldNames.size(), 0);
  // One bit per key field, rounded up to whole bytes: 1 to 8 fields take one byte, 9 fields take
  // two.
  const std::size_t bitBytes = (fieldNames.size() + 7) / 8;
  // Every key field starts out ascending (the bits past the last field stay
  // clear, as stored files have them).
  header.AscendingBits.assign(bitBytes, 0);
  header.CaseInsensitiveBits.assign(bitBytes, 0);
  for (std::size_t i = 0; i < fieldNames.size(); ++i)
    SetBit(header.AscendingBits.data(), static_cast<int>(i), true);
  header.CaseInsensitive = caseInsensitive ? 1 : 0;
  header.Descending = descending ? 1 : 0;
  header.IndexOptions = options;
  for (std::size_t i = 0; i < fieldNames.size(); ++i) {
    const auto bit = static_cast<std::int32_t>(i);
    // The record ID is stored as -1 instead of a field number. Leaving the loop step here keeps
    // its bits as set above, ascending and case-sensitive, and skips the type check, which needs a
    // field header.
    if (SameTextAscii(fieldNames[i], TableHeader.IDFieldName)) {
      header.FieldNumbers[i] = -1;
      continue;
    }
    const std::int32_t fieldNo = InternalGetFieldNo(fieldNames[i]);
    if (fieldNo < 0) {  // another spelling of the record-ID name
      header.FieldNumbers[i] = -1;
      continue;
    }
    const std::uint8_t type = fieldHeaderList[static_cast<std::size_t>(fieldNo)].FieldType;
    if (!IsKeyFieldType(type)) throw Exception(where + "unsupported field type!");
    header.FieldNumbers[i] = fieldNo;
    // Both lists may be shorter than the field list. A missing entry, or a word other than "down"
    // or "yes", means ascending and case-sensitive.
    const bool down = i < directions.size() && SameTextAscii(directions[i], "down");
    const bool ci = i < caseWords.size() && SameTextAscii(caseWords[i], "yes");
    SetBit(header.AscendingBits.data(), bit, !down);
    // The case bit is kept for the two string types alone. With ixCaseInsensitive on an integer
    // and a string field, just the string field's bit is set, though the header's CaseInsensitive
    // is 1.
    SetBit(header.CaseInsensitiveBits.data(), bit, ci && (type == ftString || type == ftWideString));
  }

  // Appended as not valid, since BuildIndex returns early for an index marked valid and would
  // leave this one unsorted.
  AppendIndex(std::move(header), false);
  try {
    BuildIndex(indexCount - 1);
  } catch (...) {
    // The failed index is still the last one, so removing that position restores the list before
    // the exception goes on to the caller.
    RemoveIndexAt(indexCount - 1);
    throw;
  }
}

// Returns the position the index had before its removal. For the name of an automatic index
// nothing is removed and 0 is returned, so 0 alone does not tell that an index was deleted.
// Positions a caller noted earlier must be looked up again after a removal.
std::int32_t TDareDataManager::DeleteIndex(const std::string& name, bool dontSave) {
  const std::string where = "Error in TDareDataManager.DeleteIndex - ";
  if (!TableOpened) throw Exception(where + "table is not opened.");
  if (name.empty()) throw Exception(where + "name is empty.");
  if (static_cast<std::int32_t>(name.size()) > kMaxIndexNameLength) {
    throw Exception(where + "name length > ." + std::to_string(kMaxIndexNameLength));
  }
  if (IsAutoIndexName(name)) return 0;
  std::int32_t found = -1;
  for (std::int32_t i = 0; i < indexCount; ++i) {
    if (SameTextAscii(indexList[static_cast<std::size_t>(i)].Name, name)) {
      found = i;
      break;
    }
  }
  if (found < 0) throw Exception(where + "index \"" + name + "\" doesn't exist!");
  RemoveIndexAt(found);
  if (indexCount == 0) throw Exception("TDareDataManager.DeleteIndex - last index deleted!");
  if (!dontSave) SaveIndexesToDisk();
  return found;
}

void TDareDataManager::DeleteAllIndexes() {
  if (!TableOpened || IdxFile == nullptr) {
    throw Exception("Error in TDareDataManager.DeleteAllIndexes - table is not opened.");
  }
  // The names are collected first because DeleteIndex changes the very list being walked. Each
  // deletion is told not to save, so the index file is written once, at the end. Automatic indexes
  // stay.
  std::vector<std::string> names;
  for (const IndexHeaderType& h : indexList) {
    if (!IsAutoIndexName(h.Name)) names.push_back(h.Name);
  }
  for (const std::string& n : names) (void)DeleteIndex(n, true);
  SaveIndexesToDisk();
}

// Makes one index on the record ID, then one for each field that HasAutomaticIndexes admits, with
// a second one for strings. A table with an integer, a string and a memo field gets 1 + 1 + 2 + 0
// = 4 indexes. Saving is left to the caller.
void TDareDataManager::CreateAutoIndexes() {
  if (TableHeader.IDFieldName.empty()) {
    // A table without a record-ID name still has its natural order.
    IndexHeaderType header;
    // The header is filled in directly because there is no name that InternalAddIndex could
    // resolve to the record ID. It has a single key field, -1.
    header.Name = std::string(1, kAutoIndexPrefix) + "id";
    header.FieldCount = 1;
    header.FieldNumbers = {-1};
    header.AscendingBits = {1};
    header.CaseInsensitiveBits = {0};
    AppendIndex(std::move(header), false);
    BuildIndex(indexCount - 1);
  } else {
    const std::string& idName = TableHeader.IDFieldName;
    InternalAddIndex(std::string(1, kAutoIndexPrefix) + idName, {idName}, {"up"}, {"no"}, 0, false, false);
  }
  for (const FieldHeaderType& f : fieldHeaderList) {
    if (!HasAutomaticIndexes(f.FieldType)) continue;
    // Strings get a case-insensitive index under a doubled prefix, besides the case-sensitive one
    // below under a single prefix. The different prefixes keep the two names apart, as
    // InternalAddIndex refuses duplicates.
    if (f.FieldType == ftString || f.FieldType == ftWideString) {
      InternalAddIndex(std::string(2, kAutoIndexPrefix) + f.Name, {f.Name}, {"up"}, {"yes"},
                       ixCaseInsensitive, true, false);
    }
    InternalAddIndex(std::string(1, kAutoIndexPrefix) + f.Name, {f.Name}, {"up"}, {"no"}, 0, false, false);
  }
}

// ---- building and checking ----

void TDareDataManager::BuildIndex(std::int32_t indexNo) {
  BuildIndexWith(indexNo, nullptr);
}

// Returns at once for an index that is valid and whose stored data holds up; otherwise it sorts
// all record numbers again. The storage, which may be null, lends its buffers so that a run over
// several indexes can reuse them. A caller that has already checked the file behind the arrays
// read in pieces passes false for checkPiecesFile.
void TDareDataManager::BuildIndexWith(std::int32_t indexNo, TaaKeyedSortStorage* storage,
                                      bool checkPiecesFile) {
  CheckIndexNo(indexNo, "BuildIndex");
  const auto at = static_cast<std::size_t>(indexNo);
  if (IndexValid[at] == 1) {
    // A trusted array still in the index file is read now; one that turns
    // out damaged is rebuilt there. One read in pieces needs the file to be
    // still the one it was attached to: when another program has rewritten
    // it, no array is trusted any more and this one is sorted now.
    if (IndexArrays.IsStored(at)) (void)IndexArrays[at];
    if (checkPiecesFile && IndexArrays.Raw(at).HasStoredChunks() && !IndexPiecesFileIntact()) {
      GiveUpIndexPieces();
    }
    // The mark is tested a second time because the steps above may have cleared it, on a damaged
    // array or a rewritten file. In that case the index is sorted below.
    if (IndexValid[at] == 1) return;
  }
  // Sorted afresh: what the index file holds for it no longer matters.
  IndexArrays.Discard(at);
  const std::int32_t n = TableHeader.RecordCount;
  // An empty table needs no records read: an empty array is already in order and counts as valid.
  if (n <= 0) {
    IndexArrays[at].Clear();
    IndexValid[at] = 1;
    return;
  }
  const TaaIndexKey& key = GetIndexKey(indexNo);
  std::vector<std::int32_t> ownOrder;
  std::vector<std::int32_t>& order = storage != nullptr ? storage->order : ownOrder;
  order.resize(static_cast<std::size_t>(n));
  // Sorting starts from the record numbers 0 to n - 1 and just rearranges them, so each record
  // appears exactly once in the result.
  std::iota(order.begin(), order.end(), 0);
  TaaRecordReader records(IndexRecords("BuildIndex"), n, Layout.RecordSize);
  // Sorting by encoded keys gives the same order as comparing the records
  // (every comparison answers the same), reading each record once.
  const TaaSortKeyEncoder encoder(key);
  bool sorted = false;
  // Images of the former state go before the sort; those for the new state are filled in below,
  // once the keys exist.
  KeyImages.ForgetIndex(at);
  if (encoder.Supported()) {
    TaaSortKeyTable keys(encoder, records, n, storage != nullptr ? &storage->keys : nullptr);
    if (keys.Ok()) {
      SortRecordsByKeys(keys, n, order, storage);
      sorted = true;
      // The keys' first bytes are the index's key images.
      if (TaaIndexImages* images = SearchImages(indexNo)) {
        for (std::int32_t r = 0; r < n; ++r) images->Set(r, keys.Prefix(r));
      }
    }
  }
  // Reached when the key cannot be encoded or the key table could not be made. The order still
  // holds 0 to n - 1 here, and the sort compares the records themselves, which means reading them
  // repeatedly.
  if (!sorted) {
    QuickSortRecords(order.data(), 0, n - 1, records, [&key](const std::uint8_t* a, const std::uint8_t* b) {
      return CompareRecordKeys(key, a, b);
    });
  }
  IndexArrays[at].Assign(order);
  // Marked valid last: an exception during the sort leaves the index not valid, and the next
  // BuildIndex tries again.
  IndexValid[at] = 1;
}

// A handler set on the manager itself takes the report alone; the attached datasets are told only
// when there is none.
void TDareDataManager::ReportBuildProgress(double percentDone, bool bStart, bool bFinish) {
  if (OnBuildIndexesProgress) {
    OnBuildIndexesProgress(percentDone, bStart, bFinish);
    return;
  }
  for (TaaDatasetLink* dataset : datasetList) dataset->DoOnBuildIndexesProgress(percentDone, bStart, bFinish);
}

void TDareDataManager::BuildAllIndexes() {
  ReportBuildProgress(0, true, false);
  TaaKeyedSortStorage storage;
  for (std::int32_t i = 0; i < indexCount; ++i) {
    // Clearing the mark forces a fresh sort even of a valid index, which is the difference from
    // UpdateAllIndexes.
    IndexValid[static_cast<std::size_t>(i)] = 0;
    BuildIndexWith(i, &storage);
    // The cast keeps the division from being done in integers, which would give 0 until the last
    // index. With four indexes the reports are 25, 50, 75 and 100, followed by a separate 100 that
    // carries the finish flag.
    ReportBuildProgress(static_cast<double>(i + 1) / indexCount * 100.0, false, false);
  }
  ReportBuildProgress(100, false, true);
}

// Brings the indexes up to date by sorting those that are not valid; valid ones with intact stored
// data are left as they are.
void TDareDataManager::UpdateAllIndexes() {
  // The index file is checked once for all the arrays read in pieces.
  bool anyPieces = false;
  for (std::size_t i = 0; i < IndexArrays.size() && !anyPieces; ++i)
    anyPieces = IndexValid[i] == 1 && IndexArrays.Raw(i).HasStoredChunks();
  // This must come before the loop: the builds are told to skip the check, and giving up the
  // pieces here is what makes them sort those indexes again.
  if (anyPieces && !IndexPiecesFileIntact()) GiveUpIndexPieces();
  TaaKeyedSortStorage storage;
  for (std::int32_t i = 0; i < indexCount; ++i) BuildIndexWith(i, &storage, false);
}

// Brings the valid arrays fully into memory, first those stored whole, then the remaining pieces
// of those read in part. The mark is tested again in between because reading a damaged array can
// clear it. Indexes that are not valid are passed over; nothing is sorted here.
void TDareDataManager::LoadTrustedIndexArrays() {
  for (std::size_t i = 0; i < IndexArrays.size(); ++i) {
    if (IndexValid[i] == 1 && IndexArrays.IsStored(i)) (void)IndexArrays[i];
    if (IndexValid[i] == 1) IndexArrays.Raw(i).LoadStoredChunks();
  }
}

// Returns the first position whose record sorts before the one ahead of it, or -1 if the order
// holds. Keys 10, 20, 15, 30 give 2. Equal neighbours pass, since only a negative comparison
// counts. An index that is not valid is built first, so it is the fresh array that gets checked.
std::int32_t TDareDataManager::CheckIndex(std::int32_t indexNo) {
  CheckIndexNo(indexNo, "CheckIndex");
  BuildIndex(indexNo);
  const std::int32_t n =
      std::min(TableHeader.RecordCount, IndexArrays[static_cast<std::size_t>(indexNo)].Count());
  if (n < 2) return -1;
  const TaaIndexKey& key = GetIndexKey(indexNo);
  const TaaIndexArray& a = IndexArrays[static_cast<std::size_t>(indexNo)];
  TaaRecordReader records(IndexRecords("CheckIndex"), TableHeader.RecordCount, Layout.RecordSize);
  for (std::int32_t k = 1; k < n; ++k) {
    const std::int32_t previous = a[k - 1];
    // The previous record is pinned before its address is taken, because reading the next one may
    // push its page out of the cache. The unlock stands before the return, so both ways out of the
    // loop step release it.
    records.Lock(previous);
    const std::uint8_t* prev = records.Get(previous);
    const int c = CompareRecordKeys(key, records.Get(a[k]), prev);
    records.Unlock(previous);
    if (c < 0) return k;
  }
  return -1;
}

// Stops with an exception at the first index found out of order; later ones are then not looked
// at.
void TDareDataManager::CheckAllIndexes() {
  for (std::int32_t i = 0; i < indexCount; ++i) {
    if (CheckIndex(i) >= 0) {
      throw Exception("Invalid index, i = " + std::to_string(i) + ", name = \"" +
                      indexList[static_cast<std::size_t>(i)].Name + "\"");
    }
  }
}

// ---- the throttle ----

bool TDareDataManager::IsUpdateIndexesNowRecommended() {
  if (TableHeader.RecordCount > SmallTableLimit) return true;
  const std::uint32_t now = aaGetTickCount();
  bool recommended;
  if (now - UpdateTick < UpdateWindowMs) {
    ++UpdateBurstCount;
    recommended = UpdateBurstCount <= UpdateBurstLimit;
  } else {
    UpdateBurstCount = 0;
    recommended = true;
  }
  // The tick is renewed even when the answer is false, so the window runs from the latest call,
  // not from the start of the burst. Only a pause of at least UpdateWindowMs ends a burst.
  UpdateTick = now;
  return recommended;
}

// ---- comparisons and searches ----

int TDareDataManager::CompareRecordsWithIndex(const std::uint8_t* a, const std::uint8_t* b,
                                              std::int32_t indexNo, std::int32_t keyFieldCount,
                                              const TaaKeyCompareOptions& options) {
  return CompareRecordKeys(GetIndexKey(indexNo), a, b, keyFieldCount, options);
}

// Compares a key with the record at a position of the index. The key is the left side, so a
// negative result means that it sorts before the entry. The position is not checked against the
// array here; the caller must pass one that exists.
int TDareDataManager::CompareKeyWithIndexEntry(const std::uint8_t* key, std::int32_t indexNo,
                                               std::int32_t position, std::int32_t keyFieldCount,
                                               const TaaKeyCompareOptions& options) {
  const TaaIndexKey& k = GetIndexKey(indexNo);
  const TaaIndexArray& a = IndexArrays[static_cast<std::size_t>(indexNo)];
  const std::int32_t recNo = a.Items(position);
  TaaRecordsArray& records = IndexRecords("CompareKeyWithIndexEntry");
  // The pin holds the record's page until the comparison has returned, so the pointer taken below
  // stays good for that long.
  const TaaRecordPin pin(records, recNo);
  return CompareRecordKeys(k, key, records.GetRecordDataPtr(recNo), keyFieldCount, options);
}

// Images stand for the whole key, so a search over some of the key fields, or with options that
// WholeKey does not accept, goes without them and compares records. The same holds when there is
// nothing to search.
std::int32_t SearchIndexWith(TDareDataManager& dm, TaaRecordReader& records, std::int32_t indexNo,
                             const std::uint8_t* key, std::int32_t n, std::int32_t keyFieldCount,
                             const TaaKeyCompareOptions& options) {
  const TaaIndexKey& k = dm.GetIndexKey(indexNo);
  const TaaIndexArray& a = dm.GetIndexArray(indexNo);
  TaaIndexImages* images = TaaIndexSet::WholeKey(k, keyFieldCount, options) && n > 0 && a.Count() > 0
                               ? dm.SearchImages(indexNo)
                               : nullptr;
  return TaaIndexSet::Search(k, a, records, key, n, keyFieldCount, options, images);
}

// Whole-key search for callers that go on to change the index; it hands back the images and the
// key's own image for reuse. When images comes back null, keyImage has not been set and must not
// be read.
std::int32_t SearchIndexForChange(TDareDataManager& dm, TaaRecordReader& records, std::int32_t indexNo,
                                  const std::uint8_t* key, std::int32_t n, TaaIndexImages*& images,
                                  std::uint64_t& keyImage) {
  images = dm.SearchImages(indexNo);
  if (images == nullptr) return SearchIndexWith(dm, records, indexNo, key, n, -1, {});
  const TaaImagedKey imaged = TaaIndexSet::ImagedKey(*images, key);
  keyImage = imaged.Image;
  return TaaIndexSet::SearchByImages(dm.GetIndexKey(indexNo), dm.GetIndexArray(indexNo), records, *images,
                                     imaged, n);
}

// Finds the position of one particular record, not just of an equal key. The entries searched are
// limited to what the array holds, and -1 is returned when there are none.
std::int32_t FindRecordWith(TDareDataManager& dm, TaaRecordReader& records, std::int32_t indexNo,
                            const std::uint8_t* key, std::int32_t recNo, std::int32_t n) {
  const TaaIndexArray& a = dm.GetIndexArray(indexNo);
  n = std::min(n, a.Count());
  if (n <= 0) return -1;
  return TaaIndexSet::FindRecord(dm.GetIndexKey(indexNo), a, records, key, recNo, n,
                                 dm.SearchImages(indexNo));
}

std::int32_t TDareDataManager::FindKeyPositionInIndex(const std::uint8_t* key, std::int32_t indexNo,
                                                      std::int32_t entryCount, std::int32_t keyFieldCount,
                                                      const TaaKeyCompareOptions& options) {
  CheckIndexNo(indexNo, "FindKeyPositionInIndex");
  // A negative count means all records, and a larger one is cut down. With 100 records, -1 and 250
  // both become 100. With no entries the answer is position 0, where a first key would go.
  if (entryCount < 0) entryCount = TableHeader.RecordCount;
  entryCount = std::min(entryCount, TableHeader.RecordCount);
  if (entryCount <= 0) return 0;
  TaaRecordReader records(IndexRecords("FindKeyPositionInIndex"), TableHeader.RecordCount, Layout.RecordSize);
  return SearchIndexWith(*this, records, indexNo, key, entryCount, keyFieldCount, options);
}

// Finds where a record stands in the index, using the record's own bytes as the key. A negative
// entryCount means all records. A record number outside the table gives -1 before anything is
// read.
std::int32_t TDareDataManager::aaFindIndexValue(std::int32_t indexNo, std::int32_t recNo,
                                                std::int32_t entryCount) {
  CheckIndexNo(indexNo, "aaFindIndexValue");
  if (entryCount < 0) entryCount = TableHeader.RecordCount;
  if (recNo < 0 || recNo >= TableHeader.RecordCount || entryCount <= 0) return -1;
  TaaRecordsArray& cache = IndexRecords("aaFindIndexValue");
  // The search reads other records while the key still points into this record's page, so the page
  // stays pinned until the method returns.
  const TaaRecordPin pin(cache, recNo);
  TaaRecordReader records(cache, TableHeader.RecordCount, Layout.RecordSize);
  return FindRecordWith(*this, records, indexNo, cache.GetRecordDataPtr(recNo), recNo, entryCount);
}

// Gives the entries that match the key as a first position and an end position one past the last
// match. For keys 5, 7, 7, 7, 9 and the key 7 that is 1 and 4. An empty table or array gives 0 and
// 0.
std::pair<std::int32_t, std::int32_t> KeyRangeInIndex(TDareDataManager& dm, const std::uint8_t* key,
                                                      std::int32_t indexNo, std::int32_t keyFieldCount,
                                                      const TaaKeyCompareOptions& options) {
  if (indexNo < 0 || indexNo >= dm.GetIndexCount()) {
    throw Exception("Error in TDareDataManager.KeyRangeInIndex - index doesn't exist, n = " +
                    std::to_string(indexNo));
  }
  if (!dm.HasRecordPages())
    throw Exception("Error in TDareDataManager.KeyRangeInIndex - table is not opened.");
  const TaaIndexKey& k = dm.GetIndexKey(indexNo);
  const TaaIndexArray& a = dm.GetIndexArray(indexNo);
  // The array and the table may differ in length, so the shorter one limits the search.
  const std::int32_t n = std::min(dm.GetRecordCount(), a.Count());
  if (n <= 0) return {0, 0};
  TaaRecordReader records(dm.GetRecords(), dm.GetRecordCount(), dm.GetRecordSize());
  return TaaIndexSet::KeyRange(k, a, records, key, n, keyFieldCount, options);
}

std::int32_t CountKeyInIndex(TDareDataManager& dm, const std::uint8_t* key, std::int32_t indexNo,
                             std::int32_t keyFieldCount, const TaaKeyCompareOptions& options) {
  const auto [first, end] = KeyRangeInIndex(dm, key, indexNo, keyFieldCount, options);
  // The end lies one past the last match, so the difference is the count, and a range with equal
  // ends counts 0.
  return end - first;
}

}  // namespace bidlark::engine

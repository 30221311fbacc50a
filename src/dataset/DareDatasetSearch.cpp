// TDareDataset: the filter language over the open table (the dataset's
// parsers), Locate and Lookup.

#include <algorithm>
#include <cstring>

#include "codec/Exception.h"
#include "dataset/DareDataset.h"
#include "engine/DataManager.h"
#include "engine/filter/RecordMatching.h"
#include "engine/index/IndexNames.h"
#include "engine/records/IndexRecordAccess.h"

namespace bidlark::dataset {

using namespace framework;

// ---- the dataset's parsers ----

TDareSearchParser::TDareSearchParser() : parser_(this) {}

engine::TDareDataManager& TDareSearchParser::Manager() const {
  if (dataset_ == nullptr || dataset_->DataManager() == nullptr)
    throw Exception("Error in TDareDataSet.GetMatchedRecords - table is not opened.");
  return *dataset_->DataManager();
}

void TDareSearchParser::Prepare(TDareDataset& dataset, const std::string& text, TFilterOptions options) {
  dataset_ = &dataset;
  parser_.FilterOptions = options;
  parser_.PreParse(text);
}

const std::uint8_t* TaaRecordFilter::Selection(TDareDataset& dataset) {
  selection_.assign(static_cast<std::size_t>(dataset.DataManager()->GetRecordCount()), 0);
  Evaluate(dataset, selection_);
  return selection_.data();
}

void TDareSearchParser::Evaluate(TDareDataset& dataset, std::vector<std::uint8_t>& selection) {
  const std::uint8_t* bits = Selection(dataset);
  selection.assign(bits, bits + parser_.Result().Size());
}

const std::uint8_t* TDareSearchParser::Selection(TDareDataset& dataset) {
  dataset_ = &dataset;
  parser_.Parse();
  return parser_.Result().Data();
}

bool TDareSearchParser::MatchesRecord(TDareDataset& dataset, const std::uint8_t* record) {
  dataset_ = &dataset;
  return parser_.IsRecordMatches(record);
}

std::int32_t TDareSearchParser::GetSearchFieldNo(const std::string& name) {
  return Manager().InternalGetFieldNo(name);
}

void TDareSearchParser::PrepareValueBuffer(engine::TSearchOperation& operation,
                                           const std::string& valueText) {
  engine::PrepareValueBuffer(Manager(), dataset_->RecordBufferBytes(), operation, valueText);
}

std::int32_t TDareSearchParser::GetSearchRecordCount() {
  return Manager().GetRecordCount();
}

void TDareSearchParser::GetMatchedRecords(const engine::TSearchOperation& operation,
                                          engine::TFilterOptions options, engine::TBitsArray& selection) {
  engine::GetMatchedRecords(Manager(), operation, options, selection);
}

bool TDareSearchParser::IsRecordMatches(const engine::TSearchOperation& operation,
                                        engine::TFilterOptions options, const std::uint8_t* record) {
  return engine::IsRecordMatches(Manager(), operation, options, record);
}

// ---- locate and lookup ----

namespace {

// The text a located value is searched as.
std::string locateValueText(const TVariant& value) {
  switch (value.VarType()) {
    case varEmpty:
    case varNull:
      return {};
    case varSmallint:
    case varInteger:
    case varWord:
    case varInt64:
      return std::to_string(value.AsInt64());
    case varSingle:
    case varDouble:
    case varCurrency:
    case varDate:
    case varString:
      return value.AsString();
    case varBoolean:
      return value.AsBoolean() ? "true" : "false";
    default:
      throw Exception("TDareDataset.PrepareAndLocate - Unsupported variant type " +
                      std::to_string(static_cast<int>(value.VarType())));
  }
}

}  // namespace

std::int32_t TDareDataset::PrepareAndLocate(const std::string& fields, const TVariant& values,
                                            engine::TSearchOperator op, TFilterOptions options) {
  RequireTable("Error in TDareDataSet.PrepareAndLocate - table is not opened.");
  const std::vector<std::string> names = engine::GetStringParams(fields);
  if (names.empty()) return -1;
  engine::TSearchOperations operations(names.size());
  const bool isArray = values.IsArray();
  TVariant last;
  for (std::size_t i = 0; i < names.size(); ++i) {
    engine::TSearchOperation& operation = operations[i];
    operation.Kind = engine::boNone;
    operation.FieldName = names[i];
    operation.FieldNo = FDataManager->InternalGetFieldNo(names[i]);
    operation.Operator = op;
    operation.PartialCompare = (options & foNoPartialCompare) == 0;
    TVariant value = values;
    if (isArray) value = i < values.Items().size() ? values.Items()[i] : TVariant::Null();
    engine::PrepareValueBuffer(*FDataManager, GetRecordSize(), operation, locateValueText(value));
    last = value;
  }
  if (last.IsNull()) return -1;
  return InternalLocate(operations, options);
}

std::int32_t TDareDataset::InternalLocate(const engine::TSearchOperations& operations,
                                          TFilterOptions options) {
  CheckTableState();
  if (!FVisibleListBuilt) CreateVisibleRecordsList();
  if (FVisibleCount == 0 || operations.empty()) return -1;
  engine::TDareDataManager& dm = *FDataManager;
  // Drive the search from the most selective comparison: the first that
  // matches at most one record in twenty, else the one matching fewest.
  std::size_t driving = 0;
  std::int32_t drivingCount = -1;
  if (operations.size() > 1) {
    const std::int32_t enough = dm.GetRecordCount() / 20;
    for (std::size_t i = 0; i < operations.size(); ++i) {
      const std::int32_t count =
          engine::GetMatchedRecordsArray(dm, operations[i], options, engine::aagmrReturnCountOnly, nullptr);
      if (count <= enough) {
        driving = i;
        drivingCount = count;
        break;
      }
      if (drivingCount < 0 || count < drivingCount) {
        drivingCount = count;
        driving = i;
      }
    }
  }
  // One comparison whose index would have to be sorted first: one pass over
  // the records finds its matches for less than the sort. A search repeated
  // on the unchanged table sorts, as every further one then costs a search.
  std::vector<std::int32_t> matches;
  const TLocateScan scanKey{operations[0].FieldNo, (options & foCaseInsensitive) != 0,
                            dm.GetTableHeader().ChangeCount};
  const bool byScan = operations.size() == 1 && !(scanKey == FLastLocateScan) &&
                      !engine::HasUsableIndex(dm, operations[0], options);
  if (byScan) FLastLocateScan = scanKey;
  if (byScan) {
    drivingCount = engine::ScanMatchedRecords(dm, operations[0], options, -1, &matches);
  } else if (operations.size() == 1) {
    drivingCount =
        engine::GetMatchedRecordsArray(dm, operations[0], options, engine::aagmrReturnCountOnly, nullptr);
  }
  if (drivingCount <= 0) return -1;
  const engine::IndexHeaderType& active = dm.GetIndex(FIndexNo);
  const bool naturalOrder = FIndexNo == 0 && !active.FieldNumbers.empty() && active.FieldNumbers[0] == -1;
  if (naturalOrder && !byScan) {
    // Many matches: the first of them in the list is likely near its
    // start, and testing the first entries is cheaper than reading every
    // match. (In the natural order the first candidate in the list is the
    // answer of either way.)
    const std::int64_t budget = 64 + 4LL * FVisibleCount / drivingCount;
    if (budget < drivingCount) {
      const bool handler = Filtered() && OnFilterRecord;
      for (std::int32_t p = 0; p < FVisibleCount && p < budget; ++p) {
        const std::int32_t r = FVisibleRecords[p];
        engine::TaaRecordPin pin(dm.GetRecords(), r);
        const std::uint8_t* record = PhysicalRecord(r);
        bool ok = true;
        for (std::size_t i = 0; i < operations.size() && ok; ++i)
          ok = engine::IsRecordMatches(dm, operations[i], options, record);
        if (ok && (!handler || IsRecordVisible(record))) return r;
      }
    }
  }
  if (!byScan)
    engine::GetMatchedRecordsArray(dm, operations[driving], options, engine::aagmrReturnArray, &matches);
  // Without other comparisons and without a selection every match is a
  // candidate.
  std::vector<std::int32_t> candidates;
  if (operations.size() == 1 && !SelectionInForce()) {
    candidates.swap(matches);
  } else {
    for (const std::int32_t r : matches) {
      engine::TaaRecordPin pin(dm.GetRecords(), r);
      const std::uint8_t* record = PhysicalRecord(r);
      bool ok = true;
      for (std::size_t i = 0; i < operations.size() && ok; ++i) {
        if (i != driving) ok = engine::IsRecordMatches(dm, operations[i], options, record);
      }
      if (ok && IsRecordVisible(record)) candidates.push_back(r);
    }
  }
  if (candidates.empty()) return -1;
  // In the natural order the first visible candidate is the one with the
  // smallest record ID.
  if (naturalOrder) {
    std::int32_t best = candidates[0];
    std::int32_t bestID = RecordIDOf(PhysicalRecord(best));
    for (std::size_t i = 1; i < candidates.size(); ++i) {
      const std::int32_t id = RecordIDOf(PhysicalRecord(candidates[i]));
      if (id < bestID) {
        bestID = id;
        best = candidates[i];
      }
    }
    return best;
  }
  if (candidates.size() >= 10) {
    std::vector<std::uint8_t> bits(static_cast<std::size_t>(dm.GetRecordCount()), 0);
    for (const std::int32_t r : candidates) bits[static_cast<std::size_t>(r)] = 1;
    for (std::int32_t p = 0; p < FVisibleCount; ++p) {
      if (bits[static_cast<std::size_t>(FVisibleRecords[p])] != 0) return FVisibleRecords[p];
    }
    return -1;
  }
  // Few candidates: the one sorting first under the active index, the
  // earliest met among equal keys. Equal keys meet in the order of the
  // driving comparison's index, which a scan does not know: it is taken
  // from the index then.
  if (byScan && candidates.size() > 1) {
    std::vector<std::int32_t> ordered;
    engine::GetMatchedRecordsArray(dm, operations[driving], options, engine::aagmrReturnArray, &ordered);
    std::erase_if(ordered, [&](std::int32_t r) {
      return std::find(candidates.begin(), candidates.end(), r) == candidates.end();
    });
    candidates.swap(ordered);
  }
  std::int32_t best = candidates[0];
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    engine::TaaRecordPin pinBest(dm.GetRecords(), best);
    engine::TaaRecordPin pinOther(dm.GetRecords(), candidates[i]);
    if (dm.CompareRecordsWithIndex(PhysicalRecord(candidates[i]), PhysicalRecord(best), FIndexNo, -1) < 0)
      best = candidates[i];
  }
  return best;
}

bool TDareDataset::Locate(const std::string& keyFields, const TVariant& keyValues, TLocateOptions options) {
  if (Active()) CheckBrowseMode();
  TFilterOptions filterOptions = 0;
  if ((options & loCaseInsensitive) != 0) filterOptions |= foCaseInsensitive;
  if ((options & loPartialKey) == 0) filterOptions |= foNoPartialCompare;
  const std::int32_t physRecNo = PrepareAndLocate(keyFields, keyValues, engine::soEQ, filterOptions);
  if (physRecNo < 0) {
    SetFound(false);
    return false;
  }
  SetTablePositionByPhysRecNo(physRecNo);
  if (Active()) Resync(rmExact | rmCenter);
  SetFound(true);
  return true;
}

TVariant TDareDataset::Lookup(const std::string& keyFields, const TVariant& keyValues,
                              const std::string& resultFields) {
  if (Active()) CheckBrowseMode();
  const std::int32_t physRecNo = PrepareAndLocate(keyFields, keyValues, engine::soEQ, foNoPartialCompare);
  if (physRecNo < 0) return TVariant::Null();
  // The values are read from a copy of the record found; the cursor stays
  // where it was.
  const std::int32_t position = GetTablePositionByPhysRecNo(physRecNo);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(GetRecordSize()), 0);
  if (!ReadVisibleRecord(position, buffer.data())) return TVariant::Null();
  TVariant result;
  {
    TaaPeekScope peek(*this, buffer.data());
    const std::vector<std::string> names = engine::GetStringParams(resultFields);
    if (names.size() == 1) {
      result = FieldByName(names[0]).AsVariant();
    } else {
      std::vector<TVariant> items;
      items.reserve(names.size());
      for (const std::string& name : names) items.push_back(FieldByName(name).AsVariant());
      result = TVariant::Array(std::move(items));
    }
  }
  return result;
}

}  // namespace bidlark::dataset

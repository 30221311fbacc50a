#include "engine/filter/RecordMatching.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "codec/Exception.h"
#include "engine/DataManager.h"
#include "engine/collation/Collation.h"
#include "engine/collation/LocaleSettings.h"
#include "engine/filter/LikePattern.h"
#include "engine/filter/ValueText.h"
#include "engine/index/IndexBounds.h"
#include "engine/index/KeyCompare.h"
#include "engine/records/IndexRecordAccess.h"
#include "engine/records/RecordPages.h"
#include "engine/support/IntArrays.h"
#include "engine/support/LittleEndian.h"

namespace bidlark::engine {

namespace {

constexpr std::int32_t kMillisecondsPerDay = 86400000;
constexpr char kLikeOnNonString[] =
    "Error in TDareDataSet.PrepareValueBuffer - 'like / not like' operation call with not string field!";

bool IsTextType(std::uint8_t type) {
  return type == ftString || type == ftWideString;
}

bool IsLike(TSearchOperator op) {
  return op == soLike || op == soNotLike;
}

// What a comparison needs of its field, looked up once.
struct TaaFieldAccess {
  std::int32_t FieldNo = -1;
  std::uint8_t Type = ftUnknown;  // ftUnknown for the record ID
  std::int32_t Offset = 0;
  std::int32_t Size = 0;
  std::int32_t IDOffset = 0;
  std::int32_t NullFlagsOffset = 0;
};

TaaFieldAccess FieldAccess(const TDareDataManager& dm, std::int32_t fieldNo) {
  TaaFieldAccess f;
  f.FieldNo = fieldNo;
  f.IDOffset = dm.GetDataSize();
  f.NullFlagsOffset = dm.GetDataSize() + 4;
  if (fieldNo >= 0) {
    if (static_cast<std::size_t>(fieldNo) >= dm.GetFields().size() ||
        static_cast<std::size_t>(fieldNo) >= dm.GetFieldOffsets().size()) {
      throw Exception("Error in TDareDataSet.IsRecordMatches - field number " + std::to_string(fieldNo) +
                      " does not exist!");
    }
    const FieldHeaderType& h = dm.GetFields()[static_cast<std::size_t>(fieldNo)];
    f.Type = h.FieldType;
    f.Offset = dm.GetFieldOffset(fieldNo);
    f.Size = h.Size;
  }
  return f;
}

// compare(value, record) on one field: -1 when the value sorts first.
int CompareOnField(const TaaFieldAccess& f, const std::uint8_t* value, const std::uint8_t* record,
                   bool caseInsensitive, bool partial) {
  if (f.FieldNo < 0) {
    const std::int32_t a = le::LoadI32(value + f.IDOffset);
    const std::int32_t b = le::LoadI32(record + f.IDOffset);
    return a < b ? -1 : (b < a ? 1 : 0);
  }
  const bool nullA = GetBit(value + f.NullFlagsOffset, f.FieldNo);
  const bool nullB = GetBit(record + f.NullFlagsOffset, f.FieldNo);
  if (nullA || nullB) return nullA == nullB ? 0 : (nullA ? -1 : 1);
  return CompareFieldValues(f.Type, f.Size, value + f.Offset, record + f.Offset, caseInsensitive, partial);
}

bool PartialFor(const TSearchOperation& op, TFilterOptions options) {
  return op.PartialCompare && (options & foNoPartialCompare) == 0;
}

std::string_view AnsiField(const TaaFieldAccess& f, const std::uint8_t* record) {
  const auto* s = reinterpret_cast<const char*>(record + f.Offset);
  const auto limit = static_cast<std::size_t>(std::max(f.Size, 0));
  const void* zero = std::memchr(s, 0, limit);
  return {s, zero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(zero) - s) : limit};
}

void WideField(const TaaFieldAccess& f, const std::uint8_t* record, std::u16string& out) {
  const std::size_t chars = static_cast<std::size_t>(std::max(f.Size, 0)) / 2;
  out.resize(chars);
  std::memcpy(out.data(), record + f.Offset, chars * 2);
  const std::size_t end = out.find(u'\0');
  if (end != std::u16string::npos) out.resize(end);
}

// The pattern of a LIKE operation, prepared once per whole-table pass (and
// kept for the per-record tests that follow with the same pattern).
class TaaLikeOperation {
 public:
  TaaLikeOperation(const TaaFieldAccess& f, const std::uint8_t* value, bool caseInsensitive) : field_(f) {
    if (f.Type == ftWideString) {
      std::u16string pattern;
      WideField(f, value, pattern);
      wide_ = std::make_unique<TaaWideLikePattern>(pattern, caseInsensitive);
    } else {
      ansi_ = std::make_unique<TaaAnsiLikePattern>(AnsiField(f, value), caseInsensitive);
    }
  }
  bool Matches(const std::uint8_t* record) {
    if (wide_) {
      WideField(field_, record, scratch_);
      return wide_->Matches(scratch_);
    }
    return ansi_->Matches(AnsiField(field_, record));
  }

 private:
  TaaFieldAccess field_;
  std::unique_ptr<TaaAnsiLikePattern> ansi_;
  std::unique_ptr<TaaWideLikePattern> wide_;
  std::u16string scratch_;
};

// The pattern last used by the per-record test, kept while the same pattern
// is tested on record after record (a find or a locate moving through the
// table) and made afresh when anything it depends on changes.
TaaLikeOperation& CachedLikeOperation(const TaaFieldAccess& f, const std::uint8_t* value,
                                      bool caseInsensitive) {
  struct Cache {
    std::vector<std::uint8_t> Value;
    TaaFieldAccess Field;
    bool CaseInsensitive = false;
    TaaLocaleSettings Locale;
    std::unique_ptr<TaaLikeOperation> Like;
  };
  thread_local Cache cache;
  const auto* begin = value + f.Offset;
  const auto* end = begin + std::max(f.Size, 0);
  const bool same = cache.Like && cache.CaseInsensitive == caseInsensitive && cache.Field.Type == f.Type &&
                    cache.Field.Size == f.Size && cache.Field.Offset == f.Offset &&
                    cache.Field.FieldNo == f.FieldNo && cache.Field.NullFlagsOffset == f.NullFlagsOffset &&
                    std::equal(cache.Value.begin(), cache.Value.end(), begin, end) &&
                    cache.Locale == LocaleSettings();
  if (!same) {
    cache.Like.reset();
    cache.Value.assign(begin, end);
    cache.Field = f;
    cache.CaseInsensitive = caseInsensitive;
    cache.Locale = LocaleSettings();
    cache.Like = std::make_unique<TaaLikeOperation>(f, value, caseInsensitive);
  }
  return *cache.Like;
}

void CheckLikeField(const TaaFieldAccess& f) {
  if (f.FieldNo < 0 || !IsTextType(f.Type)) throw Exception(kLikeOnNonString);
}

TaaRecordsArray& OpenRecords(TDareDataManager& dm, const char* operation) {
  if (!dm.HasRecordPages()) {
    throw Exception(std::string("Error in TDareDataSet.") + operation + " - table is not opened.");
  }
  return dm.GetRecords();
}

// The stretches of index positions a comparison selects, in index order:
// [From, To) triples, the records of a Tested stretch each tested on its
// own (the stretch bounds them but not all of them match).
struct TaaPositionRanges {
  static constexpr std::int32_t kMaxStretches = 3;
  std::int32_t From[kMaxStretches] = {0, 0, 0};
  std::int32_t To[kMaxStretches] = {0, 0, 0};
  bool Tested[kMaxStretches] = {false, false, false};
  std::int32_t Count = 0;
  void Add(std::int32_t from, std::int32_t to, bool tested = false) {
    if (to > from) {
      From[Count] = from;
      To[Count] = to;
      Tested[Count] = tested;
      ++Count;
    }
  }
  [[nodiscard]] bool AnyTested() const {
    return std::any_of(Tested, Tested + Count, [](bool t) { return t; });
  }
  [[nodiscard]] std::int32_t Total() const {
    std::int32_t total = 0;
    for (std::int32_t i = 0; i < Count; ++i) total += To[i] - From[i];
    return total;
  }
};

// The index a comparison runs on, brought up to date.
std::int32_t MatchingIndex(TDareDataManager& dm, const TSearchOperation& op, const TaaFieldAccess& f,
                           TFilterOptions options) {
  const bool caseInsensitive = (options & foCaseInsensitive) != 0;
  const std::string name = (caseInsensitive && IsTextType(f.Type) ? "@@" : "@") + op.FieldName;
  const std::int32_t indexNo = dm.InternalGetIndexNo(name);
  dm.BuildIndex(indexNo);
  return indexNo;
}

// Whether an operator other than LIKE holds for c = compare(value, record).
bool OperatorHolds(TSearchOperator op, int c) {
  switch (op) {
    case soEQ:
      return c == 0;
    case soNEQ:
      return c != 0;
    case soLTE:
      return c >= 0;
    case soGTE:
      return c <= 0;
    case soLT:
      return c > 0;
    case soGT:
      return c < 0;
    default:
      throw Exception(
          "TDareDataSet.IsRecordMatches - Unsupported search operation in TDareDataSet.IsRecordMatches");
  }
}

bool IsComparison(TSearchOperator op) {
  return op == soEQ || op == soNEQ || op == soLT || op == soLTE || op == soGT || op == soGTE;
}

bool NeedsPrefixRun(const TaaFieldAccess& f, const std::uint8_t* value) {
  if (f.FieldNo < 0 || GetBit(value + f.NullFlagsOffset, f.FieldNo)) return false;
  return f.Type == ftWideString || (f.Type == ftString && !Collation().RanksDistinct());
}

// A prefix comparison of text whose collation does not order prefixes as
// it orders whole texts: 16-bit text weighs case and accents after the
// letters of the whole text ("Aa" sorts before "ab", "A" after "a"), and
// 8-bit text in a locale that leaves byte ranks tied goes to the collator
// too. The records whose first characters equal the value then need not
// stand in one run of the index, and the halving search cannot find them.
//
// For 16-bit text they do stand within the run of records whose letters
// begin with the value's letters: from the first record whose letters do
// not sort before the value's (lo) to the first that sorts after the value
// followed by characters of the highest weight (hi). Every record before
// lo compares after the value (its first characters sort before the
// value); records from lo on are tested one by one, except that past hi
// none is equal to the value. Where the value ends with the start of a
// contraction, a record's next characters can change the weights of its
// last characters, and no such run is sound: every record is tested.
TaaPositionRanges SelectPrefixPositions(const TSearchOperation& op, const TaaFieldAccess& f,
                                        const std::uint8_t* value, bool caseInsensitive, std::int32_t n,
                                        const TaaIndexArray& a, TaaRecordReader& records) {
  auto recordAt = [&](std::int32_t x) { return records.Get(a[x]); };
  TaaPositionRanges ranges;
  if (!IsComparison(op.Operator)) {
    throw Exception("TDareDataSet.GetMatchedRecordsArray - Unsupported search operation.");
  }
  std::int32_t lo = 0;
  std::int32_t hi = n;
  if (f.Type == ftWideString) {
    const TaaCollation& collation = Collation();
    std::u16string prefix;
    WideField(f, value, prefix);
    if (!collation.EndsWithContractionStart(prefix.data(), prefix.size(), caseInsensitive)) {
      // The highest weight repeated past any record's length, so that even
      // a record continuing with that character sorts before the bound.
      std::u16string bound = prefix;
      bound.append(static_cast<std::size_t>(std::max(f.Size, 0)) / 2 + 1, u'\uFFFF');
      std::u16string text;
      auto lettersBefore = [&](std::int32_t x, const std::u16string& key) {
        const std::uint8_t* record = recordAt(x);
        if (GetBit(record + f.NullFlagsOffset, f.FieldNo)) return true;
        WideField(f, record, text);
        return collation.CompareWidePrimary(text.data(), text.size(), key.data(), key.size(),
                                            caseInsensitive) < 0;
      };
      lo = PartitionPosition(n, [&](std::int32_t x) { return lettersBefore(x, prefix); });
      hi = lo + PartitionPosition(n - lo, [&](std::int32_t x) { return lettersBefore(lo + x, bound); });
    }
  }
  if (OperatorHolds(op.Operator, 1)) ranges.Add(0, lo);
  if (op.Operator == soEQ || op.Operator == soNEQ) {
    ranges.Add(lo, hi, true);
    if (op.Operator == soNEQ) ranges.Add(hi, n);
  } else {
    ranges.Add(lo, n, true);
  }
  return ranges;
}

// Index-assisted selection: the search, the run of equal keys, the table
// of stretches per operator.
TaaPositionRanges SelectPositions(TDareDataManager& dm, const TSearchOperation& op, TFilterOptions options,
                                  std::int32_t& indexNo) {
  TaaPositionRanges ranges;
  const TaaFieldAccess f = FieldAccess(dm, op.FieldNo);
  indexNo = MatchingIndex(dm, op, f, options);
  const TaaIndexArray& a = dm.GetIndexArray(indexNo);
  const std::int32_t n = std::min(dm.GetRecordCount(), a.Count());
  if (n <= 0) return ranges;
  if (op.ValueBuffer.size() < static_cast<std::size_t>(dm.GetRecordSize())) {
    throw Exception("Error in TDareDataSet.GetMatchedRecordsArray - the operation has no value.");
  }
  const bool caseInsensitive = (options & foCaseInsensitive) != 0;
  const bool partial = PartialFor(op, options);
  const std::uint8_t* value = op.ValueBuffer.data();
  TaaRecordReader records(OpenRecords(dm, "GetMatchedRecordsArray"), dm.GetRecordCount(), dm.GetRecordSize());
  if (partial && NeedsPrefixRun(f, value)) {
    return SelectPrefixPositions(op, f, value, caseInsensitive, n, a, records);
  }
  auto compareAt = [&](std::int32_t x) {
    return CompareOnField(f, value, records.Get(a[x]), caseInsensitive, partial);
  };
  // The run of equal keys by its two bounds (the run is contiguous, so
  // these are the ends a walk from any of its entries would find); when
  // there is none, p is where the key would stand.
  const std::int32_t p = LowerBoundPosition(n, compareAt);
  std::int32_t first = -1;
  std::int32_t last = -1;
  if (p < n && compareAt(p) == 0) {
    first = p;
    last = p + UpperBoundPosition(n - p - 1, [&](std::int32_t x) { return compareAt(p + 1 + x); });
  }
  const bool run = first >= 0;
  switch (op.Operator) {
    case soEQ:
      if (run) ranges.Add(first, last + 1);
      break;
    case soNEQ:
      if (run) {
        ranges.Add(0, first);
        ranges.Add(last + 1, n);
      } else {
        ranges.Add(0, n);
      }
      break;
    case soLT:
      ranges.Add(0, run ? first : p);
      break;
    case soLTE:
      ranges.Add(0, run ? last + 1 : p);
      break;
    case soGT:
      ranges.Add(run ? last + 1 : p, n);
      break;
    case soGTE:
      ranges.Add(run ? first : p, n);
      break;
    default:
      throw Exception("TDareDataSet.GetMatchedRecordsArray - Unsupported search operation.");
  }
  return ranges;
}

// The comparison of the records of a Tested stretch with the value. A
// 16-bit record whose first characters are the value's, character for
// character (after upper-casing where case does not count), is equal to it
// without asking the collator: that is most records of the stretch.
class TaaStretchTest {
 public:
  TaaStretchTest(const TaaFieldAccess& f, const TSearchOperation& op, bool caseInsensitive, bool partial)
      : f_(f), value_(op.ValueBuffer.data()), caseInsensitive_(caseInsensitive), partial_(partial) {
    if (f.Type == ftWideString && partial && !GetBit(value_ + f.NullFlagsOffset, f.FieldNo)) {
      WideField(f, value_, prefix_);
      Fold(prefix_);
      quick_ = true;
    }
  }
  int Compare(const std::uint8_t* record) {
    if (quick_ && !GetBit(record + f_.NullFlagsOffset, f_.FieldNo) && StartsWithPrefix(record + f_.Offset)) {
      return 0;
    }
    return CompareOnField(f_, value_, record, caseInsensitive_, partial_);
  }

 private:
  // The prefix fits the field (it came from a value of the same field), and
  // a zero character of the record ends the match.
  bool StartsWithPrefix(const std::uint8_t* text) const {
    for (std::size_t i = 0; i < prefix_.size(); ++i) {
      char16_t c;
      std::memcpy(&c, text + 2 * i, 2);
      if (c == 0) return false;
      if (caseInsensitive_) c = collation_->WideUpper(c);
      if (c != prefix_[i]) return false;
    }
    return true;
  }
  void Fold(std::u16string& s) const {
    if (!caseInsensitive_) return;
    for (auto& c : s) c = collation_->WideUpper(c);
  }

  TaaFieldAccess f_;
  const std::uint8_t* value_;
  bool caseInsensitive_;
  bool partial_;
  bool quick_ = false;
  const TaaCollation* collation_ = &Collation();
  std::u16string prefix_;
};

// Calls emit(record number) for every selected record in index order,
// until emit returns false; the records of a Tested stretch are compared
// with the value one by one.
template <typename Emit>
void ForEachSelected(TDareDataManager& dm, const TSearchOperation& op, TFilterOptions options,
                     const TaaPositionRanges& ranges, const TaaIndexArray& a, Emit&& emit) {
  if (ranges.Count == 0) return;
  const TaaFieldAccess f = FieldAccess(dm, op.FieldNo);
  TaaStretchTest test(f, op, (options & foCaseInsensitive) != 0, PartialFor(op, options));
  std::unique_ptr<TaaRecordReader> records;
  if (ranges.AnyTested()) {
    records = std::make_unique<TaaRecordReader>(OpenRecords(dm, "GetMatchedRecordsArray"),
                                                dm.GetRecordCount(), dm.GetRecordSize());
  }
  constexpr std::int32_t kPiece = 4096;
  std::int32_t piece[kPiece];
  for (std::int32_t i = 0; i < ranges.Count; ++i) {
    for (std::int32_t from = ranges.From[i]; from < ranges.To[i]; from += kPiece) {
      const std::int32_t length = std::min(kPiece, ranges.To[i] - from);
      a.CopyTo(piece, from, length);
      for (std::int32_t k = 0; k < length; ++k) {
        const std::int32_t r = piece[k];
        if (ranges.Tested[i] && !OperatorHolds(op.Operator, test.Compare(records->Get(r)))) continue;
        if (!emit(r)) return;
      }
    }
  }
}

void CheckNotLike(const TSearchOperation& op) {
  if (IsLike(op.Operator)) {
    throw Exception(
        "TDareDataSet.GetMatchedRecordsArray - Like operator is not supported in GetMatchedRecordsArray "
        "procedure.");
  }
}

void SetNullFlags(const TDareDataManager& dm, std::uint8_t* buffer, bool isNull) {
  std::memset(buffer + dm.GetDataSize() + 4, isNull ? 0xFF : 0,
              static_cast<std::size_t>(dm.GetNullFlagsSize()));
}

// Zeroed engine record, every field null, the provisional record ID.
void MakeBlankRecord(const TDareDataManager& dm, std::uint8_t* buffer) {
  std::memset(buffer, 0, static_cast<std::size_t>(dm.GetRecordSize()));
  SetNullFlags(dm, buffer, true);
  dm.SetRecordID(buffer, dm.GetTableHeader().AutoIncValue + 1);
}

[[noreturn]] void FailInteger(const std::string& text) {
  throw EConvertError("'" + text + "' is not a valid integer value");
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[i]);
    if (std::tolower(ca) != std::tolower(cb)) return false;
  }
  return true;
}

void StoreValue(const TaaFieldAccess& f, const std::string& text, std::uint8_t* p) {
  switch (f.Type) {
    case ftString: {
      const std::size_t n = std::min(text.size(), static_cast<std::size_t>(std::max(f.Size - 1, 0)));
      std::memcpy(p, text.data(), n);
      p[n] = 0;
      break;
    }
    case ftSmallint: {
      const std::int32_t v = aaStrToInt(text);
      if (v < -32768 || v > 32767) FailInteger(text);
      le::Store<std::int16_t>(p, static_cast<std::int16_t>(v));
      break;
    }
    case ftWord: {
      const std::int32_t v = aaStrToInt(text);
      if (v < 0 || v > 65535) FailInteger(text);
      le::Store<std::uint16_t>(p, static_cast<std::uint16_t>(v));
      break;
    }
    case ftInteger:
    case ftAutoInc:
      le::StoreI32(p, aaStrToInt(text));
      break;
    case ftBoolean:
      le::Store<std::int16_t>(p, EqualsIgnoringCase(text, "true") ? 1 : 0);
      break;
    case ftFloat:
    case ftCurrency:
      le::StoreF64(p, aaStrToFloat(text));
      break;
    case ftDate:
      le::StoreI32(p, aaStrToDateTime(text).DayNumber);
      break;
    case ftTime:
      le::StoreI32(p, aaStrToDateTime(text).Milliseconds);
      break;
    case ftDateTime: {
      const TaaDateTimeValue v = aaStrToDateTime(text);
      le::StoreF64(p, static_cast<double>(v.DayNumber) * kMillisecondsPerDay + v.Milliseconds);
      break;
    }
    case ftWideString: {
      std::u16string wide = AnsiToUtf16(text);
      const std::size_t room = static_cast<std::size_t>(std::max(f.Size - 2, 0)) / 2;
      if (wide.size() > room) wide.resize(room);
      std::memcpy(p, wide.data(), wide.size() * 2);
      p[wide.size() * 2] = 0;
      p[wide.size() * 2 + 1] = 0;
      break;
    }
    case ftLargeint:
      le::Store<std::int64_t>(p, aaStrToInt64(text));
      break;
    default:
      throw Exception("Error in TDareDataSet.PrepareValueBuffer - unsupported field type!");
  }
}

}  // namespace

void PrepareValueBuffer(const TDareDataManager& dm, std::int32_t bufferSize, TSearchOperation& op,
                        const std::string& valueText) {
  const TaaFieldAccess f = FieldAccess(dm, op.FieldNo);
  if (IsLike(op.Operator)) CheckLikeField(f);
  const std::size_t size = static_cast<std::size_t>(std::max(bufferSize, dm.GetRecordBufferSize()));
  op.ValueBuffer.assign(std::max(size, static_cast<std::size_t>(dm.GetRecordSize())), 0);
  std::uint8_t* buffer = op.ValueBuffer.data();
  const bool hasValue = !valueText.empty();
  if (hasValue) {
    MakeBlankRecord(dm, buffer);
    if (op.FieldNo < 0) dm.SetRecordID(buffer, aaStrToInt(valueText));
  }
  if (op.Operator == soIsNull || (op.Operator == soEQ && !hasValue)) {
    op.Operator = soEQ;
    SetNullFlags(dm, buffer, true);
  } else if (op.Operator == soIsNotNull || (op.Operator == soNEQ && !hasValue)) {
    op.Operator = soNEQ;
    SetNullFlags(dm, buffer, true);
  } else {
    SetNullFlags(dm, buffer, false);
  }
  if (hasValue && op.FieldNo >= 0) StoreValue(f, valueText, buffer + f.Offset);
}

std::int32_t GetMatchedRecordsArray(TDareDataManager& dm, const TSearchOperation& op, TFilterOptions options,
                                    TaaGMRMode mode, std::vector<std::int32_t>* records) {
  CheckNotLike(op);
  if (records != nullptr) records->clear();
  std::int32_t indexNo = 0;
  const TaaPositionRanges ranges = SelectPositions(dm, op, options, indexNo);
  const TaaIndexArray& a = dm.GetIndexArray(indexNo);
  if (ranges.AnyTested()) {
    std::int32_t count = 0;
    ForEachSelected(dm, op, options, ranges, a, [&](std::int32_t r) {
      ++count;
      if (records != nullptr && mode != aagmrReturnCountOnly) records->push_back(r);
      return mode != aagmrReturnOneRecordOnly;
    });
    return count;
  }
  const std::int32_t total = ranges.Total();
  if (mode == aagmrReturnCountOnly || total == 0) return total;
  if (mode == aagmrReturnOneRecordOnly) {
    if (records != nullptr) records->push_back(a[ranges.From[0]]);
    return 1;
  }
  if (records != nullptr) {
    records->resize(static_cast<std::size_t>(total));
    std::int32_t at = 0;
    for (std::int32_t i = 0; i < ranges.Count; ++i) {
      const std::int32_t length = ranges.To[i] - ranges.From[i];
      a.CopyTo(records->data() + at, ranges.From[i], length);
      at += length;
    }
  }
  return total;
}

void GetMatchedRecords(TDareDataManager& dm, const TSearchOperation& op, TFilterOptions options,
                       TBitsArray& selection) {
  const std::int32_t n = dm.GetRecordCount();
  if (n <= 0) return;
  if (selection.Size() < n) {
    throw Exception("Error in TDareDataSet.GetMatchedRecords - the selection has " +
                    std::to_string(selection.Size()) + " entries for " + std::to_string(n) + " records.");
  }
  std::uint8_t* bits = selection.Data();
  const TaaFieldAccess f = FieldAccess(dm, op.FieldNo);
  if (IsLike(op.Operator)) {
    CheckLikeField(f);
    if (op.ValueBuffer.size() < static_cast<std::size_t>(dm.GetRecordSize())) {
      throw Exception("Error in TDareDataSet.GetMatchedRecords - the operation has no value.");
    }
    TaaLikeOperation like(f, op.ValueBuffer.data(), (options & foCaseInsensitive) != 0);
    const std::uint8_t wanted = op.Operator == soLike ? 1 : 0;
    // One pass through the file that leaves the record cache as it is: a
    // LIKE over a large table does not fill memory with every record.
    TaaRecordScan scan(OpenRecords(dm, "GetMatchedRecords"), 0, n);
    (void)scan.FindFirst([&](std::int32_t r, const std::uint8_t* record) {
      if (!GetBit(record + f.NullFlagsOffset, f.FieldNo) && (like.Matches(record) ? 1 : 0) == wanted)
        bits[r] = 1;
      return false;
    });
    return;
  }
  std::int32_t indexNo = 0;
  const TaaPositionRanges ranges = SelectPositions(dm, op, options, indexNo);
  ForEachSelected(dm, op, options, ranges, dm.GetIndexArray(indexNo), [&](std::int32_t r) {
    if (r >= 0 && r < n) bits[r] = 1;
    return true;
  });
}

namespace {

// One record's test with the field and options worked out once.
bool MatchesOnField(const TaaFieldAccess& f, const TSearchOperation& op, bool caseInsensitive, bool partial,
                    TaaLikeOperation* like, const std::uint8_t* record) {
  if (like != nullptr) {
    if (GetBit(record + f.NullFlagsOffset, f.FieldNo)) return false;
    const bool matches = like->Matches(record);
    return op.Operator == soLike ? matches : !matches;
  }
  return OperatorHolds(op.Operator,
                       CompareOnField(f, op.ValueBuffer.data(), record, caseInsensitive, partial));
}

}  // namespace

bool IsRecordMatches(const TDareDataManager& dm, const TSearchOperation& op, TFilterOptions options,
                     const std::uint8_t* record) {
  const TaaFieldAccess f = FieldAccess(dm, op.FieldNo);
  if (op.ValueBuffer.size() < static_cast<std::size_t>(dm.GetRecordSize())) {
    throw Exception("Error in TDareDataSet.IsRecordMatches - the operation has no value.");
  }
  const bool caseInsensitive = (options & foCaseInsensitive) != 0;
  TaaLikeOperation* like = nullptr;
  if (IsLike(op.Operator)) {
    CheckLikeField(f);
    like = &CachedLikeOperation(f, op.ValueBuffer.data(), caseInsensitive);
  }
  return MatchesOnField(f, op, caseInsensitive, PartialFor(op, options), like, record);
}

bool HasUsableIndex(const TDareDataManager& dm, const TSearchOperation& op, TFilterOptions options) {
  const TaaFieldAccess f = FieldAccess(dm, op.FieldNo);
  const bool caseInsensitive = (options & foCaseInsensitive) != 0;
  const std::string name = (caseInsensitive && IsTextType(f.Type) ? "@@" : "@") + op.FieldName;
  std::int32_t indexNo = -1;
  try {
    indexNo = dm.InternalGetIndexNo(name);
  } catch (const Exception&) {
    return true;  // no index at all: the indexed answer reports it
  }
  return dm.GetIndexValid(indexNo);
}

std::int32_t ScanMatchedRecords(TDareDataManager& dm, const TSearchOperation& op, TFilterOptions options,
                                std::int32_t limit, std::vector<std::int32_t>* records) {
  if (records != nullptr) records->clear();
  const TaaFieldAccess f = FieldAccess(dm, op.FieldNo);
  if (op.ValueBuffer.size() < static_cast<std::size_t>(dm.GetRecordSize())) {
    throw Exception("Error in TDareDataSet.IsRecordMatches - the operation has no value.");
  }
  const bool caseInsensitive = (options & foCaseInsensitive) != 0;
  const bool partial = PartialFor(op, options);
  std::unique_ptr<TaaLikeOperation> like;
  if (IsLike(op.Operator)) {
    CheckLikeField(f);
    like = std::make_unique<TaaLikeOperation>(f, op.ValueBuffer.data(), caseInsensitive);
  }
  std::int32_t found = 0;
  if (limit == 0) return 0;
  TaaRecordScan scan(OpenRecords(dm, "ScanMatchedRecords"), 0, dm.GetRecordCount());
  (void)scan.FindFirst([&](std::int32_t r, const std::uint8_t* record) {
    if (!MatchesOnField(f, op, caseInsensitive, partial, like.get(), record)) return false;
    if (records != nullptr) records->push_back(r);
    return ++found == limit;
  });
  return found;
}

std::int32_t TaaDataManagerSearchTarget::GetSearchFieldNo(const std::string& name) {
  return dm_->InternalGetFieldNo(name);
}

void TaaDataManagerSearchTarget::PrepareValueBuffer(TSearchOperation& operation,
                                                    const std::string& valueText) {
  engine::PrepareValueBuffer(*dm_, bufferSize_, operation, valueText);
}

std::int32_t TaaDataManagerSearchTarget::GetSearchRecordCount() {
  return dm_->GetRecordCount();
}

void TaaDataManagerSearchTarget::GetMatchedRecords(const TSearchOperation& operation, TFilterOptions options,
                                                   TBitsArray& selection) {
  engine::GetMatchedRecords(*dm_, operation, options, selection);
}

bool TaaDataManagerSearchTarget::IsRecordMatches(const TSearchOperation& operation, TFilterOptions options,
                                                 const std::uint8_t* record) {
  return engine::IsRecordMatches(*dm_, operation, options, record);
}

}  // namespace bidlark::engine

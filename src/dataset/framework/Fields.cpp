/*
 * Implements field values for datasets: definitions, the owned list of field objects, and
 * conversions between native record bytes and strings, numbers, dates and variants. A read goes
 * from a typed accessor through TField::GetData to the dataset's GetFieldData, which fills a small
 * native buffer that the accessor decodes; false there means null. A write goes the other way: the
 * value is converted and range checked, encoded into a native buffer and handed to SetData, which
 * checks the dataset's state before SetFieldData stores it. BLOB contents bypass those buffers and
 * travel through streams the dataset creates. The field list can only be extended or cleared while
 * the dataset is closed.
 */
#include "dataset/framework/Fields.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "dataset/framework/DataSet.h"
#include "dataset/framework/ValueText.h"
#include "engine/collation/LocaleSettings.h"
#include "engine/index/IndexNames.h"
#include "engine/support/LittleEndian.h"

namespace bidlark::dataset::framework {

namespace le = engine::le;

namespace {

// Room for one native value: on the stack for the usual sizes.
class TValueBuffer {
 public:
  // At least one byte is kept so that data() is usable even for types whose DataSize() is 0. A
  // string of size 263 needs 264 bytes and still fits the array; size 264 needs 265 and goes to
  // the vector. Only the first n bytes are zeroed, which is all that size() reports.
  explicit TValueBuffer(std::int32_t size) {
    const auto n = static_cast<std::size_t>(std::max(size, 1));
    if (n > sizeof small_) {
      big_.assign(n, 0);
      data_ = big_.data();
    } else {
      std::memset(small_, 0, n);
    }
    size_ = n;
  }
  // data_ may point into this object's own small_, so a member-wise copy would point into the
  // source object instead.
  TValueBuffer(const TValueBuffer&) = delete;
  TValueBuffer& operator=(const TValueBuffer&) = delete;
  [[nodiscard]] std::uint8_t* data() { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  std::uint8_t small_[264];
  std::vector<std::uint8_t> big_;
  std::uint8_t* data_ = small_;
  std::size_t size_ = 0;
};

}  // namespace

// ---- definitions ----

TFieldDef& TFieldDefs::Add(const std::string& name, TFieldType type, std::int32_t size, bool required) {
  // Field numbers start at 1 and follow the order of addition: the number is taken before the
  // push, so the third definition gets 3.
  TFieldDef def;
  def.Name = name;
  def.DataType = type;
  def.Size = size;
  def.Required = required;
  def.FieldNo = Count() + 1;
  items_.push_back(def);
  return items_.back();
}

// Returns nullptr when no definition has the name; with duplicates the first one added wins.
const TFieldDef* TFieldDefs::Find(const std::string& name) const {
  for (const TFieldDef& def : items_) {
    if (engine::SameTextAscii(def.Name, name)) return &def;
  }
  return nullptr;
}

TIndexDef& TIndexDefs::Add(TIndexDef def) {
  items_.push_back(std::move(def));
  return items_.back();
}

std::int32_t TIndexDefs::IndexOf(const std::string& name) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (engine::SameTextAscii(items_[i].Name, name)) return static_cast<std::int32_t>(i);
  }
  return -1;
}

std::string FieldTypeName(TFieldType type) {
  if (const engine::TaaSupportedFieldType* t = engine::FindSupportedFieldType(type)) return t->DisplayName;
  return "Unknown";
}

// Size is passed on only for strings, wide strings and bytes, since the other types have a fixed
// width or none. A type without a field class gives nullptr, which the caller must test before
// passing the result to TFields::Add, because Add dereferences it at once.
std::unique_ptr<TField> CreateField(TFieldType type, const std::string& name, std::int32_t size) {
  switch (type) {
    case engine::ftString:
      return std::make_unique<TStringField>(name, size);
    case engine::ftWideString:
      return std::make_unique<TWideStringField>(name, size);
    case engine::ftSmallint:
      return std::make_unique<TSmallintField>(name);
    case engine::ftWord:
      return std::make_unique<TWordField>(name);
    case engine::ftInteger:
      return std::make_unique<TIntegerField>(name);
    case engine::ftAutoInc:
      return std::make_unique<TAutoIncField>(name);
    case engine::ftLargeint:
      return std::make_unique<TLargeintField>(name);
    case engine::ftFloat:
      return std::make_unique<TFloatField>(name);
    case engine::ftCurrency:
      return std::make_unique<TCurrencyField>(name);
    case engine::ftBCD:
      return std::make_unique<TBCDField>(name);
    case engine::ftBoolean:
      return std::make_unique<TBooleanField>(name);
    case engine::ftDate:
      return std::make_unique<TDateField>(name);
    case engine::ftTime:
      return std::make_unique<TTimeField>(name);
    case engine::ftDateTime:
      return std::make_unique<TDateTimeField>(name);
    case engine::ftBytes:
      return std::make_unique<TBytesField>(name, size);
    case engine::ftBlob:
      return std::make_unique<TBlobField>(name);
    case engine::ftMemo:
      return std::make_unique<TMemoField>(name);
    case engine::ftGraphic:
      return std::make_unique<TGraphicField>(name);
    case engine::ftFmtMemo:
      return std::make_unique<TFmtMemoField>(name);
    default:
      return nullptr;
  }
}

// ---- TFields ----

TField& TFields::Add(std::unique_ptr<TField> field) {
  // Adding is refused while the dataset is open.
  FDataSet.CheckInactive();
  if (FindField(field->FieldName()) != nullptr)
    DatabaseError("Duplicate field name '" + field->FieldName() + "'");
  // The back pointer is what GetData and SetData later use to reach the record; without it both
  // raise.
  field->FDataSet = &FDataSet;
  items_.push_back(std::move(field));
  return *items_.back();
}

// Destroys the field objects, so pointers and references obtained from FindField, FieldByName or
// Add are dangling afterwards.
void TFields::Clear() {
  FDataSet.CheckInactive();
  items_.clear();
}

TField* TFields::FindField(const std::string& name) const {
  for (const auto& field : items_) {
    if (engine::SameTextAscii(field->FieldName(), name)) return field.get();
  }
  return nullptr;
}

TField& TFields::FieldByName(const std::string& name) const {
  TField* field = FindField(name);
  if (field == nullptr) DatabaseError("Field '" + name + "' not found");
  return *field;
}

TField* TFields::FieldByNumber(std::int32_t fieldNo) const {
  for (const auto& field : items_) {
    // Numbers of 0 or below never match, so a field that carries no definition number cannot be
    // found by asking for 0.
    if (field->FieldNo() == fieldNo && fieldNo > 0) return field.get();
  }
  return nullptr;
}

// ---- TField ----

TField::TField(TFieldType type, std::string fieldName, std::int32_t size)
    : FDataType(type), FFieldName(std::move(fieldName)), FSize(size) {}

// The kind may change freely while the field belongs to no dataset; once it does, the dataset must
// be closed.
void TField::SetFieldKind(TFieldKind kind) {
  if (FDataSet != nullptr) FDataSet->CheckInactive();
  FFieldKind = kind;
}

// Bytes a native value of this field occupies, which is also the buffer size the readers provide.
// Types stored outside the record buffer, such as BLOBs, give 0.
std::int32_t TField::DataSize() const {
  switch (FDataType) {
    case engine::ftString:
      // One extra byte holds the terminating zero.
      return FSize + 1;
    case engine::ftWideString:
      // The size of a wide string counts bytes, not characters: ten characters have size 20 and
      // need 22 bytes with the two-byte terminator.
      return FSize + 2;
    case engine::ftSmallint:
    case engine::ftWord:
    case engine::ftBoolean:
      return 2;
    case engine::ftInteger:
    case engine::ftAutoInc:
      return 4;
    case engine::ftFloat:
    case engine::ftCurrency:
    case engine::ftBCD:
    case engine::ftLargeint:
    case engine::ftDate:
    case engine::ftTime:
    case engine::ftDateTime:
      return 8;
    case engine::ftBytes:
      return FSize;
    default:
      return 0;
  }
}

// Returns false for a null value, in which case callers ignore the buffer. The buffer must hold
// DataSize() bytes, or be nullptr to ask only whether there is a value.
bool TField::GetData(void* buffer) const {
  if (FDataSet == nullptr || !FDataSet->Active())
    DatabaseError("Cannot perform this operation on a closed dataset");
  return FDataSet->GetFieldData(*this, buffer);
}

// Gate for the buffer-based writes: it raises on the first failed check, so the dataset sees
// nothing of a refused value. A nullptr buffer stores null.
void TField::SetData(const void* buffer) {
  if (FDataSet == nullptr) DatabaseError("Field '" + FFieldName + "' has no dataset");
  const TDataSetState state = FDataSet->State();
  if (state == dsInactive) DatabaseError("Cannot perform this operation on a closed dataset");
  // Browse is the main state left out: a record must be in edit or insert before its fields can
  // change. The temporary states are allowed because they write to other buffers than the browsed
  // record.
  const bool writeState = state == dsEdit || state == dsInsert || state == dsSetKey ||
                          state == dsCalcFields || state == dsFilter || state == dsNewValue;
  if (!writeState) DatabaseError("Dataset not in edit or insert mode");
  // Read-only still permits search keys and calculated results to be filled in, as neither is a
  // user's change to the stored record.
  if (ReadOnly && state != dsSetKey && state != dsCalcFields)
    DatabaseError("Field '" + GetDisplayLabel() + "' cannot be modified");
  // Given the write states accepted above, this refuses calculated fields only in the filter and
  // new-value states.
  if (Calculated() && state != dsCalcFields && state != dsSetKey && state != dsEdit && state != dsInsert)
    DatabaseError("Field '" + GetDisplayLabel() + "' cannot be modified");
  FDataSet->SetFieldData(*this, buffer);
}

void TField::Validate(const void* buffer) {
  if (OnValidate) OnValidate(*this, buffer);
}

bool TField::IsNull() const {
  // A BLOB has no fixed-size native value to receive, so only its presence is asked for. Other
  // types read the value into a scratch buffer and drop it, which is why the typed reads avoid
  // calling this first.
  if (IsBlob()) return !GetData(nullptr);
  TValueBuffer tmp(DataSize());
  return !GetData(tmp.data());
}

void TField::AccessError(const char* typeName) const {
  DatabaseError("Cannot access field '" + FFieldName + "' as type " + typeName);
}

void TField::ConvertError(const std::string& text, const char* what) const {
  DatabaseError("'" + text + "' is not a valid " + what);
}

// The numbers pass through double, so a 64-bit value beyond 2^53 may appear rounded in the
// message; the 16-bit and 32-bit limits are exact.
void TField::RangeError(double value, double low, double high) const {
  DatabaseError(FormatFloatText(value) + " is not a valid value for field '" + GetDisplayLabel() +
                "'. The allowed range is " + FormatFloatText(low) + " to " + FormatFloatText(high));
}

// The base accessors raise, so a field class supports exactly the conversions it overrides.
// AsLargeInt and SetAsLargeInt are the exceptions: they fall back on the 32-bit pair.
std::string TField::AsString() const {
  AccessError("String");
}
void TField::SetAsString(const std::string&) {
  AccessError("String");
}
std::int32_t TField::AsInteger() const {
  AccessError("Integer");
}
void TField::SetAsInteger(std::int32_t) {
  AccessError("Integer");
}
std::int64_t TField::AsLargeInt() const {
  return AsInteger();
}
void TField::SetAsLargeInt(std::int64_t value) {
  // Checked before the narrowing cast below, which would otherwise silently change a value such as
  // 3000000000.
  if (value < INT32_MIN || value > INT32_MAX) AccessError("Largeint");
  SetAsInteger(static_cast<std::int32_t>(value));
}
double TField::AsFloat() const {
  AccessError("Float");
}
void TField::SetAsFloat(double) {
  AccessError("Float");
}
bool TField::AsBoolean() const {
  AccessError("Boolean");
}
void TField::SetAsBoolean(bool) {
  AccessError("Boolean");
}
TDateTime TField::AsDateTime() const {
  AccessError("DateTime");
}
void TField::SetAsDateTime(TDateTime) {
  AccessError("DateTime");
}

TVariant TField::AsVariant() const {
  if (IsNull()) return TVariant::Null();
  return TVariant(AsString());
}

void TField::SetAsVariant(const TVariant& value) {
  if (value.IsNullOrEmpty()) {
    Clear();
  } else {
    SetAsString(value.AsString());
  }
}

std::string TField::GetText(bool) const {
  return AsString();
}

std::string TField::DisplayText() const {
  // A null field shows as empty text, but a null BLOB still goes to GetText, which has a
  // placeholder for it. OnGetText runs in both cases and may replace the text, so it can also give
  // nulls a caption.
  std::string text = IsNull() && !IsBlob() ? std::string() : GetText(true);
  if (OnGetText) OnGetText(const_cast<TField&>(*this), text, true);
  return text;
}

std::string TField::Text() const {
  // Same path as DisplayText with the flag false, which asks for the text to edit: a memo then
  // yields its contents instead of a placeholder.
  std::string text = IsNull() && !IsBlob() ? std::string() : GetText(false);
  if (OnGetText) OnGetText(const_cast<TField&>(*this), text, false);
  return text;
}

void TField::SetText(const std::string& text) {
  // A handler takes over completely: nothing is stored unless it sets the field itself.
  if (OnSetText) {
    OnSetText(*this, text);
  } else {
    SetAsString(text);
  }
}

void TField::FocusControl() {
  if (FDataSet != nullptr) FDataSet->DataEvent(deFocusControl, this);
}

// ---- strings ----

std::string TStringField::AsString() const {
  TValueBuffer buf(DataSize());
  if (!GetData(buf.data())) return {};
  const auto* p = reinterpret_cast<const char*>(buf.data());
  // The search stops one byte short of the buffer, so at most Size() characters are returned even
  // if the terminator is absent. A zero byte inside the value ends the text early.
  return std::string(p, strnlen(p, buf.size() - 1));
}

void TStringField::SetAsString(const std::string& value) {
  TValueBuffer buf(DataSize());
  // Longer text is cut to Size() without an error: size 3 stores "abcd" as "abc". The zeroed
  // buffer supplies the terminator. Empty text is passed on as a value, not as null, unlike in the
  // number and date fields.
  const std::size_t n = std::min(value.size(), static_cast<std::size_t>(Size()));
  std::memcpy(buf.data(), value.data(), n);
  SetData(buf.data());
}

std::int32_t TStringField::AsInteger() const {
  const std::string s = AsString();
  // Null and empty text both read as 0; any other text must parse and fit 32 bits, or the
  // conversion raises.
  if (s.empty()) return 0;
  const auto v = ParseIntegerText(s);
  if (!v || *v < INT32_MIN || *v > INT32_MAX) ConvertError(s, "integer value");
  return static_cast<std::int32_t>(*v);
}

double TStringField::AsFloat() const {
  const std::string s = AsString();
  if (s.empty()) return 0;
  const auto v = ParseFloatText(s);
  if (!v) ConvertError(s, "floating point value");
  return *v;
}

void TStringField::SetAsFloat(double value) {
  SetAsString(FormatFloatText(value));
}

bool TStringField::AsBoolean() const {
  const std::string s = AsString();
  // Only the first letter counts, so "yes" and "True" are true, while other text, including "1",
  // is false.
  return !s.empty() && (s[0] == 'T' || s[0] == 't' || s[0] == 'Y' || s[0] == 'y');
}

TVariant TStringField::AsVariant() const {
  // Wide text is held as UTF-16 units, so it must go through the overridden AsString rather than
  // being read as single bytes below.
  if (DataType() == engine::ftWideString) {
    if (IsNull()) return TVariant::Null();
    return TVariant(AsString());
  }
  TValueBuffer buf(DataSize());
  if (!GetData(buf.data())) return TVariant::Null();
  const auto* p = reinterpret_cast<const char*>(buf.data());
  return TVariant(std::string(p, strnlen(p, buf.size() - 1)));
}

TWideStringField::TWideStringField(std::string name, std::int32_t size)
    : TStringField(engine::ftWideString, std::move(name), size) {}

std::u16string TWideStringField::AsWideString() const {
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(DataSize()), 0);
  if (!GetData(buf.data())) return {};
  std::u16string text;
  // Units are stored low byte first: 41 00 is 'A'. The first zero unit ends the text, and the
  // bound on i + 1 keeps an odd trailing byte from being read as half a unit.
  for (std::size_t i = 0; i + 1 < buf.size(); i += 2) {
    const auto c = static_cast<char16_t>(buf[i] | (buf[i + 1] << 8));
    if (c == 0) break;
    text += c;
  }
  return text;
}

void TWideStringField::SetAsWideString(const std::u16string& value) {
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(DataSize()), 0);
  // Size() is in bytes, so half of it is the number of units that fit: size 20 keeps ten and drops
  // the rest. The last two bytes of the buffer stay zero as terminator.
  const std::size_t n = std::min(value.size(), static_cast<std::size_t>(Size() / 2));
  for (std::size_t i = 0; i < n; ++i) {
    buf[2 * i] = static_cast<std::uint8_t>(value[i] & 0xFF);
    buf[2 * i + 1] = static_cast<std::uint8_t>(value[i] >> 8);
  }
  SetData(buf.data());
}

// Overriding this pair is enough for the inherited number and boolean conversions to work on wide
// text, since they go through AsString and SetAsString.
std::string TWideStringField::AsString() const {
  return engine::Utf16ToAnsi(AsWideString());
}

void TWideStringField::SetAsString(const std::string& value) {
  SetAsWideString(engine::AnsiToUtf16(value));
}

// ---- integers ----

TIntegerField::TIntegerField(TFieldType type, std::string name) : TField(type, std::move(name)) {}

// With MaxValue this gives the range SetAsLargeInt accepts. The default covers the plain 32-bit
// types.
std::int64_t TIntegerField::MinValue() const {
  switch (DataType()) {
    case engine::ftSmallint:
      return INT16_MIN;
    case engine::ftWord:
      return 0;
    case engine::ftLargeint:
      return INT64_MIN;
    default:
      return INT32_MIN;
  }
}

std::int64_t TIntegerField::MaxValue() const {
  switch (DataType()) {
    case engine::ftSmallint:
      return INT16_MAX;
    case engine::ftWord:
      return UINT16_MAX;
    case engine::ftLargeint:
      return INT64_MAX;
    default:
      return INT32_MAX;
  }
}

namespace {

// A field's value from the bytes GetData gave. The typed reads (AsVariant,
// AsString) read the data once and decode it, rather than asking IsNull
// first and reading again.
std::int64_t decodeInteger(TFieldType type, const std::uint8_t* buf) {
  // The width and sign here must match what SetAsLargeInt stores. The bytes FF FF are -1 as
  // Smallint but 65535 as Word.
  switch (type) {
    case engine::ftSmallint:
      return le::Load<std::int16_t>(buf);
    case engine::ftWord:
      return le::Load<std::uint16_t>(buf);
    case engine::ftLargeint:
      return le::Load<std::int64_t>(buf);
    default:
      return le::Load<std::int32_t>(buf);
  }
}

TDateTime decodeDateTime(TFieldType type, const std::uint8_t* buf) {
  switch (type) {
    case engine::ftDate:
      // A date is a whole number of days in four bytes.
      return le::Load<std::int32_t>(buf);
    case engine::ftTime:
      // A time is a count of milliseconds within day 0.
      return JoinDateTime(0, le::Load<std::int32_t>(buf));
    default: {
      // A date with time is one double counting milliseconds, turned into days here: 216000000
      // becomes 2.5, noon of day 2.
      const double ms = le::Load<double>(buf);
      return ms / kMsPerDay;
    }
  }
}

}  // namespace

std::int64_t TIntegerField::AsLargeInt() const {
  std::uint8_t buf[8] = {};
  // Null reads as 0, so a caller that must tell the two apart needs IsNull or AsVariant. Eight
  // bytes suffice for the widest integer type.
  if (!GetData(buf)) return 0;
  return decodeInteger(DataType(), buf);
}

std::int32_t TIntegerField::AsInteger() const {
  const std::int64_t v = AsLargeInt();
  // Only a Largeint can fail here; the narrower types always fit.
  if (v < INT32_MIN || v > INT32_MAX) AccessError("Integer");
  return static_cast<std::int32_t>(v);
}

void TIntegerField::SetAsLargeInt(std::int64_t value) {
  // This check makes the narrowing casts below lossless: 70000 in a Word field raises instead of
  // being stored as 4464. For Largeint it can never fail.
  if (value < MinValue() || value > MaxValue())
    RangeError(static_cast<double>(value), static_cast<double>(MinValue()), static_cast<double>(MaxValue()));
  std::uint8_t buf[8] = {};
  switch (DataType()) {
    case engine::ftSmallint:
      le::Store<std::int16_t>(buf, static_cast<std::int16_t>(value));
      break;
    case engine::ftWord:
      le::Store<std::uint16_t>(buf, static_cast<std::uint16_t>(value));
      break;
    case engine::ftLargeint:
      le::Store<std::int64_t>(buf, value);
      break;
    default:
      le::Store<std::int32_t>(buf, static_cast<std::int32_t>(value));
      break;
  }
  SetData(buf);
}

void TIntegerField::SetAsFloat(double value) {
  // Halves round away from zero: 2.5 becomes 3 and -2.5 becomes -3. The range is checked after
  // rounding.
  SetAsLargeInt(static_cast<std::int64_t>(std::llround(value)));
}

std::string TIntegerField::AsString() const {
  std::uint8_t buf[8] = {};
  if (!GetData(buf)) return {};
  return std::to_string(decodeInteger(DataType(), buf));
}

void TIntegerField::SetAsString(const std::string& value) {
  // Empty text means null here, not 0.
  if (value.empty()) {
    Clear();
    return;
  }
  const auto v = ParseIntegerText(value);
  if (!v) ConvertError(value, "integer value");
  SetAsLargeInt(*v);
}

TVariant TIntegerField::AsVariant() const {
  std::uint8_t buf[8] = {};
  if (!GetData(buf)) return TVariant::Null();
  const std::int64_t value = decodeInteger(DataType(), buf);
  // The variant keeps the field's own integer type, so a consumer can tell a Smallint or Word from
  // a plain integer.
  switch (DataType()) {
    case engine::ftSmallint:
      return TVariant::Typed(varSmallint, value);
    case engine::ftWord:
      return TVariant::Typed(varWord, value);
    case engine::ftLargeint:
      return TVariant(value);
    default:
      return TVariant::Typed(varInteger, value);
  }
}

void TIntegerField::SetAsVariant(const TVariant& value) {
  if (value.IsNullOrEmpty()) {
    // Text takes the parsing route, so empty or malformed strings behave as in SetAsString; other
    // variants are converted to 64 bits, and both end in the same range check.
    Clear();
  } else if (value.VarType() == varString) {
    SetAsString(value.AsString());
  } else {
    SetAsLargeInt(value.AsInt64());
  }
}

// ---- floats ----

TFloatField::TFloatField(TFieldType type, std::string name) : TField(type, std::move(name)) {}

double TFloatField::AsFloat() const {
  std::uint8_t buf[8] = {};
  if (!GetData(buf)) return 0;
  return le::Load<double>(buf);
}

void TFloatField::SetAsFloat(double value) {
  // Infinities and NaN are refused here, before anything reaches the record; text and variant
  // input is caught too because it ends in this method.
  if (!std::isfinite(value))
    DatabaseError("'" + FormatFloatText(value) + "' is not a valid floating point value");
  std::uint8_t buf[8] = {};
  le::Store<double>(buf, value);
  SetData(buf);
}

std::int32_t TFloatField::AsInteger() const {
  // Rounds by the current floating-point mode, by default halves to even, so 2.5 gives 2, whereas
  // AsLargeInt rounds it to 3. The range test precedes the cast because converting an out-of-range
  // double is undefined.
  const double v = std::nearbyint(AsFloat());
  if (v < INT32_MIN || v > INT32_MAX) AccessError("Integer");
  return static_cast<std::int32_t>(v);
}

std::int64_t TFloatField::AsLargeInt() const {
  return static_cast<std::int64_t>(std::llround(AsFloat()));
}

std::string TFloatField::AsString() const {
  std::uint8_t buf[8] = {};
  if (!GetData(buf)) return {};
  return FormatFloatText(le::Load<double>(buf));
}

void TFloatField::SetAsString(const std::string& value) {
  if (value.empty()) {
    Clear();
    return;
  }
  const auto v = ParseFloatText(value);
  if (!v) ConvertError(value, "floating point value");
  SetAsFloat(*v);
}

std::string TFloatField::GetText(bool displayText) const {
  const double v = AsFloat();
  // Without the Currency flag the display and edit texts are the same. With it, display uses the
  // currency format and editing a plain number with two decimals.
  if (!Currency) return FormatFloatText(v);
  return displayText ? FormatCurrencyText(v) : FormatFixedText(v, 2, false);
}

TVariant TFloatField::AsVariant() const {
  std::uint8_t buf[8] = {};
  if (!GetData(buf)) return TVariant::Null();
  const double value = le::Load<double>(buf);
  // The flag also decides the variant's type, not just the text.
  return Currency ? TVariant::Currency(value) : TVariant(value);
}

void TFloatField::SetAsVariant(const TVariant& value) {
  if (value.IsNullOrEmpty()) {
    Clear();
  } else if (value.VarType() == varString) {
    SetAsString(value.AsString());
  } else {
    SetAsFloat(value.AsDouble());
  }
}

// ---- booleans ----

bool TBooleanField::AsBoolean() const {
  std::uint8_t buf[2] = {};
  if (!GetData(buf)) return false;
  // Any nonzero 16-bit value counts as true, though SetAsBoolean writes only 1 or 0.
  return le::Load<std::int16_t>(buf) != 0;
}

void TBooleanField::SetAsBoolean(bool value) {
  std::uint8_t buf[2] = {};
  le::Store<std::int16_t>(buf, value ? 1 : 0);
  SetData(buf);
}

std::string TBooleanField::AsString() const {
  std::uint8_t buf[2] = {};
  if (!GetData(buf)) return {};
  return le::Load<std::int16_t>(buf) != 0 ? "True" : "False";
}

void TBooleanField::SetAsString(const std::string& value) {
  // Must come before the prefix tests: an empty string is a prefix of every word and would
  // otherwise be stored as true.
  if (value.empty()) {
    Clear();
    return;
  }
  std::string lower;
  for (char c : value) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // Accepts any leading part of a word in either case, so "T", "tr" and "YES" are true and "n" is
  // false. "truex" is longer than the word and raises. The digits must match exactly.
  auto prefixOf = [&](const char* word) { return std::string_view(word).starts_with(lower); };
  if (prefixOf("true") || prefixOf("yes") || lower == "1") {
    SetAsBoolean(true);
  } else if (prefixOf("false") || prefixOf("no") || lower == "0") {
    SetAsBoolean(false);
  } else {
    ConvertError(value, "boolean value");
  }
}

TVariant TBooleanField::AsVariant() const {
  std::uint8_t buf[2] = {};
  if (!GetData(buf)) return TVariant::Null();
  return TVariant(le::Load<std::int16_t>(buf) != 0);
}

void TBooleanField::SetAsVariant(const TVariant& value) {
  if (value.IsNullOrEmpty()) {
    Clear();
  } else if (value.VarType() == varString) {
    SetAsString(value.AsString());
  } else {
    SetAsBoolean(value.AsBoolean());
  }
}

// ---- dates and times ----

TDateTimeField::TDateTimeField(TFieldType type, std::string name) : TField(type, std::move(name)) {}

TDateTime TDateTimeField::AsDateTime() const {
  std::uint8_t buf[8] = {};
  // Null reads as 0, the same result as a stored day 0 at midnight.
  if (!GetData(buf)) return 0;
  return decodeDateTime(DataType(), buf);
}

void TDateTimeField::SetAsDateTime(TDateTime value) {
  std::uint8_t buf[8] = {};
  // The value is split once and each type keeps its part. For 2.5 a Date stores 2, a Time stores
  // 43200000 and the default stores 216000000. The encodings must stay in step with
  // decodeDateTime.
  const TDateTimeParts parts = SplitDateTime(value);
  switch (DataType()) {
    case engine::ftDate:
      le::Store<std::int32_t>(buf, parts.Day);
      break;
    case engine::ftTime:
      le::Store<std::int32_t>(buf, parts.Ms);
      break;
    default:
      // The day is widened to double before multiplying, since the product soon exceeds 32 bits.
      le::Store<double>(buf, static_cast<double>(parts.Day) * kMsPerDay + parts.Ms);
      break;
  }
  SetData(buf);
}

std::string TDateTimeField::AsString() const {
  std::uint8_t buf[8] = {};
  if (!GetData(buf)) return {};
  const TDateTime v = decodeDateTime(DataType(), buf);
  switch (DataType()) {
    case engine::ftDate:
      return FormatDateText(v);
    case engine::ftTime:
      return FormatTimeText(v);
    default:
      return FormatDateTimeText(v);
  }
}

void TDateTimeField::SetAsString(const std::string& value) {
  if (value.empty()) {
    Clear();
    return;
  }
  // Each branch raises when its parser fails, so v holds a value by the time it is dereferenced
  // after the switch.
  std::optional<TDateTime> v;
  switch (DataType()) {
    case engine::ftDate:
      v = ParseDateText(value);
      if (!v) ConvertError(value, "date");
      break;
    case engine::ftTime:
      v = ParseTimeText(value);
      if (!v) ConvertError(value, "time");
      break;
    default:
      v = ParseDateTimeText(value);
      if (!v) ConvertError(value, "date and time");
      break;
  }
  SetAsDateTime(*v);
}

TVariant TDateTimeField::AsVariant() const {
  std::uint8_t buf[8] = {};
  if (!GetData(buf)) return TVariant::Null();
  return TVariant::Date(decodeDateTime(DataType(), buf));
}

void TDateTimeField::SetAsVariant(const TVariant& value) {
  if (value.IsNullOrEmpty()) {
    Clear();
  } else if (value.VarType() == varString) {
    SetAsString(value.AsString());
  } else {
    // A numeric variant is taken as a count of days, with the time as the fraction.
    SetAsDateTime(value.AsDouble());
  }
}

// ---- bytes ----

std::string TBytesField::AsString() const {
  std::string buf(static_cast<std::size_t>(DataSize()), '\0');
  if (!GetData(buf.data())) return {};
  // The whole fixed width is returned, zero bytes included, because a zero is ordinary data here
  // and not a terminator.
  return buf;
}

void TBytesField::SetAsString(const std::string& value) {
  // Short input is padded with zeros and long input is cut: width 4 stores "AB" as 41 42 00 00.
  // Empty input becomes all zeros, not null.
  std::string buf(static_cast<std::size_t>(DataSize()), '\0');
  std::memcpy(buf.data(), value.data(), std::min(value.size(), buf.size()));
  SetData(buf.data());
}

std::string TBytesField::GetText(bool) const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char c : AsString()) {
    // Two digits per byte, high half first: 4F gives "4F". The loop variable must be unsigned, or
    // bytes from 80 up would give negative indexes. A null field gives empty text.
    text += kHex[c >> 4];
    text += kHex[c & 15];
  }
  return text;
}

TVariant TBytesField::AsVariant() const {
  if (IsNull()) return TVariant::Null();
  return TVariant::Bytes(AsString());
}

void TBytesField::SetAsVariant(const TVariant& value) {
  if (value.IsNullOrEmpty()) {
    Clear();
  } else {
    SetAsString(value.AsString());
  }
}

// ---- BLOBs ----

TBlobField::TBlobField(TFieldType type, std::string name) : TField(type, std::move(name)) {}

std::string TBlobField::AsString() const {
  // Reading without a dataset gives an empty string, while writing without one raises.
  if (DataSet() == nullptr) return {};
  auto stream = DataSet()->CreateBlobStream(*this, engine::bmRead);
  const std::vector<std::uint8_t> bytes = stream->ReadAll();
  return std::string(bytes.begin(), bytes.end());
}

void TBlobField::SetAsString(const std::string& value) {
  if (DataSet() == nullptr) DatabaseError("Field '" + FieldName() + "' has no dataset");
  // The value goes through the stream and not through SetData. The stream lives until the end of
  // the method, and its destruction is what tells the dataset that the write has ended.
  auto stream = DataSet()->CreateBlobStream(*this, engine::bmWrite);
  if (!value.empty()) stream->Write(value.data(), static_cast<std::int64_t>(value.size()));
}

std::int64_t TBlobField::BlobSize() const {
  // Testing for null first avoids opening a stream just to learn that there is nothing to measure.
  if (DataSet() == nullptr || IsNull()) return 0;
  auto stream = DataSet()->CreateBlobStream(*this, engine::bmRead);
  return stream->Size();
}

std::string TBlobField::GetText(bool displayText) const {
  // Only memo types have text that can be edited, and only then are the contents loaded.
  if (!displayText && (DataType() == engine::ftMemo || DataType() == engine::ftFmtMemo)) return AsString();
  // Lower case marks a null value and capitals a present one. IsNull asks only for presence, so
  // showing a placeholder does not read the contents.
  const bool empty = IsNull();
  switch (DataType()) {
    case engine::ftMemo:
      return empty ? "(memo)" : "(MEMO)";
    case engine::ftFmtMemo:
      return empty ? "(fmtmemo)" : "(FMTMEMO)";
    case engine::ftGraphic:
      return empty ? "(graphic)" : "(GRAPHIC)";
    default:
      return empty ? "(blob)" : "(BLOB)";
  }
}

TVariant TBlobField::AsVariant() const {
  if (IsNull()) return TVariant::Null();
  // Memos become string variants; the other BLOB types become byte variants holding the same raw
  // contents.
  if (DataType() == engine::ftMemo || DataType() == engine::ftFmtMemo) return TVariant(AsString());
  return TVariant::Bytes(AsString());
}

void TBlobField::SetAsVariant(const TVariant& value) {
  if (value.IsNullOrEmpty()) {
    // A null variant opens the write stream and writes no bytes, instead of calling Clear() as the
    // other field classes do.
    SetAsString("");
  } else {
    SetAsString(value.AsString());
  }
}

std::int32_t TFields::IndexOf(const TField& field) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    // Compares addresses, so another field object with the same name does not match.
    if (items_[i].get() == &field) return static_cast<std::int32_t>(i);
  }
  return -1;
}

void TFields::SetFieldIndex(TField& field, std::int32_t index) {
  const std::int32_t from = IndexOf(field);
  // A field that is not in this list is ignored.
  if (from < 0) return;
  index = std::clamp<std::int32_t>(index, 0, Count() - 1);
  if (index == from) return;
  // The pointer is taken out first, so erase destroys an empty slot and not the field; references
  // to the field stay valid. The index is the final position: moving A to 2 in A B C D leaves B C
  // D after the erase and B C A D after the insert.
  auto moved = std::move(items_[static_cast<std::size_t>(from)]);
  items_.erase(items_.begin() + from);
  items_.insert(items_.begin() + index, std::move(moved));
}

}  // namespace bidlark::dataset::framework

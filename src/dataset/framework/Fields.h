#pragma once
// Field objects, field definitions and index definitions of the dataset
// framework.
//
// A TField reads and writes one value of the dataset's active record
// through TDataSet::GetFieldData / SetFieldData, in the value's native form
// (below); the typed accessors (AsString, AsInteger, AsFloat, AsDateTime,
// AsVariant, DisplayText, Text ...) convert from and to it. Text is 8-bit
// text in the engine's ANSI code page, as the table stores it (the program
// converts at its boundary).
//
// Native forms (DataSize bytes, little-endian):
//   ftString N         N + 1 bytes, text ending at a zero byte
//   ftWideString N     N + 2 bytes, UTF-16 ending at a zero character
//   ftSmallint, ftWord 2    ftBoolean 2 (0 false, else true)
//   ftInteger, ftAutoInc 4  ftLargeint 8
//   ftFloat, ftCurrency, ftBCD   8, a double
//   ftDate   8, the day count (0001-01-01 = 1) in the first 4 bytes
//   ftTime   8, milliseconds since midnight in the first 4 bytes
//   ftDateTime 8, a double: day count * 86 400 000 + milliseconds
//   ftBytes N          N bytes
//   BLOB types         0: the value travels in a BLOB stream
//
// Fields are owned by their dataset's TFields. A field made before the
// dataset opens is persistent and is bound to the field definition of its
// name when the dataset opens (name, type and size must agree); a dataset
// without persistent fields makes default fields from its definitions.
// Calculated fields are persistent fields of kind fkCalculated; the dataset
// keeps their values in the calculated-field area of its record buffers.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dataset/framework/Types.h"
#include "dataset/framework/Variant.h"
#include "engine/table/TableFormat.h"

namespace bidlark::dataset::framework {

using engine::TFieldType;
class TDataSet;

enum TFieldKind : std::uint8_t { fkData, fkCalculated, fkLookup, fkInternalCalc };

// One field of the dataset's record as the dataset reports it.
struct TFieldDef {
  std::string Name;
  TFieldType DataType = engine::ftUnknown;
  std::int32_t Size = 0;  // characters (bytes for wide strings and ftBytes) or 0
  bool Required = false;
  std::int32_t FieldNo = 0;  // from 1
};

class TFieldDefs {
 public:
  void Clear() { items_.clear(); }
  TFieldDef& Add(const std::string& name, TFieldType type, std::int32_t size = 0, bool required = false);
  [[nodiscard]] std::int32_t Count() const { return static_cast<std::int32_t>(items_.size()); }
  [[nodiscard]] const TFieldDef& operator[](std::int32_t i) const {
    return items_[static_cast<std::size_t>(i)];
  }
  // The definition of that name (ignoring ASCII case), or nullptr.
  [[nodiscard]] const TFieldDef* Find(const std::string& name) const;
  [[nodiscard]] const std::vector<TFieldDef>& Items() const { return items_; }

 private:
  std::vector<TFieldDef> items_;
};

// One index of the dataset. Options are the engine's TIndexOption bits.
struct TIndexDef {
  std::string Name;
  std::string Fields;  // key field names joined by ";"
  engine::TIndexOptions Options = 0;
  std::string DescFields;
  std::string CaseInsFields;
};

class TIndexDefs {
 public:
  void Clear() { items_.clear(); }
  TIndexDef& Add(TIndexDef def);
  [[nodiscard]] std::int32_t Count() const { return static_cast<std::int32_t>(items_.size()); }
  [[nodiscard]] const TIndexDef& operator[](std::int32_t i) const {
    return items_[static_cast<std::size_t>(i)];
  }
  // Position of the definition of that name (ignoring ASCII case), or -1.
  [[nodiscard]] std::int32_t IndexOf(const std::string& name) const;
  [[nodiscard]] const std::vector<TIndexDef>& Items() const { return items_; }

 private:
  std::vector<TIndexDef> items_;
};

class TField {
 public:
  TField(TFieldType type, std::string fieldName, std::int32_t size = 0);
  virtual ~TField() = default;
  TField(const TField&) = delete;
  TField& operator=(const TField&) = delete;

  // ---- identity ----
  [[nodiscard]] const std::string& FieldName() const { return FFieldName; }
  [[nodiscard]] TFieldType DataType() const { return FDataType; }
  [[nodiscard]] std::int32_t Size() const { return FSize; }
  // 1-based number in the dataset's record; 0 for calculated fields and
  // fields not bound.
  [[nodiscard]] std::int32_t FieldNo() const { return FFieldNo; }
  [[nodiscard]] TFieldKind FieldKind() const { return FFieldKind; }
  void SetFieldKind(TFieldKind kind);
  [[nodiscard]] bool Calculated() const { return FFieldKind == fkCalculated || FFieldKind == fkLookup; }
  [[nodiscard]] TDataSet* DataSet() const { return FDataSet; }
  // Bytes of the native value (see the header comment).
  [[nodiscard]] std::int32_t DataSize() const;
  // Offset of a calculated field's has-value byte in the calculated-field
  // area.
  [[nodiscard]] std::int32_t Offset() const { return FOffset; }
  [[nodiscard]] bool IsBlob() const { return engine::IsBLOBFieldType(FDataType); }

  std::string DisplayLabel;  // empty: the field name
  std::int32_t DisplayWidth = 0;
  bool Visible = true;
  bool ReadOnly = false;
  bool Required = false;
  [[nodiscard]] const std::string& GetDisplayLabel() const {
    return DisplayLabel.empty() ? FFieldName : DisplayLabel;
  }

  // ---- events ----
  std::function<void(TField&)> OnChange;
  // Runs before a value is stored, with the new native value (nullptr for
  // null); raising refuses the value.
  std::function<void(TField&, const void* buffer)> OnValidate;
  // Replaces DisplayText (displayText) or Text.
  std::function<void(TField&, std::string& text, bool displayText)> OnGetText;
  std::function<void(TField&, const std::string& text)> OnSetText;

  // ---- value ----
  [[nodiscard]] bool IsNull() const;
  void Clear() { SetData(nullptr); }
  // The native value into buffer (DataSize bytes; nullptr only asks whether
  // there is a value). False when null.
  bool GetData(void* buffer) const;
  // Stores a native value (nullptr: null). The dataset must be in a write
  // state (edit, insert, set-key, calculation, filter, new value).
  void SetData(const void* buffer);
  // Runs OnValidate (the dataset calls it before it stores a value).
  void Validate(const void* buffer);

  [[nodiscard]] virtual std::string AsString() const;
  virtual void SetAsString(const std::string& value);
  [[nodiscard]] virtual std::int32_t AsInteger() const;
  virtual void SetAsInteger(std::int32_t value);
  [[nodiscard]] virtual std::int64_t AsLargeInt() const;
  virtual void SetAsLargeInt(std::int64_t value);
  [[nodiscard]] virtual double AsFloat() const;
  virtual void SetAsFloat(double value);
  [[nodiscard]] double AsCurrency() const { return AsFloat(); }
  void SetAsCurrency(double value) { SetAsFloat(value); }
  [[nodiscard]] virtual bool AsBoolean() const;
  virtual void SetAsBoolean(bool value);
  [[nodiscard]] virtual TDateTime AsDateTime() const;
  virtual void SetAsDateTime(TDateTime value);
  // Null for a null field.
  [[nodiscard]] virtual TVariant AsVariant() const;
  virtual void SetAsVariant(const TVariant& value);

  // The text a control shows (currency and dates in the locale formats) and
  // the text it edits; "" for null.
  [[nodiscard]] std::string DisplayText() const;
  [[nodiscard]] std::string Text() const;
  void SetText(const std::string& text);

  void FocusControl();

 protected:
  // The text of a non-null value.
  [[nodiscard]] virtual std::string GetText(bool displayText) const;
  [[noreturn]] void AccessError(const char* typeName) const;
  [[noreturn]] void ConvertError(const std::string& text, const char* what) const;
  [[noreturn]] void RangeError(double value, double low, double high) const;

 private:
  friend class TDataSet;
  friend class TFields;

  TFieldType FDataType;
  std::string FFieldName;
  std::int32_t FSize;
  std::int32_t FFieldNo = 0;
  TFieldKind FFieldKind = fkData;
  std::int32_t FOffset = 0;
  TDataSet* FDataSet = nullptr;  // not owned
};

class TStringField : public TField {
 public:
  TStringField(std::string name, std::int32_t size) : TField(engine::ftString, std::move(name), size) {}
  [[nodiscard]] std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  [[nodiscard]] std::int32_t AsInteger() const override;
  void SetAsInteger(std::int32_t value) override { SetAsString(std::to_string(value)); }
  [[nodiscard]] double AsFloat() const override;
  void SetAsFloat(double value) override;
  [[nodiscard]] bool AsBoolean() const override;
  void SetAsBoolean(bool value) override { SetAsString(value ? "T" : "F"); }
  [[nodiscard]] TVariant AsVariant() const override;

 protected:
  TStringField(TFieldType type, std::string name, std::int32_t size) : TField(type, std::move(name), size) {}
};

// Text of up to Size / 2 UTF-16 characters. AsString converts to and from
// the ANSI code page; AsWideString is the text itself.
class TWideStringField : public TStringField {
 public:
  TWideStringField(std::string name, std::int32_t size);
  [[nodiscard]] std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  [[nodiscard]] std::u16string AsWideString() const;
  void SetAsWideString(const std::u16string& value);
};

// ftSmallint, ftWord, ftInteger, ftAutoInc and ftLargeint.
class TIntegerField : public TField {
 public:
  TIntegerField(std::string name) : TIntegerField(engine::ftInteger, std::move(name)) {}
  TIntegerField(TFieldType type, std::string name);
  [[nodiscard]] std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  [[nodiscard]] std::int32_t AsInteger() const override;
  void SetAsInteger(std::int32_t value) override { SetAsLargeInt(value); }
  [[nodiscard]] std::int64_t AsLargeInt() const override;
  void SetAsLargeInt(std::int64_t value) override;
  [[nodiscard]] double AsFloat() const override { return static_cast<double>(AsLargeInt()); }
  void SetAsFloat(double value) override;
  [[nodiscard]] bool AsBoolean() const override { return AsLargeInt() != 0; }
  void SetAsBoolean(bool value) override { SetAsLargeInt(value ? 1 : 0); }
  [[nodiscard]] TVariant AsVariant() const override;
  void SetAsVariant(const TVariant& value) override;
  [[nodiscard]] std::int64_t MinValue() const;
  [[nodiscard]] std::int64_t MaxValue() const;
};

class TSmallintField : public TIntegerField {
 public:
  explicit TSmallintField(std::string name) : TIntegerField(engine::ftSmallint, std::move(name)) {}
};
class TWordField : public TIntegerField {
 public:
  explicit TWordField(std::string name) : TIntegerField(engine::ftWord, std::move(name)) {}
};
class TAutoIncField : public TIntegerField {
 public:
  explicit TAutoIncField(std::string name) : TIntegerField(engine::ftAutoInc, std::move(name)) {}
};
class TLargeintField : public TIntegerField {
 public:
  explicit TLargeintField(std::string name) : TIntegerField(engine::ftLargeint, std::move(name)) {}
};

// ftFloat, ftCurrency and ftBCD, all doubles. Currency values show with the
// currency string and edit with two decimals.
class TFloatField : public TField {
 public:
  explicit TFloatField(std::string name) : TFloatField(engine::ftFloat, std::move(name)) {}
  TFloatField(TFieldType type, std::string name);
  bool Currency = false;
  [[nodiscard]] std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  [[nodiscard]] std::int32_t AsInteger() const override;
  void SetAsInteger(std::int32_t value) override { SetAsFloat(value); }
  [[nodiscard]] std::int64_t AsLargeInt() const override;
  [[nodiscard]] double AsFloat() const override;
  void SetAsFloat(double value) override;
  [[nodiscard]] TVariant AsVariant() const override;
  void SetAsVariant(const TVariant& value) override;

 protected:
  [[nodiscard]] std::string GetText(bool displayText) const override;
};

class TCurrencyField : public TFloatField {
 public:
  explicit TCurrencyField(std::string name) : TFloatField(engine::ftCurrency, std::move(name)) {
    Currency = true;
  }
};
class TBCDField : public TFloatField {
 public:
  explicit TBCDField(std::string name) : TFloatField(engine::ftBCD, std::move(name)) {}
};

class TBooleanField : public TField {
 public:
  explicit TBooleanField(std::string name) : TField(engine::ftBoolean, std::move(name)) {}
  [[nodiscard]] std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  [[nodiscard]] bool AsBoolean() const override;
  void SetAsBoolean(bool value) override;
  [[nodiscard]] std::int32_t AsInteger() const override { return AsBoolean() ? 1 : 0; }
  void SetAsInteger(std::int32_t value) override { SetAsBoolean(value != 0); }
  [[nodiscard]] TVariant AsVariant() const override;
  void SetAsVariant(const TVariant& value) override;
};

// ftDate, ftTime and ftDateTime.
class TDateTimeField : public TField {
 public:
  explicit TDateTimeField(std::string name) : TDateTimeField(engine::ftDateTime, std::move(name)) {}
  TDateTimeField(TFieldType type, std::string name);
  [[nodiscard]] std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  [[nodiscard]] TDateTime AsDateTime() const override;
  void SetAsDateTime(TDateTime value) override;
  [[nodiscard]] double AsFloat() const override { return AsDateTime(); }
  void SetAsFloat(double value) override { SetAsDateTime(value); }
  [[nodiscard]] TVariant AsVariant() const override;
  void SetAsVariant(const TVariant& value) override;
};

class TDateField : public TDateTimeField {
 public:
  explicit TDateField(std::string name) : TDateTimeField(engine::ftDate, std::move(name)) {}
};
class TTimeField : public TDateTimeField {
 public:
  explicit TTimeField(std::string name) : TDateTimeField(engine::ftTime, std::move(name)) {}
};

// ftBytes: a fixed number of bytes; AsString is the bytes.
class TBytesField : public TField {
 public:
  TBytesField(std::string name, std::int32_t size) : TField(engine::ftBytes, std::move(name), size) {}
  [[nodiscard]] std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  [[nodiscard]] TVariant AsVariant() const override;
  void SetAsVariant(const TVariant& value) override;

 protected:
  [[nodiscard]] std::string GetText(bool displayText) const override;
};

// ftBlob, ftMemo, ftGraphic and ftFmtMemo: the value is read and written
// through the dataset's BLOB stream (TDataSet::CreateBlobStream).
class TBlobField : public TField {
 public:
  explicit TBlobField(std::string name) : TBlobField(engine::ftBlob, std::move(name)) {}
  TBlobField(TFieldType type, std::string name);
  [[nodiscard]] std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  [[nodiscard]] TVariant AsVariant() const override;
  void SetAsVariant(const TVariant& value) override;
  // The value's size in bytes.
  [[nodiscard]] std::int64_t BlobSize() const;

 protected:
  [[nodiscard]] std::string GetText(bool displayText) const override;
};

class TMemoField : public TBlobField {
 public:
  explicit TMemoField(std::string name) : TBlobField(engine::ftMemo, std::move(name)) {}
};
class TFmtMemoField : public TBlobField {
 public:
  explicit TFmtMemoField(std::string name) : TBlobField(engine::ftFmtMemo, std::move(name)) {}
};
class TGraphicField : public TBlobField {
 public:
  explicit TGraphicField(std::string name) : TBlobField(engine::ftGraphic, std::move(name)) {}
};

// A field object of the class that serves `type` (one of the 19 supported
// types); nullptr for any other type.
[[nodiscard]] std::unique_ptr<TField> CreateField(TFieldType type, const std::string& name,
                                                  std::int32_t size);
// "String", "Integer", ... (the supported types' display names).
[[nodiscard]] std::string FieldTypeName(TFieldType type);

// The fields of a dataset, in order. Owns them.
class TFields {
 public:
  explicit TFields(TDataSet& dataSet) : FDataSet(dataSet) {}
  TFields(const TFields&) = delete;
  TFields& operator=(const TFields&) = delete;

  // Adds a field; only while the dataset is closed (else the framework's
  // open-dataset error). A name already present raises "Duplicate field
  // name 'X'". Returns the field.
  TField& Add(std::unique_ptr<TField> field);
  template <typename F, typename... A>
  F& Add(A&&... args) {
    return static_cast<F&>(Add(std::make_unique<F>(std::forward<A>(args)...)));
  }
  // A calculated field (kind fkCalculated).
  template <typename F, typename... A>
  F& AddCalculated(A&&... args) {
    auto field = std::make_unique<F>(std::forward<A>(args)...);
    field->SetFieldKind(fkCalculated);
    return static_cast<F&>(Add(std::move(field)));
  }
  void Clear();
  [[nodiscard]] std::int32_t Count() const { return static_cast<std::int32_t>(items_.size()); }
  [[nodiscard]] TField& operator[](std::int32_t i) const { return *items_[static_cast<std::size_t>(i)]; }
  // By name ignoring ASCII case; nullptr when absent.
  [[nodiscard]] TField* FindField(const std::string& name) const;
  // By name; "Field 'X' not found" when absent.
  [[nodiscard]] TField& FieldByName(const std::string& name) const;
  // By FieldNo; nullptr when none has it.
  [[nodiscard]] TField* FieldByNumber(std::int32_t fieldNo) const;
  // The position of a field in the order, and moving it to another one (the
  // others keep their order); a grid with default columns follows it once
  // the dataset tells its links of the layout change.
  [[nodiscard]] std::int32_t IndexOf(const TField& field) const;
  void SetFieldIndex(TField& field, std::int32_t index);

 private:
  friend class TDataSet;
  TDataSet& FDataSet;
  std::vector<std::unique_ptr<TField>> items_;
};

}  // namespace bidlark::dataset::framework

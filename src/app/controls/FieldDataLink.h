#pragma once
// TFieldDataLink: how a data-aware control follows one field of a dataset.
// The control reacts to the callbacks; the link resolves the field by name
// whenever the dataset opens or its layout changes, and remembers whether the
// control holds a typed value not yet written into the record.

#include <QString>
#include <functional>
#include <string>

#include "dataset/framework/DataSet.h"

namespace bidlark::app {

namespace fw = dataset::framework;

class TFieldDataLink final : public fw::TDataLink {
 public:
  void SetFieldName(const std::string& name);
  [[nodiscard]] const std::string& FieldName() const { return fieldName_; }
  // The bound field, or nullptr while the dataset is closed or has none of
  // that name.
  [[nodiscard]] fw::TField* Field() const { return field_; }
  // Whether the control may write: the link, the field and the dataset
  // allow it.
  [[nodiscard]] bool CanModify() const;

  // The control holds a typed value not yet taken into the record.
  [[nodiscard]] bool Modified() const { return modified_; }
  void Modify() { modified_ = true; }
  void Reset();

  // Puts the dataset into edit mode for a keystroke; false (and nothing
  // changed) when the record cannot be changed.
  bool EditForTyping();
  // Writes a modified value now (the control is left): raises the field's
  // conversion error and stays modified when the value is refused.
  void WriteNow();

  std::function<void()> OnDataChange;
  std::function<void()> OnEditingChange;
  std::function<void()> OnUpdateData;
  std::function<void()> OnActiveChange;

 protected:
  void ActiveChanged() override;
  void LayoutChanged() override;
  void RecordChanged(fw::TField* field) override;
  void EditingChanged() override;
  void UpdateData() override;

 private:
  void Resolve();
  std::string fieldName_;
  fw::TField* field_ = nullptr;
  bool modified_ = false;
  bool typing_ = false;
};

// Field text (8-bit, the table's code page) to and from the user's text.
[[nodiscard]] QString FromAnsi(const std::string& text);
[[nodiscard]] std::string ToAnsi(const QString& text);

}  // namespace bidlark::app

/*
 * Ties a control to one dataset field and decides when the control reloads its text and when typed
 * text goes into the record. Dataset notices look the field up again or call OnDataChange, while
 * modified_ and typing_ protect text being typed from those notices. A keystroke goes through
 * EditForTyping first, and UpdateData later hands the value over through OnUpdateData.
 */
#include "app/controls/FieldDataLink.h"

#include "engine/collation/LocaleSettings.h"

namespace bidlark::app {

QString FromAnsi(const std::string& text) {
  return QString::fromStdU16String(engine::AnsiToUtf16(text));
}

std::string ToAnsi(const QString& text) {
  return engine::Utf16ToAnsi(text.toStdU16String());
}

void TFieldDataLink::SetFieldName(const std::string& name) {
  fieldName_ = name;
  Resolve();
  if (OnDataChange) OnDataChange();
}

bool TFieldDataLink::CanModify() const {
  if (ReadOnly || field_ == nullptr || field_->ReadOnly || field_->Calculated()) return false;
  fw::TDataSet* ds = DataSet();
  return ds != nullptr && ds->Active() && ds->CanModify();
}

void TFieldDataLink::Reset() {
  modified_ = false;
  if (OnDataChange) OnDataChange();
}

bool TFieldDataLink::EditForTyping() {
  if (!CanModify()) return false;
  // Marked first: the edit notice that follows must not overwrite the text
  // being typed.
  const bool was = modified_;
  modified_ = true;
  typing_ = true;
  bool ok = false;
  try {
    ok = Edit();
  } catch (...) {
    typing_ = false;
    modified_ = was;
    throw;
  }
  typing_ = false;
  // A refused edit restores the earlier flag, as the exception path does, so a control without
  // typed text is not left marked as modified.
  if (!ok) modified_ = was;
  return ok;
}

void TFieldDataLink::WriteNow() {
  if (!modified_) return;
  fw::TDataSet* ds = DataSet();
  if (ds == nullptr || !Active()) return;
  if (ds->State() == fw::dsEdit || ds->State() == fw::dsInsert) {
    UpdateRecord();
  }
}

void TFieldDataLink::Resolve() {
  // Cleared first, so a closed dataset or an empty name leaves no stale pointer behind.
  field_ = nullptr;
  fw::TDataSet* ds = DataSet();
  if (ds != nullptr && Active() && !fieldName_.empty()) field_ = ds->FindField(fieldName_);
}

void TFieldDataLink::ActiveChanged() {
  Resolve();
  modified_ = false;
  if (OnActiveChange) OnActiveChange();
  if (OnDataChange) OnDataChange();
}

void TFieldDataLink::LayoutChanged() {
  Resolve();
  RecordChanged(nullptr);
}

// A null field stands for the whole record and drops the typed value; a change of a single field
// leaves modified_ as it was.
void TFieldDataLink::RecordChanged(fw::TField* field) {
  // A calculated field follows every change of the record's fields (they
  // are recomputed after each one).
  if (field != nullptr && field != field_ && !(field_ != nullptr && field_->Calculated())) return;
  if (typing_) return;
  if (field == nullptr) modified_ = false;
  if (OnDataChange) OnDataChange();
}

void TFieldDataLink::EditingChanged() {
  // Once editing ends, the typed value no longer belongs to an open edit. While typing_ is set the
  // flag must survive, since EditForTyping has already raised it.
  if (!Editing() && !typing_) modified_ = false;
  if (OnEditingChange) OnEditingChange();
}

void TFieldDataLink::UpdateData() {
  if (!modified_) return;
  // Stays modified when the field refuses the value.
  if (OnUpdateData) OnUpdateData();
  modified_ = false;
}

}  // namespace bidlark::app

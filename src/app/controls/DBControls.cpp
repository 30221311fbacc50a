/*
 * Connects Qt input widgets and labels to single fields of a dataset's active record. Data flows
 * in through the link's change callbacks, which redraw the control from the field, and out through
 * its update callback, which stores the control's content when a pending change is written. A
 * change by the user first asks the link for edit mode; if that is refused, the control goes back
 * to the field's value. The text controls write when they are left, while the check box writes at
 * once. The showing_ flags keep a redraw from being taken for user input.
 */
#include "app/controls/DBControls.h"

#include <QKeyEvent>

#include "app/ErrorBox.h"

namespace bidlark::app {

namespace {

// A refused value opens an error box, which takes the focus from the
// control again; that second leave must not ask a second time.
bool gReportingRefusal = false;

}  // namespace

// Gives an empty text when there is no record to show. An empty dataset counts as that only while
// browsing, since a first record being inserted already has values. Calculated fields use the
// display text even with the focus, as they are not typed into.
QString TFieldTextEditor::CurrentText(bool focused) const {
  const fw::TField* field = link_.Field();
  if (field == nullptr) return {};
  const fw::TDataSet* ds = link_.DataSet();
  if (ds == nullptr || !ds->Active() || (ds->IsEmpty() && ds->State() == fw::dsBrowse)) return {};
  return FromAnsi(focused && !field->Calculated() ? field->Text() : field->DisplayText());
}

void TFieldTextEditor::Store(const QString& text) {
  fw::TField* field = link_.Field();
  if (field != nullptr) field->SetText(ToAnsi(text));
}

// True means the control may redraw itself: nothing was pending, the value was written, or a
// refusal is already being reported. After a refusal the typed text must stay for correction, so
// callers skip the redraw on false.
bool TFieldTextEditor::Leave() {
  if (!link_.Modified() || gReportingRefusal) return true;
  try {
    link_.WriteNow();
    return true;
  } catch (const std::exception& error) {
    gReportingRefusal = true;
    ShowErrorMessage(&control_, FromAnsi(error.what()));
    gReportingRefusal = false;
    // Comes after the box has closed, because the box would take the focus away again.
    control_.setFocus();
    return false;
  }
}

// ---- TDBEdit ----

TDBEdit::TDBEdit(QWidget* parent) : QLineEdit(parent), editor_(*this) {
  TFieldDataLink& link = editor_.Link();
  link.OnDataChange = [this] { show(); };
  link.OnEditingChange = [this] { show(); };
  link.OnActiveChange = [this] {
    const fw::TField* field = editor_.Link().Field();
    // Limits typing to what the field can hold, for example 15 characters for a string field of
    // size 15.
    if (field != nullptr && field->DataType() == engine::ftString && field->Size() > 0)
      setMaxLength(field->Size());
  };
  link.OnUpdateData = [this] { editor_.Store(text()); };
  // textEdited is sent for typing but not for setText. If edit mode is refused or raises an error,
  // ok stays false and the typed character is replaced by the field's text.
  connect(this, &QLineEdit::textEdited, this, [this] {
    if (showing_) return;
    bool ok = false;
    Guarded(this, [&] { ok = editor_.Link().EditForTyping(); });
    if (!ok) show();
  });
  connect(this, &QLineEdit::returnPressed, this, [this] { editor_.Leave(); });
}

QString TDBEdit::dataField() const {
  return QString::fromStdString(editor_.Link().FieldName());
}

void TDBEdit::setDataField(const QString& name) {
  editor_.Link().SetFieldName(name.toStdString());
}

void TDBEdit::SetDataSource(fw::TDataSource* source) {
  editor_.Link().SetDataSource(source);
  show();
}

// A pending change is left alone, or a notification from the dataset would wipe out what the user
// is typing. Equal text is not set again, since setText moves the cursor to the end.
void TDBEdit::show() {
  if (editor_.Link().Modified()) return;
  showing_ = true;
  const QString shown = editor_.CurrentText(hasFocus());
  if (shown != text()) setText(shown);
  showing_ = false;
}

void TDBEdit::focusInEvent(QFocusEvent* event) {
  QLineEdit::focusInEvent(event);
  show();
}

void TDBEdit::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  if (editor_.Leave()) show();
}

void TDBEdit::keyPressEvent(QKeyEvent* event) {
  // The first Escape drops the pending text and is used up here, so a surrounding dialog does not
  // close; without a pending change the key takes its normal way.
  if (event->key() == Qt::Key_Escape && editor_.Link().Modified()) {
    editor_.Link().Reset();
    selectAll();
    return;
  }
  QLineEdit::keyPressEvent(event);
}

// ---- TDBAdvEdit ----

TDBAdvEdit::TDBAdvEdit(QWidget* parent) : TDBEdit(parent), label_(new QLabel(parent)) {
  label_->setObjectName(objectName() + "Label");
  label_->setBuddy(this);
}

TDBAdvEdit::~TDBAdvEdit() = default;

QString TDBAdvEdit::labelCaption() const {
  return label_ ? label_->text() : QString();
}

void TDBAdvEdit::setLabelCaption(const QString& caption) {
  if (!label_) return;
  label_->setText(caption);
  placeLabel();
}

void TDBAdvEdit::setLabelPosition(LabelPosition position) {
  position_ = position;
  placeLabel();
}

void TDBAdvEdit::setLabelMargin(int margin) {
  margin_ = margin;
  placeLabel();
}

QFont TDBAdvEdit::labelFont() const {
  return label_ ? label_->font() : font();
}

void TDBAdvEdit::setLabelFont(const QFont& font) {
  if (!label_) return;
  label_->setFont(font);
  placeLabel();
}

void TDBAdvEdit::placeLabel() {
  if (!label_) return;
  // The constructor runs before the control has a name, so the label starts as plain "Label" and
  // gets its full name once there is one.
  if (label_->objectName() == "Label" && !objectName().isEmpty())
    label_->setObjectName(objectName() + "Label");
  label_->adjustSize();
  const QRect box = geometry();
  const QSize size = label_->size();
  QPoint at;
  switch (position_) {
    case Above:
      // A box at x 100, y 50, 120 wide, with a label of 60 by 14 and margin 3, puts the label at x
      // 130, y 33.
      at = {box.x() + (box.width() - size.width()) / 2, box.y() - size.height() - margin_};
      break;
    case Left:
      at = {box.x() - size.width() - margin_, box.y() + (box.height() - size.height()) / 2};
      break;
    case Below:
      // QRect::bottom() is the last row inside the box, so 1 is added to reach the first row below
      // it.
      at = {box.x() + (box.width() - size.width()) / 2, box.bottom() + 1 + margin_};
      break;
  }
  label_->move(at);
  // isHidden() stays false for a control that only waits for its parent to be shown, so the label
  // then appears together with it.
  label_->setVisible(!isHidden());
}

void TDBAdvEdit::moveEvent(QMoveEvent* event) {
  TDBEdit::moveEvent(event);
  placeLabel();
}

void TDBAdvEdit::resizeEvent(QResizeEvent* event) {
  TDBEdit::resizeEvent(event);
  placeLabel();
}

void TDBAdvEdit::changeEvent(QEvent* event) {
  TDBEdit::changeEvent(event);
  // Being a sibling, the label does not inherit the enabled state of the edit box.
  if (label_ && event->type() == QEvent::EnabledChange) label_->setEnabled(isEnabled());
}

// ---- TDBComboBox ----

TDBComboBox::TDBComboBox(QWidget* parent) : QComboBox(parent), editor_(*this) {
  setEditable(true);
  setInsertPolicy(QComboBox::NoInsert);
  TFieldDataLink& link = editor_.Link();
  link.OnDataChange = [this] { show(); };
  link.OnEditingChange = [this] { show(); };
  link.OnUpdateData = [this] { editor_.Store(currentText()); };
  connect(lineEdit(), &QLineEdit::textEdited, this, [this] { typed(); });
  // Sent only for a choice by the user. It is treated like typing, to get edit mode, and then
  // written without waiting for the focus to leave.
  connect(this, &QComboBox::activated, this, [this] {
    typed();
    editor_.Leave();
  });
}

QString TDBComboBox::dataField() const {
  return QString::fromStdString(editor_.Link().FieldName());
}

void TDBComboBox::setDataField(const QString& name) {
  editor_.Link().SetFieldName(name.toStdString());
}

void TDBComboBox::SetDataSource(fw::TDataSource* source) {
  editor_.Link().SetDataSource(source);
  show();
}

void TDBComboBox::typed() {
  if (showing_) return;
  bool ok = false;
  Guarded(this, [&] { ok = editor_.Link().EditForTyping(); });
  if (!ok) show();
}

void TDBComboBox::show() {
  if (editor_.Link().Modified()) return;
  showing_ = true;
  // Asks for the editing text whether or not the box has the focus, unlike the plain edit box.
  const QString shown = editor_.CurrentText(true);
  if (shown != currentText()) setEditText(shown);
  showing_ = false;
}

void TDBComboBox::focusOutEvent(QFocusEvent* event) {
  QComboBox::focusOutEvent(event);
  if (editor_.Leave()) show();
}

// ---- TDBText ----

TDBText::TDBText(QWidget* parent) : QLabel(parent) {
  link_.OnDataChange = [this] { show(); };
  link_.OnEditingChange = [this] { show(); };
}

QString TDBText::dataField() const {
  return QString::fromStdString(link_.FieldName());
}

void TDBText::setDataField(const QString& name) {
  link_.SetFieldName(name.toStdString());
}

void TDBText::SetDataSource(fw::TDataSource* source) {
  link_.SetDataSource(source);
  show();
}

void TDBText::show() {
  const fw::TField* field = link_.Field();
  const fw::TDataSet* ds = link_.DataSet();
  if (field == nullptr || ds == nullptr || !ds->Active() || (ds->IsEmpty() && ds->State() == fw::dsBrowse)) {
    setText({});
    return;
  }
  setText(FromAnsi(field->DisplayText()));
}

// ---- TDBCheckBox ----

TDBCheckBox::TDBCheckBox(QWidget* parent) : QCheckBox(parent) {
  link_.OnDataChange = [this] { show(); };
  link_.OnUpdateData = [this] {
    if (fw::TField* field = link_.Field()) field->SetAsBoolean(isChecked());
  };
  connect(this, &QCheckBox::clicked, this, [this](bool checked) { clickedByUser(checked); });
}

QString TDBCheckBox::dataField() const {
  return QString::fromStdString(link_.FieldName());
}

void TDBCheckBox::setDataField(const QString& name) {
  link_.SetFieldName(name.toStdString());
}

void TDBCheckBox::SetDataSource(fw::TDataSource* source) {
  link_.SetDataSource(source);
  show();
}

void TDBCheckBox::show() {
  if (link_.Modified()) return;
  showing_ = true;
  const fw::TField* field = link_.Field();
  const fw::TDataSet* ds = link_.DataSet();
  const bool has =
      field != nullptr && ds != nullptr && ds->Active() && !(ds->IsEmpty() && ds->State() == fw::dsBrowse);
  // A null value and a missing record both show as unchecked.
  setChecked(has && !field->IsNull() && field->AsBoolean());
  showing_ = false;
}

void TDBCheckBox::clickedByUser(bool checked) {
  if (showing_) return;
  Guarded(this, [&] {
    if (!link_.EditForTyping()) {
      show();
      return;
    }
    // Entering edit mode can redraw the box from the old field value, so the clicked state is set
    // again before WriteNow stores isChecked() in the field.
    setChecked(checked);
    link_.WriteNow();
  });
}

}  // namespace bidlark::app

#pragma once
// The data-aware controls: each shows one field of the dataset's active
// record through a TFieldDataLink and, when editable, puts the dataset into
// edit mode on the first keystroke and writes the typed text into the field
// when it is left (a refused value shows the field's error and keeps the
// focus, the record staying in edit).

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>

#include "app/controls/FieldDataLink.h"

namespace bidlark::app {

// The common part of the controls that edit a field's text.
class TFieldTextEditor {
 public:
  explicit TFieldTextEditor(QWidget& control) : control_(control) {}
  TFieldDataLink& Link() { return link_; }
  [[nodiscard]] const TFieldDataLink& Link() const { return link_; }
  // The text to show for the current value (the editing text while the
  // control has the focus, the display text otherwise).
  [[nodiscard]] QString CurrentText(bool focused) const;
  // Takes the control's text into the field (the link's UpdateData).
  void Store(const QString& text);
  // Writes a pending value when the control is left; false when refused.
  bool Leave();

 private:
  QWidget& control_;
  TFieldDataLink link_;
};

class TDBEdit : public QLineEdit {
  Q_OBJECT
  Q_PROPERTY(QString dataField READ dataField WRITE setDataField)
 public:
  explicit TDBEdit(QWidget* parent = nullptr);
  [[nodiscard]] QString dataField() const;
  void setDataField(const QString& name);
  void SetDataSource(fw::TDataSource* source);
  [[nodiscard]] TFieldDataLink& Link() { return editor_.Link(); }
  [[nodiscard]] fw::TField* Field() { return editor_.Link().Field(); }

 protected:
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void show();
  TFieldTextEditor editor_;
  bool showing_ = false;
};

// An edit box with an attached caption label above, left of or below it.
class TDBAdvEdit : public TDBEdit {
  Q_OBJECT
  Q_PROPERTY(QString labelCaption READ labelCaption WRITE setLabelCaption)
  Q_PROPERTY(LabelPosition labelPosition READ labelPosition WRITE setLabelPosition)
  Q_PROPERTY(int labelMargin READ labelMargin WRITE setLabelMargin)
  Q_PROPERTY(QFont labelFont READ labelFont WRITE setLabelFont)
 public:
  enum LabelPosition { Above, Left, Below };
  Q_ENUM(LabelPosition)
  explicit TDBAdvEdit(QWidget* parent = nullptr);
  ~TDBAdvEdit() override;

  [[nodiscard]] QString labelCaption() const;
  void setLabelCaption(const QString& caption);
  [[nodiscard]] LabelPosition labelPosition() const { return position_; }
  void setLabelPosition(LabelPosition position);
  [[nodiscard]] int labelMargin() const { return margin_; }
  void setLabelMargin(int margin);
  [[nodiscard]] QFont labelFont() const;
  void setLabelFont(const QFont& font);
  [[nodiscard]] QLabel* Label() const { return label_; }

 protected:
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void placeLabel();
  QPointer<QLabel> label_;
  LabelPosition position_ = Above;
  int margin_ = 3;
};

class TDBComboBox : public QComboBox {
  Q_OBJECT
  Q_PROPERTY(QString dataField READ dataField WRITE setDataField)
 public:
  explicit TDBComboBox(QWidget* parent = nullptr);
  [[nodiscard]] QString dataField() const;
  void setDataField(const QString& name);
  void SetDataSource(fw::TDataSource* source);
  [[nodiscard]] TFieldDataLink& Link() { return editor_.Link(); }

 protected:
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void show();
  void typed();
  TFieldTextEditor editor_;
  bool showing_ = false;
};

// A read-only text of a field's display text.
class TDBText : public QLabel {
  Q_OBJECT
  Q_PROPERTY(QString dataField READ dataField WRITE setDataField)
 public:
  explicit TDBText(QWidget* parent = nullptr);
  [[nodiscard]] QString dataField() const;
  void setDataField(const QString& name);
  void SetDataSource(fw::TDataSource* source);
  [[nodiscard]] TFieldDataLink& Link() { return link_; }

 private:
  void show();
  TFieldDataLink link_;
};

// A check box bound to a boolean field.
class TDBCheckBox : public QCheckBox {
  Q_OBJECT
  Q_PROPERTY(QString dataField READ dataField WRITE setDataField)
 public:
  explicit TDBCheckBox(QWidget* parent = nullptr);
  [[nodiscard]] QString dataField() const;
  void setDataField(const QString& name);
  void SetDataSource(fw::TDataSource* source);
  [[nodiscard]] TFieldDataLink& Link() { return link_; }

 private:
  void show();
  void clickedByUser(bool checked);
  TFieldDataLink link_;
  bool showing_ = false;
};

}  // namespace bidlark::app

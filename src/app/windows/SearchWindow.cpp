#include "app/windows/SearchWindow.h"

#include <QMessageBox>
#include <QScreen>

#include "app/ErrorBox.h"
#include "app/controls/DBNavigator.h"
#include "app/controls/FieldDataLink.h"
#include "app/windows/MainWindow.h"
#include "ui_SearchWindow.h"

namespace bidlark::app {

namespace {

void information(QWidget* parent, const QString& text) {
  QMessageBox box(QMessageBox::Information, QApplication::applicationName(), text, QMessageBox::Ok, parent);
  box.setObjectName("InformationBox");
  box.exec();
}

}  // namespace

QString SearchFilterText(const QString& field, const QString& value) {
  QString quoted = value;
  quoted.replace("'", "''");
  return field + " = '" + quoted + "'";
}

fw::TFilterOptions SearchFilterOptions(bool caseAny, bool exactWord) {
  fw::TFilterOptions options = 0;
  if (caseAny || exactWord) options |= fw::foCaseInsensitive;
  if (exactWord) options |= fw::foNoPartialCompare;
  return options;
}

TSearch::TSearch(TAuctionBase& main, QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::TSearch>()), main_(main) {
  ui_->setupUi(this);
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  setFixedSize(372, 280);
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());

  navigator_ = new TDBNavigator(ui_->ToolBar1);
  navigator_->setObjectName("DBNavigator1");
  navigator_->setVisibleButtons(TDBNavigator::kMoveButtons);
  navigator_->setFixedSize(116, 22);
  navigator_->setToolTip("Navigate");
  navigator_->setStatusTip("Navigate");
  ui_->ToolBar1->addWidget(navigator_);
  ui_->ToolBar1->addSeparator();
  navigator_->SetDataSource(&main_.DataSource1);
  ui_->DBGrid1->SetDataSource(&main_.DataSource1);

  connect(ui_->actExit, &QAction::triggered, this, [this] { Guarded(this, [this] { ExitClicked(); }); });
  connect(ui_->actFind, &QAction::triggered, this, [this] { Guarded(this, [this] { Find(); }); });
  connect(ui_->actFilter, &QAction::triggered, this, [this] { Guarded(this, [this] { FilterClicked(); }); });
  connect(ui_->actClear, &QAction::triggered, this, [this] { Guarded(this, [this] { ClearClicked(); }); });
  connect(ui_->DBGrid1, &TDBGrid::recordDoubleClicked, this,
          [this] { Guarded(this, [this] { GridDoubleClicked(); }); });
}

TSearch::~TSearch() = default;

void TSearch::Find() {
  dataset::TZureVuzoz& table = main_.ZureVuzoz1;
  const QString value = ui_->Edit1->text();
  const QString field = ui_->ComboBox1->currentText();
  // 1-3: the messages do not stop the steps.
  if (value.isEmpty()) table.SetFilteredValue(false);
  if (value.isEmpty()) information(this, "No Value Chosen");
  if (field.isEmpty()) information(this, "No Field Chosen");
  // 4.
  table.SetFilterOptions(SearchFilterOptions(ui_->CheckBox1->isChecked(), ui_->CheckBox2->isChecked()));
  // 5.
  if (!value.isEmpty()) table.SetFilterText(ToAnsi(SearchFilterText(field, value)));
  // 6.
  if (!field.isEmpty()) table.SetFilteredValue(true);
  // 7: the field's column moves to the front of every grid with default
  // columns.
  if (!field.isEmpty()) {
    fw::TField& moved = table.FieldByName(ToAnsi(field));
    table.Fields().SetFieldIndex(moved, 0);
    table.DataEvent(fw::deLayoutChange, nullptr);
  }
}

void TSearch::FilterClicked() {
  Find();
  main_.SetClearFiltersVisible(true);
  main_.ShowGrid(true);
  main_.SetSearchButtonVisible(false);
  accept();
}

void TSearch::ClearClicked() {
  main_.SetSearchButtonVisible(true);
  main_.ZureVuzoz1.SetFilteredValue(false);
  ui_->Edit1->clear();
}

void TSearch::ExitClicked() {
  main_.SetSearchButtonVisible(true);
  main_.ZureVuzoz1.SetFilteredValue(false);
  ui_->Edit1->clear();
  accept();
}

void TSearch::GridDoubleClicked() {
  main_.ZureVuzoz1.SetFilteredValue(false);
  ui_->Edit1->clear();
  main_.ShowGrid(false);
  accept();
}

void TSearch::reject() {
  // The window is left through its own commands only (Escape does nothing).
}

}  // namespace bidlark::app

/*
 * Runs the main sales window. The constructor ties the table through DataSource1 to the edits,
 * combo boxes, grid and navigator, and connects the actions; OpenTable then opens the table, and
 * SetWindows supplies the side windows, whose actions do nothing until then. Sorting and clearing
 * change the table and also switch the tool bar's search and clear buttons. Action handlers run
 * inside Guarded, and closing the window asks first about a sale still being edited.
 */
#include "app/windows/MainWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QToolButton>
#include <filesystem>

#include "app/ErrorBox.h"
#include "app/Icons.h"
#include "app/controls/DBNavigator.h"
#include "app/report/ReportPreview.h"
#include "app/report/SalesReport.h"
#include "app/report/TableReportSource.h"
#include "app/windows/AboutBox.h"
#include "app/windows/ConsignWindow.h"
#include "app/windows/DetailsWindow.h"
#include "app/windows/SearchWindow.h"
#include "ui_MainWindow.h"

namespace bidlark::app {

TAuctionBase::TAuctionBase(const std::string& databasePath, QWidget* parent)
    : QMainWindow(parent), ui_(std::make_unique<Ui::TAuctionBase>()) {
  ui_->setupUi(this);
  // These flags replace the default ones and leave out the maximize button.
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  DareDatabase1.SetDatabaseName("Database1.edb");
  DareDatabase1.SetDirectory(std::filesystem::path(databasePath).parent_path().string());
  fields_ = ConfigureSalesTable(ZureVuzoz1, databasePath);
  DataSource1.SetDataSet(&ZureVuzoz1);

  // The navigator sits at the end of the tool bar.
  auto* navigator = new TDBNavigator(ui_->ToolBar1);
  // The tool bar is the navigator's Qt parent and deletes it.
  navigator->setObjectName("DBNavigator1");
  navigator->setStatusTip("Navigate Records");
  navigator->setFixedSize(220, 25);
  ui_->ToolBar1->addWidget(navigator);
  // The buttons without captions show their pictures.
  const std::pair<QAction*, TEditIcon> pictures[] = {{ui_->actClearSorting, TEditIcon::ClearSorting},
                                                     {ui_->actClearFilters, TEditIcon::ClearFilters},
                                                     {ui_->actCut, TEditIcon::Cut},
                                                     {ui_->actCopy, TEditIcon::Copy},
                                                     {ui_->actPaste, TEditIcon::Paste}};
  for (const auto& [action, picture] : pictures) {
    action->setIcon(EditIcon(picture));
    // An action without a tool button on this bar gets only its icon.
    if (auto* button = qobject_cast<QToolButton*>(ui_->ToolBar1->widgetForAction(action))) {
      button->setToolButtonStyle(Qt::ToolButtonIconOnly);
      button->setFixedWidth(25);
    }
  }

  // The controls are found by class at any depth of the form, so an edit added there is bound
  // without a change here.
  for (auto* control : findChildren<TDBEdit*>()) control->SetDataSource(&DataSource1);
  for (auto* control : findChildren<TDBComboBox*>()) control->SetDataSource(&DataSource1);
  ui_->DBGrid1->SetDataSource(&DataSource1);
  navigator->SetDataSource(&DataSource1);
  navigator->OnClick = [this](TDBNavigator::TNavigateBtn) { NavigatorClicked(); };

  // A menu's hint shows while the pointer is on its title.
  for (QMenu* menu : ui_->MainMenu1->findChildren<QMenu*>())
    menu->menuAction()->setStatusTip(menu->statusTip());
  statusBar()->setFixedHeight(19);
  // The 19 is the status bar's height set above; change both together. The resize must come before
  // the centring below, which uses the window's size.
  resize(630, menuBar()->sizeHint().height() + 446 + 19);
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());

  // Record view, with the search button shown and the clear buttons hidden.
  ui_->Panel1->hide();
  ui_->actClearSorting->setVisible(false);
  ui_->actClearFilters->setVisible(false);
  connectHandlers();
}

TAuctionBase::~TAuctionBase() {
  // Detached first, so that the controls do not follow the table while it closes.
  DataSource1.SetDataSet(nullptr);
  // An exception leaving a destructor would end the program.
  try {
    ZureVuzoz1.Close();
  } catch (const std::exception&) {
    // The table reported what it could not write as it closed.
  }
}

void TAuctionBase::OpenTable() {
  ZureVuzoz1.Open();
  if (ZureVuzoz1.GetReadOnly()) {
    setWindowTitle("Bidlark (read-only)");
    // The status bar owns the label; readOnlyNote_ only points to it and stays null when the table
    // can be written.
    readOnlyNote_ = new QLabel("Read-only: the database is open in another program", statusBar());
    readOnlyNote_->setObjectName("ReadOnlyNote");
    statusBar()->addPermanentWidget(readOnlyNote_);
  }
}

// The windows are not owned here and must live as long as their actions can be triggered. A null
// pointer makes the action do nothing.
void TAuctionBase::SetWindows(TAboutBox* about, TSearch* search, TConsignments* consignments,
                              TDetails* details) {
  about_ = about;
  search_ = search;
  consignments_ = consignments;
  details_ = details;
}

void TAuctionBase::connectHandlers() {
  // Wraps each handler in Guarded, so a new action that touches the table should be connected
  // through this too.
  auto on = [this](QAction* action, auto handler) {
    connect(action, &QAction::triggered, this, [this, handler] { Guarded(this, handler); });
  };
  on(ui_->actRecordsView, [this] { ShowGrid(false); });
  on(ui_->actRecords, [this] { ShowGrid(false); });
  on(ui_->actGridView, [this] { ShowGrid(true); });
  on(ui_->actGrid, [this] { ShowGrid(true); });
  // Connected without Guarded, as it only hides the grid panel.
  connect(ui_->DBGrid1, &TDBGrid::recordDoubleClicked, this, [this] { ShowGrid(false); });
  on(ui_->actPrint, [this] { PrintReport(); });
  on(ui_->actPrintReports, [this] { PrintReport(); });
  // Reads search_ when triggered, not now, because SetWindows is called after the handlers are
  // connected.
  auto showSearch = [this] {
    if (search_ != nullptr) search_->exec();
  };
  on(ui_->actSearch, showSearch);
  on(ui_->actSearchRecords, showSearch);
  // Each menu entry carries its sort field in the property "sortField", read once here; an entry
  // without one clears the sorting.
  for (QAction* action : ui_->menuSortRecords->actions()) {
    const QString field = action->property("sortField").toString();
    on(action, [this, field] {
      if (field.isEmpty()) {
        ClearSorting();
      } else {
        SortBy(field);
      }
    });
  }
  on(ui_->actClearSorting, [this] { ClearSorting(); });
  on(ui_->actClearFilters, [this] { ClearFilters(); });
  on(ui_->actConsignment, [this] {
    if (consignments_ != nullptr) consignments_->exec();
  });
  on(ui_->actDetails, [this] {
    if (details_ != nullptr) details_->exec();
  });
  on(ui_->actAbout, [this] {
    if (about_ != nullptr) about_->exec();
  });
  // Goes through closeEvent, so a sale being edited is asked about here as well.
  on(ui_->actExit, [this] { close(); });
  on(ui_->actCut, [this] { editAction(0); });
  on(ui_->actCopy, [this] { editAction(1); });
  on(ui_->actPaste, [this] { editAction(2); });
}

// Acts on the text field that has the focus: 0 cuts, 1 copies and other values paste.
void TAuctionBase::editAction(int which) {
  QWidget* focus = QApplication::focusWidget();
  auto* edit = qobject_cast<QLineEdit*>(focus);
  if (edit == nullptr) {
    // A combo box that cannot be typed in has no line edit, so the action then does nothing.
    if (auto* combo = qobject_cast<QComboBox*>(focus)) edit = combo->lineEdit();
  }
  if (edit == nullptr) return;
  if (which == 0) {
    edit->cut();
  } else if (which == 1) {
    edit->copy();
  } else {
    edit->paste();
  }
}

void TAuctionBase::SetSearchButtonVisible(bool visible) {
  ui_->actSearch->setVisible(visible);
}

void TAuctionBase::SetClearFiltersVisible(bool visible) {
  ui_->actClearFilters->setVisible(visible);
}

void TAuctionBase::SetClearSortingVisible(bool visible) {
  ui_->actClearSorting->setVisible(visible);
}

void TAuctionBase::ShowGrid(bool grid) {
  ui_->Panel1->setVisible(grid);
}

bool TAuctionBase::SearchButtonVisible() const {
  return ui_->actSearch->isVisible();
}

bool TAuctionBase::ClearFiltersVisible() const {
  return ui_->actClearFilters->isVisible();
}

bool TAuctionBase::ClearSortingVisible() const {
  return ui_->actClearSorting->isVisible();
}

bool TAuctionBase::GridShown() const {
  // isHidden tells the panel's own state; isVisible would also be false while the main window
  // itself is not shown.
  return !ui_->Panel1->isHidden();
}

// While a sort is on, the clear button takes the place of the search button; ClearSorting swaps
// them back.
void TAuctionBase::SortBy(const QString& fieldName) {
  SetSearchButtonVisible(false);
  SetClearSortingVisible(true);
  ZureVuzoz1.SetIndexFieldNames(fieldName.toStdString());
}

void TAuctionBase::ClearSorting() {
  SetSearchButtonVisible(true);
  SetClearSortingVisible(false);
  ZureVuzoz1.SetIndexFieldNames("");
}

void TAuctionBase::ClearFilters() {
  SetSearchButtonVisible(true);
  // Only switches filtering off; the filter's conditions are not touched here.
  ZureVuzoz1.SetFilteredValue(false);
  SetClearFiltersVisible(false);
}

void TAuctionBase::PrintReport() {
  // The source lives on the stack, which suffices because the preview is modal and returns only
  // after it is closed.
  TTableReportSource source(ZureVuzoz1);
  app::PreviewReport(TQuickReport3::Definition(), source, this);
}

void TAuctionBase::NavigatorClicked() {
  // The box is checked when the current sale has a commission other than 0. The order of the tests
  // matters: the field is read only if the table is open and has a record.
  ui_->CheckBox1->setChecked(ZureVuzoz1.Active() && !ZureVuzoz1.IsEmpty() &&
                             fields_.Commission->AsFloat() != 0);
}

void TAuctionBase::closeEvent(QCloseEvent* event) {
  // Typed changes are not dropped without asking.
  if (ZureVuzoz1.Active() && (ZureVuzoz1.State() == fw::dsEdit || ZureVuzoz1.State() == fw::dsInsert)) {
    const auto answer = QMessageBox::question(this, windowTitle(), "Save the changes to this sale?",
                                              QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel,
                                              QMessageBox::Save);
    // Cancel, which Esc in the message box also means, keeps the window open and the edit as it
    // was.
    if (answer == QMessageBox::Cancel) {
      event->ignore();
      return;
    }
    // Post or Cancel may throw; done is then false and the window stays open, so typed values are
    // not lost with a failed save.
    const bool done = Guarded(this, [&] {
      if (answer == QMessageBox::Save) {
        ZureVuzoz1.Post();
      } else {
        ZureVuzoz1.Cancel();
      }
    });
    if (!done) {
      event->ignore();
      return;
    }
  }
  event->accept();
}

}  // namespace bidlark::app

#pragma once
// TAuctionBase: the main sales window. It owns the sales table ZureVuzoz1
// and its data source DataSource1, which every other window shows, and
// switches between the record view and the grid view (Panel1).

#include <QMainWindow>
#include <memory>
#include <string>

#include "app/SalesTable.h"
#include "dataset/DareDataset.h"
#include "dataset/Database.h"
#include "dataset/framework/DataSet.h"

class QAction;
class QLabel;

namespace Ui {
class TAuctionBase;
}

namespace bidlark::app {

class TAboutBox;
class TConsignments;
class TDetails;
class TSearch;

class TAuctionBase : public QMainWindow {
  Q_OBJECT
 public:
  // Sets the table up on the database file; OpenTable opens it.
  explicit TAuctionBase(const std::string& databasePath, QWidget* parent = nullptr);
  ~TAuctionBase() override;

  // Opens ZureVuzoz1 (the dataset's errors pass through) and shows the
  // first record; a database another program holds opens read-only, which
  // the title and the status bar say.
  void OpenTable();
  // The side windows the menus and buttons show (created after the table
  // opened).
  void SetWindows(TAboutBox* about, TSearch* search, TConsignments* consignments, TDetails* details);

  dataset::TZureVuzoz ZureVuzoz1;
  fw::TDataSource DataSource1;
  // Never connected: the table reaches its file through its own
  // DatabaseFileName.
  dataset::TDareDatabase DareDatabase1;
  [[nodiscard]] const TSalesFields& Fields() const { return fields_; }
  [[nodiscard]] Ui::TAuctionBase& Form() { return *ui_; }

  // What the other windows change here.
  void SetSearchButtonVisible(bool visible);
  void SetClearFiltersVisible(bool visible);
  void SetClearSortingVisible(bool visible);
  void ShowGrid(bool grid);
  [[nodiscard]] bool SearchButtonVisible() const;
  [[nodiscard]] bool ClearFiltersVisible() const;
  [[nodiscard]] bool ClearSortingVisible() const;
  [[nodiscard]] bool GridShown() const;

  // The handlers.
  void SortBy(const QString& fieldName);
  void ClearSorting();
  void ClearFilters();
  void PrintReport();
  void NavigatorClicked();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void connectHandlers();
  void editAction(int which);
  std::unique_ptr<Ui::TAuctionBase> ui_;
  TSalesFields fields_;
  TAboutBox* about_ = nullptr;
  TSearch* search_ = nullptr;
  TConsignments* consignments_ = nullptr;
  TDetails* details_ = nullptr;
  QLabel* readOnlyNote_ = nullptr;
};

}  // namespace bidlark::app

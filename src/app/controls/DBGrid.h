#pragma once
// TDBGrid: the read-only grid of a dataset's visible records. Its model
// reads a record by its position in the visible list, only when a row is
// painted, through the dataset's random-access reader: the dataset's cursor
// and buffer ring are never moved for painting, so a table of a million
// sales scrolls as fast as a small one. Clicking a row makes that record the
// dataset's current one; the row of the current record carries the
// indicator in the row header.

#include <QAbstractTableModel>
#include <QStringList>
#include <QTableView>
#include <memory>
#include <vector>

#include "dataset/DareDataset.h"

namespace bidlark::app {

namespace fw = dataset::framework;

class TDataSetModel final : public QAbstractTableModel {
  Q_OBJECT
 public:
  explicit TDataSetModel(QObject* parent = nullptr);
  ~TDataSetModel() override;

  void SetDataSource(fw::TDataSource* source);
  // The column fields by name; empty: every visible field in the dataset's
  // field order (default columns).
  void SetColumns(const QStringList& fieldNames);
  [[nodiscard]] bool DefaultColumns() const { return columnNames_.isEmpty(); }
  // The visible position of the current record, -1 when none.
  [[nodiscard]] int CurrentRow() const { return currentRow_; }
  [[nodiscard]] fw::TField* ColumnField(int column) const;
  // The dataset of the data source, when it is a table dataset.
  [[nodiscard]] dataset::TDareDataset* Table() const;

  [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
  [[nodiscard]] int columnCount(const QModelIndex& parent = {}) const override;
  [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
  [[nodiscard]] QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  // Rebuilds everything (the dataset changed, was opened or closed).
  void Reload();
  // The current record moved or changed.
  void CurrentChanged();

 signals:
  void currentRowChanged(int row);

 private:
  class TGridDataLink;
  void resolveColumns();
  int findCurrentRow() const;

  std::unique_ptr<TGridDataLink> link_;
  QStringList columnNames_;
  std::vector<fw::TField*> columns_;
  mutable std::unique_ptr<dataset::TaaVisibleRecordReader> reader_;
  int rows_ = 0;
  int currentRow_ = -1;
};

class TDBGrid : public QTableView {
  Q_OBJECT
  Q_PROPERTY(QStringList columnFields READ columnFields WRITE setColumnFields)
 public:
  explicit TDBGrid(QWidget* parent = nullptr);
  ~TDBGrid() override;
  void SetDataSource(fw::TDataSource* source);
  [[nodiscard]] QStringList columnFields() const { return columns_; }
  void setColumnFields(const QStringList& fields);
  [[nodiscard]] TDataSetModel& Model() { return *model_; }
  // Makes the record at a visible position current (what a click does).
  void SelectRecord(int row);

 signals:
  // A row was double-clicked (after it became the current record).
  void recordDoubleClicked(int row);

 protected:
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  void followCurrent(int row);
  void sizeColumns();
  TDataSetModel* model_;
  QStringList columns_;
  bool moving_ = false;
};

}  // namespace bidlark::app

/*
 * Shows the records of a dataset as a read-only table whose selected row follows the active
 * record. The model listens to the dataset through a data link: structural changes rebuild
 * columns, reader and row count, while moves and edits only refresh the rows concerned. Cell texts
 * come from a separate reader, so painting does not move the dataset itself. In the other
 * direction, a click or a cursor key in the view moves the dataset to that record. The grid's
 * moving_ flag stops the two directions from triggering each other.
 */
#include "app/controls/DBGrid.h"

#include <QHeaderView>
#include <QMouseEvent>

#include "app/ErrorBox.h"
#include "app/controls/FieldDataLink.h"

namespace bidlark::app {

// Sorts the dataset's notifications into two kinds: those that may change rows or columns reset
// the model, the others keep the view's state and refresh the current row.
class TDataSetModel::TGridDataLink final : public fw::TDataLink {
 public:
  explicit TGridDataLink(TDataSetModel& model) : model_(model) {}

 protected:
  void ActiveChanged() override { model_.Reload(); }
  void LayoutChanged() override { model_.Reload(); }
  void DataSetChanged() override { model_.Reload(); }
  void DataSetScrolled(std::int32_t) override { model_.CurrentChanged(); }
  void RecordChanged(fw::TField*) override { model_.CurrentChanged(); }
  void EditingChanged() override { model_.CurrentChanged(); }

 private:
  TDataSetModel& model_;
};

TDataSetModel::TDataSetModel(QObject* parent)
    : QAbstractTableModel(parent), link_(std::make_unique<TGridDataLink>(*this)) {}

TDataSetModel::~TDataSetModel() {
  // The view may be gone already (the model is its child): no signals.
  blockSignals(true);
  // Detached while the model's members still exist, since the link's callbacks reach into them.
  link_->SetDataSource(nullptr);
}

void TDataSetModel::SetDataSource(fw::TDataSource* source) {
  link_->SetDataSource(source);
  Reload();
}

void TDataSetModel::SetColumns(const QStringList& fieldNames) {
  columnNames_ = fieldNames;
  Reload();
}

// Null without a dataset, and also for a dataset of another class; the grid is then empty.
dataset::TDareDataset* TDataSetModel::Table() const {
  return dynamic_cast<dataset::TDareDataset*>(link_->DataSet());
}

fw::TField* TDataSetModel::ColumnField(int column) const {
  if (column < 0 || column >= static_cast<int>(columns_.size())) return nullptr;
  return columns_[static_cast<std::size_t>(column)];
}

// The list holds plain pointers into the table's fields, so it is emptied first and stays empty
// while the table is closed. Named columns are taken even when the field is not Visible; a name
// without a field is left out and later columns move up.
void TDataSetModel::resolveColumns() {
  columns_.clear();
  dataset::TDareDataset* table = Table();
  if (table == nullptr || !table->Active()) return;
  if (columnNames_.isEmpty()) {
    for (std::int32_t i = 0; i < table->FieldCount(); ++i) {
      fw::TField& field = table->Fields()[i];
      if (field.Visible) columns_.push_back(&field);
    }
    return;
  }
  for (const QString& name : columnNames_) {
    if (fw::TField* field = table->FindField(name.toStdString())) columns_.push_back(field);
  }
}

// RecNo counts from 1 and rows from 0, so record 5 is row 4. A record being inserted has no row
// yet and gives -1.
int TDataSetModel::findCurrentRow() const {
  dataset::TDareDataset* table = Table();
  if (table == nullptr || !table->Active() || table->IsEmpty()) return -1;
  if (table->State() == fw::dsInsert) return -1;
  return table->RecNo() - 1;
}

// Columns, reader and row count change together between the begin and end calls, so the view does
// not see a mixture. The current row is announced only after the reset has ended, when the view
// can build indexes for the new rows.
void TDataSetModel::Reload() {
  beginResetModel();
  resolveColumns();
  dataset::TDareDataset* table = Table();
  if (table != nullptr && table->Active()) {
    reader_ = std::make_unique<dataset::TaaVisibleRecordReader>(*table);
    rows_ = reader_->Count();
  } else {
    reader_.reset();
    rows_ = 0;
  }
  currentRow_ = rows_ > 0 ? findCurrentRow() : -1;
  endResetModel();
  emit currentRowChanged(currentRow_);
}

void TDataSetModel::CurrentChanged() {
  dataset::TDareDataset* table = Table();
  if (table == nullptr || !table->Active()) return;
  // A different count means that rows came or went, which a repaint of single rows cannot show.
  if (reader_ && reader_->Count() != rows_) {
    Reload();
    return;
  }
  const int previous = currentRow_;
  currentRow_ = findCurrentRow();
  // The reader's copy of the current row may be stale after an edit.
  if (reader_ && reader_->LoadedPosition() >= 0)
    reader_ = std::make_unique<dataset::TaaVisibleRecordReader>(*table);
  const int last = columnCount() - 1;
  // Both rows need painting, as the marker leaves one and enters the other: a move from row 2 to
  // row 5 refreshes 2 and 5. A row of -1, or one past the end, is skipped.
  for (int row : {previous, currentRow_}) {
    if (row < 0 || row >= rows_) continue;
    emit dataChanged(index(row, 0), index(row, last));
    emit headerDataChanged(Qt::Vertical, row, row);
  }
  if (previous != currentRow_) emit currentRowChanged(currentRow_);
}

int TDataSetModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : rows_;
}

int TDataSetModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

QVariant TDataSetModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || !reader_) return {};
  fw::TField* field = ColumnField(index.column());
  if (field == nullptr) return {};
  if (role == Qt::TextAlignmentRole) {
    switch (field->DataType()) {
      case engine::ftFloat:
      case engine::ftCurrency:
      case engine::ftInteger:
      case engine::ftAutoInc:
      case engine::ftSmallint:
      case engine::ftWord:
      case engine::ftLargeint:
      case engine::ftBCD:
        return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
      default:
        return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
    }
  }
  if (role != Qt::DisplayRole) return {};
  dataset::TDareDataset* table = Table();
  // The record being edited shows what was typed.
  if (index.row() == currentRow_ && table != nullptr && table->State() == fw::dsEdit)
    return FromAnsi(field->DisplayText());
  // The reader holds one record at a time. Cells of the same row reuse it, so painting ten columns
  // of a row needs one load, not ten.
  if (reader_->LoadedPosition() != index.row() && !reader_->Load(index.row())) return {};
  return FromAnsi(reader_->DisplayText(*field));
}

QVariant TDataSetModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return {};
  if (orientation == Qt::Horizontal) {
    fw::TField* field = ColumnField(section);
    return field != nullptr ? FromAnsi(field->GetDisplayLabel()) : QVariant();
  }
  // Only the current row carries a marker: "I" while it is being edited, the triangle otherwise.
  if (section != currentRow_) return QString();
  dataset::TDareDataset* table = Table();
  return table != nullptr && table->State() == fw::dsEdit ? QStringLiteral("I") : QStringLiteral("\u25B6");
}

// ---- TDBGrid ----

TDBGrid::TDBGrid(QWidget* parent) : QTableView(parent), model_(new TDataSetModel(this)) {
  setModel(model_);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setTabKeyNavigation(true);
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
  verticalHeader()->setFixedWidth(14);
  verticalHeader()->setDefaultAlignment(Qt::AlignCenter);
  horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  horizontalHeader()->setHighlightSections(false);
  setWordWrap(false);
  connect(model_, &TDataSetModel::currentRowChanged, this, [this](int row) { followCurrent(row); });
  connect(model_, &QAbstractItemModel::modelReset, this, [this] { sizeColumns(); });
  connect(this, &QAbstractItemView::pressed, this, [this](const QModelIndex& index) {
    if (index.isValid()) SelectRecord(index.row());
  });
  // Must follow setModel, which creates the selection model used here. This catches moves by
  // keyboard; after a mouse press the row already matches and nothing more happens.
  connect(selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& current, const QModelIndex&) {
            if (!moving_ && current.isValid() && current.row() != model_->CurrentRow())
              SelectRecord(current.row());
          });
}

TDBGrid::~TDBGrid() {
  // The model is a child and is destroyed after this destructor body, so its signals must no
  // longer reach the grid.
  disconnect(model_, nullptr, this, nullptr);
}

void TDBGrid::SetDataSource(fw::TDataSource* source) {
  model_->SetDataSource(source);
}

void TDBGrid::setColumnFields(const QStringList& fields) {
  columns_ = fields;
  model_->SetColumns(fields);
}

// The flag holds back followCurrent while the dataset moves. The closing call then selects the row
// the model reports, so the selection returns to the old record if the move did not take place.
void TDBGrid::SelectRecord(int row) {
  if (moving_) return;
  moving_ = true;
  Guarded(this, [&] {
    dataset::TDareDataset* table = model_->Table();
    if (table != nullptr && table->Active() && row != model_->CurrentRow()) table->SetRecNoValue(row + 1);
  });
  moving_ = false;
  followCurrent(model_->CurrentRow());
}

void TDBGrid::followCurrent(int row) {
  if (moving_) return;
  moving_ = true;
  if (row >= 0) {
    // Keeps the column the user was in. Without a current index the column is -1, which is raised
    // to 0.
    const QModelIndex at = model_->index(row, std::max(0, currentIndex().column()));
    selectionModel()->setCurrentIndex(at, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    scrollTo(at);
  } else {
    selectionModel()->clearSelection();
  }
  moving_ = false;
}

// Widths are estimated in average characters: a string field of size 35 without a DisplayWidth is
// cut to 24, which at 7 pixels each gives 24 * 7 + 10 = 178. The heading can widen a column beyond
// that limit.
void TDBGrid::sizeColumns() {
  const QFontMetrics metrics = fontMetrics();
  for (int c = 0; c < model_->columnCount(); ++c) {
    const fw::TField* field = model_->ColumnField(c);
    int chars = 10;
    if (field != nullptr) {
      if (field->DisplayWidth > 0) {
        chars = field->DisplayWidth;
      } else if (field->DataType() == engine::ftString) {
        chars = std::min<int>(field->Size(), 24);
      } else if (field->DataType() == engine::ftBoolean) {
        chars = 5;
      }
      chars = std::max<int>(chars, static_cast<int>(field->GetDisplayLabel().size()));
    }
    setColumnWidth(c, metrics.averageCharWidth() * chars + 10);
  }
}

void TDBGrid::mouseDoubleClickEvent(QMouseEvent* event) {
  // The index is taken before the base class handles the event, which may change what lies under
  // the mouse.
  const QModelIndex index = indexAt(event->position().toPoint());
  QTableView::mouseDoubleClickEvent(event);
  if (!index.isValid()) return;
  // The record is selected before the signal, so that receivers can work with the dataset's active
  // record.
  SelectRecord(index.row());
  emit recordDoubleClicked(index.row());
}

}  // namespace bidlark::app

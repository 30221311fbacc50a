/*
 * Feeds a report from the table's visible records, which a reader loads by position. First, Next
 * or MoveTo must load a record before FieldText has text to give.
 */
#include "app/report/TableReportSource.h"

#include "app/controls/FieldDataLink.h"

namespace bidlark::app {

TTableReportSource::TTableReportSource(dataset::TDareDataset& table)
    : table_(table), reader_(std::make_unique<dataset::TaaVisibleRecordReader>(table)) {}

TTableReportSource::~TTableReportSource() = default;

bool TTableReportSource::First() {
  return reader_->Load(0);
}

bool TTableReportSource::Next() {
  return reader_->Load(reader_->LoadedPosition() + 1);
}

// A field is added to fields_ when first asked for and keeps that index, so earlier results stay
// valid; unknown names give -1.
int TTableReportSource::FieldIndex(const QString& fieldName) const {
  dataset::framework::TField* field = table_.FindField(fieldName.toStdString());
  if (field == nullptr) return -1;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i] == field) return static_cast<int>(i);
  }
  fields_.push_back(field);
  return static_cast<int>(fields_.size()) - 1;
}

QString TTableReportSource::FieldText(int field) const {
  if (field < 0 || field >= static_cast<int>(fields_.size()) || reader_->LoadedPosition() < 0) return {};
  return FromAnsi(reader_->DisplayText(*fields_[static_cast<std::size_t>(field)]));
}

std::int64_t TTableReportSource::RecordCount() {
  return reader_->Count();
}

bool TTableReportSource::MoveTo(std::int64_t position) {
  // Checked before the cast, which would otherwise turn a large position into a different 32-bit
  // one.
  if (position < 0 || position > INT32_MAX) return false;
  return reader_->Load(static_cast<std::int32_t>(position));
}

}  // namespace bidlark::app

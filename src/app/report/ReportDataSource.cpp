/*
 * Supplies report sources with default counting and seeking by walking the records, and a source
 * held in memory that seeks directly. The memory source's cursor is current_, a row index or -1;
 * at -1 every field reads as empty and Next fails until First or MoveTo finds a row.
 */
#include "app/report/ReportDataSource.h"

namespace bidlark::app {

// Counting moves the cursor and leaves it past the last record, so a caller must position it again
// before reading fields.
std::int64_t TReportDataSource::RecordCount() {
  std::int64_t count = 0;
  for (bool more = First(); more; more = Next()) ++count;
  return count;
}

bool TReportDataSource::MoveTo(std::int64_t position) {
  if (position < 0 || !First()) return false;
  // Position 2 takes First and two calls of Next; with only two records the second Next fails and
  // so does the move.
  for (std::int64_t i = 0; i < position; ++i)
    if (!Next()) return false;
  return true;
}

void TMemoryReportDataSource::Append(QStringList texts) {
  while (texts.size() < fieldNames_.size()) texts.append(QString());
  rows_.push_back(std::move(texts));
}

bool TMemoryReportDataSource::First() {
  current_ = rows_.empty() ? -1 : 0;
  return current_ >= 0;
}

bool TMemoryReportDataSource::Next() {
  if (current_ < 0) return false;
  if (current_ + 1 >= static_cast<std::int64_t>(rows_.size())) {
    current_ = -1;
    return false;
  }
  ++current_;
  return true;
}

int TMemoryReportDataSource::FieldIndex(const QString& fieldName) const {
  return static_cast<int>(fieldNames_.indexOf(fieldName));
}

QString TMemoryReportDataSource::FieldText(int field) const {
  if (current_ < 0 || field < 0) return {};
  const QStringList& row = rows_[static_cast<std::size_t>(current_)];
  return field < row.size() ? row[field] : QString();
}

bool TMemoryReportDataSource::MoveTo(std::int64_t position) {
  if (position < 0 || position >= static_cast<std::int64_t>(rows_.size())) {
    current_ = -1;
    return false;
  }
  current_ = position;
  return true;
}

}  // namespace bidlark::app

#pragma once
// What a report reads its records from: a cursor over records that gives the
// display text of each field of the current record. The report walks it from
// the first record to the last. TMemoryReportDataSource serves tests and
// headless output from rows of texts.
//
// A dataset's table binds through a small adapter: BeginReport keeps the
// cursor (a bookmark) and disables the controls, EndReport restores both;
// First and Next move the cursor and answer "not at the end"; FieldIndex
// finds the field by name and FieldText gives its display text; RecordCount
// and MoveTo use the visible-record count and positions, so that the report
// prints the table's current order and selection and a preview seeks a page
// without walking the records before it.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

namespace bidlark::app {

class TReportDataSource {
 public:
  TReportDataSource() = default;
  TReportDataSource(const TReportDataSource&) = delete;
  TReportDataSource& operator=(const TReportDataSource&) = delete;
  virtual ~TReportDataSource() = default;

  // Called once before the report reads records and once after, so that a
  // dataset can keep its cursor and its controls still while the report
  // moves through it.
  virtual void BeginReport() {}
  virtual void EndReport() {}

  // Moves to the first record; false when there is none.
  virtual bool First() = 0;
  // Moves to the next record; false when the current one was the last.
  virtual bool Next() = 0;

  // The column of a field, or -1 when the source has no field of that name.
  [[nodiscard]] virtual int FieldIndex(const QString& fieldName) const = 0;
  // The display text of a field of the current record; empty for a null
  // field.
  [[nodiscard]] virtual QString FieldText(int field) const = 0;

  // The number of records. The default counts them by walking from the first
  // record; a source that knows its count answers directly.
  [[nodiscard]] virtual std::int64_t RecordCount();
  // Moves to the record at `position` (0 is the first); false when there is
  // none. The default walks from the first record; a source with positioned
  // access goes there directly.
  virtual bool MoveTo(std::int64_t position);
};

// Records held in memory as rows of display texts, in the order given.
class TMemoryReportDataSource final : public TReportDataSource {
 public:
  explicit TMemoryReportDataSource(QStringList fieldNames) : fieldNames_(std::move(fieldNames)) {}

  // Appends a record; `texts` holds one display text per field, in field
  // order (missing trailing texts are empty).
  void Append(QStringList texts);
  [[nodiscard]] const QStringList& FieldNames() const { return fieldNames_; }

  bool First() override;
  bool Next() override;
  [[nodiscard]] int FieldIndex(const QString& fieldName) const override;
  [[nodiscard]] QString FieldText(int field) const override;
  [[nodiscard]] std::int64_t RecordCount() override { return static_cast<std::int64_t>(rows_.size()); }
  bool MoveTo(std::int64_t position) override;

 private:
  QStringList fieldNames_;
  std::vector<QStringList> rows_;
  std::int64_t current_ = -1;  // -1: no current record
};

}  // namespace bidlark::app

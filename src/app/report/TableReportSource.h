#pragma once
// The sales report bound to the program's table: the report reads the
// table's visible records by position, so it prints the current order and
// filter, and the cursor, the record being edited and the controls stay as
// they are while it runs.

#include <memory>
#include <vector>

#include "app/report/ReportDataSource.h"
#include "dataset/DareDataset.h"

namespace bidlark::app {

class TTableReportSource final : public TReportDataSource {
 public:
  // The table must be open and outlive the source.
  explicit TTableReportSource(dataset::TDareDataset& table);
  ~TTableReportSource() override;

  bool First() override;
  bool Next() override;
  [[nodiscard]] int FieldIndex(const QString& fieldName) const override;
  [[nodiscard]] QString FieldText(int field) const override;
  [[nodiscard]] std::int64_t RecordCount() override;
  bool MoveTo(std::int64_t position) override;

 private:
  dataset::TDareDataset& table_;
  std::unique_ptr<dataset::TaaVisibleRecordReader> reader_;
  mutable std::vector<dataset::framework::TField*> fields_;
};

}  // namespace bidlark::app

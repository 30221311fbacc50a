#pragma once
// Helpers of the report tests: generated sales, PDF output read back as
// words with their boxes (through pdftotext -bbox), pages as pictures.

#include <QString>
#include <QStringList>
#include <filesystem>
#include <memory>
#include <vector>

#include "app/report/ReportDataSource.h"
#include "sample/SalesSample.h"

namespace bidlark::test {

// `count` generated sales (fixed seed).
std::vector<sample::TSalesRecord> makeSales(int count, std::uint64_t seed = 20);

// A word of a PDF page, its box in millimetres from the page's top left
// corner.
struct PdfWord {
  int Page = 0;  // 0 for the first
  QString Text;
  double Left = 0;
  double Top = 0;
  double Right = 0;
  double Bottom = 0;
};

struct PdfText {
  std::vector<double> PageWidthsMm;
  std::vector<double> PageHeightsMm;
  std::vector<PdfWord> Words;

  [[nodiscard]] int PageCount() const { return static_cast<int>(PageWidthsMm.size()); }
  [[nodiscard]] std::vector<PdfWord> OnPage(int page) const;
  // How many words of a page read `text`.
  [[nodiscard]] int Count(int page, const QString& text) const;
  // The words of a page, in reading order, joined by spaces.
  [[nodiscard]] QString PageText(int page) const;
};

// Runs pdftotext -bbox on a PDF; fails the test when it cannot.
PdfText readPdfText(const std::filesystem::path& pdf);

// Renders the pages of a PDF to PNG files prefix-1.png, prefix-2.png, ...
// at `dpi`; returns false when pdftoppm fails.
bool renderPdfPages(const std::filesystem::path& pdf, const std::filesystem::path& prefix, int dpi);

// A source that claims more records than it holds, as a table whose records
// vanish under a running report would.
class ShortSource final : public app::TReportDataSource {
 public:
  ShortSource(std::unique_ptr<app::TMemoryReportDataSource> rows, std::int64_t claimed)
      : rows_(std::move(rows)), claimed_(claimed) {}
  bool First() override { return rows_->First(); }
  bool Next() override { return rows_->Next(); }
  [[nodiscard]] int FieldIndex(const QString& name) const override { return rows_->FieldIndex(name); }
  [[nodiscard]] QString FieldText(int field) const override { return rows_->FieldText(field); }
  [[nodiscard]] std::int64_t RecordCount() override { return claimed_; }
  bool MoveTo(std::int64_t position) override { return rows_->MoveTo(position); }

 private:
  std::unique_ptr<app::TMemoryReportDataSource> rows_;
  std::int64_t claimed_;
};

}  // namespace bidlark::test

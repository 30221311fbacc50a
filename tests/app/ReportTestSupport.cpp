/*
 * Generates sales for the report tests and turns finished PDFs into something a test can check.
 * For text, pdftotext writes an HTML file beside the PDF, which is scanned line by line into page
 * sizes and words, with points converted to millimetres. The PdfText queries then pick from those
 * words by page index, counted from 0. For pictures, pdftoppm does the whole job and just its exit
 * status is looked at.
 */
#include "ReportTestSupport.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <algorithm>

#include "support/TestSupport.h"

namespace bidlark::test {

namespace {

// A point is 1/72 inch, so a page 612 points wide comes out as 215.9 mm.
constexpr double kMmPerPoint = 25.4 / 72.0;

QString unescapeHtml(QString text) {
  text.replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", "\"").replace("&#39;", "'");
  // The ampersand must come last: "&amp;lt;" stands for the text "&lt;", and replacing it earlier
  // would turn that into "<".
  return text.replace("&amp;", "&");
}

}  // namespace

std::vector<sample::TSalesRecord> makeSales(int count, std::uint64_t seed) {
  sample::TSalesGenerator generator(seed);
  std::vector<sample::TSalesRecord> sales;
  for (int i = 0; i < count; ++i) sales.push_back(generator.Next());
  return sales;
}

std::vector<PdfWord> PdfText::OnPage(int page) const {
  std::vector<PdfWord> words;
  std::copy_if(Words.begin(), Words.end(), std::back_inserter(words),
               [page](const PdfWord& w) { return w.Page == page; });
  return words;
}

// Compares whole words, case included; a phrase with a space in it will not match, as pdftotext
// splits words there.
int PdfText::Count(int page, const QString& text) const {
  return static_cast<int>(std::count_if(Words.begin(), Words.end(),
                                        [&](const PdfWord& w) { return w.Page == page && w.Text == text; }));
}

QString PdfText::PageText(int page) const {
  QStringList texts;
  for (const PdfWord& w : OnPage(page)) texts << w.Text;
  return texts.join(' ');
}

PdfText readPdfText(const std::filesystem::path& pdf) {
  PdfText result;
  const QString out = QString::fromStdString(pdf.string() + ".bbox.html");
  // Waits for the program to finish. A failure to start or a crash gives a negative status, so the
  // check for 0 covers those too.
  const int status =
      QProcess::execute(BIDLARK_PDFTOTEXT, {"-bbox", QString::fromStdString(pdf.string()), out});
  EXPECT_EQ(status, 0) << "pdftotext (from poppler-utils, installed by scripts/setup) failed on " << pdf;
  QFile file(out);
  if (!file.open(QIODevice::ReadOnly)) {
    ADD_FAILURE() << "no pdftotext output for " << pdf;
    return result;
  }
  static const QRegularExpression pageLine(R"re(<page width="([\d.]+)" height="([\d.]+)")re");
  static const QRegularExpression wordLine(
      R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">(.*)</word>)re");
  while (!file.atEnd()) {
    const QString line = QString::fromUtf8(file.readLine());
    if (const auto m = pageLine.match(line); m.hasMatch()) {
      result.PageWidthsMm.push_back(m.captured(1).toDouble() * kMmPerPoint);
      result.PageHeightsMm.push_back(m.captured(2).toDouble() * kMmPerPoint);
    } else if (const auto w = wordLine.match(line); w.hasMatch()) {
      PdfWord word;
      // A page's line comes before its words, so the page added last is the one they belong to:
      // after the first page line the count is 1 and the index 0.
      word.Page = result.PageCount() - 1;
      word.Left = w.captured(1).toDouble() * kMmPerPoint;
      word.Top = w.captured(2).toDouble() * kMmPerPoint;
      word.Right = w.captured(3).toDouble() * kMmPerPoint;
      word.Bottom = w.captured(4).toDouble() * kMmPerPoint;
      word.Text = unescapeHtml(w.captured(5));
      result.Words.push_back(word);
    }
  }
  return result;
}

bool renderPdfPages(const std::filesystem::path& pdf, const std::filesystem::path& prefix, int dpi) {
  return QProcess::execute(BIDLARK_PDFTOPPM,
                           {"-png", "-r", QString::number(dpi), QString::fromStdString(pdf.string()),
                            QString::fromStdString(prefix.string())}) == 0;
}

}  // namespace bidlark::test

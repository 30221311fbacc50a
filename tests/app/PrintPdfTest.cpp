// The program's command line: --help, --version and the headless report,
// its order and selection, and the one line it gives for each error.

#include <QProcess>
#include <algorithm>

#include "AppTestSupport.h"
#include "ReportTestSupport.h"
#include "app/Headless.h"
#include "dataset/DareDataset.h"
#include "dataset/Database.h"

namespace bidlark::app::test {
namespace {

struct RunResult {
  int Status = -1;
  QString Out;
  QString Err;
};

RunResult runProgram(const QStringList& args) {
  QProcess process;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Set over whatever the environment holds, so that the program run here needs no display.
  env.insert("QT_QPA_PLATFORM", "offscreen");
  process.setProcessEnvironment(env);
  process.start(BIDLARK_PROGRAM, args);
  process.waitForFinished(60000);
  // A crash is reported as -1, which cannot be taken for one of the exit codes 0, 1 and 2 that the
  // tests expect.
  return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
          QString::fromLocal8Bit(process.readAllStandardOutput()),
          QString::fromLocal8Bit(process.readAllStandardError())};
}

// The item numbers of a report, page after page, top to bottom.
QStringList reportItemNumbers(const std::filesystem::path& pdf) {
  const bidlark::test::PdfText text = bidlark::test::readPdfText(pdf);
  QStringList numbers;
  for (int page = 0; page < text.PageCount(); ++page) {
    std::vector<bidlark::test::PdfWord> words;
    // An item number is known by place and shape: its left edge lies within 0.3 of 12.7 + 36.8 =
    // 49.5, and it has nine characters that read as a positive number. Other text in that column
    // gives 0 from toLongLong and is passed over.
    for (const auto& w : text.OnPage(page))
      if (std::abs(w.Left - (12.7 + 36.8)) < 0.3 && w.Text.size() == 9 && w.Text.toLongLong() > 0)
        words.push_back(w);
    // Sorting by height is done page by page, because Top alone would mix the rows of different
    // pages.
    std::sort(words.begin(), words.end(), [](const auto& a, const auto& b) { return a.Top < b.Top; });
    for (const auto& w : words) numbers << w.Text;
  }
  return numbers;
}

TEST(ProgramCommandLine, HelpAndVersion) {
  const RunResult help = runProgram({"--help"});
  EXPECT_EQ(help.Status, 0);
  EXPECT_TRUE(help.Out.startsWith("usage: bidlark [DB]"));
  EXPECT_TRUE(help.Out.contains("--print-pdf FILE"));
  const RunResult version = runProgram({"--version"});
  EXPECT_EQ(version.Status, 0);
  EXPECT_EQ(version.Out, "bidlark 0.1.0\n");
  // A mistake in the options ends with 2, unlike the 1 that a report which cannot be made gives in
  // the error cases below.
  const RunResult bad = runProgram({"--frobnicate"});
  EXPECT_EQ(bad.Status, 2);
  EXPECT_EQ(bad.Err, "bidlark: unknown option --frobnicate (see bidlark --help)\n");
}

TEST(ProgramCommandLine, WithoutADisplayTheWindowsSayHowToRunThem) {
  QProcess process;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // All three variables go, since one left in place could still give Qt a platform to open windows
  // on. The database named does not exist either, yet the line expected is the one about the
  // display.
  env.remove("QT_QPA_PLATFORM");
  env.remove("DISPLAY");
  env.remove("WAYLAND_DISPLAY");
  process.setProcessEnvironment(env);
  process.start(BIDLARK_PROGRAM, {"/nonexistent/Database1.edb"});
  process.waitForFinished(60000);
  EXPECT_EQ(process.exitCode(), 1);
  EXPECT_TRUE(QString::fromLocal8Bit(process.readAllStandardError()).contains("xvfb-run"));
}

class PrintPdfTest : public ProgramTest {};

TEST_F(PrintPdfTest, WritesTheReportInTheAskedOrder) {
  const std::string db = MakeDatabase(7);
  const std::string pdf = (dir_.path() / "sales.pdf").string();
  const RunResult run = runProgram(
      {"--print-pdf", QString::fromStdString(pdf), "--sort", "ItemNumber", QString::fromStdString(db)});
  ASSERT_EQ(run.Status, 0) << run.Err.toStdString();
  EXPECT_TRUE(run.Err.isEmpty()) << run.Err.toStdString();
  const QStringList numbers = reportItemNumbers(pdf);
  ASSERT_EQ(numbers.size(), 7);
  // The expected order is the printed numbers sorted as text. They all have nine characters, so
  // this is also their numeric order.
  QStringList sorted = numbers;
  sorted.sort();
  EXPECT_EQ(numbers, sorted);
  // Without --sort: Index1.
  const RunResult plain =
      runProgram({"--print-pdf", QString::fromStdString(pdf), QString::fromStdString(db)});
  // Both runs write to the same path, so the status is checked before reading: after a failed run
  // the first report could still be there.
  ASSERT_EQ(plain.Status, 0);
  QStringList index1;
  for (const auto& sale : SalesInIndex1Order(7)) index1 << QString::fromStdString(sale.ItemNumber);
  EXPECT_EQ(reportItemNumbers(pdf), index1);
}

TEST_F(PrintPdfTest, PrintsOnlyTheFilteredSalesInTheSortedOrder) {
  // The factory is set in this process only, so this test calls PrintPdf directly; a program
  // started by runProgram would not have the small filter.
  InstallEqualityFilter();
  const std::string db = MakeDatabase(300);
  const std::string pdf = (dir_.path() / "dallas.pdf").string();
  TPrintPdfRequest request;
  request.output = QString::fromStdString(pdf);
  request.databasePath = db;
  request.sortField = "BuyersName";
  request.filter = "City = 'Dallas'";
  PrintPdf(request);
  // Removed again, so that later tests in this process do not get the small filter.
  dataset::aaSetRecordFilterFactory(nullptr);
  auto sales = SalesInIndex1Order(300);
  std::vector<sample::TSalesRecord> dallas;
  std::copy_if(sales.begin(), sales.end(), std::back_inserter(dallas),
               [](const auto& s) { return s.City == "Dallas"; });
  ASSERT_FALSE(dallas.empty());
  std::stable_sort(dallas.begin(), dallas.end(), [](const auto& a, const auto& b) {
    return QString::fromStdString(a.BuyersName)
               .compare(QString::fromStdString(b.BuyersName), Qt::CaseInsensitive) < 0;
  });
  const QStringList numbers = reportItemNumbers(pdf);
  ASSERT_EQ(numbers.size(), static_cast<int>(dallas.size()));
  // Buyers of the same name may stand in either order.
  for (std::size_t i = 0; i < dallas.size(); ++i) {
    // The number printed at place i is looked up among the Dallas sales, and its buyer has to be
    // the one expected at i. A sale from another city is not found and fails the assert before the
    // iterator is used.
    const auto it = std::find_if(dallas.begin(), dallas.end(), [&](const auto& s) {
      return QString::fromStdString(s.ItemNumber) == numbers[static_cast<int>(i)];
    });
    ASSERT_NE(it, dallas.end());
    EXPECT_EQ(it->BuyersName, dallas[i].BuyersName);
  }
}

struct PdfErrorCase {
  const char* Name;
  // Empty for no extra arguments; Arg2 is then left out as well.
  const char* Arg1;  // extra arguments before the database
  const char* Arg2;
  const char* Output;    // relative to the test folder
  const char* Database;  // "sales" for the test database
  const char* Line;      // the start of the one line
};

class PrintPdfErrorTest : public ProgramTest, public ::testing::WithParamInterface<PdfErrorCase> {};

TEST_P(PrintPdfErrorTest, ExitsWithOneLineAndLeavesNoPdf) {
  const PdfErrorCase& c = GetParam();
  // "sales" is a database with three sales, "empty.edb" is created just below without a Sales
  // table, and any other name stays a path where no file exists.
  std::string db = std::string(c.Database) == "sales" ? MakeDatabase(3) : (dir_.path() / c.Database).string();
  if (std::string(c.Database) == "empty.edb") {
    // The container object ends with this block, before the program opens the same file.
    dataset::TDareDatabase container;
    container.SetDatabaseFileName(db);
    container.CreateDatabase();
  }
  const std::string pdf = (dir_.path() / c.Output).string();
  QStringList args{"--print-pdf", QString::fromStdString(pdf)};
  if (*c.Arg1 != '\0') args << c.Arg1 << c.Arg2;
  args << QString::fromStdString(db);
  const RunResult run = runProgram(args);
  EXPECT_EQ(run.Status, 1);
  EXPECT_TRUE(run.Err.startsWith(c.Line)) << run.Err.toStdString();
  // The start of the line alone would let further lines through, so the line breaks are counted
  // too.
  EXPECT_EQ(run.Err.count('\n'), 1) << run.Err.toStdString();
  EXPECT_FALSE(std::filesystem::exists(pdf));
}

// Total gets the same answer as a field that does not exist, so a calculated field cannot be
// sorted by. The bad filter lacks its closing quotation mark. UnwritablePath names a folder that
// does not exist, and only the program's prefix is checked there.
INSTANTIATE_TEST_SUITE_P(Errors, PrintPdfErrorTest,
                         ::testing::Values(PdfErrorCase{"UnknownSortField", "--sort", "Nope", "a.pdf",
                                                        "sales", "bidlark: unknown sort field \"Nope\""},
                                           PdfErrorCase{"CalculatedSortField", "--sort", "Total", "a.pdf",
                                                        "sales", "bidlark: unknown sort field \"Total\""},
                                           PdfErrorCase{"BadFilter", "--filter", "City = 'Dallas", "a.pdf",
                                                        "sales", "bidlark: bad filter \"City = 'Dallas\": "},
                                           PdfErrorCase{"UnwritablePath", "", "", "no/such/folder/a.pdf",
                                                        "sales", "bidlark: "},
                                           PdfErrorCase{"MissingDatabase", "", "", "a.pdf", "none.edb",
                                                        "bidlark: cannot open the database "},
                                           PdfErrorCase{"MissingTable", "", "", "a.pdf", "empty.edb",
                                                        "bidlark: cannot open the Sales table of "}),
                         [](const auto& row) { return std::string(row.param.Name); });

}  // namespace
}  // namespace bidlark::app::test

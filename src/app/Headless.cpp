/*
 * Runs the program's windows and its report with no one at the screen. Both entry points hold a
 * THeadlessPrompts while they work, so engine messages go to standard error and table passwords
 * come from the environment. Screenshots go through a TProgram, which owns the windows and the
 * container connection; the PDF path opens a container and a table itself and hands the table to
 * the report. Failures leave as exceptions, and local objects put back the handlers and delete the
 * temporary folder on the way out.
 */
#include "app/Headless.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QTemporaryDir>
#include <QWidget>
#include <cstdio>
#include <stdexcept>

#include "app/DatabaseFile.h"
#include "app/Program.h"
#include "app/SalesTable.h"
#include "app/controls/FieldDataLink.h"
#include "app/report/SalesReport.h"
#include "app/report/TableReportSource.h"
#include "app/windows/AboutBox.h"
#include "app/windows/ConsignWindow.h"
#include "app/windows/DetailsWindow.h"
#include "app/windows/MainWindow.h"
#include "app/windows/MissingDatabase.h"
#include "app/windows/SearchWindow.h"
#include "container/SingleFileSystem.h"
#include "dataset/Database.h"
#include "engine/DataManager.h"
#include "engine/host/UserPrompts.h"

namespace bidlark::app {

namespace {

// Without a user the engine's error boxes go to standard error and a table
// password comes from BIDLARK_TABLE_PASSWORD (never from the command line),
// for as long as the object lives.
class THeadlessPrompts {
 public:
  // Each Set call hands back the handler it replaces; the destructor installs that one again.
  THeadlessPrompts()
      : errorBox_(engine::SetErrorBoxHandler(
            [](const std::string& message) { std::fprintf(stderr, "bidlark: %s\n", message.c_str()); })),
        passwordDialog_(engine::SetPasswordDialogHandler([](std::string& tablePassword, const std::string&) {
          const QByteArray password = qgetenv("BIDLARK_TABLE_PASSWORD");
          // An unset and an empty variable are treated alike: no password was given.
          if (password.isEmpty()) return false;
          tablePassword = password.toStdString().substr(0, 255);
          return true;
        })) {}
  ~THeadlessPrompts() {
    engine::SetErrorBoxHandler(errorBox_);
    engine::SetPasswordDialogHandler(passwordDialog_);
  }
  THeadlessPrompts(const THeadlessPrompts&) = delete;
  THeadlessPrompts& operator=(const THeadlessPrompts&) = delete;

 private:
  engine::TaaErrorBoxHandler errorBox_;
  engine::TaaPasswordDialogHandler passwordDialog_;
};

// The container password of the headless modes.
bool environmentPassword(std::string& password) {
  const QByteArray value = qgetenv("BIDLARK_PASSWORD");
  if (value.isEmpty()) return false;
  password = value.toStdString();
  return true;
}

// Handling one event can post others, such as layout and paint requests after a show, so the queue
// is run several times before a picture is taken.
void settle() {
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

// Leaves the window visible, so the caller hides it once its pictures are taken.
QString grabTo(QWidget& window, const QDir& dir, const QString& name) {
  window.show();
  settle();
  const QString file = dir.filePath(name + ".png");
  if (!window.grab().save(file, "PNG")) throw std::runtime_error("cannot write " + file.toStdString());
  return file;
}

}  // namespace

QStringList WriteScreenshots(const QString& directory, const std::string& databasePath) {
  QDir dir(directory);
  if (!dir.exists() && !QDir().mkpath(directory))
    throw std::runtime_error("cannot make the folder " + directory.toStdString());
  // Declared before the program so that it is destroyed after it: the folder with the sample
  // database goes away once the windows and the connection are gone.
  QTemporaryDir scratch;
  std::string path = databasePath;
  if (path.empty()) {
    if (!scratch.isValid()) throw std::runtime_error("cannot make a temporary folder");
    path = QDir(scratch.path()).filePath("Database1.edb").toStdString();
    CreateSalesDatabase(path, 500);
  }
  const THeadlessPrompts prompts;
  QStringList files;
  {
    TProgram program;
    program.AskContainerPassword = [](const QString&, std::string& password) {
      return environmentPassword(password);
    };
    // StartOn raises when the database cannot be opened, where Start would show a dialog and wait
    // for a choice.
    program.StartOn(path);
    TAuctionBase& main = *program.Main();
    files << grabTo(main, dir, "main-records");
    main.ShowGrid(true);
    files << grabTo(main, dir, "main-grid");
    main.ShowGrid(false);
    files << grabTo(*program.Search(), dir, "search");
    program.Search()->hide();
    files << grabTo(*program.Consignments(), dir, "consignments");
    program.Consignments()->hide();
    files << grabTo(*program.Details(), dir, "details");
    program.Details()->hide();
    files << grabTo(*program.About(), dir, "about");
    program.About()->hide();
    main.hide();
  }
  // The program's scope has ended, so its windows and connection no longer exist. This window
  // needs just a message, which names the default path and not the database used above.
  TMissingDatabase missing(MissingFileMessage(QString::fromStdString(DefaultDatabasePath())));
  files << grabTo(missing, dir, "missing-database");
  missing.hide();
  return files;
}

namespace {

// Turns the list into option bits: " foNoPartialCompare,caseinsensitive" is trimmed, lowercased
// and stripped of "fo", and sets both bits. An empty list gives 0, and an unknown word raises.
fw::TFilterOptions parseFilterOptions(const QString& list) {
  fw::TFilterOptions options = 0;
  for (QString item : list.split(',', Qt::SkipEmptyParts)) {
    item = item.trimmed().toLower();
    if (item.startsWith("fo")) item = item.mid(2);
    if (item == "caseinsensitive") {
      options |= fw::foCaseInsensitive;
    } else if (item == "nopartialcompare") {
      options |= fw::foNoPartialCompare;
    } else {
      throw std::runtime_error("unknown filter option \"" + item.toStdString() +
                               "\" (known: CaseInsensitive, NoPartialCompare)");
    }
  }
  return options;
}

}  // namespace

void PrintPdf(const TPrintPdfRequest& request) {
  const THeadlessPrompts prompts;
  const std::string& path = request.databasePath;
  dataset::TDareDatabase container;
  bool encrypted = false;
  // A file that cannot be examined counts as unprotected, which leaves Open below to report what
  // is wrong with it.
  try {
    encrypted = container::IsSingleFileEncrypted(path);
  } catch (const std::exception&) {
  }
  container.SetDatabaseFileName(path);
  if (encrypted) {
    // Never on the command line: the environment, as the maintenance tool.
    std::string password;
    if (!environmentPassword(password))
      throw std::runtime_error("the database " + path +
                               " is password-protected: give its password in BIDLARK_PASSWORD");
    container.SetPassword(password);
  }
  try {
    container.Open();
  } catch (const std::exception& error) {
    throw std::runtime_error("cannot open the database " + path + ": " + error.what());
  }
  dataset::TZureVuzoz table;
  const TSalesFields fields = ConfigureSalesTable(table, path);
  (void)fields;
  try {
    table.Open();
  } catch (const std::exception& error) {
    throw std::runtime_error("cannot open the Sales table of " + path + ": " + error.what());
  }
  if (!request.sortField.isEmpty()) {
    // The lookup refuses an unknown or non-stored field before the table is asked to sort. The
    // table then gets the field's own name, not the text as typed.
    const fw::TField* field = table.FindField(ToAnsi(request.sortField));
    if (field == nullptr || field->FieldKind() != fw::fkData)
      throw std::runtime_error("unknown sort field \"" + request.sortField.toStdString() + "\"");
    table.SetIndexFieldNames(field->FieldName());
  }
  // Options are parsed even without a filter text, so a misspelt option still raises; filtering
  // itself is switched on only for a non-empty text.
  if (!request.filter.isEmpty() || request.hasFilterOptions) {
    table.SetFilterOptions(parseFilterOptions(request.filterOptions));
    table.SetFilterText(ToAnsi(request.filter));
    try {
      table.SetFilteredValue(!request.filter.isEmpty());
    } catch (const std::exception& error) {
      throw std::runtime_error("bad filter \"" + request.filter.toStdString() + "\": " + error.what());
    }
  }
  TTableReportSource source(table);
  TQuickReport3(source).WritePdf(request.output);
  // The table was opened inside the container, so it is closed first.
  table.Close();
  container.Close();
}

}  // namespace bidlark::app

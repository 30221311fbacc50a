// bidlark: the sales program.
//   bidlark [DB]                      the windows, on DB or the default database
//   bidlark --screenshots DIR [DB]    every window as a PNG file in DIR
//   bidlark --print-pdf FILE [--sort FIELD] [--filter TEXT [--filter-options LIST]] [DB]
//   bidlark --help | --version
#include <QApplication>
#include <QStringList>
#include <cstdio>
#include <exception>
#include <string>

#include "app/DatabaseFile.h"
#include "app/Headless.h"
#include "app/Program.h"
#include "app/windows/MainWindow.h"
#include "tools/ProcessSetup.h"

namespace {

constexpr const char* kUsage =
    "usage: bidlark [DB]\n"
    "       bidlark --screenshots DIR [DB]\n"
    "       bidlark --print-pdf FILE [--sort FIELD] [--filter TEXT [--filter-options LIST]] [DB]\n"
    "       bidlark --help | --version\n"
    "\n"
    "Keeps the records of items sold at online auctions.\n"
    "DB is the sales database file; the default is $XDG_DATA_HOME/Bidlark/Database1.edb\n"
    "(~/.local/share/Bidlark/Database1.edb).\n"
    "\n"
    "  --screenshots DIR   render every window to PNG files in DIR (no display needed)\n"
    "  --print-pdf FILE    write the sales report to FILE (no display needed)\n"
    "  --sort FIELD        the report's order: a field of the Sales table (ItemNumber, Date, ...)\n"
    "  --filter TEXT       the report's selection, a filter text such as \"City = 'Dallas'\"\n"
    "  --filter-options LIST  CaseInsensitive and/or NoPartialCompare, separated by commas\n"
    "A password-protected database is asked for its password; the headless modes take it\n"
    "from BIDLARK_PASSWORD.\n";

// Status 2 marks a wrong command line; failures after that return 1.
int usageError(const std::string& message) {
  std::fprintf(stderr, "bidlark: %s\n", message.c_str());
  return 2;
}

// The headless modes speak one line on failure: Qt's own notes are not shown.
void quietMessages(QtMsgType type, const QMessageLogContext&, const QString& message) {
  // A fatal message is still printed because Qt aborts the program once the handler returns, and
  // the reason would be lost.
  if (type == QtFatalMsg) std::fprintf(stderr, "%s\n", qPrintable(message));
}

// An explicitly chosen Qt platform counts as a display, even one such as offscreen that needs
// none. Only the variables are looked at; no connection is tried.
bool haveDisplay() {
  const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  if (!platform.isEmpty()) return true;
  return !qgetenv("DISPLAY").isEmpty() || !qgetenv("WAYLAND_DISPLAY").isEmpty();
}

}  // namespace

// The arguments are read completely before QApplication exists, so the help, the version and usage
// errors work without a display.
int main(int argc, char** argv) {
  // Comes before any file is opened: a new file takes the lowest free descriptor, so if stderr
  // were closed, messages could end up in that file.
  if (!bidlark::tools::EnsureStandardDescriptors()) return 1;
  // Passwords and keys are in memory while a database is open.
  bidlark::tools::DisableCoreDumps();

  std::vector<std::string> args(argv + 1, argv + argc);
  enum class Mode { Windows, Screenshots, PrintPdf } mode = Mode::Windows;
  bidlark::app::TPrintPdfRequest pdf;
  QString screenshotDir;
  std::string database;
  // Kept apart from pdf.filter so that an empty text passed to --filter still counts as given.
  bool filterGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the following argument and moves i past it, so the loop does not read it as an option.
    // The value is taken as it stands, so a filter text may begin with a dash. When nothing
    // follows, the exception is caught below and becomes a usage error.
    auto value = [&](const char* option) -> std::string {
      if (i + 1 >= args.size()) throw std::runtime_error(std::string(option) + " needs a value");
      return args[++i];
    };
    try {
      if (a == "--help" || a == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
      } else if (a == "--version") {
        std::printf("bidlark %s\n", BIDLARK_VERSION);
        return 0;
      } else if (a == "--screenshots") {
        mode = Mode::Screenshots;
        screenshotDir = QString::fromLocal8Bit(value("--screenshots").c_str());
      } else if (a == "--print-pdf") {
        mode = Mode::PrintPdf;
        pdf.output = QString::fromLocal8Bit(value("--print-pdf").c_str());
      } else if (a == "--sort") {
        pdf.sortField = QString::fromLocal8Bit(value("--sort").c_str());
      } else if (a == "--filter") {
        pdf.filter = QString::fromLocal8Bit(value("--filter").c_str());
        filterGiven = true;
      } else if (a == "--filter-options") {
        pdf.filterOptions = QString::fromLocal8Bit(value("--filter-options").c_str());
        pdf.hasFilterOptions = true;
      } else if (a.size() > 1 && a[0] == '-' && a != "-") {
        return usageError("unknown option " + a + " (see bidlark --help)");
      } else if (database.empty()) {
        // A single dash also lands here as a name. An empty argument leaves database empty, so the
        // default still applies and a later name is still accepted.
        database = a;
      } else {
        return usageError("only one database may be given (see bidlark --help)");
      }
    } catch (const std::exception& e) {
      return usageError(e.what());
    }
  }
  // Checked after the loop so that the options may come in any order, with --sort before
  // --print-pdf for example.
  if (mode != Mode::PrintPdf && (!pdf.sortField.isEmpty() || filterGiven || pdf.hasFilterOptions))
    return usageError("--sort, --filter and --filter-options go with --print-pdf");
  if (pdf.hasFilterOptions && !filterGiven) return usageError("--filter-options needs --filter");

  if (mode != Mode::Windows) {
    qInstallMessageHandler(quietMessages);
    // Must come before QApplication is constructed, since that is when Qt picks its platform
    // plugin. A platform the user has set is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  } else if (!haveDisplay()) {
    std::fprintf(stderr,
                 "bidlark: no display to show the windows on (DISPLAY and WAYLAND_DISPLAY are unset).\n"
                 "Run it on a desktop, or under a virtual display: xvfb-run -a bidlark [DB]\n"
                 "(bidlark --screenshots DIR renders every window to PNG files without a display.)\n");
    return 1;
  }
  QApplication application(argc, argv);
  // Every return from here on calls FinishApplication first; a new way out must do the same.
  bidlark::app::InitialiseApplication();

  // Both headless modes return from inside this block, so only the window mode gets past it.
  try {
    if (mode == Mode::Screenshots) {
      // Without a database the pictures show a sample one.
      const QStringList files = bidlark::app::WriteScreenshots(screenshotDir, database);
      // One path on each line of standard output, so that a script can read the list.
      for (const QString& file : files) std::printf("%s\n", qPrintable(file));
      bidlark::app::FinishApplication();
      return 0;
    }
    // Filled in only now, because WriteScreenshots above has to see the empty name when no
    // database was given.
    if (database.empty()) database = bidlark::app::DefaultDatabasePath();
    if (mode == Mode::PrintPdf) {
      pdf.databasePath = database;
      bidlark::app::PrintPdf(pdf);
      bidlark::app::FinishApplication();
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bidlark: %s\n", e.what());
    bidlark::app::FinishApplication();
    return 1;
  }

  // Stays 0 when Start answers false: the program then ends without showing a window or entering
  // the event loop.
  int status = 0;
  {
    // The table is closed (and its changes written) when the program goes,
    // while the application can still show what could not be written.
    bidlark::app::TProgram program;
    if (program.Start(database)) {
      program.Main()->show();
      status = QApplication::exec();
    }
  }
  // Has to stay outside the block above, so that program is already destroyed when this runs.
  bidlark::app::FinishApplication();
  return status;
}

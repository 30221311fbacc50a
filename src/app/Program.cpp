/*
 * Sets up the application and runs its life around one database path. Start loops until the
 * windows stand on a usable database or the user quits; StartOn makes a single attempt and raises
 * instead. Both drop the old windows, connect the container and then create the windows, in that
 * order, because the main window opens its table from the connected file. The connection and
 * windows are owned by the program object and are torn down in reverse, windows before container.
 */
#include "app/Program.h"

#include <QApplication>
#include <QFileDialog>
#include <QFont>
#include <QInputDialog>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <filesystem>
#include <stdexcept>

#include "app/DatabaseFile.h"
#include "app/ErrorBox.h"
#include "app/Icons.h"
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
#include "dataset/TableSession.h"
#include "engine/DataManager.h"
#include "engine/collation/LocaleSettings.h"
#include "engine/host/UserPrompts.h"

namespace bidlark::app {

// Call it once the QApplication exists, since the program icon is painted on pixmaps. From here on
// the engine's messages and table password requests open Qt dialogs.
void InitialiseApplication() {
  QApplication::setApplicationName("Bidlark");
  QApplication::setApplicationDisplayName("Bidlark");
  QApplication::setWindowIcon(ProgramIcon());
  // The window definitions name Windows fonts; fontconfig offers the
  // metric-compatible families in their place.
  for (const char* family : {"MS Sans Serif", "System", "Arial"}) {
    QFont::insertSubstitutions(family, {"Arial", "Liberation Sans", "Arimo", "DejaVu Sans"});
  }
  const QString locale = QLocale::system().name();
  if (locale != "C" && !locale.isEmpty()) {
    try {
      engine::SetLocaleSettings(engine::TaaLocaleSettings::ForLocale(locale.toStdString()));
    } catch (const std::exception&) {
      // An unknown locale keeps the engine's defaults.
    }
  }
  engine::SetErrorBoxHandler(
      [](const std::string& message) { ShowErrorMessage(QApplication::activeWindow(), FromAnsi(message)); });
  engine::SetPasswordDialogHandler([](std::string& tablePassword, const std::string& text) {
    std::string password;
    if (!AskPassword(QApplication::activeWindow(), "Table authentication",
                     "Password for table " + FromAnsi(text) + ":", password))
      return false;
    tablePassword = password.substr(0, 255);
    // Overwrites the local copy once the engine has its own, cut to 255 characters.
    std::fill(password.begin(), password.end(), '\0');
    return true;
  });
}

// Empty handlers replace the ones that open Qt dialogs, so the engine no longer calls into the
// user interface.
void FinishApplication() {
  engine::SetErrorBoxHandler({});
  engine::SetPasswordDialogHandler({});
}

// On cancel it returns false and leaves `password` untouched. An empty entry that is accepted
// still returns true, so callers must go by the result and not by the text.
bool AskPassword(QWidget* parent, const QString& title, const QString& label, std::string& password) {
  QInputDialog dialog(parent);
  dialog.setObjectName("PasswordDialog");
  dialog.setWindowTitle(title);
  dialog.setLabelText(label);
  dialog.setTextEchoMode(QLineEdit::Password);
  dialog.setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
  if (dialog.exec() != QDialog::Accepted) return false;
  password = ToAnsi(dialog.textValue());
  dialog.setTextValue(QString());
  return true;
}

namespace {
// Thrown inside Start to leave its try block when the password prompt was cancelled. It is not a
// std::exception, so it skips the handlers that show an error box; the message is already set by
// then.
struct TNoPassword {};
}  // namespace

// The connection that carries a protected container's password, which the
// table finds by the file's path.
struct TProgram::TContainer {
  dataset::TDareDatabase database;
};

TProgram::TProgram() {
  AskMissing = [](const QString& message) {
    TMissingDatabase dialog(message);
    dialog.exec();
    return dialog.Choice();
  };
  AskContainerPassword = [](const QString& label, std::string& password) {
    return AskPassword(nullptr, "Bidlark", label, password);
  };
  // The file dialog gives an empty string on cancel, which Start takes as keeping the current
  // path.
  AskOtherFile = [](const QString& current) {
    return QFileDialog::getOpenFileName(nullptr, "Open a sales database", current,
                                        "Sales databases (*.edb);;All files (*)");
  };
}

TProgram::~TProgram() {
  destroyWindows();
  if (container_) {
    // An exception leaving a destructor would end the program, so a failed close is dropped.
    try {
      container_->database.Close();
    } catch (const std::exception&) {
    }
  }
}

// Reverse of the order of creation: the report was built on its source, the source on the main
// window's table, and the other windows on the main window, so main_ goes last.
void TProgram::destroyWindows() {
  details_.reset();
  consignments_.reset();
  report_.reset();
  reportSource_.reset();
  search_.reset();
  about_.reset();
  main_.reset();
}

// The table is opened first because the windows and the report source are built on it. If a step
// raises, the members made so far stay set until destroyWindows runs.
void TProgram::createWindows() {
  main_ = std::make_unique<TAuctionBase>(path_);
  main_->OpenTable();
  about_ = std::make_unique<TAboutBox>(main_.get());
  search_ = std::make_unique<TSearch>(*main_, main_.get());
  reportSource_ = std::make_unique<TTableReportSource>(main_->ZureVuzoz1);
  report_ = std::make_unique<TQuickReport3>(*reportSource_);
  consignments_ = std::make_unique<TConsignments>(*main_, main_.get());
  details_ = std::make_unique<TDetails>(*main_, main_.get());
  // The main window gets plain pointers; the unique_ptr members here keep ownership.
  main_->SetWindows(about_.get(), search_.get(), consignments_.get(), details_.get());
}

void TProgram::StartOn(const std::string& path) {
  path_ = path;
  destroyWindows();
  if (!connectContainer()) throw std::runtime_error("no password was given for " + path);
  createWindows();
}

// Returns false when the user cancels the password prompt. An unprotected file that does not open
// raises, while a protected one shows the error and asks again. The previous connection is dropped
// first, so after a failure container_ is empty.
bool TProgram::connectContainer() {
  if (container_) {
    try {
      container_->database.Close();
    } catch (const std::exception&) {
    }
    container_.reset();
  }
  // The program keeps the container connected for the run: a container
  // another program holds is then opened read-only, and a protected one
  // keeps the password the user gave without it being stored anywhere.
  bool encrypted = false;
  try {
    encrypted = container::IsSingleFileEncrypted(path_);
  } catch (const std::exception&) {
    encrypted = false;  // not a container: the connection says so
  }
  for (;;) {
    std::string password;
    if (encrypted &&
        !AskPassword(nullptr, "Bidlark", "Password of the database " + QString::fromStdString(path_) + ":",
                     password))
      return false;
    // Each attempt gets a fresh connection, and container_ takes it over only after Open has
    // succeeded.
    auto connection = std::make_unique<TContainer>();
    connection->database.SetDatabaseFileName(path_);
    connection->database.SetPassword(password);
    std::fill(password.begin(), password.end(), '\0');
    try {
      connection->database.Open();
      container_ = std::move(connection);
      return true;
    } catch (const std::exception& error) {
      // Without a password there is nothing to ask for again, so the caller deals with the
      // failure.
      if (!encrypted) throw;
      ShowErrorMessage(nullptr, FromAnsi(error.what()));
    }
  }
}

// Returns true with the windows created, or false when the user chooses to quit. Each failed round
// ends with a message for AskMissing, and the answer decides what the next round tries.
bool TProgram::Start(std::string path) {
  path_ = std::move(path);
  for (;;) {
    QString message;
    const QString shownPath = QString::fromStdString(path_);
    if (!std::filesystem::exists(path_)) {
      message = MissingFileMessage(shownPath);
    } else {
      try {
        destroyWindows();
        if (!connectContainer()) {
          message = UnusableDatabaseMessage(shownPath, "no password was given.");
          throw TNoPassword();
        }
        createWindows();
        return true;
      } catch (const TNoPassword&) {
      } catch (const dataset::EDatasetOpenError& error) {
        destroyWindows();
        // A container without the Sales table is an expected case: it gets its own message and no
        // error box beforehand.
        if (error.Code() == engine::otrDataFileMissing) {
          message = MissingTableMessage(shownPath);
        } else {
          // The engine's reason is added in brackets when there is one: "A" with reason "B" reads
          // "A (B)".
          const QString reason =
              FromAnsi(error.Reason().empty() ? error.what()
                                              : error.what() + std::string(" (") + error.Reason() + ")");
          ShowErrorMessage(nullptr, reason);
          message = UnusableDatabaseMessage(shownPath, reason);
        }
      } catch (const std::exception& error) {
        destroyWindows();
        const QString reason = FromAnsi(error.what());
        ShowErrorMessage(nullptr, reason);
        message = UnusableDatabaseMessage(shownPath, reason);
      }
    }
    // Besides quitting and opening another file, the choices create the Sales table at path_, with
    // 500 sales for the sample and none otherwise. If that fails, the error is shown and the loop
    // tries the same path again.
    const TMissingChoice choice = AskMissing(message);
    if (choice == TMissingChoice::Quit) return false;
    if (choice == TMissingChoice::OpenOther) {
      const QString other = AskOtherFile(shownPath);
      if (!other.isEmpty()) path_ = other.toStdString();
      continue;
    }
    // A protected container stays connected with its password meanwhile.
    Guarded(nullptr, [&] { CreateSalesDatabase(path_, choice == TMissingChoice::CreateSample ? 500 : 0); });
  }
}

}  // namespace bidlark::app

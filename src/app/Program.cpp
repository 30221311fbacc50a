#include "app/Program.h"

#include <QApplication>
#include <QFileDialog>
#include <QFont>
#include <QInputDialog>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPainter>
#include <filesystem>

#include "app/DatabaseFile.h"
#include "app/ErrorBox.h"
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
#include "engine/LocaleSettings.h"
#include "engine/UserPrompts.h"

namespace bidlark::app {

QIcon ProgramIcon() {
  QIcon icon;
  for (int size : {16, 32, 48, 64, 128}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = size / 64.0;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 128));
    p.drawRoundedRect(QRectF(2 * s, 2 * s, 60 * s, 60 * s), 10 * s, 10 * s);
    p.setBrush(QColor(255, 200, 40));
    p.drawEllipse(QRectF(34 * s, 10 * s, 20 * s, 20 * s));
    QFont font("Liberation Sans");
    font.setBold(true);
    font.setPixelSize(static_cast<int>(40 * s));
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRectF(6 * s, 16 * s, 40 * s, 44 * s), Qt::AlignCenter, "B");
    icon.addPixmap(pixmap);
  }
  return icon;
}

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
  engine::SetErrorBoxHandler([](const std::string& message) {
    ShowErrorMessage(QApplication::activeWindow(), FromAnsi(message));
  });
  engine::SetPasswordDialogHandler([](engine::TDareDataManager& dataManager, const std::string& text) {
    std::string password;
    if (!AskPassword(QApplication::activeWindow(), "Table authentication",
                     "Password for table " + FromAnsi(text) + ":", password))
      return false;
    dataManager.TablePassword = password.substr(0, 255);
    std::fill(password.begin(), password.end(), '\0');
    return true;
  });
}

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
  AskOtherFile = [](const QString& current) {
    return QFileDialog::getOpenFileName(nullptr, "Open a sales database", current,
                                        "Sales databases (*.edb);;All files (*)");
  };
}

TProgram::~TProgram() {
  destroyWindows();
  if (container_) {
    try {
      container_->database.Close();
    } catch (const std::exception&) {
    }
  }
}

void TProgram::destroyWindows() {
  details_.reset();
  consignments_.reset();
  report_.reset();
  reportSource_.reset();
  search_.reset();
  about_.reset();
  main_.reset();
}

void TProgram::createWindows() {
  main_ = std::make_unique<TAuctionBase>(path_);
  main_->OpenTable();
  about_ = std::make_unique<TAboutBox>(main_.get());
  search_ = std::make_unique<TSearch>(*main_, main_.get());
  reportSource_ = std::make_unique<TTableReportSource>(main_->ZureVuzoz1);
  report_ = std::make_unique<TQuickReport3>(*reportSource_);
  consignments_ = std::make_unique<TConsignments>(*main_, main_.get());
  details_ = std::make_unique<TDetails>(*main_, main_.get());
  main_->SetWindows(about_.get(), search_.get(), consignments_.get(), details_.get());
}

void TProgram::StartOn(const std::string& path) {
  path_ = path;
  destroyWindows();
  createWindows();
}

bool TProgram::connectContainer() {
  if (container_) {
    try {
      container_->database.Close();
    } catch (const std::exception&) {
    }
    container_.reset();
  }
  bool encrypted = false;
  try {
    encrypted = container::IsSingleFileEncrypted(path_);
  } catch (const std::exception&) {
    return true;  // not a container: the open says so
  }
  if (!encrypted) return true;
  for (;;) {
    std::string password;
    if (!AskPassword(nullptr, "Bidlark", "Password of the database " + QString::fromStdString(path_) + ":",
                     password))
      return false;
    auto connection = std::make_unique<TContainer>();
    connection->database.SetDatabaseFileName(path_);
    connection->database.SetPassword(password);
    std::fill(password.begin(), password.end(), '\0');
    try {
      connection->database.Open();
      container_ = std::move(connection);
      return true;
    } catch (const std::exception& error) {
      ShowErrorMessage(nullptr, FromAnsi(error.what()));
    }
  }
}

bool TProgram::Start(std::string path) {
  path_ = std::move(path);
  for (;;) {
    QString message;
    const QString shownPath = QString::fromStdString(path_);
    if (!std::filesystem::exists(path_)) {
      message = MissingFileMessage(shownPath);
    } else if (!connectContainer()) {
      message = UnusableDatabaseMessage(shownPath, "no password was given.");
    } else {
      try {
        destroyWindows();
        createWindows();
        return true;
      } catch (const dataset::EDatasetOpenError& error) {
        destroyWindows();
        if (error.Code() == engine::otrDataFileMissing) {
          message = MissingTableMessage(shownPath);
        } else {
          const QString reason = FromAnsi(error.Reason().empty() ? error.what() : error.what() + std::string(" (") +
                                                                                       error.Reason() + ")");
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
    const TMissingChoice choice = AskMissing(message);
    if (choice == TMissingChoice::Quit) return false;
    if (choice == TMissingChoice::OpenOther) {
      const QString other = AskOtherFile(shownPath);
      if (!other.isEmpty()) path_ = other.toStdString();
      continue;
    }
    // A protected container stays connected with its password meanwhile.
    Guarded(nullptr,
            [&] { CreateSalesDatabase(path_, choice == TMissingChoice::CreateSample ? 500 : 0); });
  }
}

}  // namespace bidlark::app

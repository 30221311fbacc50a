/*
 * Asks how to go on when the database file cannot be used, and builds the messages for the three
 * cases. Each button passes its choice to Choose, which ends the dialog.
 */
#include "app/windows/MissingDatabase.h"

#include "ui_MissingDatabase.h"

namespace bidlark::app {

TMissingDatabase::TMissingDatabase(const QString& message, QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::TMissingDatabase>()) {
  ui_->setupUi(this);
  // Fixes the size setupUi has just given, so it must follow that call.
  setFixedSize(size());
  ui_->MessageLabel->setText(message);
  connect(ui_->CreateEmptyButton, &QPushButton::clicked, this,
          [this] { Choose(TMissingChoice::CreateEmpty); });
  connect(ui_->CreateSampleButton, &QPushButton::clicked, this,
          [this] { Choose(TMissingChoice::CreateSample); });
  connect(ui_->OpenOtherButton, &QPushButton::clicked, this, [this] { Choose(TMissingChoice::OpenOther); });
  connect(ui_->QuitButton, &QPushButton::clicked, this, [this] { Choose(TMissingChoice::Quit); });
}

TMissingDatabase::~TMissingDatabase() = default;

void TMissingDatabase::Choose(TMissingChoice choice) {
  // Stored before the dialog ends, so it is set once exec returns. Quit ends it as rejected, the
  // others as accepted.
  choice_ = choice;
  if (choice == TMissingChoice::Quit) {
    reject();
  } else {
    accept();
  }
}

QString MissingFileMessage(const QString& path) {
  return QString("The database file\n%1\ndoes not exist.").arg(path);
}

QString MissingTableMessage(const QString& path) {
  return QString("The database file\n%1\nholds no Sales table.").arg(path);
}

QString UnusableDatabaseMessage(const QString& path, const QString& reason) {
  // Both arguments go in at once, so a "%2" within the path is not replaced by the reason.
  return QString("The database file\n%1\ncould not be opened: %2").arg(path, reason);
}

}  // namespace bidlark::app

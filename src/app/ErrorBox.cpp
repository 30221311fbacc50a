#include "app/ErrorBox.h"

#include <QApplication>
#include <QMessageBox>

#include "app/controls/FieldDataLink.h"

namespace bidlark::app {

void ShowErrorMessage(QWidget* parent, const QString& message) {
  QMessageBox box(QMessageBox::Critical, QApplication::applicationName(), message, QMessageBox::Ok, parent);
  box.setObjectName("ErrorBox");
  box.exec();
}

bool Guarded(QWidget* parent, const std::function<void()>& handler) {
  try {
    handler();
    return true;
  } catch (const std::exception& error) {
    // Engine and framework messages are 8-bit text in the table's code page.
    ShowErrorMessage(parent, FromAnsi(error.what()));
  }
  return false;
}

}  // namespace bidlark::app

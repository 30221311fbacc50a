/*
 * Shows a small dialog of fixed size that its OK button closes.
 */
#include "app/windows/AboutBox.h"

#include <QGuiApplication>
#include <QScreen>

#include "ui_AboutBox.h"

namespace bidlark::app {

TAboutBox::TAboutBox(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::TAboutBox>()) {
  ui_->setupUi(this);
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setFixedSize(298, 218);
  ui_->ProgramIcon->setPixmap(QGuiApplication::windowIcon().pixmap(48, 48));
  // Centring uses the dialog's own size, so it comes after setFixedSize.
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
  connect(ui_->OKButton, &QPushButton::clicked, this, &QDialog::accept);
}

TAboutBox::~TAboutBox() = default;

// Runs at each showing, so OK has the focus again when the same dialog is reopened.
void TAboutBox::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  ui_->OKButton->setFocus();
}

}  // namespace bidlark::app

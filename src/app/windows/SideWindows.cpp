#include "app/windows/SideWindows.h"

#include <QGuiApplication>
#include <QScreen>

#include "app/ErrorBox.h"
#include "app/windows/MainWindow.h"

namespace bidlark::app {

void SaveCurrentSale(TAuctionBase& main, QWidget* window) {
  Guarded(window, [&] {
    main.ZureVuzoz1.Edit();
    main.ZureVuzoz1.Post();
  });
}

void PlaceSideWindow(QDialog& window) {
  window.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  window.adjustSize();
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    window.move(screen->availableGeometry().center() - window.rect().center());
}

}  // namespace bidlark::app

#include "app/windows/SideWindows.h"

#include <QAction>
#include <QGuiApplication>
#include <QScreen>

#include "app/ErrorBox.h"
#include "app/controls/DBControls.h"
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

void SetUpSideWindow(QDialog& window, TAuctionBase& main, QAction& save, QAction& close) {
  for (auto* control : window.findChildren<TDBEdit*>()) control->SetDataSource(&main.DataSource1);
  for (auto* control : window.findChildren<TDBText*>()) control->SetDataSource(&main.DataSource1);
  PlaceSideWindow(window);
  QObject::connect(&save, &QAction::triggered, &window, [&main, &window] { SaveCurrentSale(main, &window); });
  QObject::connect(&close, &QAction::triggered, &window, [&window] { window.accept(); });
}

}  // namespace bidlark::app

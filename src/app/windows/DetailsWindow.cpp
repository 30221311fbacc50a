#include "app/windows/DetailsWindow.h"

#include "app/windows/MainWindow.h"
#include "app/windows/SideWindows.h"
#include "ui_DetailsWindow.h"

namespace bidlark::app {

TDetails::TDetails(TAuctionBase& main, QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::TDetails>()), main_(main) {
  ui_->setupUi(this);
  for (auto* control : findChildren<TDBEdit*>()) control->SetDataSource(&main_.DataSource1);
  for (auto* control : findChildren<TDBText*>()) control->SetDataSource(&main_.DataSource1);
  PlaceSideWindow(*this);
  connect(ui_->actSave, &QAction::triggered, this, [this] { SaveClicked(); });
  // Pending changes stay in the record: the main window posts or cancels.
  connect(ui_->actClose, &QAction::triggered, this, [this] { accept(); });
}

TDetails::~TDetails() = default;

void TDetails::SaveClicked() {
  SaveCurrentSale(main_, this);
}

}  // namespace bidlark::app

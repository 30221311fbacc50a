#include "app/windows/ConsignWindow.h"

#include "app/windows/MainWindow.h"
#include "app/windows/SideWindows.h"
#include "ui_ConsignWindow.h"

namespace bidlark::app {

TConsignments::TConsignments(TAuctionBase& main, QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::TConsignments>()), main_(main) {
  ui_->setupUi(this);
  for (auto* control : findChildren<TDBEdit*>()) control->SetDataSource(&main_.DataSource1);
  for (auto* control : findChildren<TDBText*>()) control->SetDataSource(&main_.DataSource1);
  PlaceSideWindow(*this);
  connect(ui_->actSave, &QAction::triggered, this, [this] { SaveClicked(); });
  // Pending changes stay in the record: the main window posts or cancels.
  connect(ui_->actClose, &QAction::triggered, this, [this] { accept(); });
}

TConsignments::~TConsignments() = default;

void TConsignments::SaveClicked() {
  SaveCurrentSale(main_, this);
}

}  // namespace bidlark::app

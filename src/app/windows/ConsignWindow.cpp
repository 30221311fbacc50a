/*
 * Sets up the consignment window over the main window's current sale and passes saving on to
 * SaveCurrentSale.
 */
#include "app/windows/ConsignWindow.h"

#include "app/windows/MainWindow.h"
#include "app/windows/SideWindows.h"
#include "ui_ConsignWindow.h"

namespace bidlark::app {

TConsignments::TConsignments(TAuctionBase& main, QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::TConsignments>()), main_(main) {
  ui_->setupUi(this);
  // Needs setupUi first, which creates both actions.
  SetUpSideWindow(*this, main_, *ui_->actSave, *ui_->actClose);
}

TConsignments::~TConsignments() = default;

void TConsignments::SaveClicked() {
  SaveCurrentSale(main_, this);
}

}  // namespace bidlark::app

/*
 * Sets up the details window for the main window's current sale and hands saving to
 * SaveCurrentSale.
 */
#include "app/windows/DetailsWindow.h"

#include "app/windows/MainWindow.h"
#include "app/windows/SideWindows.h"
#include "ui_DetailsWindow.h"

namespace bidlark::app {

TDetails::TDetails(TAuctionBase& main, QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::TDetails>()), main_(main) {
  ui_->setupUi(this);
  // The two actions exist only after setupUi.
  SetUpSideWindow(*this, main_, *ui_->actSave, *ui_->actClose);
}

TDetails::~TDetails() = default;

void TDetails::SaveClicked() {
  SaveCurrentSale(main_, this);
}

}  // namespace bidlark::app

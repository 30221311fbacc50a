#pragma once
// What the consignment and details windows share: both edit the main
// window's current record through its data source and save it from their
// File menu.

#include <QDialog>

class QAction;

namespace bidlark::app {

class TAuctionBase;

// Puts the main table into edit mode and posts it (on an empty table the
// edit starts an insertion, so a blank sale is added). Errors of the post
// (a key violation) reach the error box; the window stays open either way.
void SaveCurrentSale(TAuctionBase& main, QWidget* window);

// Centres a window on the primary screen and leaves it without title-bar
// buttons or system menu.
void PlaceSideWindow(QDialog& window);

// The setup both windows share once their form is built: binds their
// data-aware controls to the main window's data source, places the window,
// and wires File > Save (posts the current sale) and File > Close (leaves
// pending changes in the record: the main window posts or cancels them).
void SetUpSideWindow(QDialog& window, TAuctionBase& main, QAction& save, QAction& close);

}  // namespace bidlark::app

#pragma once
// The program's pictures, drawn so that they look the same on every desktop.

#include <QIcon>

namespace bidlark::app {

// A navy square with a white B and a gold coin.
[[nodiscard]] QIcon ProgramIcon();

enum class TEditIcon { Cut, Copy, Paste, ClearSorting, ClearFilters };
// White on the main tool bar's navy.
[[nodiscard]] QIcon EditIcon(TEditIcon kind);

}  // namespace bidlark::app

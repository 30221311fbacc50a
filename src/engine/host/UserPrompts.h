#pragma once
// The two places where the engine needs the user: an error box for a close
// that could not write its changes, and the table password dialog. Nothing
// below the application shows a window: the application installs handlers
// that do; without them errors go to standard error and the dialog counts as
// cancelled.

#include <functional>
#include <string>

namespace bidlark::engine {

class TDareDataManager;

using TaaErrorBoxHandler = std::function<void(const std::string& message)>;
// Shows `text` (the table name) and lets the user type a password; on OK
// stores it into the data manager's TablePassword (at most 255 characters)
// and returns true; false when cancelled.
using TaaPasswordDialogHandler = std::function<bool(TDareDataManager& dataManager, const std::string& text)>;

// Install a handler (an empty function restores the default); returns the
// previous one.
TaaErrorBoxHandler SetErrorBoxHandler(TaaErrorBoxHandler handler);
TaaPasswordDialogHandler SetPasswordDialogHandler(TaaPasswordDialogHandler handler);

// An error box with one OK button.
void ShowErrorBox(const std::string& message);
// The "Table authentication" dialog; true only for OK.
[[nodiscard]] bool PasswordDialog(TDareDataManager& dataManager, const std::string& text);

}  // namespace bidlark::engine

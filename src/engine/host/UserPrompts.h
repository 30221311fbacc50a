#pragma once
// The two places where the engine needs the user: an error box for a close
// that could not write its changes, and the table password dialog. Nothing
// below the application shows a window: the application installs handlers
// that do; without them errors go to standard error and the dialog counts as
// cancelled.
//
// Owns: the two installed handlers (process-wide). Borrows: the password
// string a dialog fills, for the one call.

#include <functional>
#include <string>

namespace bidlark::engine {

using TaaErrorBoxHandler = std::function<void(const std::string& message)>;
// Shows `text` (the table name) and lets the user type a password; on OK
// stores it into `password` (the data manager's table password, at most 255
// characters) and returns true; false when cancelled.
using TaaPasswordDialogHandler = std::function<bool(std::string& password, const std::string& text)>;

// Install a handler (an empty function restores the default); returns the
// previous one.
TaaErrorBoxHandler SetErrorBoxHandler(TaaErrorBoxHandler handler);
TaaPasswordDialogHandler SetPasswordDialogHandler(TaaPasswordDialogHandler handler);

// An error box with one OK button.
void ShowErrorBox(const std::string& message);
// The "Table authentication" dialog; true only for OK.
[[nodiscard]] bool PasswordDialog(std::string& password, const std::string& text);

}  // namespace bidlark::engine

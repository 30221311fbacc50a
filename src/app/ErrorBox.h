#pragma once
// The program's error box: an exception raised in a handler reaches the user
// as its message in a box with one OK button, and the program goes on.

#include <QString>
#include <exception>
#include <functional>

class QWidget;

namespace bidlark::app {

void ShowErrorMessage(QWidget* parent, const QString& message);
// Runs a handler; an exception it raises is shown in the error box. Returns
// false when one was raised.
bool Guarded(QWidget* parent, const std::function<void()>& handler);

}  // namespace bidlark::app

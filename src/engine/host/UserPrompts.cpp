/*
 * Keeps two process-wide handler slots, empty until installed; each setter swaps a slot and
 * returns its old content, and ShowErrorBox and PasswordDialog look at their slot on every call.
 */
#include "engine/host/UserPrompts.h"

#include <cstdio>
#include <utility>

namespace bidlark::engine {

namespace {

// Built at the first call, so a static initializer elsewhere can already install a handler.
TaaErrorBoxHandler& errorBoxHandler() {
  static TaaErrorBoxHandler handler;
  return handler;
}

TaaPasswordDialogHandler& passwordDialogHandler() {
  static TaaPasswordDialogHandler handler;
  return handler;
}

}  // namespace

TaaErrorBoxHandler SetErrorBoxHandler(TaaErrorBoxHandler handler) {
  return std::exchange(errorBoxHandler(), std::move(handler));
}

TaaPasswordDialogHandler SetPasswordDialogHandler(TaaPasswordDialogHandler handler) {
  return std::exchange(passwordDialogHandler(), std::move(handler));
}

void ShowErrorBox(const std::string& message) {
  if (errorBoxHandler()) {
    errorBoxHandler()(message);
  } else {
    std::fprintf(stderr, "%s\n", message.c_str());
  }
}

bool PasswordDialog(std::string& password, const std::string& text) {
  return passwordDialogHandler() ? passwordDialogHandler()(password, text) : false;
}

}  // namespace bidlark::engine

#pragma once
// Helpers of the program tests: a sales database per test, the program's
// windows on it, an answerer for the modal boxes the handlers open, and a
// small filter language for "Field = 'value'" texts so that the search
// window can be driven before the real one is installed.

#include <gtest/gtest.h>

#include <QMessageBox>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/Program.h"
#include "sample/SalesSample.h"
#include "support/TestSupport.h"

namespace bidlark::app::test {

// Answers every message box that opens while it lives: records its text and
// presses the next queued button (OK when none is queued).
class ModalAnswerer : public QObject {
 public:
  ModalAnswerer();
  ~ModalAnswerer() override;
  void Queue(QMessageBox::StandardButton button) { answers_.push_back(button); }
  // The texts typed into the password dialogs that open, in turn (a dialog
  // with none left is cancelled).
  void QueuePassword(const QString& password) { passwords_.push_back(password); }
  [[nodiscard]] const QStringList& Texts() const { return texts_; }
  // How many password dialogs opened, and whether each hid what was typed.
  [[nodiscard]] int PasswordDialogs() const { return passwordDialogs_; }
  [[nodiscard]] bool PasswordsHidden() const { return passwordsHidden_; }

 private:
  void poll();
  QTimer timer_;
  std::deque<QMessageBox::StandardButton> answers_;
  std::deque<QString> passwords_;
  QStringList texts_;
  int passwordDialogs_ = 0;
  bool passwordsHidden_ = true;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A container with Sales holding `count` generated sales (seed 1).
  std::string MakeDatabase(std::int32_t count, const std::string& name = "Database1.edb");
  // The program's windows on that database.
  TProgram& Start(std::int32_t count);
  // The generated sales, in the order of Index1 (Date, ItemNumber).
  static std::vector<sample::TSalesRecord> SalesInIndex1Order(std::int32_t count);

  bidlark::test::TempDir dir_;
  std::unique_ptr<TProgram> program_;
};

// Installs the small filter language for every dataset made afterwards.
void InstallEqualityFilter();

}  // namespace bidlark::app::test

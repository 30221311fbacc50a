#pragma once
// The dialog shown when the database file or its Sales table cannot be
// used: it names the path and the problem and lets the user make a new
// database there, open another file or quit.

#include <QDialog>
#include <memory>

namespace Ui {
class TMissingDatabase;
}

namespace bidlark::app {

enum class TMissingChoice { CreateEmpty, CreateSample, OpenOther, Quit };

class TMissingDatabase : public QDialog {
  Q_OBJECT
 public:
  explicit TMissingDatabase(const QString& message, QWidget* parent = nullptr);
  ~TMissingDatabase() override;
  [[nodiscard]] TMissingChoice Choice() const { return choice_; }
  [[nodiscard]] Ui::TMissingDatabase& Form() { return *ui_; }
  // Chooses as the button does and closes.
  void Choose(TMissingChoice choice);

 private:
  std::unique_ptr<Ui::TMissingDatabase> ui_;
  TMissingChoice choice_ = TMissingChoice::Quit;
};

// The dialog's message for a missing file, a missing table or a file that
// could not be opened (with the engine's message).
[[nodiscard]] QString MissingFileMessage(const QString& path);
[[nodiscard]] QString MissingTableMessage(const QString& path);
[[nodiscard]] QString UnusableDatabaseMessage(const QString& path, const QString& reason);

}  // namespace bidlark::app

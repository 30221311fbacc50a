#pragma once
// The program's start-up: the application settings (title, fonts, locale,
// the engine's error box and password dialog), the windows created once in
// their order, and the way to a usable database when the file or its table
// is missing, damaged or locked.

#include <QString>
#include <functional>
#include <memory>
#include <string>

class QWidget;

namespace bidlark::app {

class TAboutBox;
class TAuctionBase;
class TConsignments;
class TDetails;
class TQuickReport3;
class TSearch;
class TTableReportSource;
enum class TMissingChoice;

// Title, fonts (the Windows font names the windows ask for, substituted
// with metric-compatible families), the locale settings of the system
// locale, and the engine's error box and table password dialog.
void InitialiseApplication();

// Gives the engine back its own error box and password dialog (standard
// error, cancelled): what the engine writes while it shuts down after the
// windows are gone must not open a window.
void FinishApplication();

// The password dialog: the text typed, never shown; false when cancelled.
bool AskPassword(QWidget* parent, const QString& title, const QString& label, std::string& password);

class TProgram {
 public:
  TProgram();
  ~TProgram();

  // Opens the database at `path` (asking for its container password when it
  // has one) and creates the windows. When the file or its Sales table is
  // missing, or the table cannot be opened, the user chooses in the
  // missing-database dialog; false when the user quits.
  bool Start(std::string path);
  // Creates the windows on the database without the missing-database
  // dialog (tests, screenshots): raises the open error. Only a protected
  // container's password is asked for.
  void StartOn(const std::string& path);

  [[nodiscard]] TAuctionBase* Main() const { return main_.get(); }
  [[nodiscard]] TAboutBox* About() const { return about_.get(); }
  [[nodiscard]] TSearch* Search() const { return search_.get(); }
  [[nodiscard]] TConsignments* Consignments() const { return consignments_.get(); }
  [[nodiscard]] TDetails* Details() const { return details_.get(); }
  [[nodiscard]] const std::string& DatabasePath() const { return path_; }

  // What the missing-database dialog answers (tests replace it); the
  // default shows the dialog.
  std::function<TMissingChoice(const QString& message)> AskMissing;
  // The file chosen with "Open another file"; empty: cancelled.
  std::function<QString(const QString& current)> AskOtherFile;
  // The container password (the password dialog by default); false when
  // none is given.
  std::function<bool(const QString& label, std::string& password)> AskContainerPassword;

 private:
  void createWindows();
  void destroyWindows();
  bool connectContainer();

  std::string path_;
  struct TContainer;
  std::unique_ptr<TContainer> container_;
  std::unique_ptr<TAuctionBase> main_;
  std::unique_ptr<TAboutBox> about_;
  std::unique_ptr<TSearch> search_;
  std::unique_ptr<TTableReportSource> reportSource_;
  std::unique_ptr<TQuickReport3> report_;
  std::unique_ptr<TConsignments> consignments_;
  std::unique_ptr<TDetails> details_;
};

}  // namespace bidlark::app

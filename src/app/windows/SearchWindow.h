#pragma once
// TSearch: restricts the main window's table to the sales whose chosen field
// equals a typed value, through the table's filter text.

#include <QDialog>
#include <QString>
#include <memory>

#include "dataset/framework/Types.h"

namespace Ui {
class TSearch;
}

namespace bidlark::app {

class TAuctionBase;
class TDBNavigator;

// The filter text of a search: the field, " = '", the value and "'", a
// quotation mark inside the value doubled so that the value is read as
// typed.
[[nodiscard]] QString SearchFilterText(const QString& field, const QString& value);
// The filter options of the two check boxes.
[[nodiscard]] dataset::framework::TFilterOptions SearchFilterOptions(bool caseAny, bool exactWord);

class TSearch : public QDialog {
  Q_OBJECT
 public:
  TSearch(TAuctionBase& main, QWidget* parent = nullptr);
  ~TSearch() override;
  [[nodiscard]] Ui::TSearch& Form() { return *ui_; }

  // The commands.
  void Find();
  void FilterClicked();
  void ClearClicked();
  void ExitClicked();
  void GridDoubleClicked();

 protected:
  void reject() override;

 private:
  std::unique_ptr<Ui::TSearch> ui_;
  TAuctionBase& main_;
  TDBNavigator* navigator_ = nullptr;
};

}  // namespace bidlark::app

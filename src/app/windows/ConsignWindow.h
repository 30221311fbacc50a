#pragma once
// TConsignments: the consignor of the current sale, its commission and the
// consignor's payout and the profit that result.

#include <QDialog>
#include <memory>

namespace Ui {
class TConsignments;
}

namespace bidlark::app {

class TAuctionBase;

class TConsignments : public QDialog {
  Q_OBJECT
 public:
  TConsignments(TAuctionBase& main, QWidget* parent = nullptr);
  ~TConsignments() override;
  [[nodiscard]] Ui::TConsignments& Form() { return *ui_; }
  void SaveClicked();

 protected:
  void reject() override {}

 private:
  std::unique_ptr<Ui::TConsignments> ui_;
  TAuctionBase& main_;
};

}  // namespace bidlark::app

#pragma once
// TDetails: the costs of the current sale (investment, auction and bank fees)
// and its money figures.

#include <QDialog>
#include <memory>

namespace Ui {
class TDetails;
}

namespace bidlark::app {

class TAuctionBase;

class TDetails : public QDialog {
  Q_OBJECT
 public:
  TDetails(TAuctionBase& main, QWidget* parent = nullptr);
  ~TDetails() override;
  [[nodiscard]] Ui::TDetails& Form() { return *ui_; }
  void SaveClicked();

 protected:
  void reject() override {}

 private:
  std::unique_ptr<Ui::TDetails> ui_;
  TAuctionBase& main_;
};

}  // namespace bidlark::app

#pragma once
// TDBNavigator: the record navigator, ten buttons that move through and edit
// the dataset of a data source. Each button is enabled when its action can
// run in the dataset's state; OnClick runs after the button's own action.

#include <QToolButton>
#include <QWidget>
#include <array>
#include <functional>

#include "dataset/framework/DataSet.h"

namespace bidlark::app {

namespace fw = dataset::framework;

class TDBNavigator : public QWidget {
  Q_OBJECT
  Q_PROPERTY(int visibleButtons READ visibleButtons WRITE setVisibleButtons)
 public:
  enum TNavigateBtn {
    nbFirst,
    nbPrior,
    nbNext,
    nbLast,
    nbInsert,
    nbDelete,
    nbEdit,
    nbPost,
    nbCancel,
    nbRefresh
  };
  static constexpr int kButtonCount = 10;
  static constexpr int kAllButtons = (1 << kButtonCount) - 1;
  static constexpr int kMoveButtons = 0xF;

  explicit TDBNavigator(QWidget* parent = nullptr);
  ~TDBNavigator() override;

  void SetDataSource(fw::TDataSource* source);
  // Bit i shows button i.
  [[nodiscard]] int visibleButtons() const { return visible_; }
  void setVisibleButtons(int mask);
  bool ConfirmDelete = true;
  [[nodiscard]] QToolButton* Button(TNavigateBtn button) const { return buttons_[button]; }
  // Runs a button's action and then OnClick, as a click does.
  void BtnClick(TNavigateBtn button);

  std::function<void(TNavigateBtn)> OnClick;

  [[nodiscard]] QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  class TNavDataLink;
  void updateButtons();
  void layoutButtons();
  std::array<QToolButton*, kButtonCount> buttons_{};
  std::unique_ptr<TNavDataLink> link_;
  int visible_ = kAllButtons;
};

}  // namespace bidlark::app

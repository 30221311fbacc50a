/*
 * Declares the About dialog, which owns its generated form.
 */
#pragma once
// TAboutBox: the product name and version.

#include <QDialog>
#include <memory>

namespace Ui {
class TAboutBox;
}

namespace bidlark::app {

class TAboutBox : public QDialog {
  Q_OBJECT
 public:
  explicit TAboutBox(QWidget* parent = nullptr);
  // Defined in the source file, where Ui::TAboutBox is complete, as unique_ptr needs for deleting
  // it.
  ~TAboutBox() override;
  [[nodiscard]] Ui::TAboutBox& Form() { return *ui_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  std::unique_ptr<Ui::TAboutBox> ui_;
};

}  // namespace bidlark::app

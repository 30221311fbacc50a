/*
 * Keeps a row of ten tool buttons in step with a dataset and turns clicks into dataset calls. A
 * click goes through BtnClick, which runs the matching action under Guarded and then refreshes the
 * buttons. Changes made elsewhere arrive as notifications of the data link and end in the same
 * updateButtons. Which buttons are shown is a separate matter: a bit mask drives both the layout
 * and the size hint.
 */
#include "app/controls/DBNavigator.h"

#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>

#include "app/ErrorBox.h"

namespace bidlark::app {

// Each notification recomputes the state of all the buttons, so neither its kind nor the order of
// arrival matters.
class TDBNavigator::TNavDataLink final : public fw::TDataLink {
 public:
  explicit TNavDataLink(TDBNavigator& owner) : owner_(owner) {}

 protected:
  void ActiveChanged() override { owner_.updateButtons(); }
  void DataSetChanged() override { owner_.updateButtons(); }
  void EditingChanged() override { owner_.updateButtons(); }

 private:
  TDBNavigator& owner_;
};

namespace {

// Both tables are indexed by TNavigateBtn, so their order must follow the enum. The names also
// form the object names: entry 0 gives "nbFirst".
constexpr const char* kNames[TDBNavigator::kButtonCount] = {"First",  "Prior", "Next", "Last",   "Insert",
                                                            "Delete", "Edit",  "Post", "Cancel", "Refresh"};
constexpr const char* kHints[TDBNavigator::kButtonCount] = {
    "First record",  "Prior record", "Next record", "Last record", "Insert record",
    "Delete record", "Edit record",  "Post edit",   "Cancel edit", "Refresh data"};

// The buttons' glyphs, drawn rather than taken from a theme so that they
// look the same everywhere.
QIcon glyph(int button) {
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor ink(button == TDBNavigator::nbPost ? QColor(0, 110, 0)
                   : button == TDBNavigator::nbCancel || button == TDBNavigator::nbDelete
                       ? QColor(160, 0, 0)
                       : QColor(20, 20, 20));
  p.setPen(QPen(ink, 1.6));
  p.setBrush(ink);
  // Fills an arrow 5 wide and 10 high whose left edge is x. With x = 6 and left true, the tip is
  // at (6, 8) and the upright side at x = 11.
  auto triangle = [&](double x, bool left) {
    QPainterPath path;
    if (left) {
      path.moveTo(x + 5, 3);
      path.lineTo(x, 8);
      path.lineTo(x + 5, 13);
    } else {
      path.moveTo(x, 3);
      path.lineTo(x + 5, 8);
      path.lineTo(x, 13);
    }
    path.closeSubpath();
    p.drawPath(path);
  };
  switch (button) {
    case TDBNavigator::nbFirst:
      p.drawLine(QPointF(4, 3), QPointF(4, 13));
      triangle(6, true);
      break;
    case TDBNavigator::nbPrior:
      triangle(5, true);
      break;
    case TDBNavigator::nbNext:
      triangle(6, false);
      break;
    case TDBNavigator::nbLast:
      triangle(5, false);
      p.drawLine(QPointF(12, 3), QPointF(12, 13));
      break;
    case TDBNavigator::nbInsert:
      p.drawLine(QPointF(8, 3), QPointF(8, 13));
      p.drawLine(QPointF(3, 8), QPointF(13, 8));
      break;
    case TDBNavigator::nbDelete:
      p.drawLine(QPointF(3, 8), QPointF(13, 8));
      break;
    case TDBNavigator::nbEdit: {
      QPainterPath path;
      path.moveTo(3, 8);
      path.lineTo(8, 3);
      path.lineTo(13, 8);
      path.closeSubpath();
      p.drawPath(path);
      break;
    }
    case TDBNavigator::nbPost:
      p.setBrush(Qt::NoBrush);
      p.setPen(QPen(ink, 2));
      p.drawPolyline(QPolygonF({QPointF(3, 8), QPointF(7, 12), QPointF(13, 4)}));
      break;
    case TDBNavigator::nbCancel:
      p.setPen(QPen(ink, 2));
      p.drawLine(QPointF(4, 4), QPointF(12, 12));
      p.drawLine(QPointF(12, 4), QPointF(4, 12));
      break;
    case TDBNavigator::nbRefresh:
      p.setBrush(Qt::NoBrush);
      // Qt counts arc angles in sixteenths of a degree. The arc starts at 30 degrees and sweeps
      // 300 counter-clockwise, which leaves a gap of 60 degrees on the right, where the arrow head
      // goes.
      p.drawArc(QRectF(3, 3, 10, 10), 30 * 16, 300 * 16);
      p.setBrush(ink);
      p.drawPolygon(QPolygonF({QPointF(11, 1), QPointF(14, 5), QPointF(10, 6)}));
      break;
    default:
      break;
  }
  return QIcon(pixmap);
}

}  // namespace

// The buttons are children of this widget, which deletes them; buttons_ only borrows the pointers.
// The closing updateButtons must stay after the loop, because it uses all ten without a null
// check.
TDBNavigator::TDBNavigator(QWidget* parent) : QWidget(parent), link_(std::make_unique<TNavDataLink>(*this)) {
  for (int i = 0; i < kButtonCount; ++i) {
    auto* button = new QToolButton(this);
    button->setObjectName(QString("nb") + kNames[i]);
    button->setIcon(glyph(i));
    button->setToolTip(kHints[i]);
    button->setAutoRaise(false);
    // A click leaves the keyboard focus where it was, for example in a field being edited.
    button->setFocusPolicy(Qt::NoFocus);
    connect(button, &QToolButton::clicked, this, [this, i] { BtnClick(static_cast<TNavigateBtn>(i)); });
    buttons_[static_cast<std::size_t>(i)] = button;
  }
  updateButtons();
}

// Defined here because deleting link_ needs the complete TNavDataLink. Members are destroyed
// before the QWidget base deletes its children, so the link goes while the buttons still exist.
TDBNavigator::~TDBNavigator() = default;

void TDBNavigator::SetDataSource(fw::TDataSource* source) {
  link_->SetDataSource(source);
  updateButtons();
}

// Bits beyond the ten buttons are dropped. The mask 0xF leaves First, Prior, Next and Last, which
// then share the whole width.
void TDBNavigator::setVisibleButtons(int mask) {
  visible_ = mask & kAllButtons;
  for (int i = 0; i < kButtonCount; ++i)
    buttons_[static_cast<std::size_t>(i)]->setVisible((visible_ >> i) & 1);
  layoutButtons();
}

// Allows 29 by 25 pixels for each shown button: 290 by 25 for all ten, 116 by 25 for four.
QSize TDBNavigator::sizeHint() const {
  int count = 0;
  for (int i = 0; i < kButtonCount; ++i) count += (visible_ >> i) & 1;
  return {count * 29, 25};
}

void TDBNavigator::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutButtons();
}

// Shares the width equally and gives the rounding remainder to the last shown button, so no strip
// stays bare at the right. Three buttons in 100 pixels are 33, 33 and 34 wide.
void TDBNavigator::layoutButtons() {
  int count = 0;
  for (int i = 0; i < kButtonCount; ++i) count += (visible_ >> i) & 1;
  // Without a shown button there is nothing to place, and the division below would be by zero.
  if (count == 0) return;
  const int w = width() / count;
  int x = 0;
  int shown = 0;
  for (int i = 0; i < kButtonCount; ++i) {
    if (!((visible_ >> i) & 1)) continue;
    ++shown;
    const int right = shown == count ? width() : x + w;
    buttons_[static_cast<std::size_t>(i)]->setGeometry(x, 0, right - x, height());
    x = right;
  }
}

void TDBNavigator::updateButtons() {
  fw::TDataSet* ds = link_->DataSet();
  // Every flag below starts from active, which keeps ds from being used when it is null.
  const bool active = link_->Active() && ds != nullptr;
  const bool editing = active && (ds->State() == fw::dsEdit || ds->State() == fw::dsInsert);
  const bool canModify = active && ds->CanModify();
  const bool upEnable = active && !ds->Bof();
  const bool downEnable = active && !ds->Eof();
  // When Bof and Eof are both true, as in an empty dataset, the four moves and Delete are off
  // while Insert still follows canModify. During an edit, Post and Cancel come on and Delete and
  // Edit go off.
  auto set = [this](TNavigateBtn b, bool on) { buttons_[b]->setEnabled(on); };
  set(nbFirst, upEnable);
  set(nbPrior, upEnable);
  set(nbNext, downEnable);
  set(nbLast, downEnable);
  set(nbInsert, canModify);
  set(nbDelete, canModify && !editing && !(ds->Bof() && ds->Eof()));
  set(nbEdit, canModify && !editing);
  set(nbPost, canModify && editing);
  set(nbCancel, canModify && editing);
  set(nbRefresh, active);
}

void TDBNavigator::BtnClick(TNavigateBtn button) {
  fw::TDataSet* ds = link_->DataSet();
  // Without an open dataset nothing happens at all: OnClick is not called either.
  if (ds == nullptr || !ds->Active()) return;
  Guarded(this, [&] {
    switch (button) {
      case nbFirst:
        ds->First();
        break;
      case nbPrior:
        ds->Prior();
        break;
      case nbNext:
        ds->Next();
        break;
      case nbLast:
        ds->Last();
        break;
      case nbInsert:
        ds->Insert();
        break;
      case nbDelete:
        // With ConfirmDelete off the question is never put; otherwise any answer but OK keeps the
        // record.
        if (!ConfirmDelete || QMessageBox::question(window(), window()->windowTitle(), "Delete record?",
                                                    QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok)
          ds->Delete();
        break;
      case nbEdit:
        ds->Edit();
        break;
      case nbPost:
        ds->Post();
        break;
      case nbCancel:
        ds->Cancel();
        break;
      case nbRefresh:
        ds->Refresh();
        break;
    }
  });
  updateButtons();
  // Also reached after a declined delete, so a handler must not take the call as proof that the
  // action took place.
  if (OnClick) OnClick(button);
}

}  // namespace bidlark::app

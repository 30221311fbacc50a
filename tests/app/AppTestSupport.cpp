/*
 * Answers modal dialogs while a test is blocked in the call that opened them, builds sales
 * databases in the test's folder, and supplies a one-clause record filter through the filter
 * factory. The answerer works from a timer, which the dialog's own event loop keeps running, so it
 * has to exist before the dialog opens. SetUp and TearDown both shut the engine down, so a test
 * neither inherits nor leaves a running one. The filter's Prepare has to run before Evaluate or
 * MatchesRecord, as they use the field and value it stored.
 */
#include "AppTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QInputDialog>
#include <QRegularExpression>
#include <algorithm>

#include "app/DatabaseFile.h"
#include "dataset/DareDataset.h"
#include "dataset/DatabaseRegistry.h"
#include "engine/DataManager.h"
#include "engine/collation/LocaleSettings.h"

namespace bidlark::app::test {

ModalAnswerer::ModalAnswerer() {
  timer_.setInterval(10);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
  timer_.start();
}

ModalAnswerer::~ModalAnswerer() = default;

void ModalAnswerer::poll() {
  if (auto* input = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
      input && input->isVisible()) {
    ++passwordDialogs_;
    // Starts true and stays false once a single dialog shows its text, so it also reads true when
    // no dialog opened; check the count with it.
    passwordsHidden_ = passwordsHidden_ && input->textEchoMode() == QLineEdit::Password;
    if (passwords_.empty()) {
      input->reject();
      return;
    }
    input->setTextValue(passwords_.front());
    passwords_.pop_front();
    input->accept();
    return;
  }
  auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
  if (box == nullptr || !box->isVisible()) return;
  texts_ << box->text();
  QMessageBox::StandardButton answer = QMessageBox::Ok;
  if (!answers_.empty()) {
    answer = answers_.front();
    answers_.pop_front();
  }
  QAbstractButton* button = box->button(answer);
  // A box that lacks the chosen button, such as Yes/No with nothing queued, gets its first button,
  // since a box left open would block the test.
  if (button == nullptr && !box->buttons().isEmpty()) button = box->buttons().front();
  if (button != nullptr) button->click();
}

void ProgramTest::SetUp() {
  dataset::aaShutdownEngine();
  engine::SetLocaleSettings(engine::TaaLocaleSettings{});
}

void ProgramTest::TearDown() {
  // The program goes before the engine its tables work on.
  program_.reset();
  dataset::aaShutdownEngine();
}

std::string ProgramTest::MakeDatabase(std::int32_t count, const std::string& name) {
  const std::string path = (dir_.path() / name).string();
  CreateSalesDatabase(path, count);
  return path;
}

TProgram& ProgramTest::Start(std::int32_t count) {
  const std::string path = MakeDatabase(count);
  program_ = std::make_unique<TProgram>();
  program_->StartOn(path);
  return *program_;
}

std::vector<sample::TSalesRecord> ProgramTest::SalesInIndex1Order(std::int32_t count) {
  sample::TSalesGenerator generator(1);
  std::vector<sample::TSalesRecord> sales;
  for (std::int32_t i = 0; i < count; ++i) sales.push_back(generator.Next());
  // Dates are compared as day numbers, and two sales of one day fall through to the item number;
  // sales equal in both keep the order they were generated in.
  std::stable_sort(sales.begin(), sales.end(), [](const auto& a, const auto& b) {
    const auto da = engine::DateToDayNumber(a.Date);
    const auto db = engine::DateToDayNumber(b.Date);
    if (da != db) return da < db;
    return a.ItemNumber < b.ItemNumber;
  });
  return sales;
}

namespace {

// Field = 'value' with '' for a quotation mark inside the value; the
// options' case rule. Enough to drive the search window's steps.
class EqualityFilter final : public dataset::TaaRecordFilter {
 public:
  void Prepare(dataset::TDareDataset& dataset, const std::string& text,
               dataset::framework::TFilterOptions options) override {
    // City = 'O''Brien' captures City and O''Brien, which the replace below turns into O'Brien. A
    // text whose closing quotation mark is missing does not match and throws.
    static const QRegularExpression form("^(\\w+) = '((?:[^']|'')*)'$");
    const auto match = form.match(QString::fromStdString(text));
    if (!match.hasMatch()) throw std::runtime_error("test filter: cannot read " + text);
    field_ = &dataset.FieldByName(match.captured(1).toStdString());
    value_ = match.captured(2).replace("''", "'");
    caseInsensitive_ = (options & dataset::framework::foCaseInsensitive) != 0;
    text_ = text;
  }
  [[nodiscard]] const std::string& PreparedText() const override { return text_; }
  void Evaluate(dataset::TDareDataset& dataset, std::vector<std::uint8_t>& selection) override {
    engine::TDareDataManager& dm = *dataset.DataManager();
    const std::int32_t count = dm.GetRecordCount();
    selection.assign(static_cast<std::size_t>(count), 0);
    for (std::int32_t i = 0; i < count; ++i)
      selection[static_cast<std::size_t>(i)] = MatchesRecord(dataset, dm.GetRecordData(i)) ? 1 : 0;
  }
  [[nodiscard]] bool MatchesRecord(dataset::TDareDataset& dataset, const std::uint8_t* record) override {
    // The buffer has the dataset's full buffer size, and what lies beyond the stored record stays
    // zero. The peek scope has to be alive when AsString runs, so that the field is read from this
    // copy.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(dataset.RecordBufferBytes()), 0);
    std::copy_n(record, dataset.DataManager()->GetRecordSize(), buffer.begin());
    const dataset::TaaPeekScope peek(dataset, buffer.data());
    const QString value = QString::fromStdString(field_->AsString());
    return value.compare(value_, caseInsensitive_ ? Qt::CaseInsensitive : Qt::CaseSensitive) == 0;
  }

 private:
  std::string text_;
  dataset::framework::TField* field_ = nullptr;
  QString value_;
  bool caseInsensitive_ = false;
};

}  // namespace

void InstallEqualityFilter() {
  dataset::aaSetRecordFilterFactory([] { return std::make_unique<EqualityFilter>(); });
}

}  // namespace bidlark::app::test

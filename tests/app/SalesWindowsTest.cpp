// The sales table's calculated fields, the consignment and details windows,
// and the search window's steps and messages.

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFocusEvent>
#include <QLineEdit>
#include <QTest>

#include "AppTestSupport.h"
#include "app/controls/DBControls.h"
#include "app/windows/ConsignWindow.h"
#include "app/windows/DetailsWindow.h"
#include "app/windows/MainWindow.h"
#include "app/windows/SearchWindow.h"
#include "ui_ConsignWindow.h"
#include "ui_DetailsWindow.h"
#include "ui_MainWindow.h"
#include "ui_SearchWindow.h"

namespace bidlark::app::test {
namespace {

// Drives the sales table and its windows as a user would, by typing, triggering actions and
// clicking, and then checks fields, shown texts and the table's state. Each window test starts the
// program with a given number of sales; the windows work on the main window's table, so an edit or
// filter made in one shows in the others. Typed text has to be followed by a focus-out event,
// which is sent directly here so that no real focus change is needed. The search tests also
// install a record filter for their duration and catch message boxes while an action runs.
void leave(QWidget* control) {
  QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
  QApplication::sendEvent(control, &out);
}

// Selecting the old text first makes the typed keys replace it. An empty text sends no keys and
// would leave the old content in place, so a commission is cleared by typing "0".
void type(QLineEdit* edit, const QString& text) {
  edit->selectAll();
  QTest::keyClicks(edit, text);
  leave(edit);
}

// ---- the calculation ----

struct CalcCase {
  const char* Name;
  double Price, Tax, Shipping, Commission, Investment, AuctionFees, BankingFees, Expenses;
  // When set, the tax field is left untouched on the new record, which is different from storing 0
  // in it.
  bool TaxNull;
  // When set, the payout must be null and the Consignment number of the row is not compared.
  bool ConsignmentNull;
  double Consignment, Profit, Total;
};

class CalcFieldsTest : public ProgramTest, public ::testing::WithParamInterface<CalcCase> {};

TEST_P(CalcFieldsTest, ConsignmentProfitAndTotal) {
  // Starting with no sales leaves the inserted record as the sole one, so the figures come from
  // this case alone.
  TAuctionBase& main = *Start(0).Main();
  const CalcCase& c = GetParam();
  const TSalesFields& f = main.Fields();
  main.ZureVuzoz1.Insert();
  f.Price->SetAsFloat(c.Price);
  if (!c.TaxNull) f.Tax->SetAsFloat(c.Tax);
  f.Shipping->SetAsFloat(c.Shipping);
  f.Investment->SetAsFloat(c.Investment);
  f.AuctionFees->SetAsFloat(c.AuctionFees);
  f.BankingFees->SetAsFloat(c.BankingFees);
  f.Expenses->SetAsFloat(c.Expenses);
  f.Commission->SetAsFloat(c.Commission);
  // While editing and after the post alike.
  for (int pass = 0; pass < 2; ++pass) {
    // The first pass reads the figures while the record is still being inserted, the second after
    // Post(). The fields must give the same values both times, without being read in again by the
    // test.
    EXPECT_EQ(f.Consignment->IsNull(), c.ConsignmentNull);
    if (!c.ConsignmentNull) {
      EXPECT_DOUBLE_EQ(f.Consignment->AsFloat(), c.Consignment);
    }
    EXPECT_DOUBLE_EQ(f.Profit->AsFloat(), c.Profit);
    EXPECT_DOUBLE_EQ(f.Total->AsFloat(), c.Total);
    if (pass == 0) main.ZureVuzoz1.Post();
  }
}

// With a commission, the payout is price - price * commission; with 0 it is null and counts as
// nothing. Profit is price less payout, investment, auction and banking fees, and the total is
// price + tax + shipping. The last row gives 200 - 20 = 180, then 200 - 180 - 50 - 3 - 2 = -35,
// and 215. Expenses stay out of the profit: the first row has 99 of them and still yields 80 - 10
// - 2 - 1 = 67. The commission is a fraction, so 10 means tenfold and 30 - 300 = -270. Row names
// become test names and must stay unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Sales, CalcFieldsTest,
    ::testing::Values(
        CalcCase{"NoCommission", 80, 5, 7, 0, 10, 2, 1, 99, false, true, 0, 67, 92},
        CalcCase{"TenthOfFifty", 50, 0, 0, 0.1, 0, 0, 0, 0, false, false, 45, 5, 50},
        CalcCase{"PercentEnteredAsTen", 30, 0, 0, 10, 0, 0, 0, 0, false, false, -270, 300, 30},
        CalcCase{"NullTaxCountsAsZero", 12.5, 0, 2.25, 0, 0, 0, 0, 40, true, true, 0, 12.5, 14.75},
        CalcCase{"CostsAfterTheConsignor", 200, 10, 5, 0.1, 50, 3, 2, 7, false, false, 180, -35, 215}),
    [](const auto& row) { return std::string(row.param.Name); });

// ---- consignment and details ----

TEST_F(ProgramTest, ConsignmentWindowShowsThePayoutAndTheCommission) {
  TProgram& program = Start(0);
  TAuctionBase& main = *program.Main();
  main.ZureVuzoz1.Insert();
  main.Fields().Price->SetAsFloat(200);
  main.ZureVuzoz1.Post();
  TConsignments& window = *program.Consignments();
  window.show();
  type(window.Form().DBEdit1, "0.1");
  // The payout is 200 - 200 * 0.1 = 180, and the second figure is the price less that payout.
  EXPECT_EQ(window.Form().DBText1->text(), "$180.00");
  EXPECT_EQ(window.Form().DBText2->text(), "$20.00");
  // Leaving the edit box puts the posted record back into edit state; the value is in the record
  // but not yet stored.
  EXPECT_EQ(main.ZureVuzoz1.State(), fw::dsEdit);
  // Clearing the commission empties the payout.
  type(window.Form().DBEdit1, "0");
  EXPECT_EQ(window.Form().DBText1->text(), "");
  // With no payout to subtract and no costs entered, the second figure rises to the full price.
  EXPECT_EQ(window.Form().DBText2->text(), "$200.00");
  window.hide();
}

TEST_F(ProgramTest, ConsignmentTypedThenClosedIsStoredWhenTheMainWindowMoves) {
  TProgram& program = Start(3);
  TAuctionBase& main = *program.Main();
  TConsignments& window = *program.Consignments();
  window.show();
  type(window.Form().ConsignorsName, "Ann Jones");
  window.Form().actClose->trigger();
  // Closing the window neither posts nor cancels, so the typed name is still pending on the
  // record.
  EXPECT_EQ(main.ZureVuzoz1.State(), fw::dsEdit);
  const auto id = main.ZureVuzoz1.FieldByName("ID").AsInteger();
  // Moving off the record is what posts the pending edit. The record is then looked up by its ID,
  // which assumes nothing about its place in the order.
  main.ZureVuzoz1.Next();
  main.ZureVuzoz1.First();
  while (main.ZureVuzoz1.FieldByName("ID").AsInteger() != id) main.ZureVuzoz1.Next();
  EXPECT_EQ(main.Fields().Consignor->AsString(), "Ann Jones");
}

TEST_F(ProgramTest, DetailsWindowShowsTheMoneyFigures) {
  TProgram& program = Start(0);
  TAuctionBase& main = *program.Main();
  const TSalesFields& f = main.Fields();
  main.ZureVuzoz1.Insert();
  f.Price->SetAsFloat(200);
  f.Tax->SetAsFloat(10);
  f.Shipping->SetAsFloat(5);
  f.Commission->SetAsFloat(0.1);
  // Posting first means that the costs typed below begin a new edit of a stored record, which the
  // save action then has to finish.
  main.ZureVuzoz1.Post();
  TDetails& window = *program.Details();
  window.show();
  type(window.Form().DBEdit1, "50");
  type(window.Form().DBEdit2, "3");
  type(window.Form().DBEdit3, "2");
  window.Form().actSave->trigger();
  // Browse state shows that the save posted the three typed costs.
  EXPECT_EQ(main.ZureVuzoz1.State(), fw::dsBrowse);
  EXPECT_EQ(window.Form().DBText1->text(), "$200.00");
  EXPECT_EQ(window.Form().DBText2->text(), "$10.00");
  EXPECT_EQ(window.Form().DBText3->text(), "$5.00");
  // The total is 200 + 10 + 5; the costs typed in this window do not enter it.
  EXPECT_EQ(window.Form().DBText4->text(), "$215.00");
  EXPECT_EQ(window.Form().DBText6->text(), "$180.00");
  // The profit is 200 - 180 - 50 - 3 - 2 = -35, shown with the minus sign before the currency
  // sign.
  EXPECT_EQ(window.Form().DBText5->text(), "-$35.00");
  window.hide();
}

TEST_F(ProgramTest, SaveOnAnEmptyTableAddsOneBlankRecord) {
  TProgram& program = Start(0);
  ASSERT_EQ(program.Main()->ZureVuzoz1.RecordCount(), 0);
  program.Consignments()->SaveClicked();
  EXPECT_EQ(program.Main()->ZureVuzoz1.RecordCount(), 1);
  EXPECT_TRUE(program.Main()->Fields().ItemNumber->IsNull());
  // A second save, from the other window, finds a record present and must not add another; the
  // count stays at 1.
  program.Details()->Form().actSave->trigger();
  EXPECT_EQ(program.Main()->ZureVuzoz1.RecordCount(), 1);
}

// ---- search ----

TEST(SearchFilterText, QuotesInsideTheValueAreDoubled) {
  EXPECT_EQ(SearchFilterText("City", "Dallas"), "City = 'Dallas'");
  EXPECT_EQ(SearchFilterText("BuyersName", "O'Brien"), "BuyersName = 'O''Brien'");
  // An empty field name is not rejected here; the search window relies on this and simply does not
  // switch such a filter on.
  EXPECT_EQ(SearchFilterText("", "x"), " = 'x'");
}

TEST(SearchFilterOptions, FollowTheTwoCheckBoxes) {
  EXPECT_EQ(SearchFilterOptions(false, false), 0);
  EXPECT_EQ(SearchFilterOptions(true, false), fw::foCaseInsensitive);
  // The second box brings case insensitivity with it, so the first box makes no difference once
  // the second is ticked.
  EXPECT_EQ(SearchFilterOptions(false, true), fw::foCaseInsensitive | fw::foNoPartialCompare);
  EXPECT_EQ(SearchFilterOptions(true, true), fw::foCaseInsensitive | fw::foNoPartialCompare);
}

class SearchWindowTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    InstallEqualityFilter();
  }
  // The filter factory is global. It stays installed while the base class tears down, and is then
  // reset so that later tests do not inherit it.
  void TearDown() override {
    ProgramTest::TearDown();
    dataset::aaSetRecordFilterFactory(nullptr);
  }
  TSearch& Open(std::int32_t count) {
    TSearch& search = *Start(count).Search();
    search.show();
    return search;
  }
  // Works out the expected count from the generated sales instead of asking the table. It covers
  // 200 sales and the City field, so it suits windows opened with 200; another field name gives 0.
  std::int32_t CountWith(const std::string& field, const std::string& value) {
    const auto sales = SalesInIndex1Order(200);
    std::int32_t n = 0;
    for (const auto& sale : sales) {
      if (field == "City" && sale.City == value) ++n;
    }
    return n;
  }
};

TEST_F(SearchWindowTest, FindFiltersByTheFieldAndMovesItsColumnToTheFront) {
  TSearch& search = Open(200);
  TAuctionBase& main = *program_->Main();
  // The box is unticked explicitly because the options are expected to be 0 below.
  search.Form().CheckBox1->setChecked(false);
  search.Form().Edit1->setText("Dallas");
  search.Form().ComboBox1->setCurrentText("City");
  // The answerer has to exist before the action runs, since a modal message box would otherwise
  // hold up the test. An empty list of texts then means that no message appeared.
  ModalAnswerer answerer;
  search.Form().actFind->trigger();
  EXPECT_TRUE(answerer.Texts().isEmpty());
  EXPECT_EQ(main.ZureVuzoz1.Filter(), "City = 'Dallas'");
  EXPECT_EQ(main.ZureVuzoz1.FilterOptions(), 0);
  EXPECT_TRUE(main.ZureVuzoz1.Filtered());
  EXPECT_EQ(main.ZureVuzoz1.RecordCount(), CountWith("City", "Dallas"));
  // Guards against a comparison in which both counts are zero and the filter was never really
  // tried.
  EXPECT_GT(main.ZureVuzoz1.RecordCount(), 0);
  EXPECT_EQ(main.ZureVuzoz1.Fields()[0].FieldName(), "City");
  EXPECT_EQ(search.Form().DBGrid1->Model().headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), "City");
  // The main grid keeps its own columns.
  EXPECT_EQ(main.Form().DBGrid1->Model().headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), "Date");
  EXPECT_TRUE(search.isVisible());
}

TEST_F(SearchWindowTest, EmptyValueAndEmptyFieldShowTheirMessagesInOrder) {
  TSearch& search = Open(20);
  TAuctionBase& main = *program_->Main();
  search.Form().Edit1->setText("");
  search.Form().ComboBox1->setCurrentText("");
  {
    // The inner scope ends this answerer before the second one is created, so each collects the
    // messages of its own search.
    ModalAnswerer answerer;
    search.Form().actFind->trigger();
    EXPECT_EQ(answerer.Texts(), QStringList({"No Value Chosen", "No Field Chosen"}));
    EXPECT_FALSE(main.ZureVuzoz1.Filtered());
  }

  // A value without a field leaves the text and does not filter.
  search.Form().Edit1->setText("Dallas");
  ModalAnswerer second;
  search.Form().actFind->trigger();
  EXPECT_EQ(second.Texts(), QStringList({"No Field Chosen"}));
  // The filter text is set before the field is checked, so it remains on the table with an empty
  // field name while filtering stays off.
  EXPECT_EQ(main.ZureVuzoz1.Filter(), " = 'Dallas'");
  EXPECT_FALSE(main.ZureVuzoz1.Filtered());
}

TEST_F(SearchWindowTest, EmptyValueWithAFieldFiltersByThePreviousText) {
  TSearch& search = Open(200);
  TAuctionBase& main = *program_->Main();
  search.Form().Edit1->setText("Dallas");
  search.Form().ComboBox1->setCurrentText("City");
  search.Form().actFind->trigger();
  // With the value gone, the search reports it but keeps the table's earlier filter text and still
  // applies it, because a field is chosen.
  search.Form().Edit1->setText("");
  ModalAnswerer answerer;
  search.Form().actFind->trigger();
  EXPECT_EQ(answerer.Texts(), QStringList({"No Value Chosen"}));
  EXPECT_EQ(main.ZureVuzoz1.Filter(), "City = 'Dallas'");
  EXPECT_TRUE(main.ZureVuzoz1.Filtered());
}

TEST_F(SearchWindowTest, CheckBoxesSetTheFilterOptions) {
  TSearch& search = Open(20);
  TAuctionBase& main = *program_->Main();
  search.Form().Edit1->setText("dallas");
  search.Form().ComboBox1->setCurrentText("City");
  search.Form().CheckBox1->setChecked(true);
  search.Form().CheckBox2->setChecked(false);
  search.Form().actFind->trigger();
  EXPECT_EQ(main.ZureVuzoz1.FilterOptions(), fw::foCaseInsensitive);
  // The options are replaced at each search, not added to the earlier ones. The first box is off
  // here, so the case flag can come only from the second.
  search.Form().CheckBox1->setChecked(false);
  search.Form().CheckBox2->setChecked(true);
  search.Form().actFind->trigger();
  EXPECT_EQ(main.ZureVuzoz1.FilterOptions(), fw::foCaseInsensitive | fw::foNoPartialCompare);
}

TEST_F(SearchWindowTest, AValueWithAQuoteSearchesForWhatWasTyped) {
  TSearch& search = Open(5);
  TAuctionBase& main = *program_->Main();
  main.ZureVuzoz1.First();
  main.ZureVuzoz1.Edit();
  main.Fields().BuyersName->SetAsString("Pat O'Brien");
  // The changed name must be posted before the search, so that the filter compares stored records.
  main.ZureVuzoz1.Post();
  search.Form().Edit1->setText("Pat O'Brien");
  search.Form().ComboBox1->setCurrentText("BuyersName");
  search.Form().actFind->trigger();
  EXPECT_EQ(main.ZureVuzoz1.Filter(), "BuyersName = 'Pat O''Brien'");
  // One match shows that the doubled quote is read back as a single one when records are compared.
  EXPECT_EQ(main.ZureVuzoz1.RecordCount(), 1);
  EXPECT_EQ(main.Fields().BuyersName->AsString(), "Pat O'Brien");
}

TEST_F(SearchWindowTest, FilterClosesAndShowsTheMainGridWithItsClearFiltersButton) {
  TSearch& search = Open(200);
  TAuctionBase& main = *program_->Main();
  search.Form().Edit1->setText("Dallas");
  search.Form().ComboBox1->setCurrentText("City");
  // This action searches like the find action, then hides the window and leaves the result in the
  // main grid. The clear button takes the place of the search button while the filter is on.
  search.Form().actFilter->trigger();
  EXPECT_FALSE(search.isVisible());
  EXPECT_TRUE(main.GridShown());
  EXPECT_TRUE(main.ClearFiltersVisible());
  EXPECT_FALSE(main.SearchButtonVisible());
  EXPECT_TRUE(main.ZureVuzoz1.Filtered());
  main.Form().actClearFilters->trigger();
  EXPECT_FALSE(main.ZureVuzoz1.Filtered());
  EXPECT_FALSE(main.ClearFiltersVisible());
  EXPECT_TRUE(main.SearchButtonVisible());
  EXPECT_EQ(main.ZureVuzoz1.RecordCount(), 200);
}

TEST_F(SearchWindowTest, ClearKeepsTheWindowOpenAndExitClosesIt) {
  TSearch& search = Open(200);
  TAuctionBase& main = *program_->Main();
  search.Form().Edit1->setText("Dallas");
  search.Form().ComboBox1->setCurrentText("City");
  search.Form().actFind->trigger();
  search.Form().actClear->trigger();
  EXPECT_TRUE(search.isVisible());
  EXPECT_FALSE(main.ZureVuzoz1.Filtered());
  EXPECT_EQ(search.Form().Edit1->text(), "");
  // The field choice survives a clear, which is why the second search below sets just the value.
  EXPECT_EQ(search.Form().ComboBox1->currentText(), "City");
  EXPECT_EQ(main.ZureVuzoz1.RecordCount(), 200);
  search.Form().Edit1->setText("Dallas");
  search.Form().actFind->trigger();
  // Exit is triggered with a filter active, so the checks show that it removes the filter as well
  // as closing the window.
  search.Form().actExit->trigger();
  EXPECT_FALSE(search.isVisible());
  EXPECT_FALSE(main.ZureVuzoz1.Filtered());
  EXPECT_TRUE(main.SearchButtonVisible());
}

TEST_F(SearchWindowTest, GridDoubleClickShowsTheChosenRecordInTheMainWindow) {
  TSearch& search = Open(200);
  TAuctionBase& main = *program_->Main();
  // The grid is switched on beforehand; otherwise its being hidden after the double click would
  // prove nothing.
  main.ShowGrid(true);
  search.Form().Edit1->setText("Dallas");
  search.Form().ComboBox1->setCurrentText("City");
  search.Form().actFind->trigger();
  // The click goes to the second row, so at least two matches are needed. That row also differs
  // from the first, where a search could leave the cursor anyway.
  ASSERT_GT(main.ZureVuzoz1.RecordCount(), 1);
  TDBGrid* grid = search.Form().DBGrid1;
  // Pending events are handled first so that the grid is laid out and visualRect() gives the
  // cell's real place.
  QApplication::processEvents();
  const QModelIndex cell = grid->model()->index(1, 0);
  // The item number is in column 1, as the search moved City to column 0. It is read before the
  // double click, because dropping the filter changes which record stands in this row.
  const QString item = grid->model()->data(grid->model()->index(1, 1)).toString();
  QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(cell).center());
  EXPECT_FALSE(search.isVisible());
  EXPECT_FALSE(main.ZureVuzoz1.Filtered());
  EXPECT_FALSE(main.GridShown());
  EXPECT_EQ(main.Fields().City->AsString(), "Dallas");
  EXPECT_EQ(main.Form().ItemNumber->text(), item);
}

TEST_F(SearchWindowTest, AFieldThatIsNotInTheTableShowsTheError) {
  TSearch& search = Open(5);
  search.Form().Edit1->setText("x");
  search.Form().ComboBox1->setCurrentText("Nonsense");
  ModalAnswerer answerer;
  search.Form().actFind->trigger();
  // The count is asserted first, since front() on an empty list would be invalid; it also shows
  // that the error appears once.
  ASSERT_EQ(answerer.Texts().size(), 1);
  EXPECT_TRUE(answerer.Texts().front().contains("Nonsense"));
}

}  // namespace
}  // namespace bidlark::app::test

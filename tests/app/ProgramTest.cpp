// The program's start-up and main window: the first record in Index1 order,
// the sort commands and their buttons, the navigator's consigned check box,
// the grid, closing with an unsaved record, refused values, the
// missing-database dialog and a database another program holds.

#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QCheckBox>
#include <QFocusEvent>
#include <QHeaderView>
#include <QImage>
#include <QTest>

#include "AppTestSupport.h"
#include "app/DatabaseFile.h"
#include "app/Headless.h"
#include "app/controls/DBGrid.h"
#include "app/controls/DBNavigator.h"
#include "app/report/ReportPreview.h"
#include "app/windows/ConsignWindow.h"
#include "app/windows/MainWindow.h"
#include "app/windows/MissingDatabase.h"
#include "dataset/Database.h"
#include "dataset/DatabaseRegistry.h"
#include "dataset/TableSession.h"
#include "sample/SalesSample.h"
#include "ui_MainWindow.h"

namespace bidlark::app::test {
namespace {

QString shown(QLineEdit* edit) {
  return edit->text();
}

// Sends the focus-out event straight to the control, so no other control has to take the focus.
// sendEvent returns after the event is handled, so a test can check the result on its next line.
void leave(QWidget* control) {
  QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
  QApplication::sendEvent(control, &out);
}

TEST_F(ProgramTest, StartShowsTheFirstRecordOfIndex1InTheRecordView) {
  TAuctionBase& main = *Start(40).Main();
  const auto sales = SalesInIndex1Order(40);
  EXPECT_FALSE(main.GridShown());
  EXPECT_EQ(shown(main.Form().ItemNumber), QString::fromStdString(sales.front().ItemNumber));
  EXPECT_EQ(shown(main.Form().BuyersName), QString::fromStdString(sales.front().BuyersName));
  EXPECT_TRUE(main.SearchButtonVisible());
  EXPECT_FALSE(main.ClearSortingVisible());
  EXPECT_FALSE(main.ClearFiltersVisible());
  EXPECT_EQ(main.windowTitle(), "Bidlark");
  EXPECT_EQ(main.ZureVuzoz1.FieldCount(), 37);
}

struct SortCase {
  const char* Caption;
  const char* Field;
};

class SortCommandTest : public ProgramTest, public ::testing::WithParamInterface<SortCase> {};

TEST_P(SortCommandTest, ReordersTheRecordsAndSwapsTheButtons) {
  TAuctionBase& main = *Start(60).Main();
  QAction* command = nullptr;
  // The action is looked up by its caption, so a renamed menu entry fails the assert below.
  for (QAction* action : main.Form().menuSortRecords->actions())
    if (action->text() == GetParam().Caption) command = action;
  ASSERT_NE(command, nullptr);
  command->trigger();
  EXPECT_EQ(main.ZureVuzoz1.IndexFieldNames(), GetParam().Field);
  EXPECT_FALSE(main.SearchButtonVisible());
  EXPECT_TRUE(main.ClearSortingVisible());
  // The records run in the field's order, text ignoring case.
  auto& table = main.ZureVuzoz1;
  fw::TField& field = table.FieldByName(GetParam().Field);
  table.First();
  // The starting values let the first record through: an empty string compares at or below any
  // text, and -1 lies below dates counted from zero up.
  QString previous;
  double previousDate = -1;
  int count = 0;
  while (!table.Eof()) {
    // Dates are compared as numbers because their text need not sort by time: as text, 10/1 comes
    // before 9/1.
    if (field.DataType() == engine::ftDate) {
      EXPECT_LE(previousDate, field.AsFloat());
      previousDate = field.AsFloat();
    } else {
      const QString value = QString::fromStdString(field.AsString());
      EXPECT_LE(previous.compare(value, Qt::CaseInsensitive), 0)
          << previous.toStdString() << " / " << value.toStdString();
      previous = value;
    }
    ++count;
    table.Next();
  }
  // Without the count, a loop that ended early or found no records would pass as well.
  EXPECT_EQ(count, 60);
  // "No Sort" brings the default order and the search button back.
  main.Form().actSortNone->trigger();
  EXPECT_EQ(main.ZureVuzoz1.IndexFieldNames(), "");
  EXPECT_TRUE(main.SearchButtonVisible());
  EXPECT_FALSE(main.ClearSortingVisible());
  // With no index chosen the records run in the order they were added.
  table.First();
  // A new generator with seed 1, the seed of MakeDatabase, gives the same first sale again, which
  // is the first one added.
  EXPECT_EQ(table.FieldByName("ItemNumber").AsString(), sample::TSalesGenerator(1).Next().ItemNumber);
}

// The field names serve as test names because some captions contain a space, which a GoogleTest
// name may not.
INSTANTIATE_TEST_SUITE_P(Commands, SortCommandTest,
                         ::testing::Values(SortCase{"Buyers Name", "BuyersName"}, SortCase{"Date", "Date"},
                                           SortCase{"City", "City"}, SortCase{"Item Number", "ItemNumber"},
                                           SortCase{"Area Code", "AreaCode"}),
                         [](const auto& row) { return std::string(row.param.Field); });

TEST_F(ProgramTest, TheClearSortingButtonRestoresTheDefaultOrder) {
  TAuctionBase& main = *Start(10).Main();
  main.Form().actSortBuyersName->trigger();
  main.Form().actClearSorting->trigger();
  EXPECT_EQ(main.ZureVuzoz1.IndexFieldNames(), "");
  EXPECT_TRUE(main.SearchButtonVisible());
  EXPECT_FALSE(main.ClearSortingVisible());
}

TEST_F(ProgramTest, NavigatorButtonsSetTheConsignedCheckBoxAndTheGridDoesNot) {
  TAuctionBase& main = *Start(80).Main();
  auto* navigator = main.findChild<TDBNavigator*>("DBNavigator1");
  ASSERT_NE(navigator, nullptr);
  auto& table = main.ZureVuzoz1;
  // Walk with the navigator: the tick follows Commission after every click.
  int consigned = 0;
  // The walk starts on record 1, so 79 clicks end on record 80 and none tries to go past the last
  // one.
  for (int i = 0; i < 79; ++i) {
    navigator->BtnClick(TDBNavigator::nbNext);
    const bool expected = main.Fields().Commission->AsFloat() != 0;
    consigned += expected ? 1 : 0;
    ASSERT_EQ(main.Form().CheckBox1->isChecked(), expected) << "record " << table.RecNo();
  }
  // Both kinds of record have to turn up, or a tick that never changes would pass the loop above.
  EXPECT_GT(consigned, 0);
  EXPECT_LT(consigned, 79);
  // Moving by the grid leaves the tick alone.
  const bool before = main.Form().CheckBox1->isChecked();
  // These rows include sales with and without a commission, as the counts above proved, so a tick
  // that followed the grid would change somewhere on the way.
  for (int row = 0; row < 80; ++row) {
    main.Form().DBGrid1->SelectRecord(row);
    ASSERT_EQ(main.Form().CheckBox1->isChecked(), before);
  }
}

TEST_F(ProgramTest, GridDoubleClickShowsThatRecordInTheRecordView) {
  TAuctionBase& main = *Start(30).Main();
  main.show();
  main.Form().actGridView->trigger();
  ASSERT_TRUE(main.GridShown());
  TDBGrid* grid = main.Form().DBGrid1;
  // Lets the shown grid lay itself out, since the place to click is taken from visualRect.
  QApplication::processEvents();
  // Model rows count from 0 and RecNo from 1, so row 5 is record 6 and element 5 of the sorted
  // sales.
  const QModelIndex cell = grid->model()->index(5, 1);
  QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(cell).center());
  EXPECT_FALSE(main.GridShown());
  EXPECT_EQ(main.ZureVuzoz1.RecNo(), 6);
  EXPECT_EQ(shown(main.Form().ItemNumber), QString::fromStdString(SalesInIndex1Order(30)[5].ItemNumber));
  main.hide();
}

TEST_F(ProgramTest, GridReadsRowsWithoutMovingTheCursor) {
  TAuctionBase& main = *Start(200).Main();
  TDataSetModel& model = main.Form().DBGrid1->Model();
  ASSERT_EQ(model.rowCount(), 200);
  ASSERT_EQ(model.columnCount(), 23);
  EXPECT_EQ(model.headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), "Date");
  const auto sales = SalesInIndex1Order(200);
  EXPECT_EQ(model.data(model.index(150, 1), Qt::DisplayRole).toString(),
            QString::fromStdString(sales[150].ItemNumber));
  // Row 150 has just been read, yet the cursor is still on the first record; the arrow in the row
  // header below marks that same record.
  EXPECT_EQ(main.ZureVuzoz1.RecNo(), 1);
  EXPECT_EQ(model.headerData(0, Qt::Vertical, Qt::DisplayRole).toString(), QString("\u25B6"));
}

struct CloseCase {
  const char* Name;
  QMessageBox::StandardButton Answer;
  bool Closed;
  const char* Stored;  // the ItemNumber found afterwards
};

class CloseWhileEditingTest : public ProgramTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseWhileEditingTest, AsksToSaveDiscardOrCancel) {
  TAuctionBase& main = *Start(5).Main();
  main.show();
  const std::string original = main.ZureVuzoz1.FieldByName("ItemNumber").AsString();
  QTest::keyClicks(main.Form().ItemNumber, "X");
  // Typing one character is enough to put the record into edit, and that is what makes close()
  // ask.
  ASSERT_EQ(main.ZureVuzoz1.State(), fw::dsEdit);
  // Has to exist before close(), which does not return until its message box is answered.
  ModalAnswerer answerer;
  answerer.Queue(GetParam().Answer);
  const bool closed = main.close();
  ASSERT_EQ(answerer.Texts().size(), 1);
  EXPECT_EQ(answerer.Texts().front(), "Save the changes to this sale?");
  EXPECT_EQ(closed, GetParam().Closed);
  // "typed" in the case stands for the original number with the X added; anything else means the
  // record is unchanged.
  const std::string stored = std::string(GetParam().Stored) == "typed" ? original + "X" : original;
  // Drops an edit that is still open, as after the Cancel answer, so that the field shows the
  // stored record and not the typed text. A saved change is already stored by now.
  main.ZureVuzoz1.Cancel();
  EXPECT_EQ(main.ZureVuzoz1.FieldByName("ItemNumber").AsString(), stored);
}

// Discard and Cancel leave the same record behind and differ only in whether the window closes.
INSTANTIATE_TEST_SUITE_P(Answers, CloseWhileEditingTest,
                         ::testing::Values(CloseCase{"Save", QMessageBox::Save, true, "typed"},
                                           CloseCase{"Discard", QMessageBox::Discard, true, "original"},
                                           CloseCase{"Cancel", QMessageBox::Cancel, false, "original"}),
                         [](const auto& row) { return std::string(row.param.Name); });

TEST_F(ProgramTest, AValueTheFieldCannotTakeIsShownAndTheRecordStaysInEdit) {
  TAuctionBase& main = *Start(3).Main();
  main.show();
  QLineEdit* price = main.Form().SalePrice;
  price->setFocus();
  // With everything selected, the typed keys replace the old price and are not added to it.
  price->selectAll();
  QTest::keyClicks(price, "abc");
  ModalAnswerer answerer;
  // The text goes to the field when the control is left, so the refusal appears here and not while
  // typing.
  leave(price);
  ASSERT_EQ(answerer.Texts().size(), 1);
  EXPECT_TRUE(answerer.Texts().front().contains("abc")) << answerer.Texts().front().toStdString();
  EXPECT_EQ(main.ZureVuzoz1.State(), fw::dsEdit);
  // The refused text stays in the box for the user to mend.
  EXPECT_EQ(price->text(), "abc");
  // A good value is then taken, and Total follows at once.
  price->selectAll();
  QTest::keyClicks(price, "100");
  leave(price);
  EXPECT_DOUBLE_EQ(main.Fields().Price->AsFloat(), 100);
  // The sum is checked while the record is still in edit, so Total has to follow the new price
  // without a post. Tax and shipping are read from the record, since the generated sale may have
  // either.
  EXPECT_DOUBLE_EQ(main.Fields().Total->AsFloat(),
                   100 + main.Fields().Tax->AsFloat() + main.Fields().Shipping->AsFloat());
  main.ZureVuzoz1.Cancel();
}

TEST_F(ProgramTest, AKeyViolationOnSaveShowsItsMessageAndKeepsTheTypedValues) {
  // A database whose ItemNumber is a unique key.
  const std::string path = (dir_.path() / "unique.edb").string();
  {
    // The database and the session end with this block, and the engine is shut down after it, so
    // the program opens the file afresh.
    dataset::TDareDatabase database;
    database.SetDatabaseFileName(path);
    database.CreateDatabase();
    database.Open();
    dataset::TaaTableSession session;
    session.SetDatabaseFileName(path);
    session.SetTableName("Sales");
    auto indexes = sample::SalesIndexDefs();
    // Added to the usual indexes, so the program finds the ones it expects and only a repeated
    // ItemNumber is refused.
    indexes.push_back({"ByItem", "ItemNumber", engine::ixUnique, "", ""});
    session.CreateTable(sample::SalesFieldDefs(), indexes);
  }
  dataset::aaShutdownEngine();
  program_ = std::make_unique<TProgram>();
  program_->StartOn(path);
  TAuctionBase& main = *program_->Main();
  main.ZureVuzoz1.Insert();
  // The first 555 is stored through the fields; the second is typed into the window below and has
  // to collide with it.
  main.Fields().ItemNumber->SetAsString("555");
  main.ZureVuzoz1.Post();
  main.show();
  main.ZureVuzoz1.Insert();
  QLineEdit* item = main.Form().ItemNumber;
  QTest::keyClicks(item, "555");
  QTest::keyClicks(main.Form().BuyersName, "Ann Jones");
  ModalAnswerer answerer;
  // Saving fails on the unique index, and the call returns once the answerer has closed the
  // message box.
  program_->Consignments()->SaveClicked();
  ASSERT_EQ(answerer.Texts().size(), 1);
  EXPECT_FALSE(answerer.Texts().front().isEmpty());
  EXPECT_EQ(main.ZureVuzoz1.State(), fw::dsInsert);
  EXPECT_EQ(item->text(), "555");
  EXPECT_EQ(main.Form().BuyersName->text(), "Ann Jones");
  // The name has to survive in the record's field as well as in the edit box, or the second save
  // would store a sale without it.
  EXPECT_EQ(main.Fields().BuyersName->AsString(), "Ann Jones");
  // Mended, the same record goes in.
  item->selectAll();
  QTest::keyClicks(item, "556");
  program_->Consignments()->SaveClicked();
  EXPECT_EQ(main.ZureVuzoz1.State(), fw::dsBrowse);
  // The 555 stored at the start and the mended 556; the refused attempt added nothing.
  EXPECT_EQ(main.ZureVuzoz1.RecordCount(), 2);
  main.hide();
}

TEST_F(ProgramTest, TheTotalBoxCannotBeEditedOrReachedWithTab) {
  TAuctionBase& main = *Start(2).Main();
  EXPECT_TRUE(main.Form().Total->isReadOnly());
  // The strong and wheel focus policies contain the TabFocus bit, so testing the bit rules them
  // out too.
  EXPECT_EQ(main.Form().Total->focusPolicy() & Qt::TabFocus, 0);
}

TEST_F(ProgramTest, PrintShowsThePreviewOfTheTableInItsCurrentOrder) {
  TAuctionBase& main = *Start(10).Main();
  main.Form().actSortBuyersName->trigger();
  int pages = -1;
  // ModalAnswerer handles only message boxes and input dialogs, so the preview needs a timer of
  // its own. It reads the page count and closes the preview, which lets the blocked trigger()
  // return.
  QTimer closer;
  closer.setInterval(10);
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (auto* preview = qobject_cast<TReportPreview*>(QApplication::activeModalWidget())) {
      pages = preview->PageCount();
      preview->reject();
    }
  });
  closer.start();
  const std::int32_t before = main.ZureVuzoz1.RecNo();
  main.Form().actPrint->trigger();
  EXPECT_EQ(pages, 4);
  // Reset, so that the second command cannot pass on the page count left by the first.
  pages = -1;
  main.Form().actPrintReports->trigger();
  EXPECT_EQ(pages, 4);
  // The cursor stays where it was.
  EXPECT_EQ(main.ZureVuzoz1.RecNo(), before);
}

// ---- the database file ----

class StartFlowTest : public ProgramTest {
 protected:
  // Runs Start with the dialog answering `choices` in turn; returns the
  // messages it showed.
  QStringList Run(const std::string& path, std::vector<TMissingChoice> choices, bool* started) {
    program_ = std::make_unique<TProgram>();
    // Held by shared pointers because the callback stays in program_ after Run returns, when
    // references to local variables would dangle.
    auto queue = std::make_shared<std::vector<TMissingChoice>>(std::move(choices));
    auto messages = std::make_shared<QStringList>();
    program_->AskMissing = [queue, messages](const QString& message) {
      *messages << message;
      // A question beyond the queued choices ends the start, so that an unexpected one cannot keep
      // the test asking for ever.
      if (queue->empty()) return TMissingChoice::Quit;
      const TMissingChoice choice = queue->front();
      queue->erase(queue->begin());
      return choice;
    };
    ModalAnswerer answerer;
    *started = program_->Start(path);
    return *messages;
  }
};

TEST_F(StartFlowTest, AMissingFileOffersToCreateOneWithSampleSales) {
  // The folder sub does not exist either, so creating the sample has to make it as well.
  const std::string path = (dir_.path() / "sub" / "Database1.edb").string();
  bool started = false;
  const QStringList messages = Run(path, {TMissingChoice::CreateSample}, &started);
  ASSERT_TRUE(started);
  ASSERT_EQ(messages.size(), 1);
  EXPECT_EQ(messages.front(), MissingFileMessage(QString::fromStdString(path)));
  EXPECT_EQ(program_->Main()->ZureVuzoz1.RecordCount(), 500);
}

TEST_F(StartFlowTest, AContainerWithoutSalesOffersAnEmptyTable) {
  const std::string path = (dir_.path() / "empty.edb").string();
  {
    // The file exists and is a valid container, so Start has to get past the missing-file question
    // and ask about the table.
    dataset::TDareDatabase database;
    database.SetDatabaseFileName(path);
    database.CreateDatabase();
  }
  bool started = false;
  const QStringList messages = Run(path, {TMissingChoice::CreateEmpty}, &started);
  ASSERT_TRUE(started);
  ASSERT_EQ(messages.size(), 1);
  EXPECT_EQ(messages.front(), MissingTableMessage(QString::fromStdString(path)));
  EXPECT_EQ(program_->Main()->ZureVuzoz1.RecordCount(), 0);
}

TEST_F(StartFlowTest, QuitEndsTheStartAndOpenAnotherFileTriesThatOne) {
  // Starts as true, so the check after Run can only pass if Start really returned false.
  bool started = true;
  Run((dir_.path() / "none.edb").string(), {TMissingChoice::Quit}, &started);
  EXPECT_FALSE(started);

  const std::string other = MakeDatabase(4, "other.edb");
  program_ = std::make_unique<TProgram>();
  // Gives the same answer each time it is asked, so the start ends only because the other file
  // opens.
  program_->AskMissing = [](const QString&) { return TMissingChoice::OpenOther; };
  program_->AskOtherFile = [other](const QString&) { return QString::fromStdString(other); };
  ASSERT_TRUE(program_->Start((dir_.path() / "none.edb").string()));
  // The program now works on the file that was chosen, not on the one it was started with.
  EXPECT_EQ(program_->DatabasePath(), other);
  EXPECT_EQ(program_->Main()->ZureVuzoz1.RecordCount(), 4);
}

TEST_F(StartFlowTest, ADamagedFileShowsTheEngineMessageAndOffersTheDialog) {
  const std::string path = (dir_.path() / "damaged.edb").string();
  // The file exists, but 4096 equal bytes make no container, so this is a failure to open and not
  // a missing file.
  bidlark::test::writeBytes(path, std::vector<std::uint8_t>(4096, 0x5A));
  bool started = true;
  program_ = std::make_unique<TProgram>();
  QStringList messages;
  program_->AskMissing = [&messages](const QString& message) {
    messages << message;
    return TMissingChoice::Quit;
  };
  ModalAnswerer answerer;
  started = program_->Start(path);
  EXPECT_FALSE(started);
  // The engine's message is shown first in a box of its own, and the dialog that follows has to
  // repeat it.
  ASSERT_EQ(answerer.Texts().size(), 1);
  ASSERT_EQ(messages.size(), 1);
  EXPECT_TRUE(messages.front().contains(answerer.Texts().front())) << messages.front().toStdString();
}

TEST_F(StartFlowTest, AProtectedContainerAsksItsPasswordUntilItIsRight) {
  const std::string path = (dir_.path() / "locked.edb").string();
  {
    dataset::TDareDatabase database;
    database.SetDatabaseFileName(path);
    database.SetPassword("right one");
    database.CreateDatabase();
  }
  // Adds the Sales table and three sales to the container created above, which takes its password
  // to open.
  CreateSalesDatabase(path, 3, "right one");
  // Shut down after the preparation, so that the program starts without a database already open
  // and has to ask.
  dataset::aaShutdownEngine();
  program_ = std::make_unique<TProgram>();
  program_->AskMissing = [](const QString&) { return TMissingChoice::Quit; };
  ModalAnswerer answerer;
  answerer.QueuePassword("wrong");
  answerer.QueuePassword("right one");
  ASSERT_TRUE(program_->Start(path));
  // The wrong password takes one dialog and one message box, and the right one a second dialog:
  // two dialogs, one text.
  EXPECT_EQ(answerer.PasswordDialogs(), 2);
  EXPECT_TRUE(answerer.PasswordsHidden());
  EXPECT_EQ(answerer.Texts().size(), 1);  // the refusal of the wrong one
  EXPECT_EQ(program_->Main()->ZureVuzoz1.RecordCount(), 3);
}

TEST_F(StartFlowTest, CancellingThePasswordOffersTheDialog) {
  const std::string path = (dir_.path() / "locked.edb").string();
  {
    dataset::TDareDatabase database;
    database.SetDatabaseFileName(path);
    database.SetPassword("secret");
    database.CreateDatabase();
  }
  program_ = std::make_unique<TProgram>();
  QStringList messages;
  program_->AskMissing = [&messages](const QString& message) {
    messages << message;
    return TMissingChoice::Quit;
  };
  ModalAnswerer answerer;
  // No password is queued, so the answerer cancels the dialog. The single dialog counted below
  // shows that a cancel is not asked again.
  EXPECT_FALSE(program_->Start(path));
  EXPECT_EQ(answerer.PasswordDialogs(), 1);
  ASSERT_EQ(messages.size(), 1);
  EXPECT_TRUE(messages.front().contains("no password was given"));
}

TEST_F(ProgramTest, ScreenshotsShowEveryWindow) {
  const std::string path = MakeDatabase(20);
  const QString folder = QString::fromStdString((dir_.path() / "shots").string());
  const QStringList files = WriteScreenshots(folder, path);
  const QStringList names{"main-records", "main-grid", "search",          "consignments",
                          "details",      "about",     "missing-database"};
  ASSERT_EQ(files.size(), names.size());
  for (int i = 0; i < names.size(); ++i) {
    EXPECT_TRUE(files[i].endsWith(names[i] + ".png"));
    const QImage image(files[i]);
    EXPECT_FALSE(image.isNull()) << files[i].toStdString();
  }
  // The loop above fixed the order of the files, so 0, 2 and 5 are main-records, search and about.
  EXPECT_EQ(QImage(files[0]).width(), 630);
  EXPECT_EQ(QImage(files[2]).size(), QSize(372, 280));
  EXPECT_EQ(QImage(files[5]).size(), QSize(298, 218));
}

TEST_F(ProgramTest, ASecondCopyOpensTheDatabaseReadOnlyAndSaysSo) {
  const std::string path = MakeDatabase(6);
  // Two pipes keep the processes in step: the child reports on ready once it has the table open,
  // then waits on release until the parent has made its checks.
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The first copy: holds the database open until told to stop.
    dataset::TDareDatabase database;
    database.SetDatabaseFileName(path);
    database.Open();
    auto session = std::make_unique<dataset::TaaTableSession>();
    session->SetDatabaseFileName(path);
    session->SetTableName("Sales");
    session->Open();
    char c = 1;
    (void)!write(ready[1], &c, 1);
    (void)!read(release[0], &c, 1);
    // Leaves at once, so the child neither goes on into the remaining tests nor runs the exit
    // handlers it inherited from the parent.
    _exit(0);
  }
  char c = 0;
  // Blocks until the child holds the table; started sooner, the program could open the database
  // first and not be read-only.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  program_ = std::make_unique<TProgram>();
  program_->StartOn(path);
  TAuctionBase& main = *program_->Main();
  EXPECT_TRUE(main.ZureVuzoz1.GetReadOnly());
  EXPECT_TRUE(main.windowTitle().contains("read-only"));
  auto* note = main.findChild<QLabel*>("ReadOnlyNote");
  ASSERT_NE(note, nullptr);
  EXPECT_TRUE(note->text().contains("another program"));
  EXPECT_EQ(main.ZureVuzoz1.RecordCount(), 6);
  // The program closes while the child still holds the file, so it is the second copy for its
  // whole life.
  program_.reset();
  (void)!write(release[1], &c, 1);
  int status = 0;
  // Waits for the child to end, so that it no longer has the database open when the test is torn
  // down.
  waitpid(child, &status, 0);
}

}  // namespace
}  // namespace bidlark::app::test

// The program's windows on large tables, on the offscreen platform, with the
// dataset-level figures of the same work beside them.
//
// Workload: Sales databases of 100,000 and 1,000,000 generated sales (seed
// 1), made once in $BIDLARK_BENCH_DIR (default /tmp/bidlark-bench-app) and
// reused.
//
//   startup  the program's windows created on the database until the main
//            window's first record is painted, against the table dataset
//            alone opened on its first record (the floor), and against the
//            1 s goal at 1,000,000.
//   sort     the "Buyers Name" sort command until the record view is
//            painted again, against the dataset's IndexFieldNames switch.
//   filter   a search for City = 'Dallas' from the search window until the
//            record view is painted, against the dataset's filter alone
//            (needs the filter language: without it an INFO line says so).
//   scroll   the grid moved a full screen down at the top, the middle and
//            the end of the table, until it is painted, against the 16 ms
//            goal of one frame.
//
// Lines: "RATIO app_startup_<n> ours/dataset_open = x", "RATIO
// app_startup_1000000 ours/goal_1s = x", "RATIO app_sort_<n>
// ours/dataset_sort = x", "RATIO app_filter_<n> ours/dataset_filter = x",
// "RATIO app_scroll_<n>_<depth> ours/goal_16ms = x"
// (times; below 1 is faster), and INFO lines with the times.

#include <QApplication>
#include <QScrollBar>
#include <cstdio>
#include <filesystem>

#include "app/DatabaseFile.h"
#include "app/Program.h"
#include "app/SalesTable.h"
#include "app/controls/DBGrid.h"
#include "app/windows/MainWindow.h"
#include "app/windows/SearchWindow.h"
#include "dataset/DatabaseRegistry.h"
#include "support/Ratio.h"
#include "ui_MainWindow.h"
#include "ui_SearchWindow.h"

namespace {

using namespace bidlark;

std::string databaseOf(std::int32_t count) {
  const char* dir = std::getenv("BIDLARK_BENCH_DIR");
  const std::filesystem::path folder = dir != nullptr ? dir : "/tmp/bidlark-bench-app";
  std::filesystem::create_directories(folder);
  const std::string path = (folder / ("sales-" + std::to_string(count) + ".edb")).string();
  if (!std::filesystem::exists(path)) {
    std::printf("INFO making %s\n", path.c_str());
    std::fflush(stdout);
    app::CreateSalesDatabase(path, count);
  }
  return path;
}

void paint(QWidget& widget) {
  widget.repaint();
  QApplication::processEvents();
}

double datasetOpen(const std::string& path) {
  dataset::aaShutdownEngine();
  return bench::timeSeconds([&] {
    dataset::TZureVuzoz table;
    app::ConfigureSalesTable(table, path);
    table.Open();
    table.First();
    (void)table.FieldByName("ItemNumber").DisplayText();
    table.Close();
  });
}

void measure(std::int32_t count) {
  const std::string path = databaseOf(count);
  const std::string n = std::to_string(count);
  // Warm the file cache and take the best of three, as the user's second
  // start would see it.
  double floor = 1e300;
  for (int i = 0; i < 3; ++i) floor = std::min(floor, datasetOpen(path));

  double startup = 1e300;
  for (int i = 0; i < 3; ++i) {
    dataset::aaShutdownEngine();
    const double t = bench::timeSeconds([&] {
      app::TProgram program;
      program.StartOn(path);
      program.Main()->show();
      paint(*program.Main());
    });
    startup = std::min(startup, t);
  }
  std::printf("INFO app_startup_%s %.1f ms (dataset open %.1f ms)\n", n.c_str(), startup * 1e3, floor * 1e3);
  bench::printRatio("app_startup_" + n, "dataset_open", startup, floor);
  if (count == 1000000) bench::printRatio("app_startup_" + n, "goal_1s", startup, 1.0);

  dataset::aaShutdownEngine();
  app::TProgram program;
  program.StartOn(path);
  app::TAuctionBase& main = *program.Main();
  main.show();
  paint(main);

  // Sort switch: the command and its repaint, against the dataset alone.
  double sort = 1e300;
  double datasetSort = 1e300;
  for (int i = 0; i < 3; ++i) {
    main.ClearSorting();
    sort = std::min(sort, bench::timeSeconds([&] {
                      main.Form().actSortBuyersName->trigger();
                      paint(main);
                    }));
    main.ZureVuzoz1.SetIndexFieldNames("");
    datasetSort =
        std::min(datasetSort, bench::timeSeconds([&] { main.ZureVuzoz1.SetIndexFieldNames("BuyersName"); }));
  }
  std::printf("INFO app_sort_%s %.1f ms (dataset %.1f ms)\n", n.c_str(), sort * 1e3, datasetSort * 1e3);
  bench::printRatio("app_sort_" + n, "dataset_sort", sort, datasetSort);
  main.ClearSorting();

  // A search for City = 'Dallas' from the search window (Find, then the
  // record view painted), against the dataset's filter alone. Needs the
  // filter language; without it the line says so.
  try {
    app::TSearch& search = *program.Search();
    search.Form().Edit1->setText("Dallas");
    search.Form().ComboBox1->setCurrentText("City");
    search.Form().CheckBox1->setChecked(false);
    double find = 1e300;
    double datasetFilter = 1e300;
    for (int i = 0; i < 3; ++i) {
      main.ZureVuzoz1.SetFilteredValue(false);
      find = std::min(find, bench::timeSeconds([&] {
                        search.Find();
                        paint(main);
                      }));
      main.ZureVuzoz1.SetFilteredValue(false);
      datasetFilter =
          std::min(datasetFilter, bench::timeSeconds([&] { main.ZureVuzoz1.SetFilteredValue(true); }));
    }
    std::printf("INFO app_filter_%s %.1f ms (dataset %.1f ms, %d sales)\n", n.c_str(), find * 1e3,
                datasetFilter * 1e3, main.ZureVuzoz1.RecordCount());
    bench::printRatio("app_filter_" + n, "dataset_filter", find, datasetFilter);
    main.ZureVuzoz1.SetFilteredValue(false);
  } catch (const std::exception& error) {
    std::printf("INFO app_filter_%s not measured: %s\n", n.c_str(), error.what());
  }

  // Grid scrolling: a full screen down at three depths.
  main.ShowGrid(true);
  paint(main);
  app::TDBGrid& grid = *main.Form().DBGrid1;
  QScrollBar& bar = *grid.verticalScrollBar();
  const int page = bar.pageStep();
  for (const auto& [name, at] : {std::pair{"top", 0}, std::pair{"middle", bar.maximum() / 2},
                                 std::pair{"end", std::max(0, bar.maximum() - page)}}) {
    double best = 1e300;
    for (int i = 0; i < 5; ++i) {
      bar.setValue(at == 0 ? 0 : at - page);
      paint(grid);
      best = std::min(best, bench::timeSeconds([&] {
                        bar.setValue(bar.value() + page);
                        paint(grid);
                      }));
    }
    std::printf("INFO app_scroll_%s_%s %.2f ms (%d rows a screen)\n", n.c_str(), name, best * 1e3, page);
    bench::printRatio("app_scroll_" + n + "_" + name, "goal_16ms", best, 0.016);
  }
  main.hide();
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  app::InitialiseApplication();
  for (std::int32_t count : {100000, 1000000}) measure(count);
  return 0;
}

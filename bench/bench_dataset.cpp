// The table dataset against SQLite on the same sales, in one run.
//
// Data: BIDLARK_BENCH_RECORDS (default 100 000) sales from TSalesGenerator
// (fixed seed). Ours: the application's Sales table in a folder database
// (57 automatic indexes plus Index1), read through TZureVuzoz. SQLite: the
// same 34 columns with Index1 on (Date, ItemNumber) and a COLLATE NOCASE
// index on BuyersName. Both in one temporary folder.
//
// Workloads:
//   dataset_open_first       open the table in Index1 order and read every
//                            field of the first record, close / open, the
//                            first row of ORDER BY Date, ItemNumber, close;
//                            also timed (no ratio) with the table held open
//                            by another dataset: the dataset's own share
//   dataset_sort_first100    IndexFieldNames := BuyersName and read the first
//                            100 records (every field) / ORDER BY BuyersName
//                            COLLATE NOCASE LIMIT 100 through its index
//   dataset_walk_all         every record in BuyersName order, every field
//                            read / the same ORDER BY without LIMIT
//   dataset_findkey          FindKey of 1 000 existing names on the text index
//                            / WHERE BuyersName = ? COLLATE NOCASE LIMIT 1
//   dataset_findnearest      FindNearest of 1 000 name prefixes / WHERE
//                            BuyersName >= ? ... LIMIT 1
//   dataset_grid_40          40 rows at a random position through the
//                            position reader, every field's display text /
//                            LIMIT 40 OFFSET p in the same order
// A ratio below 1 means the dataset is faster. Also printed: the peak memory
// of a fresh process holding the dataset open on the first record in
// BuyersName order, beside the sizes of the table's files.

#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dataset/DareDataset.h"
#include "dataset/DatabaseRegistry.h"
#include "dataset/TableSession.h"
#include "engine/DataManager.h"
#include "engine/collation/LocaleSettings.h"
#include "sample/SalesSample.h"
#include "support/Environment.h"
#include "support/Ratio.h"
#include "support/Sqlite.h"

using namespace bidlark::sample;

namespace {

using namespace bidlark;
using bench::Check;
using bench::Exec;
using bench::Prepare;
using bench::StatusKb;
using namespace bidlark::engine;
using dataset::TZureVuzoz;
using dataset::framework::TVariant;

const std::int32_t kRecords = bench::RecordCount(2000, 100000);
constexpr std::uint64_t kSeed = 20240601;
constexpr int kRuns = 5;
constexpr int kLookups = 1000;

// ---- our side ----

void CreateOurs(const std::filesystem::path& folder, const std::vector<TSalesRecord>& sales) {
  dataset::TaaTableSession session;
  session.SetDatabaseName(folder.string());
  session.SetTableName("Sales");
  session.CreateTable(SalesFieldDefs(), SalesIndexDefs());
  session.Open();
  TDareDataManager& dm = *session.DataManager();
  const TSalesRecordBuffer fill(dm);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(dm.GetRecordBufferSize()));
  for (const TSalesRecord& r : sales) {
    std::fill(buffer.begin(), buffer.end(), 0);
    fill.Fill(r, buffer.data());
    session.AddRecord(buffer.data());
  }
  session.Close();
}

void OpenOurs(TZureVuzoz& ds, const std::filesystem::path& folder, const std::string& indexName) {
  ds.SetDatabaseName(folder.string());
  ds.SetTableName("Sales");
  ds.SetReadOnlyProperty(true);
  ds.SetIndexName(indexName);
  ds.Open();
}

// Reads every field of the current record; returns something that depends
// on all of them.
double ReadAllFields(TZureVuzoz& ds) {
  double sum = 0;
  for (std::int32_t i = 0; i < ds.FieldCount(); ++i) {
    const TVariant v = ds.Fields()[i].AsVariant();
    if (v.VarType() == dataset::framework::varString) {
      sum += static_cast<double>(v.AsString().size());
    } else if (!v.IsNullOrEmpty()) {
      sum += v.AsDouble();
    }
  }
  return sum;
}

// ---- the peer ----

sqlite3* OpenPeer(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.string().c_str(), &db) != SQLITE_OK) std::exit(1);
  return db;
}

void CreatePeer(const std::filesystem::path& path, const std::vector<TSalesRecord>& sales) {
  sqlite3* db = OpenPeer(path);
  std::string create = "CREATE TABLE Sales(ID INTEGER PRIMARY KEY";
  std::string insert = "INSERT INTO Sales VALUES(?";
  for (const TSalesField& f : kSalesFields) {
    create +=
        std::string(", ") + f.Name +
        (f.Type == ftString ? " TEXT" : (f.Type == ftCurrency || f.Type == ftFloat ? " REAL" : " INTEGER"));
    insert += ",?";
  }
  Exec(db, create + ")");
  Exec(db, "CREATE INDEX Index1 ON Sales(Date, ItemNumber)");
  Exec(db, "CREATE INDEX ci_BuyersName ON Sales(BuyersName COLLATE NOCASE)");
  sqlite3_stmt* st = Prepare(db, insert + ")");
  Exec(db, "BEGIN");
  std::int32_t id = 0;
  for (const TSalesRecord& r : sales) {
    sqlite3_bind_int(st, 1, ++id);
    for (std::int32_t i = 0; i < kSalesStoredFieldCount; ++i) {
      const int col = i + 2;
      const std::string text = SalesFieldText(r, i);
      switch (kSalesFields[static_cast<std::size_t>(i)].Type) {
        case ftString:
          if (text.empty()) {
            sqlite3_bind_null(st, col);
          } else {
            sqlite3_bind_text(st, col, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
          }
          break;
        case ftCurrency:
        case ftFloat:
          sqlite3_bind_double(st, col, std::strtod(text.c_str(), nullptr));
          break;
        case ftBoolean:
          sqlite3_bind_int(st, col, text == "true" ? 1 : 0);
          break;
        default:
          sqlite3_bind_int(st, col, DateToDayNumber(r.Date));
          break;
      }
    }
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  Exec(db, "COMMIT");
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// Reads every column of the current row.
double ReadAllColumns(sqlite3_stmt* st) {
  double sum = 0;
  const int n = sqlite3_column_count(st);
  for (int c = 0; c < n; ++c) {
    switch (sqlite3_column_type(st, c)) {
      case SQLITE_TEXT:
        sum += static_cast<double>(std::strlen(reinterpret_cast<const char*>(sqlite3_column_text(st, c))));
        break;
      case SQLITE_FLOAT:
        sum += sqlite3_column_double(st, c);
        break;
      case SQLITE_INTEGER:
        sum += static_cast<double>(sqlite3_column_int64(st, c));
        break;
      default:
        break;
    }
  }
  return sum;
}

// ---- memory ----

int MemoryChild(const char* folder) {
  SetLocaleSettings(TaaLocaleSettings{});
  const long before = StatusKb("VmRSS:");
  TZureVuzoz ds;
  OpenOurs(ds, folder, "");
  ds.SetIndexFieldNames("BuyersName");
  const double sum = ReadAllFields(ds);
  std::printf("%ld %ld %.0f\n", before, StatusKb("VmHWM:"), sum);
  return 0;
}

void ReportMemory(const char* self, const std::filesystem::path& folder) {
  std::string output;
  if (!bench::RunMemoryChild(self, folder, output)) return;
  long before = 0;
  long peak = 0;
  std::istringstream in(output);
  in >> before >> peak;
  double files = 0;
  for (const char* ext : {".dat", ".idx"}) {
    files +=
        static_cast<double>(std::filesystem::file_size(folder / (std::string("Sales") + ext))) / 1048576.0;
  }
  std::printf("MEMORY dataset_open_%d: peak RSS %.1f MB (%.1f MB before opening); table files %.1f MB\n",
              kRecords, static_cast<double>(peak) / 1024.0, static_cast<double>(before) / 1024.0, files);
  std::printf("RATIO dataset_open_memory ours/file_size = %.2f\n",
              (static_cast<double>(peak - before) / 1024.0) / files);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  SetLocaleSettings(TaaLocaleSettings{});
  if (argc == 3 && std::strcmp(argv[1], "--memory-child") == 0) return MemoryChild(argv[2]);
  const bench::ScratchDir dir("bidlark-bench-dataset-");
  const std::filesystem::path ours = dir.path / "ours";
  const std::filesystem::path peerPath = dir.path / "sales.db";
  std::filesystem::create_directories(ours);

  std::vector<TSalesRecord> sales;
  TSalesGenerator gen(kSeed);
  for (std::int32_t i = 0; i < kRecords; ++i) sales.push_back(gen.Next());
  CreateOurs(ours, sales);
  CreatePeer(peerPath, sales);
  dataset::aaShutdownEngine();
  std::printf("records: %d\n", kRecords);
  double sink = 0;

  // ---- open + first record in Index1 order ----
  const auto openReadClose = [&] {
    TZureVuzoz ds;
    OpenOurs(ds, ours, "Index1");
    sink += ReadAllFields(ds);
    ds.Close();
  };
  const double oursOpen = bench::bestOf(kRuns, [] {}, [&] {
    openReadClose();
    dataset::aaShutdownEngine();
  });
  const double peerOpen = bench::bestOf(
      kRuns, [] {},
      [&] {
        sqlite3* db = OpenPeer(peerPath);
        sqlite3_stmt* st = Prepare(db, "SELECT * FROM Sales ORDER BY Date, ItemNumber LIMIT 1");
        if (sqlite3_step(st) == SQLITE_ROW) sink += ReadAllColumns(st);
        sqlite3_finalize(st);
        sqlite3_close(db);
      });
  std::printf("dataset_open_first: %.3f ms, sqlite %.3f ms\n", oursOpen * 1e3, peerOpen * 1e3);
  bench::printRatio("dataset_open_first", "sqlite", oursOpen, peerOpen);
  {
    // The same open while another dataset holds the table: the engine has
    // the table and its index arrays in memory already, so what is timed is
    // the dataset's own share of opening (no ratio: for reading the above).
    TZureVuzoz holder;
    OpenOurs(holder, ours, "Index1");
    const double shared = bench::bestOf(kRuns, [] {}, openReadClose);
    std::printf("dataset_open_first (table held open by another dataset): %.3f ms\n", shared * 1e3);
    holder.Close();
    dataset::aaShutdownEngine();
  }

  TZureVuzoz ds;
  OpenOurs(ds, ours, "");
  sqlite3* db = OpenPeer(peerPath);

  // ---- sort by BuyersName + the first 100 ----
  const double oursSort = bench::bestOf(
      kRuns, [&] { ds.SetIndexFieldNames(""); },
      [&] {
        ds.SetIndexFieldNames("BuyersName");
        ds.First();
        for (int i = 0; i < 100 && !ds.Eof(); ++i, ds.Next()) sink += ReadAllFields(ds);
      });
  const double peerSort = bench::bestOf(
      kRuns, [] {},
      [&] {
        sqlite3_stmt* st = Prepare(db, "SELECT * FROM Sales ORDER BY BuyersName COLLATE NOCASE LIMIT 100");
        while (sqlite3_step(st) == SQLITE_ROW) sink += ReadAllColumns(st);
        sqlite3_finalize(st);
      });
  std::printf("dataset_sort_first100: %.3f ms, sqlite %.3f ms\n", oursSort * 1e3, peerSort * 1e3);
  bench::printRatio("dataset_sort_first100", "sqlite", oursSort, peerSort);

  // ---- walk everything in that order ----
  const double oursWalk = bench::bestOf(
      3, [] {},
      [&] {
        for (ds.First(); !ds.Eof(); ds.Next()) sink += ReadAllFields(ds);
      });
  const double peerWalk = bench::bestOf(
      3, [] {},
      [&] {
        sqlite3_stmt* st = Prepare(db, "SELECT * FROM Sales ORDER BY BuyersName COLLATE NOCASE");
        while (sqlite3_step(st) == SQLITE_ROW) sink += ReadAllColumns(st);
        sqlite3_finalize(st);
      });
  std::printf("dataset_walk_all: %.3f ms, sqlite %.3f ms\n", oursWalk * 1e3, peerWalk * 1e3);
  bench::printRatio("dataset_walk_all", "sqlite", oursWalk, peerWalk);

  // ---- key searches ----
  std::mt19937 rng(7);
  std::vector<std::string> names;
  for (int i = 0; i < kLookups; ++i) {
    const TSalesRecord& r = sales[rng() % sales.size()];
    names.push_back(r.BuyersName.empty() ? "A" : r.BuyersName);
  }
  const double oursFind = bench::bestOf(
      3, [] {},
      [&] {
        for (const std::string& n : names) {
          if (ds.FindKey({TVariant(n)})) sink += ReadAllFields(ds);
        }
      });
  sqlite3_stmt* eq = Prepare(
      db,
      "SELECT * FROM Sales WHERE BuyersName = ?1 COLLATE NOCASE ORDER BY BuyersName COLLATE NOCASE LIMIT 1");
  const double peerFind = bench::bestOf(
      3, [] {},
      [&] {
        for (const std::string& n : names) {
          sqlite3_bind_text(eq, 1, n.c_str(), static_cast<int>(n.size()), SQLITE_STATIC);
          if (sqlite3_step(eq) == SQLITE_ROW) sink += ReadAllColumns(eq);
          sqlite3_reset(eq);
        }
      });
  sqlite3_finalize(eq);
  std::printf("dataset_findkey: %.3f ms, sqlite %.3f ms (%d lookups)\n", oursFind * 1e3, peerFind * 1e3,
              kLookups);
  bench::printRatio("dataset_findkey", "sqlite", oursFind, peerFind);

  const double oursNearest = bench::bestOf(
      3, [] {},
      [&] {
        for (const std::string& n : names) {
          ds.FindNearest({TVariant(n.substr(0, 3))});
          sink += ReadAllFields(ds);
        }
      });
  sqlite3_stmt* ge = Prepare(
      db,
      "SELECT * FROM Sales WHERE BuyersName >= ?1 COLLATE NOCASE ORDER BY BuyersName COLLATE NOCASE LIMIT 1");
  const double peerNearest = bench::bestOf(
      3, [] {},
      [&] {
        for (const std::string& n : names) {
          const std::string prefix = n.substr(0, 3);
          sqlite3_bind_text(ge, 1, prefix.c_str(), static_cast<int>(prefix.size()), SQLITE_STATIC);
          if (sqlite3_step(ge) == SQLITE_ROW) sink += ReadAllColumns(ge);
          sqlite3_reset(ge);
        }
      });
  sqlite3_finalize(ge);
  std::printf("dataset_findnearest: %.3f ms, sqlite %.3f ms (%d lookups)\n", oursNearest * 1e3,
              peerNearest * 1e3, kLookups);
  bench::printRatio("dataset_findnearest", "sqlite", oursNearest, peerNearest);

  // ---- one grid screen at an arbitrary position ----
  dataset::TaaVisibleRecordReader reader(ds);
  std::vector<std::int32_t> starts;
  for (int i = 0; i < 50; ++i)
    starts.push_back(static_cast<std::int32_t>(rng() % static_cast<unsigned>(kRecords - 40)));
  double oursGridWorst = 0;
  const double oursGrid = bench::timeSeconds([&] {
                            for (std::int32_t start : starts) {
                              const double t = bench::timeSeconds([&] {
                                for (std::int32_t p = start; p < start + 40; ++p) {
                                  reader.Load(p);
                                  for (std::int32_t f = 0; f < ds.FieldCount(); ++f)
                                    sink += static_cast<double>(reader.DisplayText(ds.Fields()[f]).size());
                                }
                              });
                              oursGridWorst = std::max(oursGridWorst, t);
                            }
                          }) /
                          static_cast<double>(starts.size());
  sqlite3_stmt* page =
      Prepare(db, "SELECT * FROM Sales ORDER BY BuyersName COLLATE NOCASE LIMIT 40 OFFSET ?1");
  const double peerGrid = bench::timeSeconds([&] {
                            for (std::int32_t start : starts) {
                              sqlite3_bind_int(page, 1, start);
                              while (sqlite3_step(page) == SQLITE_ROW) sink += ReadAllColumns(page);
                              sqlite3_reset(page);
                            }
                          }) /
                          static_cast<double>(starts.size());
  sqlite3_finalize(page);
  std::printf("dataset_grid_40: %.3f ms per screen (worst %.3f ms), sqlite %.3f ms\n", oursGrid * 1e3,
              oursGridWorst * 1e3, peerGrid * 1e3);
  bench::printRatio("dataset_grid_40", "sqlite", oursGrid, peerGrid);

  sqlite3_close(db);
  ds.Close();
  dataset::aaShutdownEngine();
  ReportMemory(argv[0], ours);
  std::printf("(checksum %.0f)\n", sink);
  return 0;
}

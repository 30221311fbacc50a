// Filtering and locating through the table dataset against SQLite on the
// same sales, in one run, at 100 000 and 1 000 000 records (or only
// BIDLARK_BENCH_RECORDS).
//
// Our side: the application's Sales table in a folder database on disk,
// opened by a TZureVuzoz; the SQLite side: a disk table with the columns
// the queries read (ID, BuyersName, City, State, Price), an index on City,
// State and Price and none on BuyersName. Both are warm.
//
// Workloads (best of three rounds, each repeated):
//   dataset_filter_eq_count    Filtered := true with City = 'Dallas', then
//                              RecordCount  /  indexed COUNT(*) WHERE City = 'Dallas'
//   dataset_filter_eq_read     reading ID, City, State and Price of those
//                              records through the cursor  /  stepping the
//                              indexed SELECT of those columns
//   dataset_filter_like        City like '%as'  /  COUNT(*) WHERE City LIKE '%as'
//   dataset_filter_three       City = 'Dallas' or State = 'TX' and Price > 100
//   dataset_locate_indexed     Locate on City, natural order  /  the first ID
//                              WHERE City = ? through its index
//   dataset_locate_unindexed   Locate on BuyersName  /  the first ID WHERE
//                              BuyersName = ? (no SQLite index: a scan)
// A ratio below 1 means the engine is faster.

#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "dataset/DareDataset.h"
#include "dataset/Database.h"
#include "dataset/TableSession.h"
#include "engine/DataManager.h"
#include "engine/collation/LocaleSettings.h"
#include "sample/SalesSample.h"
#include "support/Environment.h"
#include "support/Ratio.h"
#include "support/Sqlite.h"

namespace {

using namespace bidlark;
using bench::Check;
using bench::Exec;
using bench::Prepare;
using bench::SqliteCount;
using dataset::framework::TVariant;

constexpr std::uint64_t kSeed = 20240601;
constexpr int kRounds = 3;

void bindText(sqlite3_stmt* st, int i, const std::string& text) {
  if (text.empty()) {
    sqlite3_bind_null(st, i);
  } else {
    sqlite3_bind_text(st, i, text.c_str(), -1, SQLITE_TRANSIENT);
  }
}

template <typename Ours, typename Peer>
void compare(const char* name, int repeats, Ours&& ours, Peer&& peer, std::int32_t records) {
  // BIDLARK_BENCH_ONLY=name runs one workload (for profiling).
  if (const char* only = std::getenv("BIDLARK_BENCH_ONLY"); only != nullptr && std::string(only) != name)
    return;
  auto runOurs = [&] {
    for (int i = 0; i < repeats; ++i) ours();
  };
  auto runPeer = [&] {
    for (int i = 0; i < repeats; ++i) peer();
  };
  runOurs();
  runPeer();
  const double oursTime = bench::bestOf(
                              kRounds, [] {}, runOurs) /
                          repeats;
  const double peerTime = bench::bestOf(
                              kRounds, [] {}, runPeer) /
                          repeats;
  const std::string label = std::string(name) + "_" + std::to_string(records);
  std::printf("%s: %.1f us, sqlite %.1f us\n", label.c_str(), oursTime * 1e6, peerTime * 1e6);
  bench::printRatio(label, "sqlite", oursTime, peerTime);
}

void runSize(std::int32_t records) {
  const bench::ScratchDir dir("bidlark-bench-filter-ds-");
  const std::filesystem::path folder = dir.path / "db";
  std::filesystem::create_directories(folder);
  std::vector<sample::TSalesRecord> sales;
  sales.reserve(static_cast<std::size_t>(records));
  {
    dataset::TDareDatabase database;
    database.SetDirectory(folder.string());
    database.Open();
    dataset::TaaTableSession session;
    session.SetDatabaseName(folder.string());
    session.SetTableName("Sales");
    session.CreateTable(sample::SalesFieldDefs(), sample::SalesIndexDefs());
    session.Open();
    engine::TDareDataManager& dm = *session.DataManager();
    const sample::TSalesRecordBuffer fill(dm);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(dm.GetRecordBufferSize()));
    sample::TSalesGenerator generator(kSeed);
    for (std::int32_t i = 0; i < records; ++i) {
      sample::TSalesRecord r = generator.Next();
      std::fill(buffer.begin(), buffer.end(), 0);
      fill.Fill(r, buffer.data());
      session.AddRecord(buffer.data());
      r.ID = i + 1;
      sales.push_back(std::move(r));
    }
    session.Close();
    database.Close();
  }

  sqlite3* db = nullptr;
  if (sqlite3_open((dir.path / "sales.db").string().c_str(), &db) != SQLITE_OK) std::exit(1);
  Exec(db, "CREATE TABLE Sales(ID INTEGER PRIMARY KEY, BuyersName TEXT, City TEXT, State TEXT, Price REAL)");
  {
    sqlite3_stmt* st = Prepare(db, "INSERT INTO Sales VALUES(?1, ?2, ?3, ?4, ?5)");
    Exec(db, "BEGIN");
    for (const sample::TSalesRecord& r : sales) {
      sqlite3_bind_int(st, 1, r.ID);
      bindText(st, 2, r.BuyersName);
      bindText(st, 3, r.City);
      bindText(st, 4, r.State);
      sqlite3_bind_double(st, 5, r.Price);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    Exec(db, "COMMIT");
    sqlite3_finalize(st);
  }
  Exec(db, "CREATE INDEX ix_City ON Sales(City)");
  Exec(db, "CREATE INDEX ix_State ON Sales(State)");
  Exec(db, "CREATE INDEX ix_Price ON Sales(Price)");
  Exec(db, "ANALYZE");

  dataset::TDareDatabase database;
  database.SetDirectory(folder.string());
  database.Open();
  dataset::TZureVuzoz ds;
  ds.SetDatabaseName(folder.string());
  ds.SetTableName("Sales");
  ds.SetReadOnlyProperty(true);
  ds.Open();

  std::int64_t sink = 0;
  auto filterCount = [&](const char* text) {
    return [&ds, &sink, text] {
      ds.SetFilterText(text);
      ds.SetFilteredValue(true);
      sink += ds.RecordCount();
    };
  };
  auto sqlCount = [&](const char* sql) { return [db, &sink, sql] { sink += SqliteCount(db, sql); }; };

  compare("dataset_filter_eq_count", 200, filterCount("City = 'Dallas'"),
          sqlCount("SELECT COUNT(*) FROM Sales WHERE City = 'Dallas'"), records);

  ds.SetFilterText("City = 'Dallas'");
  ds.SetFilteredValue(true);
  dataset::framework::TField& id = ds.FieldByName("ID");
  dataset::framework::TField& city = ds.FieldByName("City");
  dataset::framework::TField& state = ds.FieldByName("State");
  dataset::framework::TField& price = ds.FieldByName("Price");
  sqlite3_stmt* read = Prepare(db, "SELECT ID, City, State, Price FROM Sales WHERE City = 'Dallas'");
  compare(
      "dataset_filter_eq_read", 20,
      [&] {
        for (ds.First(); !ds.Eof(); ds.Next()) {
          sink += id.AsInteger() +
                  static_cast<std::int64_t>(city.AsString().size() + state.AsString().size()) +
                  static_cast<std::int64_t>(price.AsFloat());
        }
      },
      [&] {
        while (sqlite3_step(read) == SQLITE_ROW) {
          sink += sqlite3_column_int(read, 0) + sqlite3_column_bytes(read, 1) +
                  sqlite3_column_bytes(read, 2) + static_cast<std::int64_t>(sqlite3_column_double(read, 3));
        }
        sqlite3_reset(read);
      },
      records);
  sqlite3_finalize(read);

  compare("dataset_filter_like", 5, filterCount("City like '%as'"),
          sqlCount("SELECT COUNT(*) FROM Sales WHERE City LIKE '%as'"), records);
  compare("dataset_filter_three", 50, filterCount("City = 'Dallas' or State = 'TX' and Price > 100"),
          sqlCount("SELECT COUNT(*) FROM Sales WHERE City = 'Dallas' OR (State = 'TX' AND Price > 100)"),
          records);
  ds.SetFilteredValue(false);

  // Values located: cities and buyers' names taken from the records.
  std::vector<std::string> cities, names;
  {
    std::set<std::string> seen;
    for (std::size_t i = 0; i < sales.size() && cities.size() < 50; i += 97)
      if (!sales[i].City.empty() && seen.insert(sales[i].City).second) cities.push_back(sales[i].City);
    for (std::size_t i = 0; i < sales.size() && names.size() < 50; i += sales.size() / 53)
      if (!sales[i].BuyersName.empty()) names.push_back(sales[i].BuyersName);
  }
  auto locateAll = [&](const char* field, const std::vector<std::string>& values) {
    return [&ds, &sink, field, &values] {
      for (const std::string& v : values) sink += ds.Locate(field, TVariant(v), 0) ? ds.RecNo() : 0;
    };
  };
  auto firstID = [&](const char* sql, const std::vector<std::string>& values) {
    sqlite3_stmt* st = Prepare(db, sql);
    return [st, &sink, &values] {
      for (const std::string& v : values) {
        sqlite3_bind_text(st, 1, v.c_str(), -1, SQLITE_STATIC);
        if (sqlite3_step(st) == SQLITE_ROW) sink += sqlite3_column_int(st, 0);
        sqlite3_reset(st);
      }
    };
  };
  compare("dataset_locate_indexed", 20, locateAll("City", cities),
          firstID("SELECT ID FROM Sales WHERE City = ?1 ORDER BY ID LIMIT 1", cities), records);
  compare("dataset_locate_unindexed", 20, locateAll("BuyersName", names),
          firstID("SELECT ID FROM Sales WHERE BuyersName = ?1 ORDER BY ID LIMIT 1", names), records);

  ds.Close();
  database.Close();
  sqlite3_close(db);
  std::printf("(checksum %lld)\n", static_cast<long long>(sink));
}

}  // namespace

int main() {
  engine::SetLocaleSettings(engine::TaaLocaleSettings{});
  const char* only = std::getenv("BIDLARK_BENCH_RECORDS");
  if (only != nullptr && std::atoi(only) > 0) {
    runSize(std::atoi(only));
  } else {
    runSize(100000);
    runSize(1000000);
  }
  return 0;
}

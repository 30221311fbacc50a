// The life of a database, as the program lives it, against SQLite on the
// same sales in the same run.
//
// Data: 100 000 sales from TSalesGenerator (fixed seed), the same values on
// both sides. Ours is the application's Sales table in a container file,
// reached through the database manager (TaaTableSession), with its 57
// automatic indexes and Index1 on Date;ItemNumber. The SQLite table has the
// same 34 columns (ID the rowid), one index per field, a second COLLATE
// NOCASE index per text field and an index on (Date, ItemNumber). Both files
// live in one temporary folder; both use their default durability (our
// container flushed to disk on close, SQLite's rollback journal with
// synchronous FULL).
//
// Workloads (best of several runs each):
//   lifecycle_create_100k  create the database and the table, add every
//                          sale, close (everything on disk) / create the
//                          file, the table and its indexes, INSERT every
//                          sale in one transaction, close
//   lifecycle_open_first   open the database and the table with its stored
//                          indexes, read the first record in Index1 order,
//                          close / open, SELECT * ORDER BY Date, ItemNumber
//                          LIMIT 1, close
//   lifecycle_compact      after half the records were deleted:
//                          CompactDatabase / VACUUM, timed; then the sizes
//                          of both files (lifecycle_compact_size)
// A ratio below 1 means we are faster (or smaller).
//
// Also printed: where our time goes in the first two workloads.
//
// BIDLARK_BENCH_RECORDS overrides the record count (quick profiling runs);
// BIDLARK_BENCH_OPEN_ONLY=n makes the table, then only repeats our side of
// lifecycle_open_first n times (for a profiler).

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dataset/Database.h"
#include "dataset/DatabaseRegistry.h"
#include "dataset/TableSession.h"
#include "engine/DataManager.h"
#include "sample/SalesSample.h"
#include "support/Environment.h"
#include "support/Ratio.h"

namespace {

using namespace bidlark;
using bench::printRatio;
using bench::timeSeconds;
namespace fs = std::filesystem;

const std::int32_t kRecords = bench::RecordCount(100, 100000);
constexpr std::uint64_t kSeed = 7;
constexpr int kCreateRuns = 3;
constexpr int kOpenRuns = 7;
constexpr int kCompactRuns = 3;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_lifecycle: %s\n", what.c_str());
  std::exit(1);
}

std::string dateText(const engine::TCalendarDate& d) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", d.Year, d.Month, d.Day);
  return buffer;
}

// ---- ours ----

struct OurTimes {
  double create = 0, add = 0, close = 0;
};

std::unique_ptr<dataset::TaaTableSession> salesSession(const fs::path& path) {
  auto session = std::make_unique<dataset::TaaTableSession>();
  session->SetDatabaseFileName(path.string());
  session->SetTableName("Sales");
  return session;
}

OurTimes ourCreate(const fs::path& path, const std::vector<sample::TSalesRecord>& sales) {
  OurTimes t;
  auto start = std::chrono::steady_clock::now();
  auto lap = [&start] {
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - start).count();
    start = now;
    return seconds;
  };
  {
    dataset::TDareDatabase database;
    database.CreateDatabase(path.string());
  }
  auto session = salesSession(path);
  session->CreateTable(sample::SalesFieldDefs(), sample::SalesIndexDefs());
  session->Open();
  t.create = lap();
  engine::TDareDataManager& dm = *session->DataManager();
  const sample::TSalesRecordBuffer fill(dm);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(dm.GetRecordBufferSize()));
  for (const sample::TSalesRecord& sale : sales) {
    fill.Fill(sale, buffer.data());
    session->AddRecord(buffer.data());
  }
  t.add = lap();
  session->Close();
  dataset::aaShutdownEngine();
  t.close = lap();
  return t;
}

struct OpenTimes {
  double open = 0, read = 0, close = 0;
};

OpenTimes ourOpenFirst(const fs::path& path, sample::TSalesRecord& first) {
  OpenTimes t;
  auto start = std::chrono::steady_clock::now();
  auto lap = [&start] {
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - start).count();
    start = now;
    return seconds;
  };
  auto session = salesSession(path);
  session->SetReadOnlyProperty(true);
  session->Open();
  t.open = lap();
  engine::TDareDataManager& dm = *session->DataManager();
  const std::int32_t index = dm.InternalGetIndexNo("Index1");
  dm.BuildIndex(index);
  first = sample::TSalesRecordBuffer(dm).Read(dm.GetRecordData(dm.GetIndexArray(index).Items(0)));
  t.read = lap();
  session->Close();
  dataset::aaShutdownEngine();
  t.close = lap();
  return t;
}

void ourDeleteHalf(const fs::path& path) {
  auto session = salesSession(path);
  session->Open();
  engine::TDareDataManager& dm = *session->DataManager();
  // Every record with an even ID goes.
  for (std::int32_t recNo = dm.GetRecordCount() - 1; recNo >= 0; --recNo) {
    if (dm.GetRecordID(dm.GetRecordData(recNo)) % 2 == 0) (void)dm.aaDeleteRecord(0, recNo);
  }
  session->Close();
  dataset::aaShutdownEngine();
}

bool ourCompact(const fs::path& path) {
  dataset::TDareDatabase database;
  database.SetDatabaseFileName(path.string());
  std::string log;
  const bool done = database.CompactDatabase(log);
  dataset::aaShutdownEngine();
  return done;
}

// ---- the peer ----

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    fail(std::string("sqlite ") + what + ": " + sqlite3_errmsg(db));
}

void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK)
    fail("sqlite: " + std::string(error));
}

sqlite3* openSqlite(const fs::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.string().c_str(), &db) != SQLITE_OK) fail("sqlite open failed");
  return db;
}

std::string createSql() {
  std::string sql = "CREATE TABLE Sales(ID INTEGER PRIMARY KEY";
  for (const sample::TSalesField& f : sample::kSalesFields) {
    const char* type = f.Type == engine::ftString                                  ? "TEXT"
                       : f.Type == engine::ftCurrency || f.Type == engine::ftFloat ? "REAL"
                                                                                   : "INTEGER";
    sql += std::string(", ") + f.Name + " " + type;
  }
  sql += ");";
  for (const sample::TSalesField& f : sample::kSalesFields) {
    if (f.Type == engine::ftString) {
      sql += std::string("CREATE INDEX ci_") + f.Name + " ON Sales(" + f.Name + " COLLATE NOCASE);";
    }
    sql += std::string("CREATE INDEX ix_") + f.Name + " ON Sales(" + f.Name + ");";
  }
  return sql + "CREATE INDEX Index1 ON Sales(Date, ItemNumber);";
}

void bindSale(sqlite3_stmt* st, const sample::TSalesRecord& sale, int id) {
  sqlite3_bind_int(st, 1, id);
  for (std::int32_t i = 0; i < sample::kSalesStoredFieldCount; ++i) {
    const int column = i + 2;
    const sample::TSalesField& f = sample::kSalesFields[static_cast<std::size_t>(i)];
    std::string text = sample::SalesFieldText(sale, i);
    if (f.Type == engine::ftString || f.Type == engine::ftDate) {
      if (text.empty()) {
        sqlite3_bind_null(st, column);
      } else {
        sqlite3_bind_text(st, column, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      }
    } else if (f.Type == engine::ftBoolean) {
      sqlite3_bind_int(st, column, text == "true" ? 1 : 0);
    } else {
      sqlite3_bind_double(st, column, std::strtod(text.c_str(), nullptr));
    }
  }
}

void peerCreate(const fs::path& path, const std::vector<sample::TSalesRecord>& sales) {
  sqlite3* db = openSqlite(path);
  exec(db, createSql());
  std::string insert = "INSERT INTO Sales VALUES(?";
  for (std::int32_t i = 0; i < sample::kSalesStoredFieldCount; ++i) insert += ",?";
  insert += ")";
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, insert.c_str(), -1, &st, nullptr), db, "prepare");
  exec(db, "BEGIN");
  int id = 0;
  for (const sample::TSalesRecord& sale : sales) {
    bindSale(st, sale, ++id);
    check(sqlite3_step(st), db, "insert");
    sqlite3_reset(st);
  }
  exec(db, "COMMIT");
  sqlite3_finalize(st);
  sqlite3_close(db);
}

std::string peerOpenFirst(const fs::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) fail("open");
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, "SELECT * FROM Sales ORDER BY Date, ItemNumber LIMIT 1", -1, &st, nullptr), db,
        "prepare");
  check(sqlite3_step(st), db, "select");
  std::string row;
  for (int c = 0; c < sqlite3_column_count(st); ++c) {
    const unsigned char* text = sqlite3_column_text(st, c);
    row += text != nullptr ? reinterpret_cast<const char*>(text) : "";
    row += '|';
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return row;
}

void peerDeleteHalf(const fs::path& path) {
  sqlite3* db = openSqlite(path);
  exec(db, "DELETE FROM Sales WHERE ID % 2 = 0");
  sqlite3_close(db);
}

void peerVacuum(const fs::path& path) {
  sqlite3* db = openSqlite(path);
  exec(db, "VACUUM");
  sqlite3_close(db);
}

void removeDatabase(const fs::path& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(path.string() + suffix, ec);
}

}  // namespace

int main() {
  bench::ScratchDir dir("bidlark-bench-lifecycle-");
  std::vector<sample::TSalesRecord> sales;
  {
    sample::TSalesGenerator generator(kSeed);
    sales.reserve(static_cast<std::size_t>(kRecords));
    for (std::int32_t i = 0; i < kRecords; ++i) sales.push_back(generator.Next());
  }
  const fs::path ours = dir.path / "ours.edb";
  const fs::path peer = dir.path / "peer.sqlite";
  std::printf("records: %d\n", kRecords);

  // (a) create, add everything, close.
  double bestOurs = 1e300;
  double bestPeer = 1e300;
  OurTimes ourParts;
  const int createRuns = std::getenv("BIDLARK_BENCH_OPEN_ONLY") != nullptr ? 1 : kCreateRuns;
  for (int run = 0; run < createRuns; ++run) {
    removeDatabase(ours);
    OurTimes parts;
    const double t = timeSeconds([&] { parts = ourCreate(ours, sales); });
    if (t < bestOurs) {
      bestOurs = t;
      ourParts = parts;
    }
    if (createRuns == 1) break;  // profiling our open only
    removeDatabase(peer);
    const double p = timeSeconds([&] { peerCreate(peer, sales); });
    if (p < bestPeer) bestPeer = p;
  }
  if (const char* only = std::getenv("BIDLARK_BENCH_OPEN_ONLY")) {
    sample::TSalesRecord record;
    for (int i = 0; i < std::atoi(only); ++i) (void)ourOpenFirst(ours, record);
    return 0;
  }
  std::printf("create+add+close: ours %.3f s (create %.3f, add %.3f, close %.3f), sqlite %.3f s\n", bestOurs,
              ourParts.create, ourParts.add, ourParts.close, bestPeer);
  std::printf("files: ours %ju bytes, sqlite %ju bytes\n", static_cast<std::uintmax_t>(fs::file_size(ours)),
              static_cast<std::uintmax_t>(fs::file_size(peer)));
  printRatio("lifecycle_create_100k", "sqlite", bestOurs, bestPeer);

  // (b) open with the stored indexes, first record in Index1 order.
  bestOurs = bestPeer = 1e300;
  OpenTimes openParts;
  OpenTimes bestParts;
  sample::TSalesRecord first;
  std::string firstRow;
  for (int run = 0; run < kOpenRuns; ++run) {
    const double t = timeSeconds([&] { openParts = ourOpenFirst(ours, first); });
    if (t < bestOurs) {
      bestOurs = t;
      bestParts = openParts;
    }
    const double p = timeSeconds([&] { firstRow = peerOpenFirst(peer); });
    if (p < bestPeer) bestPeer = p;
  }
  if (firstRow.find(first.ItemNumber) == std::string::npos ||
      firstRow.find(dateText(first.Date)) == std::string::npos) {
    fail("the first records differ: ours " + dateText(first.Date) + " " + first.ItemNumber + ", sqlite " +
         firstRow);
  }
  std::printf("open+first+close: ours %.4f s (open %.4f, read %.6f, close %.4f), sqlite %.4f s\n", bestOurs,
              bestParts.open, bestParts.read, bestParts.close, bestPeer);
  printRatio("lifecycle_open_first", "sqlite", bestOurs, bestPeer);

  // (c) compact after deleting half the records.
  const fs::path oursHalf = dir.path / "ours-half.edb";
  const fs::path peerHalf = dir.path / "peer-half.sqlite";
  removeDatabase(oursHalf);
  removeDatabase(peerHalf);
  fs::copy_file(ours, oursHalf);
  fs::copy_file(peer, peerHalf);
  const double deleteOurs = timeSeconds([&] { ourDeleteHalf(oursHalf); });
  const double deletePeer = timeSeconds([&] { peerDeleteHalf(peerHalf); });
  std::printf("delete half: ours %.3f s, sqlite %.3f s (not compared)\n", deleteOurs, deletePeer);
  const auto oursBefore = fs::file_size(oursHalf);
  const auto peerBefore = fs::file_size(peerHalf);
  bestOurs = bestPeer = 1e300;
  std::uintmax_t oursAfter = 0;
  std::uintmax_t peerAfter = 0;
  for (int run = 0; run < kCompactRuns; ++run) {
    const fs::path o = dir.path / "ours-compact.edb";
    const fs::path q = dir.path / "peer-compact.sqlite";
    removeDatabase(o);
    removeDatabase(q);
    fs::copy_file(oursHalf, o);
    fs::copy_file(peerHalf, q);
    bool compacted = false;
    const double t = timeSeconds([&] { compacted = ourCompact(o); });
    if (!compacted) fail("CompactDatabase failed");
    if (t < bestOurs) bestOurs = t;
    const double p = timeSeconds([&] { peerVacuum(q); });
    if (p < bestPeer) bestPeer = p;
    oursAfter = fs::file_size(o);
    peerAfter = fs::file_size(q);
  }
  std::printf("compact: ours %.3f s, %ju -> %ju bytes; vacuum: %.3f s, %ju -> %ju bytes\n", bestOurs,
              static_cast<std::uintmax_t>(oursBefore), oursAfter, bestPeer,
              static_cast<std::uintmax_t>(peerBefore), peerAfter);
  printRatio("lifecycle_compact", "sqlite", bestOurs, bestPeer);
  printRatio("lifecycle_compact_size", "sqlite", static_cast<double>(oursAfter),
             static_cast<double>(peerAfter));
  return 0;
}

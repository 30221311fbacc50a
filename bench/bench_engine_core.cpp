// The table engine's core work against SQLite on the same sales, in one run.
//
// Data: 100 000 sales from TSalesGenerator (fixed seed), the same bytes for
// both sides. Our table is the application's Sales table (57 automatic
// indexes plus Index1 on Date;ItemNumber); the SQLite table has the same 34
// columns with one index per field, a second COLLATE NOCASE index per text
// field and Index1 on (Date, ItemNumber). Both live in disk files in one
// temporary folder.
//
// Workloads:
//   engine_add_100k          aaAddRecord of every sale, every index
//                            maintained, then the log, headers and index
//                            file flushed / one INSERT transaction
//   engine_rebuild_indexes   BuildAllIndexes / CREATE INDEX of every index
//                            on the filled table in one transaction
//   engine_update_1k         1 000 updates of random records, then flushed /
//                            1 000 UPDATEs of all columns in one transaction
//   engine_delete_1k         1 000 deletes of random records, then flushed /
//                            1 000 DELETEs in one transaction
//   engine_scan_physical     every record read through the page cache in
//                            physical order / SELECT Price in rowid order
//   engine_scan_text_index   every record read in the order of the
//                            case-insensitive BuyersName index / SELECT Price
//                            ORDER BY BuyersName COLLATE NOCASE (its index)
// A ratio below 1 means the engine is faster.
//
// Also printed: the peak memory of a fresh process holding the table open
// with all indexes and every record read, beside the sizes of its files.

#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/DataManager.h"
#include "engine/support/LittleEndian.h"
#include "engine/collation/LocaleSettings.h"
#include "engine/host/PlainDatabaseAccess.h"
#include "sample/SalesSample.h"
#include "files/DiskPlainFileSystem.h"
#include "support/Environment.h"
#include "support/Ratio.h"
#include "support/SalesSqlite.h"

using namespace bidlark::sample;

extern char** environ;

namespace {

using namespace bidlark;
using namespace bidlark::engine;
using namespace bidlark::bench;

// BIDLARK_BENCH_RECORDS overrides the record count (quick profiling runs).
const std::int32_t kRecords = bench::RecordCount(2000, 100000);
constexpr std::int32_t kChanges = 1000;
constexpr std::uint64_t kSeed = 20240601;
constexpr int kScanRuns = 3;

// ---- our side ----

struct EngineTable {
  explicit EngineTable(const std::filesystem::path& folder)
      : fs(folder.string()), db(&fs, files::fsmDisk), dm(std::make_unique<TDareDataManager>("Sales", &db)) {}
  void Create() {
    dm->CreateTable(SalesFieldDefs(), SalesIndexDefs());
    Open();
  }
  void Open() {
    if (dm->OpenTable() != otrSuccess) {
      std::fprintf(stderr, "cannot open the table: %s\n", dm->GetOpenErrorMessage().c_str());
      std::exit(1);
    }
  }
  void Flush() {
    dm->FlushBuffers();
    dm->FlushIndexesToDisk();
  }

  // The order of these members matters. db is given the address of fs, and dm the address of db,
  // so they are built in this order and destroyed in reverse, with the data manager going first.
  files::TDiskPlainFileSystem fs;
  TaaPlainDatabaseAccess db;
  std::unique_ptr<TDareDataManager> dm;
};

// The sales as record buffers of the table (IDs 1 .. kRecords).
std::vector<std::uint8_t> MakeRecords(const TDareDataManager& dm, std::uint64_t seed, std::int32_t count) {
  const auto size = static_cast<std::size_t>(dm.GetRecordBufferSize());
  std::vector<std::uint8_t> all(size * static_cast<std::size_t>(count));
  TSalesGenerator gen(seed);
  const TSalesRecordBuffer buffer(dm);
  for (std::int32_t i = 0; i < count; ++i) {
    TSalesRecord r = gen.Next();
    r.ID = i + 1;
    buffer.Fill(r, all.data() + size * static_cast<std::size_t>(i));
  }
  return all;
}

// ---- the peer ----

std::string UpdateSql() {
  std::string sql = "UPDATE Sales SET ";
  for (std::size_t i = 0; i < kSalesFields.size(); ++i) {
    // Field i takes placeholder i + 2 because ?1 is kept for the ID in the WHERE clause: the text
    // reads "SET first = ?2, second = ?3" and so on. One Bind call thus serves both INSERT and
    // UPDATE.
    sql += std::string(i ? ", " : "") + kSalesFields[i].Name + " = ?" + std::to_string(i + 2);
  }
  return sql + " WHERE ID = ?1";
}

sqlite3* OpenSqlite(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.string().c_str(), &db) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite open failed\n");
    std::exit(1);
  }
  return db;
}

void InsertAll(sqlite3* db, const SalesBinder& binder, const std::vector<std::uint8_t>& records,
               std::size_t size) {
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(db, InsertSql().c_str(), -1, &st, nullptr), db, "prepare insert");
  Exec(db, "BEGIN");
  for (std::int32_t i = 0; i < kRecords; ++i) {
    binder.Bind(st, records.data() + size * static_cast<std::size_t>(i), 1, false);
    Check(sqlite3_step(st), db, "insert");
    sqlite3_reset(st);
  }
  Exec(db, "COMMIT");
  sqlite3_finalize(st);
}

// ---- memory of a fresh process holding the table open ----

int MemoryChild(const char* folder) {
  const long before = StatusKb("VmRSS:");
  EngineTable t(folder);
  t.Open();
  double sum = 0;
  for (std::int32_t r = 0; r < t.dm->GetRecordCount(); ++r) sum += t.dm->GetRecordData(r)[0];
  std::printf("%ld %ld %d %.0f\n", before, StatusKb("VmHWM:"), t.dm->GetIndexCount(), sum);
  return 0;
}

void ReportMemory(const char* self, const std::filesystem::path& folder) {
  std::string output;
  if (!bench::RunMemoryChild(self, folder, output)) {
    std::fprintf(stderr, "the memory child failed\n");
    return;
  }
  long before = 0;
  long peak = 0;
  int indexes = 0;
  std::istringstream in(output);
  in >> before >> peak >> indexes;
  const double dat = static_cast<double>(std::filesystem::file_size(folder / "Sales.dat")) / 1048576.0;
  const double idx = static_cast<double>(std::filesystem::file_size(folder / "Sales.idx")) / 1048576.0;
  std::printf(
      "MEMORY engine_open_100k: peak RSS %.1f MB (%.1f MB before opening) with %d indexes; "
      "files Sales.dat %.1f MB + Sales.idx %.1f MB = %.1f MB\n",
      static_cast<double>(peak) / 1024.0, static_cast<double>(before) / 1024.0, indexes, dat, idx, dat + idx);
  std::printf("RATIO engine_open_memory ours/file_size = %.2f\n",
              (static_cast<double>(peak - before) / 1024.0) / (dat + idx));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  SetLocaleSettings(TaaLocaleSettings{});
  if (argc == 3 && std::strcmp(argv[1], "--memory-child") == 0) return MemoryChild(argv[2]);

  const bench::ScratchDir dir("bidlark-bench-engine-");
  const std::filesystem::path ours = dir.path / "engine";
  const std::filesystem::path peer = dir.path / "sqlite";
  std::filesystem::create_directories(ours);
  std::filesystem::create_directories(peer);

  EngineTable t(ours);
  t.Create();
  TDareDataManager& dm = *t.dm;
  const auto size = static_cast<std::size_t>(dm.GetRecordBufferSize());
  std::vector<std::uint8_t> records = MakeRecords(dm, kSeed, kRecords);
  const SalesBinder binder(dm);

  // ---- adding ----
  std::vector<std::uint8_t> work = records;
  const double oursAdd = bench::timeSeconds([&] {
    for (std::int32_t i = 0; i < kRecords; ++i)
      (void)dm.aaAddRecord(work.data() + size * static_cast<std::size_t>(i), 0);
    t.Flush();
  });
  sqlite3* db = OpenSqlite(peer / "sales.db");
  Exec(db, CreateTableSql());
  for (const std::string& s : CreateIndexSql()) Exec(db, s);
  const double peerAdd = bench::timeSeconds([&] { InsertAll(db, binder, records, size); });
  std::printf("engine_add_100k: %.3f s, sqlite %.3f s (%d indexes)\n", oursAdd, peerAdd, dm.GetIndexCount());
  bench::printRatio("engine_add_100k", "sqlite", oursAdd, peerAdd);

  // ---- rebuilding every index ----
  const double oursRebuild = bench::timeSeconds([&] { dm.BuildAllIndexes(); });
  sqlite3* bare = OpenSqlite(peer / "bare.db");
  Exec(bare, CreateTableSql());
  InsertAll(bare, binder, records, size);
  const double peerRebuild = bench::timeSeconds([&] {
    Exec(bare, "BEGIN");
    for (const std::string& s : CreateIndexSql()) Exec(bare, s);
    Exec(bare, "COMMIT");
  });
  sqlite3_close(bare);
  std::printf("engine_rebuild_indexes: %.3f s, sqlite %.3f s\n", oursRebuild, peerRebuild);
  bench::printRatio("engine_rebuild_indexes", "sqlite", oursRebuild, peerRebuild);

  // ---- scans ----
  const std::int32_t priceField = dm.InternalGetFieldNo("Price");
  const std::int32_t priceOffset = dm.GetFieldOffset(priceField);
  double checksum = 0;
  const double oursScan = bench::bestOf(
      kScanRuns, [] {},
      [&] {
        double sum = 0;
        for (std::int32_t r = 0; r < kRecords; ++r) sum += le::LoadF64(dm.GetRecordData(r) + priceOffset);
        checksum += sum;
      });
  auto sqliteSum = [&](const char* sql) {
    return bench::bestOf(
        kScanRuns, [] {},
        [&] {
          sqlite3_stmt* st = nullptr;
          Check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), db, "prepare scan");
          double sum = 0;
          while (sqlite3_step(st) == SQLITE_ROW) sum += sqlite3_column_double(st, 0);
          sqlite3_finalize(st);
          checksum -= sum;
        });
  };
  const double peerScan = sqliteSum("SELECT Price FROM Sales ORDER BY ID");
  bench::printRatio("engine_scan_physical", "sqlite", oursScan, peerScan);
  const std::int32_t byName = dm.InternalGetIndexNo("@@BuyersName");
  const double oursIndexScan = bench::bestOf(
      kScanRuns, [] {},
      [&] {
        dm.BuildIndex(byName);
        double sum = 0;
        dm.GetIndexArray(byName).ForEach(
            [&](std::int32_t r) { sum += le::LoadF64(dm.GetRecordData(r) + priceOffset); });
        checksum += sum;
      });
  const double peerIndexScan = sqliteSum("SELECT Price FROM Sales ORDER BY BuyersName COLLATE NOCASE");
  bench::printRatio("engine_scan_text_index", "sqlite", oursIndexScan, peerIndexScan);
  if (std::abs(checksum) > 1.0) std::printf("(scan sums differ by %.2f)\n", checksum);

  // ---- updates ----
  std::mt19937 rng(99);
  std::vector<std::uint8_t> fresh = MakeRecords(dm, kSeed + 1, kChanges);
  std::vector<std::int32_t> targets(kChanges);
  for (auto& r : targets) r = static_cast<std::int32_t>(rng() % kRecords);
  for (std::int32_t i = 0; i < kChanges; ++i) {
    dm.SetRecordID(fresh.data() + size * static_cast<std::size_t>(i),
                   targets[static_cast<std::size_t>(i)] + 1);
  }
  const double oursUpdate = bench::timeSeconds([&] {
    for (std::int32_t i = 0; i < kChanges; ++i) {
      (void)dm.aaUpdateRecord(fresh.data() + size * static_cast<std::size_t>(i), 0,
                              targets[static_cast<std::size_t>(i)]);
    }
    t.Flush();
  });
  const double peerUpdate = bench::timeSeconds([&] {
    sqlite3_stmt* st = nullptr;
    Check(sqlite3_prepare_v2(db, UpdateSql().c_str(), -1, &st, nullptr), db, "prepare update");
    Exec(db, "BEGIN");
    for (std::int32_t i = 0; i < kChanges; ++i) {
      binder.Bind(st, fresh.data() + size * static_cast<std::size_t>(i), 1, false);
      Check(sqlite3_step(st), db, "update");
      sqlite3_reset(st);
    }
    Exec(db, "COMMIT");
    sqlite3_finalize(st);
  });
  bench::printRatio("engine_update_1k", "sqlite", oursUpdate, peerUpdate);

  // ---- deletes ----
  std::vector<std::int32_t> ids(kRecords);
  std::iota(ids.begin(), ids.end(), 1);
  std::shuffle(ids.begin(), ids.end(), rng);
  std::vector<std::int32_t> physical(kChanges);
  for (std::int32_t i = 0; i < kChanges; ++i) {
    physical[static_cast<std::size_t>(i)] =
        static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(kRecords - i));
  }
  double deleteFlush = 0;
  const double oursDelete = bench::timeSeconds([&] {
    for (std::int32_t r : physical) (void)dm.aaDeleteRecord(0, r);
    deleteFlush = bench::timeSeconds([&] { t.Flush(); });
  });
  const double peerDelete = bench::timeSeconds([&] {
    sqlite3_stmt* st = nullptr;
    Check(sqlite3_prepare_v2(db, "DELETE FROM Sales WHERE ID = ?", -1, &st, nullptr), db, "prepare delete");
    Exec(db, "BEGIN");
    for (std::int32_t i = 0; i < kChanges; ++i) {
      sqlite3_bind_int(st, 1, ids[static_cast<std::size_t>(i)]);
      Check(sqlite3_step(st), db, "delete");
      sqlite3_reset(st);
    }
    Exec(db, "COMMIT");
    sqlite3_finalize(st);
  });
  bench::printRatio("engine_delete_1k", "sqlite", oursDelete, peerDelete);
  std::printf(
      "engine_update_1k: %.3f s, sqlite %.3f s; engine_delete_1k: %.3f s (flush %.3f s), sqlite %.3f s\n",
      oursUpdate, peerUpdate, oursDelete, deleteFlush, peerDelete);
  sqlite3_close(db);

  // ---- memory ----
  dm.CloseTable();
  t.dm.reset();
  ReportMemory(argv[0], ours);
  return 0;
}

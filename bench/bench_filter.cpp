// Filters over the whole table against SQLite on the same sales, in one run.
//
// Data: 100 000 sales from TSalesGenerator (fixed seed). Our table is the
// application's Sales table with all its automatic indexes, in disk files;
// the SQLite table holds the columns the queries read (ID, City, State,
// Price) with an index on each, in a disk file. Both are warm (read once
// before timing).
//
// Workloads (each one PreParse + Parse + counting the selected records of
// the bit selection / prepare + step + finalize of the COUNT(*) query,
// repeated, best of three rounds):
//   filter_eq_count      City = 'Dallas'  /  WHERE City = 'Dallas' (indexed)
//   filter_like_suffix   City like '%as'  /  WHERE City LIKE '%as' (a full
//                        scan on both sides)
//   filter_three_terms   City = 'Dallas' or State = 'TX' and Price > 100
//                        /  WHERE City = 'Dallas' OR (State = 'TX' AND
//                        Price > 100)
// A ratio below 1 means the engine is faster.

#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/DataManager.h"
#include "engine/collation/LocaleSettings.h"
#include "engine/filter/RecordMatching.h"
#include "engine/filter/SearchParser.h"
#include "engine/host/PlainDatabaseAccess.h"
#include "engine/support/LittleEndian.h"
#include "files/DiskPlainFileSystem.h"
#include "sample/SalesSample.h"
#include "support/Environment.h"
#include "support/FilterCount.h"
#include "support/Sqlite.h"

using namespace bidlark::sample;

namespace {

using namespace bidlark;
using bench::Check;
using bench::Exec;
using namespace bidlark::engine;

const std::int32_t kRecords = bench::RecordCount(2000, 100000);
constexpr std::uint64_t kSeed = 20240601;

const bench::TFilterCountWorkload kWorkloads[] = {
    {"filter_eq_count", "City = 'Dallas'", "SELECT COUNT(*) FROM Sales WHERE City = 'Dallas'", 2000},
    {"filter_like_suffix", "City like '%as'", "SELECT COUNT(*) FROM Sales WHERE City LIKE '%as'", 20},
    {"filter_three_terms", "City = 'Dallas' or State = 'TX' and Price > 100",
     "SELECT COUNT(*) FROM Sales WHERE City = 'Dallas' OR (State = 'TX' AND Price > 100)", 200},
};

}  // namespace

int main() {
  SetLocaleSettings(TaaLocaleSettings{});
  const bench::ScratchDir dir("bidlark-bench-filter-");

  // ---- our table ----
  files::TDiskPlainFileSystem fs(dir.path.string());
  TaaPlainDatabaseAccess database(&fs, files::fsmDisk);
  auto dm = std::make_unique<TDareDataManager>("Sales", &database);
  dm->CreateTable(SalesFieldDefs(), SalesIndexDefs());
  if (dm->OpenTable() != otrSuccess) {
    std::fprintf(stderr, "cannot open the table: %s\n", dm->GetOpenErrorMessage().c_str());
    return 1;
  }
  const auto size = static_cast<std::size_t>(dm->GetRecordBufferSize());
  std::vector<std::uint8_t> record(size);
  std::vector<TSalesRecord> sales;
  sales.reserve(static_cast<std::size_t>(kRecords));
  {
    TSalesGenerator gen(kSeed);
    const TSalesRecordBuffer buffer(*dm);
    for (std::int32_t i = 0; i < kRecords; ++i) {
      TSalesRecord r = gen.Next();
      r.ID = i + 1;
      std::fill(record.begin(), record.end(), 0);
      buffer.Fill(r, record.data());
      (void)dm->aaAddRecord(record.data(), 0);
      sales.push_back(std::move(r));
    }
  }
  dm->FlushBuffers();
  dm->FlushIndexesToDisk();

  // ---- the peer ----
  sqlite3* db = nullptr;
  if (sqlite3_open((dir.path / "sales.db").string().c_str(), &db) != SQLITE_OK) return 1;
  Exec(db, "CREATE TABLE Sales(ID INTEGER PRIMARY KEY, City TEXT, State TEXT, Price REAL)");
  {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO Sales VALUES(?1, ?2, ?3, ?4)", -1, &st, nullptr);
    Exec(db, "BEGIN");
    for (const TSalesRecord& r : sales) {
      sqlite3_bind_int(st, 1, r.ID);
      if (r.City.empty()) {
        sqlite3_bind_null(st, 2);
      } else {
        sqlite3_bind_text(st, 2, r.City.c_str(), -1, SQLITE_STATIC);
      }
      if (r.State.empty()) {
        sqlite3_bind_null(st, 3);
      } else {
        sqlite3_bind_text(st, 3, r.State.c_str(), -1, SQLITE_STATIC);
      }
      sqlite3_bind_double(st, 4, r.Price);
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

  TaaDataManagerSearchTarget target(dm.get());
  TSearchParser parser(&target);
  for (const bench::TFilterCountWorkload& w : kWorkloads) bench::RunFilterCount(w, parser, db);
  sqlite3_close(db);
  dm->CloseTable();
  return 0;
}

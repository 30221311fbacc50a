// Prefix filters on a 16-bit text field against SQLite, in one run.
//
// Data: the buyers' names of 100 000 sales from TSalesGenerator (fixed
// seed), mixed case ("Sandra Anderson"). Our table holds the record ID and
// the name as a 16-bit text field with its automatic indexes, in disk
// files; the SQLite table holds the same names in a column with an index in
// its binary collation and one without regard to case. Both are warm.
//
// Workloads (PreParse + Parse + counting the selection / prepare + step +
// finalize of the COUNT(*) query, repeated, best of three rounds):
//   wide_prefix_count     Buyer = 'Sa*'  /  WHERE Buyer GLOB 'Sa*' (the
//                         binary index)
//   wide_prefix_ci_count  Buyer = 'sa*' without regard to case  /  WHERE
//                         Buyer LIKE 'sa%' (the case-insensitive index)
// The collation weighs case after the letters of the whole text, so our
// index gives the stretch of names whose letters begin with the prefix and
// each name in it is tested. A ratio below 1 means the engine is faster.

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/DataManager.h"
#include "engine/collation/LocaleSettings.h"
#include "engine/filter/RecordMatching.h"
#include "engine/filter/SearchParser.h"
#include "engine/filter/ValueText.h"
#include "engine/host/PlainDatabaseAccess.h"
#include "files/DiskPlainFileSystem.h"
#include "sample/SalesSample.h"
#include "support/Environment.h"
#include "support/FilterCount.h"
#include "support/Sqlite.h"

namespace {

using namespace bidlark;
using namespace bidlark::engine;
using bench::Exec;

const std::int32_t kRecords = bench::RecordCount(2000, 100000);
constexpr std::uint64_t kSeed = 20240601;
constexpr std::int32_t kNameSize = 72;  // bytes: 35 characters and the zero

const bench::TFilterCountWorkload kWorkloads[] = {
    {"wide_prefix_count", "Buyer = 'Sa*'", "SELECT COUNT(*) FROM T WHERE Buyer GLOB 'Sa*'", 200},
    {"wide_prefix_ci_count", "Buyer = 'sa*'", "SELECT COUNT(*) FROM T WHERE Buyer LIKE 'sa%'", 200,
     foCaseInsensitive},
};

}  // namespace

int main() {
  SetLocaleSettings(TaaLocaleSettings{});
  const bench::ScratchDir dir("bidlark-bench-filter-wide-");

  // ---- our table ----
  files::TDiskPlainFileSystem fs(dir.path.string());
  TaaPlainDatabaseAccess database(&fs, files::fsmDisk);
  auto dm = std::make_unique<TDareDataManager>("T", &database);
  dm->CreateTable({{"ID", ftAutoInc, 0, false}, {"Buyer", ftWideString, kNameSize, false}}, {});
  if (dm->OpenTable() != otrSuccess) {
    std::fprintf(stderr, "cannot open the table: %s\n", dm->GetOpenErrorMessage().c_str());
    return 1;
  }
  const std::int32_t buyer = dm->InternalGetFieldNo("Buyer");
  std::vector<std::uint8_t> record(static_cast<std::size_t>(dm->GetRecordBufferSize()));
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(kRecords));
  {
    sample::TSalesGenerator gen(kSeed);
    for (std::int32_t i = 0; i < kRecords; ++i) {
      names.push_back(gen.Next().BuyersName);
      std::u16string wide = AnsiToUtf16(names.back());
      wide.resize(std::min<std::size_t>(wide.size(), kNameSize / 2 - 1));
      std::fill(record.begin(), record.end(), 0);
      std::memcpy(record.data() + dm->GetFieldOffset(buyer), wide.data(), wide.size() * 2);
      (void)dm->aaAddRecord(record.data(), 0);
    }
  }
  dm->FlushBuffers();
  dm->FlushIndexesToDisk();

  // ---- the peer ----
  sqlite3* db = nullptr;
  if (sqlite3_open((dir.path / "wide.db").string().c_str(), &db) != SQLITE_OK) return 1;
  Exec(db, "CREATE TABLE T(ID INTEGER PRIMARY KEY, Buyer TEXT)");
  {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO T VALUES(?1, ?2)", -1, &st, nullptr);
    Exec(db, "BEGIN");
    std::int32_t id = 0;
    for (const std::string& name : names) {
      sqlite3_bind_int(st, 1, ++id);
      sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_STATIC);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    Exec(db, "COMMIT");
    sqlite3_finalize(st);
  }
  Exec(db, "CREATE INDEX ix_Buyer ON T(Buyer)");
  Exec(db, "CREATE INDEX ix_Buyer_nocase ON T(Buyer COLLATE NOCASE)");
  Exec(db, "ANALYZE");

  TaaDataManagerSearchTarget target(dm.get());
  TSearchParser parser(&target);
  for (const bench::TFilterCountWorkload& w : kWorkloads) bench::RunFilterCount(w, parser, db);
  sqlite3_close(db);
  dm->CloseTable();
  return 0;
}

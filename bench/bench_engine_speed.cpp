// The engine's everyday operations against SQLite on the same sales, at
// 100 000 and 1 000 000 sales, in one run.
//
// Data: sales from TSalesGenerator (fixed seed), the same bytes for both
// sides. Our table is the application's Sales table (57 automatic indexes
// plus Index1 on Date;ItemNumber); the SQLite table has the same columns
// with one index per field, a second COLLATE NOCASE index per text field and
// Index1 on (Date, ItemNumber). Building them takes a while at a million
// sales, so both are kept in a cache folder between runs
// (BIDLARK_BENCH_CACHE, by default bidlark-bench-speed in the temporary
// folder); delete it to start again.
//
// Every workload runs in a fresh process (best time of three runs, the
// highest peak memory of them), on a table or database opened in that
// process; the time excludes the open except where the name says so:
//   speed_open_first_index1   open + the first record in Index1 order /
//                             open + SELECT * ORDER BY Date, ItemNumber LIMIT 1
//   speed_first100_buyersname the first 100 records in the order of the
//                             case-insensitive BuyersName index / LIMIT 100
//                             ORDER BY BuyersName COLLATE NOCASE
//   speed_count_dallas        the number of City = 'Dallas' entries of the
//                             City index / SELECT COUNT(*) WHERE City = ...
//   speed_fetch_dallas        every City = 'Dallas' record read / SELECT of
//                             those rows
//   speed_save_edit_flush     one edited sale posted (aaUpdateRecord) and
//                             the table flushed (log, records and header;
//                             the index file waits for the close) / one
//                             autocommit UPDATE of all columns
//   speed_save_edit_post      one edited sale posted; its log entry reaches
//                             the file within the second / the same UPDATE
//   speed_save_edit_post_steady  the same, after kWarmEdits other sales were
//                             edited and put back in the same process (both
//                             sides untimed): a post as it costs once the
//                             program has been editing for a while
//   speed_build_indexes       BuildAllIndexes / CREATE INDEX of all indexes
//                             in one transaction on the filled table
//   speed_locate_unindexed    the first sale with the e-mail address of the
//                             last sale, found by the scan a locate without
//                             a usable index runs (ScanMatchedRecords) /
//                             SELECT ... NOT INDEXED WHERE email = ?
//                             LIMIT 1
//   speed_open_first_after_crash  speed_open_first_index1 on a copy of the
//                             table whose program died after a saved edit
//                             (the indexes are rebuilt from the records) /
//                             the same open and SELECT
// Before each workload, both sides' files are read once, so that neither
// side's timing depends on what the system's file cache happened to keep.
// A ratio below 1 means the engine is faster. Each line also gives the peak
// memory of both processes beside the size of the files, and the bytes each
// read from its files while timed (rchar: through the system's read calls,
// whether or not the file was cached).
//
// BIDLARK_BENCH_SIZES (e.g. "100000") chooses the sizes; BIDLARK_BENCH_SKIP
// a comma-separated list of workloads left out (e.g. "build").

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/DataManager.h"
#include "engine/collation/LocaleSettings.h"
#include "engine/filter/RecordMatching.h"
#include "engine/host/PlainDatabaseAccess.h"
#include "engine/support/LittleEndian.h"
#include "files/DiskPlainFileSystem.h"
#include "sample/SalesSample.h"
#include "support/Environment.h"
#include "support/Ratio.h"
#include "support/SalesSqlite.h"

#if __has_include("engine/index/IndexBounds.h")
#include "engine/index/IndexBounds.h"

using namespace bidlark::sample;
#define BIDLARK_HAVE_INDEX_BOUNDS 1
#endif

namespace {

using namespace bidlark;
using namespace bidlark::engine;
using namespace bidlark::bench;
namespace fs = std::filesystem;

constexpr std::uint64_t kSeed = 20240601;
constexpr int kRuns = 3;
constexpr int kEdits = 20;
constexpr int kWarmEdits = 200;
const char* const kCity = "Dallas";
const char* const kLocateField = "email";

fs::path CacheRoot() {
  const char* v = std::getenv("BIDLARK_BENCH_CACHE");
  return v != nullptr && *v != 0 ? fs::path(v) : fs::temp_directory_path() / "bidlark-bench-speed";
}

bool IsEditWorkload(const std::string& w) {
  return w == "save_edit_flush" || w == "save_edit_post" || w == "save_edit_post_steady";
}

// The record of timed edit e, and of warm-up edit w (another part of the
// table, so the timed edits do not find their own records cached).
std::int32_t EditedRecord(int e, std::int64_t n) {
  return static_cast<std::int32_t>((e * 7919LL + 13) % n);
}
std::int32_t WarmRecord(int w, std::int64_t n) {
  return static_cast<std::int32_t>((w * 104729LL + 5003) % n);
}

// ---- our side ----

struct EngineTable {
  explicit EngineTable(const fs::path& folder)
      : files(folder.string()),
        db(&files, files::fsmDisk),
        dm(std::make_unique<TDareDataManager>("Sales", &db)) {}
  void Open() {
    if (dm->OpenTable() != otrSuccess) {
      std::fprintf(stderr, "cannot open the table: %s\n", dm->GetOpenErrorMessage().c_str());
      std::exit(1);
    }
  }

  files::TDiskPlainFileSystem files;
  TaaPlainDatabaseAccess db;
  std::unique_ptr<TDareDataManager> dm;
};

// ---- the peer ----

sqlite3* OpenSqlite(const fs::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.string().c_str(), &db) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite open failed\n");
    std::exit(1);
  }
  return db;
}

// Sums what a row holds (all of its columns), so that the peer decodes what
// our side has in a record.
double SumRow(sqlite3_stmt* st) {
  double sum = 0;
  const int n = sqlite3_column_count(st);
  for (int c = 0; c < n; ++c) {
    if (sqlite3_column_type(st, c) == SQLITE_TEXT) {
      sum += sqlite3_column_bytes(st, c);
    } else {
      sum += sqlite3_column_double(st, c);
    }
  }
  return sum;
}

// The counterpart of SumRow over one of our records.
double SumRecord(const TDareDataManager& dm, const std::uint8_t* rec) {
  // The field numbers, looked up once (as the peer's columns are numbers).
  static const TDareDataManager* numbered = nullptr;
  static std::vector<std::int32_t> fieldNo;
  if (numbered != &dm) {
    fieldNo.clear();
    for (const TSalesField& f : kSalesFields) fieldNo.push_back(dm.InternalGetFieldNo(f.Name));
    numbered = &dm;
  }
  double sum = dm.GetRecordID(rec);
  for (std::size_t k = 0; k < kSalesFields.size(); ++k) {
    const TSalesField& f = kSalesFields[k];
    const std::int32_t no = fieldNo[k];
    const std::uint8_t* p = rec + dm.GetFieldOffset(no);
    if (dm.IsFieldNull(rec, no)) continue;
    switch (f.Type) {
      case ftString:
        sum += static_cast<double>(
            strnlen(reinterpret_cast<const char*>(p), static_cast<std::size_t>(dm.GetFields()[no].Size)));
        break;
      case ftCurrency:
      case ftFloat:
        sum += le::LoadF64(p);
        break;
      case ftBoolean:
        sum += le::Load<std::int16_t>(p);
        break;
      default:
        sum += le::LoadI32(p);
        break;
    }
  }
  return sum;
}

// ---- the cache ----

struct Paths {
  fs::path root;
  fs::path engine() const { return root / "engine"; }
  fs::path sqlite() const { return root / "sales.db"; }
  fs::path bare() const { return root / "bare.db"; }
  fs::path work() const { return root / "work"; }
  fs::path ready() const { return root / "ready"; }
};

void Generate(const Paths& p, std::int32_t records) {
  std::printf("generating %d sales in %s ...\n", records, p.root.string().c_str());
  std::fflush(stdout);
  fs::remove_all(p.root);
  fs::create_directories(p.engine());
  EngineTable t(p.engine());
  t.dm->CreateTable(SalesFieldDefs(), SalesIndexDefs());
  t.Open();
  TDareDataManager& dm = *t.dm;
  const TSalesRecordBuffer fill(dm);
  const SalesBinder binder(dm);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(dm.GetRecordBufferSize()));
  sqlite3* bare = OpenSqlite(p.bare());
  Exec(bare, CreateTableSql());
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(bare, InsertSql().c_str(), -1, &st, nullptr), bare, "prepare insert");
  Exec(bare, "BEGIN");
  TSalesGenerator gen(kSeed);
  for (std::int32_t i = 0; i < records; ++i) {
    TSalesRecord r = gen.Next();
    r.ID = i + 1;
    std::fill(buffer.begin(), buffer.end(), 0);
    fill.Fill(r, buffer.data());
    binder.Bind(st, buffer.data(), 1, true);
    Check(sqlite3_step(st), bare, "insert");
    sqlite3_reset(st);
    (void)dm.aaAddRecord(buffer.data(), 0);
  }
  Exec(bare, "COMMIT");
  sqlite3_finalize(st);
  sqlite3_close(bare);
  dm.FlushBuffers();
  dm.FlushIndexesToDisk();
  dm.CloseTable();
  fs::copy_file(p.bare(), p.sqlite());
  sqlite3* db = OpenSqlite(p.sqlite());
  Exec(db, "BEGIN");
  for (const std::string& s : CreateIndexSql()) Exec(db, s);
  Exec(db, "COMMIT");
  sqlite3_close(db);
  std::ofstream(p.ready()) << records << "\n";
}

// ---- the workloads (each in a child process) ----

struct Outcome {
  double seconds = 0;
  double check = 0;
  long long readBytes = 0;
};

// Bytes this process has read through read calls so far.
long long ReadChars() {
  std::ifstream in("/proc/self/io");
  std::string key;
  long long value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// Times f, adding what it read to out.readBytes.
template <typename F>
double Timed(Outcome& out, F&& f) {
  const long long before = ReadChars();
  const double seconds = bench::timeSeconds(std::forward<F>(f));
  out.readBytes += ReadChars() - before;
  return seconds;
}

// A key record for the City index: City = 'Dallas', the rest empty.
std::vector<std::uint8_t> CityKey(const TDareDataManager& dm) {
  std::vector<std::uint8_t> key(static_cast<std::size_t>(dm.GetRecordBufferSize()), 0);
  TSalesRecord r;
  r.City = kCity;
  TSalesRecordBuffer(dm).Fill(r, key.data());
  return key;
}

// The positions [first, last) of the City = 'Dallas' entries of index @City.
std::pair<std::int32_t, std::int32_t> DallasRange(TDareDataManager& dm, std::int32_t indexNo) {
  const std::vector<std::uint8_t> key = CityKey(dm);
  dm.BuildIndex(indexNo);
#ifdef BIDLARK_HAVE_INDEX_BOUNDS
  return KeyRangeInIndex(dm, key.data(), indexNo, 1);
#else
  // The way callers find a run today: the search, then a walk over the
  // equal entries on both sides.
  const std::int32_t n = dm.GetRecordCount();
  std::int32_t p = dm.FindKeyPositionInIndex(key.data(), indexNo, -1, 1);
  if (p >= n || dm.CompareKeyWithIndexEntry(key.data(), indexNo, p, 1) != 0) return {p, p};
  std::int32_t first = p;
  std::int32_t last = p;
  while (first > 0 && dm.CompareKeyWithIndexEntry(key.data(), indexNo, first - 1, 1) == 0) --first;
  while (last + 1 < n && dm.CompareKeyWithIndexEntry(key.data(), indexNo, last + 1, 1) == 0) ++last;
  return {first, last + 1};
#endif
}

Outcome RunOurs(const std::string& workload, const Paths& p) {
  Outcome out;
  if (workload == "open_first_index1" || workload == "open_first_after_crash") {
    fs::path folder = p.engine();
    if (workload == "open_first_after_crash") {
      // A copy of the table where a saved edit left the index file out of
      // date and the program then died: untimed, an edit is posted and
      // flushed and the table is never closed.
      folder = p.work() / "crashed";
      fs::remove_all(p.work());
      fs::create_directories(folder);
      for (const auto& e : fs::directory_iterator(p.engine()))
        fs::copy_file(e.path(), folder / e.path().filename());
      auto* crashed = new EngineTable(folder);
      crashed->Open();
      TDareDataManager& dm = *crashed->dm;
      std::vector<std::uint8_t> rec(static_cast<std::size_t>(dm.GetRecordBufferSize()), 0);
      std::memcpy(rec.data(), dm.GetRecordData(0), static_cast<std::size_t>(dm.GetRecordSize()));
      const std::int32_t priceAt = dm.GetFieldOffset(dm.InternalGetFieldNo("Price"));
      le::StoreF64(rec.data() + priceAt, le::LoadF64(rec.data() + priceAt) + 1.25);
      (void)dm.aaUpdateRecord(rec.data(), 0, 0);
      dm.FlushBuffers();
    }
    out.seconds = Timed(out, [&] {
      // The close is not part of the workload (the process ends): neither
      // the table nor its files are closed inside the timing.
      auto* t = new EngineTable(folder);
      t->Open();
      TDareDataManager& dm = *t->dm;
      const std::int32_t i = dm.InternalGetIndexNo("Index1");
      dm.BuildIndex(i);
      const std::int32_t rec = dm.GetIndexArray(i)[0];
      out.check = SumRecord(dm, dm.GetRecordData(rec));
    });
    return out;
  }
  const fs::path folder = workload == "build_indexes" ? p.work() / "engine" : p.engine();
  if (workload == "build_indexes") {
    fs::remove_all(p.work());
    fs::create_directories(folder);
    for (const auto& e : fs::directory_iterator(p.engine()))
      fs::copy_file(e.path(), folder / e.path().filename());
  }
  EngineTable t(folder);
  t.Open();
  TDareDataManager& dm = *t.dm;
  if (workload == "first100_buyersname") {
    out.seconds = Timed(out, [&] {
      const std::int32_t i = dm.InternalGetIndexNo("@@BuyersName");
      dm.BuildIndex(i);
      const TaaIndexArray& a = dm.GetIndexArray(i);
      for (std::int32_t k = 0; k < 100; ++k) out.check += SumRecord(dm, dm.GetRecordData(a[k]));
    });
  } else if (workload == "count_dallas") {
    out.seconds = Timed(out, [&] {
      const auto [first, last] = DallasRange(dm, dm.InternalGetIndexNo("@City"));
      out.check = last - first;
    });
  } else if (workload == "fetch_dallas") {
    out.seconds = Timed(out, [&] {
      const std::int32_t i = dm.InternalGetIndexNo("@City");
      const auto [first, last] = DallasRange(dm, i);
      const TaaIndexArray& a = dm.GetIndexArray(i);
      for (std::int32_t k = first; k < last; ++k) out.check += SumRecord(dm, dm.GetRecordData(a[k]));
    });
  } else if (IsEditWorkload(workload)) {
    // kEdits edits of records spread over the table, each changing the
    // price and the buyer's name (two of its indexes move); the originals
    // are put back afterwards, untimed.
    const bool flush = workload == "save_edit_flush";
    const std::int32_t n = dm.GetRecordCount();
    const auto size = static_cast<std::size_t>(dm.GetRecordBufferSize());
    const std::int32_t priceAt = dm.GetFieldOffset(dm.InternalGetFieldNo("Price"));
    const std::int32_t nameAt = dm.GetFieldOffset(dm.InternalGetFieldNo("BuyersName"));
    auto edited = [&](std::int32_t recNo, int e, std::vector<std::uint8_t>& original) {
      std::vector<std::uint8_t> rec(size, 0);
      std::memcpy(rec.data(), dm.GetRecordData(recNo), static_cast<std::size_t>(dm.GetRecordSize()));
      original = rec;
      le::StoreF64(rec.data() + priceAt, le::LoadF64(rec.data() + priceAt) + 1.25);
      rec[static_cast<std::size_t>(nameAt)] = static_cast<std::uint8_t>('A' + e % 26);
      return rec;
    };
    if (workload == "save_edit_post_steady") {
      for (int w = 0; w < kWarmEdits; ++w) {
        const std::int32_t recNo = WarmRecord(w, n);
        std::vector<std::uint8_t> original;
        const std::vector<std::uint8_t> rec = edited(recNo, w, original);
        (void)dm.aaUpdateRecord(rec.data(), 0, recNo);
        (void)dm.aaUpdateRecord(original.data(), 0, recNo);
      }
    }
    std::vector<std::vector<std::uint8_t>> originals(kEdits);
    double total = 0;
    for (int e = 0; e < kEdits; ++e) {
      const std::int32_t recNo = EditedRecord(e, n);
      const std::vector<std::uint8_t> rec = edited(recNo, e, originals[static_cast<std::size_t>(e)]);
      total += Timed(out, [&] {
        (void)dm.aaUpdateRecord(rec.data(), 0, recNo);
        // As the table's flush does: the records durable, the index file
        // left for the close.
        if (flush) dm.FlushBuffers();
      });
    }
    out.seconds = total / kEdits;
    for (int e = 0; e < kEdits; ++e)
      (void)dm.aaUpdateRecord(originals[static_cast<std::size_t>(e)].data(), 0, EditedRecord(e, n));
    dm.FlushBuffers();
    dm.FlushIndexesToDisk();
  } else if (workload == "locate_unindexed") {
    // The value: the last sale's address (read untimed).
    const std::int32_t n = dm.GetRecordCount();
    const std::int32_t fieldNo = dm.InternalGetFieldNo(kLocateField);
    const std::uint8_t* last = dm.GetRecordData(n - 1);
    const auto* text = reinterpret_cast<const char*>(last + dm.GetFieldOffset(fieldNo));
    const std::string value(
        text,
        strnlen(text, static_cast<std::size_t>(dm.GetFields()[static_cast<std::size_t>(fieldNo)].Size)));
    TSearchOperation op;
    op.FieldNo = fieldNo;
    op.FieldName = kLocateField;
    op.Operator = soEQ;
    PrepareValueBuffer(dm, dm.GetRecordBufferSize(), op, value);
    out.seconds = Timed(out, [&] {
      std::vector<std::int32_t> found;
      if (ScanMatchedRecords(dm, op, foNoPartialCompare, 1, &found) == 1)
        out.check = SumRecord(dm, dm.GetRecordData(found[0]));
    });
  } else if (workload == "build_indexes") {
    out.seconds = Timed(out, [&] {
      dm.BuildAllIndexes();
      dm.FlushIndexesToDisk();
    });
    out.check = dm.GetIndexCount();
  } else {
    std::fprintf(stderr, "unknown workload %s\n", workload.c_str());
    std::exit(1);
  }
  return out;
}

Outcome RunPeer(const std::string& workload, const Paths& p) {
  Outcome out;
  auto selectSum = [&](sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    Check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), db, "prepare select");
    double sum = 0;
    while (sqlite3_step(st) == SQLITE_ROW) sum += SumRow(st);
    sqlite3_finalize(st);
    return sum;
  };
  if (workload == "open_first_index1" || workload == "open_first_after_crash") {
    out.seconds = Timed(out, [&] {
      sqlite3* db = OpenSqlite(p.sqlite());
      out.check = selectSum(db, "SELECT * FROM Sales ORDER BY Date, ItemNumber LIMIT 1");
    });
    return out;
  }
  fs::path file = p.sqlite();
  if (workload == "build_indexes") {
    fs::remove_all(p.work());
    fs::create_directories(p.work());
    file = p.work() / "bare.db";
    fs::copy_file(p.bare(), file);
  }
  sqlite3* db = OpenSqlite(file);
  if (workload == "first100_buyersname") {
    out.seconds = Timed(out, [&] {
      out.check = selectSum(db, "SELECT * FROM Sales ORDER BY BuyersName COLLATE NOCASE LIMIT 100");
    });
  } else if (workload == "count_dallas") {
    out.seconds = Timed(out, [&] {
      sqlite3_stmt* st = nullptr;
      Check(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM Sales WHERE City = 'Dallas'", -1, &st, nullptr), db,
            "prepare count");
      if (sqlite3_step(st) == SQLITE_ROW) out.check = sqlite3_column_int(st, 0);
      sqlite3_finalize(st);
    });
  } else if (workload == "fetch_dallas") {
    out.seconds = Timed(out, [&] { out.check = selectSum(db, "SELECT * FROM Sales WHERE City = 'Dallas'"); });
  } else if (IsEditWorkload(workload)) {
    // The same edits as autocommit UPDATEs of every column.
    sqlite3_stmt* read = nullptr;
    sqlite3_stmt* update = nullptr;
    Check(sqlite3_prepare_v2(db, "SELECT * FROM Sales WHERE ID = ?", -1, &read, nullptr), db, "prepare read");
    std::string sql = "UPDATE Sales SET Price = Price + ?2, BuyersName = ?3 WHERE ID = ?1";
    Check(sqlite3_prepare_v2(db, sql.c_str(), -1, &update, nullptr), db, "prepare update");
    std::int64_t n = 0;
    {
      sqlite3_stmt* c = nullptr;
      Check(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM Sales", -1, &c, nullptr), db, "prepare count");
      if (sqlite3_step(c) == SQLITE_ROW) n = sqlite3_column_int64(c, 0);
      sqlite3_finalize(c);
    }
    auto nameOf = [&](std::int64_t id) {
      sqlite3_bind_int64(read, 1, id);
      std::string name;
      if (sqlite3_step(read) == SQLITE_ROW) {
        const int col = 4;  // BuyersName
        name = reinterpret_cast<const char*>(sqlite3_column_text(read, col));
      }
      sqlite3_reset(read);
      return name;
    };
    auto update1 = [&](std::int64_t id, double delta, const std::string& name) {
      sqlite3_bind_int64(update, 1, id);
      sqlite3_bind_double(update, 2, delta);
      sqlite3_bind_text(update, 3, name.c_str(), -1, SQLITE_TRANSIENT);
      Check(sqlite3_step(update), db, "update");
      sqlite3_reset(update);
    };
    auto editedName = [](std::string name, int e) {
      if (!name.empty()) name[0] = static_cast<char>('A' + e % 26);
      return name;
    };
    if (workload == "save_edit_post_steady") {
      for (int w = 0; w < kWarmEdits; ++w) {
        const std::int64_t id = WarmRecord(w, n) + 1;
        const std::string name = nameOf(id);
        update1(id, 1.25, editedName(name, w));
        update1(id, -1.25, name);
      }
    }
    std::vector<std::string> names;
    double total = 0;
    for (int e = 0; e < kEdits; ++e) {
      const std::int64_t id = EditedRecord(e, n) + 1;
      names.push_back(nameOf(id));
      const std::string edited = editedName(names.back(), e);
      total += Timed(out, [&] { update1(id, 1.25, edited); });
    }
    out.seconds = total / kEdits;
    Exec(db, "BEGIN");
    for (int e = 0; e < kEdits; ++e)
      update1(EditedRecord(e, n) + 1, -1.25, names[static_cast<std::size_t>(e)]);
    Exec(db, "COMMIT");
    sqlite3_finalize(read);
    sqlite3_finalize(update);
  } else if (workload == "locate_unindexed") {
    std::string value;
    {
      sqlite3_stmt* st = nullptr;
      const std::string sql = std::string("SELECT ") + kLocateField + " FROM Sales ORDER BY ID DESC LIMIT 1";
      Check(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), db, "prepare last");
      if (sqlite3_step(st) == SQLITE_ROW) value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      sqlite3_finalize(st);
    }
    out.seconds = Timed(out, [&] {
      sqlite3_stmt* st = nullptr;
      const std::string sql =
          std::string("SELECT * FROM Sales NOT INDEXED WHERE ") + kLocateField + " = ?1 LIMIT 1";
      Check(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), db, "prepare locate");
      sqlite3_bind_text(st, 1, value.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) out.check = SumRow(st);
      sqlite3_finalize(st);
    });
  } else if (workload == "build_indexes") {
    out.seconds = Timed(out, [&] {
      Exec(db, "BEGIN");
      for (const std::string& s : CreateIndexSql()) Exec(db, s);
      Exec(db, "COMMIT");
    });
    out.check = static_cast<double>(CreateIndexSql().size());
  }
  sqlite3_close(db);
  return out;
}

int Child(const std::string& side, const std::string& workload, const fs::path& root) {
  const Paths p{root};
  const Outcome o = side == "ours" ? RunOurs(workload, p) : RunPeer(workload, p);
  std::printf("%.9f %ld %.3f %lld\n", o.seconds, StatusKb("VmHWM:"), o.check, o.readBytes);
  std::fflush(stdout);
  std::_Exit(0);  // what is left open is not part of the workload
}

struct Measured {
  double seconds = 1e300;
  long peakKb = 0;
  double check = 0;
  long long readBytes = 0;
};

// Reads every file of the folder or the file once (into the system's file
// cache).
void ReadOnce(const fs::path& path) {
  if (fs::is_directory(path)) {
    for (const auto& e : fs::directory_iterator(path))
      if (e.is_regular_file()) ReadOnce(e.path());
    return;
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<char> chunk(1 << 20);
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
  }
}

Measured RunChild(const char* self, const std::string& side, const std::string& workload, const Paths& p) {
  Measured m;
  const std::string out = (p.root / "child.txt").string();
  const std::string command =
      std::string(self) + " --child " + side + " " + workload + " " + p.root.string() + " > " + out;
  for (int run = 0; run < kRuns; ++run) {
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "the %s child of %s failed\n", side.c_str(), workload.c_str());
      std::exit(1);
    }
    std::ifstream in(out);
    double s = 0;
    long kb = 0;
    in >> s >> kb >> m.check >> m.readBytes;
    m.seconds = std::min(m.seconds, s);
    m.peakKb = std::max(m.peakKb, kb);
  }
  return m;
}

double FolderMb(const fs::path& folder) {
  double total = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.is_regular_file()) total += static_cast<double>(e.file_size());
  }
  return total / 1048576.0;
}

std::vector<std::int32_t> Sizes() {
  const char* v = std::getenv("BIDLARK_BENCH_SIZES");
  if (v == nullptr || *v == 0) return {100000, 1000000};
  std::vector<std::int32_t> out;
  std::stringstream ss(v);
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (std::atoi(item.c_str()) > 0) out.push_back(std::atoi(item.c_str()));
  }
  return out;
}

bool Skipped(const std::string& workload) {
  const char* v = std::getenv("BIDLARK_BENCH_SKIP");
  if (v == nullptr) return false;
  std::stringstream ss(v);
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (!item.empty() && workload.find(item) != std::string::npos) return true;
  }
  return false;
}

std::string SizeName(std::int32_t records) {
  return records % 1000000 == 0 ? std::to_string(records / 1000000) + "m"
                                : std::to_string(records / 1000) + "k";
}

}  // namespace

int main(int argc, char** argv) {
  SetLocaleSettings(TaaLocaleSettings{});
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0) return Child(argv[2], argv[3], argv[4]);

  const char* workloads[] = {"open_first_index1",     "first100_buyersname", "count_dallas",
                             "fetch_dallas",          "save_edit_flush",     "save_edit_post",
                             "save_edit_post_steady", "build_indexes",       "locate_unindexed",
                             "open_first_after_crash"};
  for (const std::int32_t records : Sizes()) {
    const Paths p{CacheRoot() / std::to_string(records)};
    std::int32_t cached = 0;
    std::ifstream(p.ready()) >> cached;
    if (cached != records) Generate(p, records);
    const double ourMb = FolderMb(p.engine());
    const double peerMb = static_cast<double>(fs::file_size(p.sqlite())) / 1048576.0;
    std::printf("%d sales: our files %.1f MB, sqlite %.1f MB\n", records, ourMb, peerMb);
    for (const char* w : workloads) {
      if (Skipped(w)) continue;
      ReadOnce(p.engine());
      ReadOnce(p.sqlite());
      if (std::string(w) == "build_indexes") ReadOnce(p.bare());
      const Measured ours = RunChild(argv[0], "ours", w, p);
      const Measured peer = RunChild(argv[0], "peer", w, p);
      const std::string name = std::string("speed_") + w + "_" + SizeName(records);
      std::printf(
          "%s: %.6f s, sqlite %.6f s; peak memory %.1f MB, sqlite %.1f MB (files %.1f MB, %.1f MB); "
          "read %.2f MB, sqlite %.2f MB%s\n",
          name.c_str(), ours.seconds, peer.seconds, static_cast<double>(ours.peakKb) / 1024.0,
          static_cast<double>(peer.peakKb) / 1024.0, ourMb, peerMb,
          static_cast<double>(ours.readBytes) / 1048576.0, static_cast<double>(peer.readBytes) / 1048576.0,
          // The Dallas counts and rows and the located sale must agree; the
          // first rows of a text order differ where the collations do, and
          // the index counts differ.
          (std::string(w).find("dallas") != std::string::npos ||
           std::string(w).find("locate") != std::string::npos) &&
                  std::abs(ours.check - peer.check) > 0.5
              ? " (results differ)"
              : "");
      bench::printRatio(name, "sqlite", ours.seconds, peer.seconds);
    }
    fs::remove_all(p.work());
  }
  return 0;
}

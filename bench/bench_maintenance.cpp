// Editing through the table dataset and moving sales in and out, against
// SQLite on the same sales, in one run.
//
// Data: 100 000 sales from TSalesGenerator (fixed seed). Our table is the
// application's Sales table in a folder database (57 automatic indexes plus
// Index1), reached through the table component; the SQLite table has the
// same 34 columns and the same indexes (one per field, a second COLLATE
// NOCASE one per text field, Index1).
//
// Workloads:
//   dataset_insert_100k   Append, field values, Post for every sale, then
//                         FlushBuffers / INSERT of every sale in one
//                         transaction
//   dataset_insert_over_engine_add
//                         the same: the records those posts stored, added
//                         again through the data manager of a second
//                         table (what the dataset's post adds to the
//                         engine's own add)
//   dataset_post_1k       1 000 edits of random records, each posted on its
//                         own / 1 000 autocommit UPDATEs (each its own
//                         transaction)
//   csv_export_100k       ExportTable into a CSV file / the sqlite3 shell's
//                         .mode csv output of SELECT *
//   csv_import_100k       that file read and added to an empty Sales table
//                         (AddRecords) / the sqlite3 shell's .import into an
//                         empty table with the same indexes; then every
//                         record is compared, field for field, with the
//                         table exported (the bench fails on a difference)
//   restructure_100k      RestructureTable switching encryption on / VACUUM
//                         INTO a new file (SQLite's whole-database rebuild)
// A ratio below 1 means we are faster.

#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dataset/DareDataset.h"
#include "dataset/DatabaseRegistry.h"
#include "dataset/TextDataset.h"
#include "dataset/framework/ValueText.h"
#include "engine/DataManager.h"
#include "engine/collation/LocaleSettings.h"
#include "engine/records/IndexRecordAccess.h"
#include "sample/SalesSample.h"
#include "support/Environment.h"
#include "support/Ratio.h"
#include "support/Sqlite.h"

using namespace bidlark::sample;

namespace {

using namespace bidlark;
using bench::Check;
using bench::Exec;
using namespace bidlark::engine;
using dataset::TZureVuzoz;

const std::int32_t kRecords = bench::RecordCount(2000, 100000);
constexpr std::int32_t kEdits = 1000;
constexpr std::uint64_t kSeed = 20240601;

void Shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

std::string Schema() {
  std::string sql = "CREATE TABLE Sales(ID INTEGER PRIMARY KEY";
  for (const TSalesField& f : kSalesFields)
    sql += std::string(", ") + f.Name +
           (f.Type == ftString                        ? " TEXT"
            : f.Type == ftDate || f.Type == ftBoolean ? " INTEGER"
                                                      : " REAL");
  sql += ");\n";
  for (const TSalesField& f : kSalesFields) {
    if (f.Type == ftString)
      sql += std::string("CREATE INDEX ci_") + f.Name + " ON Sales(" + f.Name + " COLLATE NOCASE);\n";
    sql += std::string("CREATE INDEX ix_") + f.Name + " ON Sales(" + f.Name + ");\n";
  }
  return sql + "CREATE INDEX Index1 ON Sales(Date, ItemNumber);\n";
}

std::unique_ptr<TZureVuzoz> Dataset(const std::filesystem::path& folder) {
  auto ds = std::make_unique<TZureVuzoz>();
  ds->SetDatabaseName(folder.string());
  ds->SetTableName("Sales");
  return ds;
}

void CreateSales(TZureVuzoz& ds) {
  for (const TaaFieldDef& def : SalesFieldDefs())
    ds.FieldDefs().Add(def.Name, static_cast<TFieldType>(def.DataType), def.Size, def.Required);
  ds.CreateTable(SalesIndexDefs());
}

// One sale's values, prepared before the clock starts: the texts as the
// generator writes them and the numbers and dates already converted.
struct Sale {
  std::vector<std::string> Text;
  std::vector<double> Number;  // floats; booleans 0/1; dates as TDateTime
  std::int32_t Day = 0;        // the day number of the date
};

Sale Prepare(const TSalesRecord& r) {
  Sale sale;
  for (std::size_t i = 0; i < kSalesFields.size(); ++i) {
    sale.Text.push_back(SalesFieldText(r, static_cast<std::int32_t>(i)));
    double v = 0;
    switch (kSalesFields[i].Type) {
      case ftDate:
        v = dataset::framework::EncodeDate(r.Date.Year, r.Date.Month, r.Date.Day);
        break;
      case ftBoolean:
        v = sale.Text.back() == "true" ? 1 : 0;
        break;
      case ftFloat:
      case ftCurrency:
        v = std::strtod(sale.Text.back().c_str(), nullptr);
        break;
      default:
        break;
    }
    sale.Number.push_back(v);
  }
  sale.Day = DateToDayNumber(r.Date);
  return sale;
}

// One sale into the fields of the record being inserted.
struct FieldSetter {
  std::vector<dataset::framework::TField*> fields;
  explicit FieldSetter(TZureVuzoz& ds) {
    for (const TSalesField& f : kSalesFields) fields.push_back(&ds.FieldByName(f.Name));
  }
  void Set(const Sale& sale) const {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (sale.Text[i].empty()) continue;
      switch (kSalesFields[i].Type) {
        case ftDate:
          fields[i]->SetAsDateTime(sale.Number[i]);
          break;
        case ftBoolean:
          fields[i]->SetAsBoolean(sale.Number[i] != 0);
          break;
        case ftFloat:
        case ftCurrency:
          fields[i]->SetAsFloat(sale.Number[i]);
          break;
        default:
          fields[i]->SetAsString(sale.Text[i]);
          break;
      }
    }
  }
};

void BindSale(sqlite3_stmt* st, const Sale& sale, std::int32_t id) {
  sqlite3_bind_int(st, 1, id);
  for (std::size_t i = 0; i < kSalesFields.size(); ++i) {
    const int col = static_cast<int>(i) + 2;
    const std::string& text = sale.Text[i];
    if (text.empty()) {
      sqlite3_bind_null(st, col);
      continue;
    }
    switch (kSalesFields[i].Type) {
      case ftDate:
        sqlite3_bind_int(st, col, sale.Day);
        break;
      case ftBoolean:
        sqlite3_bind_int(st, col, static_cast<int>(sale.Number[i]));
        break;
      case ftFloat:
      case ftCurrency:
        sqlite3_bind_double(st, col, sale.Number[i]);
        break;
      default:
        sqlite3_bind_text(st, col, text.c_str(), static_cast<int>(text.size()), SQLITE_STATIC);
        break;
    }
  }
}

// The records of two tables with the same fields, compared field for field
// in record-ID order (the record IDs themselves aside: an append numbers
// them anew): text and binary values by their bytes, numbers and dates by
// their bits, null against null. Answers the first difference, or "".
std::string FirstDifference(TZureVuzoz& a, TZureVuzoz& b) {
  if (a.RecordCount() != b.RecordCount())
    return std::to_string(a.RecordCount()) + " records against " + std::to_string(b.RecordCount());
  const std::string id = a.DataManager()->GetTableHeader().IDFieldName;
  std::vector<std::pair<dataset::framework::TField*, dataset::framework::TField*>> fields;
  for (std::int32_t i = 0; i < a.FieldCount(); ++i) {
    dataset::framework::TField& f = a.Fields()[i];
    if (f.FieldName() != id) fields.emplace_back(&f, &b.FieldByName(f.FieldName()));
  }
  auto exact = [](const dataset::framework::TField& f) {
    if (f.IsNull()) return std::string("<null>");
    double v = 0;
    switch (f.DataType()) {
      case ftFloat:
      case ftCurrency:
        v = f.AsFloat();
        break;
      case ftDate:
      case ftTime:
      case ftDateTime:
        v = f.AsDateTime();
        break;
      default:
        return f.AsString();
    }
    std::string bits(sizeof v, '\0');
    std::memcpy(bits.data(), &v, sizeof v);
    return bits;
  };
  std::int32_t n = 0;
  for (a.First(), b.First(); !a.Eof() && !b.Eof(); a.Next(), b.Next(), ++n) {
    for (const auto& [fa, fb] : fields) {
      if (exact(*fa) != exact(*fb))
        return "record " + std::to_string(n + 1) + ", field " + fa->FieldName() + ": \"" + fa->AsString() +
               "\" against \"" + fb->AsString() + "\"";
    }
  }
  return "";
}

}  // namespace

int main() {
  SetLocaleSettings(TaaLocaleSettings{});
  const bench::ScratchDir dir("bidlark-bench-maint-");
  const std::filesystem::path ours = dir.path / "ours";
  const std::filesystem::path peerDb = dir.path / "sales.db";
  std::filesystem::create_directories(ours);
  std::vector<Sale> sales;
  {
    TSalesGenerator gen(kSeed);
    for (std::int32_t i = 0; i < kRecords; ++i) sales.push_back(Prepare(gen.Next()));
  }

  // ---- inserting through the dataset ----
  auto ds = Dataset(ours);
  CreateSales(*ds);
  ds->Open();
  const double oursInsert = bench::timeSeconds([&] {
    const FieldSetter setter(*ds);
    ds->DisableControls();
    for (const Sale& r : sales) {
      ds->Append();
      setter.Set(r);
      ds->Post();
    }
    ds->EnableControls();
    ds->FlushBuffers();
  });
  sqlite3* db = nullptr;
  Check(sqlite3_open(peerDb.string().c_str(), &db), db, "open");
  Exec(db, Schema());
  std::string insert = "INSERT INTO Sales VALUES(?";
  for (std::size_t i = 0; i < kSalesFields.size(); ++i) insert += ",?";
  insert += ")";
  const double peerInsert = bench::timeSeconds([&] {
    sqlite3_stmt* st = nullptr;
    Check(sqlite3_prepare_v2(db, insert.c_str(), -1, &st, nullptr), db, "prepare insert");
    Exec(db, "BEGIN");
    for (std::int32_t i = 0; i < kRecords; ++i) {
      BindSale(st, sales[static_cast<std::size_t>(i)], i + 1);
      Check(sqlite3_step(st), db, "insert");
      sqlite3_reset(st);
    }
    Exec(db, "COMMIT");
    sqlite3_finalize(st);
  });
  std::printf("dataset_insert_100k: %.3f s, sqlite %.3f s\n", oursInsert, peerInsert);
  bench::printRatio("dataset_insert_100k", "sqlite", oursInsert, peerInsert);

  // ---- the engine's own add of the same records ----
  {
    auto raw = Dataset(ours);
    raw->SetTableName("Raw");
    CreateSales(*raw);
    raw->Open();
    TDareDataManager& from = *ds->DataManager();
    TDareDataManager& to = *raw->DataManager();
    const auto size = static_cast<std::size_t>(to.GetRecordBufferSize());
    std::vector<std::uint8_t> work(size * static_cast<std::size_t>(kRecords), 0);
    for (std::int32_t r = 0; r < kRecords; ++r) {
      const TaaRecordPin pin(from.GetRecords(), r);
      std::memcpy(work.data() + size * static_cast<std::size_t>(r), from.GetRecordData(r),
                  static_cast<std::size_t>(from.GetRecordSize()));
    }
    const double engineAdd = bench::timeSeconds([&] {
      for (std::int32_t i = 0; i < kRecords; ++i)
        (void)to.aaAddRecord(work.data() + size * static_cast<std::size_t>(i), 0);
      raw->FlushBuffers();
    });
    std::printf("engine add of the same records: %.3f s (ratio to sqlite %.2f)\n", engineAdd,
                engineAdd / peerInsert);
    bench::printRatio("dataset_insert_over_engine_add", "engine", oursInsert, engineAdd);
    raw->Close();
    raw->DeleteTable();
  }

  // ---- single posts ----
  std::mt19937 random(7);
  std::vector<std::int32_t> targets;
  for (std::int32_t i = 0; i < kEdits; ++i)
    targets.push_back(std::uniform_int_distribution<std::int32_t>(1, kRecords)(random));
  const double oursPost = bench::timeSeconds([&] {
    dataset::framework::TField& price = ds->FieldByName("Price");
    for (std::int32_t i = 0; i < kEdits; ++i) {
      ds->SetRecNoValue(targets[static_cast<std::size_t>(i)]);
      ds->Edit();
      price.SetAsFloat(price.AsFloat() + 1);
      ds->Post();
    }
    ds->FlushBuffers();
  });
  const double peerPost = bench::timeSeconds([&] {
    sqlite3_stmt* st = nullptr;
    Check(sqlite3_prepare_v2(db, "UPDATE Sales SET Price = Price + 1 WHERE ID = ?", -1, &st, nullptr), db,
          "prepare update");
    for (std::int32_t i = 0; i < kEdits; ++i) {
      sqlite3_bind_int(st, 1, targets[static_cast<std::size_t>(i)]);
      Check(sqlite3_step(st), db, "update");
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
  });
  std::printf("dataset_post_1k: %.3f s, sqlite autocommit %.3f s\n", oursPost, peerPost);
  bench::printRatio("dataset_post_1k", "sqlite_autocommit", oursPost, peerPost);
  ds->Close();
  sqlite3_close(db);

  // ---- CSV export ----
  const std::string oursCsv = (dir.path / "ours.csv").string();
  const std::string peerCsv = (dir.path / "peer.csv").string();
  const double oursExport = bench::timeSeconds([&] {
    dataset::TaaTextDataset file;
    file.FileName = oursCsv;
    dataset::framework::TDataSource link;
    link.SetDataSet(&file);
    std::string log;
    if (!ds->ExportTable(&link, nullptr, false, log, [](dataset::framework::TDataSet& t) {
          static_cast<dataset::TaaTextDataset&>(t).CreateFile();
        })) {
      std::fprintf(stderr, "export failed: %s\n", log.c_str());
      std::exit(1);
    }
    file.SaveToFile();
  });
  const double peerExport = bench::timeSeconds(
      [&] { Shell("sqlite3 -csv -header " + peerDb.string() + " 'SELECT * FROM Sales' > " + peerCsv); });
  std::printf("csv_export_100k: %.3f s, sqlite3 shell %.3f s\n", oursExport, peerExport);
  bench::printRatio("csv_export_100k", "sqlite3_shell", oursExport, peerExport);

  // ---- CSV import into an empty table with its indexes ----
  // (A copy of what was exported, to compare the import with.)
  ds->Close();
  ds->CopyTable("Exported");
  ds->EmptyTable();
  ds->Open();
  const double oursImport = bench::timeSeconds([&] {
    dataset::TaaTextDataset file;
    file.FileName = oursCsv;
    file.FieldDefs().Add("ID", ftAutoInc);
    for (const TaaFieldDef& def : SalesFieldDefs()) {
      if (def.Name != "ID") file.FieldDefs().Add(def.Name, static_cast<TFieldType>(def.DataType), def.Size);
    }
    file.Open();
    std::string log;
    if (!ds->AddRecords(&file, dataset::arAppend, log) || !file.Problems().empty()) {
      std::fprintf(stderr, "import failed: %s\n", log.c_str());
      std::exit(1);
    }
  });
  const std::int32_t imported = ds->RecordCount();
  {
    auto exported = Dataset(ours);
    exported->SetTableName("Exported");
    exported->Open();
    const std::string difference = FirstDifference(*exported, *ds);
    if (!difference.empty()) {
      std::fprintf(stderr, "the imported records differ from the exported ones: %s\n", difference.c_str());
      std::exit(1);
    }
    std::printf("csv round trip: %d records, every field the same\n", imported);
    exported->Close();
    exported->DeleteTable();
  }
  ds->Close();
  const std::filesystem::path importDb = dir.path / "import.db";
  {
    sqlite3* idb = nullptr;
    Check(sqlite3_open(importDb.string().c_str(), &idb), idb, "open");
    Exec(idb, Schema());
    sqlite3_close(idb);
  }
  const double peerImport = bench::timeSeconds(
      [&] { Shell("sqlite3 " + importDb.string() + " '.import --csv --skip 1 " + peerCsv + " Sales'"); });
  std::printf("csv_import_100k: %.3f s (%d records), sqlite3 shell %.3f s\n", oursImport, imported,
              peerImport);
  bench::printRatio("csv_import_100k", "sqlite3_shell", oursImport, peerImport);

  // ---- restructure with encryption switched on ----
  const double oursRestructure =
      bench::timeSeconds([&] { ds->RestructureTable(true, "bench password", 0, 512); });
  const std::filesystem::path vacuumed = dir.path / "vacuumed.db";
  const double peerRestructure = bench::timeSeconds([&] {
    sqlite3* vdb = nullptr;
    Check(sqlite3_open(peerDb.string().c_str(), &vdb), vdb, "open");
    Exec(vdb, "VACUUM INTO '" + vacuumed.string() + "'");
    sqlite3_close(vdb);
  });
  std::printf("restructure_100k (encryption on): %.3f s, sqlite VACUUM INTO %.3f s\n", oursRestructure,
              peerRestructure);
  bench::printRatio("restructure_100k_encrypt", "sqlite_vacuum_into", oursRestructure, peerRestructure);
  ds.reset();
  dataset::aaShutdownEngine();
  return 0;
}

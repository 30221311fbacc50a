#pragma once
// The SQLite side of the sales benchmarks: the Sales table with the same
// columns as ours, its indexes (one per field, a second COLLATE NOCASE one
// per text field and Index1 on Date, ItemNumber), and the binding of one of
// our record buffers as a row.

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/DataManager.h"
#include "engine/support/LittleEndian.h"
#include "sample/SalesSample.h"
#include "support/Sqlite.h"

namespace bidlark::bench {

inline const char* SqlType(engine::TFieldType t) {
  switch (t) {
    case engine::ftString:
      return "TEXT";
    case engine::ftCurrency:
    case engine::ftFloat:
      return "REAL";
    default:
      return "INTEGER";
  }
}

inline std::string CreateTableSql() {
  std::string sql = "CREATE TABLE Sales(ID INTEGER PRIMARY KEY";
  for (const sample::TSalesField& f : sample::kSalesFields) {
    sql += std::string(", ") + f.Name + " " + SqlType(f.Type);
  }
  return sql + ")";
}

inline std::vector<std::string> CreateIndexSql() {
  std::vector<std::string> out;
  for (const sample::TSalesField& f : sample::kSalesFields) {
    if (f.Type == engine::ftString) {
      out.push_back(std::string("CREATE INDEX ci_") + f.Name + " ON Sales(" + f.Name + " COLLATE NOCASE)");
    }
    out.push_back(std::string("CREATE INDEX ix_") + f.Name + " ON Sales(" + f.Name + ")");
  }
  out.emplace_back("CREATE INDEX Index1 ON Sales(Date, ItemNumber)");
  return out;
}

inline std::string InsertSql() {
  std::string sql = "INSERT INTO Sales VALUES(?";
  for (std::size_t i = 0; i < sample::kSalesFields.size(); ++i) sql += ",?";
  return sql + ")";
}

// Binds one record's values, read from its engine buffer, as parameters
// first (ID) .. first + 33. Texts are bound in place unless copyText is set,
// for a buffer that changes before the statement is stepped.
struct SalesBinder {
  const engine::TDareDataManager& dm;
  std::vector<std::int32_t> fieldNo;
  explicit SalesBinder(const engine::TDareDataManager& d) : dm(d) {
    for (const sample::TSalesField& f : sample::kSalesFields) fieldNo.push_back(d.InternalGetFieldNo(f.Name));
  }
  void Bind(sqlite3_stmt* st, const std::uint8_t* rec, int first, bool copyText) const {
    sqlite3_bind_int(st, first, dm.GetRecordID(rec));
    for (std::size_t i = 0; i < fieldNo.size(); ++i) {
      const int col = first + 1 + static_cast<int>(i);
      const std::int32_t f = fieldNo[i];
      const std::uint8_t* p = rec + dm.GetFieldOffset(f);
      if (dm.IsFieldNull(rec, f)) {
        sqlite3_bind_null(st, col);
        continue;
      }
      switch (sample::kSalesFields[i].Type) {
        case engine::ftString:
          sqlite3_bind_text(st, col, reinterpret_cast<const char*>(p),
                            static_cast<int>(strnlen(reinterpret_cast<const char*>(p),
                                                     static_cast<std::size_t>(dm.GetFields()[f].Size))),
                            copyText ? SQLITE_TRANSIENT : SQLITE_STATIC);
          break;
        case engine::ftCurrency:
        case engine::ftFloat:
          sqlite3_bind_double(st, col, engine::le::LoadF64(p));
          break;
        case engine::ftBoolean:
          sqlite3_bind_int(st, col, engine::le::Load<std::int16_t>(p));
          break;
        default:
          sqlite3_bind_int(st, col, engine::le::LoadI32(p));
          break;
      }
    }
  }
};

}  // namespace bidlark::bench

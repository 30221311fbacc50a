/*
 * Callers use the results directly, with no error path of their own, because a failure exits the
 * process with status 1; SqliteCount gets its statement from Prepare and finalizes it itself.
 */
#pragma once
// Calls on SQLite that stop the benchmark with a message when they fail.

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace bidlark::bench {

inline void Check(int rc, sqlite3* db, const char* what) {
  // sqlite3_step reports success as ROW or DONE rather than OK, so one check serves steps and
  // other calls.
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite %s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

inline void Exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s in %s\n", error, sql.c_str());
    std::exit(1);
  }
}

// The caller owns the returned statement and must finalize it.
inline sqlite3_stmt* Prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s in %s\n", sqlite3_errmsg(db), sql.c_str());
    std::exit(1);
  }
  return st;
}

// The single value of a query (a COUNT(*)).
inline std::int64_t SqliteCount(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = Prepare(db, sql);
  // COUNT(*) gives one row even when nothing matches, so DONE here is a failure too.
  if (sqlite3_step(st) != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s in %s\n", sqlite3_errmsg(db), sql.c_str());
    std::exit(1);
  }
  // Read before finalize, which destroys the row.
  const std::int64_t n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return n;
}

}  // namespace bidlark::bench

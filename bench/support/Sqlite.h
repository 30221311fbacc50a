#pragma once
// Calls on SQLite that stop the benchmark with a message when they fail.

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bidlark::bench {

inline void Check(int rc, sqlite3* db, const char* what) {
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

}  // namespace bidlark::bench

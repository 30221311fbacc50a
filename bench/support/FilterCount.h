#pragma once
// One filter workload against its SQLite query: the filter text parsed and
// its selection counted, against prepare + step + finalize of a COUNT(*)
// query, each repeated, warm, best of three rounds; prints both times and
// the RATIO line. Stops the benchmark when the two counts differ.

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/filter/SearchParser.h"
#include "support/Ratio.h"
#include "support/Sqlite.h"

namespace bidlark::bench {

struct TFilterCountWorkload {
  const char* name;
  const char* filter;
  const char* sql;
  int repeats;
  engine::TFilterOptions options = 0;
};

inline void RunFilterCount(const TFilterCountWorkload& w, engine::TSearchParser& parser, sqlite3* db) {
  constexpr int kRounds = 3;
  std::int32_t ours = 0;
  std::int64_t theirs = 0;
  parser.FilterOptions = w.options;
  auto runOurs = [&] {
    for (int i = 0; i < w.repeats; ++i) {
      parser.PreParse(w.filter);
      parser.Parse();
      ours = parser.Result().Count();
    }
  };
  auto runPeer = [&] {
    for (int i = 0; i < w.repeats; ++i) theirs = SqliteCount(db, w.sql);
  };
  runOurs();  // warm: pages read, indexes loaded
  runPeer();
  const double oursTime = bestOf(
                              kRounds, [] {}, runOurs) /
                          w.repeats;
  const double peerTime = bestOf(
                              kRounds, [] {}, runPeer) /
                          w.repeats;
  std::printf("%s: %.1f us (%d records), sqlite %.1f us (%lld records)\n", w.name, oursTime * 1e6, ours,
              peerTime * 1e6, static_cast<long long>(theirs));
  if (ours != theirs) {
    std::fprintf(stderr, "%s: the engine selects %d records, SQLite %lld\n", w.name, ours,
                 static_cast<long long>(theirs));
    std::exit(1);
  }
  printRatio(w.name, "sqlite", oursTime, peerTime);
}

}  // namespace bidlark::bench

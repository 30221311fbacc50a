// BLOB storage against SQLite, in one run, on the same values.
//
// Workload (fixed seed): 10,000 values of 1 KB to 1 MB, 97 % of them 1-64 KB
// and 3 % 64 KB-1 MB (sizes log-uniform within each band), about 250 MB in
// all; every value is either text (auction words, compresses well) or
// random bytes (does not), alternating. Both sides keep their files in one
// fresh temporary folder on disk.
//
//   write  ours: a table with one BLOB field; for each value a BLOB row, the
//          value and its record, then FlushBuffers (the log, the index
//          image, fsync). SQLite: one table (id INTEGER PRIMARY KEY, data
//          BLOB), all inserts in one transaction, COMMIT.
//   read   every value back in order into a memory buffer: ours through
//          aaReadBLOBValue into a memory stream, SQLite through a SELECT
//          ordered by id copying each blob out.
//
// Our side runs at every compression level, plain and enciphered (SQLite
// stores the values as they are, unenciphered). The PPM levels (Default,
// Max) code about 1 MB/s on random bytes, so they run on the first 1,000
// values and are compared with SQLite on those same values. Results are the
// best of three runs (one for the PPM levels).
//
// For the compressed levels the codec alone (aaCompressBuffer and
// aaDecompressBuffer over the same values, buffers reused) is measured too:
// "ours/codec" is what the engine adds to the cost of compressing.
//
// An optional argument limits the run to some levels: bench_blob none,fastest.
//
// Lines: "RATIO blob_<write|read>_<level>[_enciphered] ours/sqlite = x"
// (time, below 1 means faster), "RATIO blob_<write|read>_<level> ours/codec
// = x", and "INFO" lines with the times and the stored size against the
// value size for each level.

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/Compression.h"
#include "engine/blob/BLOBStore.h"
#include "engine/blob/BlobStream.h"
#include "engine/DataManager.h"
#include "engine/host/PlainDatabaseAccess.h"
#include "files/DiskPlainFileSystem.h"
#include "support/Ratio.h"

namespace {

using namespace bidlark;
using Bytes = std::vector<std::uint8_t>;

std::vector<Bytes> MakeValues(std::size_t count) {
  std::mt19937_64 random(20240611);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  static const char* const kWords[] = {"lot ",    "auction ", "bidder ",  "walnut ", "brass ",
                                       "estate ", "shipped ", "paid ",    "crate ",  "reserve ",
                                       "hammer ", "clock ",   "invoice ", "\r\n"};
  std::vector<Bytes> values;
  values.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const bool large = unit(random) < 0.03;
    const double low = large ? 64.0 * 1024 : 1024.0;
    const double high = large ? 1024.0 * 1024 : 64.0 * 1024;
    const auto size = static_cast<std::size_t>(low * std::pow(high / low, unit(random)));
    Bytes v;
    v.reserve(size + 16);
    if (i % 2 == 0) {
      while (v.size() < size) {
        const char* w = kWords[random() % (sizeof kWords / sizeof kWords[0])];
        while (*w != 0) v.push_back(static_cast<std::uint8_t>(*w++));
      }
      v.resize(size);
    } else {
      v.resize(size);
      for (std::size_t j = 0; j + 8 <= size; j += 8) {
        const std::uint64_t r = random();
        std::memcpy(v.data() + j, &r, 8);
      }
    }
    values.push_back(std::move(v));
  }
  return values;
}

std::filesystem::path FreshFolder(const std::string& name) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("bidlark-bench-blob-" + std::to_string(::getpid()) + "-" + name);
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
  return path;
}

struct TTimes {
  double Write = 1e300;
  double Read = 1e300;
  std::int64_t Stored = 0;
};

// ---- ours ----

TTimes RunOurs(const std::vector<Bytes>& values, std::size_t count, codec::TCompressionLevel level,
               bool encipher, int runs) {
  TTimes best;
  for (int run = 0; run < runs; ++run) {
    const auto folder = FreshFolder("ours");
    {
      files::TDiskPlainFileSystem fs(folder.string());
      engine::TaaPlainDatabaseAccess db(&fs, files::fsmDisk);
      engine::TDareDataManager dm("Values", &db);
      dm.SetNewTableOptions(level, encipher);
      dm.SetTablePassword("bench-password");
      dm.CreateTable({{"ID", engine::ftAutoInc, 0, false}, {"Data", engine::ftBlob, 0, false}}, {});
      if (dm.OpenTable() != engine::otrSuccess) std::abort();
      Bytes record(static_cast<std::size_t>(dm.GetRecordBufferSize()), 0);

      const double write = bench::timeSeconds([&] {
        for (std::size_t i = 0; i < count; ++i) {
          dm.aaAddBLOBRecord();
          engine::TaaMemoryBlobStream stream(values[i]);
          dm.aaWriteBLOBValue(&stream, 0, static_cast<std::int32_t>(i));
          (void)dm.aaAddRecord(record.data(), 0);
        }
        dm.FlushBuffers();
      });
      std::int64_t check = 0;
      const double read = bench::timeSeconds([&] {
        engine::TaaMemoryBlobStream stream;
        for (std::size_t i = 0; i < count; ++i) {
          dm.aaReadBLOBValue(&stream, 0, static_cast<std::int32_t>(i));
          check += stream.Size();
        }
      });
      std::int64_t expected = 0;
      for (std::size_t i = 0; i < count; ++i) expected += static_cast<std::int64_t>(values[i].size());
      if (check != expected) std::abort();
      std::int64_t stored = 0;
      for (std::int32_t r = 0; r < dm.BLOBRowCount(); ++r) stored += dm.BLOBs().Header(r, 0)->StoredSize;
      best.Write = std::min(best.Write, write);
      best.Read = std::min(best.Read, read);
      best.Stored = stored;
      dm.CloseTable();
    }
    std::filesystem::remove_all(folder);
  }
  return best;
}

// ---- SQLite ----

void Check(int rc, sqlite3* db, int expected = SQLITE_OK) {
  if (rc != expected) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
}

TTimes RunSqlite(const std::vector<Bytes>& values, std::size_t count, int runs) {
  TTimes best;
  for (int run = 0; run < runs; ++run) {
    const auto folder = FreshFolder("sqlite");
    sqlite3* db = nullptr;
    Check(sqlite3_open((folder / "values.db").string().c_str(), &db), db);
    Check(sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, data BLOB)", nullptr, nullptr, nullptr),
          db);
    const double write = bench::timeSeconds([&] {
      Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
      sqlite3_stmt* insert = nullptr;
      Check(sqlite3_prepare_v2(db, "INSERT INTO t(id, data) VALUES(?, ?)", -1, &insert, nullptr), db);
      for (std::size_t i = 0; i < count; ++i) {
        sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i + 1));
        sqlite3_bind_blob(insert, 2, values[i].data(), static_cast<int>(values[i].size()), SQLITE_STATIC);
        Check(sqlite3_step(insert), db, SQLITE_DONE);
        sqlite3_reset(insert);
      }
      sqlite3_finalize(insert);
      Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    });
    std::int64_t check = 0;
    const double read = bench::timeSeconds([&] {
      sqlite3_stmt* select = nullptr;
      Check(sqlite3_prepare_v2(db, "SELECT data FROM t ORDER BY id", -1, &select, nullptr), db);
      Bytes out;
      while (sqlite3_step(select) == SQLITE_ROW) {
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(select, 0));
        const int n = sqlite3_column_bytes(select, 0);
        out.assign(p, p + n);
        check += n;
      }
      sqlite3_finalize(select);
    });
    sqlite3_close(db);
    std::int64_t expected = 0;
    for (std::size_t i = 0; i < count; ++i) expected += static_cast<std::int64_t>(values[i].size());
    if (check != expected) std::abort();
    best.Write = std::min(best.Write, write);
    best.Read = std::min(best.Read, read);
    std::filesystem::remove_all(folder);
  }
  return best;
}

// The compressor alone: every value compressed and decompressed once with
// the codec's routines, into buffers that are reused.
TTimes RunCodec(const std::vector<Bytes>& values, std::size_t count, codec::TCompressionLevel level) {
  TTimes t;
  std::vector<Bytes> packed(count);
  t.Write = bench::timeSeconds([&] {
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t n = 0;
      if (!codec::aaCompressBuffer(values[i].data(), values[i].size(), packed[i], n, level)) std::abort();
      packed[i].resize(n);
    }
  });
  Bytes out;
  t.Read = bench::timeSeconds([&] {
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t n = values[i].size();
      if (!codec::aaDecompressBuffer(packed[i].data(), packed[i].size(), out, level, n)) std::abort();
    }
  });
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  // An optional argument names the levels to run ("none,fastest"); all by default.
  const std::string only = argc > 1 ? std::string(",") + argv[1] + "," : std::string();
  engine::TEST_SetMinPasswordTestTime(std::chrono::milliseconds(0));
  constexpr std::size_t kAll = 10'000;
  constexpr std::size_t kPpm = 1'000;
  const std::vector<Bytes> values = MakeValues(kAll);
  std::int64_t total = 0, totalPpm = 0;
  for (std::size_t i = 0; i < kAll; ++i) {
    total += static_cast<std::int64_t>(values[i].size());
    if (i < kPpm) totalPpm += static_cast<std::int64_t>(values[i].size());
  }
  std::printf("INFO blob values: %zu, %.1f MB; PPM levels: first %zu, %.1f MB\n", kAll, total / 1e6, kPpm,
              totalPpm / 1e6);

  const TTimes sqliteAll = RunSqlite(values, kAll, 3);
  const TTimes sqlitePpm = RunSqlite(values, kPpm, 3);
  std::printf("INFO sqlite write %.3f s, read %.3f s (all); write %.3f s, read %.3f s (first %zu)\n",
              sqliteAll.Write, sqliteAll.Read, sqlitePpm.Write, sqlitePpm.Read, kPpm);

  struct TLevel {
    codec::TCompressionLevel Level;
    const char* Name;
  };
  const TLevel levels[] = {{codec::clNone, "none"},
                           {codec::clFastest, "fastest"},
                           {codec::clDefault, "default"},
                           {codec::clMax, "max"}};
  TTimes codecFloor;
  for (const TLevel& level : levels) {
    if (!only.empty() && only.find(std::string(",") + level.Name + ",") == std::string::npos) continue;
    const bool ppm = level.Level == codec::clDefault || level.Level == codec::clMax;
    const std::size_t count = ppm ? kPpm : kAll;
    const TTimes& peer = ppm ? sqlitePpm : sqliteAll;
    const std::int64_t bytes = ppm ? totalPpm : total;
    if (level.Level != codec::clNone) {
      const TTimes floor = RunCodec(values, count, level.Level);
      std::printf("INFO codec_%s compress %.3f s, decompress %.3f s\n", level.Name, floor.Write, floor.Read);
      codecFloor = floor;
    }
    for (const bool encipher : {false, true}) {
      const TTimes ours = RunOurs(values, count, level.Level, encipher, ppm ? 1 : 3);
      const std::string name = std::string(level.Name) + (encipher ? "_enciphered" : "");
      std::printf("INFO blob_%s write %.3f s, read %.3f s, stored/value = %.3f\n", name.c_str(), ours.Write,
                  ours.Read, static_cast<double>(ours.Stored) / static_cast<double>(bytes));
      bench::printRatio("blob_write_" + name, "sqlite", ours.Write, peer.Write);
      bench::printRatio("blob_read_" + name, "sqlite", ours.Read, peer.Read);
      if (level.Level != codec::clNone && !encipher) {
        bench::printRatio("blob_write_" + name, "codec", ours.Write, codecFloor.Write);
        bench::printRatio("blob_read_" + name, "codec", ours.Read, codecFloor.Read);
      }
    }
  }
  return 0;
}

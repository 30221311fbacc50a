// A process that adds records in bulk is killed at random moments, many
// times. Every time the table opens again: its records and indexes check
// out, no record appears that was never added, and every record whose flush
// the writer had completed before the kill is there byte for byte.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>

#include "EngineTestSupport.h"
#include "engine/EngineTestAccess.h"
#include "engine/blob/BlobStream.h"
#include "files/DiskPlainFileSystem.h"
#include "files/SFSPlainFileSystem.h"
#include "support/TestSupport.h"

namespace bidlark::engine::test {
namespace {

std::vector<TaaFieldDef> Fields() {
  return {{"ID", ftAutoInc, 0, false}, {"Name", ftString, 20, false}, {"Price", ftCurrency, 0, false}};
}

// The bytes of the record with this ID: everything follows from the ID, so
// a record that was never added cannot pass for one.
std::vector<std::uint8_t> RecordFor(const TDareDataManager& dm, std::int32_t id) {
  auto record = TRecordBuilder(dm)
                    .Text("Name", "record " + std::to_string(id))
                    .Number("Price", id * 1.25)
                    .ID(id)
                    .Build();
  record.resize(static_cast<std::size_t>(dm.GetRecordSize()));
  return record;
}

// What the writer reports once its table is open, before the first add.
constexpr std::int32_t kStarted = -1;

// The writer: adds records until it is killed. After each add that flushed
// the log (records, then the header counting them), it reports the record
// count now on disk through the pipe.
[[noreturn]] void Writer(const std::string& folder, int reportFd) {
  files::TDiskPlainFileSystem fs(folder);
  TaaPlainDatabaseAccess database(&fs, files::fsmDisk);
  TDareDataManager dm("Crash", &database);
  if (dm.OpenTable() != otrSuccess) _exit(2);
  // Small batches: the log flushes every millisecond or so, so the kills
  // land before, inside and after flushes alike.
  engine::TEngineTestAccess::BufferLog(dm)->MaxEntries = 100;
  const std::int32_t started = kStarted;
  if (write(reportFd, &started, sizeof started) != sizeof started) _exit(3);
  for (;;) {
    const std::int32_t id = dm.GetTableHeader().AutoIncValue + 1;
    std::vector<std::uint8_t> record = RecordFor(dm, id);
    record.resize(static_cast<std::size_t>(dm.GetRecordBufferSize()));
    (void)dm.aaAddRecord(record.data(), 0);
    if (engine::TEngineTestAccess::BufferLog(dm)->EntryCount() == 0) {
      const std::int32_t flushed = dm.GetRecordCount();
      if (write(reportFd, &flushed, sizeof flushed) != sizeof flushed) _exit(3);
    }
  }
}

TEST(CrashTest, KilledWritersNeverLeaveADamagedTable) {
  TEngineTestTable table(Fields(), {{"ByName", "Name", ixDescending, "", ""}},
                         {TStorage::Disk, "Crash", "", false});
  std::mt19937 random(20240601);
  std::int32_t survivors = 0;
  std::int32_t everFlushed = 0;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    bidlark::test::TReportingChild writer([&](int reportFd) { Writer(table.folder().string(), reportFd); });
    // The kill comes at a random moment after the writer began to add
    // (opening takes longer under sanitizers and is not what is tested).
    std::int32_t first = 0;
    ASSERT_TRUE(writer.Read(first)) << "the writer did not start";
    ASSERT_EQ(first, kStarted);
    usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(0, 25'000)(random)));
    const int status = writer.Kill();
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself, status " << status;
    std::int32_t flushed = 0;
    for (std::int32_t count = 0; writer.Read(count);) flushed = std::max(flushed, count);

    ASSERT_EQ(table.Open(), otrSuccess) << table.dm().GetOpenErrorMessage();
    TDareDataManager& dm = table.dm();
    const std::int32_t count = dm.GetRecordCount();
    ASSERT_GE(count, flushed) << "a completed flush was lost";
    ASSERT_GE(count, survivors) << "records of an earlier round were lost";
    EXPECT_EQ(dm.GetTableHeader().AutoIncValue, count);
    EXPECT_EQ(table.FileBytes(".dat").size(),
              static_cast<std::size_t>(dm.GetDataOffset()) +
                  static_cast<std::size_t>(count) * static_cast<std::size_t>(dm.GetRecordSize()));
    for (std::int32_t r = 0; r < count; ++r) {
      const std::uint8_t* p = engine::TEngineTestAccess::RecordsArray(dm)->GetRecordDataPtr(r);
      const std::vector<std::uint8_t> want = RecordFor(dm, r + 1);
      ASSERT_EQ(std::memcmp(p, want.data(), want.size()), 0) << "record " << r;
    }
    for (std::int32_t i = 0; i < dm.GetIndexCount(); ++i) {
      ASSERT_EQ(dm.GetIndexArray(i).Count(), count);
      ASSERT_EQ(dm.CheckIndex(i), -1) << dm.GetIndex(i).Name;
    }
    everFlushed = std::max(everFlushed, flushed);
    table.Close();
    survivors = count;
    // Keep the table small enough that checking it stays quick.
    if (count > 20000) {
      table.dm().EmptyTable();
      survivors = 0;
    }
  }
  EXPECT_GT(everFlushed, 0) << "the writers never got a record to disk";
}

// ---- tables with a memo field, in a folder and in containers ----

// Where the BLOB table lives and what is enciphered.
struct TBLOBCrashCase {
  const char* Name;
  bool Container;
  const char* ContainerPassword;
  const char* TablePassword;
  // A kill that costs the container a page of its own (a page of the .dat
  // file no longer reads, or the next writer's first write into the .bdf
  // file fails) is a fault of the container below the table: it is counted
  // and reported, the round starts afresh on a new database so that the
  // other rounds still check the memos, and the test fails.
  bool CountsContainerFaults = false;
};

void PrintTo(const TBLOBCrashCase& c, std::ostream* os) {
  *os << c.Name;
}

std::vector<TaaFieldDef> MemoFields() {
  return {{"ID", ftAutoInc, 0, false}, {"Name", ftString, 20, false}, {"Notes", ftMemo, 0, false}};
}

constexpr std::int32_t kNotesField = 1;

// The memo of the record with this ID: its length and bytes follow from the
// ID, so a value of another record or a stale block cannot pass for it.
std::vector<std::uint8_t> MemoFor(std::int32_t id) {
  const std::size_t size = 40 + static_cast<std::size_t>(id * 37 % 1500);
  std::vector<std::uint8_t> memo(size);
  std::uint32_t x = static_cast<std::uint32_t>(id) * 2654435761U + 1;
  for (auto& b : memo) {
    x = x * 1664525U + 1013904223U;
    b = static_cast<std::uint8_t>('a' + (x >> 24) % 26);
  }
  return memo;
}

// The storage of one round: the folder's files or the container's.
class TCrashStorage {
 public:
  TCrashStorage(const TBLOBCrashCase& c, const std::filesystem::path& folder, bool create) {
    if (c.Container) {
      fs_ = std::make_unique<files::TSFSPlainFileSystem>((folder / "Crash.db").string(), c.ContainerPassword,
                                                         files::fsmVADI, false, false, create);
      database_ = std::make_unique<TaaPlainDatabaseAccess>(fs_.get(), files::fsmVADI);
    } else {
      fs_ = std::make_unique<files::TDiskPlainFileSystem>(folder.string());
      database_ = std::make_unique<TaaPlainDatabaseAccess>(fs_.get(), files::fsmDisk);
    }
    dm_ = std::make_unique<TDareDataManager>("Memos", database_.get());
    dm_->SetTablePassword(c.TablePassword);
  }
  ~TCrashStorage() { dm_.reset(); }
  TCrashStorage(const TCrashStorage&) = delete;
  TCrashStorage& operator=(const TCrashStorage&) = delete;
  TDareDataManager& dm() { return *dm_; }

 private:
  std::unique_ptr<files::TAbstractPlainFileSystem> fs_;
  std::unique_ptr<TaaPlainDatabaseAccess> database_;
  std::unique_ptr<TDareDataManager> dm_;
};

// The BLOB writer: a BLOB row, its memo, then the record, as a post of a
// new record does; reports the record count on disk after each flush.
void BLOBWrites(const TBLOBCrashCase& c, const std::filesystem::path& folder, int reportFd) {
  TCrashStorage storage(c, folder, false);
  TDareDataManager& dm = storage.dm();
  if (dm.OpenTable() != otrSuccess) _exit(2);
  // Three entries for the first record after a flush (the row, the memo,
  // the record), two for each further one: 61 lets the record's add flush.
  engine::TEngineTestAccess::BufferLog(dm)->MaxEntries = 61;
  const std::int32_t started = kStarted;
  if (write(reportFd, &started, sizeof started) != sizeof started) _exit(3);
  for (;;) {
    const std::int32_t id = dm.GetTableHeader().AutoIncValue + 1;
    const std::int32_t row = dm.GetRecordCount();
    dm.aaAddBLOBRecord();
    TaaMemoryBlobStream memo(MemoFor(id));
    dm.aaWriteBLOBValue(&memo, kNotesField, row);
    std::vector<std::uint8_t> record = TRecordBuilder(dm).Text("Name", "memo " + std::to_string(id)).Build();
    record.resize(static_cast<std::size_t>(dm.GetRecordBufferSize()));
    (void)dm.aaAddRecord(record.data(), 0);
    if (engine::TEngineTestAccess::BufferLog(dm)->EntryCount() == 0) {
      const std::int32_t flushed = dm.GetRecordCount();
      if (write(reportFd, &flushed, sizeof flushed) != sizeof flushed) _exit(3);
    }
  }
}

[[noreturn]] void BLOBWriter(const TBLOBCrashCase& c, const std::filesystem::path& folder, int reportFd) {
  try {
    BLOBWrites(c, folder, reportFd);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "writer: %s\n", e.what());
  }
  _exit(4);
}

class BLOBCrashTest : public ::testing::TestWithParam<TBLOBCrashCase> {};

TEST_P(BLOBCrashTest, EveryCountedRecordKeepsItsMemo) {
  const TBLOBCrashCase& c = GetParam();
  bidlark::test::TempDir folder;
  auto createTable = [&] {
    std::filesystem::remove_all(folder.path());
    std::filesystem::create_directories(folder.path());
    TCrashStorage storage(c, folder.path(), true);
    TDareDataManager& dm = storage.dm();
    engine::TEngineTestAccess::TableHeader(dm).Encrypted = c.TablePassword[0] != '\0' ? 1 : 0;
    engine::TEngineTestAccess::TableHeader(dm).BLOBCompression = 1;
    dm.CreateTable(MemoFields(), {{"ByName", "Name", 0, "", ""}});
  };
  createTable();
  std::mt19937 random(20270103);
  std::int32_t survivors = 0;
  std::int32_t everFlushed = 0;
  std::int32_t killsLosingMemos = 0;
  std::int32_t lostBefore = 0;
  std::int32_t containerFaults = 0;
  constexpr int kRounds = 14;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    bidlark::test::TReportingChild writer([&](int reportFd) { BLOBWriter(c, folder.path(), reportFd); });
    std::int32_t first = 0;
    ASSERT_TRUE(writer.Read(first)) << "the writer did not start";
    ASSERT_EQ(first, kStarted);
    usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(0, 80'000)(random)));
    const int status = writer.Kill();
    std::int32_t flushed = 0;
    for (std::int32_t count = 0; writer.Read(count);) flushed = std::max(flushed, count);
    auto containerFault = [&](const std::string& what) {
      ++containerFaults;
      std::printf("round %d: the container lost a page: %s\n", round, what.c_str());
      survivors = 0;
      lostBefore = 0;
    };
    if (!WIFSIGNALED(status)) {
      ASSERT_TRUE(c.CountsContainerFaults) << "the writer stopped by itself, status " << status;
      containerFault("the writer's write failed");
      createTable();
      continue;
    }

    bool restart = false;
    const char* phase = "opening the container";
    try {
      TCrashStorage storage(c, folder.path(), false);
      TDareDataManager& dm = storage.dm();
      phase = "opening the table";
      const int opened = dm.OpenTable();
      phase = "reading the records";
      if (opened != otrSuccess && c.CountsContainerFaults) {
        containerFault("the table does not open: " + dm.GetOpenErrorMessage());
        restart = true;
      } else {
        ASSERT_EQ(opened, otrSuccess) << dm.GetOpenErrorMessage();
      }
      const std::int32_t count = restart ? 0 : dm.GetRecordCount();
      if (!restart) {
        ASSERT_GE(count, flushed) << "a completed flush was lost";
        ASSERT_GE(count, survivors) << "records of an earlier round were lost";
        EXPECT_EQ(dm.GetTableHeader().AutoIncValue, count);
      }
      std::int32_t lostMemos = 0;
      for (std::int32_t r = 0; r < count && !restart; ++r) {
        std::int32_t id = 0;
        try {
          id = dm.GetRecordID(dm.GetRecordData(r));
        } catch (const std::exception& e) {
          const std::string what = "record " + std::to_string(r) + " of " + std::to_string(count) + " (" +
                                   std::to_string(flushed) + " flushed, " + std::to_string(survivors) +
                                   " before the kill) cannot be read: " + e.what();
          ASSERT_TRUE(c.CountsContainerFaults) << what;
          containerFault(what);
          restart = true;
          break;
        }
        ASSERT_EQ(id, r + 1) << "record " << r;
        TaaMemoryBlobStream memo;
        try {
          dm.aaReadBLOBValue(&memo, kNotesField, r);
        } catch (const std::exception& e) {
          ADD_FAILURE() << "record " << r << ": " << e.what();
        }
        if (memo.ReadAll() != MemoFor(id)) ++lostMemos;
      }
      if (!restart) {
        EXPECT_EQ(lostMemos, 0) << "records counted by the header without their memo";
        if (lostMemos > lostBefore) ++killsLosingMemos;
        lostBefore = lostMemos;
        everFlushed = std::max(everFlushed, flushed);
        survivors = count;
        phase = "closing the table";
        if (count > 3000) {
          dm.EmptyTable();
          survivors = 0;
          lostBefore = 0;
        }
        dm.CloseTable();
      }
      phase = "closing the container";
    } catch (const std::exception& e) {
      ASSERT_TRUE(c.CountsContainerFaults) << phase << ": " << e.what();
      containerFault(std::string(phase) + ": " + e.what());
      restart = true;
    }
    if (restart) createTable();
  }
  EXPECT_EQ(killsLosingMemos, 0) << "kills that lost memos";
  EXPECT_GT(everFlushed, 0) << "the writers never got a record to disk";
  EXPECT_EQ(containerFaults, 0) << "kills that cost the container a page";
  RecordProperty("container_faults", containerFaults);
}

INSTANTIATE_TEST_SUITE_P(
    Storages, BLOBCrashTest,
    ::testing::Values(TBLOBCrashCase{"Folder", false, "", ""},
                      TBLOBCrashCase{"FolderEncryptedTable", false, "", "table key"},
                      TBLOBCrashCase{"Container", true, "", "", true},
                      TBLOBCrashCase{"EncryptedContainer", true, "container key", "", true},
                      TBLOBCrashCase{"EncryptedContainerAndTable", true, "container key", "table key", true}),
    [](const ::testing::TestParamInfo<TBLOBCrashCase>& row) { return std::string(row.param.Name); });

}  // namespace
}  // namespace bidlark::engine::test

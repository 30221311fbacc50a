// A process that adds records in bulk is killed at random moments, many
// times. Every time the table opens again: its records and indexes check
// out, no record appears that was never added, and every record whose flush
// the writer had completed before the kill is there byte for byte.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "EngineTestSupport.h"
#include "files/DiskPlainFileSystem.h"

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
  record.resize(static_cast<std::size_t>(dm.RecordSize));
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
  dm.BufferLog->MaxEntries = 100;
  const std::int32_t started = kStarted;
  if (write(reportFd, &started, sizeof started) != sizeof started) _exit(3);
  for (;;) {
    const std::int32_t id = dm.TableHeader.AutoIncValue + 1;
    std::vector<std::uint8_t> record = RecordFor(dm, id);
    record.resize(static_cast<std::size_t>(dm.RecordBufferSize));
    (void)dm.aaAddRecord(record.data(), 0);
    if (dm.BufferLog->EntryCount() == 0) {
      const std::int32_t flushed = dm.TableHeader.RecordCount;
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
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipeFds[0]);
      Writer(table.folder().string(), pipeFds[1]);
    }
    close(pipeFds[1]);
    // The kill comes at a random moment after the writer began to add
    // (opening takes longer under sanitizers and is not what is tested).
    std::int32_t first = 0;
    ASSERT_EQ(read(pipeFds[0], &first, sizeof first), static_cast<ssize_t>(sizeof first))
        << "the writer did not start";
    ASSERT_EQ(first, kStarted);
    usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(0, 25'000)(random)));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself, status " << status;
    std::int32_t flushed = 0;
    for (std::int32_t count = 0; read(pipeFds[0], &count, sizeof count) == sizeof count;)
      flushed = std::max(flushed, count);
    close(pipeFds[0]);

    ASSERT_EQ(table.Open(), otrSuccess) << table.dm().OpenErrorMessage;
    TDareDataManager& dm = table.dm();
    const std::int32_t count = dm.TableHeader.RecordCount;
    ASSERT_GE(count, flushed) << "a completed flush was lost";
    ASSERT_GE(count, survivors) << "records of an earlier round were lost";
    EXPECT_EQ(dm.TableHeader.AutoIncValue, count);
    EXPECT_EQ(table.FileBytes(".dat").size(),
              static_cast<std::size_t>(dm.DataOffset) +
                  static_cast<std::size_t>(count) * static_cast<std::size_t>(dm.RecordSize));
    for (std::int32_t r = 0; r < count; ++r) {
      const std::uint8_t* p = dm.RecordsArray->GetRecordDataPtr(r);
      const std::vector<std::uint8_t> want = RecordFor(dm, r + 1);
      ASSERT_EQ(std::memcmp(p, want.data(), want.size()), 0) << "record " << r;
    }
    for (std::int32_t i = 0; i < dm.indexCount; ++i) {
      ASSERT_EQ(dm.IndexArrays[static_cast<std::size_t>(i)].Count(), count);
      ASSERT_EQ(dm.CheckIndex(i), -1) << dm.indexList[static_cast<std::size_t>(i)].Name;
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

}  // namespace
}  // namespace bidlark::engine::test

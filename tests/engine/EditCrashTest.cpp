// A process that saves single edits (a post, then the table's flush of the
// log, the header and the index file) is killed at random moments, many
// times. Every time the table opens again: each record is one of the
// versions its edits wrote, never older than the last one whose save
// completed, and every index is complete and in order (trusted or rebuilt).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "engine/EngineTestAccess.h"
#include "engine/index/IndexFilePieces.h"
#include "engine/support/LittleEndian.h"
#include "files/DiskPlainFileSystem.h"

namespace bidlark::engine::test {
namespace {

std::vector<TaaFieldDef> Fields() {
  return {{"ID", ftAutoInc, 0, false},
          {"Name", ftString, 20, false},
          {"City", ftString, 10, false},
          {"Qty", ftInteger, 0, false}};
}

// Enough records for several pieces per array.
constexpr std::int32_t kRecords = 2000;
const char* const kCities[] = {"Dallas", "dallas", "Austin", "Zurich", "Berlin", "Aachen"};

// Record recNo at `version` (its Qty): the other fields follow from both, so
// a record mixed from two versions cannot pass for one.
std::vector<std::uint8_t> RecordFor(const TDareDataManager& dm, std::int32_t recNo, std::int32_t version) {
  auto record =
      TRecordBuilder(dm)
          .Text("Name",
                "name " + std::to_string((std::int64_t{recNo} * 37 + std::int64_t{version} * 101) % 97))
          .Text("City", kCities[static_cast<std::size_t>((std::int64_t{recNo} + version) % 6)])
          .Int("Qty", version)
          .ID(recNo + 1)
          .Build();
  record.resize(static_cast<std::size_t>(dm.GetRecordSize()));
  return record;
}

struct TSaved {
  std::int32_t RecNo;
  std::int32_t Version;
};

// The writer: edits random records with rising versions; every edit or
// every second one is saved at once. After each completed save it reports
// the edits the save made durable.
[[noreturn]] void Writer(const std::string& folder, std::int32_t firstVersion, std::uint32_t seed,
                         int reportFd) {
  files::TDiskPlainFileSystem fs(folder);
  TaaPlainDatabaseAccess database(&fs, files::fsmDisk);
  TDareDataManager dm("Edits", &database);
  if (dm.OpenTable() != otrSuccess) _exit(2);
  const TSaved started{-1, -1};
  if (write(reportFd, &started, sizeof started) != sizeof started) _exit(3);
  std::mt19937 random(seed);
  std::vector<TSaved> pending;
  for (std::int32_t version = firstVersion;; ++version) {
    const auto recNo = static_cast<std::int32_t>(random() % kRecords);
    std::vector<std::uint8_t> record = RecordFor(dm, recNo, version);
    record.resize(static_cast<std::size_t>(dm.GetRecordBufferSize()));
    (void)dm.aaUpdateRecord(record.data(), 0, recNo);
    pending.push_back({recNo, version});
    if (random() % 2 == 0) continue;
    dm.FlushBuffers();
    dm.FlushIndexesToDisk();
    for (const TSaved& s : pending) {
      if (write(reportFd, &s, sizeof s) != sizeof s) _exit(3);
    }
    pending.clear();
  }
}

// The arrays read whole when first used, or attached to the index file and
// read and written back in pieces (the writer is killed while pieces are
// being read and written, too).
struct TArrayMode {
  const char* name;
  std::int32_t pieceMinimum;
};

class EditCrashTest : public ::testing::TestWithParam<TArrayMode> {
 protected:
  EditCrashTest() : saved_(IndexPieceMinimum()) { TEST_SetIndexPieceMinimum(GetParam().pieceMinimum); }
  ~EditCrashTest() override { TEST_SetIndexPieceMinimum(saved_); }

 private:
  std::int32_t saved_;
};

TEST_P(EditCrashTest, KilledEditorsLoseNoSavedEditAndLeaveNoIndexOutOfStep) {
  TEngineTestTable table(Fields(), {{"ByCityQty", "City;Qty", 0, "Qty", ""}},
                         {TStorage::Disk, "Edits", "", true});
  for (std::int32_t r = 0; r < kRecords; ++r) {
    std::vector<std::uint8_t> record = RecordFor(table.dm(), r, 0);
    table.Add(record);
  }
  table.Close();
  std::vector<std::int32_t> saved(kRecords, 0);  // the least version each record may hold
  std::mt19937 random(20270103);
  std::int32_t nextVersion = 1;
  std::int64_t savesSeen = 0;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const std::int32_t firstVersion = nextVersion;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipeFds[0]);
      Writer(table.folder().string(), firstVersion, static_cast<std::uint32_t>(round + 1), pipeFds[1]);
    }
    close(pipeFds[1]);
    TSaved first{};
    ASSERT_EQ(read(pipeFds[0], &first, sizeof first), static_cast<ssize_t>(sizeof first))
        << "the writer did not start";
    usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(0, 25'000)(random)));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself, status " << status;
    for (TSaved s{}; read(pipeFds[0], &s, sizeof s) == sizeof s; ++savesSeen) {
      saved[static_cast<std::size_t>(s.RecNo)] =
          std::max(saved[static_cast<std::size_t>(s.RecNo)], s.Version);
    }
    close(pipeFds[0]);

    ASSERT_EQ(table.Open(), otrSuccess) << table.dm().GetOpenErrorMessage();
    TDareDataManager& dm = table.dm();
    ASSERT_EQ(dm.GetRecordCount(), kRecords);
    const std::int32_t qty = dm.GetFieldOffset(dm.InternalGetFieldNo("Qty"));
    std::int32_t highest = 0;
    for (std::int32_t r = 0; r < kRecords; ++r) {
      const std::uint8_t* p = engine::TEngineTestAccess::RecordsArray(dm)->GetRecordDataPtr(r);
      const std::int32_t version = le::LoadI32(p + qty);
      ASSERT_GE(version, saved[static_cast<std::size_t>(r)]) << "a saved edit of record " << r << " was lost";
      const std::vector<std::uint8_t> want = RecordFor(dm, r, version);
      ASSERT_EQ(std::memcmp(p, want.data(), want.size()), 0) << "record " << r << " at version " << version;
      saved[static_cast<std::size_t>(r)] = version;  // what the next round starts from
      highest = std::max(highest, version);
    }
    for (std::int32_t i = 0; i < dm.GetIndexCount(); ++i) {
      ASSERT_EQ(dm.GetIndexArray(i).Count(), kRecords);
      ASSERT_EQ(dm.CheckIndex(i), -1) << dm.GetIndex(i).Name;
    }
    table.Close();
    nextVersion = std::max(highest, nextVersion) + 1000000;
  }
  EXPECT_GT(savesSeen, 0) << "the writers never completed a save";
}

INSTANTIATE_TEST_SUITE_P(Arrays, EditCrashTest,
                         ::testing::Values(TArrayMode{"ReadWhole", 0x7fffffff}, TArrayMode{"InPieces", 0}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace bidlark::engine::test

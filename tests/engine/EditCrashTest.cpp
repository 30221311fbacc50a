// A process that saves single edits (a post, then the table's flush of the
// log, the records and the header; the index file is left out of date and
// now and then written as the close writes it) is killed at random moments,
// many times. Every time the table opens again: each record is one of the
// versions its edits wrote, never older than the last one whose save
// completed, and every index holds exactly the order a clean build gives.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "support/TestSupport.h"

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
    // The table's flush: the records durable, the index file left behind.
    dm.FlushBuffers();
    // Now and then the index file is brought up to date as closing the
    // table does (in pieces when it can), or written whole.
    const auto indexWrite = random() % 16;
    if (indexWrite == 0) dm.FlushIndexesToDisk();
    if (indexWrite == 1) dm.SaveIndexesToDisk();
    for (const TSaved& s : pending) {
      if (write(reportFd, &s, sizeof s) != sizeof s) _exit(3);
    }
    pending.clear();
  }
}

// Every index of an open table holds exactly the order a clean build gives
// from its records.
void ExpectIndexesAsBuilt(TDareDataManager& dm) {
  const std::int32_t n = dm.GetRecordCount();
  for (std::int32_t i = 0; i < dm.GetIndexCount(); ++i) {
    const std::string name = dm.GetIndex(i).Name;
    const TaaIndexArray& array = dm.GetIndexArray(i);
    ASSERT_EQ(array.Count(), n) << name;
    std::vector<std::int32_t> opened(static_cast<std::size_t>(n));
    array.CopyTo(opened.data(), 0, n);
    dm.BuildIndex(i);
    std::vector<std::int32_t> built(static_cast<std::size_t>(n));
    dm.GetIndexArray(i).CopyTo(built.data(), 0, n);
    ASSERT_EQ(opened, built) << "index " << name << " differs from a clean build";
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
    const std::int32_t firstVersion = nextVersion;
    bidlark::test::TReportingChild writer([&](int reportFd) {
      Writer(table.folder().string(), firstVersion, static_cast<std::uint32_t>(round + 1), reportFd);
    });
    TSaved first{};
    ASSERT_TRUE(writer.Read(first)) << "the writer did not start";
    usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(0, 25'000)(random)));
    const int status = writer.Kill();
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself, status " << status;
    for (TSaved s{}; writer.Read(s); ++savesSeen) {
      saved[static_cast<std::size_t>(s.RecNo)] =
          std::max(saved[static_cast<std::size_t>(s.RecNo)], s.Version);
    }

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
    ExpectIndexesAsBuilt(dm);
    table.Close();
    nextVersion = std::max(highest, nextVersion) + 1000000;
  }
  EXPECT_GT(savesSeen, 0) << "the writers never completed a save";
}

INSTANTIATE_TEST_SUITE_P(Arrays, EditCrashTest,
                         ::testing::Values(TArrayMode{"ReadWhole", 0x7fffffff}, TArrayMode{"InPieces", 0}),
                         [](const auto& p) { return std::string(p.param.name); });

// Saves of edits, each a run of edits followed by the table's flush, and
// then the process ends without closing the table.
struct TDeferredSaves {
  const char* name;
  std::vector<std::int32_t> editsPerSave;
};

class DeferredIndexFileTest : public ::testing::TestWithParam<TDeferredSaves> {};

TEST_P(DeferredIndexFileTest, FlushLeavesIndexFileBehindAndOpenAfterCrashRebuildsIt) {
  TEngineTestTable table(Fields(), {{"ByCityQty", "City;Qty", 0, "Qty", ""}, {"ByName", "Name", 0, "", ""}},
                         {TStorage::Disk, "Edits", "", true});
  for (std::int32_t r = 0; r < kRecords; ++r) table.Add(RecordFor(table.dm(), r, 0));
  table.Close();
  const std::vector<std::uint8_t> idxBefore = table.FileBytes(".idx");

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    files::TDiskPlainFileSystem fs(table.folder().string());
    TaaPlainDatabaseAccess database(&fs, files::fsmDisk);
    TDareDataManager dm("Edits", &database);
    if (dm.OpenTable() != otrSuccess) _exit(2);
    std::int32_t version = 1;
    for (const std::int32_t edits : GetParam().editsPerSave) {
      for (std::int32_t e = 0; e < edits; ++e, ++version) {
        const std::int32_t recNo = (version * 389) % kRecords;
        std::vector<std::uint8_t> record = RecordFor(dm, recNo, version);
        record.resize(static_cast<std::size_t>(dm.GetRecordBufferSize()));
        (void)dm.aaUpdateRecord(record.data(), 0, recNo);
      }
      dm.FlushBuffers();
    }
    _exit(0);  // killed before the table is closed
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  // Only the stamp of the index file changed, to one the table's counter
  // does not reach.
  const std::vector<std::uint8_t> idxAfter = table.FileBytes(".idx");
  ASSERT_EQ(idxAfter.size(), idxBefore.size());
  EXPECT_TRUE(std::equal(idxAfter.begin() + 4, idxAfter.end(), idxBefore.begin() + 4));

  ASSERT_EQ(table.Open(), otrSuccess) << table.dm().GetOpenErrorMessage();
  TDareDataManager& dm = table.dm();
  EXPECT_NE(le::LoadI32(idxAfter.data()), dm.GetChangeCount());
  std::vector<std::int32_t> want(kRecords, 0);
  std::int32_t version = 1;
  for (const std::int32_t edits : GetParam().editsPerSave) {
    for (std::int32_t e = 0; e < edits; ++e, ++version)
      want[static_cast<std::size_t>((version * 389) % kRecords)] = version;
  }
  for (std::int32_t r = 0; r < kRecords; ++r) {
    const std::vector<std::uint8_t> expected = RecordFor(dm, r, want[static_cast<std::size_t>(r)]);
    ASSERT_EQ(std::memcmp(engine::TEngineTestAccess::RecordsArray(dm)->GetRecordDataPtr(r), expected.data(),
                          expected.size()),
              0)
        << "record " << r;
  }
  ExpectIndexesAsBuilt(dm);
  table.Close();
  // Closed, the index file is as a whole write makes it.
  const std::vector<std::uint8_t> closed = table.FileBytes(".idx");
  ASSERT_EQ(table.Open(), otrSuccess);
  table.dm().SaveIndexesToDisk();
  EXPECT_EQ(table.FileBytes(".idx"), closed);
  table.Close();
}

INSTANTIATE_TEST_SUITE_P(Saves, DeferredIndexFileTest,
                         ::testing::Values(TDeferredSaves{"OneSave", {1}},
                                           TDeferredSaves{"TwoSavesOfOneEdit", {1, 1}},
                                           TDeferredSaves{"ThreeSavesOfOneEdit", {1, 1, 1}},
                                           TDeferredSaves{"SavesOfSeveralEdits", {5, 1, 3, 7}}),
                         [](const auto& p) { return std::string(p.param.name); });

// The close after deferred saves writes the index file to the bytes the
// saves with the index file written each time leave.
TEST(DeferredIndexFileClose, ClosedFilesMatchThoseOfSavesThatWroteTheIndexFile) {
  std::vector<std::vector<std::uint8_t>> files[2];
  for (int writeEachTime = 0; writeEachTime < 2; ++writeEachTime) {
    TEngineTestTable table(Fields(), {{"ByCityQty", "City;Qty", 0, "Qty", ""}},
                           {TStorage::Disk, "Edits", "", true});
    for (std::int32_t r = 0; r < kRecords; ++r) table.Add(RecordFor(table.dm(), r, 0));
    table.Close();
    ASSERT_EQ(table.Open(), otrSuccess);
    TDareDataManager& dm = table.dm();
    for (std::int32_t version = 1; version <= 40; ++version) {
      const std::int32_t recNo = (version * 577) % kRecords;
      std::vector<std::uint8_t> record = RecordFor(dm, recNo, version);
      record.resize(static_cast<std::size_t>(dm.GetRecordBufferSize()));
      (void)dm.aaUpdateRecord(record.data(), 0, recNo);
      dm.FlushBuffers();
      if (writeEachTime != 0) dm.FlushIndexesToDisk();
    }
    table.Close();
    for (const char* ext : {".dat", ".idx"}) files[writeEachTime].push_back(table.FileBytes(ext));
  }
  EXPECT_EQ(files[0][0], files[1][0]) << ".dat";
  EXPECT_EQ(files[0][1], files[1][1]) << ".idx";
}

}  // namespace
}  // namespace bidlark::engine::test

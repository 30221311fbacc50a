// A process that restructures or repairs a table over and over is killed at
// random moments. Every time, either the table or one of its backups still
// holds every record as it was; the survivor is put back under the table's
// name and the next round starts from it.

#include <gmock/gmock.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "DareDatasetTestSupport.h"
#include "dataset/DatabaseRegistry.h"
#include "engine/DataManager.h"
#include "support/TestSupport.h"

namespace bidlark::dataset::test {
namespace {

using framework::TDataSet;

std::vector<std::vector<std::string>> rowsOf(TDataSet& ds) {
  std::vector<std::vector<std::string>> rows;
  for (ds.First(); !ds.Eof(); ds.Next()) {
    std::vector<std::string> row;
    for (std::int32_t i = 0; i < ds.FieldCount(); ++i) row.push_back(ds.Fields()[i].AsString());
    rows.push_back(row);
  }
  return rows;
}

class RebuildCrashTest : public DareDatasetTest {
 protected:
  void MakeItems(std::int32_t count) {
    auto ds = NewDataset("Items");
    ds->FieldDefs().Add("ID", engine::ftAutoInc);
    ds->FieldDefs().Add("Name", engine::ftString, 30);
    ds->FieldDefs().Add("Qty", engine::ftInteger);
    ds->FieldDefs().Add("Note", engine::ftMemo);
    ds->CreateTable({{"ByName", "Name", 0, "", ""}});
    ds->Open();
    for (std::int32_t i = 1; i <= count; ++i) {
      ds->Append();
      ds->FieldByName("Name").SetAsString("item " + std::to_string(i * 7919 % count));
      ds->FieldByName("Qty").SetAsInteger(i);
      if (i % 3 == 0)
        ds->FieldByName("Note").SetAsString(std::string(static_cast<std::size_t>(i % 700), 'n'));
      ds->Post();
    }
    expected_ = rowsOf(*ds);
    ds->Close();
  }

  // Whether the table holds exactly the expected records.
  bool Complete(const std::string& table) {
    try {
      auto ds = NewDataset(table);
      ds->Open();
      return rowsOf(*ds) == expected_;
    } catch (const std::exception&) {
      return false;
    }
  }

  std::vector<std::string> Tables() {
    auto ds = NewDataset();
    std::vector<std::string> list;
    ds->GetTableNameList(list);
    return list;
  }

  // Leaves Items complete and no backup: false when nothing complete is left.
  bool Recover() {
    std::vector<std::string> backups;
    for (const std::string& t : Tables())
      if (t.rfind("Items_backup", 0) == 0) backups.push_back(t);
    bool ok = Complete("Items");
    if (!backups.empty()) ++roundsWithBackup_;
    if (!ok) ++roundsFromBackup_;
    for (const std::string& b : backups) {
      if (!ok && Complete(b)) {
        NewDataset(b)->RenameTable("Items");
        ok = Complete("Items");
      } else {
        NewDataset(b)->DeleteTable();
      }
    }
    aaShutdownEngine();
    return ok;
  }

  [[noreturn]] void Rebuilder(bool repair, int startedFd) {
    const char started = 1;
    if (write(startedFd, &started, 1) != 1) _exit(3);
    try {
      for (int round = 0;; ++round) {
        auto ds = NewDataset("Items");
        if (repair) {
          std::string log;
          ds->RepairTable(log);
        } else {
          ds->RestructureTable(false, "", static_cast<std::uint8_t>(round % 2), round % 2 == 0 ? 64 : 512);
        }
      }
    } catch (...) {
      _exit(2);
    }
  }

  void Run(bool repair, int rounds) {
    MakeItems(1500);
    // One rebuild, timed, sets the window the kills fall in.
    const auto t0 = std::chrono::steady_clock::now();
    {
      auto ds = NewDataset("Items");
      std::string log;
      if (repair) {
        ASSERT_TRUE(ds->RepairTable(log)) << log;
      } else {
        ds->RestructureTable();
      }
    }
    const auto took =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    ASSERT_TRUE(Complete("Items"));
    aaShutdownEngine();
    std::mt19937 random(repair ? 7 : 11);
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      bidlark::test::TReportingChild rebuilder([&](int reportFd) { Rebuilder(repair, reportFd); });
      char started = 0;
      ASSERT_TRUE(rebuilder.Read(started));
      const auto wait = std::uniform_int_distribution<std::int64_t>(0, 2 * took.count())(random);
      usleep(static_cast<useconds_t>(wait));
      const int status = rebuilder.Kill();
      ASSERT_TRUE(WIFSIGNALED(status)) << "the rebuilder stopped by itself, status " << status;
      ASSERT_TRUE(Recover()) << "neither the table nor a backup is complete";
    }
    // The kills fell inside rebuilds, some while the table itself was being
    // refilled.
    EXPECT_GT(roundsWithBackup_, 0);
  }
  int roundsWithBackup_ = 0;
  int roundsFromBackup_ = 0;

  std::vector<std::vector<std::string>> expected_;
};

TEST_P(RebuildCrashTest, KilledRestructureLeavesTheTableOrItsBackup) {
  Run(false, 30);
}

TEST_P(RebuildCrashTest, KilledRepairLeavesTheTableOrItsBackup) {
  Run(true, 30);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RebuildCrashTest, testing::Values(DbKind::Container, DbKind::Folder),
                         [](const testing::TestParamInfo<DbKind>& row) { return kindName(row.param); });

}  // namespace
}  // namespace bidlark::dataset::test

// Tables that cannot be opened: each gives the dataset's code and message,
// leaves the session closed and leaves no manager behind.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "DatasetTestSupport.h"
#include "container/OsFile.h"
#include "dataset/Database.h"
#include "dataset/DatabaseManager.h"
#include "dataset/DatabaseRegistry.h"
#include "dataset/TableSession.h"
#include "engine/DataManager.h"

namespace bidlark::dataset::test {
namespace {

namespace fs = std::filesystem;

class OpenFailuresTest : public EngineTest {};

// What openFailure took from the exception. The code stays 0 when the table opened after all,
// which matches no expected code.
struct Failure {
  int code = 0;
  std::string message;
  std::string reason;
};

// Catches only EDatasetOpenError. Any other exception passes through and fails the test, so a
// damaged table cannot get by with the wrong kind of error.
Failure openFailure(TaaTableSession& session) {
  try {
    session.Open();
  } catch (const EDatasetOpenError& e) {
    return {e.Code(), e.what(), e.Reason()};
  }
  ADD_FAILURE() << "the table opened";
  return {};
}

TEST_F(OpenFailuresTest, EachDamageGivesItsCodeAndMessage) {
  struct Case {
    const char* name;
    // Prepares the copy of folder-db (a folder with Sales.dat and Sales.idx).
    std::function<void(const fs::path& folder)> damage;
    const char* table;
    // -1 stands with the message that the table does not exist, -4 with the one about missed or
    // locked files.
    int code;
    const char* message;
    const char* reason;  // "" when none is expected
  };
  // Owns the lock taken by one of the cases. It lives outside the lambda because the file must
  // still be locked when the session tries to open the table, after `damage` has returned.
  std::vector<container::OsFile> locks;
  const Case cases[] = {
      {"a table that is not there", [](const fs::path&) {}, "Orders", -1,
       "TDareDataset.OpenTable - table \"Orders\" does not exist.", ""},
      {"the data file missing", [](const fs::path& f) { fs::remove(f / "Sales.dat"); }, "Sales", -1,
       "TDareDataset.OpenTable - table \"Sales\" does not exist.", ""},
      {"the data file locked by another open",
       [&](const fs::path& f) {
         container::OsFile lock;
         ASSERT_EQ(lock.open((f / "Sales.dat").string(), {.access = container::OsAccess::ReadWrite,
                                                          .share = container::OsShare::Exclusive}),
                   0);
         // Moved, not left to go out of scope, so the exclusive open lasts beyond this lambda.
         locks.push_back(std::move(lock));
       },
       "Sales", -4, "TDareDataset.OpenTable - some table files are missed or locked.",
       "TDareDataManager.OpenFiles - can not open file \"Sales.dat\", bCreated = 0, ReadOnly = 0"},
      {"a newer table format",
       [](const fs::path& f) {
         auto bytes = bidlark::test::readBytes(f / "Sales.dat");
         // Higher than the 2.20 the engine names as its current version in the expected reason.
         // The version is a double at byte 40 of the data file, so only those eight bytes change
         // and the rest of the header stays valid.
         const double version = 2.3;
         std::memcpy(bytes.data() + 40, &version, sizeof version);
         bidlark::test::writeBytes(f / "Sales.dat", bytes);
       },
       "Sales", -4, "TDareDataset.OpenTable - some table files are missed or locked.",
       "Error in TDareDataManager.OpenTable - Invalid db engine version in file Sales.dat (version = 2.30, "
       "internalCurrentVersion = 2.20) !"},
      {"a data file cut inside its header", [](const fs::path& f) { fs::resize_file(f / "Sales.dat", 30); },
       "Sales", -4, "TDareDataset.OpenTable - some table files are missed or locked.", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a folder of its own (db0, db1 and so on), so the damage done by one cannot
    // reach the next.
    const fs::path folder = dir_ / ("db" + std::to_string(n++));
    fs::create_directories(folder);
    for (const char* file : {"Sales.dat", "Sales.idx"}) {
      fs::copy_file(fixturePath("folder-db") / file, folder / file);
      // copy_file carries the permissions over, so a copy of a read-only fixture would be
      // read-only too, and the tables here are opened for writing.
      fs::permissions(folder / file, fs::perms::owner_write, fs::perm_options::add);
    }
    c.damage(folder);
    TaaTableSession session;
    session.SetDatabaseName(folder.string());
    session.SetTableName(c.table);
    const Failure failure = openFailure(session);
    EXPECT_EQ(failure.code, c.code) << c.name;
    EXPECT_EQ(failure.message, c.message) << c.name;
    // An empty expected reason means the text is not pinned down. For code -4 the check below
    // still demands that some reason was given.
    if (*c.reason != '\0') {
      EXPECT_EQ(failure.reason, c.reason) << c.name;
    }
    if (c.code == -4) {
      EXPECT_FALSE(failure.reason.empty()) << c.name;
    }
    EXPECT_FALSE(session.GetActive()) << c.name;
    // A failed open must undo whatever it had set up, at the database level and at the table
    // level. A leftover manager would also carry over into the next case.
    EXPECT_TRUE(DatabaseManagerList().Items().empty()) << c.name;
    EXPECT_TRUE(engine::DataManagerList().Items().empty()) << c.name;
  }
}

TEST_F(OpenFailuresTest, ABLOBTableWithoutItsBLOBDataFileIsRefused) {
  // The Notes table copied from its container into a folder, without the
  // BLOB data file.
  const fs::path container = copyFixture("notes-blob.edb", dir_.path());
  const fs::path folder = dir_ / "notes";
  fs::create_directories(folder);
  // The files are taken out of the container through a manager fetched directly, without a
  // component or a session.
  TDareDatabaseManager* manager = aaGetDatabaseManager(container.string());
  for (const char* file : {"Notes.dat", "Notes.idx", "Notes.bif"}) {
    ASSERT_TRUE(manager->aaCopyFile(file, file, files::fsmDefault, folder.string())) << file;
  }
  // With the copying done nothing uses the manager, so it must agree to go. If it stayed, the
  // empty-list check at the end would fail for a reason unrelated to the refused open.
  EXPECT_TRUE(manager->CheckToDestroy());
  TaaTableSession session;
  session.SetDatabaseName(folder.string());
  session.SetTableName("Notes");
  const Failure failure = openFailure(session);
  EXPECT_EQ(failure.code, -4);
  EXPECT_EQ(failure.message, "TDareDataset.OpenTable - some table files are missed or locked.");
  EXPECT_FALSE(session.GetActive());
  EXPECT_TRUE(DatabaseManagerList().Items().empty());
}

TEST_F(OpenFailuresTest, MissingIndexFileIsMadeAgain) {
  const fs::path folder = copyFixture("folder-db", dir_.path());
  fs::remove(folder / "Sales.idx");
  auto session = salesSession(folder);
  session->Open();
  EXPECT_EQ(session->DataManager()->GetRecordCount(), 300);
  EXPECT_NO_THROW(session->DataManager()->CheckAllIndexes());
  session->Close();
  // Checked after the close: the rebuilt index has to be on disk as well as in memory.
  EXPECT_TRUE(fs::exists(folder / "Sales.idx"));
}

TEST_F(OpenFailuresTest, AFileThatIsNotAContainer) {
  const fs::path junk = dir_ / "junk.edb";
  // 5000 bytes of the letter A, which form no container header.
  bidlark::test::writeBytes(junk, std::vector<std::uint8_t>(5000, 0x41));
  {
    TDareDatabase database;
    database.SetDatabaseFileName(junk.string());
    // Same message as for a wrong password: the two cases are not told apart for the user.
    EXPECT_EQ(errorOf([&] { database.Open(); }),
              "TDareDatabaseManager.SetConnected - Invalid password or corrupted database file.");
    EXPECT_FALSE(database.GetConnected());
    EXPECT_FALSE(database.GetEncrypted());
  }
  // Without a component the dataset finds no table in it.
  TaaTableSession session;
  session.SetDatabaseFileName(junk.string());
  session.SetTableName("Sales");
  EXPECT_EQ(openFailure(session).message, "TDareDataset.OpenTable - table \"Sales\" does not exist.");
  EXPECT_TRUE(DatabaseManagerList().Items().empty());
  // Neither failed attempt may write to a file that is not a database, so its bytes are compared
  // with what was put there.
  EXPECT_EQ(bidlark::test::readBytes(junk), std::vector<std::uint8_t>(5000, 0x41));
}

}  // namespace
}  // namespace bidlark::dataset::test

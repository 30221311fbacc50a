// The database component and the database manager: which storage a name
// means, shared managers and their life, connection conflicts, the
// in-memory copy rule, file copies, and the database-wide operations.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "DatasetTestSupport.h"
#include "codec/LittleEndian.h"
#include "container/SingleFileSystem.h"
#include "dataset/DareDataset.h"
#include "dataset/Database.h"
#include "dataset/DatabaseManager.h"
#include "dataset/DatabaseRegistry.h"
#include "dataset/TableSession.h"
#include "engine/DataManager.h"
#include "files/PFSManager.h"

namespace bidlark::dataset::test {
namespace {

namespace fs = std::filesystem;
using bidlark::test::readBytes;

// Used to spell a path or alias in another case. The lambda takes unsigned char because
// std::toupper is undefined for negative char values.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

class DatabaseManagerTest : public EngineTest {
 protected:
  // Creates the folder at once instead of only naming it, because a bare name is taken as folder
  // storage when such a folder exists and as a container file when it does not.
  fs::path folder(const std::string& name) {
    fs::path p = dir_ / name;
    fs::create_directories(p);
    return p;
  }
};

// ---- which storage a name means ----

TEST_F(DatabaseManagerTest, StorageFollowsWhatTheNameNames) {
  // One path that exists as a folder and one that does not exist at all. The first appears below
  // under both kinds of storage, so the property that carries the name matters as well as the
  // disk.
  const fs::path existingFolder = folder("db-folder");
  const std::string missing = (dir_ / "shop.edb").string();
  struct Case {
    const char* name;
    std::function<TDareDatabaseManager*()> make;
    std::string path;
    bool singleFile;
  };
  TaaTableSession byName;
  TaaTableSession byMissingName;
  TaaTableSession byFileName;
  // SetDatabaseName leaves the choice to the disk: an existing folder gives folder storage,
  // anything else a single file. SetDatabaseFileName means a single file even when the path is a
  // folder. No database is opened here, so the paths need not hold a real container.
  byName.SetDatabaseName(existingFolder.string());
  byMissingName.SetDatabaseName(missing);
  byFileName.SetDatabaseFileName(existingFolder.string());
  TDareDatabase withDirectory;
  withDirectory.SetDirectory(existingFolder.string());
  TDareDatabase withFile;
  withFile.SetDatabaseFileName(missing);
  // The managers are made inside lambdas so that one exists at a time. Several cases use the same
  // path, and managers are shared by path, so making them all up front would let one case receive
  // the manager of another.
  const Case cases[] = {
      {"dataset naming an existing folder",
       [&] { return aaGetDatabaseManager(existingFolder.string(), &byName); }, existingFolder.string(),
       false},
      {"dataset naming no folder", [&] { return aaGetDatabaseManager(missing, &byMissingName); }, missing,
       true},
      {"dataset file name naming a folder",
       [&] { return aaGetDatabaseManager(existingFolder.string(), &byFileName); }, existingFolder.string(),
       true},
      {"bare folder name", [&] { return aaGetDatabaseManager(existingFolder.string()); },
       existingFolder.string(), false},
      {"bare file name", [&] { return aaGetDatabaseManager(missing); }, missing, true},
      {"component with a directory",
       [&] { return DatabaseManagerList().Adopt(std::make_unique<TDareDatabaseManager>(withDirectory)); },
       existingFolder.string(), false},
      {"component with a file name",
       [&] { return DatabaseManagerList().Adopt(std::make_unique<TDareDatabaseManager>(withFile)); }, missing,
       true},
  };
  for (const Case& c : cases) {
    TDareDatabaseManager* manager = c.make();
    EXPECT_EQ(manager->DatabasePath, c.path) << c.name;
    EXPECT_EQ(manager->IsSingleFile, c.singleFile) << c.name;
    EXPECT_EQ(manager->DatabaseStoreMode, c.singleFile ? files::fsmVADI : files::fsmDisk) << c.name;
    // With nothing connected the manager can go, and the next case on the same path has to make
    // its own.
    EXPECT_TRUE(manager->CheckToDestroy()) << c.name;
  }
}

TEST_F(DatabaseManagerTest, DatasetNamingAComponentUsesItsStorage) {
  const fs::path shopFolder = folder("shop");
  const fs::path shopFile = dir_ / "shop.edb";
  // The tables differ in size, 3 records in the folder and 5 in the container, so the record count
  // alone shows which storage the session reached.
  makeSalesTable(shopFolder, 3);
  makeSalesTable(shopFile, 5);
  struct Case {
    const char* alias;
    bool byDirectory;
    std::size_t records;
  };
  for (const Case& c : {Case{"ShopFolder", true, 3}, Case{"ShopFile", false, 5}}) {
    // Declared before the session, so the session is destroyed first and the component outlives
    // the dataset that refers to it. Both are gone before the next alias is tried.
    TDareDatabase database;
    database.SetDatabaseName(c.alias);
    if (c.byDirectory) {
      database.SetDirectory(shopFolder.string());
    } else {
      database.SetDatabaseFileName(shopFile.string());
    }
    TaaTableSession session;
    // The alias is given in capitals, \"SHOPFOLDER\" for \"ShopFolder\", so the lookup of
    // components by name has to ignore case.
    session.SetDatabaseName(upper(c.alias));
    session.SetTableName("Sales");
    session.Open();
    EXPECT_EQ(readSales(session).size(), c.records) << c.alias;
    EXPECT_EQ(session.GetDatabase(), &database) << c.alias;
    // The test does not open the component itself; opening the session connected it.
    EXPECT_TRUE(database.GetConnected()) << c.alias;
    EXPECT_EQ(session.DatabaseManager()->DatabasePath,
              c.byDirectory ? shopFolder.string() : shopFile.string());
  }
}

TEST_F(DatabaseManagerTest, DatasetsOnOnePathInAnyCaseShareOneManagerUntilTheLastCloses) {
  const fs::path path = dir_ / "shop.edb";
  makeSalesTable(path, 4);
  TaaTableSession first;
  first.SetDatabaseFileName(path.string());
  first.SetTableName("Sales");
  TaaTableSession second;
  // The whole path is in capitals, directories included, and the table name differs in case and
  // carries its extension. Both spellings must still lead to the objects that the first session
  // uses, or one container would be open twice with separate state.
  second.SetDatabaseFileName(upper(path.string()));
  second.SetTableName("SALES.dat");
  first.Open();
  second.Open();
  EXPECT_EQ(first.DatabaseManager(), second.DatabaseManager());
  EXPECT_EQ(first.DataManager(), second.DataManager());
  // Sharing is checked at each level: one database manager and one open container serve two
  // connected datasets.
  EXPECT_EQ(DatabaseManagerList().Items().size(), 1u);
  EXPECT_EQ(files::PFSManager().FileSystems().size(), 1u);
  EXPECT_EQ(first.DatabaseManager()->ConnectedDatasets.size(), 2u);

  // The first close only lowers the count. The managers must stay, because the second session
  // still works through them.
  first.Close();
  EXPECT_EQ(DatabaseManagerList().Items().size(), 1u);
  EXPECT_EQ(second.DataManager()->GetDatasetCount(), 1);
  // The last close takes down the data manager, the database manager and the container, in
  // whatever order; all three lists must end up empty.
  second.Close();
  EXPECT_TRUE(DatabaseManagerList().Items().empty());
  EXPECT_TRUE(engine::DataManagerList().Items().empty());
  // Destroying the manager closed its container.
  EXPECT_TRUE(files::PFSManager().FileSystems().empty());
}

// ---- connection conflicts ----

TEST_F(DatabaseManagerTest, SecondComponentMustMatchModesOfTheFirst) {
  const fs::path path = dir_ / "shop.edb";
  makeSalesTable(path, 1);
  struct Case {
    const char* name;
    bool firstReadOnly, secondReadOnly, secondInMemory;
    const char* message;  // "" when the second connects
  };
  // The rule is not symmetric. A read-only component may join a writable one, but a writable one
  // may not join a database already open read-only, and the in-memory setting has to agree with
  // that of the first.
  const Case cases[] = {
      {"writable joins read-only", true, false, false,
       "TDareDatabaseManager.ConnectDatabase - database is already open in read-only mode."},
      {"read-only joins read-only", true, true, false, ""},
      {"in-memory joins on-disk", false, false, true,
       "TDareDatabaseManager.ConnectDatabase - database is already open with other in-memory mode value."},
      {"read-only joins writable", false, true, false, ""},
  };
  for (const Case& c : cases) {
    // Both components live for one round of the loop, so their destruction disconnects them and
    // the next case starts with no manager for the path. The check after the loop confirms that
    // none is left.
    TDareDatabase first;
    first.SetDatabaseFileName(path.string());
    first.SetReadOnly(c.firstReadOnly);
    first.Open();
    TDareDatabase second;
    second.SetDatabaseFileName(path.string());
    second.SetReadOnly(c.secondReadOnly);
    second.SetInMemory(c.secondInMemory);
    if (std::string(c.message).empty()) {
      second.Open();
      EXPECT_TRUE(second.GetConnected()) << c.name;
      EXPECT_EQ(second.DatabaseManager(), first.DatabaseManager()) << c.name;
    } else {
      EXPECT_EQ(errorOf([&] { second.Open(); }), c.message) << c.name;
      EXPECT_FALSE(second.GetConnected()) << c.name;
      // A refused component must not stay in the manager's list, where it would keep the database
      // in use after the first one closes.
      EXPECT_EQ(first.DatabaseManager()->ConnectedDatabases.size(), 1u) << c.name;
    }
  }
  EXPECT_TRUE(DatabaseManagerList().Items().empty());
}

TEST_F(DatabaseManagerTest, ReadOnlyDatabaseMakesItsDatasetsReadOnly) {
  const fs::path path = dir_ / "shop.edb";
  makeSalesTable(path, 2);
  // Taken before anything is opened read-only and compared after both the session and the
  // component are closed, so a write made on closing would show too.
  const auto before = readBytes(path);
  TDareDatabase database;
  database.SetDatabaseFileName(path.string());
  database.SetReadOnly(true);
  database.Open();
  // The session is not set read-only here; it takes the mode from the open component on the same
  // path.
  auto session = salesSession(path);
  session->Open();
  EXPECT_TRUE(session->GetReadOnly());
  // A properly sized buffer is passed because a null one has an error message of its own, which
  // could hide the read-only refusal.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(session->DataManager()->GetRecordBufferSize()));
  EXPECT_EQ(errorOf([&] { session->AddRecord(buffer.data()); }),
            "Error in TDareDataSet.InternalAddRecord - table is read only.");
  session->Close();
  database.Close();
  EXPECT_EQ(readBytes(path), before);
}

TEST_F(DatabaseManagerTest, DisconnectingAComponentClosesItsDatasets) {
  const fs::path path = dir_ / "shop.edb";
  makeSalesTable(path, 2);
  TDareDatabase database;
  database.SetDatabaseFileName(path.string());
  database.Open();
  auto session = salesSession(path);
  session->Open();
  // The session found the component through the shared path. Without this link, disconnecting the
  // component would have no dataset to close and the test would prove nothing.
  ASSERT_EQ(session->GetDatabase(), &database);
  database.SetDatabaseName("renamed");  // a naming property disconnects first
  EXPECT_FALSE(database.GetConnected());
  EXPECT_FALSE(session->GetActive());
  // The session was closed along with the component, so no connection is left to hold the manager.
  EXPECT_TRUE(DatabaseManagerList().Items().empty());
}

// ---- the in-memory copy rule and file copies ----

// The bytes of the table's two files inside the container. The container
// also notes when each file was last used (to two seconds), so a copy that
// only reads a file may still change its directory entry.
std::vector<std::vector<std::uint8_t>> tableFileBytes(const fs::path& path) {
  // Opens the container directly, beside the engine, for reading and without denying access to
  // others. The object is local, so the container is released again before the caller goes on.
  container::TSingleFileSystem sfs(path.string(), container::fmOpenRead | container::fmShareDenyNone);
  std::vector<std::vector<std::uint8_t>> files;
  for (const char* name : {"Sales.dat", "Sales.idx"}) {
    const std::int32_t handle = sfs.FileOpen(name, container::fmOpenRead);
    EXPECT_GE(handle, 0) << name;
    // EXPECT_GE records a failed open but does not stop the function, so a negative handle has to
    // be kept away from FileSize; the file then counts as empty.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(handle >= 0 ? sfs.FileSize(handle) : 0));
    // An empty file needs no read, and data() of an empty vector may be null.
    if (!bytes.empty()) {
      EXPECT_EQ(sfs.FileRead(handle, bytes.data(), static_cast<std::int32_t>(bytes.size())),
                static_cast<std::int32_t>(bytes.size()));
    }
    // Only a handle that was really opened is closed.
    if (handle >= 0) sfs.FileClose(handle);
    files.push_back(std::move(bytes));
  }
  return files;
}

TEST_F(DatabaseManagerTest, InMemoryTableStartsAsACopyAndSaveFileWritesItBack) {
  const fs::path path = dir_ / "shop.edb";
  makeSalesTable(path, 5);
  const auto before = tableFileBytes(path);
  sample::TSalesGenerator generator(99);
  {
    auto session = salesSession(path);
    // Set before Open, because that is when the table's files are copied into memory and the store
    // mode is settled.
    session->SetInMemory(true);
    session->Open();
    EXPECT_EQ(session->DataManager()->GetFileStoreMode(), files::fsmInMemory);
    EXPECT_EQ(readSales(*session).size(), 5u);
    // The reference belongs to the open session and is used only until the Close below.
    engine::TDareDataManager& dm = *session->DataManager();
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(dm.GetRecordBufferSize()));
    sample::TSalesRecordBuffer(dm).Fill(generator.Next(), buffer.data());
    // The sixth record goes into the memory copy alone; the container still holds five.
    session->AddRecord(buffer.data());
    session->Close();
  }
  EXPECT_EQ(tableFileBytes(path), before) << "an in-memory table leaves the database's tables alone";
  {
    // A second session without the in-memory setting reads the container itself and so must not
    // see the added record.
    auto session = salesSession(path);
    session->Open();
    EXPECT_EQ(readSales(*session).size(), 5u);
    session->Close();
  }
  // The memory copy (still held by the memory store) saved into the container.
  TDareDatabaseManager* manager = aaGetDatabaseManager(path.string());
  // Records and index are separate files, so both are saved. Saving just the records would leave
  // six of them beside an index made for five.
  manager->SaveFile("Sales.dat");
  manager->SaveFile("Sales.idx");
  // This manager was fetched directly and has no dataset connected whose closing would release it,
  // so the test releases it before opening the saved table.
  EXPECT_TRUE(manager->CheckToDestroy());
  auto session = salesSession(path);
  session->Open();
  // The five original records plus the one added in memory.
  EXPECT_EQ(readSales(*session).size(), 6u);
}

TEST_F(DatabaseManagerTest, InMemoryDatabaseLivesInTheRegistryUntilCopiedToDisk) {
  const fs::path path = dir_ / "memory.edb";
  const fs::path saved = dir_ / "saved.edb";
  TDareDatabase database;
  // Must come before CreateDatabase, which otherwise makes a file on disk; the check that the path
  // does not exist relies on it.
  database.SetInMemory(true);
  database.CreateDatabase(path.string());
  EXPECT_FALSE(fs::exists(path));
  // Existence is asked of the component here, not of the disk, and so it can be true while
  // fs::exists is false.
  EXPECT_TRUE(database.GetExists());
  database.Open();
  EXPECT_TRUE(database.DatabaseManager()->InMemory);
  // The session names the same path as the open component and thereby works in its in-memory
  // container.
  auto session = salesSession(path);
  session->CreateTable(sample::SalesFieldDefs(), sample::SalesIndexDefs());
  session->Open();
  engine::TDareDataManager& dm = *session->DataManager();
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(dm.GetRecordBufferSize()));
  sample::TSalesGenerator generator(11);
  for (int i = 0; i < 4; ++i) {
    sample::TSalesRecordBuffer(dm).Fill(generator.Next(), buffer.data());
    session->AddRecord(buffer.data());
  }
  // The copy is taken while the session is still open, so it has to include the four records just
  // added. It is also what lets them outlast the shutdown below.
  EXPECT_TRUE(database.CopyDatabase(saved.string()));
  session->Close();
  EXPECT_FALSE(fs::exists(path));
  // The name \"x\" is not used for anything: the call is refused because the component is still
  // connected.
  EXPECT_EQ(errorOf([&] { (void)database.RenameDatabase("x"); }),
            "RenameDatabase error. Database is connected.");
  database.Close();
  // The shutdown discards the in-memory container, so it has to come after CopyDatabase.
  aaShutdownEngine();
  EXPECT_FALSE(database.GetExists()) << "the in-memory container went with the engine";
  // Read from the file on disk, with the engine started anew and the original database gone.
  auto copy = salesSession(saved);
  copy->Open();
  EXPECT_EQ(readSales(*copy).size(), 4u);
}

TEST_F(DatabaseManagerTest, CopyFileIntoAnotherDatabaseByName) {
  const fs::path source = dir_ / "shop.edb";
  // The source is a container and the target a folder, so the files also change their kind of
  // storage on the way.
  const fs::path target = folder("copy");
  makeSalesTable(source, 7);
  TDareDatabaseManager* manager = aaGetDatabaseManager(source.string());
  // Records and index are copied one by one, since the table needs both files at the target.
  EXPECT_TRUE(manager->aaCopyFile("Sales.dat", "Sales.dat", files::fsmDefault, target.string()));
  EXPECT_TRUE(manager->aaCopyFile("Sales.idx", "Sales.idx", files::fsmDefault, target.string()));
  // A missing source file is reported by the return value, not by an exception.
  EXPECT_FALSE(manager->aaCopyFile("Nothing.dat", "Nothing.dat", files::fsmDefault, target.string()));
  // The target's manager was made for the copies only.
  EXPECT_EQ(DatabaseManagerList().Items().size(), 1u);
  // No dataset was opened through this manager, so it is released by hand before the sessions
  // below make their own.
  EXPECT_TRUE(manager->CheckToDestroy());
  auto copy = salesSession(target);
  copy->Open();
  auto original = salesSession(source);
  original->Open();
  // Compares the records themselves, not just how many there are.
  EXPECT_EQ(readSales(*copy), readSales(*original));
}

// ---- database-wide operations ----

TEST_F(DatabaseManagerTest, CreateCopyRenameAndDeleteADatabase) {
  const fs::path path = dir_ / "a.edb";
  TDareDatabase database;
  // The path given here stays with the component as its database file name, which is why the
  // sessions below connect it and why the later calls need no path. Creating does not leave it
  // connected.
  database.CreateDatabase(path.string());
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(database.GetConnected());
  EXPECT_TRUE(DatabaseManagerList().Items().empty());
  makeSalesTable(path, 3);
  // The table's dataset connected the component named like its database.
  EXPECT_TRUE(database.GetConnected());
  // Renaming is refused while the component is connected, so the connection made by makeSalesTable
  // is dropped first.
  database.Close();

  EXPECT_TRUE(database.CopyDatabase((dir_ / "b.edb").string()));
  EXPECT_TRUE(database.RenameDatabase((dir_ / "c.edb").string()));
  // The property follows the rename. If it kept the old path, DeleteDatabase below would aim at
  // a.edb, which no longer exists.
  EXPECT_EQ(database.GetDatabaseFileName(), (dir_ / "c.edb").string());
  EXPECT_FALSE(fs::exists(path));
  for (const char* name : {"b.edb", "c.edb"}) {
    auto session = salesSession(dir_ / name);
    session->Open();
    EXPECT_EQ(readSales(*session).size(), 3u) << name;
  }
  // Opening c.edb's table connected the component named like it.
  EXPECT_TRUE(database.GetConnected());
  // Deleting is refused as well while the component is connected.
  database.Close();
  database.DeleteDatabase();
  EXPECT_FALSE(fs::exists(dir_ / "c.edb"));
  EXPECT_FALSE(database.GetExists());
}

TEST_F(DatabaseManagerTest, CopyWhileATableIsOpenCopiesItsPendingChangesAndKeepsItOpen) {
  const fs::path path = dir_ / "a.edb";
  makeSalesTable(path, 3);
  TDareDatabase database;
  database.SetDatabaseFileName(path.string());
  database.Open();
  auto session = salesSession(path);
  session->Open();
  engine::TDareDataManager& dm = *session->DataManager();
  const sample::TSalesRecordBuffer fill(dm);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(dm.GetRecordBufferSize()));
  sample::TSalesGenerator generator(5);
  fill.Fill(generator.Next(), buffer.data());
  // A fourth record that the test does not flush before copying, so it may exist only in the
  // engine's buffers. The copy must contain it all the same.
  session->AddRecord(buffer.data());

  EXPECT_TRUE(database.CopyDatabase((dir_ / "copy.edb").string()));
  // The open table goes on working after the copy.
  fill.Fill(generator.Next(), buffer.data());
  // Added after the copy, so it belongs to the original alone: the copy ends with 3 + 1 = 4
  // records and the original with 3 + 2 = 5.
  session->AddRecord(buffer.data());
  session->Close();
  database.Close();

  auto copy = salesSession(dir_ / "copy.edb");
  copy->Open();
  EXPECT_EQ(readSales(*copy).size(), 4u);
  // The copy's index file is as current as its records (stamped with the
  // table's change count), so opening the copy rebuilds nothing.
  std::uint8_t stamp[4] = {};
  // The stamp is the first four bytes of the index file, read as a little-endian 32-bit integer.
  copy->DataManager()->GetIdxFile()->ReadAt(0, stamp, sizeof stamp);
  EXPECT_EQ(codec::le::LoadI32(stamp), copy->DataManager()->GetChangeCount());
  auto original = salesSession(path);
  original->Open();
  EXPECT_EQ(readSales(*original).size(), 5u);
}

TEST_F(DatabaseManagerTest, TableListExistsAndDeleteKeepTheConnectionState) {
  const fs::path path = dir_ / "a.edb";
  makeSalesTable(path, 2);
  TDareDatabase database;
  database.SetDatabaseFileName(path.string());
  // TableExists is called on a closed component and must leave it closed, while GetTablesList
  // below leaves it connected. The lookup also ignores the case of the table name.
  EXPECT_TRUE(database.TableExists("Sales"));
  EXPECT_TRUE(database.TableExists("SALES"));
  EXPECT_FALSE(database.TableExists("Other"));
  EXPECT_FALSE(database.GetConnected());
  std::vector<std::string> tables;
  database.GetTablesList(tables);
  EXPECT_THAT(tables, testing::ElementsAre("Sales"));
  EXPECT_TRUE(database.GetConnected());
  database.DeleteTable("Sales");
  // DeleteTable keeps the connection that GetTablesList opened.
  EXPECT_TRUE(database.GetConnected());
  EXPECT_FALSE(database.TableExists("Sales"));
  // The vector still holds \"Sales\" from the first call, so it ends up empty only if
  // GetTablesList clears it before filling it.
  database.GetTablesList(tables);
  EXPECT_TRUE(tables.empty());
}

TEST_F(DatabaseManagerTest, CompactOfAFolderDoesNothing) {
  const fs::path path = folder("shop");
  makeSalesTable(path, 3);
  const auto dat = readBytes(path / "Sales.dat");
  TDareDatabase database;
  database.SetDatabaseFileName(path.string());
  // Starts with text in it to show that the log is reset even when there is nothing to compact.
  std::string log = "old";
  EXPECT_TRUE(database.CompactDatabase(log));
  EXPECT_EQ(log, "");
  EXPECT_EQ(readBytes(path / "Sales.dat"), dat);
  EXPECT_TRUE(DatabaseManagerList().Items().empty());
}

TEST_F(DatabaseManagerTest, CompactDropsFreeSpaceAndKeepsRecords) {
  const fs::path path = dir_ / "a.edb";
  makeSalesTable(path, 400);
  std::vector<sample::TSalesRecord> kept;
  {
    auto session = salesSession(path);
    session->Open();
    engine::TDareDataManager& dm = *session->DataManager();
    // Half of the 400 records are deleted, which leaves space in the container for the compaction
    // to give back.
    for (int i = 0; i < 200; ++i) (void)dm.aaDeleteRecord(0, 0);
    // The expected records are read back after the deletes instead of being worked out, so the
    // test does not depend on which records went or on the order of the rest.
    kept = readSales(*session);
  }
  // Measured after the session's scope has ended, so its closing writes are already in the file
  // size.
  const auto before = fs::file_size(path);
  TDareDatabase database;
  database.SetDatabaseFileName(path.string());
  std::vector<std::pair<double, TaaProgressProcess>> reports;
  database.OnProgress = [&](TDareDatabase&, double percent, TaaProgressProcess process, bool&) {
    reports.emplace_back(percent, process);
  };
  std::string log;
  EXPECT_TRUE(database.CompactDatabase(log));
  EXPECT_EQ(log, "");
  EXPECT_LT(fs::file_size(path), before);
  // Two reports at least, so that the first and the last are separate ones and 0 and 100 are
  // really both reported.
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.front().first, 0.0);
  EXPECT_EQ(reports.back().first, 100.0);
  for (const auto& [percent, process] : reports) EXPECT_EQ(process, aappCompactDB);
  // The component was closed before the compaction and must be closed after it, with no manager
  // left behind.
  EXPECT_FALSE(database.GetConnected());
  EXPECT_TRUE(DatabaseManagerList().Items().empty());
  auto session = salesSession(path);
  session->Open();
  EXPECT_EQ(readSales(*session), kept);
}

TEST_F(DatabaseManagerTest, CancelledCompactRestoresTheContainer) {
  const fs::path path = dir_ / "a.edb";
  makeSalesTable(path, 20);
  const auto before = readBytes(path);
  TDareDatabase database;
  database.SetDatabaseFileName(path.string());
  // Sets cancel at the first report already, so the compaction is stopped as early as a callback
  // can stop it.
  database.OnProgress = [](TDareDatabase&, double, TaaProgressProcess, bool& cancel) { cancel = true; };
  std::string log;
  EXPECT_FALSE(database.CompactDatabase(log));
  // Only the end of the log is fixed; other text may stand before the closing message.
  EXPECT_THAT(log, testing::EndsWith("\r\nCompactDatabase cancelled. Original database file restored."));
  // Restored means the same bytes, not merely the same records.
  EXPECT_EQ(readBytes(path), before);
  EXPECT_TRUE(DatabaseManagerList().Items().empty());
}

TEST_F(DatabaseManagerTest, ChangeEncryptionWithTheCurrentPasswordTouchesNothing) {
  TDareDatabase missing;
  missing.SetDatabaseFileName((dir_ / "none.edb").string());
  missing.SetPassword("same");
  // Succeeds although the file does not exist, which shows that an unchanged password is noticed
  // before the container is looked for. Opening it would have failed, and creating it would have
  // left a file.
  EXPECT_TRUE(missing.ChangeEncryption("same"));
  EXPECT_FALSE(fs::exists(dir_ / "none.edb"));
  EXPECT_TRUE(files::PFSManager().FileSystems().empty());
}

TEST_F(DatabaseManagerTest, ChangeEncryptionSetsAndRemovesTheContainerPassword) {
  const fs::path path = dir_ / "a.edb";
  makeSalesTable(path, 6);
  TDareDatabase database;
  database.SetDatabaseFileName(path.string());
  std::vector<TaaProgressProcess> processes;
  database.OnProgress = [&](TDareDatabase&, double, TaaProgressProcess process, bool&) {
    processes.push_back(process);
  };
  ASSERT_TRUE(database.ChangeEncryption("new-1"));
  // The component takes over the new password, so that it can open the container again further
  // down without being told.
  EXPECT_EQ(database.GetPassword(), "new-1");
  EXPECT_TRUE(container::IsSingleFileEncrypted(path.string()));
  // Without this check the loop below would pass on an empty list, that is, with no progress
  // reported at all.
  EXPECT_FALSE(processes.empty());
  for (TaaProgressProcess process : processes) EXPECT_EQ(process, aappChangeEncryptionDB);
  EXPECT_FALSE(database.GetConnected());
  // The password change has to open the container for its work; neither it nor the component may
  // stay open afterwards.
  EXPECT_TRUE(files::PFSManager().FileSystems().empty());

  TDareDatabase other;
  other.SetDatabaseFileName(path.string());
  other.SetPassword("wrong");
  // The same wrong password gives different messages: Open cannot tell it from a damaged file,
  // whereas ChangeEncryption names the password as the cause.
  EXPECT_EQ(errorOf([&] { other.Open(); }),
            "TDareDatabaseManager.SetConnected - Invalid password or corrupted database file.");
  EXPECT_EQ(errorOf([&] { (void)other.ChangeEncryption("x"); }),
            "TDareDatabase.ChangeEncryption - Invalid password.");

  database.Open();
  {
    // The inner scope ends the session before the next password change, which is refused while
    // datasets are connected.
    auto session = salesSession(path);
    session->Open();
    EXPECT_EQ(readSales(*session).size(), 6u);
  }
  // The previous connection state comes back after the change.
  ASSERT_TRUE(database.ChangeEncryption(""));
  // The component was open before this change and is open again after it; in the first change it
  // was closed and stayed closed.
  EXPECT_TRUE(database.GetConnected());
  EXPECT_FALSE(container::IsSingleFileEncrypted(path.string()));
}

TEST_F(DatabaseManagerTest, RepairWithTheDialogCancelledReturnsFalse) {
  const fs::path path = dir_ / "a.edb";
  makeSalesTable(path, 3, "", "table-pw");
  TDareDatabase database;
  database.SetDatabaseFileName(path.string());
  int asked = 0;
  // Returning false stands for the user cancelling the dialog. The prompt shows the table name in
  // double quotes.
  database.OnTablePassword = [&](const std::string& text, std::string&) {
    EXPECT_EQ(text, "\"Sales\"");
    ++asked;
    return false;
  };
  bool repairCalled = false;
  // Installed only to notice a call: a table whose password was not given must not reach the table
  // repair.
  database.RepairTableFunction = [&](TaaTableSession&, std::string&, bool, bool&) {
    repairCalled = true;
    return trrRepaired;
  };
  std::string log;
  EXPECT_FALSE(database.RepairDatabase(log, false));
  // One question is enough. Cancelling ends the whole repair instead of asking again.
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(repairCalled);
  EXPECT_THAT(log, testing::EndsWith("\r\nRepairDatabase cancelled. Original database file restored."));
  EXPECT_FALSE(database.GetConnected());
  EXPECT_TRUE(DatabaseManagerList().Items().empty());
}

TEST_F(DatabaseManagerTest, RepairAsksUntilThePasswordOpensTheTableAndLogsTheTableRepair) {
  const fs::path path = dir_ / "a.edb";
  makeSalesTable(path, 3, "", "table-pw");
  TDareDatabase database;
  database.SetDatabaseFileName(path.string());
  // One wrong answer and then the right one. The callback removes what it has used, so the list is
  // empty exactly when both were asked for; there is no answer for a third prompt.
  std::vector<std::string> answers = {"wrong", "table-pw"};
  database.OnTablePassword = [&](const std::string&, std::string& password) {
    password = answers.front();
    answers.erase(answers.begin());
    return true;
  };
  std::string passwordSeen;
  // Stands in for the real table repair and fixes its results, so that the log can be compared as
  // a whole. The table arrives closed, with the accepted password set.
  database.RepairTableFunction = [&](TaaTableSession& table, std::string& tableLog, bool deleteDamaged,
                                     bool& deleted) {
    passwordSeen = table.GetPassword();
    EXPECT_FALSE(table.GetActive());
    tableLog = "record 2 lost";
    // Hands the caller's flag back as the result. RepairDatabase is called with true below, which
    // is what produces the \"Table deleted.\" line in the log.
    deleted = deleteDamaged;
    return trrRepairedWithErrors;
  };
  std::vector<double> percents;
  database.OnProgress = [&](TDareDatabase&, double percent, TaaProgressProcess process, bool&) {
    EXPECT_EQ(process, aappRepairDB);
    percents.push_back(percent);
  };
  std::string log;
  EXPECT_TRUE(database.RepairDatabase(log, true));
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(passwordSeen, "table-pw");
  // The log is built from the result code, the table's own log and the deleted flag, in that
  // order, each ending its line with a carriage return and line feed.
  EXPECT_EQ(log, "Table \"Sales\" repaired with errors. Error log:\r\nrecord 2 lost\r\nTable deleted.\r\n");
  ASSERT_GE(percents.size(), 4u);
  EXPECT_EQ(percents.front(), 0.0);
  EXPECT_EQ(percents.back(), 100.0);
  // The container's own percentages count for half; the tables for the rest.
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  // The container's share ends at 50, where its own 100 percent is halved, so exactly 50 must turn
  // up among the reports. The tables then fill the range up to 100.
  EXPECT_NE(std::find(percents.begin(), percents.end(), 50.0), percents.end());
}

TEST_F(DatabaseManagerTest, RepairWithoutTableRepairSaysSoAndFails) {
  const fs::path path = folder("shop");
  makeSalesTable(path, 2);
  TDareDatabase database;
  database.SetDirectory(path.string());
  // Replaces the table repair with the function that only reports that it is not available.
  database.RepairTableFunction = aaTableRepairNotAvailable;
  std::string log;
  EXPECT_FALSE(database.RepairDatabase(log, false));
  EXPECT_EQ(
      log,
      "Table \"Sales\" not repaired: Table repair is not available in this version; the table was left as it "
      "is.\r\n");
  // A table that could not be repaired counts as one with losses, and that makes the whole repair
  // return false.
  EXPECT_EQ(database.TablesWithLosses, 1);
}

TEST_F(DatabaseManagerTest, RepairOfASoundDatabaseSucceedsAndLogsNothing) {
  // Runs once on a container and once on a folder, each with its own path and component. No
  // RepairTableFunction is set, so the component's default does the work.
  for (const bool inFolder : {false, true}) {
    const fs::path path = inFolder ? folder("shop") : dir_ / "a.edb";
    makeSalesTable(path, 12);
    TDareDatabase database;
    if (inFolder) {
      database.SetDirectory(path.string());
    } else {
      database.SetDatabaseFileName(path.string());
    }
    std::string log;
    // The log is added to the check so that a failure shows what the repair complained about.
    EXPECT_TRUE(database.RepairDatabase(log, false)) << log;
    EXPECT_EQ(log, "");
    EXPECT_EQ(database.TablesWithLosses, 0);
  }
}

TEST_F(DatabaseManagerTest, RepairRebuildsEveryTableThroughTheTableComponent) {
  const fs::path path = dir_ / "a.edb";
  makeSalesTable(path, 25);
  // The lambda is called on the spot so that its session is closed again before the repair, which
  // refuses to run while datasets are connected.
  const auto before = [&] {
    auto session = salesSession(path);
    session->Open();
    return readSales(*session);
  }();
  TDareDatabase database;
  database.SetDatabaseFileName(path.string());
  std::string log;
  EXPECT_TRUE(database.RepairDatabase(log, false)) << log;
  EXPECT_EQ(log, "");
  auto session = salesSession(path);
  session->Open();
  EXPECT_EQ(readSales(*session), before);
  session->Close();
  std::vector<std::string> tables;
  TZureVuzoz probe;
  probe.SetDatabaseFileName(path.string());
  probe.GetTableNameList(tables);
  // Exactly one table, so rebuilding must not leave a working table of its own in the database.
  EXPECT_EQ(tables, (std::vector<std::string>{"Sales"}));
}

TEST_F(DatabaseManagerTest, ShutdownFlushesTablesAndReleasesEverything) {
  const fs::path path = dir_ / "a.edb";
  makeSalesTable(path, 2);
  TDareDatabase database;
  database.SetDatabaseFileName(path.string());
  database.Open();
  auto session = salesSession(path);
  session->Open();
  // The reference is good only until the shutdown, which empties the list of data managers; the
  // code after it goes through the session again.
  engine::TDareDataManager& dm = *session->DataManager();
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(dm.GetRecordBufferSize()));
  sample::TSalesRecordBuffer(dm).Fill(sample::TSalesGenerator(3).Next(), buffer.data());
  // Not flushed by the test, so it is in the file afterwards only if the shutdown writes out what
  // is pending.
  session->AddRecord(buffer.data());

  aaShutdownEngine();
  EXPECT_FALSE(session->GetActive());
  EXPECT_FALSE(database.GetConnected());
  EXPECT_TRUE(DatabaseManagerList().Items().empty());
  // The component has left the list as well, although the object itself still exists in this test.
  EXPECT_TRUE(DatabaseList().Items().empty());
  EXPECT_TRUE(engine::DataManagerList().Items().empty());
  EXPECT_TRUE(files::PFSManager().FileSystems().empty());

  // The component comes back after the engine restarts.
  database.Open();
  // Opening put the component back on the list, where it is found by its path.
  EXPECT_EQ(aaFindDatabase(path.string()), &database);
  session->Open();
  // The two original records and the one written out by the shutdown.
  EXPECT_EQ(readSales(*session).size(), 3u);
}

// ---- messages ----

TEST_F(DatabaseManagerTest, RefusedOperationsSayWhy) {
  const fs::path path = dir_ / "a.edb";
  const fs::path junk = dir_ / "junk.edb";
  const fs::path secret = dir_ / "secret.edb";
  makeSalesTable(path, 1);
  // A file that exists but holds one repeated byte value, so opening it fails on its content and
  // not on its absence.
  bidlark::test::writeBytes(junk, std::vector<std::uint8_t>(9000, 0x5A));
  {
    // Creates the password-protected container in a scope of its own, so the component is gone
    // before others try the file.
    TDareDatabase protect;
    protect.SetDatabaseFileName(secret.string());
    protect.SetPassword("right");
    protect.CreateDatabase();
  }
  TDareDatabase connected;
  connected.SetDatabaseFileName(path.string());
  connected.Open();
  TDareDatabase blank;
  // Returns a new closed component for each use. As a temporary it lives to the end of the full
  // expression, long enough for the one call made on it.
  auto named = [](const fs::path& p, const std::string& password = "") {
    auto db = std::make_unique<TDareDatabase>();
    db->SetDatabaseFileName(p.string());
    db->SetPassword(password);
    return db;
  };
  struct Case {
    const char* name;
    std::function<void()> run;
    std::string message;
  };
  const std::string missingFolder = (dir_ / "nope").string();
  const std::string missingFile = (dir_ / "nope.edb").string();
  // The messages are compared in full, so their uneven spacing, such as the two blanks in \"-
  // Database is connected.\", is part of what is expected.
  const Case cases[] = {
      {"missing directory",
       [&] {
         TDareDatabase d;
         d.SetDirectory(missingFolder);
         d.Open();
       },
       "TDareDatabase.SetConnected - Directory \"" + missingFolder + "\" doesn't exist."},
      {"missing file", [&] { named(missingFile)->Open(); },
       "TDareDatabase.SetConnected - File \"" + missingFile + "\" doesn't exist."},
      {"not a container", [&] { named(junk)->Open(); },
       "TDareDatabaseManager.SetConnected - Invalid password or corrupted database file."},
      {"create while connected", [&] { connected.CreateDatabase(); },
       "CreateDatabase error. Database is connected."},
      {"delete while connected", [&] { connected.DeleteDatabase(); },
       "DeleteDatabase error. Database is connected."},
      {"rename while connected", [&] { (void)connected.RenameDatabase("x"); },
       "RenameDatabase error. Database is connected."},
      {"create without a name", [&] { blank.CreateDatabase(); }, "DatabaseFileName property is blank."},
      {"copy without a name", [&] { (void)blank.CopyDatabase("x"); }, "DatabaseFileName property is blank."},
      {"rename in memory",
       [&] {
         // This component is not connected itself, although another one on the same path is, so
         // the refusal comes from the in-memory setting.
         auto d = named(path);
         d->SetInMemory(true);
         (void)d->RenameDatabase("x");
       },
       "Cannot rename in-memory database. Only disk database can be renamed."},
      {"compact without a name",
       [&] {
         std::string log;
         (void)blank.CompactDatabase(log);
       },
       "TDareDatabase.CompactDatabase - DatabaseFileName property is blank."},
      {"compact while connected",
       [&] {
         std::string log;
         (void)connected.CompactDatabase(log);
       },
       "TDareDatabase.CompactDatabase -  Database is connected."},
      {"compact a non-container",
       [&] {
         std::string log;
         (void)named(junk)->CompactDatabase(log);
       },
       "TDareDatabase.CompactDatabase - PFSHandle = nil."},
      {"compact with a wrong password",
       [&] {
         std::string log;
         (void)named(secret, "wrong")->CompactDatabase(log);
       },
       "TDareDatabase.CompactDatabase - Invalid password."},
      {"repair without a name",
       [&] {
         std::string log;
         (void)blank.RepairDatabase(log, false);
       },
       "TDareDatabase.RepairDatabase - DatabaseFileName property is blank."},
      {"repair while connected",
       [&] {
         std::string log;
         (void)connected.RepairDatabase(log, false);
       },
       "TDareDatabase.RepairDatabase -  Database is connected."},
      {"repair a non-container",
       [&] {
         std::string log;
         (void)named(junk)->RepairDatabase(log, false);
       },
       "TDareDatabase.RepairDatabase -  PFSHandle = nil."},
      {"password change without a name", [&] { (void)blank.ChangeEncryption("x"); },
       "TDareDatabase.ChangeEncryption - DatabaseFileName property is blank."},
      {"password change of a non-container", [&] { (void)named(junk)->ChangeEncryption("x"); },
       "TDareDatabase.ChangeEncryption - PFSHandle = nil."},
      {"data manager without a database manager", [&] { (void)aaGetDataManager("Sales", nullptr); },
       "aaGetDataManager - nil pointer to DatabaseManager."},
  };
  // The cases share connected, blank and the files, so each refusal has to leave them as they were
  // for the cases after it.
  for (const Case& c : cases) EXPECT_EQ(errorOf(c.run), c.message) << c.name;
}

TEST_F(DatabaseManagerTest, OperationsRefusedWhileDatasetsAreConnected) {
  const fs::path path = dir_ / "a.edb";
  makeSalesTable(path, 1);
  auto session = salesSession(path);
  session->Open();
  // The manager of the open session is called directly, because a component would refuse these
  // operations with messages of its own.
  TDareDatabaseManager& manager = *session->DatabaseManager();
  auto other = salesSession(path);
  // Made after the session was opened, so that opening did not connect it. It therefore gets past
  // the check for its own connection, and it is the session on the same path that stops it.
  TDareDatabase database;
  database.SetDatabaseFileName(path.string());
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* message;
  };
  // A table counts as busy when another session has it open, which is tested through other; a
  // session that has the table open itself gets a different message.
  const Case cases[] = {
      {"create", [&] { manager.CreateDatabase(); },
       "TDareDatabaseManager.CreateDatabase - Some datasets are connected."},
      {"delete", [&] { manager.DeleteDatabase(); },
       "TDareDatabaseManager.DeleteDatabase - Some datasets are connected."},
      {"rename", [&] { (void)manager.RenameDatabase("x"); },
       "TDareDatabaseManager.RenameDatabase - Some datasets are connected."},
      {"compact",
       [&] {
         std::string log;
         (void)database.CompactDatabase(log);
       },
       "TDareDatabase.CompactDatabase - Some datasets are connected."},
      {"repair",
       [&] {
         std::string log;
         (void)database.RepairDatabase(log, false);
       },
       "TDareDatabase.RepairDatabase - Some datasets are connected."},
      {"password change", [&] { (void)database.ChangeEncryption("x"); },
       "TDareDatabase.ChangeEncryption - Some datasets are connected."},
      {"create the open table", [&] { other->CreateTable(sample::SalesFieldDefs(), {}); },
       "TDareDataSet.InternalCreateTable - Table is busy, table Sales"},
      {"delete the open table", [&] { other->DeleteTable(); },
       "TDareDataSet.InternalDeleteTable - Table is busy, table Sales"},
      {"create on an open session", [&] { session->CreateTable(sample::SalesFieldDefs(), {}); },
       "TDareDataSet.InternalCreateTable - Cannot perform this operation on an open DataSet."},
      {"delete on an open session", [&] { session->DeleteTable(); },
       "Error in TDareDataset.InternalDeleteTable - table is opened."},
      {"add without a buffer", [&] { session->AddRecord(nullptr); },
       "Error in TDareDataSet.InternalAddRecord - 0 pointer to Buffer."},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf(c.run), c.message) << c.name;
  // Nothing of it touched the open table.
  EXPECT_TRUE(session->GetActive());
  EXPECT_EQ(readSales(*session).size(), 1u);
  // Set after the loop, so that the earlier attempt to create the table could fail only because
  // the table was busy.
  other->BLOBBlockSize = 0;
  // With the session closed the table is no longer busy, and the creation gets as far as the check
  // of the block size.
  session->Close();
  EXPECT_EQ(errorOf([&] { other->CreateTable(sample::SalesFieldDefs(), {}); }),
            "TDareDataSet.InternalCreateTable - BlobBlockSize must be > 0");
  // The refused creation must not have removed the table that was already there.
  EXPECT_TRUE(salesSession(path)->Exists());
}

}  // namespace
}  // namespace bidlark::dataset::test

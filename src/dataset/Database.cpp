/*
 * Ties a database component to the shared manager of the folder or container file it names, and
 * runs the operations that concern a whole database. Connecting fetches the manager by name and
 * keeps it in FDatabaseManager until the component disconnects. Compact, repair and rename insist
 * on a disconnected component and attach it for their own duration through a scoped guard, which
 * fills FDatabaseManager but leaves FConnected false. A repair notes the index definitions first,
 * then rebuilds the container, then walks the tables through the replaceable RepairTableFunction,
 * which hands those noted definitions to the repair in place. Progress reports, the password
 * prompt and the table walk all share FCancel, which each long operation resets at its start.
 */
#include "dataset/Database.h"

#include <filesystem>
#include <system_error>

#include "codec/Exception.h"
#include "container/SingleFileSystem.h"
#include "dataset/DatabaseManager.h"
#include "dataset/DatabaseRegistry.h"
#include "dataset/PathChecks.h"
#include "dataset/TableSession.h"
#include "engine/DataManager.h"
#include "files/PFSManager.h"
#include "files/SFSPlainFileSystem.h"

namespace bidlark::dataset {

namespace {

constexpr const char* kCrLf = "\r\n";

// Whether the container file is password-protected; false when it is not a
// container at all.
bool containerEncrypted(const std::string& path) {
  try {
    // The existence test comes first, so a missing file answers false without being opened.
    // Callers use the answer mainly to choose between an "Invalid password" message and a general
    // one after an open has failed.
    return fileExists(path) && container::IsSingleFileEncrypted(path);
  } catch (const std::exception&) {
    return false;
  }
}

std::string inQuotes(const std::string& text) {
  return "\"" + text + "\"";
}

// Routes a container's progress to a component's OnProgress for one
// operation, sharing the component's Cancel flag both ways, and detaches
// again at the end.
class ProgressRoute {
 public:
  // Both the container and the database are captured by reference, so they must outlive the route.
  // The scale squeezes the container's own 0 to 100 into the share of the operation it stands for:
  // with 0.5, a container at 80 percent is reported as 40.
  ProgressRoute(container::TSingleFileSystem& container, TDareDatabase& database, TaaProgressProcess process,
                double scale)
      : container_(container) {
    container_.SetOnProgress(
        [&database, process, scale](container::TSingleFileSystem&, bool& cancel, double percent) {
          // The order matters: a cancel raised by the container reaches the component before the
          // handler runs, and the flag is read back only after the handler had its chance to
          // cancel. The container thus sees the request within the same call.
          if (cancel) database.RequestCancel();
          database.DoOnProgress(process, percent * scale);
          cancel = database.Cancel();
        });
  }
  ~ProgressRoute() { container_.SetOnProgress({}); }
  // Not copyable, because the destructor of a copy would detach the handler while the original
  // route is still in use.
  ProgressRoute(const ProgressRoute&) = delete;
  ProgressRoute& operator=(const ProgressRoute&) = delete;

 private:
  container::TSingleFileSystem& container_;
};

}  // namespace

// Takes the same arguments as RepairTableFunction is called with. It touches nothing, and its
// result makes RepairTables log the table as not repaired and count it among the tables with
// losses.
TaaTableRepairResult aaTableRepairNotAvailable(TaaTableSession&, std::string& log, bool, bool& deleted) {
  deleted = false;
  log = "Table repair is not available in this version; the table was left as it is.";
  return trrNotRepaired;
}

namespace {

// At most this many physical record numbers are listed in a repair log.
constexpr std::size_t kListedRecords = 10;

// Writes the numbers as "#4, #9". A list of eleven or more shows its first ten and ends in ",
// ...", so a badly damaged table cannot flood the log; an empty list gives empty text.
std::string recordList(const std::vector<std::int32_t>& records) {
  std::string out;
  for (std::size_t k = 0; k < records.size() && k < kListedRecords; ++k) {
    out += (k == 0 ? "#" : ", #") + std::to_string(records[k]);
  }
  if (records.size() > kListedRecords) out += ", ...";
  return out;
}

}  // namespace

// Repairs the table within its own files and leaves the session closed on the way out. The result
// depends on data only: a missing index definition put back still counts as trrRepaired, while one
// dropped record or one lost BLOB row makes it trrRepairedWithErrors. The log is started afresh,
// and stays empty when nothing had to be put right. The last argument may be null, in which case
// no index definitions are compared or restored.
TaaTableRepairResult aaRepairTableInPlace(TaaTableSession& table, std::string& log, bool, bool& deleted,
                                          const std::vector<engine::IndexHeaderType>* before) {
  deleted = false;
  log.clear();
  // Ends each entry with a line break, so callers can append this log to theirs as it is.
  auto line = [&log](const std::string& text) { log += text + kCrLf; };
  // Records whose BLOB rows are lost get empty values: only the repair
  // opens a table so.
  table.SetRepairing(true);
  try {
    table.Open();
  } catch (const std::exception& e) {
    // The flag has to go back on the failing path as well as after a successful open, or later
    // opens of this session would also accept lost BLOB rows.
    table.SetRepairing(false);
    line(std::string("the table cannot be opened: ") + e.what());
    return trrNotRepaired;
  }
  table.SetRepairing(false);
  engine::TDareDataManager& dm = *table.DataManager();
  // The repair has to write, so a table that opens read-only is given up before any record or
  // index is touched.
  if (dm.GetTableReadOnly()) {
    table.Close();
    line("the table can only be opened read-only: nothing was repaired");
    return trrNotRepaired;
  }
  bool lost = false;
  try {
    if (dm.GetHasBLOBFields() && dm.GetBLOBRowsMissingAtOpen() > 0) {
      lost = true;
      line(std::to_string(dm.GetBLOBRowsMissingAtOpen()) +
           " record(s) had no row in the BLOB index file: their BLOB values are lost, they now have none");
    }
    // The lost records go first: until then an encrypted table cannot read
    // the pages that hold them, and every index is sorted afresh anyway
    // once any record is dropped.
    std::vector<std::int32_t> undecipherable;
    const std::vector<std::int32_t> dropped = dm.DropZeroRecords(&undecipherable);
    if (!dropped.empty()) {
      lost = true;
      line(std::to_string(dropped.size()) +
           " record(s) read as zero bytes from their record ID on (the pages that held them were lost) and "
           "were "
           "dropped: physical "
           "record " +
           recordList(dropped));
    }
    if (!undecipherable.empty()) {
      lost = true;
      line(std::to_string(undecipherable.size()) +
           " record(s) failed their check string once deciphered (their bytes were damaged) and were "
           "dropped: physical record " +
           recordList(undecipherable));
    }
    std::vector<std::string> restored;
    // Runs after the records are dropped and before the sort below, so that an index put back here
    // is filled from the records that remain.
    if (before != nullptr) restored = dm.RestoreIndexDefinitions(*before);
    for (const std::string& name : restored)
      line("index \"" + name + "\" was missing from the index file: its definition was put back");
    const bool anyDropped = !dropped.empty() || !undecipherable.empty();
    // Asked only when no record was dropped, since a drop already forces the sort. Problems of the
    // index file by themselves cause a sort but are no loss: the indexes are derived from the
    // records.
    const bool indexFileDamaged = !anyDropped && !dm.IndexFileProblems().empty();
    if (indexFileDamaged || !restored.empty() || anyDropped) {
      // Built first, then flushed, then saved. With no drop, no restored definition and no index
      // problem, all three are skipped and the indexes stay as they were.
      dm.BuildAllIndexes();
      dm.FlushBuffers();
      dm.SaveIndexesToDisk();
      line("the indexes were sorted again from the records and saved");
    }
    table.Close();
  } catch (const std::exception& e) {
    // The lines logged before the error are kept, so the log still tells how far the repair came.
    // A second error while closing is swallowed in favour of this one.
    line(std::string("the repair stopped: ") + e.what());
    try {
      table.Close();
    } catch (const std::exception&) {
    }
    return trrNotRepaired;
  }
  return lost ? trrRepairedWithErrors : trrRepaired;
}

// The component attached to the manager of one of its databases for the
// length of one operation (compact, repair, rename, copy), whatever happens.
class TDareDatabase::ScopedConnection {
 public:
  // The destructor does not run when a constructor throws, so a failed connect has to offer the
  // manager for destruction here itself. FDatabaseManager is set only once the connect has
  // succeeded.
  ScopedConnection(TDareDatabase& database, const std::string& name) : database_(database) {
    manager_ = aaGetDatabaseManager(name);
    try {
      manager_->ConnectDatabase(database);
    } catch (...) {
      manager_->CheckToDestroy();
      throw;
    }
    database_.FDatabaseManager = manager_;
  }
  ~ScopedConnection() {
    // Cleared before the manager is told, so a SetConnected(false) reached while disconnecting
    // finds no manager and does not disconnect a second time.
    database_.FDatabaseManager = nullptr;
    try {
      // The manager may have gone during the operation; its pointer is used only while the list
      // still holds it.
      if (DatabaseManagerList().Contains(manager_)) manager_->DisconnectDatabase(database_);
    } catch (...) {
      // Disconnecting closes datasets; an error there must not hide the
      // operation's own result or error.
    }
  }
  ScopedConnection(const ScopedConnection&) = delete;
  ScopedConnection& operator=(const ScopedConnection&) = delete;

  TDareDatabaseManager& manager() const { return *manager_; }

 private:
  TDareDatabase& database_;
  TDareDatabaseManager* manager_ = nullptr;
};

TDareDatabase::TDareDatabase() {
  // The default table repair, in two steps: in place, then a rebuild from the records. The rebuild
  // is tried only when the first step did not fail. The worse result of the two counts:
  // trrRepaired followed by trrRepairedWithErrors gives the latter, and losses of the first step
  // are kept when the rebuild goes well. Code that assigns another function replaces both steps.
  RepairTableFunction = [this](TaaTableSession& table, std::string& log, bool deleteDamaged, bool& deleted) {
    const std::vector<engine::IndexHeaderType>* before = nullptr;
    // A table without noted definitions, such as an encrypted one, leaves the pointer null, and
    // the repair in place then restores none.
    for (const auto& [name, headers] : FIndexDefinitions) {
      if (name == table.GetTableName()) before = &headers;
    }
    const TaaTableRepairResult inPlace = aaRepairTableInPlace(table, log, deleteDamaged, deleted, before);
    if (inPlace == trrNotRepaired) return inPlace;
    std::string rebuildLog;
    bool rebuildDeleted = false;
    const TaaTableRepairResult rebuilt =
        aaRepairTableWithDataset(table, rebuildLog, deleteDamaged, rebuildDeleted);
    // A deletion by either step has to reach the caller, which logs it.
    deleted = deleted || rebuildDeleted;
    if (rebuilt == trrNotRepaired) {
      // The rebuild gave the table back as the repair in place left it.
      log += "the table could not be rebuilt from its records: " + rebuildLog + kCrLf;
      return inPlace;
    }
    if (!rebuildLog.empty()) log += rebuildLog + kCrLf;
    return rebuilt == trrRepairedWithErrors ? trrRepairedWithErrors : inPlace;
  };
  aaStartEngine();
  DatabaseList().Add(this);
  FRegistered = true;
}

TDareDatabase::~TDareDatabase() {
  try {
    SetConnected(false);
  } catch (...) {
    // Destruction goes on; closing the datasets reported what it could.
  }
  DatabaseList().Remove(this);
}

// Used when the engine goes down while the component lives on. An error in disconnecting must not
// leave it pointing at a manager, so the fields are cleared by hand. With FRegistered false, the
// next connect starts the engine and registers the component again.
void TDareDatabase::Shutdown() {
  try {
    SetConnected(false);
  } catch (...) {
    FDatabaseManager = nullptr;
    FConnected = false;
  }
  DatabaseList().Remove(this);
  FRegistered = false;
}

// Without a handler this does nothing, and FCancel then changes only through RequestCancel or the
// operations themselves.
void TDareDatabase::DoOnProgress(TaaProgressProcess process, double percent) {
  if (OnProgress) OnProgress(*this, percent, process, FCancel);
}

// ---- connection ----

void TDareDatabase::SetConnected(bool value) {
  if (!value) {
    // The list is asked first because the manager may already be gone. The fields are cleared
    // before the call, so a nested SetConnected(false) ends without a second disconnect, and an
    // exception from the manager still leaves the component disconnected.
    if (FDatabaseManager != nullptr && DatabaseManagerList().Contains(FDatabaseManager)) {
      TDareDatabaseManager* manager = FDatabaseManager;
      FDatabaseManager = nullptr;
      FConnected = false;
      manager->DisconnectDatabase(*this);
    }
    FDatabaseManager = nullptr;
    FConnected = false;
    return;
  }
  if (FConnected) return;
  if (!FRegistered) {
    // Back after an engine shutdown.
    aaStartEngine();
    DatabaseList().Add(this);
    FRegistered = true;
  }
  std::string name;
  // A directory takes precedence over a file name. Both must exist before a manager is fetched,
  // except that an in-memory database has no file to look for.
  if (!FDirectory.empty()) {
    if (!folderExists(FDirectory)) {
      throw Exception("TDareDatabase.SetConnected - Directory " + inQuotes(FDirectory) + " doesn't exist.");
    }
    name = FDirectory;
  } else if (!FDatabaseFileName.empty()) {
    if (!FInMemory && !fileExists(FDatabaseFileName)) {
      throw Exception("TDareDatabase.SetConnected - File " + inQuotes(FDatabaseFileName) + " doesn't exist.");
    }
    name = FDatabaseFileName;
  } else {
    return;  // nothing names a database: the component stays disconnected
  }
  TDareDatabaseManager* manager = aaGetDatabaseManager(name);
  try {
    manager->ConnectDatabase(*this);
  } catch (...) {
    // Nothing may be using a manager fetched just now, so after a failed connect it is offered for
    // destruction.
    manager->CheckToDestroy();
    throw;
  }
  // Set before the check below, because that check disconnects through SetConnected(false), which
  // needs the manager in place.
  FDatabaseManager = manager;
  FConnected = true;
  // Opening the container here brings a wrong password to light at connect time instead of at the
  // first table.
  if (FDirectory.empty() && manager->IsSingleFile) {
    auto* fileSystem = dynamic_cast<files::TSFSPlainFileSystem*>(manager->GetPFSHandle(files::fsmVADI));
    if (fileSystem == nullptr) {
      SetConnected(false);
      throw Exception("TDareDatabaseManager.SetConnected - Invalid password or corrupted database file.");
    }
    // An unencrypted container needs no password. A leftover one would mislead ChangeEncryption,
    // which compares the new password with FPassword.
    if (!fileSystem->Container().GetEncrypted()) FPassword.clear();
  }
}

// A database is named by file or by directory: a value given here empties the directory, and
// SetDirectory does the reverse. An empty value leaves the other name alone. Changing either one
// disconnects first, since the current manager belongs to the old name.
void TDareDatabase::SetDatabaseFileName(const std::string& value) {
  SetConnected(false);
  FDatabaseFileName = value;
  if (!value.empty()) FDirectory.clear();
}

void TDareDatabase::SetDatabaseName(const std::string& value) {
  SetConnected(false);
  FDatabaseName = value;
}

void TDareDatabase::SetDirectory(const std::string& value) {
  SetConnected(false);
  FDirectory = value;
  if (!value.empty()) FDatabaseFileName.clear();
}

void TDareDatabase::SetInMemory(bool value) {
  // While connected the change is the manager's to carry out; otherwise the value is only noted
  // for the next connect.
  if (FConnected && FDatabaseManager != nullptr) {
    FDatabaseManager->SetInMemory(value);
  } else {
    FInMemory = value;
  }
}

bool TDareDatabase::GetEncrypted() {
  // A connected component asks the container that is open; a disconnected one looks into the file
  // itself. A folder database is never reported as encrypted.
  if (FConnected && FDatabaseManager != nullptr) {
    if (!FDatabaseManager->IsSingleFile) return false;
    auto* fileSystem =
        dynamic_cast<files::TSFSPlainFileSystem*>(FDatabaseManager->GetPFSHandle(files::fsmVADI));
    return fileSystem != nullptr && fileSystem->Container().GetEncrypted();
  }
  if (!FDatabaseFileName.empty()) return containerEncrypted(FDatabaseFileName);
  return false;
}

bool TDareDatabase::GetExists() {
  // When disconnected, the place to look depends on the kind of database: the folder if no file
  // name is set, the list of open file systems for an in-memory one, and the disk for the rest.
  if (FConnected && FDatabaseManager != nullptr) return FDatabaseManager->GetExists();
  if (FDatabaseFileName.empty()) return folderExists(FDirectory);
  if (FInMemory) return files::PFSManager().FindPFS(FDatabaseFileName, files::fsmVADI, true) != nullptr;
  return fileExists(FDatabaseFileName);
}

// ---- create, delete, rename, copy ----

void TDareDatabase::CreateDatabase() {
  if (FConnected) throw Exception("CreateDatabase error. Database is connected.");
  if (FDatabaseFileName.empty()) throw Exception("DatabaseFileName property is blank.");
  // The component is never connected to this manager, so it is offered for destruction on success
  // and on failure alike.
  TDareDatabaseManager* manager = aaGetDatabaseManager(FDatabaseFileName);
  try {
    manager->CreateDatabase();
  } catch (...) {
    manager->CheckToDestroy();
    throw;
  }
  manager->CheckToDestroy();
}

void TDareDatabase::CreateDatabase(const std::string& fileName) {
  SetDatabaseFileName(fileName);
  CreateDatabase();
}

void TDareDatabase::DeleteDatabase() {
  if (FConnected) throw Exception("DeleteDatabase error. Database is connected.");
  if (FDatabaseFileName.empty()) throw Exception("DatabaseFileName property is blank.");
  TDareDatabaseManager* manager = aaGetDatabaseManager(FDatabaseFileName);
  try {
    manager->DeleteDatabase();
  } catch (...) {
    manager->CheckToDestroy();
    throw;
  }
  manager->CheckToDestroy();
}

bool TDareDatabase::RenameDatabase(const std::string& newName) {
  if (FConnected) throw Exception("RenameDatabase error. Database is connected.");
  if (FDatabaseFileName.empty()) throw Exception("DatabaseFileName property is blank.");
  if (FInMemory) throw Exception("Cannot rename in-memory database. Only disk database can be renamed.");
  bool renamed = false;
  {
    ScopedConnection connection(*this, FDatabaseFileName);
    renamed = connection.manager().RenameDatabase(newName);
  }
  // The new name is taken only after the block above has detached the component from the manager
  // it was attached to under the old one.
  if (renamed) FDatabaseFileName = newName;
  return renamed;
}

bool TDareDatabase::CopyDatabase(const std::string& newName) {
  // The only one of these operations that also works while connected, as it can go through the
  // manager already held.
  if (FConnected && FDatabaseManager != nullptr) return FDatabaseManager->CopyDatabase(newName);
  if (FDatabaseFileName.empty()) throw Exception("DatabaseFileName property is blank.");
  ScopedConnection connection(*this, FDatabaseFileName);
  return connection.manager().CopyDatabase(newName);
}

// ---- compact and repair ----

bool TDareDatabase::RunContainerRebuild(std::string& log, bool stopOnError, TaaProgressProcess process,
                                        const char* operation, const char* pfsNilText) {
  // Needs FDatabaseManager set, which the callers do through ScopedConnection. It refuses to run
  // with datasets connected, because the rebuild works on the container that holds their files.
  TDareDatabaseManager& manager = *FDatabaseManager;
  if (!manager.ConnectedDatasets.empty()) {
    throw Exception(std::string("TDareDatabase.") + operation + " - Some datasets are connected.");
  }
  auto* fileSystem = dynamic_cast<files::TSFSPlainFileSystem*>(files::PFSManager().GetPFSHandle(
      FDatabaseFileName, FPassword, files::fsmVADI, manager.ReadOnly, FInMemory));
  if (fileSystem == nullptr) {
    // Salvage is for repair alone, and only for a file on disk that may be written. It runs
    // without a progress route, and its result follows the same rule as a normal repair: true only
    // when nothing was lost.
    if (process == aappRepairDB && !FInMemory && !manager.ReadOnly) {
      // Maps or a directory that do not load: the repair rebuilds what can
      // be read of the container and names the rest in the log.
      try {
        container::TSingleFileSystem salvaged(FDatabaseFileName, FPassword,
                                              container::TSingleFileSystem::TSalvageOpen{});
        return salvaged.Repair(log, stopOnError) && salvaged.RepairLosses() == 0;
      } catch (const Exception&) {
        // not even that opens: the messages below say why
      }
    }
    if (containerEncrypted(FDatabaseFileName)) {
      throw Exception(std::string("TDareDatabase.") + operation + " - Invalid password.");
    }
    throw Exception(std::string("TDareDatabase.") + operation + pfsNilText);
  }
  // A repair has two halves, the container and then the tables, so the container fills only 0 to
  // 50. Compacting has no second half and uses the full range.
  const double scale = process == aappRepairDB ? 0.5 : 1.0;
  ProgressRoute route(fileSystem->Container(), *this, process, scale);
  container::TSingleFileSystem& sfs = fileSystem->Container();
  // Compacting never drops data; a repair that had to is no full repair
  // (its log names the losses and the kept original).
  if (process == aappCompactDB) return sfs.Compact(log);
  return sfs.Repair(log, stopOnError) && sfs.RepairLosses() == 0;
}

bool TDareDatabase::CompactDatabase(std::string& log) {
  if (FDatabaseFileName.empty())
    throw Exception("TDareDatabase.CompactDatabase - DatabaseFileName property is blank.");
  if (FConnected) throw Exception("TDareDatabase.CompactDatabase -  Database is connected.");
  log.clear();
  // Cleared at the start, or a cancel left over from an earlier operation would end this one.
  FCancel = false;
  DoOnProgress(aappCompactDB, 0);
  {
    TDareDatabaseManager* manager = aaGetDatabaseManager(FDatabaseFileName);
    // Nothing has been attached yet, so this way out reports success without the closing 100
    // percent.
    if (!manager->IsSingleFile || folderExists(FDatabaseFileName)) {
      // A folder database has no container to rebuild.
      manager->CheckToDestroy();
      return true;
    }
  }
  bool result = false;
  {
    ScopedConnection connection(*this, FDatabaseFileName);
    result = RunContainerRebuild(log, false, aappCompactDB, "CompactDatabase", " - PFSHandle = nil.");
  }
  DoOnProgress(aappCompactDB, 100);
  if (FCancel) {
    result = false;
    log += std::string(kCrLf) + "CompactDatabase cancelled. Original database file restored.";
  }
  return result;
}

// Gives a session the same database, by file name if there is one and else by directory, and the
// component's read-only setting. The session is not opened here.
void TDareDatabase::ConfigureSession(TaaTableSession& session, const std::string& tableName) const {
  if (!FDatabaseFileName.empty()) {
    session.SetDatabaseFileName(FDatabaseFileName);
  } else {
    session.SetDatabaseName(FDirectory);
  }
  session.SetReadOnlyProperty(FReadOnly);
  session.SetTableName(tableName);
}

// Needs FDatabaseManager set. It only ever raises anyNotRepaired, so the caller has to start it as
// false. A table repaired with errors adds to TablesWithLosses but does not raise that flag.
void TDareDatabase::RepairTables(std::string& log, bool deleteDamagedTables, bool& anyNotRepaired) {
  std::vector<std::string> tables;
  FDatabaseManager->GetNonTempTablesList(tables);
  const double count = tables.empty() ? 1.0 : static_cast<double>(tables.size());
  std::size_t done = 0;
  for (const std::string& table : tables) {
    if (FCancel) break;
    TaaTableSession session;
    ConfigureSession(session, table);
    if (session.Exists()) {
      if (session.IsTableEncrypted()) {
        // Ask until the password opens the table; cancelling ends the walk.
        bool opened = false;
        while (!opened) {
          std::string password;
          // No handler counts as a refusal, since without one the loop could never get a password.
          if (!OnTablePassword || !OnTablePassword(inQuotes(table), password)) {
            FCancel = true;
            break;
          }
          session.SetPassword(password);
          try {
            session.Open();
            opened = true;
          } catch (const EDatasetOpenError& e) {
            // Only these two codes lead to another prompt. Any other open error leaves the walk
            // and ends the whole repair.
            if (e.Code() != -3 && e.Code() != -2) throw;
          }
        }
        // The open only tested the password. The session keeps it, and is closed because the
        // repair opens the table itself.
        session.Close();
        if (FCancel) break;
      }
      std::string tableLog;
      bool deleted = false;
      switch (RepairTableFunction(session, tableLog, deleteDamagedTables, deleted)) {
        case trrRepaired:
          // What was put right without a loss.
          if (!tableLog.empty()) log += "Table " + inQuotes(table) + " repaired:" + kCrLf + tableLog;
          break;
        case trrRepairedWithErrors:
          ++TablesWithLosses;
          log += "Table " + inQuotes(table) + " repaired with errors. Error log:" + kCrLf + tableLog + kCrLf;
          if (deleteDamagedTables && deleted) log += std::string("Table deleted.") + kCrLf;
          break;
        case trrNotRepaired:
          anyNotRepaired = true;
          ++TablesWithLosses;
          log += "Table " + inQuotes(table) + " not repaired: " + tableLog + kCrLf;
          break;
      }
    }
    // A table that does not exist counts as done too, so progress still reaches 100. With four
    // tables the reports are 62.5, 75, 87.5 and 100.
    ++done;
    DoOnProgress(aappRepairDB, 50.0 + 50.0 * static_cast<double>(done) / count);
  }
}

// Has to run before the container is rebuilt, as the rebuild may lose index files whose
// definitions are then known only from here. The list is emptied first, so no definitions of an
// earlier repair are applied.
void TDareDatabase::ReadIndexDefinitions() {
  FIndexDefinitions.clear();
  std::vector<std::string> tables;
  try {
    FDatabaseManager->GetNonTempTablesList(tables);
  } catch (const std::exception&) {
    return;  // the container step says what is wrong
  }
  for (const std::string& table : tables) {
    TaaTableSession session;
    ConfigureSession(session, table);
    // Overrides the component's setting, so that this look at the tables does not write to a
    // database about to be repaired.
    session.SetReadOnlyProperty(true);
    try {
      // An encrypted table does not open without its password; its
      // definitions are read from the index file as it is.
      if (session.IsTableEncrypted()) continue;
      session.Open();
      FIndexDefinitions.emplace_back(table, session.DataManager()->GetIndexList());
      session.Close();
    } catch (const std::exception&) {
      // A table that does not open now is the repair's to report.
    }
  }
}

bool TDareDatabase::RepairDatabase(std::string& log, bool deleteDamagedTables) {
  if (FDatabaseFileName.empty() && FDirectory.empty()) {
    throw Exception("TDareDatabase.RepairDatabase - DatabaseFileName property is blank.");
  }
  if (FConnected) throw Exception("TDareDatabase.RepairDatabase -  Database is connected.");
  log.clear();
  FCancel = false;
  TablesWithLosses = 0;
  DoOnProgress(aappRepairDB, 0);
  // A database named by directory skips the container step and goes straight to its tables, with
  // progress continuing from 50.
  const bool containerStep = !FDatabaseFileName.empty();
  if (containerStep) {
    TDareDatabaseManager* manager = aaGetDatabaseManager(FDatabaseFileName);
    if (!manager->IsSingleFile || folderExists(FDatabaseFileName)) {
      // A folder named as the database file: there is no container.
      manager->CheckToDestroy();
      return true;
    }
  }
  bool result = true;
  bool anyNotRepaired = false;
  {
    ScopedConnection connection(*this, containerStep ? FDatabaseFileName : FDirectory);
    ReadIndexDefinitions();
    if (containerStep) {
      result = RunContainerRebuild(log, deleteDamagedTables, aappRepairDB, "RepairDatabase",
                                   " -  PFSHandle = nil.");
      DoOnProgress(aappRepairDB, 50);
    }
    // A cancel during the container step leaves the tables untouched.
    if (!FCancel) RepairTables(log, deleteDamagedTables, anyNotRepaired);
  }
  DoOnProgress(aappRepairDB, 100);
  if (FCancel) {
    log += std::string(kCrLf) + "RepairDatabase cancelled. Original database file restored.";
    return false;
  }
  // True means the container lost nothing and no table was given up. Tables repaired with losses
  // do not make it false; TablesWithLosses and the log tell of those.
  return result && !anyNotRepaired;
}

// ---- password ----

bool TDareDatabase::ChangeEncryption(const std::string& newPassword) {
  // An unchanged password is a success without any work, even before the file name is checked.
  if (newPassword == FPassword) return true;
  if (FDatabaseFileName.empty()) {
    throw Exception("TDareDatabase.ChangeEncryption - DatabaseFileName property is blank.");
  }
  const bool wasConnected = FConnected;
  SetConnected(false);
  FCancel = false;
  bool result = false;
  {
    TDareDatabaseManager* manager = aaGetDatabaseManager(FDatabaseFileName);
    struct Release {
      TDareDatabaseManager* manager;
      // Runs on every way out, exceptions included, and checks the list because the manager may
      // have been destroyed in the meantime.
      ~Release() {
        if (DatabaseManagerList().Contains(manager)) manager->CheckToDestroy();
      }
    } release{manager};
    // Rebuilding the container under a new key takes every open file with
    // it: tables of this database must be closed first.
    if (!manager->ConnectedDatasets.empty()) {
      throw Exception("TDareDatabase.ChangeEncryption - Some datasets are connected.");
    }
    // Has to be asked before GetPFSHandle, which may open the container itself; afterwards the two
    // cases could not be told apart.
    const bool wasOpen = files::PFSManager().FindPFS(FDatabaseFileName, files::fsmVADI, FInMemory) != nullptr;
    bool readOnly = FReadOnly;
    auto* fileSystem = dynamic_cast<files::TSFSPlainFileSystem*>(
        files::PFSManager().GetPFSHandle(FDatabaseFileName, FPassword, files::fsmVADI, readOnly, FInMemory));
    if (fileSystem == nullptr) {
      if (containerEncrypted(FDatabaseFileName)) {
        throw Exception("TDareDatabase.ChangeEncryption - Invalid password.");
      }
      throw Exception("TDareDatabase.ChangeEncryption - PFSHandle = nil.");
    }
    {
      // The route lives in a block of its own, because its destructor reaches into the container,
      // which may be closed right below.
      ProgressRoute route(fileSystem->Container(), *this, aappChangeEncryptionDB, 1.0);
      DoOnProgress(aappChangeEncryptionDB, 0);
      result = fileSystem->Container().ChangeEncryption(newPassword, "", "");
      DoOnProgress(aappChangeEncryptionDB, 100);
    }
    // A container opened only for this goes again, so that the next open
    // checks the password it now has.
    if (!wasOpen && !FInMemory) files::PFSManager().ClosePhysVADI(FDatabaseFileName, false);
  }
  // Comes before the reconnect, which opens the container with FPassword. After a failed change
  // the old password stays and is used again.
  if (result) FPassword = newPassword;
  if (wasConnected) SetConnected(true);
  return result;
}

// ---- tables ----

void TDareDatabase::GetTablesList(std::vector<std::string>& list) {
  // Connects when needed and stays connected afterwards. If nothing names a database, the connect
  // returns quietly and the list comes back empty.
  if (!FConnected) SetConnected(true);
  list.clear();
  if (FDatabaseManager != nullptr) FDatabaseManager->GetNonTempTablesList(list);
}

bool TDareDatabase::TableExists(const std::string& tableName) {
  const bool wasConnected = FConnected;
  bool exists = false;
  {
    TaaTableSession session;
    ConfigureSession(session, tableName);
    exists = session.Exists();
  }
  // The session is gone by now. If using it connected the component, the state found at the start
  // is put back, so a mere question leaves no connection behind.
  if (!wasConnected && FConnected) SetConnected(false);
  return exists;
}

void TDareDatabase::DeleteTable(const std::string& tableName) {
  const bool wasConnected = FConnected;
  {
    TaaTableSession session;
    ConfigureSession(session, tableName);
    session.DeleteTable();
  }
  // As in TableExists, a connection that came about only through the session is taken down again;
  // when DeleteTable throws, this line is not reached.
  if (!wasConnected && FConnected) SetConnected(false);
}

}  // namespace bidlark::dataset

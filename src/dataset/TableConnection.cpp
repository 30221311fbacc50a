/*
 * Links a dataset to its table through two shared objects, the database manager and the table's
 * data manager, and runs single operations on tables whose dataset is closed. Opening registers
 * the dataset with the database manager first and the data manager second; closing and undoing go
 * in the reverse order. Either manager may destroy itself or be destroyed once its last user
 * leaves, so pointers are looked up in the registries before they are used again. Operations on
 * closed tables register no dataset and leave the cleanup to TaaReleaseManagers.
 */
#include "dataset/TableConnection.h"

#include <algorithm>

#include "codec/Exception.h"
#include "dataset/Database.h"
#include "dataset/DatabaseManager.h"
#include "dataset/DatabaseRegistry.h"
#include "dataset/TableSession.h"
#include "engine/DataManager.h"

namespace bidlark::dataset {

namespace {

bool holdsDataset(const engine::TDareDataManager& dataManager, const engine::TaaDatasetLink* dataset) {
  return dataManager.IsDatasetConnected(dataset);
}

}  // namespace

// Only the last dot counts: "Sales.old.dat" gives "Sales.old", and "Sales" stays as it is.
std::string aaTableNameOf(const std::string& value) {
  const std::size_t dot = value.rfind('.');
  return dot == std::string::npos ? value : value.substr(0, dot);
}

// With neither flag set the result is fsmDefault, which the database manager takes as the
// database's own storage.
files::TaaFileStoreMode aaStoreModeOf(bool inMemory, bool temporary) {
  if (temporary) return files::fsmTemporary;
  if (inMemory) return files::fsmInMemory;
  return files::fsmDefault;
}

// The result refers to one of the arguments, so both strings must outlive its use.
const std::string& aaDatabaseNameInUse(const std::string& databaseName, const std::string& databaseFileName) {
  return databaseFileName.empty() ? databaseName : databaseFileName;
}

// Compares addresses without dereferencing, so a pointer to an already destroyed data manager may
// be passed.
bool aaDataManagerAlive(const engine::TDareDataManager* dataManager) {
  const auto& items = engine::DataManagerList().Items();
  return dataManager != nullptr && std::find(items.begin(), items.end(), dataManager) != items.end();
}

// The data manager goes first because it reaches its files through the database manager. Each step
// does nothing while datasets are still connected.
TaaReleaseManagers::~TaaReleaseManagers() {
  if (aaDataManagerAlive(dataManager)) aaReleaseDataManager(dataManager);
  if (DatabaseManagerList().Contains(manager)) manager->CheckToDestroy();
}

TaaTableConnection aaConnectTable(TaaDatabaseDataset& dataset, const std::string& databaseName,
                                  const std::string& tableName) {
  TaaTableConnection connection;
  // A database component named like the database is connected first, unless
  // it is already attached to its manager (for one of its own operations).
  connection.Database = aaFindDatabase(databaseName);
  if (connection.Database != nullptr && !connection.Database->GetConnected() &&
      connection.Database->DatabaseManager() == nullptr) {
    connection.Database->SetConnected(true);
  }

  // Looked up after the component is connected, so that a manager registered by that step is found
  // instead of a second one being made.
  TDareDatabaseManager* manager = aaGetDatabaseManager(databaseName, &dataset);
  manager->ConnectDataset(dataset);
  engine::TDareDataManager* dataManager = nullptr;
  // Captures by reference, so it sees dataManager as it is when called: still null if
  // aaGetDataManager threw, in which case only the database manager is left.
  auto undo = [&] {
    if (aaDataManagerAlive(dataManager)) {
      if (holdsDataset(*dataManager, &dataset)) {
        dataManager->ForgetDataset(&dataset);
      }
      aaReleaseDataManager(dataManager);
    }
    if (DatabaseManagerList().Contains(manager)) manager->DisconnectDataset(dataset);
  };
  int code = 0;
  try {
    dataManager = aaGetDataManager(tableName, manager);
    code = dataManager->ConnectDataset(&dataset);
  } catch (...) {
    undo();
    throw;
  }
  if (code != 0) {
    // Copied before undo, which may destroy the data manager holding the message.
    std::string reason =
        code == engine::otrCannotOpenFiles ? dataManager->GetOpenErrorMessage() : std::string();
    undo();
    throw EDatasetOpenError(code, OpenTableMessage(code, tableName), reason);
  }
  connection.DatabaseManager = manager;
  connection.DataManager = dataManager;
  return connection;
}

void aaDisconnectTable(TaaDatabaseDataset& dataset, const TaaTableConnection& connection) {
  TDareDatabaseManager* manager = connection.DatabaseManager;
  engine::TDareDataManager* dataManager = connection.DataManager;
  try {
    if (aaDataManagerAlive(dataManager) && holdsDataset(*dataManager, &dataset))
      dataManager->DisconnectDataset(&dataset);
  } catch (...) {
    // The dataset must leave the database manager even when closing the table fails, or the
    // manager would keep a pointer to it and stay alive.
    if (DatabaseManagerList().Contains(manager)) manager->DisconnectDataset(dataset);
    throw;
  }
  if (DatabaseManagerList().Contains(manager)) manager->DisconnectDataset(dataset);
}

namespace {

// A data manager for a table operation; raises the busy message when
// another dataset has the table open.
engine::TDareDataManager* idleDataManager(const TaaClosedTable& table, TDareDatabaseManager& manager,
                                          const char* busyPrefix) {
  engine::TDareDataManager* dataManager = aaGetDataManager(table.TableName, &manager);
  // Throws before the caller stores the pointer in its release object, so the busy data manager is
  // left untouched.
  if (dataManager->GetDatasetCount() > 0) throw Exception(busyPrefix + table.TableName);
  return dataManager;
}

}  // namespace

bool aaClosedTableExists(TaaDatabaseDataset& dataset, const TaaClosedTable& table) {
  TaaReleaseManagers release;
  release.manager = aaGetDatabaseManager(table.DatabaseName, &dataset);
  return release.manager->aaFileExists(table.TableName + ".dat", files::fsmDefault);
}

bool aaClosedTableEncrypted(TaaDatabaseDataset& dataset, const TaaClosedTable& table) {
  try {
    TaaReleaseManagers release;
    release.manager = aaGetDatabaseManager(table.DatabaseName, &dataset);
    release.dataManager = aaGetDataManager(table.TableName, release.manager);
    // Store mode and password are set only on an idle data manager; one in use keeps the settings
    // its datasets opened it with.
    if (release.dataManager->GetDatasetCount() == 0) {
      release.dataManager->SetFileStoreMode(table.StoreMode);
      release.dataManager->SetTablePassword(table.Password);
    }
    return release.dataManager->IsTableEncrypted();
  } catch (...) {
    return true;
  }
}

void aaCreateClosedTable(TaaDatabaseDataset& dataset, const TaaClosedTable& table,
                         const std::vector<engine::TaaFieldDef>& fieldDefs,
                         const std::vector<engine::TaaIndexDef>& indexDefs) {
  TaaReleaseManagers release;
  release.manager = aaGetDatabaseManager(table.DatabaseName, &dataset);
  // Comes before the data manager is obtained, since the table needs a database to be created in.
  if (!release.manager->GetExists()) release.manager->CreateDatabase();
  release.dataManager =
      idleDataManager(table, *release.manager, "TDareDataSet.InternalCreateTable - Table is busy, table ");
  engine::TDareDataManager& dataManager = *release.dataManager;
  // Set before the existence test and DeleteTable, so that both look in the same storage.
  dataManager.SetFileStoreMode(table.StoreMode);
  if (release.manager->aaFileExists(table.TableName + ".dat", table.StoreMode)) dataManager.DeleteTable();
  // Options, password and block size must be in place before CreateTable, which takes only the
  // field and index definitions.
  dataManager.SetNewTableOptions(table.BLOBCompression, table.Encrypted);
  dataManager.SetTablePassword(table.Password);
  dataManager.SetBLOBBlockSize(table.BLOBBlockSize);
  dataManager.CreateTable(fieldDefs, indexDefs);
}

void aaDeleteClosedTable(TaaDatabaseDataset& dataset, const TaaClosedTable& table) {
  TaaReleaseManagers release;
  release.manager = aaGetDatabaseManager(table.DatabaseName, &dataset);
  release.dataManager =
      idleDataManager(table, *release.manager, "TDareDataSet.InternalDeleteTable - Table is busy, table ");
  release.dataManager->SetFileStoreMode(table.StoreMode);
  release.dataManager->DeleteTable();
}

}  // namespace bidlark::dataset

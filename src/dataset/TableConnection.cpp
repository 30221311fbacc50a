#include "dataset/TableConnection.h"

#include <algorithm>

#include "dataset/Database.h"
#include "dataset/DatabaseManager.h"
#include "dataset/DatabaseRegistry.h"
#include "dataset/TableSession.h"
#include "engine/DataManager.h"

namespace bidlark::dataset {

namespace {

bool holdsDataset(const engine::TDareDataManager& dataManager, const engine::TaaDatasetLink* dataset) {
  return std::find(dataManager.datasetList.begin(), dataManager.datasetList.end(), dataset) !=
         dataManager.datasetList.end();
}

}  // namespace

bool aaDataManagerAlive(const engine::TDareDataManager* dataManager) {
  const auto& items = engine::DataManagerList().Items();
  return dataManager != nullptr && std::find(items.begin(), items.end(), dataManager) != items.end();
}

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

  TDareDatabaseManager* manager = aaGetDatabaseManager(databaseName, &dataset);
  manager->ConnectDataset(dataset);
  engine::TDareDataManager* dataManager = nullptr;
  auto undo = [&] {
    if (aaDataManagerAlive(dataManager)) {
      if (holdsDataset(*dataManager, &dataset)) {
        dataManager->datasetList.erase(
            std::find(dataManager->datasetList.begin(), dataManager->datasetList.end(), &dataset));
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
    std::string reason = code == engine::otrCannotOpenFiles ? dataManager->OpenErrorMessage : std::string();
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
    if (DatabaseManagerList().Contains(manager)) manager->DisconnectDataset(dataset);
    throw;
  }
  if (DatabaseManagerList().Contains(manager)) manager->DisconnectDataset(dataset);
}

}  // namespace bidlark::dataset

#include "dataset/DatabaseRegistry.h"

#include <algorithm>

#include "codec/Exception.h"
#include "dataset/Database.h"
#include "dataset/DatabaseDataset.h"
#include "dataset/DatabaseManager.h"
#include "engine/DataManager.h"
#include "engine/index/IndexNames.h"
#include "files/PFSManager.h"

namespace bidlark::dataset {

namespace {

bool& engineStarted() {
  static bool started = false;
  return started;
}

// Made right after the registries, so it is destroyed before them at process
// exit: the engine goes down (tables flushed, containers closed) while every
// registry still exists.
struct TaaEngineExitGuard {
  TaaEngineExitGuard() = default;
  TaaEngineExitGuard(const TaaEngineExitGuard&) = delete;
  TaaEngineExitGuard& operator=(const TaaEngineExitGuard&) = delete;
  ~TaaEngineExitGuard() {
    try {
      aaShutdownEngine();
    } catch (...) {
      // Nothing can be reported at process exit.
    }
  }
};

}  // namespace

bool SameName(const std::string& a, const std::string& b) {
  return engine::SameTextAscii(a, b);
}

// ---- TaaDatabaseManagerList ----

TDareDatabaseManager* TaaDatabaseManagerList::Adopt(std::unique_ptr<TDareDatabaseManager> manager) {
  TDareDatabaseManager* raw = manager.get();
  items_.push_back(raw);
  owned_.push_back(std::move(manager));
  return raw;
}

bool TaaDatabaseManagerList::Contains(const TDareDatabaseManager* manager) const {
  return manager != nullptr && std::find(items_.begin(), items_.end(), manager) != items_.end();
}

void TaaDatabaseManagerList::Destroy(TDareDatabaseManager* manager) {
  auto item = std::find(items_.begin(), items_.end(), manager);
  if (item == items_.end()) return;
  items_.erase(item);
  auto owner =
      std::find_if(owned_.begin(), owned_.end(), [manager](const auto& p) { return p.get() == manager; });
  if (owner == owned_.end()) return;
  // Leave the list before the destructor runs: the destructor closes the
  // container, which may call back into lookups over this list.
  std::unique_ptr<TDareDatabaseManager> doomed = std::move(*owner);
  owned_.erase(owner);
  doomed.reset();
}

void TaaDatabaseManagerList::DestroyAll() {
  while (!items_.empty()) Destroy(items_.back());
}

// ---- TaaDatabaseList ----

void TaaDatabaseList::Add(TDareDatabase* database) {
  if (std::find(items_.begin(), items_.end(), database) == items_.end()) items_.push_back(database);
}

void TaaDatabaseList::Remove(TDareDatabase* database) {
  items_.erase(std::remove(items_.begin(), items_.end(), database), items_.end());
}

TaaDatabaseManagerList& DatabaseManagerList() {
  static TaaDatabaseManagerList list;
  return list;
}

TaaDatabaseList& DatabaseList() {
  static TaaDatabaseList list;
  return list;
}

// ---- engine start and shutdown ----

void aaStartEngine() {
  if (engineStarted()) return;
  engine::bDesignMode = false;
  (void)DatabaseManagerList();
  (void)DatabaseList();
  (void)engine::DataManagerList();
  (void)files::PFSManager();
  static TaaEngineExitGuard exitGuard;
  engineStarted() = true;
}

void aaShutdownEngine() {
  if (!engineStarted()) return;
  engineStarted() = false;
  // Datasets still open are closed first, so that none keeps a pointer to a
  // data manager or database manager destroyed below; closing flushes their
  // tables as destroying the data managers would.
  for (TDareDatabaseManager* manager : std::vector<TDareDatabaseManager*>(DatabaseManagerList().Items())) {
    if (!DatabaseManagerList().Contains(manager)) continue;
    for (TaaDatabaseDataset* dataset : std::vector<TaaDatabaseDataset*>(manager->ConnectedDatasets)) {
      try {
        dataset->CloseDataset();
      } catch (...) {
        // Shutdown goes on whatever a single table does.
      }
      if (!DatabaseManagerList().Contains(manager)) break;
    }
  }
  engine::DataManagerList().DestroyAll();
  for (TDareDatabase* database : std::vector<TDareDatabase*>(DatabaseList().Items())) database->Shutdown();
  DatabaseManagerList().DestroyAll();
  files::ResetPFSManager();
}

// ---- lookups ----

TDareDatabase* aaFindDatabase(const std::string& name) {
  aaStartEngine();
  for (TDareDatabase* database : DatabaseList().Items()) {
    if (SameName(database->GetDatabaseName(), name) || SameName(database->GetDatabaseFileName(), name)) {
      return database;
    }
  }
  return nullptr;
}

TDareDatabaseManager* aaGetDatabaseManager(const std::string& name, const TaaDatabaseDataset* dataset) {
  aaStartEngine();
  const auto& items = DatabaseManagerList().Items();
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if ((*it)->HasDatabaseName(name)) return *it;
  }
  if (TDareDatabase* database = aaFindDatabase(name)) {
    return DatabaseManagerList().Adopt(std::make_unique<TDareDatabaseManager>(*database));
  }
  if (dataset != nullptr)
    return DatabaseManagerList().Adopt(std::make_unique<TDareDatabaseManager>(*dataset));
  return DatabaseManagerList().Adopt(std::make_unique<TDareDatabaseManager>(name));
}

engine::TDareDataManager* aaGetDataManager(const std::string& tableName,
                                           TDareDatabaseManager* databaseManager) {
  if (databaseManager == nullptr) throw Exception("aaGetDataManager - nil pointer to DatabaseManager.");
  aaStartEngine();
  const auto& items = engine::DataManagerList().Items();
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if ((*it)->GetDatabaseAccess() == databaseManager && SameName((*it)->GetTableName(), tableName))
      return *it;
  }
  return engine::aaCreateDataManager(tableName, databaseManager);
}

void aaReleaseDataManager(engine::TDareDataManager* dataManager) {
  if (dataManager == nullptr || dataManager->GetDatasetCount() != 0) return;
  if (engine::DataManagerList().Owns(dataManager)) engine::DataManagerList().Destroy(dataManager);
}

}  // namespace bidlark::dataset

#pragma once
// The process-wide registries of the database layer and the lookups over
// them.
//
// The engine's global state is made when the engine starts, in this order:
// bDesignMode := false, DatabaseManagerList, DatabaseList, the engine's
// DataManagerList, the file layer's PFSManager. It is taken down, in this
// order, by aaShutdownEngine: every data manager, every database component
// (disconnected and dropped from the list), every database manager, then
// the lists and PFSManager. The engine starts at its first use (any lookup
// below, any component); at process exit it shuts down before the
// registries themselves are destroyed, so pending table changes reach the
// files. Tests call aaShutdownEngine to start again from nothing.

#include <memory>
#include <string>
#include <vector>

namespace bidlark::engine {
class TDareDataManager;
}

namespace bidlark::dataset {

class TDareDatabase;
class TDareDatabaseManager;
class TaaDatabaseDataset;

// Every live database manager, in creation order, owned by the list.
class TaaDatabaseManagerList {
 public:
  [[nodiscard]] const std::vector<TDareDatabaseManager*>& Items() const { return items_; }
  TDareDatabaseManager* Adopt(std::unique_ptr<TDareDatabaseManager> manager);
  [[nodiscard]] bool Contains(const TDareDatabaseManager* manager) const;
  // Destroys a registered manager.
  void Destroy(TDareDatabaseManager* manager);
  // Destroys every manager, newest first.
  void DestroyAll();

 private:
  std::vector<TDareDatabaseManager*> items_;
  std::vector<std::unique_ptr<TDareDatabaseManager>> owned_;
};

// Every live database component, in creation order (not owned).
class TaaDatabaseList {
 public:
  [[nodiscard]] const std::vector<TDareDatabase*>& Items() const { return items_; }
  void Add(TDareDatabase* database);
  void Remove(TDareDatabase* database);

 private:
  std::vector<TDareDatabase*> items_;
};

[[nodiscard]] TaaDatabaseManagerList& DatabaseManagerList();
[[nodiscard]] TaaDatabaseList& DatabaseList();

// Starts the engine when it is not running (idempotent).
void aaStartEngine();
// Takes the engine down as described above; the next use starts it again.
void aaShutdownEngine();

// The first component whose DatabaseName or DatabaseFileName equals name,
// ignoring case; nullptr when none.
[[nodiscard]] TDareDatabase* aaFindDatabase(const std::string& name);
// The last manager that answers HasDatabaseName(name); else a new one made
// from the component aaFindDatabase(name) finds, else from the dataset when
// one is given, else from the name.
[[nodiscard]] TDareDatabaseManager* aaGetDatabaseManager(const std::string& name,
                                                         const TaaDatabaseDataset* dataset = nullptr);
// The last data manager of that table (ignoring case) on that database
// manager, else a new one owned by DataManagerList. A null manager raises
// "aaGetDataManager - nil pointer to DatabaseManager.".
[[nodiscard]] engine::TDareDataManager* aaGetDataManager(const std::string& tableName,
                                                         TDareDatabaseManager* databaseManager);
// Destroys a data manager that no dataset uses (when DataManagerList owns it).
void aaReleaseDataManager(engine::TDareDataManager* dataManager);

// Names compare ignoring the case of ASCII letters.
[[nodiscard]] bool SameName(const std::string& a, const std::string& b);

}  // namespace bidlark::dataset

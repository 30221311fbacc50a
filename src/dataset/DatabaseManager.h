#pragma once
// TDareDatabaseManager: the engine object behind one database, a folder of
// table files or one container file. One exists per database path, shared by
// every database component and every dataset that names that database; all
// file access of the database's tables goes through it. It resolves a file
// store mode to a plain file system of the process-wide registry
// (files::PFSManager) and opens, tests, deletes, renames and copies files
// there.
//
// Life: a manager is made by aaGetDatabaseManager (DatabaseRegistry.h) and
// owned by DatabaseManagerList. It destroys itself in CheckToDestroy once no
// component and no dataset is connected; destruction closes its container.
// A caller that may trigger CheckToDestroy (DisconnectDatabase,
// DisconnectDataset, CheckToDestroy) must not use the manager afterwards
// unless it knows someone is still connected.

#include <string>
#include <vector>

#include "engine/host/DatabaseAccess.h"
#include "files/PlainFileSystem.h"

namespace bidlark::dataset {

class TDareDatabase;
class TaaDatabaseDataset;

class TDareDatabaseManager : public engine::TaaDatabaseAccess {
 public:
  // The storage of a new manager (see the three rules in the .cpp):
  // from a database component, from a dataset, or from a bare name.
  explicit TDareDatabaseManager(const TDareDatabase& database);
  explicit TDareDatabaseManager(const TaaDatabaseDataset& dataset);
  explicit TDareDatabaseManager(const std::string& name);
  // Closes the container (CloseVADIFile).
  ~TDareDatabaseManager() override;

  TDareDatabaseManager(const TDareDatabaseManager&) = delete;
  TDareDatabaseManager& operator=(const TDareDatabaseManager&) = delete;

  // Whether `name` names this database: its path, or the DatabaseName of a
  // connected component (both ignoring case), or a component found by that
  // name whose DatabaseName or DatabaseFileName is exactly the path.
  [[nodiscard]] bool HasDatabaseName(const std::string& name) const;

  // For a container database not held in memory: open / close the container
  // in the registry.
  void OpenVADIFile() override;
  void CloseVADIFile() override;

  // Raises "TDareDatabaseManager.ConnectDatabase - database is already open
  // in read-only mode." / "... with other in-memory mode value." when the
  // component does not fit the components already connected.
  void ConnectDatabase(TDareDatabase& database);
  // Closes the active datasets of that component, removes it and may destroy
  // the manager (CheckToDestroy).
  void DisconnectDatabase(TDareDatabase& database);
  void ConnectDataset(TaaDatabaseDataset& dataset);
  // Removes the dataset, closes it and may destroy the manager.
  void DisconnectDataset(TaaDatabaseDataset& dataset);
  // Destroys the manager when nothing is connected and it is still
  // registered; true when it did (`this` is gone then).
  bool CheckToDestroy();

  // The plain file system of `mode` (fsmDefault: the database's own), or
  // nullptr when it cannot be had (a missing or damaged container, a wrong
  // password). Opening a container that can only be read sets ReadOnly.
  [[nodiscard]] files::TAbstractPlainFileSystem* GetPFSHandle(files::TaaFileStoreMode mode);

  // engine::TaaDatabaseAccess. OpenFile raises when the storage of `mode`
  // cannot be reached or the file cannot be opened.
  files::TAbstractFile* OpenFile(const std::string& fileName, files::TaaFileStoreMode mode, bool create,
                                 bool exclusive, bool readOnly) override;
  void CloseFile(files::TAbstractFile* file) override;
  bool aaFileExists(const std::string& fileName, files::TaaFileStoreMode mode) override;
  bool aaDeleteFile(const std::string& fileName, files::TaaFileStoreMode mode) override;
  bool aaRenameFile(const std::string& oldName, const std::string& newName,
                    files::TaaFileStoreMode mode) override;
  bool aaCopyFile(const std::string& sourceName, const std::string& targetName, files::TaaFileStoreMode mode,
                  const std::string& targetDatabaseName) override;
  void SaveFile(const std::string& fileName) override;
  [[nodiscard]] files::TaaFileStoreMode ResolveFileStoreMode(files::TaaFileStoreMode mode) const override;
  [[nodiscard]] bool GetReadOnly() const override { return ReadOnly; }

  // The names (without ".dat") of the tables in the database's own storage.
  void GetNonTempTablesList(std::vector<std::string>& list);

  // Database-wide operations. Create, delete and rename refuse while
  // datasets are connected. CreateDatabase and DeleteDatabase raise when the
  // container could not be created / is still there afterwards.
  void CreateDatabase();
  void DeleteDatabase();
  [[nodiscard]] bool RenameDatabase(const std::string& newPath);
  [[nodiscard]] bool CopyDatabase(const std::string& newPath);
  [[nodiscard]] bool GetExists();
  void SetInMemory(bool value);

  // The container password used to open the container: the first connected
  // component's, else that of the component named like the path, else "".
  [[nodiscard]] std::string ContainerPassword() const;

  std::vector<TDareDatabase*> ConnectedDatabases;      // not owned
  std::vector<TaaDatabaseDataset*> ConnectedDatasets;  // not owned
  bool IsSingleFile = false;
  bool ReadOnly = false;
  bool InMemory = false;
  std::string DatabasePath;
  files::TaaFileStoreMode DatabaseStoreMode = files::fsmDisk;

 private:
  void RequireNoDatasets(const char* operation) const;
};

}  // namespace bidlark::dataset

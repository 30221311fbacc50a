#include "dataset/DatabaseManager.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "codec/Exception.h"
#include "container/SingleFileSystem.h"
#include "dataset/Database.h"
#include "dataset/DatabaseDataset.h"
#include "dataset/DatabaseRegistry.h"
#include "dataset/PathChecks.h"
#include "engine/DataManager.h"
#include "files/AbstractFile.h"
#include "files/PFSManager.h"
#include "files/SFSPlainFileSystem.h"

namespace bidlark::dataset {

namespace {

// Closes a file through its file system when the scope ends.
class ScopedFile {
 public:
  explicit ScopedFile(files::TAbstractFile* file) : file_(file) {}
  ~ScopedFile() {
    if (file_ != nullptr && file_->FileSystem() != nullptr) file_->FileSystem()->CloseFile(file_);
  }
  ScopedFile(const ScopedFile&) = delete;
  ScopedFile& operator=(const ScopedFile&) = delete;
  files::TAbstractFile* operator->() const { return file_; }
  files::TAbstractFile& operator*() const { return *file_; }

 private:
  files::TAbstractFile* file_;
};

[[noreturn]] void raiseStorageUnreachable(const std::string& path) {
  throw Exception("TDareDatabaseManager.OpenFile - cannot open database \"" + path + "\".");
}

}  // namespace

// ---- construction: which storage a name means ----

// From a component: a container when DatabaseFileName is set, else the
// folder of Directory.
TDareDatabaseManager::TDareDatabaseManager(const TDareDatabase& database)
    : ReadOnly(database.GetReadOnly()), InMemory(database.GetInMemory()) {
  if (!database.GetDatabaseFileName().empty()) {
    DatabasePath = database.GetDatabaseFileName();
    IsSingleFile = true;
    DatabaseStoreMode = files::fsmVADI;
  } else {
    DatabasePath = database.GetDirectory();
    IsSingleFile = false;
    DatabaseStoreMode = files::fsmDisk;
  }
}

// From a dataset: a container when its DatabaseFileName is set; otherwise
// its DatabaseName is a folder when such a folder exists, else a container
// file path. ReadOnly comes from the dataset. A dataset's InMemory keeps
// its table in the memory store (fsmInMemory); it does not put the whole
// container in memory. Taking it over as the manager's InMemory would load
// the container into memory, where every later dataset of the process would
// find it and write into a copy that never reaches the disk, and where
// saving the in-memory table would copy the file onto itself.
TDareDatabaseManager::TDareDatabaseManager(const TaaDatabaseDataset& dataset)
    : ReadOnly(dataset.GetReadOnly()) {
  const std::string fileName = dataset.GetDatabaseFileName();
  if (!fileName.empty()) {
    DatabasePath = fileName;
    IsSingleFile = true;
  } else {
    DatabasePath = dataset.GetDatabaseName();
    IsSingleFile = !folderExists(DatabasePath);
  }
  DatabaseStoreMode = IsSingleFile ? files::fsmVADI : files::fsmDisk;
}

// From a bare name: a folder when one of that name exists, else a container.
TDareDatabaseManager::TDareDatabaseManager(const std::string& name) : DatabasePath(name) {
  IsSingleFile = !folderExists(name);
  DatabaseStoreMode = IsSingleFile ? files::fsmVADI : files::fsmDisk;
}

TDareDatabaseManager::~TDareDatabaseManager() {
  try {
    CloseVADIFile();
  } catch (...) {
    // A destructor reports nothing; the container flushes itself as it closes.
  }
}

bool TDareDatabaseManager::HasDatabaseName(const std::string& name) const {
  if (SameName(DatabasePath, name)) return true;
  for (const TDareDatabase* database : ConnectedDatabases) {
    if (SameName(database->GetDatabaseName(), name)) return true;
  }
  if (const TDareDatabase* database = aaFindDatabase(name)) {
    return database->GetDatabaseName() == DatabasePath || database->GetDatabaseFileName() == DatabasePath;
  }
  return false;
}

std::string TDareDatabaseManager::ContainerPassword() const {
  if (!ConnectedDatabases.empty()) return ConnectedDatabases.front()->GetPassword();
  if (const TDareDatabase* database = aaFindDatabase(DatabasePath)) return database->GetPassword();
  return {};
}

void TDareDatabaseManager::OpenVADIFile() {
  if (IsSingleFile && !InMemory) (void)GetPFSHandle(files::fsmVADI);
}

void TDareDatabaseManager::CloseVADIFile() {
  if (IsSingleFile && !InMemory) files::PFSManager().ClosePhysVADI(DatabasePath, false);
}

// ---- connecting components and datasets ----

void TDareDatabaseManager::ConnectDatabase(TDareDatabase& database) {
  if (std::find(ConnectedDatabases.begin(), ConnectedDatabases.end(), &database) != ConnectedDatabases.end())
    return;
  if (!ConnectedDatabases.empty()) {
    if (!database.GetReadOnly() && ReadOnly && !engine::bDesignMode) {
      throw Exception("TDareDatabaseManager.ConnectDatabase - database is already open in read-only mode.");
    }
    if (database.GetInMemory() != InMemory) {
      throw Exception(
          "TDareDatabaseManager.ConnectDatabase - database is already open with other in-memory mode value.");
    }
    ConnectedDatabases.push_back(&database);
    return;
  }
  ReadOnly = database.GetReadOnly();
  InMemory = database.GetInMemory();
  // Connected before the container opens, so that the container is opened
  // with this component's own password (and not with that of another
  // component of the same name that happens to be registered first).
  ConnectedDatabases.push_back(&database);
  try {
    OpenVADIFile();
  } catch (...) {
    ConnectedDatabases.pop_back();
    throw;
  }
  if (!engine::bDesignMode) database.SetReadOnly(ReadOnly);
}

void TDareDatabaseManager::DisconnectDatabase(TDareDatabase& database) {
  auto it = std::find(ConnectedDatabases.begin(), ConnectedDatabases.end(), &database);
  if (it == ConnectedDatabases.end()) return;
  // The component stays connected while its datasets close, so that their
  // disconnection cannot destroy this manager under us.
  for (TaaDatabaseDataset* dataset : std::vector<TaaDatabaseDataset*>(ConnectedDatasets)) {
    if (dataset->GetActive() && dataset->GetDatabase() == &database) dataset->CloseDataset();
  }
  ConnectedDatabases.erase(std::find(ConnectedDatabases.begin(), ConnectedDatabases.end(), &database));
  CheckToDestroy();
}

void TDareDatabaseManager::ConnectDataset(TaaDatabaseDataset& dataset) {
  if (std::find(ConnectedDatasets.begin(), ConnectedDatasets.end(), &dataset) != ConnectedDatasets.end())
    return;
  if (ReadOnly && !engine::bDesignMode) dataset.SetReadOnly(true);
  ConnectedDatasets.push_back(&dataset);
}

void TDareDatabaseManager::DisconnectDataset(TaaDatabaseDataset& dataset) {
  auto it = std::find(ConnectedDatasets.begin(), ConnectedDatasets.end(), &dataset);
  if (it == ConnectedDatasets.end()) return;
  ConnectedDatasets.erase(it);
  dataset.CloseDataset();
  CheckToDestroy();
}

bool TDareDatabaseManager::CheckToDestroy() {
  if (!ConnectedDatabases.empty() || !ConnectedDatasets.empty()) return false;
  if (!DatabaseManagerList().Contains(this)) return false;
  DatabaseManagerList().Destroy(this);
  return true;
}

// ---- store modes and files ----

files::TaaFileStoreMode TDareDatabaseManager::ResolveFileStoreMode(files::TaaFileStoreMode mode) const {
  // An in-memory container already keeps every file in memory.
  if (mode == files::fsmInMemory && IsSingleFile && InMemory) mode = files::fsmDefault;
  if (mode == files::fsmDefault) mode = DatabaseStoreMode;
  return mode;
}

files::TAbstractPlainFileSystem* TDareDatabaseManager::GetPFSHandle(files::TaaFileStoreMode mode) {
  return files::PFSManager().GetPFSHandle(DatabasePath, ContainerPassword(), ResolveFileStoreMode(mode),
                                          ReadOnly, InMemory);
}

files::TAbstractFile* TDareDatabaseManager::OpenFile(const std::string& fileName,
                                                     files::TaaFileStoreMode mode, bool create,
                                                     bool exclusive, bool readOnly) {
  const files::TaaFileStoreMode resolved = ResolveFileStoreMode(mode);
  files::TAbstractPlainFileSystem* fileSystem = GetPFSHandle(resolved);
  if (fileSystem == nullptr) raiseStorageUnreachable(DatabasePath);

  // A table opened in memory starts as a copy of its file in the database's
  // own storage.
  if (resolved == files::fsmInMemory && !create && fileSystem->GetOpenFile(fileName) == nullptr) {
    files::TAbstractPlainFileSystem* own = GetPFSHandle(files::fsmDefault);
    if (own == nullptr) raiseStorageUnreachable(DatabasePath);
    ScopedFile source(own->OpenFile(fileName, false, false, true));
    files::TAbstractFile* copy = fileSystem->OpenFile(fileName, true, exclusive, false);
    try {
      source->SetPosition(0);
      copy->CopyFrom(*source, 0);
    } catch (...) {
      // A half copy must not pass for the file at the next open.
      fileSystem->DeleteFile(fileName);
      throw;
    }
    copy->SetReadOnly(readOnly);
    copy->SetPosition(0);
    return copy;
  }
  return fileSystem->OpenFile(fileName, create, exclusive, readOnly);
}

void TDareDatabaseManager::CloseFile(files::TAbstractFile* file) {
  if (file != nullptr && file->FileSystem() != nullptr) file->FileSystem()->CloseFile(file);
}

bool TDareDatabaseManager::aaFileExists(const std::string& fileName, files::TaaFileStoreMode mode) {
  files::TAbstractPlainFileSystem* fileSystem = GetPFSHandle(mode);
  return fileSystem != nullptr && fileSystem->FileExists(fileName);
}

bool TDareDatabaseManager::aaDeleteFile(const std::string& fileName, files::TaaFileStoreMode mode) {
  files::TAbstractPlainFileSystem* fileSystem = GetPFSHandle(mode);
  return fileSystem != nullptr && fileSystem->DeleteFile(fileName);
}

bool TDareDatabaseManager::aaRenameFile(const std::string& oldName, const std::string& newName,
                                        files::TaaFileStoreMode mode) {
  files::TAbstractPlainFileSystem* fileSystem = GetPFSHandle(mode);
  return fileSystem != nullptr && fileSystem->RenameFile(oldName, newName);
}

bool TDareDatabaseManager::aaCopyFile(const std::string& sourceName, const std::string& targetName,
                                      files::TaaFileStoreMode mode, const std::string& targetDatabaseName) {
  try {
    TDareDatabaseManager* target = this;
    if (!targetDatabaseName.empty()) target = aaGetDatabaseManager(targetDatabaseName);
    // A manager found or made only for the copy goes again afterwards; it
    // is released after both files are closed (declared first, so it runs
    // last).
    struct Release {
      TDareDatabaseManager* manager;
      ~Release() {
        if (manager != nullptr) manager->CheckToDestroy();
      }
    } release{target != this ? target : nullptr};
    ScopedFile source(OpenFile(sourceName, mode, false, false, true));
    ScopedFile copy(target->OpenFile(targetName, files::fsmDefault, true, false, false));
    source->SetPosition(0);
    copy->CopyFrom(*source, 0);
    copy->FlushBuffers();
    return true;
  } catch (...) {
    return false;
  }
}

void TDareDatabaseManager::SaveFile(const std::string& fileName) {
  try {
    ScopedFile source(OpenFile(fileName, files::fsmInMemory, false, false, true));
    ScopedFile copy(OpenFile(fileName, files::fsmDefault, true, false, false));
    source->SetPosition(0);
    copy->CopyFrom(*source, 0);
    copy->FlushBuffers();
  } catch (...) {
    // Saving an in-memory table is best effort: its copy stays in memory.
  }
}

void TDareDatabaseManager::GetNonTempTablesList(std::vector<std::string>& list) {
  list.clear();
  if (files::TAbstractPlainFileSystem* fileSystem = GetPFSHandle(files::fsmDefault)) {
    fileSystem->GetFilesListByExt(".dat", list);
  }
}

// ---- database-wide operations ----

void TDareDatabaseManager::RequireNoDatasets(const char* operation) const {
  if (!ConnectedDatasets.empty()) {
    throw Exception(std::string("TDareDatabaseManager.") + operation + " - Some datasets are connected.");
  }
}

void TDareDatabaseManager::CreateDatabase() {
  RequireNoDatasets("CreateDatabase");
  if (!IsSingleFile) return;
  if (!files::PFSManager().CreatePhysVADI(DatabasePath, ContainerPassword(), InMemory)) {
    throw Exception("TDareDatabaseManager.CreateDatabase - cannot create database file \"" + DatabasePath +
                    "\".");
  }
}

void TDareDatabaseManager::DeleteDatabase() {
  RequireNoDatasets("DeleteDatabase");
  if (!IsSingleFile) return;
  const bool deleted = files::PFSManager().DeletePhysVADI(DatabasePath, InMemory);
  if (!deleted && !InMemory && fileExists(DatabasePath)) {
    throw Exception("TDareDatabaseManager.DeleteDatabase - cannot delete database file \"" + DatabasePath +
                    "\".");
  }
}

bool TDareDatabaseManager::RenameDatabase(const std::string& newPath) {
  RequireNoDatasets("RenameDatabase");
  if (IsSingleFile && !files::PFSManager().RenamePhysVADI(DatabasePath, InMemory, newPath)) return false;
  DatabasePath = newPath;
  return true;
}

bool TDareDatabaseManager::CopyDatabase(const std::string& newPath) {
  for (TaaDatabaseDataset* dataset : ConnectedDatasets) {
    if (dataset->GetReadOnly()) continue;
    // A copy opens with current indexes, not with an index file to rebuild.
    dataset->FlushTableBuffers();
    dataset->FlushTableIndexes();
  }
  if (!IsSingleFile) return true;
  if (!InMemory && !ConnectedDatasets.empty()) {
    // Closing the container to copy its files would take the open tables'
    // files with it; the open container writes the copy itself instead.
    auto* open = dynamic_cast<files::TSFSPlainFileSystem*>(
        files::PFSManager().FindPFS(DatabasePath, files::fsmVADI, InMemory));
    if (open != nullptr) {
      try {
        open->Container().SaveToFile(newPath);
        return true;
      } catch (const std::exception&) {
        return false;
      }
    }
  }
  return files::PFSManager().CopyPhysVADI(DatabasePath, InMemory, newPath);
}

bool TDareDatabaseManager::GetExists() {
  if (IsSingleFile) {
    if (InMemory) return GetPFSHandle(files::fsmVADI) != nullptr;
    return fileExists(DatabasePath);
  }
  return folderExists(DatabasePath);
}

void TDareDatabaseManager::SetInMemory(bool value) {
  if (IsSingleFile) {
    if (auto* open = dynamic_cast<files::TSFSPlainFileSystem*>(
            files::PFSManager().FindPFS(DatabasePath, files::fsmVADI, InMemory))) {
      open->SetInMemory(value);
    }
  }
  InMemory = value;
}

}  // namespace bidlark::dataset

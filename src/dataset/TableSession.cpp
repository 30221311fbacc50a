#include "dataset/TableSession.h"

#include <algorithm>

#include "dataset/Database.h"
#include "dataset/DatabaseManager.h"
#include "dataset/DatabaseRegistry.h"
#include "engine/DataManager.h"

namespace bidlark::dataset {

namespace {

bool holdsDataset(const engine::TDareDataManager& dataManager, const engine::TaaDatasetLink* dataset) {
  return std::find(dataManager.datasetList.begin(), dataManager.datasetList.end(), dataset) !=
         dataManager.datasetList.end();
}

bool dataManagerAlive(const engine::TDareDataManager* dataManager) {
  const auto& items = engine::DataManagerList().Items();
  return dataManager != nullptr && std::find(items.begin(), items.end(), dataManager) != items.end();
}

// Releases, at the end of a table operation on a closed session, the data
// manager and the database manager it obtained just for the operation.
struct ReleaseManagers {
  TDareDatabaseManager* manager = nullptr;
  engine::TDareDataManager* dataManager = nullptr;
  ReleaseManagers() = default;
  ReleaseManagers(const ReleaseManagers&) = delete;
  ReleaseManagers& operator=(const ReleaseManagers&) = delete;
  ~ReleaseManagers() {
    if (dataManagerAlive(dataManager)) aaReleaseDataManager(dataManager);
    if (DatabaseManagerList().Contains(manager)) manager->CheckToDestroy();
  }
};

}  // namespace

std::string OpenTableMessage(int code, const std::string& tableName) {
  switch (code) {
    case engine::otrDataFileMissing:
      return "TDareDataset.OpenTable - table \"" + tableName + "\" does not exist.";
    case engine::otrWrongPassword:
      return "TDareDataset.OpenTable - invalid password.";
    case engine::otrPasswordCancelled:
      return "TDareDataset.OpenTable - no password specified.";
    case engine::otrCannotOpenFiles:
      return "TDareDataset.OpenTable - some table files are missed or locked.";
    default:
      return "TDareDataset.OpenTable - error.";
  }
}

TaaTableSession::~TaaTableSession() {
  try {
    Close();
  } catch (...) {
    // The table reported its flush failure as it closed.
  }
}

// ---- properties ----

void TaaTableSession::SetDatabaseName(const std::string& value) {
  Close();
  FDatabaseName = value;
  if (!value.empty()) FDatabaseFileName.clear();
}

void TaaTableSession::SetDatabaseFileName(const std::string& value) {
  Close();
  FDatabaseFileName = value;
  if (!value.empty()) FDatabaseName.clear();
}

void TaaTableSession::SetTableName(const std::string& value) {
  const std::size_t dot = value.rfind('.');
  FTableName = dot == std::string::npos ? value : value.substr(0, dot);
}

void TaaTableSession::SetReadOnlyProperty(bool value) {
  Close();
  FReadOnly = value;
}

void TaaTableSession::SetInMemory(bool value) {
  Close();
  FInMemory = value;
  if (value) FTemporary = false;
}

void TaaTableSession::SetTemporary(bool value) {
  Close();
  FTemporary = value;
  if (value) FInMemory = false;
}

files::TaaFileStoreMode TaaTableSession::StoreMode() const {
  if (FTemporary) return files::fsmTemporary;
  if (FInMemory) return files::fsmInMemory;
  return files::fsmDefault;
}

const std::string& TaaTableSession::DatabaseNameInUse() const {
  return FDatabaseFileName.empty() ? FDatabaseName : FDatabaseFileName;
}

// ---- life ----

void TaaTableSession::Open() {
  if (FTableOpened) return;
  if (FInMemory && !Exists()) CreateTable(FieldDefs, IndexDefs);

  const std::string name = DatabaseNameInUse();
  // A database component named like the database is connected first, unless
  // it is already attached to its manager (for one of its own operations).
  FDatabase = aaFindDatabase(name);
  if (FDatabase != nullptr && !FDatabase->GetConnected() && FDatabase->DatabaseManager() == nullptr) {
    FDatabase->SetConnected(true);
  }

  TDareDatabaseManager* manager = aaGetDatabaseManager(name, this);
  manager->ConnectDataset(*this);
  engine::TDareDataManager* dataManager = nullptr;
  auto undo = [&] {
    if (dataManagerAlive(dataManager)) {
      if (holdsDataset(*dataManager, this)) {
        dataManager->datasetList.erase(
            std::find(dataManager->datasetList.begin(), dataManager->datasetList.end(), this));
      }
      aaReleaseDataManager(dataManager);
    }
    if (DatabaseManagerList().Contains(manager)) manager->DisconnectDataset(*this);
  };
  int code = 0;
  try {
    dataManager = aaGetDataManager(FTableName, manager);
    code = dataManager->ConnectDataset(this);
  } catch (...) {
    undo();
    throw;
  }
  if (code != 0) {
    std::string reason = code == engine::otrCannotOpenFiles ? dataManager->OpenErrorMessage : std::string();
    undo();
    throw EDatasetOpenError(code, OpenTableMessage(code, FTableName), reason);
  }
  FDatabaseManager = manager;
  FDataManager = dataManager;
  FTableOpened = true;
}

void TaaTableSession::Close() {
  if (FClosing || (!FTableOpened && FDataManager == nullptr && FDatabaseManager == nullptr)) return;
  FClosing = true;
  struct ClearClosing {
    bool& flag;
    ~ClearClosing() { flag = false; }
  } clearClosing{FClosing};
  engine::TDareDataManager* dataManager = FDataManager;
  TDareDatabaseManager* manager = FDatabaseManager;
  FDataManager = nullptr;
  FDatabaseManager = nullptr;
  FTableOpened = false;
  // The last dataset of a table destroys its data manager, which writes the
  // table's pending changes; the manager goes when nothing else uses it.
  try {
    if (dataManagerAlive(dataManager) && holdsDataset(*dataManager, this))
      dataManager->DisconnectDataset(this);
  } catch (...) {
    if (DatabaseManagerList().Contains(manager)) manager->DisconnectDataset(*this);
    throw;
  }
  if (DatabaseManagerList().Contains(manager)) manager->DisconnectDataset(*this);
}

void TaaTableSession::FlushTableBuffers() {
  if (FDataManager == nullptr) return;
  FDataManager->FlushBuffers();
  FDataManager->FlushIndexesToDisk();
}

void TaaTableSession::DoOnBuildIndexesProgress(double percentDone, bool bStart, bool bFinish) {
  if (OnBuildIndexesProgress) OnBuildIndexesProgress(percentDone, bStart, bFinish);
}

std::int32_t TaaTableSession::AddRecord(std::uint8_t* buffer) {
  if (buffer == nullptr) throw Exception("Error in TDareDataSet.InternalAddRecord - 0 pointer to Buffer.");
  if (FReadOnly) throw Exception("Error in TDareDataSet.InternalAddRecord - table is read only.");
  if (!FTableOpened || FDataManager == nullptr) {
    throw Exception("Error in TDareDataSet.InternalAddRecord - table is not open.");
  }
  // A table with BLOB fields keeps one BLOB row per record, in step.
  FDataManager->CheckCountersBeforeChange("aaAddRecord", true);
  if (FDataManager->HasBLOBFields) FDataManager->aaAddBLOBRecord();
  (void)FDataManager->aaAddRecord(buffer, 0);
  return FDataManager->GetRecordID(buffer);
}

// ---- table operations ----

engine::TDareDataManager* TaaTableSession::IdleDataManager(TDareDatabaseManager& manager,
                                                           const char* busyPrefix) {
  engine::TDareDataManager* dataManager = aaGetDataManager(FTableName, &manager);
  if (dataManager->GetDatasetCount() > 0) throw Exception(busyPrefix + FTableName);
  return dataManager;
}

bool TaaTableSession::Exists() {
  if (FDatabaseManager != nullptr)
    return FDatabaseManager->aaFileExists(FTableName + ".dat", files::fsmDefault);
  ReleaseManagers release;
  release.manager = aaGetDatabaseManager(DatabaseNameInUse(), this);
  return release.manager->aaFileExists(FTableName + ".dat", files::fsmDefault);
}

void TaaTableSession::CreateTable(const std::vector<engine::TaaFieldDef>& fieldDefs,
                                  const std::vector<engine::TaaIndexDef>& indexDefs) {
  if (FTableOpened) {
    throw Exception("TDareDataSet.InternalCreateTable - Cannot perform this operation on an open DataSet.");
  }
  if (BLOBBlockSize < 1) throw Exception("TDareDataSet.InternalCreateTable - BlobBlockSize must be > 0");
  FieldDefs = fieldDefs;
  IndexDefs = indexDefs;
  ReleaseManagers release;
  release.manager = aaGetDatabaseManager(DatabaseNameInUse(), this);
  if (!release.manager->GetExists()) release.manager->CreateDatabase();
  release.dataManager =
      IdleDataManager(*release.manager, "TDareDataSet.InternalCreateTable - Table is busy, table ");
  engine::TDareDataManager& dataManager = *release.dataManager;
  dataManager.FileStoreMode = StoreMode();
  if (release.manager->aaFileExists(FTableName + ".dat", StoreMode())) dataManager.DeleteTable();
  dataManager.TableHeader.BLOBCompression = BLOBCompression;
  dataManager.TableHeader.Encrypted = Encrypted ? 1 : 0;
  dataManager.TablePassword = FPassword.substr(0, 255);
  dataManager.BLOBBlockSize = BLOBBlockSize;
  dataManager.CreateTable(fieldDefs, indexDefs);
}

void TaaTableSession::DeleteTable() {
  if (FTableOpened) throw Exception("Error in TDareDataset.InternalDeleteTable - table is opened.");
  ReleaseManagers release;
  release.manager = aaGetDatabaseManager(DatabaseNameInUse(), this);
  release.dataManager =
      IdleDataManager(*release.manager, "TDareDataSet.InternalDeleteTable - Table is busy, table ");
  release.dataManager->FileStoreMode = StoreMode();
  release.dataManager->DeleteTable();
}

bool TaaTableSession::IsTableEncrypted() {
  if (FTableOpened && FDataManager != nullptr) return FDataManager->TableHeader.Encrypted != 0;
  try {
    ReleaseManagers release;
    release.manager = aaGetDatabaseManager(DatabaseNameInUse(), this);
    release.dataManager = aaGetDataManager(FTableName, release.manager);
    if (release.dataManager->GetDatasetCount() == 0) {
      release.dataManager->FileStoreMode = StoreMode();
      release.dataManager->TablePassword = FPassword.substr(0, 255);
    }
    return release.dataManager->IsTableEncrypted();
  } catch (...) {
    return true;
  }
}

}  // namespace bidlark::dataset

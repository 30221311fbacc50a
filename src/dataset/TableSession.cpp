/*
 * Holds the settings of one table and borrows the database, database manager and data manager for
 * as long as that table is open. Open() connects and fills the three pointers; Close() nulls both
 * manager pointers before it disconnects. Work on a closed table goes through free functions,
 * which get a description gathered by ClosedTable(). The setters for the database names and the
 * read-only, in-memory and temporary flags close the session first, so those settings do not
 * change under a live connection.
 */
#include "dataset/TableSession.h"

#include <algorithm>

#include "dataset/Database.h"
#include "dataset/DatabaseManager.h"
#include "dataset/DatabaseRegistry.h"
#include "dataset/TableConnection.h"
#include "engine/DataManager.h"

namespace bidlark::dataset {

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
  // Destructors are noexcept, so an exception that left Close() here would end the process.
  // Close() has dropped its pointers before the disconnect can throw.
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
  // An empty value leaves the file name alone, so clearing one name does not wipe the other.
  if (!value.empty()) FDatabaseFileName.clear();
}

void TaaTableSession::SetDatabaseFileName(const std::string& value) {
  Close();
  FDatabaseFileName = value;
  if (!value.empty()) FDatabaseName.clear();
}

void TaaTableSession::SetTableName(const std::string& value) {
  FTableName = aaTableNameOf(value);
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
  return aaStoreModeOf(FInMemory, FTemporary);
}

const std::string& TaaTableSession::DatabaseNameInUse() const {
  return aaDatabaseNameInUse(FDatabaseName, FDatabaseFileName);
}

// ---- life ----

void TaaTableSession::Open() {
  if (FTableOpened) return;
  // An in-memory table may not exist before its first open, so it is created here from the stored
  // definitions.
  if (FInMemory && !Exists()) CreateTable(FieldDefs, IndexDefs);

  // The result stays in a local until the connect returns. If it throws, the members are untouched
  // and FTableOpened is still false.
  const TaaTableConnection connection = aaConnectTable(*this, DatabaseNameInUse(), FTableName);
  FDatabase = connection.Database;
  FDatabaseManager = connection.DatabaseManager;
  FDataManager = connection.DataManager;
  FTableOpened = true;
}

void TaaTableSession::Close() {
  // FClosing makes a nested call return at once, should the disconnect reach CloseDataset() again.
  if (FClosing || (!FTableOpened && FDataManager == nullptr && FDatabaseManager == nullptr)) return;
  FClosing = true;
  // Resets the flag even when aaDisconnectTable throws; left set, it would turn later calls of
  // Close() into no-ops.
  struct ClearClosing {
    bool& flag;
    ~ClearClosing() { flag = false; }
  } clearClosing{FClosing};
  TaaTableConnection connection;
  connection.DatabaseManager = FDatabaseManager;
  connection.DataManager = FDataManager;
  // Cleared before the disconnect, so meanwhile GetActive() answers false and the flush methods do
  // nothing.
  FDataManager = nullptr;
  FDatabaseManager = nullptr;
  FTableOpened = false;
  aaDisconnectTable(*this, connection);
}

void TaaTableSession::FlushTableBuffers() {
  if (FDataManager == nullptr) return;
  // As TDareDataset::FlushTableBuffers: the index file waits for the close.
  FDataManager->FlushBuffers();
}

void TaaTableSession::FlushTableIndexes() {
  if (FDataManager != nullptr) FDataManager->FlushIndexesToDisk();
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
  if (FDataManager->GetHasBLOBFields()) FDataManager->aaAddBLOBRecord();
  (void)FDataManager->aaAddRecord(buffer, 0);
  return FDataManager->GetRecordID(buffer);
}

// ---- table operations ----

TaaClosedTable TaaTableSession::ClosedTable() const {
  // Gathered anew on each call, so changes to public fields such as Encrypted or BLOBBlockSize
  // count from the next operation on.
  TaaClosedTable table;
  table.DatabaseName = DatabaseNameInUse();
  table.TableName = FTableName;
  table.StoreMode = StoreMode();
  table.Password = FPassword;
  table.BLOBCompression = BLOBCompression;
  table.BLOBBlockSize = BLOBBlockSize;
  table.Encrypted = Encrypted;
  return table;
}

bool TaaTableSession::Exists() {
  // With a manager at hand the question goes to it directly; otherwise the closed-table route has
  // to find the database itself.
  if (FDatabaseManager != nullptr)
    return FDatabaseManager->aaFileExists(FTableName + ".dat", files::fsmDefault);
  return aaClosedTableExists(*this, ClosedTable());
}

void TaaTableSession::CreateTable(const std::vector<engine::TaaFieldDef>& fieldDefs,
                                  const std::vector<engine::TaaIndexDef>& indexDefs) {
  if (FTableOpened) {
    throw Exception("TDareDataSet.InternalCreateTable - Cannot perform this operation on an open DataSet.");
  }
  if (BLOBBlockSize < 1) throw Exception("TDareDataSet.InternalCreateTable - BlobBlockSize must be > 0");
  // Both refusals come earlier, so a rejected call keeps the old definitions. From Open() the
  // arguments are these very members, and std::vector survives self-assignment.
  FieldDefs = fieldDefs;
  IndexDefs = indexDefs;
  aaCreateClosedTable(*this, ClosedTable(), fieldDefs, indexDefs);
}

void TaaTableSession::DeleteTable() {
  if (FTableOpened) throw Exception("Error in TDareDataset.InternalDeleteTable - table is opened.");
  aaDeleteClosedTable(*this, ClosedTable());
}

bool TaaTableSession::IsTableEncrypted() {
  if (FTableOpened && FDataManager != nullptr) return FDataManager->GetEncrypted();
  return aaClosedTableEncrypted(*this, ClosedTable());
}

}  // namespace bidlark::dataset

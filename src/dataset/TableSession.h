#pragma once
// TaaTableSession: a minimal table dataset. It opens one table of a
// database the way the table component does (find and connect the database
// component named like its database, find or make the database manager, find
// or make the table's data manager and connect to it), turns the data
// manager's open codes into the dataset's messages, and offers the table
// operations the database layer needs (exists, create, delete, encryption
// test). Records are read and written through DataManager().
//
// It stands in for the table component of the dataset framework (cursor,
// fields, record buffers), which is not part of the engine yet: the database
// component's table operations, bidlark-db and the tests use it. The real
// component implements the same TaaDatabaseDataset interface and takes its
// place; nothing in the database manager or the data manager depends on
// which of the two it is.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "codec/Exception.h"
#include "dataset/DatabaseDataset.h"
#include "engine/table/TableFormat.h"
#include "files/PlainFileSystem.h"

namespace bidlark::engine {
class TDareDataManager;
}

namespace bidlark::dataset {

class TDareDatabaseManager;
struct TaaClosedTable;

// A table that could not be opened. what() is the dataset's message for the
// data manager's code; Reason() the engine's own message behind a -4 (files
// missing, locked or damaged, a newer format), else "".
class EDatasetOpenError : public Exception {
 public:
  EDatasetOpenError(int code, const std::string& message, std::string reason)
      : Exception(message), code_(code), reason_(std::move(reason)) {}
  [[nodiscard]] int Code() const { return code_; }
  [[nodiscard]] const std::string& Reason() const { return reason_; }

 private:
  int code_;
  std::string reason_;
};

// The dataset's message for a non-zero open code ("TDareDataset.OpenTable -
// table \"Sales\" does not exist." for -1, ...).
[[nodiscard]] std::string OpenTableMessage(int code, const std::string& tableName);

class TaaTableSession : public TaaDatabaseDataset {
 public:
  TaaTableSession() = default;
  // Closes the session.
  ~TaaTableSession() override;

  TaaTableSession(const TaaTableSession&) = delete;
  TaaTableSession& operator=(const TaaTableSession&) = delete;

  // ---- properties ----

  // Setting either name closes; a non-empty value clears the other.
  void SetDatabaseName(const std::string& value);
  void SetDatabaseFileName(const std::string& value);
  // Stored without extension: everything from the last "." on is dropped.
  void SetTableName(const std::string& value);
  [[nodiscard]] const std::string& GetTableName() const { return FTableName; }
  void SetPassword(const std::string& value) { FPassword = value; }
  // Setting it closes an open session (it is not reopened).
  void SetReadOnlyProperty(bool value);
  // Setting either flag clears the other and closes an open session.
  void SetInMemory(bool value);
  void SetTemporary(bool value);
  // Used when the table is created: BLOB compression (a TCompressionLevel
  // ordinal), BLOB block size, encryption with Password.
  std::uint8_t BLOBCompression = 0;
  std::int32_t BLOBBlockSize = 512;
  bool Encrypted = false;
  // The definitions an in-memory table is created from when it does not
  // exist yet (as CreateTable), and which CreateTable stores.
  std::vector<engine::TaaFieldDef> FieldDefs;
  std::vector<engine::TaaIndexDef> IndexDefs;
  // Index build progress; without a handler nothing is shown.
  std::function<void(double percentDone, bool bStart, bool bFinish)> OnBuildIndexesProgress;

  // The store mode handed to the engine: fsmTemporary, fsmInMemory or
  // fsmDefault.
  [[nodiscard]] files::TaaFileStoreMode StoreMode() const;

  // ---- life ----

  // Opens the table; raises EDatasetOpenError (or the managers' errors) and
  // stays closed on failure.
  void Open();
  void Close();

  // ---- table operations (the session closed unless noted) ----

  // Whether the database holds the table's ".dat" file (open or closed).
  [[nodiscard]] bool Exists();
  // Creates the table from the definitions (creating the database when it
  // does not exist), replacing a table of that name.
  void CreateTable(const std::vector<engine::TaaFieldDef>& fieldDefs,
                   const std::vector<engine::TaaIndexDef>& indexDefs);
  void DeleteTable();
  // Open: the open table's flag; closed: read from the table (true when the
  // question itself fails).
  [[nodiscard]] bool IsTableEncrypted();

  // Adds a record laid out as the table stores it (RecordSize bytes; the
  // record ID is assigned and written back into the buffer) in the natural
  // order. Refuses a missing buffer ("Error in TDareDataSet.InternalAddRecord
  // - 0 pointer to Buffer."), then a read-only session ("Error in
  // TDareDataSet.InternalAddRecord - table is read only."). Returns the new
  // record's ID.
  std::int32_t AddRecord(std::uint8_t* buffer);

  // While open; not owned.
  [[nodiscard]] engine::TDareDataManager* DataManager() const { return FDataManager; }
  [[nodiscard]] TDareDatabaseManager* DatabaseManager() const { return FDatabaseManager; }

  // ---- TaaDatabaseDataset ----

  [[nodiscard]] std::string GetDatabaseName() const override { return FDatabaseName; }
  [[nodiscard]] std::string GetDatabaseFileName() const override { return FDatabaseFileName; }
  [[nodiscard]] TDareDatabase* GetDatabase() const override { return FDatabase; }
  [[nodiscard]] bool GetActive() const override { return FTableOpened; }
  void FlushTableBuffers() override;
  void FlushTableIndexes() override;
  [[nodiscard]] std::string GetPassword() const override { return FPassword; }
  [[nodiscard]] bool GetReadOnly() const override { return FReadOnly; }
  void SetReadOnly(bool value) override { FReadOnly = value; }
  [[nodiscard]] bool GetTemporary() const override { return FTemporary; }
  [[nodiscard]] bool GetInMemory() const override { return FInMemory; }
  void CloseDataset() override { Close(); }
  void DoOnBuildIndexesProgress(double percentDone, bool bStart, bool bFinish) override;

 private:
  // DatabaseFileName when set, else DatabaseName.
  [[nodiscard]] const std::string& DatabaseNameInUse() const;
  // What the table operations on a closed session take from it.
  [[nodiscard]] TaaClosedTable ClosedTable() const;

  std::string FDatabaseName;
  std::string FDatabaseFileName;
  std::string FTableName;
  std::string FPassword;
  bool FReadOnly = false;
  bool FInMemory = false;
  bool FTemporary = false;
  bool FTableOpened = false;
  bool FClosing = false;
  TDareDatabase* FDatabase = nullptr;                // not owned
  TDareDatabaseManager* FDatabaseManager = nullptr;  // not owned
  engine::TDareDataManager* FDataManager = nullptr;  // not owned
};

}  // namespace bidlark::dataset

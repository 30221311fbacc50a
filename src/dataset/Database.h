#pragma once
// TDareDatabase: the database component. It names a database (a container
// file by DatabaseFileName, or a folder by Directory), carries its container
// password, in-memory and read-only settings, connects to the database's
// manager, and runs the database-wide operations: create, delete, rename,
// copy, compact, repair, change the container password, list, test and
// delete tables.
//
// Setters act at once: changing a name disconnects first, setting Connected
// connects or disconnects. Every component is registered in DatabaseList
// from construction to destruction; destruction disconnects. Components
// are owned by their creator.
//
// Errors are bidlark::Exception with the exact message texts below; the
// operations that answer a bool report their own failures by the result.

#include <functional>
#include <string>
#include <vector>

#include "dataset/Progress.h"

namespace bidlark::engine {
struct IndexHeaderType;
}

namespace bidlark::dataset {

class TDareDatabaseManager;
class TaaTableSession;

// Asks the user for the password of an encrypted table during a database
// repair. `text` is the table name in double quotes. Returns false when the
// user cancels; otherwise `password` holds what was typed. The program shows
// its password dialog here; nothing below it shows anything.
using TaaTablePasswordDialog = std::function<bool(const std::string& text, std::string& password)>;

// What a table repair achieved.
enum TaaTableRepairResult {
  trrRepaired,            // the table was sound or was repaired without errors
  trrRepairedWithErrors,  // repaired; the log says what was lost
  trrNotRepaired,         // the table could not be repaired at all; the log says why
};

// Repairs one table during a database repair: `table` names the table and
// carries its password; it is closed. `log` receives the table's own log.
// With deleteDamaged the repair may delete a table it cannot save and then
// sets `deleted`.
using TaaTableRepairFunction = std::function<TaaTableRepairResult(TaaTableSession& table, std::string& log,
                                                                  bool deleteDamaged, bool& deleted)>;

// The table repair used until table maintenance provides one: it repairs
// nothing and says so in the log.
TaaTableRepairResult aaTableRepairNotAvailable(TaaTableSession& table, std::string& log, bool deleteDamaged,
                                               bool& deleted);
// The table component's RepairTable (DareDatasetMaintenance.cpp): the table
// is rebuilt from what can be read of it. When single records were lost the
// damaged original stays as a backup table, unless deleteDamaged, which
// deletes that backup and sets `deleted`.
TaaTableRepairResult aaRepairTableWithDataset(TaaTableSession& table, std::string& log, bool deleteDamaged,
                                              bool& deleted);

// The table repair of this version, short of rebuilding a table from its
// pages: it opens the table, gives back the index definitions `before`
// held that the index file lost, drops the records a lost page left as zero
// bytes, rebuilds and saves the indexes when anything of theirs was wrong,
// and logs each of these (CR LF ended lines). trrRepairedWithErrors when
// records or BLOB values were lost; trrNotRepaired when the table cannot be
// opened for writing. What it does not repair stays for the table check.
TaaTableRepairResult aaRepairTableInPlace(TaaTableSession& table, std::string& log, bool deleteDamaged,
                                          bool& deleted, const std::vector<engine::IndexHeaderType>* before);

class TDareDatabase {
 public:
  TDareDatabase();
  // Disconnects and leaves DatabaseList.
  ~TDareDatabase();

  TDareDatabase(const TDareDatabase&) = delete;
  TDareDatabase& operator=(const TDareDatabase&) = delete;

  // ---- published properties ----

  [[nodiscard]] bool GetConnected() const { return FConnected; }
  void SetConnected(bool value);
  [[nodiscard]] const std::string& GetDatabaseFileName() const { return FDatabaseFileName; }
  // Disconnects; a non-empty value clears Directory.
  void SetDatabaseFileName(const std::string& value);
  [[nodiscard]] const std::string& GetDatabaseName() const { return FDatabaseName; }
  void SetDatabaseName(const std::string& value);  // disconnects
  [[nodiscard]] const std::string& GetDirectory() const { return FDirectory; }
  // Disconnects; a non-empty value clears DatabaseFileName.
  void SetDirectory(const std::string& value);
  // Whether the container is encrypted (false for a folder or a missing file).
  [[nodiscard]] bool GetEncrypted();
  [[nodiscard]] bool GetInMemory() const { return FInMemory; }
  // Connected: moves the database between memory and disk, keeping the
  // property's own value; disconnected: sets the property.
  void SetInMemory(bool value);
  [[nodiscard]] const std::string& GetPassword() const { return FPassword; }
  void SetPassword(const std::string& value) { FPassword = value; }
  [[nodiscard]] bool GetReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool value) { FReadOnly = value; }
  TProgressEvent OnProgress;

  // The password dialog of the repair walk (none: every encrypted table
  // counts as cancelled) and the repair of one table.
  TaaTablePasswordDialog OnTablePassword;
  // By default aaRepairTableInPlace, with the index definitions each table
  // had before the container step, and then, unless that failed,
  // aaRepairTableWithDataset (the table rebuilt from its records).
  TaaTableRepairFunction RepairTableFunction;
  // Tables of the last RepairDatabase that were repaired with errors (data
  // was lost) or not repaired.
  std::int32_t TablesWithLosses = 0;

  // ---- operations ----

  void Open() { SetConnected(true); }
  void Close() { SetConnected(false); }
  // Creates the container of DatabaseFileName (the variant with a name sets
  // DatabaseFileName first). Needs a disconnected component.
  void CreateDatabase();
  void CreateDatabase(const std::string& fileName);
  void DeleteDatabase();
  [[nodiscard]] bool RenameDatabase(const std::string& newName);
  [[nodiscard]] bool CopyDatabase(const std::string& newName);
  // Rebuilds the container into a fresh file, dropping free space. True for
  // a folder database (nothing to do).
  [[nodiscard]] bool CompactDatabase(std::string& log);
  // Rebuilds the container, then repairs every table (a component with
  // only a Directory: the tables of that folder). True for a folder named as
  // the database file.
  [[nodiscard]] bool RepairDatabase(std::string& log, bool deleteDamagedTables);
  // Gives the container a new password (empty: none). Fails with an error
  // when the container does not open with the current Password.
  [[nodiscard]] bool ChangeEncryption(const std::string& newPassword);
  void GetTablesList(std::vector<std::string>& list);
  [[nodiscard]] bool TableExists(const std::string& tableName);
  void DeleteTable(const std::string& tableName);
  [[nodiscard]] bool GetExists();

  // The manager while connected (and during compact and repair); not owned.
  [[nodiscard]] TDareDatabaseManager* DatabaseManager() const { return FDatabaseManager; }
  // The Cancel flag shared with OnProgress; RequestCancel sets it (a
  // running compact, repair or password change stops at its next step).
  [[nodiscard]] bool Cancel() const { return FCancel; }
  void RequestCancel() { FCancel = true; }

  // Calls OnProgress(self, percent, process, Cancel) when set.
  void DoOnProgress(TaaProgressProcess process, double percent);

  // Engine shutdown: disconnects without raising and leaves DatabaseList
  // (the component stays usable as a disconnected one).
  void Shutdown();

 private:
  friend class TDareDatabaseManager;

  // The component attached to a manager for the length of one operation.
  class ScopedConnection;
  [[nodiscard]] bool RunContainerRebuild(std::string& log, bool deleteDamaged, TaaProgressProcess process,
                                         const char* operation, const char* pfsNilText);
  void RepairTables(std::string& log, bool deleteDamagedTables, bool& anyNotRepaired);
  // The index definitions of every table that opens before the container
  // step, so that a repair can give back those the container step lost.
  void ReadIndexDefinitions();
  std::vector<std::pair<std::string, std::vector<engine::IndexHeaderType>>> FIndexDefinitions;
  void ConfigureSession(TaaTableSession& session, const std::string& tableName) const;

  bool FConnected = false;
  std::string FDatabaseFileName;
  std::string FDatabaseName;
  std::string FDirectory;
  bool FInMemory = false;
  std::string FPassword;
  bool FReadOnly = false;
  bool FCancel = false;
  bool FRegistered = false;
  TDareDatabaseManager* FDatabaseManager = nullptr;  // not owned
};

}  // namespace bidlark::dataset

#pragma once
// Connecting a dataset to its table, shared by the table datasets
// (TaaTableSession and TDareDataset): find and connect the database
// component named like the database, find or make the database manager and
// register the dataset with it, find or make the table's data manager and
// connect the dataset to it; and the reverse. Also the release of managers
// obtained just for one table operation on a closed dataset, and the table
// name, database name and store mode both derive from their properties.

#include <cstdint>
#include <string>
#include <vector>

#include "dataset/DatabaseDataset.h"
#include "engine/table/TableFormat.h"
#include "files/PlainFileSystem.h"

namespace bidlark::engine {
class TDareDataManager;
}

namespace bidlark::dataset {

class TDareDatabase;
class TDareDatabaseManager;

struct TaaTableConnection {
  TDareDatabase* Database = nullptr;                // not owned
  TDareDatabaseManager* DatabaseManager = nullptr;  // not owned
  engine::TDareDataManager* DataManager = nullptr;  // not owned
};

// The table name a dataset keeps: what it was given, less its extension
// ("Sales.dat" -> "Sales").
[[nodiscard]] std::string aaTableNameOf(const std::string& value);
// Where the table's files are kept: temporary wins over in memory.
[[nodiscard]] files::TaaFileStoreMode aaStoreModeOf(bool inMemory, bool temporary);
// The database file name when set, else the database name.
[[nodiscard]] const std::string& aaDatabaseNameInUse(const std::string& databaseName,
                                                     const std::string& databaseFileName);

// Opens the table for the dataset. A non-zero open code undoes the
// registrations and raises EDatasetOpenError (TableSession.h) with the
// dataset's message; other errors propagate after the same undo.
[[nodiscard]] TaaTableConnection aaConnectTable(TaaDatabaseDataset& dataset, const std::string& databaseName,
                                                const std::string& tableName);
// Disconnects the dataset from the data manager (the last one destroys it,
// writing the table's pending changes) and from the database manager.
void aaDisconnectTable(TaaDatabaseDataset& dataset, const TaaTableConnection& connection);

// Whether the data manager is still alive (in DataManagerList).
[[nodiscard]] bool aaDataManagerAlive(const engine::TDareDataManager* dataManager);

// Releases, at the end of a table operation on a closed dataset, the data
// manager and the database manager obtained just for the operation.
struct TaaReleaseManagers {
  TDareDatabaseManager* manager = nullptr;
  engine::TDareDataManager* dataManager = nullptr;
  TaaReleaseManagers() = default;
  TaaReleaseManagers(const TaaReleaseManagers&) = delete;
  TaaReleaseManagers& operator=(const TaaReleaseManagers&) = delete;
  ~TaaReleaseManagers();
};

// What a table operation on a closed dataset takes from the dataset.
struct TaaClosedTable {
  std::string DatabaseName;  // DatabaseFileName when set, else DatabaseName
  std::string TableName;
  files::TaaFileStoreMode StoreMode = files::fsmDefault;
  std::string Password;
  std::uint8_t BLOBCompression = 0;
  std::int32_t BLOBBlockSize = 512;
  bool Encrypted = false;
};

// Whether the database holds the table's ".dat" file.
[[nodiscard]] bool aaClosedTableExists(TaaDatabaseDataset& dataset, const TaaClosedTable& table);
// Whether the table is encrypted (true when the question itself fails).
[[nodiscard]] bool aaClosedTableEncrypted(TaaDatabaseDataset& dataset, const TaaClosedTable& table);
// Creates the table (and the database when it does not exist), replacing a
// table of that name; refuses a table another dataset has open.
void aaCreateClosedTable(TaaDatabaseDataset& dataset, const TaaClosedTable& table,
                         const std::vector<engine::TaaFieldDef>& fieldDefs,
                         const std::vector<engine::TaaIndexDef>& indexDefs);
void aaDeleteClosedTable(TaaDatabaseDataset& dataset, const TaaClosedTable& table);

}  // namespace bidlark::dataset

#pragma once
// TaaDatabaseDataset: what the database layer needs of a dataset that opens
// a table of a database. The database manager keeps a list of these
// (ConnectedDatasets), takes a new manager's storage from one, closes them
// when their database component disconnects, and flushes them before the
// database is copied; the table's data manager sees the same object through
// engine::TaaDatasetLink.
//
// The table dataset of the dataset framework implements this interface;
// until that exists, TaaTableSession (TableSession.h) is the one
// implementation. Nothing here depends on which one it is.

#include <string>

#include "engine/host/DatasetLink.h"

namespace bidlark::dataset {

class TDareDatabase;

class TaaDatabaseDataset : public engine::TaaDatasetLink {
 public:
  ~TaaDatabaseDataset() override = default;

  // The names the dataset gives its database: the container file path, or a
  // folder path / a database component's DatabaseName. At most one of the
  // two is non-empty.
  [[nodiscard]] virtual std::string GetDatabaseName() const = 0;
  [[nodiscard]] virtual std::string GetDatabaseFileName() const = 0;
  // The database component the dataset found for its database name when it
  // opened (none: nullptr). Not owned.
  [[nodiscard]] virtual TDareDatabase* GetDatabase() const = 0;
  // The dataset is open on its table.
  [[nodiscard]] virtual bool GetActive() const = 0;
  // Writes the table's pending changes to the files now (records, log,
  // BLOBs and header, durable); the index file waits for the close.
  virtual void FlushTableBuffers() = 0;
  // Writes the table's index file now when it is behind the records.
  virtual void FlushTableIndexes() = 0;

  // Set by a repair around its open of the table (see
  // engine::TaaDatasetLink::GetRepairing).
  [[nodiscard]] bool GetRepairing() const override { return FRepairing; }
  void SetRepairing(bool value) { FRepairing = value; }

 private:
  bool FRepairing = false;
};

}  // namespace bidlark::dataset

#pragma once
// TaaDatasetLink: what a data manager reads from, and calls on, the datasets
// connected to its table. The dataset layer's table dataset implements it;
// engine tests use a small stand-in.
//
// Owns: nothing (an interface). The data manager borrows each link from
// ConnectDataset to DisconnectDataset and never owns it.

#include <string>

namespace bidlark::engine {

class TaaDatasetLink {
 public:
  virtual ~TaaDatasetLink() = default;

  // The table password the dataset opens the table with.
  [[nodiscard]] virtual std::string GetPassword() const = 0;
  [[nodiscard]] virtual bool GetReadOnly() const = 0;
  // Makes the dataset read-only (the table's files could only be opened so).
  virtual void SetReadOnly(bool value) = 0;
  // The dataset keeps its table in temporary files / in memory.
  [[nodiscard]] virtual bool GetTemporary() const = 0;
  [[nodiscard]] virtual bool GetInMemory() const = 0;
  // The dataset opens the table to repair it: a writable open then gives
  // records whose BLOB row the BLOB index lacks empty values, which any
  // other writable open refuses to do.
  [[nodiscard]] virtual bool GetRepairing() const { return false; }
  // Closes the dataset; closing disconnects it from the data manager.
  virtual void CloseDataset() = 0;
  // Progress of an index build: PercentDone 0..100, the first call with
  // bStart, the last with bFinish.
  virtual void DoOnBuildIndexesProgress(double percentDone, bool bStart, bool bFinish) = 0;
};

}  // namespace bidlark::engine

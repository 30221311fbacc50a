#pragma once
// Progress of long operations (database compact and repair, password
// changes, the table-level bulk operations): which process reports, and the
// event through which a component reports it.

#include <cstdint>
#include <functional>

namespace bidlark::dataset {

class TDareDatabase;

// The operation a progress report belongs to.
enum TaaProgressProcess : std::uint8_t {
  aappImport,
  aappExport,
  aappRestructure,
  aappRepair,
  aappChangeCompression,
  aappCompactDB,
  aappRepairDB,
  aappChangeEncryption,
  aappChangeEncryptionDB,
  aappAddingRecords,
};

// OnProgress of a database component: percentDone runs from 0 to 100;
// setting cancel stops the operation at its next step (an operation that
// cannot stop ignores it). The sender is the component reporting.
using TProgressEvent =
    std::function<void(TDareDatabase& sender, double percentDone, TaaProgressProcess process, bool& cancel)>;

}  // namespace bidlark::dataset

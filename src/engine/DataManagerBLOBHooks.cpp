// The BLOB index image (.bif) of tables with BLOB fields is read and written
// by the BLOB storage code (BLOBValues.cpp, BLOBStore.h).

#include "engine/DataManager.h"

namespace bidlark::engine {

void TDareDataManager::LoadBLOBHeadersFromDisk(bool force) { LoadBLOBImage(force); }

void TDareDataManager::SaveBLOBHeadersToDisk(bool force) { SaveBLOBImage(force); }

}  // namespace bidlark::engine

#pragma once
// The one way tests reach the data manager's own state: for a state no
// public operation makes (a damaged header, a forced counter, a page cache
// swapped for a recording one) and for what a test must watch that no
// reader needs (the write-behind log, the BLOB image). Production code never
// includes this header; everything else goes through the read API.

#include "engine/DataManager.h"

namespace bidlark::engine {

struct TEngineTestAccess {
  static auto& BufferLog(TDareDataManager& dm) { return dm.BufferLog; }
  static const auto& BufferLog(const TDareDataManager& dm) { return dm.BufferLog; }
  static auto& CRCOffset(TDareDataManager& dm) { return dm.Layout.CRCOffset; }
  static const auto& CRCOffset(const TDareDataManager& dm) { return dm.Layout.CRCOffset; }
  static auto& FileStoreMode(TDareDataManager& dm) { return dm.FileStoreMode; }
  static const auto& FileStoreMode(const TDareDataManager& dm) { return dm.FileStoreMode; }
  static auto& HasBLOBFields(TDareDataManager& dm) { return dm.Layout.HasBLOBFields; }
  static const auto& HasBLOBFields(const TDareDataManager& dm) { return dm.Layout.HasBLOBFields; }
  static auto& IndexArrays(TDareDataManager& dm) { return dm.IndexArrays; }
  static const auto& IndexArrays(const TDareDataManager& dm) { return dm.IndexArrays; }
  static auto& IndexChangeCount(TDareDataManager& dm) { return dm.IndexChangeCount; }
  static const auto& IndexChangeCount(const TDareDataManager& dm) { return dm.IndexChangeCount; }
  static auto& IndexValid(TDareDataManager& dm) { return dm.IndexValid; }
  static const auto& IndexValid(const TDareDataManager& dm) { return dm.IndexValid; }
  static auto& NullFlagsSize(TDareDataManager& dm) { return dm.Layout.NullFlagsSize; }
  static const auto& NullFlagsSize(const TDareDataManager& dm) { return dm.Layout.NullFlagsSize; }
  static auto& OpenCompleted(TDareDataManager& dm) { return dm.OpenCompleted; }
  static const auto& OpenCompleted(const TDareDataManager& dm) { return dm.OpenCompleted; }
  static auto& OpenedReadOnly(TDareDataManager& dm) { return dm.OpenedReadOnly; }
  static const auto& OpenedReadOnly(const TDareDataManager& dm) { return dm.OpenedReadOnly; }
  static auto& RecordsArray(TDareDataManager& dm) { return dm.RecordsArray; }
  static const auto& RecordsArray(const TDareDataManager& dm) { return dm.RecordsArray; }
  static auto& TableHeader(TDareDataManager& dm) { return dm.TableHeader; }
  static const auto& TableHeader(const TDareDataManager& dm) { return dm.TableHeader; }
  static auto& TablePassword(TDareDataManager& dm) { return dm.TablePassword; }
  static const auto& TablePassword(const TDareDataManager& dm) { return dm.TablePassword; }
  static auto& TableReadOnly(TDareDataManager& dm) { return dm.TableReadOnly; }
  static const auto& TableReadOnly(const TDareDataManager& dm) { return dm.TableReadOnly; }
  static auto& UpdateBurstCount(TDareDataManager& dm) { return dm.UpdateBurstCount; }
  static const auto& UpdateBurstCount(const TDareDataManager& dm) { return dm.UpdateBurstCount; }
  static auto& datasetList(TDareDataManager& dm) { return dm.datasetList; }
  static const auto& datasetList(const TDareDataManager& dm) { return dm.datasetList; }
  static auto& indexCount(TDareDataManager& dm) { return dm.indexCount; }
  static const auto& indexCount(const TDareDataManager& dm) { return dm.indexCount; }
};

}  // namespace bidlark::engine

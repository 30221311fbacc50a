#pragma once
// The one way tests reach the data manager's own state: for a state no
// public operation makes (a damaged header, a forced counter, a page cache
// swapped for a recording one) and for what a test must watch that no
// reader needs (the write-behind log, the BLOB image). Production code never
// includes this header; everything else goes through the read API.

#include "engine/DataManager.h"

namespace bidlark::engine {

struct TEngineTestAccess {
  static auto& TableName(TDareDataManager& dm) { return dm.TableName; }
  static const auto& TableName(const TDareDataManager& dm) { return dm.TableName; }
  static auto& DatabaseManager(TDareDataManager& dm) { return dm.DatabaseManager; }
  static const auto& DatabaseManager(const TDareDataManager& dm) { return dm.DatabaseManager; }
  static auto& FileStoreMode(TDareDataManager& dm) { return dm.FileStoreMode; }
  static const auto& FileStoreMode(const TDareDataManager& dm) { return dm.FileStoreMode; }
  static auto& DatFile(TDareDataManager& dm) { return dm.DatFile; }
  static const auto& DatFile(const TDareDataManager& dm) { return dm.DatFile; }
  static auto& IdxFile(TDareDataManager& dm) { return dm.IdxFile; }
  static const auto& IdxFile(const TDareDataManager& dm) { return dm.IdxFile; }
  static auto& BifFile(TDareDataManager& dm) { return dm.BifFile; }
  static const auto& BifFile(const TDareDataManager& dm) { return dm.BifFile; }
  static auto& BdfFile(TDareDataManager& dm) { return dm.BdfFile; }
  static const auto& BdfFile(const TDareDataManager& dm) { return dm.BdfFile; }
  static auto& TableOpened(TDareDataManager& dm) { return dm.TableOpened; }
  static const auto& TableOpened(const TDareDataManager& dm) { return dm.TableOpened; }
  static auto& OpenCompleted(TDareDataManager& dm) { return dm.OpenCompleted; }
  static const auto& OpenCompleted(const TDareDataManager& dm) { return dm.OpenCompleted; }
  static auto& TableReadOnly(TDareDataManager& dm) { return dm.TableReadOnly; }
  static const auto& TableReadOnly(const TDareDataManager& dm) { return dm.TableReadOnly; }
  static auto& OpenedReadOnly(TDareDataManager& dm) { return dm.OpenedReadOnly; }
  static const auto& OpenedReadOnly(const TDareDataManager& dm) { return dm.OpenedReadOnly; }
  static auto& HasBLOBFields(TDareDataManager& dm) { return dm.HasBLOBFields; }
  static const auto& HasBLOBFields(const TDareDataManager& dm) { return dm.HasBLOBFields; }
  static auto& TablePassword(TDareDataManager& dm) { return dm.TablePassword; }
  static const auto& TablePassword(const TDareDataManager& dm) { return dm.TablePassword; }
  static auto& BLOBBlockSize(TDareDataManager& dm) { return dm.BLOBBlockSize; }
  static const auto& BLOBBlockSize(const TDareDataManager& dm) { return dm.BLOBBlockSize; }
  static auto& DesignChangeCount(TDareDataManager& dm) { return dm.DesignChangeCount; }
  static const auto& DesignChangeCount(const TDareDataManager& dm) { return dm.DesignChangeCount; }
  static auto& ConvertingBLOBs(TDareDataManager& dm) { return dm.ConvertingBLOBs; }
  static const auto& ConvertingBLOBs(const TDareDataManager& dm) { return dm.ConvertingBLOBs; }
  static auto& OpenErrorMessage(TDareDataManager& dm) { return dm.OpenErrorMessage; }
  static const auto& OpenErrorMessage(const TDareDataManager& dm) { return dm.OpenErrorMessage; }
  static auto& datasetList(TDareDataManager& dm) { return dm.datasetList; }
  static const auto& datasetList(const TDareDataManager& dm) { return dm.datasetList; }
  static auto& TableHeader(TDareDataManager& dm) { return dm.TableHeader; }
  static const auto& TableHeader(const TDareDataManager& dm) { return dm.TableHeader; }
  static auto& fieldHeaderList(TDareDataManager& dm) { return dm.fieldHeaderList; }
  static const auto& fieldHeaderList(const TDareDataManager& dm) { return dm.fieldHeaderList; }
  static auto& FieldOffsets(TDareDataManager& dm) { return dm.FieldOffsets; }
  static const auto& FieldOffsets(const TDareDataManager& dm) { return dm.FieldOffsets; }
  static auto& DataSize(TDareDataManager& dm) { return dm.DataSize; }
  static const auto& DataSize(const TDareDataManager& dm) { return dm.DataSize; }
  static auto& NullFlagsSize(TDareDataManager& dm) { return dm.NullFlagsSize; }
  static const auto& NullFlagsSize(const TDareDataManager& dm) { return dm.NullFlagsSize; }
  static auto& CRCOffset(TDareDataManager& dm) { return dm.CRCOffset; }
  static const auto& CRCOffset(const TDareDataManager& dm) { return dm.CRCOffset; }
  static auto& RecordSize(TDareDataManager& dm) { return dm.RecordSize; }
  static const auto& RecordSize(const TDareDataManager& dm) { return dm.RecordSize; }
  static auto& RecordBufferSize(TDareDataManager& dm) { return dm.RecordBufferSize; }
  static const auto& RecordBufferSize(const TDareDataManager& dm) { return dm.RecordBufferSize; }
  static auto& DataOffset(TDareDataManager& dm) { return dm.DataOffset; }
  static const auto& DataOffset(const TDareDataManager& dm) { return dm.DataOffset; }
  static auto& StringEndOffsets(TDareDataManager& dm) { return dm.StringEndOffsets; }
  static const auto& StringEndOffsets(const TDareDataManager& dm) { return dm.StringEndOffsets; }
  static auto& IndexChangeCount(TDareDataManager& dm) { return dm.IndexChangeCount; }
  static const auto& IndexChangeCount(const TDareDataManager& dm) { return dm.IndexChangeCount; }
  static auto& IndexVersion(TDareDataManager& dm) { return dm.IndexVersion; }
  static const auto& IndexVersion(const TDareDataManager& dm) { return dm.IndexVersion; }
  static auto& RecordSource(TDareDataManager& dm) { return dm.RecordSource; }
  static const auto& RecordSource(const TDareDataManager& dm) { return dm.RecordSource; }
  static auto& RecordsArray(TDareDataManager& dm) { return dm.RecordsArray; }
  static const auto& RecordsArray(const TDareDataManager& dm) { return dm.RecordsArray; }
  static auto& BufferLog(TDareDataManager& dm) { return dm.BufferLog; }
  static const auto& BufferLog(const TDareDataManager& dm) { return dm.BufferLog; }
  static auto& Indexes(TDareDataManager& dm) { return dm.Indexes; }
  static const auto& Indexes(const TDareDataManager& dm) { return dm.Indexes; }
  static auto& indexList(TDareDataManager& dm) { return dm.indexList; }
  static const auto& indexList(const TDareDataManager& dm) { return dm.indexList; }
  static auto& indexCount(TDareDataManager& dm) { return dm.indexCount; }
  static const auto& indexCount(const TDareDataManager& dm) { return dm.indexCount; }
  static auto& IndexArrays(TDareDataManager& dm) { return dm.IndexArrays; }
  static const auto& IndexArrays(const TDareDataManager& dm) { return dm.IndexArrays; }
  static auto& IndexValid(TDareDataManager& dm) { return dm.IndexValid; }
  static const auto& IndexValid(const TDareDataManager& dm) { return dm.IndexValid; }
  static auto& UpdateBurstCount(TDareDataManager& dm) { return dm.UpdateBurstCount; }
  static const auto& UpdateBurstCount(const TDareDataManager& dm) { return dm.UpdateBurstCount; }
  static auto& UpdateTick(TDareDataManager& dm) { return dm.UpdateTick; }
  static const auto& UpdateTick(const TDareDataManager& dm) { return dm.UpdateTick; }
  static auto& BLOBRowsMissingAtOpen(TDareDataManager& dm) { return dm.BLOBRowsMissingAtOpen; }
  static const auto& BLOBRowsMissingAtOpen(const TDareDataManager& dm) { return dm.BLOBRowsMissingAtOpen; }
  static auto& RepairingBLOBRows(TDareDataManager& dm) { return dm.RepairingBLOBRows; }
  static const auto& RepairingBLOBRows(const TDareDataManager& dm) { return dm.RepairingBLOBRows; }
  static auto& OnBuildIndexesProgress(TDareDataManager& dm) { return dm.OnBuildIndexesProgress; }
  static const auto& OnBuildIndexesProgress(const TDareDataManager& dm) { return dm.OnBuildIndexesProgress; }
};

}  // namespace bidlark::engine

#pragma once
// TDareDataset: one table of the engine as a dataset of the framework
// (framework/DataSet.h), and TZureVuzoz, the table component programs use.
//
// The dataset opens its table through the database manager and the table's
// data manager (both shared with every other user of the database and the
// table), derives its field definitions from the stored field headers, and
// keeps its place among the records in a visible-records list:
//
//   position   index in the visible list (0 .. VisibleCount()-1; -1 before
//              the first, VisibleCount() after the last): the display order
//   physical   the record's slot in the table (changes when a record before
//   number     it is deleted: the last record moves into the freed slot)
//   record ID  the int32 stored in every record, unique; bookmarks hold it
//
// The list holds physical record numbers in the order of the active index,
// restricted to the records that pass the master condition, the filter and
// the key range; without any of these it is the active index's array itself
// (VisibleRecords.h). The table's change counter tells when another dataset
// changed the table; the list is then rebuilt (CheckTableState) and the
// current record stays current.
//
// Record buffer (GetRecordSize() bytes):
//   0                  RecordSize  the engine record (field values, record
//                                  ID, null flags, trailer)
//   RecordSize         4           bookmark: the record ID
//   RecordSize + 4     1           bookmark flag
//   RecordSize + 5     3           zero
//   RecordSize + 8     CalcFieldsSize()  calculated fields: per field one
//                                  has-value byte and its value
//
// Field numbers: FieldNo i + 1 is stored field i; FieldNo (field count + 1)
// is the record ID, named by the table header's IDFieldName (ftAutoInc).
//
// Filtering by a filter text, the master condition and FindRecord over a
// filter text go through the filter language (engine/SearchParser.h): each
// dataset owns three parsers (TDareSearchParser below) over its open table.
// A program may install another implementation of TaaRecordFilter with
// aaSetRecordFilterFactory.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dataset/DatabaseDataset.h"
#include "dataset/Progress.h"
#include "dataset/VisibleRecords.h"
#include "dataset/framework/DataSet.h"
#include "engine/blob/BlobStream.h"
#include "engine/filter/SearchParser.h"
#include "engine/support/IntArrays.h"
#include "engine/table/TableFormat.h"
#include "files/PlainFileSystem.h"

namespace bidlark::engine {
class TDareDataManager;
}

namespace bidlark::dataset {

class TDareDatabaseManager;
class TDareDataset;
class TDareMasterDataLink;
class TZureVuzoz;
struct TaaReleaseManagers;
struct TaaClosedTable;

using framework::TBookmark;
using framework::TField;
using framework::TRecordBuffer;
using framework::TVariant;

// A parsed filter text and its evaluation over a table: what the dataset
// needs of the filter language. Evaluate marks every physical record that
// matches (selection has one byte per record, 1 = selected); Selection
// answers the same bytes without a copy where the filter holds them (valid
// until the filter's next Prepare, Evaluate or Selection).
class TaaRecordFilter {
 public:
  virtual ~TaaRecordFilter() = default;
  // Parses the text with the options; raises the parser's message.
  virtual void Prepare(TDareDataset& dataset, const std::string& text, framework::TFilterOptions options) = 0;
  [[nodiscard]] virtual const std::string& PreparedText() const = 0;
  virtual void Evaluate(TDareDataset& dataset, std::vector<std::uint8_t>& selection) = 0;
  // By default Evaluate into a buffer of the filter.
  [[nodiscard]] virtual const std::uint8_t* Selection(TDareDataset& dataset);
  // The evaluation of one record in the record layout.
  [[nodiscard]] virtual bool MatchesRecord(TDareDataset& dataset, const std::uint8_t* record) = 0;

 private:
  std::vector<std::uint8_t> selection_;
};
using TaaRecordFilterFactory = std::function<std::unique_ptr<TaaRecordFilter>()>;
// Installs a filter language for every dataset made afterwards (none: the
// dataset's own TDareSearchParser).
void aaSetRecordFilterFactory(TaaRecordFilterFactory factory);

// The filter language over a dataset's open table: field names through the
// engine's field lookup, value buffers of the dataset's record-buffer size,
// whole-table selections through the automatic indexes.
class TDareSearchParser final : public TaaRecordFilter, public engine::TaaSearchTarget {
 public:
  TDareSearchParser();
  void Prepare(TDareDataset& dataset, const std::string& text, framework::TFilterOptions options) override;
  [[nodiscard]] const std::string& PreparedText() const override { return parser_.Text(); }
  void Evaluate(TDareDataset& dataset, std::vector<std::uint8_t>& selection) override;
  [[nodiscard]] const std::uint8_t* Selection(TDareDataset& dataset) override;
  [[nodiscard]] bool MatchesRecord(TDareDataset& dataset, const std::uint8_t* record) override;
  [[nodiscard]] engine::TSearchParser& Parser() { return parser_; }

  // engine::TaaSearchTarget
  [[nodiscard]] std::int32_t GetSearchFieldNo(const std::string& name) override;
  void PrepareValueBuffer(engine::TSearchOperation& operation, const std::string& valueText) override;
  [[nodiscard]] std::int32_t GetSearchRecordCount() override;
  void GetMatchedRecords(const engine::TSearchOperation& operation, engine::TFilterOptions options,
                         engine::TBitsArray& selection) override;
  [[nodiscard]] bool IsRecordMatches(const engine::TSearchOperation& operation,
                                     engine::TFilterOptions options, const std::uint8_t* record) override;

 private:
  [[nodiscard]] engine::TDareDataManager& Manager() const;
  TDareDataset* dataset_ = nullptr;
  engine::TSearchParser parser_;
};

// The dataset's three key buffers.
enum TKeyIndex : std::uint8_t { kiLookup, kiRangeStart, kiRangeEnd };

struct TKeyBuffer {
  bool Exclusive = false;
  std::int32_t KeyFieldCount = 0;
  std::vector<std::uint8_t> Record;  // a record image of the buffer size
};

using TaaProgressEvent =
    std::function<void(TDareDataset& sender, double percentDone, TaaProgressProcess process)>;
using TBuildIndexesProgressEvent =
    std::function<void(TDareDataset& sender, double percentDone, bool bStart, bool bFinish)>;

// How AddRecords treats a source record: append it as a new record; update
// the record of the same ID only; update it or append; empty the table
// first and append every record with its ID.
enum TAddRecordsMode : std::uint8_t { arAppend, arUpdate, arAppendUpdate, arReplace };

// ExportTable's creation procedure: creates the target's table from the
// target dataset's field (and index) definitions.
using TaaCreateTableProc = std::function<void(framework::TDataSet& target)>;

class TDareDataset : public framework::TDataSet,
                     public TaaDatabaseDataset,
                     public engine::TaaBlobStreamOwner {
 public:
  TDareDataset();
  ~TDareDataset() override;

  // ---- properties ----
  [[nodiscard]] const std::string& GetTableName() const { return FTableName; }
  // Drops everything from the last "." on ("Sales.dat" -> "Sales").
  void SetTableName(const std::string& value);
  // Setting either name closes; a non-empty value clears the other.
  void SetDatabaseName(const std::string& value);
  void SetDatabaseFileName(const std::string& value);
  [[nodiscard]] const std::string& IndexName() const { return FIndexNameValue; }
  void SetIndexName(const std::string& value);
  [[nodiscard]] const std::string& IndexFieldNames() const { return FIndexFieldNamesValue; }
  void SetIndexFieldNames(const std::string& value);
  // "3.07 " whatever is assigned.
  [[nodiscard]] std::string CurrentVersion() const;
  void SetCurrentVersion(const std::string&) {}
  // While open the open table's settings (writes ignored); otherwise the
  // values for the next table creation.
  [[nodiscard]] std::uint8_t BLOBCompression() const;
  void SetBLOBCompression(std::uint8_t value);
  [[nodiscard]] std::int32_t BLOBBlockSize() const;
  void SetBLOBBlockSize(std::int32_t value);
  [[nodiscard]] bool Encrypted() const;
  void SetEncryptedForCreate(bool value) { FEncrypted = value; }
  void SetPassword(const std::string& value) { FPassword = value; }
  [[nodiscard]] bool Exists();
  // Setting it closes an open dataset (not reopened).
  void SetReadOnlyProperty(bool value);
  bool StoreDefs = false;
  [[nodiscard]] bool Exclusive() const { return FExclusive; }
  void SetExclusive(bool value);
  [[nodiscard]] const std::string& MasterFields() const { return FMasterFields; }
  void SetMasterFields(const std::string& value);
  [[nodiscard]] framework::TDataSource* MasterSource() const;
  void SetMasterSource(framework::TDataSource* source);
  TaaProgressEvent OnProgress;
  TBuildIndexesProgressEvent OnBuildIndexesProgress;
  void SetInMemory(bool value);
  void SetTemporary(bool value);
  [[nodiscard]] files::TaaFileStoreMode StoreMode() const;

  // ---- opening ----
  void OpenTable();
  void CloseTable();
  [[nodiscard]] bool TableOpened() const { return FTableOpened; }
  // The record the state selects (browse: the active buffer, none when
  // empty; edit, insert: the active buffer; set-key: the key buffer; calc:
  // the calculation buffer; filter: the record filtered).
  [[nodiscard]] TRecordBuffer GetActiveRecordBuffer();
  void GetDatabaseNameList(std::vector<std::string>& list) const;
  [[nodiscard]] bool IsTableEncrypted();
  [[nodiscard]] std::int32_t GetLastAutoIncValue() const;
  void SetAutoIncValue(std::int32_t value);
  // 22-byte entries: the type, then a length byte and up to 20 characters.
  static void GetSupportedFieldTypes(std::vector<std::uint8_t>& list);
  [[nodiscard]] static bool IsFieldTypeSupported(engine::TFieldType type);
  [[nodiscard]] static std::string GetTableFileExtension() { return ".dat"; }
  // Field definitions with their stored types (the record ID as ftInteger).
  [[nodiscard]] const framework::TFieldDefs& StoredFieldDefs() const { return FStoredFieldDefs; }

  // ---- cursor ----
  void CheckTableState();
  void SetActiveBuffer();
  [[nodiscard]] std::int32_t TablePosition() const { return FTablePosition; }
  void SetTablePosition(std::int32_t position);
  [[nodiscard]] std::int32_t VisibleCount() const { return FVisibleCount; }
  // Whether the visible list is the active index's array itself rather
  // than a list of its own (test access).
  [[nodiscard]] bool TEST_VisibleListShowsIndex() const { return FVisibleRecords.ShowsIndex(); }
  // Forgets the last Locate that scanned (test access).
  void TEST_ForgetLocateScan() { FLastLocateScan = {}; }
  [[nodiscard]] std::int32_t GetTablePositionByID(std::int32_t id);
  [[nodiscard]] std::int32_t GetTablePositionByPhysRecNo(std::int32_t physRecNo);
  void SetTablePositionByPhysRecNo(std::int32_t physRecNo);
  [[nodiscard]] std::int32_t GetVisRecValue(std::int32_t position);
  [[nodiscard]] std::int32_t GetCurrentID();
  [[nodiscard]] const std::uint8_t* GetCurrentRecordBuffer();

  // ---- indexes and keys ----
  [[nodiscard]] std::int32_t IndexNo() const { return FIndexNo; }
  void OpenIndex(const std::string& name, std::int32_t number);
  void CloseIndex();
  void CreateIndexDefinitions();
  void UpdateIndexDefs() override;
  void GetIndexNames(std::vector<std::string>& list);
  [[nodiscard]] const framework::TIndexDefs& UserIndexDefs() const { return FUserIndexDefs; }
  [[nodiscard]] std::int32_t GetIndexFieldCount() const;
  [[nodiscard]] TField& GetIndexField(std::int32_t i);
  void SetIndexField(std::int32_t i, TField& field);
  void CreateVisibleRecordsList();
  [[nodiscard]] int CompareRecordBuffersWithIndex(const std::uint8_t* a, const std::uint8_t* b,
                                                  std::int32_t indexNo, std::int32_t keyFieldCount);
  [[nodiscard]] int CompareInIndex(const std::uint8_t* key, std::int32_t indexNo, std::int32_t position,
                                   std::int32_t keyFieldCount);
  [[nodiscard]] std::int32_t FindInIndex(const std::uint8_t* key, std::int32_t indexNo,
                                         std::int32_t keyFieldCount, bool toLast, bool exactOnly);
  [[nodiscard]] std::int32_t FindInVisibleRecords(const std::uint8_t* key, std::int32_t keyFieldCount,
                                                  bool toLast, bool exactOnly);
  void SetKey();
  void EditKey();
  void SetRangeStart();
  void SetRangeEnd();
  void EditRangeStart();
  void EditRangeEnd();
  [[nodiscard]] std::int32_t GetKeyFieldCount() const;
  void SetKeyFieldCount(std::int32_t value);
  [[nodiscard]] bool GetKeyExclusive() const;
  void SetKeyExclusive(bool value);
  bool GotoKey();
  void GotoNearest();
  bool FindKey(const std::vector<TVariant>& values);
  void FindNearest(const std::vector<TVariant>& values);
  void SetRange(const std::vector<TVariant>& startValues, const std::vector<TVariant>& endValues);
  void ApplyRange();
  void CancelRange();
  [[nodiscard]] bool RangeActive() const { return FRangeActive; }
  [[nodiscard]] const TKeyBuffer& KeyBuffer(TKeyIndex k) const { return FKeyBuffers[k]; }

  // ---- filter and selection ----
  [[nodiscard]] bool IsFiltered() const;
  void SetFilterText(const std::string& value) override;
  // Whether a record (record layout) passes the master condition, the range
  // and the filter.
  [[nodiscard]] bool IsRecordVisible(const std::uint8_t* record);
  // OnFilterRecord for a fetched buffer.
  [[nodiscard]] bool FilterRecord(TRecordBuffer buffer);
  // The master condition text as last built.
  [[nodiscard]] const std::string& MasterCondition() const { return FMasterCondition; }
  void ChangeMasterCondition();
  void MasterChanged();
  void MasterDisabled();
  void CheckMasterRange();
  // The first visible record, in the current order, whose fields (names
  // split by ";" or ",") equal the values (an array: one per field); moves
  // there (no scroll events). Case-insensitive and partial-key options as
  // the framework's.
  bool Locate(const std::string& keyFields, const TVariant& keyValues,
              framework::TLocateOptions options) override;
  // The result fields' values of the record Locate would reach with exact,
  // case-sensitive matching (several: an array), or Null; the position
  // stays.
  TVariant Lookup(const std::string& keyFields, const TVariant& keyValues,
                  const std::string& resultFields) override;
  // One comparison per field with `op`; the physical record number found or
  // -1.
  [[nodiscard]] std::int32_t PrepareAndLocate(const std::string& fields, const TVariant& values,
                                              engine::TSearchOperator op, framework::TFilterOptions options);
  // The first visible record, in the current order, matching every
  // operation; -1 when none.
  [[nodiscard]] std::int32_t InternalLocate(const engine::TSearchOperations& operations,
                                            framework::TFilterOptions options);

  // ---- random access for grids ----
  // Copies the visible record at `position` into `buffer` (GetRecordSize()
  // bytes) with its calculated fields computed, without moving the cursor
  // or touching the buffer ring. False when the position is out of range.
  bool ReadVisibleRecord(std::int32_t position, TRecordBuffer buffer);
  // The size of a record buffer of the open table.
  [[nodiscard]] std::int32_t RecordBufferBytes() { return GetRecordSize(); }
  // Field reads (AsString, AsVariant, DisplayText ...) made while a peek is
  // set read that buffer instead of the active record. Nests; restore with
  // EndPeek. PeekScope does both.
  TRecordBuffer BeginPeek(TRecordBuffer buffer);
  void EndPeek(TRecordBuffer previous);

  // Stored fields of the open table (the record ID is field number
  // StoredFieldCount() + 1).
  [[nodiscard]] std::int32_t StoredFieldCount() const;

  // ---- engine objects (while open; not owned) ----
  [[nodiscard]] engine::TDareDataManager* DataManager() const { return FDataManager; }
  [[nodiscard]] TDareDatabaseManager* DatabaseManagerOf() const { return FDatabaseManager; }

  // What the table operations on a closed dataset take from it.
  [[nodiscard]] TaaClosedTable ClosedTable() const;

  // ---- framework contract: values ----
  bool GetFieldData(const TField& field, void* buffer) override;
  void SetFieldData(const TField& field, const void* buffer) override;
  std::unique_ptr<engine::TaaBlobStream> CreateBlobStream(const TField& field,
                                                          engine::TBlobStreamMode mode) override;
  void CloseBlob(const TField& field) override;
  void DataConvert(const TField& field, const void* source, void* dest, bool toNative) override;
  [[nodiscard]] bool BookmarkValid(const TBookmark& bookmark) override;
  [[nodiscard]] int CompareBookmarks(const TBookmark& a, const TBookmark& b) override;

  // ---- TaaDatabaseDataset ----
  [[nodiscard]] std::string GetDatabaseName() const override { return FDatabaseName; }
  [[nodiscard]] std::string GetDatabaseFileName() const override { return FDatabaseFileName; }
  [[nodiscard]] TDareDatabase* GetDatabase() const override { return FDatabase; }
  [[nodiscard]] bool GetActive() const override { return Active() || FTableOpened; }
  void FlushTableBuffers() override;
  void FlushTableIndexes() override;
  [[nodiscard]] std::string GetPassword() const override { return FPassword; }
  [[nodiscard]] bool GetReadOnly() const override { return FReadOnly; }
  void SetReadOnly(bool value) override { FReadOnly = value; }
  [[nodiscard]] bool GetTemporary() const override { return FTemporary; }
  [[nodiscard]] bool GetInMemory() const override { return FInMemory; }
  void CloseDataset() override;
  void DoOnBuildIndexesProgress(double percentDone, bool bStart, bool bFinish) override;
  void DoOnProgress(double percentDone);
  TaaProgressProcess FProgressProcess = aappImport;

  // ---- TaaBlobStreamOwner ----
  [[nodiscard]] bool IsBlobOwnerReadOnly() const override { return FReadOnly; }
  engine::TaaBlobStream& GetBlobFieldStream(std::int32_t fieldNo, engine::TBlobStreamMode mode) override;
  void BlobFieldChanged(std::int32_t fieldNo) override;
  void ShowBlobException(const std::exception& error) noexcept override;
  void CloseBlob(std::int32_t fieldNo) override;
  // Drops the cached BLOB streams of the current record.
  void ClearBlobStreams();

  // ==== table maintenance (DareDatasetMaintenance.cpp): begin ====
  // The operations TZureVuzoz offers under the names without "Internal".
  // Those on a closed dataset obtain the managers themselves and refuse a
  // table another dataset has open.
  void InternalCreateTable(const std::vector<engine::TaaIndexDef>& indexDefs);
  void InternalEmptyTable();
  void InternalRenameTable(const std::string& newName);
  void InternalCopyTable(const std::string& newName, const std::string& databaseName);
  void InternalSaveTable();
  // Copies every record of `source` into this open table; errors of single
  // records go to the log and make the result false.
  bool InternalAddRecords(framework::TDataSet* source, TAddRecordsMode mode, std::string& log);
  // Creates this (closed) table from the source's definitions and copies
  // its records.
  bool InternalImportTable(framework::TDataSource* source, const framework::TIndexDefs* indexDefs,
                           std::string& log);
  // Gives the target this table's definitions, has `create` make its table
  // and appends every record of this table to it.
  bool InternalExportTable(framework::TDataSource* target, framework::TIndexDefs* indexDefs,
                           bool namedSingleFieldIndexes, std::string& log, const TaaCreateTableProc& create);
  // Rebuilds the table with new encryption, password, BLOB compression and
  // block size, keeping every record and its ID.
  void InternalRestructureTable(bool encrypted, const std::string& password, std::uint8_t compression,
                                std::int32_t blockSize);
  // Rebuilds the table from what can still be read of its records.
  bool InternalRepairTable(std::string& log);
  void InternalAddIndex(const std::string& name, const std::string& fields, engine::TIndexOptions options,
                        const std::string& descFields, const std::string& caseInsFields);
  void InternalDeleteIndex(const std::string& name);
  void InternalDeleteAllIndexes();
  // ==== table maintenance: end ====

 protected:
  // Runs body with the table open, closing it again afterwards when it was
  // closed; and the index definitions and visible list after an index change.
  void WithTableOpen(const std::function<void()>& body);
  void RefreshAfterIndexChange();
  // ---- framework contract ----
  TRecordBuffer AllocRecordBuffer() override;
  void FreeRecordBuffer(TRecordBuffer& buffer) override;
  [[nodiscard]] std::int32_t GetRecordSize() override;
  void GetBookmarkData(TRecordBuffer buffer, void* data) override;
  void SetBookmarkData(TRecordBuffer buffer, const void* data) override;
  [[nodiscard]] framework::TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) override;
  void SetBookmarkFlag(TRecordBuffer buffer, framework::TBookmarkFlag flag) override;
  framework::TGetResult GetRecord(TRecordBuffer buffer, framework::TGetMode mode, bool doCheck) override;
  void InternalInitRecord(TRecordBuffer buffer) override;
  void ClearCalcFields(TRecordBuffer buffer) override;
  void InternalOpen() override;
  void InternalClose() override;
  [[nodiscard]] bool IsCursorOpen() override { return FTableOpened; }
  void InternalInitFieldDefs() override;
  void InternalFirst() override;
  void InternalLast() override;
  void InternalGotoBookmark(const void* bookmark) override;
  void InternalSetToRecord(TRecordBuffer buffer) override;
  void InternalRefresh() override;
  void InternalHandleException() override;
  [[nodiscard]] std::int32_t GetRecordCount() override;
  [[nodiscard]] std::int32_t GetRecNo() override;
  void SetRecNo(std::int32_t value) override;
  bool FindRecord(bool restart, bool goForward) override;
  void SetFiltered(bool value) override;
  [[nodiscard]] bool GetCanModify() override { return !FReadOnly; }
  [[nodiscard]] framework::TDataSource* GetDataSource() override { return MasterSource(); }
  void InternalInsert() override;
  void InternalCancel() override;
  void InternalPost() override;
  void InternalDelete() override;
  void InternalAddRecord(TRecordBuffer buffer, bool append) override;
  void PostKeyBuffer(bool commit) override;

  [[nodiscard]] TDareMasterDataLink& MasterLink() { return *FMasterLink; }

 private:
  [[nodiscard]] const std::string& DatabaseNameInUse() const;
  void RequireTable(const char* message) const;
  [[nodiscard]] std::int32_t RecordSize() const;
  [[nodiscard]] std::int32_t RecordBufferSize() const;
  [[nodiscard]] std::int32_t RecordIDOf(const std::uint8_t* record) const;
  [[nodiscard]] const std::uint8_t* PhysicalRecord(std::int32_t physRecNo) const;
  void RaiseFilterUnavailable() const;
  void ApplyIndexChoiceAtOpen();
  // CloseIndex without the rebuild when another index is opened next.
  void CloseIndex(bool rebuild);
  void AllocKeyBuffers();
  void FreeKeyBuffers();
  void InitKeyBuffer(TKeyBuffer& buffer);
  void SetKeyBuffer(TKeyIndex k, bool clear);
  void SetKeyFields(TKeyIndex k, const std::vector<TVariant>& values);
  // Re-reads the active record and refreshes, when active.
  void RereadAndRefresh();
  [[nodiscard]] bool SelectionInForce() const;
  [[nodiscard]] bool MasterLinkInForce() const;
  // The visible-list search position of a record image (the halving search).
  [[nodiscard]] std::int32_t VisibleInsertionPoint(const std::uint8_t* record);
  // Whether the list may be used as it stands: its index form must stand
  // for the active index, valid and with FVisibleCount entries (otherwise
  // CheckTableState builds it again).
  [[nodiscard]] bool VisibleListInStep() const;
  // Asks the memory system for a record's bytes ahead of its fetch.
  void PrefetchRecord(std::int32_t physRecNo);
  // The key range of the active index the range buffers select:
  // [start, end) positions of the whole index.
  [[nodiscard]] std::pair<std::int32_t, std::int32_t> RangePositions();
  // The first position of index indexNo whose key the key does not sort
  // after (after: the first it sorts before); RecordCount when none.
  [[nodiscard]] std::int32_t KeyBoundInIndex(const std::uint8_t* key, std::int32_t indexNo,
                                             std::int32_t keyFieldCount, bool after);
  // The master's values in the key fields of a record image; returns how
  // many key fields they fill (0: no master condition).
  std::int32_t BuildMasterKey(std::vector<std::uint8_t>& key);
  // Fills the visible list from a selection in record-ID order when the
  // active index is the natural order and the selection is small; false
  // (nothing done) otherwise.
  bool FillVisibleByRecordID(const std::uint8_t* bits);
  // Whether the master condition selects records: the master link is in
  // force and the active index is the one IndexName chose (the list and the
  // per-record test alike).
  [[nodiscard]] bool MasterConditionApplies() const;
  // Whether the natural order is the physical order (record r is entry r of
  // the record ID index), checked once per change of the table.
  [[nodiscard]] bool NaturalOrderIsPhysical();
  void WriteBlobStreams(std::int32_t physRecNo);
  // ---- table maintenance helpers ----
  // The managers for an operation on this closed table (released by
  // `release`); raises busyPrefix + table name when another dataset has it
  // open.
  engine::TDareDataManager& IdleTable(TaaReleaseManagers& release, const std::string& busyPrefix);
  // Positions on the record with this ID (any visible record); false when
  // there is none.
  bool GotoRecordID(std::int32_t id);
  // Whether any stored record has this ID.
  [[nodiscard]] bool RecordIDExists(std::int32_t id);
  // A closed dataset on another table of the same database.
  [[nodiscard]] std::unique_ptr<TZureVuzoz> SiblingDataset(const std::string& tableName,
                                                           const std::string& password) const;
  // TableName + "_backup", then with 0, 1, 2 ... appended, whichever is free.
  [[nodiscard]] std::string FreeBackupName(TDareDatabaseManager& manager) const;
  // The copy of one table into a rebuilt one (restructure and repair).
  friend class TaaTableRebuild;
  // The dataset-side add: the engine adds the record, the visible list
  // takes it where it belongs (when it passes the selection).
  void AddToTable(TRecordBuffer buffer);
  // Runs fn with the table opened for it (closed again afterwards).
  void WithTableOpened(const std::function<void()>& fn);

  // Properties.
  std::string FTableName;
  std::string FDatabaseName;
  std::string FDatabaseFileName;
  std::string FPassword;
  std::string FMasterFields;
  bool FReadOnly = false;
  bool FInMemory = false;
  bool FTemporary = false;
  bool FExclusive = false;
  bool FEncrypted = false;
  std::uint8_t FBLOBCompression = 0;
  std::int32_t FBLOBBlockSize = 512;

  // Open state.
  TDareDatabase* FDatabase = nullptr;                // not owned
  TDareDatabaseManager* FDatabaseManager = nullptr;  // not owned
  engine::TDareDataManager* FDataManager = nullptr;  // not owned
  bool FTableOpened = false;
  bool FClosingTable = false;
  framework::TFieldDefs FStoredFieldDefs;
  framework::TIndexDefs FUserIndexDefs;
  bool FCreateIndexDefs = true;

  // Cursor.
  TaaVisibleRecords FVisibleRecords;
  std::int32_t FVisibleCount = 0;
  // The position and record ID of the record GetRecord last fetched: what
  // a rebuild keeps current when the index the list stands for has changed
  // since (its old entries are gone by then).
  std::int32_t FFetchedPosition = -1;
  std::int32_t FFetchedID = 0;
  // Fetches in a row that each took the record after the one before: a
  // walk, whose next record is asked for ahead (PrefetchRecord).
  std::int32_t FWalkLength = 0;
  static constexpr std::int32_t kWalkBeforePrefetch = 8;
  bool FVisibleListBuilt = false;
  // The last Locate that scanned for want of a sorted index: its field, its
  // letter-case option and the table's change count then. A second one
  // alike, with nothing changed between, sorts the index instead.
  struct TLocateScan {
    std::int32_t FieldNo = -1;
    bool CaseInsensitive = false;
    std::int32_t ChangeCount = -1;
    bool operator==(const TLocateScan&) const = default;
  } FLastLocateScan;
  std::int32_t FTablePosition = -1;
  std::int32_t FKnownChangeCount = 0;
  std::vector<std::int32_t> FFindResults;
  std::int32_t FFindCount = 0;
  std::int32_t FFindPos = -1;
  bool FInserting = false;
  bool FAllowIDWrite = false;
  bool FSyncingActiveBuffer = false;
  TRecordBuffer FPeekBuffer = nullptr;

  // Indexes and keys.
  std::int32_t FIndexNo = 0;
  std::string FIndexNameValue;
  std::string FIndexFieldNamesValue;
  TKeyBuffer FKeyBuffers[3];
  bool FKeyBuffersAllocated = false;
  TKeyBuffer* FKeyBuffer = nullptr;
  bool FRangeActive = false;

  // Filter, master and find evaluations (null without the filter language).
  std::unique_ptr<TaaRecordFilter> FFilterParser;
  std::unique_ptr<TaaRecordFilter> FMasterParser;
  std::unique_ptr<TaaRecordFilter> FFindParser;
  std::string FMasterCondition;
  const engine::TDareDataManager* FPhysicalOrderTable = nullptr;
  std::int32_t FPhysicalOrderChangeCount = 0;
  std::int32_t FPhysicalOrderRecordCount = -1;
  bool FPhysicalOrder = false;
  std::unique_ptr<TDareMasterDataLink> FMasterLink;

  // BLOB streams of the current record, one per stored field.
  struct TBlobCacheEntry {
    std::unique_ptr<engine::TaaMemoryBlobStream> Stream;
    engine::TBlobStreamMode Mode = engine::bmRead;
  };
  std::vector<TBlobCacheEntry> FBlobStreams;
  std::int32_t FBlobStreamsPosition = -1;
};

// Sets a peek buffer for the lifetime of the object.
class TaaPeekScope {
 public:
  TaaPeekScope(TDareDataset& dataset, TRecordBuffer buffer)
      : dataset_(dataset), previous_(dataset.BeginPeek(buffer)) {}
  ~TaaPeekScope() { dataset_.EndPeek(previous_); }
  TaaPeekScope(const TaaPeekScope&) = delete;
  TaaPeekScope& operator=(const TaaPeekScope&) = delete;

 private:
  TDareDataset& dataset_;
  TRecordBuffer previous_;
};

// The rows of a dataset by position, for a grid that reads only what it
// paints: Load(p) copies the visible record at p into the reader's own
// buffer; the field reads then see that record. The cursor, the buffer ring
// and the data links are untouched.
class TaaVisibleRecordReader {
 public:
  explicit TaaVisibleRecordReader(TDareDataset& dataset);
  TaaVisibleRecordReader(const TaaVisibleRecordReader&) = delete;
  TaaVisibleRecordReader& operator=(const TaaVisibleRecordReader&) = delete;

  [[nodiscard]] std::int32_t Count();
  // False (and nothing loaded) for a position outside 0 .. Count()-1.
  bool Load(std::int32_t position);
  [[nodiscard]] std::int32_t LoadedPosition() const { return position_; }
  [[nodiscard]] bool IsNull(const TField& field);
  [[nodiscard]] TVariant Value(const TField& field);
  [[nodiscard]] std::string DisplayText(const TField& field);
  [[nodiscard]] std::string Text(const TField& field);

 private:
  void RequireLoaded() const;
  TDareDataset& dataset_;
  std::vector<std::uint8_t> buffer_;
  std::int32_t position_ = -1;
};

// Watches the master dataset of a master-detail link.
class TDareMasterDataLink : public framework::TDataLink {
 public:
  explicit TDareMasterDataLink(TDareDataset& detail) : detail_(detail) {}
  // The master fields named by MasterFields, resolved when the link is
  // active.
  [[nodiscard]] const std::vector<TField*>& Fields() const { return fields_; }
  void SetFieldNames(const std::string& names);
  [[nodiscard]] const std::string& FieldNames() const { return fieldNames_; }
  std::function<void()> OnMasterChange;
  std::function<void()> OnMasterDisable;

 protected:
  void ActiveChanged() override;
  void RecordChanged(TField* field) override;
  void CheckBrowseMode() override;
  void LayoutChanged() override;

 private:
  void ResolveFields();
  TDareDataset& detail_;
  std::string fieldNames_;
  std::vector<TField*> fields_;
};

// The table component programs place on a window.
class TZureVuzoz : public TDareDataset {
 public:
  TZureVuzoz() = default;
  ~TZureVuzoz() override;
  // The names of the database's non-temporary tables.
  void GetTableNameList(std::vector<std::string>& list);
  // Creates the table from FieldDefs (a definition is added for every
  // persistent data field that has none) and the given index definitions.
  void CreateTable(const std::vector<engine::TaaIndexDef>& indexDefs = {});
  // CreateTable after setting TableName.
  void CreateTable(const std::string& tableName, const std::vector<engine::TaaIndexDef>& indexDefs = {});
  void DeleteTable();
  void FlushBuffers();
  void EmptyTable() { InternalEmptyTable(); }
  void RenameTable(const std::string& newName) { InternalRenameTable(newName); }
  void CopyTable(const std::string& newName, const std::string& databaseName = "") {
    InternalCopyTable(newName, databaseName);
  }
  void SaveTable() { InternalSaveTable(); }
  bool AddRecords(framework::TDataSet* source, TAddRecordsMode mode, std::string& log) {
    return InternalAddRecords(source, mode, log);
  }
  bool ImportTable(framework::TDataSource* source, const framework::TIndexDefs* indexDefs, std::string& log) {
    return InternalImportTable(source, indexDefs, log);
  }
  bool ExportTable(framework::TDataSource* target, framework::TIndexDefs* indexDefs,
                   bool namedSingleFieldIndexes, std::string& log, const TaaCreateTableProc& create) {
    return InternalExportTable(target, indexDefs, namedSingleFieldIndexes, log, create);
  }
  void RestructureTable();
  void RestructureTable(bool encrypted, const std::string& password, std::uint8_t compression,
                        std::int32_t blockSize) {
    InternalRestructureTable(encrypted, password, compression, blockSize);
  }
  bool RepairTable(std::string& log) { return InternalRepairTable(log); }
  void AddIndex(const std::string& name, const std::string& fields, engine::TIndexOptions options,
                const std::string& descFields = "", const std::string& caseInsFields = "") {
    InternalAddIndex(name, fields, options, descFields, caseInsFields);
  }
  void DeleteIndex(const std::string& name) { InternalDeleteIndex(name); }
  void DeleteAllIndexes() { InternalDeleteAllIndexes(); }

 protected:
  void DoOnNewRecord() override;
};

}  // namespace bidlark::dataset

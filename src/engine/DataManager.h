#pragma once
// TDareDataManager: the engine object of one open table. It owns the table's
// files (.dat records, .idx indexes, .bif/.bdf BLOBs), the table and field
// headers, the record layout derived from them, the record page cache and the
// write-behind log. One exists per open table; every dataset that opens the
// table shares it.
//
// Record layout (the same in the .dat file, in record pages and in the log):
//
//   0                          DataSize   field values at FieldOffsets
//   DataSize                   4          int32 record ID
//   DataSize + 4               NullFlagsSize  bit i set = field i is null
//   CRCOffset                  13         check string (encrypted tables)
//   CRCOffset + 13             rest       padding up to RecordSize
//
// It is a facade: it keeps the life of the table and the order of its
// operations (open, close, add, update, delete, flushes, passwords,
// progress) and hands the rest to its components: the header format and
// record layout (table/), the record store (records/), the indexes (index/),
// the BLOBs (blob/). Its state is private; code outside the engine reads it
// through the read API below and changes it only through named operations.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/blob/BLOBStore.h"
#include "engine/host/DatabaseAccess.h"
#include "engine/host/DatasetLink.h"
#include "engine/host/EngineClock.h"
#include "engine/index/IndexArray.h"
#include "engine/index/IndexFilePieces.h"
#include "engine/index/IndexSet.h"
#include "engine/index/KeyCompare.h"
#include "engine/index/KeyImages.h"
#include "engine/records/BufferLog.h"
#include "engine/records/RecordPages.h"
#include "engine/support/IntArrays.h"
#include "engine/table/TableFormat.h"
#include "engine/table/TableHeaderFile.h"
#include "engine/table/TableLayout.h"
#include "files/AbstractFile.h"
#include "files/PlainFileSystem.h"

namespace bidlark::engine {

struct TaaKeyedSortStorage;

// OpenTable / ConnectDataset result codes.
enum TaaOpenTableResult : int {
  otrSuccess = 0,
  otrDataFileMissing = -1,
  otrPasswordCancelled = -2,
  otrWrongPassword = -3,
  otrCannotOpenFiles = -4,
};

class TDareDataManager {
 public:
  // Creates an unopened data manager for the table `tableName` (the stem of
  // the file names) reached through `databaseManager` (not owned; it must
  // outlive this object) and registers it in DataManagerList.
  TDareDataManager(std::string tableName, TaaDatabaseAccess* databaseManager);
  // Closes the table when it is open and leaves DataManagerList.
  ~TDareDataManager();

  TDareDataManager(const TDareDataManager&) = delete;
  TDareDataManager& operator=(const TDareDataManager&) = delete;

  // ---- table files and headers ----

  // Reads the .dat header and the field headers, derives the record layout
  // and cuts the file after the last record.
  void LoadTableHeaders();
  // Writes the .dat header and the field headers.
  void SaveTableHeaders();
  // Reads the 56-byte .dat header into `header` (field headers not read).
  void InternalLoadTableHeader(TableHeaderType& header);
  // Reads the .idx file's headers and decides on its arrays: trusted ones
  // stay in the file until their index is first used; stale or short ones
  // are rebuilt, unreadable headers replaced by the automatic indexes.
  void LoadIndexesFromDisk();
  // Rewrites the .idx file from scratch (reading first every array still
  // waiting in it).
  void SaveIndexesToDisk();
  // Saves the .idx file when its stamped change counter is out of date (the
  // changed entries only, when its layout stays). A flush of the records
  // alone leaves it out of date, stamped so that no later counter matches;
  // closing the table calls this.
  void FlushIndexesToDisk();
  // The .bif image (BLOB headers).
  void LoadBLOBHeadersFromDisk(bool force);
  void SaveBLOBHeadersToDisk(bool force);

  // Field number of a stored field (case-insensitive); the record-ID name
  // gives -1.
  [[nodiscard]] std::int32_t InternalGetFieldNo(const std::string& name) const;
  // Position of an index in indexList (case-insensitive).
  [[nodiscard]] std::int32_t InternalGetIndexNo(const std::string& name) const;
  // The next added record gets the ID `value`.
  void SetAutoIncValue(std::int32_t value);

  // Derives FieldOffsets, DataSize, NullFlagsSize, CRCOffset, RecordSize,
  // RecordBufferSize and HasBLOBFields from the header and fieldHeaderList.
  void ComputeRecordLayout();

  // ---- record pages, log and encryption ----

  // After every logged change: lets the log flush itself when it is too big
  // or too old and then brings the headers up to date.
  void CheckBuffersOverflow();
  // Writes everything pending (log, headers) to the files.
  void FlushBuffers();
  // The check string of `length` bytes, as a short string of at most 12
  // characters.
  void CountBufferCrc(const void* buffer, std::int32_t length, std::string& checkString) const;
  // True when `stored` is a non-empty prefix of the check string of the bytes.
  [[nodiscard]] bool CheckBufferCrc(const void* buffer, std::int32_t length, const std::string& stored) const;
  // mode 1: writes the check string of the field bytes at CRCOffset and
  // enciphers the field bytes in place; any other mode deciphers them and
  // verifies the check string.
  void ChangeBufferEncryption(std::uint8_t* record, int mode) const;

  // A record store for the present layout, reading through RecordSource.
  [[nodiscard]] std::unique_ptr<TaaRecordsArray> NewRecordsArray();

  // Zeroes the terminators of the string fields of a record.
  void TerminateStrings(std::uint8_t* record) const;

  // Null flag of field `fieldNo` in a record laid out as above.
  [[nodiscard]] bool IsFieldNull(const std::uint8_t* record, std::int32_t fieldNo) const {
    return GetBit(record + Layout.DataSize + 4, fieldNo);
  }
  void SetFieldNull(std::uint8_t* record, std::int32_t fieldNo, bool isNull) const {
    SetBit(record + Layout.DataSize + 4, fieldNo, isNull);
  }
  // The record ID stored in a record.
  [[nodiscard]] std::int32_t GetRecordID(const std::uint8_t* record) const;
  void SetRecordID(std::uint8_t* record, std::int32_t id) const;

  // ---- life of the table ----

  [[nodiscard]] std::int32_t GetDatasetCount() const { return static_cast<std::int32_t>(datasetList.size()); }
  // Adds a dataset; the first one opens the table (OpenTable's codes).
  [[nodiscard]] int ConnectDataset(TaaDatasetLink* dataset);
  // Removes a dataset. The last one closes the table and, when DataManagerList
  // owns this data manager, destroys it: do not touch the object afterwards.
  void DisconnectDataset(TaaDatasetLink* dataset);
  void CloseAllDatasets();
  // The store mode the connected datasets imply (fsmDefault: the database's
  // own storage).
  [[nodiscard]] files::TaaFileStoreMode DetectFileStoreMode() const;
  // Closes and reopens an open table when the mode changes.
  void SetFileStoreMode(files::TaaFileStoreMode mode);
  [[nodiscard]] static bool IsDesignMode();
  // Opens (with create: creates) the table's files in FileStoreMode; false
  // when the .dat file does not exist. Loads the headers of a closed table.
  [[nodiscard]] bool OpenFiles(bool create);
  void CloseFiles();
  // Design mode only: the container and the files around one operation.
  void OpenFilesForDesigning();
  void CloseFilesForDesigning();
  // An empty table in memory (Encrypted and BLOBCompression are kept: they
  // are what the creator of a new table chose).
  void InitTable();
  // Opens the table: files, headers, page cache, password test, log,
  // indexes, conversion of an older format. Returns a TaaOpenTableResult;
  // errors after the files were opened raise, leaving the table closed.
  [[nodiscard]] int OpenTable();
  // Flushes (when the table was opened writable) and releases every state
  // of the table. A flush that fails is shown with ShowErrorBox.
  void CloseTable();
  // Creates the files of a new table (the table is closed and unused).
  void CreateTable(const std::vector<TaaFieldDef>& fieldDefs, const std::vector<TaaIndexDef>& indexDefs);
  // Table-level file operations on a closed, unused table.
  void DeleteTable();
  void EmptyTable();
  void RenameTable(const std::string& newName);
  // Copies the files, into the database named databaseName when not empty.
  void CopyTable(const std::string& newName, const std::string& databaseName);
  // Flushes, then copies the files from the in-memory store to the
  // database's own storage.
  void SaveTable();
  [[nodiscard]] bool IsTableEncrypted();
  // Whether TablePassword opens the table (every try takes at least 256 ms).
  [[nodiscard]] bool TryToOpenEncryptedTable();
  // Brings a table of an older format to the current one.
  void ConvertToCurrentFormat();

  // ---- reading the table (the dataset layer, tools, benchmarks) ----
  // Views of the state below for code outside the engine; the references
  // stay valid until the table is closed or its definitions change.

  [[nodiscard]] const std::string& GetTableName() const { return TableName; }
  [[nodiscard]] TaaDatabaseAccess* GetDatabaseAccess() const { return DatabaseManager; }
  [[nodiscard]] files::TaaFileStoreMode GetFileStoreMode() const { return FileStoreMode; }
  [[nodiscard]] bool GetTableOpened() const { return TableOpened; }
  [[nodiscard]] bool GetTableReadOnly() const { return TableReadOnly; }
  // The open .dat file (nullptr while closed), for checks that read the
  // stored bytes themselves.
  [[nodiscard]] files::TAbstractFile* GetDatFile() const { return DatFile; }
  [[nodiscard]] files::TAbstractFile* GetIdxFile() const { return IdxFile; }
  // The .idx file's version as last read or written.
  [[nodiscard]] double GetIndexVersion() const { return IndexVersion; }
  [[nodiscard]] bool IsDatasetConnected(const TaaDatasetLink* dataset) const;
  // Why the last OpenTable returned otrCannotOpenFiles.
  [[nodiscard]] const std::string& GetOpenErrorMessage() const { return OpenErrorMessage; }
  [[nodiscard]] const TableHeaderType& GetTableHeader() const { return TableHeader; }
  [[nodiscard]] std::int32_t GetRecordCount() const { return TableHeader.RecordCount; }
  [[nodiscard]] std::int32_t GetChangeCount() const { return TableHeader.ChangeCount; }
  [[nodiscard]] bool GetEncrypted() const { return TableHeader.Encrypted != 0; }
  [[nodiscard]] const std::vector<FieldHeaderType>& GetFields() const { return fieldHeaderList; }
  [[nodiscard]] std::int32_t GetFieldCount() const {
    return static_cast<std::int32_t>(fieldHeaderList.size());
  }
  [[nodiscard]] std::int32_t GetFieldOffset(std::int32_t fieldNo) const {
    return Layout.FieldOffsets[static_cast<std::size_t>(fieldNo)];
  }
  [[nodiscard]] const std::vector<std::int32_t>& GetFieldOffsets() const { return Layout.FieldOffsets; }
  [[nodiscard]] std::int32_t GetDataSize() const { return Layout.DataSize; }
  [[nodiscard]] std::int32_t GetNullFlagsSize() const { return Layout.NullFlagsSize; }
  [[nodiscard]] std::int32_t GetRecordSize() const { return Layout.RecordSize; }
  [[nodiscard]] std::int32_t GetRecordBufferSize() const { return Layout.RecordBufferSize; }
  [[nodiscard]] std::int32_t GetDataOffset() const { return Layout.DataOffset; }
  [[nodiscard]] bool GetHasBLOBFields() const { return Layout.HasBLOBFields; }
  [[nodiscard]] std::int32_t GetBLOBBlockSize() const { return BLOBBlockSize; }
  [[nodiscard]] std::int32_t GetBLOBRowsMissingAtOpen() const { return BLOBRowsMissingAtOpen; }
  [[nodiscard]] const std::vector<IndexHeaderType>& GetIndexList() const { return indexList; }
  [[nodiscard]] std::int32_t GetIndexCount() const { return indexCount; }
  [[nodiscard]] const IndexHeaderType& GetIndex(std::int32_t indexNo) const {
    return indexList[static_cast<std::size_t>(indexNo)];
  }
  // Whether index i is complete and in key order (not waiting for a rebuild).
  [[nodiscard]] bool GetIndexValid(std::int32_t indexNo) const {
    return static_cast<std::size_t>(indexNo) < IndexValid.size() &&
           IndexValid[static_cast<std::size_t>(indexNo)] != 0;
  }
  // The physical record numbers of index i in key order (read from the
  // index file on first use).
  [[nodiscard]] const TaaIndexArray& GetIndexArray(std::int32_t indexNo) {
    return IndexArrays[static_cast<std::size_t>(indexNo)];
  }
  // The physical record number at `position` of index i (unchecked).
  [[nodiscard]] std::int32_t GetRecordNoAt(std::int32_t indexNo, std::int32_t position) {
    return GetIndexArray(indexNo)[position];
  }
  // Whether the record page cache is there (the table is open).
  [[nodiscard]] bool HasRecordPages() const { return RecordsArray != nullptr; }
  // The record page cache of the open table, for pins (TaaRecordPin).
  [[nodiscard]] TaaRecordsArray& GetRecords() const { return *RecordsArray; }
  // Physical record recNo through the page cache, valid until the next read
  // (pin it to keep it longer).
  [[nodiscard]] const std::uint8_t* GetRecordData(std::int32_t recNo) const {
    return RecordsArray->GetRecordDataPtr(recNo);
  }

  // ---- settings of a table before it opens or is created ----
  // The password the table opens with (cut to 255 characters).
  void SetTablePassword(const std::string& password) { TablePassword = password.substr(0, 255); }
  void SetBLOBBlockSize(std::int32_t blockSize) { BLOBBlockSize = blockSize; }
  // The BLOB compression level and encryption of the table CreateTable or
  // EmptyTable makes next (InitTable keeps both).
  void SetNewTableOptions(std::uint8_t blobCompression, bool encrypted) {
    TableHeader.BLOBCompression = blobCompression;
    TableHeader.Encrypted = encrypted ? 1 : 0;
  }
  // Where index builds report their progress (see OnBuildIndexesProgress).
  void SetOnBuildIndexesProgress(std::function<void(double percentDone, bool bStart, bool bFinish)> handler) {
    OnBuildIndexesProgress = std::move(handler);
  }
  // Undoes a connection that failed: drops the dataset from the list
  // without opening or closing anything.
  void ForgetDataset(const TaaDatasetLink* dataset);

  // ==== BLOB section: begin ====
  // BLOB values (DataManagerBLOBHooks.cpp). The rows, headers, free runs,
  // block size and every BLOB count live in the table's TaaBLOBStore
  // (blob/BLOBStore.h, which also documents the .bif image); values travel
  // in TaaBlobStream objects (blob/BlobStream.h). BLOBBlockSize is the block
  // size a new table is created with, and that of the open table.
  //
  // fieldNo is a stored field's number; a non-BLOB field selects the next
  // BLOB field after it. row is a BLOB row, which belongs to the physical
  // record of the same number; the dataset adds and removes rows in step
  // with records. The value operations do nothing while there are no rows.

  // Appends a row of empty values.
  void aaAddBLOBRecord();
  // Frees the row's values and removes it; the last row takes its number.
  void aaDeleteBLOBRecord(std::int32_t row);
  // Frees the value's runs for reuse; `flag` has no effect.
  void aaDeleteBLOBValue(std::int32_t fieldNo, std::int32_t row, bool flag = false);
  // Stores the whole content of the stream as the value (an empty stream
  // deletes it): the 8-byte header of a graphic stream is dropped, the check
  // string taken, the bytes compressed at the table's BLOBCompression,
  // enciphered with TablePassword for an encrypted table, given blocks and
  // logged. Fails without changing anything.
  void aaWriteBLOBValue(TaaBlobStream* stream, std::int32_t fieldNo, std::int32_t row);
  // Replaces the stream's content by the value and rewinds it. Pending log
  // entries are written first, so the data file is current.
  void aaReadBLOBValue(TaaBlobStream* stream, std::int32_t fieldNo, std::int32_t row);
  // Reads every value and writes it back (converting an older table).
  void ConvertBLOBValues();
  // The BLOB rows, values and counts of the table (empty while it is
  // closed). SaveBLOBHeadersToDisk(false) writes the image only when the
  // store is Modified.
  [[nodiscard]] TaaBLOBStore& BLOBs() { return BLOBStore; }
  [[nodiscard]] const TaaBLOBStore& BLOBs() const { return BLOBStore; }
  [[nodiscard]] std::int32_t BLOBRowCount() const { return BLOBStore.RowCount(); }
  // ==== BLOB section: end ====

  // ==== index section (public): begin ====
  // Indexes (DataManagerIndexes.cpp) and record changes
  // (DataManagerRecords.cpp).
  //
  // The indexes live in Indexes (index/IndexSet.h); the names below are
  // its parts. Index i is indexList[i] (its definition), IndexArrays[i]
  // (the physical record numbers in key order, RecordCount entries while
  // valid) and IndexValid[i] (1: complete and in key order; 0: stale,
  // rebuilt by BuildIndex before use). The three are always indexCount long.
  // Index 0 is the automatic index over the record ID (the natural order).
  //
  // Arrays trusted when the table was opened stay in the index file until
  // an index is first used: any access to IndexArrays[i] takes array i then
  // (LoadStoredIndexArray): a small one is read whole, a large one
  // (IndexPieceMinimum entries or more) is attached to its place in the file
  // and each of its pieces is read when a search or an edit first touches
  // it. Everything that changes records, saves the index file or decides on
  // a rebuild goes through IndexArrays or BuildIndex, so it sees every array
  // as an eager load would have left it.

  // Maintenance throttle: in a table of at most SmallTableLimit records, a
  // burst of more than UpdateBurstLimit changes, each less than
  // UpdateWindowMs after the previous, stops record-by-record maintenance
  // of the indexes other than the caller's active one.
  static constexpr std::int32_t SmallTableLimit = 10;
  static constexpr std::uint32_t UpdateWindowMs = 1000;
  static constexpr std::int32_t UpdateBurstLimit = 100;

  // Adds a user index over the fields named in `fields` (separated by "," or
  // ";") and builds it; descFields and caseInsFields name the fields that
  // sort descending / compare without case. Unless dontSave the index file
  // is written at once.
  void AddIndex(const std::string& name, const std::string& fields, TIndexOptions options,
                const std::string& descFields, const std::string& caseInsFields, bool dontSave);
  // Validates and appends an index definition, then builds it. directions
  // holds "up"/"down" and caseWords "yes"/"no" per key field (missing words
  // count as "up" and "no").
  void InternalAddIndex(const std::string& name, const std::vector<std::string>& fieldNames,
                        const std::vector<std::string>& directions, const std::vector<std::string>& caseWords,
                        TIndexOptions options, bool caseInsensitive, bool descending);
  // Deletes a user index and returns the number it had; a name beginning
  // with "@" is left alone and gives 0. Unless dontSave the index file is
  // written.
  std::int32_t DeleteIndex(const std::string& name, bool dontSave);
  // Deletes every user index, then writes the index file.
  void DeleteAllIndexes();
  // Appends the automatic indexes (record ID, then per field "@@" for text
  // and "@"), each built at once; nothing is written.
  void CreateAutoIndexes();
  // Rebuilds index i when it is stale.
  void BuildIndex(std::int32_t indexNo);
  // Rebuilds every index, reporting progress.
  void BuildAllIndexes();
  // BuildIndex for every index.
  void UpdateAllIndexes();
  // Reads every trusted array still waiting in the index file, whole or in
  // pieces (a stale index is sorted afresh when next used and needs nothing
  // from there).
  void LoadTrustedIndexArrays();
  // Where the arrays attached to the index file read their pieces from.
  [[nodiscard]] const TaaIndexFileSource& IndexPieces() const { return IndexFileReader; }
  // -1 when index i is in key order (after rebuilding it if stale), else the
  // first position k >= 1 whose record sorts before the record at k - 1.
  [[nodiscard]] std::int32_t CheckIndex(std::int32_t indexNo);
  // Checks every index; fails with "Invalid index, ..." on the first one
  // out of order.
  void CheckAllIndexes();
  // The maintenance throttle; counts the change as part of a burst.
  [[nodiscard]] bool IsUpdateIndexesNowRecommended();
  // Position of physical record recNo among the first entryCount entries of
  // index i (-1: RecordCount entries), or -1 when it is not there.
  [[nodiscard]] std::int32_t aaFindIndexValue(std::int32_t indexNo, std::int32_t recNo,
                                              std::int32_t entryCount);

  // Record changes. `buffer` holds at least RecordSize bytes in the record
  // layout; activeIndex is the index the caller shows its records in. Each
  // returns the record's position in the active index (0 when the active
  // index is stale).
  // Adds the record as physical record RecordCount; writes its new record
  // ID into the buffer.
  std::int32_t aaAddRecord(std::uint8_t* buffer, std::int32_t activeIndex);
  // Replaces record recNo's RecordSize bytes by the buffer's.
  std::int32_t aaUpdateRecord(const std::uint8_t* buffer, std::int32_t activeIndex, std::int32_t recNo);
  // Removes record recNo; the last record takes its number.
  std::int32_t aaDeleteRecord(std::int32_t activeIndex, std::int32_t recNo);
  // The checks of bidlark-db check, one line per problem (empty: sound).
  // TableHeaderProblems reads the .dat headers again and looks at what
  // opening takes as it comes: names (length, NUL bytes, duplicates), type
  // codes and sizes, flags, and whether the records fill the file exactly.
  // IndexFileProblems reads the .idx file and compares it with the records:
  // its headers, and when its stamp says the arrays are current, its size
  // and every stored array (each record once, in key order); opening
  // rebuilds what it finds damaged, so this is the only place such damage
  // shows. Arrays of an older stamp are out of date, which is no damage.
  [[nodiscard]] std::vector<std::string> TableHeaderProblems();
  [[nodiscard]] std::vector<std::string> IndexFileProblems();
  // Raises the "no BLOB row" error when records lack their BLOB rows and
  // the table is not being repaired: opening for writing would make their
  // values empty for good.
  void CheckBLOBRowsBeforeWriting(bool repairing) const;

  // Whether a record (as read through the page cache) is what a page the
  // storage lost reads as: its trailer, from the record ID on, all zero
  // bytes. No record the engine writes has record ID 0.
  [[nodiscard]] bool IsLostRecord(const std::uint8_t* record) const;
  // Repair steps. DropZeroRecords removes every lost record (IsLostRecord)
  // with its BLOB row, sorts every index
  // afresh and returns the physical numbers the records had. The changes
  // are logged like any other and reach the files at the next flush. In an
  // encrypted table the records are read as stored, and those whose field
  // values fail their check string once deciphered (damaged bytes) are
  // lost too: they go the same way, their numbers in `undecipherable`.
  // RestoreIndexDefinitions adds those of `wanted` (by name) that the table
  // lacks and can hold, sorts the indexes afresh and returns their names.
  [[nodiscard]] std::vector<std::int32_t> DropZeroRecords(
      std::vector<std::int32_t>* undecipherable = nullptr);
  [[nodiscard]] std::vector<std::string> RestoreIndexDefinitions(const std::vector<IndexHeaderType>& wanted);

  // Refuses a change whose counters would pass the int32 range: ChangeCount
  // for every change, AutoIncValue and RecordCount for an add. The three
  // operations above call it before they change anything; a caller that
  // prepares an add (a BLOB row) calls it first.
  void CheckCountersBeforeChange(const char* operation, bool adding) const;

  // The key comparison of index i between two records (or record buffers)
  // over its first keyFieldCount key fields (all when < 0).
  [[nodiscard]] int CompareRecordsWithIndex(const std::uint8_t* a, const std::uint8_t* b,
                                            std::int32_t indexNo, std::int32_t keyFieldCount = -1,
                                            const TaaKeyCompareOptions& options = {});
  // compare(key, record at position `position` of index i), the record's
  // page kept locked during the comparison.
  [[nodiscard]] int CompareKeyWithIndexEntry(const std::uint8_t* key, std::int32_t indexNo,
                                             std::int32_t position, std::int32_t keyFieldCount = -1,
                                             const TaaKeyCompareOptions& options = {});
  // The halving position search of a key over the first entryCount entries
  // of index i (-1: all), comparing its first keyFieldCount key fields.
  [[nodiscard]] std::int32_t FindKeyPositionInIndex(const std::uint8_t* key, std::int32_t indexNo,
                                                    std::int32_t entryCount = -1,
                                                    std::int32_t keyFieldCount = -1,
                                                    const TaaKeyCompareOptions& options = {});
  // Index i's definition resolved against the record layout (recompiled
  // when the definition or the layout changed).
  [[nodiscard]] const TaaIndexKey& GetIndexKey(std::int32_t indexNo);
  // The key images of index i for whole-key searches over the table as it
  // stands (KeyImages.h); nullptr when the index has none.
  [[nodiscard]] TaaIndexImages* SearchImages(std::int32_t indexNo);
  // The key images of the table's indexes (their memory budget).
  [[nodiscard]] TaaKeyImageSet& KeyImageSet() { return KeyImages; }

  // For loading the index file: drops every index, and appends one
  // definition with an empty array and the given validity.
  void ClearIndexes();
  void AppendIndex(IndexHeaderType header, bool valid);
  // ==== index section (public): end ====

 private:
  friend struct TEngineTestAccess;
  class TTableRecordSource;

  // ---- state ----
  // Everything below is the data manager's own; code outside the engine
  // reads it through the read API above, tests through TEngineTestAccess
  // (tests/engine/EngineTestAccess.h).

  std::string TableName;
  TaaDatabaseAccess* DatabaseManager;  // not owned
  files::TaaFileStoreMode FileStoreMode = files::fsmDefault;
  files::TAbstractFile* DatFile = nullptr;  // owned by their file systems
  files::TAbstractFile* IdxFile = nullptr;
  files::TAbstractFile* BifFile = nullptr;
  files::TAbstractFile* BdfFile = nullptr;
  bool TableOpened = false;
  bool OpenCompleted = false;
  bool TableReadOnly = false;
  bool OpenedReadOnly = false;
  std::string TablePassword;  // at most 255 characters
  std::int32_t BLOBBlockSize = 512;
  std::int32_t DesignChangeCount = 0;
  bool ConvertingBLOBs = false;
  // The message of the exception that made the last OpenTable return
  // otrCannotOpenFiles, so that the caller can show why.
  std::string OpenErrorMessage;
  // Connected datasets, in connection order (not owned).
  std::vector<TaaDatasetLink*> datasetList;

  // The table header and the field headers in field-number order.
  TableHeaderType TableHeader;
  std::vector<FieldHeaderType> fieldHeaderList;
  // The record layout derived from them (table/TableLayout.h).
  TTableLayout Layout;

  // The .idx file header as last read or written.
  std::int32_t IndexChangeCount = 0;
  double IndexVersion = 0.0;

  // What RecordsArray reads through (made with the first RecordsArray; it
  // outlives every one).
  std::unique_ptr<TaaRecordSource> RecordSource;
  std::unique_ptr<TaaRecordsArray> RecordsArray;  // while the table is open
  std::unique_ptr<TaaBufferLogArray> BufferLog;   // after the password test

  // The indexes (see the index section above).
  TaaIndexSet Indexes;
  std::vector<IndexHeaderType>& indexList = Indexes.Definitions;
  std::int32_t& indexCount = Indexes.Count;
  TaaIndexArrayList& IndexArrays = Indexes.Arrays;
  std::vector<std::uint8_t>& IndexValid = Indexes.Valid;
  // The maintenance throttle's burst (see UpdateBurstLimit).
  std::int32_t UpdateBurstCount = 0;
  std::uint32_t UpdateTick = aaGetTickCount();  // tick of the last change

  // Build progress (PercentDone 0..100; bStart on the first call, bFinish on
  // the last). When set it receives every report; otherwise each connected
  // dataset gets DoOnBuildIndexesProgress.
  std::function<void(double percentDone, bool bStart, bool bFinish)> OnBuildIndexesProgress;

  // Records the .dat header counted that had no row in the BLOB index when
  // the table was opened: their BLOB values are lost. Only a read-only
  // open, or one that repairs (RepairingBLOBRows), gets that far with
  // such a table: they read as empty values, which only the repair saves.
  std::int32_t BLOBRowsMissingAtOpen = 0;
  // Set from the first dataset when the table opens (TaaDatasetLink::
  // GetRepairing).
  bool RepairingBLOBRows = false;

  // Opens one of the table's files as OpenFiles does; nullptr when `ext`
  // could not be opened and `mayFail`.
  files::TAbstractFile* OpenTableFile(const std::string& ext, bool create, bool mayFail);
  // Sets the .dat size to DataOffset + RecordCount * RecordSize when it differs.
  void TruncateDataFile();
  // Releases the in-memory state of an open table (headers, lists, caches).
  void ReleaseTableState();

  // ==== index section (private): begin ====
  // BuildIndex with memory kept from one index to the next (nullptr: none);
  // checkPiecesFile: first make sure the index file is still the one an
  // array read in pieces was attached to.
  void BuildIndexWith(std::int32_t indexNo, TaaKeyedSortStorage* storage, bool checkPiecesFile = true);
  // The key images of the indexes, kept in step by the record changes.
  TaaKeyImageSet KeyImages;
  void ReportBuildProgress(double percentDone, bool bStart, bool bFinish);
  [[nodiscard]] TaaRecordsArray& IndexRecords(const char* operation);
  void CheckIndexNo(std::int32_t indexNo, const char* operation) const;
  void RemoveIndexAt(std::int32_t indexNo);
  // Reads array i, left in the index file at storedAt when the table was
  // opened. An array that is not a permutation of the records (or no longer
  // stands where it did) is damage: no stored array is trusted any more,
  // and this one is rebuilt.
  void LoadStoredIndexArray(std::size_t indexNo, std::int64_t storedAt);
  // What the index file held when its arrays were trusted: the record count
  // of every array, the stamp and the number of headers.
  std::int32_t StoredArrayRecordCount = 0;
  std::int32_t StoredArrayStamp = 0;
  std::int32_t StoredArrayIndexCount = 0;
  // What the index file holds as last written or verified, for writing it
  // in pieces (index/IndexFilePieces.h).
  TaaIndexFileImage IndexFileImage;
  // The source of the arrays attached to the index file in pieces, and
  // what a piece that cannot be trusted sets off: every index is sorted
  // afresh when next used.
  TaaIndexFileSource IndexFileReader{IndexFileImage};
  void GiveUpIndexPieces();
  // BuildIndex; checkPiecesFile: first make sure the index file is still
  // the one an array read in pieces was attached to.
  void BuildIndexAt(std::int32_t indexNo, bool checkPiecesFile);
  // Whether the index file still starts as the arrays attached to it expect.
  [[nodiscard]] bool IndexPiecesFileIntact();
  // Whether the arrays still in the index file are attached there in pieces
  // when first used (rather than read whole).
  [[nodiscard]] bool StoredArraysAttachInPieces() const;
  // Before an update of a large table: as UpdateAllIndexes, except that the
  // trusted arrays still in an intact index file stay there until the update
  // uses one (an update touches the arrays whose key it changes, and
  // attaching the others would cost their chunk tables).
  void UpdateIndexesBeforeUpdate();
  // Called before logged records from firstRecNo on reach the data file
  // (UntrustIndexFileBeforeRecordWrites).
  void UntrustIndexFileBeforeRecordWrites(std::int32_t firstRecNo);
  // Steps 1-3 of index maintenance: which indexes follow this change (1 at
  // index i). The answer is MaintainedIndexes, valid until the next call.
  [[nodiscard]] const std::vector<std::uint8_t>& IndexesToMaintain(std::int32_t activeIndex);
  std::vector<std::uint8_t> MaintainedIndexes;
  // Logs record recNo's bytes (enciphered for an encrypted table).
  void LogRecordWrite(const std::uint8_t* record, std::int32_t recNo);
  // ==== index section (private): end ====

  // ==== BLOB section (private): begin ====
  // Its memory is given back when the table's state is released
  // (ReleaseTableState, at every close).
  TaaBLOBStore BLOBStore;

  // How the table codes its values, for one call of the store.
  [[nodiscard]] TaaBLOBCoding BLOBCoding() const;
  // Position of fieldNo among the BLOB fields (a non-BLOB field: the next
  // BLOB field after it), or -1.
  [[nodiscard]] std::int32_t BLOBFieldIndex(std::int32_t fieldNo) const;
  // The header of fieldNo in row, or "Error in TDareDataManager.<operation>
  // - 0 pointer to pFieldHeader, fieldNum = ." and the field number.
  [[nodiscard]] TaaBLOBHeader& FindBLOBHeader(std::int32_t fieldNo, std::int32_t row, const char* operation);
  // A change of the rows or headers that logs no bytes: makes sure the log
  // holds an entry, so that the flush that writes it also saves the image.
  void NoteBLOBIndexChange();
  // Replaces the content of the BLOB index file. Stored files are rewritten
  // through a new file (TableName + kBLOBIndexReplacementExt) that takes the
  // old one's place once it is complete, so that a process killed at any
  // moment leaves one whole image; memory files are rewritten in place.
  void WriteBLOBIndexFile(const std::vector<std::uint8_t>& bytes);
  // At open: a replacement left by an interrupted rewrite takes the place
  // of a missing index file, and is removed when the old file is still
  // there (the headers on disk then belong to the old file).
  void FinishBLOBIndexReplacement();
  // ==== BLOB section (private): end ====
};

// The positions [first, end) of index indexNo's entries whose first
// keyFieldCount key fields (all when < 0) equal those of the record `key`
// (two bound searches). When none do, first == end is where such an entry
// would stand. The index must be valid (BuildIndex); fails like
// FindKeyPositionInIndex on an index that does not exist or a table that is
// not open.
[[nodiscard]] std::pair<std::int32_t, std::int32_t> KeyRangeInIndex(TDareDataManager& dm,
                                                                    const std::uint8_t* key,
                                                                    std::int32_t indexNo,
                                                                    std::int32_t keyFieldCount = -1,
                                                                    const TaaKeyCompareOptions& options = {});

// The number of index indexNo's entries equal to `key` (as KeyRangeInIndex).
[[nodiscard]] std::int32_t CountKeyInIndex(TDareDataManager& dm, const std::uint8_t* key,
                                           std::int32_t indexNo, std::int32_t keyFieldCount = -1,
                                           const TaaKeyCompareOptions& options = {});

class TaaRecordReader;

// Searches over index i of a data manager, reading records through a
// TaaRecordReader the caller holds for the whole operation (one record
// change touches every index; pinning the table's pages once serves them
// all), and deciding comparisons by the index's key images where it has them.
//
// The halving position search of `key` over the first n entries of index i,
// comparing its first keyFieldCount key fields (all when < 0).
[[nodiscard]] std::int32_t SearchIndexWith(TDareDataManager& dm, TaaRecordReader& records,
                                           std::int32_t indexNo, const std::uint8_t* key, std::int32_t n,
                                           std::int32_t keyFieldCount, const TaaKeyCompareOptions& options);
// SearchIndexWith over the whole key with no options, for a change of the
// records: also gives index i's key images (nullptr when it has none) and
// the key's image in them, so that the change can keep the images.
[[nodiscard]] std::int32_t SearchIndexForChange(TDareDataManager& dm, TaaRecordReader& records,
                                                std::int32_t indexNo, const std::uint8_t* key, std::int32_t n,
                                                TaaIndexImages*& images, std::uint64_t& keyImage);
// Where physical record recNo (whose bytes `key` holds) stands among the
// first n entries of index i: the search for its key, then the outward scan
// over the entries around the result. -1 when it is not there.
[[nodiscard]] std::int32_t FindRecordWith(TDareDataManager& dm, TaaRecordReader& records,
                                          std::int32_t indexNo, const std::uint8_t* key, std::int32_t recNo,
                                          std::int32_t n);

// Every live data manager, in creation order. Data managers created through
// aaCreateDataManager are owned by the list and destroyed when their last
// dataset disconnects or at shutdown (DestroyAll).
class TaaDataManagerList {
 public:
  [[nodiscard]] const std::vector<TDareDataManager*>& Items() const { return items_; }
  // Takes ownership of a data manager (already registered by its constructor).
  TDareDataManager* Adopt(std::unique_ptr<TDareDataManager> dataManager);
  [[nodiscard]] bool Owns(const TDareDataManager* dataManager) const;
  // Destroys an owned data manager.
  void Destroy(TDareDataManager* dataManager);
  // Destroys every owned data manager, newest first.
  void DestroyAll();

 private:
  friend class TDareDataManager;
  void Register(TDareDataManager* dataManager);
  void Unregister(TDareDataManager* dataManager);

  std::vector<TDareDataManager*> items_;
  std::vector<std::unique_ptr<TDareDataManager>> owned_;
};

TaaDataManagerList& DataManagerList();

// Test hook: the least time a password test takes (256 ms unless set), so
// that fuzzing and tests can try many passwords quickly. Not for production
// code.
void TEST_SetMinPasswordTestTime(std::chrono::milliseconds time);

// Makes a data manager owned by DataManagerList.
TDareDataManager* aaCreateDataManager(const std::string& tableName, TaaDatabaseAccess* databaseManager);

// Set when a component is created inside a visual form designer; never
// cleared. Nothing in this program sets it.
extern bool bDesignMode;

}  // namespace bidlark::engine

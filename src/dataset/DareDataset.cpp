// TDareDataset: properties, opening and closing, field definitions, record
// buffers, field values, BLOB streams and master-detail. The cursor is in
// DareDatasetCursor.cpp, record changes in DareDatasetEditing.cpp, indexes
// and keys in DareDatasetIndexes.cpp.

#include "dataset/DareDataset.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/Exception.h"
#include "dataset/Database.h"
#include "dataset/DatabaseManager.h"
#include "dataset/DatabaseRegistry.h"
#include "dataset/TableConnection.h"
#include "dataset/framework/ValueText.h"
#include "engine/DataManager.h"
#include "engine/host/UserPrompts.h"
#include "engine/index/IndexNames.h"
#include "engine/support/LittleEndian.h"

namespace bidlark::dataset {

using namespace framework;
namespace le = engine::le;

namespace {

TaaRecordFilterFactory& filterFactory() {
  static TaaRecordFilterFactory factory;
  return factory;
}

// Bytes after the engine record: bookmark (4), flag (1), zero (3).
constexpr std::int32_t kBookmarkOffset = 0;
constexpr std::int32_t kBookmarkFlagOffset = 4;

}  // namespace

void aaSetRecordFilterFactory(TaaRecordFilterFactory factory) {
  filterFactory() = std::move(factory);
}

TDareDataset::TDareDataset() : FMasterLink(std::make_unique<TDareMasterDataLink>(*this)) {
  aaStartEngine();
  FMasterLink->OnMasterChange = [this] { MasterChanged(); };
  FMasterLink->OnMasterDisable = [this] { MasterDisabled(); };
  if (filterFactory()) {
    FFilterParser = filterFactory()();
    FMasterParser = filterFactory()();
    FFindParser = filterFactory()();
  } else {
    FFilterParser = std::make_unique<TDareSearchParser>();
    FMasterParser = std::make_unique<TDareSearchParser>();
    FFindParser = std::make_unique<TDareSearchParser>();
  }
}

TDareDataset::~TDareDataset() {
  FDestroying = true;
  try {
    Close();
    CloseTable();
  } catch (...) {
    // The table reported its flush failure as it closed.
  }
  FMasterLink->SetDataSource(nullptr);
}

// ---- properties ----

void TDareDataset::SetTableName(const std::string& value) {
  CheckInactive();
  FTableName = aaTableNameOf(value);
}

void TDareDataset::SetDatabaseName(const std::string& value) {
  Close();
  FDatabaseName = value;
  if (!value.empty()) FDatabaseFileName.clear();
}

void TDareDataset::SetDatabaseFileName(const std::string& value) {
  Close();
  FDatabaseFileName = value;
  if (!value.empty()) FDatabaseName.clear();
}

std::string TDareDataset::CurrentVersion() const {
  return engine::FormatVersion(engine::InternalCurrentVersion) + " ";
}

std::uint8_t TDareDataset::BLOBCompression() const {
  return FTableOpened && FDataManager != nullptr ? FDataManager->GetTableHeader().BLOBCompression
                                                 : FBLOBCompression;
}

void TDareDataset::SetBLOBCompression(std::uint8_t value) {
  if (!FTableOpened) FBLOBCompression = value;
}

std::int32_t TDareDataset::BLOBBlockSize() const {
  return FTableOpened && FDataManager != nullptr ? FDataManager->GetBLOBBlockSize() : FBLOBBlockSize;
}

void TDareDataset::SetBLOBBlockSize(std::int32_t value) {
  if (!FTableOpened) FBLOBBlockSize = value;
}

bool TDareDataset::Encrypted() const {
  return FTableOpened && FDataManager != nullptr ? FDataManager->GetEncrypted() : FEncrypted;
}

void TDareDataset::SetReadOnlyProperty(bool value) {
  Close();
  FReadOnly = value;
}

void TDareDataset::SetExclusive(bool value) {
  CheckInactive();
  FExclusive = value;
}

void TDareDataset::SetMasterFields(const std::string& value) {
  FMasterFields = value;
  FMasterLink->SetFieldNames(value);
}

framework::TDataSource* TDareDataset::MasterSource() const {
  return FMasterLink->DataSource();
}

void TDareDataset::SetMasterSource(framework::TDataSource* source) {
  if (source != nullptr && source->DataSet() == this)
    DatabaseError("TDareDataSet.SetDataSource - Invalid DataSource");
  // A source whose dataset is (through its own masters) linked to this one
  // would make a cycle.
  for (TDataSource* s = source; s != nullptr;) {
    auto* master = dynamic_cast<TDareDataset*>(s->DataSet());
    if (master == nullptr) break;
    if (master == this) DatabaseError("TDareDataSet.SetDataSource - Invalid DataSource");
    s = master->MasterSource();
  }
  FMasterLink->SetDataSource(source);
}

void TDareDataset::SetInMemory(bool value) {
  if (value == FInMemory) return;
  if (Active() && FInMemory && !value) {
    // Back to the database: the in-memory table is written there first,
    // then its memory copy goes and the dataset reopens from the database.
    CheckBrowseMode();
    FDataManager->SaveTable();
    Close();
    FInMemory = false;
    {
      TaaReleaseManagers release;
      release.manager = aaGetDatabaseManager(DatabaseNameInUse(), this);
      for (const char* ext : {".dat", ".idx", ".bif", ".bdf"})
        (void)release.manager->aaDeleteFile(FTableName + ext, files::fsmInMemory);
    }
    Open();
    return;
  }
  const bool wasActive = Active();
  Close();
  FInMemory = value;
  if (value) FTemporary = false;
  if (wasActive) Open();
}

void TDareDataset::SetTemporary(bool value) {
  if (value == FTemporary) return;
  const bool wasOpen = FTableOpened && !Active();
  const bool wasActive = Active();
  Close();
  if (wasOpen) CloseTable();
  FTemporary = value;
  if (value) FInMemory = false;
  if (wasActive) Open();
}

files::TaaFileStoreMode TDareDataset::StoreMode() const {
  return aaStoreModeOf(FInMemory, FTemporary);
}

const std::string& TDareDataset::DatabaseNameInUse() const {
  return aaDatabaseNameInUse(FDatabaseName, FDatabaseFileName);
}

TaaClosedTable TDareDataset::ClosedTable() const {
  TaaClosedTable table;
  table.DatabaseName = DatabaseNameInUse();
  table.TableName = FTableName;
  table.StoreMode = StoreMode();
  table.Password = FPassword;
  table.BLOBCompression = BLOBCompression();
  table.BLOBBlockSize = BLOBBlockSize();
  table.Encrypted = Encrypted();
  return table;
}

bool TDareDataset::Exists() {
  if (FDatabaseManager != nullptr)
    return FDatabaseManager->aaFileExists(FTableName + ".dat", files::fsmDefault);
  return aaClosedTableExists(*this, ClosedTable());
}

void TDareDataset::GetDatabaseNameList(std::vector<std::string>& list) const {
  list.clear();
  for (const TDareDatabase* database : DatabaseList().Items()) list.push_back(database->GetDatabaseName());
}

bool TDareDataset::IsTableEncrypted() {
  if (FTableOpened && FDataManager != nullptr) return FDataManager->GetEncrypted();
  return aaClosedTableEncrypted(*this, ClosedTable());
}

std::int32_t TDareDataset::GetLastAutoIncValue() const {
  return FTableOpened && FDataManager != nullptr ? FDataManager->GetTableHeader().AutoIncValue : 0;
}

void TDareDataset::SetAutoIncValue(std::int32_t value) {
  RequireTable("Error in TDareDataSet.SetAutoIncValue - table is not opened.");
  FDataManager->SetAutoIncValue(value);
}

void TDareDataset::GetSupportedFieldTypes(std::vector<std::uint8_t>& list) {
  list.clear();
  for (const engine::TaaSupportedFieldType& type : engine::SUPPORTED_FIELD_TYPES) {
    std::uint8_t entry[22] = {};
    entry[0] = type.Type;
    le::StoreShortString(entry + 1, type.DisplayName, 20);
    list.insert(list.end(), entry, entry + sizeof entry);
  }
}

bool TDareDataset::IsFieldTypeSupported(engine::TFieldType type) {
  return engine::FindSupportedFieldType(type) != nullptr;
}

void TDareDataset::FlushTableBuffers() {
  if (FDataManager == nullptr) return;
  // The records, the log and the header are durable; the index file is left
  // stamped out of date (a crash costs a rebuild of the indexes at the next
  // open) and is written when the table closes.
  FDataManager->FlushBuffers();
}

void TDareDataset::FlushTableIndexes() {
  if (FDataManager != nullptr) FDataManager->FlushIndexesToDisk();
}

void TDareDataset::CloseDataset() {
  Close();
  CloseTable();
}

void TDareDataset::DoOnBuildIndexesProgress(double percentDone, bool bStart, bool bFinish) {
  if (OnBuildIndexesProgress) OnBuildIndexesProgress(*this, percentDone, bStart, bFinish);
}

void TDareDataset::DoOnProgress(double percentDone) {
  if (OnProgress) OnProgress(*this, percentDone, FProgressProcess);
}

void TDareDataset::RequireTable(const char* message) const {
  if (!FTableOpened || FDataManager == nullptr) throw Exception(message);
}

std::int32_t TDareDataset::StoredFieldCount() const {
  return FDataManager->GetFieldCount();
}

std::int32_t TDareDataset::RecordSize() const {
  return FDataManager->GetRecordSize();
}

std::int32_t TDareDataset::RecordBufferSize() const {
  return FDataManager->GetRecordBufferSize();
}

std::int32_t TDareDataset::RecordIDOf(const std::uint8_t* record) const {
  return le::LoadI32(record + FDataManager->GetDataSize());
}

const std::uint8_t* TDareDataset::PhysicalRecord(std::int32_t physRecNo) const {
  return FDataManager->GetRecordData(physRecNo);
}

void TDareDataset::RaiseFilterUnavailable() const {
  throw Exception("TDareDataSet - filter expressions are not available.");
}

// ---- opening ----

void TDareDataset::WithTableOpened(const std::function<void()>& fn) {
  OpenTable();
  struct Closer {
    TDareDataset& ds;
    ~Closer() {
      try {
        ds.CloseTable();
      } catch (...) {
        // The table reported its flush failure as it closed.
      }
    }
  } closer{*this};
  fn();
}

void TDareDataset::OpenTable() {
  if (FTableOpened) return;
  const TaaTableConnection connection = aaConnectTable(*this, DatabaseNameInUse(), FTableName);
  FDatabase = connection.Database;
  FDatabaseManager = connection.DatabaseManager;
  FDataManager = connection.DataManager;
  FTableOpened = true;
  SetBookmarkSize(8);
  FVisibleListBuilt = false;
  FVisibleRecords.Clear();
  FVisibleCount = 0;
  if (FCreateIndexDefs) CreateIndexDefinitions();
  FTablePosition = -1;
  FInserting = false;
  FBlobStreams.clear();
  if (FDataManager->GetHasBLOBFields()) FBlobStreams.resize(FDataManager->GetFields().size());
  FKnownChangeCount = FDataManager->GetChangeCount();
}

void TDareDataset::CloseTable() {
  if (FClosingTable || (!FTableOpened && FDataManager == nullptr && FDatabaseManager == nullptr)) return;
  FClosingTable = true;
  struct ClearClosing {
    bool& flag;
    ~ClearClosing() { flag = false; }
  } clearClosing{FClosingTable};
  FBlobStreams.clear();
  FBlobStreamsPosition = -1;
  TaaTableConnection connection;
  connection.DatabaseManager = FDatabaseManager;
  connection.DataManager = FDataManager;
  FDataManager = nullptr;
  FDatabaseManager = nullptr;
  FTableOpened = false;
  FIndexNo = 0;
  FRangeActive = false;
  FVisibleCount = 0;
  FVisibleRecords.Clear();
  FVisibleListBuilt = false;
  FPhysicalOrderTable = nullptr;
  aaDisconnectTable(*this, connection);
}

void TDareDataset::InternalOpen() {
  if (FInMemory && !Exists()) {
    if (auto* table = dynamic_cast<TZureVuzoz*>(this)) table->CreateTable();
  }
  OpenTable();
  InternalInitFieldDefs();
  if (DefaultFields()) CreateFields();
  BindFields(true);
  InitCalcFields();
  ApplyIndexChoiceAtOpen();
  AllocKeyBuffers();
  CreateVisibleRecordsList();
}

void TDareDataset::InternalClose() {
  FreeKeyBuffers();
  BindFields(false);
  DestroyDefaultFields();
  if (FTableOpened) CloseTable();
}

void TDareDataset::InternalInitFieldDefs() {
  FieldDefs().Clear();
  FStoredFieldDefs.Clear();
  if (!FTableOpened) {
    // Fill the lists from the table and close it again.
    WithTableOpened([this] { InternalInitFieldDefs(); });
    return;
  }
  for (std::size_t i = 0; i < FDataManager->GetFields().size(); ++i) {
    const engine::FieldHeaderType& header = FDataManager->GetFields()[i];
    std::int32_t size = 0;
    if (header.FieldType == engine::ftString) size = header.Size - 1;
    if (header.FieldType == engine::ftWideString) size = header.Size - 2;
    if (header.FieldType == engine::ftBytes) size = header.Size;
    const auto type = static_cast<engine::TFieldType>(header.FieldType);
    FieldDefs().Add(header.Name, type, size, header.Required != 0);
    FStoredFieldDefs.Add(header.Name, type, size, header.Required != 0);
  }
  FieldDefs().Add(FDataManager->GetTableHeader().IDFieldName, engine::ftAutoInc, 0, false);
  FStoredFieldDefs.Add(FDataManager->GetTableHeader().IDFieldName, engine::ftInteger, 0, false);
}

// ---- record buffers ----

std::int32_t TDareDataset::GetRecordSize() {
  RequireTable("Error in TDareDataSet.GetRecordSize - no table was opened.");
  return RecordBufferSize() + CalcFieldsSize();
}

TRecordBuffer TDareDataset::AllocRecordBuffer() {
  const auto size = static_cast<std::size_t>(GetRecordSize());
  auto* buffer = new (std::nothrow) std::uint8_t[size];
  if (buffer == nullptr)
    throw Exception("Error in TDareDataSet.AllocRecordBuffer - AllocMem returns 0 pointer.");
  std::memset(buffer, 0, size);
  return buffer;
}

void TDareDataset::FreeRecordBuffer(TRecordBuffer& buffer) {
  delete[] buffer;
  buffer = nullptr;
}

void TDareDataset::GetBookmarkData(TRecordBuffer buffer, void* data) {
  if (data == nullptr) throw Exception("Error in TDareDataSet.GetBookmarkData - 0 pointer Data");
  if (buffer == nullptr) throw Exception("Error in TDareDataSet.GetBookmarkData - 0 pointer Buffer");
  auto* out = static_cast<std::uint8_t*>(data);
  std::memcpy(out, buffer + RecordSize() + kBookmarkOffset, 4);
  std::memset(out + 4, 0, 4);
}

void TDareDataset::SetBookmarkData(TRecordBuffer buffer, const void* data) {
  if (buffer == nullptr) throw Exception("Error in TDareDataSet.SetBookmarkData - 0 pointer to Buffer.");
  if (data != nullptr) std::memcpy(buffer + RecordSize() + kBookmarkOffset, data, 4);
}

TBookmarkFlag TDareDataset::GetBookmarkFlag(TRecordBuffer buffer) {
  if (buffer == nullptr) throw Exception("Error in TDareDataSet.GetBookmarkFlag - 0 pointer Buffer");
  return static_cast<TBookmarkFlag>(buffer[RecordSize() + kBookmarkFlagOffset]);
}

void TDareDataset::SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) {
  if (buffer == nullptr) throw Exception("Error in TDareDataSet.SetBookmarkFlag - 0 pointer Buffer");
  buffer[RecordSize() + kBookmarkFlagOffset] = flag;
}

void TDareDataset::InternalInitRecord(TRecordBuffer buffer) {
  std::memset(buffer, 0, static_cast<std::size_t>(RecordSize()));
  const std::int32_t count = StoredFieldCount();
  for (std::int32_t i = 0; i < count; ++i) FDataManager->SetFieldNull(buffer, i, true);
  FDataManager->SetRecordID(buffer, FDataManager->GetTableHeader().AutoIncValue + 1);
}

void TDareDataset::ClearCalcFields(TRecordBuffer buffer) {
  if (CalcFieldsSize() > 0)
    std::memset(buffer + RecordBufferSize(), 0, static_cast<std::size_t>(CalcFieldsSize()));
}

// ---- field values ----

TRecordBuffer TDareDataset::BeginPeek(TRecordBuffer buffer) {
  TRecordBuffer previous = FPeekBuffer;
  FPeekBuffer = buffer;
  return previous;
}

void TDareDataset::EndPeek(TRecordBuffer previous) {
  FPeekBuffer = previous;
}

TRecordBuffer TDareDataset::GetActiveRecordBuffer() {
  if (FPeekBuffer != nullptr) return FPeekBuffer;
  if (State() == dsSetKey) return FKeyBuffer != nullptr ? FKeyBuffer->Record.data() : nullptr;
  return StateBuffer();
}

bool TDareDataset::GetFieldData(const TField& field, void* dest) {
  if (!FTableOpened || FDataManager == nullptr) return false;
  TRecordBuffer buffer = GetActiveRecordBuffer();
  if (buffer == nullptr) return false;
  if (field.Calculated()) {
    const std::uint8_t* p = buffer + RecordBufferSize() + field.Offset();
    if (p[0] != 0 && dest != nullptr) std::memcpy(dest, p + 1, static_cast<std::size_t>(field.DataSize()));
    return p[0] != 0;
  }
  const std::int32_t count = StoredFieldCount();
  const std::int32_t fieldNo = field.FieldNo();
  if (fieldNo == count + 1) {
    if (dest != nullptr) std::memcpy(dest, buffer + FDataManager->GetDataSize(), 4);
    return true;
  }
  if (fieldNo < 1 || fieldNo > count) {
    throw Exception("Error in TDareDataSet.GetFieldData - FieldNo=." + std::to_string(fieldNo) +
                    " 0 pointer!");
  }
  const std::int32_t i = fieldNo - 1;
  if (FDataManager->IsFieldNull(buffer, i)) return false;
  const engine::FieldHeaderType& header = FDataManager->GetFields()[static_cast<std::size_t>(i)];
  if (dest == nullptr || engine::IsBLOBFieldType(header.FieldType)) return true;
  const std::uint8_t* value = buffer + FDataManager->GetFieldOffset(i);
  std::memcpy(dest, value, static_cast<std::size_t>(header.Size));
  if (header.FieldType == engine::ftDate && le::LoadI32(value) == 0) return false;
  if (header.FieldType == engine::ftDateTime && le::LoadF64(value) < kMsPerDay) {
    // A day part of 0 (and anything before it) is no date.
    return false;
  }
  return true;
}

void TDareDataset::SetFieldData(const TField& field, const void* source) {
  TRecordBuffer buffer = GetActiveRecordBuffer();
  if (!FTableOpened || buffer == nullptr) DatabaseError("Dataset not in edit or insert mode");
  const auto* src = static_cast<const std::uint8_t*>(source);
  if (field.Calculated()) {
    std::uint8_t* p = buffer + RecordBufferSize() + field.Offset();
    p[0] = src != nullptr ? 1 : 0;
    if (src != nullptr) {
      std::memcpy(p + 1, src, static_cast<std::size_t>(field.DataSize()));
    } else {
      std::memset(p + 1, 0, static_cast<std::size_t>(field.DataSize()));
    }
  } else {
    const std::int32_t count = StoredFieldCount();
    const std::int32_t fieldNo = field.FieldNo();
    if (fieldNo > count + 1) throw Exception("Error in TDareDataSet.SetFieldData - FieldNo > fieldCount.");
    if (fieldNo < 1) {
      throw Exception("Error in TDareDataSet.SetFieldData - FieldNo=." + std::to_string(fieldNo) +
                      " 0 pointer!");
    }
    if (fieldNo <= count) {
      const_cast<TField&>(field).Validate(source);
      const std::int32_t i = fieldNo - 1;
      const engine::FieldHeaderType& header = FDataManager->GetFields()[static_cast<std::size_t>(i)];
      bool isNull = src == nullptr;
      if (!isNull && header.FieldType == engine::ftString && src[0] == 0) isNull = true;
      if (!isNull && header.FieldType == engine::ftWideString && src[0] == 0 && src[1] == 0) isNull = true;
      if (!isNull && header.FieldType == engine::ftDate && le::LoadI32(src) == 0) isNull = true;
      if (!isNull && header.FieldType == engine::ftDateTime && le::LoadF64(src) < kMsPerDay) isNull = true;
      FDataManager->SetFieldNull(buffer, i, isNull);
      if (!isNull && !engine::IsBLOBFieldType(header.FieldType)) {
        std::int32_t n = header.Size;
        if (header.FieldType == engine::ftString) n = header.Size - 1;
        if (header.FieldType == engine::ftWideString) n = header.Size - 2;
        std::memcpy(buffer + FDataManager->GetFieldOffset(i), src, static_cast<std::size_t>(std::max(n, 0)));
      }
    } else if (State() == dsSetKey || FAllowIDWrite) {
      if (src != nullptr) std::memcpy(buffer + FDataManager->GetDataSize(), src, 4);
    }
  }
  if (State() != dsCalcFields && State() != dsFilter && State() != dsNewValue)
    DataEvent(deFieldChange, &field);
}

void TDareDataset::DataConvert(const TField& field, const void* source, void* dest, bool toNative) {
  if (field.DataType() != engine::ftWideString) {
    TDataSet::DataConvert(field, source, dest, toNative);
    return;
  }
  const auto n = static_cast<std::size_t>(field.Size() + 2);
  if (toNative) {
    std::memcpy(dest, source, n);
    return;
  }
  // From native: the characters up to the first zero character.
  const auto* s = static_cast<const std::uint8_t*>(source);
  auto* d = static_cast<std::uint8_t*>(dest);
  std::memset(d, 0, n);
  for (std::size_t i = 0; i + 1 < n; i += 2) {
    if (s[i] == 0 && s[i + 1] == 0) break;
    d[i] = s[i];
    d[i + 1] = s[i + 1];
  }
}

// ---- BLOB streams ----

void TDareDataset::ClearBlobStreams() {
  for (TBlobCacheEntry& entry : FBlobStreams) entry.Stream.reset();
  FBlobStreamsPosition = -1;
}

std::unique_ptr<engine::TaaBlobStream> TDareDataset::CreateBlobStream(const TField& field,
                                                                      engine::TBlobStreamMode mode) {
  if (mode != engine::bmRead && FReadOnly)
    throw Exception("Error in TDareDataset.CreateBlobStream - Dataset is read only!");
  if (FPeekBuffer != nullptr) {
    // A record read by position: its value straight from the table, without
    // the cursor's cache.
    if (mode != engine::bmRead) DatabaseError("Dataset not in edit or insert mode");
    auto stream = std::make_unique<engine::TaaMemoryBlobStream>();
    const std::int32_t position = GetTablePositionByID(RecordIDOf(FPeekBuffer));
    if (position >= 0 && field.FieldNo() >= 1 && field.FieldNo() <= StoredFieldCount() &&
        !FDataManager->IsFieldNull(FPeekBuffer, field.FieldNo() - 1)) {
      FDataManager->aaReadBLOBValue(stream.get(), field.FieldNo() - 1, FVisibleRecords[position]);
    }
    return stream;
  }
  return std::make_unique<engine::TDareBlobStream>(*this, field.FieldNo(), mode);
}

engine::TaaBlobStream& TDareDataset::GetBlobFieldStream(std::int32_t fieldNo, engine::TBlobStreamMode mode) {
  if (!FTableOpened || FDataManager == nullptr)
    throw Exception("Error in TDareDataSet.InternalCreateBLOBStream - table is not opened.");
  if (fieldNo < 1 || fieldNo > static_cast<std::int32_t>(FBlobStreams.size()) ||
      !engine::IsBLOBFieldType(FDataManager->GetFields()[static_cast<std::size_t>(fieldNo - 1)].FieldType)) {
    DatabaseError("Field number " + std::to_string(fieldNo) + " is not a BLOB field");
  }
  TRecordBuffer buffer = State() == dsCalcFields ? CalcBuffer() : ActiveBuffer();
  std::int32_t position = FVisibleCount;
  if (buffer != nullptr && State() != dsInsert) {
    const std::int32_t id = RecordIDOf(buffer);
    if (id <= FDataManager->GetTableHeader().AutoIncValue) position = GetTablePositionByID(id);
  }
  if (position != FTablePosition || position != FBlobStreamsPosition) {
    if (position != FBlobStreamsPosition) ClearBlobStreams();
    if (position != FTablePosition) CursorPosChanged();
    FTablePosition = position;
    FBlobStreamsPosition = position;
  }
  TBlobCacheEntry& entry = FBlobStreams[static_cast<std::size_t>(fieldNo - 1)];
  if (!entry.Stream) {
    entry.Stream = std::make_unique<engine::TaaMemoryBlobStream>();
    entry.Mode = mode;
    const bool readable = mode != engine::bmWrite && State() != dsInsert && position >= 0 &&
                          position < FVisibleCount && buffer != nullptr &&
                          !FDataManager->IsFieldNull(buffer, fieldNo - 1);
    if (readable) FDataManager->aaReadBLOBValue(entry.Stream.get(), fieldNo - 1, FVisibleRecords[position]);
  } else {
    if (mode == engine::bmWrite) entry.Stream->SetSize(0);
    if (mode != engine::bmRead) entry.Mode = mode;
  }
  entry.Stream->Seek(0, engine::soFromBeginning);
  return *entry.Stream;
}

void TDareDataset::BlobFieldChanged(std::int32_t fieldNo) {
  TField* field = Fields().FieldByNumber(fieldNo);
  SetModified(true);
  if (field != nullptr) DataEvent(deFieldChange, field);
}

void TDareDataset::ShowBlobException(const std::exception& error) noexcept {
  try {
    engine::ShowErrorBox(error.what());
  } catch (...) {
  }
}

void TDareDataset::CloseBlob(const TField& field) {
  CloseBlob(field.FieldNo());
}

void TDareDataset::CloseBlob(std::int32_t fieldNo) {
  if (!FTableOpened || fieldNo < 1 || fieldNo > static_cast<std::int32_t>(FBlobStreams.size())) return;
  const TBlobCacheEntry& entry = FBlobStreams[static_cast<std::size_t>(fieldNo - 1)];
  TRecordBuffer buffer = GetActiveRecordBuffer();
  if (buffer == nullptr || !entry.Stream || entry.Mode == engine::bmRead) return;
  FDataManager->SetFieldNull(buffer, fieldNo - 1, entry.Stream->Size() == 0);
}

void TDareDataset::WriteBlobStreams(std::int32_t physRecNo) {
  TRecordBuffer buffer = GetActiveRecordBuffer();
  for (std::size_t i = 0; i < FBlobStreams.size(); ++i) {
    TBlobCacheEntry& entry = FBlobStreams[i];
    if (!entry.Stream || entry.Mode == engine::bmRead) continue;
    const auto fieldNo = static_cast<std::int32_t>(i);
    FDataManager->aaWriteBLOBValue(entry.Stream.get(), fieldNo, physRecNo);
    if (buffer != nullptr) FDataManager->SetFieldNull(buffer, fieldNo, entry.Stream->Size() == 0);
  }
}

void TDareDataset::InternalHandleException() {
  try {
    throw;
  } catch (const std::exception& e) {
    engine::ShowErrorBox(e.what());
  } catch (...) {
  }
}

// ---- master-detail ----

bool TDareDataset::MasterLinkInForce() const {
  return FMasterLink->Active() && !FMasterLink->Fields().empty();
}

void TDareDataset::ChangeMasterCondition() {
  FMasterCondition.clear();
  if (!FTableOpened || GetIndexFieldCount() == 0) return;
  const auto& fields = FMasterLink->Fields();
  for (std::size_t k = 0; k < fields.size() && static_cast<std::int32_t>(k) < GetIndexFieldCount(); ++k) {
    TField& key = GetIndexField(static_cast<std::int32_t>(k));
    const TField* master = fields[k];
    const bool isString = key.DataType() == engine::ftString || key.DataType() == engine::ftWideString;
    std::string value = master->IsNull() ? std::string() : master->AsString();
    bool isNull = master->IsNull();
    if (isString) {
      std::string quoted;
      for (char c : value) quoted += c == '\'' ? std::string("''") : std::string(1, c);
      if (quoted.empty()) isNull = true;
      value = "'" + quoted + "'";
    }
    if (isNull) {
      FMasterCondition +=
          k == 0 ? "(" + key.FieldName() + " IS NULL )" : " and (" + key.FieldName() + " IS NULL)";
    } else {
      FMasterCondition += (k == 0 ? "(" : " and (") + key.FieldName() + " = " + value + ")";
    }
  }
}

void TDareDataset::MasterChanged() {
  if (!Active() || FDestroying) return;
  ChangeMasterCondition();
  if (FTableOpened) {
    CreateVisibleRecordsList();
  }
  RereadAndRefresh();
}

void TDareDataset::MasterDisabled() {
  if (!Active() || FDestroying) return;
  if (FTableOpened) CreateVisibleRecordsList();
  RereadAndRefresh();
}

void TDareDataset::CheckMasterRange() {
  if (!MasterLinkInForce()) return;
  if (TDataSet* master = FMasterLink->DataSet(); master != nullptr && master->Active()) master->Resync(0);
  MasterChanged();
}

void TDareMasterDataLink::SetFieldNames(const std::string& names) {
  if (names == fieldNames_) return;
  fieldNames_ = names;
  ResolveFields();
  if (Active()) ActiveChanged();
}

void TDareMasterDataLink::ResolveFields() {
  fields_.clear();
  TDataSet* master = DataSet();
  if (master == nullptr || !Active()) return;
  for (const std::string& name : engine::GetStringParams(fieldNames_))
    fields_.push_back(&master->FieldByName(name));
}

void TDareMasterDataLink::ActiveChanged() {
  ResolveFields();
  if (Active() && !fields_.empty()) {
    if (OnMasterChange) OnMasterChange();
  } else if (OnMasterDisable) {
    OnMasterDisable();
  }
}

void TDareMasterDataLink::LayoutChanged() {
  ActiveChanged();
}

void TDareMasterDataLink::RecordChanged(TField* field) {
  if (fields_.empty() || DataSet() == nullptr || DataSet()->State() == dsSetKey) return;
  if (field == nullptr || std::find(fields_.begin(), fields_.end(), field) != fields_.end()) {
    if (OnMasterChange) OnMasterChange();
  }
}

void TDareMasterDataLink::CheckBrowseMode() {
  if (detail_.Active()) detail_.CheckBrowseMode();
}

// ---- TZureVuzoz ----

TZureVuzoz::~TZureVuzoz() {
  FDestroying = true;
  try {
    Close();
    CloseTable();
  } catch (...) {
  }
}

void TZureVuzoz::GetTableNameList(std::vector<std::string>& list) {
  list.clear();
  if (DatabaseManagerOf() != nullptr) {
    DatabaseManagerOf()->GetNonTempTablesList(list);
    return;
  }
  TaaReleaseManagers release;
  release.manager =
      aaGetDatabaseManager(GetDatabaseFileName().empty() ? GetDatabaseName() : GetDatabaseFileName(), this);
  release.manager->GetNonTempTablesList(list);
}

void TZureVuzoz::CreateTable(const std::vector<engine::TaaIndexDef>& indexDefs) {
  InternalCreateTable(indexDefs);
}

void TZureVuzoz::DeleteTable() {
  if (TableOpened() || Active())
    throw Exception("Error in TDareDataset.InternalDeleteTable - table is opened.");
  aaDeleteClosedTable(*this, ClosedTable());
}

void TZureVuzoz::FlushBuffers() {
  FlushTableBuffers();
}

void TZureVuzoz::DoOnNewRecord() {
  // A detail record starts with its master's key values.
  if (MasterLink().Active() && !MasterLink().Fields().empty()) {
    const auto& fields = MasterLink().Fields();
    for (std::size_t k = 0; k < fields.size() && static_cast<std::int32_t>(k) < GetIndexFieldCount(); ++k) {
      TField& key = GetIndexField(static_cast<std::int32_t>(k));
      if (key.FieldNo() == StoredFieldCount() + 1) continue;
      key.SetAsVariant(fields[k]->AsVariant());
    }
  }
  TDareDataset::DoOnNewRecord();
}

}  // namespace bidlark::dataset

// TDareDataset: operations on a table as a whole. The table operations on a
// closed dataset hand the work to the table's data manager; the bulk
// operations are made of the dataset's own record operations and collect
// the errors of single records in a log.
//
// Restructure and repair rebuild a table from a backup of it. The backup is
// made as a complete copy of the table's files before the table is touched,
// and removed only after the rebuilt table has been written out, so a
// process stopped at any moment leaves either the table or its backup whole.

#include <algorithm>
#include <cstring>
#include <set>

#include "codec/Exception.h"
#include "dataset/DareDataset.h"
#include "dataset/Database.h"
#include "dataset/DatabaseManager.h"
#include "dataset/DatabaseRegistry.h"
#include "dataset/TableConnection.h"
#include "dataset/TableSession.h"
#include "engine/DataManager.h"
#include "engine/index/IndexNames.h"
#include "engine/records/IndexRecordAccess.h"
#include "engine/support/LittleEndian.h"

namespace bidlark::dataset {

using namespace framework;
namespace le = engine::le;

namespace {

constexpr const char* kLineBreak = "\r\n";

// Copies a non-null value by the target's type (BLOBs through the fields'
// streams); a null value clears the target.
void CopyNonNullValue(const TField& from, TField& to);

void CopyFieldValue(const TField& from, TField& to) {
  if (from.IsNull()) {
    to.Clear();
    return;
  }
  CopyNonNullValue(from, to);
}

// The copy of a value known not to be null.
void CopyNonNullValue(const TField& from, TField& to) {
  switch (to.DataType()) {
    case engine::ftSmallint:
    case engine::ftInteger:
    case engine::ftWord:
    case engine::ftAutoInc:
      to.SetAsInteger(from.AsInteger());
      break;
    case engine::ftLargeint:
      to.SetAsLargeInt(from.AsLargeInt());
      break;
    case engine::ftBoolean:
      to.SetAsBoolean(from.AsBoolean());
      break;
    case engine::ftFloat:
    case engine::ftCurrency:
    case engine::ftBCD:
      to.SetAsFloat(from.AsFloat());
      break;
    case engine::ftDate:
    case engine::ftTime:
    case engine::ftDateTime:
      to.SetAsDateTime(from.AsDateTime());
      break;
    case engine::ftWideString: {
      // 16-bit text stays 16-bit: through the 8-bit code page the letters
      // it lacks would be lost.
      const auto* wideFrom = dynamic_cast<const framework::TWideStringField*>(&from);
      auto* wideTo = dynamic_cast<framework::TWideStringField*>(&to);
      if (wideFrom != nullptr && wideTo != nullptr) {
        wideTo->SetAsWideString(wideFrom->AsWideString());
      } else {
        to.SetAsString(from.AsString());
      }
      break;
    }
    default:
      to.SetAsString(from.AsString());
      break;
  }
}

TField* FirstFieldOfType(TDataSet& ds, TFieldType type) {
  for (std::int32_t i = 0; i < ds.FieldCount(); ++i) {
    if (ds.Fields()[i].DataType() == type) return &ds.Fields()[i];
  }
  return nullptr;
}

// Whether bytes start as a picture file does (bitmap, JPEG, PNG, GIF, icon,
// metafile).
bool IsPicture(const std::string& bytes) {
  auto starts = [&](std::string_view magic) { return bytes.compare(0, magic.size(), magic) == 0; };
  return starts("BM") || starts("\xFF\xD8\xFF") || starts("\x89PNG\r\n\x1A\n") || starts("GIF87a") ||
         starts("GIF89a") || starts(std::string_view("\0\0\1\0", 4)) || starts("\xD7\xCD\xC6\x9A");
}

double ProgressStep(std::int32_t count) {
  // A source without records counts as a tiny positive number of them.
  return 100.0 / (count > 0 ? static_cast<double>(count) : 1e-9);
}

// Sets a flag for the lifetime of the object.
struct TaaFlagScope {
  bool& flag;
  explicit TaaFlagScope(bool& f) : flag(f) { flag = true; }
  ~TaaFlagScope() { flag = false; }
  TaaFlagScope(const TaaFlagScope&) = delete;
  TaaFlagScope& operator=(const TaaFlagScope&) = delete;
};

}  // namespace

// ---- helpers ----

engine::TDareDataManager& TDareDataset::IdleTable(TaaReleaseManagers& release,
                                                  const std::string& busyPrefix) {
  release.manager = aaGetDatabaseManager(DatabaseNameInUse(), this);
  release.dataManager = aaGetDataManager(FTableName, release.manager);
  if (release.dataManager->GetDatasetCount() > 0) throw Exception(busyPrefix + FTableName);
  release.dataManager->SetFileStoreMode(StoreMode());
  release.dataManager->SetTablePassword(FPassword);
  return *release.dataManager;
}

bool TDareDataset::GotoRecordID(std::int32_t id) {
  if (GetTablePositionByID(id) < 0) return false;
  TBookmark bookmark(8, 0);
  le::StoreI32(bookmark.data(), id);
  GotoBookmark(bookmark);
  return GetCurrentID() == id;
}

bool TDareDataset::RecordIDExists(std::int32_t id) {
  std::vector<std::uint8_t> key(static_cast<std::size_t>(RecordBufferSize()), 0);
  FDataManager->SetRecordID(key.data(), id);
  return FindInIndex(key.data(), 0, -1, false, true) >= 0;
}

std::unique_ptr<TZureVuzoz> TDareDataset::SiblingDataset(const std::string& tableName,
                                                         const std::string& password) const {
  auto ds = std::make_unique<TZureVuzoz>();
  if (!FDatabaseFileName.empty()) {
    ds->SetDatabaseFileName(FDatabaseFileName);
  } else {
    ds->SetDatabaseName(FDatabaseName);
  }
  ds->SetTableName(tableName);
  ds->SetPassword(password);
  ds->SetInMemory(FInMemory);
  ds->SetTemporary(FTemporary);
  return ds;
}

std::string TDareDataset::FreeBackupName(TDareDatabaseManager& manager) const {
  const std::string base = FTableName + "_backup";
  auto taken = [&](const std::string& name) { return manager.aaFileExists(name + ".dat", StoreMode()); };
  if (!taken(base)) return base;
  for (std::int32_t n = 0;; ++n) {
    const std::string name = base + std::to_string(n);
    if (!taken(name)) return name;
  }
}

// ---- creating and file-level operations ----

void TDareDataset::InternalCreateTable(const std::vector<engine::TaaIndexDef>& indexDefs) {
  if (TableOpened() || Active())
    throw Exception("TDareDataSet.InternalCreateTable - Cannot perform this operation on an open DataSet.");
  if (BLOBBlockSize() < 1) throw Exception("TDareDataSet.InternalCreateTable - BlobBlockSize must be > 0");
  // Every persistent data field without a definition gets one.
  for (std::int32_t i = 0; i < Fields().Count(); ++i) {
    const TField& field = Fields()[i];
    if (field.FieldKind() == fkData && FieldDefs().Find(field.FieldName()) == nullptr)
      FieldDefs().Add(field.FieldName(), field.DataType(), field.Size(), field.Required);
  }
  std::vector<engine::TaaFieldDef> fieldDefs;
  for (const TFieldDef& def : FieldDefs().Items())
    fieldDefs.push_back({def.Name, def.DataType, def.Size, def.Required});
  aaCreateClosedTable(*this, ClosedTable(), fieldDefs, indexDefs);
}

void TDareDataset::InternalEmptyTable() {
  const bool wasActive = Active();
  const bool wasOpened = FTableOpened;
  if (wasActive) Close();
  if (FTableOpened) CloseTable();
  {
    TaaReleaseManagers release;
    IdleTable(release, "TDareDataSet.InternalEmptyTable - Table is busy, table ").EmptyTable();
  }
  if (wasActive) {
    Open();
  } else if (wasOpened) {
    OpenTable();
  }
}

void TDareDataset::InternalRenameTable(const std::string& newName) {
  if (FTableOpened || Active())
    throw Exception("Error in TDareDataset.InternalRenameTable - table is opened.");
  std::string target = newName;
  if (const auto dot = target.rfind('.'); dot != std::string::npos) target.erase(dot);
  {
    TaaReleaseManagers release;
    IdleTable(release, "TDareDataSet.InternalRenameTable - Table is busy, table ").RenameTable(target);
  }
  SetTableName(target);
}

void TDareDataset::InternalCopyTable(const std::string& newName, const std::string& databaseName) {
  if (FTableOpened || Active()) throw Exception("Error in TDareDataset.InternalCopyTable - table is opened.");
  std::string target = newName;
  if (const auto dot = target.rfind('.'); dot != std::string::npos) target.erase(dot);
  const std::string& ownDatabase = DatabaseNameInUse();
  if (SameName(target, FTableName) && (databaseName.empty() || SameName(databaseName, ownDatabase))) return;
  TaaReleaseManagers release;
  IdleTable(release, "TDareDataSet.InternalCopyTable - Table is busy, table ")
      .CopyTable(target, SameName(databaseName, ownDatabase) ? std::string() : databaseName);
}

void TDareDataset::InternalSaveTable() {
  if (!FTableOpened || FDataManager == nullptr)
    throw Exception("TDareDataset.InternalSaveTable - table is not opened.");
  if (!FInMemory) throw Exception("TDareDataset.InternalSaveTable - table is not in in-memory mode.");
  FDataManager->SaveTable();
}

// ---- indexes ----

// Runs body with the table open, opening it first (and closing it again
// afterwards, also when body throws) when the dataset had it closed.
void TDareDataset::WithTableOpen(const std::function<void()>& body) {
  const bool wasOpened = FTableOpened;
  if (!wasOpened) OpenTable();
  try {
    body();
  } catch (...) {
    if (!wasOpened) CloseTable();
    throw;
  }
  if (!wasOpened) CloseTable();
}

// After the index list changed: the definitions anew and, while the dataset
// is open, its visible list and buffers in the active order.
void TDareDataset::RefreshAfterIndexChange() {
  CreateIndexDefinitions();
  if (Active()) {
    CreateVisibleRecordsList();
    RereadAndRefresh();
  }
}

void TDareDataset::InternalAddIndex(const std::string& name, const std::string& fields,
                                    engine::TIndexOptions options, const std::string& descFields,
                                    const std::string& caseInsFields) {
  WithTableOpen([&] {
    FDataManager->AddIndex(name, fields, options, descFields, caseInsFields, false);
    CreateIndexDefinitions();
    FKnownChangeCount = -1;  // the index numbers of the list may have moved
  });
}

void TDareDataset::InternalDeleteIndex(const std::string& name) {
  WithTableOpen([&] {
    if (FDataManager->GetDatasetCount() > 1)
      throw Exception("TDareDataSet.InternalDeleteIndex - Table is busy, table " + FTableName);
    const std::int32_t number = FDataManager->InternalGetIndexNo(name);
    if (number > 0 && !engine::IsAutoIndexName(FDataManager->GetIndex(number).Name)) {
      const bool active = number == FIndexNo;
      FDataManager->DeleteIndex(name, false);
      if (active) {
        FIndexNo = 0;
        FIndexNameValue.clear();
        FIndexFieldNamesValue.clear();
      } else if (FIndexNo > number) {
        --FIndexNo;
      }
      RefreshAfterIndexChange();
    }
  });
}

void TDareDataset::InternalDeleteAllIndexes() {
  WithTableOpen([&] {
    if (FDataManager->GetDatasetCount() > 1)
      throw Exception("TDareDataSet.InternalDeleteAllIndexes - Table is busy, table " + FTableName);
    const bool userActive = FIndexNo > 0 && !engine::IsAutoIndexName(FDataManager->GetIndex(FIndexNo).Name);
    const std::string activeName = FDataManager->GetIndex(FIndexNo).Name;
    FDataManager->DeleteAllIndexes();
    if (userActive) {
      FIndexNo = 0;
      FIndexNameValue.clear();
      FIndexFieldNamesValue.clear();
    } else {
      FIndexNo = std::max(0, FDataManager->InternalGetIndexNo(activeName));
    }
    RefreshAfterIndexChange();
  });
}

// ---- bulk copies ----

bool TDareDataset::InternalAddRecords(TDataSet* source, TAddRecordsMode mode, std::string& log) {
  log.clear();
  if (!Active() || !FTableOpened)
    throw Exception("Error in TDareDataset.InternalAddRecords - table is not opened.");
  if (source == nullptr) throw Exception("Error in TDareDataset.InternalAddRecords - dataSet 0 pointer.");
  if (!source->Active()) source->Open();
  FProgressProcess = aappAddingRecords;
  // Emptying reopens the dataset: its fields are looked up afterwards.
  if (mode == arReplace) InternalEmptyTable();
  TField* sourceID = FirstFieldOfType(*source, engine::ftAutoInc);
  TField* tableID = FirstFieldOfType(*this, engine::ftAutoInc);
  std::int32_t highest = GetLastAutoIncValue();
  bool result = true;
  const double step = ProgressStep(source->RecordCount());
  double percent = 0;
  DoOnProgress(0);
  DisableControls();
  struct Enable {
    TDataSet& ds;
    ~Enable() { ds.EnableControls(); }
  } enable{*this};
  // The fields copied: source fields in order, at most as many as the table
  // has, those named like one of its data fields (the record ID aside).
  const std::int32_t fieldLimit = std::min(source->FieldCount(), FieldCount());
  std::vector<std::pair<const TField*, TField*>> pairs;
  for (std::int32_t j = 0; j < fieldLimit; ++j) {
    const TField& from = source->Fields()[j];
    if (from.FieldKind() != fkData || FieldDefs().Find(from.FieldName()) == nullptr) continue;
    TField* to = FindField(from.FieldName());
    if (to == nullptr || to->FieldKind() != fkData || to == tableID) continue;
    pairs.emplace_back(&from, to);
  }
  for (source->First(); !source->Eof(); source->Next()) {
    const std::int32_t sourceRecNo = source->RecNo();
    try {
      bool insert = true;
      std::int32_t id = 0;
      const bool hasID = sourceID != nullptr && !sourceID->IsNull();
      if (hasID) id = sourceID->AsInteger();
      if (hasID && tableID != nullptr && (mode == arUpdate || mode == arAppendUpdate)) {
        if (GotoRecordID(id)) {
          insert = false;
        } else if (mode == arUpdate) {
          percent += step;
          DoOnProgress(percent);
          continue;
        }
      }
      const bool keepID = insert && mode != arAppend && hasID && tableID != nullptr;
      if (keepID && (id <= 0 || RecordIDExists(id))) {
        throw Exception("record ID " + std::to_string(id) + " cannot be given to a new record.");
      }
      if (insert) {
        Append();
      } else {
        Edit();
      }
      for (const auto& [from, to] : pairs) {
        // A new record starts with every field null.
        if (from->IsNull()) {
          if (!insert) to->Clear();
        } else {
          CopyNonNullValue(*from, *to);
        }
      }
      if (keepID) {
        SetAutoIncValue(id);
        TaaFlagScope allow(FAllowIDWrite);
        tableID->SetAsInteger(id);
      }
      Post();
      if (GetLastAutoIncValue() < highest) SetAutoIncValue(highest + 1);
      highest = std::max(highest, GetLastAutoIncValue());
    } catch (const std::exception& e) {
      if (State() == dsEdit || State() == dsInsert) Cancel();
      if (GetLastAutoIncValue() < highest) SetAutoIncValue(highest + 1);
      result = false;
      log += "Adding records error, record number = " + std::to_string(sourceRecNo) + " " + e.what() +
             kLineBreak;
    }
    percent += step;
    DoOnProgress(percent);
  }
  FDataManager->SaveTableHeaders();
  FDataManager->FlushBuffers();
  DoOnProgress(100);
  return result;
}

bool TDareDataset::InternalImportTable(TDataSource* source, const TIndexDefs* indexDefs, std::string& log) {
  log.clear();
  if (FTableOpened || Active())
    throw Exception("Error in TDareDataset.InternalImportTable - table is opened.");
  {
    TaaReleaseManagers release;
    release.manager = aaGetDatabaseManager(DatabaseNameInUse(), this);
    if (release.manager->GetExists()) {
      release.dataManager = aaGetDataManager(FTableName, release.manager);
      if (release.dataManager->GetDatasetCount() > 0)
        throw Exception("TDareDataSet.InternalImportTable - Table is busy, table " + FTableName);
    }
  }
  if (source == nullptr) throw Exception("Error in TDareDataset.ImportTable - dataSource 0 pointer.");
  TDataSet* from = source->DataSet();
  if (from == nullptr) throw Exception("Error in TDareDataset.ImportTable - dataSet 0 pointer.");
  if (!from->Active()) from->Open();
  FProgressProcess = aappImport;
  bool result = true;

  // Field definitions from the source's.
  FieldDefs().Clear();
  std::vector<engine::TaaIndexDef> indexes;
  std::string idName;
  for (const TFieldDef& def : from->FieldDefs().Items()) {
    TFieldType type = def.DataType;
    std::int32_t size = def.Size;
    switch (type) {
      case engine::ftFixedChar:
        type = engine::ftString;
        break;
      case engine::ftBCD:
        type = engine::ftFloat;
        size = 0;
        break;
      case engine::ftAutoInc:
        type = engine::ftInteger;
        if (idName.empty()) {
          idName = def.Name;
          indexes.push_back({def.Name, def.Name, engine::ixPrimary, "", ""});
        }
        break;
      case engine::ftParadoxOle:
      case engine::ftDBaseOle:
      case engine::ftTypedBinary:
        type = engine::ftBlob;
        break;
      default:
        break;
    }
    if (!IsFieldTypeSupported(static_cast<engine::TFieldType>(type))) {
      const bool sized = size > 0;
      log += "Field type not supported! FieldName = " + def.Name +
             (sized ? ". Field type will be replaced to ftString."
                    : ". Field type will be replaced to ftLargeInt.") +
             kLineBreak;
      type = sized ? engine::ftString : engine::ftLargeint;
      if (!sized) size = 0;
      result = false;
    }
    // Text and byte fields keep their sizes; the other types have none.
    const bool sizedType =
        type == engine::ftString || type == engine::ftWideString || type == engine::ftBytes;
    FieldDefs().Add(def.Name, type, sizedType ? size : 0, def.Required);
  }
  if (idName.empty() && indexDefs != nullptr) {
    for (const TIndexDef& def : indexDefs->Items()) {
      if ((def.Options & engine::ixPrimary) == 0) continue;
      const std::vector<std::string> keys = engine::GetStringParams(def.Fields);
      if (keys.size() == 1) {
        idName = keys[0];
        indexes.push_back({def.Name, keys[0], engine::ixPrimary, "", ""});
      }
      break;
    }
  }
  if (idName.empty()) {
    for (std::int32_t n = 0; idName.empty(); ++n) {
      const std::string name = "ID" + std::to_string(n);
      if (from->FieldDefs().Find(name) == nullptr) idName = name;
    }
    FieldDefs().Add(idName, engine::ftInteger, 0, false);
    indexes.push_back({idName, idName, engine::ixPrimary, "", ""});
  }
  if (indexDefs != nullptr) {
    for (const TIndexDef& def : indexDefs->Items()) {
      if (!indexes.empty() && SameName(indexes.front().Name, def.Name)) continue;
      indexes.push_back({def.Name, def.Fields,
                         static_cast<engine::TIndexOptions>(
                             def.Options & (engine::ixDescending | engine::ixCaseInsensitive)),
                         def.DescFields, def.CaseInsFields});
    }
  }
  // A BLOB field whose first value is a picture is stored as a graphic.
  from->First();
  if (!from->Eof()) {
    std::vector<TFieldDef> defs = FieldDefs().Items();
    bool changed = false;
    for (TFieldDef& def : defs) {
      const TField* f = from->FindField(def.Name);
      if (def.DataType != engine::ftBlob || f == nullptr || f->IsNull()) continue;
      if (IsPicture(f->AsString())) {
        def.DataType = engine::ftGraphic;
        changed = true;
      }
    }
    if (changed) {
      FieldDefs().Clear();
      for (const TFieldDef& def : defs) FieldDefs().Add(def.Name, def.DataType, def.Size, def.Required);
    }
  }
  try {
    InternalCreateTable(indexes);
  } catch (const std::exception&) {
    log += "Table cannot be created!";
    return false;
  }
  try {
    Open();
  } catch (const std::exception&) {
    log += "Table cannot be opened!";
    return false;
  }
  TField* tableID = FindField(idName);
  TField* sourceID = from->FindField(idName);
  std::int32_t highest = GetLastAutoIncValue();
  const double step = ProgressStep(from->RecordCount());
  double percent = 0;
  DoOnProgress(0);
  for (from->First(); !from->Eof(); from->Next()) {
    const std::int32_t recNo = from->RecNo();
    try {
      std::int32_t id = 0;
      const bool keepID = sourceID != nullptr && tableID != nullptr && !sourceID->IsNull();
      if (keepID) {
        id = sourceID->AsInteger();
        if (id <= 0 || RecordIDExists(id))
          throw Exception("record ID " + std::to_string(id) + " cannot be given to a new record.");
      }
      Append();
      for (std::int32_t j = 0; j < from->FieldCount(); ++j) {
        const TField& f = from->Fields()[j];
        if (f.FieldKind() != fkData || f.IsNull()) continue;
        TField* to = FindField(f.FieldName());
        if (to == nullptr || to == tableID) continue;
        CopyFieldValue(f, *to);
      }
      if (keepID) {
        SetAutoIncValue(id);
        TaaFlagScope allow(FAllowIDWrite);
        tableID->SetAsInteger(id);
      }
      Post();
      if (GetLastAutoIncValue() < highest) SetAutoIncValue(highest + 1);
      highest = std::max(highest, GetLastAutoIncValue());
    } catch (const std::exception&) {
      if (State() == dsInsert) Cancel();
      if (GetLastAutoIncValue() < highest) SetAutoIncValue(highest + 1);
      result = false;
      log += "Insert records error, record number = !" + std::to_string(recNo) + kLineBreak;
    }
    percent += step;
    DoOnProgress(percent);
  }
  FDataManager->SaveTableHeaders();
  FDataManager->FlushBuffers();
  DoOnProgress(100);
  Close();
  return result;
}

bool TDareDataset::InternalExportTable(TDataSource* target, TIndexDefs* indexDefs,
                                       bool namedSingleFieldIndexes, std::string& log,
                                       const TaaCreateTableProc& create) {
  log.clear();
  const bool wasActive = Active();
  if (!wasActive) Open();
  struct Restore {
    TDareDataset& ds;
    bool active;
    ~Restore() {
      try {
        if (!active && ds.Active()) ds.Close();
      } catch (...) {
      }
    }
  } restore{*this, wasActive};
  if (target == nullptr) throw Exception("Error in TDareDataset.ExportTable - dataSource 0 pointer.");
  TDataSet* to = target->DataSet();
  if (to == nullptr) throw Exception("Error in TDareDataset.ExportTable - dataSet 0 pointer.");
  FProgressProcess = aappExport;
  to->Close();
  to->FieldDefs().Clear();
  const std::string& idName = FDataManager->GetTableHeader().IDFieldName;
  to->FieldDefs().Add(idName, engine::ftAutoInc, 0, false);
  for (const TFieldDef& def : FieldDefs().Items()) {
    if (!SameName(def.Name, idName)) to->FieldDefs().Add(def.Name, def.DataType, def.Size, def.Required);
  }
  if (indexDefs != nullptr) {
    indexDefs->Clear();
    for (const TIndexDef& def : FUserIndexDefs.Items()) {
      if (engine::IsAutoIndexName(def.Name)) continue;
      TIndexDef copy = def;
      const std::vector<std::string> keys = engine::GetStringParams(def.Fields);
      if (namedSingleFieldIndexes && keys.size() == 1 && (def.Options & engine::ixCaseInsensitive) == 0)
        copy.Name = keys[0];
      indexDefs->Add(copy);
    }
  }
  bool result = true;
  try {
    if (create) create(*to);
  } catch (const std::exception&) {
    log += std::string(kLineBreak) + "Table cannot be created!";
    return false;
  }
  try {
    to->Open();
  } catch (const std::exception&) {
    log += std::string(kLineBreak) + "Table cannot be opened!";
    return false;
  }
  // A table target keeps its own record IDs.
  const bool targetIsTable = dynamic_cast<TDareDataset*>(to) != nullptr;
  std::vector<std::pair<TField*, TField*>> pairs;
  for (std::int32_t j = 0; j < FieldCount(); ++j) {
    TField& f = Fields()[j];
    if (f.FieldKind() != fkData) continue;
    TField* t = to->FindField(f.FieldName());
    if (t == nullptr || t->FieldKind() != fkData) continue;
    if (targetIsTable && t->DataType() == engine::ftAutoInc) continue;
    pairs.emplace_back(&f, t);
  }
  const double step = ProgressStep(RecordCount());
  double percent = 0;
  DoOnProgress(0);
  DisableControls();
  struct Enable {
    TDataSet& ds;
    ~Enable() { ds.EnableControls(); }
  } enable{*this};
  for (First(); !Eof(); Next()) {
    try {
      to->Append();
      for (auto& [f, t] : pairs) {
        if (!f->IsNull()) CopyNonNullValue(*f, *t);
      }
      to->Post();
    } catch (const std::exception&) {
      const std::int32_t number = to->RecNo();
      if (to->State() == dsInsert) to->Cancel();
      result = false;
      log += "Insert records error, record number = !" + std::to_string(number) + kLineBreak;
    }
    percent += step;
    DoOnProgress(percent);
  }
  DoOnProgress(100);
  return result;
}

// ---- restructure and repair ----

// The rebuild of a table into a fresh one of the same name from its backup.
class TaaTableRebuild {
 public:
  TaaTableRebuild(TDareDataset& owner, const char* busyMessage) : owner_(owner) {
    TaaReleaseManagers release;
    engine::TDareDataManager& dm = owner_.IdleTable(release, busyMessage);
    backupName_ = owner_.FreeBackupName(*release.manager);
    // The backup: every file of the table copied under the backup's name.
    dm.CopyTable(backupName_, "");
  }

  [[nodiscard]] const std::string& BackupName() const { return backupName_; }

  // Puts the backup back under the table's name (replacing whatever the
  // rebuild left there).
  void RestoreBackup() {
    backup_.reset();
    target_.reset();
    TaaReleaseManagers release;
    release.manager = aaGetDatabaseManager(owner_.DatabaseNameInUse(), &owner_);
    release.dataManager = aaGetDataManager(backupName_, release.manager);
    release.dataManager->SetFileStoreMode(owner_.StoreMode());
    release.dataManager->RenameTable(owner_.FTableName);
  }

  void DeleteBackup() {
    backup_.reset();
    TaaReleaseManagers release;
    release.manager = aaGetDatabaseManager(owner_.DatabaseNameInUse(), &owner_);
    release.dataManager = aaGetDataManager(backupName_, release.manager);
    release.dataManager->SetFileStoreMode(owner_.StoreMode());
    release.dataManager->DeleteTable();
  }

  // Opens the backup with the table's present password (repairing: records
  // whose BLOB rows are lost open with empty values).
  TZureVuzoz& OpenBackup(bool repairing = false) {
    backup_ = owner_.SiblingDataset(backupName_, owner_.FPassword);
    backup_->SetRepairing(repairing);
    backup_->Open();
    return *backup_;
  }

  // Creates the table anew with the backup's fields and user indexes and
  // opens it.
  TZureVuzoz& CreateTarget(bool encrypted, const std::string& password, std::uint8_t compression,
                           std::int32_t blockSize, std::size_t nameLimit) {
    TZureVuzoz& from = *backup_;
    target_ = owner_.SiblingDataset(owner_.FTableName, password);
    const std::string idName = from.DataManager()->GetTableHeader().IDFieldName;
    target_->FieldDefs().Add(idName.substr(0, nameLimit), engine::ftAutoInc, 0, false);
    for (const TFieldDef& def : from.StoredFieldDefs().Items()) {
      if (SameName(def.Name, idName)) continue;
      target_->FieldDefs().Add(def.Name.substr(0, nameLimit), def.DataType, def.Size, def.Required);
    }
    std::vector<engine::TaaIndexDef> indexes;
    for (const TIndexDef& def : from.UserIndexDefs().Items()) {
      if (engine::IsAutoIndexName(def.Name)) continue;
      auto cut = [&](const std::string& list) {
        std::string out;
        for (const std::string& name : engine::GetStringParams(list)) {
          if (!out.empty()) out += ";";
          out += name.substr(0, nameLimit);
        }
        return out;
      };
      indexes.push_back({def.Name.substr(0, nameLimit), cut(def.Fields), def.Options, cut(def.DescFields),
                         cut(def.CaseInsFields)});
    }
    target_->SetEncryptedForCreate(encrypted);
    target_->SetBLOBCompression(compression);
    target_->SetBLOBBlockSize(blockSize);
    target_->CreateTable(indexes);
    target_->Open();
    return *target_;
  }

  void CloseAll() {
    if (target_) {
      target_->Close();
      target_.reset();
    }
    if (backup_) {
      backup_->Close();
      backup_.reset();
    }
  }

  TZureVuzoz& Target() { return *target_; }
  TZureVuzoz& Backup() { return *backup_; }

 private:
  TDareDataset& owner_;
  std::string backupName_;
  std::unique_ptr<TZureVuzoz> backup_;
  std::unique_ptr<TZureVuzoz> target_;
};

void TDareDataset::InternalRestructureTable(bool encrypted, const std::string& password,
                                            std::uint8_t compression, std::int32_t blockSize) {
  if (FTableOpened || Active())
    throw Exception("Error in TDareDataset.InternalRestructureTable - table is opened.");
  FProgressProcess = aappRestructure;
  TaaTableRebuild rebuild(*this, "TDareDataSet.InternalRestructureTable - Table is busy, table ");
  std::int32_t lastID = 0;
  try {
    TZureVuzoz& from = rebuild.OpenBackup();
    lastID = from.GetLastAutoIncValue();
    rebuild.CreateTarget(encrypted, password, compression, blockSize, std::string::npos);
  } catch (const std::exception& e) {
    const std::string message = e.what();
    rebuild.RestoreBackup();
    throw Exception("Error in TDareDataset.RestructureTable - " + message);
  }
  try {
    TZureVuzoz& to = rebuild.Target();
    TZureVuzoz& from = rebuild.Backup();
    TField* toID = FirstFieldOfType(to, engine::ftAutoInc);
    TField* fromID = FirstFieldOfType(from, engine::ftAutoInc);
    // Fields matched by name, else by position when the types agree.
    std::vector<std::pair<TField*, TField*>> pairs;
    for (std::int32_t j = 0; j < from.FieldCount(); ++j) {
      TField& f = from.Fields()[j];
      if (&f == fromID || f.FieldKind() != fkData) continue;
      TField* t = to.FindField(f.FieldName());
      if (t == nullptr && j < to.FieldCount() && to.Fields()[j].DataType() == f.DataType())
        t = &to.Fields()[j];
      if (t != nullptr && t != toID) pairs.emplace_back(&f, t);
    }
    const double step = ProgressStep(from.RecordCount());
    double percent = 0;
    DoOnProgress(0);
    for (from.First(); !from.Eof(); from.Next()) {
      const std::int32_t id = fromID->AsInteger();
      to.Append();
      for (auto& [f, t] : pairs) {
        if (f->IsNull()) continue;
        CopyFieldValue(*f, *t);
      }
      to.SetAutoIncValue(id);
      {
        TaaFlagScope allow(to.FAllowIDWrite);
        toID->SetAsInteger(id);
      }
      to.Post();
      percent += step;
      DoOnProgress(percent);
    }
    to.SetAutoIncValue(std::max(lastID, to.GetLastAutoIncValue()) + 1);
    to.FlushBuffers();
    to.DataManager()->SaveTableHeaders();
    rebuild.CloseAll();
  } catch (const std::exception& e) {
    const std::string message = e.what();
    try {
      rebuild.CloseAll();
    } catch (...) {
    }
    rebuild.RestoreBackup();
    throw Exception(
        "Error in TDareDataset.RestructureTable - error while saving data. Restructure aborted. " + message);
  }
  rebuild.DeleteBackup();
  DoOnProgress(100);
}

bool TDareDataset::InternalRepairTable(std::string& log) {
  log.clear();
  if (FTableOpened || Active())
    throw Exception("Error in TDareDataset.InternalRepairTable - table is opened.");
  {
    TaaReleaseManagers release;
    release.manager = aaGetDatabaseManager(DatabaseNameInUse(), this);
    if (!release.manager->aaFileExists(FTableName + ".dat", StoreMode()))
      throw Exception("Error in TDareDataset.InternalRepairTable - table \"" + FTableName +
                      "\" does not exist.");
  }
  FProgressProcess = aappRepair;
  std::unique_ptr<TaaTableRebuild> rebuild;
  try {
    rebuild =
        std::make_unique<TaaTableRebuild>(*this, "TDareDataSet.InternalRepairTable - Table is busy, table ");
  } catch (const std::exception& e) {
    if (std::string(e.what()).find("Table is busy") != std::string::npos) throw;
    throw Exception("Error in TDareDataset.RepairTable - can not rename table.");
  }
  try {
    rebuild->OpenBackup(true);
  } catch (const std::exception&) {
    rebuild->RestoreBackup();
    throw Exception("Error in TDareDataset.RepairTable - can not open table:" + FTableName);
  }
  TZureVuzoz* to = nullptr;
  try {
    // The rebuilt table keeps the backup's BLOB settings and encryption.
    const engine::TDareDataManager& old = *rebuild->Backup().DataManager();
    to = &rebuild->CreateTarget(old.GetEncrypted(), FPassword, old.GetTableHeader().BLOBCompression,
                                old.GetBLOBBlockSize(), 18);
  } catch (const std::exception&) {
    rebuild->RestoreBackup();
    throw Exception("Error in TDareDataset.RepairTable - invalid table structure.");
  }
  bool result = true;
  try {
    TZureVuzoz& from = rebuild->Backup();
    engine::TDareDataManager& src = *from.DataManager();
    const std::int32_t count = src.GetRecordCount();
    // The highest record ID first: IDs that cannot be kept get the next ones.
    std::int32_t highest = 0;
    for (std::int32_t r = 0; r < count; ++r) {
      try {
        engine::TaaRecordPin pin(src.GetRecords(), r);
        highest = std::max(highest, src.GetRecordID(src.GetRecordData(r)));
      } catch (...) {
      }
    }
    std::set<std::int32_t> used;
    TField* toID = FirstFieldOfType(*to, engine::ftAutoInc);
    const double step = ProgressStep(from.RecordCount());
    double percent = 0;
    DoOnProgress(0);
    std::int32_t number = 0;
    for (from.First(); !from.Eof(); from.Next()) {
      ++number;
      try {
        std::int32_t id = from.GetCurrentID();
        if (id <= 0 || used.count(id) != 0) id = ++highest;
        to->Append();
        for (std::int32_t j = 0; j < from.FieldCount(); ++j) {
          TField& f = from.Fields()[j];
          if (f.FieldKind() != fkData || f.DataType() == engine::ftAutoInc) continue;
          TField* t = to->FindField(f.FieldName().substr(0, 18));
          if (t == nullptr || t == toID) continue;
          try {
            if (f.IsBlob()) {
              std::string value;
              try {
                value = f.AsString();
              } catch (...) {
                value.clear();  // a BLOB that cannot be read becomes empty
              }
              t->SetAsString(value);
            } else if (!f.IsNull()) {
              CopyFieldValue(f, *t);
            }
          } catch (...) {
            t->Clear();  // a value that does not read back becomes null
          }
        }
        to->SetAutoIncValue(id);
        {
          TaaFlagScope allow(to->FAllowIDWrite);
          toID->SetAsInteger(id);
        }
        to->Post();
        used.insert(id);
      } catch (const std::exception&) {
        if (to->State() == dsInsert) to->Cancel();
        result = false;
        log += "Error in TZureVuzoz.RepairTable - error while saving data. Invalid record #" +
               std::to_string(number) + kLineBreak;
      }
      percent += step;
      DoOnProgress(percent);
    }
    to->SetAutoIncValue(std::max({highest, src.GetTableHeader().AutoIncValue, to->GetLastAutoIncValue()}) +
                        1);
    to->FlushBuffers();
    to->DataManager()->SaveTableHeaders();
    rebuild->CloseAll();
  } catch (const std::exception& e) {
    try {
      rebuild->CloseAll();
    } catch (...) {
    }
    rebuild->RestoreBackup();
    throw Exception(std::string("Error in TDareDataset.RepairTable - ") + e.what());
  }
  if (result) {
    rebuild->DeleteBackup();
  } else {
    log +=
        "Errors occured while repairing table. Original table is copied as \"" + rebuild->BackupName() + "\"";
  }
  DoOnProgress(100);
  return result;
}

// ---- the database repair's table repair ----

TaaTableRepairResult aaRepairTableWithDataset(TaaTableSession& table, std::string& log, bool deleteDamaged,
                                              bool& deleted) {
  deleted = false;
  log.clear();
  TZureVuzoz ds;
  if (!table.GetDatabaseFileName().empty()) {
    ds.SetDatabaseFileName(table.GetDatabaseFileName());
  } else {
    ds.SetDatabaseName(table.GetDatabaseName());
  }
  ds.SetTableName(table.GetTableName());
  ds.SetPassword(table.GetPassword());
  ds.SetInMemory(table.GetInMemory());
  ds.SetTemporary(table.GetTemporary());
  std::string backupName;
  try {
    if (ds.RepairTable(log)) return trrRepaired;
  } catch (const std::exception& e) {
    log = e.what();
    return trrNotRepaired;
  }
  if (deleteDamaged) {
    const std::string marker = "Original table is copied as \"";
    if (const auto at = log.rfind(marker); at != std::string::npos) {
      backupName = log.substr(at + marker.size());
      if (!backupName.empty() && backupName.back() == '"') backupName.pop_back();
      try {
        ds.SetTableName(backupName);
        ds.DeleteTable();
        deleted = true;
      } catch (const std::exception&) {
        // The damaged original stays; the log names it.
      }
    }
  }
  return trrRepairedWithErrors;
}

// ---- TZureVuzoz ----

void TZureVuzoz::CreateTable(const std::string& tableName,
                             const std::vector<engine::TaaIndexDef>& indexDefs) {
  if (TableOpened() || Active())
    throw Exception("TDareDataSet.InternalCreateTable - Cannot perform this operation on an open DataSet.");
  if (BLOBBlockSize() < 1) throw Exception("TDareDataSet.InternalCreateTable - BlobBlockSize must be > 0");
  SetTableName(tableName);
  InternalCreateTable(indexDefs);
}

void TZureVuzoz::RestructureTable() {
  InternalRestructureTable(Encrypted(), GetPassword(), BLOBCompression(), BLOBBlockSize());
}

}  // namespace bidlark::dataset

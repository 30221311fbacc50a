// Table-level operations of a data manager: create, delete, empty, rename,
// copy, save, and bringing an older table to the current format.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codec/Cipher.h"
#include "codec/Exception.h"
#include "engine/DataManager.h"
#include "engine/index/IndexNames.h"
#include "engine/support/LittleEndian.h"

namespace bidlark::engine {

namespace {

// Field and index names of a new table leave room for the "@@" prefix of
// the automatic indexes within the 20 characters a stored name holds.
constexpr std::size_t kMaxDefinitionNameLength = 18;

// The four files in the order table operations visit them.
constexpr const char* kTableFileExtensions[] = {".bdf", ".bif", ".idx", ".dat"};

// Marked noreturn, so code after a check that calls it can rely on the check, as CreateTable does
// with its type pointer.
[[noreturn]] void fail(const std::string& message) {
  throw bidlark::Exception(message);
}

}  // namespace

// Builds the definition in memory first and checks it there, so a bad name, type or size fails
// before OpenFiles is called. On success the table is left closed with its state released; a
// caller has to open it before use.
void TDareDataManager::CreateTable(const std::vector<TaaFieldDef>& fieldDefs,
                                   const std::vector<TaaIndexDef>& indexDefs) {
  // 1. Names, all of them before anything else.
  for (const TaaFieldDef& def : fieldDefs) {
    // 18 characters plus the two of "@@" give exactly the 20 that a stored name holds.
    if (def.Name.size() > kMaxDefinitionNameLength) {
      fail("Field name must have no more than 18 chars. Please shorten field name \"" + def.Name + "\"");
    }
  }
  for (const TaaIndexDef& def : indexDefs) {
    if (def.Name.size() > kMaxDefinitionNameLength) {
      fail("Index name must have no more than 18 chars. Please shorten index name \"" + def.Name + "\"");
    }
    if (def.Name.empty()) fail("Index name cannot be not blank. Please set non-blank index name.");
  }

  // 2. An empty table in memory.
  InitTable();
  if (BLOBBlockSize <= 0) BLOBBlockSize = 512;
  BLOBStore.SetBlockSize(BLOBBlockSize);

  // 3. The record-ID field: the first AutoInc field, else the one field of
  // the first primary index, else a hidden "id".
  std::string idName;
  // Only the first AutoInc field becomes the record ID; a later one is stored as an ordinary
  // integer field.
  for (const TaaFieldDef& def : fieldDefs) {
    if (def.DataType == ftAutoInc) {
      idName = def.Name;
      break;
    }
  }
  if (idName.empty()) {
    // The loop ends at the first usable primary index, so definitions after it are not looked at
    // here. Non-primary ones before it still need at least one field.
    for (std::size_t i = 0; i < indexDefs.size() && idName.empty(); ++i) {
      const std::vector<std::string> fields = GetStringParams(indexDefs[i].Fields);
      if (fields.empty()) {
        fail("Error in TDareDataManager.CreateTable without params - invalid index definition, #" +
             std::to_string(i) + ".");
      }
      if ((indexDefs[i].Options & ixPrimary) == 0) continue;
      const auto field = std::find_if(fieldDefs.begin(), fieldDefs.end(),
                                      [&](const TaaFieldDef& d) { return SameTextAscii(d.Name, fields[0]); });
      // Tested before the type check below, which dereferences the iterator.
      if (field == fieldDefs.end()) {
        fail("TDareDataManager.Create - cannot find field \"" + fields[0] + "\" of primary index.");
      }
      // The record ID is one 32-bit integer, so a primary index over two fields, or over a string,
      // cannot supply it.
      if (fields.size() != 1 || (field->DataType != ftAutoInc && field->DataType != ftInteger)) {
        fail("TDareDataManager.Create - Primary index should contain one field of AutoInc type.");
      }
      idName = field->Name;
    }
  }
  if (idName.empty()) idName = "id";

  // 4-5. The stored fields: every definition but the record ID's.
  TableHeader.IDFieldName = idName.substr(0, kShortNameLength);
  std::vector<FieldHeaderType> headers;
  std::int64_t dataSize = 0;
  for (const TaaFieldDef& def : fieldDefs) {
    // The record ID has its own place behind the field data, so its definition gets no field
    // header and adds nothing to dataSize.
    if (SameTextAscii(def.Name, TableHeader.IDFieldName)) continue;
    FieldHeaderType h;
    h.Name = def.Name.substr(0, kShortNameLength);
    if (h.Name.empty()) fail("TDareDataManager.CreateTable - field name is empty.");
    // The stored type becomes integer, while the lookup and the switch below still use the defined
    // type.
    h.FieldType = def.DataType == ftAutoInc ? static_cast<std::uint8_t>(ftInteger) : def.DataType;
    h.Required = def.Required ? 1 : 0;
    const TaaSupportedFieldType* type = FindSupportedFieldType(def.DataType);
    if (type == nullptr) fail("Error in TDareDataManager.CreateTable - Unsupported DB type!");
    switch (def.DataType) {
      case ftString:
        // One byte more than the defined size: a string of 20 takes 21 bytes in the record. Wide
        // strings get two more. The test after the addition refuses sizes that are still not
        // positive.
        h.Size = def.Size + 1;
        if (h.Size <= 0) fail("Error in TDareDataManager.CreateTable - illegal string size !");
        break;
      case ftWideString:
        h.Size = def.Size + 2;
        if (h.Size <= 0) fail("Error in TDareDataManager.CreateTable - illegal wide string size !");
        break;
      case ftBytes:
        h.Size = def.Size;
        if (h.Size <= 0) fail("Error in TDareDataManager.CreateTable - illegal ftBytes size !");
        break;
      default:
        h.Size = type->FixedSize;
        break;
    }
    // Summed in 64 bits, so that many large fields cannot wrap around and slip under the limit
    // checked after the loop.
    dataSize += h.Size;
    headers.push_back(std::move(h));
  }
  // The record layout keeps DataSize in 16 bits: a larger definition would
  // store records that no reader could find its fields in.
  if (dataSize > kMaxDataSize) {
    fail("Error in TDareDataManager.CreateTable - the fields take " + std::to_string(dataSize) +
         " bytes in a record, more than 65535.");
  }
  // The list has to be in place first: ComputeRecordLayout takes both the field count and the
  // offsets from it.
  fieldHeaderList = std::move(headers);
  ComputeRecordLayout();

  // 6-9. The files, the indexes, and everything released again.
  try {
    TableReadOnly = false;
    (void)OpenFiles(true);
    SaveTableHeaders();
    // Without BLOB fields the table keeps only its .idx and .dat files. Each BLOB file is closed
    // before it is deleted, and the reference clears the member itself, so no later step meets a
    // pointer to a closed file.
    if (!Layout.HasBLOBFields) {
      for (const char* ext : {".bdf", ".bif"}) {
        files::TAbstractFile*& file = std::string(ext) == ".bdf" ? BdfFile : BifFile;
        if (file != nullptr) DatabaseManager->CloseFile(file);
        file = nullptr;
        DatabaseManager->aaDeleteFile(TableName + ext, FileStoreMode);
      }
    } else {
      BLOBStore.RemoveAllRows();
      SaveBLOBHeadersToDisk(true);
    }
    // Made only now, when the layout is final and the files are open; the indexes are added after
    // it.
    RecordsArray = NewRecordsArray();
    CreateAutoIndexes();
    for (const TaaIndexDef& def : indexDefs) {
      // Names of the automatic kind are left to CreateAutoIndexes, which has just run, so a
      // definition list taken from an existing table does not add them twice.
      if (IsAutoIndexName(def.Name)) continue;
      AddIndex(def.Name, def.Fields, def.Options, def.DescFields, def.CaseInsFields, true);
    }
    SaveIndexesToDisk();
  } catch (...) {
    // The same release as on success, then the error goes on to the caller.
    CloseFiles();
    ReleaseTableState();
    throw;
  }
  CloseFiles();
  ReleaseTableState();
}

// A file that does not exist is passed over, so tables without BLOB files need no special case.
// The first failure stops the loop; .dat comes last, so the records are still there if an earlier
// file could not be deleted.
void TDareDataManager::DeleteTable() {
  for (const char* ext : kTableFileExtensions) {
    const std::string name = TableName + ext;
    if (DatabaseManager->aaFileExists(name, FileStoreMode) &&
        !DatabaseManager->aaDeleteFile(name, FileStoreMode)) {
      fail("Error in TDareDataManager.DeleteTable - " + name + " file cannot be deleted.");
    }
  }
}

// Opens the table itself and closes it again on success and on failure alike. The field and index
// definitions stay; records, BLOB rows and counters go.
void TDareDataManager::EmptyTable() {
  TableReadOnly = false;
  const int code = OpenTable();
  if (code != otrSuccess) {
    fail("TDareDataManager.EmptyTable - Cannot open table \"" + TableName + "\", code = " +
         std::to_string(code) + (OpenErrorMessage.empty() ? std::string() : ": " + OpenErrorMessage));
  }
  try {
    // Pending changes belong to the records being dropped.
    if (BufferLog != nullptr) BufferLog->SetSize(0);
    TableHeader.RecordCount = 0;
    // Numbering starts over: aaAddRecord raises the counter first, so the next record added gets
    // ID 1.
    TableHeader.AutoIncValue = 0;
    TableHeader.ChangeCount = 0;
    SaveTableHeaders();
    // Cuts the file right behind the headers. The header with RecordCount 0 is written before
    // this, so if the work stops in between, LoadTableHeaders can cut the leftover records at the
    // next writable open.
    DatFile->SetSize(Layout.DataOffset);
    if (Layout.HasBLOBFields) {
      BLOBStore.RemoveAllRows();
      SaveBLOBHeadersToDisk(true);
    }
    // A fresh array, so that no page of the dropped records is served from the old one.
    RecordsArray = NewRecordsArray();
    for (std::int32_t i = 0; i < indexCount; ++i) {
      // An empty array is the correct index of zero records, so it is marked valid without
      // sorting.
      IndexArrays[static_cast<std::size_t>(i)].Clear();
      IndexValid[static_cast<std::size_t>(i)] = 1;
    }
    SaveIndexesToDisk();
  } catch (...) {
    // Cleared before closing, as on the normal path, so that a half-emptied table is not flushed.
    OpenCompleted = false;
    CloseTable();
    throw;
  }
  OpenCompleted = false;  // closed without a further flush
  CloseTable();
}

// Moves the files one by one, replacing files that already carry the new name. TableName changes
// only after the loop, so after a failure the object still goes by the old name, though earlier
// files may already have moved.
void TDareDataManager::RenameTable(const std::string& newName) {
  for (const char* ext : kTableFileExtensions) {
    const std::string oldFile = TableName + ext;
    const std::string newFile = newName + ext;
    if (!DatabaseManager->aaFileExists(oldFile, FileStoreMode)) continue;
    // When both names count as the same text, the target found may be the source itself, and
    // deleting it would lose the table's file.
    if (!SameTextAscii(oldFile, newFile) && DatabaseManager->aaFileExists(newFile, FileStoreMode) &&
        !DatabaseManager->aaDeleteFile(newFile, FileStoreMode)) {
      fail("Error in TDareDataManager.RenameTable - " + oldFile + " file cannot be overwritten");
    }
    if (!DatabaseManager->aaRenameFile(oldFile, newFile, FileStoreMode)) {
      fail("Error in TDareDataManager.RenameTable - " + oldFile + " file cannot be renamed.");
    }
  }
  TableName = newName;
}

// Copies the files as they stand. Nothing here flushes the write-behind log, so pending changes
// that should be in the copy have to be flushed before the call.
void TDareDataManager::CopyTable(const std::string& newName, const std::string& databaseName) {
  for (const char* ext : kTableFileExtensions) {
    const std::string source = TableName + ext;
    if (!DatabaseManager->aaFileExists(source, FileStoreMode)) continue;
    if (!DatabaseManager->aaCopyFile(source, newName + ext, FileStoreMode, databaseName)) {
      fail("Error in TDareDataset.CopyTable - " + source + " file cannot be copied.");
    }
  }
}

// The flush comes first, so that the files include pending changes. It stands outside the try
// block: its errors reach the caller, while a file that cannot be saved is skipped and the rest
// are still tried.
void TDareDataManager::SaveTable() {
  if (DatFile != nullptr) FlushBuffers();
  std::vector<std::string> names;
  if (Layout.HasBLOBFields) {
    names.push_back(TableName + ".bdf");
    names.push_back(TableName + ".bif");
  }
  names.push_back(TableName + ".idx");
  names.push_back(TableName + ".dat");
  for (const std::string& name : names) {
    try {
      DatabaseManager->SaveFile(name);
    } catch (const std::exception&) {
      // Saving is best effort: the in-memory table stays as it is.
    }
  }
}

// Works through the steps while the old version and layout are still in force, and switches to the
// new ones near the end. Read-only tables and unsupported BLOB formats are refused before anything
// changes.
void TDareDataManager::ConvertToCurrentFormat() {
  if (TableReadOnly) fail("Error in TDareDataManager.ConvertToCurrentTable - table is in ReadOnly mode!");
  const double version = TableHeader.Version;
  if (version < kVersionCompressedBLOBIndex && Layout.HasBLOBFields) {
    fail("Error in TDareDataManager.ConvertToCurrentTable - this table format is not supported, version = " +
         FormatVersion(version) + "\nPlease contact technical support for help with tables of this format.");
  }

  if (version < kVersionStringAutoIndexes) {
    for (const FieldHeaderType& field : fieldHeaderList) {
      if (field.FieldType != ftString && field.FieldType != ftWideString) continue;
      // A string field "City" gets the index "@@City", unless the table already has one of that
      // name.
      const std::string name = "@@" + field.Name;
      const bool exists = std::any_of(indexList.begin(), indexList.end(),
                                      [&](const IndexHeaderType& h) { return SameTextAscii(h.Name, name); });
      if (!exists) AddIndex(name, field.Name, ixCaseInsensitive, "", "", true);
    }
    for (std::int32_t i = 0; i < indexCount; ++i) {
      const IndexHeaderType& h = indexList[static_cast<std::size_t>(i)];
      const bool hasTimeField =
          std::any_of(h.FieldNumbers.begin(), h.FieldNumbers.end(), [&](std::int32_t f) {
            // The record ID has field number -1 and no header, so it must not be used to index
            // fieldHeaderList.
            if (f < 0 || f >= static_cast<std::int32_t>(fieldHeaderList.size())) return false;
            const std::uint8_t t = fieldHeaderList[static_cast<std::size_t>(f)].FieldType;
            return t == ftDate || t == ftTime || t == ftDateTime;
          });
      if (hasTimeField) {
        // Indexes over date or time fields are marked invalid and built again, rather than taken
        // over in their stored order.
        IndexValid[static_cast<std::size_t>(i)] = 0;
        BuildIndex(i);
      }
    }
  }

  if (ConvertingBLOBs) ConvertBLOBValues();

  // Tables older than the variable null flags keep 8 bytes of them, so the
  // check string of an encrypted record stands later than the current format
  // puts it: every record is written again with its check string moved.
  const std::int32_t currentNullFlags = (TableHeader.FieldCount + 7) / 8;
  // With 10 fields the flags need (10 + 7) / 8 = 2 bytes instead of 8, so the check string belongs
  // at DataSize + 6. With 57 to 64 fields both sizes are 8 and nothing moves. Unencrypted records
  // are not rewritten.
  if (Layout.NullFlagsSize != currentNullFlags && TableHeader.Encrypted != 0 && TableHeader.RecordCount > 0) {
    // The 4 is the record ID, which stands between the field data and the null flags.
    const std::int32_t newCRCOffset = Layout.DataSize + 4 + currentNullFlags;
    std::vector<std::uint8_t> record(static_cast<std::size_t>(Layout.RecordSize));
    for (std::int32_t r = 0; r < TableHeader.RecordCount; ++r) {
      // Works on a copy, because the bytes are enciphered below while the page cache holds them
      // deciphered.
      std::memcpy(record.data(), RecordsArray->GetRecordDataPtr(r), record.size());
      // Clears everything from the new position to the end of the record, including the old check
      // string. The null flags still in use lie before it and are kept.
      std::memset(record.data() + newCRCOffset, 0, record.size() - static_cast<std::size_t>(newCRCOffset));
      std::string check;
      // Must come before enciphering: the check string is computed over the plain field data.
      CountBufferCrc(record.data(), Layout.DataSize, check);
      le::StoreShortString(record.data() + newCRCOffset, check, kCheckStringFieldSize - 1);
      try {
        // Only the first DataSize bytes are enciphered; the record ID, null flags and check string
        // behind them stay readable.
        codec::EncipherBuffer(TablePassword, record.data(), Layout.DataSize);
      } catch (const std::exception&) {
        fail("Error in TDareDataManager.ChangeBufferEncryption - encoding error.");
      }
      // Appended straight to the log, since the bytes are already enciphered and laid out for the
      // new format. LogRecordWrite takes plain records and passes them through RecordsArray, which
      // still belongs to the old layout.
      BufferLog->AppendRecord(record.data(), Layout.RecordSize, r);
    }
  }

  // Set only after the rewrite above, which needs the old layout to read the records.
  // ComputeRecordLayout reads the version, and the new RecordsArray depends on the layout, so
  // these three steps keep this order.
  TableHeader.Version = lastFormatVersion;
  ComputeRecordLayout();
  RecordsArray = NewRecordsArray();
  // The records rewritten above reach the file before the header that
  // declares their format.
  FlushBuffers();
  SaveTableHeaders();
  SaveIndexesToDisk();
  if (Layout.HasBLOBFields) SaveBLOBHeadersToDisk(true);
}

}  // namespace bidlark::engine

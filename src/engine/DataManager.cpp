// The life of a TDareDataManager: the registry of data managers, connecting
// datasets, the store mode, opening and closing the table and its files.

#include "engine/DataManager.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "codec/Cipher.h"
#include "codec/Exception.h"
#include "engine/host/UserPrompts.h"
#include "engine/index/IndexNames.h"

namespace bidlark::engine {

// One switch for the whole process. While it is set, an open table keeps its state in memory but
// holds its files open only around single operations.
bool bDesignMode = false;

namespace {

// Every try of a password costs at least this long, so that guessing
// passwords against a stolen table file is slow.
std::chrono::milliseconds& minPasswordTestTime() {
  static std::chrono::milliseconds time{256};
  return time;
}

}  // namespace

// A time of zero still leaves one round of the test, because the loop in TryToOpenEncryptedTable
// checks the clock after its body.
void TEST_SetMinPasswordTestTime(std::chrono::milliseconds time) {
  minPasswordTestTime() = time;
}

// ---- DataManagerList ----

TaaDataManagerList& DataManagerList() {
  // Created on the first call, so it can be used while other static objects are still being
  // constructed.
  static TaaDataManagerList list;
  return list;
}

// items_ only refers to managers and is kept by their constructor and destructor; owned_ decides
// who deletes them. A manager created without Adopt is in items_ alone.
void TaaDataManagerList::Register(TDareDataManager* dataManager) {
  items_.push_back(dataManager);
}

void TaaDataManagerList::Unregister(TDareDataManager* dataManager) {
  items_.erase(std::remove(items_.begin(), items_.end(), dataManager), items_.end());
}

// The list becomes the owner and the caller gets a plain pointer, valid until Destroy or
// DestroyAll.
TDareDataManager* TaaDataManagerList::Adopt(std::unique_ptr<TDareDataManager> dataManager) {
  owned_.push_back(std::move(dataManager));
  return owned_.back().get();
}

bool TaaDataManagerList::Owns(const TDareDataManager* dataManager) const {
  return std::any_of(owned_.begin(), owned_.end(), [&](const auto& p) { return p.get() == dataManager; });
}

void TaaDataManagerList::Destroy(TDareDataManager* dataManager) {
  auto it = std::find_if(owned_.begin(), owned_.end(), [&](const auto& p) { return p.get() == dataManager; });
  // A manager the list does not own is left alone; its lifetime belongs to whoever created it.
  if (it == owned_.end()) return;
  // Out of the list first, so that the destructor's work cannot find it.
  std::unique_ptr<TDareDataManager> doomed = std::move(*it);
  owned_.erase(it);
  doomed.reset();
}

void TaaDataManagerList::DestroyAll() {
  // The list is asked anew on each pass and every manager leaves it before it is destroyed, so a
  // destructor that changes the list upsets no iterator.
  while (!owned_.empty()) {
    std::unique_ptr<TDareDataManager> doomed = std::move(owned_.back());
    owned_.pop_back();
    doomed.reset();
  }
}

TDareDataManager* aaCreateDataManager(const std::string& tableName, TaaDatabaseAccess* databaseManager) {
  return DataManagerList().Adopt(std::make_unique<TDareDataManager>(tableName, databaseManager));
}

// ---- construction ----

TDareDataManager::TDareDataManager(std::string tableName, TaaDatabaseAccess* databaseManager)
    : TableName(std::move(tableName)), DatabaseManager(databaseManager) {
  IndexArrays.SetLoader(
      [this](std::size_t indexNo, std::int64_t storedAt) { LoadStoredIndexArray(indexNo, storedAt); });
  InitTable();
  DataManagerList().Register(this);
}

TDareDataManager::~TDareDataManager() {
  if (TableOpened) {
    try {
      CloseTable();
    } catch (...) {
      // A destructor cannot report; CloseTable already showed what it could.
    }
  }
  // Files can be open without an open table, for instance after a failed attempt, so they are
  // closed whether or not CloseTable ran.
  CloseFiles();
  DataManagerList().Unregister(this);
}

bool TDareDataManager::IsDesignMode() {
  return bDesignMode;
}

void TDareDataManager::InitTable() {
  // Encrypted and BLOBCompression are what the creator of a new table set;
  // opening a table reads them from its header.
  const std::uint8_t encrypted = TableHeader.Encrypted;
  const std::uint8_t compression = TableHeader.BLOBCompression;
  TableHeader = TableHeaderType{};
  TableHeader.Version = lastFormatVersion;
  TableHeader.Encrypted = encrypted;
  TableHeader.BLOBCompression = compression;
  fieldHeaderList.clear();
  ComputeRecordLayout();
  IndexChangeCount = 0;
  IndexVersion = lastFormatVersion;
  if (BLOBBlockSize <= 0) BLOBBlockSize = 512;
  BLOBStore.Reset(BLOBBlockSize, lastFormatVersion);
  ClearIndexes();
}

void TDareDataManager::ReleaseTableState() {
  BufferLog.reset();
  ClearIndexes();
  RecordsArray.reset();
  // The BLOB rows, headers, free runs and value buffers go with the table.
  BLOBStore.Release();
  fieldHeaderList.clear();
  TableHeader.FieldCount = 0;
  ComputeRecordLayout();
}

// ---- files ----

files::TAbstractFile* TDareDataManager::OpenTableFile(const std::string& ext, bool create, bool mayFail) {
  const std::string name = TableName + ext;
  files::TAbstractFile* file = nullptr;
  std::string reason;
  // Opening may fail by exception or by a null result; both end in the same place, and mayFail
  // decides whether the caller gets nullptr or an exception.
  try {
    file = DatabaseManager->OpenFile(name, FileStoreMode, create, false, TableReadOnly);
  } catch (const std::exception& e) {
    file = nullptr;
    reason = e.what();
  }
  if (file == nullptr) {
    if (mayFail) return nullptr;
    throw bidlark::Exception("TDareDataManager.OpenFiles - can not open file \"" + name + "\", bCreated = " +
                             (create ? "1" : "0") + ", ReadOnly = " + (TableReadOnly ? "1" : "0"));
  }
  // A file that came back read-only although writing was asked for.
  if (file->ReadOnly() && !TableReadOnly) OpenedReadOnly = true;
  return file;
}

bool TDareDataManager::OpenFiles(bool create) {
  if (!create && FileStoreMode != files::fsmInMemory &&
      !DatabaseManager->aaFileExists(TableName + ".dat", FileStoreMode)) {
    return false;
  }
  DatFile = OpenTableFile(".dat", create, false);
  IndexFileImage.Forget();
  IdxFile = OpenTableFile(".idx", create, !TableReadOnly);
  if (IdxFile == nullptr) IdxFile = OpenTableFile(".idx", true, false);  // a missing index file is made anew
  // An open table's headers are in memory, possibly newer than the file's
  // (design mode reopens the files around every operation).
  if (!create && TableHeader.FieldCount == 0 && !TableOpened) LoadTableHeaders();
  if (create || Layout.HasBLOBFields) {
    if (!create) FinishBLOBIndexReplacement();
    // A reader of a table whose index file was being replaced reads the
    // complete replacement where it lies.
    const bool readReplacement =
        TableReadOnly && !create && !DatabaseManager->aaFileExists(TableName + ".bif", FileStoreMode) &&
        DatabaseManager->aaFileExists(TableName + kBLOBIndexReplacementExt, FileStoreMode);
    BifFile = readReplacement ? OpenTableFile(kBLOBIndexReplacementExt, false, false)
                              : OpenTableFile(".bif", create, false);
    BdfFile = OpenTableFile(".bdf", create, false);
  }
  if (BufferLog != nullptr) BufferLog->SetFiles(DatFile, BdfFile);
  return true;
}

void TDareDataManager::CloseFiles() {
  for (files::TAbstractFile** file : {&BdfFile, &BifFile, &IdxFile, &DatFile}) {
    if (*file != nullptr) {
      // The member is cleared before the file is closed, so a close that throws leaves no pointer
      // to a file that may be gone.
      files::TAbstractFile* f = *file;
      *file = nullptr;
      if (DatabaseManager != nullptr) DatabaseManager->CloseFile(f);
    }
  }
  if (BufferLog != nullptr) BufferLog->SetFiles(nullptr, nullptr);
}

void TDareDataManager::OpenFilesForDesigning() {
  if (!IsDesignMode()) return;
  // This file is opened before the table's files and closed after them in CloseFilesForDesigning.
  // Outside design mode both methods do nothing, so callers may use them unconditionally.
  DatabaseManager->OpenVADIFile();
  if (DatFile == nullptr) (void)OpenFiles(false);
}

void TDareDataManager::CloseFilesForDesigning() {
  if (!IsDesignMode()) return;
  CloseFiles();
  DatabaseManager->CloseVADIFile();
}

// ---- opening and closing ----

int TDareDataManager::OpenTable() {
  if (TableOpened) return otrSuccess;
  OpenCompleted = false;
  OpenErrorMessage.clear();
  InitTable();
  bool opened = false;
  try {
    opened = OpenFiles(false);
  } catch (const std::exception& e) {
    OpenErrorMessage = e.what();
    CloseFiles();
    ReleaseTableState();
    return otrCannotOpenFiles;
  }
  if (!opened) {
    CloseFiles();
    return otrDataFileMissing;
  }

  try {
    RecordsArray = NewRecordsArray();
    if (Layout.HasBLOBFields) {
      LoadBLOBHeadersFromDisk(false);
    }

    if (TableHeader.Encrypted != 0 && !TryToOpenEncryptedTable()) {
      if (!IsDesignMode()) {
        CloseFiles();
        ReleaseTableState();
        return otrWrongPassword;
      }
      do {
        if (!PasswordDialog(TablePassword, TableName)) {
          CloseFiles();
          ReleaseTableState();
          return otrPasswordCancelled;
        }
      } while (!TryToOpenEncryptedTable());
    }

    TableOpened = true;
    BufferLog = std::make_unique<TaaBufferLogArray>(
        DatFile, BdfFile, Layout.HasBLOBFields ? BLOBBlockSize : 0, Layout.DataOffset);
    BufferLog->BeforeRecordWrites = [this](std::int32_t firstRecNo) {
      UntrustIndexFileBeforeRecordWrites(firstRecNo);
    };
    LoadIndexesFromDisk();
    if (TableHeader.Version < lastFormatVersion - kVersionEpsilon) {
      ConvertingBLOBs = TableHeader.Version < kVersionBLOBRewrite && TableHeader.BLOBCompression == 1;
      ConvertToCurrentFormat();
      ConvertingBLOBs = false;
    }
    if (IsDesignMode()) {
      DesignChangeCount = TableHeader.ChangeCount;
      CloseFilesForDesigning();
    }
  } catch (...) {
    // Nothing of a half-opened table survives: no flush, no state.
    ConvertingBLOBs = false;
    TableOpened = false;
    CloseFiles();
    ReleaseTableState();
    throw;
  }
  OpenCompleted = true;
  return otrSuccess;
}

void TDareDataManager::CloseTable() {
  // Flushing needs a writable table that opened completely. In design mode the change count must
  // also have moved since opening, which spares untouched tables a write.
  const bool flushDue =
      !TableReadOnly && OpenCompleted && (!IsDesignMode() || TableHeader.ChangeCount != DesignChangeCount);
  // Whatever the flush does, all table state is released afterwards.
  struct ReleaseAfter {
    TDareDataManager& dm;
    // Runs on every way out of CloseTable, early returns and exceptions included. Its own errors
    // are swallowed, because an exception leaving a destructor would end the program.
    ~ReleaseAfter() {
      try {
        dm.ReleaseTableState();
        dm.CloseFiles();
      } catch (...) {
      }
      dm.TableOpened = false;
      dm.OpenCompleted = false;
    }
  } releaseAfter{*this};
  if (!flushDue) return;
  // Without open files nothing can be written; in design mode that is the normal state, and the
  // files are opened just below.
  if (DatFile == nullptr && !IsDesignMode()) return;
  try {
    OpenFilesForDesigning();
    FlushBuffers();
    FlushIndexesToDisk();
    TruncateDataFile();
    CloseFilesForDesigning();
  } catch (const bidlark::Exception&) {
    ShowErrorBox(
        "TDareDataManager.CloseTable - Cannot flush changes. Probably the table is opened by other "
        "application.");
  }
}

// ---- encryption ----

bool TDareDataManager::IsTableEncrypted() {
  // The header in memory answers for an open table. Otherwise the files are opened just long
  // enough to load the header and closed again.
  if (TableOpened) return TableHeader.Encrypted != 0;
  if (!OpenFiles(false)) {
    CloseFiles();
    return false;
  }
  const bool encrypted = TableHeader.Encrypted != 0;
  CloseFiles();
  return encrypted;
}

bool TDareDataManager::TryToOpenEncryptedTable() {
  if (TablePassword.empty()) return false;
  bool openedHere = false;
  if (DatFile == nullptr) {
    try {
      if (!OpenFiles(false)) {
        CloseFiles();
        return false;
      }
    } catch (const std::exception&) {
      CloseFiles();
      return false;
    }
    openedHere = true;
  }
  bool accepted = true;
  if (TableHeader.Encrypted != 0) {
    const auto kMinTestTime = minPasswordTestTime();
    std::vector<std::uint8_t> scratch(static_cast<std::size_t>(std::max(Layout.RecordBufferSize, 1)));
    const auto start = std::chrono::steady_clock::now();
    try {
      do {
        std::fill(scratch.begin(), scratch.end(), std::uint8_t{0});
        codec::EncipherBuffer(TablePassword, scratch.data(), scratch.size());
        codec::DecipherBuffer(TablePassword, scratch.data(), scratch.size());
      } while (std::chrono::steady_clock::now() - start < kMinTestTime);
      if (TableHeader.RecordCount > 0) {
        std::vector<std::uint8_t> record(static_cast<std::size_t>(Layout.RecordSize));
        DatFile->Seek(Layout.DataOffset, 0);
        DatFile->ReadBuffer(record.data(), Layout.RecordSize);
        ChangeBufferEncryption(record.data(), 0);
      }
    } catch (const std::exception&) {
      accepted = false;
    }
  }
  if (openedHere) CloseFiles();
  return accepted;
}

// ---- datasets ----

bool TDareDataManager::IsDatasetConnected(const TaaDatasetLink* dataset) const {
  return std::find(datasetList.begin(), datasetList.end(), dataset) != datasetList.end();
}

void TDareDataManager::ForgetDataset(const TaaDatasetLink* dataset) {
  datasetList.erase(std::remove(datasetList.begin(), datasetList.end(), dataset), datasetList.end());
}

int TDareDataManager::ConnectDataset(TaaDatasetLink* dataset) {
  if (!datasetList.empty()) {
    if (dataset->GetInMemory() != (FileStoreMode == files::fsmInMemory)) {
      throw bidlark::Exception(
          "TDareDataManager.ConnectDataset - Cannot open dataset in both InMemory and other modes.");
    }
    if (dataset->GetTemporary() && FileStoreMode != files::fsmTemporary) {
      throw bidlark::Exception(
          "TDareDataManager.ConnectDataset - Cannot open dataset in both Temporary and other modes.");
    }
  }
  datasetList.push_back(dataset);
  auto removeDataset = [&] {
    datasetList.erase(std::remove(datasetList.begin(), datasetList.end(), dataset), datasetList.end());
  };

  if (datasetList.size() == 1) {
    TablePassword = dataset->GetPassword().substr(0, 255);
    int code = otrCannotOpenFiles;
    try {
      FileStoreMode = IsDesignMode() ? files::fsmDefault : DetectFileStoreMode();
      TableReadOnly = dataset->GetReadOnly();
      OpenedReadOnly = false;
      RepairingBLOBRows = dataset->GetRepairing();
      code = OpenTable();
    } catch (...) {
      removeDataset();
      throw;
    }
    if (code != otrSuccess) {
      removeDataset();
      return code;
    }
    if (OpenedReadOnly) {
      dataset->SetReadOnly(true);
      TableReadOnly = true;
    }
    return otrSuccess;
  }

  if (dataset->GetPassword() != TablePassword && IsTableEncrypted()) {
    removeDataset();
    throw bidlark::Exception("TDareDataManager.ConnectDataset - Inavlid password for table \"" + TableName +
                             "\"");
  }
  if (!dataset->GetReadOnly() && !OpenedReadOnly && TableReadOnly) {
    // The files were opened read-only because every dataset so far was:
    // a writable one needs them writable.
    try {
      CheckBLOBRowsBeforeWriting(dataset->GetRepairing());
    } catch (...) {
      removeDataset();
      throw;
    }
    TableReadOnly = false;
    if (TableOpened && !IsDesignMode()) {
      CloseFiles();
      try {
        (void)OpenFiles(false);
      } catch (...) {
        removeDataset();
        TableReadOnly = true;
        CloseFiles();
        (void)OpenFiles(false);
        throw;
      }
      if (OpenedReadOnly) TableReadOnly = true;
    }
  }
  if (OpenedReadOnly) dataset->SetReadOnly(true);
  return otrSuccess;
}

void TDareDataManager::DisconnectDataset(TaaDatasetLink* dataset) {
  const auto it = std::find(datasetList.begin(), datasetList.end(), dataset);
  if (it == datasetList.end()) return;
  if (datasetList.size() == 1) {
    // Emptied before closing, so that nothing reached from the closing table finds the departing
    // dataset.
    datasetList.clear();
    if (DataManagerList().Owns(this)) {
      DataManagerList().Destroy(this);  // closes the table; `this` is gone
      return;
    }
    CloseTable();
    return;
  }
  datasetList.erase(it);
  // The remaining datasets may call for another mode than the one in force, in which case the
  // table is closed and opened again.
  SetFileStoreMode(DetectFileStoreMode());
}

void TDareDataManager::CloseAllDatasets() {
  // Closing the last dataset may destroy this object: work on a copy and
  // touch no member afterwards.
  const std::vector<TaaDatasetLink*> datasets = datasetList;
  for (TaaDatasetLink* dataset : datasets) dataset->CloseDataset();
}

files::TaaFileStoreMode TDareDataManager::DetectFileStoreMode() const {
  if (datasetList.empty()) {
    throw bidlark::Exception(
        "TDareDataManager.DetectFileStoreMode - there is no datasets, datasetList.count = " +
        std::to_string(datasetList.size()));
  }
  bool temporary = false;
  bool inMemory = false;
  bool other = false;
  for (const TaaDatasetLink* dataset : datasetList) {
    if (temporary && !dataset->GetTemporary()) {
      throw bidlark::Exception(
          "TDareDataManager.DetectFileStoreMode - more then one dataset was opened in temporary mode!");
    }
    if (dataset->GetTemporary()) temporary = true;
    if (dataset->GetInMemory()) {
      inMemory = true;
    } else {
      other = true;
    }
  }
  // Temporary is settled before the mixture is checked, so the in-memory flags do not matter once
  // a temporary dataset is accepted.
  if (temporary) return files::fsmTemporary;
  if (inMemory && other) {
    throw bidlark::Exception(
        "TDareDataManager.DetectFileStoreMode - Cannot open table in both InMemory and not InMemory modes.");
  }
  return inMemory ? files::fsmInMemory : files::fsmDefault;
}

void TDareDataManager::SetFileStoreMode(files::TaaFileStoreMode mode) {
  if (mode == FileStoreMode) return;
  if (!TableOpened) {
    FileStoreMode = mode;
    return;
  }
  // The table is closed under its old mode, so pending changes go to the files they belong to;
  // only then does the mode change for the reopening.
  CloseTable();
  FileStoreMode = mode;
  const int code = OpenTable();
  if (code != otrSuccess) {
    throw bidlark::Exception("TDareDataManager.SetFileStoreMode - cannot reopen table \"" + TableName +
                             "\", code = " + std::to_string(code) +
                             (OpenErrorMessage.empty() ? std::string() : ": " + OpenErrorMessage));
  }
}

}  // namespace bidlark::engine

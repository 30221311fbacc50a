// The BLOB operations of the data manager: field numbers mapped to BLOB
// fields, the rows kept in step with the records, the log and the table's
// coding handed to the BLOB store (blob/BLOBStore.h) for each value, and the
// .bif image saved and loaded.
//
// A value's bytes reach the .bdf file only when the write-behind log is
// written; its header changes at once. So a read first writes the pending
// log and saves the image. The image is saved after every log flush that
// follows a change of the rows or headers; a change that logs no bytes of
// its own (a deleted value or row) leaves an empty BLOB entry in an
// otherwise empty log, so that the next flush, at the latest the one of
// closing the table, saves it too.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "codec/Exception.h"
#include "engine/DataManager.h"
#include "engine/blob/BLOBStore.h"
#include "engine/blob/BlobStream.h"

namespace bidlark::engine {

namespace {

[[noreturn]] void fail(const std::string& message) {
  throw bidlark::Exception(message);
}

// The table's write-behind log as the BLOB store sees it.
class TaaLogOfBLOBs final : public TaaBLOBLog {
 public:
  explicit TaaLogOfBLOBs(TaaBufferLogArray& log) : log_(log) {}
  void LogBLOBWrite(std::unique_ptr<std::uint8_t[]> block, std::int32_t size,
                    const TaaBLOBPartsArray& runs) override {
    log_.AppendBLOB(std::move(block), size, runs.data(), static_cast<std::int32_t>(runs.size()));
  }

 private:
  TaaBufferLogArray& log_;
};

// Opens the table files around one operation in design mode.
class TaaDesignFilesScope {
 public:
  explicit TaaDesignFilesScope(TDareDataManager& dm) : dm_(dm) { dm_.OpenFilesForDesigning(); }
  ~TaaDesignFilesScope() {
    try {
      dm_.CloseFilesForDesigning();
    } catch (...) {
      // Closing files cannot be reported from here; the read's own result stands.
    }
  }
  TaaDesignFilesScope(const TaaDesignFilesScope&) = delete;
  TaaDesignFilesScope& operator=(const TaaDesignFilesScope&) = delete;

 private:
  TDareDataManager& dm_;
};

}  // namespace

TaaBLOBCoding TDareDataManager::BLOBCoding() const {
  return TaaBLOBCoding{TableHeader.BLOBCompression, TableHeader.Encrypted != 0, TablePassword,
                       TableHeader.Version};
}

std::int32_t TDareDataManager::BLOBFieldIndex(std::int32_t fieldNo) const {
  if (fieldNo < 0 || fieldNo >= static_cast<std::int32_t>(fieldHeaderList.size())) return -1;
  std::int32_t k = 0;
  for (std::int32_t i = 0; i < fieldNo; ++i) {
    if (IsBLOBFieldType(fieldHeaderList[static_cast<std::size_t>(i)].FieldType)) ++k;
  }
  return k < BLOBStore.FieldCount() ? k : -1;
}

TaaBLOBHeader& TDareDataManager::FindBLOBHeader(std::int32_t fieldNo, std::int32_t row,
                                                const char* operation) {
  const std::int32_t k = BLOBFieldIndex(fieldNo);
  TaaBLOBHeader* header = k >= 0 ? BLOBStore.Header(row, k) : nullptr;
  if (header == nullptr) {
    fail(std::string("Error in TDareDataManager.") + operation +
         " - 0 pointer to pFieldHeader, fieldNum = ." + std::to_string(fieldNo));
  }
  return *header;
}

void TDareDataManager::NoteBLOBIndexChange() {
  if (BufferLog != nullptr && BufferLog->EntryCount() == 0) BufferLog->AppendBLOB(nullptr, 0, nullptr, 0);
}

// ---- rows ----

void TDareDataManager::aaAddBLOBRecord() {
  BLOBStore.AddRow();
  NoteBLOBIndexChange();
}

void TDareDataManager::aaDeleteBLOBRecord(std::int32_t row) {
  if (row < 0 || row >= BLOBStore.RowCount()) {
    fail("Error in TDareDataManager.aaDeleteBLOBRecord - invalid BLOB row, row = " + std::to_string(row) +
         ", BLOBRowCount = " + std::to_string(BLOBStore.RowCount()) + ".");
  }
  BLOBStore.RemoveRow(row);
  NoteBLOBIndexChange();
}

// ---- values ----

void TDareDataManager::aaDeleteBLOBValue(std::int32_t fieldNo, std::int32_t row, bool /*flag*/) {
  if (BLOBStore.RowCount() == 0) return;
  TaaBLOBHeader& h = FindBLOBHeader(fieldNo, row, "DeleteBLOBValue");
  if (h.PartCount <= 0) return;
  BLOBStore.FreeValue(h);
  NoteBLOBIndexChange();
}

void TDareDataManager::aaWriteBLOBValue(TaaBlobStream* stream, std::int32_t fieldNo, std::int32_t row) {
  if (BLOBStore.RowCount() == 0) return;
  TaaBLOBHeader& h = FindBLOBHeader(fieldNo, row, "WriteBLOBValue");
  if (stream == nullptr) fail("Error in TDareDataManager.aaWriteBLOBValue - stream is not opened.");
  if (stream->Size() <= 0) {
    if (h.PartCount > 0) {
      BLOBStore.FreeValue(h);
      NoteBLOBIndexChange();
    }
    return;
  }
  if (BufferLog == nullptr) fail("Error in TDareDataManager.aaWriteBLOBValue - table is not opened.");
  TaaLogOfBLOBs log(*BufferLog);
  if (BLOBStore.WriteValue(h, *stream, BLOBCoding(), log)) CheckBuffersOverflow();
}

void TDareDataManager::aaReadBLOBValue(TaaBlobStream* stream, std::int32_t fieldNo, std::int32_t row) {
  if (BLOBStore.RowCount() == 0) return;
  const bool hasValue = FindBLOBHeader(fieldNo, row, "ReadBLOBValue").PartCount > 0;
  if (stream == nullptr) fail("Error in TDareDataManager.aaReadBLOBValue - stream is not opened.");
  stream->SetSize(0);
  stream->Seek(0, soFromBeginning);
  if (!hasValue) return;

  const TaaDesignFilesScope designFiles(*this);
  if (BufferLog != nullptr && BufferLog->EntryCount() > 0) {
    BufferLog->FlushBuffers();
    SaveBLOBHeadersToDisk(false);
  }
  // Saving may have normalised the header: look it up again.
  const TaaBLOBHeader& h = FindBLOBHeader(fieldNo, row, "ReadBLOBValue");
  if (h.PartCount == 0) return;
  if (BdfFile == nullptr) fail("Error in TDareDataManager.aaReadBLOBValue - table is not opened.");
  BLOBStore.ReadValue(h, *stream, BLOBCoding(), *BdfFile);
}

void TDareDataManager::ConvertBLOBValues() {
  for (std::int32_t row = 0; row < BLOBRowCount(); ++row) {
    for (std::int32_t f = 0; f < static_cast<std::int32_t>(fieldHeaderList.size()); ++f) {
      if (!IsBLOBFieldType(fieldHeaderList[static_cast<std::size_t>(f)].FieldType)) continue;
      TaaMemoryBlobStream value;
      aaReadBLOBValue(&value, f, row);
      aaWriteBLOBValue(&value, f, row);
    }
  }
}

// ---- the .bif image ----

void TDareDataManager::LoadBLOBHeadersFromDisk(bool /*force*/) {
  const std::string fileName = TableName + ".bif";
  if (BifFile == nullptr || BdfFile == nullptr) {
    fail("Error in TDareDataManager.LoadBLOBHeadersFromDisk - the BLOB files of table \"" + TableName +
         "\" are not opened.");
  }
  const std::int32_t fileSize = BifFile->GetSize();
  std::vector<std::uint8_t> file(static_cast<std::size_t>(std::max(fileSize, 0)));
  BifFile->Seek(0, 0);
  if (!file.empty()) BifFile->ReadBuffer(file.data(), static_cast<std::int32_t>(file.size()));
  try {
    const std::vector<std::uint8_t> image = TaaBLOBStore::UnframeImage(
        file.data(), file.size(), TableHeader.Version >= kVersionCompressedBLOBIndex);
    BLOBStore.LoadImage(image.data(), image.size(), BdfFile->GetSize(), BLOBStore.FieldCount());
  } catch (const EBLOBImageDamaged& e) {
    fail("Error in TDareDataManager.LoadBLOBHeadersFromDisk - file \"" + fileName +
         "\" is damaged: " + e.what() + ".");
  }
  BLOBBlockSize = BLOBStore.BlockSize();
  // Rows follow records one for one. Rows of records that were never
  // stored (an image saved before the header that would have counted them)
  // go. Records without a row have lost their values: a writable open
  // stops here, leaving the files as they are, unless it repairs; the
  // others see empty values.
  BLOBRowsMissingAtOpen = std::max(TableHeader.RecordCount - BLOBStore.RowCount(), 0);
  if (!TableReadOnly && !OpenedReadOnly) CheckBLOBRowsBeforeWriting(RepairingBLOBRows);
  (void)BLOBStore.FollowRecordCount(TableHeader.RecordCount);
}

void TDareDataManager::CheckBLOBRowsBeforeWriting(bool repairing) const {
  if (!Layout.HasBLOBFields || BLOBRowsMissingAtOpen <= 0 || repairing) return;
  fail("Error in TDareDataManager.LoadBLOBHeadersFromDisk - file \"" + TableName +
       ".bif\" has no BLOB row for " + std::to_string(BLOBRowsMissingAtOpen) + " of the " +
       std::to_string(TableHeader.RecordCount) +
       " records: their BLOB values are missing. Open the table read-only, or repair it.");
}

void TDareDataManager::SaveBLOBHeadersToDisk(bool force) {
  if (BifFile == nullptr || TableReadOnly) return;
  if (!force && !BLOBStore.Modified()) return;
  const std::vector<std::uint8_t> file =
      TaaBLOBStore::FrameImage(BLOBStore.SaveImage(), TableHeader.Version >= kVersionCompressedBLOBIndex);
  WriteBLOBIndexFile(file);
  BLOBStore.ImageSaved();
  // Without rows nothing refers to any block any more.
  if (BLOBStore.RowCount() == 0 && BdfFile != nullptr && BdfFile->GetSize() != 0) BdfFile->SetSize(0);
}

void TDareDataManager::WriteBLOBIndexFile(const std::vector<std::uint8_t>& bytes) {
  const auto size = static_cast<std::int32_t>(bytes.size());
  auto writeInto = [&](files::TAbstractFile& file) {
    file.Seek(0, 0);
    file.WriteBuffer(bytes.data(), size);
    if (file.GetSize() != size) file.SetSize(size);
  };
  if (FileStoreMode == files::fsmInMemory) {
    writeInto(*BifFile);
    return;
  }
  const std::string name = TableName + ".bif";
  const std::string replacement = TableName + kBLOBIndexReplacementExt;
  files::TAbstractFile* file = DatabaseManager->OpenFile(replacement, FileStoreMode, true, false, false);
  if (file == nullptr) {
    fail("Error in TDareDataManager.SaveBLOBHeadersToDisk - cannot create file \"" + replacement + "\".");
  }
  try {
    writeInto(*file);
  } catch (...) {
    DatabaseManager->CloseFile(file);
    (void)DatabaseManager->aaDeleteFile(replacement, FileStoreMode);
    throw;
  }
  DatabaseManager->CloseFile(file);
  // The complete image takes the old one's place. Until the rename, the old
  // file is whole (or, after the delete, the replacement is, and the next
  // open puts it in place).
  files::TAbstractFile* old = BifFile;
  BifFile = nullptr;
  DatabaseManager->CloseFile(old);
  if (!DatabaseManager->aaDeleteFile(name, FileStoreMode) ||
      !DatabaseManager->aaRenameFile(replacement, name, FileStoreMode)) {
    BifFile = OpenTableFile(".bif", false, true);
    fail("Error in TDareDataManager.SaveBLOBHeadersToDisk - cannot replace file \"" + name + "\" by \"" +
         replacement + "\".");
  }
  BifFile = OpenTableFile(".bif", false, false);
}

void TDareDataManager::FinishBLOBIndexReplacement() {
  if (FileStoreMode == files::fsmInMemory) return;
  const std::string name = TableName + ".bif";
  const std::string replacement = TableName + kBLOBIndexReplacementExt;
  if (!DatabaseManager->aaFileExists(replacement, FileStoreMode)) return;
  if (TableReadOnly) return;  // read from where it lies, changed by no reader
  if (DatabaseManager->aaFileExists(name, FileStoreMode)) {
    (void)DatabaseManager->aaDeleteFile(replacement, FileStoreMode);
  } else {
    (void)DatabaseManager->aaRenameFile(replacement, name, FileStoreMode);
  }
}

}  // namespace bidlark::engine

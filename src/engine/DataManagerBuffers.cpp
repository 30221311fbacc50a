// Flushing the write-behind log and the headers of an open table; the
// table's side of its record store (what the store reads through) and of
// the record cipher.
//
// Order of writes: the records a header counts, their BLOB values and the
// BLOB index that points at those values reach the files before that header
// does. A process that dies in the middle of a flush therefore leaves
// either the old header (the extra records are cut off at the next open) or
// the new one with every record it counts.

#include <cstring>
#include <string>

#include "codec/Exception.h"
#include "engine/DataManager.h"
#include "engine/records/RecordCipher.h"

namespace bidlark::engine {

void TDareDataManager::TruncateDataFile() {
  const std::int64_t end = static_cast<std::int64_t>(Layout.DataOffset) +
                           static_cast<std::int64_t>(TableHeader.RecordCount) * Layout.RecordSize;
  if (DatFile->GetSize() != end) DatFile->SetSize(static_cast<std::int32_t>(end));
}

void TDareDataManager::CheckBuffersOverflow() {
  if (TableReadOnly || IsDesignMode() || BufferLog == nullptr) return;
  if (!(RecordsArray != nullptr ? RecordsArray->FlushWhenDue() : BufferLog->CheckOverflow())) return;
  // The BLOB index names the values of the records the new header counts:
  // it goes first, as in FlushBuffers.
  if (Layout.HasBLOBFields) SaveBLOBHeadersToDisk(false);
  SaveTableHeaders();
  TruncateDataFile();
}

void TDareDataManager::FlushBuffers() {
  if (TableReadOnly) return;
  TableHeaderType onDisk;
  InternalLoadTableHeader(onDisk);
  if (IsDesignMode() && onDisk.ChangeCount != DesignChangeCount) {
    throw bidlark::Exception(
        "TDareDataManager.FlushBuffers - Cannot write changes in table, as it was modified outside IDE.");
  }
  const bool logged = BufferLog != nullptr && BufferLog->EntryCount() > 0;
  if (logged) BufferLog->FlushBuffers();
  // Rows brought in step with the records when the table opened change the
  // BLOB index without logging anything.
  if (Layout.HasBLOBFields && (logged || BLOBStore.Modified())) {
    SaveBLOBHeadersToDisk(false);
    if (BdfFile != nullptr) BdfFile->FlushBuffers();
    if (BifFile != nullptr) BifFile->FlushBuffers();
  }
  if (onDisk.ChangeCount != TableHeader.ChangeCount) {
    SaveTableHeaders();
    TruncateDataFile();
    DatFile->FlushBuffers();
  }
}

void TDareDataManager::CountBufferCrc(const void* buffer, std::int32_t length,
                                      std::string& checkString) const {
  TaaRecordCipher::CountCheckString(buffer, length, checkString);
}

bool TDareDataManager::CheckBufferCrc(const void* buffer, std::int32_t length,
                                      const std::string& stored) const {
  return TaaRecordCipher::CheckString(buffer, length, stored);
}

void TDareDataManager::ChangeBufferEncryption(std::uint8_t* record, int mode) const {
  const TaaRecordCipher cipher(Layout.DataSize, Layout.CRCOffset, TablePassword);
  if (mode == 1) {
    cipher.Encipher(record);
  } else {
    cipher.Decipher(record);
  }
}

// The record store's view of an open table.
class TDareDataManager::TTableRecordSource final : public TaaRecordSource {
 public:
  explicit TTableRecordSource(TDareDataManager& dm) : dm_(dm) {}

  [[nodiscard]] std::int32_t RecordCount() const override { return dm_.TableHeader.RecordCount; }
  files::TAbstractFile* BeginRead() override {
    // Design mode keeps the files closed between operations.
    if (dm_.DatFile == nullptr && TDareDataManager::IsDesignMode()) {
      dm_.OpenFilesForDesigning();
      reopened_ = true;
    }
    return dm_.DatFile;
  }
  void EndRead() override {
    if (!reopened_) return;
    reopened_ = false;
    dm_.CloseFilesForDesigning();
  }
  [[nodiscard]] TaaBufferLogArray* Log() const override { return dm_.BufferLog.get(); }
  [[nodiscard]] bool Encrypted() const override { return dm_.TableHeader.Encrypted != 0; }
  [[nodiscard]] TaaRecordCipher Cipher() const override {
    return {dm_.Layout.DataSize, dm_.Layout.CRCOffset, dm_.TablePassword};
  }
  [[nodiscard]] std::uint32_t Now() const override { return aaGetTickCount(); }
  [[nodiscard]] std::uint64_t AvailableMemory() const override { return aaGetAvailableMemory(); }

 private:
  TDareDataManager& dm_;
  bool reopened_ = false;
};

std::unique_ptr<TaaRecordsArray> TDareDataManager::NewRecordsArray() {
  if (RecordSource == nullptr) RecordSource = std::make_unique<TTableRecordSource>(*this);
  return std::make_unique<TaaRecordsArray>(
      *RecordSource, TaaRecordLayout{Layout.RecordSize, Layout.DataOffset, Layout.StringEndOffsets,
                                     FileStoreMode == files::fsmInMemory});
}

}  // namespace bidlark::engine

// Flushing the write-behind log and the headers of an open table, and the
// per-record encryption with its check string.
//
// Order of writes: the records a header counts, their BLOB values and the
// BLOB index that points at those values reach the files before that header
// does. A process that dies in the middle of a flush therefore leaves
// either the old header (the extra records are cut off at the next open) or
// the new one with every record it counts.

#include <cstring>
#include <string>

#include "codec/Checksum.h"
#include "codec/Cipher.h"
#include "codec/Exception.h"
#include "engine/DataManager.h"
#include "engine/support/LittleEndian.h"

namespace bidlark::engine {

void TDareDataManager::TruncateDataFile() {
  const std::int64_t end =
      static_cast<std::int64_t>(DataOffset) + static_cast<std::int64_t>(TableHeader.RecordCount) * RecordSize;
  if (DatFile->GetSize() != end) DatFile->SetSize(static_cast<std::int32_t>(end));
}

void TDareDataManager::CheckBuffersOverflow() {
  if (TableReadOnly || IsDesignMode() || BufferLog == nullptr) return;
  if (!BufferLog->CheckOverflow()) return;
  // The BLOB index names the values of the records the new header counts:
  // it goes first, as in FlushBuffers.
  if (HasBLOBFields) SaveBLOBHeadersToDisk(false);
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
  if (HasBLOBFields && (logged || BLOBIndexModified)) {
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
  try {
    checkString = codec::CalcCheckString(buffer, static_cast<std::size_t>(length < 0 ? 0 : length));
  } catch (const std::exception&) {
    throw bidlark::Exception("Error in TDareDataManager.CountBufferCrc - crc calc error, encoding");
  }
  if (checkString.size() > static_cast<std::size_t>(kCheckStringFieldSize - 1)) {
    checkString.resize(static_cast<std::size_t>(kCheckStringFieldSize - 1));
  }
}

bool TDareDataManager::CheckBufferCrc(const void* buffer, std::int32_t length,
                                      const std::string& stored) const {
  std::string computed;
  CountBufferCrc(buffer, length, computed);
  if (stored.empty() || stored.size() > computed.size()) return false;
  return std::memcmp(stored.data(), computed.data(), stored.size()) == 0;
}

void TDareDataManager::ChangeBufferEncryption(std::uint8_t* record, int mode) const {
  if (record == nullptr) {
    throw bidlark::Exception("Error in TDareDataManager.ChangeBufferEncryption - buffer 0 pointer.");
  }
  if (mode == 1) {
    std::string check;
    CountBufferCrc(record, DataSize, check);
    le::StoreShortString(record + CRCOffset, check, kCheckStringFieldSize - 1);
    try {
      codec::EncipherBuffer(TablePassword, record, DataSize);
    } catch (const std::exception&) {
      throw bidlark::Exception("Error in TDareDataManager.ChangeBufferEncryption - encoding error.");
    }
    return;
  }
  try {
    codec::DecipherBuffer(TablePassword, record, DataSize);
  } catch (const std::exception&) {
    throw bidlark::Exception("Error in TDareDataManager.ChangeBufferEncryption - decoding error.");
  }
  const std::string stored = le::LoadShortString(record + CRCOffset, kCheckStringFieldSize - 1);
  bool ok = false;
  try {
    ok = CheckBufferCrc(record, DataSize, stored);
  } catch (const std::exception&) {
    throw bidlark::Exception("Error in TDareDataManager.ChangeBufferEncryption - crc calc error, decoding 2");
  }
  if (!ok) throw bidlark::Exception("Error in TDareDataManager.ChangeBufferEncryption - crc error, decoding");
}

}  // namespace bidlark::engine

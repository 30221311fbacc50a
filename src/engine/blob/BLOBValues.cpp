// BLOB values of an open table: rows in step with records, writing a value
// (check string, compression, encipherment, blocks, the log), reading it
// back, deleting it, and the .bif image.
//
// A value's bytes reach the .bdf file only when the write-behind log is
// written; its header changes at once. So a read first writes the pending
// log and saves the image. The image is saved after every log flush that
// follows a change of the rows or headers; a change that logs no bytes of
// its own (a deleted value or row) leaves an empty BLOB entry in an
// otherwise empty log, so that the next flush, at the latest the one of
// closing the table, saves it too.

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "codec/Checksum.h"
#include "codec/Cipher.h"
#include "codec/Compression.h"
#include "codec/Exception.h"
#include "engine/DataManager.h"
#include "engine/blob/BLOBStore.h"
#include "engine/blob/BlobStream.h"
#include "engine/support/LittleEndian.h"

namespace bidlark::engine {

namespace {

constexpr std::int64_t kMaxFileSize = std::numeric_limits<std::int32_t>::max();
// A stream written with this header in front of a bitmap ("BM") is a
// graphic; the header is not stored.
constexpr std::size_t kGraphicHeaderSize = 8;
constexpr std::size_t kCheckStringLength = 12;

[[noreturn]] void fail(const std::string& message) {
  throw bidlark::Exception(message);
}

bool isGraphicStream(const std::uint8_t* p, std::size_t size) {
  return size >= 10 && p[0] == 0x01 && p[1] == 0x00 && p[2] == 0x00 && p[3] == 0x01 && p[8] == 'B' &&
         p[9] == 'M';
}

std::string checkStringOf(const std::uint8_t* bytes, std::size_t size) {
  std::string s = codec::CalcCheckString(bytes, size);
  if (s.size() > kCheckStringLength) s.resize(kCheckStringLength);
  return s;
}

// The stored check string agrees with the computed one: not empty, and
// every stored character equal to the computed one at its position.
bool checkStringMatches(const std::string& stored, const std::string& computed) {
  return !stored.empty() && stored.size() <= computed.size() &&
         std::equal(stored.begin(), stored.end(), computed.begin());
}

std::int64_t blocksFor(std::int64_t bytes, std::int32_t blockSize) {
  return (bytes + blockSize - 1) / blockSize;
}

// The largest value a stored buffer of a compression level can decompress
// to, so that a damaged ValueSize cannot make the reader allocate for it.
std::int64_t maxValueSize(const std::uint8_t* stored, std::int32_t storedSize, std::uint8_t level) {
  if (level == codec::clFastest) return static_cast<std::int64_t>(storedSize) * 1032 + 64;  // deflate's limit
  if (level == codec::clDefault || level == codec::clMax) {
    // One chunk decodes to at most the chunk size, and only a chunk that
    // holds its Flags word and the coder's four flush bytes decodes at all.
    const std::int64_t chunkSize = static_cast<std::int64_t>(
        level == codec::clDefault ? codec::kPpmDefaultChunkSize : codec::kPpmMaxChunkSize);
    constexpr std::int32_t kMinChunkStream = 8;
    std::int64_t chunks = 0;
    std::int64_t at = 0;
    while (at + 4 <= storedSize) {
      const std::int32_t length = le::LoadI32(stored + at);
      if (length < 0 || length > storedSize - at - 4) break;
      at += 4 + length;
      if (length >= kMinChunkStream) ++chunks;
    }
    return chunks * chunkSize;
  }
  return kMaxFileSize;  // the decompressor refuses unknown levels itself
}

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

void TDareDataManager::TaaBLOBStoreDeleter::operator()(TaaBLOBStore* store) const noexcept {
  delete store;
}

TaaBLOBStore& TDareDataManager::BLOBs() {
  if (BLOBStore == nullptr) BLOBStore.reset(std::make_unique<TaaBLOBStore>().release());
  SyncBLOBCounts();
  return *BLOBStore;
}

std::int32_t TDareDataManager::BLOBRowCount() {
  return BLOBs().RowCount();
}

void TDareDataManager::SyncBLOBCounts() {
  TaaBLOBStore& s = *BLOBStore;
  if (BLOBHeader.BLOBRowCount < s.RowCount()) s.SetRowCount(std::max(BLOBHeader.BLOBRowCount, 0));
  if (BLOBHeader.FreeRunCount < s.FreeRunCount()) {
    s.FreeRuns.clear();
    s.PendingFreeRuns.clear();
  }
  PublishBLOBCounts();
}

void TDareDataManager::PublishBLOBCounts() {
  TaaBLOBStore& s = *BLOBStore;
  if (s.RowCount() == 0) {
    s.Headers.clear();
    s.FieldCount = BLOBFieldCount;
  }
  BLOBHeader.BLOBRowCount = s.RowCount();
  BLOBHeader.FreeRunCount = s.FreeRunCount();
  BLOBHeader.BLOBFieldCount = s.FieldCount;
}

std::int32_t TDareDataManager::BLOBFieldIndex(std::int32_t fieldNo) const {
  if (fieldNo < 0 || fieldNo >= static_cast<std::int32_t>(fieldHeaderList.size())) return -1;
  std::int32_t k = 0;
  for (std::int32_t i = 0; i < fieldNo; ++i) {
    if (IsBLOBFieldType(fieldHeaderList[static_cast<std::size_t>(i)].FieldType)) ++k;
  }
  return k < BLOBFieldCount ? k : -1;
}

TaaBLOBHeader& TDareDataManager::FindBLOBHeader(std::int32_t fieldNo, std::int32_t row,
                                                const char* operation) {
  const std::int32_t k = BLOBFieldIndex(fieldNo);
  TaaBLOBHeader* header = k >= 0 ? BLOBs().Header(row, k) : nullptr;
  if (header == nullptr) {
    fail(std::string("Error in TDareDataManager.") + operation +
         " - 0 pointer to pFieldHeader, fieldNum = ." + std::to_string(fieldNo));
  }
  return *header;
}

void TDareDataManager::NoteBLOBIndexChange() {
  PublishBLOBCounts();
  BLOBIndexModified = true;
  if (BufferLog != nullptr && BufferLog->EntryCount() == 0) BufferLog->AppendBLOB(nullptr, 0, nullptr, 0);
}

// ---- rows ----

void TDareDataManager::aaAddBLOBRecord() {
  BLOBs().AddRow();
  NoteBLOBIndexChange();
}

void TDareDataManager::aaDeleteBLOBRecord(std::int32_t row) {
  TaaBLOBStore& s = BLOBs();
  if (row < 0 || row >= s.RowCount()) {
    fail("Error in TDareDataManager.aaDeleteBLOBRecord - invalid BLOB row, row = " + std::to_string(row) +
         ", BLOBRowCount = " + std::to_string(s.RowCount()) + ".");
  }
  for (std::int32_t k = 0; k < s.FieldCount; ++k) {
    TaaBLOBHeader* h = s.Header(row, k);
    if (h != nullptr && h->StoredSize > 0 && h->PartCount > 0) s.FreeValue(*h);
  }
  s.RemoveRow(row);
  NoteBLOBIndexChange();
}

// ---- values ----

void TDareDataManager::aaDeleteBLOBValue(std::int32_t fieldNo, std::int32_t row, bool /*flag*/) {
  TaaBLOBStore& s = BLOBs();
  if (s.RowCount() == 0) return;
  TaaBLOBHeader& h = FindBLOBHeader(fieldNo, row, "DeleteBLOBValue");
  if (h.PartCount <= 0) return;
  s.FreeValue(h);
  NoteBLOBIndexChange();
}

void TDareDataManager::aaWriteBLOBValue(TaaBlobStream* stream, std::int32_t fieldNo, std::int32_t row) {
  TaaBLOBStore& s = BLOBs();
  if (s.RowCount() == 0) return;
  TaaBLOBHeader& h = FindBLOBHeader(fieldNo, row, "WriteBLOBValue");
  if (stream == nullptr) fail("Error in TDareDataManager.aaWriteBLOBValue - stream is not opened.");
  const std::int64_t size = stream->Size();
  if (size <= 0) {
    if (h.PartCount > 0) {
      s.FreeValue(h);
      NoteBLOBIndexChange();
    }
    return;
  }
  if (BufferLog == nullptr) fail("Error in TDareDataManager.aaWriteBLOBValue - table is not opened.");
  const std::int32_t blockSize = BLOBHeader.BlockSize > 0 ? BLOBHeader.BlockSize : BLOBBlockSize;
  if (blockSize <= 0) fail("Error in TDareDataManager.aaWriteBLOBValue - invalid BLOB block size.");
  if (size > kMaxFileSize - blockSize) {
    fail("Error in TDareDataManager.aaWriteBLOBValue - the value of " + std::to_string(size) +
         " bytes is larger than a BLOB can hold.");
  }

  // The stream from its start, with room behind it for the padding.
  const auto streamSize = static_cast<std::size_t>(size);
  std::unique_ptr<std::uint8_t[]> raw =
      std::make_unique_for_overwrite<std::uint8_t[]>(streamSize + static_cast<std::size_t>(blockSize));
  stream->Seek(0, soFromBeginning);
  std::size_t done = 0;
  while (done < streamSize) {
    const std::int64_t n = stream->Read(raw.get() + done, static_cast<std::int64_t>(streamSize - done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done != streamSize) {
    fail("Error in TDareDataManager.aaWriteBLOBValue - the stream gave " + std::to_string(done) + " of its " +
         std::to_string(streamSize) + " bytes.");
  }
  const std::size_t skip = isGraphicStream(raw.get(), streamSize) ? kGraphicHeaderSize : 0;
  const std::uint8_t* value = raw.get() + skip;
  const std::size_t valueSize = streamSize - skip;

  std::string checkString;
  try {
    checkString = checkStringOf(value, valueSize);
  } catch (const std::exception&) {
    fail("Error in TDareDataManager.aaWriteBLOBValue - crc calc error");
  }

  // The stored bytes, padded to whole blocks.
  const std::uint8_t level = TableHeader.BLOBCompression;
  std::unique_ptr<std::uint8_t[]> block;
  std::int64_t storedSize = 0;
  if (level != codec::clNone) {
    std::vector<std::uint8_t>& packed = s.PackedScratch;
    std::size_t packedSize = 0;
    bool ok = false;
    try {
      ok = codec::aaCompressBuffer(value, valueSize, packed, packedSize,
                                   static_cast<codec::TCompressionLevel>(level));
    } catch (const std::exception&) {
      ok = false;
    }
    if (!ok || static_cast<std::int64_t>(packedSize) > kMaxFileSize - blockSize) {
      fail("Error in TDareDataManager.aaWriteBLOBValue - aaCompress compressing error! mode = " +
           std::to_string(level) + ", tSize = " + std::to_string(valueSize) +
           ", hSize = " + std::to_string(packedSize));
    }
    storedSize = static_cast<std::int64_t>(packedSize);
    const auto padded = static_cast<std::size_t>(blocksFor(storedSize, blockSize) * blockSize);
    block = std::make_unique_for_overwrite<std::uint8_t[]>(padded);
    std::memcpy(block.get(), packed.data(), packedSize);
    std::memset(block.get() + packedSize, 0, padded - packedSize);
    raw.reset();
  } else {
    if (skip > 0) std::memmove(raw.get(), raw.get() + skip, valueSize);
    storedSize = static_cast<std::int64_t>(valueSize);
    const auto padded = static_cast<std::size_t>(blocksFor(storedSize, blockSize) * blockSize);
    std::memset(raw.get() + valueSize, 0, padded - valueSize);
    block = std::move(raw);
  }
  const std::int64_t neededBlocks = blocksFor(storedSize, blockSize);
  const std::int64_t paddedSize = neededBlocks * blockSize;

  if (TableHeader.Encrypted != 0) {
    if (TablePassword.empty()) fail("Error in TDareDataManager.aaWriteBLOBValue - no password specified.");
    try {
      codec::EncipherBuffer(TablePassword, block.get(), static_cast<std::size_t>(storedSize));
    } catch (const std::exception&) {
      fail("Error in TDareDataManager.aaWriteBLOBValue - encoding error.");
    }
  }

  const TaaBLOBAllocation plan = s.PlanBlocks(static_cast<std::int32_t>(neededBlocks), BLOBBlockCount);
  if ((static_cast<std::int64_t>(BLOBBlockCount) + plan.NewBlocks) * blockSize > kMaxFileSize) {
    fail("Error in TDareDataManager.aaWriteBLOBValue - the BLOB data file cannot grow beyond 2 GB.");
  }
  TaaBLOBPartsArray parts = plan.Runs;
  BufferLog->AppendBLOB(std::move(block), static_cast<std::int32_t>(paddedSize), plan.Runs.data(),
                        static_cast<std::int32_t>(plan.Runs.size()));

  // Logged: from here on nothing can fail.
  s.Commit(plan, BLOBBlockCount);
  h.Parts.swap(parts);  // the previous runs stay allocated in the data file
  h.PartCount = static_cast<std::int32_t>(h.Parts.size());
  h.StoredSize = static_cast<std::int32_t>(storedSize);
  h.ValueSize = static_cast<std::int32_t>(valueSize);
  h.CheckString.swap(checkString);
  PublishBLOBCounts();
  BLOBIndexModified = true;
  CheckBuffersOverflow();
}

void TDareDataManager::aaReadBLOBValue(TaaBlobStream* stream, std::int32_t fieldNo, std::int32_t row) {
  if (BLOBs().RowCount() == 0) return;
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
  const std::int32_t blockSize = BLOBHeader.BlockSize > 0 ? BLOBHeader.BlockSize : BLOBBlockSize;
  const std::int32_t storedSize = h.StoredSize;
  const std::int32_t valueSize = h.ValueSize;
  const std::uint8_t level = TableHeader.BLOBCompression;
  const auto crcError = [] { fail("Error in TDareDataManager.aaReadBLOBValue - crc error"); };

  // The runs' blocks in order, as far as the stored bytes reach: straight
  // into the stream for an uncompressed value, else into a working buffer.
  TaaBLOBStore& s = BLOBs();
  std::uint8_t* bytes = nullptr;
  if (level == codec::clNone) {
    if (valueSize != storedSize) crcError();
    bytes = stream->Overwrite(storedSize);
  }
  const bool inStream = bytes != nullptr;
  if (bytes == nullptr) {
    s.PackedScratch.resize(static_cast<std::size_t>(storedSize));
    bytes = s.PackedScratch.data();
  }
  try {
    std::int64_t at = 0;
    for (const TaaBLOBPart& run : h.Parts) {
      if (at >= storedSize) break;
      const std::int64_t n =
          std::min<std::int64_t>(static_cast<std::int64_t>(run.BlockCount) * blockSize, storedSize - at);
      const std::int64_t position = static_cast<std::int64_t>(run.StartBlock) * blockSize;
      if (n <= 0 || position < 0 || position + n > kMaxFileSize) crcError();
      BdfFile->Seek(static_cast<std::int32_t>(position), 0);
      BdfFile->ReadBuffer(bytes + at, static_cast<std::int32_t>(n));
      at += n;
    }
    if (at != storedSize) crcError();

    if (TableHeader.Encrypted != 0) {
      if (TablePassword.empty()) fail("Error in TDareDataManager.aaReadBLOBValue - no password specified.");
      try {
        codec::DecipherBuffer(TablePassword, bytes, static_cast<std::size_t>(storedSize));
      } catch (const std::exception&) {
        fail("Error in TDareDataManager.aaReadBLOBValue - decoding error.");
      }
    }
  } catch (...) {
    // Nothing of a value that could not be read stays in the stream.
    stream->SetSize(0);
    throw;
  }

  const std::uint8_t* value = bytes;
  if (level != codec::clNone) {
    if (TableHeader.Version < kVersionBLOBRewrite && level == codec::clFastest) {
      fail(
          "Error in TDareDataManager.aaReadBLOBValue - table version too old. Try to open it by ZureVuzoz "
          "version 2.20");
    }
    const std::string sizes =
        ", tSize = " + std::to_string(valueSize) + ", hSize = " + std::to_string(storedSize);
    if (valueSize > maxValueSize(bytes, storedSize, level)) {
      fail("Error in TDareDataManager.aaReadBLOBValue - decompressing error! mode = " +
           std::to_string(level) + ", k = 0" + sizes);
    }
    std::size_t outSize = static_cast<std::size_t>(valueSize);
    bool ok = false;
    try {
      ok = codec::aaDecompressBuffer(bytes, static_cast<std::size_t>(storedSize), s.ValueScratch,
                                     static_cast<codec::TCompressionLevel>(level), outSize);
    } catch (const std::exception&) {
      fail("Error in TDareDataManager.aaReadBLOBValue - decompressing error, mode=" + std::to_string(level) +
           ".");
    }
    if (!ok) {
      fail("Error in TDareDataManager.aaReadBLOBValue - aaDecompress decompressing error! mode = " +
           std::to_string(level) + ", k = " + std::to_string(outSize) + sizes);
    }
    if (outSize != static_cast<std::size_t>(valueSize) || s.ValueScratch.size() < outSize) {
      fail("Error in TDareDataManager.aaReadBLOBValue - decompressing error! mode = " +
           std::to_string(level) + ", k = " + std::to_string(outSize) + sizes);
    }
    value = s.ValueScratch.data();
  }

  // The stream gets the bytes before they are verified, as a caller that
  // shows a damaged value expects.
  const auto n = static_cast<std::size_t>(valueSize);
  bool matches = false;
  try {
    matches = checkStringMatches(h.CheckString, checkStringOf(value, n));
  } catch (const std::exception&) {
    matches = false;
  }
  if (!inStream) stream->Assign(value, valueSize);
  stream->Seek(0, soFromBeginning);
  if (!matches) crcError();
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

void TDareDataManager::LoadBLOBImage(bool /*force*/) {
  const std::string fileName = TableName + ".bif";
  if (BifFile == nullptr || BdfFile == nullptr) {
    fail("Error in TDareDataManager.LoadBLOBHeadersFromDisk - the BLOB files of table \"" + TableName +
         "\" are not opened.");
  }
  TaaBLOBStore& s = BLOBs();
  const std::int32_t fileSize = BifFile->GetSize();
  std::vector<std::uint8_t> file(static_cast<std::size_t>(std::max(fileSize, 0)));
  BifFile->Seek(0, 0);
  if (!file.empty()) BifFile->ReadBuffer(file.data(), static_cast<std::int32_t>(file.size()));
  const std::int64_t dataFileSize = BdfFile->GetSize();
  BLOBIndexFileHeaderType header;
  try {
    const std::vector<std::uint8_t> image = TaaBLOBStore::UnframeImage(
        file.data(), file.size(), TableHeader.Version >= kVersionCompressedBLOBIndex);
    s.LoadImage(image.data(), image.size(), dataFileSize, BLOBFieldCount, header);
  } catch (const EBLOBImageDamaged& e) {
    fail("Error in TDareDataManager.LoadBLOBHeadersFromDisk - file \"" + fileName +
         "\" is damaged: " + e.what() + ".");
  }
  BLOBHeader = header;
  BLOBBlockSize = header.BlockSize;
  BLOBBlockCount = static_cast<std::int32_t>(dataFileSize / header.BlockSize);
  BLOBIndexModified = false;
  // Rows follow records one for one. Rows of records that were never
  // stored (an image saved before the header that would have counted them)
  // go. Records without a row have lost their values: a writable open
  // stops here, leaving the files as they are, unless it repairs; the
  // others see empty values.
  BLOBRowsMissingAtOpen = std::max(TableHeader.RecordCount - s.RowCount(), 0);
  if (!TableReadOnly && !OpenedReadOnly) CheckBLOBRowsBeforeWriting(RepairingBLOBRows);
  if (s.RowCount() != TableHeader.RecordCount) {
    s.SetRowCount(std::max(TableHeader.RecordCount, 0));
    BLOBIndexModified = true;
  }
  PublishBLOBCounts();
}

void TDareDataManager::CheckBLOBRowsBeforeWriting(bool repairing) const {
  if (!HasBLOBFields || BLOBRowsMissingAtOpen <= 0 || repairing) return;
  fail("Error in TDareDataManager.LoadBLOBHeadersFromDisk - file \"" + TableName +
       ".bif\" has no BLOB row for " + std::to_string(BLOBRowsMissingAtOpen) + " of the " +
       std::to_string(TableHeader.RecordCount) +
       " records: their BLOB values are missing. Open the table read-only, or repair it.");
}

void TDareDataManager::SaveBLOBImage(bool force) {
  if (BifFile == nullptr || TableReadOnly) return;
  TaaBLOBStore& s = BLOBs();
  if (!force && !BLOBIndexModified) return;
  if (BLOBHeader.BlockSize <= 0) BLOBHeader.BlockSize = BLOBBlockSize;
  const std::vector<std::uint8_t> file =
      TaaBLOBStore::FrameImage(s.SaveImage(BLOBHeader), TableHeader.Version >= kVersionCompressedBLOBIndex);
  WriteBLOBIndexFile(file);
  s.ImageSaved();
  if (s.RowCount() == 0 && BdfFile != nullptr) {
    // Nothing refers to any block any more.
    if (BdfFile->GetSize() != 0) BdfFile->SetSize(0);
    BLOBBlockCount = 0;
  }
  PublishBLOBCounts();
  BLOBIndexModified = false;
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

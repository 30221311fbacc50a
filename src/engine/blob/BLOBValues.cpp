// The coding of BLOB values: writing a value (check string, compression,
// encipherment, blocks, the log) and reading it back.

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
#include "engine/blob/BLOBStore.h"
#include "engine/blob/BlobStream.h"
#include "engine/support/LittleEndian.h"
#include "engine/table/TableFormat.h"
#include "files/AbstractFile.h"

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

}  // namespace

bool TaaBLOBStore::WriteValue(TaaBLOBHeader& h, TaaBlobStream& stream, const TaaBLOBCoding& coding,
                              TaaBLOBLog& log) {
  const std::int64_t size = stream.Size();
  if (size <= 0) {
    if (h.PartCount > 0) FreeValue(h);
    return false;
  }
  const std::int32_t blockSize = blockSize_;
  if (blockSize <= 0) fail("Error in TDareDataManager.aaWriteBLOBValue - invalid BLOB block size.");
  if (size > kMaxFileSize - blockSize) {
    fail("Error in TDareDataManager.aaWriteBLOBValue - the value of " + std::to_string(size) +
         " bytes is larger than a BLOB can hold.");
  }

  // The stream from its start, with room behind it for the padding.
  const auto streamSize = static_cast<std::size_t>(size);
  std::unique_ptr<std::uint8_t[]> raw =
      std::make_unique_for_overwrite<std::uint8_t[]>(streamSize + static_cast<std::size_t>(blockSize));
  stream.Seek(0, soFromBeginning);
  std::size_t done = 0;
  while (done < streamSize) {
    const std::int64_t n = stream.Read(raw.get() + done, static_cast<std::int64_t>(streamSize - done));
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
  const std::uint8_t level = coding.Compression;
  std::unique_ptr<std::uint8_t[]> block;
  std::int64_t storedSize = 0;
  if (level != codec::clNone) {
    std::vector<std::uint8_t>& packed = packedScratch_;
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

  if (coding.Encrypted) {
    if (coding.Password.empty()) fail("Error in TDareDataManager.aaWriteBLOBValue - no password specified.");
    try {
      codec::EncipherBuffer(coding.Password, block.get(), static_cast<std::size_t>(storedSize));
    } catch (const std::exception&) {
      fail("Error in TDareDataManager.aaWriteBLOBValue - encoding error.");
    }
  }

  const TaaBLOBAllocation plan =
      PlanBLOBBlocks(freeRuns_, static_cast<std::int32_t>(neededBlocks), blockCount_);
  if ((static_cast<std::int64_t>(blockCount_) + plan.NewBlocks) * blockSize > kMaxFileSize) {
    fail("Error in TDareDataManager.aaWriteBLOBValue - the BLOB data file cannot grow beyond 2 GB.");
  }
  TaaBLOBPartsArray parts = plan.Runs;
  log.LogBLOBWrite(std::move(block), static_cast<std::int32_t>(paddedSize), plan.Runs);

  // Logged: from here on nothing can fail.
  CommitBLOBBlocks(freeRuns_, plan, blockCount_);
  h.Parts.swap(parts);  // the previous runs stay allocated in the data file
  h.PartCount = static_cast<std::int32_t>(h.Parts.size());
  h.StoredSize = static_cast<std::int32_t>(storedSize);
  h.ValueSize = static_cast<std::int32_t>(valueSize);
  h.CheckString.swap(checkString);
  modified_ = true;
  return true;
}

void TaaBLOBStore::ReadValue(const TaaBLOBHeader& h, TaaBlobStream& stream, const TaaBLOBCoding& coding,
                             files::TAbstractFile& dataFile) {
  stream.SetSize(0);
  stream.Seek(0, soFromBeginning);
  if (h.PartCount == 0) return;
  const std::int32_t blockSize = blockSize_;
  const std::int32_t storedSize = h.StoredSize;
  const std::int32_t valueSize = h.ValueSize;
  const std::uint8_t level = coding.Compression;
  const auto crcError = [] { fail("Error in TDareDataManager.aaReadBLOBValue - crc error"); };

  // The runs' blocks in order, as far as the stored bytes reach: straight
  // into the stream for an uncompressed value, else into a working buffer.
  std::uint8_t* bytes = nullptr;
  if (level == codec::clNone) {
    if (valueSize != storedSize) crcError();
    bytes = stream.Overwrite(storedSize);
  }
  const bool inStream = bytes != nullptr;
  if (bytes == nullptr) {
    packedScratch_.resize(static_cast<std::size_t>(storedSize));
    bytes = packedScratch_.data();
  }
  try {
    std::int64_t at = 0;
    for (const TaaBLOBPart& run : h.Parts) {
      if (at >= storedSize) break;
      const std::int64_t n =
          std::min<std::int64_t>(static_cast<std::int64_t>(run.BlockCount) * blockSize, storedSize - at);
      const std::int64_t position = static_cast<std::int64_t>(run.StartBlock) * blockSize;
      if (n <= 0 || position < 0 || position + n > kMaxFileSize) crcError();
      dataFile.Seek(static_cast<std::int32_t>(position), 0);
      dataFile.ReadBuffer(bytes + at, static_cast<std::int32_t>(n));
      at += n;
    }
    if (at != storedSize) crcError();

    if (coding.Encrypted) {
      if (coding.Password.empty()) fail("Error in TDareDataManager.aaReadBLOBValue - no password specified.");
      try {
        codec::DecipherBuffer(coding.Password, bytes, static_cast<std::size_t>(storedSize));
      } catch (const std::exception&) {
        fail("Error in TDareDataManager.aaReadBLOBValue - decoding error.");
      }
    }
  } catch (...) {
    // Nothing of a value that could not be read stays in the stream.
    stream.SetSize(0);
    throw;
  }

  const std::uint8_t* value = bytes;
  if (level != codec::clNone) {
    if (coding.TableVersion < kVersionBLOBRewrite && level == codec::clFastest) {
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
      ok = codec::aaDecompressBuffer(bytes, static_cast<std::size_t>(storedSize), valueScratch_,
                                     static_cast<codec::TCompressionLevel>(level), outSize);
    } catch (const std::exception&) {
      fail("Error in TDareDataManager.aaReadBLOBValue - decompressing error, mode=" + std::to_string(level) +
           ".");
    }
    if (!ok) {
      fail("Error in TDareDataManager.aaReadBLOBValue - aaDecompress decompressing error! mode = " +
           std::to_string(level) + ", k = " + std::to_string(outSize) + sizes);
    }
    if (outSize != static_cast<std::size_t>(valueSize) || valueScratch_.size() < outSize) {
      fail("Error in TDareDataManager.aaReadBLOBValue - decompressing error! mode = " +
           std::to_string(level) + ", k = " + std::to_string(outSize) + sizes);
    }
    value = valueScratch_.data();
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
  if (!inStream) stream.Assign(value, valueSize);
  stream.Seek(0, soFromBeginning);
  if (!matches) crcError();
}

}  // namespace bidlark::engine

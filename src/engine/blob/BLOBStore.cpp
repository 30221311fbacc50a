#include "engine/blob/BLOBStore.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "codec/Compression.h"
#include "engine/support/LittleEndian.h"

namespace bidlark::engine {

namespace {

constexpr std::int32_t kDefaultBlockSize = 512;
constexpr std::int64_t kMaxImageSize = std::numeric_limits<std::int32_t>::max();
// Deflate never expands data more than about 1032 times, so a length prefix
// beyond that is damage, not a value to allocate for.
constexpr std::int64_t kMaxDeflateRatio = 1032;

// Offsets in the 24-byte image header and in one stored header.
constexpr std::size_t kOffBlockSize = 0;
constexpr std::size_t kOffFreeRunCount = 4;
constexpr std::size_t kOffFieldCount = 8;
constexpr std::size_t kOffRowCount = 12;
constexpr std::size_t kOffVersion = 16;
constexpr std::size_t kOffPartCount = 0;
constexpr std::size_t kOffPartsOffset = 4;
constexpr std::size_t kOffStoredSize = 8;
constexpr std::size_t kOffValueSize = 12;
constexpr std::size_t kOffCheckString = 16;

[[noreturn]] void damaged(const std::string& reason) {
  throw EBLOBImageDamaged(reason);
}

std::string where(std::int64_t row, std::int64_t k) {
  return "row " + std::to_string(row) + ", BLOB field " + std::to_string(k);
}

void storeRun(std::uint8_t* p, const TaaBLOBPart& run) {
  le::StoreI32(p, run.StartBlock);
  le::StoreI32(p + 4, run.BlockCount);
}

TaaBLOBPart loadRun(const std::uint8_t* p) {
  return TaaBLOBPart{le::LoadI32(p), le::LoadI32(p + 4)};
}

// A run that lies inside the first `blocks` blocks of the data file.
bool runInFile(const TaaBLOBPart& run, std::int64_t blocks) {
  return run.StartBlock >= 0 && run.BlockCount >= 1 &&
         static_cast<std::int64_t>(run.StartBlock) + run.BlockCount <= blocks;
}

}  // namespace

TaaBLOBAllocation PlanBLOBBlocks(const TaaBLOBPartsArray& freeRuns, std::int32_t needed,
                                 std::int32_t blockCount) {
  TaaBLOBAllocation plan;
  std::int32_t missing = needed;
  for (auto i = static_cast<std::ptrdiff_t>(freeRuns.size()) - 1; i >= 0 && missing > 0; --i) {
    const TaaBLOBPart& run = freeRuns[static_cast<std::size_t>(i)];
    if (run.BlockCount <= missing) {
      // Taken whole. A run of no blocks (never stored by this code) is
      // dropped without becoming part of the value.
      if (run.BlockCount > 0) plan.Runs.push_back(run);
      ++plan.WholeRunsTaken;
      missing -= std::max(run.BlockCount, 0);
      continue;
    }
    plan.Runs.push_back(TaaBLOBPart{run.StartBlock, missing});
    plan.SplitBlocks = missing;
    missing = 0;
  }
  if (missing > 0) {
    plan.Runs.push_back(TaaBLOBPart{blockCount, missing});
    plan.NewBlocks = missing;
  }
  return plan;
}

void CommitBLOBBlocks(TaaBLOBPartsArray& freeRuns, const TaaBLOBAllocation& plan,
                      std::int32_t& blockCount) noexcept {
  freeRuns.resize(freeRuns.size() - static_cast<std::size_t>(plan.WholeRunsTaken));
  if (plan.SplitBlocks > 0) {
    TaaBLOBPart& run = freeRuns.back();
    run.StartBlock += plan.SplitBlocks;
    run.BlockCount -= plan.SplitBlocks;
  }
  blockCount += plan.NewBlocks;
}

// ---- layout ----

void TaaBLOBStore::Reset(std::int32_t blockSize, double version) {
  headers_.clear();
  rowMap_.Clear();
  freeRuns_.clear();
  pendingFreeRuns_.clear();
  blockSize_ = blockSize >= 1 ? blockSize : kDefaultBlockSize;
  blockCount_ = 0;
  version_ = version;
  modified_ = false;
}

void TaaBLOBStore::Release() {
  Reset(blockSize_, version_);
  TaaBLOBHeadersArray().swap(headers_);
  rowMap_ = TaaIntArray();
  TaaBLOBPartsArray().swap(freeRuns_);
  TaaBLOBPartsArray().swap(pendingFreeRuns_);
  std::vector<std::uint8_t>().swap(packedScratch_);
  std::vector<std::uint8_t>().swap(valueScratch_);
}

void TaaBLOBStore::SetFieldCount(std::int32_t fieldCount) {
  if (RowCount() > 0) return;
  headers_.clear();
  fieldCount_ = std::max(fieldCount, 0);
}

void TaaBLOBStore::SetBlockSize(std::int32_t blockSize) {
  if (RowCount() > 0 || blockSize < 1) return;
  blockSize_ = blockSize;
}

// ---- rows ----

void TaaBLOBStore::AddRow() {
  rowMap_.Append(static_cast<std::int32_t>(headers_.size()));
  headers_.resize(headers_.size() + static_cast<std::size_t>(fieldCount_));
  modified_ = true;
}

void TaaBLOBStore::RemoveRow(std::int32_t row) {
  for (std::int32_t k = 0; k < fieldCount_; ++k) {
    TaaBLOBHeader* h = Header(row, k);
    if (h != nullptr && h->StoredSize > 0 && h->PartCount > 0) FreeValue(*h);
  }
  const std::int32_t last = RowCount() - 1;
  rowMap_[row] = rowMap_[last];
  rowMap_.SetSize(last);
  if (last == 0) headers_.clear();
  modified_ = true;
}

void TaaBLOBStore::RemoveAllRows() {
  Reset(blockSize_, version_);
  modified_ = true;
}

std::int32_t TaaBLOBStore::FollowRecordCount(std::int32_t recordCount) {
  const std::int32_t rows = std::max(recordCount, 0);
  if (rows == RowCount()) return 0;
  modified_ = true;
  if (rows < RowCount()) {
    rowMap_.SetSize(rows);
    if (rows == 0) headers_.clear();
    return 0;
  }
  const std::int32_t missing = rows - RowCount();
  while (RowCount() < rows) AddRow();
  return missing;
}

TaaBLOBHeader* TaaBLOBStore::Header(std::int32_t row, std::int32_t k) {
  return const_cast<TaaBLOBHeader*>(std::as_const(*this).Header(row, k));
}

const TaaBLOBHeader* TaaBLOBStore::Header(std::int32_t row, std::int32_t k) const {
  if (row < 0 || row >= RowCount() || k < 0 || k >= fieldCount_) return nullptr;
  const std::int64_t at = static_cast<std::int64_t>(rowMap_[row]) + k;
  if (at < 0 || at >= static_cast<std::int64_t>(headers_.size())) return nullptr;
  return &headers_[static_cast<std::size_t>(at)];
}

std::int32_t TaaBLOBStore::FreeValue(TaaBLOBHeader& header) {
  const auto freed = static_cast<std::int32_t>(header.Parts.size());
  pendingFreeRuns_.insert(pendingFreeRuns_.end(), header.Parts.begin(), header.Parts.end());
  header.Clear();
  modified_ = true;
  return freed;
}

// ---- the image ----

std::vector<std::uint8_t> TaaBLOBStore::SaveImage() {
  const std::int32_t rows = RowCount();
  const std::int32_t fields = fieldCount_;
  if (rows == 0) {
    freeRuns_.clear();
    pendingFreeRuns_.clear();
  }

  std::int64_t runCount = 0;
  for (std::int32_t r = 0; r < rows; ++r) {
    for (std::int32_t k = 0; k < fields; ++k) {
      TaaBLOBHeader* h = Header(r, k);
      if (h == nullptr) continue;
      if (h->StoredSize < 1) h->Clear();
      h->PartCount = static_cast<std::int32_t>(h->Parts.size());
      runCount += h->PartCount;
    }
  }
  const std::int64_t headersStart = kBLOBIndexFileHeaderSize;
  const std::int64_t runsStart = headersStart + static_cast<std::int64_t>(kBLOBHeaderSize) * fields * rows;
  const std::int64_t freeStart = runsStart + kBLOBPartSize * runCount;
  const std::int64_t size = freeStart + kBLOBPartSize * static_cast<std::int64_t>(FreeRunCount());
  if (size > kMaxImageSize) {
    throw bidlark::Exception(
        "Error in TDareDataManager.SaveBLOBHeadersToDisk - the BLOB index image would take " +
        std::to_string(size) + " bytes, more than 2 GB.");
  }

  // Written into a plain buffer (never empty: the header is always there).
  const auto buffer = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(size));
  std::uint8_t* p = buffer.get();
  le::StoreI32(p + kOffBlockSize, blockSize_);
  le::StoreI32(p + kOffFreeRunCount, FreeRunCount());
  le::StoreI32(p + kOffFieldCount, fields);
  le::StoreI32(p + kOffRowCount, rows);
  le::StoreF64(p + kOffVersion, version_);

  std::uint8_t* h = p + headersStart;
  std::uint8_t* runs = p + runsStart;
  for (std::int32_t r = 0; r < rows; ++r) {
    for (std::int32_t k = 0; k < fields; ++k, h += kBLOBHeaderSize) {
      TaaBLOBHeader* source = Header(r, k);
      if (source == nullptr) continue;  // stays zero: no value
      source->PartsOffset = source->PartCount > 0 ? static_cast<std::int32_t>(runs - p) : 0;
      le::StoreI32(h + kOffPartCount, source->PartCount);
      le::StoreI32(h + kOffPartsOffset, source->PartsOffset);
      le::StoreI32(h + kOffStoredSize, source->StoredSize);
      le::StoreI32(h + kOffValueSize, source->ValueSize);
      le::StoreShortString(h + kOffCheckString, source->CheckString, kBLOBCheckStringCapacity);
      for (const TaaBLOBPart& part : source->Parts) {
        storeRun(runs, part);
        runs += kBLOBPartSize;
      }
    }
  }
  for (const TaaBLOBPartsArray* list : {&freeRuns_, &pendingFreeRuns_}) {
    for (const TaaBLOBPart& part : *list) {
      storeRun(runs, part);
      runs += kBLOBPartSize;
    }
  }
  std::vector<std::uint8_t> image(p, p + size);
  return image;
}

void TaaBLOBStore::ImageSaved() {
  freeRuns_.insert(freeRuns_.end(), pendingFreeRuns_.begin(), pendingFreeRuns_.end());
  pendingFreeRuns_.clear();
  if (RowCount() == 0) blockCount_ = 0;
  modified_ = false;
}

void TaaBLOBStore::LoadImage(const std::uint8_t* image, std::size_t size, std::int64_t dataFileSize,
                             std::int32_t expectedFieldCount) {
  if (size < static_cast<std::size_t>(kBLOBIndexFileHeaderSize))
    damaged("the image is shorter than its header");
  BLOBIndexFileHeaderType h;
  h.BlockSize = le::LoadI32(image + kOffBlockSize);
  h.FreeRunCount = le::LoadI32(image + kOffFreeRunCount);
  h.BLOBFieldCount = le::LoadI32(image + kOffFieldCount);
  h.BLOBRowCount = le::LoadI32(image + kOffRowCount);
  h.Version = le::LoadF64(image + kOffVersion);
  if (h.BlockSize < 1 || h.BlockSize > kMaxBLOBBlockSize) {
    damaged("the block size " + std::to_string(h.BlockSize) + " is out of range");
  }
  if (h.FreeRunCount < 0 || h.BLOBFieldCount < 0 || h.BLOBRowCount < 0) damaged("it holds a negative count");
  if (h.BLOBRowCount > 0 && expectedFieldCount >= 0 && h.BLOBFieldCount != expectedFieldCount) {
    damaged("it holds " + std::to_string(h.BLOBFieldCount) + " BLOB fields per row, the table has " +
            std::to_string(expectedFieldCount));
  }
  const std::int32_t fields = h.BLOBRowCount > 0 ? h.BLOBFieldCount : std::max(expectedFieldCount, 0);

  // Every size below is checked against the image before anything is
  // allocated for it.
  const auto imageSize = static_cast<std::int64_t>(size);
  const std::int64_t headersStart = kBLOBIndexFileHeaderSize;
  const std::int64_t room = imageSize - headersStart;
  if (h.BLOBRowCount > 0 && h.BLOBFieldCount > 0 &&
      static_cast<std::int64_t>(h.BLOBRowCount) > room / kBLOBHeaderSize / h.BLOBFieldCount) {
    damaged("its headers run past the end of the image");
  }
  const std::int64_t headerCount = static_cast<std::int64_t>(h.BLOBRowCount) * h.BLOBFieldCount;
  const std::int64_t runsStart = headersStart + headerCount * kBLOBHeaderSize;
  const std::int64_t freeBytes = static_cast<std::int64_t>(h.FreeRunCount) * kBLOBPartSize;
  if (freeBytes > imageSize - runsStart) damaged("its free runs run past the end of the image");
  const std::int64_t runsEnd = imageSize - freeBytes;
  const std::int64_t fileBlocks = std::max<std::int64_t>(dataFileSize, 0) / h.BlockSize;

  // All runs, for the overlap test: (start, count).
  std::vector<TaaBLOBPart> allRuns;
  TaaBLOBHeadersArray headers(static_cast<std::size_t>(headerCount));
  for (std::int64_t i = 0; i < headerCount; ++i) {
    const std::uint8_t* p = image + headersStart + i * kBLOBHeaderSize;
    TaaBLOBHeader& out = headers[static_cast<std::size_t>(i)];
    const std::int64_t row = i / h.BLOBFieldCount;
    const std::int64_t k = i % h.BLOBFieldCount;
    const std::int32_t partCount = le::LoadI32(p + kOffPartCount);
    const std::int32_t partsOffset = le::LoadI32(p + kOffPartsOffset);
    out.StoredSize = le::LoadI32(p + kOffStoredSize);
    out.ValueSize = le::LoadI32(p + kOffValueSize);
    out.CheckString = le::LoadShortString(p + kOffCheckString, kBLOBCheckStringCapacity);
    if (partCount < 0) damaged("the header of " + where(row, k) + " holds a negative run count");
    if (partCount == 0 || out.StoredSize < 1) {
      // As the saver leaves it: no bytes stored means no value.
      out.Clear();
      continue;
    }
    if (out.ValueSize < 0) damaged("the header of " + where(row, k) + " holds a negative value size");
    if (partsOffset < runsStart ||
        static_cast<std::int64_t>(partCount) > (runsEnd - partsOffset) / kBLOBPartSize) {
      damaged("the run list of " + where(row, k) + " lies outside the image");
    }
    out.Parts.reserve(static_cast<std::size_t>(partCount));
    std::int64_t capacity = 0;
    for (std::int32_t j = 0; j < partCount; ++j) {
      const TaaBLOBPart run = loadRun(image + partsOffset + static_cast<std::int64_t>(j) * kBLOBPartSize);
      if (!runInFile(run, fileBlocks))
        damaged("a run of " + where(row, k) + " lies outside the BLOB data file");
      out.Parts.push_back(run);
      allRuns.push_back(run);
      capacity += static_cast<std::int64_t>(run.BlockCount) * h.BlockSize;
    }
    if (out.StoredSize > capacity) damaged("the value of " + where(row, k) + " is larger than its runs");
    out.PartCount = partCount;
    out.PartsOffset = partsOffset;
  }

  TaaBLOBPartsArray freeRuns;
  freeRuns.reserve(static_cast<std::size_t>(h.FreeRunCount));
  for (std::int32_t j = 0; j < h.FreeRunCount; ++j) {
    const TaaBLOBPart run = loadRun(image + runsEnd + static_cast<std::int64_t>(j) * kBLOBPartSize);
    if (!runInFile(run, fileBlocks)) damaged("a free run lies outside the BLOB data file");
    freeRuns.push_back(run);
    allRuns.push_back(run);
  }

  std::sort(allRuns.begin(), allRuns.end(),
            [](const TaaBLOBPart& a, const TaaBLOBPart& b) { return a.StartBlock < b.StartBlock; });
  for (std::size_t i = 1; i < allRuns.size(); ++i) {
    const TaaBLOBPart& before = allRuns[i - 1];
    if (static_cast<std::int64_t>(before.StartBlock) + before.BlockCount > allRuns[i].StartBlock) {
      damaged("two runs share block " + std::to_string(allRuns[i].StartBlock));
    }
  }

  // Everything holds together: adopt it. Headers are contiguous now.
  headers_ = std::move(headers);
  freeRuns_ = std::move(freeRuns);
  pendingFreeRuns_.clear();
  fieldCount_ = fields;
  rowMap_.SetSize(h.BLOBRowCount);
  for (std::int32_t r = 0; r < h.BLOBRowCount; ++r) rowMap_[r] = r * fields;
  blockSize_ = h.BlockSize;
  version_ = h.Version;
  blockCount_ = static_cast<std::int32_t>(std::min<std::int64_t>(fileBlocks, kMaxImageSize));
  modified_ = false;
}

std::vector<std::uint8_t> TaaBLOBStore::FrameImage(const std::vector<std::uint8_t>& image, bool compressed) {
  if (!compressed) return image;
  std::vector<std::uint8_t> packed;
  std::size_t packedSize = 0;
  if (!codec::aaCompressBuffer(image.data(), image.size(), packed, packedSize, codec::clFastest)) {
    throw bidlark::Exception(
        "Error in TDareDataManager.SaveBLOBHeadersToDisk - aaCompress compressing error! mode = 1, tSize = " +
        std::to_string(image.size()) + ", hSize = " + std::to_string(packedSize));
  }
  std::uint8_t length[4];
  le::StoreI32(length, static_cast<std::int32_t>(image.size()));
  std::vector<std::uint8_t> file(length, length + 4);
  file.insert(file.end(), packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packedSize));
  return file;
}

std::vector<std::uint8_t> TaaBLOBStore::UnframeImage(const std::uint8_t* file, std::size_t size,
                                                     bool compressed) {
  if (!compressed) return std::vector<std::uint8_t>(file, file + size);
  if (size < 4) damaged("it is shorter than its length prefix");
  const std::int32_t length = le::LoadI32(file);
  const auto packedSize = static_cast<std::int64_t>(size - 4);
  if (length < kBLOBIndexFileHeaderSize || length > packedSize * kMaxDeflateRatio + 64) {
    damaged("its image length " + std::to_string(length) + " does not fit the file");
  }
  std::vector<std::uint8_t> image;
  std::size_t imageSize = static_cast<std::size_t>(length);
  bool ok = false;
  try {
    ok = codec::aaDecompressBuffer(file + 4, size - 4, image, codec::clFastest, imageSize);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || imageSize != static_cast<std::size_t>(length)) damaged("its image does not decompress");
  image.resize(imageSize);
  return image;
}

}  // namespace bidlark::engine

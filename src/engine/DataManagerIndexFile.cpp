// The .idx file of a table: which indexes it has, and their arrays as last
// saved, stamped with the table's change counter.
//
// .idx layout (little-endian):
//   0   4   IndexChangeCount   ChangeCount when the indexes were saved
//   4   4   indexCount
//   8   8   Version            kept as read
//   16      indexCount index headers, back to back:
//             21 Name, 4 FieldCount n, 4 x n FieldNumbers (-1: record ID),
//             (n + 7) / 8 AscendingBits, (n + 7) / 8 CaseInsensitiveBits,
//             1 CaseInsensitive, 1 Descending,
//             1 IndexOptions (only in tables of format 2.2)
//   then, when RecordCount > 0, for each index RecordCount int32 physical
//   record numbers in key order.
//
// Stored arrays are trusted only when every header and array reads in full,
// each array is a permutation of the records and the stamp equals the
// table's ChangeCount; readable headers with anything less are rebuilt; an
// unreadable header list is replaced by the automatic indexes.
//
// Opening reads the headers only. Whether the arrays are complete and
// current is known from the stamp and the file size, and that decides at
// once between trusting them and rebuilding every index. A trusted array is
// read when its index is first used (LoadStoredIndexArray), and only then is
// it checked to be a permutation; one that is not is damage, found later
// than an eager read would find it, and handled as an eager read would:
// every array not read yet is rebuilt with it, none of them is trusted.

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "codec/Exception.h"
#include "engine/DataManager.h"
#include "engine/index/IndexFilePieces.h"
#include "engine/index/IndexNames.h"
#include "engine/index/KeyCompare.h"
#include "engine/records/IndexRecordAccess.h"
#include "engine/support/LittleEndian.h"

namespace bidlark::engine {

namespace {

// Reads the index headers from an image of the file; false when one is cut
// short or does not fit the table.
bool ParseIndexHeaders(const std::vector<std::uint8_t>& file, std::int32_t count, bool hasOptionsByte,
                       std::int32_t storedFieldCount, std::vector<IndexHeaderType>& headers,
                       std::size_t& pos) {
  const std::size_t size = file.size();
  // Every header takes at least a name and a count: a larger count is damage,
  // found before anything is sized by it.
  constexpr std::size_t kMinHeaderSize = 1 + kShortNameLength + 4;
  if (static_cast<std::size_t>(count) > (size - pos) / kMinHeaderSize) return false;
  headers.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) {
    IndexHeaderType h;
    if (size - pos <= static_cast<std::size_t>(kShortNameLength)) return false;
    h.Name = le::LoadShortString(file.data() + pos, kShortNameLength);
    pos += 1 + kShortNameLength;
    if (size - pos <= 3) return false;
    h.FieldCount = le::LoadI32(file.data() + pos);
    pos += 4;
    if (h.FieldCount < 1 || static_cast<std::size_t>(h.FieldCount) > (size - pos) / 4) return false;
    h.FieldNumbers.resize(static_cast<std::size_t>(h.FieldCount));
    for (std::int32_t k = 0; k < h.FieldCount; ++k) {
      h.FieldNumbers[static_cast<std::size_t>(k)] = le::LoadI32(file.data() + pos);
      pos += 4;
    }
    const auto bitBytes = static_cast<std::size_t>((h.FieldCount + 7) / 8);
    if (size - pos < bitBytes) return false;
    h.AscendingBits.assign(file.begin() + static_cast<std::ptrdiff_t>(pos),
                           file.begin() + static_cast<std::ptrdiff_t>(pos + bitBytes));
    pos += bitBytes;
    if (size - pos < bitBytes) return false;
    h.CaseInsensitiveBits.assign(file.begin() + static_cast<std::ptrdiff_t>(pos),
                                 file.begin() + static_cast<std::ptrdiff_t>(pos + bitBytes));
    pos += bitBytes;
    if (size - pos < 1) return false;
    h.CaseInsensitive = file[pos++];
    if (size - pos < 1) return false;
    h.Descending = file[pos++];
    if (hasOptionsByte) {
      if (size - pos < 1) return false;
      h.IndexOptions = file[pos++];
    }
    if (!IsIndexHeaderUsable(h, storedFieldCount)) return false;
    headers.push_back(std::move(h));
  }
  return true;
}

// Whether the n values are a permutation of 0 .. n-1 (an index array that is
// not is damage): every value in range, and each of the n values marked
// once, so that a value seen twice leaves another one unmarked. The marks
// are bits (an eighth of a byte array, so that they stay in the cache) set
// by plain independent stores: the check runs on every array read.
bool IsPermutation(const std::int32_t* values, std::int32_t n) {
  const auto count = static_cast<std::size_t>(n);
  std::vector<std::uint64_t> seen((count + 63) / 64, 0);
  std::uint64_t* const marks = seen.data();
  const auto limit = static_cast<std::uint32_t>(n);
  std::uint32_t outside = 0;
  for (std::size_t j = 0; j < count; ++j) {
    const auto u = static_cast<std::uint32_t>(values[j]);
    outside |= u >= limit ? 1u : 0u;
    const std::uint32_t v = u < limit ? u : 0;
    marks[v >> 6] |= std::uint64_t{1} << (v & 63);
  }
  if (outside != 0) return false;
  std::size_t marked = 0;
  for (const std::uint64_t w : seen) marked += static_cast<std::size_t>(std::popcount(w));
  return marked == count;
}

// Appends a short string, an int32, raw bytes to a write buffer.
void put(std::vector<std::uint8_t>& out, std::int32_t v) {
  const std::size_t at = out.size();
  out.resize(at + 4);
  le::StoreI32(out.data() + at, v);
}

}  // namespace

void TDareDataManager::LoadIndexesFromDisk() {
  IndexFileImage.Forget();
  ClearIndexes();
  IndexChangeCount = TableHeader.ChangeCount;
  IndexVersion = TableHeader.Version;

  // The headers stand at the front of the file: read as much of it as they
  // take, starting with a piece that holds the headers of any usual table.
  constexpr std::int64_t kFirstPiece = 4000;
  const std::int64_t fileSize = std::max<std::int32_t>(IdxFile->GetSize(), 0);
  std::vector<std::uint8_t> file;
  auto readUpTo = [&](std::int64_t size) {
    const std::size_t had = file.size();
    file.resize(static_cast<std::size_t>(size));
    IdxFile->Seek(static_cast<std::int32_t>(had), 0);
    IdxFile->ReadBuffer(file.data() + had, static_cast<std::int32_t>(file.size() - had));
  };
  readUpTo(std::min(fileSize, kFirstPiece));

  std::vector<IndexHeaderType> headers;
  bool headersRead = false;
  std::int32_t storedChangeCount = TableHeader.ChangeCount;
  std::int32_t storedCount = 0;
  std::size_t pos = kIndexFileHeaderSize;
  if (file.size() >= static_cast<std::size_t>(kIndexFileHeaderSize)) {
    storedCount = le::LoadI32(file.data() + 4);
    if (storedCount > 0) {
      storedChangeCount = le::LoadI32(file.data());
      const double version = le::LoadF64(file.data() + 8);
      const bool hasOptionsByte = TableHeader.Version + kVersionEpsilon > lastFormatVersion;
      for (;;) {
        headers.clear();
        pos = kIndexFileHeaderSize;
        headersRead =
            ParseIndexHeaders(file, storedCount, hasOptionsByte, TableHeader.FieldCount, headers, pos);
        // Headers that run past the piece read so far: read more, up to the
        // whole file, which decides.
        if (headersRead || static_cast<std::int64_t>(file.size()) >= fileSize) break;
        readUpTo(std::min(fileSize, static_cast<std::int64_t>(file.size()) * 8));
      }
      if (headersRead) {
        IndexChangeCount = storedChangeCount;
        IndexVersion = version;
      }
    }
  }

  if (!headersRead) {
    // The definitions are lost with the file: the automatic ones are made
    // afresh from the field headers.
    ClearIndexes();
    CreateAutoIndexes();
    BuildAllIndexes();
    return;
  }

  for (IndexHeaderType& h : headers) AppendIndex(std::move(h), true);
  const std::int32_t recordCount = TableHeader.RecordCount;
  if (recordCount == 0) return;

  // Every array is RecordCount entries, back to back after the headers: the
  // file size tells whether all of them are there.
  const std::int64_t arrayBytes = 4 * static_cast<std::int64_t>(recordCount);
  const bool complete = storedChangeCount == TableHeader.ChangeCount &&
                        (fileSize - static_cast<std::int64_t>(pos)) / arrayBytes >= indexCount;
  if (!complete) {
    BuildAllIndexes();
    return;
  }
  StoredArrayRecordCount = recordCount;
  StoredArrayStamp = storedChangeCount;
  StoredArrayIndexCount = storedCount;
  for (std::int32_t i = 0; i < indexCount; ++i) {
    IndexArrays.SetStored(static_cast<std::size_t>(i), static_cast<std::int64_t>(pos) + i * arrayBytes);
  }
  // A file exactly as a whole write would make it may later be written in
  // pieces.
  std::vector<std::uint8_t> image = IndexFileHeaderBytes(storedChangeCount, IndexVersion, indexList);
  if (image.size() == pos && std::equal(image.begin(), image.end(), file.begin()) &&
      fileSize == static_cast<std::int64_t>(pos) + arrayBytes * indexCount) {
    NoteIndexFileWritten(IndexFileImage, IdxFile, recordCount, IndexArrays, std::move(image));
    // Large arrays are read in pieces as they are touched, from the file
    // the image describes (LoadStoredIndexArray).
    IndexFileReader.File = IdxFile;
    IndexFileReader.OnDamage = [this] { GiveUpIndexPieces(); };
  }
  // Design mode closes the files between operations: nothing waits there.
  if (IsDesignMode()) LoadTrustedIndexArrays();
}

bool TDareDataManager::IndexPiecesFileIntact() {
  if (IdxFile == nullptr || IndexFileImage.File != IdxFile || IndexFileReader.File != IdxFile ||
      IndexFileImage.Headers.size() < static_cast<std::size_t>(kIndexFileHeaderSize)) {
    return false;
  }
  std::uint8_t head[8];
  IdxFile->Seek(0, 0);
  return IdxFile->Read(head, sizeof head) == static_cast<std::int32_t>(sizeof head) &&
         le::LoadI32(head) == IndexFileImage.Stamp &&
         le::LoadI32(head + 4) == le::LoadI32(IndexFileImage.Headers.data() + 4);
}

void TDareDataManager::UntrustIndexFileBeforeRecordWrites(std::int32_t firstRecNo) {
  if (IdxFile == nullptr || DatFile == nullptr || TableReadOnly) return;
  TableHeaderType dat;
  InternalLoadTableHeader(dat);
  engine::UntrustIndexFileBeforeRecordWrites(IndexFileImage, *IdxFile, dat.RecordCount, dat.ChangeCount,
                                             TableHeader.ChangeCount, firstRecNo);
}

void TDareDataManager::GiveUpIndexPieces() {
  // The file no longer holds what the arrays were attached to: none of them
  // is trusted, and the file is written whole at the next save. Its stamp
  // says so at once, so that a later open sorts the indexes afresh instead
  // of meeting the damage again.
  IndexFileImage.Forget();
  for (std::uint8_t& valid : IndexValid) valid = 0;
  if (IdxFile == nullptr || DatFile == nullptr || TableReadOnly || IdxFile->GetSize() < kIndexFileHeaderSize)
    return;
  try {
    TableHeaderType dat;
    InternalLoadTableHeader(dat);
    WriteUntrustedIndexStamp(*IdxFile, dat.ChangeCount, TableHeader.ChangeCount);
  } catch (...) {
    // The damage is reported by the caller; the arrays are given up on all
    // the same.
  }
}

bool TDareDataManager::StoredArraysAttachInPieces() const {
  const std::int32_t n = StoredArrayRecordCount;
  return n >= IndexPieceMinimum() && n == TableHeader.RecordCount && IdxFile != nullptr &&
         IndexFileImage.File == IdxFile && IndexFileReader.File == IdxFile;
}

void TDareDataManager::LoadStoredIndexArray(std::size_t indexNo, std::int64_t storedAt) {
  const std::int32_t n = StoredArrayRecordCount;
  TaaIndexArray& array = IndexArrays.Raw(indexNo);
  array.Clear();
  if (StoredArraysAttachInPieces()) {
    // Attached without reading anything: each piece is read, and checked,
    // when something first touches it.
    array.AttachStored(IndexFileReader, storedAt, n);
    return;
  }
  bool intact = false;
  try {
    // The file must still be the one the arrays were trusted in: same
    // stamp, same number of headers, long enough.
    std::uint8_t head[8];
    if (IdxFile != nullptr && n > 0 && storedAt >= kIndexFileHeaderSize &&
        storedAt + 4 * static_cast<std::int64_t>(n) <= IdxFile->GetSize()) {
      IdxFile->Seek(0, 0);
      IdxFile->ReadBuffer(head, sizeof head);
      intact = le::LoadI32(head) == StoredArrayStamp && le::LoadI32(head + 4) == StoredArrayIndexCount;
    }
    if (intact) {
      // Read in one piece, straight into the array's memory.
      std::int32_t* values = array.AssignInPlace(n);
      IdxFile->Seek(static_cast<std::int32_t>(storedAt), 0);
      IdxFile->ReadBuffer(values, 4 * n);
      if constexpr (std::endian::native != std::endian::little) {
        for (std::int32_t j = 0; j < n; ++j)
          values[j] = le::LoadI32(reinterpret_cast<std::uint8_t*>(values + j));
      }
      intact = IsPermutation(values, n);
      if (!intact) array.Clear();
      if (intact) array.MarkSaved();  // as the file holds it
    }
  } catch (...) {
    // The array waits in the file still.
    array.Clear();
    IndexArrays.SetStored(indexNo, storedAt);
    throw;
  }
  if (intact) return;

  // Damage: no array of this file is trusted any more. Those not read yet
  // are rebuilt now, as opening would have rebuilt them; an index already
  // given up on (stale) stays so.
  std::vector<std::size_t> rebuild;
  if (IndexValid[indexNo] == 1) rebuild.push_back(indexNo);
  for (std::size_t i = 0; i < IndexArrays.size(); ++i) {
    if (!IndexArrays.IsStored(i)) continue;
    IndexArrays.Discard(i);
    if (IndexValid[i] == 1) rebuild.push_back(i);
  }
  IndexArrays.Raw(indexNo).Clear();
  for (const std::size_t i : rebuild) IndexValid[i] = 0;
  // Changes read the trusted arrays before they touch a record, so the
  // records are still those the arrays were stored for; when they are not
  // (the table is being emptied) the indexes stay stale and are sorted when
  // next needed.
  if (TableHeader.RecordCount != n || rebuild.empty()) return;
  ReportBuildProgress(0, true, false);
  for (std::size_t k = 0; k < rebuild.size(); ++k) {
    BuildIndex(static_cast<std::int32_t>(rebuild[k]));
    ReportBuildProgress(static_cast<double>(k + 1) / static_cast<double>(rebuild.size()) * 100.0, false,
                        false);
  }
  ReportBuildProgress(100, false, true);
}

void TDareDataManager::SaveIndexesToDisk() {
  // The file is about to be cut: trusted arrays still waiting in it come in
  // first. What stays there belongs to stale indexes, sorted afresh before
  // they are next used: nothing may point into the old file once it is cut.
  LoadTrustedIndexArrays();
  IndexFileImage.Forget();
  for (std::size_t i = 0; i < IndexArrays.size(); ++i) {
    IndexArrays.Discard(i);
    if (IndexArrays.Raw(i).HasStoredChunks()) IndexArrays.Raw(i).Clear();
  }
  IndexChangeCount = TableHeader.ChangeCount;
  IdxFile->SetSize(0);
  IdxFile->Seek(0, 0);
  if (static_cast<std::size_t>(indexCount) != indexList.size()) {
    throw bidlark::Exception(
        "Error in TDareDataManager.SaveIndexesToDisk - indexCount <> indexList.Count! IndexCount = " +
        std::to_string(indexCount) + ", indexList.Count = " + std::to_string(indexList.size()));
  }
  constexpr std::size_t kWriteChunk = 1u << 20;
  std::vector<std::uint8_t> headers = IndexFileHeaderBytes(IndexChangeCount, IndexVersion, indexList);
  std::vector<std::uint8_t> out;
  out.reserve(kWriteChunk + 4096);
  auto flush = [&](bool always) {
    if (!out.empty() && (always || out.size() >= kWriteChunk)) {
      IdxFile->WriteBuffer(out.data(), static_cast<std::int32_t>(out.size()));
      out.clear();
    }
  };
  out = headers;
  flush(false);

  const std::int32_t recordCount = TableHeader.RecordCount;
  if (recordCount > 0) {
    std::vector<std::int32_t> values(static_cast<std::size_t>(recordCount));
    for (std::int32_t i = 0; i < indexCount; ++i) {
      if (IndexValid[static_cast<std::size_t>(i)] == 0) BuildIndex(i);
      const TaaIndexArray& array = IndexArrays[static_cast<std::size_t>(i)];
      std::fill(values.begin(), values.end(), 0);
      array.CopyTo(values.data(), 0, std::min(array.Count(), recordCount));
      for (const std::int32_t v : values) {
        put(out, v);
        if (out.size() >= kWriteChunk) flush(false);
      }
    }
  }
  flush(true);
  NoteIndexFileWritten(IndexFileImage, IdxFile, recordCount, IndexArrays, std::move(headers));
}

void TDareDataManager::FlushIndexesToDisk() {
  std::int32_t stamp = -1;
  if (IdxFile->GetSize() >= kIndexFileHeaderSize) {
    std::uint8_t b[kIndexFileHeaderSize];
    IdxFile->Seek(0, 0);
    IdxFile->ReadBuffer(b, kIndexFileHeaderSize);
    stamp = le::LoadI32(b);
  }
  if (stamp == TableHeader.ChangeCount) return;
  // An edit keeps the file's layout: only its changed entries are written,
  // once every index is sorted as a whole write would sort it.
  bool written = false;
  if (!IsDesignMode() && static_cast<std::size_t>(indexCount) == indexList.size()) {
    for (std::int32_t i = 0; i < indexCount; ++i) {
      if (IndexValid[static_cast<std::size_t>(i)] == 0) BuildIndex(i);
    }
    written = WriteChangedIndexPieces(
        IndexFileImage, TaaIndexFileState{IdxFile, indexList, IndexArrays, TableHeader.RecordCount,
                                          TableHeader.ChangeCount, IndexVersion, [this] {
                                            TableHeaderType dat;
                                            InternalLoadTableHeader(dat);
                                            return dat.ChangeCount;
                                          }});
  }
  if (written) {
    IndexChangeCount = TableHeader.ChangeCount;
    StoredArrayStamp = IndexChangeCount;
    return;
  }
  SaveIndexesToDisk();
}

std::vector<std::string> TDareDataManager::IndexFileProblems() {
  const std::string file = "the index file";
  if (IdxFile == nullptr) return {file + " is not open"};
  const std::int64_t fileSize = std::max<std::int32_t>(IdxFile->GetSize(), 0);
  if (fileSize < kIndexFileHeaderSize) {
    return {file + " holds " + std::to_string(fileSize) + " bytes, fewer than its " +
            std::to_string(kIndexFileHeaderSize) + "-byte header"};
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(fileSize));
  IdxFile->Seek(0, 0);
  IdxFile->ReadBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  const std::int32_t stamp = le::LoadI32(bytes.data());
  const std::int32_t count = le::LoadI32(bytes.data() + 4);
  if (count <= 0) return {file + " holds no index headers (count " + std::to_string(count) + ")"};
  std::vector<IndexHeaderType> headers;
  std::size_t pos = kIndexFileHeaderSize;
  const bool hasOptionsByte = TableHeader.Version + kVersionEpsilon > lastFormatVersion;
  if (!ParseIndexHeaders(bytes, count, hasOptionsByte, TableHeader.FieldCount, headers, pos)) {
    return {file + ": its " + std::to_string(count) +
            " index headers are cut short or name fields the table does not have (the index definitions "
            "in use were made afresh)"};
  }
  std::vector<std::string> problems;
  if (static_cast<std::size_t>(count) != indexList.size()) {
    problems.push_back(file + " holds " + std::to_string(count) + " index headers, the table uses " +
                       std::to_string(indexList.size()) + " indexes");
    return problems;
  }
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (!SameTextAscii(headers[i].Name, indexList[i].Name)) {
      problems.push_back(file + ": index header " + std::to_string(i) + " is \"" + headers[i].Name +
                         "\", the table uses \"" + indexList[i].Name + "\" there");
      return problems;
    }
  }
  const std::int32_t recordCount = TableHeader.RecordCount;
  // Arrays saved before the last change are out of date, not damaged:
  // opening sorts every index again from the records and nothing reads them.
  if (stamp != TableHeader.ChangeCount) return problems;
  const std::int64_t arrayBytes = 4 * static_cast<std::int64_t>(recordCount);
  const std::int64_t expected = static_cast<std::int64_t>(pos) + (recordCount > 0 ? arrayBytes * count : 0);
  if (fileSize != expected) {
    problems.push_back(file + " holds " + std::to_string(fileSize) + " bytes, its headers and " +
                       std::to_string(count) + " arrays of " + std::to_string(recordCount) +
                       " records take " + std::to_string(expected));
    if (fileSize < expected) return problems;
  }
  if (recordCount == 0 || !RecordsArray) return problems;
  TaaRecordReader records(*RecordsArray, recordCount, Layout.RecordSize);
  std::vector<std::int32_t> values(static_cast<std::size_t>(recordCount));
  for (std::int32_t i = 0; i < count; ++i) {
    const std::string name =
        file + ": the array of index \"" + indexList[static_cast<std::size_t>(i)].Name + "\"";
    const std::uint8_t* stored =
        bytes.data() + pos + static_cast<std::size_t>(i) * static_cast<std::size_t>(arrayBytes);
    for (std::int32_t j = 0; j < recordCount; ++j)
      values[static_cast<std::size_t>(j)] = le::LoadI32(stored + 4 * j);
    if (!IsPermutation(values.data(), recordCount)) {
      problems.push_back(name + " does not hold every record exactly once");
      continue;
    }
    const TaaIndexKey& key = GetIndexKey(i);
    for (std::int32_t k = 1; k < recordCount; ++k) {
      const std::int32_t previous = values[static_cast<std::size_t>(k - 1)];
      records.Lock(previous);
      const std::uint8_t* prev = records.Get(previous);
      const int c = CompareRecordKeys(key, records.Get(values[static_cast<std::size_t>(k)]), prev);
      records.Unlock(previous);
      if (c < 0) {
        problems.push_back(name + " is out of order at position " + std::to_string(k));
        break;
      }
    }
  }
  return problems;
}

std::int32_t TDareDataManager::InternalGetIndexNo(const std::string& name) const {
  for (std::size_t i = 0; i < indexList.size(); ++i) {
    if (SameTextAscii(name, indexList[i].Name)) return static_cast<std::int32_t>(i);
  }
  throw bidlark::Exception("Error in TDareDataManager.InternalGetIndexNo - Index \"" + name +
                           "\" not found!");
}

}  // namespace bidlark::engine

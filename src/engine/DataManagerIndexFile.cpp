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

#include <algorithm>
#include <string>
#include <vector>

#include "codec/Exception.h"
#include "engine/DataManager.h"
#include "engine/IndexNames.h"
#include "engine/LittleEndian.h"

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

// Appends a short string, an int32, raw bytes to a write buffer.
void put(std::vector<std::uint8_t>& out, std::int32_t v) {
  const std::size_t at = out.size();
  out.resize(at + 4);
  le::StoreI32(out.data() + at, v);
}

}  // namespace

void TDareDataManager::LoadIndexesFromDisk() {
  ClearIndexes();
  IndexChangeCount = TableHeader.ChangeCount;
  IndexVersion = TableHeader.Version;

  const std::int32_t fileSize = IdxFile->GetSize();
  std::vector<std::uint8_t> file(static_cast<std::size_t>(std::max(fileSize, 0)));
  if (!file.empty()) {
    IdxFile->Seek(0, 0);
    IdxFile->ReadBuffer(file.data(), static_cast<std::int32_t>(file.size()));
  }

  std::vector<IndexHeaderType> headers;
  bool headersRead = false;
  std::int32_t storedChangeCount = TableHeader.ChangeCount;
  std::size_t pos = kIndexFileHeaderSize;
  if (file.size() >= static_cast<std::size_t>(kIndexFileHeaderSize)) {
    const std::int32_t count = le::LoadI32(file.data() + 4);
    if (count > 0) {
      storedChangeCount = le::LoadI32(file.data());
      const double version = le::LoadF64(file.data() + 8);
      const bool hasOptionsByte = TableHeader.Version + kVersionEpsilon > lastFormatVersion;
      headersRead = ParseIndexHeaders(file, count, hasOptionsByte, TableHeader.FieldCount, headers, pos);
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

  bool complete = storedChangeCount == TableHeader.ChangeCount;
  if (complete) {
    const auto n = static_cast<std::size_t>(recordCount);
    std::vector<std::int32_t> values(n);
    std::vector<std::uint8_t> seen(n);
    for (std::int32_t i = 0; i < indexCount && complete; ++i) {
      if ((file.size() - pos) / 4 < n) {
        complete = false;
        break;
      }
      std::fill(seen.begin(), seen.end(), std::uint8_t{0});
      for (std::size_t k = 0; k < n; ++k) {
        const std::int32_t r = le::LoadI32(file.data() + pos + 4 * k);
        // An array that is not a permutation of the records is damage.
        if (r < 0 || r >= recordCount || seen[static_cast<std::size_t>(r)] != 0) {
          complete = false;
          break;
        }
        seen[static_cast<std::size_t>(r)] = 1;
        values[k] = r;
      }
      if (!complete) break;
      IndexArrays[static_cast<std::size_t>(i)].Assign(values);
      pos += 4 * n;
    }
  }
  if (!complete) BuildAllIndexes();
}

void TDareDataManager::SaveIndexesToDisk() {
  IndexChangeCount = TableHeader.ChangeCount;
  IdxFile->SetSize(0);
  IdxFile->Seek(0, 0);
  if (static_cast<std::size_t>(indexCount) != indexList.size()) {
    throw bidlark::Exception(
        "Error in TDareDataManager.SaveIndexesToDisk - indexCount <> indexList.Count! IndexCount = " +
        std::to_string(indexCount) + ", indexList.Count = " + std::to_string(indexList.size()));
  }
  constexpr std::size_t kWriteChunk = 1u << 20;
  std::vector<std::uint8_t> out;
  out.reserve(kWriteChunk + 4096);
  auto flush = [&](bool always) {
    if (!out.empty() && (always || out.size() >= kWriteChunk)) {
      IdxFile->WriteBuffer(out.data(), static_cast<std::int32_t>(out.size()));
      out.clear();
    }
  };

  put(out, IndexChangeCount);
  put(out, indexCount);
  out.resize(out.size() + 8);
  le::StoreF64(out.data() + out.size() - 8, IndexVersion);
  for (const IndexHeaderType& h : indexList) {
    const std::size_t at = out.size();
    out.resize(at + 1 + kShortNameLength);
    le::StoreShortString(out.data() + at, h.Name, kShortNameLength);
    const auto n = static_cast<std::int32_t>(h.FieldNumbers.size());
    put(out, n);
    for (const std::int32_t f : h.FieldNumbers) put(out, f);
    const auto bitBytes = static_cast<std::size_t>((n + 7) / 8);
    for (const auto* bits : {&h.AscendingBits, &h.CaseInsensitiveBits}) {
      for (std::size_t k = 0; k < bitBytes; ++k)
        out.push_back(k < bits->size() ? (*bits)[k] : std::uint8_t{0});
    }
    out.push_back(h.CaseInsensitive);
    out.push_back(h.Descending);
    out.push_back(h.IndexOptions);
    flush(false);
  }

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
}

void TDareDataManager::FlushIndexesToDisk() {
  std::int32_t stamp = -1;
  if (IdxFile->GetSize() >= kIndexFileHeaderSize) {
    std::uint8_t b[kIndexFileHeaderSize];
    IdxFile->Seek(0, 0);
    IdxFile->ReadBuffer(b, kIndexFileHeaderSize);
    stamp = le::LoadI32(b);
  }
  if (stamp != TableHeader.ChangeCount) SaveIndexesToDisk();
}

std::int32_t TDareDataManager::InternalGetIndexNo(const std::string& name) const {
  for (std::size_t i = 0; i < indexList.size(); ++i) {
    if (SameTextAscii(name, indexList[i].Name)) return static_cast<std::int32_t>(i);
  }
  throw bidlark::Exception("Error in TDareDataManager.InternalGetIndexNo - Index \"" + name +
                           "\" not found!");
}

}  // namespace bidlark::engine

/*
 * Reads and rewrites parts of the index file, relying on a remembered image of its headers, stamp
 * and size to tell whether the file is still the known one. A whole write is recorded in the image
 * first; later piece reads and piece writes compare the file with it and refuse on a mismatch, by
 * raising or by returning false. Code that changes the stamp must keep the image in step, or leave
 * it stale on purpose so that the pieces are no longer used.
 */
#include "engine/index/IndexFilePieces.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "codec/Exception.h"
#include "engine/support/LittleEndian.h"

namespace bidlark::engine {

namespace {

// Four chunks of a bulk load: below that a whole read costs no more than the
// few chunks a search touches.
std::int32_t pieceMinimum = 4 * TaaIndexArray::kLoadFill;

void put(std::vector<std::uint8_t>& out, std::int32_t v) {
  const std::size_t at = out.size();
  out.resize(at + 4);
  le::StoreI32(out.data() + at, v);
}

// Overwrites the first four bytes only and leaves the file position behind them, so callers seek
// again before their next access.
void WriteStamp(files::TAbstractFile& file, std::int32_t stamp) {
  std::uint8_t b[4];
  le::StoreI32(b, stamp);
  file.Seek(0, 0);
  file.WriteBuffer(b, 4);
}

// A stamp equal neither to the data file's change counter nor to the
// table's, nor to any counter either of them reaches later: the counters
// only grow (an emptied table starts again at 0, and its index file is
// written whole at once), so one below the data file's stays behind for as
// long as the index file is left out of date, over any number of flushes.
std::int32_t UntrustedStamp(std::int32_t datChangeCount) {
  return datChangeCount - 1;
}

}  // namespace

// The image is not updated here: its old stamp no longer matches the file, which is what makes a
// later piece write return false.
void WriteUntrustedIndexStamp(files::TAbstractFile& file, std::int32_t datChangeCount,
                              std::int32_t tableChangeCount) {
  (void)tableChangeCount;  // never below the data file's
  WriteStamp(file, UntrustedStamp(datChangeCount));
}

std::int32_t IndexPieceMinimum() {
  return pieceMinimum;
}

void TEST_SetIndexPieceMinimum(std::int32_t entries) {
  pieceMinimum = entries;
}

// OnDamage runs before the throw, so the owner has already reacted when the exception reaches the
// caller.
void TaaIndexFileSource::Damaged(const std::string& why) {
  if (OnDamage) OnDamage();
  throw Exception("Error in TDareDataManager.LoadIndexArray - " + why +
                  "; the indexes are sorted afresh from the records when next used.");
}

void TaaIndexFileSource::ReadEntries(std::int64_t at, std::int32_t* dest, std::int32_t n,
                                     std::int32_t limit) {
  files::TAbstractFile* const file = File;
  // A forgotten image has a null File and fails here too. The header size is checked because the
  // index count is read from Headers at byte 4 below.
  if (file == nullptr || image_.File != file ||
      image_.Headers.size() < static_cast<std::size_t>(kIndexFileHeaderSize))
    Damaged("the index file was closed or rewritten");
  const std::int64_t end = at + 4 * static_cast<std::int64_t>(n);
  // Outside an Operation scope checkedSize_ stays -1, so each read verifies the head again; inside
  // one, later reads only compare their range with the size found first.
  if (checkedSize_ < 0) {
    std::uint8_t head[8];
    file->Seek(0, 0);
    const std::int64_t size = file->GetSize();
    if (file->Read(head, sizeof head) != static_cast<std::int32_t>(sizeof head) ||
        le::LoadI32(head) != image_.Stamp ||
        le::LoadI32(head + 4) != le::LoadI32(image_.Headers.data() + 4)) {
      Damaged("the index file was changed by another program");
    }
    // Kept only once the head has matched, so a failed check is not remembered as a good one.
    if (operations_ > 0) checkedSize_ = size;
    if (at < kIndexFileHeaderSize || end > size) Damaged("the index file was changed by another program");
  } else if (at < kIndexFileHeaderSize || end > checkedSize_) {
    Damaged("the index file was changed by another program");
  }
  file->Seek(static_cast<std::int32_t>(at), 0);
  if (file->Read(dest, 4 * n) != 4 * n) Damaged("the index file is cut short");
  if constexpr (std::endian::native != std::endian::little) {
    for (std::int32_t j = 0; j < n; ++j) dest[j] = le::LoadI32(reinterpret_cast<std::uint8_t*>(dest + j));
  }
  std::uint32_t outside = 0;
  const auto bound = static_cast<std::uint32_t>(limit);
  // The unsigned cast lets one comparison cover both ends: with a limit of 100, entry 99 passes,
  // while 100 and -1 (which becomes 4294967295) are both rejected.
  for (std::int32_t j = 0; j < n; ++j) outside |= static_cast<std::uint32_t>(dest[j]) >= bound ? 1u : 0u;
  if (outside != 0) Damaged("the index file is damaged (an entry names no record)");
  ++Reads;
}

std::vector<std::uint8_t> IndexFileHeaderBytes(std::int32_t stamp, double version,
                                               const std::vector<IndexHeaderType>& indexes) {
  std::vector<std::uint8_t> out;
  put(out, stamp);
  put(out, static_cast<std::int32_t>(indexes.size()));
  out.resize(out.size() + 8);
  le::StoreF64(out.data() + out.size() - 8, version);
  for (const IndexHeaderType& h : indexes) {
    const std::size_t at = out.size();
    out.resize(at + 1 + kShortNameLength);
    le::StoreShortString(out.data() + at, h.Name, kShortNameLength);
    const auto n = static_cast<std::int32_t>(h.FieldNumbers.size());
    put(out, n);
    for (const std::int32_t f : h.FieldNumbers) put(out, f);
    // One bit per field, rounded up to whole bytes: 9 fields take (9 + 7) / 8 = 2 bytes. Bit
    // arrays shorter than that are padded with zeros, so the header's length depends only on the
    // field count.
    const auto bitBytes = static_cast<std::size_t>((n + 7) / 8);
    for (const auto* bits : {&h.AscendingBits, &h.CaseInsensitiveBits}) {
      for (std::size_t k = 0; k < bitBytes; ++k)
        out.push_back(k < bits->size() ? (*bits)[k] : std::uint8_t{0});
    }
    out.push_back(h.CaseInsensitive);
    out.push_back(h.Descending);
    out.push_back(h.IndexOptions);
  }
  return out;
}

void NoteIndexFileWritten(TaaIndexFileImage& image, files::TAbstractFile* file, std::int32_t recordCount,
                          TaaIndexArrayList& arrays, std::vector<std::uint8_t> headers) {
  image.File = file;
  image.Stamp = le::LoadI32(headers.data());
  image.RecordCount = recordCount;
  // Must be computed before headers is moved from below. With 600 header bytes, 100 records and 2
  // arrays, the size is 600 + 4 * 100 * 2 = 1400.
  image.Size =
      static_cast<std::int64_t>(headers.size()) +
      (recordCount > 0 ? 4 * static_cast<std::int64_t>(recordCount) * static_cast<std::int64_t>(arrays.size())
                       : 0);
  image.Headers = std::move(headers);
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    // An array still waiting in the file is what the file holds.
    if (!arrays.IsStored(i)) arrays.Raw(i).MarkSaved();
  }
}

bool WriteChangedIndexPieces(TaaIndexFileImage& image, const TaaIndexFileState& table) {
  files::TAbstractFile* file = table.File;
  TaaIndexArrayList& arrays = table.Arrays;
  const std::int32_t n = table.RecordCount;
  const auto count = static_cast<std::int32_t>(table.Indexes.size());
  if (file == nullptr || image.File != file || n != image.RecordCount || n <= 0 ||
      arrays.size() != table.Indexes.size()) {
    return false;
  }
  const std::int32_t stamp = table.ChangeCount;
  std::vector<std::uint8_t> headers = IndexFileHeaderBytes(stamp, table.Version, table.Indexes);
  // The comparison skips the first four bytes, because the stamp is expected to differ; a change
  // in the version, the index count or a definition forces a whole write.
  if (headers.size() != image.Headers.size() ||
      !std::equal(headers.begin() + 4, headers.end(), image.Headers.begin() + 4) ||
      file->GetSize() != image.Size) {
    return false;
  }
  std::uint8_t onDisk[4];
  file->Seek(0, 0);
  file->ReadBuffer(onDisk, 4);
  if (le::LoadI32(onDisk) != image.Stamp) return false;
  // Every array must be complete, as a whole write would make it.
  for (std::int32_t i = 0; i < count; ++i) {
    const auto at = static_cast<std::size_t>(i);
    // Stored arrays are not asked for their count, since their entries are still those in the
    // file.
    if (!arrays.IsStored(at) && arrays[at].Count() != n) return false;
  }

  // A stamp neither the data file nor the table has: the arrays are not
  // trusted while they are being written.
  const std::int32_t pending = UntrustedStamp(table.DatChangeCount());
  WriteStamp(*file, pending);
  // The image follows each stamp written. If a later write throws, it still agrees with the file,
  // and arrays not yet marked saved keep their changed range for another attempt.
  image.Stamp = pending;

  const auto base = static_cast<std::int64_t>(headers.size());
  std::vector<std::int32_t> values;
  std::vector<std::uint8_t> bytes;
  for (std::int32_t i = 0; i < count; ++i) {
    const auto at = static_cast<std::size_t>(i);
    if (arrays.IsStored(at)) continue;
    TaaIndexArray& array = arrays[at];
    // The changed range is clamped to the n entries the file has per array, and an empty one
    // writes nothing. With base 600, n = 100, array 1 and first = 7, the entries go to byte 600 +
    // (100 + 7) * 4 = 1028.
    const std::int32_t first = std::max(array.ChangedFirst(), 0);
    const std::int32_t end = std::min(array.ChangedEnd(), n);
    if (first < end) {
      const auto entries = static_cast<std::size_t>(end - first);
      values.resize(entries);
      array.CopyTo(values.data(), first, end - first);
      bytes.resize(4 * entries);
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(bytes.data(), values.data(), bytes.size());
      } else {
        for (std::size_t k = 0; k < entries; ++k) le::StoreI32(bytes.data() + 4 * k, values[k]);
      }
      file->Seek(static_cast<std::int32_t>(base + (static_cast<std::int64_t>(i) * n + first) * 4), 0);
      file->WriteBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    }
    // Only after the write, as this gives up the record of which positions changed.
    array.MarkSaved();
  }
  WriteStamp(*file, stamp);
  image.Stamp = stamp;
  // Size and RecordCount need no update, since both were required to match at the start.
  image.Headers = std::move(headers);
  return true;
}

void UntrustIndexFileBeforeRecordWrites(TaaIndexFileImage& image, files::TAbstractFile& file,
                                        std::int32_t datRecordCount, std::int32_t datChangeCount,
                                        std::int32_t tableChangeCount, std::int32_t firstRecNo) {
  (void)tableChangeCount;  // never below the data file's
  // A file shorter than its header has no stamp to replace. With 50 records counted, firstRecNo 50
  // is an append and returns, while 49 replaces a counted record and goes on.
  if (file.GetSize() < kIndexFileHeaderSize || firstRecNo >= datRecordCount) return;
  std::uint8_t onDisk[4];
  file.Seek(0, 0);
  file.ReadBuffer(onDisk, 4);
  const std::int32_t stamp = le::LoadI32(onDisk);
  // A stamp that already differs is left alone, so repeated calls before the next flush write it
  // once: at counter 12 the first call changes 12 to 11, and the second finds 11 and returns.
  if (stamp != datChangeCount) return;
  const std::int32_t untrusted = UntrustedStamp(datChangeCount);
  WriteStamp(file, untrusted);
  // Updated only if the image matched the file until now; an image that was already out of step
  // must stay so, or a piece write would accept a file it does not know.
  if (image.File == &file && image.Stamp == stamp) image.Stamp = untrusted;
}

}  // namespace bidlark::engine

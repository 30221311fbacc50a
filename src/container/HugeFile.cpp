/*
 * Presents a chain of part files as one run of bytes. A part begins with a header that gives the
 * part size and names its successor, and logical offsets count the payload behind the headers.
 * Reads and writes reach transfer, which finds the part by dividing the offset by partDataSize_
 * and works through an interface shared by disk and memory parts. The chain keeps its own size_
 * and position_, while the parts' positions are set before use. Opening follows the names from
 * header to header, and growing adds a part and links it to its predecessor. Copying, renaming and
 * deleting a disk chain walk the headers in the files instead of the open parts.
 */
#include "container/HugeFile.h"

#include <algorithm>
#include <cerrno>
#include <istream>
#include <ostream>
#include <set>

#include "codec/Exception.h"
#include "container/CaseFold.h"

namespace bidlark::container {

namespace {

constexpr std::int32_t kPartCopyChunk = 61440;
constexpr std::int32_t kChainCopyChunk = 524288;

// Read when a chain object is constructed, so a change does not reach chains that already exist.
std::int64_t gDefaultMaxPartSize = kDefaultMaxPartSize;

[[noreturn]] void raise(const std::string& message) {
  throw bidlark::Exception(message);
}

// A successor name must be a plain file name in the chain's folder: a name
// from a damaged or hostile header may not lead the chain elsewhere.
bool isPlainPartName(const std::string& name) {
  // An empty name fails too. Where an empty successor means the end of the chain, the caller has
  // to test for it first, as openFilesChain does.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Folds a name byte by byte for the sets of visited parts, so that a header naming a visited part
// in other letter case is still recognised as a loop.
std::string foldedKey(const std::string& name) {
  std::string key = name;
  for (char& c : key) c = static_cast<char>(FoldCase(static_cast<std::uint8_t>(c)));
  return key;
}

}  // namespace

// --- TSFSAbstractFile -----------------------------------------------------

TSFSAbstractFile::TSFSAbstractFile(std::string fileName, bool readOnly, bool exclusive)
    : fileName_(std::move(fileName)), readOnly_(readOnly), exclusive_(exclusive) {}

// Measures by seeking to the end and back. A class whose Seek from the end calls GetSize, as
// TSFSDiskFile does, must override this, or the two would call each other without end.
std::int64_t TSFSAbstractFile::GetSize() {
  const std::int64_t pos = Seek(0, 1);
  const std::int64_t size = Seek(0, 2);
  Seek(pos, 0);
  return size;
}

// A count of 0 copies the whole source from its first byte; any other count starts at the source's
// current position. The bytes land at this file's own position, and a short read or write raises.
std::int64_t TSFSAbstractFile::CopyFrom(TSFSAbstractFile& source, std::int64_t count) {
  if (count == 0) {
    source.Seek(0, 0);
    count = source.GetSize();
  }
  // The buffer is no larger than the copy needs. For 100000 bytes it holds 61440, and the loop
  // moves 61440 and then 38560.
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::int64_t>(count, kPartCopyChunk)));
  std::int64_t left = count;
  while (left > 0) {
    const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(left, kPartCopyChunk));
    source.ReadBuffer(chunk.data(), n);
    WriteBuffer(chunk.data(), n);
    left -= n;
  }
  return count;
}

// Fills the pieces in order through Read; count is the number of pieces, not of bytes. A short
// piece ends the loop, because later pieces would otherwise hold bytes from the wrong place. An
// error is reported as -1 only if nothing was read before it.
std::int32_t TSFSAbstractFile::ReadPieces(const OsFile::Piece* pieces, std::int32_t count) {
  std::int32_t done = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    const auto want = static_cast<std::int32_t>(pieces[i].count);
    const std::int32_t got = Read(pieces[i].buffer, want);
    if (got < 0) return done > 0 ? done : -1;
    done += got;
    if (got < want) break;
  }
  return done;
}

// Turns a short read into an exception. The position has by then moved past whatever was read.
void TSFSAbstractFile::ReadBuffer(void* buffer, std::int32_t count) {
  if (count != 0 && Read(buffer, count) != count) raise("TSFSAbstractFile.ReadBuffer - Stream read error");
}

void TSFSAbstractFile::WriteBuffer(const void* buffer, std::int32_t count) {
  if (count != 0 && Write(buffer, count) != count) raise("TSFSAbstractFile.WriteBuffer - Stream write error");
}

// --- TSFSDiskFile ---------------------------------------------------------

TSFSDiskFile::TSFSDiskFile(std::string fileName, bool readOnly, bool exclusive)
    : TSFSAbstractFile(std::move(fileName), readOnly, exclusive), folder_(osExtractFolder(fileName_)) {}

TSFSDiskFile::~TSFSDiskFile() {
  Close();
}

// Sharing is fixed when the file is opened, so an open file has to be closed and opened again.
// lastOsError_ then tells how that went.
void TSFSDiskFile::SetExclusive(bool value) {
  if (value == exclusive_) return;
  exclusive_ = value;
  if (IsOpen()) Reopen();
}

void TSFSDiskFile::SetReadOnly(bool value) {
  if (value == readOnly_) return;
  readOnly_ = value;
  if (IsOpen()) Reopen();
}

// exclusive_ overrides share_. The position goes back to 0 whether or not the open succeeds, which
// is why Reopen has to save it.
bool TSFSDiskFile::Open(bool create) {
  OsOpenMode mode;
  mode.access = readOnly_ ? OsAccess::Read : OsAccess::ReadWrite;
  mode.share = exclusive_ ? OsShare::Exclusive : share_;
  mode.create = create;
  mode.randomAccess = true;
  lastOsError_ = file_.open(fileName_, mode);
  position_ = 0;
  return lastOsError_ == 0;
}

bool TSFSDiskFile::Reopen() {
  const std::int64_t pos = position_;
  Close();
  const bool ok = Open(false);
  position_ = pos;
  return ok;
}

// Written data is synced before the handle goes away; a file opened for reading has nothing to
// sync. Calling this on a closed file does nothing, so the destructor may follow an explicit
// Close.
void TSFSDiskFile::Close() {
  if (!file_.isOpen()) return;
  if (file_.canWrite()) (void)file_.sync();
  file_.close();
}

void TSFSDiskFile::FlushBuffers() {
  if (file_.isOpen() && file_.canWrite()) (void)file_.sync();
}

void TSFSDiskFile::SetSize(std::int64_t newSize) {
  // EBADF stands for a closed file, so that case raises through the same path as a failing resize.
  const int rc = file_.isOpen() ? file_.setSize(newSize) : EBADF;
  if (rc != 0) raise(osErrorText(rc));
  position_ = newSize;
}

std::int64_t TSFSDiskFile::GetSize() {
  return file_.isOpen() ? file_.size() : -1;
}

// The position is kept here and passed with each read. It advances by the bytes actually read and
// stays put on failure.
std::int32_t TSFSDiskFile::Read(void* buffer, std::int32_t count) {
  if (!file_.isOpen() || count < 0) return -1;
  const std::int64_t n = file_.readAt(position_, buffer, count);
  if (n < 0) return -1;
  position_ += n;
  return static_cast<std::int32_t>(n);
}

std::int32_t TSFSDiskFile::ReadPieces(const OsFile::Piece* pieces, std::int32_t count) {
  if (!file_.isOpen() || count < 0) return -1;
  const std::int64_t n = file_.readPiecesAt(position_, pieces, count);
  if (n < 0) return -1;
  position_ += n;
  return static_cast<std::int32_t>(n);
}

// With a size of 100, offset -30 from origin 2 gives 70. A target below 0 returns -1 and leaves
// the position alone, while one past the end is accepted.
std::int64_t TSFSDiskFile::Seek(std::int64_t offset, int origin) {
  std::int64_t target = offset;
  if (origin == 1)
    target = position_ + offset;
  else if (origin == 2)
    target = GetSize() + offset;
  if (target < 0) return -1;
  position_ = target;
  return position_;
}

std::int32_t TSFSDiskFile::Write(const void* buffer, std::int32_t count) {
  if (!file_.isOpen() || count < 0) return -1;
  // A write of zero bytes sets the file's size to the current position, cutting or extending it.
  // TSFSMemoryFile::Write and TSFSHugeFile::Write change nothing for a count of 0.
  if (count == 0) return file_.setSize(position_) == 0 ? 0 : -1;
  const std::int64_t n = file_.writeAt(position_, buffer, count);
  if (n < 0) return -1;
  position_ += n;
  return static_cast<std::int32_t>(n);
}

// --- TSFSMemoryFile -------------------------------------------------------

TSFSMemoryFile::TSFSMemoryFile(std::string fileName, bool readOnly, bool exclusive)
    : TSFSAbstractFile(std::move(fileName), readOnly, exclusive) {}

// A memory file has no stored content to open, so opening always starts an empty one. Existing
// content is loaded afterwards with CopyFrom.
bool TSFSMemoryFile::Open(bool create) {
  if (!create) raise("TSFSMemoryFile.Open - File cannot be open, only creation is available.");
  data_.clear();
  position_ = 0;
  open_ = true;
  return true;
}

void TSFSMemoryFile::Close() {
  // Swapping with an empty vector gives up the buffer, where clear() could keep its capacity.
  std::vector<std::uint8_t>().swap(data_);
  position_ = 0;
  open_ = false;
}

void TSFSMemoryFile::SetSize(std::int64_t newSize) {
  data_.resize(static_cast<std::size_t>(std::max<std::int64_t>(0, newSize)));
  position_ = newSize;
}

std::int64_t TSFSMemoryFile::GetSize() {
  return open_ ? static_cast<std::int64_t>(data_.size()) : -1;
}

std::int32_t TSFSMemoryFile::Read(void* buffer, std::int32_t count) {
  if (!open_ || count < 0) return -1;
  const auto size = static_cast<std::int64_t>(data_.size());
  // At or past the end this is an empty read, not an error; -1 is kept for a closed file or a
  // negative count.
  if (position_ >= size) return 0;
  const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(count, size - position_));
  std::memcpy(buffer, data_.data() + position_, static_cast<std::size_t>(n));
  position_ += n;
  return n;
}

std::int64_t TSFSMemoryFile::Seek(std::int64_t offset, int origin) {
  std::int64_t target = offset;
  if (origin == 1)
    target = position_ + offset;
  else if (origin == 2)
    target = static_cast<std::int64_t>(data_.size()) + offset;
  if (target < 0) return -1;
  position_ = target;
  return position_;
}

std::int32_t TSFSMemoryFile::Write(const void* buffer, std::int32_t count) {
  if (!open_ || count < 0) return -1;
  if (count == 0) return 0;
  const std::int64_t end = position_ + count;
  // A write past the end first grows the data, and resize fills the gap with zeros. With 10 bytes
  // held and the position at 20, writing 5 gives 25 bytes, of which 10 to 19 are zero.
  if (end > static_cast<std::int64_t>(data_.size())) data_.resize(static_cast<std::size_t>(end));
  std::memcpy(data_.data() + position_, buffer, static_cast<std::size_t>(count));
  position_ = end;
  return count;
}

// --- TSFSHugeFile ---------------------------------------------------------

void TSFSHugeFile::TEST_SetDefaultMaxPartSize(std::int64_t size) {
  // A part must be larger than its header to hold any payload, so a smaller value, such as 0,
  // restores the built-in default.
  gDefaultMaxPartSize = size > static_cast<std::int64_t>(kPartHeaderSize) ? size : kDefaultMaxPartSize;
}

std::int64_t TSFSHugeFile::DefaultMaxPartSize() {
  return gDefaultMaxPartSize;
}

// A maxPartSize no larger than the header selects the current default. partDataSize_ is computed
// from maxPartSize_, so the class must declare maxPartSize_ first. Opening an existing chain
// replaces both with the values from its first header.
TSFSHugeFile::TSFSHugeFile(std::string fileName, bool readOnly, bool exclusive, bool inMemory,
                           std::int64_t maxPartSize)
    : fileName_(std::move(fileName)),
      readOnly_(readOnly),
      exclusive_(exclusive),
      inMemory_(inMemory),
      maxPartSize_(maxPartSize > static_cast<std::int64_t>(kPartHeaderSize) ? maxPartSize
                                                                            : gDefaultMaxPartSize),
      partDataSize_(maxPartSize_ - static_cast<std::int64_t>(kPartHeaderSize)) {}

TSFSHugeFile::~TSFSHugeFile() {
  releaseParts();
}

// Leaves size_ alone; Close and DeleteFile reset it themselves.
void TSFSHugeFile::releaseParts() {
  for (auto& part : parts_) part->Close();
  parts_.clear();
}

// Builds the part object without opening it. The kind is a parameter, not taken from inMemory_,
// because SetInMemory needs parts of the other kind and openFilesChain loads memory parts from
// disk ones.
std::unique_ptr<TSFSAbstractFile> TSFSHugeFile::makePart(const std::string& name, bool memory) const {
  if (memory) return std::make_unique<TSFSMemoryFile>(name, readOnly_, exclusive_);
  auto part = std::make_unique<TSFSDiskFile>(name, readOnly_, exclusive_);
  part->SetShare(share_);
  return part;
}

// Later parts and the successor names in the headers stay as they are, but AppendPartFile builds
// further names from the new one.
void TSFSHugeFile::AdoptFirstName(const std::string& newName) {
  fileName_ = newName;
  if (!parts_.empty()) parts_[0]->SetFileName(newName);
}

// Takes the part size from maxPartSize_, which must be settled by then. The part's position ends
// up behind the header, so callers that care save and restore it.
void TSFSHugeFile::writePartHeader(TSFSAbstractFile& part, const std::string& nextName) {
  TSFSHugeFilePartitionHeader header;
  header.MaxPartSize = maxPartSize_;
  header.NextPartName = nextName;
  std::uint8_t bytes[kPartHeaderSize];
  header.Encode(bytes);
  part.Seek(0, 0);
  part.WriteBuffer(bytes, static_cast<std::int32_t>(kPartHeaderSize));
}

// False for a part too short for a header or one without a valid signature. On success the
// position is at the first payload byte.
bool TSFSHugeFile::readPartHeader(TSFSAbstractFile& part, TSFSHugeFilePartitionHeader& header) {
  std::uint8_t bytes[kPartHeaderSize];
  if (part.Seek(0, 0) != 0) return false;
  if (part.Read(bytes, static_cast<std::int32_t>(kPartHeaderSize)) !=
      static_cast<std::int32_t>(kPartHeaderSize))
    return false;
  header.Decode(bytes);
  return header.SignatureValid;
}

// The new part is created with an empty successor before its predecessor is linked to it, so when
// it cannot be created the existing chain still ends properly.
bool TSFSHugeFile::AppendPartFile() {
  std::string name = fileName_;
  if (!parts_.empty()) {
    // The suffix starts at the number of parts and skips names already on disk, which creating the
    // part could otherwise overwrite. With two parts of "data" it tries "data2", then "data3" if
    // that exists.
    std::size_t n = parts_.size();
    while (osFileExists(fileName_ + std::to_string(n))) ++n;
    name = fileName_ + std::to_string(n);
  }
  auto part = makePart(name, inMemory_);
  if (!part->Open(true)) {
    // The cast holds because makePart returns a TSFSDiskFile whenever inMemory_ is false.
    if (!inMemory_) lastOsError_ = static_cast<TSFSDiskFile&>(*part).LastOsError();
    return false;
  }
  writePartHeader(*part, "");
  if (!parts_.empty()) {
    TSFSAbstractFile& previous = *parts_.back();
    const std::int64_t pos = previous.GetPosition();
    // The header gets the bare file name, because openFilesChain puts the folder of the first part
    // in front of it.
    writePartHeader(previous, osExtractFileName(name));
    previous.SetPosition(pos);
  }
  parts_.push_back(std::move(part));
  return true;
}

// Drops the last part and makes the one before it the end of the chain. The first part always
// stays, since it carries the header that opens the chain.
void TSFSHugeFile::DeleteLastPartFile() {
  if (parts_.size() <= 1) raise("TSFSHugeFile.DeleteLastPartFile - No parts to delete.");
  std::unique_ptr<TSFSAbstractFile> last = std::move(parts_.back());
  parts_.pop_back();
  const std::string name = last->FileName();
  last->Close();
  last.reset();
  // A memory part may bear the name of a real file, which must not be deleted with it.
  if (!inMemory_) (void)osDeleteFile(name);
  TSFSAbstractFile& now = *parts_.back();
  const std::int64_t pos = now.GetPosition();
  // The successor name has to be cleared, or the next open would look for the deleted part.
  writePartHeader(now, "");
  now.SetPosition(pos);
}

// Adds each accepted part to parts_ and returns true when a header names no successor. On false
// the parts accepted so far remain, which is what a lenient Open works with.
bool TSFSHugeFile::openFilesChain(const std::string& fileName) {
  const std::string folder = osExtractFolder(fileName);
  std::string name = osExtractFileName(fileName);
  std::set<std::string> seen;
  for (;;) {
    // A chain that names a part twice would never end.
    if (!seen.insert(foldedKey(name)).second) return false;
    const std::string path = folder + name;
    std::unique_ptr<TSFSAbstractFile> part;
    if (!inMemory_) {
      part = makePart(path, false);
      if (!part->Open(false)) {
        lastOsError_ = static_cast<TSFSDiskFile&>(*part).LastOsError();
        return false;
      }
    } else {
      // For a memory chain the disk file is open just long enough to be copied. The copy includes
      // the header, so the checks below treat both kinds alike.
      TSFSDiskFile disk(path, readOnly_, exclusive_);
      disk.SetShare(share_);
      if (!disk.Open(false)) {
        lastOsError_ = disk.LastOsError();
        return false;
      }
      part = makePart(path, true);
      (void)part->Open(true);
      part->CopyFrom(disk, 0);
      part->Seek(0, 0);
      disk.Close();
    }
    const std::int64_t partSize = part->GetSize();
    TSFSHugeFilePartitionHeader header;
    if (partSize < static_cast<std::int64_t>(kPartHeaderSize) || !readPartHeader(*part, header)) return false;
    if (parts_.empty()) {
      // A part size that leaves no payload cannot address anything.
      if (header.MaxPartSize <= static_cast<std::int64_t>(kPartHeaderSize)) return false;
      // The first header sets the part size for the whole chain; the sizes in later headers are
      // not consulted.
      maxPartSize_ = header.MaxPartSize;
      partDataSize_ = maxPartSize_ - static_cast<std::int64_t>(kPartHeaderSize);
    }
    // A part longer than the part size would put its tail at the offsets of
    // the next part.
    if (partSize > maxPartSize_) return false;
    part->Seek(static_cast<std::int64_t>(kPartHeaderSize), 0);
    parts_.push_back(std::move(part));
    name = header.NextPartName;
    if (name.empty()) return true;
    // Offsets are mapped by division, so a gap cannot be represented. With 1000 payload bytes per
    // part, the second part starts at offset 1000; if the first held 900, offsets 900 to 999 would
    // have no bytes behind them.
    if (partSize < maxPartSize_ || !isPlainPartName(name))
      return false;  // a part with a successor must be full
  }
}

bool TSFSHugeFile::Open(bool create, bool lenient) {
  if (opened_) raise("TSFSHugeFile.InternalOpen - File is already open.");
  lastOsError_ = 0;
  bool result = false;
  // Close keeps the parts of a memory chain, so opening it again continues with them and with the
  // size_ they had.
  if (inMemory_ && !parts_.empty() && !create) {
    result = true;
  } else {
    if (!parts_.empty()) raise("TSFSHugeFile.InternalOpen - File was not closed.");
    if (create) {
      (void)DeleteFile();
      result = AppendPartFile();
      size_ = 0;
    } else {
      const bool complete = openFilesChain(fileName_);
      // A lenient open accepts a broken chain as long as its first part was usable. size_ then
      // covers just the parts that were reached.
      result = !parts_.empty() && (complete || lenient);
      size_ = 0;
      for (auto& part : parts_) size_ += part->GetSize() - static_cast<std::int64_t>(kPartHeaderSize);
    }
  }
  position_ = 0;
  opened_ = result;
  return result;
}

// Disk parts are closed and forgotten. Memory parts stay, because their content would be lost with
// them.
void TSFSHugeFile::Close() {
  if (!inMemory_) {
    releaseParts();
    size_ = 0;
  }
  position_ = 0;
  opened_ = false;
}

// Moves position_ and touches no part. A position past size_ is accepted: Write then fills the gap
// through WriteAt, while Read raises.
std::int64_t TSFSHugeFile::Seek(std::int64_t offset, int origin) {
  if (origin == 0) {
    if (offset < 0) raise("TSFSHugeFile.Seek - Offset < 0 from file beginning.");
    position_ = offset;
  } else if (origin == 1) {
    position_ += offset;
  } else if (origin == 2) {
    position_ = size_ + offset;
  }
  return position_;
}

// Moves bytes between one buffer and the parts; exactly one of readBuffer and writeBuffer is set.
// With partDataSize_ 1000, 200 bytes at offset 950 become 50 bytes at the end of part 0 and 150 at
// the start of part 1. Returns the bytes moved, which may be fewer than count, and leaves
// position_ to the caller.
std::int32_t TSFSHugeFile::transfer(std::int64_t offset, void* readBuffer, const void* writeBuffer,
                                    std::int32_t count) {
  std::int32_t done = 0;
  std::int64_t pos = offset;
  while (done < count) {
    const std::int64_t partNo = pos / partDataSize_;
    const std::int64_t partOffset = pos % partDataSize_;
    // An appended part gets index parts_.size(), so it serves partNo only when the two are equal;
    // a higher partNo would still be out of range afterwards.
    if (partNo >= static_cast<std::int64_t>(parts_.size())) {
      // Reading stops at the last part; writing grows the chain by one part.
      if (readBuffer != nullptr || partNo > static_cast<std::int64_t>(parts_.size()) || !AppendPartFile())
        break;
    }
    TSFSAbstractFile& part = *parts_[static_cast<std::size_t>(partNo)];
    const auto piece =
        static_cast<std::int32_t>(std::min<std::int64_t>(partDataSize_ - partOffset, count - done));
    part.Seek(static_cast<std::int64_t>(kPartHeaderSize) + partOffset, 0);
    const std::int32_t moved = readBuffer != nullptr
                                   ? part.Read(static_cast<std::uint8_t*>(readBuffer) + done, piece)
                                   : part.Write(static_cast<const std::uint8_t*>(writeBuffer) + done, piece);
    if (moved <= 0) break;
    done += moved;
    pos += moved;
    // Updated after each piece, so bytes already written count even if a later piece fails.
    // Overwriting inside the chain leaves size_ unchanged.
    if (writeBuffer != nullptr) size_ = std::max(size_, pos);
    if (moved < piece) break;
  }
  return done;
}

// Returns 0, never -1, when nothing can be read, and does not move position_.
std::int32_t TSFSHugeFile::ReadPiecesAt(std::int64_t offset, const OsFile::Piece* pieces,
                                        std::int32_t count) {
  std::int64_t total = 0;
  for (std::int32_t i = 0; i < count; ++i) total += pieces[i].count;
  if (total <= 0 || offset < 0 || offset >= size_) return 0;
  // Within one part the pieces go in one scattered read; a range over the
  // end of the chain or across parts is read piece by piece.
  const std::int64_t partNo = offset / partDataSize_;
  const std::int64_t partOffset = offset % partDataSize_;
  // With 1000 payload bytes per part, two 50-byte pieces at offset 900 end exactly at the part's
  // edge and still go in one read. A third would need part 1 and takes the loop below.
  if (offset + total <= size_ && partOffset + total <= partDataSize_ &&
      partNo < static_cast<std::int64_t>(parts_.size())) {
    TSFSAbstractFile& part = *parts_[static_cast<std::size_t>(partNo)];
    part.Seek(static_cast<std::int64_t>(kPartHeaderSize) + partOffset, 0);
    return std::max(part.ReadPieces(pieces, count), 0);
  }
  std::int32_t done = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    const auto want = static_cast<std::int32_t>(pieces[i].count);
    // done is the right distance from offset because the loop stops at the first short piece, so
    // all earlier ones were filled.
    const std::int32_t got = ReadAt(offset + done, pieces[i].buffer, want);
    if (got > 0) done += got;
    if (got < want) break;
  }
  return done;
}

std::int32_t TSFSHugeFile::ReadAt(std::int64_t offset, void* buffer, std::int32_t count) {
  if (count <= 0 || offset < 0 || offset >= size_) return 0;
  // Cuts the request at the logical end: with size_ 1000, asking for 200 bytes at offset 950 reads
  // 50.
  count = static_cast<std::int32_t>(std::min<std::int64_t>(count, size_ - offset));
  return transfer(offset, buffer, nullptr, count);
}

std::int32_t TSFSHugeFile::WriteAt(std::int64_t offset, const void* buffer, std::int32_t count) {
  if (count <= 0 || offset < 0 || parts_.empty()) return 0;
  // A write past the end first extends the chain to offset. SetSize moves position_ to the end, so
  // it is restored here, and a size_ other than offset means the chain could not grow and nothing
  // is written.
  if (offset > size_) {
    const std::int64_t pos = position_;
    SetSize(offset);
    position_ = pos;
    if (size_ != offset) return 0;
  }
  return transfer(offset, nullptr, buffer, count);
}

std::int32_t TSFSHugeFile::Read(void* buffer, std::int32_t count) {
  // Standing exactly at the end yields 0 bytes; standing beyond it is an error.
  if (position_ > size_) raise("TSFSHugeFile.Read - Stream read error.");
  const std::int32_t n = ReadAt(position_, buffer, count);
  position_ += n;
  return n;
}

void TSFSHugeFile::ReadBuffer(void* buffer, std::int32_t count) {
  if (count != 0 && Read(buffer, count) != count) raise("TSFSHugeFile.ReadBuffer - Stream read error");
}

std::int32_t TSFSHugeFile::Write(const void* buffer, std::int32_t count) {
  if (count <= 0) return 0;
  const std::int32_t n = WriteAt(position_, buffer, count);
  position_ += n;
  return n;
}

void TSFSHugeFile::WriteBuffer(const void* buffer, std::int32_t count) {
  if (count != 0 && Write(buffer, count) != count) raise("TSFSHugeFile.WriteBuffer - Stream write error");
}

// Splits the size into last part p and payload o within it. With 1000 payload bytes per part, 2500
// gives p = 2 and o = 500: two full parts and one of 500. Growing to 2000 gives p = 2 and o = 0, a
// third part with nothing but its header.
void TSFSHugeFile::SetSize(std::int64_t size) {
  if (size < 0) size = 0;
  if (parts_.empty() && !AppendPartFile()) return;
  const std::int64_t p = size / partDataSize_;
  const std::int64_t o = size % partDataSize_;
  if (size > size_) {
    while (static_cast<std::int64_t>(parts_.size()) - 1 < p) {
      // A part must be filled to its full size before it gets a successor, or openFilesChain would
      // refuse the chain.
      parts_.back()->SetSize(maxPartSize_);
      if (!AppendPartFile()) break;
    }
  } else if (size < size_) {
    while (p < static_cast<std::int64_t>(parts_.size()) - 1) DeleteLastPartFile();
  }
  if (static_cast<std::int64_t>(parts_.size()) - 1 >= p) {
    parts_[static_cast<std::size_t>(p)]->SetSize(o + static_cast<std::int64_t>(kPartHeaderSize));
    size_ = size;
  } else {
    // The chain could not grow that far: keep what the parts hold.
    size_ = 0;
    for (auto& part : parts_) size_ += part->GetSize() - static_cast<std::int64_t>(kPartHeaderSize);
  }
  // The position always ends at the new end, so callers that want to keep theirs save it first.
  position_ = size_;
}

void TSFSHugeFile::FlushBuffers() {
  for (auto& part : parts_) part->FlushBuffers();
}

// Replaces each part by a copy of the other kind under the same name. The copy includes the
// header, so the links stay valid, and the old part is closed only once its bytes are across. The
// chain's own size_ and position_ do not change.
void TSFSHugeFile::SetInMemory(bool inMemory) {
  if (inMemory == inMemory_) return;
  for (auto& old : parts_) {
    auto part = makePart(old->FileName(), inMemory);
    if (!part->Open(true)) raise("Cannot create file \"" + old->FileName() + "\"");
    const std::int64_t pos = old->GetPosition();
    part->CopyFrom(*old, 0);
    part->SetPosition(pos);
    old->Close();
    old = std::move(part);
  }
  inMemory_ = inMemory;
}

// Replaces this chain's content. A count of 0 or less takes the whole source; otherwise source
// position 100 and count 50 bring bytes 100 to 149 to offset 0. Both positions are put back at the
// end, and a count reaching past the source's end raises.
std::int64_t TSFSHugeFile::CopyFrom(TSFSHugeFile& source, std::int64_t count) {
  const std::int64_t sourcePos = source.GetPosition();
  const std::int64_t ownPos = position_;
  std::int64_t end = sourcePos + count;
  if (count <= 0) {
    source.SetPosition(0);
    end = source.GetSize();
  }
  SetSize(0);
  SetPosition(0);
  std::vector<std::uint8_t> chunk(kChainCopyChunk);
  std::int64_t moved = 0;
  while (source.GetPosition() < end) {
    const auto n =
        static_cast<std::int32_t>(std::min<std::int64_t>(kChainCopyChunk, end - source.GetPosition()));
    source.ReadBuffer(chunk.data(), n);
    WriteBuffer(chunk.data(), n);
    moved += n;
  }
  source.SetPosition(sourcePos);
  position_ = ownPos;
  return moved;
}

void TSFSHugeFile::SaveToStream(std::ostream& stream) {
  const auto streamPos = stream.tellp();
  TSFSHugeFilePartitionHeader header;
  // The image is one part: its part size must hold all of it, or the offsets
  // past the chain's part size would point into a part that does not exist.
  header.MaxPartSize = std::max(maxPartSize_, size_ + static_cast<std::int64_t>(kPartHeaderSize));
  std::uint8_t bytes[kPartHeaderSize];
  header.Encode(bytes);
  stream.write(reinterpret_cast<const char*>(bytes), kPartHeaderSize);
  std::vector<std::uint8_t> chunk(kChainCopyChunk);
  for (std::int64_t off = 0; off < size_;) {
    const auto n = ReadAt(off, chunk.data(),
                          static_cast<std::int32_t>(std::min<std::int64_t>(kChainCopyChunk, size_ - off)));
    // The request lies within size_, so getting no bytes means a part failed to deliver them.
    if (n <= 0) raise("TSFSHugeFile.ReadBuffer - Stream read error");
    stream.write(reinterpret_cast<const char*>(chunk.data()), n);
    off += n;
  }
  stream.flush();
  if (!stream) raise("TSFSHugeFile.WriteBuffer - Stream write error");
  // The stream returns to where the image begins. A stream that cannot report a position gave -1
  // and is left at its end.
  if (streamPos != std::ostream::pos_type(-1)) stream.seekp(streamPos);
}

// Reads from byte 0 of the stream, wherever it stood. The payload is laid out again with this
// chain's own part size, not the one in the image's header.
void TSFSHugeFile::LoadFromStream(std::istream& stream) {
  const auto streamPos = stream.tellg();
  const std::int64_t ownPos = position_;
  stream.seekg(0);
  std::uint8_t bytes[kPartHeaderSize];
  stream.read(reinterpret_cast<char*>(bytes), kPartHeaderSize);
  TSFSHugeFilePartitionHeader header;
  if (stream.gcount() == static_cast<std::streamsize>(kPartHeaderSize)) header.Decode(bytes);
  if (!header.SignatureValid)
    raise("TSFSHugeFile.LoadFromStream - header corrupted or this is not VADI file.");
  // Emptying the chain comes after the signature check, so a stream that is not an image leaves
  // the content as it was.
  SetSize(0);
  SetPosition(0);
  std::vector<char> chunk(kChainCopyChunk);
  for (;;) {
    stream.read(chunk.data(), kChainCopyChunk);
    // The last read usually ends short and sets the fail state, yet gcount still tells how many
    // bytes arrived, so those are written before the loop ends.
    const auto n = static_cast<std::int32_t>(stream.gcount());
    if (n <= 0) break;
    WriteBuffer(chunk.data(), n);
  }
  // Running into the end set the fail state, and seekg does nothing until it is cleared.
  stream.clear();
  if (streamPos != std::istream::pos_type(-1)) stream.seekg(streamPos);
  position_ = ownPos;
}

// A memory chain is written out through a temporary disk chain. A disk chain is copied file by
// file, with successor names adapted on the way: copying "data" to "copy" turns "data1" into
// "copy1", in the folder of newName.
bool TSFSHugeFile::CopyFile(const std::string& newName) {
  if (inMemory_) {
    if (parts_.size() > 1) raise("TSFSHugeFile.CopyFile - Cannot copy memory VADI file.");
    TSFSHugeFile target(newName, false, true, false);
    if (!target.Open(true, false)) return false;
    const std::int64_t pos = position_;
    target.CopyFrom(*this, 0);
    target.Close();
    position_ = pos;
    return true;
  }
  const std::string oldFolder = osExtractFolder(fileName_);
  const std::string oldFirst = osExtractFileName(fileName_);
  const std::string newFolder = osExtractFolder(newName);
  const std::string newFirst = osExtractFileName(newName);
  if (osCopyFile(fileName_, newName, false) != 0) return false;
  std::string current = newName;
  std::set<std::string> seen{foldedKey(newFirst)};
  for (;;) {
    TSFSDiskFile copy(current, false, false);
    if (!copy.Open(false)) return false;
    TSFSHugeFilePartitionHeader header;
    if (!readPartHeader(copy, header)) return false;
    if (header.NextPartName.empty()) return true;
    if (!isPlainPartName(header.NextPartName)) return false;
    const std::string next = ReplacePartName(header.NextPartName, oldFirst, newFirst);
    if (!seen.insert(foldedKey(next)).second) return false;
    if (osCopyFile(oldFolder + header.NextPartName, newFolder + next, false) != 0) return false;
    // The header is changed after the successor has been copied, because the old name was still
    // needed to find the source file.
    header.NextPartName = next;
    std::uint8_t bytes[kPartHeaderSize];
    header.Encode(bytes);
    copy.Seek(0, 0);
    if (copy.Write(bytes, static_cast<std::int32_t>(kPartHeaderSize)) !=
        static_cast<std::int32_t>(kPartHeaderSize))
      return false;
    copy.Close();
    current = newFolder + next;
  }
}

// Only the file name in newName counts; the chain stays in its folder. A disk chain is renamed by
// walking its headers, so this also works when no parts are open.
bool TSFSHugeFile::RenameFile(const std::string& newName) {
  const std::string folder = osExtractFolder(fileName_);
  const std::string oldFirst = osExtractFileName(fileName_);
  const std::string newFirst = osExtractFileName(newName);
  if (inMemory_) {
    if (parts_.empty()) raise("TSFSHugeFile.RenameFile - No memory files exist.");
    fileName_ = folder + newFirst;
    for (std::size_t i = 0; i < parts_.size(); ++i) {
      TSFSAbstractFile& part = *parts_[i];
      part.SetFileName(i == 0 ? fileName_
                              : folder +
                                    ReplacePartName(osExtractFileName(part.FileName()), oldFirst, newFirst));
    }
    // A header needs the final name of the following part, so the headers are rewritten once all
    // parts have been renamed.
    for (std::size_t i = 0; i + 1 < parts_.size(); ++i) {
      const std::int64_t pos = parts_[i]->GetPosition();
      writePartHeader(*parts_[i], osExtractFileName(parts_[i + 1]->FileName()));
      parts_[i]->SetPosition(pos);
    }
    return true;
  }
  const std::string newPath = folder + newFirst;
  if (osRenameFile(fileName_, newPath, false) != 0) return false;
  fileName_ = newPath;
  if (!parts_.empty()) parts_[0]->SetFileName(newPath);
  std::string current = newPath;
  std::set<std::string> seen{foldedKey(newFirst)};
  for (std::size_t index = 1;; ++index) {
    TSFSDiskFile part(current, false, false);
    if (!part.Open(false)) return false;
    TSFSHugeFilePartitionHeader header;
    if (!readPartHeader(part, header) || header.NextPartName.empty()) return true;
    if (!isPlainPartName(header.NextPartName)) return false;
    const std::string next = ReplacePartName(header.NextPartName, oldFirst, newFirst);
    if (!seen.insert(foldedKey(next)).second) return false;
    // A successor whose name does not contain the old first name keeps it, and then neither the
    // file nor this header changes.
    if (next != header.NextPartName) {
      if (osRenameFile(folder + header.NextPartName, folder + next, false) != 0) return false;
      const std::string oldNext = header.NextPartName;
      header.NextPartName = next;
      std::uint8_t bytes[kPartHeaderSize];
      header.Encode(bytes);
      part.Seek(0, 0);
      if (part.Write(bytes, static_cast<std::int32_t>(kPartHeaderSize)) !=
          static_cast<std::int32_t>(kPartHeaderSize)) {
        (void)osRenameFile(folder + next, folder + oldNext, false);
        return false;
      }
    }
    // Open parts have to learn their new names, because DeleteLastPartFile deletes by the name
    // stored in the part.
    if (index < parts_.size()) parts_[index]->SetFileName(folder + next);
    current = folder + next;
  }
}

// Deletes the chain from its first file on. For a disk chain the result is false as soon as a part
// cannot be opened or deleted, so Open ignores it when creating: there may be no old file.
bool TSFSHugeFile::DeleteFile() {
  if (inMemory_) {
    releaseParts();
    size_ = 0;
    return true;
  }
  const std::string folder = osExtractFolder(fileName_);
  std::string current = fileName_;
  std::set<std::string> seen{foldedKey(osExtractFileName(fileName_))};
  for (;;) {
    std::string next;
    {
      // The successor's name exists only in this header, so it is read before the file goes. The
      // inner block closes the file before it is deleted.
      TSFSDiskFile part(current, true, false);
      if (!part.Open(false)) return false;
      TSFSHugeFilePartitionHeader header;
      // Only a real partition header may name further files to delete.
      if (readPartHeader(part, header) && isPlainPartName(header.NextPartName)) next = header.NextPartName;
      part.Close();
    }
    if (osDeleteFile(current) != 0) return false;
    // A name already seen belongs to a part that has been deleted, so the chain is finished.
    if (next.empty() || !seen.insert(foldedKey(next)).second) return true;
    current = folder + next;
  }
}

// Replaces every occurrence of oldFirst without regard to case: with "data" and "copy", "DATA1"
// becomes "copy1". Inserted text is not searched again, so replacing "a" by "aa" turns "a1" into
// "aa1" and ends.
std::string ReplacePartName(const std::string& partName, const std::string& oldFirst,
                            const std::string& newFirst) {
  // An empty oldFirst would match everywhere without advancing i, and the loop would never end.
  if (oldFirst.empty()) return partName;
  std::string result;
  std::size_t i = 0;
  while (i < partName.size()) {
    if (i + oldFirst.size() <= partName.size() &&
        CompareNamesNoCase(std::string_view(partName).substr(i, oldFirst.size()), oldFirst,
                           oldFirst.size()) == 0) {
      result += newFirst;
      i += oldFirst.size();
    } else {
      result += partName[i++];
    }
  }
  return result;
}

}  // namespace bidlark::container

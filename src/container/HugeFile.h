#pragma once
// TSFSHugeFile: the logical container as one positioned, growable byte
// stream stored in a chain of part files.
//
// Every part file starts with the 280-byte partition header (SFSFormat.h)
// and carries at most MaxPartSize - 280 payload bytes; the logical container
// is the concatenation of the payloads in chain order. Logical offset x lies
// in part x div PartDataSize at part offset 280 + x mod PartDataSize. The
// first part is the container file itself; part k (k >= 1) is named after
// the first with a decimal number appended ("db.edb1", "db.edb2", ...), and
// each header names its successor. Parts are added and removed at the end as
// the container grows and shrinks. The chain lives on disk (TSFSDiskFile
// parts, through OsFile) or wholly in memory (TSFSMemoryFile parts); an
// in-memory chain survives its own Close and a later Open without create.
//
// Offsets and sizes are 64-bit; counts of one transfer are 32-bit.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "container/OsFile.h"
#include "container/SFSFormat.h"

namespace bidlark::container {

// One part file. Positions are byte offsets in the part file itself.
class TSFSAbstractFile {
 public:
  TSFSAbstractFile(std::string fileName, bool readOnly, bool exclusive);
  virtual ~TSFSAbstractFile() = default;
  TSFSAbstractFile(const TSFSAbstractFile&) = delete;
  TSFSAbstractFile& operator=(const TSFSAbstractFile&) = delete;

  virtual void SetExclusive(bool value) { exclusive_ = value; }
  virtual void SetPosition(std::int64_t position) { Seek(position, 0); }
  virtual std::int64_t GetPosition() { return Seek(0, 1); }
  virtual void SetReadOnly(bool value) { readOnly_ = value; }
  // Cuts or extends the part to newSize; the position becomes newSize.
  virtual void SetSize(std::int64_t newSize) = 0;
  // Seeks to the end and back.
  virtual std::int64_t GetSize();
  virtual void Close() = 0;
  virtual void FlushBuffers() = 0;
  [[nodiscard]] virtual bool Open(bool create) = 0;
  [[nodiscard]] virtual bool IsOpen() const = 0;
  // Bytes read at the position (fewer at the end), -1 on a failure.
  virtual std::int32_t Read(void* buffer, std::int32_t count) = 0;
  // Reads at the position into the pieces one after the other: the same
  // bytes and the same result as one Read of their total size.
  virtual std::int32_t ReadPieces(const OsFile::Piece* pieces, std::int32_t count);
  // origin 0 from the start, 1 from the position, 2 from the end; the new
  // position, -1 when it would be negative.
  virtual std::int64_t Seek(std::int64_t offset, int origin) = 0;
  // Bytes written at the position, -1 on a failure. A count of 0 on a disk
  // part ends the file at the position.
  virtual std::int32_t Write(const void* buffer, std::int32_t count) = 0;

  // Copies count bytes from the source's position (0: the whole source from
  // its start) in chunks of 61,440 bytes; returns the count copied.
  std::int64_t CopyFrom(TSFSAbstractFile& source, std::int64_t count);
  // Raise "TSFSAbstractFile.ReadBuffer - Stream read error" /
  // "TSFSAbstractFile.WriteBuffer - Stream write error" on a short transfer.
  void ReadBuffer(void* buffer, std::int32_t count);
  void WriteBuffer(const void* buffer, std::int32_t count);

  const std::string& FileName() const { return fileName_; }
  void SetFileName(std::string name) { fileName_ = std::move(name); }
  bool Exclusive() const { return exclusive_; }
  bool ReadOnly() const { return readOnly_; }

 protected:
  std::string fileName_;
  bool readOnly_;
  bool exclusive_;
};

// A part file on disk. Exclusive denies every other open (in any process);
// otherwise the sharing given by SetShare holds (deny none unless set).
class TSFSDiskFile final : public TSFSAbstractFile {
 public:
  TSFSDiskFile(std::string fileName, bool readOnly, bool exclusive);
  ~TSFSDiskFile() override;

  void SetExclusive(bool value) override;
  void SetReadOnly(bool value) override;
  // Raises the system's message when the size cannot be set.
  void SetSize(std::int64_t newSize) override;
  std::int64_t GetSize() override;
  void Close() override;
  void FlushBuffers() override;
  // Create replaces or creates the file; otherwise it must exist. Never raises.
  [[nodiscard]] bool Open(bool create) override;
  [[nodiscard]] bool IsOpen() const override { return file_.isOpen(); }
  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t ReadPieces(const OsFile::Piece* pieces, std::int32_t count) override;
  std::int64_t Seek(std::int64_t offset, int origin) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  // Keeps the position: close, open without create, restore the position.
  bool Reopen();

  // What a non-exclusive open grants others; takes effect at the next open.
  void SetShare(OsShare share) { share_ = share; }
  OsShare Share() const { return share_; }

  const std::string& Folder() const { return folder_; }
  // The code of the last failed open (OsFile codes), 0 after a success.
  int LastOsError() const { return lastOsError_; }

 private:
  OsFile file_;
  std::string folder_;
  std::int64_t position_ = 0;
  int lastOsError_ = 0;
  OsShare share_ = OsShare::DenyNone;
};

// A part file held in memory.
class TSFSMemoryFile final : public TSFSAbstractFile {
 public:
  TSFSMemoryFile(std::string fileName, bool readOnly, bool exclusive);

  void SetSize(std::int64_t newSize) override;
  std::int64_t GetSize() override;
  void Close() override;
  void FlushBuffers() override {}
  // Only creation is possible: Open(false) raises "TSFSMemoryFile.Open - File
  // cannot be open, only creation is available."
  [[nodiscard]] bool Open(bool create) override;
  [[nodiscard]] bool IsOpen() const override { return open_; }
  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int64_t Seek(std::int64_t offset, int origin) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;

 private:
  std::vector<std::uint8_t> data_;
  std::int64_t position_ = 0;
  bool open_ = false;
};

class TSFSHugeFile {
 public:
  // maxPartSize -1 means the default (2,147,483,647 bytes); an existing chain
  // takes the value stored in its first part. Does not open anything.
  TSFSHugeFile(std::string fileName, bool readOnly, bool exclusive, bool inMemory,
               std::int64_t maxPartSize = -1);
  ~TSFSHugeFile();
  TSFSHugeFile(const TSFSHugeFile&) = delete;
  TSFSHugeFile& operator=(const TSFSHugeFile&) = delete;

  // Create: removes any chain of that name and makes a new one-part chain.
  // Otherwise opens the existing chain; lenient accepts a chain whose later
  // parts are missing or broken as long as the first part opens (only the
  // parts that opened count). Raises "TSFSHugeFile.InternalOpen - File is
  // already open." when open.
  [[nodiscard]] bool Open(bool create, bool lenient);
  // A disk chain releases its parts; an in-memory chain keeps them.
  void Close();
  [[nodiscard]] bool Opened() const { return opened_; }

  std::int64_t GetPosition() { return Seek(0, 1); }
  void SetPosition(std::int64_t p) { Seek(p, 0); }
  std::int64_t GetSize() const { return size_; }
  // Raises "TSFSHugeFile.Seek - Offset < 0 from file beginning." for a
  // negative offset from the start.
  std::int64_t Seek(std::int64_t offset, int origin);
  // Raises "TSFSHugeFile.Read - Stream read error." when the position is
  // beyond the end.
  std::int32_t Read(void* buffer, std::int32_t count);
  void ReadBuffer(void* buffer, std::int32_t count);  // "TSFSHugeFile.ReadBuffer - Stream read error"
  std::int32_t Write(const void* buffer, std::int32_t count);
  void WriteBuffer(const void* buffer,
                   std::int32_t count);  // "TSFSHugeFile.WriteBuffer - Stream write error"
  // Grows (new bytes are zero) or shrinks the chain, adding or deleting parts;
  // the position becomes size.
  void SetSize(std::int64_t size);
  void FlushBuffers();

  void SetExclusive(bool value) { exclusive_ = value; }
  void SetReadOnly(bool value) { readOnly_ = value; }
  // The sharing of disk parts opened from now on when not exclusive.
  void SetShare(OsShare share) { share_ = share; }
  // The code of the last disk part open that failed (OsFile codes; 0 none).
  int LastOsError() const { return lastOsError_; }
  // After the first part file was renamed on disk under an open chain: the
  // chain goes by the new name (the other parts keep theirs).
  void AdoptFirstName(const std::string& newName);
  // Moves every part between disk and memory (to disk writes every part file).
  void SetInMemory(bool inMemory);
  bool InMemory() const { return inMemory_; }
  bool ReadOnly() const { return readOnly_; }
  bool Exclusive() const { return exclusive_; }

  [[nodiscard]] bool AppendPartFile();
  // Raises "TSFSHugeFile.DeleteLastPartFile - No parts to delete." with at
  // most one part.
  void DeleteLastPartFile();

  // Empties this file and copies count bytes (0: the whole source) from the
  // source's position into it; both positions are kept. Returns the count.
  std::int64_t CopyFrom(TSFSHugeFile& source, std::int64_t count);
  // Writes a single-part image (partition header, then the payload) at the
  // stream's position; the stream's position is set back afterwards. The
  // image's part size is the chain's, or the image's size when larger.
  void SaveToStream(std::ostream& stream);
  // Replaces the content with the image in the stream (from its start);
  // raises "TSFSHugeFile.LoadFromStream - header corrupted or this is not
  // VADI file." when the stream does not start with a partition header.
  void LoadFromStream(std::istream& stream);

  // Copy, rename or delete the whole chain by name (part names and the names
  // in the headers follow). Rename keeps the folder.
  [[nodiscard]] bool CopyFile(const std::string& newName);
  [[nodiscard]] bool RenameFile(const std::string& newName);
  bool DeleteFile();

  const std::string& FileName() const { return fileName_; }
  std::int64_t MaxPartSize() const { return maxPartSize_; }
  std::int64_t PartDataSize() const { return partDataSize_; }
  std::int32_t PartCount() const { return static_cast<std::int32_t>(parts_.size()); }
  TSFSAbstractFile& Part(std::int32_t i) { return *parts_[static_cast<std::size_t>(i)]; }

  // Positioned transfers that leave Position alone; same results as
  // Seek + Read / Write.
  std::int32_t ReadAt(std::int64_t offset, void* buffer, std::int32_t count);
  std::int32_t WriteAt(std::int64_t offset, const void* buffer, std::int32_t count);
  // ReadAt of the pieces' total size, the bytes going to the pieces one
  // after the other.
  std::int32_t ReadPiecesAt(std::int64_t offset, const OsFile::Piece* pieces, std::int32_t count);

  // Test hook: the part size used when -1 is given (new chains only).
  static void TEST_SetDefaultMaxPartSize(std::int64_t size);
  static std::int64_t DefaultMaxPartSize();

 private:
  std::unique_ptr<TSFSAbstractFile> makePart(const std::string& name, bool memory) const;
  bool openFilesChain(const std::string& fileName);
  void writePartHeader(TSFSAbstractFile& part, const std::string& nextName);
  bool readPartHeader(TSFSAbstractFile& part, TSFSHugeFilePartitionHeader& header);
  void releaseParts();
  std::int32_t transfer(std::int64_t offset, void* readBuffer, const void* writeBuffer, std::int32_t count);

  std::string fileName_;
  bool readOnly_;
  bool exclusive_;
  bool inMemory_;
  std::int64_t maxPartSize_;
  std::int64_t partDataSize_;
  std::int64_t position_ = 0;
  std::int64_t size_ = 0;
  std::vector<std::unique_ptr<TSFSAbstractFile>> parts_;
  bool opened_ = false;
  OsShare share_ = OsShare::DenyNone;
  int lastOsError_ = 0;
};

// The name a chain's successor gets when the chain's first part is renamed
// from oldFirst to newFirst: every occurrence of oldFirst in the part name,
// ignoring letter case, replaced by newFirst.
std::string ReplacePartName(const std::string& partName, const std::string& oldFirst,
                            const std::string& newFirst);

}  // namespace bidlark::container

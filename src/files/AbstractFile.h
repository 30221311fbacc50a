#pragma once
// TAbstractFile: the positioned byte stream through which the engine reads
// and writes every file of a table, wherever the bytes live (a disk file, a
// memory buffer, a file inside a container). Offsets and counts are 32-bit
// signed, as in the table formats.
//
// A file object is always created, and owned, by a plain file system
// (PlainFileSystem.h); the engine never deletes one itself but hands it back
// with the file system's CloseFile.

#include <cstdint>
#include <string>

#include "codec/Exception.h"

namespace bidlark::files {

class TAbstractPlainFileSystem;

// An operating-system failure that a file operation reports by raising (a
// disk file's SetSize or FlushBuffers); what() is the system's message.
class EOSError : public Exception {
 public:
  explicit EOSError(int code);
  int Code() const { return code_; }

 private:
  int code_;
};

class TAbstractFile {
 public:
  // Does not open the file; the file system calls Open right after. The file
  // system may be null for a file used on its own.
  TAbstractFile(TAbstractPlainFileSystem* fileSystem, std::string fileName, bool readOnly, bool exclusive);
  // Removes the file from its file system's open-file list when it is still
  // there. The kinds' destructors close the file first.
  virtual ~TAbstractFile();

  TAbstractFile(const TAbstractFile&) = delete;
  TAbstractFile& operator=(const TAbstractFile&) = delete;

  // Store the flag; disk and container files reopen themselves on a change.
  virtual void SetExclusive(bool value);
  virtual void SetPosition(std::int32_t position);  // Seek(position, 0)
  virtual std::int32_t GetPosition();               // Seek(0, 1)
  virtual void SetReadOnly(bool value);
  // Disk and container files: the file ends at newSize and the position
  // becomes newSize. Memory files: the position is kept unless it lies beyond
  // the new end, where it becomes the new end.
  virtual void SetSize(std::int32_t newSize) = 0;
  virtual std::int32_t GetSize();  // Seek(0, 2), keeping the position
  virtual void SetTemporary(bool value);
  virtual void Close() = 0;
  virtual void FlushBuffers() = 0;
  virtual void Open(bool create) = 0;
  // Bytes read, or -1 on a failure of the underlying store (or a closed file).
  virtual std::int32_t Read(void* buffer, std::int32_t count) = 0;
  // Reads up to count bytes at `offset` without moving the position: the
  // bytes read (fewer only at the end of the file), or -1 on a failure, a
  // closed file or an offset outside 0 .. 2^31-1. For page-granular readers
  // that address the file by block. This form seeks, reads and seeks back;
  // the kinds read in place.
  virtual std::int32_t ReadAt(std::int64_t offset, void* buffer, std::int32_t count);
  // origin 0 from the start, 1 from the current position, 2 from the end;
  // returns the new position, or -1 (the position unchanged) for a target
  // before the start or beyond the 32-bit range.
  virtual std::int32_t Seek(std::int32_t offset, std::uint16_t origin) = 0;
  // Bytes written, or -1. A count of 0 on a disk file truncates it at the
  // current position.
  virtual std::int32_t Write(const void* buffer, std::int32_t count) = 0;

  // Copies count bytes from the source's position (0: the whole source from
  // its start) to this file's position; returns the count copied. Raises the
  // ReadBuffer / WriteBuffer messages when the source runs short or this file
  // takes fewer bytes.
  std::int32_t CopyFrom(TAbstractFile& source, std::int32_t count);
  // Raise "TAbstractFile.ReadBuffer - Stream read error" /
  // "TAbstractFile.WriteBuffer - Stream write error" on a short transfer.
  void ReadBuffer(void* buffer, std::int32_t count);
  void WriteBuffer(const void* buffer, std::int32_t count);

  const std::string& FileName() const { return fileName_; }
  void SetFileName(std::string name) { fileName_ = std::move(name); }
  bool Exclusive() const { return exclusive_; }
  bool ReadOnly() const { return readOnly_; }
  bool Temporary() const { return temporary_; }
  TAbstractPlainFileSystem* FileSystem() const { return fileSystem_; }

 protected:
  // The largest position a file object takes.
  static constexpr std::int64_t kMaxPosition = 0x7FFFFFFF;
  // The position Seek(offset, origin) names, with `current` and `size` the
  // file's present position and size (size is asked for origin 2 only); -1
  // for an unknown origin, a failed size or a target before the start or
  // beyond the 32-bit range.
  template <typename Current, typename Size>
  static std::int64_t SeekTarget(std::int32_t offset, std::uint16_t origin, Current&& current, Size&& size) {
    std::int64_t base;
    switch (origin) {
      case 0:
        base = 0;
        break;
      case 1:
        base = current();
        break;
      case 2:
        base = size();
        break;
      default:
        return -1;
    }
    const std::int64_t target = base + offset;
    return base < 0 || target < 0 || target > kMaxPosition ? -1 : target;
  }

  std::string fileName_;
  bool exclusive_;
  bool readOnly_;
  bool temporary_ = false;
  TAbstractPlainFileSystem* fileSystem_;  // not owned
};

// Messages shared by the kinds.
inline constexpr const char* kReadBufferError = "TAbstractFile.ReadBuffer - Stream read error";
inline constexpr const char* kWriteBufferError = "TAbstractFile.WriteBuffer - Stream write error";
// "Cannot create file \"<name>\"" and "Cannot open file \"<name>\"".
std::string CannotCreateFileMessage(const std::string& name);
std::string CannotOpenFileMessage(const std::string& name);

}  // namespace bidlark::files

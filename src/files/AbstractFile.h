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

namespace bidlark::files {

class TAbstractPlainFileSystem;

class TAbstractFile {
 public:
  // Does not open the file; the file system calls Open right after.
  TAbstractFile(TAbstractPlainFileSystem* fileSystem, std::string fileName, bool readOnly, bool exclusive);
  // Removes the file from its file system's open-file list. The kinds'
  // destructors close the file first.
  virtual ~TAbstractFile();

  TAbstractFile(const TAbstractFile&) = delete;
  TAbstractFile& operator=(const TAbstractFile&) = delete;

  // Store the flag; disk and container files reopen themselves on a change.
  virtual void SetExclusive(bool value);
  virtual void SetPosition(std::int32_t position);  // Seek(position, 0)
  virtual std::int32_t GetPosition();               // Seek(0, 1)
  virtual void SetReadOnly(bool value);
  virtual void SetSize(std::int32_t newSize) = 0;  // the position becomes newSize
  virtual std::int32_t GetSize();  // Seek(0, 2), keeping the position
  virtual void SetTemporary(bool value);
  virtual void Close() = 0;
  virtual void FlushBuffers() = 0;
  virtual void Open(bool create) = 0;
  // Bytes read, or -1 on a failure of the underlying store.
  virtual std::int32_t Read(void* buffer, std::int32_t count) = 0;
  // origin 0 from the start, 1 from the current position, 2 from the end;
  // returns the new position or -1.
  virtual std::int32_t Seek(std::int32_t offset, std::uint16_t origin) = 0;
  // Bytes written, or -1. A count of 0 on a disk file truncates it at the
  // current position.
  virtual std::int32_t Write(const void* buffer, std::int32_t count) = 0;

  // Copies count bytes from the source's position (0: the whole source from
  // its start) to this file's position; returns the count copied.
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
  std::string fileName_;
  bool exclusive_;
  bool readOnly_;
  bool temporary_ = false;
  TAbstractPlainFileSystem* fileSystem_;  // not owned
};

}  // namespace bidlark::files

#pragma once
// TDiskFile: a file object on an operating-system file, at the path Folder +
// FileName (Folder is the owning disk file system's, with its trailing "/").
//
// The position lives in the object and every transfer is one positioned
// read or write, so the engine's many small reads and writes at scattered
// offsets cost one system call each.
//
// Opening takes read access only when ReadOnly, else read and write; denies
// every other open when Exclusive, else shares reading and writing (the rules
// of container/OsFile.h, which hold between processes too). An open without
// Create that fails for writing is tried once more read-only: a
// write-protected file, or one another program holds denying writes, opens
// read-only and ReadOnly tells the caller so. A temporary file is removed from
// the disk as soon as it is open and vanishes when it is closed.

#include <cstdint>
#include <string>

#include "container/OsFile.h"
#include "files/AbstractFile.h"

namespace bidlark::files {

class TDiskPlainFileSystem;

class TDiskFile : public TAbstractFile {
 public:
  // Folder comes from fileSystem (empty without one). Does not open.
  TDiskFile(TDiskPlainFileSystem* fileSystem, std::string fileName, bool readOnly, bool exclusive);
  ~TDiskFile() override;

  // Reopen with the new flag when it changes. A temporary file keeps its one
  // open (reopening would lose it): the flag is only stored, and a read-only
  // flag then refuses writes.
  void SetExclusive(bool value) override;
  void SetReadOnly(bool value) override;
  // Seek(newSize, 0), then the file ends there; raises EOSError when the end
  // cannot be set (a negative size included).
  void SetSize(std::int32_t newSize) override;
  void Close() override;
  // Makes written data durable (nothing for read-only and temporary files);
  // raises EOSError when the system reports a failure.
  void FlushBuffers() override;
  // Raises "Cannot create file \"<path>\"" / "Cannot open file \"<path>\"".
  void Open(bool create) override;
  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t ReadAt(std::int64_t offset, void* buffer, std::int32_t count) override;
  std::int32_t Seek(std::int32_t offset, std::uint16_t origin) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;

  // Closes and opens again (without Create) with the current flags, keeping
  // the position.
  void Reopen();

  // The descriptor, -1 while closed.
  int Handle() const { return file_.descriptor(); }
  const std::string& Folder() const { return folder_; }
  // The system's code of the last failed Read, Write or Seek.
  int LastOsError() const { return file_.lastError(); }

 private:
  void InternalOpen(const std::string& name, bool create);
  [[nodiscard]] int tryOpen(const std::string& name, bool create);

  container::OsFile file_;
  std::string folder_;
  std::int32_t position_ = 0;
};

}  // namespace bidlark::files

#pragma once
// TSFSFile: a file object inside a container (container/SingleFileSystem.h),
// reached through the container's handle operations. The container belongs
// to the owning container file system and outlives the file.
//
// Opening hands the container one of five modes:
//   create                            0xFFFF (replacing a file of that name)
//   Exclusive and ReadOnly            0x0010 read only, deny all
//   Exclusive, not ReadOnly           0x0012 read and write, deny all
//   not Exclusive, ReadOnly           0x0040 read only, share everything
//   not Exclusive, not ReadOnly       0x0042 read and write, share everything
// and, as a disk file does, retries an open without create once read-only.

#include <cstdint>
#include <string>

#include "files/AbstractFile.h"

namespace bidlark::container {
class TSingleFileSystem;
}

namespace bidlark::files {

class TSFSFile : public TAbstractFile {
 public:
  TSFSFile(container::TSingleFileSystem* container, TAbstractPlainFileSystem* fileSystem, std::string fileName,
           bool readOnly, bool exclusive);
  ~TSFSFile() override;

  void SetExclusive(bool value) override;  // reopen on a change
  void SetReadOnly(bool value) override;   // reopen on a change
  // The file ends at newSize and the position becomes newSize. Raises
  // "Cannot set the size of file \"<name>\"" when the container refuses (a
  // read-only handle or container, a closed file, a negative size).
  void SetSize(std::int32_t newSize) override;
  void Close() override;
  // Flushes the whole container file, not only this file.
  void FlushBuffers() override;
  // Raises "Cannot create file \"<name>\"" / "Cannot open file \"<name>\"".
  void Open(bool create) override;
  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Seek(std::int32_t offset, std::uint16_t origin) override;
  // Writes nothing for a count of 0; refused (fewer bytes or none) when the
  // container cannot write.
  std::int32_t Write(const void* buffer, std::int32_t count) override;

  void Reopen();

  // The open mode handed to the container for these flags.
  static std::uint16_t OpenMode(bool create, bool readOnly, bool exclusive);

  container::TSingleFileSystem* Container() const { return container_; }
  std::int32_t Handle() const { return handle_; }
  const std::string& PathPrefix() const { return pathPrefix_; }

 private:
  void InternalOpen(const std::string& name, bool create);

  container::TSingleFileSystem* container_;  // not owned
  std::int32_t handle_ = -1;
  std::string pathPrefix_;  // always empty
};

}  // namespace bidlark::files

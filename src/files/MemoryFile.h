#pragma once
// TMemoryFile: a file object whose bytes live in a growable memory buffer.
// It can only be created, never opened: the content exists while the object
// is open, and the memory file system (MemoryPlainFileSystem.h) keeps its
// files open until they are deleted.

#include <cstdint>
#include <string>
#include <vector>

#include "files/AbstractFile.h"

namespace bidlark::files {

class TMemoryFile : public TAbstractFile {
 public:
  TMemoryFile(TAbstractPlainFileSystem* fileSystem, std::string fileName, bool readOnly, bool exclusive);
  ~TMemoryFile() override;

  // The size changes; bytes beyond a shrink are dropped, new bytes are zero.
  // The position is kept unless it lies beyond the new end. Raises EOSError
  // on a closed file or a negative size.
  void SetSize(std::int32_t newSize) override;
  void Close() override;  // the content is gone
  void FlushBuffers() override {}
  // Without create raises "TMemoryFile.Open - File cannot be open, only
  // creation is available."; with create the file is empty at position 0.
  void Open(bool create) override;
  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t ReadAt(std::int64_t offset, void* buffer, std::int32_t count) override;
  // May move past the end (a later write fills the gap with zeros).
  std::int32_t Seek(std::int32_t offset, std::uint16_t origin) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;

  bool IsOpen() const { return open_; }
  // The content (empty while closed).
  const std::vector<std::uint8_t>& Data() const { return data_; }

 private:
  std::vector<std::uint8_t> data_;
  std::int32_t position_ = 0;
  bool open_ = false;
};

inline constexpr const char* kMemoryFileOpenError =
    "TMemoryFile.Open - File cannot be open, only creation is available.";

}  // namespace bidlark::files

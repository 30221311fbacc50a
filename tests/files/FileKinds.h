#pragma once
// One maker per kind of file object, for the suites every kind must pass.
// Each owns a fresh file system and opens files in it.

#include <string>

#include "files/DiskPlainFileSystem.h"
#include "files/MemoryPlainFileSystem.h"
#include "files/SFSPlainFileSystem.h"
#include "support/TestSupport.h"

namespace bidlark::files::test {

// Names the kinds in the test list.
struct KindNames {
  template <typename Kind>
  static std::string GetName(int) {
    return Kind::kName;
  }
};

struct DiskKind {
  static constexpr const char* kName = "Disk";
  // How the kinds differ: SetSize moves the position to the new end (disk
  // and container) or keeps it where possible (memory); Write of 0 bytes
  // truncates (disk) or does nothing.
  static constexpr bool kSetSizeMovesPosition = true;
  static constexpr bool kWriteZeroTruncates = true;

  bidlark::test::TempDir dir;
  TDiskPlainFileSystem fs{dir.path().string()};
  TAbstractFile* open(const std::string& name, bool create = true) { return fs.OpenFile(name, create, false, false); }
};

struct MemoryKind {
  static constexpr const char* kName = "Memory";
  static constexpr bool kSetSizeMovesPosition = false;
  static constexpr bool kWriteZeroTruncates = false;

  TMemoryPlainFileSystem fs{"memory"};
  TAbstractFile* open(const std::string& name, bool create = true) { return fs.OpenFile(name, create, false, false); }
};

struct ContainerKind {
  static constexpr const char* kName = "Container";
  static constexpr bool kSetSizeMovesPosition = true;
  static constexpr bool kWriteZeroTruncates = false;

  bidlark::test::TempDir dir;
  TSFSPlainFileSystem fs{(dir.path() / "Database1.edb").string(), "", fsmVADI, false, false, true};
  TAbstractFile* open(const std::string& name, bool create = true) { return fs.OpenFile(name, create, false, false); }
};

}  // namespace bidlark::files::test

#pragma once
// TMemoryPlainFileSystem: a database's files held in memory for the life of
// the process. A file exists exactly while its TMemoryFile is in the open
// list: CloseFile keeps it (with its content), DeleteFile destroys it.

#include <string>
#include <vector>

#include "files/PlainFileSystem.h"

namespace bidlark::files {

class TMemoryPlainFileSystem : public TAbstractPlainFileSystem {
 public:
  explicit TMemoryPlainFileSystem(std::string name);

  // A file of that name (ignoring case) is returned again: emptied with
  // create, at position 0, with the given ReadOnly (Exclusive is ignored).
  // Otherwise a new memory file; without create that raises "TMemoryFile.Open
  // - File cannot be open, only creation is available.".
  TAbstractFile* OpenFile(const std::string& fileName, bool create, bool exclusive, bool readOnly) override;
  void CloseFile(TAbstractFile* file) override;  // nothing: the content stays
  bool DeleteFile(const std::string& fileName) override;
  // Renames the file in place; no check that the new name is free.
  bool RenameFile(const std::string& oldName, const std::string& newName) override;
  bool FileExists(const std::string& fileName) override;
  void GetFilesListByExt(const std::string& ext, std::vector<std::string>& list) override;
};

}  // namespace bidlark::files

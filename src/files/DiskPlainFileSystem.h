#pragma once
// The plain file systems on disk: TDiskPlainFileSystem keeps a database's
// files in a folder; TTemporaryPlainFileSystem keeps them as temporary files
// in a folder, each gone from the disk once it is closed.
//
// Paths on disk use "/": Folder is Name with a "/" appended (when Name is
// neither empty nor ends with one), and a file's path is Folder + its name.
// As on a desktop file system, a file that is open (by any open, in any
// process) is neither deleted nor renamed.

#include <string>
#include <vector>

#include "files/PlainFileSystem.h"

namespace bidlark::files {

class TDiskPlainFileSystem : public TAbstractPlainFileSystem {
 public:
  explicit TDiskPlainFileSystem(std::string name, TaaFileStoreMode storeMode = fsmDisk);

  // Raises "TDiskPlainFileSystem.OpenFile - File \"<path>\" is already open."
  // when a file of that name (ignoring case) is open here; else the file's
  // opening messages (DiskFile.h).
  TAbstractFile* OpenFile(const std::string& fileName, bool create, bool exclusive, bool readOnly) override;
  void CloseFile(TAbstractFile* file) override;  // destroys it
  // False when the file is missing or open.
  bool DeleteFile(const std::string& fileName) override;
  // False when the old file is missing or open, or a file of the new name
  // exists.
  bool RenameFile(const std::string& oldName, const std::string& newName) override;
  bool FileExists(const std::string& fileName) override;
  // Every non-directory of Folder whose name ends in ext (ignoring case),
  // without the extension, sorted.
  void GetFilesListByExt(const std::string& ext, std::vector<std::string>& list) override;

  const std::string& Folder() const { return folder_; }
  std::string FullPath(const std::string& fileName) const { return folder_ + fileName; }

 private:
  std::string folder_;
};

class TTemporaryPlainFileSystem : public TDiskPlainFileSystem {
 public:
  explicit TTemporaryPlainFileSystem(std::string name);

  // A file of that name already open is returned again (emptied with
  // create, at position 0); otherwise a new temporary disk file.
  TAbstractFile* OpenFile(const std::string& fileName, bool create, bool exclusive, bool readOnly) override;
  void CloseFile(TAbstractFile* file) override;  // nothing: the file lives until deleted
  // An open file is destroyed, which removes it: true. Otherwise the disk
  // file of that name is deleted as the disk file system does.
  bool DeleteFile(const std::string& fileName) override;
  // An open file takes the new name and keeps its content (false when
  // another file has that name); otherwise the disk file is renamed.
  bool RenameFile(const std::string& oldName, const std::string& newName) override;
  // A temporary file has no name on disk while open (it is removed at once),
  // so the open files count as existing and are listed too.
  bool FileExists(const std::string& fileName) override;
  void GetFilesListByExt(const std::string& ext, std::vector<std::string>& list) override;
};

}  // namespace bidlark::files

/*
 * Opens, deletes, renames and lists the files of one folder. A TDiskFile is opened first and
 * handed to adoptFile only when that succeeded. The temporary variant looks among its open files
 * before it turns to the disk, because those have no name in the folder, and it keeps them open
 * through CloseFile.
 */
#include "files/DiskPlainFileSystem.h"

#include <algorithm>
#include <filesystem>
#include <memory>

#include "container/OsFile.h"
#include "files/DiskFile.h"
#include "files/FileNames.h"

namespace bidlark::files {

namespace {

// The length test keeps the subtraction from wrapping for names shorter than the suffix.
// "SALES.DAT" with ".dat" compares from index 5 and matches; an empty suffix matches every name.
bool endsWithNoCase(const std::string& name, const std::string& suffix) {
  return name.size() >= suffix.size() &&
         SameFileName(std::string_view(name).substr(name.size() - suffix.size()), suffix);
}

void addUnique(std::vector<std::string>& list, std::string name) {
  if (std::none_of(list.begin(), list.end(), [&](const std::string& s) { return SameFileName(s, name); }))
    list.push_back(std::move(name));
}

}  // namespace

// folder_ starts from Name() because the parameter has already been moved into the base class.
TDiskPlainFileSystem::TDiskPlainFileSystem(std::string name, TaaFileStoreMode storeMode)
    : TAbstractPlainFileSystem(std::move(name), storeMode), folder_(Name()) {
  if (!folder_.empty() && folder_.back() != '/') folder_ += '/';
}

TAbstractFile* TDiskPlainFileSystem::OpenFile(const std::string& fileName, bool create, bool exclusive,
                                              bool readOnly) {
  if (GetOpenFile(fileName) != nullptr)
    throw Exception("TDiskPlainFileSystem.OpenFile - File \"" + FullPath(fileName) + "\" is already open.");
  auto file = std::make_unique<TDiskFile>(this, fileName, readOnly, exclusive);
  // If this raises, the unique_ptr destroys the file, whose destructor calls forgetFile although
  // the file was never adopted.
  file->Open(create);
  return adoptFile(std::move(file));
}

void TDiskPlainFileSystem::CloseFile(TAbstractFile* file) { destroyFile(file); }

bool TDiskPlainFileSystem::DeleteFile(const std::string& fileName) {
  const std::string path = FullPath(fileName);
  // Asked first because a POSIX system would let an open file be unlinked.
  if (container::osFileInUse(path)) return false;
  return container::osDeleteFile(path) == 0;
}

bool TDiskPlainFileSystem::RenameFile(const std::string& oldName, const std::string& newName) {
  const std::string oldPath = FullPath(oldName);
  if (container::osFileInUse(oldPath)) return false;
  return container::osRenameFile(oldPath, FullPath(newName), /*replaceExisting=*/false) == 0;
}

bool TDiskPlainFileSystem::FileExists(const std::string& fileName) {
  return container::osFileExists(FullPath(fileName));
}

void TDiskPlainFileSystem::GetFilesListByExt(const std::string& ext, std::vector<std::string>& list) {
  list.clear();
  std::error_code ec;
  // An empty folder means the current directory. With the error code, a folder that cannot be read
  // gives an empty list instead of an exception, and an error midway keeps the names found so far.
  std::filesystem::directory_iterator it(std::filesystem::path(folder_.empty() ? std::string(".") : folder_), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code typeError;
    if (it->is_directory(typeError)) continue;
    const std::string name = it->path().filename().string();
    if (endsWithNoCase(name, ext)) list.push_back(RemoveFileExt(name));
  }
  std::sort(list.begin(), list.end());
}

TTemporaryPlainFileSystem::TTemporaryPlainFileSystem(std::string name)
    : TDiskPlainFileSystem(std::move(name), fsmTemporary) {}

TAbstractFile* TTemporaryPlainFileSystem::OpenFile(const std::string& fileName, bool create, bool exclusive,
                                                   bool readOnly) {
  // The caller gets the same object as before, so its position is shared with earlier holders;
  // exclusive and readOnly have no effect on this path.
  if (TAbstractFile* open = GetOpenFile(fileName)) {
    if (create) open->SetSize(0);
    open->SetPosition(0);
    return open;
  }
  auto file = std::make_unique<TDiskFile>(this, fileName, readOnly, exclusive);
  // Must come before Open, which passes the flag to the system; set afterwards, the file would
  // stay on disk under its name.
  file->SetTemporary(true);
  file->Open(create);
  return adoptFile(std::move(file));
}

void TTemporaryPlainFileSystem::CloseFile(TAbstractFile*) {}

bool TTemporaryPlainFileSystem::DeleteFile(const std::string& fileName) {
  if (TAbstractFile* open = GetOpenFile(fileName)) {
    destroyFile(open);  // closing it was its deletion
    return true;
  }
  return TDiskPlainFileSystem::DeleteFile(fileName);
}

bool TTemporaryPlainFileSystem::RenameFile(const std::string& oldName, const std::string& newName) {
  if (TAbstractFile* open = GetOpenFile(oldName)) {
    // It has no name on disk: the new name is its name from now on, with its
    // content. Refused when another file holds that name.
    if (TAbstractFile* other = GetOpenFile(newName); other != nullptr && other != open) return false;
    // The qualified call looks at the disk only. The override would also find the file being
    // renamed, and a change of case such as "sales" to "Sales" would be refused.
    if (TDiskPlainFileSystem::FileExists(newName)) return false;
    open->SetFileName(newName);
    return true;
  }
  return TDiskPlainFileSystem::RenameFile(oldName, newName);
}

bool TTemporaryPlainFileSystem::FileExists(const std::string& fileName) {
  return GetOpenFile(fileName) != nullptr || TDiskPlainFileSystem::FileExists(fileName);
}

void TTemporaryPlainFileSystem::GetFilesListByExt(const std::string& ext, std::vector<std::string>& list) {
  TDiskPlainFileSystem::GetFilesListByExt(ext, list);
  // A name already listed from disk is not added twice, even in another case. The additions go at
  // the end, hence the second sort.
  for (const auto& file : openFiles())
    if (endsWithNoCase(file->FileName(), ext)) addUnique(list, RemoveFileExt(file->FileName()));
  std::sort(list.begin(), list.end());
}

}  // namespace bidlark::files

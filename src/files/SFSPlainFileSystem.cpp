#include "files/SFSPlainFileSystem.h"

#include <algorithm>

#include "container/SingleFileSystem.h"
#include "files/FileNames.h"
#include "files/SFSFile.h"

namespace bidlark::files {

namespace {

// Every container holding a database uses 4 KB pages and 16 pages per extent.
constexpr std::int32_t kPageSizeKB = 4;
// An extent is thus 16 * 4 KB = 64 KB.
constexpr std::int32_t kExtentPageCount = 16;

bool readersDenyWriters = false;

}  // namespace

void TSFSPlainFileSystem::SetReadersDenyWriters(bool value) {
  readersDenyWriters = value;
}

bool TSFSPlainFileSystem::ReadersDenyWriters() {
  return readersDenyWriters;
}

std::uint16_t TSFSPlainFileSystem::ContainerMode(bool readOnly, bool create) {
  if (create) return container::fmCreate;
  if (readOnly)
    return container::fmOpenRead |
           (readersDenyWriters ? container::fmShareDenyWrite : container::fmShareDenyNone);
  return container::fmOpenReadWrite | container::fmShareDenyWrite;
}

TSFSPlainFileSystem::TSFSPlainFileSystem(const std::string& name, const std::string& password,
                                         TaaFileStoreMode storeMode, bool readOnly, bool inMemory,
                                         bool create)
    : TAbstractPlainFileSystem(name, storeMode),
      readOnly_(readOnly),
      inMemory_(inMemory),
      container_(std::make_unique<container::TSingleFileSystem>(
          name, ContainerMode(readOnly, create), inMemory, password, "", "", container::vadiNone, kPageSizeKB,
          kExtentPageCount)) {}

// The base destructor would be too late: container_ is destroyed before it runs, and a TSFSFile
// flushes and closes its handle through the container.
TSFSPlainFileSystem::~TSFSPlainFileSystem() {
  // The files use the container: they go before it does.
  destroyAllFiles();
}

void TSFSPlainFileSystem::SetInMemory(bool inMemory) {
  // The flag follows the container call, so an exception leaves it at its old value.
  container_->SetInMemory(inMemory);
  inMemory_ = inMemory;
}

TAbstractFile* TSFSPlainFileSystem::OpenFile(const std::string& fileName, bool create, bool exclusive,
                                             bool readOnly) {
  // A name has at most one open object here, so unlike the memory file system a second open is
  // refused instead of sharing the first.
  if (GetOpenFile(fileName) != nullptr)
    throw Exception("TSFSPlainFileSystem.OpenFile - File \"" + fileName + "\" is already open.");
  auto file = std::make_unique<TSFSFile>(container_.get(), this, fileName, readOnly, exclusive);
  // A failed open raises before adoptFile, so the list holds no file that was never opened.
  file->Open(create);
  return adoptFile(std::move(file));
}

void TSFSPlainFileSystem::CloseFile(TAbstractFile* file) {
  destroyFile(file);
}

bool TSFSPlainFileSystem::DeleteFile(const std::string& fileName) {
  return container_->DeleteFile(fileName);
}

bool TSFSPlainFileSystem::RenameFile(const std::string& oldName, const std::string& newName) {
  return container_->RenameFile(oldName, newName);
}

bool TSFSPlainFileSystem::FileExists(const std::string& fileName) {
  return container_->FileExists(fileName);
}

void TSFSPlainFileSystem::GetFilesListByExt(const std::string& ext, std::vector<std::string>& list) {
  list.clear();
  container::TSFSSearchRec rec;
  for (std::int32_t rc = container_->FindFirst("/*" + ext, container::faAnyFile, rec);
       rc == container::sfsFindOk; rc = container_->FindNext(rec)) {
    if ((rec.Attr & container::faDirectory) != 0) continue;
    std::string name = RemoveFileExt(rec.Name);
    if (std::none_of(list.begin(), list.end(), [&](const std::string& s) { return SameFileName(s, name); }))
      list.push_back(std::move(name));
  }
  container_->FindClose(rec);
}

}  // namespace bidlark::files

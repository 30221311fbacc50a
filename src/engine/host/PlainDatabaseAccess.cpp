/*
 * Routes each file operation to the plain file system that serves the requested store mode.
 * GetFileSystem makes that choice for all of them: the database's own mode leads to storage_,
 * other modes to whatever SetFileSystem registered, and an unregistered mode makes the operation
 * report failure. Content moves between file systems in two places: OpenFile fills a memory file
 * on first use, and CopyBetween serves both aaCopyFile and SaveFile.
 */
#include "engine/host/PlainDatabaseAccess.h"

#include <exception>

#include "files/AbstractFile.h"

namespace bidlark::engine {

TaaPlainDatabaseAccess::TaaPlainDatabaseAccess(files::TAbstractPlainFileSystem* storage,
                                               files::TaaFileStoreMode ownMode, bool readOnly)
    : storage_(storage), ownMode_(ownMode), readOnly_(readOnly) {}

// A second call for the same mode replaces the first. An entry for the database's own mode is
// never consulted, because GetFileSystem checks that mode before the map.
void TaaPlainDatabaseAccess::SetFileSystem(files::TaaFileStoreMode mode,
                                           files::TAbstractPlainFileSystem* fileSystem) {
  others_[mode] = fileSystem;
}

files::TaaFileStoreMode TaaPlainDatabaseAccess::ResolveFileStoreMode(files::TaaFileStoreMode mode) const {
  return mode == files::fsmDefault ? ownMode_ : mode;
}

files::TAbstractPlainFileSystem* TaaPlainDatabaseAccess::GetFileSystem(files::TaaFileStoreMode mode) const {
  const files::TaaFileStoreMode resolved = ResolveFileStoreMode(mode);
  if (resolved == ownMode_) return storage_;
  const auto it = others_.find(resolved);
  return it == others_.end() ? nullptr : it->second;
}

files::TAbstractFile* TaaPlainDatabaseAccess::OpenFile(const std::string& fileName,
                                                       files::TaaFileStoreMode mode, bool create,
                                                       bool exclusive, bool readOnly) {
  files::TAbstractPlainFileSystem* fs = GetFileSystem(mode);
  if (fs == nullptr) return nullptr;
  // Applies only while the file is not yet open in a separate memory store. Later opens skip the
  // fill and go to the last line, so changes made in memory are not overwritten from storage.
  if (ResolveFileStoreMode(mode) == files::fsmInMemory && !create && fs != storage_ &&
      fs->GetOpenFile(fileName) == nullptr) {
    // First use in memory: the content comes from the database's own file.
    files::TAbstractFile* file = fs->OpenFile(fileName, true, exclusive, false);
    // Without a stored file of that name, the newly created memory file is returned as it is.
    if (storage_->FileExists(fileName)) {
      files::TAbstractFile* source = storage_->OpenFile(fileName, false, false, true);
      try {
        source->SetPosition(0);
        file->CopyFrom(*source, 0);
      } catch (...) {
        // The source is closed on this path too, before the error goes on to the caller.
        storage_->CloseFile(source);
        throw;
      }
      storage_->CloseFile(source);
    }
    // The copy moved the position, so it is set back to the start for the caller.
    file->SetPosition(0);
    // The file had to be writable while it was filled, so the read-only state is set only now.
    if (readOnly) file->SetReadOnly(true);
    return file;
  }
  return fs->OpenFile(fileName, create, exclusive, readOnly || readOnly_);
}

// The file knows its file system, so no mode is needed here. A null pointer is ignored.
void TaaPlainDatabaseAccess::CloseFile(files::TAbstractFile* file) {
  if (file != nullptr && file->FileSystem() != nullptr) file->FileSystem()->CloseFile(file);
}

bool TaaPlainDatabaseAccess::aaFileExists(const std::string& fileName, files::TaaFileStoreMode mode) {
  files::TAbstractPlainFileSystem* fs = GetFileSystem(mode);
  return fs != nullptr && fs->FileExists(fileName);
}

bool TaaPlainDatabaseAccess::aaDeleteFile(const std::string& fileName, files::TaaFileStoreMode mode) {
  files::TAbstractPlainFileSystem* fs = GetFileSystem(mode);
  return fs != nullptr && fs->DeleteFile(fileName);
}

bool TaaPlainDatabaseAccess::aaRenameFile(const std::string& oldName, const std::string& newName,
                                          files::TaaFileStoreMode mode) {
  files::TAbstractPlainFileSystem* fs = GetFileSystem(mode);
  return fs != nullptr && fs->RenameFile(oldName, newName);
}

bool TaaPlainDatabaseAccess::CopyBetween(files::TAbstractPlainFileSystem& from, const std::string& sourceName,
                                         files::TAbstractPlainFileSystem& to, const std::string& targetName) {
  // Declared outside the try block so that the closing code below sees which files were opened. If
  // opening the target throws, the source is still closed.
  files::TAbstractFile* source = nullptr;
  files::TAbstractFile* target = nullptr;
  bool ok = false;
  try {
    // The source is opened first: if that throws, no target has been created.
    source = from.OpenFile(sourceName, false, false, true);
    target = to.OpenFile(targetName, true, false, false);
    source->SetPosition(0);
    target->SetPosition(0);
    target->CopyFrom(*source, 0);
    ok = true;
  } catch (const std::exception&) {
    ok = false;
  }
  if (target != nullptr) to.CloseFile(target);
  if (source != nullptr) from.CloseFile(source);
  return ok;
}

// The mode selects only the source. The target goes to the own storage of this database or of the
// named one, whatever the mode.
bool TaaPlainDatabaseAccess::aaCopyFile(const std::string& sourceName, const std::string& targetName,
                                        files::TaaFileStoreMode mode, const std::string& targetDatabaseName) {
  files::TAbstractPlainFileSystem* from = GetFileSystem(mode);
  if (from == nullptr) return false;
  files::TAbstractPlainFileSystem* to = storage_;
  if (!targetDatabaseName.empty()) {
    // The other database must be of this same class, because its storage_ is used directly.
    // Without a resolver, or with another implementation, the copy reports false.
    auto* other = resolver_ ? dynamic_cast<TaaPlainDatabaseAccess*>(resolver_(targetDatabaseName)) : nullptr;
    if (other == nullptr) return false;
    to = other->storage_;
  }
  return CopyBetween(*from, sourceName, *to, targetName);
}

void TaaPlainDatabaseAccess::SaveFile(const std::string& fileName) {
  files::TAbstractPlainFileSystem* memory = GetFileSystem(files::fsmInMemory);
  // When memory is the database's own storage, the file would be copied onto itself, so there is
  // nothing to do.
  if (memory == nullptr || memory == storage_) return;
  (void)CopyBetween(*memory, fileName, *storage_, fileName);
}

}  // namespace bidlark::engine

/*
 * Keeps the list that owns the open files and gives callers raw pointers into it. Files enter
 * through adoptFile and leave in one of two ways: destroyFile and destroyAllFiles delete them,
 * while forgetFile gives up ownership of a file whose destructor is already running.
 */
#include "files/PlainFileSystem.h"

#include <algorithm>

#include "files/FileNames.h"

namespace bidlark::files {

TAbstractPlainFileSystem::TAbstractPlainFileSystem(std::string name, TaaFileStoreMode storeMode)
    : name_(std::move(name)), storeMode_(storeMode) {}

// By now the derived part is gone, so a derived class whose files need its members must have
// emptied the list in its own destructor.
TAbstractPlainFileSystem::~TAbstractPlainFileSystem() { destroyAllFiles(); }

TAbstractFile* TAbstractPlainFileSystem::GetOpenFile(const std::string& fileName) const {
  for (const auto& file : openFiles_)
    if (SameFileName(file->FileName(), fileName)) return file.get();
  return nullptr;
}

TAbstractFile* TAbstractPlainFileSystem::adoptFile(std::unique_ptr<TAbstractFile> file) {
  // Growth of the vector moves the unique_ptrs, not the files, so pointers returned earlier stay
  // valid.
  openFiles_.push_back(std::move(file));
  return openFiles_.back().get();
}

void TAbstractPlainFileSystem::destroyFile(TAbstractFile* file) {
  auto it = std::find_if(openFiles_.begin(), openFiles_.end(),
                         [file](const std::unique_ptr<TAbstractFile>& f) { return f.get() == file; });
  if (it == openFiles_.end()) return;
  // Out of the list first, so that the destructor finds nothing to remove.
  std::unique_ptr<TAbstractFile> owned = std::move(*it);
  openFiles_.erase(it);
  owned.reset();
}

void TAbstractPlainFileSystem::destroyAllFiles() {
  while (!openFiles_.empty()) {
    std::unique_ptr<TAbstractFile> owned = std::move(openFiles_.back());
    openFiles_.pop_back();
    owned.reset();
  }
}

void TAbstractPlainFileSystem::forgetFile(TAbstractFile* file) {
  auto it = std::find_if(openFiles_.begin(), openFiles_.end(),
                         [file](const std::unique_ptr<TAbstractFile>& f) { return f.get() == file; });
  if (it != openFiles_.end()) {
    (void)it->release();  // the object is being destroyed already
    // The release has to come before this erase, which would otherwise delete the object a second
    // time.
    openFiles_.erase(it);
  }
}

}  // namespace bidlark::files

/*
 * Uses the base class's list of open files as the directory itself: existence checks, renames and
 * listings read that list and nothing else. OpenFile either hands back the object already listed
 * under the name or makes and adopts a new one, and DeleteFile takes it out again.
 */
#include "files/MemoryPlainFileSystem.h"

#include <memory>

#include "files/FileNames.h"
#include "files/MemoryFile.h"

namespace bidlark::files {

TMemoryPlainFileSystem::TMemoryPlainFileSystem(std::string name)
    : TAbstractPlainFileSystem(std::move(name), fsmInMemory) {}

TAbstractFile* TMemoryPlainFileSystem::OpenFile(const std::string& fileName, bool create, bool exclusive,
                                                bool readOnly) {
  if (TAbstractFile* open = GetOpenFile(fileName)) {
    if (create) open->SetSize(0);
    // Callers that open the same name share one object and one position, so the position left by
    // the previous user must be reset here.
    open->SetPosition(0);
    open->SetReadOnly(readOnly);
    return open;
  }
  auto file = std::make_unique<TMemoryFile>(this, fileName, readOnly, exclusive);
  // Open comes before adoptFile: when it raises because create is false, the unique_ptr destroys
  // the new object and the list stays as it was.
  file->Open(create);
  return adoptFile(std::move(file));
}

void TMemoryPlainFileSystem::CloseFile(TAbstractFile*) {}

bool TMemoryPlainFileSystem::DeleteFile(const std::string& fileName) {
  TAbstractFile* open = GetOpenFile(fileName);
  if (open == nullptr) return false;
  destroyFile(open);
  return true;
}

bool TMemoryPlainFileSystem::RenameFile(const std::string& oldName, const std::string& newName) {
  TAbstractFile* open = GetOpenFile(oldName);
  if (open == nullptr) return false;
  open->SetFileName(newName);
  return true;
}

bool TMemoryPlainFileSystem::FileExists(const std::string& fileName) { return GetOpenFile(fileName) != nullptr; }

void TMemoryPlainFileSystem::GetFilesListByExt(const std::string& ext, std::vector<std::string>& list) {
  list.clear();
  for (const auto& file : openFiles())
    if (SameFileName(ExtractFileExt(file->FileName()), ext)) list.push_back(RemoveFileExt(file->FileName()));
}

}  // namespace bidlark::files

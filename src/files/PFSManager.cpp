#include "files/PFSManager.h"

#include <algorithm>

#include "codec/AsciiText.h"
#include "container/OsFile.h"
#include "container/SingleFileSystem.h"
#include "files/DiskPlainFileSystem.h"
#include "files/MemoryPlainFileSystem.h"
#include "files/SFSPlainFileSystem.h"

namespace bidlark::files {

namespace {

using codec::SameTextAscii;

// Whether this process may open the container for writing while denying
// others writes: not when another open (another program) writes to it, nor
// when the file is write-protected.
bool canOpenForWriting(const std::string& name) {
  container::OsFile probe;
  return probe.open(name,
                    {.access = container::OsAccess::ReadWrite, .share = container::OsShare::DenyWrite}) == 0;
}

// The holder starts out null and is filled by PFSManager, so a reset leaves it ready for a new
// manager.
std::unique_ptr<TPFSManager>& instance() {
  static std::unique_ptr<TPFSManager> manager;
  return manager;
}

}  // namespace

TPFSManager::~TPFSManager() {
  while (!list_.empty()) {
    // Each entry leaves the list before its destructor runs at the end of the pass, so the list
    // never holds a half-destroyed file system. Leaving this to the vector would not fix the order
    // of destruction.
    std::unique_ptr<TAbstractPlainFileSystem> owned = std::move(list_.back());
    list_.pop_back();
  }
}

TAbstractPlainFileSystem* TPFSManager::FindPFS(const std::string& name, TaaFileStoreMode storeMode, bool) {
  for (auto it = list_.rbegin(); it != list_.rend(); ++it)
    if ((*it)->StoreMode() == storeMode && SameTextAscii((*it)->Name(), name)) return it->get();
  return nullptr;
}

TAbstractPlainFileSystem* TPFSManager::GetPFSHandle(const std::string& name, const std::string& password,
                                                    TaaFileStoreMode storeMode, bool& readOnly,
                                                    bool inMemory) noexcept {
  if (TAbstractPlainFileSystem* found = FindPFS(name, storeMode, inMemory)) {
    // A container that is already registered keeps the mode it was opened with; the caller's wish
    // is overwritten with that mode. Asking for read-only while it is open for writing yields
    // false. For other store modes the flag is left alone.
    if (const auto* sfs = dynamic_cast<TSFSPlainFileSystem*>(found); sfs != nullptr && storeMode == fsmVADI)
      readOnly = sfs->ReadOnly();
    return found;
  }
  // The function is noexcept, so an exception escaping from here would terminate the process;
  // failures become nullptr instead.
  try {
    return makeFileSystem(name, password, storeMode, readOnly, inMemory);
  } catch (...) {
    return nullptr;
  }
}

TAbstractPlainFileSystem* TPFSManager::makeFileSystem(const std::string& name, const std::string& password,
                                                      TaaFileStoreMode storeMode, bool& readOnly,
                                                      bool inMemory) {
  std::unique_ptr<TAbstractPlainFileSystem> made;
  switch (storeMode) {
    case fsmDisk:
      made = std::make_unique<TDiskPlainFileSystem>(name);
      break;
    case fsmVADI: {
      if (!container::osFileExists(name)) return nullptr;
      bool openReadOnly = readOnly;
      if (!openReadOnly) openReadOnly = !canOpenForWriting(name);
      made = std::make_unique<TSFSPlainFileSystem>(name, password, fsmVADI, openReadOnly, inMemory, false);
      readOnly = openReadOnly;
      break;
    }
    case fsmInMemory:
      made = std::make_unique<TMemoryPlainFileSystem>(name);
      break;
    case fsmTemporary:
      made = std::make_unique<TTemporaryPlainFileSystem>(name);
      break;
    default:
      throw Exception("TPFSManager.GetPFSHandle - Unsuuported file store mode.");
  }
  list_.push_back(std::move(made));
  return list_.back().get();
}

void TPFSManager::remove(TAbstractPlainFileSystem* fileSystem) {
  auto it = std::find_if(list_.begin(), list_.end(),
                         [fileSystem](const auto& fs) { return fs.get() == fileSystem; });
  if (it == list_.end()) return;
  // Moved out before erase, so the destructor runs at the end of the function, when the list is
  // already consistent.
  std::unique_ptr<TAbstractPlainFileSystem> owned = std::move(*it);
  list_.erase(it);
}

void TPFSManager::ClosePhysVADI(const std::string& name, bool inMemory) {
  if (TAbstractPlainFileSystem* found = FindPFS(name, fsmVADI, inMemory)) remove(found);
}

bool TPFSManager::CreatePhysVADI(const std::string& name, const std::string& password, bool inMemory) {
  try {
    // The manager's own open must go first, or the in-use check below could find it instead of
    // another program's.
    ClosePhysVADI(name, inMemory);
    // Replacing a container another program has open would pull it from
    // under that program.
    if (!inMemory && container::osFileInUse(name)) return false;
    list_.push_back(std::make_unique<TSFSPlainFileSystem>(name, password, fsmVADI, false, inMemory, true));
    // The constructor leaves the new container open for this process. Closing it lets a later
    // GetPFSHandle open it in the mode its caller wants; an in-memory one would lose its content,
    // so it stays.
    if (!inMemory) ClosePhysVADI(name, inMemory);
    return true;
  } catch (...) {
    return false;
  }
}

bool TPFSManager::DeletePhysVADI(const std::string& name, bool inMemory) {
  ClosePhysVADI(name, inMemory);
  if (inMemory) return true;
  if (container::osFileInUse(name)) return false;
  return container::DeleteVADI(name);
}

bool TPFSManager::RenamePhysVADI(const std::string& name, bool inMemory, const std::string& newName) {
  // Raised before ClosePhysVADI, which would destroy the in-memory content.
  if (inMemory) throw Exception("TPFSManager.RenamePhysVADI - Cannot rename in-memory database.");
  ClosePhysVADI(name, inMemory);
  if (container::osFileInUse(name)) return false;
  return container::RenameVADI(name, newName);
}

bool TPFSManager::CopyPhysVADI(const std::string& name, bool inMemory, const std::string& newName) {
  if (inMemory) {
    // dynamic_cast of a null pointer gives null, so the one test below also covers a name that is
    // not registered.
    auto* found = dynamic_cast<TSFSPlainFileSystem*>(FindPFS(name, fsmVADI, inMemory));
    if (found == nullptr) return false;
    found->Container().SaveToFile(newName);
    return true;
  }
  // Closing flushes what the open container still holds, so the copy is taken from complete part
  // files. The in-memory branch above leaves its container registered.
  ClosePhysVADI(name, inMemory);
  return container::CopyVADI(name, newName);
}

TPFSManager& PFSManager() {
  auto& manager = instance();
  if (!manager) manager = std::make_unique<TPFSManager>();
  return *manager;
}

void ResetPFSManager() {
  instance().reset();
}

}  // namespace bidlark::files

#pragma once
// TPFSManager: the process-wide registry of plain file systems. It hands
// them out by database name and store mode, owns them, and keeps each alive
// until the process ends (a container's until it is closed, created,
// deleted, renamed or copied through the manager), so that every table of a
// database shares one file system and, for a container, one open container.
//
// The registry's operations on containers destroy the registered file
// system with its open files; the database manager calls them only when no
// table of that database is open.

#include <memory>
#include <string>
#include <vector>

#include "files/PlainFileSystem.h"

namespace bidlark::files {

class TPFSManager {
 public:
  TPFSManager() = default;
  // Destroys every file system (closing their files and containers), newest
  // first.
  ~TPFSManager();
  TPFSManager(const TPFSManager&) = delete;
  TPFSManager& operator=(const TPFSManager&) = delete;

  // The newest registered file system whose Name equals name ignoring ASCII
  // case and whose StoreMode is storeMode; nullptr when none. inMemory does
  // not take part.
  TAbstractPlainFileSystem* FindPFS(const std::string& name, TaaFileStoreMode storeMode, bool inMemory = false);

  // The file system of name and storeMode, made and registered when there is
  // none; nullptr (and nothing registered) when it cannot be made: a missing
  // container (never created here), a wrong password, a damaged container, a
  // store mode other than disk, container, memory or temporary. Never raises.
  // For a container, readOnly tells (in) that the caller wants it read-only
  // and (out) whether it is: a container another program holds open for
  // writing, or one that cannot be written, opens read-only.
  TAbstractPlainFileSystem* GetPFSHandle(const std::string& name, const std::string& password,
                                         TaaFileStoreMode storeMode, bool& readOnly, bool inMemory) noexcept;

  // Destroys the registered container file system of name (if any).
  void ClosePhysVADI(const std::string& name, bool inMemory = false);
  // Creates the container name (replacing one there); an on-disk one is
  // closed again at once, an in-memory one stays registered. False when
  // anything failed, or when another open (another program) holds an
  // existing container of that name.
  bool CreatePhysVADI(const std::string& name, const std::string& password, bool inMemory);
  // Closes, then deletes every part file (in memory: closing is deleting).
  // False when another open (another program) still holds the container.
  bool DeletePhysVADI(const std::string& name, bool inMemory);
  // Closes, then renames the part files within their folder. Raises
  // "TPFSManager.RenamePhysVADI - Cannot rename in-memory database." for an
  // in-memory container. False when another open still holds it.
  bool RenamePhysVADI(const std::string& name, bool inMemory, const std::string& newName);
  // In memory: writes the registered container to the disk file newName
  // (false when none is registered). On disk: closes, then copies the part
  // files under newName.
  bool CopyPhysVADI(const std::string& name, bool inMemory, const std::string& newName);

  // The registered file systems, oldest first (for inspection and tests).
  const std::vector<std::unique_ptr<TAbstractPlainFileSystem>>& FileSystems() const { return list_; }

 private:
  TAbstractPlainFileSystem* makeFileSystem(const std::string& name, const std::string& password,
                                           TaaFileStoreMode storeMode, bool& readOnly, bool inMemory);
  void remove(TAbstractPlainFileSystem* fileSystem);

  std::vector<std::unique_ptr<TAbstractPlainFileSystem>> list_;
};

// The engine's one manager, made at first use. It is destroyed at process
// exit, or earlier by ResetPFSManager (the engine's shutdown, and tests that
// need a fresh registry); the next use then makes a new one.
TPFSManager& PFSManager();
void ResetPFSManager();

}  // namespace bidlark::files

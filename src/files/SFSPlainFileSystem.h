#pragma once
// TSFSPlainFileSystem: a database's files inside one container file. It owns
// the open container (container/SingleFileSystem.h) for its whole life; its
// files are TSFSFile objects on the container's handles.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "files/PlainFileSystem.h"

namespace bidlark::container {
class TSingleFileSystem;
}

namespace bidlark::files {

class TSFSPlainFileSystem : public TAbstractPlainFileSystem {
 public:
  // Creates the container at name (create), or opens it read only sharing
  // everything (readOnly), or for reading and writing while denying others
  // writes. Container errors (wrong password, damaged header) raise.
  TSFSPlainFileSystem(const std::string& name, const std::string& password, TaaFileStoreMode storeMode,
                      bool readOnly, bool inMemory, bool create);
  // Destroys the open files, then flushes and closes the container.
  ~TSFSPlainFileSystem() override;

  // The container's open mode for these flags.
  static std::uint16_t ContainerMode(bool readOnly, bool create);

  // Whether read-only opens of this process deny other programs writes (off
  // by default: a reader then shares the container with a writer, and may
  // see it change under it). A process whose reading must see one
  // consistent state, such as the maintenance tool, switches this on: its
  // reads are then refused while another program writes, and writers are
  // kept out while it reads.
  static void SetReadersDenyWriters(bool value);
  [[nodiscard]] static bool ReadersDenyWriters();

  // Moves the whole container between memory and disk.
  void SetInMemory(bool inMemory);

  // Raises "TSFSPlainFileSystem.OpenFile - File \"<name>\" is already open."
  // when a file of that name (ignoring case) is open here.
  TAbstractFile* OpenFile(const std::string& fileName, bool create, bool exclusive, bool readOnly) override;
  void CloseFile(TAbstractFile* file) override;  // destroys it (closing its handle)
  bool DeleteFile(const std::string& fileName) override;
  bool RenameFile(const std::string& oldName, const std::string& newName) override;
  bool FileExists(const std::string& fileName) override;
  // The files (not directories) of the container's root directory.
  void GetFilesListByExt(const std::string& ext, std::vector<std::string>& list) override;

  bool ReadOnly() const { return readOnly_; }
  bool InMemory() const { return inMemory_; }
  container::TSingleFileSystem& Container() { return *container_; }

 private:
  bool readOnly_;
  bool inMemory_;
  std::unique_ptr<container::TSingleFileSystem> container_;
};

}  // namespace bidlark::files

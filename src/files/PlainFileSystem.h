#pragma once
// A plain file system maps file names to file objects in one place (a folder
// on disk, memory, temporary disk files, or one container file) and keeps
// the list of the files it has open. One exists per database and store mode;
// TPFSManager (PFSManager.h) hands them out and keeps them alive.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "files/AbstractFile.h"

namespace bidlark::files {

// Where a database's files live. fsmDefault is resolved by the database
// manager to a concrete mode before it reaches this layer.
enum TaaFileStoreMode : std::uint8_t {
  fsmDefault = 0,
  fsmDisk = 1,
  fsmVADI = 2,
  fsmInMemory = 3,
  fsmTemporary = 4,
};

class TAbstractPlainFileSystem {
 public:
  TAbstractPlainFileSystem(std::string name, TaaFileStoreMode storeMode);
  // Destroys every file still open (each closes itself first).
  virtual ~TAbstractPlainFileSystem();

  TAbstractPlainFileSystem(const TAbstractPlainFileSystem&) = delete;
  TAbstractPlainFileSystem& operator=(const TAbstractPlainFileSystem&) = delete;

  // The returned file is owned by this file system and stays valid until
  // CloseFile (disk and container) or DeleteFile (memory and temporary), or
  // until the file system is destroyed.
  virtual TAbstractFile* OpenFile(const std::string& fileName, bool create, bool exclusive, bool readOnly) = 0;
  virtual void CloseFile(TAbstractFile* file) = 0;
  virtual bool DeleteFile(const std::string& fileName) = 0;
  virtual bool RenameFile(const std::string& oldName, const std::string& newName) = 0;
  virtual bool FileExists(const std::string& fileName) = 0;
  // The names, without extension, of the files whose extension is ext (".dat").
  virtual void GetFilesListByExt(const std::string& ext, std::vector<std::string>& list) = 0;

  // The open file of that name, ignoring case (windows-1252 case folding);
  // the first in opening order; nullptr when none.
  TAbstractFile* GetOpenFile(const std::string& fileName) const;

  const std::string& Name() const { return name_; }
  TaaFileStoreMode StoreMode() const { return storeMode_; }

 protected:
  friend class TAbstractFile;
  // Drops a file from the list without destroying it (the file's destructor).
  void forgetFile(TAbstractFile* file);
  // Takes ownership of a file this file system made.
  TAbstractFile* adoptFile(std::unique_ptr<TAbstractFile> file);
  // Destroys a file this file system owns (its destructor closes it);
  // nothing for a file it does not own.
  void destroyFile(TAbstractFile* file);
  // Destroys every open file, newest first. A kind whose files depend on a
  // member (the container) calls this in its own destructor.
  void destroyAllFiles();
  const std::vector<std::unique_ptr<TAbstractFile>>& openFiles() const { return openFiles_; }

 private:
  std::string name_;
  TaaFileStoreMode storeMode_;
  std::vector<std::unique_ptr<TAbstractFile>> openFiles_;
};

}  // namespace bidlark::files

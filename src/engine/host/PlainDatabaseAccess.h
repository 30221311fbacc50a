#pragma once
// TaaPlainDatabaseAccess: a database made of given plain file systems, one
// per store mode, for engine tests and tools that work on table files
// without the dataset layer. It resolves fsmDefault to the database's own
// mode and, like the database manager, fills an in-memory file from the
// database's own storage the first time it is opened without create.
//
// Owns: its resolver. Borrows: every file system it is given (they must
// outlive it); the files it opens belong to those file systems.

#include <functional>
#include <map>
#include <string>

#include "engine/host/DatabaseAccess.h"

namespace bidlark::engine {

class TaaPlainDatabaseAccess : public TaaDatabaseAccess {
 public:
  // `storage` holds the database's own files (not owned; it must outlive
  // this object); `ownMode` is its store mode (fsmDisk, fsmVADI, ...).
  TaaPlainDatabaseAccess(files::TAbstractPlainFileSystem* storage, files::TaaFileStoreMode ownMode,
                         bool readOnly = false);

  // The file system used for another store mode (fsmInMemory, fsmTemporary).
  void SetFileSystem(files::TaaFileStoreMode mode, files::TAbstractPlainFileSystem* fileSystem);
  // How aaCopyFile finds another database by name (none by default).
  void SetDatabaseResolver(std::function<TaaDatabaseAccess*(const std::string&)> resolver) {
    resolver_ = std::move(resolver);
  }

  files::TAbstractFile* OpenFile(const std::string& fileName, files::TaaFileStoreMode mode, bool create,
                                 bool exclusive, bool readOnly) override;
  void CloseFile(files::TAbstractFile* file) override;
  bool aaFileExists(const std::string& fileName, files::TaaFileStoreMode mode) override;
  bool aaDeleteFile(const std::string& fileName, files::TaaFileStoreMode mode) override;
  bool aaRenameFile(const std::string& oldName, const std::string& newName,
                    files::TaaFileStoreMode mode) override;
  bool aaCopyFile(const std::string& sourceName, const std::string& targetName, files::TaaFileStoreMode mode,
                  const std::string& targetDatabaseName) override;
  void SaveFile(const std::string& fileName) override;
  [[nodiscard]] files::TaaFileStoreMode ResolveFileStoreMode(files::TaaFileStoreMode mode) const override;
  [[nodiscard]] bool GetReadOnly() const override { return readOnly_; }
  void OpenVADIFile() override {}
  void CloseVADIFile() override {}

  // The file system that serves `mode`, or nullptr.
  [[nodiscard]] files::TAbstractPlainFileSystem* GetFileSystem(files::TaaFileStoreMode mode) const;

 private:
  // Copies a whole file between two file systems; false on any error.
  static bool CopyBetween(files::TAbstractPlainFileSystem& from, const std::string& sourceName,
                          files::TAbstractPlainFileSystem& to, const std::string& targetName);

  files::TAbstractPlainFileSystem* storage_;
  files::TaaFileStoreMode ownMode_;
  bool readOnly_;
  std::map<files::TaaFileStoreMode, files::TAbstractPlainFileSystem*> others_;
  std::function<TaaDatabaseAccess*(const std::string&)> resolver_;
};

}  // namespace bidlark::engine

#pragma once
// TaaDatabaseAccess: what a data manager needs from its database manager.
// The data manager never reaches storage itself; it names files (table name
// plus extension) in a file store mode and this interface resolves them. The
// dataset layer's TDareDatabaseManager implements it over the plain file
// systems of one database; TaaPlainDatabaseAccess (PlainDatabaseAccess.h) is
// a small implementation over given file systems for engine tests and tools.
//
// Owns: nothing (an interface). The data manager borrows its implementation
// for its own lifetime (it must outlive the data manager); every file it
// hands out stays owned by its file system until CloseFile.

#include <string>

#include "files/AbstractFile.h"
#include "files/PlainFileSystem.h"

namespace bidlark::engine {

class TaaDatabaseAccess {
 public:
  virtual ~TaaDatabaseAccess() = default;

  // Opens (or, with create, creates) a file in the storage of `mode`. The
  // file stays owned by its file system until CloseFile. A file that could
  // only be opened read-only comes back with ReadOnly() set. Returns nullptr
  // or throws when the file cannot be opened.
  virtual files::TAbstractFile* OpenFile(const std::string& fileName, files::TaaFileStoreMode mode,
                                         bool create, bool exclusive, bool readOnly) = 0;
  // Closes a file this interface opened; the pointer is invalid afterwards.
  virtual void CloseFile(files::TAbstractFile* file) = 0;

  // False when the storage of `mode` cannot be reached.
  virtual bool aaFileExists(const std::string& fileName, files::TaaFileStoreMode mode) = 0;
  virtual bool aaDeleteFile(const std::string& fileName, files::TaaFileStoreMode mode) = 0;
  virtual bool aaRenameFile(const std::string& oldName, const std::string& newName,
                            files::TaaFileStoreMode mode) = 0;
  // Copies a whole file to targetName, in this database or, when
  // targetDatabaseName is not empty, in the database of that name. False on
  // any error.
  virtual bool aaCopyFile(const std::string& sourceName, const std::string& targetName,
                          files::TaaFileStoreMode mode, const std::string& targetDatabaseName) = 0;
  // Copies a file from the in-memory store to the database's own storage;
  // errors are ignored.
  virtual void SaveFile(const std::string& fileName) = 0;

  // The store mode that `mode` stands for in this database (fsmDefault
  // becomes the database's own mode).
  [[nodiscard]] virtual files::TaaFileStoreMode ResolveFileStoreMode(files::TaaFileStoreMode mode) const = 0;
  // The database is used read-only.
  [[nodiscard]] virtual bool GetReadOnly() const = 0;

  // Design mode only: open / close the container around one operation.
  virtual void OpenVADIFile() = 0;
  virtual void CloseVADIFile() = 0;
};

}  // namespace bidlark::engine

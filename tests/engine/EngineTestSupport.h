#pragma once
// A small fixture for engine tests: a table with given field and index
// definitions, created with CreateTable and opened with OpenTable, on memory
// files or in a temporary folder of disk files. Record buffers are built
// with TRecordBuilder, by field name.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/DataManager.h"
#include "engine/host/DatasetLink.h"
#include "engine/host/PlainDatabaseAccess.h"
#include "files/MemoryFile.h"
#include "files/MemoryPlainFileSystem.h"
#include "files/PlainFileSystem.h"
#include "support/TestSupport.h"

namespace bidlark::engine::test {

// Memory files; disk files in a temporary folder; memory files that record
// every write (TRecordingFileSystem).
enum class TStorage { Memory, Disk, Recording };

// One write to a file: where and how many bytes.
struct TWriteRecord {
  std::string File;
  std::int32_t Position;
  std::int32_t Count;
};

// A memory file that records its writes and can be told to fail them.
class TRecordingFile : public files::TMemoryFile {
 public:
  TRecordingFile(files::TAbstractPlainFileSystem* fileSystem, std::string fileName, bool readOnly,
                 std::vector<TWriteRecord>* writes);
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  // Writes after this many succeed only in part (one byte short); -1: never.
  std::int32_t FailAfter = -1;

 private:
  std::vector<TWriteRecord>* writes_;
};

// A memory file system whose files are TRecordingFiles sharing one list.
class TRecordingFileSystem : public files::TMemoryPlainFileSystem {
 public:
  TRecordingFileSystem() : files::TMemoryPlainFileSystem("recording") {}
  files::TAbstractFile* OpenFile(const std::string& fileName, bool create, bool exclusive,
                                 bool readOnly) override;
  std::vector<TWriteRecord> Writes;
};

struct TTableOptions {
  TStorage Storage = TStorage::Memory;
  std::string TableName = "T";
  std::string Password;  // non-empty: an encrypted table
  bool Open = true;      // open the table after creating it
};

class TEngineTestTable {
 public:
  TEngineTestTable(const std::vector<TaaFieldDef>& fields, const std::vector<TaaIndexDef>& indexes = {},
                   TTableOptions options = {});
  // A database without a table yet (CreateTable not called).
  explicit TEngineTestTable(TTableOptions options);
  ~TEngineTestTable();

  TEngineTestTable(const TEngineTestTable&) = delete;
  TEngineTestTable& operator=(const TEngineTestTable&) = delete;

  TDareDataManager& dm() { return *dataManager_; }
  TaaPlainDatabaseAccess& database() { return *database_; }
  files::TAbstractPlainFileSystem& fileSystem() { return *fileSystem_; }
  // The recorded writes (TStorage::Recording only).
  std::vector<TWriteRecord>& Writes() { return static_cast<TRecordingFileSystem&>(*fileSystem_).Writes; }
  // The folder of a disk table.
  const std::filesystem::path& folder() const { return folder_->path(); }

  // OpenTable's code.
  int Open();
  // CloseTable (flushing pending changes).
  void Close();
  void Reopen();
  // A fresh data manager on the same files (the old one closes its table).
  void Recreate();

  // aaAddRecord with active index 0; returns the new record ID.
  std::int32_t Add(std::vector<std::uint8_t> record);
  // Every record's bytes in physical order, read through the page cache.
  std::vector<std::vector<std::uint8_t>> Records();

  // The current bytes of one of the table's files (".dat", ".idx", ...),
  // read through the file system: for disk files what is on disk.
  std::vector<std::uint8_t> FileBytes(const std::string& ext);
  bool FileExists(const std::string& ext);
  // Replaces a file's content (the table must be closed).
  void WriteFile(const std::string& ext, const std::vector<std::uint8_t>& bytes);

 private:
  void Init(TTableOptions options);

  TTableOptions options_;
  std::unique_ptr<bidlark::test::TempDir> folder_;
  std::unique_ptr<files::TAbstractPlainFileSystem> fileSystem_;
  std::unique_ptr<TaaPlainDatabaseAccess> database_;
  std::unique_ptr<TDareDataManager> dataManager_;
};

// Builds a record buffer of an open table, field by field.
class TRecordBuilder {
 public:
  explicit TRecordBuilder(const TDareDataManager& dm);

  TRecordBuilder& Text(const std::string& field, const std::string& value);
  TRecordBuilder& Int(const std::string& field, std::int64_t value);  // any integer type, Boolean, Date, Time
  TRecordBuilder& Number(const std::string& field, double value);     // Float, Currency, DateTime
  TRecordBuilder& Null(const std::string& field);
  TRecordBuilder& ID(std::int32_t id);
  [[nodiscard]] std::vector<std::uint8_t> Build() const { return record_; }

 private:
  std::uint8_t* Field(const std::string& field, std::int32_t& fieldNo);

  const TDareDataManager& dm_;
  std::vector<std::uint8_t> record_;
};

// Reads fields of a record of an open table.
std::string FieldText(const TDareDataManager& dm, const std::uint8_t* record, const std::string& field);
std::int64_t FieldInt(const TDareDataManager& dm, const std::uint8_t* record, const std::string& field);
double FieldNumber(const TDareDataManager& dm, const std::uint8_t* record, const std::string& field);

// While alive, aaGetTickCount returns Now (set it as the test goes on).
class TFakeTick {
 public:
  explicit TFakeTick(std::uint32_t start = 1000000);
  ~TFakeTick();
  TFakeTick(const TFakeTick&) = delete;
  TFakeTick& operator=(const TFakeTick&) = delete;
  void Advance(std::uint32_t ms) { Now += ms; }
  std::uint32_t Now;
};

// While alive, aaGetAvailableMemory returns Bytes.
class TFakeMemory {
 public:
  explicit TFakeMemory(std::uint64_t bytes);
  ~TFakeMemory();
  TFakeMemory(const TFakeMemory&) = delete;
  TFakeMemory& operator=(const TFakeMemory&) = delete;
  std::uint64_t Bytes;
};

// A dataset stand-in: the values a data manager reads, and a record of what
// it was asked to do.
class TTestDataset : public TaaDatasetLink {
 public:
  std::string Password;
  bool ReadOnly = false;
  bool Temporary = false;
  bool InMemory = false;
  TDareDataManager* Connected = nullptr;  // disconnected by CloseDataset
  int CloseCount = 0;
  std::vector<double> Progress;

  std::string GetPassword() const override { return Password; }
  bool GetReadOnly() const override { return ReadOnly; }
  void SetReadOnly(bool value) override { ReadOnly = value; }
  bool GetTemporary() const override { return Temporary; }
  bool GetInMemory() const override { return InMemory; }
  void CloseDataset() override;
  void DoOnBuildIndexesProgress(double percentDone, bool, bool) override { Progress.push_back(percentDone); }
};

}  // namespace bidlark::engine::test

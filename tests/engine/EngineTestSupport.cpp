/*
 * Sets up a real table for the engine tests over disk, memory or write-recording files, and builds
 * and reads its raw records. File system, database access and data manager are stacked by raw
 * pointer, so they are made in that order and the data manager is destroyed first. Builders fill a
 * buffer by the data manager's own field layout, Add stores it, and the Field readers decode the
 * same layout. The fake tick and memory sources are process-wide and last as long as their
 * objects.
 */
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/EngineTestAccess.h"
#include "engine/host/EngineClock.h"
#include "engine/support/LittleEndian.h"
#include "files/DiskPlainFileSystem.h"
#include "files/MemoryPlainFileSystem.h"

namespace bidlark::engine::test {

namespace {

// Password tests are slowed down on purpose; engine tests try many
// passwords and do not need that.
class TFastPasswordTests : public ::testing::Environment {
 public:
  // Nothing restores the old minimum afterwards, so zero holds for every test in a program that
  // links this.
  void SetUp() override { TEST_SetMinPasswordTestTime(std::chrono::milliseconds(0)); }
};
// Registration happens in this initializer, before main runs the tests; googletest then owns and
// deletes the environment.
[[maybe_unused]] ::testing::Environment* const kFastPasswordTests =
    ::testing::AddGlobalTestEnvironment(new TFastPasswordTests);

}  // namespace

TEngineTestTable::TEngineTestTable(const std::vector<TaaFieldDef>& fields,
                                   const std::vector<TaaIndexDef>& indexes, TTableOptions options) {
  // Read before options is moved into Init.
  const bool open = options.Open;
  Init(std::move(options));
  // The header must be marked before CreateTable runs, since the table is created from it.
  if (!options_.Password.empty()) engine::TEngineTestAccess::TableHeader(*dataManager_).Encrypted = 1;
  dataManager_->CreateTable(fields, indexes);
  if (open) {
    const int code = Open();
    // A constructor cannot use a fatal assertion, which returns a value-less result, so the test
    // goes on with an unopened table.
    if (code != otrSuccess)
      ADD_FAILURE() << "OpenTable returned " << code << ": " << dataManager_->GetOpenErrorMessage();
  }
}

// Creates and opens nothing, so options.Open has no effect; the test does both itself.
TEngineTestTable::TEngineTestTable(TTableOptions options) {
  Init(std::move(options));
}

void TEngineTestTable::Init(TTableOptions options) {
  options_ = std::move(options);
  if (options_.Storage == TStorage::Disk) {
    folder_ = std::make_unique<bidlark::test::TempDir>();
    fileSystem_ = std::make_unique<files::TDiskPlainFileSystem>(folder_->path().string());
    database_ = std::make_unique<TaaPlainDatabaseAccess>(fileSystem_.get(), files::fsmDisk);
  } else if (options_.Storage == TStorage::Recording) {
    fileSystem_ = std::make_unique<TRecordingFileSystem>();
    database_ = std::make_unique<TaaPlainDatabaseAccess>(fileSystem_.get(), files::fsmInMemory);
  } else {
    fileSystem_ = std::make_unique<files::TMemoryPlainFileSystem>("memory");
    database_ = std::make_unique<TaaPlainDatabaseAccess>(fileSystem_.get(), files::fsmInMemory);
  }
  dataManager_ = std::make_unique<TDareDataManager>(options_.TableName, database_.get());
  dataManager_->SetTablePassword(options_.Password);
}

// Resets the data manager while the database and file system it points to still exist, whatever
// the order of the members.
TEngineTestTable::~TEngineTestTable() {
  dataManager_.reset();
}

int TEngineTestTable::Open() {
  // Set again on each open, so a test that changed the password on the data manager still opens
  // with the one from its options.
  dataManager_->SetTablePassword(options_.Password);
  return dataManager_->OpenTable();
}

void TEngineTestTable::Close() {
  dataManager_->CloseTable();
}

void TEngineTestTable::Reopen() {
  Close();
  const int code = Open();
  if (code != otrSuccess)
    ADD_FAILURE() << "OpenTable returned " << code << ": " << dataManager_->GetOpenErrorMessage();
}

// The old manager is gone before the new one exists, so two never work on the same files. The new
// one starts closed: call Open next.
void TEngineTestTable::Recreate() {
  dataManager_.reset();
  dataManager_ = std::make_unique<TDareDataManager>(options_.TableName, database_.get());
  dataManager_->SetTablePassword(options_.Password);
}

std::int32_t TEngineTestTable::Add(std::vector<std::uint8_t> record) {
  // Works on a copy: a record cut to the record size is padded with zeros to the full buffer the
  // engine expects.
  record.resize(static_cast<std::size_t>(dataManager_->GetRecordBufferSize()));
  (void)dataManager_->aaAddRecord(record.data(), 0);
  return dataManager_->GetRecordID(record.data());
}

std::vector<std::vector<std::uint8_t>> TEngineTestTable::Records() {
  std::vector<std::vector<std::uint8_t>> out;
  TDareDataManager& dm = *dataManager_;
  for (std::int32_t r = 0; r < dm.GetRecordCount(); ++r) {
    const std::uint8_t* p = engine::TEngineTestAccess::RecordsArray(dm)->GetRecordDataPtr(r);
    out.emplace_back(p, p + dm.GetRecordSize());
  }
  return out;
}

std::vector<std::uint8_t> TEngineTestTable::FileBytes(const std::string& ext) {
  const std::string name = options_.TableName + ext;
  if (options_.Storage == TStorage::Disk) return bidlark::test::readBytes(folder_->path() / name);
  files::TAbstractFile* file = fileSystem_->GetOpenFile(name);
  // Outside disk storage only an open file can be read; a file not open gives the same empty
  // result as an empty one.
  if (file == nullptr) return {};
  const std::int32_t position = file->GetPosition();
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file->GetSize()));
  file->SetPosition(0);
  if (!bytes.empty()) file->ReadBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  // The table may be using this same file object, so its position is put back.
  file->SetPosition(position);
  return bytes;
}

bool TEngineTestTable::FileExists(const std::string& ext) {
  return fileSystem_->FileExists(options_.TableName + ext);
}

void TEngineTestTable::WriteFile(const std::string& ext, const std::vector<std::uint8_t>& bytes) {
  const std::string name = options_.TableName + ext;
  if (options_.Storage == TStorage::Disk) {
    bidlark::test::writeBytes(folder_->path() / name, bytes);
    return;
  }
  files::TAbstractFile* file = fileSystem_->OpenFile(name, true, false, false);
  if (!bytes.empty()) file->WriteBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  fileSystem_->CloseFile(file);
}

// ---- recording files ----

TRecordingFile::TRecordingFile(files::TAbstractPlainFileSystem* fileSystem, std::string fileName,
                               bool readOnly, std::vector<TWriteRecord>* writes)
    : files::TMemoryFile(fileSystem, std::move(fileName), readOnly, false), writes_(writes) {}

// Logs the requested count at the position before the write, even if the write then falls short.
// FailAfter 2 lets two writes through whole (2, 1, 0); from then on each write of 10 bytes stores
// 9. A negative FailAfter never fails.
std::int32_t TRecordingFile::Write(const void* buffer, std::int32_t count) {
  if (writes_ != nullptr) writes_->push_back({FileName(), GetPosition(), count});
  if (FailAfter == 0 && count > 0) return files::TMemoryFile::Write(buffer, count - 1);
  if (FailAfter > 0) --FailAfter;
  return files::TMemoryFile::Write(buffer, count);
}

files::TAbstractFile* TRecordingFileSystem::OpenFile(const std::string& fileName, bool create, bool exclusive,
                                                     bool readOnly) {
  if (GetOpenFile(fileName) != nullptr)
    return files::TMemoryPlainFileSystem::OpenFile(fileName, create, exclusive, readOnly);
  // All files share the one Writes list, so it keeps the order of writes across files.
  auto file = std::make_unique<TRecordingFile>(this, fileName, readOnly, &Writes);
  file->Open(create);
  return adoptFile(std::move(file));
}

// ---- records ----

TRecordBuilder::TRecordBuilder(const TDareDataManager& dm)
    : dm_(dm), record_(static_cast<std::size_t>(dm.GetRecordBufferSize()), 0) {}

std::uint8_t* TRecordBuilder::Field(const std::string& field, std::int32_t& fieldNo) {
  fieldNo = dm_.InternalGetFieldNo(field);
  // An unknown name yields the place at GetDataSize and touches no null flag; Int treats it as a
  // four-byte integer.
  if (fieldNo < 0) return record_.data() + dm_.GetDataSize();
  dm_.SetFieldNull(record_.data(), fieldNo, false);
  return record_.data() + dm_.GetFieldOffset(fieldNo);
}

TRecordBuilder& TRecordBuilder::Text(const std::string& field, const std::string& value) {
  std::int32_t f = 0;
  std::uint8_t* p = Field(field, f);
  const auto& header = dm_.GetFields()[static_cast<std::size_t>(f)];
  // Clears what a longer earlier value left and supplies the terminator, so equal texts give equal
  // bytes.
  std::memset(p, 0, static_cast<std::size_t>(header.Size));
  if (header.FieldType == ftWideString) {
    // Each byte becomes the low half of a two-byte unit, with the last unit kept zero: Size 10
    // takes 4 characters.
    for (std::size_t i = 0; i < value.size() && 2 * i + 2 < static_cast<std::size_t>(header.Size); ++i) {
      p[2 * i] = static_cast<std::uint8_t>(value[i]);
    }
  } else {
    std::memcpy(p, value.data(), std::min(value.size(), static_cast<std::size_t>(header.Size - 1)));
  }
  return *this;
}

TRecordBuilder& TRecordBuilder::Int(const std::string& field, std::int64_t value) {
  std::int32_t f = 0;
  std::uint8_t* p = Field(field, f);
  const std::uint8_t type =
      f < 0 ? static_cast<std::uint8_t>(ftInteger) : dm_.GetFields()[static_cast<std::size_t>(f)].FieldType;
  switch (type) {
    case ftSmallint:
    case ftWord:
    case ftBoolean:
      // Keeps the low 16 bits, so 65535 in a ftWord field is stored as FF FF and FieldInt reads
      // 65535 again.
      le::Store<std::int16_t>(p, static_cast<std::int16_t>(value));
      break;
    case ftLargeint:
      le::Store<std::int64_t>(p, value);
      break;
    default:
      le::StoreI32(p, static_cast<std::int32_t>(value));
      break;
  }
  return *this;
}

TRecordBuilder& TRecordBuilder::Number(const std::string& field, double value) {
  std::int32_t f = 0;
  le::StoreF64(Field(field, f), value);
  return *this;
}

TRecordBuilder& TRecordBuilder::Null(const std::string& field) {
  const std::int32_t f = dm_.InternalGetFieldNo(field);
  // Sets only the flag; value bytes already in the field stay.
  dm_.SetFieldNull(record_.data(), f, true);
  return *this;
}

TRecordBuilder& TRecordBuilder::ID(std::int32_t id) {
  dm_.SetRecordID(record_.data(), id);
  return *this;
}

std::string FieldText(const TDareDataManager& dm, const std::uint8_t* record, const std::string& field) {
  const std::int32_t f = dm.InternalGetFieldNo(field);
  if (dm.IsFieldNull(record, f)) return {};
  const auto& header = dm.GetFields()[static_cast<std::size_t>(f)];
  const char* p = reinterpret_cast<const char*>(record + dm.GetFieldOffset(f));
  // Bounded by the field size, so text without a terminator does not run into the next field.
  return std::string(p, strnlen(p, static_cast<std::size_t>(header.Size)));
}

std::int64_t FieldInt(const TDareDataManager& dm, const std::uint8_t* record, const std::string& field) {
  const std::int32_t f = dm.InternalGetFieldNo(field);
  // Mirrors the builder: a name that is no field means the record ID.
  if (f < 0) return dm.GetRecordID(record);
  const std::uint8_t* p = record + dm.GetFieldOffset(f);
  switch (dm.GetFields()[static_cast<std::size_t>(f)].FieldType) {
    case ftSmallint:
    case ftBoolean:
      return le::Load<std::int16_t>(p);
    case ftWord:
      return le::Load<std::uint16_t>(p);
    case ftLargeint:
      return le::Load<std::int64_t>(p);
    default:
      return le::LoadI32(p);
  }
}

double FieldNumber(const TDareDataManager& dm, const std::uint8_t* record, const std::string& field) {
  const std::int32_t f = dm.InternalGetFieldNo(field);
  return le::LoadF64(record + dm.GetFieldOffset(f));
}

TFakeTick::TFakeTick(std::uint32_t start) : Now(start) {
  // The source captures this object, so later changes to Now are seen at once and the object must
  // not move while installed.
  TEST_SetTickSource([this] { return Now; });
}

TFakeTick::~TFakeTick() {
  // Clears the source rather than restoring an earlier one, so fakes cannot be nested.
  TEST_SetTickSource({});
}

TFakeMemory::TFakeMemory(std::uint64_t bytes) : Bytes(bytes) {
  TEST_SetAvailableMemorySource([this] { return Bytes; });
}

TFakeMemory::~TFakeMemory() {
  TEST_SetAvailableMemorySource({});
}

void TTestDataset::CloseDataset() {
  ++CloseCount;
  if (Connected != nullptr) {
    TDareDataManager* dm = Connected;
    // Cleared before the call, so a CloseDataset reached from within DisconnectDataset only counts
    // and does not disconnect twice.
    Connected = nullptr;
    dm->DisconnectDataset(this);
  }
}

}  // namespace bidlark::engine::test

// The Notes table of notes-blob.edb, written by an independent
// implementation of the format: every BLOB value must read back exactly as
// notes-blob.jsonl lists it (size and SHA-256), graphics without their
// header, null fields empty.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/JsonText.h"
#include "engine/DataManager.h"
#include "engine/EngineTestAccess.h"
#include "engine/blob/BLOBStore.h"
#include "engine/blob/BlobStream.h"
#include "engine/host/PlainDatabaseAccess.h"
#include "files/SFSPlainFileSystem.h"
#include "support/TestSupport.h"

namespace bidlark::engine::test {
namespace {

// Compares the BLOB fields of a stored table with a JSON-lines list of sizes and digests. SetUp
// parses the list into a map keyed by ID, copies the database to a temporary folder and opens it
// through three layers: file system, database access, data manager. CheckEveryValue then walks the
// physical records, takes the ID from the record and looks up what its fields should hold. A test
// that changes the table must change the map and the list of IDs in step before it checks again.
const char* const kBLOBFields[] = {"Body", "Picture", "Data"};

struct TExpectedValue {
  std::size_t Size = 0;
  std::string Sha256;
};

// ID -> field -> value (nullopt: the field is null).
using TExpected = std::map<std::int32_t, std::map<std::string, std::optional<TExpectedValue>>>;

// A member of a JSON object, or nullptr.
const codec::TJsonValue* Member(const codec::TJsonValue& object, const std::string& key) {
  // The result points into the object passed in, so it lasts as long as that parsed row. A missing
  // key gives nullptr, a JSON null gives a pointer to a jkNull value; ReadExpected treats the two
  // differently.
  for (const codec::TJsonMember& m : object.Members)
    if (m.Key == key) return &m.Value;
  return nullptr;
}

// Problems in the list are reported with ADD_FAILURE, as the ASSERT macros need a function
// returning void; parsing goes on with the next field.
TExpected ReadExpected() {
  TExpected expected;
  std::ifstream in(bidlark::test::testdataDir() / "databases" / "notes-blob.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const codec::TJsonValue row = codec::ParseJson(line);
    const codec::TJsonValue* id = Member(row, "ID");
    // A row without a numeric ID is passed over silently; the count of 60 in SetUp reveals the
    // gap.
    if (id == nullptr || id->Kind != codec::TJsonValue::jkNumber) continue;
    auto& fields = expected[static_cast<std::int32_t>(id->Number)];
    for (const char* field : kBLOBFields) {
      const codec::TJsonValue* value = Member(row, field);
      if (value == nullptr) {
        ADD_FAILURE() << "no " << field << " in " << line;
        continue;
      }
      if (value->Kind == codec::TJsonValue::jkNull) {
        fields[field] = std::nullopt;
        continue;
      }
      const codec::TJsonValue* size = Member(*value, "size");
      const codec::TJsonValue* sha = Member(*value, "sha256");
      // SHA-256 has 32 bytes at two hex digits each, hence 64 characters.
      if (size == nullptr || sha == nullptr || sha->Text.size() != 64) {
        ADD_FAILURE() << "no size and sha256 for " << field << " in " << line;
        continue;
      }
      fields[field] = TExpectedValue{static_cast<std::size_t>(size->Number), sha->Text};
    }
  }
  return expected;
}

std::string Sha256Hex(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
  static const char* const kHex = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: 0xAF gives "a", then "f". Lower case matters, since the digest is compared
    // with the list as text.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

// The fixture copied into a temporary folder (opening it rebuilds and saves
// its stale indexes), its Notes table open.
class BLOBFixtureTest : public testing::Test {
 protected:
  void SetUp() override {
    expected = ReadExpected();
    // The map merges rows with the same ID, so 60 entries mean 60 distinct IDs. A fatal failure
    // here also keeps the test body from running.
    ASSERT_EQ(expected.size(), 60u);
    path = folder / "notes-blob.edb";
    std::filesystem::copy_file(bidlark::test::testdataDir() / "databases" / "notes-blob.edb", path);
    Open();
  }
  void TearDown() override { Close(); }

  void Open() {
    fileSystem =
        std::make_unique<files::TSFSPlainFileSystem>(path.string(), "", files::fsmVADI, false, false, false);
    database = std::make_unique<TaaPlainDatabaseAccess>(fileSystem.get(), files::fsmVADI);
    dm = std::make_unique<TDareDataManager>("Notes", database.get());
    ASSERT_EQ(dm->OpenTable(), otrSuccess) << dm->GetOpenErrorMessage();
  }
  void Close() {
    // Top layer first, as the upper two were built with raw pointers to the layer below. Resetting
    // an empty pointer does nothing, so this also works after a SetUp that stopped early.
    dm.reset();
    database.reset();
    fileSystem.reset();
  }

  // Every BLOB value of every record against the list; recordIDs gives the
  // expected ID of each physical record.
  void CheckEveryValue(const std::vector<std::int32_t>& recordIDs) {
    ASSERT_EQ(dm->GetRecordCount(), static_cast<std::int32_t>(recordIDs.size()));
    ASSERT_EQ(dm->BLOBRowCount(), dm->GetRecordCount());
    for (std::int32_t r = 0; r < dm->GetRecordCount(); ++r) {
      const std::uint8_t* record = engine::TEngineTestAccess::RecordsArray(*dm)->GetRecordDataPtr(r);
      const std::int32_t id = dm->GetRecordID(record);
      ASSERT_EQ(id, recordIDs[static_cast<std::size_t>(r)]);
      // Must keep the order of kBLOBFields, because k indexes both arrays below.
      const bool nulls[3] = {dm->IsFieldNull(record, dm->InternalGetFieldNo("Body")),
                             dm->IsFieldNull(record, dm->InternalGetFieldNo("Picture")),
                             dm->IsFieldNull(record, dm->InternalGetFieldNo("Data"))};
      for (std::size_t k = 0; k < 3; ++k) {
        const char* field = kBLOBFields[k];
        // operator[] adds a missing entry as nullopt, so an ID or field absent from the list is
        // checked as if it were null.
        const std::optional<TExpectedValue>& want = expected[id][field];
        TaaMemoryBlobStream stream;
        // The row argument is the physical record number r, not the ID.
        dm->aaReadBLOBValue(&stream, dm->InternalGetFieldNo(field), r);
        if (!want) {
          EXPECT_TRUE(nulls[k]) << "ID " << id << " " << field;
          EXPECT_EQ(stream.Size(), 0) << "ID " << id << " " << field;
          continue;
        }
        EXPECT_FALSE(nulls[k]) << "ID " << id << " " << field;
        EXPECT_EQ(stream.Bytes().size(), want->Size) << "ID " << id << " " << field;
        EXPECT_EQ(Sha256Hex(stream.Bytes()), want->Sha256) << "ID " << id << " " << field;
      }
    }
  }

  static std::vector<std::int32_t> IDs(std::int32_t first, std::int32_t last) {
    std::vector<std::int32_t> ids;
    for (std::int32_t id = first; id <= last; ++id) ids.push_back(id);
    return ids;
  }

  TExpected expected;
  bidlark::test::TempDir folder;
  std::filesystem::path path;
  std::unique_ptr<files::TSFSPlainFileSystem> fileSystem;
  std::unique_ptr<TaaPlainDatabaseAccess> database;
  std::unique_ptr<TDareDataManager> dm;
};

TEST_F(BLOBFixtureTest, EveryValueReadsBackExactly) {
  EXPECT_EQ(dm->GetTableHeader().BLOBCompression, 1);
  EXPECT_EQ(dm->BLOBs().BlockSize(), 512);
  EXPECT_EQ(dm->BLOBs().FieldCount(), 3);
  // With no free runs in the fixture, those the next test finds come from its own changes.
  EXPECT_TRUE(dm->BLOBs().FreeRuns().empty());
  CheckEveryValue(IDs(1, 60));
}

TEST_F(BLOBFixtureTest, ChangesWrittenByThisEngineKeepTheOtherValues) {
  // Record 9 (ID 10) goes: record 59 (ID 60) takes its slot, as its BLOB row
  // does. Record 4's Body (ID 5) is rewritten.
  dm->aaDeleteBLOBRecord(9);
  (void)dm->aaDeleteRecord(0, 9);
  std::vector<std::uint8_t> body(5000);
  // The cast keeps the low byte: at i = 300 the sum is 2100 + 1 = 2101, stored as 53. The i / 300
  // term shifts the pattern, which would otherwise repeat after 256 bytes.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7 + i / 300);
  TaaMemoryBlobStream stream(body);
  dm->aaWriteBLOBValue(&stream, dm->InternalGetFieldNo("Body"), 4);
  // Reopening builds a new data manager, so the check reads what reached the files and not what
  // the old one held in memory.
  Close();
  Open();

  std::vector<std::int32_t> ids = IDs(1, 59);
  // Slot 9 held ID 10, so the expected order becomes 1 to 9, 60, 11 to 59.
  ids[9] = 60;
  // The map is keyed by ID, so physical record 4 is entry 5.
  expected[5]["Body"] = TExpectedValue{body.size(), Sha256Hex(body)};
  CheckEveryValue(ids);
  EXPECT_FALSE(dm->BLOBs().FreeRuns().empty());  // the deleted record's values
}

}  // namespace
}  // namespace bidlark::engine::test

// Reading table files written by an independent implementation of the
// format: the folder database's Sales.dat and Sales.idx, field by field
// against the records listed in folder-db.jsonl.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "EngineTestSupport.h"
#include "codec/JsonText.h"
#include "engine/EngineTestAccess.h"
#include "files/SFSPlainFileSystem.h"
#include "sample/SalesSample.h"

using namespace bidlark::sample;

namespace bidlark::engine::test {
namespace {

// One value of a flat JSON object: text, number, boolean or null.
struct JsonValue {
  // Null is the default, and the parser relies on it: for the word null it only moves past the
  // text.
  enum Kind { Null, Text, Number, Bool } kind = Null;
  std::string text;
  double number = 0;
  bool boolean = false;
};

// Parses one line of the .jsonl files: a flat object whose values are
// strings, numbers, true, false or null (nested objects are not used by the
// Sales fixtures).
std::map<std::string, JsonValue> ParseJsonLine(const std::string& line) {
  std::map<std::string, JsonValue> out;
  for (const auto& [key, value] : codec::ParseJson(line).Members) {
    JsonValue& v = out[key];
    switch (value.Kind) {
      case codec::TJsonValue::jkString:
        v.kind = JsonValue::Text;
        v.text = value.Text;
        break;
      case codec::TJsonValue::jkNumber:
        v.kind = JsonValue::Number;
        v.number = value.Number;
        break;
      case codec::TJsonValue::jkBool:
        v.kind = JsonValue::Bool;
        v.boolean = value.Boolean;
        break;
      default:
        break;
    }
  }
  return out;
}

// Every record of an open Sales table, field by field against the listed
// records.
void ExpectRecordsAsListed(TDareDataManager& dm,
                           const std::vector<std::map<std::string, JsonValue>>& expected) {
  ASSERT_EQ(dm.GetRecordCount(), static_cast<std::int32_t>(expected.size()));
  const TSalesRecordBuffer reader(dm);
  for (std::int32_t r = 0; r < dm.GetRecordCount(); ++r) {
    const auto& want = expected[static_cast<std::size_t>(r)];
    const std::uint8_t* record = engine::TEngineTestAccess::RecordsArray(dm)->GetRecordDataPtr(r);
    const TSalesRecord got = reader.Read(record);
    ASSERT_EQ(got.ID, static_cast<std::int32_t>(want.at("ID").number)) << "record " << r;
    for (std::int32_t f = 0; f < kSalesStoredFieldCount; ++f) {
      const TSalesField& field = kSalesFields[static_cast<std::size_t>(f)];
      const JsonValue& v = want.at(field.Name);
      const std::string text = SalesFieldText(got, f);
      SCOPED_TRACE(std::string("record ") + std::to_string(r) + " field " + field.Name);
      switch (v.kind) {
        case JsonValue::Null:
          EXPECT_TRUE(dm.IsFieldNull(record, f));
          break;
        case JsonValue::Text:
          EXPECT_EQ(text, v.text);
          break;
        case JsonValue::Bool:
          EXPECT_EQ(got.Completed, v.boolean);
          break;
        case JsonValue::Number:
          EXPECT_EQ(std::strtod(text.c_str(), nullptr), v.number);
          break;
      }
    }
  }
}

// A file that cannot be opened gives an empty list and no error, so callers notice it by the
// number of records. Blank lines are skipped.
std::vector<std::map<std::string, JsonValue>> ReadJsonl(const std::filesystem::path& path) {
  std::vector<std::map<std::string, JsonValue>> out;
  std::ifstream jsonl(path);
  for (std::string line; std::getline(jsonl, line);) {
    if (!line.empty()) out.push_back(ParseJsonLine(line));
  }
  return out;
}

class FolderDbFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto dir = bidlark::test::testdataDir() / "databases";
    table_ = std::make_unique<TEngineTestTable>(TTableOptions{TStorage::Disk, "Sales", "", false});
    // A copy: opening rebuilds the stale indexes and writes them back.
    table_->WriteFile(".dat", bidlark::test::readBytes(dir / "folder-db" / "Sales.dat"));
    table_->WriteFile(".idx", bidlark::test::readBytes(dir / "folder-db" / "Sales.idx"));
    expected_ = ReadJsonl(dir / "folder-db.jsonl");
    // Guards against a missing or shortened listing before a test compares anything with it.
    ASSERT_EQ(expected_.size(), 300u);
  }

  std::unique_ptr<TEngineTestTable> table_;
  std::vector<std::map<std::string, JsonValue>> expected_;
};

TEST_F(FolderDbFixtureTest, EveryRecordReadsFieldByField) {
  ASSERT_EQ(table_->Open(), otrSuccess) << table_->dm().GetOpenErrorMessage();
  TDareDataManager& dm = table_->dm();
  EXPECT_EQ(dm.GetRecordCount(), 300);
  EXPECT_EQ(dm.GetTableHeader().IDFieldName, "ID");
  EXPECT_EQ(dm.GetRecordSize(), 722);
  ASSERT_EQ(dm.GetFields().size(), 33u);
  for (std::size_t f = 0; f < kSalesFields.size(); ++f) {
    EXPECT_EQ(dm.GetFields()[f].Name, kSalesFields[f].Name);
    EXPECT_EQ(dm.GetFields()[f].FieldType, kSalesFields[f].Type);
  }

  ExpectRecordsAsListed(dm, expected_);
}

TEST_F(FolderDbFixtureTest, StaleIndexesAreRebuiltInTheEnginesOrder) {
  ASSERT_EQ(table_->Open(), otrSuccess) << table_->dm().GetOpenErrorMessage();
  TDareDataManager& dm = table_->dm();
  ASSERT_EQ(dm.GetIndexCount(), 58);
  EXPECT_EQ(dm.GetIndex(0).Name, "@ID");
  EXPECT_EQ(dm.GetIndex(1).Name, "@@ItemNumber");
  EXPECT_EQ(dm.GetIndex(2).Name, "@ItemNumber");
  EXPECT_EQ(dm.GetIndex(57).Name, "Index1");
  EXPECT_EQ(dm.GetIndex(57).FieldNumbers, (std::vector<std::int32_t>{2, 0}));
  // The stored arrays were stamped one change early: every index was
  // rebuilt, and each is in the engine's own order.
  for (std::int32_t i = 0; i < dm.GetIndexCount(); ++i)
    EXPECT_EQ(dm.CheckIndex(i), -1) << dm.GetIndex(i).Name;
  table_->Close();
  const std::vector<std::uint8_t> idx = table_->FileBytes(".idx");
  ASSERT_GE(idx.size(), 16u);
  std::int32_t stamp = 0;
  std::memcpy(&stamp, idx.data(), 4);
  EXPECT_EQ(stamp, 300) << "the rebuilt indexes are saved with the current change counter";
}

// The container fixtures, opened read-only: the table inside the container,
// and with a table password, whose records were enciphered by the other
// implementation.
class ContainerFixtureTest : public ::testing::Test {
 protected:
  void Open(const std::string& fixture, const std::string& password) {
    const auto dir = bidlark::test::testdataDir() / "databases";
    fs_ = std::make_unique<files::TSFSPlainFileSystem>((dir / (fixture + ".edb")).string(), "",
                                                       files::fsmVADI, true, false, false);
    database_ = std::make_unique<TaaPlainDatabaseAccess>(fs_.get(), files::fsmVADI, true);
    dm_ = std::make_unique<TDareDataManager>("Sales", database_.get());
    engine::TEngineTestAccess::TableReadOnly(*dm_) = true;
    dm_->SetTablePassword(password);
    expected_ = ReadJsonl(dir / (fixture + ".jsonl"));
  }
  void TearDown() override {
    dm_.reset();
    database_.reset();
    fs_.reset();
  }

  std::unique_ptr<files::TSFSPlainFileSystem> fs_;
  std::unique_ptr<TaaPlainDatabaseAccess> database_;
  std::unique_ptr<TDareDataManager> dm_;
  std::vector<std::map<std::string, JsonValue>> expected_;
};

TEST_F(ContainerFixtureTest, ThePlainSalesTableReadsFieldByField) {
  Open("sales-plain", "");
  ASSERT_EQ(dm_->OpenTable(), otrSuccess) << dm_->GetOpenErrorMessage();
  ExpectRecordsAsListed(*dm_, expected_);
  for (std::int32_t i = 0; i < dm_->GetIndexCount(); ++i) EXPECT_EQ(dm_->CheckIndex(i), -1);
}

TEST_F(ContainerFixtureTest, EncipheredRecordsReadWithTheTablePassword) {
  Open("sales-table-pw", "Table-test-2");
  ASSERT_EQ(dm_->OpenTable(), otrSuccess) << dm_->GetOpenErrorMessage();
  EXPECT_EQ(dm_->GetTableHeader().Encrypted, 1);
  ExpectRecordsAsListed(*dm_, expected_);
}

TEST_F(ContainerFixtureTest, EncipheredRecordsAreRefusedWithAnotherPassword) {
  Open("sales-table-pw", "Table-test-3");
  // The password differs from the right one in its last character only. The refusal comes from the
  // open itself, before a record could be read with the wrong key.
  EXPECT_EQ(dm_->OpenTable(), otrWrongPassword);
}

}  // namespace
}  // namespace bidlark::engine::test

// The fixture databases, written by an independent implementation of the
// format, opened through the database manager and the data manager: every
// field of every record against the fixture's JSON lines, every index in the
// engine's order after the rebuild of the stale index files, and again after
// a reopen that trusts the arrays the first open wrote back.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "DatasetTestSupport.h"
#include "dataset/Database.h"
#include "dataset/DatabaseRegistry.h"
#include "dataset/TableSession.h"
#include "engine/DataManager.h"
#include "engine/EngineTestAccess.h"
#include "engine/blob/BlobStream.h"
#include "engine/collation/LocaleSettings.h"
#include "sample/SalesSample.h"

namespace bidlark::dataset::test {
namespace {

namespace fs = std::filesystem;

// One row of the parameter table behind every FixtureDatabasesTest case. An empty password means
// the fixture has none, and `records` is checked against both the table's record count and the
// number of JSON lines.
struct Fixture {
  const char* file;   // in the fixture folder
  const char* jsonl;  // its records
  const char* table;
  const char* containerPassword;
  const char* tablePassword;
  std::int32_t records;
};

// gtest finds this overload by argument-dependent lookup and prints the file name for a failing
// parameter, where it would otherwise dump the struct's bytes.
void PrintTo(const Fixture& fixture, std::ostream* os) {
  *os << fixture.file;
}

// Adding a row is enough to get a new test case. The file name also becomes the test's name, so
// two rows must still differ once their punctuation is turned into underscores.
const Fixture kFixtures[] = {
    {"sales-plain.edb", "sales-plain.jsonl", "Sales", "", "", 1000},
    {"sales-container-pw.edb", "sales-container-pw.jsonl", "Sales", "Bidlark-test-1", "", 500},
    {"sales-table-pw.edb", "sales-table-pw.jsonl", "Sales", "", "Table-test-2", 500},
    {"folder-db", "folder-db.jsonl", "Sales", "", "", 300},
    {"notes-blob.edb", "notes-blob.jsonl", "Notes", "", "", 60},
};

// Gives the form the JSON lines use, zero-padded so that texts compare directly: year 2024, month
// 2, day 9 becomes "2024-02-09". A four-digit year takes 10 characters and the terminator, well
// within the buffer.
std::string dateText(std::int32_t day) {
  const engine::TCalendarDate d = engine::DayNumberToDate(day);
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", d.Year, d.Month, d.Day);
  return buffer;
}

// Fields lie at arbitrary byte offsets in a record, so the value is copied out; dereferencing a
// cast pointer could be a misaligned read.
template <typename T>
T load(const std::uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// The differences between record `recNo` and its JSON line, one text each.
std::vector<std::string> compareRecord(engine::TDareDataManager& dm, std::int32_t recNo,
                                       const JsonValue& json) {
  std::vector<std::string> out;
  // The comparison works on its own copy of the record, so the bytes stay the same while later
  // calls, such as the BLOB read, go through the data manager.
  std::vector<std::uint8_t> record(static_cast<std::size_t>(dm.GetRecordSize()));
  std::memcpy(record.data(), dm.GetRecordData(recNo), record.size());
  // The record ID is not one of GetFields(), so it is looked up under the header's ID name and
  // checked by itself. That is also why the line must have one member more than there are fields.
  const JsonValue* id = json.Find(dm.GetTableHeader().IDFieldName);
  if (id == nullptr || id->number != dm.GetRecordID(record.data())) out.push_back("record ID");
  if (json.keys.size() != dm.GetFields().size() + 1) out.push_back("member count");
  for (std::size_t i = 0; i < dm.GetFields().size(); ++i) {
    const engine::FieldHeaderType& field = dm.GetFields()[i];
    const auto fieldNo = static_cast<std::int32_t>(i);
    const JsonValue* expected = json.Find(field.Name);
    if (expected == nullptr) {
      out.push_back(field.Name + ": missing in the line");
      continue;
    }
    // Null is decided by the record's flag, not by the bytes at the field's offset; those are
    // looked at only where the flag alone does not settle the matter.
    const bool isNull = dm.IsFieldNull(record.data(), fieldNo);
    const std::uint8_t* p = record.data() + dm.GetFieldOffset(i);
    std::string why;
    if (engine::IsBLOBFieldType(field.FieldType)) {
      engine::TaaMemoryBlobStream stream;
      // The BLOB is fetched by record number, not from the copied record. A null one is not read
      // at all, which leaves the stream and therefore `bytes` empty.
      if (!isNull) dm.aaReadBLOBValue(&stream, fieldNo, recNo);
      const std::vector<std::uint8_t> bytes = stream.ReadAll();
      if (expected->kind == JsonValue::Kind::Null) {
        if (!isNull || !bytes.empty()) why = "should be null";
      } else {
        // For a BLOB the line holds an object with the length and the SHA-256 of the content
        // instead of the content itself. A missing member counts as a difference, so a malformed
        // line cannot pass.
        const JsonValue* size = expected->Find("size");
        const JsonValue* sha = expected->Find("sha256");
        if (isNull || size == nullptr || sha == nullptr ||
            size->number != static_cast<double>(bytes.size()) || sha->text != sha256Hex(bytes)) {
          why = "value differs (" + std::to_string(bytes.size()) + " bytes)";
        }
      }
    } else if (expected->kind == JsonValue::Kind::Null) {
      // A string whose first byte is zero is accepted where the line says null, even if its null
      // flag is not set. The reverse does not hold: a flagged null fails against a line that gives
      // "".
      const bool emptyText = field.FieldType == engine::ftString && p[0] == 0;
      if (!isNull && !emptyText) why = "should be null";
    } else if (isNull) {
      why = "is null";
    } else {
      switch (field.FieldType) {
        case engine::ftString: {
          // The last byte of the field is left to the terminator, so a Size of 21 yields at most
          // 20 characters, and text that fills the field cannot run on into the next one. The
          // stored text is in the 8-bit code page and the line is UTF-8, hence the conversion
          // before comparing.
          const std::string text(
              reinterpret_cast<const char*>(p),
              strnlen(reinterpret_cast<const char*>(p), static_cast<std::size_t>(field.Size - 1)));
          if (engine::AnsiToUtf8(text) != expected->text) why = "text " + text;
          break;
        }
        // A date is stored as a 32-bit day number and compared as text, so a failure shows a
        // readable date.
        case engine::ftDate:
          if (dateText(load<std::int32_t>(p)) != expected->text)
            why = "date " + dateText(load<std::int32_t>(p));
          break;
        // Both types are stored as doubles and compared without a tolerance: the literal in the
        // line must parse to the very same double.
        case engine::ftCurrency:
        case engine::ftFloat:
          if (load<double>(p) != expected->number) why = "number " + std::to_string(load<double>(p));
          break;
        // A boolean takes 16 bits, and any value other than zero counts as true.
        case engine::ftBoolean:
          if ((load<std::int16_t>(p) != 0) != expected->boolean) why = "boolean";
          break;
        // A field type without a comparison of its own is reported, so a new fixture cannot pass
        // with unchecked fields.
        default:
          why = "unexpected type";
      }
    }
    if (!why.empty()) out.push_back(field.Name + ": " + why);
  }
  return out;
}

class FixtureDatabasesTest : public EngineTest, public testing::WithParamInterface<Fixture> {
 protected:
  // Opens the fixture copy's table (with its container component for a
  // container password).
  std::unique_ptr<TaaTableSession> open(const fs::path& copy) {
    const Fixture& f = GetParam();
    if (std::string(f.containerPassword).size() > 0) {
      // The session is never given the container password, so the component has to open the
      // container first. It is kept in a member because it must stay open after this function
      // returns, for as long as the session uses the database.
      database_ = std::make_unique<TDareDatabase>();
      database_->SetDatabaseFileName(copy.string());
      database_->SetPassword(f.containerPassword);
      database_->Open();
    }
    auto session = std::make_unique<TaaTableSession>();
    if (fs::is_directory(copy)) {
      session->SetDatabaseName(copy.string());
    } else {
      session->SetDatabaseFileName(copy.string());
    }
    session->SetTableName(f.table);
    session->SetPassword(f.tablePassword);
    session->Open();
    return session;
  }

  // Every record in natural order against the JSON lines.
  void compareAll(engine::TDareDataManager& dm) {
    const Fixture& f = GetParam();
    const std::vector<std::string> lines = readLines(fixturePath(f.jsonl));
    // These two checks guard the loop, which indexes both the lines and the index array up to
    // f.records. A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(dm.GetRecordCount(), f.records);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(f.records));
    // Index 0 gives the natural order: its entry at position p is the number of the record that
    // belongs to line p, and the two numbers need not be equal.
    dm.BuildIndex(0);
    int reported = 0;
    for (std::int32_t p = 0; p < f.records; ++p) {
      const std::int32_t recNo = dm.GetIndexArray(0).Items(p);
      for (const std::string& diff :
           compareRecord(dm, recNo, parseJsonLine(lines[static_cast<std::size_t>(p)]))) {
        // Every difference is counted but only the first ten are printed. With 25 differences
        // there are ten messages, and the check after the loop shows the 25.
        if (reported++ < 10) ADD_FAILURE() << "record " << p + 1 << ": " << diff;
      }
    }
    EXPECT_EQ(reported, 0);
  }

  std::unique_ptr<TDareDatabase> database_;
};

TEST_P(FixtureDatabasesTest, EveryRecordReadsAsItsLineAndEveryIndexIsInOrder) {
  const fs::path copy = copyFixture(GetParam().file, dir_.path());
  {
    auto session = open(copy);
    engine::TDareDataManager& dm = *session->DataManager();
    // The stored index files are one change behind: rebuilt at the open.
    EXPECT_EQ(dm.GetChangeCount(), GetParam().records);
    compareAll(dm);
    // Content and index order are separate claims: the first shows that the right records were
    // read, this one that each index, not just the natural order, is sorted as the engine expects.
    EXPECT_NO_THROW(dm.CheckAllIndexes());
    // The session is closed before the container component it relies on is released.
    session->Close();
    database_.reset();
  }
  // Drops the engine's state between the two opens, so the second one has to read the files the
  // first one wrote.
  aaShutdownEngine();
  {
    // Now the index file matches the table and its arrays are used as stored.
    auto session = open(copy);
    engine::TDareDataManager& dm = *session->DataManager();
    EXPECT_EQ(engine::TEngineTestAccess::IndexChangeCount(dm), dm.GetChangeCount());
    // Comes ahead of compareAll, which calls BuildIndex, so the check meets the arrays as the open
    // left them.
    EXPECT_NO_THROW(dm.CheckAllIndexes());
    compareAll(dm);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureDatabasesTest, testing::ValuesIn(kFixtures),
                         [](const testing::TestParamInfo<Fixture>& param) {
                           std::string name = param.param.file;
                           for (char& c : name) {
                             // gtest allows only letters, digits and underscores in such names:
                             // "sales-plain.edb" becomes "sales_plain_edb". The cast matters
                             // because isalnum is undefined for negative char values.
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// ---- passwords ----

class FixturePasswordsTest : public EngineTest {};

TEST_F(FixturePasswordsTest, WrongContainerPasswordIsRefusedAndTheRightOneOpens) {
  const fs::path copy = copyFixture("sales-container-pw.edb", dir_.path());
  // No password, and one that differs from the right one only in the case of its first letter.
  for (const char* wrong : {"", "bidlark-test-1"}) {
    TDareDatabase database;
    database.SetDatabaseFileName(copy.string());
    database.SetPassword(wrong);
    EXPECT_EQ(errorOf([&] { database.Open(); }),
              "TDareDatabaseManager.SetConnected - Invalid password or corrupted database file.")
        << wrong;
    EXPECT_FALSE(database.GetConnected());
  }
  // Each refused component went out of scope at the end of its pass, and no manager may remain
  // from it; otherwise the open below could meet leftover state.
  EXPECT_TRUE(DatabaseManagerList().Items().empty());
  TDareDatabase database;
  database.SetDatabaseFileName(copy.string());
  database.SetPassword("Bidlark-test-1");
  database.Open();
  EXPECT_TRUE(database.GetEncrypted());
  EXPECT_EQ(database.GetPassword(), "Bidlark-test-1");
  // The session gets no password here. It opens because `database` already holds the container
  // open with the right one.
  auto session = salesSession(copy);
  session->Open();
  EXPECT_EQ(session->DataManager()->GetRecordCount(), 500);
}

TEST_F(FixturePasswordsTest, WrongTablePasswordIsRefusedAndTheRightOneOpens) {
  const fs::path copy = copyFixture("sales-table-pw.edb", dir_.path());
  // No password, one with a different case, and one that differs only in its last character.
  for (const char* wrong : {"", "table-test-2", "Table-test-3"}) {
    auto session = salesSession(copy, wrong);
    EXPECT_EQ(errorOf([&] { session->Open(); }), "TDareDataset.OpenTable - invalid password.") << wrong;
    EXPECT_FALSE(session->GetActive());
  }
  EXPECT_TRUE(DatabaseManagerList().Items().empty());
  EXPECT_TRUE(engine::DataManagerList().Items().empty());
  auto session = salesSession(copy, "Table-test-2");
  // The answer is available before the table is open, so a caller can ask for a password first.
  EXPECT_TRUE(session->IsTableEncrypted());
  session->Open();
  EXPECT_EQ(session->DataManager()->GetRecordCount(), 500);
  // A second dataset with another password is refused while the table is open.
  auto other = salesSession(copy, "Table-test-3");
  EXPECT_EQ(errorOf([&] { other->Open(); }),
            "TDareDataManager.ConnectDataset - Inavlid password for table \"Sales\"");
  EXPECT_FALSE(other->GetActive());
  // The refused dataset must not stay counted as connected to the table's data manager, which goes
  // on serving the first session.
  EXPECT_EQ(session->DataManager()->GetDatasetCount(), 1);
}

}  // namespace
}  // namespace bidlark::dataset::test

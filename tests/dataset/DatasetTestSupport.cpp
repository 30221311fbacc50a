#include "DatasetTestSupport.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "codec/JsonText.h"
#include "dataset/Database.h"
#include "dataset/DatabaseRegistry.h"
#include "engine/DataManager.h"
#include "engine/collation/LocaleSettings.h"

namespace bidlark::dataset::test {

// Shutting down here as well as in TearDown means a test doesn't depend on how earlier code left
// the engine. The locale settings are global, so they go back to a default-constructed value too.
void EngineTest::SetUp() {
  aaShutdownEngine();
  engine::SetLocaleSettings(engine::TaaLocaleSettings{});
}

void EngineTest::TearDown() {
  aaShutdownEngine();
}

std::filesystem::path fixturePath(const std::string& name) {
  return bidlark::test::testdataDir() / "databases" / name;
}

std::filesystem::path copyFixture(const std::string& name, const std::filesystem::path& dir) {
  const std::filesystem::path source = fixturePath(name);
  const std::filesystem::path target = dir / name;
  // With no overwrite option given, copying a file onto an existing one throws, so each test needs
  // a fresh dir.
  std::filesystem::copy(source, target, std::filesystem::copy_options::recursive);
  // The fixtures are read-only files; the copies must be writable.
  if (std::filesystem::is_directory(target)) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(target)) {
      std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_write,
                                   std::filesystem::perm_options::add);
    }
  }
  // The recursive iterator visits only what lies below target, never target itself, so the top
  // directory or single file is handled here.
  std::filesystem::permissions(target, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
  return target;
}

// Returns a configured but unopened session, so the caller can still set options such as
// Encrypted. A path that doesn't exist yet counts as a file, not a directory.
std::unique_ptr<TaaTableSession> salesSession(const std::filesystem::path& path,
                                              const std::string& tablePassword) {
  auto session = std::make_unique<TaaTableSession>();
  if (std::filesystem::is_directory(path)) {
    session->SetDatabaseName(path.string());
  } else {
    session->SetDatabaseFileName(path.string());
  }
  session->SetTableName("Sales");
  session->SetPassword(tablePassword);
  return session;
}

void makeSalesTable(const std::filesystem::path& path, std::int32_t count,
                    const std::string& containerPassword, const std::string& tablePassword,
                    std::uint64_t seed) {
  TDareDatabase database;
  if (std::filesystem::is_directory(path)) {
    database.SetDirectory(path.string());
  } else {
    database.SetDatabaseFileName(path.string());
    database.SetPassword(containerPassword);
    if (!std::filesystem::exists(path)) database.CreateDatabase();
  }
  database.Open();
  auto session = salesSession(path, tablePassword);
  session->Encrypted = !tablePassword.empty();
  session->CreateTable(sample::SalesFieldDefs(), sample::SalesIndexDefs());
  session->Open();
  engine::TDareDataManager& dm = *session->DataManager();
  const sample::TSalesRecordBuffer fill(dm);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(dm.GetRecordBufferSize()));
  sample::TSalesGenerator generator(seed);
  for (std::int32_t i = 0; i < count; ++i) {
    std::fill(buffer.begin(), buffer.end(), 0);
    fill.Fill(generator.Next(), buffer.data());
    session->AddRecord(buffer.data());
  }
  session->Close();
  database.Close();
}

std::vector<sample::TSalesRecord> readSales(TaaTableSession& session) {
  engine::TDareDataManager& dm = *session.DataManager();
  dm.BuildIndex(0);
  const sample::TSalesRecordBuffer read(dm);
  std::vector<sample::TSalesRecord> records;
  for (std::int32_t p = 0; p < dm.GetRecordCount(); ++p) {
    records.push_back(read.Read(dm.GetRecordData(dm.GetIndexArray(0).Items(p))));
  }
  return records;
}

// keys and values run in parallel, so a match at i selects values[i]. The first of duplicate keys
// wins. The pointer refers into this object and lasts only while values is unchanged.
const JsonValue* JsonValue::Find(std::string_view key) const {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return &values[i];
  }
  return nullptr;
}

namespace {

JsonValue FromJson(const codec::TJsonValue& in) {
  JsonValue v;
  switch (in.Kind) {
    case codec::TJsonValue::jkBool:
      v.kind = JsonValue::Kind::Bool;
      v.boolean = in.Boolean;
      break;
    case codec::TJsonValue::jkNumber:
      v.kind = JsonValue::Kind::Number;
      v.number = in.Number;
      v.text = in.Text;
      break;
    case codec::TJsonValue::jkString:
      v.kind = JsonValue::Kind::String;
      v.text = in.Text;
      break;
    case codec::TJsonValue::jkObject:
      v.kind = JsonValue::Kind::Object;
      for (const auto& [key, member] : in.Members) {
        v.keys.push_back(key);
        v.values.push_back(FromJson(member));
      }
      break;
    default:
      break;
  }
  return v;
}

}  // namespace

JsonValue parseJsonLine(std::string_view line) {
  return FromJson(codec::ParseJson(line));
}

std::vector<std::string> readLines(const std::filesystem::path& path) {
  // Binary mode turns off newline translation, so a '\r' before '\n' stays in the line.
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string sha256Hex(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first, so byte 0xAF becomes "af"; the 32-byte digest gives 64 lowercase
    // characters.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace bidlark::dataset::test

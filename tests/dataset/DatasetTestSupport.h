#pragma once
// Helpers of the database-layer tests: a fresh engine per test, fixture
// copies, sample sales tables, and a reader for the fixtures' JSON lines.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dataset/TableSession.h"
#include "sample/SalesSample.h"
#include "support/TestSupport.h"

namespace bidlark::dataset::test {

// Every test starts from, and leaves, an engine with no managers, no open
// containers and the default locale.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  bidlark::test::TempDir dir_;
};

// The fixture database `name` (a file or the folder-db folder).
[[nodiscard]] std::filesystem::path fixturePath(const std::string& name);
// Copies a fixture into `dir` (writable) and returns the copy's path.
std::filesystem::path copyFixture(const std::string& name, const std::filesystem::path& dir);

// Creates the table Sales with `count` sales from the generator (seed) in
// the database at `path`: an existing folder, else a container made when
// missing (with containerPassword). A non-empty tablePassword encrypts it.
void makeSalesTable(const std::filesystem::path& path, std::int32_t count,
                    const std::string& containerPassword = "", const std::string& tablePassword = "",
                    std::uint64_t seed = 1);

// A closed session on Sales of the database at `path` (a folder by
// DatabaseName, a container by DatabaseFileName).
[[nodiscard]] std::unique_ptr<TaaTableSession> salesSession(const std::filesystem::path& path,
                                                            const std::string& tablePassword = "");

// The records of an open Sales table in natural order.
[[nodiscard]] std::vector<sample::TSalesRecord> readSales(TaaTableSession& session);

// Runs fn and returns the message of the bidlark::Exception it raised
// ("" and a test failure when it raised nothing).
template <typename Fn>
std::string errorOf(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  ADD_FAILURE() << "no exception";
  return {};
}

// The values of a fixture line: a flat JSON object whose members are null,
// booleans, numbers, strings or one level of such objects.
struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Object } kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string text;  // a string's value, a number's literal
  // An object's members in order: keys[i] names values[i].
  std::vector<std::string> keys;
  std::vector<JsonValue> values;
  [[nodiscard]] const JsonValue* Find(std::string_view key) const;
};
[[nodiscard]] JsonValue parseJsonLine(std::string_view line);
[[nodiscard]] std::vector<std::string> readLines(const std::filesystem::path& path);

[[nodiscard]] std::string sha256Hex(const std::vector<std::uint8_t>& bytes);

}  // namespace bidlark::dataset::test

#pragma once
// Small helpers shared by the tests of every layer.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bidlark::test {

// The folder of the shared reference data (environment BIDLARK_TESTDATA, else
// the path configured at build time).
std::filesystem::path testdataDir();

// Reads a whole file; fails the current test (and returns empty) when it cannot.
std::vector<std::uint8_t> readBytes(const std::filesystem::path& path);
void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace bidlark::test

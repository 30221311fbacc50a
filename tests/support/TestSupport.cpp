/*
 * Finds the reference data, moves whole files between disk and memory, and gives a test its own
 * scratch folder. The byte helpers report trouble as a failure of the running test and return
 * normally, while a folder that cannot be made throws.
 */
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

namespace bidlark::test {

std::filesystem::path testdataDir() {
  // The variable wins as soon as it is set, even to an empty text.
  if (const char* env = std::getenv("BIDLARK_TESTDATA")) return env;
  return BIDLARK_TESTDATA_DEFAULT;
}

std::vector<std::uint8_t> readBytes(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) ADD_FAILURE() << "cannot write " << path;
}

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("bidlark-test-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
    std::error_code ec;
    // A name already taken gives false without an error, so the loop simply draws another.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner rights come back first, since a folder left without write permission could not be
  // emptied. The error codes are ignored so that the destructor does not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

}  // namespace bidlark::test

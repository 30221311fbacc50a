#pragma once
// Helpers shared by the container tests.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "codec/Exception.h"
#include "container/SingleFileSystem.h"

namespace bidlark::container::test {

// Bytes of a file inside a container, read through a fresh handle.
std::string readWhole(TSingleFileSystem& sfs, const std::string& path, const std::string& password = "");
// Creates (or replaces) a file with the given content; fails the test when
// the write is short.
void writeWhole(TSingleFileSystem& sfs, const std::string& path, const std::string& content,
                const std::string& password = "");
// A deterministic byte pattern of n bytes (differs for different seeds).
std::string pattern(std::size_t n, std::uint32_t seed = 1);
// A copy of a fixture database into dir; returns its path.
std::string copyFixture(const std::filesystem::path& dir, const std::string& name);
// Every entry below the root (full paths, directories with a trailing "\").
std::vector<std::string> listAll(TSingleFileSystem& sfs);

// The message of the bidlark::Exception fn raises; "(no exception)" when
// it raises none.
template <typename Fn>
std::string messageOf(Fn&& fn) {
  try {
    fn();
  } catch (const bidlark::Exception& e) {
    return e.what();
  }
  return "(no exception)";
}

}  // namespace bidlark::container::test

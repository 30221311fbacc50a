#pragma once
// Whether a path names an existing folder or file; false for an empty path
// and for any path the file system cannot answer for.

#include <filesystem>
#include <string>
#include <system_error>

namespace bidlark::dataset {

inline bool folderExists(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

inline bool fileExists(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace bidlark::dataset

/*
 * Finds the extension of a path's last name and compares names without regard to case.
 */
#include "files/FileNames.h"

#include "container/CaseFold.h"

namespace bidlark::files {

namespace {

// The index of the dot starting the extension, or npos.
std::size_t extensionStart(std::string_view path) {
  // The last dot or separator decides: in "a.b/c" it is the slash, so there is no extension, while
  // ".dat" is all extension.
  const std::size_t dot = path.find_last_of(".\\/");
  if (dot == std::string_view::npos || path[dot] != '.') return std::string_view::npos;
  return dot;
}

}  // namespace

std::string ExtractFileExt(std::string_view path) {
  const std::size_t dot = extensionStart(path);
  return dot == std::string_view::npos ? std::string() : std::string(path.substr(dot));
}

std::string RemoveFileExt(std::string_view path) { return std::string(path.substr(0, extensionStart(path))); }

bool SameFileName(std::string_view a, std::string_view b) {
  return container::SameNameNoCase(a, b, std::string_view::npos);
}

}  // namespace bidlark::files

#pragma once
// Small helpers on file names shared by the plain file systems.

#include <string>
#include <string_view>

namespace bidlark::files {

// The extension of the last name of a path, with its dot ("Sales.dat" ->
// ".dat"; "" when the name has none). Both "/" and "\" end a folder.
std::string ExtractFileExt(std::string_view path);
// The path without that extension ("a/Sales.dat" -> "a/Sales").
std::string RemoveFileExt(std::string_view path);
// Whether two names are equal ignoring case (windows-1252 case folding).
bool SameFileName(std::string_view a, std::string_view b);

}  // namespace bidlark::files

#pragma once
// A structural check of a container: every page the directory, the maps or a
// file uses is read and its check value verified; every page has at most one
// user; the allocation bitmaps agree with the pages in use; each file's map
// chain agrees with its size.

#include <string>
#include <vector>

#include "container/SingleFileSystem.h"

namespace bidlark::container {

// One line per problem, empty when the container is sound. At most
// maxProblems lines are listed; a last line then counts the rest.
std::vector<std::string> CheckContainer(TSingleFileSystem& sfs, std::size_t maxProblems = 1000);

}  // namespace bidlark::container

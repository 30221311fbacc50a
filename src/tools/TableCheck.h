#pragma once
// What bidlark-db check looks at in a database, and the BLOB reader that
// dump and check share.

#include <string>
#include <vector>

#include "tools/TableRecordText.h"

namespace bidlark::engine {
class TDareDataManager;
}

namespace bidlark::tools {

// The problems the container check finds in the container file `path`
// opened with `password`, one line each; empty when it is sound.
[[nodiscard]] std::vector<std::string> ContainerProblems(const std::string& path,
                                                         const std::string& password);

// The problems of one open table, one line each: every index in key order
// (CheckIndex) and holding every record exactly once, every enciphered
// record's check string, every BLOB value readable.
[[nodiscard]] std::vector<std::string> CheckTable(engine::TDareDataManager& dataManager);

// Reads BLOB values of an open table.
[[nodiscard]] TaaBlobReader BlobReader(engine::TDareDataManager& dataManager);

}  // namespace bidlark::tools

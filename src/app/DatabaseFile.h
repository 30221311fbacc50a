#pragma once
// The program's database file: where it lives by default, and making a new
// one (the Sales table with its index, empty or with generated sales).

#include <QString>
#include <cstdint>
#include <string>

namespace bidlark::app {

// $XDG_DATA_HOME/Bidlark/Database1.edb, or ~/.local/share/Bidlark/... when
// XDG_DATA_HOME is unset or not absolute.
[[nodiscard]] std::string DefaultDatabasePath();

// Makes the Sales table (33 stored fields and "Index1" on Date;ItemNumber)
// holding `sampleCount` generated sales in the container `path`: the file
// (and its folder) is made when missing, an existing container gets the
// table. `containerPassword` opens an existing protected container. Fails
// with the engine's message; a file made here is removed again on failure.
void CreateSalesDatabase(const std::string& path, std::int32_t sampleCount,
                         const std::string& containerPassword = "");

}  // namespace bidlark::app

#pragma once
// What the table maintenance commands share with the others: the JSON
// schema of a table, as info --schema prints it and create-table reads it.

#include <cstdint>
#include <ostream>

namespace bidlark::engine {
class TDareDataManager;
struct FieldHeaderType;
}  // namespace bidlark::engine

namespace bidlark::tools {

// The table's record-ID field, fields, user indexes, encryption and BLOB
// settings as one JSON object.
void PrintTableSchema(std::ostream& out, const engine::TDareDataManager& dm);
// The declared size of a field: characters for text, bytes for ftBytes, 0
// otherwise.
[[nodiscard]] std::int32_t DeclaredFieldSize(const engine::FieldHeaderType& field);

}  // namespace bidlark::tools

#pragma once
// What the program does without a user: pictures of every window, and the
// sales report written as a PDF.

#include <QString>
#include <QStringList>
#include <string>

namespace bidlark::app {

// Renders each window on the database at `databasePath` (a sample database
// made in DIR when empty) to PNG files in `directory`: main-records,
// main-grid, search, consignments, details, about and missing-database.
// Returns the files written; raises on failure.
QStringList WriteScreenshots(const QString& directory, const std::string& databasePath);

struct TPrintPdfRequest {
  QString output;
  std::string databasePath;
  QString sortField;      // empty: the table's Index1 order
  QString filter;         // empty: no filter
  QString filterOptions;  // "CaseInsensitive,NoPartialCompare" (any case, "fo" prefix allowed)
  bool hasFilterOptions = false;
};

// Writes the sales report of the table in the asked order and selection.
// Raises with one line: an unknown sort field, a filter text or option
// refused, a table that does not open, an output that cannot be written.
void PrintPdf(const TPrintPdfRequest& request);

}  // namespace bidlark::app

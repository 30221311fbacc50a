/*
 * Works out the default database path and fills a container with the Sales table. Creation keeps
 * one container connection open while a table session on the same path makes the table and adds
 * the records, then closes the session before the connection. On failure the connection is closed
 * and a file that was missing at the start is deleted, before the exception goes on to the caller.
 */
#include "app/DatabaseFile.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "dataset/Database.h"
#include "dataset/TableSession.h"
#include "engine/DataManager.h"
#include "sample/SalesSample.h"

namespace bidlark::app {

std::string DefaultDatabasePath() {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home != nullptr ? home : ".") / ".local" / "share";
  }
  return (base / "Bidlark" / "Database1.edb").string();
}

void CreateSalesDatabase(const std::string& path, std::int32_t sampleCount,
                         const std::string& containerPassword) {
  // Must be read before anything is created: it decides both whether a container is made and
  // whether a failure deletes the file, so a database that already existed is not removed.
  const bool madeHere = !std::filesystem::exists(path);
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (madeHere && !folder.empty()) std::filesystem::create_directories(folder);
  dataset::TDareDatabase database;
  database.SetDatabaseFileName(path);
  database.SetPassword(containerPassword);
  try {
    if (madeHere) database.CreateDatabase();
    database.Open();
    dataset::TaaTableSession session;
    session.SetDatabaseFileName(path);
    session.SetTableName("Sales");
    session.CreateTable(sample::SalesFieldDefs(), sample::SalesIndexDefs());
    session.Open();
    engine::TDareDataManager& dm = *session.DataManager();
    const sample::TSalesRecordBuffer fill(dm);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(dm.GetRecordBufferSize()));
    sample::TSalesGenerator generator(1);
    for (std::int32_t i = 0; i < sampleCount; ++i) {
      std::fill(buffer.begin(), buffer.end(), 0);
      fill.Fill(generator.Next(), buffer.data());
      session.AddRecord(buffer.data());
    }
    session.FlushTableBuffers();
    session.Close();
    database.Close();
  } catch (...) {
    try {
      database.Close();
    } catch (...) {
    }
    if (madeHere) {
      // The error_code overload does not throw, so the original exception is the one that reaches
      // the caller.
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
    throw;
  }
}

}  // namespace bidlark::app

#include "tools/TableCheck.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include "container/ContainerCheck.h"
#include "container/SingleFileSystem.h"
#include "engine/blob/BlobStream.h"
#include "engine/DataManager.h"
#include "engine/table/TableFormat.h"
#include "tools/Command.h"

namespace bidlark::tools {

std::vector<std::string> ContainerProblems(const std::string& path, const std::string& password) {
  try {
    // Read only and sharing everything: the check writes nothing and works
    // beside a program that has the database open.
    container::TSingleFileSystem sfs(path, container::fmOpenRead | container::fmShareDenyNone, password);
    return container::CheckContainer(sfs);
  } catch (const std::exception& e) {
    return {e.what()};
  }
}

TaaBlobReader BlobReader(engine::TDareDataManager& dataManager) {
  return [&dataManager](std::int32_t recNo, std::int32_t fieldNo) -> std::optional<std::string> {
    engine::TaaMemoryBlobStream stream;
    dataManager.aaReadBLOBValue(&stream, fieldNo, recNo);
    const std::vector<std::uint8_t> bytes = stream.ReadAll();
    // A value of no bytes is a null value.
    if (bytes.empty()) return std::nullopt;
    return std::string(bytes.begin(), bytes.end());
  };
}

std::vector<std::string> CheckTable(engine::TDareDataManager& dm) {
  std::vector<std::string> problems;
  const std::int32_t recordCount = dm.GetRecordCount();
  for (const std::string& line : dm.TableHeaderProblems()) problems.push_back("header: " + line);

  // Every record must be readable: as stored for an encrypted table (with
  // its check string), through the page cache otherwise. At most
  // kListedRecords of them are listed one by one.
  constexpr std::int32_t kListedRecords = 10;
  std::int32_t damagedRecords = 0;
  auto damaged = [&](std::string line) {
    if (++damagedRecords <= kListedRecords) problems.push_back(std::move(line));
  };
  // A record whose trailer is zero bytes is what a page the container lost
  // reads as: no record the engine wrote looks like that (IDs start at 1).
  std::int32_t zeroRecords = 0;
  std::int32_t firstZero = -1;
  auto isZero = [&](const std::uint8_t* record, std::int32_t n) {
    if (!dm.IsLostRecord(record)) return false;
    if (zeroRecords++ == 0) firstZero = n;
    return true;
  };
  // Record IDs: each in 1 .. AutoIncValue, none twice.
  std::vector<std::int32_t> ids;
  ids.reserve(static_cast<std::size_t>(recordCount));
  if (dm.GetEncrypted() && dm.GetDatFile() != nullptr) {
    std::vector<std::uint8_t> record(static_cast<std::size_t>(dm.GetRecordBufferSize()));
    for (std::int32_t n = 0; n < recordCount; ++n) {
      const std::int64_t offset =
          static_cast<std::int64_t>(dm.GetDataOffset()) + static_cast<std::int64_t>(n) * dm.GetRecordSize();
      if (dm.GetDatFile()->Seek(static_cast<std::int32_t>(offset), 0) < 0 ||
          dm.GetDatFile()->Read(record.data(), dm.GetRecordSize()) != dm.GetRecordSize()) {
        damaged("record #" + std::to_string(n) + " cannot be read");
        continue;
      }
      if (isZero(record.data(), n)) continue;
      ids.push_back(dm.GetRecordID(record.data()));
      try {
        dm.ChangeBufferEncryption(record.data(), 0);
      } catch (const std::exception& e) {
        damaged("record #" + std::to_string(n) + " (ID " + std::to_string(dm.GetRecordID(record.data())) +
                "): " + e.what());
      }
    }
  } else {
    for (std::int32_t n = 0; n < recordCount; ++n) {
      try {
        const std::uint8_t* record = dm.GetRecordData(n);
        if (!isZero(record, n)) ids.push_back(dm.GetRecordID(record));
      } catch (const std::exception& e) {
        damaged("record #" + std::to_string(n) + " cannot be read: " + e.what());
      }
    }
  }
  if (damagedRecords > kListedRecords) {
    problems.push_back("... and " + std::to_string(damagedRecords - kListedRecords) +
                       " more record(s) cannot be read");
  }
  if (zeroRecords > 0) {
    problems.push_back(std::to_string(zeroRecords) +
                       " record(s) read as zero bytes from their record ID on (the first is record #" +
                       std::to_string(firstZero) +
                       "): the pages that held them were lost; repair drops them");
  }
  {
    std::int32_t outOfRange = 0;
    std::int32_t repeated = 0;
    std::vector<std::int32_t> sorted = ids;
    for (const std::int32_t id : sorted) {
      if (id <= 0 || id > dm.GetTableHeader().AutoIncValue) ++outOfRange;
    }
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t k = 1; k < sorted.size(); ++k) {
      if (sorted[k] == sorted[k - 1]) ++repeated;
    }
    if (outOfRange > 0) {
      problems.push_back(std::to_string(outOfRange) + " record(s) have an ID outside 1 .. " +
                         std::to_string(dm.GetTableHeader().AutoIncValue) + " (the last ID given)");
    }
    if (repeated > 0)
      problems.push_back(std::to_string(repeated) + " record(s) repeat the ID of another record");
  }

  // The indexes compare records: with records that cannot be read, their
  // check would only repeat that.
  if (damagedRecords > 0) {
    problems.push_back("indexes not checked: " + std::to_string(damagedRecords) +
                       " record(s) cannot be read");
  } else {
    for (std::int32_t i = 0; i < dm.GetIndexCount(); ++i) {
      const std::string name = "index " + inQuotes(dm.GetIndex(i).Name);
      try {
        const std::int32_t position = dm.CheckIndex(i);
        if (position >= 0)
          problems.push_back(name + " is out of order at position " + std::to_string(position));
      } catch (const std::exception& e) {
        problems.push_back(name + ": " + e.what());
        continue;
      }
      // In order is not enough: every record must be in the index once.
      const engine::TaaIndexArray& entries = dm.GetIndexArray(i);
      if (entries.Count() != recordCount) {
        problems.push_back(name + " holds " + std::to_string(entries.Count()) + " entries for " +
                           std::to_string(recordCount) + " records");
        continue;
      }
      std::vector<bool> seen(static_cast<std::size_t>(recordCount), false);
      bool complete = true;
      entries.ForEach([&](std::int32_t recNo) {
        if (recNo < 0 || recNo >= recordCount || seen[static_cast<std::size_t>(recNo)]) {
          complete = false;
        } else {
          seen[static_cast<std::size_t>(recNo)] = true;
        }
      });
      if (!complete) problems.push_back(name + " does not hold every record exactly once");
    }
    const std::vector<std::string> fileProblems = dm.IndexFileProblems();
    for (std::size_t k = 0; k < fileProblems.size() && k < kListedRecords; ++k)
      problems.push_back(fileProblems[k]);
    if (fileProblems.size() > kListedRecords) {
      problems.push_back("... and " + std::to_string(fileProblems.size() - kListedRecords) +
                         " more problem(s) in the index file");
    }
  }

  if (dm.GetHasBLOBFields() && dm.GetBLOBRowsMissingAtOpen() > 0) {
    problems.push_back(std::to_string(dm.GetBLOBRowsMissingAtOpen()) +
                       " record(s) have no row in the BLOB index file: their BLOB values are lost (read as "
                       "empty)");
  }
  if (dm.GetHasBLOBFields()) {
    const TaaBlobReader read = BlobReader(dm);
    for (std::int32_t n = 0; read && n < recordCount; ++n) {
      // The ID is taken first: reading a BLOB value may reuse the record's
      // page. A record that cannot be read was reported above.
      std::int32_t id = -1;
      try {
        id = dm.GetRecordID(dm.GetRecordData(n));
      } catch (const std::exception&) {
      }
      for (std::int32_t f = 0; f < dm.GetFieldCount(); ++f) {
        if (!engine::IsBLOBFieldType(dm.GetFields()[static_cast<std::size_t>(f)].FieldType)) continue;
        try {
          (void)read(n, f);
        } catch (const std::exception& e) {
          problems.push_back("record #" + std::to_string(n) + " (ID " + std::to_string(id) + ") field " +
                             inQuotes(dm.GetFields()[static_cast<std::size_t>(f)].Name) + ": " + e.what());
        }
      }
    }
  }
  return problems;
}

}  // namespace bidlark::tools

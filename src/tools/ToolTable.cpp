#include "tools/ToolTable.h"

#include <filesystem>

#include "codec/Exception.h"
#include "container/OsFile.h"
#include "container/SingleFileSystem.h"
#include "dataset/PathChecks.h"
#include "dataset/TableSession.h"
#include "engine/DataManager.h"

namespace bidlark::tools {

ToolTable::ToolTable(const CommandContext& ctx, const Args& args, const std::string& path,
                     const std::string& table, bool readOnly)
    : ctx_(ctx), args_(args), path_(path), folder_(dataset::folderExists(path)) {
  if (folder_) {
    database_.SetDirectory(path);
    dataset_.SetDatabaseName(path);
  } else {
    database_.SetDatabaseFileName(path);
    dataset_.SetDatabaseFileName(path);
  }
  dataset_.SetTableName(table);
  // A command that only reads opens the database and the table read-only,
  // so that nothing (not even a stale index rebuilt on open) is written back.
  if (readOnly) database_.SetReadOnly(true);
  dataset_.SetReadOnlyProperty(readOnly);
}

CommandContext ToolTable::Quiet() const {
  return CommandContext{ctx_.words, ctx_.in, ctx_.out, ctx_.err, false};
}

std::optional<std::string> ToolTable::TablePassword(bool prompt) {
  if (!tablePassword_ || (!*tablePassword_ && prompt && ctx_.interactive)) {
    tablePassword_ = prompt ? readSecret(ctx_, args_, kTablePasswordFile, kTablePasswordEnv,
                                         "Table password for " + dataset_.GetTableName() + ": ")
                            : readSecret(Quiet(), args_, kTablePasswordFile, kTablePasswordEnv, "");
  }
  return *tablePassword_;
}

void ToolTable::Open() {
  ConnectDatabase();
  std::optional<std::string> password = TablePassword(false);
  if (password) dataset_.SetPassword(*password);
  for (int attempt = 0;; ++attempt) {
    try {
      dataset_.Open();
      return;
    } catch (const dataset::EDatasetOpenError& e) {
      if (e.Code() != engine::otrWrongPassword) {
        throw ToolError(e.Reason().empty() ? std::string(e.what())
                                           : std::string(e.what()) + " (" + e.Reason() + ")");
      }
      if (!password && attempt == 0 && ctx_.interactive) {
        password = TablePassword(true);
        if (password) {
          dataset_.SetPassword(*password);
          continue;
        }
      }
      if (!password) {
        throw ToolError("table " + inQuotes(dataset_.GetTableName()) +
                        " is encrypted: give its table password with --table-password-file FILE or "
                        "BIDLARK_TABLE_PASSWORD");
      }
      throw ToolError("wrong table password for table " + inQuotes(dataset_.GetTableName()) + ": " +
                      e.what());
    }
  }
}

void ToolTable::ConnectDatabase() {
  if (connected_) return;
  if (!folder_) noteRebuildLeftovers(ctx_, path_);
  bool encrypted = false;
  if (!folder_ && std::filesystem::exists(path_)) {
    try {
      encrypted = container::IsSingleFileEncrypted(path_);
    } catch (const std::exception&) {
      encrypted = false;  // not a container: connecting says so
    }
  }
  if (encrypted) {
    std::optional<std::string> password =
        readSecret(ctx_, args_, kPasswordFile, kPasswordEnv, "Container password for " + path_ + ": ");
    if (!password) {
      throw ToolError(
          "the container " + inQuotes(path_) +
          " is password-protected: give its password with --password-file FILE or BIDLARK_PASSWORD");
    }
    database_.SetPassword(*password);
  }
  try {
    database_.SetConnected(true);
  } catch (const Exception& e) {
    if (!folder_ && container::osFileHeldForWriting(path_))
      throw ToolError("the database " + inQuotes(path_) + " is in use by another program");
    if (encrypted) throw ToolError("wrong container password for " + inQuotes(path_) + ": " + e.what());
    throw;
  }
  connected_ = true;
}

}  // namespace bidlark::tools

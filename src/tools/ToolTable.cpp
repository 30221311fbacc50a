/*
 * Connects a command to a database, either a folder or a single container file, and opens one of
 * its tables, turning common failures into messages for the user. The constructor only sets paths,
 * names and read-only flags; Open then connects through ConnectDatabase, which sets any container
 * password first, and opens the table through openToolTable. Container and table have separate
 * passwords: the first is obtained before connecting, while a prompt for the second waits until an
 * open has failed for want of it.
 */
#include "tools/ToolTable.h"

#include <filesystem>

#include "codec/Exception.h"
#include "container/OsFile.h"
#include "container/SingleFileSystem.h"
#include "dataset/PathChecks.h"
#include "dataset/TableSession.h"
#include "engine/DataManager.h"

namespace bidlark::tools {

bool containerEncrypted(const std::string& path) {
  if (!std::filesystem::exists(path)) return false;
  try {
    return container::IsSingleFileEncrypted(path);
  } catch (const std::exception&) {
    return false;  // not a container: connecting says so
  }
}

std::string missingContainerPassword(const std::string& path) {
  return "the container " + inQuotes(path) +
         " is password-protected: give its password with --password-file FILE or BIDLARK_PASSWORD";
}

std::string wrongContainerPassword(const std::string& path, const std::string& message) {
  return "wrong container password for " + inQuotes(path) + ": " + message;
}

// The order of the checks decides the message: a container held for writing is reported first,
// since with encryption it would otherwise be put down to a wrong password. For an unencrypted
// database, other errors pass through unchanged.
void connectToolDatabase(dataset::TDareDatabase& database, const std::string& path, bool folder,
                         bool encrypted) {
  try {
    database.SetConnected(true);
  } catch (const Exception& e) {
    if (!folder && container::osFileHeldForWriting(path))
      throw ToolError("the database " + inQuotes(path) + " is in use by another program");
    if (encrypted) throw ToolError(wrongContainerPassword(path, e.what()));
    throw;
  }
}

// Calls open at most twice. Without a password, a first wrong-password error leads to ask, if the
// context is interactive, and one more try; a second such error finds password set and is reported
// as wrong. A password given at the start gets no second try.
void openToolTable(const CommandContext& ctx, const std::string& tableName,
                   std::optional<std::string> password,
                   const std::function<std::optional<std::string>()>& ask,
                   const std::function<void(const std::string&)>& setPassword,
                   const std::function<void()>& open) {
  if (password) setPassword(*password);
  for (int attempt = 0;; ++attempt) {
    try {
      open();
      return;
    } catch (const dataset::EDatasetOpenError& e) {
      if (e.Code() != engine::otrWrongPassword) {
        throw ToolError(e.Reason().empty() ? std::string(e.what())
                                           : std::string(e.what()) + " (" + e.Reason() + ")");
      }
      if (!password && attempt == 0 && ctx.interactive) {
        password = ask();
        if (password) {
          setPassword(*password);
          continue;
        }
      }
      if (!password) {
        throw ToolError("table " + inQuotes(tableName) +
                        " is encrypted: give its table password with --table-password-file FILE or "
                        "BIDLARK_TABLE_PASSWORD");
      }
      throw ToolError("wrong table password for table " + inQuotes(tableName) + ": " + e.what());
    }
  }
}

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
  // The outer optional tells whether a lookup was made, the inner one whether it found a password.
  // An empty result is looked up again once prompting is allowed, so the quiet first lookup in
  // Open does not block the later question.
  if (!tablePassword_ || (!*tablePassword_ && prompt && ctx_.interactive)) {
    tablePassword_ = prompt ? readSecret(ctx_, args_, kTablePasswordFile, kTablePasswordEnv,
                                         "Table password for " + dataset_.GetTableName() + ": ")
                            : readSecret(Quiet(), args_, kTablePasswordFile, kTablePasswordEnv, "");
  }
  return *tablePassword_;
}

void ToolTable::Open() {
  ConnectDatabase();
  // The first lookup is quiet, so a table that needs no password opens without a question.
  openToolTable(
      ctx_, dataset_.GetTableName(), TablePassword(false), [this] { return TablePassword(true); },
      [this](const std::string& password) { dataset_.SetPassword(password); }, [this] { dataset_.Open(); });
}

void ToolTable::ConnectDatabase() {
  if (connected_) return;
  if (!folder_) noteRebuildLeftovers(ctx_, path_);
  const bool encrypted = !folder_ && containerEncrypted(path_);
  if (encrypted) {
    std::optional<std::string> password =
        readSecret(ctx_, args_, kPasswordFile, kPasswordEnv, "Container password for " + path_ + ": ");
    if (!password) throw ToolError(missingContainerPassword(path_));
    database_.SetPassword(*password);
  }
  connectToolDatabase(database_, path_, folder_, encrypted);
  // Set last, so that a failed connect can be tried again, while a call after success returns at
  // once.
  connected_ = true;
}

}  // namespace bidlark::tools

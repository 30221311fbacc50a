#pragma once
// A table named on the command line, opened through the table component
// (TZureVuzoz) with the database component connected first, and the
// container and table passwords taken as every table command takes them:
// --password-file / BIDLARK_PASSWORD and --table-password-file /
// BIDLARK_TABLE_PASSWORD, else a prompt on a terminal.

#include <functional>
#include <optional>
#include <string>

#include "dataset/DareDataset.h"
#include "dataset/Database.h"
#include "tools/Command.h"

namespace bidlark::tools {

// Whether the file at path is a password-protected container (false when it
// is missing or no container: connecting says so).
[[nodiscard]] bool containerEncrypted(const std::string& path);
// The line for a password-protected container given no password.
[[nodiscard]] std::string missingContainerPassword(const std::string& path);
// The line for a container that refused the password given.
[[nodiscard]] std::string wrongContainerPassword(const std::string& path, const std::string& message);
// Connects the database component of the database at path; a container
// another program holds for writing, or a refused container password, ends
// the command with its own line.
void connectToolDatabase(dataset::TDareDatabase& database, const std::string& path, bool folder,
                         bool encrypted);
// Opens a table by open(), its password (when given) set first by
// setPassword. When the table turns out encrypted and no password was given,
// ask() is tried once on a terminal. A missing or wrong table password, or
// any other refusal, ends the command with a clear line.
void openToolTable(const CommandContext& ctx, const std::string& tableName,
                   std::optional<std::string> password,
                   const std::function<std::optional<std::string>()>& ask,
                   const std::function<void(const std::string&)>& setPassword,
                   const std::function<void()>& open);

class ToolTable {
 public:
  ToolTable(const CommandContext& ctx, const Args& args, const std::string& path, const std::string& table,
            bool readOnly);

  [[nodiscard]] dataset::TZureVuzoz& Dataset() { return dataset_; }
  [[nodiscard]] bool IsFolder() const { return folder_; }
  [[nodiscard]] const std::string& Path() const { return path_; }

  // Connects the database component (asking for the container password).
  void ConnectDatabase();
  // Connects and opens the table; a wrong or missing table password ends
  // the command with a clear line.
  void Open();
  // The table password given (file, environment or prompt), if any; read
  // once.
  std::optional<std::string> TablePassword(bool prompt);

 private:
  [[nodiscard]] CommandContext Quiet() const;

  const CommandContext& ctx_;
  const Args& args_;
  std::string path_;
  bool folder_;
  bool connected_ = false;
  std::optional<std::optional<std::string>> tablePassword_;
  dataset::TDareDatabase database_;  // outlives the dataset's use of it
  dataset::TZureVuzoz dataset_;
};

}  // namespace bidlark::tools

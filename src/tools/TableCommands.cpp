// bidlark-db table commands: sample databases, table lists, table headers,
// record dumps, checks, compact, repair and the container password.
//
// DB is a folder database when it names a folder, else a container file.
// The container password comes from --password-file FILE, BIDLARK_PASSWORD
// or a prompt on a terminal; a table password from --table-password-file
// FILE, BIDLARK_TABLE_PASSWORD or a prompt. Neither is ever taken from the
// command line. Every failure ends with one line naming what went wrong
// (which password is missing or wrong, and the engine's own message).

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "codec/Exception.h"
#include "codec/JsonText.h"
#include "container/OsFile.h"
#include "container/SingleFileSystem.h"
#include "dataset/Database.h"
#include "dataset/DatabaseManager.h"
#include "dataset/PathChecks.h"
#include "dataset/TableSession.h"
#include "engine/DataManager.h"
#include "engine/collation/LocaleSettings.h"
#include "engine/table/TableFormat.h"
#include "sample/SalesSample.h"
#include "tools/Command.h"
#include "tools/MaintenanceCommands.h"
#include "tools/ProcessSetup.h"
#include "tools/TableCheck.h"
#include "tools/TableRecordText.h"
#include "tools/ToolTable.h"

namespace bidlark::tools {

namespace {

// Option names are kept without their leading dashes, the form Args takes them in. passwd looks
// for this file first and then for the variable below, and it counts either one as proof that the
// new password was not typed.
constexpr const char* kNewPasswordFile = "new-password-file";
constexpr const char* kNewPasswordEnv = "BIDLARK_NEW_PASSWORD";
constexpr const char* kSampleTable = "Sales";
// create-sample builds the table under this name and renames it when it is
// complete, so that an interrupted or failed run leaves no "Sales" behind.
constexpr const char* kSampleTableInProgress = "Sales-incomplete";
// Opens the database read-only (info, dump and check always do).
constexpr const char* kReadOnly = "read-only";

// Gives -1 instead of raising when the size cannot be read. compact uses the figure only in its
// closing line, so a failed size query must not turn a finished rewrite into an error.
std::int64_t fileSize(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? -1 : static_cast<std::int64_t>(size);
}

// A secret from its file option or environment variable only (no prompt).
std::optional<std::string> givenSecret(const CommandContext& ctx, const Args& args,
                                       const std::string& fileOption, const char* envVar) {
  // A copy of the context whose last member is false, which keeps readSecret from prompting. The
  // prompt text passed below is empty because it is never shown.
  CommandContext quiet{ctx.words, ctx.in, ctx.out, ctx.err, false};
  return readSecret(quiet, args, fileOption, envVar, "");
}

// A secret from its file option, environment variable or, on a terminal, a
// prompt.
std::optional<std::string> askedSecret(const CommandContext& ctx, const Args& args,
                                       const std::string& fileOption, const char* envVar,
                                       const std::string& prompt) {
  return readSecret(ctx, args, fileOption, envVar, prompt);
}

// The seed may use the full unsigned 64-bit range, and a missing option gives 1, the default that
// the help text promises.
std::uint64_t parseSeed(const Args& args) {
  const auto text = args.option("seed");
  if (!text) return 1;
  char* end = nullptr;
  // strtoull reports overflow only through errno and leaves it alone on success, so an old error
  // would otherwise be taken for a bad seed.
  errno = 0;
  const unsigned long long value = std::strtoull(text->c_str(), &end, 10);
  // Each test catches something strtoull lets through. An empty text parses as 0 with end on the
  // terminator, "12x" stops at the x, 18446744073709551616 sets errno, and "-1" would silently
  // wrap to 18446744073709551615.
  if (text->empty() || *end != '\0' || errno != 0 || (*text)[0] == '-') {
    throw ToolError("--seed needs a whole number, not " + inQuotes(*text));
  }
  return value;
}

// After a refused change: whether the database is held by another program
// (the change found it read-only). The command's own opens are closed by
// then, so any open left is someone else's.
bool heldElsewhere(dataset::TDareDatabase& database, const std::string& path) {
  return database.GetReadOnly() || container::osFileInUse(path);
}

std::string readOnlyDatabase(const std::string& path) {
  return "the database " + inQuotes(path) +
         " is open read-only (another program is using it); nothing was changed";
}

// One database named on the command line, with its component.
class ToolDatabase {
 public:
  // Only names the database; nothing is opened until Connect. folder_ is worked out from path_,
  // which is valid because path_ is declared before it and members are initialised in declaration
  // order. Keep that order when adding members.
  ToolDatabase(const CommandContext& ctx, const Args& args, std::string path)
      : ctx_(ctx), args_(args), path_(std::move(path)), folder_(namesFolder(path_)) {
    // Only the option is refused for a folder. A BIDLARK_PASSWORD in the environment is passed
    // over instead, because ResolveContainerPassword returns early for folders.
    if (folder_ && args_.option(kPasswordFile)) {
      throw ToolError("--password-file does not apply to " + inQuotes(path_) +
                      ": a folder database has no container password (a table password is given with "
                      "--table-password-file)");
    }
    if (folder_) {
      database_.SetDirectory(path_);
    } else {
      database_.SetDatabaseFileName(path_);
    }
  }

  // A folder that exists, or a path that ends with a separator (a folder
  // database still to be made).
  static bool namesFolder(const std::string& path) {
    // With neither on disk, "data/" means a folder database to be made and "data" means a
    // container file. Once a folder "data" exists, both spellings name it. The empty test guards
    // back(), which is undefined on an empty string.
    return dataset::folderExists(path) || (!path.empty() && path.back() == '/');
  }

  [[nodiscard]] bool IsFolder() const { return folder_; }
  // True for whatever stands at the path, file or folder. This overload raises when the file
  // system cannot answer, for instance when a parent folder may not be searched.
  [[nodiscard]] bool Exists() const { return std::filesystem::exists(path_); }

  // Stops with the engine's own line when the container file is missing.
  void RequireExisting() const {
    // A missing container also gets the note on rebuild leftovers, since an interrupted rebuild
    // may be the reason the file is not under its own name. The folder case below is reached only
    // by a path that ends with a separator.
    if (!folder_ && !Exists()) {
      throw ToolError("TDareDatabase.SetConnected - File " + inQuotes(path_) + " doesn't exist." +
                      rebuildLeftoversNote(path_));
    }
    if (folder_ && !Exists())
      throw ToolError("TDareDatabase.SetConnected - Directory " + inQuotes(path_) + " doesn't exist.");
  }

  // Stops when a folder database holds no table at all (most likely the
  // folder is not a database).
  void RequireTablesInFolder() const {
    // Containers pass at once. For a folder, one regular file ending in ".dat" is enough, and only
    // the top level is searched.
    if (!folder_) return;
    // With an error code the iterator of a folder that cannot be opened starts at its end, so that
    // case also finishes with the no-tables message.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(path_, ec)) {
      std::string ext = entry.path().extension().string();
      // The extension is compared in lower case, so "SALES.DAT" counts. The parameter is an
      // unsigned char because tolower is undefined for the negative values a plain char may hold.
      std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
      if (ext == ".dat" && entry.is_regular_file(ec)) return;
    }
    throw ToolError(noTablesInFolder(path_));
  }

  static std::string noTablesInFolder(const std::string& path) {
    return "the folder " + inQuotes(path) + " holds no tables (is it a folder database?)";
  }
  [[nodiscard]] const std::string& Path() const { return path_; }
  dataset::TDareDatabase& Component() { return database_; }

  // Sets the component's container password when the container has one.
  // Without a password the command stops with the missing-password line.
  void ResolveContainerPassword() {
    // Runs its body once per object. check calls this itself to get the password early, and
    // Connect calls it again; the flag keeps the second call from prompting or printing the
    // leftovers note a second time.
    if (folder_ || passwordResolved_) return;
    passwordResolved_ = true;
    noteRebuildLeftovers(ctx_, path_);
    // Read from the file itself, so the container must exist by now. create-sample makes a new one
    // before it connects, and that file is then examined like any other.
    encrypted_ = containerEncrypted(path_);
    if (!encrypted_) return;
    std::optional<std::string> password =
        askedSecret(ctx_, args_, kPasswordFile, kPasswordEnv, "Container password for " + path_ + ": ");
    if (!password) throw ToolError(missingContainerPassword(path_));
    database_.SetPassword(*password);
  }

  // Meaningful only after ResolveContainerPassword has run; it is false before that and stays
  // false for a folder. Commands use it to decide whether an engine error can be a wrong container
  // password.
  [[nodiscard]] bool Encrypted() const { return encrypted_; }

  // Opens the database read-only from the next Connect: nothing is written,
  // not even the access times the container keeps; what the tables need
  // (indexes saved before their last change) is rebuilt in memory.
  void SetReadOnly() { database_.SetReadOnly(true); }

  // Connects the component; a refused password gives the wrong-password line.
  void Connect() {
    // The password comes first because connectToolDatabase is handed encrypted_, which is set
    // there, and because the component must hold the password before it connects.
    ResolveContainerPassword();
    connectToolDatabase(database_, path_, folder_, encrypted_);
  }

  // Opens a table of the connected database.
  std::unique_ptr<dataset::TaaTableSession> OpenTable(const std::string& name, bool readOnly) {
    // The session is prepared closed, and openToolTable is given the steps to work with: the
    // password from file or environment, a way to ask for one, a way to set it and a way to open.
    // Asking is a callback, so no prompt appears merely because a table is being opened.
    auto session = NewSession(name);
    session->SetReadOnlyProperty(readOnly);
    // Read back from the session, so that prompts and messages show the name as the session holds
    // it and not as it was typed.
    const std::string table = session->GetTableName();
    openToolTable(
        ctx_, table, givenSecret(ctx_, args_, kTablePasswordFile, kTablePasswordEnv),
        [&] {
          return askedSecret(ctx_, args_, kTablePasswordFile, kTablePasswordEnv,
                             "Table password for " + table + ": ");
        },
        [&](const std::string& password) { session->SetPassword(password); }, [&] { session->Open(); });
    return session;
  }

  // A closed session on a table of this database.
  std::unique_ptr<dataset::TaaTableSession> NewSession(const std::string& name) const {
    // The session is tied to the database by the same path the constructor gave the component, not
    // by a pointer to it. Passwords, read-only mode and Open are left to the caller and must come
    // in that order, before the table is used.
    auto session = std::make_unique<dataset::TaaTableSession>();
    if (folder_) {
      session->SetDatabaseName(path_);
    } else {
      session->SetDatabaseFileName(path_);
    }
    session->SetTableName(name);
    return session;
  }

 private:
  // Both are references, so the context and the arguments must outlive this object. Do not build
  // one from a temporary Args.
  const CommandContext& ctx_;
  const Args& args_;
  std::string path_;
  bool folder_;
  bool passwordResolved_ = false;
  bool encrypted_ = false;
  dataset::TDareDatabase database_;
};

// Prints a log of CR LF ended lines as lines.
void printLog(std::ostream& out, const std::string& log) {
  // Blank lines are dropped and a last line without an ending is still printed. "a\r\n\r\nb" gives
  // "a" and "b": the middle piece is only "\r" and becomes empty, and for "b" no line feed is
  // found, so end is the size 6 and start becomes 7, which ends the loop.
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out << line << "\n";
    start = end + 1;
  }
}

// Sorted by byte value, so the output order does not depend on the order in which the engine lists
// tables. Upper case therefore comes before lower case.
std::vector<std::string> sortedTables(dataset::TDareDatabase& database) {
  std::vector<std::string> tables;
  database.GetTablesList(tables);
  std::sort(tables.begin(), tables.end());
  return tables;
}

// ---- create-sample ----

// Removes what a failed or interrupted create-sample made (once renamed, the
// new "Sales" is its own: the command refuses to run when one exists); never
// raises (the failure that led here is what the user must see).
void discardSample(ToolDatabase& database, bool createdHere, bool renamed = false) {
  // Two ways of undoing. A database this run made is removed whole; in one that was there before,
  // only the table is deleted. createdHere must therefore be right: a wrong true would delete the
  // user's database.
  try {
    if (createdHere) {
      // Disconnected first, so that the component has let go of its files before they are removed.
      // Errors of the removal go into ec and are dropped.
      database.Component().SetConnected(false);
      std::error_code ec;
      if (database.IsFolder()) {
        std::filesystem::remove_all(database.Path(), ec);
      } else {
        std::filesystem::remove(database.Path(), ec);
      }
      return;
    }
    // The second entry is null unless the ".dat" file was renamed, and the loop skips a null.
    // Without that, a "Sales" this run did not make could be deleted.
    for (const char* table : {kSampleTableInProgress, renamed ? kSampleTable : nullptr}) {
      if (table != nullptr && database.Component().TableExists(table))
        database.Component().DeleteTable(table);
    }
    database.Component().SetConnected(false);
  } catch (const std::exception&) {
  }
}

// Names every signal other than SIGINT as SIGTERM, so a third signal added to the guard would need
// its own name here.
std::string interruptedLine(int signal, const std::string& what) {
  return std::string("interrupted by ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") + "; " + what;
}

// Works in stages: make or find the database, connect and refuse what must not be touched, build
// the table under its temporary name, then rename its files. From the connection on, a failing
// stage undoes what was made before it reports, so a new stage needs the same handling.
int createSampleCommand(CommandContext& ctx) {
  Args args(ctx.words, {});
  args.allowOnly({"records", "seed", kPasswordFile, kTablePasswordFile});
  args.maxPositional(1);
  const std::string path = args.required(0, "DB");
  const std::int32_t records = countOption(args, "records", 500);
  const std::uint64_t seed = parseSeed(args);

  ToolDatabase database(ctx, args, path);
  // Must be taken before anything is made, since the folder or container created below would make
  // it false. It decides how much discardSample removes.
  const bool createdHere = !database.Exists();
  if (database.IsFolder()) {
    if (createdHere) {
      std::error_code ec;
      std::filesystem::create_directories(path, ec);
      if (ec) throw ToolError("cannot make the folder " + inQuotes(path) + ": " + ec.message());
    }
  } else if (createdHere) {
    // Only the database's own folder is ever made, never the folder around a container. A bare
    // file name has an empty parent, which means the current folder and needs no test.
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty() && !dataset::folderExists(parent.string()))
      throw ToolError("the folder " + inQuotes(parent.string()) + " of " + inQuotes(path) +
                      " does not exist");
    // A new container gets the container password when one is given.
    if (auto password = givenSecret(ctx, args, kPasswordFile, kPasswordEnv)) {
      database.Component().SetPassword(*password);
    }
    // The password has to be set before this call for the new container to be made with it.
    database.Component().CreateDatabase();
  } else if (args.option(kPasswordFile) && !containerEncrypted(path)) {
    // Reached only through the option. A BIDLARK_PASSWORD in the environment beside an unprotected
    // container does not stop the command.
    throw ToolError("the container " + inQuotes(path) +
                    " has no password, and --password-file cannot give it one here (use passwd); nothing "
                    "was changed");
  }
  // Declared outside the try blocks so that it lasts to the end of the command. Signals are then
  // noticed by polling Interrupted(), which leaves time to remove the unfinished table.
  const InterruptGuard interrupts;
  try {
    // The refusals come before the leftover table is deleted, so a refused run changes nothing in
    // an existing database. Deleting first would break the promise both messages make.
    database.Connect();
    if (database.Component().GetReadOnly()) throw ToolError(readOnlyDatabase(path));
    if (database.Component().TableExists(kSampleTable)) {
      throw ToolError("table " + inQuotes(kSampleTable) + " already exists in " + inQuotes(path) +
                      "; nothing was changed");
    }
    // What an interrupted or failed earlier run left.
    if (database.Component().TableExists(kSampleTableInProgress))
      database.Component().DeleteTable(kSampleTableInProgress);
  } catch (...) {
    // An existing database is left alone here, as no table of this run is in it yet.
    if (createdHere) discardSample(database, true);
    throw;
  }

  // Some engine failures are shown in an error box and not raised, above all those during a close.
  // Comparing this count afterwards is the only way the command learns of them.
  const std::size_t errorBoxesBefore = ctx.errorBoxes;
  const std::string notWritten = "the table " + inQuotes(kSampleTable) + " could not be written to " +
                                 inQuotes(path) + "; nothing was created";
  // Declared outside the try because the message for an interrupted run reports it.
  std::int32_t added = 0;
  try {
    // Owned inside the try block, so unwinding destroys the session before a handler runs.
    // discardSample then deletes a table that this command no longer holds open.
    auto session = database.NewSession(kSampleTableInProgress);
    if (auto tablePassword = givenSecret(ctx, args, kTablePasswordFile, kTablePasswordEnv)) {
      // Password and encryption are set before CreateTable, because the table is encrypted from
      // its creation on.
      session->SetPassword(*tablePassword);
      session->Encrypted = true;
    }
    session->CreateTable(sample::SalesFieldDefs(), sample::SalesIndexDefs());
    session->Open();
    engine::TDareDataManager& dataManager = *session->DataManager();
    const sample::TSalesRecordBuffer fill(dataManager);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(dataManager.GetRecordBufferSize()));
    sample::TSalesGenerator generator(seed);
    // The count goes up only after AddRecord returns, so after a signal it is the number of
    // records really added, such as 120 of 500. With --records 0 the loop is skipped and an empty
    // table is made.
    for (; added < records && !Interrupted(); ++added) {
      // The one buffer serves every record; clearing it keeps bytes of the previous sale out of
      // the next one.
      std::fill(buffer.begin(), buffer.end(), 0);
      fill.Fill(generator.Next(), buffer.data());
      session->AddRecord(buffer.data());
    }
    // Writing the records out raises here; the close below only shows an
    // error box for what it cannot write.
    if (!Interrupted()) session->FlushTableBuffers();
    session->Close();
  } catch (const ToolError&) {
    // A ToolError already carries a finished message and goes on unchanged. Any other exception is
    // wrapped below, so that the user first reads that nothing was created.
    discardSample(database, createdHere);
    throw;
  } catch (const std::exception& e) {
    discardSample(database, createdHere);
    throw ToolError(notWritten + ": " + e.what());
  }
  // Looked at only after the session has closed, since the close itself can add an error box.
  if (ctx.errorBoxes > errorBoxesBefore) {
    discardSample(database, createdHere);
    throw ToolError(notWritten);
  }
  if (Interrupted()) {
    // The last look at the signal. One that arrives during the renaming below is not acted on, and
    // the short final stage runs to its end.
    discardSample(database, createdHere);
    throw ToolError(
        interruptedLine(InterruptSignal(), "the table " + inQuotes(kSampleTable) + " was not created (" +
                                               std::to_string(added) + " of " + std::to_string(records) +
                                               " records were made, and removed)"),
        InterruptExitCode(InterruptSignal()));
  }
  // Becomes true only once the ".dat" file has its final name, the point from which the table
  // exists as "Sales" and discardSample has to look for it there.
  bool renamed = false;
  try {
    // The index and BLOB files first: the table exists once its ".dat" has
    // the name.
    dataset::TDareDatabaseManager* manager = database.Component().DatabaseManager();
    if (manager == nullptr) throw ToolError("the database " + inQuotes(path) + " is no longer connected");
    for (const char* ext : {".bdf", ".bif", ".idx", ".dat"}) {
      const std::string from = std::string(kSampleTableInProgress) + ext;
      // Not every table has all four files; those it does not have are passed over.
      if (!manager->aaFileExists(from, files::fsmDefault)) continue;
      if (!manager->aaRenameFile(from, std::string(kSampleTable) + ext, files::fsmDefault))
        throw ToolError("cannot rename " + inQuotes(from) + " in " + inQuotes(path));
      renamed = renamed || std::string(ext) == ".dat";
    }
    // Closed inside the try, so that an error raised while the container is written out still
    // leads to the clean-up.
    database.Component().SetConnected(false);
  } catch (const ToolError&) {
    discardSample(database, createdHere, renamed);
    throw;
  } catch (const std::exception& e) {
    discardSample(database, createdHere, renamed);
    throw ToolError(notWritten + ": " + e.what());
  }
  if (ctx.errorBoxes > errorBoxesBefore) {
    // The loop has run to its end here, so the table is to be found under its final name.
    discardSample(database, createdHere, true);
    throw ToolError(notWritten);
  }
  // The requested number can be printed as the result, because a run that stopped early has
  // already ended with an error above.
  ctx.out << "created table " << inQuotes(kSampleTable) << " with " << records << " records in "
          << inQuotes(path) << "\n";
  return 0;
}

// ---- tables ----

int tablesCommand(CommandContext& ctx) {
  Args args(ctx.words, {kReadOnly});
  args.allowOnly({kPasswordFile, kReadOnly});
  args.maxPositional(1);
  ToolDatabase database(ctx, args, args.required(0, "DB"));
  // Has to come before Connect, as it applies from the next connection on.
  if (args.flag(kReadOnly)) database.SetReadOnly();
  database.Connect();
  for (const std::string& table : sortedTables(database.Component()))
    ctx.out << engine::AnsiToUtf8(table) << "\n";
  return 0;
}

// ---- info ----

std::string compressionName(std::uint8_t level) {
  // A level outside 0 to 3 is printed as its number, so info can still describe a header with an
  // unexpected value.
  switch (level) {
    case 0:
      return "none";
    case 1:
      return "fastest";
    case 2:
      return "default";
    case 3:
      return "max";
    default:
      return std::to_string(level);
  }
}

std::string typeName(std::uint8_t type) {
  if (const engine::TaaSupportedFieldType* supported = engine::FindSupportedFieldType(type)) {
    return supported->DisplayName;
  }
  return "type " + std::to_string(type);
}

// Index headers use -1 for the record ID, whose name is in the table header and not among the
// fields. Other numbers out of range are shown as they are, so 7 in a table of five fields gives
// "#7".
std::string fieldName(const engine::TDareDataManager& dataManager, std::int32_t fieldNo) {
  if (fieldNo < 0 || fieldNo >= dataManager.GetFieldCount()) {
    return fieldNo == -1 ? dataManager.GetTableHeader().IDFieldName : "#" + std::to_string(fieldNo);
  }
  return dataManager.GetFields()[static_cast<std::size_t>(fieldNo)].Name;
}

std::string indexJson(const engine::TDareDataManager& dataManager, std::int32_t i) {
  const engine::IndexHeaderType& index = dataManager.GetIndex(i);
  std::vector<std::string> fields;
  std::vector<std::string> descending;
  std::vector<std::string> caseInsensitive;
  // Bounded by the array as well as by the stored count, so a damaged count cannot lead past the
  // end of FieldNumbers.
  for (std::int32_t k = 0; k < index.FieldCount && k < static_cast<std::int32_t>(index.FieldNumbers.size());
       ++k) {
    const std::string name =
        engine::AnsiToUtf8(fieldName(dataManager, index.FieldNumbers[static_cast<std::size_t>(k)]));
    fields.push_back(name);
    // The bits are packed eight to a byte: field position 10 is looked up in byte 1, and a
    // position beyond the stored bytes is not listed. A clear ascending bit means descending,
    // whereas in the next test a set bit means case-insensitive.
    if (static_cast<std::size_t>(k / 8) < index.AscendingBits.size() &&
        !engine::GetBit(index.AscendingBits.data(), k)) {
      descending.push_back(name);
    }
    if (static_cast<std::size_t>(k / 8) < index.CaseInsensitiveBits.size() &&
        engine::GetBit(index.CaseInsensitiveBits.data(), k)) {
      caseInsensitive.push_back(name);
    }
  }
  std::string joined;
  for (std::size_t k = 0; k < fields.size(); ++k) joined += (k == 0 ? "" : ";") + fields[k];
  // The options are flags that can be combined, so each is tested on its own; a primary index in
  // descending order lists both names. A bit without an entry here does not appear in the output.
  static constexpr std::pair<std::uint8_t, const char*> kOptions[] = {
      {engine::ixPrimary, "primary"},       {engine::ixUnique, "unique"},
      {engine::ixDescending, "descending"}, {engine::ixCaseInsensitive, "caseInsensitive"},
      {engine::ixExpression, "expression"}, {engine::ixNonMaintained, "nonMaintained"}};
  std::vector<std::string> options;
  for (const auto& [bit, name] : kOptions) {
    if ((index.IndexOptions & bit) != 0) options.emplace_back(name);
  }
  const bool valid = dataManager.GetIndexValid(i);
  std::string out = "{\"name\": " + codec::JsonQuoted(engine::AnsiToUtf8(index.Name)) +
                    ", \"fields\": " + codec::JsonQuoted(joined) + ", \"options\": " + JsonList(options);
  // The two field lists are written only when they hold something. A reader of the JSON must take
  // a missing list as no such fields.
  if (!descending.empty()) out += ", \"descendingFields\": " + JsonList(descending);
  if (!caseInsensitive.empty()) out += ", \"caseInsensitiveFields\": " + JsonList(caseInsensitive);
  return out + ", \"valid\": " + (valid ? "true" : "false") + "}";
}

int infoCommand(CommandContext& ctx) {
  Args args(ctx.words, {kReadOnly, "schema"});
  args.allowOnly({kPasswordFile, kTablePasswordFile, kReadOnly, "schema"});
  args.maxPositional(2);
  ToolDatabase database(ctx, args, args.required(0, "DB"));
  const std::string table = args.required(1, "TABLE");
  // Done whether or not --read-only is given; the flag is accepted but makes no difference here.
  // It must come before Connect.
  database.SetReadOnly();
  database.Connect();
  auto session = database.OpenTable(table, true);
  const engine::TDareDataManager& dm = *session->DataManager();
  if (args.flag("schema")) {
    PrintTableSchema(ctx.out, dm);
    return 0;
  }
  const engine::TableHeaderType& header = dm.GetTableHeader();
  std::ostream& out = ctx.out;
  // The JSON is written by hand, each member ending its own line with a comma. The optional
  // blobBlockSize can come and go because a fixed member follows it; a new last member would have
  // to move the comma.
  out << "{\n";
  out << "  \"table\": " << codec::JsonQuoted(engine::AnsiToUtf8(session->GetTableName())) << ",\n";
  out << "  \"version\": " << FormatShortestDouble(header.Version) << ",\n";
  out << "  \"recordCount\": " << header.RecordCount << ",\n";
  out << "  \"autoIncValue\": " << header.AutoIncValue << ",\n";
  out << "  \"changeCount\": " << header.ChangeCount << ",\n";
  out << "  \"blobCompression\": " << codec::JsonQuoted(compressionName(header.BLOBCompression)) << ",\n";
  if (dm.GetHasBLOBFields()) out << "  \"blobBlockSize\": " << dm.GetBLOBBlockSize() << ",\n";
  out << "  \"encrypted\": " << (header.Encrypted != 0 ? "true" : "false") << ",\n";
  out << "  \"idField\": " << codec::JsonQuoted(engine::AnsiToUtf8(header.IDFieldName)) << ",\n";
  out << "  \"fields\": [";
  // The separator goes before each entry and not after it, so no comma is left behind the last
  // one.
  for (std::size_t i = 0; i < dm.GetFields().size(); ++i) {
    const engine::FieldHeaderType& field = dm.GetFields()[i];
    out << (i == 0 ? "\n" : ",\n") << "    {\"name\": " << codec::JsonQuoted(engine::AnsiToUtf8(field.Name))
        << ", \"type\": " << codec::JsonQuoted(typeName(field.FieldType))
        << ", \"size\": " << DeclaredFieldSize(field)
        << ", \"required\": " << (field.Required != 0 ? "true" : "false") << "}";
  }
  // Closes an empty list on the same line as "[]" and puts the bracket of a filled one on its own
  // line. The indexes below do the same, without the comma because they come last.
  out << (dm.GetFields().empty() ? "],\n" : "\n  ],\n");
  out << "  \"indexes\": [";
  for (std::int32_t i = 0; i < dm.GetIndexCount(); ++i)
    out << (i == 0 ? "\n" : ",\n") << "    " << indexJson(dm, i);
  out << (dm.GetIndexCount() == 0 ? "]\n" : "\n  ]\n");
  out << "}\n";
  return 0;
}

// ---- dump: DumpCommand.cpp ----

// ---- check ----

int checkCommand(CommandContext& ctx) {
  Args args(ctx.words, {kReadOnly});
  args.allowOnly({kPasswordFile, kTablePasswordFile, kReadOnly});
  args.maxPositional(2);
  ToolDatabase database(ctx, args, args.required(0, "DB"));
  database.RequireExisting();
  database.SetReadOnly();
  std::size_t problems = 0;
  auto problem = [&](const std::string& line) {
    ctx.out << engine::AnsiToUtf8(line) << "\n";
    ++problems;
  };
  // Raising is what makes the exit status non-zero; the problem lines themselves are already
  // printed.
  auto finish = [&]() -> int {
    if (problems > 0) throw ToolError(std::to_string(problems) + " problem(s) found");
    ctx.out << "no problems found\n";
    return 0;
  };
  if (!database.IsFolder()) {
    // Needed before Connect, because the container check opens the file by itself and wants the
    // password. Running it first also means damage that prevents a connection is still described.
    database.ResolveContainerPassword();
    for (const std::string& line : ContainerProblems(database.Path(), database.Component().GetPassword())) {
      problem("container: " + line);
    }
  }
  try {
    database.Connect();
  } catch (const std::exception& e) {
    // A password the user must give stops the check; anything else is what
    // the check found.
    if (problems == 0) throw;
    // Reached only when the container check has already found something, so the failed connection
    // is one more finding. No table can be opened without it, hence the early finish.
    problem(std::string("database: ") + e.what());
    return finish();
  }
  std::vector<std::string> tables;
  if (args.positional().size() > 1) {
    // Taken as typed, without looking it up in the list; whatever opening it raises is printed as
    // a problem of that table.
    tables.push_back(args.positional()[1]);
  } else {
    // An empty container is a valid result and ends with no problems found, while a folder without
    // tables is taken for a wrong path.
    tables = sortedTables(database.Component());
    if (tables.empty() && database.IsFolder())
      throw ToolError("the folder " + inQuotes(database.Path()) +
                      " holds no tables (is it a folder database?)");
  }
  for (const std::string& table : tables) {
    // Caught per table, so one that cannot be opened, for example for want of its password, is
    // reported and the others are still checked.
    try {
      std::unique_ptr<dataset::TaaTableSession> session = database.OpenTable(table, true);
      for (const std::string& line : CheckTable(*session->DataManager()))
        problem("table " + inQuotes(table) + ": " + line);
    } catch (const std::exception& e) {
      problem("table " + inQuotes(table) + ": " + e.what());
    }
  }
  return finish();
}

// ---- compact, repair ----

// While a rewrite runs, SIGINT and SIGTERM ask it to stop at its next step
// (the engine then puts the original back).
void cancelOnInterrupt(dataset::TDareDatabase& database) {
  // Only ever sets cancel to true and otherwise leaves it as it came. It must be installed before
  // the rewrite starts, and it takes effect only when the engine next reports progress.
  database.OnProgress = [](dataset::TDareDatabase&, double, dataset::TaaProgressProcess, bool& cancel) {
    if (Interrupted()) cancel = true;
  };
}

// Ends a rewrite that a signal asked to stop: non-zero, saying whether the
// work was done before it could stop.
void endIfInterrupted(bool done, const std::string& doneText, const std::string& path) {
  // Ends with the signal's exit code even when the work was completed, so a script sees that it
  // was interrupted. The text tells the two cases apart.
  if (!Interrupted()) return;
  throw ToolError(
      interruptedLine(InterruptSignal(), done ? doneText + " before it could stop"
                                              : "the database " + inQuotes(path) + " was left as it was"),
      InterruptExitCode(InterruptSignal()));
}

int compactCommand(CommandContext& ctx) {
  Args args(ctx.words, {});
  args.allowOnly({kPasswordFile});
  args.maxPositional(1);
  const std::string path = args.required(0, "DB");
  ToolDatabase database(ctx, args, path);
  if (database.IsFolder()) {
    ctx.out << "nothing to compact: " << inQuotes(path) << " is a folder database\n";
    return 0;
  }
  // Tested before the password is resolved, because that step reads the file to see whether it is
  // encrypted.
  if (!std::filesystem::exists(path))
    throw ToolError("TDareDatabase.SetConnected - File " + inQuotes(path) + " doesn't exist.");
  database.ResolveContainerPassword();
  const std::int64_t before = fileSize(path);
  std::string log;
  bool compacted = false;
  const InterruptGuard interrupts;
  cancelOnInterrupt(database.Component());
  try {
    // Called without Connect: the component has the file name and password and does its own
    // opening. A rewrite can fail by raising or by returning false, and both are handled.
    compacted = database.Component().CompactDatabase(log);
  } catch (const Exception& e) {
    // A rebuild refused because another program writes the file.
    if (container::osFileHeldForWriting(path)) throw ToolError(readOnlyDatabase(path));
    // The engine's message text is the only sign of a refused password, so this depends on its
    // exact ending. It is consulted after the test for another writer, which takes precedence.
    if (database.Encrypted() && std::string(e.what()).ends_with("Invalid password.")) {
      throw ToolError(wrongContainerPassword(path, e.what()));
    }
    throw;
  }
  // Printed before the result is judged, so the log also appears when the command goes on to fail.
  printLog(ctx.out, log);
  // Must come before the test of the result; otherwise a cancelled rewrite would be reported as a
  // plain failure with the ordinary exit status.
  endIfInterrupted(compacted, "the compaction had finished", path);
  if (!compacted) {
    if (heldElsewhere(database.Component(), path)) throw ToolError(readOnlyDatabase(path));
    throw ToolError("the database " + inQuotes(path) + " was not compacted");
  }
  ctx.out << "compacted " << inQuotes(path) << ": " << before << " -> " << fileSize(path) << " bytes\n";
  return 0;
}

int repairCommand(CommandContext& ctx) {
  Args args(ctx.words, {});
  args.allowOnly({kPasswordFile, kTablePasswordFile});
  args.maxPositional(1);
  const std::string path = args.required(0, "DB");
  ToolDatabase database(ctx, args, path);
  database.RequireExisting();
  database.RequireTablesInFolder();
  if (!database.IsFolder()) database.ResolveContainerPassword();
  // The password dialog of the table walk: the given table password, then
  // (on a terminal) a prompt; a password that does not open the table ends
  // the repair with the wrong-password line.
  std::optional<std::string> given = givenSecret(ctx, args, kTablePasswordFile, kTablePasswordEnv);
  // Filled by the handler below when it gives up on a table. The handler cannot end the command
  // itself, so the result is read after RepairDatabase returns.
  std::string refusedTable;
  bool missing = false;
  std::string lastAsked;
  std::string lastTyped;
  int asks = 0;
  // Allows three attempts per table on a terminal. With a given password, the first request gets
  // that one, the second and third prompt, and the fourth is refused; without one, the first three
  // prompt. Off a terminal, only the given password is tried, once.
  database.Component().OnTablePassword = [&](const std::string& text, std::string& password) {
    // Requests are counted per table, told apart by the text that comes with them. A new text
    // starts the count again, so the given password is offered to each table.
    if (text != lastAsked) {
      lastAsked = text;
      asks = 0;
    }
    ++asks;
    if (given && asks == 1) {
      password = *given;
      return true;
    }
    if (ctx.interactive && asks <= 3) {
      // A prompt only: the file and the variable gave their answer already.
      if (auto typed =
              askedSecret(ctx, Args({}, {}), kTablePasswordFile, "", "Table password for " + text + ": ")) {
        password = *typed;
        lastTyped = *typed;
        return true;
      }
    }
    // A refusal after a password was supplied means it was wrong. Refusing at the first request
    // with nothing given means none was available, which gets the message on how to supply one.
    if (given || asks > 1) {
      refusedTable = text;
    } else {
      missing = true;
      refusedTable = text;
    }
    return false;
  };
  std::string log;
  bool repaired = false;
  const InterruptGuard interrupts;
  cancelOnInterrupt(database.Component());
  try {
    repaired = database.Component().RepairDatabase(log, false);
  } catch (const Exception& e) {
    // A rebuild refused because another program writes the file.
    if (container::osFileHeldForWriting(path)) throw ToolError(readOnlyDatabase(path));
    if (database.Encrypted() && std::string(e.what()).ends_with("Invalid password.")) {
      throw ToolError(wrongContainerPassword(path, e.what()));
    }
    throw;
  }
  // Comes before the log and before the result, since a refused password explains whatever the
  // repair returned.
  if (!refusedTable.empty()) {
    if (missing) {
      throw ToolError("table " + refusedTable +
                      " is encrypted: give its table password with --table-password-file FILE or "
                      "BIDLARK_TABLE_PASSWORD");
    }
    throw ToolError("wrong table password for table " + refusedTable);
  }
  printLog(ctx.out, log);
  endIfInterrupted(repaired, "the repair had finished", path);
  if (!repaired) {
    // The test for another user of the database looks at a single file, so it is made only for a
    // container.
    if (!database.IsFolder() && heldElsewhere(database.Component(), path))
      throw ToolError(readOnlyDatabase(path));
    throw ToolError("the database " + inQuotes(path) + " was not fully repaired");
  }
  // What the repair could not put right shows in a check of every table,
  // read-only, with the password that opened it during the repair. The
  // repair's component, disconnected now, is found by name and joins the
  // check's read-only connection: it must be read-only too.
  database.Component().SetReadOnly(true);
  // Counts what the check after the repair still finds. A repair that reported success can still
  // end in an error because of it.
  std::size_t remaining = 0;
  {
    ToolDatabase checked(ctx, args, path);
    checked.SetReadOnly();
    if (database.Encrypted()) checked.Component().SetPassword(database.Component().GetPassword());
    checked.Connect();
    for (const std::string& table : sortedTables(checked.Component())) {
      auto problem = [&](const std::string& line) {
        ctx.out << "table " << inQuotes(engine::AnsiToUtf8(table))
                << " not repaired: " << engine::AnsiToUtf8(line) << "\n";
        ++remaining;
      };
      try {
        // Opened directly and not through OpenTable, so this pass never prompts; a table that does
        // not open counts as a remaining problem.
        auto session = checked.NewSession(table);
        session->SetReadOnlyProperty(true);
        if (given) session->SetPassword(*given);
        if (!lastTyped.empty()) session->SetPassword(lastTyped);
        session->Open();
        for (const std::string& line : CheckTable(*session->DataManager())) problem(line);
      } catch (const std::exception& e) {
        problem(std::string("it could not be checked: ") + e.what());
      }
    }
  }
  if (remaining > 0) {
    throw ToolError("the database " + inQuotes(path) +
                    " was not fully repaired: " + std::to_string(remaining) + " problem(s) remain");
  }
  // Tested last: the tables may check out well and still have lost records, and that too must not
  // end with exit status 0.
  if (database.Component().TablesWithLosses > 0)
    throw ToolError("the database " + inQuotes(path) + " was repaired with losses (see above)");
  ctx.out << "repaired " << inQuotes(path) << "\n";
  return 0;
}

// ---- passwd ----

int passwdCommand(CommandContext& ctx) {
  Args args(ctx.words, {});
  args.allowOnly({kPasswordFile, kNewPasswordFile});
  args.maxPositional(1);
  const std::string path = args.required(0, "DB");
  ToolDatabase database(ctx, args, path);
  if (database.IsFolder())
    throw ToolError(inQuotes(path) + " is a folder database: it has no container password");
  if (!std::filesystem::exists(path))
    throw ToolError("TDareDatabase.SetConnected - File " + inQuotes(path) + " doesn't exist.");
  // The current password is settled before the new one is asked for, and the comparison further
  // down relies on it. An unprotected container asks for none, and the command then gives it its
  // first password.
  database.ResolveContainerPassword();
  // Typed at a prompt, the new password is asked for twice: a typing slip
  // would otherwise lock the user out.
  const bool typed =
      ctx.interactive && !args.option(kNewPasswordFile) && std::getenv(kNewPasswordEnv) == nullptr;
  std::optional<std::string> newPassword =
      askedSecret(ctx, args, kNewPasswordFile, kNewPasswordEnv, "New container password for " + path + ": ");
  if (typed && newPassword) {
    const std::optional<std::string> again =
        askedSecret(ctx, Args({}, {}), kNewPasswordFile, "", "Type the new container password again: ");
    // Input that ends before the second entry counts as a mismatch, so nothing is changed.
    if (!again || *again != *newPassword)
      throw ToolError("the two new passwords differ; nothing was changed");
  }
  // Missing and empty are different answers: no value at all stops here, while an empty one goes
  // on and removes the password.
  if (!newPassword) {
    throw ToolError(
        "the new container password is missing: give it with --new-password-file FILE or "
        "BIDLARK_NEW_PASSWORD (an empty file removes the password)");
  }
  // Returns before the container is rewritten, as a rewrite would only produce the same protection
  // again.
  if (*newPassword == database.Component().GetPassword()) {
    ctx.out << "the new password is the current one; nothing was changed\n";
    return 0;
  }
  bool changed = false;
  const InterruptGuard interrupts;
  cancelOnInterrupt(database.Component());
  try {
    changed = database.Component().ChangeEncryption(*newPassword);
  } catch (const Exception& e) {
    // A rebuild refused because another program writes the file.
    if (container::osFileHeldForWriting(path)) throw ToolError(readOnlyDatabase(path));
    if (database.Encrypted() && std::string(e.what()).ends_with("Invalid password.")) {
      throw ToolError(wrongContainerPassword(path, e.what()));
    }
    throw;
  }
  // Same order as in compact: the signal is reported before a false result is read as a failure.
  endIfInterrupted(changed, "the password change had finished", path);
  if (!changed) {
    if (heldElsewhere(database.Component(), path)) throw ToolError(readOnlyDatabase(path));
    throw ToolError("the container password of " + inQuotes(path) + " was not changed");
  }
  ctx.out << (newPassword->empty() ? "container password removed from " : "container password changed for ")
          << inQuotes(path) << "\n";
  return 0;
}

// No code here refers to the registrars by name; defining them is what ties a command word to its
// function. The option lists and defaults in the texts are written by hand, so a change to
// allowOnly, to the 500 records or to the seed 1 must be repeated here.
const CommandRegistrar kCreateSample(
    {"", "create-sample", "DB [--records N] [--seed S] [--password-file F] [--table-password-file F]",
     "creates the sales table Sales with N generated sales (default 500, seed 1)", createSampleCommand,
     "DB is made when it does not exist: a container file, or a folder database when DB\n"
     "names a folder or ends with \"/\". The table is built as \"Sales-incomplete\" and\n"
     "gets its name only when every record is written, so a run that fails or is\n"
     "stopped leaves no \"Sales\" (and a database it made is removed again).\n\n"
     "Options:\n"
     "  --records N              how many sales (0 to 2147483647; default 500)\n"
     "  --seed S                 the generator's seed (default 1): the same seed, the same sales\n"
     "  --password-file F        the password of a new container, or of an existing\n"
     "                           protected one (a folder database has none)\n"
     "  --table-password-file F  encrypts the new table with this table password\n"});
const CommandRegistrar kTables({"", "tables", "DB [--read-only] [--password-file F]",
                                "lists the tables of a database, one a line", tablesCommand,
                                "Options:\n"
                                "  --read-only        opens the database read-only (changes nothing)\n"
                                "  --password-file F  the container password\n"});
const CommandRegistrar kInfo(
    {"", "info", "DB TABLE [--schema] [--password-file F] [--table-password-file F]",
     "prints a table's header, fields and indexes as JSON", infoCommand,
     "Options:\n"
     "  --schema                 only the definition, in the form create-table reads\n"
     "  --password-file F        the container password\n"
     "  --table-password-file F  the table password of an encrypted table\n"});
// The exit status described here comes from the ToolError raised at the end of checkCommand, not
// from a returned value.
const CommandRegistrar kCheck(
    {"", "check", "DB [TABLE] [--password-file F] [--table-password-file F]",
     "checks the container, the indexes, the encrypted records and the BLOB values", checkCommand,
     "Prints one line per problem and exits 1 when there is any; \"no problems\n"
     "found\" and exit 0 otherwise. Without TABLE every table is checked; a folder\n"
     "that holds no tables is reported as such.\n\n"
     "Options:\n"
     "  --password-file F        the container password\n"
     "  --table-password-file F  the table password of encrypted tables\n"});
// The promise about signals rests on cancelOnInterrupt being installed before the rebuild; repair
// and passwd depend on the same step.
const CommandRegistrar kCompact({"", "compact", "DB [--password-file F]",
                                 "rebuilds the container into a fresh file without free space",
                                 compactCommand,
                                 "A folder database has nothing to compact. SIGINT or SIGTERM stops the\n"
                                 "rebuild at its next step and leaves the original as it was.\n\n"
                                 "Options:\n"
                                 "  --password-file F  the container password\n"});
const CommandRegistrar kRepair(
    {"", "repair", "DB [--password-file F] [--table-password-file F]",
     "rebuilds the container, drops records whose pages were lost, puts back lost index definitions, "
     "rebuilds damaged indexes, and names what it lost or could not repair",
     repairCommand,
     "Prints the log of both steps. The container is rebuilt into a fresh file\n"
     "(a folder database has no container to rebuild); each table is then\n"
     "repaired in place: records whose pages were lost are dropped and counted,\n"
     "lost index definitions are put back and damaged indexes rebuilt, and the\n"
     "table is rebuilt from what can be read of its records (a damaged original\n"
     "stays beside it as TABLE_backup when records could not be saved). Every\n"
     "table is checked afterwards; whatever is lost or still wrong is named and\n"
     "the exit status is 1. A sound database exits 0. SIGINT or SIGTERM stops\n"
     "the repair at its next step.\n\n"
     "Options:\n"
     "  --password-file F        the container password\n"
     "  --table-password-file F  the table password of encrypted tables (on a\n"
     "                           terminal, asked for when it does not open one)\n"});
const CommandRegistrar kPasswd({"", "passwd", "DB [--password-file F] [--new-password-file F]",
                                "changes (or, with an empty new password, removes) the container password",
                                passwdCommand,
                                "Typed at a prompt, the new password is asked for twice and a mismatch\n"
                                "changes nothing. An empty new password file removes the password.\n\n"
                                "Options:\n"
                                "  --password-file F      the current container password\n"
                                "  --new-password-file F  the new container password\n"});

}  // namespace

}  // namespace bidlark::tools

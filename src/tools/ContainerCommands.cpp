// bidlark-db container ...: the files inside a container file, for diagnosis
// and repair.
//
//   container create DB            a new, empty container (protected when a
//                                  password is given); DB must not exist
//   container ls DB [DIR]          every entry below DIR (default the root),
//                                  recursively: "d|f SIZE PATH", one a line
//   container cat DB PATH          a file's bytes to standard output
//   container put DB PATH          standard input becomes the file (created or
//                                  replaced once whole; missing folders are
//                                  made; a table's file needs --force)
//   container rm DB PATH           removes a file or an empty folder
//   container mkdir DB PATH        makes a folder and any missing parents
//   container check DB             one line per structural problem; exit 1
//                                  when there is any
//   container repair DB            rebuilds the container, printing its log;
//                                  exit 1 "repaired with losses" when a file
//                                  could not be kept whole (the original is
//                                  then kept beside it)
//   container passwd DB            sets a new container password (empty
//                                  removes the protection)
//
// Paths inside the container take "\" or "/". The container password comes
// from --password-file FILE, BIDLARK_PASSWORD or a prompt on a terminal; the
// new one of passwd from --new-password-file FILE, BIDLARK_NEW_PASSWORD or a
// prompt; a file's own password from --file-password-file FILE or
// BIDLARK_FILE_PASSWORD. None is ever taken from the command line.

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "codec/Exception.h"
#include "container/ContainerCheck.h"
#include "container/OsFile.h"
#include "container/SingleFileSystem.h"
#include "tools/Command.h"

namespace bidlark::tools {

namespace {

using container::TSingleFileSystem;

constexpr const char* kNewPasswordFile = "new-password-file";
constexpr const char* kNewPasswordEnv = "BIDLARK_NEW_PASSWORD";
constexpr const char* kFilePasswordFile = "file-password-file";
constexpr const char* kFilePasswordEnv = "BIDLARK_FILE_PASSWORD";

// Wipes a password when it goes.
struct Secret {
  // Cleared with OPENSSL_cleanse in the destructor, because a compiler may drop a plain memset of
  // memory that is about to be freed.
  std::string value;
  Secret() = default;
  explicit Secret(std::string v) : value(std::move(v)) {}
  // Without copies one object owns the text and wipes it. Declaring these also suppresses the
  // implicit moves, so helpers such as filePassword fill a Secret by reference instead of
  // returning one.
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { OPENSSL_cleanse(value.data(), value.size()); }
};

// Opens the container named on the command line: for looking, reading and
// denying writers (what is read cannot change under it); for changing,
// reading and writing and denying other writers. Another program in the
// way is named as such.
std::unique_ptr<TSingleFileSystem> openContainer(const CommandContext& ctx, const Args& args,
                                                 const std::string& path, bool writable,
                                                 bool salvage = false) {
  if (!container::osFileExists(path))
    throw ToolError("no container file " + inQuotes(path) + rebuildLeftoversNote(path));
  const std::string leftovers = rebuildLeftoversNote(path);
  if (!leftovers.empty()) ctx.err << "bidlark-db: note: " << inQuotes(path) << leftovers << "\n";
  Secret password;
  bool encrypted = false;
  try {
    encrypted = container::IsSingleFileEncrypted(path);
  } catch (const bidlark::Exception& e) {
    throw ToolError(inQuotes(path) + " is not a readable container: " + e.what());
  }
  if (encrypted) {
    auto given = readSecret(ctx, args, kPasswordFile, kPasswordEnv, "Container password for " + path + ": ");
    if (!given)
      throw ToolError(
          "the container " + inQuotes(path) +
          " is password-protected: give its password with --password-file FILE or BIDLARK_PASSWORD");
    password.value = std::move(*given);
  }
  const std::uint16_t mode = writable
                                 ? std::uint16_t(container::fmOpenReadWrite | container::fmShareDenyWrite)
                                 : std::uint16_t(container::fmOpenRead | container::fmShareDenyWrite);
  try {
    return std::make_unique<TSingleFileSystem>(path, mode, password.value);
  } catch (const bidlark::Exception& e) {
    if (container::osFileInUse(path))
      throw ToolError("the container " + inQuotes(path) + " is in use by another program");
    const std::string message = e.what();
    // A repair opens what it can of maps and directory that do not load.
    if (salvage && message.find("invalid password") == std::string::npos) {
      try {
        return std::make_unique<TSingleFileSystem>(path, password.value, TSingleFileSystem::TSalvageOpen{});
      } catch (const bidlark::Exception&) {
        // the first failure says it best
      }
    }
    throw ToolError(message);
  }
}

// The extensions of the files a table keeps (records, indexes, BLOB data
// and BLOB index).
bool isTableFile(const std::string& path) {
  const auto dot = path.find_last_of('.');
  if (dot == std::string::npos || path.find_first_of("\\/", dot) != std::string::npos) return false;
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "dat" || ext == "idx" || ext == "bdf" || ext == "bif" || ext == "blb";
}

// The last name of a container path.
std::string lastName(const std::string& path) {
  const auto sep = path.find_last_of("\\/");
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

// A name the container cannot tell apart from longer ones is refused.
void checkNameLength(const std::string& path) {
  std::size_t start = 0;
  for (;;) {
    const auto sep = path.find_first_of("\\/", start);
    const std::string name = path.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
    if (name.size() > container::kMaxStoredNameLength)
      throw ToolError("the name " + inQuotes(name.substr(0, 40) + "...") + " is longer than " +
                      std::to_string(container::kMaxStoredNameLength) +
                      " characters, the most a container holds");
    if (sep == std::string::npos) return;
    start = sep + 1;
  }
}

// The file's own password into `out` when it has one.
void filePassword(const CommandContext& ctx, const Args& args, TSingleFileSystem& sfs,
                  const std::string& path, Secret& out) {
  // Leaves out empty for a file without its own password; catCommand then passes that empty string
  // to FileOpen.
  if (!sfs.IsFileEncrypted(path)) return;
  auto given = readSecret(ctx, args, kFilePasswordFile, kFilePasswordEnv, "Password of " + path + ": ");
  if (!given)
    throw ToolError("the file " + inQuotes(path) +
                    " has its own password: give it with --file-password-file FILE or BIDLARK_FILE_PASSWORD");
  out.value = std::move(*given);
}

// The folder part of a container path ("" for an entry of the root).
std::string parentOf(const std::string& path) {
  // Cuts at the last separator of either kind: "a\b/c" gives "a\b", while "c" and "\c" both give
  // "".
  const auto sep = path.find_last_of("\\/");
  return sep == std::string::npos ? "" : path.substr(0, sep);
}

int createCommand(CommandContext& ctx) {
  Args args(ctx.words, {});
  args.allowOnly({kPasswordFile});
  args.maxPositional(1);
  const std::string& path = args.required(0, "DB");
  // Checked before the password is asked for, and for folders too, so an existing database of
  // either kind is refused before anything is created.
  if (container::osFileExists(path) || container::osDirectoryExists(path))
    throw ToolError(inQuotes(path) + " already exists; nothing was changed");
  Secret password;
  // With no file, no variable and no terminal the password stays empty, so a script gets an
  // unprotected container without an error. The other commands refuse a missing password when the
  // container needs one.
  if (auto given = readSecret(ctx, args, kPasswordFile, kPasswordEnv,
                              "Password of the new container (empty for none): "))
    password.value = std::move(*given);
  TSingleFileSystem sfs(path, container::fmCreate, password.value);
  sfs.FlushFileBuffers(0);
  return 0;
}

int lsCommand(CommandContext& ctx) {
  Args args(ctx.words, {});
  args.allowOnly({kPasswordFile});
  args.maxPositional(2);
  const std::string& path = args.required(0, "DB");
  const std::string dir = args.positional().size() > 1 ? args.positional()[1] : "\\";
  auto sfs = openContainer(ctx, args, path, false);
  // Tests the attribute as well as DirectoryExists, so a path that turns out to be a plain file is
  // refused like a missing folder.
  if (!sfs->DirectoryExists(dir) ||
      (sfs->FileExists(dir) && (sfs->FileGetAttr(dir) & container::faDirectory) == 0))
    throw ToolError("no folder " + inQuotes(dir) + " in " + inQuotes(path));
  std::vector<std::pair<std::string, std::string>> lines;  // (path, line)
  // Held in a std::function because the lambda calls itself by name. Lines are gathered in the
  // shared vector and printed after the whole walk, which lets them be sorted.
  std::function<void(const std::string&, std::int32_t)> walk = [&](const std::string& folder,
                                                                   std::int32_t depth) {
    // A damaged directory can hold a circle of folders; no real path is
    // deeper than the directory has entries.
    if (depth > 4096) return;
    container::TSFSSearchRec rec;
    // Subfolders are remembered and entered after FindClose, so one search is open at a time
    // however deep the tree is.
    std::vector<std::string> folders;
    // The pattern is built by adding "\*.*" to the folder. For the root the folder is "", which
    // gives "\*.*" rather than a doubled separator.
    for (auto rc = sfs->FindFirst(folder + "\\*.*", container::faAnyFile, rec); rc == container::sfsFindOk;
         rc = sfs->FindNext(rec)) {
      const std::string full = folder + "\\" + rec.Name;
      const bool isDir = (rec.Attr & container::faDirectory) != 0;
      // Folders are listed with size 0, whatever size their entry records.
      lines.emplace_back(
          full, std::string(isDir ? "d " : "f ") + std::to_string(isDir ? 0 : rec.FullSize) + " " + full);
      if (isDir) folders.push_back(full);
    }
    sfs->FindClose(rec);
    for (const auto& f : folders) walk(f, depth + 1);
  };
  // Brings the argument into the form the walk expects: one leading "\", no trailing separator,
  // backslashes throughout. "docs/a/" becomes "\docs\a", and the default "\" becomes "", so that
  // root entries print as "\name".
  std::string start = dir;
  while (!start.empty() && (start.back() == '\\' || start.back() == '/')) start.pop_back();
  if (!start.empty() && start.front() != '\\' && start.front() != '/') start = "\\" + start;
  std::replace(start.begin(), start.end(), '/', '\\');
  walk(start, 0);
  // Sorts by path first, so the type letter and size do not affect the order. A folder comes
  // before its contents, since its path is a prefix of theirs.
  std::sort(lines.begin(), lines.end());
  for (const auto& [key, line] : lines) ctx.out << line << "\n";
  return 0;
}

int catCommand(CommandContext& ctx) {
  Args args(ctx.words, {});
  args.allowOnly({kPasswordFile, kFilePasswordFile});
  args.maxPositional(2);
  const std::string& path = args.required(0, "DB");
  const std::string& file = args.required(1, "PATH");
  auto sfs = openContainer(ctx, args, path, false);
  // Checked before the file's password is requested, so a mistyped path or a folder fails without
  // a prompt.
  if (!sfs->FileExists(file) || (sfs->FileGetAttr(file) & container::faDirectory) != 0)
    throw ToolError("no file " + inQuotes(file) + " in " + inQuotes(path));
  Secret own;
  filePassword(ctx, args, *sfs, file, own);
  const std::int32_t h = sfs->FileOpen(file, container::fmOpenRead | container::fmShareDenyNone, own.value);
  // The file was found just above, so a refused open is reported as a wrong password.
  if (h < 0) throw ToolError("wrong password for the file " + inQuotes(file));
  std::vector<char> buffer(1 << 20);
  const std::int64_t size = sfs->FileSize(h);
  std::int64_t done = 0;
  // Copies in pieces of at most 1 MiB. A file of 2500000 bytes takes reads of 1048576, 1048576 and
  // 402848.
  while (done < size) {
    const auto want = static_cast<std::int32_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), size - done));
    const std::int32_t got = sfs->FileRead(h, buffer.data(), want);
    // Written before the shortfall is examined, so the readable beginning of a damaged file still
    // reaches standard output ahead of the error.
    if (got > 0) ctx.out.write(buffer.data(), got);
    // A negative result counts as zero bytes; otherwise it would move the position reported below
    // backwards.
    done += std::max(got, 0);
    if (got < want) {
      sfs->FileClose(h);
      throw ToolError("cannot read " + inQuotes(file) + " beyond byte " + std::to_string(done) +
                      " (page error " + std::to_string(sfs->LastError()) + ")");
    }
  }
  sfs->FileClose(h);
  return 0;
}

// The file a put writes first, in the folder of the file it then replaces.
constexpr const char* kPutPartial = "~bidlark-put.partial";

int putCommand(CommandContext& ctx) {
  Args args(ctx.words, {"force"});
  args.allowOnly({kPasswordFile, "force"});
  args.maxPositional(2);
  const std::string& path = args.required(0, "DB");
  const std::string& file = args.required(1, "PATH");
  checkNameLength(file);
  if (isTableFile(file) && !args.flag("force"))
    throw ToolError(
        inQuotes(file) +
        " is a file of a table; replacing it through put can break the table: give --force to do it");
  const std::string data = readAll(ctx.in);
  auto sfs = openContainer(ctx, args, path, true);
  if (sfs->FileExists(file) && (sfs->FileGetAttr(file) & container::faDirectory) != 0)
    throw ToolError(inQuotes(file) + " is a folder in " + inQuotes(path));
  const std::string parent = parentOf(file);
  if (!parent.empty() && sfs->FileExists(parent) && (sfs->FileGetAttr(parent) & container::faDirectory) == 0)
    throw ToolError(inQuotes(parent) + " is a file in " + inQuotes(path));
  if (!parent.empty() && !sfs->ForceDirectories(parent))
    throw ToolError("cannot make the folder " + inQuotes(parent) + " in " + inQuotes(path));
  if (lastName(file) == kPutPartial) throw ToolError(inQuotes(file) + " is the name put writes through");
  // The new content goes to a file of its own; the file named takes it over
  // only once it is whole and on disk.
  const std::string partial = (parent.empty() ? "" : parent + "\\") + kPutPartial;
  if (sfs->FileExists(partial) && !sfs->DeleteFile(partial))
    throw ToolError("cannot remove " + inQuotes(partial) + " in " + inQuotes(path));
  const std::int32_t h = sfs->FileOpen(partial, container::fmCreate);
  if (h < 0) throw ToolError("cannot create " + inQuotes(file) + " in " + inQuotes(path));
  std::size_t done = 0;
  while (done < data.size()) {
    const auto piece = static_cast<std::int32_t>(std::min<std::size_t>(data.size() - done, 1 << 20));
    const std::int32_t put = sfs->FileWrite(h, data.data() + done, piece);
    if (put != piece) {
      sfs->FileClose(h);
      (void)sfs->DeleteFile(partial);
      throw ToolError("cannot write " + inQuotes(file) + " beyond byte " +
                      std::to_string(done + std::size_t(std::max(put, 0))) + " (page error " +
                      std::to_string(sfs->LastError()) + "); it is unchanged");
    }
    done += static_cast<std::size_t>(put);
  }
  sfs->FileClose(h);
  sfs->FlushFileBuffers(0);
  if (!sfs->ReplaceFile(file, partial)) {
    (void)sfs->DeleteFile(partial);
    throw ToolError("cannot replace " + inQuotes(file) + " in " + inQuotes(path) +
                    " (it is open); it is unchanged");
  }
  sfs->FlushFileBuffers(0);
  return 0;
}

int rmCommand(CommandContext& ctx) {
  Args args(ctx.words, {});
  args.allowOnly({kPasswordFile});
  args.maxPositional(2);
  const std::string& path = args.required(0, "DB");
  const std::string& file = args.required(1, "PATH");
  auto sfs = openContainer(ctx, args, path, true);
  // FileExists is used here for folders too; the attribute read next decides between the two
  // removals.
  if (!sfs->FileExists(file))
    throw ToolError("no file or folder " + inQuotes(file) + " in " + inQuotes(path));
  const bool isDir = (sfs->FileGetAttr(file) & container::faDirectory) != 0;
  const bool removed = isDir ? sfs->RemoveDir(file) : sfs->DeleteFile(file);
  // A refused folder removal is put down to remaining contents, so the user must empty a folder
  // first.
  if (!removed)
    throw ToolError(isDir ? "the folder " + inQuotes(file) + " is not empty"
                          : "cannot remove " + inQuotes(file));
  sfs->FlushFileBuffers(0);
  return 0;
}

int mkdirCommand(CommandContext& ctx) {
  Args args(ctx.words, {});
  args.allowOnly({kPasswordFile});
  args.maxPositional(2);
  const std::string& path = args.required(0, "DB");
  const std::string& folder = args.required(1, "PATH");
  checkNameLength(folder);
  auto sfs = openContainer(ctx, args, path, true);
  if (sfs->FileExists(folder) && (sfs->FileGetAttr(folder) & container::faDirectory) == 0)
    throw ToolError(inQuotes(folder) + " is a file in " + inQuotes(path));
  bool made = false;
  try {
    made = sfs->ForceDirectories(folder);
  } catch (const bidlark::Exception&) {
    made = false;
  }
  if (!made) throw ToolError("cannot make the folder " + inQuotes(folder) + " in " + inQuotes(path));
  sfs->FlushFileBuffers(0);
  return 0;
}

int checkCommand(CommandContext& ctx) {
  Args args(ctx.words, {});
  args.allowOnly({kPasswordFile});
  args.maxPositional(1);
  const std::string& path = args.required(0, "DB");
  std::vector<std::string> problems;
  std::unique_ptr<TSingleFileSystem> sfs;
  try {
    sfs = openContainer(ctx, args, path, false);
    problems = container::CheckContainer(*sfs);
  } catch (const ToolError& e) {
    const std::string text = e.what();
    // A container that cannot even be opened has one problem: that.
    if (text.rfind("no container file", 0) == 0 || text.find("password") != std::string::npos ||
        text.find("in use by another program") != std::string::npos)
      throw;
    problems.push_back(text);
  } catch (const bidlark::Exception& e) {
    problems.push_back(e.what());
  }
  for (const auto& line : problems) ctx.out << line << "\n";
  // Pages taken that no file owns are what a write stopped half-way leaves
  // behind: nothing is lost, a repair takes them back.
  const bool onlyLeaks =
      !problems.empty() && std::all_of(problems.begin(), problems.end(), [](const std::string& line) {
        return line.ends_with("is marked in use but nothing uses it") ||
               line.ends_with("is marked wholly free but has pages in use") ||
               line.ends_with("is wholly free but not marked so") ||
               line.find("is marked partly used but is") != std::string::npos;
      });
  if (onlyLeaks)
    ctx.out
        << "(pages an interrupted write left taken and no file uses: no data is lost; \"container repair\" "
           "takes them back)\n";
  if (!problems.empty())
    throw ToolError(std::to_string(problems.size()) + (problems.size() == 1 ? " problem" : " problems") +
                    " found in " + inQuotes(path));
  return 0;
}

// The repair log with CR LF line ends as lines of the terminal.
void printLog(std::ostream& out, const std::string& log) {
  std::string line;
  for (char c : log) {
    if (c == '\r') continue;
    if (c == '\n') {
      out << line << "\n";
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  // Prints a last line that has no line feed: "a\r\nb" gives the two lines "a" and "b".
  if (!line.empty()) out << line << "\n";
}

int repairCommand(CommandContext& ctx) {
  Args args(ctx.words, {"stop-on-error"});
  args.allowOnly({kPasswordFile, "stop-on-error"});
  args.maxPositional(1);
  const std::string& path = args.required(0, "DB");
  auto sfs = openContainer(ctx, args, path, true, !args.flag("stop-on-error"));
  std::string log;
  const bool ok = sfs->Repair(log, args.flag("stop-on-error"));
  printLog(ctx.out, log);
  if (!ok)
    throw ToolError("the repair of " + inQuotes(path) + " failed (code " + std::to_string(sfs->LastError()) +
                    "); the container is unchanged");
  if (sfs->RepairLosses() > 0)
    throw ToolError("repaired with losses: " + std::to_string(sfs->RepairLosses()) +
                    (sfs->RepairLosses() == 1 ? " entry" : " entries") + " of " + inQuotes(path) +
                    " could not be kept whole (see above); the original is kept as " +
                    inQuotes(sfs->RepairBackup()));
  return 0;
}

int passwdCommand(CommandContext& ctx) {
  Args args(ctx.words, {});
  args.allowOnly({kPasswordFile, kNewPasswordFile});
  args.maxPositional(1);
  const std::string& path = args.required(0, "DB");
  auto sfs = openContainer(ctx, args, path, true);
  auto given = readSecret(ctx, args, kNewPasswordFile, kNewPasswordEnv, "New password (empty removes it): ");
  if (!given)
    throw ToolError(
        "give the new password with --new-password-file FILE or BIDLARK_NEW_PASSWORD (an empty one "
        "removes the protection)");
  Secret fresh(std::move(*given));
  if (fresh.value.size() > container::kMaxPasswordLength)
    throw ToolError("the new password is longer than " + std::to_string(container::kMaxPasswordLength) +
                    " characters");
  if (!sfs->ChangeEncryption(fresh.value, "", "")) {
    printLog(ctx.out, sfs->ChangeEncryptionLog());
    throw ToolError("the password of " + inQuotes(path) + " could not be changed (code " +
                    std::to_string(sfs->LastError()) + "); the container is unchanged");
  }
  return 0;
}

const CommandRegistrar kCreate({"container", "create", "DB [--password-file F]",
                                "makes a new, empty container file (protected when a password is given)",
                                createCommand});
const CommandRegistrar kLs({"container", "ls", "DB [DIR] [--password-file F]",
                            "lists every entry below DIR, recursively: d|f SIZE PATH", lsCommand});
const CommandRegistrar kCat({"container", "cat", "DB PATH [--password-file F] [--file-password-file F]",
                             "writes a file of the container to standard output", catCommand});
const CommandRegistrar kPut({"container", "put", "DB PATH [--force] [--password-file F]",
                             "stores standard input as a file of the container (missing folders are made; "
                             "a table's file needs --force)",
                             putCommand});
const CommandRegistrar kRm({"container", "rm", "DB PATH [--password-file F]",
                            "removes a file or an empty folder of the container", rmCommand});
const CommandRegistrar kMkdir({"container", "mkdir", "DB PATH [--password-file F]",
                               "makes a folder (and missing parents) in the container", mkdirCommand});
const CommandRegistrar kCheck({"container", "check", "DB [--password-file F]",
                               "verifies every page, the maps and the file sizes; one line per problem",
                               checkCommand});
const CommandRegistrar kRepair({"container", "repair", "DB [--stop-on-error] [--password-file F]",
                                "rebuilds the container into a fresh file and prints the log",
                                repairCommand});
const CommandRegistrar kPasswd({"container", "passwd", "DB [--password-file F] [--new-password-file F]",
                                "sets a new container password (an empty one removes the protection)",
                                passwdCommand});

}  // namespace

}  // namespace bidlark::tools

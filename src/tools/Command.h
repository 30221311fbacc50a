#pragma once
// The command registry of bidlark-db. Each command group (codec, container,
// table commands, ...) lives in its own source file and registers its commands
// with a static CommandRegistrar, so adding a group never touches the
// dispatcher.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace bidlark::tools {

// A failure that ends a command with one clear line on standard error and a
// non-zero exit code.
class ToolError : public std::runtime_error {
 public:
  explicit ToolError(const std::string& message, int exitCode = 1)
      : std::runtime_error(message), exitCode_(exitCode) {}
  int exitCode() const { return exitCode_; }

 private:
  int exitCode_;
};

// The parsed command line of one command: positional arguments and options.
// Options are "--name value", "--name=value" or bare flags ("--blobs").
class Args {
 public:
  // flagNames lists the options that take no value.
  Args(const std::vector<std::string>& words, const std::vector<std::string>& flagNames);

  const std::vector<std::string>& positional() const { return positional_; }
  // The positional argument at index i; ToolError naming `what` when missing.
  const std::string& required(std::size_t i, const std::string& what) const;
  std::optional<std::string> option(const std::string& name) const;
  bool flag(const std::string& name) const;
  // Every option given must be one of `known` (flags included); ToolError otherwise.
  void allowOnly(const std::vector<std::string>& known) const;
  // At most `count` positional arguments; ToolError otherwise.
  void maxPositional(std::size_t count) const;

 private:
  // Raises for a last option that wanted a value it did not get.
  void checkMissingValue() const;

  std::vector<std::string> positional_;
  std::map<std::string, std::string> options_;
  // The option at the end of the line that needs a value (reported once
  // the command has said whether it knows the option at all).
  std::optional<std::string> missingValue_;
};

// What a running command sees of the world. Tests pass string streams.
struct CommandContext {
  std::vector<std::string> words;  // the words after the command name
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  // True when standard input is a terminal (a password may then be asked for).
  bool interactive = false;
  // Error boxes the engine showed while the command ran (a close that could
  // not write its changes, for one). Each was printed on `err`; a command
  // that showed any does not end with success.
  std::size_t errorBoxes = 0;
};

using CommandFn = std::function<int(CommandContext&)>;

struct CommandInfo {
  CommandInfo(std::string group_, std::string name_, std::string usage_, std::string summary_, CommandFn run_,
              std::string details_ = {})
      : group(std::move(group_)),
        name(std::move(name_)),
        usage(std::move(usage_)),
        summary(std::move(summary_)),
        run(std::move(run_)),
        details(std::move(details_)) {}

  std::string group;    // "" for a top-level command, else e.g. "codec"
  std::string name;     // e.g. "compress"
  std::string usage;    // argument synopsis, e.g. "--level fastest|default|max"
  std::string summary;  // one line for --help
  CommandFn run;
  std::string details;  // more for "COMMAND --help": what it does, its options
};

void registerCommand(CommandInfo info);

struct CommandRegistrar {
  explicit CommandRegistrar(CommandInfo info) { registerCommand(std::move(info)); }
};

// The version the tool reports for --version.
std::string toolVersion();

// Runs the tool as main() would; returns the exit code. Never throws.
// "--help" after a command (or a group) prints that command's help;
// "--version" prints the version. A failed write to `out` ends with one line
// on `err` and exit code 1.
int runTool(const std::vector<std::string>& argv, std::istream& in, std::ostream& out, std::ostream& err,
            bool interactive = false);

// The options and environment variables the container and table passwords
// come from.
inline constexpr const char* kPasswordFile = "password-file";
inline constexpr const char* kTablePasswordFile = "table-password-file";
inline constexpr const char* kPasswordEnv = "BIDLARK_PASSWORD";
inline constexpr const char* kTablePasswordEnv = "BIDLARK_TABLE_PASSWORD";

// text between double quotes, as messages name files, tables and values.
[[nodiscard]] std::string inQuotes(const std::string& text);
// The whole number from 0 to 2147483647 given as --name, or fallback when it
// is not given; ToolError for anything else.
[[nodiscard]] std::int32_t countOption(const Args& args, const std::string& name, std::int32_t fallback);
// "a;b;c" -> {"a", "b", "c"}: values as typed, kept whole (blanks too).
[[nodiscard]] std::vector<std::string> splitValues(const std::string& text, char separator);

// Reads a secret the way every command does: from the file named by the
// option `fileOption` (without a trailing line end), else from the environment
// variable `envVar`, else by a prompt when the context is interactive, else
// std::nullopt. Secrets are never taken from the command line.
std::optional<std::string> readSecret(const CommandContext& ctx, const Args& args,
                                      const std::string& fileOption, const char* envVar,
                                      const std::string& prompt);

// Reads all of standard input (binary) / a whole file.
std::string readAll(std::istream& in);
std::string readFile(const std::string& path);

// " (an interrupted rebuild left "X_new" beside it)" for what an interrupted
// rebuild of the container at path left beside it, or "".
std::string rebuildLeftoversNote(const std::string& path);
// Says on the error stream, as a note, what an interrupted rebuild of the
// container at path left beside it (nothing when it left nothing).
void noteRebuildLeftovers(const CommandContext& ctx, const std::string& path);

}  // namespace bidlark::tools

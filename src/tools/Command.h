#pragma once
// The command registry of bidlark-db. Each command group (codec, container,
// table commands, ...) lives in its own source file and registers its commands
// with a static CommandRegistrar, so adding a group never touches the
// dispatcher.

#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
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
  std::vector<std::string> positional_;
  std::map<std::string, std::string> options_;
};

// What a running command sees of the world. Tests pass string streams.
struct CommandContext {
  std::vector<std::string> words;  // the words after the command name
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  // True when standard input is a terminal (a password may then be asked for).
  bool interactive = false;
};

using CommandFn = std::function<int(CommandContext&)>;

struct CommandInfo {
  std::string group;    // "" for a top-level command, else e.g. "codec"
  std::string name;     // e.g. "compress"
  std::string usage;    // argument synopsis, e.g. "--level fastest|default|max"
  std::string summary;  // one line for --help
  CommandFn run;
};

void registerCommand(CommandInfo info);

struct CommandRegistrar {
  explicit CommandRegistrar(CommandInfo info) { registerCommand(std::move(info)); }
};

// Runs the tool as main() would; returns the exit code. Never throws.
int runTool(const std::vector<std::string>& argv, std::istream& in, std::ostream& out,
            std::ostream& err, bool interactive = false);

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

}  // namespace bidlark::tools

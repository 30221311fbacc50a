/*
 * Turns a command line into a call of one registered function, and its outcome into an exit code.
 * Registrars fill a shared list through registerCommand before runTool searches it by group and
 * name; the words left over travel to the command in a CommandContext. The command parses them
 * with Args and fetches input or secrets through the reading helpers. A failure inside a command
 * comes back as an exception, which runTool prints to the error stream.
 */
#include "tools/Command.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

namespace bidlark::tools {

namespace {

// A local static is built on first use, so registrars in other source files can append during
// static initialization, whose order across files is unspecified. A namespace-scope vector might
// not be constructed yet.
std::vector<CommandInfo>& registry() {
  static std::vector<CommandInfo> commands;
  return commands;
}

bool isGroup(const std::string& word) {
  const auto& cmds = registry();
  return std::any_of(cmds.begin(), cmds.end(),
                     [&](const CommandInfo& c) { return !c.group.empty() && c.group == word; });
}

// The pointer leads into the registry's vector, so a later registration may invalidate it. Among
// duplicate names the first registered is found.
const CommandInfo* find(const std::string& group, const std::string& name) {
  for (const auto& c : registry()) {
    if (c.group == group && c.name == name) return &c;
  }
  return nullptr;
}

void printHelp(std::ostream& out) {
  out << "bidlark-db: inspects, checks, repairs and converts Bidlark databases.\n"
         "A database argument that names a folder is a folder database; otherwise it is a\n"
         "container file. Passwords are never taken from the command line: use\n"
         "--password-file FILE, the environment variable BIDLARK_PASSWORD, or the prompt.\n\n"
         "Commands:\n";
  // Sorts a copy and leaves the registry as it is. The empty group sorts first, so top-level
  // commands lead the list.
  auto cmds = registry();
  std::sort(cmds.begin(), cmds.end(), [](const CommandInfo& a, const CommandInfo& b) {
    return std::tie(a.group, a.name) < std::tie(b.group, b.name);
  });
  for (const auto& c : cmds) {
    std::string line = "  " + (c.group.empty() ? "" : c.group + " ") + c.name;
    if (!c.usage.empty()) line += " " + c.usage;
    out << line << "\n";
    if (!c.summary.empty()) out << "      " << c.summary << "\n";
  }
}

std::string stripLineEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

Args::Args(const std::vector<std::string>& words, const std::vector<std::string>& flagNames) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // A bare "--" fails the length test and becomes a positional argument.
    if (w.size() > 2 && w.compare(0, 2, "--") == 0) {
      std::string name = w.substr(2);
      // Splits at the first '=', so "--a=b=c" sets a to "b=c". A repeated option keeps its last
      // value.
      auto eq = name.find('=');
      if (eq != std::string::npos) {
        options_[name.substr(0, eq)] = name.substr(eq + 1);
      } else if (std::find(flagNames.begin(), flagNames.end(), name) != flagNames.end()) {
        options_[name] = "";
      } else {
        if (i + 1 >= words.size()) throw ToolError("option --" + name + " needs a value");
        // The next word is taken as the value whatever it looks like, even when it starts with
        // "--".
        options_[name] = words[++i];
      }
    } else {
      positional_.push_back(w);
    }
  }
}

// The reference points into this Args, which must outlive it.
const std::string& Args::required(std::size_t i, const std::string& what) const {
  if (i >= positional_.size()) throw ToolError("missing argument: " + what);
  return positional_[i];
}

std::optional<std::string> Args::option(const std::string& name) const {
  auto it = options_.find(name);
  if (it == options_.end()) return std::nullopt;
  return it->second;
}

bool Args::flag(const std::string& name) const { return options_.count(name) != 0; }

void Args::allowOnly(const std::vector<std::string>& known) const {
  for (const auto& [name, value] : options_) {
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      throw ToolError("unknown option --" + name);
    }
  }
}

void Args::maxPositional(std::size_t count) const {
  if (positional_.size() > count) throw ToolError("unexpected argument: " + positional_[count]);
}

void registerCommand(CommandInfo info) { registry().push_back(std::move(info)); }

int runTool(const std::vector<std::string>& argv, std::istream& in, std::ostream& out,
            std::ostream& err, bool interactive) {
  std::vector<std::string> words(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  if (words.empty() || words[0] == "--help" || words[0] == "-h" || words[0] == "help") {
    printHelp(out);
    return words.empty() ? 2 : 0;
  }
  std::string group;
  std::size_t at = 0;
  if (isGroup(words[0])) {
    group = words[0];
    at = 1;
    if (words.size() < 2) {
      err << "bidlark-db: " << group << ": missing command (see bidlark-db --help)\n";
      return 2;
    }
  }
  const CommandInfo* cmd = find(group, words[at]);
  if (cmd == nullptr) {
    err << "bidlark-db: unknown command: " << (group.empty() ? "" : group + " ") << words[at]
        << " (see bidlark-db --help)\n";
    return 2;
  }
  // Skips the group and the command name: for "container ls x", at is 1 and the command sees just
  // "x".
  CommandContext ctx{std::vector<std::string>(words.begin() + static_cast<long>(at) + 1, words.end()),
                     in, out, err, interactive};
  try {
    return cmd->run(ctx);
  } catch (const ToolError& e) {
    // Flushing first puts output already produced ahead of the error message when both streams
    // share a terminal.
    out.flush();
    err << "bidlark-db: " << e.what() << "\n";
    return e.exitCode();
  } catch (const std::exception& e) {
    out.flush();
    err << "bidlark-db: " << e.what() << "\n";
    return 1;
  }
}

std::string readAll(std::istream& in) {
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw ToolError("cannot read file \"" + path + "\"");
  return readAll(f);
}

std::optional<std::string> readSecret(const CommandContext& ctx, const Args& args,
                                      const std::string& fileOption, const char* envVar,
                                      const std::string& prompt) {
  if (auto file = args.option(fileOption)) return stripLineEnd(readFile(*file));
  // A variable that is set but empty counts as a given, empty secret. Its text is used unstripped,
  // unlike that of a file.
  if (const char* env = std::getenv(envVar)) return std::string(env);
  if (!ctx.interactive) return std::nullopt;
  // The prompt goes to the error stream so that standard output carries nothing but the command's
  // data.
  ctx.err << prompt << std::flush;
  termios old{};
  // Fails when standard input is no terminal; the echo settings are then left alone.
  bool restore = tcgetattr(STDIN_FILENO, &old) == 0;
  if (restore) {
    termios quiet = old;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string line;
  std::getline(ctx.in, line);
  if (restore) tcsetattr(STDIN_FILENO, TCSANOW, &old);
  // With echo off the user's Enter does not show, so the line is ended here.
  ctx.err << "\n";
  return stripLineEnd(line);
}

}  // namespace bidlark::tools

/*
 * Keeps the process-wide list of commands and runs one command line against it. Registrars fill
 * the list during static initialization; runTool then takes the locale option out of the words,
 * puts the value-text settings in force, resolves an optional group and a command name, and calls
 * that command's function with the words that remain. Return values, exceptions, error boxes and
 * failed output are all turned into one exit code there. Command functions come back to the
 * helpers below for parsing their words into Args, checking them, and reading files and secrets.
 */
#include "tools/Command.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "container/SingleFileSystem.h"
#include "engine/collation/LocaleSettings.h"
#include "engine/host/UserPrompts.h"
#include "files/SFSPlainFileSystem.h"
#include "tools/ProcessSetup.h"

namespace bidlark::tools {

namespace {

// The list is built on the first call, so registrars in other source files can add to it during
// static initialization, whatever order those files are initialized in.
std::vector<CommandInfo>& registry() {
  static std::vector<CommandInfo> commands;
  return commands;
}

// Top-level commands have an empty group and are skipped, so an empty word is never taken for a
// group.
bool isGroup(const std::string& word) {
  const auto& cmds = registry();
  return std::any_of(cmds.begin(), cmds.end(),
                     [&](const CommandInfo& c) { return !c.group.empty() && c.group == word; });
}

// Returns a pointer into the registry's vector: a later registerCommand may reallocate it and
// leave the pointer dangling. If two commands share group and name, the one registered first wins.
const CommandInfo* find(const std::string& group, const std::string& name) {
  for (const auto& c : registry()) {
    if (c.group == group && c.name == name) return &c;
  }
  return nullptr;
}

// The environment variables of the tool, with the option each stands in for.
struct EnvironmentVariable {
  const char* option;  // the usage word that brings it in
  const char* name;
  const char* meaning;
};
constexpr EnvironmentVariable kEnvironment[] = {
    {"--password-file", "BIDLARK_PASSWORD", "the container password, when --password-file is not given"},
    {"--table-password-file", "BIDLARK_TABLE_PASSWORD",
     "the table password, when --table-password-file is not given"},
    {"--new-password-file", "BIDLARK_NEW_PASSWORD",
     "the new container password of passwd, when --new-password-file is not given"},
    {"--file-password-file", "BIDLARK_FILE_PASSWORD",
     "a container file's own password, when --file-password-file is not given"},
};

// An empty usage lists every variable. Otherwise an option must be followed by a space to match,
// so callers end the usage with one. "--new-password-file F" does not bring in BIDLARK_PASSWORD,
// because "--password-file " with both dashes does not occur in it.
void printEnvironment(std::ostream& out, const std::string& usage) {
  bool any = false;
  for (const auto& variable : kEnvironment) {
    if (!usage.empty() && usage.find(std::string(variable.option) + " ") == std::string::npos) continue;
    if (!any) out << "\nEnvironment:\n";
    any = true;
    std::string line = std::string("  ") + variable.name;
    // Pads to a column of 26: "  BIDLARK_PASSWORD" is 18 characters and gets 8 blanks, while the
    // longest name, BIDLARK_TABLE_PASSWORD, fills 24 and keeps the minimum gap of 2.
    line.resize(std::max<std::size_t>(line.size() + 2, 26), ' ');
    out << line << variable.meaning << "\n";
  }
  if (any) {
    out << "Without the file or the variable, a password is asked for when standard input is a\n"
           "terminal. Passwords are never taken from the command line.\n";
  }
}

std::string commandName(const CommandInfo& c) {
  return (c.group.empty() ? "" : c.group + " ") + c.name;
}

// A null group selects every command; a pointer to an empty string selects just the top-level
// ones.
std::vector<CommandInfo> sortedCommands(const std::string* group) {
  std::vector<CommandInfo> cmds;
  for (const auto& c : registry()) {
    if (group == nullptr || c.group == *group) cmds.push_back(c);
  }
  std::sort(cmds.begin(), cmds.end(), [](const CommandInfo& a, const CommandInfo& b) {
    // The group is compared first, so top-level commands, whose group is empty, come before the
    // grouped ones.
    return std::tie(a.group, a.name) < std::tie(b.group, b.name);
  });
  return cmds;
}

void printCommandList(std::ostream& out, const std::vector<CommandInfo>& cmds) {
  for (const auto& c : cmds) {
    std::string line = "  " + commandName(c);
    if (!c.usage.empty()) line += " " + c.usage;
    out << line << "\n";
    if (!c.summary.empty()) out << "      " << c.summary << "\n";
  }
}

void printHelp(std::ostream& out) {
  out << "bidlark-db: inspects, checks, repairs and converts Bidlark databases.\n"
         "A database argument that names a folder is a folder database; otherwise it is a\n"
         "container file. Passwords are never taken from the command line: use\n"
         "--password-file FILE, the environment variable BIDLARK_PASSWORD, or the prompt.\n\n"
         "usage: bidlark-db COMMAND [ARGUMENTS] [OPTIONS]\n"
         "       bidlark-db COMMAND --help     the help of one command (or of a group)\n"
         "       bidlark-db --version\n"
         "Options are \"--name value\", \"--name=value\" or flags such as \"--blobs\".\n"
         "Numbers and dates are read and written in the formats of the locale that\n"
         "LC_ALL, else LC_NUMERIC (numbers) and LC_TIME (dates), else LANG names (C,\n"
         "POSIX or none: 1234.5 and M/d/yyyy); --locale NAME (e.g. de_DE) overrides them.\n"
         "The exit status is 0 on success and non-zero otherwise, with one line on\n"
         "standard error saying why; a command stopped by SIGINT or SIGTERM says so and\n"
         "exits with 128 + the signal's number.\n\n"
         "Commands:\n";
  printCommandList(out, sortedCommands(nullptr));
  printEnvironment(out, "");
}

void printCommandHelp(std::ostream& out, const CommandInfo& c) {
  out << "usage: bidlark-db " << commandName(c) << (c.usage.empty() ? "" : " " + c.usage) << "\n";
  if (!c.summary.empty()) out << "  " << c.summary << "\n";
  if (!c.details.empty()) out << "\n" << c.details << (c.details.back() == '\n' ? "" : "\n");
  // The added space lets an option at the very end of the usage match. It also keeps the text
  // non-empty, so a command without a usage prints no variables instead of the full list.
  printEnvironment(out, c.usage + " ");
}

void printGroupHelp(std::ostream& out, const std::string& group) {
  out << "usage: bidlark-db " << group << " COMMAND [ARGUMENTS] [OPTIONS]\n\nCommands:\n";
  printCommandList(out, sortedCommands(&group));
  std::string usages;
  for (const auto& c : sortedCommands(&group)) usages += c.usage + " ";
  printEnvironment(out, usages);
}

bool asksForHelp(const std::vector<std::string>& words) {
  return std::any_of(words.begin(), words.end(),
                     [](const std::string& w) { return w == "--help" || w == "-h"; });
}

// The cause of a failed write to `out`, when its buffer knows it.
std::string writeError(std::ostream& out) {
  // A buffer of another type, such as that of a string stream, makes the cast yield null, and the
  // message then goes out without a cause.
  if (const auto* buffer = dynamic_cast<const DescriptorOutputBuffer*>(out.rdbuf())) {
    if (!buffer->Error().empty()) return ": " + buffer->Error();
  }
  return "";
}

// Shows the engine's error boxes as lines on `err` for the length of one
// command, counting them.
class ErrorBoxesOnStandardError {
 public:
  // The handler holds a reference to ctx, so ctx must outlive this object. The handler that was in
  // place before is kept for the destructor to put back.
  explicit ErrorBoxesOnStandardError(CommandContext& ctx)
      : previous_(engine::SetErrorBoxHandler([&ctx](const std::string& message) {
          ctx.err << "bidlark-db: " << message << "\n" << std::flush;
          ++ctx.errorBoxes;
        })) {}
  ~ErrorBoxesOnStandardError() { engine::SetErrorBoxHandler(previous_); }
  ErrorBoxesOnStandardError(const ErrorBoxesOnStandardError&) = delete;
  ErrorBoxesOnStandardError& operator=(const ErrorBoxesOnStandardError&) = delete;

 private:
  engine::TaaErrorBoxHandler previous_;
};

// ---- the locale of value texts ----

// The locale a variable's value names ("de_DE.UTF-8" and "de_DE@euro" name
// de_DE); empty for C, POSIX and an unset or empty variable.
std::string localeNameOf(const char* value) {
  if (value == nullptr) return {};
  std::string name(value);
  // Without a "." or "@" the search gives npos and the whole name stays. Cutting before the
  // comparison below makes "C.UTF-8" count as C.
  name = name.substr(0, name.find_first_of(".@"));
  if (name == "C" || name == "POSIX") return {};
  return name;
}

// The locale of one category: LC_ALL, else the category's own variable,
// else LANG (the first that is set and not empty).
std::string categoryLocale(const char* category) {
  for (const char* variable : {"LC_ALL", category, "LANG"}) {
    const char* value = std::getenv(variable);
    // The first non-empty variable ends the search even when it names C: with LC_ALL=C and
    // LANG=de_DE the result is empty, not de_DE.
    if (value != nullptr && *value != 0) return localeNameOf(value);
  }
  return {};
}

engine::TaaLocaleSettings settingsOf(const std::string& name) {
  if (name.empty()) return engine::TaaLocaleSettings{};
  try {
    return engine::TaaLocaleSettings::ForLocale(name);
  } catch (const std::exception&) {
    throw ToolError("unknown locale \"" + name + "\"");
  }
}

// The settings in force with the number texts of `numeric` and the date
// and time texts of `time` (empty: the engine's defaults). The collation
// and the code page of stored text stay as they are.
engine::TaaLocaleSettings valueTextSettings(const std::string& numeric, const std::string& time) {
  engine::TaaLocaleSettings s = engine::LocaleSettings();
  const engine::TaaLocaleSettings n = settingsOf(numeric);
  s.DecimalSeparator = n.DecimalSeparator;
  s.ThousandSeparator = n.ThousandSeparator;
  s.CurrencyString = n.CurrencyString;
  const engine::TaaLocaleSettings t = settingsOf(time);
  s.DateSeparator = t.DateSeparator;
  s.ShortDateFormat = t.ShortDateFormat;
  s.TimeSeparator = t.TimeSeparator;
  s.LongTimeFormat = t.LongTimeFormat;
  return s;
}

// Takes every "--locale NAME" / "--locale=NAME" out of the words; the last
// one counts.
std::optional<std::string> takeLocaleOption(std::vector<std::string>& words) {
  std::optional<std::string> name;
  // The index moves on only when nothing was erased, since an erase brings the next unread word to
  // position i.
  for (std::size_t i = 0; i < words.size();) {
    if (words[i] == "--locale") {
      if (i + 1 >= words.size()) throw ToolError("option --locale needs a value");
      name = words[i + 1];
      words.erase(words.begin() + static_cast<long>(i), words.begin() + static_cast<long>(i) + 2);
    } else if (words[i].rfind("--locale=", 0) == 0) {
      // 9 is the length of "--locale=", so "--locale=de_DE" yields "de_DE".
      name = words[i].substr(9);
      words.erase(words.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
  return name;
}

// Puts the value-text settings of one run in force and the previous ones
// back afterwards.
class ValueTextLocale {
 public:
  explicit ValueTextLocale(const engine::TaaLocaleSettings& settings) : previous_(engine::LocaleSettings()) {
    if (!(settings == previous_)) {
      engine::SetLocaleSettings(settings);
      changed_ = true;
    }
  }
  ~ValueTextLocale() {
    if (!changed_) return;
    // An exception leaving a destructor would end the process, so a failure to restore is
    // swallowed.
    try {
      engine::SetLocaleSettings(previous_);
    } catch (...) {
    }
  }
  ValueTextLocale(const ValueTextLocale&) = delete;
  ValueTextLocale& operator=(const ValueTextLocale&) = delete;

 private:
  engine::TaaLocaleSettings previous_;
  bool changed_ = false;
};

// Removes all trailing CR and LF characters, not just one line end: "pw\r\n\n" becomes "pw".
// Blanks are kept.
std::string stripLineEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

Args::Args(const std::vector<std::string>& words, const std::vector<std::string>& flagNames) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // A bare "--" and words with a single dash are positional.
    if (w.size() > 2 && w.compare(0, 2, "--") == 0) {
      std::string name = w.substr(2);
      auto eq = name.find('=');
      if (eq != std::string::npos) {
        // Splits at the first "=", so "--name=a=b" gives the value "a=b". A repeated option
        // overwrites the earlier value.
        options_[name.substr(0, eq)] = name.substr(eq + 1);
      } else if (std::find(flagNames.begin(), flagNames.end(), name) != flagNames.end()) {
        options_[name] = "";
      } else {
        if (i + 1 >= words.size()) {
          // The option is also entered in the map with an empty value, so that allowOnly can still
          // reject its name as unknown.
          missingValue_ = name;
          options_[name] = "";
        } else {
          // The next word is consumed as the value whatever it looks like, even when it starts
          // with dashes.
          options_[name] = words[++i];
        }
      }
    } else {
      positional_.push_back(w);
    }
  }
}

const std::string& Args::required(std::size_t i, const std::string& what) const {
  if (i >= positional_.size()) throw ToolError("missing argument: " + what);
  return positional_[i];
}

void Args::checkMissingValue() const {
  if (missingValue_) throw ToolError("option --" + *missingValue_ + " needs a value");
}

std::optional<std::string> Args::option(const std::string& name) const {
  // Raises only when the option asked for is the one lacking its value; a question about another
  // option is answered normally.
  if (missingValue_ && *missingValue_ == name) checkMissingValue();
  auto it = options_.find(name);
  if (it == options_.end()) return std::nullopt;
  return it->second;
}

bool Args::flag(const std::string& name) const {
  return options_.count(name) != 0;
}

void Args::allowOnly(const std::vector<std::string>& known) const {
  // Names are checked before the missing value, so an unknown option at the end of the line is
  // reported as unknown, not as needing a value.
  for (const auto& [name, value] : options_) {
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      throw ToolError("unknown option --" + name);
    }
  }
  checkMissingValue();
}

void Args::maxPositional(std::size_t count) const {
  if (positional_.size() > count) throw ToolError("unexpected argument: " + positional_[count]);
}

void registerCommand(CommandInfo info) {
  registry().push_back(std::move(info));
}

std::string toolVersion() {
#ifdef BIDLARK_VERSION
  return BIDLARK_VERSION;
#else
  return "unknown";
#endif
}

int runTool(const std::vector<std::string>& argv, std::istream& in, std::ostream& out, std::ostream& err,
            bool interactive) {
  // Drops the program name; an empty argv has none, and stepping past its end would be undefined.
  std::vector<std::string> words(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  // What the tool reads must be one consistent state: its read-only opens
  // keep other programs from writing, and are refused while one writes.
  files::TSFSPlainFileSystem::SetReadersDenyWriters(true);
  // Declared outside the try block so that the settings stay in force until runTool returns, and
  // are put back on every way out.
  std::optional<ValueTextLocale> locale;
  try {
    if (const std::optional<std::string> name = takeLocaleOption(words)) {
      const std::string chosen = localeNameOf(name->c_str());
      locale.emplace(valueTextSettings(chosen, chosen));
    } else {
      // A locale of the environment that is not known leaves the defaults.
      engine::TaaLocaleSettings settings;
      try {
        settings = valueTextSettings(categoryLocale("LC_NUMERIC"), categoryLocale("LC_TIME"));
      } catch (const ToolError&) {
        // One unknown name resets both categories: a valid LC_TIME is dropped too when LC_NUMERIC
        // is unknown.
        settings = valueTextSettings("", "");
      }
      locale.emplace(settings);
    }
  } catch (const std::exception& e) {
    err << "bidlark-db: " << e.what() << "\n";
    return 2;
  }
  // A failed write of the output is the command's failure, whatever it said.
  auto finish = [&](int code) {
    // Flushing first brings out write errors that buffered output would still hide.
    out.flush();
    if (out.fail()) {
      // A command that already failed keeps its own code and gets no second message; only a 0
      // turns into 1.
      if (code == 0) err << "bidlark-db: cannot write to standard output" << writeError(out) << "\n";
      return code == 0 ? 1 : code;
    }
    return code;
  };
  if (words.empty() || words[0] == "--help" || words[0] == "-h" || words[0] == "help") {
    printHelp(out);
    return finish(words.empty() ? 2 : 0);
  }
  if (words[0] == "--version") {
    out << "bidlark-db " << toolVersion() << "\n";
    return finish(0);
  }
  if (words[0].compare(0, 1, "-") == 0) {
    err << "bidlark-db: unknown option " << words[0] << " (see bidlark-db --help)\n";
    return 2;
  }
  std::string group;
  // Index of the command's name. For "container ls DB" the group is "container", at is 1, and the
  // command receives just "DB".
  std::size_t at = 0;
  if (isGroup(words[0])) {
    group = words[0];
    at = 1;
    if (words.size() < 2) {
      err << "bidlark-db: " << group << ": missing command (see bidlark-db " << group << " --help)\n";
      return 2;
    }
    if (words[1] == "--help" || words[1] == "-h") {
      printGroupHelp(out, group);
      return finish(0);
    }
  }
  const CommandInfo* cmd = find(group, words[at]);
  if (cmd == nullptr) {
    err << "bidlark-db: unknown command: " << (group.empty() ? "" : group + " ") << words[at]
        << " (see bidlark-db " << (group.empty() ? "" : group + " ") << "--help)\n";
    return 2;
  }
  CommandContext ctx{std::vector<std::string>(words.begin() + static_cast<long>(at) + 1, words.end()), in,
                     out, err, interactive};
  // Checked before the command runs, so asking for help opens no database and prompts for no
  // password.
  if (asksForHelp(ctx.words)) {
    printCommandHelp(out, *cmd);
    return finish(0);
  }
  // Built after ctx, so it is destroyed first and the handler never outlives what it refers to.
  // Standing outside the try block, it also catches boxes shown while the command's own objects
  // are destroyed.
  ErrorBoxesOnStandardError errorBoxes(ctx);
  try {
    int code = cmd->run(ctx);
    // An error box (a close that could not write) was already shown on
    // standard error; it cannot end in success.
    if (code == 0 && ctx.errorBoxes > 0) code = 1;
    return finish(code);
  } catch (const ToolError& e) {
    // Brings out what the command wrote before the error line that follows it.
    out.flush();
    err << "bidlark-db: " << e.what() << "\n";
    return e.exitCode();
  } catch (const std::exception& e) {
    out.flush();
    err << "bidlark-db: " << e.what() << "\n";
    return 1;
  }
}

std::string inQuotes(const std::string& text) {
  return "\"" + text + "\"";
}

std::int32_t countOption(const Args& args, const std::string& name, std::int32_t fallback) {
  const auto text = args.option(name);
  if (!text) return fallback;
  char* end = nullptr;
  // strtoll leaves errno alone on success, so an old value would look like an overflow.
  errno = 0;
  const long long value = std::strtoll(text->c_str(), &end, 10);
  // Each test catches a different input: "12x" stops at the x, a number too big for long long sets
  // errno, and 3000000000 parses but exceeds INT32_MAX.
  if (text->empty() || *end != '\0' || errno != 0 || value < 0 || value > INT32_MAX) {
    throw ToolError("--" + name + " needs a whole number from 0 to 2147483647, not " + inQuotes(*text));
  }
  return static_cast<std::int32_t>(value);
}

std::vector<std::string> splitValues(const std::string& text, char separator) {
  std::vector<std::string> values;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    // There is always at least one value: empty text gives one empty string, and "a;;b;" gives
    // "a", "", "b" and "".
    values.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return values;
}

std::string readAll(std::istream& in) {
  std::ostringstream buffer;
  // Copies the raw bytes without skipping blanks. Empty input sets the fail bit of the local
  // buffer, but the result is still an empty string.
  buffer << in.rdbuf();
  return buffer.str();
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw ToolError("cannot read file \"" + path + "\"");
  return readAll(f);
}

std::string rebuildLeftoversNote(const std::string& path) {
  std::string note;
  for (const auto& left : container::FindRebuildLeftovers(path))
    note += (note.empty() ? "\"" : ", \"") + left + "\"";
  return note.empty() ? "" : " (an interrupted rebuild left " + note + " beside it)";
}

void noteRebuildLeftovers(const CommandContext& ctx, const std::string& path) {
  const std::string leftovers = rebuildLeftoversNote(path);
  if (!leftovers.empty()) ctx.err << "bidlark-db: note: \"" << path << "\"" << leftovers << "\n";
}

std::optional<std::string> readSecret(const CommandContext& ctx, const Args& args,
                                      const std::string& fileOption, const char* envVar,
                                      const std::string& prompt) {
  // A named file that cannot be read raises an error; it does not fall through to the variable or
  // the prompt.
  if (auto file = args.option(fileOption)) return stripLineEnd(readFile(*file));
  // A variable that is set but empty counts as an empty secret, not as a missing one. Its text is
  // taken as it is, line ends included.
  if (const char* env = std::getenv(envVar)) return std::string(env);
  if (!ctx.interactive) return std::nullopt;
  // The prompt goes to the error stream, so it never mixes with data a command writes to its
  // output.
  ctx.err << prompt << std::flush;
  termios old{};
  // Fails when standard input is not a terminal; the line is then read with no settings to change
  // or restore.
  bool restore = tcgetattr(STDIN_FILENO, &old) == 0;
  if (restore) {
    termios quiet = old;
    // Only the echo is turned off; line editing stays as it was.
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string line;
  std::getline(ctx.in, line);
  if (restore) tcsetattr(STDIN_FILENO, TCSANOW, &old);
  // The Enter key was not echoed, so the cursor is moved to a new line here. At end of input the
  // result is an empty secret, not std::nullopt.
  ctx.err << "\n";
  return stripLineEnd(line);
}

}  // namespace bidlark::tools

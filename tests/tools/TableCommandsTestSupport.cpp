#include "TableCommandsTestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "dataset/DatabaseRegistry.h"
#include "tools/Command.h"

namespace bidlark::tools::test {

namespace {

// Reads until end of file, which comes only when every write end of the pipe is closed.
std::string drain(int fd) {
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

}  // namespace

void TableToolTest::SetUp() {
  unsetenv("BIDLARK_PASSWORD");
  unsetenv("BIDLARK_TABLE_PASSWORD");
  unsetenv("BIDLARK_NEW_PASSWORD");
  dataset::aaShutdownEngine();
}

void TableToolTest::TearDown() {
  dataset::aaShutdownEngine();
}

ToolRun runTableTool(const std::vector<std::string>& words) {
  return runTableToolWithInput(words, "", false);
}

ToolRun runTableToolWithInput(const std::vector<std::string>& words, const std::string& input,
                              bool interactive) {
  dataset::aaShutdownEngine();
  std::istringstream in(input);
  std::ostringstream out, err;
  std::vector<std::string> argv{"bidlark-db"};
  argv.insert(argv.end(), words.begin(), words.end());
  const int code = runTool(argv, in, out, err, interactive);
  dataset::aaShutdownEngine();
  return {code, out.str(), err.str()};
}

namespace {

[[noreturn]] void execTool(const std::vector<std::string>& words) {
  std::vector<std::string> argv{BIDLARK_DB_TOOL};
  argv.insert(argv.end(), words.begin(), words.end());
  std::vector<char*> cargv;
  for (std::string& word : argv) cargv.push_back(word.data());
  cargv.push_back(nullptr);
  execv(BIDLARK_DB_TOOL, cargv.data());
  _exit(127);
}

}  // namespace

ToolRun runToolProgram(const std::vector<std::string>& words, const std::function<void()>& inChild) {
  int outPipe[2];
  int errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return {-1, "", "pipe failed"};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    close(outPipe[0]);
    close(errPipe[0]);
    const int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull >= 0) dup2(devNull, STDIN_FILENO);
    if (devNull > STDERR_FILENO) close(devNull);
    close(outPipe[1]);
    close(errPipe[1]);
    if (inChild) inChild();
    execTool(words);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  // stderr is small; read stdout first, then stderr.
  ToolRun run;
  run.out = drain(outPipe[0]);
  run.err = drain(errPipe[0]);
  close(outPipe[0]);
  close(errPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

BackgroundTool::BackgroundTool(const std::vector<std::string>& words, const std::filesystem::path& dir)
    : out_(dir / "background.out"), err_(dir / "background.err") {
  pid_ = fork();
  if (pid_ == 0) {
    const int devNull = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (devNull < 0 || out < 0 || err < 0) _exit(126);
    dup2(devNull, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    execTool(words);
  }
}

BackgroundTool::~BackgroundTool() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

ToolRun BackgroundTool::Wait() {
  ToolRun run;
  int status = 0;
  if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) {
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } else {
    run.code = -2;
  }
  pid_ = -1;
  run.out = readText(out_);
  run.err = readText(err_);
  return run;
}

std::string secretFile(const std::filesystem::path& dir, const std::string& name, const std::string& secret) {
  const std::filesystem::path path = dir / name;
  // The temporary stream is closed at the end of the statement, so the file is complete on return.
  std::ofstream(path, std::ios::binary) << secret << "\n";
  return path.string();
}

std::filesystem::path copyFixtureDatabase(const std::string& name, const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  const fs::path target = dir / name;
  fs::copy(bidlark::test::testdataDir() / "databases" / name, target, fs::copy_options::recursive);
  // A folder needs the search right too, its files just the write right.
  fs::permissions(target, fs::perms::owner_all, fs::perm_options::add);
  if (fs::is_directory(target)) {
    for (const auto& entry : fs::directory_iterator(target)) {
      fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
    }
  }
  return target;
}

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final line end adds no empty line: "a\nb\n" gives two.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::filesystem::path sampleWithLostRecords(const std::filesystem::path& folder, int records,
                                            const std::vector<int>& lost) {
  // The sample table's layout: 56 header bytes and 33 field headers of 32
  // bytes before the records, 722 bytes each.
  constexpr std::size_t kDataOffset = 56 + 32 * 33;
  constexpr std::size_t kRecordSize = 722;
  std::filesystem::create_directories(folder);
  const ToolRun run = runTableTool({"create-sample", folder.string(), "--records", std::to_string(records)});
  EXPECT_EQ(run.code, 0) << run.err;
  std::vector<std::uint8_t> bytes = bidlark::test::readBytes(folder / "Sales.dat");
  EXPECT_EQ(bytes.size(), kDataOffset + static_cast<std::size_t>(records) * kRecordSize);
  for (const int r : lost) {
    std::fill_n(
        bytes.begin() + static_cast<std::ptrdiff_t>(kDataOffset + static_cast<std::size_t>(r) * kRecordSize),
        kRecordSize, 0);
  }
  bidlark::test::writeBytes(folder / "Sales.dat", bytes);
  return folder;
}

}  // namespace bidlark::tools::test

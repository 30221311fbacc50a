#pragma once
// Small helpers shared by the tests of every layer.

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace bidlark::test {

// The folder of the shared reference data (environment BIDLARK_TESTDATA, else
// the path configured at build time).
std::filesystem::path testdataDir();

// Reads a whole file; fails the current test (and returns empty) when it cannot.
std::vector<std::uint8_t> readBytes(const std::filesystem::path& path);
void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A child process that reports through a pipe while it works, for tests
// that kill a writer at a random moment: the child runs body(reportFd),
// which must end the process (_exit); the parent reads the reports, kills
// it and waits for it. A child still running when the object goes away is
// killed and waited for. Failing system calls throw std::runtime_error.
class TReportingChild {
 public:
  explicit TReportingChild(const std::function<void(int reportFd)>& body);
  ~TReportingChild();
  TReportingChild(const TReportingChild&) = delete;
  TReportingChild& operator=(const TReportingChild&) = delete;

  // Reads one report of exactly sizeof value bytes; false when the child
  // wrote no more.
  template <typename T>
  bool Read(T& value) {
    return ::read(readFd_, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
  }
  // Kills the child (SIGKILL) and waits for it; its wait status. The
  // reports it wrote before stay readable.
  int Kill();

 private:
  pid_t pid_ = -1;
  int readFd_ = -1;
};

}  // namespace bidlark::test

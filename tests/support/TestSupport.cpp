/*
 * Locates the reference data, reads and writes whole files, and manages a temporary folder and a
 * forked child that both clean up after themselves. The file helpers record a failure in the
 * running test, while setting up a folder or child throws. Kill and the child's destructor share
 * pid_, which Kill resets so that the process is waited for once.
 */
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace bidlark::test {

std::filesystem::path testdataDir() {
  if (const char* env = std::getenv("BIDLARK_TESTDATA")) return env;
  return BIDLARK_TESTDATA_DEFAULT;
}

std::vector<std::uint8_t> readBytes(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) ADD_FAILURE() << "cannot write " << path;
}

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("bidlark-test-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
    std::error_code ec;
    // False for a name already taken, so the loop draws another one.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken rights away from the folder, which would stop the removal. Errors go
  // into ec because a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ec);
  std::filesystem::remove_all(path_, ec);
}

TReportingChild::TReportingChild(const std::function<void(int reportFd)>& body) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::runtime_error("fork");
  }
  if (pid_ == 0) {
    ::close(fds[0]);
    body(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  readFd_ = fds[0];
}

TReportingChild::~TReportingChild() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (readFd_ >= 0) ::close(readFd_);
}

int TReportingChild::Kill() {
  if (pid_ <= 0) throw std::runtime_error("the child was waited for already");
  ::kill(pid_, SIGKILL);
  int status = 0;
  const pid_t waited = ::waitpid(pid_, &status, 0);
  // Keeps the destructor from signalling a process number the system may have reused.
  pid_ = -1;
  if (waited < 0) throw std::runtime_error("waitpid");
  return status;
}

}  // namespace bidlark::test

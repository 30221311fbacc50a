#pragma once
// Helpers of the file layer's tests: reading a whole file object, and
// running a piece of a test in a second process.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "files/AbstractFile.h"

namespace bidlark::files::test {

// The whole content; the position is left at the end.
inline std::string readAll(TAbstractFile& file) {
  file.SetPosition(0);
  std::string out(static_cast<std::size_t>(file.GetSize()), '\0');
  file.ReadBuffer(out.data(), static_cast<std::int32_t>(out.size()));
  return out;
}

inline void writeText(TAbstractFile& file, const std::string& text) {
  file.WriteBuffer(text.data(), static_cast<std::int32_t>(text.size()));
}

// Runs body in a child process and returns its exit code (body's result;
// 99 when it raised). With unprivileged the child first gives up root, so
// that file permissions bind it as they bind a user. The child runs no test
// machinery: it reports through its exit code only.
inline int runInChild(const std::function<int()>& body, bool unprivileged = false) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    int code = 99;
    if (unprivileged && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(98);
    try {
      code = body();
    } catch (const std::exception&) {
      code = 99;
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A second program holding something open: the child runs setup, reports
// its result through a pipe, and waits until it is killed (release, or the
// object going away), so whatever it holds dies with it.
class ChildHolder {
 public:
  explicit ChildHolder(const std::function<int()>& setup) {
    int up[2];
    if (::pipe(up) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(up[0]);
      int rc = 99;
      try {
        rc = setup();
      } catch (const std::exception&) {
        rc = 99;
      }
      (void)!::write(up[1], &rc, sizeof rc);
      for (;;) ::pause();
    }
    ::close(up[1]);
    pollfd wait{up[0], POLLIN, 0};  // a child that never reports fails the test, it does not hang it
    if (::poll(&wait, 1, 20000) != 1 || ::read(up[0], &result_, sizeof result_) != sizeof result_) result_ = -1;
    ::close(up[0]);
  }
  ~ChildHolder() { release(); }
  ChildHolder(const ChildHolder&) = delete;
  ChildHolder& operator=(const ChildHolder&) = delete;

  int result() const { return result_; }
  void release() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int result_ = -1;
};

}  // namespace bidlark::files::test

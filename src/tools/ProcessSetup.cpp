/*
 * Prepares a process's descriptors and signals and buffers its output. The signal state is
 * process-wide: the handler records the first signal in one flag, which commands poll through
 * InterruptSignal(), and a nesting count decides which guard installs and restores the handlers.
 * The output buffer sends its bytes through writeAll(), whose first error is kept and blocks later
 * writes.
 */
#include "tools/ProcessSetup.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace bidlark::tools {

bool EnsureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Only EBADF means closed. Going upward matters: with 0 open and 1 closed, open() returns 1
    // and nothing has to be moved.
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is the closed one (every lower one is open).
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened == -1) return false;
    if (opened != fd) {
      const bool moved = dup2(opened, fd) == fd;
      ::close(opened);
      if (!moved) return false;
    }
  }
  return true;
}

bool DisableCoreDumps() {
  return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
}

namespace {

volatile std::sig_atomic_t gSignal = 0;
int gGuards = 0;
struct sigaction gOldInt {};
struct sigaction gOldTerm {};

extern "C" void onInterrupt(int signal) {
  if (gSignal != 0) {
    // A second signal: the user insists; stop at once.
    std::signal(signal, SIG_DFL);
    // The signal is blocked while its handler runs, so the default action strikes once this
    // handler returns.
    std::raise(signal);
    return;
  }
  gSignal = signal;
}

}  // namespace

InterruptGuard::InterruptGuard() {
  // An inner guard must not install again, or it would save onInterrupt as the old handler and the
  // original would be lost.
  if (gGuards++ > 0) return;
  gSignal = 0;
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking read returns to be tested
  sigaction(SIGINT, &action, &gOldInt);
  sigaction(SIGTERM, &action, &gOldTerm);
}

InterruptGuard::~InterruptGuard() {
  // The flag is left set, so InterruptSignal() still answers after the last guard is gone.
  if (--gGuards > 0) return;
  sigaction(SIGINT, &gOldInt, nullptr);
  sigaction(SIGTERM, &gOldTerm, nullptr);
}

int InterruptSignal() {
  return gSignal;
}

DescriptorOutputBuffer::DescriptorOutputBuffer(int fd, std::size_t bufferSize)
    : fd_(fd), buffer_(bufferSize) {
  setp(buffer_.data(), buffer_.data() + buffer_.size());
}

DescriptorOutputBuffer::~DescriptorOutputBuffer() {
  // A failure here goes unseen; flush and test the stream before destruction.
  flushBuffer();
}

bool DescriptorOutputBuffer::writeAll(const char* data, std::size_t size) {
  if (!error_.empty()) return false;
  while (size > 0) {
    const ssize_t written = ::write(fd_, data, size);
    if (written < 0) {
      // The guard's handlers do not restart calls, so a signal can interrupt a write before any
      // byte is taken.
      if (errno == EINTR) continue;
      error_ = std::strerror(errno);
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

bool DescriptorOutputBuffer::flushBuffer() {
  const auto pending = static_cast<std::size_t>(pptr() - pbase());
  // Resetting the pointers leaves the bytes in place for the write; after a failure they are not
  // retried.
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  return pending == 0 || writeAll(buffer_.data(), pending);
}

DescriptorOutputBuffer::int_type DescriptorOutputBuffer::overflow(int_type ch) {
  if (!flushBuffer()) return traits_type::eof();
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  *pptr() = traits_type::to_char_type(ch);
  pbump(1);
  return ch;
}

std::streamsize DescriptorOutputBuffer::xsputn(const char* data, std::streamsize count) {
  const auto size = static_cast<std::size_t>(count);
  if (size <= static_cast<std::size_t>(epptr() - pptr())) {
    std::memcpy(pptr(), data, size);
    pbump(static_cast<int>(size));
    return count;
  }
  if (!flushBuffer()) return 0;
  // Earlier bytes are already out, so a block of 65536 or more, at the default size, can skip the
  // buffer and stay in order.
  if (size >= buffer_.size()) return writeAll(data, size) ? count : 0;
  std::memcpy(pptr(), data, size);
  pbump(static_cast<int>(size));
  return count;
}

int DescriptorOutputBuffer::sync() {
  return flushBuffer() ? 0 : -1;
}

}  // namespace bidlark::tools

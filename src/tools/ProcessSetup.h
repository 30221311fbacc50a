#pragma once
// What a Bidlark program does first, before it opens any file: make sure the
// standard descriptors are taken, keep secrets out of core images, and give
// standard output a stream that remembers why a write failed. Used by
// bidlark-db and meant for the desktop program as well; it depends on nothing
// but the C library.

#include <streambuf>
#include <string>
#include <vector>

namespace bidlark::tools {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file the program opens later becomes its standard input, output or
// error (a database taking descriptor 1 would get the program's output
// written over it). Returns false when one could not be opened; the caller
// should stop then.
bool EnsureStandardDescriptors();

// Marks the process as not dumpable: no core image (which would hold the
// passwords and keys in memory) and no attaching by other users' debuggers.
// Returns false when the system refused.
bool DisableCoreDumps();

// Signals that stop a long command: while a guard lives, SIGINT and SIGTERM
// only set a flag that the command tests between its steps, so it can finish
// the step, close its files and say it was interrupted.
class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
};
// The signal that arrived while a guard was alive, or 0. Cleared when the
// first guard of a nesting is made.
int InterruptSignal();
inline bool Interrupted() {
  return InterruptSignal() != 0;
}
// The exit status of a program stopped by `signal` (128 + its number).
inline int InterruptExitCode(int signal) {
  return 128 + signal;
}

// A buffered output stream buffer over a descriptor. A failed write (a full
// disk, a closed pipe) makes the stream fail, and Error() names the cause.
class DescriptorOutputBuffer : public std::streambuf {
 public:
  explicit DescriptorOutputBuffer(int fd, std::size_t bufferSize = 64 * 1024);
  ~DescriptorOutputBuffer() override;
  DescriptorOutputBuffer(const DescriptorOutputBuffer&) = delete;
  DescriptorOutputBuffer& operator=(const DescriptorOutputBuffer&) = delete;

  // The system's text for the first failed write, empty while none failed.
  [[nodiscard]] const std::string& Error() const { return error_; }

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* data, std::streamsize count) override;
  int sync() override;

 private:
  bool writeAll(const char* data, std::size_t size);
  bool flushBuffer();

  int fd_;
  std::vector<char> buffer_;
  std::string error_;
};

}  // namespace bidlark::tools

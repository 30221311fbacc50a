#pragma once
// What the benchmarks share about the process they run in: a scratch folder,
// the record count chosen from the environment and the memory figures of the
// process.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace bidlark::bench {

// A folder of its own in the temporary folder (prefix + process id), removed
// with everything in it at the end.
struct ScratchDir {
  std::filesystem::path path;
  explicit ScratchDir(const std::string& prefix)
      : path(std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// BIDLARK_BENCH_RECORDS when it is above minimum (quick profiling runs),
// otherwise fallback.
inline std::int32_t RecordCount(int minimum, std::int32_t fallback) {
  const char* v = std::getenv("BIDLARK_BENCH_RECORDS");
  return v != nullptr && std::atoi(v) > minimum ? std::atoi(v) : fallback;
}

// A kB figure of /proc/self/status ("VmRSS:", "VmHWM:"), -1 if missing.
inline long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}

// Runs this benchmark again as "<self> --memory-child <folder>", its output
// going to memory.txt in folder, and gives that output; false if the child
// failed.
inline bool RunMemoryChild(const char* self, const std::filesystem::path& folder, std::string& output) {
  const std::string out = (folder / "memory.txt").string();
  const std::string command = std::string(self) + " --memory-child " + folder.string() + " > " + out;
  if (std::system(command.c_str()) != 0) return false;
  std::ifstream in(out);
  std::ostringstream text;
  text << in.rdbuf();
  output = text.str();
  return true;
}

}  // namespace bidlark::bench

/*
 * Supplies the engine with a wrapping 32-bit millisecond tick and the number of bytes of memory
 * available. Both getters first ask a replaceable source and use the steady clock or /proc/meminfo
 * while that source is empty, so setting an empty function brings the system values back.
 */
#include "engine/EngineClock.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

namespace bidlark::engine {

namespace {

std::function<std::uint32_t()>& tickSource() {
  static std::function<std::uint32_t()> source;
  return source;
}

std::function<std::uint64_t()>& memorySource() {
  static std::function<std::uint64_t()> source;
  return source;
}

// Used when /proc/meminfo cannot be read: small enough to keep the cache
// modest, large enough for whole-table mode on small tables.
constexpr std::uint64_t kFallbackAvailableMemory = 256ull * 1024 * 1024;

std::uint64_t readMemAvailable() {
  std::FILE* f = std::fopen("/proc/meminfo", "r");
  if (f == nullptr) return kFallbackAvailableMemory;
  char line[256];
  std::uint64_t result = kFallbackAvailableMemory;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long long kb = 0;
    // The 13 is the length of "MemAvailable:", so parsing starts right after the colon. A value of
    // 2048 kB becomes 2097152 bytes.
    if (std::strncmp(line, "MemAvailable:", 13) == 0 && std::sscanf(line + 13, "%llu", &kb) == 1) {
      result = static_cast<std::uint64_t>(kb) * 1024u;
      break;
    }
  }
  std::fclose(f);
  return result;
}

}  // namespace

std::uint32_t aaGetTickCount() {
  if (tickSource()) return tickSource()();
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  // The cast keeps the low 32 bits, so ticks start again from 0 after about 49.7 days.
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

std::uint64_t aaGetAvailableMemory() {
  if (memorySource()) return memorySource()();
  return readMemAvailable();
}

void TEST_SetTickSource(std::function<std::uint32_t()> source) {
  tickSource() = std::move(source);
}

void TEST_SetAvailableMemorySource(std::function<std::uint64_t()> source) {
  memorySource() = std::move(source);
}

}  // namespace bidlark::engine

#include "engine/host/EngineClock.h"

#include <atomic>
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
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

std::uint64_t aaGetAvailableMemory() {
  if (memorySource()) return memorySource()();
  // Opening a table sizes its page cache and its log from this, a few
  // microseconds apart: a figure read in the last tenth of a second serves
  // (reading it costs more than opening a small table).
  using Clock = std::chrono::steady_clock;
  constexpr Clock::rep kFresh = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(100)).count();
  static std::atomic<std::uint64_t> value{0};
  static std::atomic<Clock::rep> readAt{0};  // 0: never read
  const Clock::rep now = Clock::now().time_since_epoch().count();
  const Clock::rep last = readAt.load(std::memory_order_acquire);
  if (last != 0 && now - last < kFresh) return value.load(std::memory_order_relaxed);
  const std::uint64_t available = readMemAvailable();
  value.store(available, std::memory_order_relaxed);
  readAt.store(now, std::memory_order_release);
  return available;
}

void TEST_SetTickSource(std::function<std::uint32_t()> source) {
  tickSource() = std::move(source);
}

void TEST_SetAvailableMemorySource(std::function<std::uint64_t()> source) {
  memorySource() = std::move(source);
}

}  // namespace bidlark::engine

#pragma once
// The two platform measures the engine paces itself by: a millisecond tick
// (ageing the write-behind log and record pages, pacing index maintenance)
// and the physical memory available now (sizing the page cache and the log).
// Both can be replaced by tests so that time and memory are deterministic.
//
// Owns: the two installed sources (process-wide). Borrows nothing.

#include <cstdint>
#include <functional>

namespace bidlark::engine {

// Milliseconds from a steady clock, wrapping at 2^32 like any tick counter;
// compare ticks by unsigned difference.
[[nodiscard]] std::uint32_t aaGetTickCount();

// Bytes of physical memory available now (MemAvailable of /proc/meminfo;
// a conservative default when that cannot be read).
[[nodiscard]] std::uint64_t aaGetAvailableMemory();

// Test hooks: replace the tick or the memory measure; an empty function
// restores the real one. Not for production code.
void TEST_SetTickSource(std::function<std::uint32_t()> source);
void TEST_SetAvailableMemorySource(std::function<std::uint64_t()> source);

}  // namespace bidlark::engine

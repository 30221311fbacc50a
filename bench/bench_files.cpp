// File objects against the plain system calls they stand on, in one run.
//
// Workloads (fixed seed, same offsets for both sides):
//   files_disk_random_rw   200 000 positioned transfers of 256 bytes at
//                          random offsets of a 32 MB disk file, 3 reads to
//                          1 write (the engine's page and record pattern),
//                          through TDiskFile (SetPosition + ReadBuffer /
//                          WriteBuffer) against pread/pwrite on a descriptor.
//   files_disk_open_close  20 000 opens and closes of an existing file
//                          through the disk file system (sharing locks
//                          included) against open/close.
//   files_memory_rw        the random transfer workload on a 32 MB memory
//                          file against memcpy on a byte vector.
// A ratio below 1 means the file object is faster than the plain calls.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "files/DiskPlainFileSystem.h"
#include "files/MemoryPlainFileSystem.h"
#include "support/Environment.h"
#include "support/Ratio.h"

namespace {

using namespace bidlark;

constexpr std::int32_t kFileSize = 32 * 1024 * 1024;
constexpr std::int32_t kTransfer = 256;
constexpr int kOperations = 200000;
constexpr int kOpens = 20000;
constexpr int kRuns = 5;

struct Operation {
  std::int32_t offset;
  bool write;
};

std::vector<Operation> makeOperations() {
  std::mt19937 random(7);
  std::vector<Operation> ops(kOperations);
  for (auto& op : ops) {
    op.offset = static_cast<std::int32_t>(random() % (kFileSize - kTransfer));
    op.write = random() % 4 == 0;
  }
  return ops;
}

// The folder of the benchmark's files, removed at the end.
void fill(files::TAbstractFile& file) {
  std::vector<std::uint8_t> chunk(1 << 20, 0x5A);
  for (std::int32_t done = 0; done < kFileSize; done += static_cast<std::int32_t>(chunk.size()))
    file.WriteBuffer(chunk.data(), static_cast<std::int32_t>(chunk.size()));
}

// The best of kRuns timings of each side, the two sides taking turns so
// that drifts of the shared machine touch both alike.
template <typename Ours, typename Peer>
void compare(const std::string& name, const std::string& peerName, Ours&& ours, Peer&& peer) {
  double bestOurs = 1e300;
  double bestPeer = 1e300;
  for (int run = 0; run < kRuns; ++run) {
    bestOurs = std::min(bestOurs, bench::timeSeconds(ours));
    bestPeer = std::min(bestPeer, bench::timeSeconds(peer));
  }
  bench::printRatio(name, peerName, bestOurs, bestPeer);
}

void transfers(files::TAbstractFile& file, const std::vector<Operation>& ops) {
  std::uint8_t buffer[kTransfer] = {};
  for (const Operation& op : ops) {
    file.SetPosition(op.offset);
    if (op.write) {
      buffer[0] = static_cast<std::uint8_t>(op.offset);
      file.WriteBuffer(buffer, kTransfer);
    } else {
      file.ReadBuffer(buffer, kTransfer);
    }
  }
}

void benchDiskRandom(const bench::ScratchDir& dir, const std::vector<Operation>& ops) {
  files::TDiskPlainFileSystem fs(dir.path.string());
  files::TAbstractFile* file = fs.OpenFile("table.dat", true, false, false);
  fill(*file);
  const std::string path = (dir.path / "table.dat").string();
  const int fd = ::open(path.c_str(), O_RDWR);
  compare(
      "files_disk_random_rw", "pread_pwrite", [&] { transfers(*file, ops); },
      [&] {
        std::uint8_t buffer[kTransfer] = {};
        for (const Operation& op : ops) {
          if (op.write) {
            buffer[0] = static_cast<std::uint8_t>(op.offset);
            if (::pwrite(fd, buffer, kTransfer, op.offset) != kTransfer) std::abort();
          } else if (::pread(fd, buffer, kTransfer, op.offset) != kTransfer) {
            std::abort();
          }
        }
      });
  ::close(fd);
  fs.CloseFile(file);
}

void benchDiskOpenClose(const bench::ScratchDir& dir) {
  files::TDiskPlainFileSystem fs(dir.path.string());
  fs.CloseFile(fs.OpenFile("open.dat", true, false, false));
  const std::string path = (dir.path / "open.dat").string();
  compare(
      "files_disk_open_close", "open_close",
      [&] {
        for (int i = 0; i < kOpens; ++i) fs.CloseFile(fs.OpenFile("open.dat", false, false, true));
      },
      [&] {
        for (int i = 0; i < kOpens; ++i) ::close(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      });
}

volatile unsigned sink = 0;

void benchMemoryRandom(const std::vector<Operation>& ops) {
  files::TMemoryPlainFileSystem fs("bench");
  files::TAbstractFile* file = fs.OpenFile("table.dat", true, false, false);
  fill(*file);
  std::vector<std::uint8_t> data(kFileSize, 0x5A);
  compare(
      "files_memory_rw", "memcpy", [&] { transfers(*file, ops); },
      [&] {
        std::uint8_t buffer[kTransfer] = {};
        for (const Operation& op : ops) {
          if (op.write) {
            buffer[0] = static_cast<std::uint8_t>(op.offset);
            std::memcpy(data.data() + op.offset, buffer, kTransfer);
          } else {
            std::memcpy(buffer, data.data() + op.offset, kTransfer);
          }
          sink = sink + buffer[1];  // keeps the copies from being optimised away
        }
      });
}

}  // namespace

int main() {
  const bench::ScratchDir dir("bidlark-bench-files-");
  const std::vector<Operation> ops = makeOperations();
  benchDiskRandom(dir, ops);
  benchDiskOpenClose(dir);
  benchMemoryRandom(ops);
  return 0;
}

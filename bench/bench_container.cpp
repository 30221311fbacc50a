// The container against a plain file on the same disk, in one run.
//
//   container_stream_write   64 MB into one container file in 1 MB writes,
//                            then a flush; throughput ours/plain (goal >= 0.5)
//   container_stream_read    the same 64 MB read back in 1 MB reads;
//                            throughput ours/plain
//   container_random_write   10,000 writes of 768 bytes at random offsets of
//                            an 8 MB file, then a flush; time ours/plain
//                            (goal <= 5)
//   container_open_1000      opening a container of 1,000 files, against ten
//                            times the open of one with 100 (1.00 = the load
//                            grows linearly)
//
// Also prints where the time of the random writes goes (page reads and
// writes, directory page writes) and the absolute times, which on a shared
// machine are noise; the ratios are the result.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "container/DirManager.h"
#include "container/OsFile.h"
#include "container/PageFileManager.h"
#include "container/SingleFileSystem.h"
#include "container/UserFilePageMap.h"
#include "support/Ratio.h"

namespace {

using namespace bidlark::container;
namespace fs = std::filesystem;
using bidlark::bench::bestOf;
using bidlark::bench::printRatio;
using bidlark::bench::timeSeconds;

// Both file sizes have to stay whole multiples of kChunk. The loops step by full chunks and never
// trim the last one, so 64 MB is exactly 64 transfers and the 8 MB file is filled by 8.
constexpr std::int64_t kStreamBytes = 64LL << 20;
constexpr std::int32_t kChunk = 1 << 20;
constexpr std::int64_t kRandomFileBytes = 8LL << 20;
constexpr std::int32_t kRandomWrite = 768;
constexpr int kRandomCount = 10000;
constexpr int kRuns = 3;

// A folder beside the working directory (the disk the build lives on).
struct BenchDir {
  // The process ID in the name keeps two runs started from the same directory out of each other's
  // files.
  fs::path path = fs::current_path() / ("bench-container-" + std::to_string(::getpid()));
  BenchDir() { fs::create_directories(path); }
  // The error_code overload is used because a folder that cannot be removed must not throw out of
  // a destructor.
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// Gives back an open, exclusively held file that was created if needed. A failed open aborts here,
// so callers write to the result without testing it first.
OsFile createPlain(const std::string& path) {
  OsFile f;
  OsOpenMode mode;
  mode.access = OsAccess::ReadWrite;
  mode.share = OsShare::Exclusive;
  mode.create = true;
  if (f.open(path, mode) != 0) std::abort();
  return f;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_container: %s failed\n", what);
    std::exit(1);
  }
}

// The write part has to come first: its setup deletes the old file before a run but nothing
// deletes it afterwards, so the last run leaves the container and the plain file that the read
// part opens.
void streamBenchmarks(const BenchDir& dir) {
  std::vector<char> chunk(kChunk);
  // The fixed seed gives the same bytes in each run, and both sides write this one chunk over and
  // over.
  std::mt19937 rng(1);
  for (auto& c : chunk) c = static_cast<char>(rng());
  const std::string db = dir / "stream.edb";
  const std::string plain = dir / "stream.bin";

  const double oursWrite = bestOf(
      kRuns, [&] { (void)DeleteVADI(db); },
      [&] {
        TSingleFileSystem sfs(db, fmCreate);
        const std::int32_t h = sfs.FileOpen("big.dat", fmCreate);
        for (std::int64_t done = 0; done < kStreamBytes; done += kChunk)
          check(sfs.FileWrite(h, chunk.data(), kChunk) == kChunk, "container write");
        // The flush belongs to the measured work and is matched by f.sync() on the plain side.
        // Without either one, one side would be timed to the disk and the other only to a cache.
        sfs.FlushFileBuffers(h);
        sfs.FileClose(h);
      });
  const double plainWrite = bestOf(
      kRuns, [&] { fs::remove(plain); },
      [&] {
        OsFile f = createPlain(plain);
        for (std::int64_t done = 0; done < kStreamBytes; done += kChunk)
          check(f.writeAt(done, chunk.data(), kChunk) == kChunk, "plain write");
        check(f.sync() == 0, "plain sync");
      });
  std::printf("stream write 64 MB: container %.3f s, plain %.3f s\n", oursWrite, plainWrite);
  // Both sides move the same 64 MB, so the inverse of the time stands in for throughput. With 0.4
  // s against 0.2 s the arguments are 2.5 and 5, a ratio of 0.5.
  printRatio("container_stream_write_throughput", "plain_file", 1.0 / oursWrite, 1.0 / plainWrite);

  // The container is opened once, outside the measured body, so the read figure covers FileOpen,
  // the reads and FileClose but not loading the container. The plain file below is likewise opened
  // beforehand.
  TSingleFileSystem sfs(db, fmOpenReadWrite);
  const double oursRead = bestOf(
      kRuns, [] {},
      [&] {
        const std::int32_t h = sfs.FileOpen("big.dat", fmOpenRead);
        for (std::int64_t done = 0; done < kStreamBytes; done += kChunk)
          check(sfs.FileRead(h, chunk.data(), kChunk) == kChunk, "container read");
        sfs.FileClose(h);
      });
  OsFile f;
  check(f.open(plain, {}) == 0, "plain open");
  const double plainRead = bestOf(
      kRuns, [] {},
      [&] {
        for (std::int64_t done = 0; done < kStreamBytes; done += kChunk)
          check(f.readAt(done, chunk.data(), kChunk) == kChunk, "plain read");
      });
  std::printf("stream read 64 MB: container %.3f s, plain %.3f s\n", oursRead, plainRead);
  printRatio("container_stream_read_throughput", "plain_file", 1.0 / oursRead, 1.0 / plainRead);
}

// Fills both files to their full size first, so that the random writes replace existing bytes and
// never extend a file. The same offsets, in the same order, then go to both sides.
void randomWriteBenchmark(const BenchDir& dir) {
  const std::string db = dir / "random.edb";
  const std::string plain = dir / "random.bin";
  std::vector<std::int64_t> offsets(kRandomCount);
  std::mt19937_64 rng(7);
  // The modulus keeps each write inside the file: the largest offset is 8,387,839, and 768 bytes
  // from there end at 8,387,839 + 768 = 8,388,607, within the 8,388,608 bytes.
  for (auto& o : offsets) o = static_cast<std::int64_t>(rng() % (kRandomFileBytes - kRandomWrite));
  std::vector<char> data(kRandomWrite, 'r');
  std::vector<char> chunk(kChunk, 'i');

  {
    // The block ends the life of this container object before the same file is opened again below
    // with another mode.
    TSingleFileSystem sfs(db, fmCreate);
    const std::int32_t h = sfs.FileOpen("table.dat", fmCreate);
    for (std::int64_t done = 0; done < kRandomFileBytes; done += kChunk)
      check(sfs.FileWrite(h, chunk.data(), kChunk) == kChunk, "container fill");
    sfs.FileClose(h);
  }
  {
    OsFile f = createPlain(plain);
    for (std::int64_t done = 0; done < kRandomFileBytes; done += kChunk)
      check(f.writeAt(done, chunk.data(), kChunk) == kChunk, "plain fill");
    check(f.sync() == 0, "plain sync");
  }

  TSingleFileSystem sfs(db, fmOpenReadWrite | fmShareDenyWrite);
  const std::int32_t h = sfs.FileOpen("table.dat", fmOpenReadWrite);
  // One pass is all 10,000 writes followed by a single flush. The plain side likewise syncs once
  // after its last write, not after each one.
  auto oursRun = [&] {
    for (const std::int64_t o : offsets) {
      sfs.FileSeek(h, o, 0);
      check(sfs.FileWrite(h, data.data(), kRandomWrite) == kRandomWrite, "container random write");
    }
    sfs.FlushFileBuffers(h);
  };
  const double ours = bestOf(
      kRuns, [] {}, oursRun);
  OsFile f;
  check(f.open(plain, {.access = OsAccess::ReadWrite}) == 0, "plain open");
  const double peer = bestOf(
      kRuns, [] {},
      [&] {
        for (const std::int64_t o : offsets)
          check(f.writeAt(o, data.data(), kRandomWrite) == kRandomWrite, "plain");
        check(f.sync() == 0, "plain sync");
      });
  std::printf("random writes: container %.3f s, plain %.3f s\n", ours, peer);
  printRatio("container_random_write_time", "plain_file", ours, peer);

  // Where the time goes: the same writes without the flush, and the share
  // of the flush, of reading pages and of the directory entry.
  const TPageFileManager::TPageCounters before = sfs.PageFile().Counters();
  const double noFlush = timeSeconds([&] {
    for (const std::int64_t o : offsets) {
      sfs.FileSeek(h, o, 0);
      check(sfs.FileWrite(h, data.data(), kRandomWrite) == kRandomWrite, "container random write");
    }
  });
  // Taken before the flush below, so the difference to the first snapshot covers only the writes
  // themselves and whatever pages they caused to be read or written.
  const TPageFileManager::TPageCounters after = sfs.PageFile().Counters();
  const double flush = timeSeconds([&] { sfs.FlushFileBuffers(h); });
  TFFPage page;
  sfs.PageFile().AllocPageBuffer(page);
  // table.dat is the only file made in this container, so its directory entry is item 0.
  TDirectoryElement entry = sfs.Directory().Entries().Item(0);
  TIntegerArray* maps = nullptr;
  TIntegerArray* datas = nullptr;
  sfs.FileMaps().GetMaps(entry, maps, datas);
  // Reads one page per write, the one holding the write's first byte. Dividing the offset by 4064
  // gives the index into datas: offset 10,000 reads entry 2. This estimates how much of the time
  // above is page reading alone.
  const double pageReads = timeSeconds([&] {
    for (const std::int64_t o : offsets)
      (void)sfs.PageFile().ReadPage(page, (*datas)[static_cast<std::int32_t>(o / 4064)], false, "", -1);
  });
  std::printf("  10,000 writes without flush %.3f s (page reads alone %.3f s), flush %.3f s\n", noFlush,
              pageReads, flush);
  std::printf("  per run: %llu page reads, %llu page writes (%llu write transfers)\n",
              static_cast<unsigned long long>(after.PagesRead - before.PagesRead),
              static_cast<unsigned long long>(after.PagesWritten - before.PagesWritten),
              static_cast<unsigned long long>(after.WriteTransfers - before.WriteTransfers));
  sfs.FileClose(h);
}

// Builds two containers that differ only in the number of 100-byte files, then times how long each
// takes to open.
void openBenchmark(const BenchDir& dir) {
  auto make = [&](const std::string& name, int files) {
    TSingleFileSystem sfs(dir / name, fmCreate);
    const std::string content(100, 'c');
    for (int i = 0; i < files; ++i) {
      std::string fileName = "t";
      fileName += std::to_string(i);
      fileName += ".dat";
      const std::int32_t h = sfs.FileOpen(fileName, fmCreate);
      check(sfs.FileWrite(h, content.data(), 100) == 100, "small file");
      sfs.FileClose(h);
    }
  };
  make("open100.edb", 100);
  make("open1000.edb", 1000);
  auto openTime = [&](const std::string& name) {
    return bestOf(
        7, [] {},
        [&] {
          TSingleFileSystem sfs(dir / name, fmOpenReadWrite | fmShareDenyWrite);
          // t99.dat is the last file of the small container and also exists in the large one, so
          // the same lookup succeeds in both and shows that the directory was loaded.
          check(sfs.FileExists("t99.dat"), "open");
        });
  };
  const double t100 = openTime("open100.edb");
  const double t1000 = openTime("open1000.edb");
  std::printf("open: 100 files %.3f ms, 1,000 files %.3f ms\n", t100 * 1000, t1000 * 1000);
  // The peer value is ten times the small container's time. If 100 files take 0.2 ms and 1,000
  // take 3 ms, the ratio is 3 / 2 = 1.5, worse than linear growth.
  printRatio("container_open_1000_files_time", "ten_times_100_files", t1000, 10 * t100);
}

}  // namespace

int main() {
  // Declared first so that it is destroyed last: each benchmark has closed its files by the time
  // the folder is removed.
  BenchDir dir;
  streamBenchmarks(dir);
  randomWriteBenchmark(dir);
  openBenchmark(dir);
  return 0;
}

// A writer killed at random moments: every byte it wrote before the kill
// reads back afterwards, and the next writer carries on where it stopped.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "container/OsFile.h"
#include "container/PageFileManager.h"
#include "container/SingleFileSystem.h"
#include "support/TestSupport.h"

namespace bidlark::container {
namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t kWriter = fmOpenReadWrite | fmShareDenyWrite;
constexpr int kCut = 42;  // the exit status of a process whose write was cut

// For a child process: its cutAt-th write to a file reaches the file only
// up to its first block boundary (not at all when it lies within one
// block), and the process ends there with status kCut.
void cutWrite(std::int32_t cutAt) {
  static std::int32_t writes = 0;
  writes = 0;
  TEST_SetOsWriteCut({[cutAt](std::int64_t offset, std::int64_t count) -> std::int64_t {
                        if (++writes < cutAt) return count;
                        const std::int64_t boundary = (offset / 4096 + 1) * 4096;
                        return boundary < offset + count ? boundary - offset : 0;
                      },
                      [] { ::_exit(kCut); }});
}
constexpr std::int32_t kHeaderSize = 64;
constexpr std::int32_t kRecordSize = 300;

// The content of record k: a few bytes that differ from record to record.
void recordBytes(std::uint32_t k, std::uint8_t* out) {
  std::uint32_t x = k * 2654435761u + 12345u;
  for (std::int32_t i = 0; i < kRecordSize; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<std::uint8_t>(x >> 16);
  }
}

// The header: the record count, twice, so that a damaged one shows.
void headerBytes(std::uint32_t count, std::uint8_t* out) {
  std::memset(out, 0, kHeaderSize);
  std::memcpy(out, &count, 4);
  const std::uint32_t check = ~count;
  std::memcpy(out + 4, &check, 4);
}

class KillTest : public ::testing::TestWithParam<const char*> {
 protected:
  KillTest() { TEST_SetPasswordDelay(std::chrono::milliseconds(0)); }
  ~KillTest() override { TEST_SetPasswordDelay(std::chrono::milliseconds(256)); }
  std::string path() const { return (dir_ / "k.edb").string(); }
  std::string password() const { return GetParam(); }

  // Appends records (from offset base on), rewriting the header after each
  // one and reporting how many records it counts (to the pipe end report
  // when >= 0). Stops after limit records (never when limit < 0). 0 when
  // done, else the step that failed.
  int appendRecords(int report, std::int64_t base, std::int32_t limit) {
    try {
      TSingleFileSystem sfs(path(), kWriter, password());
      const std::int32_t h = sfs.FileOpen("t.dat", fmOpenReadWrite);
      if (h < 0) return 2;
      std::uint8_t header[kHeaderSize];
      if (sfs.FileRead(h, header, kHeaderSize) != kHeaderSize) return 3;
      std::uint32_t count = 0;
      std::memcpy(&count, header, 4);
      std::uint8_t record[kRecordSize];
      for (std::int32_t n = 0; n != limit; ++n) {
        recordBytes(count, record);
        sfs.FileSeek(h, base + static_cast<std::int64_t>(count) * kRecordSize, 0);
        if (sfs.FileWrite(h, record, kRecordSize) != kRecordSize) return 4;
        ++count;
        headerBytes(count, header);
        sfs.FileSeek(h, 0, 0);
        if (sfs.FileWrite(h, header, kHeaderSize) != kHeaderSize) return 5;
        if (report >= 0 && ::write(report, &count, 4) != 4) return 6;
      }
    } catch (...) {
      return 7;
    }
    return 0;
  }
  // The same in a child process, which then ends.
  [[noreturn]] void writer(int report, std::int64_t base = kHeaderSize, std::int32_t limit = -1) {
    ::_exit(appendRecords(report, base, limit));
  }

  // Waits for the writer; the last record count it reported.
  static std::uint32_t reap(pid_t pid, const int (&fds)[2], int& status) {
    ::close(fds[1]);
    ::waitpid(pid, &status, 0);
    std::uint32_t reported = 0;
    std::uint32_t value = 0;
    while (::read(fds[0], &value, 4) == 4) reported = value;
    ::close(fds[0]);
    return reported;
  }

  // What is wrong with the container after a kill; empty when nothing is.
  std::string verify(std::uint32_t reported, std::int64_t base = kHeaderSize) {
    try {
      TSingleFileSystem sfs(path(), kWriter, password());
      const std::int32_t h = sfs.FileOpen("t.dat", fmOpenRead);
      if (h < 0) return "t.dat does not open";
      const std::int64_t size = sfs.FileSize(h);
      std::vector<std::uint8_t> all(static_cast<std::size_t>(size));
      const std::int32_t got = sfs.FileRead(h, all.data(), static_cast<std::int32_t>(size));
      if (got != size)
        return "read " + std::to_string(got) + " of " + std::to_string(size) + " bytes, error " +
               std::to_string(sfs.LastError());
      std::uint32_t count = 0;
      std::uint32_t check = 0;
      std::memcpy(&count, all.data(), 4);
      std::memcpy(&check, all.data() + 4, 4);
      if (check != ~count) return "the header is damaged";
      if (count < reported)
        return "the header counts " + std::to_string(count) + " records, " + std::to_string(reported) +
               " were written";
      if (size < base + static_cast<std::int64_t>(count) * kRecordSize) return "records are missing";
      std::uint8_t record[kRecordSize];
      for (std::uint32_t k = 0; k < count; ++k) {
        recordBytes(k, record);
        if (std::memcmp(record, all.data() + base + static_cast<std::int64_t>(k) * kRecordSize,
                        kRecordSize) != 0)
          return "record " + std::to_string(k) + " differs";
      }
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  }

  bidlark::test::TempDir dir_;
};

TEST_P(KillTest, AKilledWriterLosesNoWrittenByte) {
  {
    TSingleFileSystem sfs(path(), fmCreate, password());
    const std::int32_t h = sfs.FileOpen("t.dat", fmCreate);
    ASSERT_GE(h, 0);
    std::uint8_t header[kHeaderSize];
    headerBytes(0, header);
    ASSERT_EQ(sfs.FileWrite(h, header, kHeaderSize), kHeaderSize);
  }
  std::mt19937 random(20270103);
  std::uniform_int_distribution<int> delay(0, 20000);
  std::int32_t faults = 0;
  std::int32_t rounds = 0;
  std::string first;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      writer(fds[1]);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + delay(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    const std::uint32_t reported = reap(pid, fds, status);
    ++rounds;
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself, status " << WEXITSTATUS(status);
    const std::string fault = verify(reported);
    if (!fault.empty()) {
      ++faults;
      if (first.empty()) first = fault;
      // Start again from a sound container.
      fs::remove(path());
      TSingleFileSystem sfs(path(), fmCreate, password());
      const std::int32_t h = sfs.FileOpen("t.dat", fmCreate);
      std::uint8_t header[kHeaderSize];
      headerBytes(0, header);
      ASSERT_EQ(sfs.FileWrite(h, header, kHeaderSize), kHeaderSize);
    }
  }
  std::printf("kills %d faults %d %s\n", rounds, faults, first.c_str());
  EXPECT_EQ(faults, 0) << "first: " << first;
}

// The kernel copies a write into the file cache block by block and a kill
// can stop it between two blocks. Here the writer is stopped in each of its
// writes in turn, with the write cut at its first block boundary (or, for a
// write within one block, before it): after each, everything the writer had
// reported reads back, and the next writer adds records as if nothing had
// happened. Once with records near the start of the file, once
// far enough in that their page numbers sit at the end of the first map
// page, once at the end of the second.
TEST_P(KillTest, AWriteCutAtABlockBoundaryLosesNothing) {
  constexpr std::int32_t kRecords = 6;
  for (const std::int64_t base : {std::int64_t{kHeaderSize}, std::int64_t{1010} * 4064 - 3 * kRecordSize,
                                  std::int64_t{2026} * 4064 - 3 * kRecordSize}) {
    SCOPED_TRACE("records from offset " + std::to_string(base));
    const std::string start = (dir_ / "start.edb").string();
    {
      fs::remove(path());
      TSingleFileSystem sfs(path(), fmCreate, password());
      const std::int32_t h = sfs.FileOpen("t.dat", fmCreate);
      ASSERT_GE(h, 0);
      ASSERT_EQ(sfs.FileSetSize(h, base), base);
      std::uint8_t header[kHeaderSize];
      headerBytes(0, header);
      ASSERT_EQ(sfs.FileWrite(h, header, kHeaderSize), kHeaderSize);
    }
    fs::copy_file(path(), start, fs::copy_options::overwrite_existing);
    std::int32_t cuts = 0;
    for (std::int32_t cutAt = 1;; ++cutAt) {
      SCOPED_TRACE("write " + std::to_string(cutAt) + " cut");
      fs::copy_file(start, path(), fs::copy_options::overwrite_existing);
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(fds[0]);
        cutWrite(cutAt);
        writer(fds[1], base, kRecords);
      }
      int status = 0;
      const std::uint32_t reported = reap(pid, fds, status);
      ASSERT_TRUE(WIFEXITED(status));
      if (WEXITSTATUS(status) == 0) {
        EXPECT_EQ(reported, static_cast<std::uint32_t>(kRecords));
        break;
      }
      ASSERT_EQ(WEXITSTATUS(status), kCut) << "the writer failed by itself";
      ++cuts;
      std::string fault = verify(reported, base);
      EXPECT_EQ(fault, "") << reported << " records reported";
      if (!fault.empty()) break;
      // The next writer carries on where the cut one stopped.
      ASSERT_EQ(appendRecords(-1, base, 2), 0) << "the next writer failed";
      fault = verify(reported + 2, base);
      EXPECT_EQ(fault, "") << "after the next writer";
      if (!fault.empty()) break;
    }
    EXPECT_GT(cuts, kRecords * 2);
  }
}

// A file resized with the change cut in each of its writes in turn: grown
// over pages another file left behind, and cut inside its second page. The
// file keeps its old size or gets the new one and every byte below both,
// never shows what the pages it took held, and the next writer goes on
// from there.
TEST_P(KillTest, AResizeCutInAnyWriteKeepsTheBytesBelowBothSizes) {
  constexpr std::int32_t kData = 4064;
  struct TResize {
    const char* Name;
    std::int32_t OldSize;
    std::int32_t NewSize;
  };
  for (const TResize& c : {TResize{"growth", 100, 100 + 2 * kData}, TResize{"cut", 2 * kData, kData + 900}}) {
    SCOPED_TRACE(c.Name);
    std::string kept(static_cast<std::size_t>(c.OldSize), 'k');
    for (std::size_t i = 0; i < kept.size(); ++i) kept[i] = static_cast<char>('a' + i % 23);
    const std::string start = (dir_ / "start.edb").string();
    {
      fs::remove(start);
      TSingleFileSystem sfs(start, fmCreate, password());
      std::int32_t h = sfs.FileOpen("t.dat", fmCreate);
      ASSERT_EQ(sfs.FileWrite(h, kept.data(), c.OldSize), c.OldSize);
      sfs.FileClose(h);
      h = sfs.FileOpen("junk.dat", fmCreate);
      const std::string junk(3 * kData, '\xAB');
      ASSERT_EQ(sfs.FileWrite(h, junk.data(), 3 * kData), 3 * kData);
      sfs.FileClose(h);
      ASSERT_TRUE(sfs.DeleteFile("junk.dat"));
    }
    for (std::int32_t cutAt = 1;; ++cutAt) {
      SCOPED_TRACE("write " + std::to_string(cutAt) + " cut");
      fs::copy_file(start, path(), fs::copy_options::overwrite_existing);
      const pid_t pid = ::fork();
      if (pid == 0) {
        cutWrite(cutAt);
        TSingleFileSystem sfs(path(), kWriter, password());
        const std::int32_t h = sfs.FileOpen("t.dat", fmOpenReadWrite);
        ::_exit(h >= 0 && sfs.FileSetSize(h, c.NewSize) == c.NewSize ? 0 : 2);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == kCut) << "the resize failed by itself";
      TSingleFileSystem sfs(path(), kWriter, password());
      const std::int32_t h = sfs.FileOpen("t.dat", fmOpenReadWrite);
      ASSERT_GE(h, 0);
      const std::int64_t size = sfs.FileSize(h);
      ASSERT_TRUE(size == c.OldSize || size == c.NewSize) << size;
      sfs.FileSeek(h, 3 * kData, 0);
      ASSERT_EQ(sfs.FileWrite(h, "next", 4), 4) << "the next writer failed";
      // Below both sizes the old bytes; between them (a cut kept the old
      // size) the old bytes or zeros; then zeros up to the new ones.
      const auto keep = static_cast<std::size_t>(std::min(c.OldSize, c.NewSize));
      const auto upTo = static_cast<std::size_t>(std::min<std::int64_t>(size, c.OldSize));
      const std::string expected = kept.substr(0, upTo) + std::string(3 * kData - upTo, '\0') + "next";
      std::string all(expected.size(), 'x');
      sfs.FileSeek(h, 0, 0);
      ASSERT_EQ(sfs.FileRead(h, all.data(), static_cast<std::int32_t>(all.size())),
                static_cast<std::int32_t>(all.size()));
      std::string cleared = expected;
      std::fill(cleared.begin() + static_cast<std::ptrdiff_t>(keep),
                cleared.begin() + static_cast<std::ptrdiff_t>(std::max(keep, upTo)), '\0');
      EXPECT_TRUE(all == expected || all == cleared) << "the bytes are not the old ones followed by zeros";
      if (WEXITSTATUS(status) == 0) break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Containers, KillTest, ::testing::Values("", "secret"),
                         [](const ::testing::TestParamInfo<const char*>& row) {
                           return std::string(row.param).empty() ? "Plain" : "Encrypted";
                         });

}  // namespace
}  // namespace bidlark::container

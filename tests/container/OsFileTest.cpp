#include "container/OsFile.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace bidlark::container {
namespace {

using test::TempDir;

// Returns the whole content and checks that one read delivers it in full.
std::string text(OsFile& file) {
  const std::int64_t size = file.size();
  // A failed size call gives -1, which would turn into a huge length in the cast, so it is taken
  // as 0.
  std::string out(static_cast<std::size_t>(size < 0 ? 0 : size), '\0');
  EXPECT_EQ(file.readAt(0, out.data(), size), size);
  return out;
}

// Replaces what the path held before. The file closes when the helper returns, so no lock of its
// own is left to disturb the opens under test.
void makeFile(const std::string& path, const std::string& content) {
  OsFile file;
  ASSERT_EQ(file.open(path, {.access = OsAccess::ReadWrite, .create = true}), 0);
  ASSERT_EQ(file.writeAt(0, content.data(), static_cast<std::int64_t>(content.size())),
            static_cast<std::int64_t>(content.size()));
}

// Holds back children until released, so that several open at once.
class StartGate {
 public:
  StartGate() {
    // A constructor cannot use ASSERT, so a failure is thrown and ends the test.
    if (::pipe(fds_) != 0) throw std::runtime_error("pipe");
  }
  ~StartGate() {
    // Opens the gate before the read end goes, so a child still waiting is let through.
    open();
    ::close(fds_[0]);
  }
  // A copy would own the same descriptors and close them a second time.
  StartGate(const StartGate&) = delete;
  StartGate& operator=(const StartGate&) = delete;

  // In a child: wait until the parent opens the gate.
  void wait() const {
    ::close(fds_[1]);
    char byte;
    // The parent writes nothing: read returns 0 once the last write end is closed, and that is the
    // signal. This is why a child first closes the write end it inherited, or it would wait for
    // itself. A read interrupted by a signal is tried again.
    while (::read(fds_[0], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  void open() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    // Makes a second call harmless. The destructor calls open again, and by then the old number
    // could belong to another descriptor.
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// A second process that opens a file and keeps it open until it is killed
// (release, or the object going away), so its locks die with the process.
// The child reports its open's result through a pipe and runs no test code.
class ChildOpen {
 public:
  ChildOpen(const std::string& path, const OsOpenMode& mode, const StartGate* gate = nullptr) {
    if (::pipe(up_) != 0) throw std::runtime_error("pipe");
    // If fork fails, pid_ is -1 and no child writes. The parent's write end is closed below, so
    // result() meets the end of the pipe and gives -1.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up_[0]);
      // Waits before the open, so the children compete for the file instead of opening it in the
      // order they were forked.
      if (gate != nullptr) gate->wait();
      OsFile file;
      const int rc = file.open(path, mode);
      (void)!::write(up_[1], &rc, sizeof rc);
      // The child must not return into the test program, where it would run the remaining tests a
      // second time. The loop is needed because pause returns after a handled signal.
      for (;;) ::pause();
    }
    ::close(up_[1]);
  }
  ~ChildOpen() {
    // Kills and reaps the child first; the pipe is then no longer used by it.
    release();
    ::close(up_[0]);
  }
  ChildOpen(const ChildOpen&) = delete;
  ChildOpen& operator=(const ChildOpen&) = delete;

  // The child's open result (waits up to 10 s for it; -1 when none came).
  int result() {
    if (!haveResult_) {
      // Set before waiting, so a timeout is remembered too and later calls return at once instead
      // of waiting another 10 seconds.
      haveResult_ = true;
      pollfd wait{up_[0], POLLIN, 0};
      // The end of the pipe also wakes poll, so the length of the read decides whether a result
      // really came.
      if (::poll(&wait, 1, 10000) != 1 || ::read(up_[0], &result_, sizeof result_) != sizeof result_)
        result_ = -1;
    }
    return result_;
  }
  void release() {
    // Guards the kill below: with a pid of -1 it would signal each process this user may signal,
    // and with 0 the whole process group. After the kill, waitpid returns once the child is gone,
    // so its locks are gone before the caller opens the file again.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // A repeated release does nothing, so it cannot hit another process that has received the same
    // number.
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int up_[2] = {-1, -1};
  bool haveResult_ = false;
  int result_ = -1;
};

TEST(OsFileTest, PositionedReadsAndWritesAndSize) {
  TempDir dir;
  const std::string path = dir / "data";
  OsFile file;
  ASSERT_EQ(file.open(path, {.access = OsAccess::ReadWrite, .create = true}), 0);
  EXPECT_EQ(file.size(), 0);
  EXPECT_EQ(file.writeAt(0, "hello world", 11), 11);
  // The first write ends at 11, so bytes 11 to 19 form the gap and the size becomes 20 + 4 = 24.
  EXPECT_EQ(file.writeAt(20, "tail", 4), 4);  // beyond the end: the gap reads as zeros
  EXPECT_EQ(file.size(), 24);

  char buffer[32] = {};
  EXPECT_EQ(file.readAt(6, buffer, 5), 5);
  EXPECT_EQ(std::string(buffer, 5), "world");
  // From offset 10 there are 24 - 10 = 14 bytes: the "d", nine zeros and "tail".
  EXPECT_EQ(file.readAt(10, buffer, 32), 14);  // short only at the end
  // The length is given because the literal holds zero bytes and would otherwise end at the first.
  EXPECT_EQ(std::string(buffer, 14), std::string("d\0\0\0\0\0\0\0\0\0tail", 14));
  // Reading at or past the end is no error and gives 0.
  EXPECT_EQ(file.readAt(24, buffer, 8), 0);
  EXPECT_EQ(file.readAt(100, buffer, 8), 0);

  EXPECT_EQ(file.setSize(5), 0);
  EXPECT_EQ(text(file), "hello");
  // Growing again must not bring back the " world" that was cut off; the three new bytes are
  // zeros.
  EXPECT_EQ(file.setSize(8), 0);
  EXPECT_EQ(text(file), std::string("hello\0\0\0", 8));
  EXPECT_EQ(file.sync(), 0);

  // A negative offset gives -1 with the reason in lastError, while setSize returns the code
  // itself.
  EXPECT_EQ(file.readAt(-1, buffer, 1), -1);
  EXPECT_EQ(file.lastError(), EINVAL);
  EXPECT_EQ(file.setSize(-1), EINVAL);
}

TEST(OsFileTest, ReadAccessRefusesChanges) {
  TempDir dir;
  const std::string path = dir / "data";
  makeFile(path, "content");
  // With create, read access still empties the file but may not write to it.
  for (const bool create : {false, true}) {
    SCOPED_TRACE(create);
    OsFile file;
    ASSERT_EQ(file.open(path, {.access = OsAccess::Read, .create = create}), 0);
    EXPECT_FALSE(file.canWrite());
    EXPECT_EQ(file.writeAt(0, "x", 1), -1);
    EXPECT_EQ(file.lastError(), EBADF);
    // The refused resize must leave the size alone, as the content check on the next line shows in
    // the first round.
    EXPECT_EQ(file.setSize(0), EBADF);
    EXPECT_EQ(text(file), create ? "" : "content");
  }
}

TEST(OsFileTest, OpenFailuresAndCreateTruncates) {
  TempDir dir;
  OsFile file;
  // The same object is used for the whole series, so each failed open has to leave it closed and
  // ready for the next.
  EXPECT_EQ(file.open(dir / "missing", {.access = OsAccess::ReadWrite}), ENOENT);
  EXPECT_FALSE(file.isOpen());
  EXPECT_FALSE(osFileExists(dir / "missing"));  // opening an existing file creates nothing
  EXPECT_EQ(file.open(dir.path(), {}), EISDIR);
  // A FIFO is refused at once instead of waiting for a writer.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(file.open(dir / "fifo", {}), EINVAL);
  EXPECT_EQ(file.open(dir / "fifo", {.access = OsAccess::ReadWrite}), EINVAL);
  EXPECT_FALSE(osFileInUse(dir / "fifo"));
  EXPECT_EQ(file.open(dir / "no-folder/file", {.access = OsAccess::ReadWrite, .create = true}), ENOENT);
  EXPECT_EQ(file.lastError(), ENOENT);

  const std::string path = dir / "data";
  makeFile(path, "old content");
  ASSERT_EQ(file.open(path, {.access = OsAccess::ReadWrite, .create = true}), 0);
  EXPECT_EQ(file.size(), 0);
  // The ENOENT of the earlier failure must not linger after a successful open.
  EXPECT_EQ(file.lastError(), 0);
}

// On a closed file the calls report EBADF through their usual route: -1 and lastError for reads,
// the code itself for sync.
TEST(OsFileTest, ClosedFileReportsBadDescriptor) {
  OsFile file;
  char byte;
  EXPECT_EQ(file.readAt(0, &byte, 1), -1);
  EXPECT_EQ(file.lastError(), EBADF);
  EXPECT_EQ(file.size(), -1);
  EXPECT_EQ(file.sync(), EBADF);
  file.close();  // closing a closed file is harmless
}

// The access/sharing matrix. "second" is opened while "first" is open.
struct ShareCase {
  // Becomes part of the test name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  OsAccess firstAccess;
  OsShare firstShare;
  OsAccess secondAccess;
  OsShare secondShare;
  // When true, the second open is refused with kOsSharingViolation; when false it succeeds.
  bool conflicts;
};

constexpr OsAccess R = OsAccess::Read;
constexpr OsAccess RW = OsAccess::ReadWrite;
// An open is refused when either side denies an access the other one has, whichever came first. In
// DenyWriteAfterWriter the first open denies nothing, but it writes, so the second cannot be
// granted its DenyWrite. ReadWrite counts as reading too.
constexpr ShareCase kShareCases[] = {
    {"ReadersShareFreely", R, OsShare::DenyNone, R, OsShare::DenyNone, false},
    {"WritersShareFreely", RW, OsShare::DenyNone, RW, OsShare::DenyNone, false},
    {"DenyWriteAdmitsReader", R, OsShare::DenyWrite, R, OsShare::DenyNone, false},
    {"DenyWriteRefusesWriter", R, OsShare::DenyWrite, RW, OsShare::DenyNone, true},
    {"TwoDenyWriteReaders", R, OsShare::DenyWrite, R, OsShare::DenyWrite, false},
    {"DenyWriteAfterWriter", RW, OsShare::DenyNone, R, OsShare::DenyWrite, true},
    {"DenyWriteWriterAdmitsReader", RW, OsShare::DenyWrite, R, OsShare::DenyNone, false},
    {"DenyReadRefusesReader", RW, OsShare::DenyRead, R, OsShare::DenyNone, true},
    {"DenyReadAfterReader", R, OsShare::DenyNone, RW, OsShare::DenyRead, true},
    {"ExclusiveRefusesReader", RW, OsShare::Exclusive, R, OsShare::DenyNone, true},
    {"ExclusiveReaderRefusesReader", R, OsShare::Exclusive, R, OsShare::DenyNone, true},
    {"ExclusiveAfterReader", R, OsShare::DenyNone, RW, OsShare::Exclusive, true},
    {"ExclusiveAfterExclusive", RW, OsShare::Exclusive, RW, OsShare::Exclusive, true},
};

class OsFileShareTest : public testing::TestWithParam<ShareCase> {
 protected:
  // A fatal failure during SetUp skips the test body, so no case runs against a file that was not
  // made.
  void SetUp() override {
    path_ = dir_ / "shared";
    makeFile(path_, "shared content");
  }
  OsOpenMode first() const { return {.access = GetParam().firstAccess, .share = GetParam().firstShare}; }
  OsOpenMode second(bool create = false) const {
    return {.access = GetParam().secondAccess, .share = GetParam().secondShare, .create = create};
  }
  int expected() const { return GetParam().conflicts ? kOsSharingViolation : 0; }

  TempDir dir_;
  std::string path_;
};

TEST_P(OsFileShareTest, TwoOpensInOneProcess) {
  OsFile a;
  ASSERT_EQ(a.open(path_, first()), 0);
  OsFile b;
  EXPECT_EQ(b.open(path_, second()), expected());
  // A refused open must leave the object closed; the close that follows is then harmless.
  EXPECT_EQ(b.isOpen(), !GetParam().conflicts);
  b.close();
  a.close();
  EXPECT_EQ(b.open(path_, second()), 0) << "the locks go with the closed open";
}

TEST_P(OsFileShareTest, TwoProcesses) {
  ChildOpen child(path_, first());
  // Waits until the child holds the file. Without this the parent could open it first and see no
  // conflict.
  ASSERT_EQ(child.result(), 0);
  OsFile file;
  EXPECT_EQ(file.open(path_, second()), expected());
  file.close();
  child.release();  // the child is killed: its locks die with it
  EXPECT_EQ(file.open(path_, second()), 0);
}

// Names each run after its row, so a failure shows the case instead of an index.
INSTANTIATE_TEST_SUITE_P(Matrix, OsFileShareTest, testing::ValuesIn(kShareCases),
                         [](const testing::TestParamInfo<ShareCase>& row) { return row.param.name; });

// Create-or-truncate refused by the sharing rules must not empty the file
// the other open is using.
TEST(OsFileTest, RefusedCreateLeavesContent) {
  TempDir dir;
  const std::string path = dir / "shared";
  makeFile(path, "shared content");
  for (const ShareCase& row : kShareCases) {
    // Rows without a conflict would truly empty the file, and the later rows need its 14 bytes.
    if (!row.conflicts) continue;
    SCOPED_TRACE(row.name);
    OsFile a;
    ASSERT_EQ(a.open(path, {.access = row.firstAccess, .share = row.firstShare}), 0);
    OsFile b;
    EXPECT_EQ(b.open(path, {.access = row.secondAccess, .share = row.secondShare, .create = true}),
              kOsSharingViolation);
    EXPECT_EQ(a.size(), 14);
  }
}

// Many processes asking for the same file exclusively at once: exactly one
// gets it, however their opens interleave.
TEST(OsFileTest, RacingExclusiveOpensAdmitOne) {
  TempDir dir;
  const std::string path = dir / "contended";
  makeFile(path, "x");
  for (int round = 0; round < 5; ++round) {
    StartGate gate;
    std::vector<std::unique_ptr<ChildOpen>> children;
    for (int i = 0; i < 8; ++i)
      children.push_back(std::make_unique<ChildOpen>(
          path, OsOpenMode{.access = OsAccess::ReadWrite, .share = OsShare::Exclusive}, &gate));
    gate.open();
    int winners = 0;
    for (const auto& child : children) {
      if (child->result() == 0)
        ++winners;
      else
        EXPECT_EQ(child->result(), kOsSharingViolation);
    }
    EXPECT_EQ(winners, 1);
  }
}

TEST(OsFileTest, MovedFileKeepsItsLocks) {
  TempDir dir;
  const std::string path = dir / "data";
  makeFile(path, "x");
  OsFile a;
  ASSERT_EQ(a.open(path, {.access = OsAccess::ReadWrite, .share = OsShare::Exclusive}), 0);
  OsFile moved(std::move(a));
  EXPECT_FALSE(a.isOpen());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  OsFile other;
  EXPECT_EQ(other.open(path, {}), kOsSharingViolation);
  // Assigning an empty file closes the one held so far, which frees its locks for the next open.
  moved = OsFile();
  EXPECT_EQ(other.open(path, {}), 0);
}

TEST(OsFileTest, TemporaryFileVanishes) {
  TempDir dir;
  const std::string path = dir / "scratch";
  OsFile file;
  ASSERT_EQ(
      file.open(
          path,
          {.access = OsAccess::ReadWrite, .share = OsShare::Exclusive, .create = true, .temporary = true}),
      0);
  EXPECT_FALSE(osFileExists(path));
  EXPECT_EQ(file.writeAt(0, "kept while open", 15), 15);
  EXPECT_EQ(text(file), "kept while open");
  // The name is free at once for another file.
  makeFile(path, "other");
  file.close();
  OsFile again;
  ASSERT_EQ(again.open(path, {}), 0);
  EXPECT_EQ(text(again), "other");
}

TEST(OsFileTest, FileInUse) {
  TempDir dir;
  const std::string path = dir / "data";
  makeFile(path, "x");
  EXPECT_FALSE(osFileInUse(path));
  EXPECT_FALSE(osFileInUse(dir / "missing"));
  {
    OsFile file;
    ASSERT_EQ(file.open(path, {}), 0);
    // An open in the same process counts as use, just like the one in another process below.
    EXPECT_TRUE(osFileInUse(path));
  }
  EXPECT_FALSE(osFileInUse(path));
  ChildOpen child(path, {});
  ASSERT_EQ(child.result(), 0);
  EXPECT_TRUE(osFileInUse(path));
}

TEST(OsFileTest, DeleteAndRename) {
  TempDir dir;
  const std::string a = dir / "a";
  const std::string b = dir / "b";
  makeFile(a, "first");
  makeFile(b, "second");
  EXPECT_TRUE(osFileExists(a));
  EXPECT_FALSE(osFileExists(dir.path()));
  EXPECT_TRUE(osDirectoryExists(dir.path()));

  // The refusal must leave the source in place, since the next rename still needs it.
  EXPECT_EQ(osRenameFile(a, b, /*replaceExisting=*/false), EEXIST);
  EXPECT_EQ(osRenameFile(a, dir / "c", false), 0);
  EXPECT_FALSE(osFileExists(a));
  EXPECT_EQ(osRenameFile(dir / "c", b, /*replaceExisting=*/true), 0);
  OsFile file;
  ASSERT_EQ(file.open(b, {}), 0);
  // The content that came from "a" is now under "b", so the old "second" was replaced.
  EXPECT_EQ(text(file), "first");
  EXPECT_EQ(osRenameFile(dir / "missing", dir / "d", false), ENOENT);

  // The file is still open here, and deleting its name succeeds all the same.
  EXPECT_EQ(osDeleteFile(b), 0);
  EXPECT_FALSE(osFileExists(b));
  EXPECT_EQ(osDeleteFile(b), ENOENT);
}

TEST(OsFileTest, Copy) {
  TempDir dir;
  const std::string source = dir / "source";
  const std::string target = dir / "target";
  std::string big(3 * 1024 * 1024 + 17, '\0');  // more than one copy step
  // i * 31 alone repeats every 256 bytes; adding i / 977 shifts the pattern, so a block copied to
  // the wrong place shows. At offset 0 the byte is 0, at 1,048,576 it is 49.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 977);
  makeFile(source, big);
  makeFile(target, "old longer content that must go");

  EXPECT_EQ(osCopyFile(source, target, /*failIfExists=*/true), EEXIST);
  EXPECT_EQ(osCopyFile(source, target, false), 0);
  OsFile file;
  ASSERT_EQ(file.open(target, {}), 0);
  EXPECT_EQ(text(file), big);
  file.close();

  EXPECT_EQ(osCopyFile(dir / "missing", dir / "other", false), ENOENT);
  // A failed copy must not leave an empty target behind.
  EXPECT_FALSE(osFileExists(dir / "other"));
  // Onto itself: refused before the file is emptied.
  EXPECT_EQ(osCopyFile(source, source, false), kOsSharingViolation);
  // Onto a target another open holds.
  ASSERT_EQ(file.open(target, {.access = OsAccess::Read, .share = OsShare::DenyWrite}), 0);
  EXPECT_EQ(osCopyFile(source, target, false), kOsSharingViolation);
  // The copy has to write to the target, which this open denies. The full size shows it was
  // refused before the target was emptied.
  EXPECT_EQ(file.size(), static_cast<std::int64_t>(big.size()));
  file.close();
  OsFile self;
  ASSERT_EQ(self.open(source, {}), 0);
  EXPECT_EQ(text(self), big);
}

// The folder keeps its final slash, so folder and name joined give the path again. Without a slash
// the folder is empty, and after a final slash the name is.
TEST(OsFileTest, PathParts) {
  EXPECT_EQ(osExtractFolder("/data/db/Sales.dat"), "/data/db/");
  EXPECT_EQ(osExtractFileName("/data/db/Sales.dat"), "Sales.dat");
  EXPECT_EQ(osExtractFolder("Sales.dat"), "");
  EXPECT_EQ(osExtractFileName("Sales.dat"), "Sales.dat");
  EXPECT_EQ(osExtractFolder("/data/"), "/data/");
  EXPECT_EQ(osExtractFileName("/data/"), "");
  // This code has its own text, while ordinary errno values use the text of the system.
  EXPECT_EQ(osErrorText(kOsSharingViolation), "The file is in use by another open that does not share it.");
  EXPECT_EQ(osErrorText(ENOENT), std::strerror(ENOENT));
}

}  // namespace
}  // namespace bidlark::container

// bidlark-db container ...

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "container/PageFileManager.h"
#include "container/SFSFormat.h"
#include "container/SingleFileSystem.h"
#include "support/TestSupport.h"
#include "tools/Command.h"

namespace bidlark::tools {
namespace {

namespace fs = std::filesystem;

// The unnamed namespace keeps this struct apart from the one of the same name in CommandTest.cpp.
struct ToolRun {
  int code;
  std::string out, err;
};

// Runs container commands inside the test process, each test in its own temporary folder.
// Environment variables are shared by the whole process, so a test that sets one must unset it
// again.
class ContainerCommandsTest : public ::testing::Test {
 protected:
  ContainerCommandsTest() {
    // Without the delay, tests that give wrong passwords don't have to wait. The destructor sets
    // 256 ms again for the other tests in the process.
    container::TEST_SetPasswordDelay(std::chrono::milliseconds(0));
    // A password left in the caller's environment would be picked up by the commands and could
    // turn an expected refusal into a success.
    for (const char* v : {"BIDLARK_PASSWORD", "BIDLARK_NEW_PASSWORD", "BIDLARK_FILE_PASSWORD"}) unsetenv(v);
  }
  ~ContainerCommandsTest() override { container::TEST_SetPasswordDelay(std::chrono::milliseconds(256)); }

  ToolRun run(std::vector<std::string> words, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    words.insert(words.begin(), {"bidlark-db", "container"});
    const int code = runTool(words, in, out, err);
    return {code, out.str(), err.str()};
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Writes the secret exactly as given, with no line end added, and returns the path to hand to a
  // password option.
  std::string secretFile(const std::string& name, const std::string& secret) {
    bidlark::test::writeBytes(dir_ / name, std::vector<std::uint8_t>(secret.begin(), secret.end()));
    return path(name);
  }
  std::string db() const { return path("db.edb"); }
  // The output must match exactly and is empty by default, so a command that unexpectedly prints
  // something fails here too.
  void expectOk(const ToolRun& r, const std::string& out = "") {
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
  }
  // Accepts any code but 0; the text must be the single line after the program's name.
  void expectError(const ToolRun& r, const std::string& line) {
    EXPECT_NE(r.code, 0);
    EXPECT_EQ(r.err, "bidlark-db: " + line + "\n");
  }

  bidlark::test::TempDir dir_;
};

TEST_F(ContainerCommandsTest, PutCatLsRoundTrip) {
  expectOk(run({"create", db()}));
  // The length is given because the zero byte would end the string early: 8 letters, \r\n, \0,
  // \xff and "end" make 15. The literal is split before "end" because e is a hex digit and would
  // be read as part of \xff.
  const std::string binary(
      "line one\r\n\0\xff"
      "end",
      15);
  // The folder "tables" doesn't exist yet; put makes it. The .dat ending marks a table's file,
  // which put writes only with --force.
  expectOk(run({"put", db(), "tables/sales.dat", "--force"}, binary));
  expectOk(run({"put", db(), "\\notes.txt"}, "hello"));
  expectOk(run({"put", db(), "notes.txt"}, "replaced"));
  expectOk(run({"mkdir", db(), "empty\\inner"}));
  // Names are found without regard to case and with either slash, while the listing shows them as
  // they were first written.
  expectOk(run({"cat", db(), "\\TABLES\\Sales.dat"}), binary);
  expectOk(run({"cat", db(), "notes.txt"}), "replaced");
  // Each line holds the kind, the size and the full path. Folders have size 0 and come before
  // their contents.
  expectOk(run({"ls", db()}),
           "d 0 \\empty\n"
           "d 0 \\empty\\inner\n"
           "f 8 \\notes.txt\n"
           "d 0 \\tables\n"
           "f 15 \\tables\\sales.dat\n");
  expectOk(run({"ls", db(), "tables"}), "f 15 \\tables\\sales.dat\n");
  expectOk(run({"check", db()}));
}

TEST_F(ContainerCommandsTest, RemovingFilesAndFolders) {
  expectOk(run({"create", db()}));
  expectOk(run({"put", db(), "d/f"}, "x"));
  expectError(run({"rm", db(), "d"}), "the folder \"d\" is not empty");
  expectOk(run({"rm", db(), "d\\f"}));
  expectOk(run({"rm", db(), "d"}));
  // With no text given, expectOk demands an empty listing: the folder went with the second rm, and
  // the file before it.
  expectOk(run({"ls", db()}));
  expectError(run({"rm", db(), "d"}), "no file or folder \"d\" in \"" + db() + "\"");
  expectOk(run({"put", db(), "f"}, "x"));
  expectError(run({"mkdir", db(), "f"}), "\"f\" is a file in \"" + db() + "\"");
  // put makes missing folders on the way, but can't turn the existing file "f" into one.
  expectError(run({"put", db(), "f\\g"}, "x"), "\"f\" is a file in \"" + db() + "\"");
}

TEST_F(ContainerCommandsTest, UsageErrors) {
  expectError(run({"ls", path("missing.edb")}), "no container file \"" + path("missing.edb") + "\"");
  expectOk(run({"create", db()}));
  expectError(run({"create", db()}), "\"" + db() + "\" already exists; nothing was changed");
  expectError(run({"cat", db(), "nothing"}), "no file \"nothing\" in \"" + db() + "\"");
  expectError(run({"cat", db()}), "missing argument: PATH");
  expectError(run({"ls", db(), "nowhere"}), "no folder \"nowhere\" in \"" + db() + "\"");
  bidlark::test::writeBytes(dir_ / "junk", std::vector<std::uint8_t>(600, 'j'));
  expectError(run({"ls", path("junk")}),
              "\"" + path("junk") + "\" is not a readable container: File junk has corrupted header.");
}

TEST_F(ContainerCommandsTest, Passwords) {
  const std::string pw = secretFile("pw", "s3cret\n");  // the line end is not part of it
  const std::string wrong = secretFile("wrong", "other");
  expectOk(run({"create", db(), "--password-file", pw}));
  EXPECT_TRUE(container::IsSingleFileEncrypted(db()));
  expectOk(run({"put", db(), "f", "--password-file", pw}, "data"));
  expectError(
      run({"cat", db(), "f"}),
      "the container \"" + db() +
          "\" is password-protected: give its password with --password-file FILE or BIDLARK_PASSWORD");
  expectError(run({"cat", db(), "f", "--password-file", wrong}),
              "TSingleFileSystem.Create - invalid password specified, file name = \"" + db() + "\"");
  // The variable stands in for --password-file; it is unset right after so that the later commands
  // depend on their options alone.
  setenv("BIDLARK_PASSWORD", "s3cret", 1);
  expectOk(run({"cat", db(), "f"}), "data");
  unsetenv("BIDLARK_PASSWORD");

  const std::string fresh = secretFile("fresh", "n3w");
  expectError(
      run({"passwd", db(), "--password-file", pw}),
      "give the new password with --new-password-file FILE or BIDLARK_NEW_PASSWORD (an empty one removes "
      "the protection)");
  expectOk(run({"passwd", db(), "--password-file", pw, "--new-password-file", fresh}));
  expectOk(run({"cat", db(), "f", "--password-file", fresh}), "data");
  const std::string empty = secretFile("empty", "");
  // An empty file is a given but empty password, which removes the protection. That differs from
  // giving none, which is refused above.
  expectOk(run({"passwd", db(), "--password-file", fresh, "--new-password-file", empty}));
  EXPECT_FALSE(container::IsSingleFileEncrypted(db()));
  expectOk(run({"cat", db(), "f"}), "data");
}

TEST_F(ContainerCommandsTest, FileWithItsOwnPassword) {
  {
    // The file's own password is set through the library. The block ends the object before the
    // commands open the same container.
    container::TSingleFileSystem sfs(db(), container::fmCreate);
    const std::int32_t h = sfs.FileOpen("own", container::fmCreate, "filepw");
    ASSERT_EQ(sfs.FileWrite(h, "mine", 4), 4);
    sfs.FileClose(h);
  }
  expectError(run({"cat", db(), "own"}),
              "the file \"own\" has its own password: give it with --file-password-file FILE or "
              "BIDLARK_FILE_PASSWORD");
  expectError(run({"cat", db(), "own", "--file-password-file", secretFile("bad", "nope")}),
              "wrong password for the file \"own\"");
  expectOk(run({"cat", db(), "own", "--file-password-file", secretFile("good", "filepw")}), "mine");
}

TEST_F(ContainerCommandsTest, CheckReportsDamageAndRepairRebuilds) {
  expectOk(run({"create", db()}));
  // A page carries 4064 bytes of content after its 32-byte head, so 9000 bytes take three data
  // pages, here 6, 7 and 8.
  expectOk(run({"put", db(), "a"}, std::string(9000, 'a')));
  expectOk(run({"put", db(), "b"}, std::string(100, 'b')));
  // Damage a's second data page (7) and give b's page (10) to a as well.
  auto bytes = bidlark::test::readBytes(db());
  // Page n starts 280 bytes into the file plus n times 4096. The first 32 bytes of a page are its
  // head, with the check value at offset 4.
  auto page = [&](int n) { return bytes.data() + 280 + n * 4096; };
  // One flipped bit with the check value left as it was, so this page fails its check.
  page(7)[1000] ^= 1;
  // Page 5 maps a's data pages in 4-byte entries. Offset 8 is the third, so 8 is replaced by 10,
  // which belongs to b, and page 8 is left without an owner.
  container::StoreI32(page(5) + 32 + 8, 10);
  // The map page gets a matching check value again; otherwise it would be reported as damaged
  // itself and the doubly used page would not be the finding.
  container::StoreU32(page(5) + 4, container::CountCRC(page(5) + 32, 4064, 0));
  bidlark::test::writeBytes(db(), bytes);
  const ToolRun r = run({"check", db()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "\"\\a\" data page 1 (page 7): check value mismatch\n"
            "page 10 is used by \"\\a\" and by \"\\b\"\n"
            "page 8 is marked in use but nothing uses it\n");
  EXPECT_EQ(r.err, "bidlark-db: 3 problems found in \"" + db() + "\"\n");

  // This attempt must change nothing, since the next repair expects the very same damage.
  expectError(run({"repair", db(), "--stop-on-error"}),
              "the repair of \"" + db() + "\" failed (code 0); the container is unchanged");
  // The repair counts pages from 1, so its "page 2 of 3" is what check calls data page 1. Losses
  // give code 1 even though the rebuilt container passes the check below.
  const ToolRun repaired = run({"repair", db()});
  EXPECT_EQ(repaired.code, 1);
  EXPECT_EQ(repaired.out,
            "File \"\\a\": page 2 of 3 failed the page check; kept as read, may hold wrong bytes. \n"
            "File \"\\b\": page 1 of 1 also belongs to another file; copied, may hold its bytes. \n"
            "The original is kept as \"" +
                db() + "0\"; remove it once the repair is checked. \n");
  EXPECT_EQ(repaired.err, "bidlark-db: repaired with losses: 2 entries of \"" + db() +
                              "\" could not be kept whole (see above); the original is kept as \"" + db() +
                              "0\"\n");
  expectOk(run({"check", db()}));
  EXPECT_TRUE(fs::exists(db() + "0"));
}

TEST_F(ContainerCommandsTest, RepairPrintsItsLog) {
  expectOk(run({"create", db()}));
  // 5000 bytes need two data pages, which together hold 2 * 4064 = 8128 bytes, the size the repair
  // arrives at.
  expectOk(run({"put", db(), "bad"}, std::string(5000, 'x')));
  expectOk(run({"put", db(), "good"}, "fine"));
  auto bytes = bidlark::test::readBytes(db());
  std::uint8_t* entry = bytes.data() + 280 + 4 * 4096 + 32;  // the first entry, "bad"
  // Sets the size in the entry to 2^40 = 1099511627776, far more than the file's pages can hold.
  container::StoreI64(entry + 4, std::int64_t{1} << 40);
  // Without a new check value the page itself would count as damaged, and not just the size in it.
  // On this page the value covers 3584 bytes, not the 4064 of the pages above.
  container::StoreU32(bytes.data() + 280 + 4 * 4096 + 4,
                      container::CountCRC(bytes.data() + 280 + 4 * 4096 + 32, 3584, 0));
  bidlark::test::writeBytes(db(), bytes);
  const ToolRun repaired = run({"repair", db()});
  EXPECT_EQ(repaired.code, 1);
  EXPECT_EQ(repaired.out,
            "File \"\\bad\": its page map was damaged; rebuilt from the pages it still names. \n"
            "File \"\\bad\" cut from 1099511627776 to 8128 bytes. \n"
            "The rebuilt container holds 2 files of 8132 bytes; the original holds 2 files of 1099511627780 "
            "bytes. \n"
            "The original is kept as \"" +
                db() + "0\"; remove it once the repair is checked. \n");
  EXPECT_NE(repaired.err.find("repaired with losses: 1 entry"), std::string::npos) << repaired.err;
  // The true length of 5000 is lost with the size, so the file keeps its two pages whole, 3128
  // bytes more than were put in.
  expectOk(run({"ls", db()}), "f 8128 \\bad\nf 4 \\good\n");
}

// An empty password means that none is passed; a null listing means that ls only has to succeed
// and its text is not compared.
struct FixtureCase {
  const char* file;
  const char* password;
  const char* listing;
};

TEST_F(ContainerCommandsTest, FixturesListAndCheckClean) {
  const FixtureCase cases[] = {
      {"sales-plain.edb", "", "f 723112 \\Sales.dat\nf 233992 \\Sales.idx\n"},
      {"sales-container-pw.edb", "Bidlark-test-1", "f 362112 \\Sales.dat\nf 117992 \\Sales.idx\n"},
      {"sales-table-pw.edb", "", nullptr},
      {"notes-blob.edb", "", nullptr},
  };
  const std::string pw = secretFile("pw", "Bidlark-test-1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto source = bidlark::test::testdataDir() / "databases" / c.file;
    std::vector<std::string> extra;
    // The password field only decides whether the option is added; the password itself comes from
    // the file written above.
    if (*c.password) extra = {"--password-file", pw};
    // Takes the words by value and returns them with the options added, so both commands get the
    // same ones.
    auto with = [&](std::vector<std::string> words) {
      words.insert(words.end(), extra.begin(), extra.end());
      return words;
    };
    const ToolRun listed = run(with({"ls", source.string()}));
    EXPECT_EQ(listed.code, 0) << listed.err;
    if (c.listing != nullptr) {
      EXPECT_EQ(listed.out, c.listing);
    }
    // Opens the shared fixture in place, without a copy, which holds only as long as the commands
    // run here do not write.
    expectOk(run(with({"check", source.string()})));
  }
}

// Another program holding the container open: a child process that opens it
// in the given mode and keeps it open until the object goes.
class OtherProgram {
 public:
  // Returns only after the child has reported, so the container is already held when the test goes
  // on. The byte on the ready pipe is 1 when the open worked and 0 when it raised.
  OtherProgram(const std::string& path, std::uint16_t mode) {
    int ready[2];
    int go[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(go), 0);
    pid_ = ::fork();
    // The child has to close its own copy of the go pipe's write end. With that copy open, its
    // read would never see the end of the pipe and the destructor would wait forever.
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      char c = 0;
      try {
        // The object ends with the try block, before _exit, so the container is closed by its
        // destructor and not just by the end of the process.
        container::TSingleFileSystem sfs(path, mode);
        c = 1;
        (void)!::write(ready[1], &c, 1);
        (void)!::read(go[0], &c, 1);
      } catch (...) {
        (void)!::write(ready[1], &c, 1);
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char c = 0;
    // The parent has closed its write end, so if the child dies without reporting, read returns 0
    // and the test fails instead of hanging.
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 1) << "the other program could not open " << path;
    ::close(ready[0]);
  }
  // Closing the pipe ends the child's read and lets it close the container. Waiting for the child
  // makes sure the container is free before the next command runs.
  ~OtherProgram() {
    ::close(go_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // A copy would close the same descriptor and wait for the same child a second time.
  OtherProgram(const OtherProgram&) = delete;
  OtherProgram& operator=(const OtherProgram&) = delete;

 private:
  pid_t pid_ = -1;
  int go_ = -1;
};

// One command to try while another program holds the container. The writes field tells whether a
// reader is enough to keep it out; a writer keeps out all of them.
struct SecondCommand {
  const char* name;
  std::vector<std::string> words;  // after the container path
  std::string input;
  bool writes;
};

TEST_F(ContainerCommandsTest, WhileAnotherProgramWritesEveryOtherCommandIsRefused) {
  expectOk(run({"create", db()}));
  expectOk(run({"put", db(), "a"}, "first"));
  const std::string newPassword = secretFile("np", "fresh");
  const SecondCommand commands[] = {
      {"put", {"put", db(), "b"}, "second", true},
      {"put over", {"put", db(), "a"}, "replaced", true},
      {"rm", {"rm", db(), "a"}, "", true},
      {"mkdir", {"mkdir", db(), "d"}, "", true},
      {"repair", {"repair", db()}, "", true},
      {"passwd", {"passwd", db(), "--new-password-file", newPassword}, "", true},
      {"ls", {"ls", db()}, "", false},
      {"cat", {"cat", db(), "a"}, "", false},
      {"check", {"check", db()}, "", false},
  };
  const std::string inUse = "the container \"" + db() + "\" is in use by another program";
  // Taken before anything is refused, to show at the end that the refused commands did not change
  // a single byte.
  const auto before = bidlark::test::readBytes(db());
  {
    OtherProgram writer(db(), container::fmOpenReadWrite | container::fmShareDenyWrite);
    for (const auto& c : commands) {
      SCOPED_TRACE(c.name);
      expectError(run(c.words, c.input), inUse);
    }
  }
  {
    // A reader keeps writers out; other readers share with it.
    OtherProgram reader(db(), container::fmOpenRead | container::fmShareDenyWrite);
    for (const auto& c : commands) {
      SCOPED_TRACE(c.name);
      if (c.writes) {
        expectError(run(c.words, c.input), inUse);
      } else {
        // Only the code is compared, since each of the reading commands prints something
        // different.
        EXPECT_EQ(run(c.words, c.input).code, 0);
      }
    }
  }
  EXPECT_EQ(bidlark::test::readBytes(db()), before);
  // Once the other program is gone the same kind of command works again, so the refusals left no
  // lasting lock.
  expectOk(run({"put", db(), "b"}, "second"));
}

TEST_F(ContainerCommandsTest, AWrongPasswordPassingTheFormatsCheckIsRefused) {
  // "wrong-18454" passes the protected fixture's 16-bit password check.
  const std::string path = dir_ / "pw.edb";
  // Works on a copy, since repair and passwd would write to the container if the password were
  // accepted.
  fs::copy_file(bidlark::test::testdataDir() / "databases" / "sales-container-pw.edb", path);
  const auto before = bidlark::test::readBytes(path);
  const std::string wrong = secretFile("wrong", "wrong-18454");
  // An empty new password would remove the protection, so accepting the wrong one here would
  // rewrite the container.
  const std::string fresh = secretFile("fresh", "");
  const std::string refused =
      "TSingleFileSystem.Create - invalid password specified, file name = \"" + path + "\"";
  expectError(run({"ls", path, "--password-file", wrong}), refused);
  expectError(run({"repair", path, "--password-file", wrong}), refused);
  expectError(run({"passwd", path, "--password-file", wrong, "--new-password-file", fresh}), refused);
  // A 16-bit check lets about one wrong password in 65536 through. The unchanged bytes show that
  // the refusal comes before anything is written.
  EXPECT_EQ(bidlark::test::readBytes(path), before);
}

TEST_F(ContainerCommandsTest, NamesAndTableFilesAreGuarded) {
  expectOk(run({"create", db()}));
  const std::string longest(259, 'n');
  expectOk(run({"put", db(), longest}, "fits"));
  // Shares its first 259 characters with the name just stored. If names were cut to fit, this put
  // would overwrite that file; the cat below shows that it still holds "fits".
  const std::string tooLong = longest + "x";
  expectError(run({"put", db(), tooLong}, "other"),
              "the name \"" + std::string(40, 'n') +
                  "...\" is longer than 259 characters, the most a container holds");
  // The limit counts for each name in a path, not for the path as a whole; the message quotes the
  // name without its folder.
  expectError(run({"mkdir", db(), "d\\" + tooLong}),
              "the name \"" + std::string(40, 'n') +
                  "...\" is longer than 259 characters, the most a container holds");
  expectOk(run({"cat", db(), longest}), "fits");
  // The ending is compared without regard to case, and a folder in front makes no difference.
  for (const char* table : {"Sales.dat", "t\\Sales.IDX", "Notes.bdf", "Notes.bif", "Notes.blb"}) {
    SCOPED_TRACE(table);
    expectError(
        run({"put", db(), table}, "x"),
        "\"" + std::string(table) +
            "\" is a file of a table; replacing it through put can break the table: give --force to do it");
  }
  expectOk(run({"put", db(), "Sales.dat", "--force"}, "x"));
  // Only the last ending counts, so this name passes without --force.
  expectOk(run({"put", db(), "Sales.dat.txt"}, "not a table's"));
  // Capitals sort before small letters, so the Sales files come first although the long name was
  // added earlier.
  expectOk(run({"ls", db()}), "f 1 \\Sales.dat\nf 13 \\Sales.dat.txt\nf 4 \\" + longest + "\n");
}

TEST_F(ContainerCommandsTest, AContainerWhoseMapPageFailsItsCheckIsReadAndMended) {
  expectOk(run({"create", db()}));
  expectOk(run({"put", db(), "a"}, std::string(9000, 'a')));
  auto bytes = bidlark::test::readBytes(db());
  // Flips one bit in the content of page 1 and leaves its check value alone.
  bytes[280 + 4096 + 32 + 2000] ^= 4;  // the first free-space map page fails its check
  bidlark::test::writeBytes(db(), bytes);
  // Read-only, the pages it covers count as in use; the check names it.
  expectOk(run({"ls", db()}), "f 9000 \\a\n");
  const ToolRun check = run({"check", db()});
  EXPECT_NE(check.code, 0);
  // rfind from position 0 matches only at the very start, so the page's own finding must come
  // first, whatever lines follow it.
  EXPECT_EQ(check.out.rfind("PFS page 0 (page 1): check value mismatch\n", 0), 0u) << check.out;
  // A writable open (here the repair's) rebuilds the maps from the pages in use.
  expectOk(run({"repair", db(), "--stop-on-error"}));
  expectOk(run({"cat", db(), "a"}), std::string(9000, 'a'));
  expectOk(run({"check", db()}));
}

TEST_F(ContainerCommandsTest, AKilledPutLeavesTheOldContentOrTheNew) {
  // 3 MiB make the put long enough for the kill to land in the middle of it. Both contents have
  // the same length, so a mixture would show only in the bytes.
  const std::string oldContent(3 << 20, 'o');
  const std::string newContent(3 << 20, 'n');
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    // create refuses an existing file, so the last round's container has to go first.
    fs::remove(db());
    expectOk(run({"create", db()}));
    expectOk(run({"put", db(), "f"}, oldContent));
    // The put runs in a process of its own, killed 1 ms after the fork in the first round and 18.5
    // ms after it in the last, to stop it at different stages.
    const pid_t pid = ::fork();
    if (pid == 0) {
      (void)run({"put", db(), "f"}, newContent);
      ::_exit(0);
    }
    ::usleep(static_cast<useconds_t>(1000 + round * 2500));
    ::kill(pid, SIGKILL);
    // Waiting for the killed child makes sure that it no longer holds the container when the next
    // command opens it.
    int status = 0;
    ::waitpid(pid, &status, 0);
    const ToolRun cat = run({"cat", db(), "f"});
    ASSERT_EQ(cat.code, 0) << cat.err;
    EXPECT_TRUE(cat.out == oldContent || cat.out == newContent) << cat.out.size() << " bytes";
    const ToolRun check = run({"check", db()});
    if (check.code != 0) {
      // Only pages the stopped write left taken, said as such.
      EXPECT_NE(check.out.find("no data is lost"), std::string::npos) << check.out;
      const ToolRun repaired = run({"repair", db()});
      // Code 0 means that the repair lost nothing; a repair with losses returns 1.
      EXPECT_EQ(repaired.code, 0) << repaired.out << repaired.err;
      expectOk(run({"check", db()}));
    }
    const ToolRun again = run({"cat", db(), "f"});
    EXPECT_TRUE(again.out == cat.out);
  }
}

TEST_F(ContainerCommandsTest, ARebuildLeftoverIsReportedAndKept) {
  expectOk(run({"create", db()}));
  // Three bytes are enough to stand for the leftover, since it is recognised by its name beside
  // the container.
  bidlark::test::writeBytes(db() + "_new", {1, 2, 3});
  const std::string note =
      "bidlark-db: note: \"" + db() + "\" (an interrupted rebuild left \"" + db() + "_new\" beside it)\n";
  const ToolRun ls = run({"ls", db()});
  // The leftover doesn't stop reading: ls succeeds and puts the note on the error output, away
  // from the listing.
  EXPECT_EQ(ls.code, 0);
  EXPECT_EQ(ls.err, note);
  const ToolRun repaired = run({"repair", db()});
  EXPECT_NE(repaired.code, 0);
  EXPECT_EQ(repaired.out, "File \"" + db() +
                              "_new\" is left from an interrupted rebuild and was not touched; move it "
                              "away or remove it, then try again. \n");
  // The repair would need this name for its own new container, so it stops instead of writing over
  // what may be the only rebuilt copy.
  EXPECT_EQ(bidlark::test::readBytes(db() + "_new"), (std::vector<std::uint8_t>{1, 2, 3}));
  // What an older rebuild killed between its two renames left: no
  // container at the name, the original moved aside.
  fs::rename(db(), db() + "0");
  // With the container itself missing, the error line also names both leftovers, so a user can see
  // that the original still exists under another name.
  expectError(run({"ls", db()}), "no container file \"" + db() + "\" (an interrupted rebuild left \"" + db() +
                                     "_new\", \"" + db() + "0\" beside it)");
}

}  // namespace
}  // namespace bidlark::tools

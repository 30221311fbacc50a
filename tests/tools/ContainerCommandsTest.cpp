// bidlark-db container ...

#include <gtest/gtest.h>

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

struct ToolRun {
  int code;
  std::string out, err;
};

class ContainerCommandsTest : public ::testing::Test {
 protected:
  ContainerCommandsTest() {
    container::TEST_SetPasswordDelay(std::chrono::milliseconds(0));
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
  std::string secretFile(const std::string& name, const std::string& secret) {
    bidlark::test::writeBytes(dir_ / name, std::vector<std::uint8_t>(secret.begin(), secret.end()));
    return path(name);
  }
  std::string db() const { return path("db.edb"); }
  void expectOk(const ToolRun& r, const std::string& out = "") {
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
  }
  void expectError(const ToolRun& r, const std::string& line) {
    EXPECT_NE(r.code, 0);
    EXPECT_EQ(r.err, "bidlark-db: " + line + "\n");
  }

  bidlark::test::TempDir dir_;
};

TEST_F(ContainerCommandsTest, PutCatLsRoundTrip) {
  expectOk(run({"create", db()}));
  const std::string binary(
      "line one\r\n\0\xff"
      "end",
      15);
  expectOk(run({"put", db(), "tables/sales.dat", "--force"}, binary));
  expectOk(run({"put", db(), "\\notes.txt"}, "hello"));
  expectOk(run({"put", db(), "notes.txt"}, "replaced"));
  expectOk(run({"mkdir", db(), "empty\\inner"}));
  expectOk(run({"cat", db(), "\\TABLES\\Sales.dat"}), binary);
  expectOk(run({"cat", db(), "notes.txt"}), "replaced");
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
  expectOk(run({"ls", db()}));
  expectError(run({"rm", db(), "d"}), "no file or folder \"d\" in \"" + db() + "\"");
  expectOk(run({"put", db(), "f"}, "x"));
  expectError(run({"mkdir", db(), "f"}), "\"f\" is a file in \"" + db() + "\"");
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
  expectOk(run({"passwd", db(), "--password-file", fresh, "--new-password-file", empty}));
  EXPECT_FALSE(container::IsSingleFileEncrypted(db()));
  expectOk(run({"cat", db(), "f"}), "data");
}

TEST_F(ContainerCommandsTest, FileWithItsOwnPassword) {
  {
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
  expectOk(run({"put", db(), "a"}, std::string(9000, 'a')));
  expectOk(run({"put", db(), "b"}, std::string(100, 'b')));
  // Damage a's second data page (7) and give b's page (10) to a as well.
  auto bytes = bidlark::test::readBytes(db());
  auto page = [&](int n) { return bytes.data() + 280 + n * 4096; };
  page(7)[1000] ^= 1;
  container::StoreI32(page(5) + 32 + 8, 10);
  container::StoreU32(page(5) + 4, container::CountCRC(page(5) + 32, 4064, 0));
  bidlark::test::writeBytes(db(), bytes);
  const ToolRun r = run({"check", db()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "\"\\a\" data page 1 (page 7): check value mismatch\n"
            "page 10 is used by \"\\a\" and by \"\\b\"\n"
            "page 8 is marked in use but nothing uses it\n");
  EXPECT_EQ(r.err, "bidlark-db: 3 problems found in \"" + db() + "\"\n");

  expectError(run({"repair", db(), "--stop-on-error"}),
              "the repair of \"" + db() + "\" failed (code 0); the container is unchanged");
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
  expectOk(run({"put", db(), "bad"}, std::string(5000, 'x')));
  expectOk(run({"put", db(), "good"}, "fine"));
  auto bytes = bidlark::test::readBytes(db());
  std::uint8_t* entry = bytes.data() + 280 + 4 * 4096 + 32;  // the first entry, "bad"
  container::StoreI64(entry + 4, std::int64_t{1} << 40);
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
  expectOk(run({"ls", db()}), "f 8128 \\bad\nf 4 \\good\n");
}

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
    if (*c.password) extra = {"--password-file", pw};
    auto with = [&](std::vector<std::string> words) {
      words.insert(words.end(), extra.begin(), extra.end());
      return words;
    };
    const ToolRun listed = run(with({"ls", source.string()}));
    EXPECT_EQ(listed.code, 0) << listed.err;
    if (c.listing != nullptr) {
      EXPECT_EQ(listed.out, c.listing);
    }
    expectOk(run(with({"check", source.string()})));
  }
}

}  // namespace
}  // namespace bidlark::tools

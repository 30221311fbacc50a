// Container and file passwords, control questions, changing the password.

#include <gtest/gtest.h>

#include <chrono>

#include "ContainerTestSupport.h"
#include "container/PageFileManager.h"
#include "container/SingleFileSystem.h"
#include "support/TestSupport.h"

namespace bidlark::container {
namespace {

using test::messageOf;
using test::pattern;
using test::readWhole;
using test::writeWhole;

// Most steps build a container in a block of its own, so that it is closed before the path is
// opened again or its raw bytes are read.
class PasswordTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name = "p.edb") const { return (dir_ / name).string(); }
  // Leaves a closed container holding one file "f", so a later open has to rely on what was
  // stored.
  void makeProtected(const std::string& password = "right", const std::string& question = "Pet?",
                     const std::string& answer = "Rex") {
    TSingleFileSystem sfs(path(), fmCreate, password, question, answer);
    writeWhole(sfs, "f", content_);
  }
  // Built from the path at the time of the call, because the folder differs for each test.
  std::string invalidPassword() const {
    return "TSingleFileSystem.Create - invalid password specified, file name = \"" + path() + "\"";
  }
  bidlark::test::TempDir dir_;
  const std::string content_ = pattern(10000);
};

TEST_F(PasswordTest, RightWrongAndEmptyPassword) {
  makeProtected();
  {
    TSingleFileSystem sfs(path(), fmOpenReadWrite, "right");
    EXPECT_TRUE(sfs.GetEncrypted());
    EXPECT_EQ(readWhole(sfs, "f"), content_);
  }
  // The match is exact: a different case, a trailing space or no password at all is refused. The
  // constructor throws, so no object comes out of a failed open.
  for (const char* wrong : {"wrong", "", "Right", "right "})
    EXPECT_EQ(messageOf([&] { TSingleFileSystem sfs(path(), fmOpenRead, wrong); }), invalidPassword())
        << wrong;
  EXPECT_TRUE(IsSingleFileEncrypted(path()));
  EXPECT_TRUE(IsPasswordValid(path(), "right"));
  EXPECT_FALSE(IsPasswordValid(path(), "wrong"));
}

TEST_F(PasswordTest, ContainerWithoutPasswordTakesAnyPassword) {
  {
    TSingleFileSystem sfs(path(), fmCreate);
    writeWhole(sfs, "f", "x");
  }
  EXPECT_FALSE(IsSingleFileEncrypted(path()));
  EXPECT_TRUE(IsPasswordValid(path(), "whatever"));
  // With no password set there is nothing to compare, so an unneeded one is ignored instead of
  // refused.
  TSingleFileSystem sfs(path(), fmOpenRead, "whatever");
  EXPECT_FALSE(sfs.GetEncrypted());
  EXPECT_EQ(sfs.PGetControlQuestion(), "");
  std::string recovered = "unchanged";
  // Returns true for whatever answer is given, since nothing stands between the caller and the
  // container.
  EXPECT_TRUE(RestorePasswordByControlAnswer(path(), "any", recovered));
}

TEST_F(PasswordTest, ControlQuestionIsReadableWithoutThePassword) {
  makeProtected("right", "Name of the first pet?", "Rex");
  std::string question;
  GetControlQuestion(path(), question);
  EXPECT_EQ(question, "Name of the first pet?");
  std::string recovered;
  EXPECT_FALSE(RestorePasswordByControlAnswer(path(), "Max", recovered));
  // The right answer gives back the password itself, not just permission to set a new one.
  EXPECT_TRUE(RestorePasswordByControlAnswer(path(), "Rex", recovered));
  EXPECT_EQ(recovered, "right");
  TSingleFileSystem sfs(path(), fmOpenRead, "right");
  EXPECT_EQ(sfs.PGetControlQuestion(), "Name of the first pet?");
}

TEST_F(PasswordTest, WithoutQuestionNothingCanBeRecovered) {
  makeProtected("right", "", "");
  // Starts as "x", so the check below proves that the call clears the string when there is no
  // question.
  std::string question = "x";
  GetControlQuestion(path(), question);
  EXPECT_EQ(question, "");
  std::string recovered;
  // An empty answer must not count as a match for the empty one given at creation, or a password
  // without a question could be had by anybody.
  EXPECT_FALSE(RestorePasswordByControlAnswer(path(), "", recovered));
  EXPECT_FALSE(RestorePasswordByControlAnswer(path(), "anything", recovered));
}

TEST_F(PasswordTest, LengthLimits) {
  // The limits are inclusive: 32 characters for the password and 100 for the question are accepted
  // below, 33 and 101 are refused.
  EXPECT_EQ(messageOf([&] { TSingleFileSystem sfs(path(), fmCreate, std::string(33, 'p')); }),
            "Password length should be shorter then 32");
  EXPECT_EQ(messageOf([&] { TSingleFileSystem sfs(path(), fmCreate, "p", std::string(101, 'q'), "a"); }),
            "Question length should be shorter then 100");
  const std::string longest(32, 'p');
  { TSingleFileSystem sfs(path(), fmCreate, longest, std::string(100, 'q'), "a"); }
  EXPECT_TRUE(IsPasswordValid(path(), longest));
  std::string recovered;
  EXPECT_TRUE(RestorePasswordByControlAnswer(path(), "a", recovered));
  // A password of the greatest length must come back whole, without its last character cut off.
  EXPECT_EQ(recovered, longest);
}

TEST_F(PasswordTest, EveryCheckTakesTheDelayButAnEmptyPasswordNone) {
  TPasswordHeader header;
  // The header exists in memory alone, so the times below measure the checks and no file access.
  CreatePasswordHeader(header, "pw", "q", "a");
  TEST_SetPasswordDelay(std::chrono::milliseconds(256));
  std::string key;
  // Uses the steady clock, so a change of the system time during the test cannot distort the
  // result.
  auto timed = [](auto&& fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::steady_clock::now() - start;
  };
  // A lower bound holds on a slow machine too. Right and wrong passwords must both reach it.
  EXPECT_GE(timed([&] { EXPECT_TRUE(CheckPassword(header, "pw", key)); }), std::chrono::milliseconds(256));
  EXPECT_GE(timed([&] { EXPECT_FALSE(CheckPassword(header, "nope", key)); }), std::chrono::milliseconds(256));
  EXPECT_GE(timed([&] { EXPECT_TRUE(CheckAnswer(header, "a", key)); }), std::chrono::milliseconds(256));
  // An empty password is turned down without the delay. The limit of 100 ms lies well below 256
  // but leaves room for a busy machine.
  EXPECT_LT(timed([&] { EXPECT_FALSE(CheckPassword(header, "", key)); }), std::chrono::milliseconds(100));
  // The delay outlives this test, so it is set to zero again to keep later password checks from
  // waiting.
  TEST_SetPasswordDelay(std::chrono::milliseconds(0));
}

TEST_F(PasswordTest, FileWithItsOwnPassword) {
  {
    TSingleFileSystem sfs(path(), fmCreate);
    writeWhole(sfs, "secret", content_, "filepw");
  }
  TSingleFileSystem sfs(path(), fmOpenReadWrite);
  // The file's protection is separate from the container's, which itself stays unencrypted.
  EXPECT_FALSE(sfs.GetEncrypted());
  EXPECT_TRUE(sfs.IsFileEncrypted("secret"));
  // A wrong password and a missing one both give -1 instead of an exception, unlike opening a
  // protected container.
  EXPECT_EQ(sfs.FileOpen("secret", fmOpenRead, "wrong"), -1);
  EXPECT_EQ(sfs.FileOpen("secret", fmOpenRead), -1);
  EXPECT_FALSE(sfs.IsPasswordValid("secret", "wrong"));
  EXPECT_TRUE(sfs.IsPasswordValid("secret", "filepw"));
  EXPECT_EQ(readWhole(sfs, "secret", "filepw"), content_);
  // Its pages are enciphered with its own key.
  const auto bytes = bidlark::test::readBytes(path());
  // The search needs the explicit length, since the bytes include zeros. Finding the first 64
  // bytes of the content would mean they were stored as plain text.
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()).find(content_.substr(0, 64)),
      std::string::npos);
}

TEST_F(PasswordTest, FilePasswordQuestion) {
  TSingleFileSystem sfs(path(), fmCreate);
  EXPECT_GE(sfs.FileCreate("secret", "filepw", "Colour?", "blue"), 0);
  EXPECT_GE(sfs.FileCreate("plain"), 0);
  std::string question;
  sfs.GetControlQuestion("secret", question);
  EXPECT_EQ(question, "Colour?");
  // The string still holds "Colour?" from the call before, so the empty result shows that it is
  // cleared.
  sfs.GetControlQuestion("plain", question);
  EXPECT_EQ(question, "");
  std::string recovered;
  EXPECT_TRUE(sfs.RestorePasswordByControlAnswer("secret", "blue", recovered));
  EXPECT_EQ(recovered, "filepw");
  EXPECT_FALSE(sfs.RestorePasswordByControlAnswer("secret", "red", recovered));
  // A file without a password answers true to anything, as a container does, whereas a missing
  // file answers false.
  EXPECT_TRUE(sfs.RestorePasswordByControlAnswer("plain", "x", recovered));
  EXPECT_FALSE(sfs.RestorePasswordByControlAnswer("missing", "x", recovered));
  TPasswordHeader header;
  ASSERT_TRUE(sfs.GetPasswordHeader("secret", header));
  sfs.SetPasswordHeader("plain", header);  // the Encrypted byte stays as it was
  EXPECT_FALSE(sfs.IsFileEncrypted("plain"));
  EXPECT_FALSE(sfs.GetPasswordHeader("missing", header));
}

TEST_F(PasswordTest, ChangingOnlyTheQuestionKeepsThePageKey) {
  makeProtected("right", "Old?", "old");
  std::string keyBefore;
  {
    TSingleFileSystem sfs(path(), fmOpenReadWrite, "right");
    keyBefore = sfs.PageFile().PageKey();
    std::vector<double> seen;
    // Collects each reported percentage; the flag passed by reference is left untouched.
    sfs.SetOnProgress([&](TSingleFileSystem&, bool&, double p) { seen.push_back(p); });
    // The password is the same as before, so the pages need no new encryption. Progress therefore
    // goes from 0 straight to 100.
    EXPECT_TRUE(sfs.ChangeEncryption("right", "New?", "new"));
    EXPECT_EQ(seen, (std::vector<double>{0, 100}));
    EXPECT_EQ(sfs.PageFile().PageKey(), keyBefore);
    EXPECT_EQ(readWhole(sfs, "f"), content_);
  }
  std::string question;
  GetControlQuestion(path(), question);
  EXPECT_EQ(question, "New?");
  std::string recovered;
  EXPECT_TRUE(RestorePasswordByControlAnswer(path(), "new", recovered));
  EXPECT_EQ(recovered, "right");
  TSingleFileSystem sfs(path(), fmOpenRead, "right");
  // Read again from the closed and reopened container, so the unchanged key is the one on disk and
  // not a leftover in memory.
  EXPECT_EQ(sfs.PageFile().PageKey(), keyBefore);
  EXPECT_EQ(readWhole(sfs, "f"), content_);
}

TEST_F(PasswordTest, NewPasswordRekeysTheContainer) {
  makeProtected("right");
  {
    TSingleFileSystem sfs(path(), fmOpenReadWrite, "right");
    ASSERT_TRUE(sfs.CreateDir("d"));
    // A file with its own password, placed in a folder, must come through the change of the
    // container's password with its own one still valid.
    writeWhole(sfs, "d\\own", "own password", "filepw");
    // Copied before the change, because the page file holds the new key afterwards.
    const std::string oldKey = sfs.PageFile().PageKey();
    ASSERT_TRUE(sfs.ChangeEncryption("changed", "Q?", "A"));
    EXPECT_NE(sfs.PageFile().PageKey(), oldKey);
    EXPECT_EQ(readWhole(sfs, "f"), content_);  // usable at once
  }
  EXPECT_FALSE(IsPasswordValid(path(), "right"));
  TSingleFileSystem sfs(path(), fmOpenRead, "changed");
  // The content was written under the old key and is read here under the new one, so the existing
  // pages must have been converted too.
  EXPECT_EQ(readWhole(sfs, "f"), content_);
  EXPECT_EQ(readWhole(sfs, "d\\own", "filepw"), "own password");
  EXPECT_EQ(sfs.PGetControlQuestion(), "Q?");
}

TEST_F(PasswordTest, EmptyPasswordRemovesTheProtection) {
  makeProtected("right");
  {
    TSingleFileSystem sfs(path(), fmOpenReadWrite, "right");
    // An empty password means no encryption, so the pages have to be written back as plain text.
    ASSERT_TRUE(sfs.ChangeEncryption("", "", ""));
    EXPECT_FALSE(sfs.GetEncrypted());
  }
  EXPECT_FALSE(IsSingleFileEncrypted(path()));
  const auto bytes = bidlark::test::readBytes(path());
  // The reverse of the check for an encrypted file: a run of 4,064 content bytes must now stand
  // readable in the raw file.
  EXPECT_NE(std::string(bytes.begin(), bytes.end()).find(content_.substr(0, 4064)), std::string::npos);
  TSingleFileSystem sfs(path(), fmOpenRead);
  EXPECT_EQ(readWhole(sfs, "f"), content_);
}

TEST_F(PasswordTest, PlainContainerGetsAPassword) {
  {
    TSingleFileSystem sfs(path(), fmCreate);
    writeWhole(sfs, "f", content_);
    // The file was written before there was a password, so its pages must be encrypted afterwards.
    // With no question set, this password could not be recovered by an answer.
    ASSERT_TRUE(sfs.ChangeEncryption("fresh", "", ""));
  }
  EXPECT_TRUE(IsSingleFileEncrypted(path()));
  TSingleFileSystem sfs(path(), fmOpenRead, "fresh");
  EXPECT_EQ(readWhole(sfs, "f"), content_);
}

// The container's own password check is 16 bits wide: about one wrong
// password in 65,536 passes it. "wrong-18454" is one for the protected
// fixture (found by trying "wrong-0", "wrong-1", ... against its header).
constexpr char kPassesTheCheck[] = "wrong-18454";

class WrongPasswordPassingTheCheckTest : public ::testing::Test {
 protected:
  WrongPasswordPassingTheCheckTest() { TEST_SetPasswordDelay(std::chrono::milliseconds(0)); }
  ~WrongPasswordPassingTheCheckTest() override { TEST_SetPasswordDelay(std::chrono::milliseconds(256)); }
  bidlark::test::TempDir dir_;
};

TEST_F(WrongPasswordPassingTheCheckTest, IsRefusedAndChangesNothing) {
  const std::string path = test::copyFixture(dir_.path(), "sales-container-pw.edb");
  const auto before = bidlark::test::readBytes(path);
  {
    // The fixture's header really lets it through.
    TPageFileManager pageFile(path, fmOpenRead, kPassesTheCheck, "", "", false, 4, 16);
    ASSERT_TRUE(pageFile.PasswordValid());
  }
  EXPECT_FALSE(IsPasswordValid(path, kPassesTheCheck));
  EXPECT_TRUE(IsPasswordValid(path, "Bidlark-test-1"));
  const std::string refused =
      "TSingleFileSystem.Create - invalid password specified, file name = \"" + path + "\"";
  for (const std::uint16_t mode :
       {std::uint16_t(fmOpenRead | fmShareDenyNone), std::uint16_t(fmOpenReadWrite | fmShareDenyWrite)})
    EXPECT_EQ(messageOf([&] { TSingleFileSystem sfs(path, mode, kPassesTheCheck); }), refused);
  EXPECT_EQ(bidlark::test::readBytes(path), before);
  TSingleFileSystem sfs(path, fmOpenRead | fmShareDenyNone, "Bidlark-test-1");
  EXPECT_EQ(test::listAll(sfs), (std::vector<std::string>{"\\Sales.dat", "\\Sales.idx"}));
}

}  // namespace
}  // namespace bidlark::container

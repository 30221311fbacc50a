// Two programs on one database: the second (a forked process, with an engine
// of its own) gets the container read-only, reads it, and every attempt to
// change it is refused without a byte written.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "DatasetTestSupport.h"
#include "dataset/Database.h"
#include "dataset/TableSession.h"
#include "engine/DataManager.h"

namespace bidlark::dataset::test {
namespace {

namespace fs = std::filesystem;

// What the second program sees, one line per step.
std::string secondProgram(const fs::path& path) {
  std::string report;
  // Turns one step into one report line, from either the text fn returns or the message it throws.
  // A refused step ends there and the next still runs, so one refusal does not hide the others.
  auto step = [&report](const std::string& name, auto&& fn) {
    try {
      report += name + ": " + fn() + "\n";
    } catch (const std::exception& e) {
      report += name + ": " + e.what() + "\n";
    }
  };
  TDareDatabase database;
  database.SetDatabaseFileName(path.string());
  step("connect", [&] {
    database.Open();
    return std::string(database.GetReadOnly() ? "read-only" : "writable");
  });
  auto session = salesSession(path);
  step("open", [&] {
    session->Open();
    return std::string(session->GetReadOnly() ? "read-only, " : "writable, ") +
           std::to_string(readSales(*session).size()) + " records";
  });
  step("add", [&] {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(session->DataManager()->GetRecordBufferSize()));
    session->AddRecord(buffer.data());
    return std::string("added");
  });
  // Session and database are closed before the remaining steps, so their refusals do not come from
  // this process's own open session.
  session->Close();
  database.Close();
  step("delete table", [&] {
    database.DeleteTable("Sales");
    return std::string("deleted");
  });
  // Compacting and changing the encryption answer a refusal with false, while adding, deleting and
  // creating throw. Both kinds end up as one report line.
  step("compact", [&] {
    std::string log;
    return std::string(database.CompactDatabase(log) ? "compacted" : "refused");
  });
  step("password", [&] { return std::string(database.ChangeEncryption("new") ? "changed" : "refused"); });
  step("create", [&] {
    database.CreateDatabase();
    return std::string("created");
  });
  return report;
}

class TwoProgramsTest : public EngineTest {};

TEST_F(TwoProgramsTest, TheSecondProgramGetsTheDatabaseReadOnly) {
  const fs::path path = dir_ / "shop.edb";
  makeSalesTable(path, 10);

  int toChild[2];
  int fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  // The fork comes before this test opens its database and session, so the child inherits neither
  // and has to open its own.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(toChild[1]);
    close(fromChild[0]);
    char go = 0;
    // Blocks until the parent has the database open. If the parent ends first, read returns 0 and
    // the child leaves with 2, which works only because the child closed its own copy of the write
    // end.
    if (read(toChild[0], &go, 1) != 1) _exit(2);
    const std::string report = secondProgram(path);
    const ssize_t written = write(fromChild[1], report.data(), report.size());
    // Leaves at once, without returning into the test framework, which would otherwise run on in
    // both processes.
    _exit(written == static_cast<ssize_t>(report.size()) ? 0 : 3);
  }
  close(toChild[0]);
  // If the parent kept this write end open, the read loop below would never see the end of the
  // report.
  close(fromChild[1]);

  // The first program holds the database open for writing.
  TDareDatabase database;
  database.SetDatabaseFileName(path.string());
  database.Open();
  EXPECT_FALSE(database.GetReadOnly());
  auto session = salesSession(path);
  session->Open();
  EXPECT_FALSE(session->GetReadOnly());
  // Taken with database and session already open, so the comparison at the end covers only what
  // happens from here on.
  const auto before = bidlark::test::readBytes(path);

  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  std::string report;
  char buffer[4096];
  // Reads until the child's exit closes the pipe. This has to come before waitpid, since a child
  // blocked on a full pipe would never exit.
  for (ssize_t n; (n = read(fromChild[0], buffer, sizeof buffer)) > 0;)
    report.append(buffer, static_cast<std::size_t>(n));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(toChild[1]);
  close(fromChild[0]);

  EXPECT_EQ(report,
            "connect: read-only\n"
            "open: read-only, 10 records\n"
            "add: Error in TDareDataSet.InternalAddRecord - table is read only.\n"
            "delete table: Error in TDareDataManager.DeleteTable - Sales.idx file cannot be deleted.\n"
            "compact: refused\n"
            "password: refused\n"
            "create: TDareDatabaseManager.CreateDatabase - cannot create database file \"" +
                path.string() + "\".\n");
  EXPECT_EQ(bidlark::test::readBytes(path), before);
  // The first program goes on as before.
  EXPECT_EQ(readSales(*session).size(), 10u);
}

}  // namespace
}  // namespace bidlark::dataset::test

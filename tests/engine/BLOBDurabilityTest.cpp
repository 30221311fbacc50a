// What a process killed in the middle of a flush leaves of the BLOB values:
// the crash is simulated by taking the table's files as they stand at the
// moment of the kill (the log written to the data file, the BLOB index not
// yet saved) and opening a table on exactly those bytes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "BLOBTestSupport.h"
#include "engine/EngineTestAccess.h"
#include "files/DiskPlainFileSystem.h"
#include "support/TestSupport.h"

namespace bidlark::engine::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
const char* const kTableFiles[] = {".dat", ".idx", ".bif", ".bdf"};

// The files of a table as a kill would leave them.
using TCrashImage = std::map<std::string, Bytes>;

TCrashImage TakeCrashImage(TBLOBTable& t) {
  TCrashImage image;
  for (const char* ext : kTableFiles) image[ext] = t.table().FileBytes(ext);
  return image;
}

// Closes the table (whatever it flushes is then overwritten) and puts the
// crash image in place of its files.
void RestoreCrashImage(TBLOBTable& t, const TCrashImage& image) {
  t.table().Close();
  for (const auto& [ext, bytes] : image) t.table().WriteFile(ext, bytes);
}

// Every row's value, read through the table.
std::vector<std::vector<Bytes>> AllValues(TBLOBTable& t) {
  std::vector<std::vector<Bytes>> values;
  for (std::int32_t r = 0; r < t.dm().BLOBRowCount(); ++r) {
    values.push_back({t.Read(kBodyField, r), t.Read(kPictureField, r), t.Read(kDataField, r)});
  }
  return values;
}

// How many of the values the table held at the last durable save no longer
// read back as they were (a damaged value fails its check string).
int LostValues(TBLOBTable& t, const std::vector<std::vector<Bytes>>& durable) {
  int lost = 0;
  for (std::size_t r = 0; r < durable.size(); ++r) {
    for (const std::int32_t field : {kBodyField, kPictureField, kDataField}) {
      const std::size_t k = field == kBodyField ? 0 : field == kPictureField ? 1 : 2;
      try {
        if (t.Read(field, static_cast<std::int32_t>(r)) != durable[r][k]) ++lost;
      } catch (const std::exception& e) {
        ADD_FAILURE() << "row " << r << ", field " << field << ": " << e.what();
        ++lost;
      }
    }
  }
  return lost;
}

// One change after the last durable save that frees blocks, followed by
// writes that need blocks, all in one flush.
struct TFreeThenWriteCase {
  const char* Name;
  std::function<void(TBLOBTable&)> Change;
};

const TFreeThenWriteCase kFreeThenWriteCases[] = {
    {"DeletedValue",
     [](TBLOBTable& t) {
       t.dm().aaDeleteBLOBValue(kBodyField, 0);
       t.Write(kBodyField, 1, RandomBytes(1500, 9));
     }},
    {"EmptiedValue",
     [](TBLOBTable& t) {
       t.Write(kDataField, 2, {});
       t.Write(kDataField, 0, RandomBytes(900, 9));
     }},
    {"RemovedRow",
     [](TBLOBTable& t) {
       t.dm().aaDeleteBLOBRecord(1);
       (void)t.dm().aaDeleteRecord(0, 1);
       const std::int32_t r = t.AddRecord("new");
       t.Write(kBodyField, r, RandomBytes(2500, 9));
       t.Write(kDataField, r, RandomBytes(600, 10));
     }},
};

void PrintTo(const TFreeThenWriteCase& c, std::ostream* os) {
  *os << c.Name;
}

class BLOBFreedBlocksTest : public testing::TestWithParam<TFreeThenWriteCase> {};

TEST_P(BLOBFreedBlocksTest, AKillBeforeTheIndexIsSavedKeepsEveryValueTheSavedIndexNames) {
  TBLOBTable t;
  for (std::uint32_t i = 0; i < 3; ++i) {
    const std::int32_t r = t.AddRecord("r" + std::to_string(i));
    t.Write(kBodyField, r, TextBytes(1200 + 100 * i, i));
    t.Write(kDataField, r, RandomBytes(700 + 50 * i, i));
  }
  t.dm().FlushBuffers();
  const std::vector<std::vector<Bytes>> durable = AllValues(t);

  GetParam().Change(t);
  engine::TEngineTestAccess::BufferLog(t.dm())->FlushBuffers();  // the kill comes before the index is saved
  const TCrashImage crash = TakeCrashImage(t);
  RestoreCrashImage(t, crash);

  ASSERT_EQ(t.table().Open(), otrSuccess) << t.dm().GetOpenErrorMessage();
  ASSERT_EQ(t.dm().BLOBRowCount(), 3);
  EXPECT_EQ(LostValues(t, durable), 0);
}

INSTANTIATE_TEST_SUITE_P(Changes, BLOBFreedBlocksTest, testing::ValuesIn(kFreeThenWriteCases),
                         [](const auto& row) { return std::string(row.param.Name); });

// ---- writers killed while freed blocks are reused ----

std::vector<TaaFieldDef> MemoFields() {
  return {{"ID", ftAutoInc, 0, false}, {"Name", ftString, 20, false}, {"Notes", ftMemo, 0, false}};
}
constexpr std::int32_t kNotes = 1;

// The memo of the record with this ID: its length and bytes follow from the
// ID, so a stale block or another record's value cannot pass for it.
Bytes MemoFor(std::int32_t id) {
  Bytes memo(40 + static_cast<std::size_t>(id * 37 % 1500));
  std::uint32_t x = static_cast<std::uint32_t>(id) * 2654435761U + 1;
  for (auto& b : memo) {
    x = x * 1664525U + 1013904223U;
    b = static_cast<std::uint8_t>('a' + (x >> 24) % 26);
  }
  return memo;
}

// Adds records with memos, and after each second one empties the memo of
// an earlier record, adds the next (whose memo may take the freed blocks)
// and writes the earlier memo again. Flushes often; reports the record
// count on disk after each flush.
[[noreturn]] void MemoRewriter(const std::string& folder, int reportFd) {
  try {
    files::TDiskPlainFileSystem fs(folder);
    TaaPlainDatabaseAccess database(&fs, files::fsmDisk);
    TDareDataManager dm("Memos", &database);
    if (dm.OpenTable() != otrSuccess) _exit(2);
    engine::TEngineTestAccess::BufferLog(dm)->MaxEntries = 9;
    const std::int32_t started = -1;
    if (write(reportFd, &started, sizeof started) != sizeof started) _exit(3);
    auto add = [&] {
      const std::int32_t id = dm.GetTableHeader().AutoIncValue + 1;
      const std::int32_t row = dm.GetRecordCount();
      dm.aaAddBLOBRecord();
      TaaMemoryBlobStream memo(MemoFor(id));
      dm.aaWriteBLOBValue(&memo, kNotes, row);
      Bytes record = TRecordBuilder(dm).Text("Name", "memo " + std::to_string(id)).Build();
      record.resize(static_cast<std::size_t>(dm.GetRecordBufferSize()));
      (void)dm.aaAddRecord(record.data(), 0);
      if (engine::TEngineTestAccess::BufferLog(dm)->EntryCount() == 0) {
        const std::int32_t flushed = dm.GetRecordCount();
        if (write(reportFd, &flushed, sizeof flushed) != sizeof flushed) _exit(3);
      }
    };
    for (;;) {
      add();
      const std::int32_t count = dm.GetRecordCount();
      if (count < 3 || count % 2 != 0) continue;
      const std::int32_t r = (count * 7919) % (count - 1);
      dm.aaDeleteBLOBValue(kNotes, r);
      add();
      TaaMemoryBlobStream memo(MemoFor(r + 1));  // record r has ID r + 1
      dm.aaWriteBLOBValue(&memo, kNotes, r);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "writer: %s\n", e.what());
  }
  _exit(4);
}

TEST(BLOBKilledRewriterTest, NoMemoEverReadsAnotherValuesBytes) {
  bidlark::test::TempDir folder;
  {
    files::TDiskPlainFileSystem fs(folder.path().string());
    TaaPlainDatabaseAccess database(&fs, files::fsmDisk);
    TDareDataManager dm("Memos", &database);
    dm.CreateTable(MemoFields(), {});
  }
  std::mt19937 random(20270103);
  std::int32_t damaged = 0;
  std::int32_t everFlushed = 0;
  for (int round = 0; round < 14; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    bidlark::test::TReportingChild writer(
        [&](int reportFd) { MemoRewriter(folder.path().string(), reportFd); });
    std::int32_t first = 0;
    ASSERT_TRUE(writer.Read(first)) << "no start";
    usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(0, 60'000)(random)));
    const int status = writer.Kill();
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself, status " << status;
    std::int32_t flushed = 0;
    for (std::int32_t n = 0; writer.Read(n);) flushed = std::max(flushed, n);

    files::TDiskPlainFileSystem fs(folder.path().string());
    TaaPlainDatabaseAccess database(&fs, files::fsmDisk);
    TDareDataManager dm("Memos", &database);
    ASSERT_EQ(dm.OpenTable(), otrSuccess) << dm.GetOpenErrorMessage();
    const std::int32_t count = dm.GetRecordCount();
    ASSERT_GE(count, flushed) << "a completed flush was lost";
    for (std::int32_t r = 0; r < count; ++r) {
      // A memo emptied before the kill may still be empty; any other value
      // than its own is damage.
      TaaMemoryBlobStream memo;
      try {
        dm.aaReadBLOBValue(&memo, kNotes, r);
        const Bytes bytes = memo.ReadAll();
        if (!bytes.empty() && bytes != MemoFor(r + 1)) ++damaged;
      } catch (const std::exception& e) {
        ADD_FAILURE() << "record " << r << ": " << e.what();
        ++damaged;
      }
    }
    everFlushed = std::max(everFlushed, flushed);
    if (count > 2000) dm.EmptyTable();
    dm.CloseTable();
  }
  EXPECT_EQ(damaged, 0) << "memos that read as another value's bytes";
  EXPECT_GT(everFlushed, 0) << "the writers never got a record to disk";
}

// ---- records without a BLOB row ----

// A dataset that opens the table to repair it.
class TRepairingDataset : public TTestDataset {
 public:
  bool GetRepairing() const override { return true; }
};

// Five records with a memo each, whose BLOB index is the one saved when
// there were three: records 3 and 4 have no BLOB row. The table is closed.
class BLOBMissingRowsTest : public testing::Test {
 protected:
  BLOBMissingRowsTest() {
    for (std::uint32_t i = 0; i < 3; ++i) Add(i);
    t.dm().FlushBuffers();
    const Bytes oldIndex = t.table().FileBytes(".bif");
    for (std::uint32_t i = 3; i < 5; ++i) Add(i);
    t.table().Close();
    t.table().WriteFile(".bif", oldIndex);
    before = TakeCrashImage(t);
  }

  void Add(std::uint32_t i) {
    const std::int32_t r = t.AddRecord("r" + std::to_string(i));
    t.Write(kBodyField, r, TextBytes(800 + i, i));
  }
  bool FilesUnchanged() { return TakeCrashImage(t) == before; }

  static constexpr const char* kRefusal =
      "Error in TDareDataManager.LoadBLOBHeadersFromDisk - file \"Notes.bif\" has no BLOB row for 2 of the 5 "
      "records: their BLOB values are missing. Open the table read-only, or repair it.";

  TBLOBTable t;
  TCrashImage before;
};

TEST_F(BLOBMissingRowsTest, AWritableOpenIsRefusedAndChangesNoFile) {
  EXPECT_THAT([&] { (void)t.table().Open(); },
              testing::ThrowsMessage<bidlark::Exception>(testing::StrEq(kRefusal)));
  EXPECT_FALSE(t.dm().GetTableOpened());
  t.table().Close();
  EXPECT_TRUE(FilesUnchanged());
}

TEST_F(BLOBMissingRowsTest, AReadOnlyOpenReadsThemAsEmptyAndWritesNothing) {
  engine::TEngineTestAccess::TableReadOnly(t.dm()) = true;
  ASSERT_EQ(t.table().Open(), otrSuccess) << t.dm().GetOpenErrorMessage();
  EXPECT_EQ(t.dm().GetBLOBRowsMissingAtOpen(), 2);
  for (std::uint32_t i = 0; i < 3; ++i)
    EXPECT_EQ(t.Read(kBodyField, static_cast<std::int32_t>(i)), TextBytes(800 + i, i));
  EXPECT_TRUE(t.Read(kBodyField, 3).empty());
  t.table().Close();
  EXPECT_TRUE(FilesUnchanged());
}

TEST_F(BLOBMissingRowsTest, AWritableDatasetJoiningAReadOnlyOneIsRefused) {
  TTestDataset reader;
  reader.ReadOnly = true;
  ASSERT_EQ(t.dm().ConnectDataset(&reader), otrSuccess);
  TTestDataset writer;
  EXPECT_THAT([&] { (void)t.dm().ConnectDataset(&writer); },
              testing::ThrowsMessage<bidlark::Exception>(testing::StrEq(kRefusal)));
  EXPECT_EQ(t.dm().GetDatasetCount(), 1);
  EXPECT_TRUE(t.dm().GetTableReadOnly());
  t.dm().DisconnectDataset(&reader);
  EXPECT_TRUE(FilesUnchanged());
}

TEST_F(BLOBMissingRowsTest, TheRepairGivesThemEmptyValuesAndKeepsTheOthers) {
  TRepairingDataset repair;
  ASSERT_EQ(t.dm().ConnectDataset(&repair), otrSuccess) << t.dm().GetOpenErrorMessage();
  EXPECT_EQ(t.dm().GetBLOBRowsMissingAtOpen(), 2);
  t.dm().DisconnectDataset(&repair);
  ASSERT_EQ(t.table().Open(), otrSuccess) << t.dm().GetOpenErrorMessage();
  EXPECT_EQ(t.dm().GetBLOBRowsMissingAtOpen(), 0);
  ASSERT_EQ(t.dm().BLOBRowCount(), 5);
  for (std::uint32_t i = 0; i < 3; ++i)
    EXPECT_EQ(t.Read(kBodyField, static_cast<std::int32_t>(i)), TextBytes(800 + i, i));
  EXPECT_TRUE(t.Read(kBodyField, 4).empty());
}

}  // namespace
}  // namespace bidlark::engine::test

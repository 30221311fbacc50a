// Record add, update and delete: record IDs, dense physical numbering, the
// log entries each change leaves, encryption of logged records, and the
// log flushing itself.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "codec/Exception.h"
#include "engine/EngineTestAccess.h"
#include "engine/support/LittleEndian.h"

namespace bidlark::engine::test {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

std::vector<TaaFieldDef> Fields() {
  return {{"ID", ftAutoInc, 0, false}, {"Name", ftString, 12, false}, {"Qty", ftInteger, 0, false}};
}

// Sets no ID, since adding assigns one. Tests that hand the bytes to aaAddRecord themselves first
// resize them to GetRecordBufferSize.
std::vector<std::uint8_t> Rec(TDareDataManager& dm, const std::string& name, std::int32_t qty) {
  return TRecordBuilder(dm).Text("Name", name).Int("Qty", qty).Build();
}

// The position in the result is the physical record number, so the list shows both which records
// remain and where each one lies.
std::vector<std::int32_t> PhysicalIDs(TEngineTestTable& t) {
  std::vector<std::int32_t> ids;
  for (const auto& r : t.Records()) ids.push_back(t.dm().GetRecordID(r.data()));
  return ids;
}

// The bytes of the newest log entry.
std::vector<std::uint8_t> LastLogged(TDareDataManager& dm, std::int32_t* recNo = nullptr) {
  // Needs at least one pending entry: back() on an empty list is undefined. Call it before
  // anything flushes the log.
  const TaaBufferLogRecord& e = engine::TEngineTestAccess::BufferLog(dm)->Entries.back();
  if (recNo) *recNo = e.RecNo;
  const std::uint8_t* b = engine::TEngineTestAccess::BufferLog(dm)->Buffers().Buffer(e.BufferIndex);
  // Returns a copy, so the bytes can still be compared after the log has moved on.
  return std::vector<std::uint8_t>(
      b, b + engine::TEngineTestAccess::BufferLog(dm)->Buffers().Size(e.BufferIndex));
}

class RecordChangesTest : public ::testing::Test {
 protected:
  TDareDataManager& dm() { return table.dm(); }
  // Declared before the table, so it is built first and destroyed last: the table is opened, used
  // and closed under the fake tick.
  TFakeTick tick;
  TEngineTestTable table{Fields()};
};

TEST_F(RecordChangesTest, AddAssignsRisingIDs) {
  std::vector<std::uint8_t> r = Rec(dm(), "first", 1);
  // Makes room for the whole record buffer, because the add writes the new ID back into it.
  r.resize(static_cast<std::size_t>(dm().GetRecordBufferSize()));
  // The result is the physical record number, counted from 0, while IDs start at 1.
  EXPECT_EQ(dm().aaAddRecord(r.data(), 0), 0);
  EXPECT_EQ(dm().GetRecordID(r.data()), 1) << "the new ID is written into the caller's buffer";
  EXPECT_EQ(dm().GetRecordCount(), 1);
  EXPECT_EQ(dm().GetChangeCount(), 1);
  std::int32_t loggedRec = -1;
  EXPECT_EQ(LastLogged(dm(), &loggedRec),
            std::vector<std::uint8_t>(r.begin(), r.begin() + dm().GetRecordSize()));
  EXPECT_EQ(loggedRec, 0);

  // The value set is the next ID handed out, not the last one used: the add below gets 50 and the
  // one after it 51.
  dm().SetAutoIncValue(50);
  EXPECT_EQ(table.Add(Rec(dm(), "second", 2)), 50);
  // Deleting the newest record does not give its ID back.
  (void)dm().aaDeleteRecord(0, 1);
  EXPECT_EQ(table.Add(Rec(dm(), "third", 3)), 51);
  // Record 1 held ID 50 until it was deleted, so the third add takes that physical number again
  // but under a new ID.
  EXPECT_EQ(PhysicalIDs(table), (std::vector<std::int32_t>{1, 51}));
}

TEST_F(RecordChangesTest, DeleteMovesTheLastRecordIntoTheGap) {
  // Gives IDs 1 to 5 in records 0 to 4, named r0 to r4.
  for (int i = 0; i < 5; ++i) table.Add(Rec(dm(), "r" + std::to_string(i), i));
  // Copied before the delete, since record 4 no longer exists afterwards.
  const auto lastBytes = table.Records()[4];
  const std::size_t entries = engine::TEngineTestAccess::BufferLog(dm())->Entries.size();
  (void)dm().aaDeleteRecord(0, 2);
  EXPECT_EQ(dm().GetRecordCount(), 4);
  // Record 2 (ID 3) goes and record 4 (ID 5) takes its number, so the numbering stays without
  // gaps. By ID the records are now 0, 1, 3, 2, as IDs 1, 2, 4, 5.
  EXPECT_EQ(PhysicalIDs(table), (std::vector<std::int32_t>{1, 2, 5, 4}));
  EXPECT_EQ(table.Records()[2], lastBytes);
  // The natural order still lists the records by ID.
  EXPECT_EQ(dm().GetIndexArray(0).ToVector(), (std::vector<std::int32_t>{0, 1, 3, 2}));
  // Logged: the former last record's bytes as a write to record 2.
  ASSERT_EQ(engine::TEngineTestAccess::BufferLog(dm())->Entries.size(), entries + 1);
  std::int32_t loggedRec = -1;
  EXPECT_EQ(LastLogged(dm(), &loggedRec), lastBytes);
  // The entry names the slot written to, not the number the bytes came from; that is what puts the
  // moved record in its new place in the file.
  EXPECT_EQ(loggedRec, 2);
  // Deleting the last physical record logs nothing.
  (void)dm().aaDeleteRecord(0, 3);
  EXPECT_EQ(engine::TEngineTestAccess::BufferLog(dm())->Entries.size(), entries + 1);
  EXPECT_EQ(PhysicalIDs(table), (std::vector<std::int32_t>{1, 2, 5}));
  // Five adds and two deletes. The second delete counts although it left no log entry.
  EXPECT_EQ(dm().GetChangeCount(), 7);
  // What was changed reads back the same after the files caught up.
  table.Reopen();
  EXPECT_EQ(PhysicalIDs(table), (std::vector<std::int32_t>{1, 2, 5}));
  // The moved record came from the fifth add, so it still carries the name r4 after the reopen.
  EXPECT_EQ(FieldText(dm(), table.Records()[2].data(), "Name"), "r4");
}

TEST_F(RecordChangesTest, UpdateReplacesTheBytesAndKeepsTheID) {
  for (int i = 0; i < 3; ++i) table.Add(Rec(dm(), "r" + std::to_string(i), i));
  // Copies of every index array, as the originals may change with the update below.
  std::vector<std::vector<std::int32_t>> before;
  for (const auto& a : engine::TEngineTestAccess::IndexArrays(dm())) before.push_back(a.ToVector());
  const std::int32_t changes = dm().GetChangeCount();
  // Same keys, so no index moves; the new bytes are logged all the same.
  std::vector<std::uint8_t> same = table.Records()[1];
  (void)dm().aaUpdateRecord(same.data(), 0, 1);
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(dm().GetIndexArray(i).ToVector(), before[i]);
  EXPECT_EQ(LastLogged(dm()), same);
  EXPECT_EQ(dm().GetChangeCount(), changes + 1);
  // Three adds used IDs 1 to 3; an update takes no new ID, so the counter stays.
  EXPECT_EQ(dm().GetTableHeader().AutoIncValue, 3);

  std::vector<std::uint8_t> changed =
      TRecordBuilder(dm()).Text("Name", "renamed").Int("Qty", 9).ID(2).Build();
  (void)dm().aaUpdateRecord(changed.data(), 0, 1);
  // Record 1 holds ID 2, which is why the replacement was built with that ID: the update keeps it
  // while the field values change.
  EXPECT_EQ(FieldText(dm(), table.Records()[1].data(), "Name"), "renamed");
  EXPECT_EQ(dm().GetRecordID(table.Records()[1].data()), 2);
  table.Reopen();
  EXPECT_EQ(FieldInt(dm(), table.Records()[1].data(), "Qty"), 9);
}

// With one record the only valid number is 0. The update is tried with 1, just past the end, and
// the delete with -1, just before the start.
TEST_F(RecordChangesTest, RecordNumbersOutOfRangeAreRefused) {
  table.Add(Rec(dm(), "only", 1));
  std::vector<std::uint8_t> r = Rec(dm(), "x", 2);
  const std::int32_t changes = dm().GetChangeCount();
  EXPECT_THAT(
      [&] { (void)dm().aaUpdateRecord(r.data(), 0, 1); },
      ThrowsMessage<Exception>(StrEq("TDareDataManager.aaUpdateRecord - invalid record Number, recPos = 1")));
  EXPECT_THAT([&] { (void)dm().aaDeleteRecord(0, -1); },
              ThrowsMessage<Exception>(
                  StrEq("TDareDataManager.aaDeleteRecord - invalid record Number, recPos = -1")));
  // The range is checked before anything is counted, so a refused call leaves the change count
  // alone.
  EXPECT_EQ(dm().GetChangeCount(), changes);
  EXPECT_EQ(dm().GetRecordCount(), 1);
}

TEST_F(RecordChangesTest, TheLogFlushesItselfWhenOld) {
  table.Add(Rec(dm(), "a", 1));
  tick.Advance(500);
  table.Add(Rec(dm(), "b", 2));
  // At 500 ms the first entry is still young enough, so both writes stay pending.
  EXPECT_EQ(engine::TEngineTestAccess::BufferLog(dm())->EntryCount(), 2);
  tick.Advance(501);  // the oldest pending write is now more than a second old
  table.Add(Rec(dm(), "c", 3));
  // The third add sets off the flush and its own entry goes out with it: none is left pending, and
  // the file below counts three records.
  EXPECT_EQ(engine::TEngineTestAccess::BufferLog(dm())->EntryCount(), 0);
  // The header on file was rewritten before the add returned.
  const std::vector<std::uint8_t> dat = table.FileBytes(".dat");
  EXPECT_EQ(le::LoadI32(dat.data() + 32), 3);  // RecordCount
  EXPECT_EQ(le::LoadI32(dat.data() + 52), 3);  // ChangeCount
  // Exactly three records follow the data offset, so the file has no spare space at its end.
  EXPECT_EQ(dat.size(), static_cast<std::size_t>(dm().GetDataOffset() + 3 * dm().GetRecordSize()));
}

TEST_F(RecordChangesTest, TheLogFlushesItselfAfter10000Changes) {
  // Nothing advances the tick here, so the entries do not age and only their number can cause the
  // flush. 9999 stay pending; the next add makes it 10000 and empties the log.
  for (int i = 0; i < 9999; ++i) table.Add(Rec(dm(), "n", i));
  EXPECT_EQ(engine::TEngineTestAccess::BufferLog(dm())->EntryCount(), 9999);
  table.Add(Rec(dm(), "n", 9999));
  EXPECT_EQ(engine::TEngineTestAccess::BufferLog(dm())->EntryCount(), 0);
  EXPECT_EQ(le::LoadI32(table.FileBytes(".dat").data() + 32), 10000);
}

TEST(EncryptedRecordChangesTest, PagesHoldPlainRecordsTheLogEncipheredOnes) {
  TFakeTick tick;
  TEngineTestTable t(Fields(), {}, TTableOptions{TStorage::Memory, "T", "secret", true});
  TDareDataManager& dm = t.dm();
  ASSERT_TRUE(dm.GetTableHeader().Encrypted);
  std::vector<std::uint8_t> r = Rec(dm, "plain text", 7);
  r.resize(static_cast<std::size_t>(dm.GetRecordBufferSize()));
  (void)dm.aaAddRecord(r.data(), 0);
  // Taken from the page, to be set against the logged bytes of the same record.
  const std::vector<std::uint8_t> page = t.Records()[0];
  EXPECT_EQ(FieldText(dm, page.data(), "Name"), "plain text");
  const std::vector<std::uint8_t> logged = LastLogged(dm);
  ASSERT_EQ(logged.size(), static_cast<std::size_t>(dm.GetRecordSize()));
  EXPECT_NE(std::memcmp(logged.data(), page.data(), dm.GetDataSize()), 0) << "field values are enciphered";
  // The ID is the four bytes right after the field values, outside the part that is enciphered.
  EXPECT_EQ(std::memcmp(logged.data() + dm.GetDataSize(), page.data() + dm.GetDataSize(), 4), 0)
      << "the ID stays plain";
  EXPECT_EQ(logged[static_cast<std::size_t>(engine::TEngineTestAccess::CRCOffset(dm))], 8)
      << "a fresh check string";
  // The log's copy deciphers to the plain record.
  std::vector<std::uint8_t> copy = logged;
  // Works in place, hence the copy. Only the field values are compared afterwards, since the
  // logged record also has a check string of its own.
  dm.ChangeBufferEncryption(copy.data(), 0);
  EXPECT_EQ(std::memcmp(copy.data(), page.data(), dm.GetDataSize()), 0);

  std::vector<std::uint8_t> update = TRecordBuilder(dm).Text("Name", "changed").Int("Qty", 8).ID(1).Build();
  (void)dm.aaUpdateRecord(update.data(), 0, 0);
  EXPECT_EQ(FieldText(dm, t.Records()[0].data(), "Name"), "changed");
  // An update must encipher what it logs just as an add does; the reopen below then shows that the
  // written form can be read back.
  EXPECT_NE(std::memcmp(LastLogged(dm).data(), update.data(), dm.GetDataSize()), 0);
  t.Reopen();
  EXPECT_EQ(FieldText(t.dm(), t.Records()[0].data(), "Name"), "changed");
  EXPECT_EQ(FieldInt(t.dm(), t.Records()[0].data(), "Qty"), 8);
}

// A change whose counters would pass the int32 range is refused before
// anything changes: no record, no log entry, the counters as they were.
struct TCounterLimitCase {
  const char* Name;
  bool AutoIncAtLimit;  // else ChangeCount
  int Operation;        // 0 add, 1 update, 2 delete
  // False for updates and deletes at the last ID: neither assigns an ID, so only the change count
  // can stop them.
  bool Refused;
};

class CounterLimitTest : public RecordChangesTest, public ::testing::WithParamInterface<TCounterLimitCase> {};

TEST_P(CounterLimitTest, RefusedWithNothingWritten) {
  const TCounterLimitCase& c = GetParam();
  (void)table.Add(Rec(dm(), "present", 1));
  // Writes out the add above first, so that it plays no part in the entry count taken below.
  dm().FlushBuffers();
  if (c.AutoIncAtLimit) {
    // Set directly in the live header, as reaching 2147483647 by real changes would take far too
    // long.
    engine::TEngineTestAccess::TableHeader(dm()).AutoIncValue = std::numeric_limits<std::int32_t>::max();
  } else {
    engine::TEngineTestAccess::TableHeader(dm()).ChangeCount = std::numeric_limits<std::int32_t>::max();
  }
  // A copy taken after the counter was forced, so the checks below compare with the limit value
  // itself.
  const TableHeaderType before = dm().GetTableHeader();
  const std::int32_t entries = engine::TEngineTestAccess::BufferLog(dm())->EntryCount();
  std::vector<std::uint8_t> r = Rec(dm(), "new", 2);
  r.resize(static_cast<std::size_t>(dm().GetRecordBufferSize()));
  auto change = [&] {
    if (c.Operation == 0) (void)dm().aaAddRecord(r.data(), 0);
    if (c.Operation == 1) (void)dm().aaUpdateRecord(r.data(), 0, 0);
    if (c.Operation == 2) (void)dm().aaDeleteRecord(0, 0);
  };
  // An accepted change does move the counters, so the checks for an untouched table must not run
  // for these rows.
  if (!c.Refused) {
    EXPECT_NO_THROW(change());
    return;
  }
  try {
    change();
    // FAIL leaves the test at once, so the checks below run only after a refusal.
    FAIL() << "the change was accepted";
  } catch (const Exception& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("has reached 2147483647"));
    EXPECT_THAT(e.what(), ::testing::HasSubstr("nothing was written"));
  }
  EXPECT_EQ(dm().GetRecordCount(), before.RecordCount);
  EXPECT_EQ(dm().GetTableHeader().AutoIncValue, before.AutoIncValue);
  EXPECT_EQ(dm().GetChangeCount(), before.ChangeCount);
  // Catches a change that is refused only after its record has reached the log.
  EXPECT_EQ(engine::TEngineTestAccess::BufferLog(dm())->EntryCount(), entries);
  // Record 0 is the target of the update and the delete, so its name would show either one having
  // got through.
  EXPECT_EQ(FieldText(dm(), dm().GetRecordData(0), "Name"), "present");
}

INSTANTIATE_TEST_SUITE_P(Limits, CounterLimitTest,
                         ::testing::Values(TCounterLimitCase{"AddAtLastID", true, 0, true},
                                           TCounterLimitCase{"AddAtLastChange", false, 0, true},
                                           TCounterLimitCase{"UpdateAtLastChange", false, 1, true},
                                           TCounterLimitCase{"DeleteAtLastChange", false, 2, true},
                                           TCounterLimitCase{"UpdateAtLastIDIsFine", true, 1, false},
                                           TCounterLimitCase{"DeleteAtLastIDIsFine", true, 2, false}),
                         [](const ::testing::TestParamInfo<TCounterLimitCase>& row) {
                           // The names become part of the test names, so they must be unique and
                           // hold only letters, digits and underscores.
                           return std::string(row.param.Name);
                         });

}  // namespace
}  // namespace bidlark::engine::test

// The write-behind log: its limits, what a flush writes and in which order,
// reads that see unflushed changes, and encrypted records on their way
// through the log to the file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "EngineTestSupport.h"
#include "codec/Checksum.h"
#include "engine/EngineTestAccess.h"
#include "engine/support/LittleEndian.h"

namespace bidlark::engine::test {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// The parentheses matter: braces would make a vector of two elements, the size and the fill.
std::vector<std::uint8_t> Bytes(std::size_t size, std::uint8_t fill) {
  return std::vector<std::uint8_t>(size, fill);
}

// A log over a stand-alone recording memory file; records of 8 bytes after a
// 16-byte header.
class LogTest : public ::testing::Test {
 protected:
  // The log only keeps the addresses of the two files, so they are opened here, before a test
  // flushes into them.
  LogTest() {
    dat.Open(true);
    bdf.Open(true);
  }
  std::vector<std::uint8_t> Content(files::TMemoryFile& f) { return f.Data(); }

  TFakeTick tick;
  TFakeMemory memory{100'000'000};  // a memory limit of 10 MB
  // Shared by both files, which keeps their writes in one common order. It is declared before them
  // because they hold its address.
  std::vector<TWriteRecord> writes;
  TRecordingFile dat{nullptr, "T.dat", false, &writes};
  TRecordingFile bdf{nullptr, "T.bdf", false, &writes};
  // Blocks of 4 bytes in the BLOB file and records from byte 16 in the record file. It comes last
  // because it points at both.
  TaaBufferLogArray log{&dat, &bdf, 4, 16};
};

TEST_F(LogTest, LimitsComeFromTheMemoryAvailableAndFixedValues) {
  EXPECT_EQ(log.MaxEntries, 10000);
  EXPECT_EQ(log.MaxAge, 1000);
  // A tenth of the 100,000,000 bytes the fake memory reports.
  EXPECT_EQ(log.MemoryLimit, 10'000'000);
  EXPECT_FALSE(log.CheckOverflow()) << "an empty log never flushes";
}

// CheckOverflow does the flush itself and returns true when it did, so the log is empty right
// after the call. The limit is inclusive: 9999 entries stay and the 10,000th sends them all to the
// file, 80,016 bytes with the header.
TEST_F(LogTest, FlushesAtTenThousandEntries) {
  for (int i = 0; i < 9999; ++i) log.AppendRecord(Bytes(8, 1).data(), 8, i);
  EXPECT_FALSE(log.CheckOverflow());
  log.AppendRecord(Bytes(8, 1).data(), 8, 9999);
  EXPECT_TRUE(log.CheckOverflow());
  EXPECT_EQ(log.EntryCount(), 0);
  EXPECT_EQ(dat.Data().size(), 16u + 8 * 10000);
}

TEST_F(LogTest, FlushesWhenItsBytesReachTheMemoryLimit) {
  // Nine records make 72 bytes and stay under the limit; the tenth makes exactly 80, which is
  // enough to flush.
  log.MemoryLimit = 80;
  for (int i = 0; i < 9; ++i) log.AppendRecord(Bytes(8, 1).data(), 8, i);
  EXPECT_FALSE(log.CheckOverflow());
  log.AppendRecord(Bytes(8, 1).data(), 8, 9);
  EXPECT_TRUE(log.CheckOverflow());
}

// The age is that of the first entry: 600 + 400 is exactly 1000 and stays, one more tick flushes.
// The second entry is then only 401 old and does not hold the flush back.
TEST_F(LogTest, FlushesWhenTheOldestEntryIsOlderThanASecond) {
  log.AppendRecord(Bytes(8, 1).data(), 8, 0);
  tick.Advance(600);
  log.AppendRecord(Bytes(8, 2).data(), 8, 1);
  tick.Advance(400);
  EXPECT_FALSE(log.CheckOverflow()) << "exactly one second is not too old";
  tick.Advance(1);
  EXPECT_TRUE(log.CheckOverflow());
}

TEST_F(LogTest, EntriesAreWrittenInOrderAndTheNewestWins) {
  log.AppendRecord(Bytes(8, 0xA1).data(), 8, 3);
  log.AppendRecord(Bytes(8, 0xB2).data(), 8, 1);
  log.AppendRecord(Bytes(8, 0xC3).data(), 8, 3);
  const std::uint8_t* pending = nullptr;
  // The search must prefer the latest entry, as record 3 is in the log twice. A reader given the
  // first would see stale bytes.
  ASSERT_TRUE(log.IsRecordInBuffer(3, pending));
  EXPECT_EQ(pending[0], 0xC3);
  EXPECT_FALSE(log.IsRecordInBuffer(2, pending));
  log.FlushBuffers();
  // Room for the header and records 0 to 3. Records 0 and 2 were not logged, so their places are
  // expected to be zeros, and so is the header.
  std::vector<std::uint8_t> want(16 + 4 * 8, 0);
  std::fill(want.begin() + 16 + 8, want.begin() + 16 + 16, 0xB2);
  std::fill(want.begin() + 16 + 24, want.end(), 0xC3);
  EXPECT_EQ(dat.Data(), want);
  ASSERT_EQ(writes.size(), 3u) << "three separate places, three writes";
  // The superseded bytes of record 3 are written too and then overwritten by the third write. The
  // result therefore depends on keeping the order in which entries were added.
  EXPECT_EQ(writes[0].Position, 16 + 24);
  EXPECT_EQ(writes[2].Position, 16 + 24);
  EXPECT_FALSE(log.IsRecordInBuffer(3, pending)) << "the log is empty after a flush";
  EXPECT_EQ(log.Buffers().TotalSize(), 0);
}

// Entries that follow each other both in the log and in the file are joined. The fill byte differs
// from record to record, wrapping after 255, so a record in the wrong place would show.
TEST_F(LogTest, ARunOfConsecutiveRecordsIsOneWrite) {
  for (int i = 0; i < 500; ++i) log.AppendRecord(Bytes(8, static_cast<std::uint8_t>(i)).data(), 8, i);
  log.FlushBuffers();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].Position, 16);
  EXPECT_EQ(writes[0].Count, 500 * 8);
  for (int i = 0; i < 500; ++i)
    EXPECT_EQ(dat.Data()[16 + 8 * static_cast<std::size_t>(i)], static_cast<std::uint8_t>(i));
}

TEST_F(LogTest, BLOBRunsReceiveTheBytesInOrder) {
  std::vector<std::uint8_t> value(12);
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i + 1);
  auto block = std::make_unique<std::uint8_t[]>(12);
  std::memcpy(block.get(), value.data(), 12);
  // Runs are filled in the order listed, not by position. The first four bytes go to block 5 at
  // byte 20, the other eight to blocks 1 and 2 from byte 4. The BLOB file has no header to skip.
  const TaaBLOBPart parts[] = {{5, 1}, {1, 2}};  // block size 4
  // The log takes ownership of the buffer, so it must come from new[] and is no longer the
  // caller's.
  log.AppendBLOB(std::move(block), 12, parts, 2);
  log.FlushBuffers();
  std::vector<std::uint8_t> want(24, 0);
  std::copy(value.begin(), value.begin() + 4, want.begin() + 20);
  std::copy(value.begin() + 4, value.end(), want.begin() + 4);
  EXPECT_EQ(bdf.Data(), want);
}

TEST_F(LogTest, AShortBLOBWriteNamesBothCounts) {
  const TaaBLOBPart parts[] = {{0, 2}};
  log.AppendBLOB(std::make_unique<std::uint8_t[]>(8), 8, parts, 1);
  // Makes the flush's write fall short; the message then gives 7 against the 8 bytes asked for.
  bdf.FailAfter = 0;
  EXPECT_THAT([&] { log.FlushBuffers(); },
              ThrowsMessage<bidlark::Exception>(
                  StrEq("TaaBufferLogArray.FlushBuffers - error writing data to blob file, xx = 7, bc = 8")));
}

TEST_F(LogTest, AShortRecordWriteRaisesAndKeepsTheLog) {
  log.AppendRecord(Bytes(8, 1).data(), 8, 0);
  dat.FailAfter = 0;
  EXPECT_THAT([&] { log.FlushBuffers(); },
              ThrowsMessage<bidlark::Exception>(StrEq("TAbstractFile.WriteBuffer - Stream write error")));
  // A flush that raises does not clear the log, so the entry is still there after the failure.
  EXPECT_EQ(log.EntryCount(), 1) << "nothing pending is lost";
}

// ---- through the data manager ----

std::vector<TaaFieldDef> Fields() {
  return {{"ID", ftAutoInc, 0, false}, {"Name", ftString, 10, false}, {"Price", ftCurrency, 0, false}};
}

// Leaves the ID alone: a test that passes the record on as an update has to call SetRecordID
// first.
std::vector<std::uint8_t> NamedRecord(const TDareDataManager& dm, const std::string& name) {
  return TRecordBuilder(dm).Text("Name", name).Number("Price", 1.5).Build();
}

// IDs start at 1, so the record at index 5 has ID 6. Deleting index 19 removes the last record and
// moves nothing. Deleting index 2 then moves n18, by now the last, into its place, and 18 records
// remain.
TEST(DataManagerFlushTest, TheFileHoldsExactlyTheHeaderAndTheRecordsAfterAFlush) {
  TEngineTestTable t(Fields());
  TDareDataManager& dm = t.dm();
  for (int i = 0; i < 20; ++i) t.Add(NamedRecord(dm, "n" + std::to_string(i)));
  auto update = NamedRecord(dm, "changed");
  dm.SetRecordID(update.data(), 6);
  (void)dm.aaUpdateRecord(update.data(), 0, 5);
  (void)dm.aaDeleteRecord(0, 19);
  (void)dm.aaDeleteRecord(0, 2);
  EXPECT_EQ(t.FileBytes(".dat").size(), 120u) << "nothing written before the flush";
  dm.FlushBuffers();

  const std::vector<std::uint8_t> dat = t.FileBytes(".dat");
  // The header is copied from the file itself, so this comparison covers the records and the total
  // length. The header's own values are checked one by one below.
  std::vector<std::uint8_t> want(dat.begin(), dat.begin() + 120);
  for (const auto& r : t.Records()) want.insert(want.end(), r.begin(), r.end());
  EXPECT_EQ(dat, want);
  EXPECT_EQ(le::LoadI32(dat.data() + 32), 18);
  EXPECT_EQ(le::LoadI32(dat.data() + 0), 20);   // AutoIncValue
  // Twenty additions, one update and two deletions.
  EXPECT_EQ(le::LoadI32(dat.data() + 52), 23);  // ChangeCount
  // Records are 51 bytes and follow a 120-byte header, so index 5 starts at byte 375.
  EXPECT_EQ(FieldText(dm, dat.data() + 120 + 5 * 51, "Name"), "changed");
  EXPECT_EQ(FieldText(dm, dat.data() + 120 + 2 * 51, "Name"), "n18") << "the last record moved into the gap";
}

TEST(DataManagerFlushTest, RecordsReachTheFileBeforeTheHeaderThatCountsThem) {
  TEngineTestTable t(Fields(), {}, {TStorage::Recording, "T", "", true});
  TDareDataManager& dm = t.dm();
  // Drops the writes made while the table was created and opened.
  t.Writes().clear();
  for (int i = 0; i < 50; ++i) t.Add(NamedRecord(dm, "n" + std::to_string(i)));
  dm.FlushBuffers();
  std::vector<TWriteRecord> datWrites;
  for (const auto& w : t.Writes()) {
    if (w.File == "T.dat") datWrites.push_back(w);
  }
  ASSERT_GE(datWrites.size(), 2u);
  EXPECT_EQ(datWrites[0].Position, dm.GetDataOffset());
  EXPECT_EQ(datWrites[0].Count, 50 * dm.GetRecordSize()) << "one write for the run of new records";
  // If the header went first and the flush then broke off, the file would claim records it does
  // not hold.
  for (std::size_t i = 1; i < datWrites.size(); ++i)
    EXPECT_LT(datWrites[i].Position, dm.GetDataOffset()) << "then the header";
}

TEST(DataManagerFlushTest, AnOverflowWritesTheLogAndThenTheHeader) {
  // In place before the table, whose log measures the age of its entries with it.
  TFakeTick tick;
  TEngineTestTable t(Fields(), {}, {TStorage::Recording, "T", "", true});
  TDareDataManager& dm = t.dm();
  t.Add(NamedRecord(dm, "a"));
  t.Writes().clear();
  tick.Advance(1001);
  t.Add(NamedRecord(dm, "b"));  // the age rule applies as the change is logged
  EXPECT_EQ(engine::TEngineTestAccess::BufferLog(dm)->EntryCount(), 0);
  const std::vector<std::uint8_t> dat = t.FileBytes(".dat");
  // Both records are in the file, so the one whose logging set off the flush is part of it.
  EXPECT_EQ(dat.size(), 120u + 2 * 51);
  EXPECT_EQ(le::LoadI32(dat.data() + 32), 2);
  ASSERT_FALSE(t.Writes().empty());
  EXPECT_EQ(t.Writes().front().Position, dm.GetDataOffset());
}

TEST(DataManagerFlushTest, TwoUpdatesOfARecordLeaveTheSecondInTheFile) {
  TEngineTestTable t(Fields());
  TDareDataManager& dm = t.dm();
  t.Add(NamedRecord(dm, "orig"));
  for (const char* name : {"first", "second"}) {
    auto r = NamedRecord(dm, name);
    dm.SetRecordID(r.data(), 1);
    (void)dm.aaUpdateRecord(r.data(), 0, 0);
  }
  // The addition and both updates stay as three entries. Nothing is merged, and the later write to
  // the same place decides what the file holds.
  EXPECT_EQ(engine::TEngineTestAccess::BufferLog(dm)->EntryCount(), 3);
  dm.FlushBuffers();
  EXPECT_EQ(FieldText(dm, t.FileBytes(".dat").data() + 120, "Name"), "second");
}

TEST(DataManagerFlushTest, AReadOnlyTableWritesNothing) {
  TEngineTestTable t(Fields());
  t.Add(NamedRecord(t.dm(), "a"));
  t.Close();
  const auto before = t.FileBytes(".dat");
  // Set while the table is closed, so that the next opening already works with it.
  engine::TEngineTestAccess::TableReadOnly(t.dm()) = true;
  ASSERT_EQ(t.Open(), otrSuccess);
  t.dm().FlushBuffers();
  t.Close();
  EXPECT_EQ(t.FileBytes(".dat"), before);
}

// ---- encrypted records ----

TEST(RecordEncryptionTest, CheckStrings) {
  TEngineTestTable t(Fields());
  TDareDataManager& dm = t.dm();
  std::string check;
  dm.CountBufferCrc("abc", 3, check);
  EXPECT_EQ(check, "wkEkNQ==");
  EXPECT_TRUE(dm.CheckBufferCrc("abc", 3, "wkEkNQ=="));
  // The comparison runs over the length of the stored string. An empty one is refused all the
  // same, and so is one longer than the computed string.
  EXPECT_TRUE(dm.CheckBufferCrc("abc", 3, "wkEk")) << "a stored prefix matches";
  EXPECT_FALSE(dm.CheckBufferCrc("abc", 3, ""));
  EXPECT_FALSE(dm.CheckBufferCrc("abd", 3, "wkEkNQ=="));
  EXPECT_FALSE(dm.CheckBufferCrc("abc", 3, "wkEkNQ==x"));
}

TEST(RecordEncryptionTest, EncipheringRoundTripsAndWritesTheCheckString) {
  TEngineTestTable t(Fields());
  TDareDataManager& dm = t.dm();
  // The table itself is plain; the password alone is enough to encipher a buffer handed in
  // directly.
  dm.SetTablePassword("secret");
  auto plain = NamedRecord(dm, "hello");
  auto record = plain;
  dm.ChangeBufferEncryption(record.data(), 1);
  // Only the field data is compared, since the check string that follows it is written by the same
  // call.
  EXPECT_NE(std::vector<std::uint8_t>(record.begin(), record.begin() + dm.GetDataSize()),
            std::vector<std::uint8_t>(plain.begin(), plain.begin() + dm.GetDataSize()));
  // Stored as a length byte followed by the characters, and computed from the plain bytes,
  // although the record around it is enciphered by now.
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(record.data() + engine::TEngineTestAccess::CRCOffset(dm) + 1),
                  record[engine::TEngineTestAccess::CRCOffset(dm)]),
      codec::CalcCheckString(plain.data(), dm.GetDataSize()));
  dm.ChangeBufferEncryption(record.data(), 0);
  EXPECT_EQ(std::vector<std::uint8_t>(record.begin(), record.begin() + dm.GetDataSize()),
            std::vector<std::uint8_t>(plain.begin(), plain.begin() + dm.GetDataSize()));
}

TEST(RecordEncryptionTest, Failures) {
  TEngineTestTable t(Fields());
  TDareDataManager& dm = t.dm();
  EXPECT_THAT([&] { dm.ChangeBufferEncryption(nullptr, 1); },
              ThrowsMessage<bidlark::Exception>(
                  StrEq("Error in TDareDataManager.ChangeBufferEncryption - buffer 0 pointer.")));
  auto record = NamedRecord(dm, "x");
  // With no password both directions refuse, each with its own message.
  dm.SetTablePassword("");
  EXPECT_THAT([&] { dm.ChangeBufferEncryption(record.data(), 1); },
              ThrowsMessage<bidlark::Exception>(
                  StrEq("Error in TDareDataManager.ChangeBufferEncryption - encoding error.")));
  EXPECT_THAT([&] { dm.ChangeBufferEncryption(record.data(), 0); },
              ThrowsMessage<bidlark::Exception>(
                  StrEq("Error in TDareDataManager.ChangeBufferEncryption - decoding error.")));
  dm.SetTablePassword("right");
  dm.ChangeBufferEncryption(record.data(), 1);
  // A wrong password still deciphers to something; only the check string, compared afterwards,
  // shows that the result is not the original record.
  dm.SetTablePassword("wrong");
  EXPECT_THAT([&] { dm.ChangeBufferEncryption(record.data(), 0); },
              ThrowsMessage<bidlark::Exception>(
                  StrEq("Error in TDareDataManager.ChangeBufferEncryption - crc error, decoding")));
}

class EncryptedTableTest : public ::testing::Test {
 protected:
  EncryptedTableTest() {
    for (int i = 0; i < 5; ++i) table.Add(NamedRecord(table.dm(), "secret" + std::to_string(i)));
  }
  // Constructed before the constructor body runs, which then adds the five records.
  TEngineTestTable table{Fields(), {}, {TStorage::Memory, "T", "Table-pw", true}};
};

TEST_F(EncryptedTableTest, TheLogAndTheFileHoldCiphertextWhilePagesHoldPlainRecords) {
  TDareDataManager& dm = table.dm();
  EXPECT_EQ(FieldText(dm, dm.GetRecordData(2), "Name"), "secret2");
  const std::uint8_t* logged = nullptr;
  // The record is enciphered on its way into the log, not at the flush, while the page read above
  // keeps the plain form.
  ASSERT_TRUE(engine::TEngineTestAccess::BufferLog(dm)->IsRecordInBuffer(2, logged));
  EXPECT_EQ(std::search(logged, logged + dm.GetDataSize(), "secret2", "secret2" + 7),
            logged + dm.GetDataSize());

  // Layout figures for the raw file, taken while the table is open.
  const std::int32_t dataOffset = dm.GetDataOffset(), recordSize = dm.GetRecordSize(),
                     crcOffset = engine::TEngineTestAccess::CRCOffset(dm);
  table.Close();
  const std::vector<std::uint8_t> dat = table.FileBytes(".dat");
  EXPECT_EQ(dat[50], 1) << "Encrypted";
  const std::string text(dat.begin(), dat.end());
  EXPECT_EQ(text.find("secret"), std::string::npos);
  // The check string of each record is the CRC of its plain field bytes.
  for (int i = 0; i < 5; ++i) {
    const std::uint8_t* r = dat.data() + dataOffset + i * recordSize;
    // The length byte of the check string.
    EXPECT_EQ(r[crcOffset], 8);
  }
  // The password is still set in the data manager, so the same object can read its records again.
  ASSERT_EQ(table.Open(), otrSuccess);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(FieldText(dm, dm.GetRecordData(i), "Name"), "secret" + std::to_string(i));
  }
}

TEST_F(EncryptedTableTest, AWrongOrMissingPasswordIsRefused) {
  TDareDataManager& dm = table.dm();
  table.Close();
  // The first password differs from the right one only in the case of a letter, so case counts.
  for (const char* password : {"Table-PW", ""}) {
    dm.SetTablePassword(password);
    EXPECT_EQ(dm.OpenTable(), otrWrongPassword) << password;
    EXPECT_FALSE(dm.GetTableOpened());
  }
}

TEST_F(EncryptedTableTest, ADamagedRecordIsReportedWhenRead) {
  TDareDataManager& dm = table.dm();
  const std::int32_t record3 = dm.GetDataOffset() + 3 * dm.GetRecordSize();
  table.Close();
  std::vector<std::uint8_t> dat = table.FileBytes(".dat");
  // Byte 2 of record 3 lies in its field data, so the check string no longer fits that record,
  // while record 0 stays as it was.
  dat[static_cast<std::size_t>(record3 + 2)] ^= 0x40;
  table.WriteFile(".dat", dat);
  ASSERT_EQ(table.Open(), otrSuccess) << "the password test reads record 0 only";
  EXPECT_THAT([&] { (void)dm.GetRecordData(3); },
              ThrowsMessage<bidlark::Exception>(
                  StrEq("Error in TDareDataManager.ChangeBufferEncryption - crc error, decoding")));
}

// The password is tested against record 0, and with no records there is nothing to contradict it.
// An empty password is refused even so, because the table is marked as encrypted.
TEST(EncryptedEmptyTableTest, AcceptsAnyNonEmptyPassword) {
  TEngineTestTable t(Fields(), {}, {TStorage::Memory, "T", "one", false});
  t.dm().SetTablePassword("another");
  EXPECT_EQ(t.dm().OpenTable(), otrSuccess);
  t.Close();
  t.dm().SetTablePassword("");
  EXPECT_EQ(t.dm().OpenTable(), otrWrongPassword);
}

}  // namespace
}  // namespace bidlark::engine::test

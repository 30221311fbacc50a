// The record store on its own: a store over a memory file and a log, with
// no table around it. What it reads (and how much), what its changes leave
// in the log and the file, pins, an encrypted table's records, and a file
// that is damaged or shorter than the records it should hold.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/Exception.h"
#include "engine/host/EngineClock.h"
#include "engine/records/BufferLog.h"
#include "engine/records/IndexRecordAccess.h"
#include "engine/records/RecordCipher.h"
#include "engine/records/RecordPages.h"
#include "engine/records/RecordSource.h"
#include "files/MemoryFile.h"

namespace bidlark::engine::test {
namespace {

using testing::StrEq;
using testing::ThrowsMessage;

// Records of 64 bytes: field values 0 .. 31 (a string ending at 31), the ID
// at 32, null flags at 36, the check string at 40 .. 52; 64 to a block.
constexpr std::int32_t kRecordSize = 64;
constexpr std::int32_t kDataSize = 32;
constexpr std::int32_t kCRCOffset = 40;
constexpr std::int32_t kStringEnd = 31;
constexpr std::int32_t kDataOffset = 100;
constexpr std::int32_t kBlockBytes = 64 * kRecordSize;

// The table side of the store: a memory .dat file, a log, a record count
// the test keeps, and a tick and memory measure of its own.
class TMemoryRecordSource final : public TaaRecordSource {
 public:
  TMemoryRecordSource() { file.Open(true); }

  [[nodiscard]] std::int32_t RecordCount() const override { return Count; }
  files::TAbstractFile* BeginRead() override {
    ++OpenReads;
    return FileOpen ? &file : nullptr;
  }
  void EndRead() override { --OpenReads; }
  [[nodiscard]] TaaBufferLogArray* Log() const override { return BufferLog.get(); }
  [[nodiscard]] bool Encrypted() const override { return IsEncrypted; }
  [[nodiscard]] TaaRecordCipher Cipher() const override { return {kDataSize, kCRCOffset, Password}; }
  [[nodiscard]] std::uint32_t Now() const override { return Tick; }
  [[nodiscard]] std::uint64_t AvailableMemory() const override { return Memory; }

  void CreateLog() { BufferLog = std::make_unique<TaaBufferLogArray>(&file, nullptr, 0, kDataOffset); }

  files::TMemoryFile file{nullptr, "T.dat", false, false};
  bool FileOpen = true;
  std::unique_ptr<TaaBufferLogArray> BufferLog;
  std::int32_t Count = 0;
  bool IsEncrypted = false;
  std::string Password;
  std::uint32_t Tick = 1000;
  std::uint64_t Memory = std::uint64_t{1} << 30;
  int OpenReads = 0;  // BeginRead calls without their EndRead
};

// The bytes of record n, version v: a string field and the ID.
std::vector<std::uint8_t> RecordBytes(std::int32_t n, int v = 0) {
  std::vector<std::uint8_t> r(kRecordSize, 0);
  const std::string text = "record " + std::to_string(n) + " v" + std::to_string(v);
  std::memcpy(r.data(), text.data(), text.size());
  std::memcpy(r.data() + kDataSize, &n, sizeof n);
  return r;
}
// The part an enciphered record gets back as it was (the check string at
// CRCOffset is the cipher's).
std::vector<std::uint8_t> Plain(const std::vector<std::uint8_t>& r) {
  return {r.begin(), r.begin() + kCRCOffset};
}

class RecordStoreTest : public testing::Test {
 protected:
  // Writes `count` records to the file (enciphered when `password` is set),
  // each with a stray byte where its string's terminator belongs: loading
  // zeroes it.
  void WriteRecords(std::int32_t count, const std::string& password = "") {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(kDataOffset), 0xEE);
    for (std::int32_t n = 0; n < count; ++n) {
      std::vector<std::uint8_t> r = RecordBytes(n);
      r[kStringEnd] = 0x7F;
      if (!password.empty()) TaaRecordCipher(kDataSize, kCRCOffset, password).Encipher(r.data());
      bytes.insert(bytes.end(), r.begin(), r.end());
    }
    source.file.SetSize(0);
    source.file.SetPosition(0);
    source.file.WriteBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    source.Count = count;
  }
  // Flips a bit of record n's field values in the file.
  void DamageRecord(std::int32_t n) {
    std::uint8_t byte = 0;
    const std::int64_t at = kDataOffset + std::int64_t{n} * kRecordSize + 3;
    ASSERT_EQ(source.file.ReadAt(at, &byte, 1), 1);
    byte ^= 0x10;
    source.file.SetPosition(static_cast<std::int32_t>(at));
    source.file.WriteBuffer(&byte, 1);
  }
  TaaRecordsArray& Store() {
    if (!store) store = std::make_unique<TaaRecordsArray>(source, Layout());
    return *store;
  }
  static TaaRecordLayout Layout() { return {kRecordSize, kDataOffset, {kStringEnd}, false}; }
  std::vector<std::uint8_t> At(std::int32_t n) {
    const std::uint8_t* p = Store().GetRecordDataPtr(n);
    return {p, p + kRecordSize};
  }
  std::vector<std::uint8_t> FileRecord(std::int32_t n) {
    std::vector<std::uint8_t> r(kRecordSize);
    EXPECT_EQ(source.file.ReadAt(kDataOffset + std::int64_t{n} * kRecordSize, r.data(), kRecordSize),
              kRecordSize);
    return r;
  }

  TMemoryRecordSource source;
  std::unique_ptr<TaaRecordsArray> store;
};

// ---- reads ----

TEST_F(RecordStoreTest, ReadingOneRecordReadsTheBlockItLiesIn) {
  WriteRecords(1000);
  ASSERT_TRUE(Store().WholeTableMode);
  EXPECT_EQ(At(500), RecordBytes(500));
  EXPECT_EQ(Store().ReadStats().Reads, 1);
  EXPECT_EQ(Store().ReadStats().Bytes, kBlockBytes);
  EXPECT_EQ(At(511), RecordBytes(511)) << "the same block";
  EXPECT_EQ(Store().ReadStats().Reads, 1);
  EXPECT_EQ(source.OpenReads, 0) << "every read gave the file back";
}

TEST_F(RecordStoreTest, AFewScatteredRowsReadOnlyTheirBlocks) {
  WriteRecords(20000);
  // Rows in no order, each in a block of its own and none next to another.
  std::vector<std::int32_t> rows;
  for (std::int32_t k = 0; k < 40; ++k) rows.push_back(((k * 37) % 40) * 3 * 64 + k);
  for (const std::int32_t r : rows) EXPECT_EQ(At(r), RecordBytes(r)) << r;
  EXPECT_EQ(Store().ReadStats().Reads, 40);
  EXPECT_EQ(Store().ReadStats().Bytes, 40 * kBlockBytes);
}

TEST_F(RecordStoreTest, SequentialWalksReadAheadAndReadEachByteOnce) {
  WriteRecords(64 * 200);
  for (std::int32_t r = 0; r < source.Count; ++r) ASSERT_EQ(At(r), RecordBytes(r)) << r;
  EXPECT_EQ(Store().ReadStats().Bytes, std::int64_t{source.Count} * kRecordSize);
  EXPECT_LT(Store().ReadStats().Reads, 15) << "200 blocks in growing runs";

  store.reset();
  for (std::int32_t r = source.Count - 1; r >= 0; --r) ASSERT_EQ(At(r), RecordBytes(r)) << r;
  EXPECT_EQ(Store().ReadStats().Bytes, std::int64_t{source.Count} * kRecordSize);
  EXPECT_LT(Store().ReadStats().Reads, 15) << "backwards too";
}

TEST_F(RecordStoreTest, ARunReadCrossesPagesInBothShapes) {
  for (const bool wholeTable : {true, false}) {
    SCOPED_TRACE(wholeTable ? "three big pages" : "one-record pages");
    WriteRecords(500);
    // 600 records fit: pages of 201; 300: the table is too big for them.
    source.Memory = (wholeTable ? 600u : 300u) * kRecordSize * 3;
    store.reset();
    ASSERT_EQ(Store().WholeTableMode, wholeTable);
    std::vector<std::uint8_t> run(200 * kRecordSize);
    Store().ReadRun(150, 200, run.data());
    for (std::int32_t i = 0; i < 200; ++i) {
      const std::vector<std::uint8_t> got(run.begin() + i * kRecordSize, run.begin() + (i + 1) * kRecordSize);
      ASSERT_EQ(got, RecordBytes(150 + i)) << i;
    }
    EXPECT_THAT(
        [&] { Store().ReadRun(400, 101, run.data()); },
        ThrowsMessage<Exception>(StrEq("TaaRecordsArray.ReadRun - Copy more records than available.")));
  }
}

// ---- changes ----

TEST_F(RecordStoreTest, ChangesAreSeenAtOnceAndReachTheFileWithTheLog) {
  WriteRecords(300);
  source.CreateLog();
  // Append two, replace one, remove one with the last moving in: the store
  // is told the count as the table would (raised after an append, lowered
  // before a removal).
  for (const std::int32_t n : {300, 301}) {
    const std::vector<std::uint8_t> r = RecordBytes(n, 1);
    (void)Store().Append(r.data());
    source.Count = n + 1;
    Store().LogWrite(r.data(), n);
  }
  Store().Replace(7, RecordBytes(7, 2).data());
  const std::vector<std::uint8_t> last = At(301);
  source.Count = 301;
  Store().RemoveMovingLast(20, last.data());

  std::vector<std::vector<std::uint8_t>> expected;
  for (std::int32_t n = 0; n < 301; ++n) expected.push_back(RecordBytes(n));
  expected[7] = RecordBytes(7, 2);
  expected[20] = RecordBytes(301, 1);
  expected[300] = RecordBytes(300, 1);
  for (std::int32_t n = 0; n < 301; ++n) ASSERT_EQ(At(n), expected[static_cast<std::size_t>(n)]) << n;
  EXPECT_EQ(FileRecord(7)[0], RecordBytes(7)[0]);
  EXPECT_EQ(FileRecord(7)[kStringEnd], 0x7F) << "nothing written before the flush";

  // A fresh store over the file and the pending log sees the same.
  store.reset();
  for (std::int32_t n = 0; n < 301; ++n) ASSERT_EQ(At(n), expected[static_cast<std::size_t>(n)]) << n;

  source.BufferLog->FlushBuffers();
  store.reset();
  source.BufferLog.reset();
  for (std::int32_t n = 0; n < 301; ++n) ASSERT_EQ(At(n), expected[static_cast<std::size_t>(n)]) << n;
}

TEST_F(RecordStoreTest, RemovingTheLastRecordLogsNothing) {
  WriteRecords(10);
  source.CreateLog();
  (void)At(9);  // the table holds the record it removes
  source.Count = 9;
  Store().RemoveMovingLast(9, nullptr);
  EXPECT_EQ(source.BufferLog->EntryCount(), 0);
  EXPECT_EQ(At(8), RecordBytes(8));
}

TEST_F(RecordStoreTest, TheLogIsFlushedWhenDue) {
  WriteRecords(100);
  source.CreateLog();
  source.BufferLog->MaxEntries = 3;
  for (std::int32_t n = 0; n < 3; ++n) {
    EXPECT_FALSE(Store().FlushWhenDue()) << n;
    Store().Replace(n, RecordBytes(n, 1).data());
  }
  EXPECT_TRUE(Store().FlushWhenDue()) << "three entries: full";
  EXPECT_EQ(source.BufferLog->EntryCount(), 0);
  EXPECT_EQ(FileRecord(2), RecordBytes(2, 1));

  // The log ages its entries by the engine's tick.
  std::uint32_t tick = 5000;
  TEST_SetTickSource([&] { return tick; });
  struct RestoreTick {
    ~RestoreTick() { TEST_SetTickSource({}); }
  } restore;
  Store().Replace(50, RecordBytes(50, 1).data());
  tick += TaaBufferLogArray::kMaxAgeMs - 1;
  EXPECT_FALSE(Store().FlushWhenDue());
  tick += 2;
  EXPECT_TRUE(Store().FlushWhenDue()) << "the oldest entry is too old";
  EXPECT_EQ(FileRecord(50), RecordBytes(50, 1));

  source.BufferLog.reset();
  EXPECT_FALSE(Store().FlushWhenDue()) << "no log yet";
  EXPECT_THAT(
      [&] { Store().LogWrite(RecordBytes(1).data(), 1); },
      ThrowsMessage<Exception>(StrEq("Error in TDareDataManager.LogRecordWrite - table is not opened.")));
}

TEST_F(RecordStoreTest, APinnedRecordStaysWhileOthersComeAndGo) {
  WriteRecords(200);
  source.Memory = 10u * kRecordSize * 3;  // one-record pages
  ASSERT_FALSE(Store().WholeTableMode);
  {
    const TaaRecordPin pin(Store(), 5);
    const std::uint8_t* p = Store().GetRecordDataPtr(5);
    for (std::int32_t n = 100; n < 200; ++n) ASSERT_EQ(At(n), RecordBytes(n));
    EXPECT_EQ(std::vector<std::uint8_t>(p, p + kRecordSize), RecordBytes(5));
    EXPECT_EQ(Store().GetRecordDataPtr(5), p);
  }
  // Every slot pinned but the end page's: nothing left to read into.
  std::vector<std::unique_ptr<TaaRecordPin>> pins;
  for (std::int32_t n = 0; n < TaaRecordsArray::kSinglePageCount - 1; ++n)
    pins.push_back(std::make_unique<TaaRecordPin>(Store(), n));
  EXPECT_THAT([&] { (void)Store().GetRecordDataPtr(150); },
              ThrowsMessage<Exception>(StrEq("TaaRecordsArray.GetPageToUse - There are no free pages.")));
  pins.pop_back();
  EXPECT_EQ(At(150), RecordBytes(150));
}

// ---- encrypted records ----

TEST_F(RecordStoreTest, EncryptedRecordsAreReadPlainAndLoggedEnciphered) {
  WriteRecords(300, "secret");
  source.IsEncrypted = true;
  source.Password = "secret";
  source.CreateLog();
  EXPECT_NE(Plain(FileRecord(10)), Plain(RecordBytes(10)));
  EXPECT_EQ(Plain(At(10)), Plain(RecordBytes(10)));

  const std::vector<std::uint8_t> changed = RecordBytes(10, 1);
  Store().Replace(10, changed.data());
  EXPECT_EQ(At(10), changed) << "the page keeps the plain record";
  const std::uint8_t* logged = nullptr;
  ASSERT_TRUE(source.BufferLog->IsRecordInBuffer(10, logged));
  std::vector<std::uint8_t> copy(logged, logged + kRecordSize);
  EXPECT_NE(std::memcmp(copy.data(), changed.data(), kDataSize), 0) << "the log holds it enciphered";
  TaaRecordCipher(kDataSize, kCRCOffset, "secret").Decipher(copy.data());
  EXPECT_EQ(std::vector<std::uint8_t>(copy.begin(), copy.begin() + kDataSize),
            std::vector<std::uint8_t>(changed.begin(), changed.begin() + kDataSize));

  // A fresh store reads the logged copy plain, then the flushed one.
  store.reset();
  EXPECT_EQ(Plain(At(10)), Plain(changed));
  source.BufferLog->FlushBuffers();
  store.reset();
  EXPECT_EQ(Plain(At(10)), Plain(changed));
  EXPECT_EQ(Plain(At(11)), Plain(RecordBytes(11)));
}

TEST_F(RecordStoreTest, AWrongOrMissingPasswordIsRefused) {
  WriteRecords(10, "secret");
  source.IsEncrypted = true;
  source.Password = "other";
  source.CreateLog();
  EXPECT_THAT([&] { (void)At(3); },
              ThrowsMessage<Exception>(
                  StrEq("Error in TDareDataManager.ChangeBufferEncryption - crc error, decoding")));
  source.Password.clear();
  EXPECT_THAT(
      [&] { Store().LogWrite(RecordBytes(3).data(), 3); },
      ThrowsMessage<Exception>(StrEq("Error in TDareDataManager.ChangeBufferEncryption - encoding error.")));
  EXPECT_EQ(source.BufferLog->EntryCount(), 0) << "no plain copy of an encrypted record is logged";
}

// ---- damaged and short files ----

TEST_F(RecordStoreTest, AShortFileFailsTheBlockItCutsShort) {
  WriteRecords(200);
  source.Count = 210;  // the header counts ten records the file does not hold
  for (const std::int32_t n : {205, 209, 200, 199, 192}) {
    EXPECT_THAT([&] { (void)At(n); },
                ThrowsMessage<Exception>(StrEq("TAbstractFile.ReadBuffer - Stream read error")))
        << n;
  }
  EXPECT_EQ(At(191), RecordBytes(191)) << "the blocks before it read";
  EXPECT_EQ(At(0), RecordBytes(0));
  // Pending copies make up for what the file lacks.
  source.CreateLog();
  for (std::int32_t n = 200; n < 210; ++n)
    (void)source.BufferLog->AppendRecord(RecordBytes(n).data(), kRecordSize, n);
  store.reset();
  for (std::int32_t n = 195; n < 210; ++n) EXPECT_EQ(At(n), RecordBytes(n)) << n;
  EXPECT_EQ(source.OpenReads, 0);
}

TEST_F(RecordStoreTest, ADamagedRecordFailsItsBlockOnly) {
  WriteRecords(64 * 4, "secret");
  source.IsEncrypted = true;
  source.Password = "secret";
  // Flip a byte of record 70's field values: block 1 (records 64 .. 127).
  DamageRecord(70);
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THAT([&] { (void)At(100); },
                ThrowsMessage<Exception>(
                    StrEq("Error in TDareDataManager.ChangeBufferEncryption - crc error, decoding")));
  }
  // A walk into the damaged block from the one before fails there alone.
  for (std::int32_t n = 0; n < 64; ++n) ASSERT_EQ(Plain(At(n)), Plain(RecordBytes(n)));
  EXPECT_THAT([&] { (void)At(64); }, ThrowsMessage<Exception>(testing::HasSubstr("crc error")));
  EXPECT_EQ(Plain(At(128)), Plain(RecordBytes(128)));
  EXPECT_EQ(Plain(At(255)), Plain(RecordBytes(255)));
}

TEST_F(RecordStoreTest, WithoutAFileOnlyPendingRecordsCanBeRead) {
  WriteRecords(5);
  source.FileOpen = false;
  EXPECT_THAT([&] { (void)At(2); },
              ThrowsMessage<Exception>(StrEq("TAbstractFile.ReadBuffer - Stream read error")));
  EXPECT_EQ(source.OpenReads, 0);
  EXPECT_EQ(Store().ReadStats().Reads, 0);
}

// ---- whole-table scans ----

// Enough records for several buffers of a scan.
constexpr std::int32_t kScanRecords = 10000;
constexpr std::int32_t kScanBufferRecords =
    static_cast<std::int32_t>(TaaRecordScan::kBufferBytes / kRecordSize);
static_assert(kScanRecords > 2 * kScanBufferRecords);

using TRecords = std::vector<std::vector<std::uint8_t>>;

// Every record a scan of first .. first+count-1 hands out, in order.
TRecords Scanned(TaaRecordsArray& store, std::int32_t first, std::int32_t count) {
  TaaRecordScan scan(store, first, count);
  TRecords out;
  std::int32_t from = 0;
  std::int32_t n = 0;
  while (const std::uint8_t* run = scan.Next(from, n)) {
    EXPECT_EQ(from, first + static_cast<std::int32_t>(out.size()));
    EXPECT_GT(n, 0);
    for (std::int32_t i = 0; i < n; ++i) out.emplace_back(run + i * kRecordSize, run + (i + 1) * kRecordSize);
  }
  return out;
}

// What a walk of a fresh store gives for records 0 .. count-1.
TRecords Walked(TaaRecordSource& source, std::int32_t count) {
  TaaRecordsArray fresh(source, {kRecordSize, kDataOffset, {kStringEnd}, false});
  TRecords out;
  for (std::int32_t n = 0; n < count; ++n) {
    const std::uint8_t* p = fresh.GetRecordDataPtr(n);
    out.emplace_back(p, p + kRecordSize);
  }
  return out;
}

struct ScanCase {
  const char* Name;
  bool Encrypted = false;
  bool Pending = false;     // appends, replacements and a removal still in the log
  bool Flushed = false;     // ... and then written to the file
  bool OnePerPage = false;  // the cache in its shape of one-record pages
};

class RecordScanTest : public RecordStoreTest, public testing::WithParamInterface<ScanCase> {};

TEST_P(RecordScanTest, SeesWhatAWalkOfTheCacheSees) {
  const ScanCase& c = GetParam();
  if (c.OnePerPage) source.Memory = 3u * kRecordSize * 100u;
  WriteRecords(kScanRecords, c.Encrypted ? "secret" : "");
  source.IsEncrypted = c.Encrypted;
  source.Password = c.Encrypted ? "secret" : "";
  source.CreateLog();
  std::int32_t count = kScanRecords;
  if (c.Pending) {
    for (const std::int32_t n : {count, count + 1}) {
      const std::vector<std::uint8_t> r = RecordBytes(n, 1);
      (void)Store().Append(r.data());
      source.Count = n + 1;
      Store().LogWrite(r.data(), n);
    }
    count += 2;
    // Replacements on either side of the scan's buffer boundaries, one
    // record twice (the newer copy wins), and a removal that moves the last
    // record into the last slot of the first buffer.
    for (const std::int32_t n : {7, kScanBufferRecords, kScanBufferRecords * 2 - 1, 4100})
      Store().Replace(n, RecordBytes(n, 2).data());
    Store().Replace(4100, RecordBytes(4100, 3).data());
    const std::vector<std::uint8_t> last = At(count - 1);
    source.Count = --count;
    Store().RemoveMovingLast(kScanBufferRecords - 1, last.data());
    if (c.Flushed) source.BufferLog->FlushBuffers();
  }
  const TRecords walked = Walked(source, count);
  ASSERT_EQ(walked.size(), static_cast<std::size_t>(count));
  if (c.Pending) {
    EXPECT_EQ(Plain(walked[4100]), Plain(RecordBytes(4100, 3)));
    EXPECT_EQ(Plain(walked[kScanBufferRecords - 1]), Plain(RecordBytes(kScanRecords + 1, 1)));
  }
  // The store that made the changes (some of its records in memory: an
  // encrypted table's without the check string the file copy has) sees
  // what a walk of it sees; a fresh one over the file and the log what a
  // fresh walk sees.
  const TRecords scanned = Scanned(Store(), 0, count);
  TRecords walkedHere;
  for (std::int32_t n = 0; n < count; ++n) walkedHere.push_back(At(n));
  EXPECT_TRUE(scanned == walkedHere);
  store.reset();
  EXPECT_TRUE(Scanned(Store(), 0, count) == walked);
  const TRecords middle = Scanned(Store(), 1000, 3000);
  EXPECT_TRUE(middle == TRecords(walked.begin() + 1000, walked.begin() + 4000));
  EXPECT_EQ(source.OpenReads, 0);
}

INSTANTIATE_TEST_SUITE_P(Shapes, RecordScanTest,
                         testing::Values(ScanCase{"Plain"}, ScanCase{"Encrypted", true},
                                         ScanCase{"PendingChanges", false, true},
                                         ScanCase{"EncryptedPendingChanges", true, true},
                                         ScanCase{"ChangesFlushed", false, true, true},
                                         ScanCase{"OneRecordPages", false, true, false, true}),
                         [](const testing::TestParamInfo<ScanCase>& row) { return row.param.Name; });

TEST_F(RecordStoreTest, AScanReadsInLargeReadsAndLeavesTheCacheAsItWas) {
  WriteRecords(kScanRecords);
  (void)At(10);  // one block in memory: the scan takes it from the page
  const std::size_t slots = static_cast<std::size_t>(
      std::count_if(Store().Pages.begin(), Store().Pages.end(), [](const auto& p) { return p != nullptr; }));
  Store().ResetReadStats();
  const TRecords scanned = Scanned(Store(), 0, kScanRecords);
  ASSERT_EQ(scanned.size(), static_cast<std::size_t>(kScanRecords));
  for (std::int32_t n = 0; n < kScanRecords; ++n)
    ASSERT_EQ(scanned[static_cast<std::size_t>(n)], RecordBytes(n)) << n;

  const std::int32_t read = kScanRecords - kBlockBytes / kRecordSize;
  EXPECT_EQ(Store().ReadStats().Bytes, std::int64_t{read} * kRecordSize) << "each record read once";
  EXPECT_EQ(Store().ReadStats().Reads, (read + kScanBufferRecords - 1) / kScanBufferRecords);
  EXPECT_EQ(static_cast<std::size_t>(std::count_if(Store().Pages.begin(), Store().Pages.end(),
                                                   [](const auto& p) { return p != nullptr; })),
            slots);
  TRecordsPage* page = Store().Page(Store().GetPageIndex(0));
  EXPECT_TRUE(page->TEST_RecordLoaded(10));
  for (const std::int32_t n : {64, 100, 2500, kScanRecords - 1})
    EXPECT_FALSE(page->TEST_RecordLoaded(n)) << n;

  // A scan stops where it is told to.
  TaaRecordScan scan(Store(), 0, kScanRecords);
  EXPECT_EQ(scan.FindFirst([](std::int32_t n, const std::uint8_t*) { return n == 3000; }), 3000);
  EXPECT_EQ(scan.FindFirst([](std::int32_t, const std::uint8_t*) { return false; }), -1);
}

TEST_F(RecordStoreTest, AScanOfAShortFileFailsWhereTheWalkFails) {
  WriteRecords(kScanRecords);
  source.Count = kScanRecords + 10;  // ten records the file does not hold
  TaaRecordScan scan(Store(), 0, source.Count);
  std::int32_t from = 0;
  std::int32_t n = 0;
  std::int32_t seen = 0;
  const auto scanAll = [&] {
    while (const std::uint8_t* run = scan.Next(from, n)) {
      for (std::int32_t i = 0; i < n; ++i, ++seen)
        ASSERT_EQ(std::vector<std::uint8_t>(run + i * kRecordSize, run + (i + 1) * kRecordSize),
                  RecordBytes(seen));
    }
  };
  EXPECT_THAT(scanAll, ThrowsMessage<Exception>(StrEq("TAbstractFile.ReadBuffer - Stream read error")));
  EXPECT_EQ(seen, kScanRecords) << "every record the file holds came first";
  EXPECT_THAT([&] { (void)At(kScanRecords); },
              ThrowsMessage<Exception>(StrEq("TAbstractFile.ReadBuffer - Stream read error")));

  // Pending copies make up for what the file lacks.
  source.CreateLog();
  for (std::int32_t r = kScanRecords; r < source.Count; ++r)
    (void)source.BufferLog->AppendRecord(RecordBytes(r).data(), kRecordSize, r);
  store.reset();
  EXPECT_TRUE(Scanned(Store(), 0, source.Count) == Walked(source, source.Count));
  EXPECT_EQ(source.OpenReads, 0);

  EXPECT_THAT([&] { TaaRecordScan(Store(), 1, source.Count); },
              ThrowsMessage<Exception>(StrEq("TaaRecordScan - Scan more records than available.")));
}

TEST_F(RecordStoreTest, AScanOfADamagedEncryptedRecordFailsAtThatRecord) {
  WriteRecords(kScanRecords, "secret");
  source.IsEncrypted = true;
  source.Password = "secret";
  DamageRecord(3000);

  TaaRecordScan scan(Store(), 0, kScanRecords);
  std::int32_t last = -1;
  EXPECT_THAT(
      [&] {
        (void)scan.FindFirst([&](std::int32_t n, const std::uint8_t* record) {
          EXPECT_EQ(std::memcmp(record, RecordBytes(n).data(), kCRCOffset), 0) << n;
          last = n;
          return false;
        });
      },
      ThrowsMessage<Exception>(
          StrEq("Error in TDareDataManager.ChangeBufferEncryption - crc error, decoding")));
  EXPECT_EQ(last, 2999);
  EXPECT_THAT([&] { (void)At(3000); }, ThrowsMessage<Exception>(testing::HasSubstr("crc error")));
  // A wrong password fails the first record, as a read does.
  source.Password = "other";
  store.reset();
  EXPECT_THAT([&] { (void)Scanned(Store(), 0, 10); },
              ThrowsMessage<Exception>(
                  StrEq("Error in TDareDataManager.ChangeBufferEncryption - crc error, decoding")));
}

// ---- the pool of scattered blocks ----

constexpr std::int32_t kPerBlock = kBlockBytes / kRecordSize;

// The page holding record r.
TRecordsPage& PageOf(TaaRecordsArray& store, std::int32_t r) {
  return *store.Page(store.GetPageIndex(store.GetPageNoByRecNo(r)));
}

struct DroppedCase {
  const char* Name;
  bool Encrypted = false;
  bool Flushed = false;  // the log written to the file before the block is dropped
};

class DroppedBlockTest : public RecordStoreTest, public testing::WithParamInterface<DroppedCase> {};

TEST_P(DroppedBlockTest, ReadAgainItGivesTheNewestBytes) {
  const DroppedCase& c = GetParam();
  WriteRecords(100 * kPerBlock, c.Encrypted ? "secret" : "");
  source.IsEncrypted = c.Encrypted;
  source.Password = c.Encrypted ? "secret" : "";
  source.CreateLog();
  Store().SetPoolBlocks(2);
  const std::int32_t r = 10 * kPerBlock + 5;
  (void)At(r);
  ASSERT_TRUE(PageOf(Store(), r).TEST_RecordPooled(r)) << "a scattered row goes to the pool";
  const std::vector<std::uint8_t> changed = RecordBytes(r, 1);
  Store().Replace(r, changed.data());
  if (c.Flushed) source.BufferLog->FlushBuffers();

  // Two other scattered rows take both buffers of the pool.
  for (const std::int32_t other : {40 * kPerBlock, 70 * kPerBlock + 3})
    ASSERT_EQ(Plain(At(other)), Plain(RecordBytes(other))) << other;
  ASSERT_FALSE(PageOf(Store(), r).TEST_RecordLoaded(r)) << "dropped from the pool";

  Store().ResetReadStats();
  EXPECT_EQ(Plain(At(r)), Plain(changed));
  if (!c.Encrypted) {
    EXPECT_EQ(At(r), changed);
  }
  EXPECT_EQ(Store().ReadStats().Reads, 1) << "read again from the file";
  EXPECT_EQ(Plain(At(r + 1)), Plain(RecordBytes(r + 1))) << "deciphered, its string terminated";
}

INSTANTIATE_TEST_SUITE_P(Cases, DroppedBlockTest,
                         testing::Values(DroppedCase{"PendingInTheLog"}, DroppedCase{"Flushed", false, true},
                                         DroppedCase{"EncryptedPendingInTheLog", true},
                                         DroppedCase{"EncryptedFlushed", true, true}),
                         [](const testing::TestParamInfo<DroppedCase>& row) { return row.param.Name; });

TEST_F(RecordStoreTest, APinnedPageKeepsItsPooledBlocksThroughATurnover) {
  WriteRecords(100 * kPerBlock);
  source.CreateLog();
  Store().SetPoolBlocks(2);
  const std::int32_t r = 10 * kPerBlock + 5;
  const std::uint8_t* p = Store().GetRecordDataPtr(r);
  ASSERT_TRUE(PageOf(Store(), r).TEST_RecordPooled(r));
  const auto bytesAt = [](const std::uint8_t* q) { return std::vector<std::uint8_t>(q, q + kRecordSize); };
  {
    const TaaRecordPin pin(Store(), r);
    for (std::int32_t b = 20; b < 90; b += 7) ASSERT_EQ(At(b * kPerBlock), RecordBytes(b * kPerBlock)) << b;
    EXPECT_TRUE(PageOf(Store(), r).TEST_RecordPooled(r));
    EXPECT_EQ(Store().GetRecordDataPtr(r), p);
    EXPECT_EQ(bytesAt(p), RecordBytes(r));
    // A walk over the block moves it to its place; its buffer stays the
    // pinned page's.
    for (std::int32_t n = 8 * kPerBlock; n < 12 * kPerBlock; ++n) ASSERT_EQ(At(n), RecordBytes(n)) << n;
    EXPECT_FALSE(PageOf(Store(), r).TEST_RecordPooled(r));
    for (std::int32_t b = 21; b < 90; b += 14) ASSERT_EQ(At(b * kPerBlock), RecordBytes(b * kPerBlock)) << b;
    EXPECT_EQ(bytesAt(p), RecordBytes(r));
  }
  // Unpinned, the pool turns over.
  const std::int32_t t = 40 * kPerBlock + 2;
  (void)At(t);
  for (const std::int32_t b : {30, 50, 75}) ASSERT_EQ(At(b * kPerBlock), RecordBytes(b * kPerBlock)) << b;
  EXPECT_FALSE(PageOf(Store(), t).TEST_RecordLoaded(t));
  EXPECT_EQ(At(r), RecordBytes(r));
  EXPECT_EQ(At(t), RecordBytes(t));

  // A pooled block that becomes the last one moves to its place for an
  // append; while pinned, its buffer is not reused.
  const std::int32_t s = 98 * kPerBlock + 1;
  p = Store().GetRecordDataPtr(s);
  ASSERT_TRUE(PageOf(Store(), s).TEST_RecordPooled(s));
  while (source.Count > 99 * kPerBlock - 1) {
    source.Count -= 1;
    Store().RemoveMovingLast(source.Count, nullptr);
  }
  {
    const TaaRecordPin pin(Store(), s);
    const std::vector<std::uint8_t> added = RecordBytes(source.Count, 1);
    (void)Store().Append(added.data());
    Store().LogWrite(added.data(), source.Count);
    source.Count += 1;
    EXPECT_FALSE(PageOf(Store(), s).TEST_RecordPooled(s)) << "at its place";
    for (const std::int32_t b : {31, 51, 76}) ASSERT_EQ(At(b * kPerBlock), RecordBytes(b * kPerBlock)) << b;
    EXPECT_EQ(bytesAt(p), RecordBytes(s)) << "the old buffer is still the page's";
    EXPECT_EQ(At(source.Count - 1), added);
  }
  EXPECT_EQ(At(s), RecordBytes(s));
}

// A pin holds its own record's block, not the page's others: in
// whole-table mode the page is the whole table, and a record being changed
// or the pages a search pins must not send every further scattered load to
// fresh memory at its place.
TEST_F(RecordStoreTest, APinLeavesThePoolTurningOver) {
  WriteRecords(200 * kPerBlock);
  source.CreateLog();
  ASSERT_TRUE(Store().WholeTableMode);
  Store().SetPoolBlocks(4);
  const std::int32_t kept = 3 * kPerBlock + 1;
  const TaaRecordPin pin(Store(), kept);
  const std::uint8_t* p = Store().GetRecordDataPtr(kept);
  ASSERT_TRUE(PageOf(Store(), kept).TEST_RecordPooled(kept));
  {
    // A search's reader pins every page; the record it locks stays too.
    TaaRecordReader reader(Store(), source.Count, kRecordSize);
    const std::int32_t pivot = 7 * kPerBlock;
    const std::uint8_t* q = reader.Get(pivot);
    reader.Lock(pivot);
    for (std::int32_t b = 20; b < 190; b += 5) {
      const std::int32_t r = b * kPerBlock + 2;
      ASSERT_EQ(std::vector<std::uint8_t>(reader.Get(r), reader.Get(r) + kRecordSize), RecordBytes(r)) << b;
      ASSERT_TRUE(PageOf(Store(), r).TEST_RecordPooled(r)) << "block " << b << " went to its place";
    }
    EXPECT_EQ(std::vector<std::uint8_t>(q, q + kRecordSize), RecordBytes(pivot));
    EXPECT_TRUE(PageOf(Store(), pivot).TEST_RecordPooled(pivot));
    reader.Unlock(pivot);
  }
  EXPECT_FALSE(PageOf(Store(), 20 * kPerBlock + 2).TEST_RecordLoaded(20 * kPerBlock + 2)) << "dropped";
  EXPECT_EQ(Store().GetRecordDataPtr(kept), p);
  EXPECT_EQ(std::vector<std::uint8_t>(p, p + kRecordSize), RecordBytes(kept));
}

TEST_F(RecordStoreTest, AWalkOverPooledRecordsReadsEachRight) {
  const std::int32_t count = 100 * kPerBlock;
  WriteRecords(count);
  source.CreateLog();
  Store().SetPoolBlocks(4);
  TRecords expected;
  for (std::int32_t n = 0; n < count; ++n) expected.push_back(RecordBytes(n));
  const std::vector<std::int32_t> rows = {3 * kPerBlock + 9, 17 * kPerBlock, 33 * kPerBlock + 63,
                                          60 * kPerBlock + 1};
  for (const std::int32_t r : rows) ASSERT_EQ(At(r), expected[static_cast<std::size_t>(r)]) << r;
  // One of them changed while pooled.
  expected[static_cast<std::size_t>(rows[2])] = RecordBytes(rows[2], 1);
  Store().Replace(rows[2], expected[static_cast<std::size_t>(rows[2])].data());
  for (const std::int32_t r : rows) ASSERT_TRUE(PageOf(Store(), r).TEST_RecordPooled(r)) << r;

  // A scan takes the pooled rows from the pool, a run copies across them.
  EXPECT_EQ(Scanned(Store(), 0, count), expected);
  std::vector<std::uint8_t> run(static_cast<std::size_t>(3 * kPerBlock * kRecordSize));
  Store().ReadRun(32 * kPerBlock, 3 * kPerBlock, run.data());
  for (std::int32_t i = 0; i < 3 * kPerBlock; ++i) {
    ASSERT_EQ(std::vector<std::uint8_t>(run.begin() + i * kRecordSize, run.begin() + (i + 1) * kRecordSize),
              expected[static_cast<std::size_t>(32 * kPerBlock + i)])
        << i;
  }

  // A walk takes every pooled block to its place.
  for (std::int32_t n = 0; n < count; ++n) ASSERT_EQ(At(n), expected[static_cast<std::size_t>(n)]) << n;
  TRecordsPage& page = PageOf(Store(), 0);
  EXPECT_TRUE(page.AllLoaded());
  for (std::int32_t n = 0; n < count; n += kPerBlock) ASSERT_FALSE(page.TEST_RecordPooled(n)) << n;
  EXPECT_EQ(At(rows[2]), expected[static_cast<std::size_t>(rows[2])]);
}

// Random reads, walks, pins and changes under a pool of three blocks, each
// checked against a plain copy of what the table holds.
TEST_F(RecordStoreTest, UnderATinyPoolEveryReadMatchesTheRecords) {
  WriteRecords(40 * kPerBlock);
  source.CreateLog();
  Store().SetPoolBlocks(3);
  TRecords model;
  for (std::int32_t n = 0; n < source.Count; ++n) model.push_back(RecordBytes(n));
  std::mt19937 random(7);
  const auto any = [&] {
    return static_cast<std::int32_t>(random() % static_cast<std::uint32_t>(source.Count));
  };
  int version = 1;
  for (int step = 0; step < 3000; ++step) {
    const std::uint32_t op = random() % 100;
    if (op < 45) {
      const std::int32_t r = any();
      ASSERT_EQ(At(r), model[static_cast<std::size_t>(r)]) << "step " << step << " record " << r;
    } else if (op < 60) {
      const std::int32_t r = any();
      model[static_cast<std::size_t>(r)] = RecordBytes(r, version++);
      Store().Replace(r, model[static_cast<std::size_t>(r)].data());
    } else if (op < 68) {
      const std::vector<std::uint8_t> added = RecordBytes(source.Count, version++);
      (void)Store().Append(added.data());
      source.Count += 1;
      Store().LogWrite(added.data(), source.Count - 1);
      model.push_back(added);
    } else if (op < 76) {
      const std::int32_t r = any();
      const std::int32_t last = source.Count - 1;
      const std::vector<std::uint8_t> lastBytes = At(last);
      source.Count = last;
      Store().RemoveMovingLast(r, r < last ? lastBytes.data() : nullptr);
      model[static_cast<std::size_t>(r)] = model.back();
      model.pop_back();
    } else if (op < 86) {
      // A pinned record's bytes stay where they were while others come.
      const std::int32_t r = any();
      const TaaRecordPin pin(Store(), r);
      const std::uint8_t* p = Store().GetRecordDataPtr(r);
      for (int k = 0; k < 6; ++k) {
        const std::int32_t o = any();
        ASSERT_EQ(At(o), model[static_cast<std::size_t>(o)]) << "step " << step << " record " << o;
      }
      ASSERT_EQ(std::vector<std::uint8_t>(p, p + kRecordSize), model[static_cast<std::size_t>(r)])
          << "step " << step << " pinned " << r;
    } else if (op < 96) {
      const std::int32_t from = any();
      for (std::int32_t n = from; n < std::min(source.Count, from + 3 * kPerBlock); ++n)
        ASSERT_EQ(At(n), model[static_cast<std::size_t>(n)]) << "step " << step << " walk at " << n;
    } else {
      source.BufferLog->FlushBuffers();
    }
  }
  for (std::int32_t n = 0; n < source.Count; ++n) ASSERT_EQ(At(n), model[static_cast<std::size_t>(n)]) << n;
  store.reset();
  EXPECT_EQ(Walked(source, source.Count), model) << "the file and the log hold the same";
}

}  // namespace
}  // namespace bidlark::engine::test

// What opening a table leaves for later: index arrays stay in the index file
// until their index is first used, and the pages of the whole-table cache
// take their records from the file (or the log) block by block as they are
// touched. Whatever is read late must be what an eager read would have given.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "EngineTestSupport.h"
#include "codec/Exception.h"
#include "engine/EngineTestAccess.h"
#include "engine/index/IndexBounds.h"
#include "engine/index/IndexFilePieces.h"
#include "engine/support/LittleEndian.h"

namespace bidlark::engine::test {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// ---- index arrays ----

std::vector<TaaFieldDef> SaleFields() {
  return {{"ID", ftAutoInc, 0, false}, {"Name", ftString, 10, false}, {"Qty", ftInteger, 0, false}};
}

// Automatic indexes @ID, @@Name, @Name, @Qty, then ByQty.
std::vector<TaaIndexDef> SaleIndexes() {
  return {{"ByQty", "Qty;Name", 0, "", ""}};
}

std::vector<std::uint8_t> Sale(TDareDataManager& dm, int i) {
  static const char* names[] = {"cedar", "Ash", "beech", "ash", "Elm", "fir", "Oak"};
  return TRecordBuilder(dm).Text("Name", names[i % 7]).Int("Qty", (i * 5) % 4).Build();
}

// Every index that is valid holds each record once, in key order.
void ExpectIndexesInOrder(TDareDataManager& dm) {
  const std::int32_t n = dm.GetRecordCount();
  for (std::int32_t i = 0; i < dm.GetIndexCount(); ++i) {
    SCOPED_TRACE(dm.GetIndex(i).Name);
    dm.BuildIndex(i);
    std::vector<std::int32_t> entries = dm.GetIndexArray(i).ToVector();
    std::sort(entries.begin(), entries.end());
    std::vector<std::int32_t> all(static_cast<std::size_t>(n));
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(entries, all);
    EXPECT_EQ(dm.CheckIndex(i), -1);
  }
}

bool AnyStored(const TDareDataManager& dm) {
  return engine::TEngineTestAccess::IndexArrays(dm).AnyStored();
}

// Index numbers of SaleIndexes' table.
constexpr std::int32_t kQty = 3;    // "@Qty"
constexpr std::int32_t kByQty = 4;  // "ByQty"
constexpr std::int32_t kIndexes = 5;

class StoredArraysTest : public ::testing::Test {
 protected:
  explicit StoredArraysTest(int records = 20) : records_(records) {
    for (int i = 0; i < records; ++i) table.Add(Sale(table.dm(), i));
    EXPECT_EQ(dm().GetIndexCount(), kIndexes);
    EXPECT_EQ(dm().InternalGetIndexNo("@Qty"), kQty);
    EXPECT_EQ(dm().InternalGetIndexNo("ByQty"), kByQty);
    table.Close();
    idx = table.FileBytes(".idx");
  }
  TDareDataManager& dm() { return table.dm(); }
  void Open() { ASSERT_EQ(table.Open(), otrSuccess) << dm().GetOpenErrorMessage(); }
  // Where index i's array starts in an index file of `indexes` indexes.
  std::size_t ArrayAt(const std::vector<std::uint8_t>& file, std::int32_t i,
                      std::int32_t indexes = kIndexes) const {
    return file.size() - static_cast<std::size_t>(indexes - i) * 4 * static_cast<std::size_t>(records_);
  }
  std::vector<std::int32_t> StoredArray(const std::vector<std::uint8_t>& file, std::int32_t i,
                                        std::int32_t indexes = kIndexes) const {
    const std::size_t at = ArrayAt(file, i, indexes);
    std::vector<std::int32_t> out(static_cast<std::size_t>(records_));
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = le::LoadI32(file.data() + at + 4 * k);
    return out;
  }
  void StoreArray(std::int32_t i, const std::vector<std::int32_t>& values) {
    for (std::size_t k = 0; k < values.size(); ++k)
      le::StoreI32(idx.data() + ArrayAt(idx, i) + 4 * k, values[k]);
  }
  // The @Qty array with its first ties reversed: a stored order no sort
  // gives (the first five records in it all have Qty 0).
  std::vector<std::int32_t> ShuffledQtyArray() const {
    std::vector<std::int32_t> order = StoredArray(idx, kQty);
    std::reverse(order.begin(), order.begin() + 5);
    return order;
  }

  const int records_;
  TEngineTestTable table{SaleFields(), SaleIndexes()};
  std::vector<std::uint8_t> idx;
};

TEST_F(StoredArraysTest, ArraysStayInTheFileUntilTheirIndexIsUsed) {
  int builds = 0;
  dm().SetOnBuildIndexesProgress([&](double, bool start, bool) { builds += start ? 1 : 0; });
  Open();
  EXPECT_EQ(builds, 0);
  for (std::int32_t i = 0; i < dm().GetIndexCount(); ++i) {
    EXPECT_TRUE(engine::TEngineTestAccess::IndexArrays(dm()).IsStored(static_cast<std::size_t>(i))) << i;
    EXPECT_EQ(engine::TEngineTestAccess::IndexValid(dm())[static_cast<std::size_t>(i)], 1)
        << "trusted at open";
  }
  dm().BuildIndex(kByQty);
  EXPECT_FALSE(engine::TEngineTestAccess::IndexArrays(dm()).IsStored(static_cast<std::size_t>(kByQty)));
  EXPECT_TRUE(engine::TEngineTestAccess::IndexArrays(dm()).IsStored(0)) << "an index not used stays unread";
  EXPECT_EQ(dm().GetIndexArray(kByQty).ToVector(), StoredArray(idx, kByQty));
}

// Each change of a table of more than ten records first brings every index
// up to date, so every array is read before anything changes it.
struct ChangeCase {
  const char* name;
  void (*change)(TDareDataManager& dm);
};

const ChangeCase kChanges[] = {
    {"add",
     [](TDareDataManager& dm) {
       std::vector<std::uint8_t> r = Sale(dm, 3);
       r.resize(static_cast<std::size_t>(dm.GetRecordBufferSize()));
       (void)dm.aaAddRecord(r.data(), 2);
     }},
    {"update",
     [](TDareDataManager& dm) {
       std::vector<std::uint8_t> r = Sale(dm, 4);
       r.resize(static_cast<std::size_t>(dm.GetRecordBufferSize()));
       dm.SetRecordID(r.data(), dm.GetRecordID(dm.GetRecordData(7)));
       (void)dm.aaUpdateRecord(r.data(), 2, 7);
     }},
    {"delete", [](TDareDataManager& dm) { (void)dm.aaDeleteRecord(2, 5); }},
};

class ChangeAfterOpenTest : public StoredArraysTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangeAfterOpenTest, AnIndexFirstUsedAfterAChangeHoldsIt) {
  Open();
  GetParam().change(dm());
  EXPECT_FALSE(AnyStored(dm()));
  ExpectIndexesInOrder(dm());
  // What is saved at close is what a reopen finds.
  table.Reopen();
  ExpectIndexesInOrder(dm());
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangeAfterOpenTest, ::testing::ValuesIn(kChanges),
                         [](const auto& p) { return std::string(p.param.name); });

class SmallTableTest : public StoredArraysTest {
 protected:
  SmallTableTest() : StoredArraysTest(6) {}
  std::int32_t AddSale(int i, std::int32_t activeIndex) {
    std::vector<std::uint8_t> r = Sale(dm(), i);
    r.resize(static_cast<std::size_t>(dm().GetRecordBufferSize()));
    return dm().aaAddRecord(r.data(), activeIndex);
  }
};

TEST_F(SmallTableTest, ChangesOfASmallTableMaintainTheArraysTheyRead) {
  // Nothing is brought up to date first: maintenance itself reads every
  // array it changes.
  Open();
  for (int i = 0; i < 3; ++i) (void)AddSale(10 + i, 1);
  (void)dm().aaDeleteRecord(1, 0);
  EXPECT_FALSE(AnyStored(dm()));
  ExpectIndexesInOrder(dm());
}

TEST_F(StoredArraysTest, SavingReadsTheArraysStillInTheFileFirst) {
  const std::vector<std::int32_t> shuffled = ShuffledQtyArray();
  StoreArray(kQty, shuffled);
  table.WriteFile(".idx", idx);
  Open();
  ASSERT_TRUE(engine::TEngineTestAccess::IndexArrays(dm()).IsStored(static_cast<std::size_t>(kQty)));
  dm().AddIndex("ByName", "Name", 0, "", "", false);  // rewrites the index file
  EXPECT_EQ(StoredArray(table.FileBytes(".idx"), kQty, kIndexes + 1), shuffled);
  table.Reopen();
  ASSERT_TRUE(engine::TEngineTestAccess::IndexArrays(dm()).IsStored(static_cast<std::size_t>(kQty)));
  EXPECT_EQ(dm().DeleteIndex("ByQty", false), kByQty);  // and again
  table.Reopen();
  EXPECT_EQ(dm().GetIndexArray(kQty).ToVector(), shuffled);
  EXPECT_EQ(dm().GetIndexList().back().Name, "ByName");
  ExpectIndexesInOrder(dm());
}

TEST_F(StoredArraysTest, ADamagedArrayFoundWhenFirstReadIsRebuiltAsOpeningWouldRebuildIt) {
  // The reference: the arrays opening rebuilds when the stamp is stale.
  std::vector<std::uint8_t> stale = idx;
  le::StoreI32(stale.data(), le::LoadI32(stale.data()) - 1);
  table.WriteFile(".idx", stale);
  Open();
  std::vector<std::vector<std::int32_t>> rebuilt;
  for (std::int32_t i = 0; i < kIndexes; ++i) rebuilt.push_back(dm().GetIndexArray(i).ToVector());
  table.Close();

  // ByQty names record 0 twice; @Qty keeps its ties in an order no sort
  // gives, which a file without damage would have trusted.
  le::StoreI32(idx.data() + ArrayAt(idx, kByQty) + 4, le::LoadI32(idx.data() + ArrayAt(idx, kByQty)));
  const std::vector<std::int32_t> shuffled = ShuffledQtyArray();
  ASSERT_NE(shuffled, rebuilt[kQty]);
  StoreArray(kQty, shuffled);
  table.WriteFile(".idx", idx);

  int builds = 0;
  dm().SetOnBuildIndexesProgress([&](double, bool start, bool) { builds += start ? 1 : 0; });
  Open();
  EXPECT_EQ(builds, 0) << "nothing is rebuilt before the damage is seen";
  const std::vector<std::int32_t> first = dm().GetIndexArray(0).ToVector();  // read before the damage
  EXPECT_EQ(dm().GetIndexArray(kByQty).ToVector(), rebuilt[kByQty]);
  EXPECT_FALSE(AnyStored(dm())) << "no array of a damaged file is trusted any more";
  for (std::int32_t i = 1; i < kIndexes; ++i) {
    EXPECT_EQ(dm().GetIndexArray(i).ToVector(), rebuilt[static_cast<std::size_t>(i)])
        << dm().GetIndex(i).Name;
  }
  EXPECT_EQ(first, rebuilt[0]);
  ExpectIndexesInOrder(dm());
}

TEST_F(SmallTableTest, ADamagedArrayFoundWhileDeletingIsRebuiltFirst) {
  // The delete finds the array before it changes anything: it is rebuilt
  // from the records as they stand and the delete goes through.
  idx[ArrayAt(idx, kByQty)] = 0x7f;  // a record number beyond the table
  table.WriteFile(".idx", idx);
  Open();
  EXPECT_NO_THROW((void)dm().aaDeleteRecord(kByQty, 2));
  ExpectIndexesInOrder(dm());
}

TEST_F(SmallTableTest, ADamagedArrayIsFoundAndRebuiltBeforeAnAddChangesAnything) {
  // The reference: opening rebuilds every array when the stamp is stale.
  const std::vector<std::uint8_t> dat = table.FileBytes(".dat");
  std::vector<std::uint8_t> stale = idx;
  le::StoreI32(stale.data(), le::LoadI32(stale.data()) - 1);
  table.WriteFile(".idx", stale);
  Open();
  const std::int32_t expected = AddSale(9, kByQty);
  const std::vector<std::int32_t> expectedArray = dm().GetIndexArray(kByQty).ToVector();
  table.Close();

  table.WriteFile(".dat", dat);
  idx[ArrayAt(idx, kByQty)] = 0x7f;  // a record number beyond the table
  table.WriteFile(".idx", idx);
  int builds = 0;
  dm().SetOnBuildIndexesProgress([&](double, bool start, bool) { builds += start ? 1 : 0; });
  Open();
  EXPECT_EQ(AddSale(9, kByQty), expected) << "the new record's place in the index it was added through";
  EXPECT_EQ(builds, 1) << "the rebuild is reported as at open";
  EXPECT_EQ(engine::TEngineTestAccess::IndexValid(dm())[static_cast<std::size_t>(kByQty)], 1);
  EXPECT_EQ(dm().GetIndexArray(kByQty).ToVector(), expectedArray);
  ExpectIndexesInOrder(dm());
}

TEST(StoredArraysDiskTest, AnIndexFileRewrittenSinceTheOpenIsNotTrusted) {
  // Another program may rewrite the file between the open and the first
  // use: arrays are taken only from the file they were trusted in.
  TEngineTestTable t(SaleFields(), SaleIndexes(), TTableOptions{TStorage::Disk, "T", "", true});
  for (int i = 0; i < 20; ++i) t.Add(Sale(t.dm(), i));
  t.Close();
  std::vector<std::uint8_t> idx = t.FileBytes(".idx");
  ASSERT_EQ(t.Open(), otrSuccess);
  // Entries 0 (Qty 0) and 19 (Qty 3) of @Qty swapped, and another stamp.
  const std::size_t at = idx.size() - static_cast<std::size_t>(kIndexes - kQty) * 4 * 20;
  std::swap_ranges(idx.begin() + static_cast<std::ptrdiff_t>(at),
                   idx.begin() + static_cast<std::ptrdiff_t>(at + 4),
                   idx.begin() + static_cast<std::ptrdiff_t>(at + 4 * 19));
  le::StoreI32(idx.data(), le::LoadI32(idx.data()) + 1);
  bidlark::test::writeBytes(t.folder() / "T.idx", idx);
  EXPECT_EQ(t.dm().CheckIndex(kQty), -1);
  ExpectIndexesInOrder(t.dm());
}

// ---- index arrays read in pieces ----

// Sets the size from which arrays are attached in pieces for one test.
class TPieceMinimum {
 public:
  explicit TPieceMinimum(std::int32_t entries) : saved_(IndexPieceMinimum()) {
    TEST_SetIndexPieceMinimum(entries);
  }
  ~TPieceMinimum() { TEST_SetIndexPieceMinimum(saved_); }
  TPieceMinimum(const TPieceMinimum&) = delete;
  TPieceMinimum& operator=(const TPieceMinimum&) = delete;

 private:
  std::int32_t saved_;
};

constexpr std::int32_t kPiecesRecords = 12 * TaaIndexArray::kLoadFill + 5;
constexpr std::int32_t kWhole = 0x7fffffff;  // a minimum no table reaches: every array read whole

class IndexPiecesTableTest : public ::testing::Test {
 protected:
  IndexPiecesTableTest() {
    for (int i = 0; i < kPiecesRecords; ++i) table.Add(Sale(table.dm(), i));
    table.Close();
    dat = table.FileBytes(".dat");
    idx = table.FileBytes(".idx");
  }
  TDareDataManager& dm() { return table.dm(); }
  void Open() { ASSERT_EQ(table.Open(), otrSuccess) << dm().GetOpenErrorMessage(); }
  void Restore() {
    table.WriteFile(".dat", dat);
    table.WriteFile(".idx", idx);
  }
  std::int32_t ChunksRead(std::int32_t i) {
    const TaaIndexArray& a = engine::TEngineTestAccess::IndexArrays(dm()).Raw(static_cast<std::size_t>(i));
    return a.ChunkCount() - a.StoredChunkCount();
  }
  void Update(std::int32_t recNo, int saleNo, std::int32_t activeIndex) {
    std::vector<std::uint8_t> r = Sale(dm(), saleNo);
    r.resize(static_cast<std::size_t>(dm().GetRecordBufferSize()));
    dm().SetRecordID(r.data(), dm().GetRecordID(dm().GetRecordData(recNo)));
    (void)dm().aaUpdateRecord(r.data(), activeIndex, recNo);
  }
  // Record recNo with its Qty changed and its name kept.
  void UpdateQty(std::int32_t recNo, std::int32_t qty, std::int32_t activeIndex) {
    std::vector<std::uint8_t> r(dm().GetRecordData(recNo), dm().GetRecordData(recNo) + dm().GetRecordSize());
    std::int32_t fieldNo = dm().InternalGetFieldNo("Qty");
    le::StoreI32(r.data() + dm().GetFieldOffset(fieldNo), qty);
    r.resize(static_cast<std::size_t>(dm().GetRecordBufferSize()));
    (void)dm().aaUpdateRecord(r.data(), activeIndex, recNo);
  }
  std::int32_t StoredEntry(std::int32_t i, std::int32_t k) const {
    const std::size_t at = idx.size() - static_cast<std::size_t>(kIndexes - i) * 4 * kPiecesRecords;
    return le::LoadI32(idx.data() + at + 4 * static_cast<std::size_t>(k));
  }
  void Save() {
    dm().FlushBuffers();
    dm().FlushIndexesToDisk();
  }
  // Another stamp and two entries of @Qty swapped, behind the table's back.
  void RewriteIndexFileAsAnotherProgram() {
    std::vector<std::uint8_t> other = idx;
    const std::size_t at = other.size() - static_cast<std::size_t>(kIndexes - kQty) * 4 * kPiecesRecords;
    std::swap_ranges(other.begin() + static_cast<std::ptrdiff_t>(at),
                     other.begin() + static_cast<std::ptrdiff_t>(at + 4),
                     other.begin() + static_cast<std::ptrdiff_t>(at + 4 * (kPiecesRecords - 1)));
    le::StoreI32(other.data(), le::LoadI32(other.data()) + 1);
    table.WriteFile(".idx", other);
  }

  TEngineTestTable table{SaleFields(), SaleIndexes()};
  std::vector<std::uint8_t> dat;
  std::vector<std::uint8_t> idx;
};

TEST_F(IndexPiecesTableTest, OpeningAndSearchingReadOnlyTheChunksTouched) {
  const TPieceMinimum pieces(0);
  Open();
  for (std::int32_t i = 0; i < kIndexes; ++i) EXPECT_EQ(ChunksRead(i), 0) << i;
  // Neither the list nor a search reads more than the search halves through.
  const TDareDataManager& constDm = dm();
  EXPECT_EQ(engine::TEngineTestAccess::IndexArrays(constDm)[kQty].Count(), kPiecesRecords);
  EXPECT_EQ(constDm.IndexPieces().Reads, 0);
  const std::vector<std::uint8_t> key = TRecordBuilder(dm()).Int("Qty", 2).Build();
  const auto [first, end] = KeyRangeInIndex(dm(), key.data(), kQty);
  EXPECT_EQ(end - first, kPiecesRecords / 4);
  EXPECT_LE(ChunksRead(kQty), 10);
  for (const std::int32_t i : {0, 1, 2, kByQty}) EXPECT_EQ(ChunksRead(i), 0) << i;
  dm().CheckAllIndexes();
}

TEST_F(IndexPiecesTableTest, EditsInPiecesWriteTheFilesAWholeReadWrites) {
  // The same edits with every array read whole and with arrays read in
  // pieces leave the same bytes at every save.
  std::vector<std::vector<std::uint8_t>> files[2];
  std::vector<std::int32_t> positions[2];
  for (const int mode : {0, 1}) {
    SCOPED_TRACE(mode == 0 ? "whole" : "pieces");
    const TPieceMinimum minimum(mode == 0 ? kWhole : 0);
    Restore();
    Open();
    auto save = [&] {
      Save();
      files[mode].push_back(table.FileBytes(".idx"));
      files[mode].push_back(table.FileBytes(".dat"));
    };
    UpdateQty(100, 3, kQty);
    positions[mode].push_back(dm().aaFindIndexValue(kQty, 100, -1));
    if (mode == 1) {
      for (const std::int32_t i : {0, 1, 2})
        EXPECT_EQ(ChunksRead(i), 0) << "an index whose key stayed: " << i;
    }
    save();
    UpdateQty(5000, 0, 0);
    Update(7, 5, kByQty);  // name and Qty
    save();
    std::vector<std::uint8_t> added = Sale(dm(), 3);
    added.resize(static_cast<std::size_t>(dm().GetRecordBufferSize()));
    positions[mode].push_back(dm().aaAddRecord(added.data(), kByQty));
    positions[mode].push_back(dm().aaDeleteRecord(2, 40));
    save();
    table.Close();
    files[mode].push_back(table.FileBytes(".idx"));
    Open();
    ExpectIndexesInOrder(dm());
    table.Close();
  }
  EXPECT_EQ(positions[0], positions[1]);
  ASSERT_EQ(files[0].size(), files[1].size());
  for (std::size_t k = 0; k < files[0].size(); ++k) EXPECT_TRUE(files[0][k] == files[1][k]) << "file " << k;
}

TEST_F(IndexPiecesTableTest, ReopenedAfterSavesInPiecesTheArraysAreTrusted) {
  const TPieceMinimum pieces(0);
  Open();
  UpdateQty(10, 1, 0);
  Save();
  UpdateQty(11, 2, 0);  // logged, not saved: the close saves it
  table.Close();
  int builds = 0;
  dm().SetOnBuildIndexesProgress([&](double, bool start, bool) { builds += start ? 1 : 0; });
  Open();
  EXPECT_EQ(builds, 0);
  EXPECT_EQ(ChunksRead(kQty), 0);
  ExpectIndexesInOrder(dm());
}

TEST_F(IndexPiecesTableTest, AFileRewrittenByAnotherProgramIsNotTrusted) {
  const TPieceMinimum pieces(0);
  Open();
  RewriteIndexFileAsAnotherProgram();
  EXPECT_EQ(dm().CheckIndex(kQty), -1);
  ExpectIndexesInOrder(dm());
}

TEST_F(IndexPiecesTableTest, AnUpdateLeavesTheArraysItDoesNotUseInTheFile) {
  const TPieceMinimum pieces(0);
  Open();
  UpdateQty(100, 3, kQty);  // @Qty and ByQty move; the others keep their keys
  const TaaIndexArrayList& arrays = engine::TEngineTestAccess::IndexArrays(std::as_const(dm()));
  for (const std::int32_t i : {0, 1, 2}) EXPECT_TRUE(arrays.IsStored(static_cast<std::size_t>(i))) << i;
  for (const std::int32_t i : {kQty, kByQty}) EXPECT_FALSE(arrays.IsStored(static_cast<std::size_t>(i))) << i;
  Save();
  UpdateQty(200, 1, 0);
  table.Close();
  Open();
  ExpectIndexesInOrder(dm());
}

TEST_F(IndexPiecesTableTest, AnUpdateAfterAnotherProgramRewroteTheFileSortsTheIndexesFirst) {
  const TPieceMinimum pieces(0);
  Open();
  RewriteIndexFileAsAnotherProgram();  // before any array is used
  UpdateQty(100, 3, kQty);
  ExpectIndexesInOrder(dm());
}

TEST_F(IndexPiecesTableTest, APieceReadAfterAnotherProgramRewroteTheFileFails) {
  const TPieceMinimum pieces(0);
  Open();
  // An edit reads the pieces its searches need, the file checked once.
  UpdateQty(100, 3, kQty);
  ASSERT_GT(ChunksRead(kQty), 0);
  ASSERT_GT(engine::TEngineTestAccess::IndexArrays(dm()).Raw(kQty).StoredChunkCount(), 0);
  // Another program stamps the file anew, its size kept.
  std::vector<std::uint8_t> other = table.FileBytes(".idx");
  le::StoreI32(other.data(), le::LoadI32(other.data()) + 7);
  table.WriteFile(".idx", other);
  const TaaIndexArray& a = engine::TEngineTestAccess::IndexArrays(dm()).Raw(kQty);
  EXPECT_THAT([&] { (void)a.ToVector(); },
              ThrowsMessage<Exception>(StrEq("Error in TDareDataManager.LoadIndexArray - the index file was "
                                             "changed by another program; the indexes are sorted afresh from "
                                             "the records when next used.")));
  for (std::int32_t i = 0; i < kIndexes; ++i)
    EXPECT_EQ(engine::TEngineTestAccess::IndexValid(dm())[static_cast<std::size_t>(i)], 0) << i;
  // The next edit sorts the indexes from the records.
  UpdateQty(101, 1, kQty);
  ExpectIndexesInOrder(dm());
}

TEST_F(IndexPiecesTableTest, ADamagedPieceFailsTheReadAndEveryIndexIsSortedAgain) {
  const TPieceMinimum pieces(0);
  // An entry in the last chunk of @Qty names no record.
  le::StoreI32(
      idx.data() + idx.size() - static_cast<std::size_t>(kIndexes - kQty - 1) * 4 * kPiecesRecords - 4,
      kPiecesRecords + 3);
  table.WriteFile(".idx", idx);
  Open();
  const TaaIndexArray& a = dm().GetIndexArray(kQty);
  EXPECT_EQ(a[0], StoredEntry(kQty, 0));
  EXPECT_THAT(
      [&] { (void)a[kPiecesRecords - 1]; },
      ThrowsMessage<Exception>(StrEq("Error in TDareDataManager.LoadIndexArray - the index file is damaged "
                                     "(an entry names no record); the indexes are sorted afresh from the "
                                     "records when next used.")));
  for (std::int32_t i = 0; i < kIndexes; ++i)
    EXPECT_EQ(engine::TEngineTestAccess::IndexValid(dm())[static_cast<std::size_t>(i)], 0) << i;
  ExpectIndexesInOrder(dm());
  table.Reopen();
  ExpectIndexesInOrder(dm());
}

// ---- record pages ----

// Records of 2 033 bytes: 2 to a block of 4 KB.
std::vector<TaaFieldDef> WideFields() {
  return {{"ID", ftAutoInc, 0, false}, {"Body", ftString, 2000, false}};
}

class LazyPagesTest : public ::testing::Test {
 protected:
  static constexpr std::int32_t kRecordSize = 2033;
  // Whole-table pages of 21 records: 60 records fit in a third of memory.
  static constexpr std::uint64_t kMemory = 60ull * kRecordSize * 3;

  explicit LazyPagesTest(std::string password = "") : password_(std::move(password)) {
    table = std::make_unique<TEngineTestTable>(WideFields(), std::vector<TaaIndexDef>{},
                                               TTableOptions{TStorage::Disk, "T", password_, true});
  }

  std::string Body(int i, int version = 0) {
    return "record " + std::to_string(i) + " v" + std::to_string(version) +
           std::string(static_cast<std::size_t>(i % 13) * 90, 'x');
  }
  void Add(int count) {
    for (int i = 0; i < count; ++i) {
      const auto n = static_cast<int>(bodies.size());
      bodies.push_back(Body(n));
      table->Add(TRecordBuilder(dm()).Text("Body", bodies.back()).Build());
    }
  }
  void Update(std::int32_t recNo, int version) {
    bodies[static_cast<std::size_t>(recNo)] = Body(recNo, version);
    std::vector<std::uint8_t> r =
        TRecordBuilder(dm()).Text("Body", bodies[static_cast<std::size_t>(recNo)]).Build();
    r.resize(static_cast<std::size_t>(dm().GetRecordBufferSize()));
    dm().SetRecordID(r.data(), dm().GetRecordID(records().GetRecordDataPtr(recNo)));
    (void)dm().aaUpdateRecord(r.data(), 0, recNo);
  }
  std::string BodyAt(std::int32_t recNo) {
    return FieldText(dm(), records().GetRecordDataPtr(recNo), "Body");
  }
  // Whether record n's bytes are in memory (its page may not even have a slot).
  bool Loaded(std::int32_t n) {
    const std::int32_t slot = records().GetPageIndex(records().GetPageNoByRecNo(n));
    return slot >= 0 && records().Page(slot)->TEST_RecordLoaded(n);
  }
  void ExpectEveryRecordInOrder(const std::vector<std::int32_t>& order) {
    for (const std::int32_t r : order)
      EXPECT_EQ(BodyAt(r), bodies[static_cast<std::size_t>(r)]) << "record " << r;
  }
  // Reopens with a log large enough to keep every change below pending (a
  // tenth of the memory it sees), then gives the cache its small pages back.
  void ReopenWithRoomyLog() {
    memory.Bytes = std::uint64_t{1} << 30;
    table->Reopen();
    memory.Bytes = kMemory;
    records().ResetPages();
  }
  TDareDataManager& dm() { return table->dm(); }
  TaaRecordsArray& records() { return dm().GetRecords(); }

  TFakeTick tick;
  TFakeMemory memory{kMemory};
  std::string password_;
  std::unique_ptr<TEngineTestTable> table;
  std::vector<std::string> bodies;
};

TEST_F(LazyPagesTest, ReadingOneRecordReadsOneBlock) {
  Add(50);
  table->Reopen();
  ASSERT_TRUE(records().WholeTableMode);
  ASSERT_EQ(records().RecordsPerPage, 21);
  records().ResetReadStats();
  EXPECT_EQ(BodyAt(30), bodies[30]);  // page 1, its fifth block: records 29 and 30
  ASSERT_EQ(records().Page(records().EndSlot)->TEST_ChunkRecords(), 2);
  for (std::int32_t r = 21; r < 42; ++r) EXPECT_EQ(Loaded(r), r == 29 || r == 30) << r;
  EXPECT_FALSE(Loaded(0));
  EXPECT_FALSE(Loaded(49)) << "the end page has its slot, not its records";
  EXPECT_EQ(records().ReadStats().Reads, 1);
  EXPECT_EQ(records().ReadStats().Bytes, 2 * kRecordSize);
}

TEST_F(LazyPagesTest, ScatteredReadsAcrossPagesSeeTheLogBeforeTheFile) {
  Add(40);
  ReopenWithRoomyLog();
  // Pending in the log only: changed records in every page, and records the
  // file does not hold yet.
  for (const std::int32_t r : {0, 7, 8, 20, 21, 39}) Update(r, 1);
  Update(8, 2);
  Add(20);
  EXPECT_LT(table->FileBytes(".dat").size(),
            static_cast<std::size_t>(dm().GetDataOffset() + 60 * kRecordSize));
  records().ResetPages();  // every page comes back from the file and the log
  ASSERT_TRUE(records().WholeTableMode);
  std::vector<std::int32_t> order;
  for (std::int32_t k = 0; k < 60; ++k) order.push_back((k * 23) % 60);  // all over the three pages
  ExpectEveryRecordInOrder(order);
  records().ResetPages();
  order.clear();
  for (std::int32_t r = 59; r >= 0; --r) order.push_back(r);  // a scan backwards
  ExpectEveryRecordInOrder(order);
}

TEST_F(LazyPagesTest, AppendsAndDeletesInBlocksNotReadYet) {
  Add(46);  // the end page's last chunk holds records 42 .. 45
  table->Reopen();
  // Appending into that chunk reads its records first.
  Add(1);
  EXPECT_EQ(BodyAt(42), bodies[42]);
  // The last record moves into a deleted record's chunk, read or not.
  std::int32_t unread = 0;
  while (unread < 40 && Loaded(unread)) ++unread;
  ASSERT_LT(unread, 40);
  (void)dm().aaDeleteRecord(0, unread);
  bodies[static_cast<std::size_t>(unread)] = bodies.back();
  bodies.pop_back();
  std::vector<std::int32_t> all(46);
  std::iota(all.begin(), all.end(), 0);
  ExpectEveryRecordInOrder(all);
  table->Reopen();
  ExpectEveryRecordInOrder(all);
}

class EncryptedLazyPagesTest : public LazyPagesTest {
 protected:
  EncryptedLazyPagesTest() : LazyPagesTest("secret") {}
};

TEST_F(EncryptedLazyPagesTest, BlocksAreDecipheredAsTheyAreRead) {
  Add(40);
  const std::int32_t dataOffset = dm().GetDataOffset();  // of the open table
  table->Close();
  // A flipped byte in record 2's field values: its block (records 2 and 3)
  // cannot be read, the others can, and the failure stays.
  std::vector<std::uint8_t> dat = table->FileBytes(".dat");
  dat[static_cast<std::size_t>(dataOffset + 2 * kRecordSize + 5)] ^= 0x40;
  table->WriteFile(".dat", dat);
  ASSERT_EQ(table->Open(), otrSuccess);
  EXPECT_EQ(BodyAt(30), bodies[30]);
  EXPECT_EQ(BodyAt(16), bodies[16]);
  EXPECT_EQ(BodyAt(8), bodies[8]);
  // Read backwards from record 8's block, record 6's would come in with the
  // damaged block read ahead before it; it comes in alone.
  EXPECT_EQ(BodyAt(6), bodies[6]);
  EXPECT_FALSE(Loaded(4));
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THAT([&] { (void)BodyAt(3); },
                ThrowsMessage<Exception>(
                    StrEq("Error in TDareDataManager.ChangeBufferEncryption - crc error, decoding")));
  }
  EXPECT_EQ(BodyAt(4), bodies[4]);
  EXPECT_EQ(BodyAt(1), bodies[1]);
}

TEST_F(EncryptedLazyPagesTest, PendingEncipheredCopiesAreReadPlain) {
  Add(30);
  ReopenWithRoomyLog();
  for (const std::int32_t r : {3, 17, 29}) Update(r, 1);
  Add(5);
  records().ResetPages();
  std::vector<std::int32_t> all(35);
  std::iota(all.begin(), all.end(), 0);
  ExpectEveryRecordInOrder(all);
  table->Reopen();
  ExpectEveryRecordInOrder(all);
}

}  // namespace
}  // namespace bidlark::engine::test

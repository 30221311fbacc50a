// Keeping indexes in order: building, record-by-record maintenance of adds,
// updates and deletes with the positions they return, the throttle of
// maintenance in small tables, checking, and trust of stored arrays.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "codec/Exception.h"
#include "engine/EngineTestAccess.h"
#include "engine/collation/Collation.h"
#include "engine/collation/LocaleSettings.h"
#include "engine/support/LittleEndian.h"

namespace bidlark::engine::test {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// The column sizes count only for the two text fields; the names list of RandomRecord stays well
// within them.
std::vector<TaaFieldDef> Fields() {
  return {{"ID", ftAutoInc, 0, false},  {"Name", ftString, 10, false}, {"Qty", ftInteger, 0, false},
          {"Price", ftFloat, 0, false}, {"Flag", ftBoolean, 0, false}, {"Title", ftWideString, 8, false}};
}

// Two keys of more than one field, which random names with many duplicates force past the first
// field. The second one adds case-insensitive and descending order.
std::vector<TaaIndexDef> UserIndexes() {
  return {{"NameQty", "Name;Qty", 0, "Qty", ""},
          {"CIDesc", "Name;ID", ixCaseInsensitive | ixDescending, "", ""}};
}

std::int32_t IndexNo(TDareDataManager& dm, const std::string& name) {
  return dm.InternalGetIndexNo(name);
}

// Every valid index holds every record once, and its records' keys run in
// the order a plain sort of all records by the same comparison gives.
void ExpectIndexesMatchAReferenceSort(TEngineTestTable& t) {
  TDareDataManager& dm = t.dm();
  const auto records = t.Records();
  const auto n = static_cast<std::int32_t>(records.size());
  for (std::int32_t i = 0; i < dm.GetIndexCount(); ++i) {
    // Stale indexes are left out because their arrays need not match the records. A caller that
    // expects all of them to be maintained has to check the flags itself.
    if (!engine::TEngineTestAccess::IndexValid(dm)[static_cast<std::size_t>(i)]) continue;
    const std::vector<std::int32_t> actual = dm.GetIndexArray(i).ToVector();
    ASSERT_EQ(static_cast<std::int32_t>(actual.size()), n) << dm.GetIndex(i).Name;
    // Sorting the record numbers must give 0 to n - 1. This has to hold before the numbers are
    // used as subscripts into records below.
    std::vector<std::int32_t> sorted = actual;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::int32_t> all(static_cast<std::size_t>(n));
    std::iota(all.begin(), all.end(), 0);
    ASSERT_EQ(sorted, all) << dm.GetIndex(i).Name << " is not a permutation of the records";
    std::vector<std::int32_t> reference = all;
    // Works from the plain record order, not from the index, so an error in the index cannot carry
    // over into the reference.
    std::stable_sort(reference.begin(), reference.end(), [&](std::int32_t a, std::int32_t b) {
      return dm.CompareRecordsWithIndex(records[a].data(), records[b].data(), i) < 0;
    });
    // Compares keys, not record numbers, since records with equal keys may stand in any order
    // within their run.
    for (std::int32_t k = 0; k < n; ++k) {
      ASSERT_EQ(dm.CompareRecordsWithIndex(records[actual[k]].data(), records[reference[k]].data(), i), 0)
          << dm.GetIndex(i).Name << " position " << k;
    }
  }
}

std::vector<std::uint8_t> RandomRecord(TDareDataManager& dm, std::mt19937& rng) {
  static const char* names[] = {"abc", "ABC", "Abc", "b", "B", "", "zeta", "a-b", "ab"};
  TRecordBuilder b(dm);
  // Ten outcomes for nine names: 0 to 8 pick a text and 9 makes the field null, so empty and null
  // names both occur.
  const int name = static_cast<int>(rng() % 10);
  if (name == 9) {
    b.Null("Name");
  } else {
    b.Text("Name", names[name]);
  }
  if (rng() % 5 == 0) {
    b.Null("Qty");
  } else {
    // Just seven quantities, -3 to 3, so equal keys are common.
    b.Int("Qty", static_cast<std::int32_t>(rng() % 7) - 3);
  }
  b.Number("Price", static_cast<double>(rng() % 5) * 0.5);
  b.Int("Flag", rng() % 2);
  b.Text("Title", names[rng() % 9]);
  return b.Build();
}

// Runs adds, updates and deletes through a randomly chosen active index, checks the position
// returned by each one, and compares all indexes with a fresh sort at intervals.
TEST(IndexMaintenanceTest, RandomChangesKeepEveryIndexInOrder) {
  SetLocaleSettings(TaaLocaleSettings{});
  TFakeTick tick;
  TEngineTestTable t(Fields(), UserIndexes());
  TDareDataManager& dm = t.dm();
  std::mt19937 rng(2024);
  for (int step = 0; step < 500; ++step) {
    tick.Advance(5000);  // no bursts: every index follows every change
    const std::int32_t n = dm.GetRecordCount();
    const auto active = static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(dm.GetIndexCount()));
    // Below 20 records each step adds, so updates and deletes have something to work on. After
    // that about half of the steps add, three in ten update and two in ten delete.
    const int op = n < 20 ? 0 : static_cast<int>(rng() % 10);
    // A reference, so the checks below read the array as it is after the change.
    const TaaIndexArray& a = dm.GetIndexArray(active);
    if (op < 5) {
      std::vector<std::uint8_t> rec = RandomRecord(dm, rng);
      const std::int32_t p = dm.aaAddRecord(rec.data(), active);
      // The new record takes the next number, which is the record count from before the add.
      ASSERT_EQ(a[p], n) << "the new record stands where the result says";
    } else if (op < 8) {
      const auto r = static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(n));
      // The old position has to be looked up before the update changes the key.
      const std::int32_t o = dm.aaFindIndexValue(active, r, -1);
      std::vector<std::uint8_t> rec = RandomRecord(dm, rng);
      // The random record brings no ID of its own choosing; it takes over the ID of the record it
      // replaces.
      dm.SetRecordID(rec.data(), dm.GetRecordID(dm.GetRecordData(r)));
      const std::int32_t p = dm.aaUpdateRecord(rec.data(), active, r);
      // The result is an insertion point counted with the old entry still in place. At o or o + 1
      // nothing moves; before o the entry ends at p; further on, taking out the old entry shifts
      // the rest down by one, so from o = 1 a result of 5 means the entry ends at 4.
      const std::int32_t ends = (p == o || p == o + 1) ? o : (p < o ? p : p - 1);
      ASSERT_EQ(a[ends], r) << "step " << step;
    } else {
      const auto r = static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(n));
      // Deleting fills the gap with the last record, and the result is the position that record
      // had in the active index, looked up here in advance. When the last record itself is deleted
      // nothing is moved, and the result is 0.
      const std::int32_t q = r < n - 1 ? dm.aaFindIndexValue(active, n - 1, -1) : 0;
      ASSERT_EQ(dm.aaDeleteRecord(active, r), q);
    }
    // Sorting all records for each index is costly, so it happens on every tenth step and on each
    // of the last 19.
    if (step % 10 == 0 || step > 480) {
      for (std::int32_t i = 0; i < dm.GetIndexCount(); ++i)
        ASSERT_EQ(engine::TEngineTestAccess::IndexValid(dm)[i], 1) << step;
      ExpectIndexesMatchAReferenceSort(t);
      // An ASSERT inside the helper ends only the helper, so the test has to stop itself.
      if (HasFatalFailure()) return;
    }
  }
  // What was maintained equals what a rebuild gives, key by key.
  dm.BuildAllIndexes();
  ExpectIndexesMatchAReferenceSort(t);
  for (std::int32_t i = 0; i < dm.GetIndexCount(); ++i) EXPECT_EQ(dm.CheckIndex(i), -1);
}

TEST(IndexMaintenanceTest, ALocaleWithTiedRanksSortsThroughTheCollator) {
  // Such a locale compares every text through the collator; building and
  // maintenance must keep the indexes in that order all the same.
  SetLocaleSettings(TaaLocaleSettings{});
  // Has to follow the settings call above, which sets up the collation being changed here.
  TEST_MutableCollation().TEST_SetRanksDistinct(false);
  {
    TFakeTick tick;
    TEngineTestTable t(Fields(), UserIndexes());
    TDareDataManager& dm = t.dm();
    std::mt19937 rng(8);
    for (int i = 0; i < 60; ++i) {
      std::vector<std::uint8_t> r = RandomRecord(dm, rng);
      (void)dm.aaAddRecord(r.data(), 0);
    }
    ExpectIndexesMatchAReferenceSort(t);
    dm.BuildAllIndexes();
    ExpectIndexesMatchAReferenceSort(t);
    // The 20 deletes start from 60 records, and 41 are left before the last one, so a number from
    // 0 to 39 is valid each time.
    for (int i = 0; i < 20; ++i) (void)dm.aaDeleteRecord(0, static_cast<std::int32_t>(rng() % 40));
    ExpectIndexesMatchAReferenceSort(t);
  }
  // Runs after the inner scope has destroyed the table, so its indexes never meet a change of
  // order.
  SetLocaleSettings(TaaLocaleSettings{});
}

// A table whose Qty index holds the keys 1, 3 x 7, 9, 9 in physical order.
class QtyIndexTest : public ::testing::Test {
 protected:
  // Gives records 0 to 9 the keys in this order: record 0 holds 1, records 1 to 7 hold 3, records
  // 8 and 9 hold 9. The rebuild then sets the order among equal keys, which the expected positions
  // depend on.
  void SetUp() override {
    for (std::int32_t q : {1, 3, 3, 3, 3, 3, 3, 3, 9, 9}) AddQty(q);
    dm().BuildAllIndexes();
    qty = IndexNo(dm(), "@Qty");
  }
  TDareDataManager& dm() { return table.dm(); }
  std::int32_t AddQty(std::int32_t q, std::int32_t active = 0) {
    std::vector<std::uint8_t> rec = TRecordBuilder(dm()).Int("Qty", q).Text("Name", "x").Build();
    return dm().aaAddRecord(rec.data(), active);
  }
  // Returns a copy, so a result taken before a change can be compared with one taken after it.
  std::vector<std::int32_t> Qty() { return dm().GetIndexArray(qty).ToVector(); }
  // Copies the stored record and changes four bytes, so the rest of the record goes back unchanged
  // with the update.
  std::vector<std::uint8_t> WithQty(std::int32_t r, std::int32_t q) {
    const std::uint8_t* old = engine::TEngineTestAccess::RecordsArray(dm())->GetRecordDataPtr(r);
    std::vector<std::uint8_t> rec(old, old + dm().GetRecordBufferSize());
    le::StoreI32(rec.data() + dm().GetFieldOffset(1), q);
    return rec;
  }

  // Declared before the table, so the fake clock exists before the table is made and goes away
  // after it.
  TFakeTick tick;
  TEngineTestTable table{Fields()};
  std::int32_t qty = 0;
};

TEST_F(QtyIndexTest, AnEqualKeyGoesBeforeTheFirstEqualEntryProbed) {
  const std::vector<std::int32_t> before = Qty();
  tick.Advance(5000);
  // The probes start in the middle, at position 5, which holds a 3.
  EXPECT_EQ(AddQty(3, qty), 5);
  const std::vector<std::int32_t> after = Qty();
  // The new record is number 10. The two checks below show that entries 0 to 4 kept their places
  // and the old entries from 5 on moved up by one.
  EXPECT_EQ(after[5], 10);
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + 5, after.begin()));
  EXPECT_TRUE(std::equal(before.begin() + 5, before.end(), after.begin() + 6));
}

TEST_F(QtyIndexTest, UpdatesMoveOnlyWhenTheKeyLeavesItsPlace) {
  // Distinct keys 10, 20, ... 100 instead.
  for (std::int32_t r = 0; r < 10; ++r) {
    // Keeps the ten updates from counting as one burst, which could leave indexes stale.
    tick.Advance(5000);
    (void)dm().aaUpdateRecord(WithQty(r, 10 * (r + 1)).data(), qty, r);
  }
  dm().BuildAllIndexes();
  // Later expectations read directly from this state, where position, record number and key order
  // coincide.
  ASSERT_EQ(Qty(), (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // Still between 20 and 40: insertion point 2 (= its old place) or 3 (one
  // more); nothing moves.
  EXPECT_EQ(dm().aaUpdateRecord(WithQty(2, 25).data(), qty, 2), 2);
  // The old entry, now 25, still counts at position 2, so the place before 40 is 3. That is one
  // past the old position and means no move.
  EXPECT_EQ(dm().aaUpdateRecord(WithQty(2, 35).data(), qty, 2), 3);
  EXPECT_EQ(Qty(), (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // Forward past three others (30, 40, 50): the entry ends three places on,
  // and the result is the insertion point, four places on.
  EXPECT_EQ(dm().aaUpdateRecord(WithQty(1, 55).data(), qty, 1), 5);
  // Record 1 ends at 4, not at the returned 5, because taking it out of position 1 moved records
  // 2, 3 and 4 down.
  EXPECT_EQ(Qty(), (std::vector<std::int32_t>{0, 2, 3, 4, 1, 5, 6, 7, 8, 9}));
  // Backward: the entry ends at the insertion point.
  EXPECT_EQ(dm().aaUpdateRecord(WithQty(8, 5).data(), qty, 8), 0);
  // Record 8 had position 8; the entries before it move up by one, and record 9 behind it stays
  // where it was.
  EXPECT_EQ(Qty(), (std::vector<std::int32_t>{8, 0, 2, 3, 4, 1, 5, 6, 7, 9}));
}

TEST_F(QtyIndexTest, DeleteRenumbersTheMovedLastRecord) {
  const std::int32_t byId = 0;
  // Deleting the last physical record removes its entry only.
  std::vector<std::int32_t> expected = Qty();
  // The other entries keep their order, so the expected array is the old one without record 9.
  expected.erase(std::find(expected.begin(), expected.end(), 9));
  EXPECT_EQ(dm().aaDeleteRecord(qty, 9), 0);
  EXPECT_EQ(Qty(), expected);
  // Deleting record 2: record 8 (the last) becomes record 2 in every index.
  const std::int32_t q = dm().aaFindIndexValue(byId, 8, -1);
  // q was found before the delete, because afterwards the number 8 no longer exists.
  EXPECT_EQ(dm().aaDeleteRecord(byId, 2), q);
  for (std::int32_t i = 0; i < dm().GetIndexCount(); ++i) EXPECT_EQ(dm().CheckIndex(i), -1);
  // The entry that said 8 now says 2 but keeps its place at the end: the record was renumbered,
  // and its ID, by which this index sorts, is the same.
  EXPECT_EQ(dm().GetIndexArray(byId).ToVector(), (std::vector<std::int32_t>{0, 1, 3, 4, 5, 6, 7, 2}));
}

TEST_F(QtyIndexTest, DeleteFailsOnARecordMissingFromAMaintainedIndex) {
  // An index out of step with the records (here made so by hand).
  TaaIndexArray& a = engine::TEngineTestAccess::IndexArrays(dm())[static_cast<std::size_t>(qty)];
  const std::int32_t at3 = dm().aaFindIndexValue(qty, 3, -1);
  // Record 4 is entered twice with the same key as record 3, so the keys are still in order and
  // just the record number is missing.
  a.SetItems(at3, 4);  // record 4 twice, record 3 missing
  const std::int32_t changes = dm().GetChangeCount();
  // The active index passed is 0, yet the failure comes from the Qty index: a delete goes through
  // the other maintained indexes as well.
  EXPECT_THAT(
      [&] { (void)dm().aaDeleteRecord(0, 3); },
      ThrowsMessage<Exception>(StrEq("TDareDataManager.aaDeleteRecord - invalid record Number, recPos = 3")));
  EXPECT_EQ(dm().GetChangeCount(), changes + 1) << "the counter is raised before the index steps";
  // The failed delete has not removed the record, even though the change was counted.
  EXPECT_EQ(dm().GetRecordCount(), 10);
  // The last record missing instead.
  engine::TEngineTestAccess::IndexValid(dm())[static_cast<std::size_t>(qty)] = 0;
  // Restores a correct array, so the next part starts with one fault, not two.
  dm().BuildIndex(qty);
  const std::int32_t at9 = dm().aaFindIndexValue(qty, 9, -1);
  // Now record 3 can be found, but not record 9, which would have to take over number 3. The
  // message therefore names the last record.
  engine::TEngineTestAccess::IndexArrays(dm())[static_cast<std::size_t>(qty)].SetItems(at9, 0);
  EXPECT_THAT(
      [&] { (void)dm().aaDeleteRecord(0, 3); },
      ThrowsMessage<Exception>(StrEq("TDareDataManager.aaDeleteRecord - invalid record Number, last = 9")));
}

// Seven records share the key 3, so the key alone cannot tell them apart; the function has to
// return the entry of the very record asked for.
TEST_F(QtyIndexTest, FindIndexValueScansTheRunOfEqualKeys) {
  for (std::int32_t r = 0; r < 10; ++r) {
    const std::int32_t p = dm().aaFindIndexValue(qty, r, -1);
    ASSERT_GE(p, 0);
    EXPECT_EQ(Qty()[p], r);
  }
  // Records run from 0 to 9, so there is no record 10 to find.
  EXPECT_EQ(dm().aaFindIndexValue(qty, 10, -1), -1);
  // Only the first entries: a record standing further on is not found.
  const std::int32_t last = Qty()[9];
  // The last argument is a number of entries, not a position: 9 covers positions 0 to 8 and misses
  // the entry at 9, while 10 includes it. The -1 used elsewhere sets no limit.
  EXPECT_EQ(dm().aaFindIndexValue(qty, last, 9), -1);
  EXPECT_EQ(dm().aaFindIndexValue(qty, last, 10), 9);
}

TEST(IndexThrottleTest, ABurstInASmallTableLeavesOtherIndexesStale) {
  TFakeTick tick;
  TEngineTestTable t(Fields());
  TDareDataManager& dm = t.dm();
  for (int i = 0; i < 5; ++i) {
    tick.Advance(5000);
    t.Add(TRecordBuilder(dm).Int("Qty", i).Build());
  }
  const std::int32_t active = IndexNo(dm, "@Qty");
  tick.Advance(5000);  // the run starts a fresh burst
  // Sends the record back under its own ID with a new quantity.
  auto update = [&](std::int32_t r, std::int32_t q) {
    std::vector<std::uint8_t> rec =
        TRecordBuilder(dm).Int("Qty", q).ID(dm.GetRecordID(t.Records()[r].data())).Build();
    return dm.aaUpdateRecord(rec.data(), active, r);
  };
  // Gaps of 999 keep the burst going, and 101 changes in it still maintain all indexes.
  for (int change = 1; change <= 101; ++change) {
    tick.Advance(999);
    (void)update(change % 5, change);
    for (std::int32_t i = 0; i < dm.GetIndexCount(); ++i)
      ASSERT_EQ(engine::TEngineTestAccess::IndexValid(dm)[i], 1) << "change " << change;
  }
  tick.Advance(999);
  (void)update(0, -7);  // the 102nd
  // One change more, and the indexes other than the active one are marked stale.
  for (std::int32_t i = 0; i < dm.GetIndexCount(); ++i)
    EXPECT_EQ(engine::TEngineTestAccess::IndexValid(dm)[i], i == active ? 1 : 0) << i;
  EXPECT_EQ(dm.CheckIndex(active), -1) << "the active index is still maintained";
  // A pause ends the burst, but stale indexes stay stale until rebuilt.
  tick.Advance(1000);
  (void)update(1, 50);
  // A gap of 1000 is enough to end the burst, where 999 was not, and the count returns to zero.
  EXPECT_EQ(engine::TEngineTestAccess::UpdateBurstCount(dm), 0);
  EXPECT_EQ(engine::TEngineTestAccess::IndexValid(dm)[0], 0);
  // Growing past ten records: the first change after that rebuilds them
  // before it applies itself.
  for (int i = 0; i < 6; ++i) t.Add(TRecordBuilder(dm).Int("Qty", 100 + i).Build());
  // The sixth add still found ten records in the table, so it did not trigger the rebuild, as the
  // stale @Name index shows next.
  ASSERT_EQ(dm.GetRecordCount(), 11);
  EXPECT_EQ(engine::TEngineTestAccess::IndexValid(dm)[IndexNo(dm, "@Name")], 0);
  // This add is the first to find more than ten records.
  t.Add(TRecordBuilder(dm).Int("Qty", 7).Build());
  for (std::int32_t i = 0; i < dm.GetIndexCount(); ++i)
    EXPECT_EQ(engine::TEngineTestAccess::IndexValid(dm)[i], 1) << i;
  ExpectIndexesMatchAReferenceSort(t);
}

TEST(IndexThrottleTest, LargeTablesAreAlwaysMaintained) {
  TFakeTick tick;
  TEngineTestTable t(Fields());
  TDareDataManager& dm = t.dm();
  // The first adds stay far below the 101 changes that a burst may have in a small table, and
  // beyond ten records the number of changes no longer matters. Keys repeat every 13 records.
  for (int i = 0; i < 300; ++i) t.Add(TRecordBuilder(dm).Int("Qty", i % 13).Build());  // no time passes
  for (std::int32_t i = 0; i < dm.GetIndexCount(); ++i)
    EXPECT_EQ(engine::TEngineTestAccess::IndexValid(dm)[i], 1);
  ExpectIndexesMatchAReferenceSort(t);
}

TEST(IndexCheckTest, CheckIndexFindsTheFirstRecordOutOfOrder) {
  TFakeTick tick;
  TEngineTestTable t(Fields());
  TDareDataManager& dm = t.dm();
  for (std::int32_t i = 0; i < dm.GetIndexCount(); ++i) EXPECT_EQ(dm.CheckIndex(i), -1) << "empty table";
  // Sorted by quantity, the records are 1, 3, 4, 2, 0.
  for (int q : {5, 1, 4, 2, 3}) t.Add(TRecordBuilder(dm).Int("Qty", q).Build());
  const std::int32_t qty = IndexNo(dm, "@Qty");
  EXPECT_EQ(dm.CheckIndex(qty), -1);
  TaaIndexArray& a = engine::TEngineTestAccess::IndexArrays(dm)[static_cast<std::size_t>(qty)];
  // Keeps the entry at position 3 while the one from position 1 is written over it; the swap
  // exchanges the quantities 2 and 4.
  const std::int32_t x = a[3];
  a.SetItems(3, a[1]);
  a.SetItems(1, x);  // 1 4 3 2 5
  // The result is a position in the index: at 2 the quantity 3 follows a 4, the first entry
  // smaller than the one before it.
  EXPECT_EQ(dm.CheckIndex(qty), 2);
  EXPECT_THAT(
      [&] { dm.CheckAllIndexes(); },
      ThrowsMessage<Exception>(StrEq("Invalid index, i = " + std::to_string(qty) + ", name = \"@Qty\"")));
  // A stale index is rebuilt before it is checked.
  engine::TEngineTestAccess::IndexValid(dm)[static_cast<std::size_t>(qty)] = 0;
  EXPECT_EQ(dm.CheckIndex(qty), -1);
  EXPECT_NO_THROW(dm.CheckAllIndexes());
  // The count is the first number past the last index, and it is refused with an error, not
  // answered with -1.
  EXPECT_THAT(
      [&] { (void)dm.CheckIndex(dm.GetIndexCount()); },
      ThrowsMessage<Exception>(StrEq("Error in TDareDataManager.CheckIndex - index doesn't exist, n = " +
                                     std::to_string(dm.GetIndexCount()))));
}

TEST(IndexBuildTest, BuildAllIndexesReportsProgress) {
  TEngineTestTable t(Fields(), UserIndexes());
  TDareDataManager& dm = t.dm();
  for (int i = 0; i < 20; ++i) t.Add(TRecordBuilder(dm).Int("Qty", 20 - i).Build());
  struct Call {
    double percent;
    bool start, finish;
  };
  std::vector<Call> calls;
  // Set after the adds, so calls holds nothing but the reports of the build below.
  dm.SetOnBuildIndexesProgress([&](double p, bool s, bool f) { calls.push_back({p, s, f}); });
  dm.BuildAllIndexes();
  // One call at the start, one after each index and one at the end.
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(dm.GetIndexCount()) + 2);
  EXPECT_TRUE(calls.front().start);
  EXPECT_EQ(calls.front().percent, 0);
  for (std::int32_t i = 0; i < dm.GetIndexCount(); ++i) {
    // The start call shifts the list by one. With four indexes the values would be 25, 50, 75 and
    // 100, so the last index already reports 100 and the finish flag alone marks the end.
    EXPECT_DOUBLE_EQ(calls[i + 1].percent, (i + 1) * 100.0 / dm.GetIndexCount());
    EXPECT_FALSE(calls[i + 1].start || calls[i + 1].finish);
  }
  EXPECT_TRUE(calls.back().finish);
  EXPECT_EQ(calls.back().percent, 100);
  // Without a handler the connected datasets hear of it.
  dm.SetOnBuildIndexesProgress(nullptr);
  TTestDataset dataset;
  engine::TEngineTestAccess::datasetList(dm).push_back(&dataset);
  dm.BuildAllIndexes();
  // The list holds a plain pointer to a local object that is destroyed before the table, so it has
  // to be removed here.
  engine::TEngineTestAccess::datasetList(dm).pop_back();
  EXPECT_EQ(dataset.Progress.size(), static_cast<std::size_t>(dm.GetIndexCount()) + 2);
}

TEST(IndexBuildTest, StoredArraysAreTrustedOnlyWhenCurrent) {
  TEngineTestTable t(Fields(), UserIndexes(), TTableOptions{TStorage::Memory, "T", "", true});
  for (int i = 0; i < 30; ++i)
    t.Add(TRecordBuilder(t.dm()).Int("Qty", i % 7).Text("Name", i % 2 ? "b" : "a").Build());
  t.Close();
  int builds = 0;
  // The handler is set between Recreate and Open because the build to be counted takes place while
  // opening. Only start calls count, so one rebuild of all indexes adds 1.
  auto reopen = [&] {
    t.Recreate();
    t.dm().SetOnBuildIndexesProgress([&](double, bool start, bool) { builds += start ? 1 : 0; });
    ASSERT_EQ(t.Open(), otrSuccess);
  };
  reopen();
  EXPECT_EQ(builds, 0) << "a current index file is used as stored";
  ExpectIndexesMatchAReferenceSort(t);
  t.Close();
  std::vector<std::uint8_t> idx = t.FileBytes(".idx");
  // Lowers the number in the first four bytes by one and leaves the stored arrays themselves
  // intact.
  le::StoreI32(idx.data(), le::LoadI32(idx.data()) - 1);
  t.WriteFile(".idx", idx);
  reopen();
  // The counter runs on from the first reopening, where it stayed at 0.
  EXPECT_EQ(builds, 1) << "a stale stamp rebuilds every index";
  // The index definitions survive the rebuild; just the order of the records is worked out again.
  EXPECT_EQ(t.dm().GetIndexList().back().Name, "CIDesc");
  ExpectIndexesMatchAReferenceSort(t);
}

TEST(IndexBuildTest, FixtureTextIndexesFollowOurCollationNotByteOrder) {
  // The folder fixture's stored arrays order text by bytes; once opened,
  // the text indexes follow the collation, which sorts "a" before "B".
  SetLocaleSettings(TaaLocaleSettings{});
  const std::filesystem::path dir = bidlark::test::testdataDir() / "databases" / "folder-db";
  TEngineTestTable t(TTableOptions{TStorage::Disk, "Sales", "", false});
  t.WriteFile(".dat", bidlark::test::readBytes(dir / "Sales.dat"));
  // Kept in memory so that the stored arrays can still be read after the table has been opened.
  const std::vector<std::uint8_t> storedIdx = bidlark::test::readBytes(dir / "Sales.idx");
  t.WriteFile(".idx", storedIdx);
  ASSERT_EQ(t.Open(), otrSuccess) << t.dm().GetOpenErrorMessage();
  TDareDataManager& dm = t.dm();
  const auto records = t.Records();
  const std::int32_t n = dm.GetRecordCount();
  const std::int32_t title = IndexNo(dm, "@AuctionTitle");
  // The stored array of that index, from the end of the file.
  const std::size_t arrays = storedIdx.size() - static_cast<std::size_t>(dm.GetIndexCount()) * n * 4;
  // The arrays fill the end of the file, one after another, with four bytes per record. With 10
  // records, index 2 would start (2 * 10) * 4 = 80 bytes into them.
  std::vector<std::int32_t> stored(static_cast<std::size_t>(n));
  for (std::int32_t k = 0; k < n; ++k)
    stored[k] = le::LoadI32(storedIdx.data() + arrays + (title * n + k) * 4);
  // Looks for an entry smaller than the one before it; equal neighbours are in order.
  auto outOfOrder = [&](const std::vector<std::int32_t>& order) {
    for (std::int32_t k = 1; k < n; ++k) {
      if (dm.CompareRecordsWithIndex(records[order[k]].data(), records[order[k - 1]].data(), title) < 0)
        return true;
    }
    return false;
  };
  // Without this the next check could pass for the wrong reason, because a stored array that
  // already followed the collation would show nothing about the rebuild.
  EXPECT_TRUE(outOfOrder(stored)) << "the fixture's byte order is not ours";
  EXPECT_FALSE(outOfOrder(dm.GetIndexArray(title).ToVector()));
  for (std::int32_t i = 0; i < dm.GetIndexCount(); ++i)
    EXPECT_EQ(dm.CheckIndex(i), -1) << dm.GetIndex(i).Name;
}

}  // namespace
}  // namespace bidlark::engine::test

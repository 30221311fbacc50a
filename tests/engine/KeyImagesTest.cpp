// Key images in the searches of record changes: a table that keeps images
// ends every sequence of adds, updates and deletes with exactly the index
// arrays (orders and positions) of a table that keeps none, whatever the
// budget, across rebuilds, reopening and changes that bypass the images;
// and the set of images drops what no longer matches the table.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "engine/EngineTestAccess.h"
#include "engine/collation/LocaleSettings.h"
#include "engine/index/KeyImages.h"
#include "sample/SalesSample.h"

namespace bidlark::engine::test {
namespace {

using sample::SalesFieldDefs;
using sample::SalesIndexDefs;
using sample::TSalesGenerator;
using sample::TSalesRecord;
using sample::TSalesRecordBuffer;

// Sales tables that go through the same changes, each with its own budget
// for key images (0: none).
class KeyImagesTest : public testing::Test {
 protected:
  void SetUp() override { SetLocaleSettings(TaaLocaleSettings{}); }
  void TearDown() override { SetLocaleSettings(TaaLocaleSettings{}); }

  void MakeTables(const std::vector<std::size_t>& budgets) {
    for (std::size_t budget : budgets) {
      tables_.push_back(std::make_unique<TEngineTestTable>(SalesFieldDefs(), SalesIndexDefs()));
      tables_.back()->dm().KeyImageSet().SetBudget(budget);
    }
  }

  // A sale with few distinct values in some fields and shared beginnings of
  // texts in others, so that images tie often.
  TSalesRecord Sale() {
    TSalesRecord s = generator_.Next();
    if (random_() % 3 == 0) s.AuctionTitle = "Vintage Oak Clock " + std::to_string(random_() % 5);
    if (random_() % 4 == 0) s.City = "";
    if (random_() % 5 == 0) s.BuyersName = random_() % 2 ? "anderson-miller" : "Anderson-Miller";
    return s;
  }

  void Fill(TDareDataManager& dm, const TSalesRecord& s, std::vector<std::uint8_t>& buffer) {
    buffer.assign(static_cast<std::size_t>(dm.GetRecordBufferSize()), 0);
    TSalesRecordBuffer(dm).Fill(s, buffer.data());
  }

  void AddToAll(const TSalesRecord& s) {
    for (auto& t : tables_) {
      std::vector<std::uint8_t> buffer;
      Fill(t->dm(), s, buffer);
      (void)t->dm().aaAddRecord(buffer.data(), 0);
    }
  }

  // The record's sale with a few fields changed (some to their old value).
  void UpdateInAll(std::int32_t recNo) {
    TSalesRecord s = TSalesRecordBuffer(tables_[0]->dm()).Read(tables_[0]->dm().GetRecordData(recNo));
    const TSalesRecord other = Sale();
    switch (random_() % 4) {
      case 0:
        s.BuyersName = other.BuyersName;
        break;
      case 1:
        s.City = other.City;
        s.Price = other.Price;
        break;
      case 2:
        s.AuctionTitle = other.AuctionTitle;
        s.Date = other.Date;
        break;
      default:
        break;  // unchanged keys
    }
    const auto active = static_cast<std::int32_t>(random_() % 5);
    std::vector<std::int32_t> results;
    for (auto& t : tables_) {
      std::vector<std::uint8_t> buffer;
      Fill(t->dm(), s, buffer);
      std::memcpy(buffer.data() + t->dm().GetDataSize(), t->dm().GetRecordData(recNo) + t->dm().GetDataSize(),
                  4);  // the record ID stays
      results.push_back(t->dm().aaUpdateRecord(buffer.data(), active, recNo));
    }
    for (std::int32_t r : results) EXPECT_EQ(r, results[0]);
  }

  void DeleteInAll(std::int32_t recNo) {
    std::vector<std::int32_t> results;
    for (auto& t : tables_) results.push_back(t->dm().aaDeleteRecord(0, recNo));
    for (std::int32_t r : results) EXPECT_EQ(r, results[0]);
  }

  void RandomChanges(int count) {
    for (int k = 0; k < count; ++k) {
      const std::int32_t n = tables_[0]->dm().GetRecordCount();
      const std::uint32_t what = random_() % 10;
      if (n < 20 || what < 5) {
        AddToAll(Sale());
      } else if (what < 8) {
        UpdateInAll(static_cast<std::int32_t>(random_() % static_cast<std::uint32_t>(n)));
      } else {
        DeleteInAll(static_cast<std::int32_t>(random_() % static_cast<std::uint32_t>(n)));
      }
    }
  }

  // Every index array of every table equals the first table's (and, when
  // the records went only through the record changes, is in order).
  void ExpectSameIndexes(bool inOrder = true) {
    TDareDataManager& first = tables_[0]->dm();
    for (std::size_t t = 1; t < tables_.size(); ++t) {
      TDareDataManager& dm = tables_[t]->dm();
      ASSERT_EQ(dm.GetIndexCount(), first.GetIndexCount());
      for (std::int32_t i = 0; i < dm.GetIndexCount(); ++i) {
        ASSERT_EQ(dm.GetIndexArray(i).ToVector(), first.GetIndexArray(i).ToVector())
            << "table " << t << ", index " << dm.GetIndex(i).Name;
      }
    }
    if (!inOrder) return;
    for (auto& t : tables_) EXPECT_NO_THROW(t->dm().CheckAllIndexes());
  }

  std::vector<std::unique_ptr<TEngineTestTable>> tables_;
  TSalesGenerator generator_{11};
  std::mt19937 random_{5};
};

TEST_F(KeyImagesTest, ChangesEndWithTheIndexesOfATableWithoutImages) {
  // Room for every index, for a few of them, and none.
  MakeTables({0, TaaKeyImageSet::kDefaultBudget, 64 * TaaIndexImages::BlockBytes()});
  RandomChanges(2500);
  ExpectSameIndexes();
  EXPECT_GT(tables_[1]->dm().KeyImageSet().MemoryUsed(), 0u);
  EXPECT_LE(tables_[2]->dm().KeyImageSet().MemoryUsed(), tables_[2]->dm().KeyImageSet().Budget());
  EXPECT_EQ(tables_[0]->dm().KeyImageSet().MemoryUsed(), 0u);
}

TEST_F(KeyImagesTest, UnderTheTurkishCollationChangesEndWithTheSameIndexes) {
  // Dotted and dotless i rank apart there: names that differ in them only
  // tie in no image they do not tie in as records.
  TaaLocaleSettings turkish;
  turkish.LocaleName = "tr_TR";
  turkish.AnsiCodePage = 1254;
  SetLocaleSettings(turkish);
  MakeTables({0, TaaKeyImageSet::kDefaultBudget, 64 * TaaIndexImages::BlockBytes()});
  for (int k = 0; k < 1500; ++k) {
    if (k % 3 == 0) {
      TSalesRecord s = Sale();
      static const char* const kNames[] = {"Isik Yildiz", "isik yildiz", "\xDD\xFEIK Y\xDDLDIZ",
                                           "\xFD\xFEik y\xFDld\xFDz", "Ilgin Inci"};
      s.BuyersName = kNames[random_() % 5];
      s.City = kNames[random_() % 5];
      AddToAll(s);
    } else {
      RandomChanges(1);
    }
  }
  ExpectSameIndexes();
}

TEST_F(KeyImagesTest, RebuildsAndReopeningKeepTheSameOrders) {
  MakeTables({0, TaaKeyImageSet::kDefaultBudget});
  RandomChanges(800);
  // Images from the build's sort keys, then changes on top of them.
  for (auto& t : tables_) t->dm().BuildAllIndexes();
  RandomChanges(600);
  ExpectSameIndexes();
  // A reopened table starts without images and takes them as it searches.
  for (auto& t : tables_) t->Reopen();
  EXPECT_EQ(tables_[1]->dm().KeyImageSet().MemoryUsed(), 0u);
  RandomChanges(600);
  ExpectSameIndexes();
}

TEST_F(KeyImagesTest, ChangesThatBypassTheImagesDropThem) {
  MakeTables({0, TaaKeyImageSet::kDefaultBudget});
  RandomChanges(600);
  // Records rewritten in place behind the record changes' back, with the
  // change count moved (as a repair does): their images are of the old
  // bytes and must decide no later search. The indexes are left as they
  // are, out of order, so any comparison that differs shows in them.
  for (auto& t : tables_) {
    TDareDataManager& dm = t->dm();
    const std::int32_t nameAt = dm.GetFieldOffset(dm.InternalGetFieldNo("BuyersName"));
    for (std::int32_t r = 0; r < dm.GetRecordCount(); r += 3)
      engine::TEngineTestAccess::RecordsArray(dm)->GetRecordDataPtr(r)[nameAt] =
          static_cast<std::uint8_t>('A' + r % 26);
    ++engine::TEngineTestAccess::TableHeader(dm).ChangeCount;
  }
  RandomChanges(300);
  ExpectSameIndexes(false);
  // Every record deleted, then the table filled again.
  for (auto& t : tables_) t->dm().BuildAllIndexes();
  while (tables_[0]->dm().GetRecordCount() > 0) DeleteInAll(tables_[0]->dm().GetRecordCount() / 2);
  RandomChanges(400);
  ExpectSameIndexes();
}

// ---- the set of images ----

TEST(KeyImageSetTest, ImagesAreInStepOnlyWithTheStateTheyWereTakenIn) {
  SetLocaleSettings(TaaLocaleSettings{});
  TEngineTestTable table{std::vector<TaaFieldDef>{{"ID", ftAutoInc, 0}, {"Qty", ftInteger, 0}}};
  TDareDataManager& dm = table.dm();
  const TaaIndexKey& key = dm.GetIndexKey(dm.InternalGetIndexNo("@Qty"));
  TaaKeyImageSet set;
  EXPECT_FALSE(set.InStep(0, 0));
  set.Follow(false, 7, 100);
  EXPECT_TRUE(set.InStep(7, 100));
  EXPECT_FALSE(set.InStep(8, 100));
  EXPECT_FALSE(set.InStep(7, 99));
  TaaIndexImages* images = set.For(0, key, 100);
  ASSERT_NE(images, nullptr);
  images->Set(5, 42);
  std::uint64_t image = 0;
  EXPECT_TRUE(set.For(0, key, 100)->Get(5, image));
  EXPECT_EQ(image, 42u);
  // A change kept in step keeps the images; one that is not drops them.
  set.Follow(true, 8, 100);
  EXPECT_TRUE(set.For(0, key, 100)->Get(5, image));
  set.Follow(false, 9, 100);
  EXPECT_FALSE(set.For(0, key, 100)->Get(5, image));
  // Another collation: out of step.
  TaaLocaleSettings turkish;
  turkish.LocaleName = "tr_TR";
  turkish.AnsiCodePage = 1254;
  SetLocaleSettings(turkish);
  EXPECT_FALSE(set.InStep(9, 100));
  SetLocaleSettings(TaaLocaleSettings{});
}

TEST(KeyImageSetTest, AnotherKeyOrNoRoomGivesNoStaleImages) {
  SetLocaleSettings(TaaLocaleSettings{});
  TEngineTestTable table{
      std::vector<TaaFieldDef>{{"ID", ftAutoInc, 0}, {"Qty", ftInteger, 0}, {"Name", ftString, 8}}};
  TDareDataManager& dm = table.dm();
  const TaaIndexKey& qty = dm.GetIndexKey(dm.InternalGetIndexNo("@Qty"));
  const TaaIndexKey& name = dm.GetIndexKey(dm.InternalGetIndexNo("@Name"));
  TaaKeyImageSet set;
  set.Follow(false, 1, 1000);
  set.For(0, qty, 1000)->Set(3, 9);
  std::uint64_t image = 0;
  // The same index number under another key starts afresh.
  EXPECT_FALSE(set.For(0, name, 1000)->Get(3, image));
  // No room: no images, and no memory taken.
  set.SetBudget(set.MemoryUsed() + TaaIndexImages::FirstBytes() - 1);
  EXPECT_EQ(set.For(1, qty, 1000), nullptr);
  EXPECT_LE(set.MemoryUsed(), set.Budget());
  // Nor room for a new block of images: the image is left out.
  TaaIndexImages* images = set.For(0, name, 1000);
  images->Set(999, 77);
  EXPECT_FALSE(images->Get(999, image));
  EXPECT_LE(set.MemoryUsed(), set.Budget());
  // A delete moves the last record's image to the freed number.
  set.SetBudget(TaaKeyImageSet::kDefaultBudget);
  images->Set(999, 77);
  images->Set(4, 1);
  set.MoveLastRecord(999, 4);
  EXPECT_TRUE(images->Get(4, image));
  EXPECT_EQ(image, 77u);
  EXPECT_FALSE(images->Get(999, image));
  // A grown index takes places for new records without images.
  ASSERT_TRUE(set.Grow(*images, 1200));
  EXPECT_FALSE(images->Get(1200, image));
  EXPECT_FALSE(images->Get(999, image));
  EXPECT_TRUE(images->Get(4, image));
}

// The images of an index on an integer field, in a set of their own.
class KeyImageSetOfOneKeyTest : public testing::Test {
 protected:
  void SetUp() override { SetLocaleSettings(TaaLocaleSettings{}); }
  TEngineTestTable table{std::vector<TaaFieldDef>{{"ID", ftAutoInc, 0}, {"Qty", ftInteger, 0}}};
  const TaaIndexKey& key = table.dm().GetIndexKey(table.dm().InternalGetIndexNo("@Qty"));
  TaaKeyImageSet set;
};

TEST_F(KeyImageSetOfOneKeyTest, ImagesTakeMemoryByUseNotByTheSizeOfTheTable) {
  constexpr std::int32_t kRecords = 1000000;
  // The room a dense index of a million records used to take, for twenty.
  set.SetBudget(std::size_t{8} << 20);
  set.Follow(false, 1, kRecords);
  for (std::size_t i = 0; i < 20; ++i) {
    TaaIndexImages* images = set.For(i, key, kRecords);
    ASSERT_NE(images, nullptr) << i;
    // The records a few searches read: scattered over the table.
    for (std::int32_t k = 0; k < 200; ++k)
      images->Set((k * 7919 + static_cast<std::int32_t>(i)) % kRecords, k);
  }
  for (std::size_t i = 0; i < 20; ++i) {
    std::uint64_t image = 0;
    ASSERT_TRUE(
        set.For(i, key, kRecords)->Get((199 * 7919 + static_cast<std::int32_t>(i)) % kRecords, image));
    EXPECT_EQ(image, 199u);
  }
  // Each index: its 200 blocks and a directory of half a byte a record,
  // far below the eight bytes a record a dense index takes.
  EXPECT_LE(set.MemoryUsed(), 20 * (200 * TaaIndexImages::BlockBytes() + kRecords / 2 + 4096));
  EXPECT_LE(set.MemoryUsed(), 20 * std::size_t{8} * kRecords / 10);
}

TEST_F(KeyImageSetOfOneKeyTest, BlocksKeepTheImagesBelowTheSizeAcrossShrinkingAndGrowing) {
  set.Follow(false, 1, 100);
  TaaIndexImages* images = set.For(0, key, 100);
  const std::int32_t kAround[] = {0, 31, 32, 33, 63, 64, 99};
  for (const std::int32_t r : kAround) images->Set(r, static_cast<std::uint64_t>(r) + 1000);
  const std::size_t used = set.MemoryUsed();
  images->Resize(33, images->Capacity());
  images->Resize(100, images->Capacity());
  for (const std::int32_t r : kAround) {
    std::uint64_t image = 0;
    EXPECT_EQ(images->Get(r, image), r < 33) << r;
    if (r < 33) {
      EXPECT_EQ(image, static_cast<std::uint64_t>(r) + 1000) << r;
    }
  }
  // The blocks given back serve again: no more memory.
  for (const std::int32_t r : {64, 99}) images->Set(r, 5);
  std::uint64_t image = 0;
  EXPECT_TRUE(images->Get(99, image));
  EXPECT_FALSE(images->Get(98, image));
  EXPECT_EQ(set.MemoryUsed(), used);
  set.ForgetIndex(0);
  EXPECT_EQ(set.MemoryUsed(), 0u);
}

TEST_F(KeyImageSetOfOneKeyTest, ManyScatteredBlocksKeepTheirImagesThroughShrinkingInSteps) {
  constexpr std::int32_t kRecords = 200000;
  set.Follow(false, 1, kRecords);
  TaaIndexImages* images = set.For(0, key, kRecords);
  std::mt19937 rng(23);
  std::vector<std::uint64_t> expected(kRecords, 0);  // 0: no image
  for (int k = 0; k < 6000; ++k) {
    const auto r = static_cast<std::int32_t>(rng() % kRecords);
    images->Set(r, static_cast<std::uint64_t>(k) + 1);
    expected[static_cast<std::size_t>(r)] = static_cast<std::uint64_t>(k) + 1;
  }
  // Deletes from the end, then from the middle down, as a table shrinks.
  std::int32_t size = kRecords;
  for (const std::int32_t to : {kRecords - 1, kRecords - 40, kRecords / 2, kRecords / 2 - 31, 77}) {
    images->Resize(static_cast<std::size_t>(to), images->Capacity());
    size = to;
    for (std::int32_t r = 0; r < kRecords; r += 7) {
      std::uint64_t image = 0;
      const bool known = images->Get(r, image);
      const std::uint64_t want = r < size ? expected[static_cast<std::size_t>(r)] : 0;
      ASSERT_EQ(known, want != 0) << "record " << r << " at size " << size;
      if (known) {
        ASSERT_EQ(image, want) << r;
      }
    }
  }
  images->Resize(kRecords, kRecords);
  for (std::int32_t r = 77; r < kRecords; r += 5) {
    std::uint64_t image = 0;
    ASSERT_FALSE(images->Get(r, image)) << r;
  }
  EXPECT_LE(set.MemoryUsed(), set.Budget());
}

TEST_F(KeyImageSetOfOneKeyTest, AnIdleIndexGivesItsRoomToTheIndexInUse) {
  constexpr std::int32_t kRecords = 100000;
  set.SetBudget(2 * TaaIndexImages::FirstBytes() + 40 * TaaIndexImages::BlockBytes());
  set.Follow(false, 1, kRecords);
  // Index 0 takes every block there is.
  TaaIndexImages* first = set.For(0, key, kRecords);
  TaaIndexImages* second = set.For(1, key, kRecords);
  ASSERT_NE(second, nullptr);
  first = set.For(0, key, kRecords);
  for (std::int32_t r = 0; r < kRecords; r += 100) first->Set(r, 1);
  std::uint64_t image = 0;
  second->Set(50, 2);
  EXPECT_FALSE(second->Get(50, image)) << "no room while index 0 is in use";
  // Index 1 in use for long, index 0 not: its room goes to index 1.
  for (std::uint64_t k = 0; k <= TaaKeyImageSet::kIdleRequests; ++k) second = set.For(1, key, kRecords);
  second->Set(50, 2);
  EXPECT_TRUE(second->Get(50, image));
  EXPECT_LE(set.MemoryUsed(), set.Budget());
  EXPECT_FALSE(set.For(0, key, kRecords)->Get(0, image)) << "index 0 starts afresh";
}

}  // namespace
}  // namespace bidlark::engine::test

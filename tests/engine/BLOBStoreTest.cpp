// The BLOB store on its own: values written through a log that holds them
// until it is told to write them into a memory data file, images saved and
// loaded as a table would, and the counts the store alone keeps.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BLOBTestSupport.h"
#include "codec/Exception.h"
#include "engine/support/LittleEndian.h"
#include "files/MemoryFile.h"

namespace bidlark::engine::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Runs = std::vector<TaaBLOBPart>;

// Holds what it is given until Write puts it at its runs in the data file;
// can be told to refuse the next value.
class TPendingLog : public TaaBLOBLog {
 public:
  explicit TPendingLog(files::TAbstractFile& dataFile) : dataFile_(dataFile) {}

  void LogBLOBWrite(std::unique_ptr<std::uint8_t[]> block, std::int32_t size,
                    const TaaBLOBPartsArray& runs) override {
    if (Refuse) throw std::runtime_error("the log is full");
    pending_.push_back({Bytes(block.get(), block.get() + size), runs});
  }

  // Writes every value taken so far into the data file.
  void Write(std::int32_t blockSize) {
    for (const auto& [bytes, runs] : pending_) {
      std::size_t at = 0;
      for (const TaaBLOBPart& run : runs) {
        const auto n = static_cast<std::int32_t>(run.BlockCount * blockSize);
        dataFile_.Seek(run.StartBlock * blockSize, 0);
        dataFile_.WriteBuffer(bytes.data() + at, n);
        at += static_cast<std::size_t>(n);
      }
    }
    pending_.clear();
  }

  bool Refuse = false;

 private:
  files::TAbstractFile& dataFile_;
  std::vector<std::pair<Bytes, TaaBLOBPartsArray>> pending_;
};

// A store of two BLOB fields in blocks of 100 bytes, over a memory data file.
class BLOBStoreTest : public testing::Test {
 protected:
  static constexpr std::int32_t kBlockSize = 100;

  BLOBStoreTest() {
    dataFile.Open(true);
    store.SetFieldCount(2);
    store.Reset(kBlockSize, 2.2);
  }

  void Write(TaaBLOBStore& s, std::int32_t row, std::int32_t k, const Bytes& bytes) {
    TaaMemoryBlobStream stream(bytes);
    (void)s.WriteValue(*s.Header(row, k), stream, coding, log);
  }
  void Write(std::int32_t row, std::int32_t k, const Bytes& bytes) { Write(store, row, k, bytes); }
  Bytes Read(TaaBLOBStore& s, std::int32_t row, std::int32_t k) {
    TaaMemoryBlobStream stream;
    s.ReadValue(*s.Header(row, k), stream, coding, dataFile);
    return stream.Bytes();
  }
  Bytes Read(std::int32_t row, std::int32_t k) { return Read(store, row, k); }

  // The log written into the data file, then the image saved: what a flush
  // of the table does.
  Bytes Flush() {
    log.Write(kBlockSize);
    Bytes image = store.SaveImage();
    store.ImageSaved();
    return image;
  }
  // A store loaded from an image over the data file as it is now: what the
  // next open of the table sees.
  std::unique_ptr<TaaBLOBStore> Reopen(const Bytes& image) {
    auto s = std::make_unique<TaaBLOBStore>();
    s->LoadImage(image.data(), image.size(), dataFile.GetSize(), 2);
    return s;
  }

  files::TMemoryFile dataFile{nullptr, "T.bdf", false, false};
  TPendingLog log{dataFile};
  TaaBLOBCoding coding;
  TaaBLOBStore store;
};

TEST_F(BLOBStoreTest, AnImageSavedBeforeTheFreedBlocksWereReusedStillReadsTheirValues) {
  store.AddRow();
  store.AddRow();
  Write(0, 0, TextBytes(250, 1));
  const Bytes saved = Flush();

  store.FreeValue(*store.Header(0, 0));
  Write(1, 1, RandomBytes(250, 2));
  log.Write(kBlockSize);  // the process dies before the image is saved

  EXPECT_EQ(store.Header(1, 1)->Parts, (Runs{{3, 3}}));
  const auto reopened = Reopen(saved);
  EXPECT_EQ(Read(*reopened, 0, 0), TextBytes(250, 1));
}

TEST_F(BLOBStoreTest, FreedRunsAreSavedAsFreeAndReusedLastFirstOnceTheImageIsSaved) {
  store.AddRow();
  for (std::int32_t k = 0; k < 2; ++k) Write(0, k, TextBytes(150, static_cast<std::uint32_t>(k)));
  (void)Flush();
  store.FreeValue(*store.Header(0, 0));  // blocks 0-1
  store.FreeValue(*store.Header(0, 1));  // blocks 2-3
  EXPECT_EQ(store.PendingFreeRuns(), (Runs{{0, 2}, {2, 2}}));
  EXPECT_EQ(store.FreeRunCount(), 2);

  const Bytes image = Flush();
  EXPECT_TRUE(store.PendingFreeRuns().empty());
  EXPECT_EQ(Reopen(image)->FreeRuns(), (Runs{{0, 2}, {2, 2}}));
  Write(0, 0, TextBytes(300, 3));
  EXPECT_EQ(store.Header(0, 0)->Parts, (Runs{{2, 2}, {0, 1}}));
  EXPECT_EQ(store.FreeRuns(), (Runs{{1, 1}}));
  EXPECT_EQ(store.BlockCount(), 4);
}

TEST_F(BLOBStoreTest, TheImageStatesTheStoresOwnCounts) {
  for (int r = 0; r < 3; ++r) store.AddRow();
  Write(2, 1, TextBytes(450));
  store.FreeValue(*store.Header(2, 1));
  const Bytes image = Flush();
  EXPECT_EQ(le::LoadI32(image.data() + 0), kBlockSize);
  EXPECT_EQ(le::LoadI32(image.data() + 4), store.FreeRunCount());
  EXPECT_EQ(le::LoadI32(image.data() + 8), store.FieldCount());
  EXPECT_EQ(le::LoadI32(image.data() + 12), store.RowCount());
  EXPECT_EQ(store.FreeRunCount(), 1);
  EXPECT_EQ(store.BlockCount(), 5);
  const auto reopened = Reopen(image);
  EXPECT_EQ(reopened->RowCount(), 3);
  EXPECT_EQ(reopened->FreeRunCount(), 1);
  EXPECT_EQ(reopened->BlockCount(), 5);
  EXPECT_FALSE(reopened->Modified());

  store.RemoveAllRows();
  EXPECT_TRUE(store.Modified());
  (void)Flush();
  EXPECT_EQ(store.RowCount(), 0);
  EXPECT_EQ(store.FreeRunCount(), 0);
  EXPECT_EQ(store.BlockCount(), 0);
  EXPECT_FALSE(store.Modified());
}

TEST_F(BLOBStoreTest, AValueTheLogRefusesChangesNothing) {
  store.AddRow();
  Write(0, 0, TextBytes(120, 1));
  (void)Flush();
  store.FreeValue(*store.Header(0, 0));
  (void)Flush();
  const TaaBLOBHeader before = *store.Header(0, 1);
  log.Refuse = true;
  EXPECT_THROW(Write(0, 1, TextBytes(500, 2)), std::runtime_error);
  const TaaBLOBHeader& after = *store.Header(0, 1);
  EXPECT_EQ(after.PartCount, before.PartCount);
  EXPECT_EQ(after.StoredSize, before.StoredSize);
  EXPECT_EQ(after.CheckString, before.CheckString);
  EXPECT_EQ(store.FreeRuns(), (Runs{{0, 2}}));
  EXPECT_EQ(store.BlockCount(), 2);
  EXPECT_FALSE(store.Modified());
}

TEST_F(BLOBStoreTest, RowsFollowTheRecordCount) {
  store.AddRow();
  Write(0, 1, TextBytes(80));
  (void)Flush();
  EXPECT_EQ(store.FollowRecordCount(1), 0);
  EXPECT_FALSE(store.Modified());
  EXPECT_EQ(store.FollowRecordCount(4), 3);
  EXPECT_EQ(store.RowCount(), 4);
  EXPECT_TRUE(store.Modified());
  EXPECT_EQ(store.Header(3, 0)->PartCount, 0);
  EXPECT_EQ(store.FollowRecordCount(1), 0);
  EXPECT_EQ(store.RowCount(), 1);
  EXPECT_EQ(Read(0, 1), TextBytes(80));
}

TEST_F(BLOBStoreTest, ADamagedImageLeavesTheStoreAsItWas) {
  store.AddRow();
  Write(0, 0, TextBytes(150));
  Bytes image = Flush();
  le::StoreI32(image.data() + 12, 7);  // more rows than the image holds
  EXPECT_THROW(store.LoadImage(image.data(), image.size(), dataFile.GetSize(), 2), EBLOBImageDamaged);
  EXPECT_EQ(store.RowCount(), 1);
  EXPECT_EQ(store.BlockCount(), 2);
  EXPECT_EQ(Read(0, 0), TextBytes(150));
}

}  // namespace
}  // namespace bidlark::engine::test

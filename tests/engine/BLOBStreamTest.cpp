// The streams BLOB values travel in: the memory stream and TDareBlobStream
// over a dataset stand-in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/Exception.h"
#include "engine/blob/BlobStream.h"

namespace bidlark::engine::test {
namespace {

using testing::ElementsAre;
using testing::StrEq;
using testing::ThrowsMessage;
using Bytes = std::vector<std::uint8_t>;

// Each step starts from the position the last one left. The two nines overwrite the 4 and the 5 at
// index 3 and leave the position at 5. The single nine at 7 makes the stream eight bytes long.
TEST(BLOBMemoryStreamTest, SeekingWritingAndCuttingFollowThePosition) {
  TaaMemoryBlobStream s(Bytes{1, 2, 3, 4, 5});
  EXPECT_EQ(s.Seek(-2, soFromEnd), 3);
  const std::uint8_t nine[2] = {9, 9};
  EXPECT_EQ(s.Write(nine, 2), 2);
  EXPECT_EQ(s.Seek(7, soFromBeginning), 7);  // beyond the end: a later write leaves zeros between
  EXPECT_EQ(s.Write(nine, 1), 1);
  EXPECT_THAT(s.Bytes(), ElementsAre(1, 2, 3, 9, 9, 0, 0, 9));
  EXPECT_EQ(s.Seek(-9, soFromCurrent), -1);  // before the start: refused, position kept
  EXPECT_EQ(s.Position(), 8);
  s.Seek(2, soFromBeginning);
  // Cuts at the current position, 2, so the size falls from 8 to 2.
  s.Truncate();
  EXPECT_THAT(s.Bytes(), ElementsAre(1, 2));
  std::uint8_t out[4] = {};
  s.Seek(1, soFromBeginning);
  // Four bytes are asked for but only one is left after position 1. A short count is how the end
  // shows: first 1, then 0, with no exception.
  EXPECT_EQ(s.Read(out, 4), 1);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(s.Read(out, 4), 0);
  s.SetSize(5);
  EXPECT_THAT(s.ReadAll(), ElementsAre(1, 2, 0, 0, 0));
  // Neither growing the stream with SetSize nor ReadAll moves the position, which is still where
  // the last read ended.
  EXPECT_EQ(s.Position(), 2);
}

// A dataset stand-in that records what the stream asks of it.
class TFakeOwner : public TaaBlobStreamOwner {
 public:
  bool ReadOnly = false;
  bool FailOnChange = false;
  // Handed out for every field number and kept by the owner, so a test can look at the bytes after
  // the TDareBlobStream is gone.
  TaaMemoryBlobStream Cached{Bytes{7, 8, 9}};
  std::vector<std::string> Calls;

  bool IsBlobOwnerReadOnly() const override { return ReadOnly; }
  TaaBlobStream& GetBlobFieldStream(std::int32_t fieldNo, TBlobStreamMode mode) override {
    Calls.push_back("get " + std::to_string(fieldNo) + " " + std::to_string(int{mode}));
    Cached.Seek(0, soFromBeginning);
    return Cached;
  }
  void BlobFieldChanged(std::int32_t fieldNo) override {
    // Recorded before the throw, so a refused notification still shows up in the list.
    Calls.push_back("changed " + std::to_string(fieldNo));
    if (FailOnChange) throw bidlark::Exception("change refused");
  }
  void ShowBlobException(const std::exception& error) noexcept override {
    Calls.push_back(std::string("shown ") + error.what());
  }
  void CloseBlob(std::int32_t fieldNo) override { Calls.push_back("close " + std::to_string(fieldNo)); }
};

TEST(BLOBDareStreamTest, ReadModePassesReadsThroughAndRefusesWrites) {
  TFakeOwner owner;
  {
    // The inner scope matters: the "changed" and "close" calls come when the stream is destroyed,
    // so the list is checked after the brace.
    TDareBlobStream s(owner, 3, bmRead);
    std::uint8_t b[3] = {};
    EXPECT_EQ(s.Read(b, 3), 3);
    EXPECT_THAT(b, ElementsAre(7, 8, 9));
    EXPECT_EQ(s.Seek(1, soFromBeginning), 1);
    EXPECT_THAT([&] { s.Write(b, 1); }, ThrowsMessage<bidlark::Exception>(StrEq(
                                            "Error in TDareBlobStream.Write - blob stream is read only!")));
    EXPECT_FALSE(s.Modified());
  }
  // The 0 is bmRead. There is no "changed" entry because the refused write did not mark the stream
  // as modified.
  EXPECT_THAT(owner.Calls, ElementsAre("get 3 0", "close 3"));
  EXPECT_THAT(owner.Cached.Bytes(), ElementsAre(7, 8, 9));
}

TEST(BLOBDareStreamTest, WriteModeEmptiesTheStreamAtOnceAndReportsTheChange) {
  TFakeOwner owner;
  {
    // Nothing is written here. Opening with bmWrite alone cuts the three cached bytes and marks
    // the stream modified, which is enough for a "changed" call at the end.
    TDareBlobStream s(owner, 1, bmWrite);
    EXPECT_TRUE(s.Modified());
    EXPECT_EQ(s.Size(), 0);
  }
  EXPECT_TRUE(owner.Cached.Bytes().empty());
  EXPECT_THAT(owner.Calls, ElementsAre("get 1 1", "changed 1", "close 1"));
}

TEST(BLOBDareStreamTest, ReadWriteModeMarksWritesAndTruncation) {
  TFakeOwner owner;
  {
    TDareBlobStream s(owner, 2, bmReadWrite);
    EXPECT_FALSE(s.Modified());
    // The stream opens at position 0, so without this seek the new byte would replace the 7
    // instead of following the 9.
    s.Seek(0, soFromEnd);
    const std::uint8_t b[1] = {1};
    s.Write(b, 1);
    EXPECT_TRUE(s.Modified());
  }
  EXPECT_THAT(owner.Cached.Bytes(), ElementsAre(7, 8, 9, 1));
  EXPECT_THAT(owner.Calls, ElementsAre("get 2 2", "changed 2", "close 2"));

  owner.Calls.clear();
  {
    TDareBlobStream s(owner, 2, bmRead);
    s.Seek(1, soFromBeginning);
    // Unlike Write, Truncate is accepted in bmRead mode. It cuts at position 1 and sets the
    // modified mark, so the owner is notified here too.
    s.Truncate();
    EXPECT_TRUE(s.Modified());
  }
  EXPECT_THAT(owner.Cached.Bytes(), ElementsAre(7));
  EXPECT_THAT(owner.Calls, ElementsAre("get 2 0", "changed 2", "close 2"));
}

TEST(BLOBDareStreamTest, AReadOnlyDatasetRefusesTheWriteModes) {
  TFakeOwner owner;
  owner.ReadOnly = true;
  for (const TBlobStreamMode mode : {bmWrite, bmReadWrite}) {
    EXPECT_THAT(
        [&] { TDareBlobStream s(owner, 0, mode); },
        ThrowsMessage<bidlark::Exception>(StrEq("Error in TDareBlobStream.Create - Dataset is read only!")));
  }
  // The refusal comes before the owner is asked for its stream, so there is no "get" and no
  // "close" to match it.
  EXPECT_TRUE(owner.Calls.empty());
  TDareBlobStream reader(owner, 0, bmRead);
  // Still three bytes: the refused bmWrite attempt did not empty the cached stream.
  EXPECT_EQ(reader.Size(), 3);
}

TEST(BLOBDareStreamTest, AFailedChangeNotificationIsShownAndTheBLOBStillClosed) {
  TFakeOwner owner;
  owner.FailOnChange = true;
  { TDareBlobStream s(owner, 4, bmWrite); }
  // The exception is raised while the stream is being destroyed, so it goes to ShowBlobException
  // instead of leaving the destructor, and the close follows it.
  EXPECT_THAT(owner.Calls, ElementsAre("get 4 1", "changed 4", "shown change refused", "close 4"));
}

}  // namespace
}  // namespace bidlark::engine::test

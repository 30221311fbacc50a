// The log of an encrypted table never holds a plain record: a change that
// cannot be enciphered (the password was taken away while the table is
// open) is refused before anything reaches the log.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "codec/Exception.h"
#include "engine/EngineTestAccess.h"

namespace bidlark::engine::test {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

std::vector<TaaFieldDef> Fields() {
  return {{"ID", ftAutoInc, 0, false}, {"Name", ftString, 16, false}};
}

// Whether any pending log entry holds `text` in the clear.
bool LogHolds(const TDareDataManager& dm, const std::string& text) {
  const TaaBuffersArray& buffers = engine::TEngineTestAccess::BufferLog(dm)->Buffers();
  for (std::int32_t i = 0; i < buffers.Count(); ++i) {
    const std::uint8_t* b = buffers.Buffer(i);
    const std::uint8_t* end = b + buffers.Size(i);
    if (std::search(b, end, text.begin(), text.end()) != end) return true;
  }
  return false;
}

TEST(EncryptedRecordLogTest, AChangeThatCannotBeEncipheredLogsNothing) {
  TEngineTestTable t(Fields(), {}, TTableOptions{TStorage::Memory, "T", "Table-pw", true});
  TDareDataManager& dm = t.dm();
  t.Add(TRecordBuilder(dm).Text("Name", "first").Build());
  t.Add(TRecordBuilder(dm).Text("Name", "second").Build());
  const std::int32_t entries = engine::TEngineTestAccess::BufferLog(dm)->EntryCount();
  ASSERT_FALSE(LogHolds(dm, "first"));

  dm.SetTablePassword("");
  std::vector<std::uint8_t> update = TRecordBuilder(dm).Text("Name", "in the clear").ID(2).Build();
  std::vector<std::uint8_t> added = TRecordBuilder(dm).Text("Name", "also clear").Build();
  const char* const message = "Error in TDareDataManager.ChangeBufferEncryption - encoding error.";
  EXPECT_THAT([&] { (void)dm.aaUpdateRecord(update.data(), 0, 1); },
              ThrowsMessage<bidlark::Exception>(StrEq(message)));
  EXPECT_THAT([&] { (void)dm.aaAddRecord(added.data(), 0); },
              ThrowsMessage<bidlark::Exception>(StrEq(message)));
  EXPECT_EQ(engine::TEngineTestAccess::BufferLog(dm)->EntryCount(), entries);
  EXPECT_FALSE(LogHolds(dm, "in the clear"));
  EXPECT_FALSE(LogHolds(dm, "also clear"));
}

}  // namespace
}  // namespace bidlark::engine::test

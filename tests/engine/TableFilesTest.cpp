// The table's files: the .dat header and field headers, the record layout
// derived from them, format versions, and the .idx file's trust rules.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "EngineTestSupport.h"
#include "engine/EngineTestAccess.h"
#include "engine/support/LittleEndian.h"
#include "sample/SalesSample.h"

using namespace bidlark::sample;

namespace bidlark::engine::test {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

std::vector<TaaFieldDef> IdNamePrice() {
  return {{"ID", ftAutoInc, 0, false}, {"Name", ftString, 10, true}, {"Price", ftCurrency, 0, false}};
}

TEST(TableFilesTest, IdNamePriceLayoutAndStoredHeader) {
  TEngineTestTable t(IdNamePrice());
  TDareDataManager& dm = t.dm();
  ASSERT_EQ(dm.GetFields().size(), 2u);
  EXPECT_EQ(dm.GetFields()[0].Name, "Name");
  EXPECT_EQ(dm.GetFields()[0].Size, 11);
  EXPECT_EQ(dm.GetFields()[1].Name, "Price");
  EXPECT_EQ(dm.GetFields()[1].Size, 8);
  EXPECT_EQ(dm.GetTableHeader().IDFieldName, "ID");
  EXPECT_EQ(dm.GetDataSize(), 19);
  EXPECT_EQ(engine::TEngineTestAccess::NullFlagsSize(dm), 1);
  EXPECT_EQ(dm.GetRecordSize(), 51);
  EXPECT_EQ(dm.GetDataOffset(), 120);
  EXPECT_EQ(engine::TEngineTestAccess::CRCOffset(dm), 24);
  EXPECT_EQ(dm.GetFieldOffsets(), (std::vector<std::int32_t>{0, 11}));

  // The bytes of the header as stored.
  const std::vector<std::uint8_t> dat = t.FileBytes(".dat");
  ASSERT_EQ(dat.size(), 120u);
  EXPECT_EQ(le::LoadI32(dat.data() + 0), 0);  // AutoIncValue
  EXPECT_EQ(dat[4], 2);                       // "ID"
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(dat.data() + 5), 2), "ID");
  EXPECT_EQ(le::LoadI32(dat.data() + 28), 2);  // FieldCount
  EXPECT_EQ(le::LoadI32(dat.data() + 32), 0);  // RecordCount
  EXPECT_EQ(le::LoadF64(dat.data() + 40), 2.2);
  EXPECT_EQ(dat[49], 0);
  EXPECT_EQ(dat[50], 0);
  EXPECT_EQ(le::LoadI32(dat.data() + 52), 0);  // ChangeCount
  const std::uint8_t* name = dat.data() + 56;
  EXPECT_EQ(name[0], 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(name + 1), 4), "Name");
  EXPECT_EQ(name[21], ftString);
  EXPECT_EQ(le::LoadI32(name + 24), 11);
  EXPECT_EQ(name[28], 1);  // Required
  const std::uint8_t* price = dat.data() + 88;
  EXPECT_EQ(price[21], ftCurrency);
  EXPECT_EQ(le::LoadI32(price + 24), 8);
  EXPECT_EQ(price[28], 0);
}

struct NullFlagsCase {
  const char* name;
  int fieldCount;
  std::int32_t nullFlagsSize;
  std::int32_t trailer;
};

class NullFlagsTest : public ::testing::TestWithParam<NullFlagsCase> {};

TEST_P(NullFlagsTest, TrailerHoldsIdNullFlagsAndCheckString) {
  const NullFlagsCase& c = GetParam();
  std::vector<TaaFieldDef> fields{{"ID", ftAutoInc, 0, false}};
  for (int i = 0; i < c.fieldCount; ++i) fields.push_back({"F" + std::to_string(i), ftInteger, 0, false});
  TEngineTestTable t(fields);
  EXPECT_EQ(engine::TEngineTestAccess::NullFlagsSize(t.dm()), c.nullFlagsSize);
  EXPECT_EQ(t.dm().GetRecordSize() - t.dm().GetDataSize(), c.trailer);
  EXPECT_EQ(t.dm().GetDataSize(), 4 * c.fieldCount);
}

INSTANTIATE_TEST_SUITE_P(Layout, NullFlagsTest,
                         ::testing::Values(NullFlagsCase{"one", 1, 1, 32}, NullFlagsCase{"forty", 40, 5, 32},
                                           NullFlagsCase{"hundredThirty", 130, 17, 34},
                                           NullFlagsCase{"hundredTwentyEight", 120, 15, 32}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(TableFilesTest, SalesTableHasTheFixtureLayout) {
  TEngineTestTable t(SalesFieldDefs(), SalesIndexDefs());
  EXPECT_EQ(t.dm().GetFields().size(), 33u);
  EXPECT_EQ(t.dm().GetDataSize(), 690);
  EXPECT_EQ(engine::TEngineTestAccess::NullFlagsSize(t.dm()), 5);
  EXPECT_EQ(t.dm().GetRecordSize(), 722);
  EXPECT_EQ(t.dm().GetIndexCount(), 58);
  EXPECT_EQ(t.dm().GetIndexList().back().Name, "Index1");
}

// A closed ID/Name/Price table with three records, whose files the tests
// then change by hand.
class StoredTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      table.Add(TRecordBuilder(table.dm()).Text("Name", "n" + std::to_string(i)).Number("Price", i).Build());
    }
    // Closing first makes sure the copies hold the final record count, change counter and indexes.
    // Three additions leave the counter at 3.
    table.Close();
    dat = table.FileBytes(".dat");
    idx = table.FileBytes(".idx");
  }
  // Returns the result and asserts nothing, so that tests of refused files can use it too.
  int Reopen() { return table.Open(); }

  // The user index comes after the four automatic ones, which makes it number 4 of five.
  TEngineTestTable table{IdNamePrice(), {{"ByName", "Name", 0, "", ""}}};
  std::vector<std::uint8_t> dat;
  std::vector<std::uint8_t> idx;
};

TEST_F(StoredTableTest, ANewerFormatIsRefusedWithBothVersions) {
  le::StoreF64(dat.data() + 40, 2.3);
  table.WriteFile(".dat", dat);
  EXPECT_EQ(Reopen(), otrCannotOpenFiles);
  EXPECT_EQ(table.dm().GetOpenErrorMessage(),
            "Error in TDareDataManager.OpenTable - Invalid db engine version in file T.dat (version = 2.30, "
            "internalCurrentVersion = 2.20) !");
  EXPECT_FALSE(table.dm().GetTableOpened());
}

struct DamageCase {
  const char* name;
  std::size_t offset;  // where an int32 is overwritten; SIZE_MAX: cut the file
  std::int32_t value;
  const char* reason;
};

class DamagedDataFileTest : public StoredTableTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedDataFileTest, IsRefusedWithAClearMessage) {
  const DamageCase& c = GetParam();
  if (c.offset == SIZE_MAX) {
    dat.resize(static_cast<std::size_t>(c.value));
  } else {
    le::StoreI32(dat.data() + c.offset, c.value);
  }
  table.WriteFile(".dat", dat);
  EXPECT_EQ(Reopen(), otrCannotOpenFiles);
  EXPECT_EQ(table.dm().GetOpenErrorMessage(),
            std::string("Error in TDareDataManager.LoadTableHeaders - file \"T.dat\" is damaged: ") +
                c.reason + ".");
}

// Offsets 28 and 32 are the field and record counts; 56 and 88 are where the two field headers
// start. Four records would need 120 + 4 * 51 = 324 bytes, and the file has 273. The huge record
// count times 51 does not fit in 32 bits, so the size check must not be done in that width. The
// value for the unknown type starts one byte before the type, which leaves the type byte at 0.
INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedDataFileTest,
    ::testing::Values(
        DamageCase{"shortHeader", SIZE_MAX, 40, "the table header is cut short"},
        DamageCase{"hugeFieldCount", 28, 0x7fffffff, "the field headers are cut short"},
        DamageCase{"negativeFieldCount", 28, -1, "the field headers are cut short"},
        DamageCase{"negativeRecordCount", 32, -5, "the record count is negative"},
        DamageCase{"moreRecordsThanBytes", 32, 4, "it holds fewer records than its header counts"},
        DamageCase{"hugeRecordCount", 32, 0x7fffffff, "it holds fewer records than its header counts"},
        DamageCase{"unknownType", 56 + 20, 0x4d000000, "field 0 has an unknown type"},
        DamageCase{"wrongFixedSize", 88 + 24, 4, "field 1 has an invalid size"},
        DamageCase{"zeroStringSize", 56 + 24, 0, "field 0 has an invalid size"},
        DamageCase{"hugeFieldSize", 56 + 24, 70000, "its fields are larger than a record can hold"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(StoredTableTest, BytesAfterTheLastRecordAreCutOffWhenOpened) {
  const std::size_t exact = dat.size();
  // 120 bytes of headers and three records of 51 bytes: 273.
  ASSERT_EQ(exact, 120u + 3 * 51);
  dat.resize(exact + 30, 0xEE);
  table.WriteFile(".dat", dat);
  ASSERT_EQ(Reopen(), otrSuccess);
  // The size is taken while the table is still open, so the cut belongs to opening and not to
  // closing.
  EXPECT_EQ(table.FileBytes(".dat").size(), exact);
}

TEST_F(StoredTableTest, AReadOnlyTableIsNotCut) {
  dat.resize(dat.size() + 30, 0xEE);
  table.WriteFile(".dat", dat);
  engine::TEngineTestAccess::TableReadOnly(table.dm()) = true;
  ASSERT_EQ(Reopen(), otrSuccess);
  EXPECT_EQ(table.dm().GetRecordCount(), 3);
  table.Close();
  EXPECT_EQ(table.FileBytes(".dat"), dat);
}

TEST_F(StoredTableTest, CurrentIndexArraysAreTrustedAsStored) {
  // Index 1 ("@@Name") lists records 0, 1, 2; a stored permutation with the
  // current stamp is used as it is, without sorting.
  const std::size_t arrays = idx.size() - 4u * 3 * 5;  // five indexes of three entries
  le::StoreI32(idx.data() + arrays + 12, 2);
  le::StoreI32(idx.data() + arrays + 20, 0);
  table.WriteFile(".idx", idx);
  ASSERT_EQ(Reopen(), otrSuccess);
  EXPECT_EQ(table.dm().GetIndexArray(1).ToVector(), (std::vector<std::int32_t>{2, 1, 0}));
}

TEST_F(StoredTableTest, AStaleStampRebuildsEveryIndex) {
  const std::size_t arrays = idx.size() - 4u * 3 * 5;
  le::StoreI32(idx.data() + arrays + 12, 2);
  le::StoreI32(idx.data() + arrays + 20, 0);
  le::StoreI32(idx.data(), le::LoadI32(idx.data()) - 1);
  table.WriteFile(".idx", idx);
  ASSERT_EQ(Reopen(), otrSuccess);
  EXPECT_EQ(table.dm().GetIndexArray(1).ToVector(), (std::vector<std::int32_t>{0, 1, 2}));
  EXPECT_EQ(table.dm().GetIndexList().back().Name, "ByName") << "definitions are kept";
}

TEST_F(StoredTableTest, AnArrayThatIsNotAPermutationIsRebuilt) {
  const std::size_t arrays = idx.size() - 4u * 3 * 5;
  le::StoreI32(idx.data() + arrays + 12, 7);
  table.WriteFile(".idx", idx);
  ASSERT_EQ(Reopen(), otrSuccess);
  EXPECT_EQ(table.dm().GetIndexArray(1).ToVector(), (std::vector<std::int32_t>{0, 1, 2}));
}

struct CutIndexCase {
  const char* name;
  std::size_t keep;  // bytes of the .idx file kept
};

class CutIndexFileTest : public StoredTableTest, public ::testing::WithParamInterface<CutIndexCase> {};

TEST_P(CutIndexFileTest, LeavesOnlyTheAutomaticIndexes) {
  idx.resize(GetParam().keep);
  table.WriteFile(".idx", idx);
  ASSERT_EQ(Reopen(), otrSuccess);
  TDareDataManager& dm = table.dm();
  std::vector<std::string> names;
  for (const auto& h : dm.GetIndexList()) names.push_back(h.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"@ID", "@@Name", "@Name", "@Price"}));
  for (std::int32_t i = 0; i < dm.GetIndexCount(); ++i) EXPECT_EQ(dm.CheckIndex(i), -1);
}

INSTANTIATE_TEST_SUITE_P(Cut, CutIndexFileTest,
                         ::testing::Values(CutIndexCase{"empty", 0}, CutIndexCase{"shortHeader", 15},
                                           CutIndexCase{"headerOnly", 16},
                                           CutIndexCase{"insideFirstName", 30},
                                           CutIndexCase{"insideLastHeader", 180}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(StoredTableTest, ArraysCutShortAreRebuiltAndTheDefinitionsKept) {
  idx.resize(200);  // all headers, part of the first array
  table.WriteFile(".idx", idx);
  ASSERT_EQ(Reopen(), otrSuccess);
  ASSERT_EQ(table.dm().GetIndexCount(), 5);
  EXPECT_EQ(table.dm().GetIndex(4).Name, "ByName");
  EXPECT_EQ(table.dm().GetIndexArray(4).ToVector(), (std::vector<std::int32_t>{0, 1, 2}));
}

TEST_F(StoredTableTest, ACountOfZeroLeavesOnlyTheAutomaticIndexes) {
  le::StoreI32(idx.data() + 4, 0);
  table.WriteFile(".idx", idx);
  ASSERT_EQ(Reopen(), otrSuccess);
  EXPECT_EQ(table.dm().GetIndexCount(), 4);
}

TEST_F(StoredTableTest, AMissingIndexFileIsRecreatedWithTheAutomaticIndexes) {
  ASSERT_TRUE(table.fileSystem().DeleteFile("T.idx"));
  ASSERT_EQ(Reopen(), otrSuccess);
  EXPECT_EQ(table.dm().GetIndexCount(), 4);
  table.Close();
  const std::vector<std::uint8_t> rewritten = table.FileBytes(".idx");
  ASSERT_GE(rewritten.size(), 16u);
  EXPECT_EQ(le::LoadI32(rewritten.data()), 3) << "stamped with the change counter";
  EXPECT_EQ(le::LoadI32(rewritten.data() + 4), 4);
  EXPECT_EQ(rewritten.size(), idx.size() - (21 + 4 + 4 + 2 + 3) - 4 * 3) << "the user index is gone";
}

TEST_F(StoredTableTest, IndexFileLayout) {
  // Header, then five headers with all three flag bytes, then five arrays.
  EXPECT_EQ(le::LoadI32(idx.data()), 3);
  EXPECT_EQ(le::LoadI32(idx.data() + 4), 5);
  EXPECT_EQ(le::LoadF64(idx.data() + 8), 2.2);
  const std::uint8_t* first = idx.data() + 16;
  EXPECT_EQ(first[0], 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first + 1), 3), "@ID");
  EXPECT_EQ(le::LoadI32(first + 21), 1);
  // The number -1 stands for the record ID, which has no field header of its own.
  EXPECT_EQ(le::LoadI32(first + 25), -1);
  // Only the lowest bit is compared, so the test makes no demand on the other bits of the flag
  // bytes.
  EXPECT_EQ(first[29] & 1, 1);  // ascending
  EXPECT_EQ(first[30] & 1, 0);  // case-sensitive
  const std::size_t headers = 5 * (21 + 4 + 4 + 1 + 1 + 3);
  // 16 + 170 + 60 = 246 bytes. Other tests find the arrays by counting back from this end.
  EXPECT_EQ(idx.size(), 16 + headers + 5 * 3 * 4);
  // An empty table stores headers only.
  TEngineTestTable empty(IdNamePrice());
  empty.Close();
  EXPECT_EQ(empty.FileBytes(".idx").size(), 16u + 4 * (21 + 4 + 4 + 1 + 1 + 3));
}

TEST_F(StoredTableTest, SetAutoIncValueGivesTheNextRecordThatID) {
  ASSERT_EQ(Reopen(), otrSuccess);
  table.dm().SetAutoIncValue(100);
  // The value set is the ID the next record gets, not the last one used.
  EXPECT_EQ(table.Add(TRecordBuilder(table.dm()).Text("Name", "x").Build()), 100);
  EXPECT_EQ(table.Add(TRecordBuilder(table.dm()).Text("Name", "y").Build()), 101);
}

TEST_F(StoredTableTest, FieldAndIndexNamesResolveIgnoringCase) {
  ASSERT_EQ(Reopen(), otrSuccess);
  TDareDataManager& dm = table.dm();
  // Here -1 is a valid answer meaning the ID field. An unknown name throws, so callers must not
  // take -1 for "not found".
  EXPECT_EQ(dm.InternalGetFieldNo("id"), -1);
  EXPECT_EQ(dm.InternalGetFieldNo("NAME"), 0);
  EXPECT_EQ(dm.InternalGetFieldNo("price"), 1);
  EXPECT_THAT([&] { (void)dm.InternalGetFieldNo("Cost"); },
              ThrowsMessage<bidlark::Exception>(
                  StrEq("Error in TDareDataManager.InternalGetFieldNo - field \"Cost\" not found!")));
  EXPECT_EQ(dm.InternalGetIndexNo("byname"), 4);
  EXPECT_EQ(dm.InternalGetIndexNo("@id"), 0);
  EXPECT_THAT([&] { (void)dm.InternalGetIndexNo("Index1"); },
              ThrowsMessage<bidlark::Exception>(
                  StrEq("Error in TDareDataManager.InternalGetIndexNo - Index \"Index1\" not found!")));
}

TEST_F(StoredTableTest, SavingIndexesChecksTheCount) {
  ASSERT_EQ(Reopen(), otrSuccess);
  TDareDataManager& dm = table.dm();
  engine::TEngineTestAccess::indexCount(dm) = 7;
  EXPECT_THAT(
      [&] { dm.SaveIndexesToDisk(); },
      ThrowsMessage<bidlark::Exception>(StrEq("Error in TDareDataManager.SaveIndexesToDisk - indexCount <> "
                                              "indexList.Count! IndexCount = 7, indexList.Count = 5")));
  engine::TEngineTestAccess::indexCount(dm) = 5;
}

TEST_F(StoredTableTest, FlushIndexesWritesOnlyAnOutOfDateFile) {
  ASSERT_EQ(Reopen(), otrSuccess);
  TDareDataManager& dm = table.dm();
  dm.FlushIndexesToDisk();
  EXPECT_EQ(table.FileBytes(".idx"), idx) << "current: left alone";
  ++engine::TEngineTestAccess::TableHeader(dm).ChangeCount;
  dm.FlushIndexesToDisk();
  EXPECT_EQ(le::LoadI32(table.FileBytes(".idx").data()), 4);
}

}  // namespace
}  // namespace bidlark::engine::test

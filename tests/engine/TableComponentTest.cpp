// The table component on its own: the record layout derived from field
// headers, and the .dat header format over a stand-alone memory file.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/Exception.h"
#include "engine/table/TableHeaderFile.h"
#include "engine/table/TableLayout.h"
#include "files/MemoryFile.h"

namespace bidlark::engine {
namespace {

FieldHeaderType Field(const char* name, std::uint8_t type, std::int32_t size) {
  FieldHeaderType f;
  f.Name = name;
  f.FieldType = type;
  f.Size = size;
  return f;
}

struct LayoutCase {
  const char* name;
  double version;
  std::vector<FieldHeaderType> fields;
  std::vector<std::int32_t> offsets;
  std::vector<std::int32_t> stringEnds;
  std::int32_t nullFlagsSize;
  std::int32_t recordSize;
  std::int32_t blobFields;
};

class TableLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(TableLayoutTest, FollowsTheFieldHeaders) {
  const LayoutCase& c = GetParam();
  const TTableLayout layout = TTableLayout::Compute(c.version, c.fields);
  EXPECT_EQ(layout.FieldOffsets, c.offsets);
  EXPECT_EQ(layout.StringEndOffsets, c.stringEnds);
  EXPECT_EQ(layout.NullFlagsSize, c.nullFlagsSize);
  EXPECT_EQ(layout.RecordSize, c.recordSize);
  EXPECT_EQ(layout.RecordBufferSize, c.recordSize + 8);
  EXPECT_EQ(layout.CRCOffset, layout.DataSize + 4 + c.nullFlagsSize);
  EXPECT_EQ(layout.BLOBFieldCount, c.blobFields);
  EXPECT_EQ(layout.HasBLOBFields, c.blobFields > 0);
  EXPECT_EQ(layout.DataOffset,
            kTableHeaderSize + kFieldHeaderSize * static_cast<std::int32_t>(c.fields.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, TableLayoutTest,
    ::testing::Values(LayoutCase{"noFields", lastFormatVersion, {}, {}, {}, 0, 32, 0},
                      LayoutCase{"stringAndInteger",
                                 lastFormatVersion,
                                 {Field("Name", ftString, 21), Field("Qty", ftInteger, 4)},
                                 {0, 21},
                                 {20},
                                 1,
                                 25 + 32,
                                 0},
                      LayoutCase{"wideStringEndsInTwoZeroes",
                                 lastFormatVersion,
                                 {Field("Title", ftWideString, 10)},
                                 {0},
                                 {8, 9},
                                 1,
                                 10 + 32,
                                 0},
                      LayoutCase{"memoAndGraphicTakeNoBytes",
                                 lastFormatVersion,
                                 {Field("Notes", ftMemo, 0), Field("Photo", ftGraphic, 0),
                                  Field("Price", ftCurrency, 8)},
                                 {0, 0, 0},
                                 {},
                                 1,
                                 8 + 32,
                                 2},
                      LayoutCase{"olderFormatKeepsEightBytesOfFlags",
                                 kVersionFullNullFlags - 0.01,
                                 {Field("Qty", ftInteger, 4)},
                                 {0},
                                 {},
                                 8,
                                 4 + 32,
                                 0}),
    [](const ::testing::TestParamInfo<LayoutCase>& row) { return std::string(row.param.name); });

TEST(TableLayoutTest, ManyFieldsGrowTheTrailerPastItsLeast) {
  std::vector<FieldHeaderType> fields(200, Field("F", ftBoolean, 2));
  const TTableLayout layout = TTableLayout::Compute(lastFormatVersion, fields);
  EXPECT_EQ(layout.NullFlagsSize, 25);
  EXPECT_EQ(layout.RecordSize, 400 + 25 + 4 + kCheckStringFieldSize);
}

class TableHeaderFileTest : public ::testing::Test {
 protected:
  TableHeaderFileTest() { file.Open(true); }

  files::TMemoryFile file{nullptr, "Sales.dat", false, false};
  std::string tableName = "Sales";
};

TEST_F(TableHeaderFileTest, SavedHeadersReadBackAndLeaveTheUnwrittenBytes) {
  TableHeaderType header;
  header.AutoIncValue = 41;
  header.IDFieldName = "RecID";
  header.RecordCount = 0;
  header.Version = lastFormatVersion;
  header.BLOBCompression = 2;
  header.Encrypted = 1;
  header.ChangeCount = 7;
  const std::vector<FieldHeaderType> fields = {Field("Name", ftString, 21), Field("Qty", ftInteger, 4)};
  const std::vector<std::uint8_t> marker = {0xA1, 0xB2, 0xC3, 0xD4};
  std::vector<std::uint8_t> before(kTableHeaderSize + 2 * kFieldHeaderSize, 0);
  std::memcpy(before.data() + 36, marker.data(), 4);
  file.WriteBuffer(before.data(), static_cast<std::int32_t>(before.size()));

  TTableHeaderFile(file, tableName).Save(header, fields);

  std::vector<std::uint8_t> bytes(before.size());
  file.Seek(0, 0);
  file.ReadBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 36, bytes.begin() + 40), marker);
  EXPECT_EQ(bytes[28], 2);  // FieldCount comes from the field list

  TableHeaderType read;
  std::vector<FieldHeaderType> readFields;
  TTableHeaderFile headers(file, tableName);
  EXPECT_EQ(headers.Load(read, readFields), static_cast<std::int64_t>(before.size()));
  EXPECT_EQ(read.AutoIncValue, 41);
  EXPECT_EQ(read.IDFieldName, "RecID");
  EXPECT_EQ(read.FieldCount, 2);
  EXPECT_EQ(read.BLOBCompression, 2);
  EXPECT_EQ(read.Encrypted, 1);
  EXPECT_EQ(read.ChangeCount, 7);
  ASSERT_EQ(readFields.size(), 2u);
  EXPECT_EQ(readFields[1].Name, "Qty");
  EXPECT_EQ(readFields[1].Size, 4);
  EXPECT_TRUE(headers.Problems(read.IDFieldName, 2, kTableHeaderSize + 2 * kFieldHeaderSize, 57).empty());
}

TEST_F(TableHeaderFileTest, DamageIsRefusedWithTheTableName) {
  std::vector<std::uint8_t> bytes(20, 0);
  file.WriteBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  TableHeaderType header;
  std::vector<FieldHeaderType> fields;
  try {
    (void)TTableHeaderFile(file, tableName).Load(header, fields);
    FAIL() << "a cut header was accepted";
  } catch (const bidlark::Exception& e) {
    EXPECT_STREQ(
        e.what(),
        "Error in TDareDataManager.LoadTableHeaders - file \"Sales.dat\" is damaged: the table header is "
        "cut short.");
  }
  TTableHeaderFile headers(file, tableName);
  EXPECT_THROW((void)headers.RecordsEnd(3, kTableHeaderSize, 40, kTableHeaderSize + 2 * 40),
               bidlark::Exception);
  EXPECT_EQ(headers.RecordsEnd(2, kTableHeaderSize, 40, kTableHeaderSize + 3 * 40),
            kTableHeaderSize + 2 * 40);
}

}  // namespace
}  // namespace bidlark::engine

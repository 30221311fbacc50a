// Index definitions: the automatic indexes, AddIndex / InternalAddIndex with
// their validation, DeleteIndex and DeleteAllIndexes, and the name lists.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "codec/Exception.h"
#include "engine/EngineTestAccess.h"
#include "engine/index/IndexNames.h"
#include "sample/SalesSample.h"

using namespace bidlark::sample;

namespace bidlark::engine::test {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Names come in list order, so a name's position here is the number GetIndex takes for it.
std::vector<std::string> IndexNames(const TDareDataManager& dm) {
  std::vector<std::string> names;
  for (const IndexHeaderType& h : dm.GetIndexList()) names.push_back(h.Name);
  return names;
}

// The AutoInc field stands outside the numbering and appears in indexes as -1, so Name is field 0
// and Price field 1. Raw is there as a type that cannot be indexed.
std::vector<TaaFieldDef> Fields() {
  return {{"ID", ftAutoInc, 0, false},        {"Name", ftString, 20, false}, {"Price", ftCurrency, 0, false},
          {"Title", ftWideString, 10, false}, {"Raw", ftBytes, 4, false},    {"Qty", ftInteger, 0, false}};
}

// Names are trimmed, and separators in a row count as one. A leading separator yields an empty
// name but a trailing one yields nothing, so two separators alone give a single empty name and an
// empty string gives no names.
TEST(GetStringParamsTest, SplitsOnCommasAndSemicolons) {
  EXPECT_EQ(GetStringParams("a;b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(GetStringParams(" Date ; ItemNumber "), (std::vector<std::string>{"Date", "ItemNumber"}));
  EXPECT_EQ(GetStringParams("a,,;b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(GetStringParams(",a"), (std::vector<std::string>{"", "a"}));
  EXPECT_EQ(GetStringParams("a;"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(GetStringParams(""), (std::vector<std::string>{}));
  EXPECT_EQ(GetStringParams(";;"), (std::vector<std::string>{""}));
}

// Text fields get two indexes, the one without case first; the other key fields get one and the
// bytes field none: 1 + 2 + 1 + 2 + 0 + 1 = 7. Later tests count on these seven.
TEST(IndexDefinitionsTest, AutomaticIndexesOfEveryKeyField) {
  TEngineTestTable t(Fields());
  EXPECT_EQ(IndexNames(t.dm()),
            (std::vector<std::string>{"@ID", "@@Name", "@Name", "@Price", "@@Title", "@Title", "@Qty"}));
  const IndexHeaderType& ci = t.dm().GetIndex(1);
  EXPECT_EQ(ci.IndexOptions, ixCaseInsensitive);
  EXPECT_EQ(ci.CaseInsensitive, 1);
  EXPECT_EQ(ci.FieldNumbers, (std::vector<std::int32_t>{0}));
  EXPECT_TRUE(GetBit(ci.CaseInsensitiveBits.data(), 0));
  EXPECT_TRUE(GetBit(ci.AscendingBits.data(), 0));
  const IndexHeaderType& cs = t.dm().GetIndex(2);
  EXPECT_EQ(cs.IndexOptions, 0);
  EXPECT_FALSE(GetBit(cs.CaseInsensitiveBits.data(), 0));
  EXPECT_EQ(t.dm().GetIndex(0).FieldNumbers, (std::vector<std::int32_t>{-1}));
}

// The expected list is built from the sample's field table by the same rule: two names for a
// string field, one otherwise. The automatic indexes take numbers 0 to 56, so Index1 from the
// definitions is number 57.
TEST(IndexDefinitionsTest, SalesTableHas57AutomaticIndexesThenIndex1) {
  TEngineTestTable t(SalesFieldDefs(), SalesIndexDefs());
  const TDareDataManager& dm = t.dm();
  ASSERT_EQ(dm.GetIndexCount(), 58);
  std::vector<std::string> expected{"@ID"};
  for (const TSalesField& f : kSalesFields) {
    if (f.Type == ftString) expected.push_back(std::string("@@") + f.Name);
    expected.push_back(std::string("@") + f.Name);
  }
  expected.push_back("Index1");
  EXPECT_EQ(IndexNames(dm), expected);
  EXPECT_EQ(dm.GetIndex(57).FieldNumbers, (std::vector<std::int32_t>{2, 0}));
}

TEST(IndexDefinitionsTest, AddIndexSetsDirectionAndCaseBits) {
  TEngineTestTable t(Fields());
  TDareDataManager& dm = t.dm();
  // The field lists are matched without regard to case: price and NAME pick the fields Price and
  // Name.
  dm.AddIndex("ByNamePrice", "Name;Price;ID", 0, "price", "NAME,Price", true);
  const IndexHeaderType& h = dm.GetIndexList().back();
  EXPECT_EQ(h.FieldNumbers, (std::vector<std::int32_t>{0, 1, -1}));
  // Bits go by place in the index's own field list, not by field number: ID is number -1 but has
  // bit 2. Only Price is in the descending list, so only its ascending bit is clear.
  EXPECT_TRUE(GetBit(h.AscendingBits.data(), 0));
  EXPECT_FALSE(GetBit(h.AscendingBits.data(), 1));
  EXPECT_TRUE(GetBit(h.AscendingBits.data(), 2));
  EXPECT_TRUE(GetBit(h.CaseInsensitiveBits.data(), 0));
  EXPECT_FALSE(GetBit(h.CaseInsensitiveBits.data(), 1)) << "only text fields compare without case";
  // The flags for the whole index stay 0 because direction and case were given field by field; the
  // options of the next index set them to 1.
  EXPECT_EQ(h.CaseInsensitive, 0);
  EXPECT_EQ(h.Descending, 0);

  // With both field lists empty, the options alone decide: descending applies to Name and Qty
  // alike, so both ascending bits are clear.
  dm.AddIndex("Options", "Name;Qty", ixDescending | ixCaseInsensitive | ixUnique, "", "", true);
  const IndexHeaderType& o = dm.GetIndexList().back();
  EXPECT_EQ(o.IndexOptions, ixDescending | ixCaseInsensitive | ixUnique);
  EXPECT_EQ(o.Descending, 1);
  EXPECT_EQ(o.CaseInsensitive, 1);
  EXPECT_FALSE(GetBit(o.AscendingBits.data(), 0));
  EXPECT_FALSE(GetBit(o.AscendingBits.data(), 1));
  EXPECT_TRUE(GetBit(o.CaseInsensitiveBits.data(), 0));
  EXPECT_EQ(engine::TEngineTestAccess::IndexValid(dm).back(), 1) << "a new index is built at once";
}

struct AddIndexErrorCase {
  const char* name;
  std::string indexName;
  std::vector<std::string> fields;
  std::vector<std::string> directions;
  std::string message;
};

class AddIndexErrorTest : public ::testing::TestWithParam<AddIndexErrorCase> {};

// The names, the index count and the number of index arrays must all be as before, so that an
// index number still means the same in each list. The bytes case tests this hardest: its first
// field is good and only the second fails, and no half-made index may stay behind.
TEST_P(AddIndexErrorTest, RefusesAndChangesNothing) {
  TEngineTestTable t(Fields());
  TDareDataManager& dm = t.dm();
  const auto before = IndexNames(dm);
  const AddIndexErrorCase& c = GetParam();
  EXPECT_THAT([&] { dm.InternalAddIndex(c.indexName, c.fields, c.directions, {}, 0, false, false); },
              ThrowsMessage<Exception>(StrEq(c.message)));
  EXPECT_EQ(IndexNames(dm), before);
  EXPECT_EQ(dm.GetIndexCount(), static_cast<std::int32_t>(before.size()));
  EXPECT_EQ(engine::TEngineTestAccess::IndexArrays(dm).size(), before.size());
}

// Each case has one thing wrong. The long name has 21 characters against a limit of 20, and @name
// clashes with the automatic @Name because names compare without case. The unknown field is
// reported by the field look-up, so its message names another method.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddIndexErrorTest,
    ::testing::Values(
        AddIndexErrorCase{"empty_name",
                          "",
                          {"Name"},
                          {"up"},
                          "Error in TDareDataManager.InternalAddIndex - name is empty."},
        AddIndexErrorCase{"name_too_long",
                          "ABCDEFGHIJKLMNOPQRSTU",
                          {"Name"},
                          {"up"},
                          "Error in TDareDataManager.InternalAddIndex - name length > .20"},
        AddIndexErrorCase{"no_fields",
                          "X",
                          {},
                          {"up"},
                          "Error in TDareDataManager.InternalAddIndex - empty field name list"},
        AddIndexErrorCase{"no_directions",
                          "X",
                          {"Name"},
                          {},
                          "Error in TDareDataManager.InternalAddIndex - empty sort orders list"},
        AddIndexErrorCase{"name_taken",
                          "@name",
                          {"Name"},
                          {"up"},
                          "Error in TDareDataManager.InternalAddIndex - index \"@name\" already exists!"},
        AddIndexErrorCase{"bytes_field",
                          "X",
                          {"Name", "Raw"},
                          {"up", "up"},
                          "Error in TDareDataManager.InternalAddIndex - unsupported field type!"},
        AddIndexErrorCase{"unknown_field",
                          "X",
                          {"Nope"},
                          {"up"},
                          "Error in TDareDataManager.InternalGetFieldNo - field \"Nope\" not found!"}),
    [](const ::testing::TestParamInfo<AddIndexErrorCase>& c) { return std::string(c.param.name); });

TEST(IndexDefinitionsTest, NamesOf19And20CharactersAreAccepted) {
  TEngineTestTable t(Fields());
  TDareDataManager& dm = t.dm();
  dm.AddIndex("ABCDEFGHIJKLMNOPQRS", "Name", 0, "", "", true);
  dm.AddIndex("ABCDEFGHIJKLMNOPQRST", "Qty", 0, "", "", true);
  {
    // The result is stored first because the order in which EXPECT_EQ evaluates its arguments is
    // not fixed, and the count must be read after the deletion. The deleted index was the last, so
    // its old number equals the new count: 8 here, then 7.
    const std::int32_t deletedNo = dm.DeleteIndex("abcdefghijklmnopqrst", true);
    EXPECT_EQ(deletedNo, dm.GetIndexCount());
  }
  {
    const std::int32_t deletedNo = dm.DeleteIndex("ABCDEFGHIJKLMNOPQRS", true);
    EXPECT_EQ(deletedNo, dm.GetIndexCount());
  }
}

TEST(IndexDefinitionsTest, DeleteIndexRenumbersAndSaves) {
  TEngineTestTable t(Fields());
  TDareDataManager& dm = t.dm();
  // A, B and C take numbers 7, 8 and 9 after the seven automatic indexes. Deleting B returns its
  // number 8 and moves C down to it, and the index arrays and valid flags must shrink with the
  // list.
  dm.AddIndex("A", "Name", 0, "", "", true);
  dm.AddIndex("B", "Qty", 0, "", "", true);
  dm.AddIndex("C", "Price", 0, "", "", false);
  ASSERT_EQ(dm.GetIndexCount(), 10);
  EXPECT_EQ(dm.DeleteIndex("b", false), 8);
  EXPECT_EQ(IndexNames(dm).back(), "C");
  EXPECT_EQ(dm.GetIndex(8).Name, "C");
  EXPECT_EQ(engine::TEngineTestAccess::IndexArrays(dm).size(), 9u);
  EXPECT_EQ(engine::TEngineTestAccess::IndexValid(dm).size(), 9u);
  // Automatic indexes are left alone.
  EXPECT_EQ(dm.DeleteIndex("@Name", false), 0);
  EXPECT_EQ(dm.GetIndexCount(), 9);
  // Opening the table again shows what was saved: B is gone, while A and C are still there in
  // order.
  t.Reopen();
  EXPECT_EQ(IndexNames(t.dm()), (std::vector<std::string>{"@ID", "@@Name", "@Name", "@Price", "@@Title",
                                                          "@Title", "@Qty", "A", "C"}));
  // A and C go, and the seven automatic indexes are there after reopening.
  t.dm().DeleteAllIndexes();
  t.Reopen();
  EXPECT_EQ(t.dm().GetIndexCount(), 7);
}

TEST(IndexDefinitionsTest, DeleteIndexErrors) {
  TEngineTestTable t(Fields());
  TDareDataManager& dm = t.dm();
  EXPECT_THAT([&] { (void)dm.DeleteIndex("", true); },
              ThrowsMessage<Exception>(StrEq("Error in TDareDataManager.DeleteIndex - name is empty.")));
  EXPECT_THAT([&] { (void)dm.DeleteIndex("ABCDEFGHIJKLMNOPQRSTU", true); },
              ThrowsMessage<Exception>(StrEq("Error in TDareDataManager.DeleteIndex - name length > .20")));
  EXPECT_THAT([&] { (void)dm.DeleteIndex("Missing", true); },
              ThrowsMessage<Exception>(
                  StrEq("Error in TDareDataManager.DeleteIndex - index \"Missing\" doesn't exist!")));
  // The same call with Missing now gives another error, so the check for an open table comes
  // before the search by name.
  t.Close();
  EXPECT_THAT(
      [&] { (void)dm.DeleteIndex("Missing", true); },
      ThrowsMessage<Exception>(StrEq("Error in TDareDataManager.DeleteIndex - table is not opened.")));
  // Writing the index file needs the open table too.
  EXPECT_THAT(
      [&] { dm.DeleteAllIndexes(); },
      ThrowsMessage<Exception>(StrEq("Error in TDareDataManager.DeleteAllIndexes - table is not opened.")));
  EXPECT_THAT([&] { dm.AddIndex("New", "Name", 0, "", "", false); },
              ThrowsMessage<Exception>(StrEq("Error in TDareDataManager.AddIndex - table is not opened.")));
}

TEST(IndexDefinitionsTest, DeletingTheLastIndexIsReported) {
  // A table whose index list holds only user indexes (as a damaged or
  // foreign index file may give).
  TEngineTestTable t(Fields());
  TDareDataManager& dm = t.dm();
  // Takes away the automatic indexes as well; DeleteIndex leaves those alone, so the list could
  // not run empty through it otherwise.
  dm.ClearIndexes();
  dm.AddIndex("Only", "Name", 0, "", "", true);
  // The exception comes after the work is done, not instead of it: the index is gone and the count
  // is 0 by then. A caller must not take this error for a failed deletion.
  EXPECT_THAT([&] { (void)dm.DeleteIndex("Only", true); },
              ThrowsMessage<Exception>(StrEq("TDareDataManager.DeleteIndex - last index deleted!")));
  EXPECT_EQ(dm.GetIndexCount(), 0);
}

TEST(IndexDefinitionsTest, IndexOnTheRecordIDByItsName) {
  // The record-ID field is named by IDFieldName; a table without an AutoInc
  // field gets the hidden "id".
  TEngineTestTable t({{"Name", ftString, 10, false}});
  EXPECT_EQ(t.dm().GetIndex(0).Name, "@id");
  // ID finds the hidden id field because case is ignored, and the record ID is stored as -1 here
  // just as for a declared AutoInc field.
  t.dm().AddIndex("ById", "ID", ixDescending, "", "", true);
  EXPECT_EQ(t.dm().GetIndexList().back().FieldNumbers, (std::vector<std::int32_t>{-1}));
}

}  // namespace
}  // namespace bidlark::engine::test

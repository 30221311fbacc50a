// The life of a data manager and its table operations: creating a table
// (the record-ID field and every check), opening with its result codes,
// closing, datasets and store modes, delete, empty, rename, copy, save and
// the conversion of older tables.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "EngineTestSupport.h"
#include "codec/Checksum.h"
#include "codec/Cipher.h"
#include "engine/EngineTestAccess.h"
#include "engine/host/UserPrompts.h"
#include "engine/support/LittleEndian.h"
#include "files/DiskPlainFileSystem.h"

namespace bidlark::engine::test {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Lists what GetFields() holds, in field-number order. The record-ID field is kept out of that
// list, so a table of ID and Name gives just {"Name"}, and field number 0 is the first stored
// field, not the ID.
std::vector<std::string> StoredFieldNames(const TDareDataManager& dm) {
  std::vector<std::string> names;
  for (const auto& f : dm.GetFields()) names.push_back(f.Name);
  return names;
}

// Names come back in index-number order, so comparing the whole vector checks both which indexes
// exist and the number by which GetIndex() reaches them.
std::vector<std::string> IndexNames(const TDareDataManager& dm) {
  std::vector<std::string> names;
  for (const auto& h : dm.GetIndexList()) names.push_back(h.Name);
  return names;
}

// ---- creating a table ----

struct IdFieldCase {
  // Doubles as the test's name suffix through the lambda of the instantiation, so it must be
  // unique within the suite and hold just letters, digits and underscores.
  const char* name;
  std::vector<TaaFieldDef> fields;
  std::vector<TaaIndexDef> indexes;
  // Expected spelling in the table header, compared with case. Index 0 must then carry the same
  // name behind an "@".
  const char* idName;
  // Expected stored fields in order, without the field that became the record ID.
  std::vector<std::string> stored;
};

class CreateTableIdTest : public ::testing::TestWithParam<IdFieldCase> {};

// Creates the table from the case's definitions, then checks three results of one decision: the ID
// name in the header, the absence of that field from the stored list, and the automatic index at
// position 0.
TEST_P(CreateTableIdTest, ChoosesTheRecordIdField) {
  const IdFieldCase& c = GetParam();
  TEngineTestTable t(c.fields, c.indexes);
  EXPECT_EQ(t.dm().GetTableHeader().IDFieldName, c.idName);
  EXPECT_EQ(StoredFieldNames(t.dm()), c.stored);
  EXPECT_EQ(t.dm().GetIndex(0).Name, std::string("@") + c.idName);
}

// A declared size of 10 takes 11 bytes in a record, a figure the hand-written records of
// OldFormatTest rely on.
const TaaFieldDef kName{"Name", ftString, 10, false};
const TaaFieldDef kCount{"Count", ftInteger, 0, false};

// The cases fix an order of precedence. An auto-increment field wins, the first one if there are
// several; otherwise the first primary index names the field; otherwise the ID is called "id".
// "primaryInteger" shows that the index may write "count" and the header still takes the field's
// own "Count". In "autoIncDisablesThePrimaryCheck" the primary index lies on a string, which
// "primaryOnString" below shows to be refused when there is no auto-increment field.
INSTANTIATE_TEST_SUITE_P(
    Create, CreateTableIdTest,
    ::testing::Values(
        IdFieldCase{"firstAutoInc",
                    {kName, {"Key", ftAutoInc, 0, false}, {"Other", ftAutoInc, 0, false}},
                    {},
                    "Key",
                    {"Name", "Other"}},
        IdFieldCase{"hiddenId", {kName, kCount}, {}, "id", {"Name", "Count"}},
        IdFieldCase{"fieldNamedIdIsNotStored", {kName, {"ID", ftInteger, 0, false}}, {}, "id", {"Name"}},
        IdFieldCase{
            "primaryInteger", {kName, kCount}, {{"Pk", "count", ixPrimary, "", ""}}, "Count", {"Name"}},
        IdFieldCase{"firstPrimaryDecides",
                    {kName, kCount, {"Other", ftInteger, 0, false}},
                    {{"A", "Name", 0, "", ""},
                     {"Pk", "Other", ixPrimary, "", ""},
                     {"Pk2", "Count", ixPrimary, "", ""}},
                    "Other",
                    {"Name", "Count"}},
        IdFieldCase{"autoIncDisablesThePrimaryCheck",
                    {{"ID", ftAutoInc, 0, false}, kName},
                    {{"Pk", "Name", ixPrimary, "", ""}},
                    "ID",
                    {"Name"}}),
    [](const auto& p) { return std::string(p.param.name); });

// The first auto-increment field becomes the record ID and leaves the list, so Seq is field 0. It
// keeps its place as a plain 4-byte integer.
TEST(CreateTableTest, ASecondAutoIncFieldIsStoredAsInteger) {
  TEngineTestTable t({{"ID", ftAutoInc, 0, false}, {"Seq", ftAutoInc, 0, false}});
  ASSERT_EQ(t.dm().GetFields().size(), 1u);
  EXPECT_EQ(t.dm().GetFields()[0].FieldType, ftInteger);
  EXPECT_EQ(t.dm().GetFields()[0].Size, 4);
}

// The expected sizes skip ID and follow the other 14 fields in order. A string of 5 takes 6 bytes
// and a wide string of 6 takes 8, while ftBytes keeps its declared 3 with nothing added. Boolean,
// smallint and word take 2 bytes. Changing a size here changes the record layout of existing
// tables.
TEST(CreateTableTest, EveryStoredTypeTakesItsSize) {
  TEngineTestTable t({{"ID", ftAutoInc, 0, false},
                      {"I", ftInteger, 0, false},
                      {"S", ftString, 5, false},
                      {"W", ftWideString, 6, false},
                      {"D", ftDate, 0, false},
                      {"T", ftTime, 0, false},
                      {"DT", ftDateTime, 0, false},
                      {"C", ftCurrency, 0, false},
                      {"B", ftBoolean, 0, false},
                      {"SI", ftSmallint, 0, false},
                      {"WO", ftWord, 0, false},
                      {"F", ftFloat, 0, false},
                      {"BC", ftBCD, 0, false},
                      {"BY", ftBytes, 3, false},
                      {"L", ftLargeint, 0, false}});
  std::vector<std::int32_t> sizes;
  for (const auto& f : t.dm().GetFields()) sizes.push_back(f.Size);
  EXPECT_EQ(sizes, (std::vector<std::int32_t>{4, 6, 8, 8, 8, 8, 8, 2, 2, 2, 8, 8, 3, 8}));
  // None of these types is a BLOB, so the table consists of the .dat and .idx files alone.
  EXPECT_FALSE(t.dm().GetHasBLOBFields());
  EXPECT_FALSE(t.FileExists(".bif"));
  EXPECT_FALSE(t.FileExists(".bdf"));
  EXPECT_TRUE(t.FileExists(".dat"));
  EXPECT_TRUE(t.FileExists(".idx"));
}

// One definition that CreateTable must refuse. The message is compared whole, including
// punctuation and embedded names, so a reworded error needs its case changed too.
struct CreateErrorCase {
  const char* name;
  std::vector<TaaFieldDef> fields;
  std::vector<TaaIndexDef> indexes;
  const char* message;
};

class CreateTableErrorTest : public ::testing::TestWithParam<CreateErrorCase> {};

// The table object is built from options alone, without fields, so the CreateTable call in the
// lambda is the first attempt to make files. Finding neither .dat nor .idx afterwards shows that
// validation comes before file creation and that a refused definition leaves nothing behind to be
// opened later.
TEST_P(CreateTableErrorTest, IsRefusedBeforeAnyFileIsMade) {
  const CreateErrorCase& c = GetParam();
  TEngineTestTable t(TTableOptions{});
  EXPECT_THAT([&] { t.dm().CreateTable(c.fields, c.indexes); },
              ThrowsMessage<bidlark::Exception>(StrEq(c.message)));
  EXPECT_FALSE(t.FileExists(".dat"));
  EXPECT_FALSE(t.FileExists(".idx"));
}

// Nineteen characters, one more than a field or index name may have. Its first 18 are used below
// as the longest accepted name.
const std::string k19 = "ABCDEFGHIJKLMNOPQRS";

// Some cases hold more than one mistake or sit at a limit, so the order of the checks matters.
// "longFieldName" also has a blank index name, yet the field name is reported, so field names are
// checked first. "indexWithoutFields" reports the position of the index, counted from 0. In
// "recordTooLarge" each string fits by itself, but with one extra byte apiece they take 40001 +
// 30001 = 70002 bytes, above the limit of 65535.
INSTANTIATE_TEST_SUITE_P(
    Create, CreateTableErrorTest,
    ::testing::Values(
        CreateErrorCase{
            "longFieldName",
            {kName, {k19, ftInteger, 0, false}},
            {{"", "Name", 0, "", ""}},
            "Field name must have no more than 18 chars. Please shorten field name \"ABCDEFGHIJKLMNOPQRS\""},
        CreateErrorCase{
            "longIndexName",
            {kName},
            {{k19, "Name", 0, "", ""}},
            "Index name must have no more than 18 chars. Please shorten index name \"ABCDEFGHIJKLMNOPQRS\""},
        CreateErrorCase{"emptyIndexName",
                        {kName},
                        {{"", "Name", 0, "", ""}},
                        "Index name cannot be not blank. Please set non-blank index name."},
        CreateErrorCase{
            "indexWithoutFields",
            {kName},
            {{"X", "", 0, "", ""}},
            "Error in TDareDataManager.CreateTable without params - invalid index definition, #0."},
        CreateErrorCase{"primaryOnMissingField",
                        {kName},
                        {{"Pk", "Nope", ixPrimary, "", ""}},
                        "TDareDataManager.Create - cannot find field \"Nope\" of primary index."},
        CreateErrorCase{"primaryOnTwoFields",
                        {kName, kCount},
                        {{"Pk", "Count;Name", ixPrimary, "", ""}},
                        "TDareDataManager.Create - Primary index should contain one field of AutoInc type."},
        CreateErrorCase{"primaryOnString",
                        {kName, kCount},
                        {{"Pk", "Name", ixPrimary, "", ""}},
                        "TDareDataManager.Create - Primary index should contain one field of AutoInc type."},
        CreateErrorCase{"emptyFieldName",
                        {{"", ftInteger, 0, false}},
                        {},
                        "TDareDataManager.CreateTable - field name is empty."},
        CreateErrorCase{"negativeStringSize",
                        {{"S", ftString, -1, false}},
                        {},
                        "Error in TDareDataManager.CreateTable - illegal string size !"},
        CreateErrorCase{"negativeWideSize",
                        {{"W", ftWideString, -2, false}},
                        {},
                        "Error in TDareDataManager.CreateTable - illegal wide string size !"},
        CreateErrorCase{"emptyBytes",
                        {{"B", ftBytes, 0, false}},
                        {},
                        "Error in TDareDataManager.CreateTable - illegal ftBytes size !"},
        CreateErrorCase{"unsupportedType",
                        {{"C", ftCursor, 0, false}},
                        {},
                        "Error in TDareDataManager.CreateTable - Unsupported DB type!"},
        CreateErrorCase{
            "recordTooLarge",
            {{"A", ftString, 40000, false}, {"B", ftString, 30000, false}},
            {},
            "Error in TDareDataManager.CreateTable - the fields take 70002 bytes in a record, more than "
            "65535."}),
    [](const auto& p) { return std::string(p.param.name); });

// The limit applies to names given by the caller. The automatic index on the string field puts
// "@@" before an 18-character name, giving 20 characters, and is still accepted.
TEST(CreateTableTest, NamesOfEighteenCharactersAreAccepted) {
  const std::string n18 = k19.substr(0, 18);
  TEngineTestTable t({{"ID", ftAutoInc, 0, false}, {n18, ftString, 4, false}}, {{n18, n18, 0, "", ""}});
  EXPECT_EQ(t.dm().GetFields()[0].Name, n18);
  EXPECT_EQ(t.dm().GetIndexList().back().Name, n18);
  EXPECT_EQ(t.dm().GetIndex(1).Name, "@@" + n18);
}

// A caller's index whose name starts with "@" is dropped without an error, since such names belong
// to the automatic indexes. A string field brings two of these, "@@Name" and "@Name", and an
// integer field brings one. With "@ID" in front, that puts ByCount at number 4.
TEST(CreateTableTest, IndexDefinitionsFollowTheAutomaticOnesAndAutoNamesAreSkipped) {
  TEngineTestTable t({{"ID", ftAutoInc, 0, false}, kName, kCount},
                     {{"@Mine", "Name", 0, "", ""}, {"ByCount", "Count;Name", ixDescending, "", ""}});
  EXPECT_EQ(IndexNames(t.dm()), (std::vector<std::string>{"@ID", "@@Name", "@Name", "@Count", "ByCount"}));
  EXPECT_EQ(t.dm().GetIndex(4).IndexOptions, ixDescending);
  // Field numbers follow the order written in the index definition, not the order of the fields:
  // "Count;Name" becomes {1, 0} because Name is field 0 and Count is field 1.
  EXPECT_EQ(t.dm().GetIndex(4).FieldNumbers, (std::vector<std::int32_t>{1, 0}));
}

// ---- opening and closing ----

std::vector<TaaFieldDef> IdName() {
  // The smallest useful table: ID becomes the record ID and Name is the single stored field. It
  // gets three automatic indexes, "@ID", "@@Name" and "@Name", which is what the index numbers and
  // file sizes in later tests are based on.
  return {{"ID", ftAutoInc, 0, false}, kName};
}

// Builds the record bytes from the layout of the given data manager, so the table's fields must be
// known to dm before this is called.
std::vector<std::uint8_t> Named(const TDareDataManager& dm, const std::string& name) {
  return TRecordBuilder(dm).Text("Name", name).Build();
}

// Walks one table through the open results in an order that matters: the open table first, then
// the closed state with its buffers and files released, and last the damaged table, because
// deleting the index file spoils it for the other checks.
TEST(OpenTableTest, ResultCodes) {
  TEngineTestTable t(IdName());
  TDareDataManager& dm = t.dm();
  EXPECT_EQ(dm.OpenTable(), otrSuccess) << "already open";
  EXPECT_TRUE(dm.GetTableOpened());
  EXPECT_TRUE(engine::TEngineTestAccess::OpenCompleted(dm));
  t.Close();
  EXPECT_FALSE(dm.GetTableOpened());
  EXPECT_EQ(engine::TEngineTestAccess::RecordsArray(dm), nullptr);
  EXPECT_EQ(engine::TEngineTestAccess::BufferLog(dm), nullptr);
  EXPECT_EQ(dm.GetDatFile(), nullptr);

  // A second data manager on the same database, with a name that has no files. The absent data
  // file is reported as a result code, not as an exception.
  TDareDataManager missing("Nope", &t.database());
  EXPECT_EQ(missing.OpenTable(), otrDataFileMissing);
  EXPECT_FALSE(missing.GetTableOpened());

  // A read-only table whose index file cannot be opened.
  ASSERT_TRUE(t.fileSystem().DeleteFile("T.idx"));
  // Set directly on the closed data manager, so that OpenTable() runs in read-only mode and may
  // not make a new index file in place of the deleted one.
  engine::TEngineTestAccess::TableReadOnly(dm) = true;
  EXPECT_EQ(dm.OpenTable(), otrCannotOpenFiles);
  EXPECT_EQ(dm.GetOpenErrorMessage(),
            "TDareDataManager.OpenFiles - can not open file \"T.idx\", bCreated = 0, ReadOnly = 1");
  EXPECT_EQ(dm.GetDatFile(), nullptr) << "whatever was opened is closed again";
}

// Nothing flushes explicitly after the five Add() calls, so the records read back from disk must
// have been written by the close itself. The last record and index 1, "@@Name", are checked too,
// because a correct count alone would not show that data and index were both written.
TEST(OpenTableTest, ClosingFlushesEverythingPending) {
  TEngineTestTable t(IdName(), {}, {TStorage::Disk, "T", "", true});
  for (int i = 0; i < 5; ++i) t.Add(Named(t.dm(), "n" + std::to_string(i)));
  t.Recreate();  // destroying the data manager closes the table
  ASSERT_EQ(t.Open(), otrSuccess);
  EXPECT_EQ(t.dm().GetRecordCount(), 5);
  EXPECT_EQ(FieldText(t.dm(), t.dm().GetRecordData(4), "Name"), "n4");
  // CheckIndex() answers -1 when it finds nothing to report.
  EXPECT_EQ(t.dm().CheckIndex(1), -1);
}

// A close has to finish even when the pending record cannot be written. The failure goes to the
// error box handler instead of the caller, and afterwards the table counts as closed and its file
// is released.
TEST(OpenTableTest, AFailedFlushAtCloseIsReportedAndTheCloseCompletes) {
  TEngineTestTable t(IdName(), {}, {TStorage::Recording, "T", "", true});
  t.Add(Named(t.dm(), "lost"));
  std::vector<std::string> shown;
  // The handler is shared by the whole process and refers to the local vector, so the previous one
  // must be put back before this test ends. EXPECT_NO_THROW catches an exception from Close(), so
  // the restoring line is reached in that case as well.
  const TaaErrorBoxHandler previous = SetErrorBoxHandler([&](const std::string& m) { shown.push_back(m); });
  // The cast is valid because this table was made with TStorage::Recording. The failure is
  // switched on after Add() and before Close(), so creation and insertion run normally, and the
  // file object must not be touched once the table is closed.
  static_cast<TRecordingFile*>(t.dm().GetDatFile())->FailAfter = 0;
  EXPECT_NO_THROW(t.Close());
  SetErrorBoxHandler(previous);
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "TDareDataManager.CloseTable - Cannot flush changes. Probably the table "
                       "is opened by other application."}));
  EXPECT_FALSE(t.dm().GetTableOpened());
  EXPECT_EQ(t.dm().GetDatFile(), nullptr);
}

// Covers both ways out of the password prompt. With "wrong" and then "right" queued, the dialog is
// shown twice and the open succeeds. On the next open the queue is empty, so the handler returns
// false and the result is otrPasswordCancelled, not an exception.
TEST(OpenTableTest, DesignModeAsksForThePasswordUntilItOpensOrIsCancelled) {
  TEngineTestTable t(IdName(), {}, {TStorage::Memory, "T", "right", true});
  t.Add(Named(t.dm(), "x"));
  t.Close();
  // A process-wide flag, switched on after the table was created and closed in normal mode. It has
  // to be cleared again at the end, or the following tests would run in design mode.
  bDesignMode = true;
  std::vector<std::string> typed{"wrong", "right"};
  std::vector<std::string> asked;
  // The password is returned through the reference parameter and the return value says whether the
  // user confirmed. The text passed in is the table name, hence the two "T" entries expected in
  // asked.
  auto previous = SetPasswordDialogHandler([&](std::string& password, const std::string& text) {
    asked.push_back(text);
    if (typed.empty()) return false;
    password = typed.front();
    typed.erase(typed.begin());
    return true;
  });
  // The data manager still holds the password the table was created with. Replacing it makes the
  // first attempt fail, so the dialog is needed.
  t.dm().SetTablePassword("");
  EXPECT_EQ(t.dm().OpenTable(), otrSuccess);
  EXPECT_EQ(asked, (std::vector<std::string>{"T", "T"}));
  EXPECT_EQ(t.dm().GetDatFile(), nullptr) << "design mode keeps the files closed between operations";
  // Record data stays readable through the data manager although its files were just seen to be
  // closed.
  EXPECT_EQ(FieldText(t.dm(), t.dm().GetRecordData(0), "Name"), "x");
  t.Close();
  // The successful open left the accepted password behind, so it is replaced again before the
  // cancelled attempt.
  t.dm().SetTablePassword("");
  EXPECT_EQ(t.dm().OpenTable(), otrPasswordCancelled);
  SetPasswordDialogHandler(previous);
  bDesignMode = false;
}

// In design mode the files are closed between operations, so another program can write to the
// table in the meantime. The test plays that other program and expects the flush to throw instead
// of overwriting its changes.
TEST(OpenTableTest, DesignModeRefusesToOverwriteChangesMadeElsewhere) {
  TEngineTestTable t(IdName());
  t.Close();
  bDesignMode = true;
  ASSERT_EQ(t.Open(), otrSuccess);
  t.dm().OpenFilesForDesigning();
  // The bytes are taken while the files are open for designing and written back after they are
  // closed, so the data manager meets the altered header when it reopens them.
  std::vector<std::uint8_t> dat = t.FileBytes(".dat");
  le::StoreI32(dat.data() + 52, 77);  // someone else changed the table
  t.dm().CloseFilesForDesigning();
  t.WriteFile(".dat", dat);
  t.dm().OpenFilesForDesigning();
  EXPECT_THAT([&] { t.dm().FlushBuffers(); }, ThrowsMessage<bidlark::Exception>(StrEq(
                                                  "TDareDataManager.FlushBuffers - Cannot write changes in "
                                                  "table, as it was modified outside IDE.")));
  t.dm().CloseFilesForDesigning();
  t.Close();
  bDesignMode = false;
}

// Compares a plain with an encrypted table. Any non-empty password passes on the plain one, so a
// true result from TryToOpenEncryptedTable() does not prove that a table is encrypted;
// IsTableEncrypted() has to be asked for that.
TEST(OpenTableTest, EncryptionStateAndPasswordTest) {
  TEngineTestTable plain(IdName());
  EXPECT_FALSE(plain.dm().IsTableEncrypted());
  plain.dm().SetTablePassword("");
  EXPECT_FALSE(plain.dm().TryToOpenEncryptedTable()) << "an empty password always fails";
  plain.dm().SetTablePassword("any");
  EXPECT_TRUE(plain.dm().TryToOpenEncryptedTable()) << "a table that is not encrypted passes";

  TEngineTestTable secret(IdName(), {}, {TStorage::Memory, "T", "pw", true});
  secret.Add(Named(secret.dm(), "x"));
  secret.Close();
  EXPECT_TRUE(secret.dm().IsTableEncrypted()) << "read from the header of a closed table";
  // Looking at the header must not leave the file open or the table half opened.
  EXPECT_EQ(secret.dm().GetDatFile(), nullptr);
  secret.dm().SetTablePassword("pw");
  EXPECT_TRUE(secret.dm().TryToOpenEncryptedTable());
  // Passwords are compared with case: "PW" does not open a table made with "pw".
  secret.dm().SetTablePassword("PW");
  EXPECT_FALSE(secret.dm().TryToOpenEncryptedTable());
}

// ---- datasets and store modes ----

class DatasetsTest : public ::testing::Test {
 protected:
  // The fixture's own data manager lets go of the files, so the ones made in the tests can open
  // the same table.
  DatasetsTest() { table.Close(); }
  // The result belongs to DataManagerList(), not to the caller. It is destroyed when its last
  // dataset disconnects; a test in which no dataset got connected has to destroy it through the
  // list.
  TDareDataManager* Make() { return aaCreateDataManager("T", &table.database()); }
  // Looks for the address in the list without following the pointer, so it can be asked about a
  // data manager that has been destroyed.
  static bool Alive(const TDareDataManager* dm) {
    const auto& items = DataManagerList().Items();
    return std::find(items.begin(), items.end(), dm) != items.end();
  }
  // Links the dataset back to its data manager only after success. A refused dataset therefore
  // keeps no link to a data manager it never joined.
  int Connect(TDareDataManager* dm, TTestDataset& ds) {
    const int code = dm->ConnectDataset(&ds);
    if (code == otrSuccess) ds.Connected = dm;
    return code;
  }

  TEngineTestTable table{IdName()};
};

// The data manager lives as long as it has datasets. The first connection opens the table, closing
// a leaves it running for b, and closing b removes it, after which dm may be passed to Alive() but
// not used.
TEST_F(DatasetsTest, TheFirstDatasetOpensTheTableAndTheLastDestroysTheDataManager) {
  TDareDataManager* dm = Make();
  TTestDataset a, b;
  // The table is not encrypted, so this password is accepted and becomes the table password.
  // Dataset b then connects without giving a matching one.
  a.Password = "ignored";
  EXPECT_EQ(Connect(dm, a), otrSuccess);
  EXPECT_TRUE(dm->GetTableOpened());
  EXPECT_EQ(engine::TEngineTestAccess::TablePassword(*dm), "ignored");
  EXPECT_EQ(Connect(dm, b), otrSuccess);
  EXPECT_EQ(dm->GetDatasetCount(), 2);
  a.CloseDataset();
  EXPECT_TRUE(Alive(dm));
  EXPECT_TRUE(dm->GetTableOpened());
  b.CloseDataset();
  EXPECT_FALSE(Alive(dm));
}

// The last dataset to close destroys the data manager, so by the time CloseAllDatasets() returns,
// dm no longer exists. Callers must not touch it after this call.
TEST_F(DatasetsTest, CloseAllDatasetsClosesEveryOne) {
  TDareDataManager* dm = Make();
  TTestDataset a, b, c;
  for (TTestDataset* ds : {&a, &b, &c}) ASSERT_EQ(Connect(dm, *ds), otrSuccess);
  dm->CloseAllDatasets();
  EXPECT_EQ(a.CloseCount + b.CloseCount + c.CloseCount, 3);
  EXPECT_FALSE(Alive(dm));
}

TEST_F(DatasetsTest, AFailedOpenLeavesTheDatasetOut) {
  TDareDataManager* dm = aaCreateDataManager("Missing", &table.database());
  TTestDataset a;
  EXPECT_EQ(dm->ConnectDataset(&a), otrDataFileMissing);
  EXPECT_EQ(dm->GetDatasetCount(), 0);
  // With no dataset connected there is no last disconnect to trigger the destruction, so the test
  // removes the data manager itself.
  DataManagerList().Destroy(dm);
}

// The read-only state comes from the database and is pushed into the datasets: neither a nor b
// asks for it, yet both end with ReadOnly set, whether they opened the table or joined it later.
TEST_F(DatasetsTest, AReadOnlyDatabaseMakesEveryDatasetReadOnly) {
  TaaPlainDatabaseAccess readOnly(&table.fileSystem(), files::fsmInMemory, true);
  // A local object outside the list, so its datasets are disconnected by hand instead of through
  // CloseDataset(). The last disconnect closes the table and leaves the object itself in place for
  // the final check.
  TDareDataManager dm("T", &readOnly);
  TTestDataset a, b;
  ASSERT_EQ(dm.ConnectDataset(&a), otrSuccess);
  EXPECT_TRUE(engine::TEngineTestAccess::OpenedReadOnly(dm));
  EXPECT_TRUE(dm.GetTableReadOnly());
  EXPECT_TRUE(a.ReadOnly);
  ASSERT_EQ(dm.ConnectDataset(&b), otrSuccess);
  EXPECT_TRUE(b.ReadOnly);
  dm.DisconnectDataset(&b);
  dm.DisconnectDataset(&a);
  EXPECT_FALSE(dm.GetTableOpened());
}

// The table follows the most demanding dataset. The reader opens it read-only, then the writer
// lifts that for the table as a whole. Adding a record and counting it through a fresh open proves
// that the change reached the files and not just the flag.
TEST_F(DatasetsTest, AWritableDatasetMakesATableOpenedReadOnlyWritable) {
  TDareDataManager* dm = Make();
  TTestDataset reader, writer;
  reader.ReadOnly = true;
  ASSERT_EQ(Connect(dm, reader), otrSuccess);
  EXPECT_TRUE(dm->GetTableReadOnly());
  ASSERT_EQ(Connect(dm, writer), otrSuccess);
  EXPECT_FALSE(dm->GetTableReadOnly());
  EXPECT_FALSE(dm->GetDatFile()->ReadOnly()) << "the files are reopened for writing";
  auto record = Named(*dm, "written");
  (void)dm->aaAddRecord(record.data(), 0);
  dm->CloseAllDatasets();
  TEngineTestTable& t = table;
  ASSERT_EQ(t.Open(), otrSuccess);
  EXPECT_EQ(t.dm().GetRecordCount(), 1);
}

// A wrong password is reported in two ways. For the first dataset, ConnectDataset() returns
// otrWrongPassword; for a later one, joining a table that is already open, it throws. In the
// second case the dataset is not added and the first stays connected.
TEST_F(DatasetsTest, ASecondDatasetNeedsTheTablePasswordOfAnEncryptedTable) {
  TEngineTestTable secret(IdName(), {}, {TStorage::Memory, "S", "pw", true});
  secret.Add(Named(secret.dm(), "x"));
  secret.Close();
  TDareDataManager* dm = aaCreateDataManager("S", &secret.database());
  TTestDataset a, b;
  a.Password = "pw";
  b.Password = "other";
  ASSERT_EQ(Connect(dm, a), otrSuccess);
  EXPECT_THAT([&] { (void)dm->ConnectDataset(&b); },
              ThrowsMessage<bidlark::Exception>(
                  StrEq("TDareDataManager.ConnectDataset - Inavlid password for table \"S\"")));
  EXPECT_EQ(dm->GetDatasetCount(), 1);
  TTestDataset wrong;
  wrong.Password = "nope";
  a.CloseDataset();
  // Closing a destroyed the previous data manager, so a new one is needed to try the wrong
  // password as the first connection.
  dm = aaCreateDataManager("S", &secret.database());
  EXPECT_EQ(dm->ConnectDataset(&wrong), otrWrongPassword);
  DataManagerList().Destroy(dm);
}

// The modes are compared with the dataset already connected, and a mismatch throws before the
// newcomer joins: the count stays at 1 after both attempts.
TEST_F(DatasetsTest, InMemoryAndTemporaryDatasetsDoNotMixWithOthers) {
  TDareDataManager* dm = Make();
  TTestDataset a, inMemory, temporary;
  inMemory.InMemory = true;
  temporary.Temporary = true;
  ASSERT_EQ(Connect(dm, a), otrSuccess);
  EXPECT_THAT(
      [&] { (void)dm->ConnectDataset(&inMemory); },
      ThrowsMessage<bidlark::Exception>(
          StrEq("TDareDataManager.ConnectDataset - Cannot open dataset in both InMemory and other modes.")));
  EXPECT_THAT(
      [&] { (void)dm->ConnectDataset(&temporary); },
      ThrowsMessage<bidlark::Exception>(
          StrEq("TDareDataManager.ConnectDataset - Cannot open dataset in both Temporary and other modes.")));
  EXPECT_EQ(dm->GetDatasetCount(), 1);
  a.CloseDataset();
}

struct StoreModeCase {
  const char* name;
  std::vector<std::pair<bool, bool>> datasets;  // (Temporary, InMemory)
  // Not looked at when message is set.
  files::TaaFileStoreMode mode;
  const char* message;  // nullptr: no error
};

class DetectFileStoreModeTest : public ::testing::TestWithParam<StoreModeCase> {};

// Fills the dataset list directly, because ConnectDataset() would refuse some of these mixtures
// before DetectFileStoreMode() saw them. No database is needed, as the mode is worked out from the
// flags of the datasets alone.
TEST_P(DetectFileStoreModeTest, FollowsTheDatasets) {
  const StoreModeCase& c = GetParam();
  TDareDataManager dm("T", nullptr);
  // Created at full size, since the list keeps pointers to the elements and a growing vector would
  // move them.
  std::vector<TTestDataset> datasets(c.datasets.size());
  for (std::size_t i = 0; i < datasets.size(); ++i) {
    datasets[i].Temporary = c.datasets[i].first;
    datasets[i].InMemory = c.datasets[i].second;
    engine::TEngineTestAccess::datasetList(dm).push_back(&datasets[i]);
  }
  if (c.message != nullptr) {
    EXPECT_THAT([&] { (void)dm.DetectFileStoreMode(); }, ThrowsMessage<bidlark::Exception>(StrEq(c.message)));
  } else {
    EXPECT_EQ(dm.DetectFileStoreMode(), c.mode);
  }
  // The datasets were declared after dm and are destroyed before it, so the pointers are taken out
  // first; otherwise the data manager's destructor would find them dangling.
  engine::TEngineTestAccess::datasetList(dm).clear();
}

// The order of the datasets counts for temporary mode: a plain dataset followed by a temporary one
// gives fsmTemporary, while the reverse order throws. An empty list is an error too, not a silent
// default.
INSTANTIATE_TEST_SUITE_P(
    Modes, DetectFileStoreModeTest,
    ::testing::Values(
        StoreModeCase{"none",
                      {},
                      files::fsmDefault,
                      "TDareDataManager.DetectFileStoreMode - there is no datasets, datasetList.count = 0"},
        StoreModeCase{"plain", {{false, false}, {false, false}}, files::fsmDefault, nullptr},
        StoreModeCase{"inMemory", {{false, true}, {false, true}}, files::fsmInMemory, nullptr},
        StoreModeCase{"temporary", {{true, false}}, files::fsmTemporary, nullptr},
        StoreModeCase{"plainThenTemporary", {{false, false}, {true, false}}, files::fsmTemporary, nullptr},
        StoreModeCase{
            "temporaryThenPlain",
            {{true, false}, {false, false}},
            files::fsmDefault,
            "TDareDataManager.DetectFileStoreMode - more then one dataset was opened in temporary mode!"},
        StoreModeCase{
            "mixedMemory",
            {{false, true}, {false, false}},
            files::fsmDefault,
            "TDareDataManager.DetectFileStoreMode - Cannot open table in both InMemory and not InMemory "
            "modes."}),
    [](const auto& p) { return std::string(p.param.name); });

// A disk database that also has a memory store, as a database with
// in-memory datasets has.
class InMemoryModeTest : public ::testing::Test {
 protected:
  // Both members exist before this body runs. The table is created and closed on disk first, and
  // then the memory store is registered for fsmInMemory, so the tests start from files that exist
  // on disk alone.
  InMemoryModeTest() {
    disk.Close();
    disk.database().SetFileSystem(files::fsmInMemory, &memory);
  }
  TEngineTestTable disk{IdName(), {}, {TStorage::Disk, "T", "", true}};
  files::TMemoryPlainFileSystem memory{"memory"};
};

// Follows one record by the size of the disk file. The empty table has 88 bytes; after
// FlushBuffers() it still has 88, because the flush goes to the files in memory; after SaveTable()
// it has 88 + 43 = 131, the header plus one 43-byte record.
TEST_F(InMemoryModeTest, ATableKeptInMemoryReachesTheDiskOnlyWhenSaved) {
  TDareDataManager* dm = aaCreateDataManager("T", &disk.database());
  TTestDataset a;
  a.InMemory = true;
  ASSERT_EQ(dm->ConnectDataset(&a), otrSuccess);
  a.Connected = dm;
  EXPECT_EQ(dm->GetFileStoreMode(), files::fsmInMemory);
  EXPECT_FALSE(engine::TEngineTestAccess::RecordsArray(*dm)->WholeTableMode)
      << "the files are in memory already";
  auto record = Named(*dm, "kept");
  (void)dm->aaAddRecord(record.data(), 0);
  dm->FlushBuffers();
  EXPECT_EQ(disk.FileBytes(".dat").size(), 120u - 32u) << "one field header: nothing reached the disk";
  dm->SaveTable();
  EXPECT_EQ(disk.FileBytes(".dat").size(), 88u + 43u);
  a.CloseDataset();
}

// Switching the mode of an open table must not lose pending changes. The record is never flushed
// by the test, so finding it after the switch shows that it went out to disk with the close and
// came back with the reload into memory.
TEST_F(InMemoryModeTest, ChangingTheStoreModeReopensTheTable) {
  TDareDataManager dm("T", &disk.database());
  ASSERT_EQ(dm.OpenTable(), otrSuccess);
  auto record = Named(dm, "on disk");
  (void)dm.aaAddRecord(record.data(), 0);
  dm.SetFileStoreMode(files::fsmInMemory);  // closes (flushing to disk) and opens from memory
  EXPECT_TRUE(dm.GetTableOpened());
  EXPECT_EQ(dm.GetFileStoreMode(), files::fsmInMemory);
  EXPECT_NE(memory.GetOpenFile("T.dat"), nullptr);
  ASSERT_EQ(dm.GetRecordCount(), 1);
  EXPECT_EQ(FieldText(dm, dm.GetRecordData(0), "Name"), "on disk");
  dm.SetFileStoreMode(files::fsmInMemory);  // the same mode: nothing happens
  EXPECT_TRUE(dm.GetTableOpened());
}

// ---- table operations ----

TEST(TableOperationsTest, DeleteTableRemovesEveryFile) {
  TEngineTestTable t(IdName(), {}, {TStorage::Disk, "T", "", true});
  t.Close();
  t.dm().DeleteTable();
  EXPECT_FALSE(t.FileExists(".dat"));
  EXPECT_FALSE(t.FileExists(".idx"));
  EXPECT_NO_THROW(t.dm().DeleteTable()) << "missing files are not an error";
}

// An open handle makes the disk refuse the deletion. The error must name the file concerned, here
// the index file. The handle is closed at the end so that the folder can be cleared.
TEST(TableOperationsTest, AFileThatCannotBeDeletedIsNamed) {
  TEngineTestTable t(IdName(), {}, {TStorage::Disk, "T", "", true});
  t.Close();
  files::TAbstractFile* held = t.fileSystem().OpenFile("T.idx", false, false, true);
  EXPECT_THAT([&] { t.dm().DeleteTable(); },
              ThrowsMessage<bidlark::Exception>(
                  StrEq("Error in TDareDataManager.DeleteTable - T.idx file cannot be deleted.")));
  t.fileSystem().CloseFile(held);
}

// Emptying works on a closed table and leaves it closed. Definitions survive, since ByName is
// still the last index, but records, the change count and the ID counter start over: after 30
// records the next one gets ID 1.
TEST(TableOperationsTest, EmptyTableDropsEveryRecordAndRestartsTheIds) {
  TEngineTestTable t(IdName(), {{"ByName", "Name", 0, "", ""}});
  for (int i = 0; i < 30; ++i) t.Add(Named(t.dm(), "n" + std::to_string(i)));
  t.Close();
  t.dm().EmptyTable();
  EXPECT_FALSE(t.dm().GetTableOpened());
  EXPECT_EQ(t.FileBytes(".dat").size(), 88u);
  const std::vector<std::uint8_t> idx = t.FileBytes(".idx");
  EXPECT_EQ(le::LoadI32(idx.data()), 0);
  // The four indexes are the three automatic ones and ByName, with 34 bytes apiece after the first
  // 16: 152 bytes in all.
  EXPECT_EQ(idx.size(), 16u + 4 * 34) << "headers only";
  ASSERT_EQ(t.Open(), otrSuccess);
  EXPECT_EQ(t.dm().GetRecordCount(), 0);
  EXPECT_EQ(t.dm().GetChangeCount(), 0);
  EXPECT_EQ(t.dm().GetIndexList().back().Name, "ByName");
  EXPECT_EQ(t.Add(Named(t.dm(), "again")), 1);
}

TEST(TableOperationsTest, RenameTableMovesTheFilesAndAdoptsTheName) {
  TEngineTestTable t(IdName(), {}, {TStorage::Disk, "T", "", true});
  t.Add(Named(t.dm(), "x"));
  t.Close();
  // Taken before the rename, to compare the moved file byte for byte. The FileExists() helper
  // keeps looking for the old name, so the new files are checked through the folder.
  const auto dat = t.FileBytes(".dat");
  t.dm().RenameTable("Renamed");
  EXPECT_EQ(t.dm().GetTableName(), "Renamed");
  EXPECT_FALSE(t.FileExists(".dat"));
  EXPECT_EQ(bidlark::test::readBytes(t.folder() / "Renamed.dat"), dat);
  EXPECT_TRUE(std::filesystem::exists(t.folder() / "Renamed.idx"));
  ASSERT_EQ(t.dm().OpenTable(), otrSuccess);
  EXPECT_EQ(t.dm().GetRecordCount(), 1);
}

// An existing file of the target name is replaced without a question or an error: the 3 bytes
// written here give way to the 88 bytes of the empty table.
TEST(TableOperationsTest, RenameTableOverwritesAnotherTable) {
  TEngineTestTable t(IdName(), {}, {TStorage::Disk, "T", "", true});
  t.Close();
  bidlark::test::writeBytes(t.folder() / "Other.dat", {1, 2, 3});
  t.dm().RenameTable("Other");
  EXPECT_EQ(bidlark::test::readBytes(t.folder() / "Other.dat").size(), 88u);
}

// The same arrangement as for deletion, this time holding the data file, so the message has to
// name T.dat.
TEST(TableOperationsTest, AFileThatCannotBeRenamedIsNamed) {
  TEngineTestTable t(IdName(), {}, {TStorage::Disk, "T", "", true});
  t.Close();
  files::TAbstractFile* held = t.fileSystem().OpenFile("T.dat", false, false, true);
  EXPECT_THAT([&] { t.dm().RenameTable("U"); },
              ThrowsMessage<bidlark::Exception>(
                  StrEq("Error in TDareDataManager.RenameTable - T.dat file cannot be renamed.")));
  t.fileSystem().CloseFile(held);
}

// The table is closed first, so the added record is in the files being copied. A database name
// that cannot be resolved shows up as a failed copy naming the file, not as a separate error about
// the database.
TEST(TableOperationsTest, CopyTableCopiesEveryFile) {
  TEngineTestTable t(IdName(), {}, {TStorage::Disk, "T", "", true});
  t.Add(Named(t.dm(), "x"));
  t.Close();
  t.dm().CopyTable("Copy", "");
  EXPECT_EQ(bidlark::test::readBytes(t.folder() / "Copy.dat"), t.FileBytes(".dat"));
  EXPECT_EQ(bidlark::test::readBytes(t.folder() / "Copy.idx"), t.FileBytes(".idx"));
  EXPECT_THAT([&] { t.dm().CopyTable("Copy", "no such database"); },
              ThrowsMessage<bidlark::Exception>(
                  StrEq("Error in TDareDataset.CopyTable - T.idx file cannot be copied.")));
}

TEST(TableOperationsTest, CopyTableIntoAnotherDatabase) {
  TEngineTestTable source(IdName(), {}, {TStorage::Disk, "T", "", true});
  source.Close();
  TEngineTestTable target(TTableOptions{TStorage::Disk, "T", "", false});
  // The resolver turns a database name into its access object and answers nullptr for a name it
  // does not know. Without it, the source has no way to reach the target's folder.
  source.database().SetDatabaseResolver([&](const std::string& name) -> TaaDatabaseAccess* {
    return name == "target" ? &target.database() : nullptr;
  });
  source.dm().CopyTable("Moved", "target");
  EXPECT_EQ(bidlark::test::readBytes(target.folder() / "Moved.dat"), source.FileBytes(".dat"));
}

// ---- older formats ----

// Writes the .dat file of an ID/Name table by hand in an older format: 8
// bytes of null flags, and for an encrypted table each record's check
// string where that format keeps it.
class OldFormatTest : public ::testing::Test {
 protected:
  // Reuses the fixture's current header and field header, changes the fields that differ and
  // appends records of 43 bytes: 11 of Name data, the 4-byte ID at 11, 8 null-flag bytes at 15,
  // the length of the check string at 23 and its characters from 24. The table must be closed and
  // without records, because the new ones are appended to what the file already holds.
  void WriteOldTable(double version, const std::string& password, int records) {
    TEngineTestTable& t = table;
    std::vector<std::uint8_t> dat = t.FileBytes(".dat");  // header and one field header, no records
    le::StoreF64(dat.data() + 40, version);
    dat[50] = password.empty() ? 0 : 1;
    // The number of records goes to three header places, at offsets 0, 32 and 52, which have to
    // agree with the records appended below.
    le::StoreI32(dat.data() + 32, records);
    le::StoreI32(dat.data() + 52, records);
    le::StoreI32(dat.data() + 0, records);
    const std::size_t recordSize = 11 + 32;
    for (int i = 0; i < records; ++i) {
      std::vector<std::uint8_t> r(recordSize, 0);
      const std::string name = "old" + std::to_string(i);
      std::memcpy(r.data(), name.data(), name.size());
      // IDs count from 1, while record numbers count from 0: "old2" is record 2 with ID 3.
      le::StoreI32(r.data() + 11, i + 1);
      if (!password.empty()) {
        // Calculated before enciphering, so it describes the plain bytes; in the opposite order it
        // would match the ciphertext. Just the 11 data bytes are enciphered, while the ID, null
        // flags and check string stay readable.
        const std::string check = codec::CalcCheckString(r.data(), 11);
        r[11 + 4 + 8] = static_cast<std::uint8_t>(check.size());
        std::memcpy(r.data() + 11 + 4 + 8 + 1, check.data(), check.size());
        codec::EncipherBuffer(password, r.data(), 11);
      }
      dat.insert(dat.end(), r.begin(), r.end());
    }
    t.WriteFile(".dat", dat);
    // Emptied so that no index from the fixture's table survives. The indexes found after opening
    // have to be built from the records.
    t.WriteFile(".idx", {});
  }
  TEngineTestTable table{IdName(), {}, {TStorage::Memory, "T", "", false}};
};

// Checks the new version both in memory and in the file at offset 40, then reads the last record
// after a second open. That separates a conversion that was really written out from one that
// merely changed the loaded header.
TEST_F(OldFormatTest, AnOlderTableIsConvertedWhenOpened) {
  WriteOldTable(2.0, "", 3);
  ASSERT_EQ(table.Open(), otrSuccess) << table.dm().GetOpenErrorMessage();
  TDareDataManager& dm = table.dm();
  EXPECT_EQ(dm.GetTableHeader().Version, 2.2);
  EXPECT_EQ(IndexNames(dm), (std::vector<std::string>{"@ID", "@@Name", "@Name"}));
  table.Close();
  EXPECT_EQ(le::LoadF64(table.FileBytes(".dat").data() + 40), 2.2);
  ASSERT_EQ(table.Open(), otrSuccess);
  EXPECT_EQ(FieldText(dm, dm.GetRecordData(2), "Name"), "old2");
}

// The null flags shrink from 8 bytes to 1, as there is a single stored field, which moves whatever
// follows them in the record. The data must still decipher and match its check string, so all four
// records are read twice: right after the conversion and again from the converted files.
TEST_F(OldFormatTest, AnEncryptedTableOfTheFixedNullFlagsFormatKeepsReadingAfterConversion) {
  WriteOldTable(1.2, "pw", 4);
  table.dm().SetTablePassword("pw");
  ASSERT_EQ(table.dm().OpenTable(), otrSuccess) << table.dm().GetOpenErrorMessage();
  TDareDataManager& dm = table.dm();
  EXPECT_EQ(engine::TEngineTestAccess::NullFlagsSize(dm), 1);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(FieldText(dm, dm.GetRecordData(i), "Name"), "old" + std::to_string(i));
  table.Close();
  dm.SetTablePassword("pw");
  ASSERT_EQ(dm.OpenTable(), otrSuccess);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(FieldText(dm, dm.GetRecordData(i), "Name"), "old" + std::to_string(i));
}

// Conversion has to write, so a read-only open of an older table throws instead of returning a
// result code. The failure must still leave the table closed with no file held.
TEST_F(OldFormatTest, AnOlderTableCannotBeOpenedReadOnly) {
  WriteOldTable(2.0, "", 1);
  engine::TEngineTestAccess::TableReadOnly(table.dm()) = true;
  EXPECT_THAT([&] { (void)table.dm().OpenTable(); },
              ThrowsMessage<bidlark::Exception>(
                  StrEq("Error in TDareDataManager.ConvertToCurrentTable - table is in ReadOnly mode!")));
  EXPECT_FALSE(table.dm().GetTableOpened());
  EXPECT_EQ(table.dm().GetDatFile(), nullptr);
}

// The version alone is not the obstacle, since the 1.2 table above converts; the BLOB flag makes
// the difference. Header and flag are set directly and there is no database, so the refusal has to
// come before any file is touched. The message prints the version with two decimals, 1.20.
TEST(OldFormatBLOBTest, TablesWithBLOBFieldsBelowTheCompressedIndexFormatAreRefused) {
  TDareDataManager dm("T", nullptr);
  engine::TEngineTestAccess::TableHeader(dm).Version = 1.2;
  engine::TEngineTestAccess::HasBLOBFields(dm) = true;
  EXPECT_THAT(
      [&] { dm.ConvertToCurrentFormat(); },
      ThrowsMessage<bidlark::Exception>(StrEq(
          "Error in TDareDataManager.ConvertToCurrentTable - this table format is not supported, version = "
          "1.20\nPlease contact technical support for help with tables of this format.")));
}

}  // namespace
}  // namespace bidlark::engine::test

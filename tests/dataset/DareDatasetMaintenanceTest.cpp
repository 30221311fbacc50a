// Operations on whole tables through the table component: creating,
// renaming, copying, emptying, index definitions, the bulk record copies
// (AddRecords in its four modes, ImportTable, ExportTable) with their logs
// and progress, and the rebuilds (RestructureTable, RepairTable).

#include <gmock/gmock.h>

#include "DareDatasetTestSupport.h"
#include "dataset/TextDataset.h"
#include "engine/DataManager.h"

#include <cstring>

namespace bidlark::dataset::test {
namespace {

using framework::TDataSet;
using framework::TDataSource;

std::vector<std::vector<std::string>> allRows(TDataSet& ds, const std::vector<std::string>& fields) {
  std::vector<std::vector<std::string>> rows;
  for (ds.First(); !ds.Eof(); ds.Next()) rows.push_back(rowTexts(ds, fields));
  return rows;
}

const std::vector<std::string> kItemFields = {"ID", "Code", "Name", "Qty", "Note"};

class MaintenanceTest : public DareDatasetTest {
 protected:
  // Items: ID, Code (unique "ByCode"), Name ("ByName"), Qty, Note (memo).
  std::unique_ptr<TZureVuzoz> NewItems(const std::string& table = "Items") {
    auto ds = NewDataset(table);
    ds->FieldDefs().Add("ID", engine::ftAutoInc);
    ds->FieldDefs().Add("Code", engine::ftString, 10);
    ds->FieldDefs().Add("Name", engine::ftString, 20);
    ds->FieldDefs().Add("Qty", engine::ftInteger);
    ds->FieldDefs().Add("Note", engine::ftMemo);
    return ds;
  }
  // Items with `ids` (Code "C<id>", Name "N<id>", Qty id, Note "note <id>"
  // for even ids), created and left open.
  std::unique_ptr<TZureVuzoz> MakeItems(const std::string& table, const std::vector<std::int32_t>& ids) {
    auto ds = NewItems(table);
    ds->CreateTable({{"ByCode", "Code", engine::ixUnique, "", ""}, {"ByName", "Name", 0, "", ""}});
    ds->Open();
    for (std::int32_t id : ids) {
      ds->SetAutoIncValue(id);
      ds->Append();
      ds->FieldByName("Code").SetAsString("C" + std::to_string(id));
      ds->FieldByName("Name").SetAsString("N" + std::to_string(id));
      ds->FieldByName("Qty").SetAsInteger(id);
      if (id % 2 == 0) ds->FieldByName("Note").SetAsString("note " + std::to_string(id));
      ds->Post();
    }
    return ds;
  }
  std::vector<std::vector<std::string>> Rows(const std::string& table) {
    auto ds = NewDataset(table);
    ds->Open();
    return allRows(*ds, kItemFields);
  }
};

TEST_P(MaintenanceTest, CreateTableRefusesAZeroBlockSizeAndKeepsTheTable) {
  MakeItems("Items", {1, 2})->Close();
  auto ds = NewItems();
  ds->SetBLOBBlockSize(0);
  EXPECT_EQ(errorOf([&] { ds->CreateTable(); }),
            "TDareDataSet.InternalCreateTable - BlobBlockSize must be > 0");
  EXPECT_EQ(Rows("Items").size(), 2u);
  auto open = NewDataset("Items");
  open->Open();
  EXPECT_EQ(errorOf([&] { open->CreateTable(); }),
            "TDareDataSet.InternalCreateTable - Cannot perform this operation on an open DataSet.");
  auto other = NewItems();
  EXPECT_EQ(errorOf([&] { other->CreateTable(); }),
            "TDareDataSet.InternalCreateTable - Table is busy, table Items");
}

TEST_P(MaintenanceTest, FileOperationsRefuseOpenAndBusyTables) {
  auto ds = MakeItems("Items", {1, 2, 3});
  EXPECT_EQ(errorOf([&] { ds->DeleteTable(); }),
            "Error in TDareDataset.InternalDeleteTable - table is opened.");
  EXPECT_EQ(errorOf([&] { ds->RenameTable("X"); }),
            "Error in TDareDataset.InternalRenameTable - table is opened.");
  EXPECT_EQ(errorOf([&] { ds->CopyTable("X"); }),
            "Error in TDareDataset.InternalCopyTable - table is opened.");
  auto closed = NewDataset("Items");
  EXPECT_EQ(errorOf([&] { closed->RenameTable("X"); }),
            "TDareDataSet.InternalRenameTable - Table is busy, table Items");
  EXPECT_EQ(errorOf([&] { closed->CopyTable("X"); }),
            "TDareDataSet.InternalCopyTable - Table is busy, table Items");
  EXPECT_EQ(errorOf([&] { closed->DeleteTable(); }),
            "TDareDataSet.InternalDeleteTable - Table is busy, table Items");
  EXPECT_EQ(errorOf([&] { closed->EmptyTable(); }),
            "TDareDataSet.InternalEmptyTable - Table is busy, table Items");
  EXPECT_EQ(errorOf([&] {
              std::string log;
              closed->RestructureTable();
            }),
            "TDareDataSet.InternalRestructureTable - Table is busy, table Items");
  EXPECT_EQ(errorOf([&] { ds->SaveTable(); }),
            "TDareDataset.InternalSaveTable - table is not in in-memory mode.");
  EXPECT_EQ(errorOf([&] { closed->SaveTable(); }), "TDareDataset.InternalSaveTable - table is not opened.");
}

TEST_P(MaintenanceTest, RenameCopyEmptyAndDelete) {
  const auto expected = [&] {
    auto ds = MakeItems("Items", {1, 2, 5});
    auto rows = allRows(*ds, kItemFields);
    ds->Close();
    return rows;
  }();
  auto ds = NewDataset("Items");
  ds->RenameTable("Stock.dat");
  EXPECT_EQ(ds->GetTableName(), "Stock");
  EXPECT_FALSE(NewDataset("Items")->Exists());
  EXPECT_EQ(Rows("Stock"), expected);
  ds->CopyTable("stock");  // the same table: nothing happens
  ds->CopyTable("Spare");
  EXPECT_EQ(Rows("Spare"), expected);
  EXPECT_EQ(Rows("Stock"), expected);
  // Emptying an open table reopens it.
  ds->Open();
  ds->EmptyTable();
  EXPECT_TRUE(ds->Active());
  EXPECT_EQ(ds->RecordCount(), 0);
  ds->Append();
  ds->FieldByName("Code").SetAsString("A");
  ds->Post();
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 1);
  ds->Close();
  ds->DeleteTable();
  EXPECT_FALSE(ds->Exists());
  EXPECT_EQ(Rows("Spare"), expected);
}

TEST_P(MaintenanceTest, CopyTableIntoAnotherDatabase) {
  MakeItems("Items", {1, 2})->Close();
  const std::filesystem::path other = dir_ / "other-db";
  std::filesystem::create_directories(other);
  auto ds = NewDataset("Items");
  ds->CopyTable("Moved", other.string());
  auto moved = std::make_unique<TZureVuzoz>();
  moved->SetDatabaseName(other.string());
  moved->SetTableName("Moved");
  moved->Open();
  EXPECT_EQ(allRows(*moved, kItemFields), Rows("Items"));
}

TEST_P(MaintenanceTest, IndexesAddedAndDeletedOnOpenAndClosedTables) {
  auto ds = MakeItems("Items", {1, 2, 3});
  ds->Close();
  ds->AddIndex("ByQty", "Qty", engine::ixDescending);
  EXPECT_FALSE(ds->Active());
  ds->SetIndexName("ByQty");
  ds->Open();
  std::vector<std::int32_t> qty;
  for (ds->First(); !ds->Eof(); ds->Next()) qty.push_back(ds->FieldByName("Qty").AsInteger());
  EXPECT_EQ(qty, (std::vector<std::int32_t>{3, 2, 1}));
  // Deleting the active index falls back to the natural order.
  ds->DeleteIndex("ByQty");
  EXPECT_TRUE(ds->Active());
  std::vector<std::string> names;
  ds->GetIndexNames(names);
  EXPECT_THAT(names, testing::Not(testing::Contains("ByQty")));
  EXPECT_EQ(ds->IndexNo(), 0);
  auto other = NewDataset("Items");
  other->Open();
  EXPECT_EQ(errorOf([&] { ds->DeleteIndex("ByName"); }),
            "TDareDataSet.InternalDeleteIndex - Table is busy, table Items");
  other->Close();
  ds->DeleteAllIndexes();
  ds->GetIndexNames(names);
  EXPECT_THAT(names, testing::Not(testing::Contains("ByName")));
  EXPECT_THAT(names, testing::Not(testing::Contains("ByCode")));
  EXPECT_EQ(ds->RecordCount(), 3);
}

TEST_P(MaintenanceTest, AddRecordsModes) {
  MakeItems("Source", {2, 4, 9})->Close();
  auto source = NewDataset("Source");
  source->Open();
  auto ds = MakeItems("Items", {1, 2, 3});
  std::string log = "old";
  // Update: only IDs the table knows.
  source->First();
  source->Edit();
  source->FieldByName("Name").SetAsString("updated");
  source->Post();
  EXPECT_TRUE(ds->AddRecords(source.get(), arUpdate, log));
  EXPECT_EQ(log, "");
  EXPECT_EQ(ds->RecordCount(), 3);
  ds->SetRecNoValue(2);
  EXPECT_EQ(ds->FieldByName("Name").AsString(), "updated");
  // Append-update: the rest is added with new IDs, unless its code already
  // exists, which the unique index refuses and the log names.
  source->Last();
  source->Edit();
  source->FieldByName("Code").SetAsString("C1");
  source->Post();
  EXPECT_FALSE(ds->AddRecords(source.get(), arAppendUpdate, log));
  EXPECT_EQ(log,
            "Adding records error, record number = 3 TDareDataSet.InternalPost - key violation.\r\n"
            "Table name = \"Items\".\r\nUnique index name = \"ByCode\".\r\n");
  EXPECT_EQ(ds->RecordCount(), 4);
  ds->Last();
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 4);
  EXPECT_EQ(ds->FieldByName("Code").AsString(), "C4");
  source->Edit();
  source->FieldByName("Code").SetAsString("C9");
  source->Post();
  // Replace: exactly the source's records, each with its ID.
  EXPECT_TRUE(ds->AddRecords(source.get(), arReplace, log));
  EXPECT_EQ(allRows(*ds, kItemFields), allRows(*source, kItemFields));
  // Append: new IDs above the highest.
  ds->Close();
  ds->EmptyTable();
  ds->Open();
  EXPECT_TRUE(ds->AddRecords(source.get(), arAppend, log));
  std::vector<std::int32_t> ids;
  for (ds->First(); !ds->Eof(); ds->Next()) ids.push_back(ds->FieldByName("ID").AsInteger());
  EXPECT_EQ(ids, (std::vector<std::int32_t>{1, 2, 3}));  // emptying restarts the counter
  ds->Last();
  EXPECT_EQ(ds->FieldByName("Code").AsString(), "C9");
}

TEST_P(MaintenanceTest, AddRecordsUpdateWithUnknownIDsAddsNothing) {
  MakeItems("Source", {7, 8})->Close();
  auto source = NewDataset("Source");
  source->Open();
  auto ds = MakeItems("Items", {1, 2});
  std::vector<double> progress;
  ds->OnProgress = [&](TDareDataset&, double percent, TaaProgressProcess process) {
    EXPECT_EQ(process, aappAddingRecords);
    progress.push_back(percent);
  };
  std::string log;
  EXPECT_TRUE(ds->AddRecords(source.get(), arUpdate, log));
  EXPECT_EQ(ds->RecordCount(), 2);
  EXPECT_EQ(progress, (std::vector<double>{0, 50, 100, 100}));
  auto closed = NewDataset("Items");
  EXPECT_EQ(errorOf([&] { closed->AddRecords(source.get(), arAppend, log); }),
            "Error in TDareDataset.InternalAddRecords - table is not opened.");
}

TEST_P(MaintenanceTest, ImportAndExportBetweenTables) {
  auto source = MakeItems("Source", {3, 5, 8});
  TDataSource sourceLink;
  sourceLink.SetDataSet(source.get());
  auto imported = NewDataset("Imported");
  std::string log;
  framework::TIndexDefs indexes;
  indexes.Add({"ByName", "Name", engine::ixUnique | engine::ixDescending, "", ""});
  EXPECT_TRUE(imported->ImportTable(&sourceLink, &indexes, log)) << log;
  EXPECT_EQ(log, "");
  EXPECT_FALSE(imported->Active());
  EXPECT_EQ(Rows("Imported"), allRows(*source, kItemFields));
  imported->Open();
  EXPECT_EQ(imported->DataManager()->GetTableHeader().IDFieldName, "ID");
  EXPECT_EQ(imported->UserIndexDefs().IndexOf("ByName") >= 0, true);
  imported->Close();
  EXPECT_EQ(errorOf([&] { imported->ImportTable(nullptr, nullptr, log); }),
            "Error in TDareDataset.ImportTable - dataSource 0 pointer.");
  TDataSource empty;
  EXPECT_EQ(errorOf([&] { imported->ImportTable(&empty, nullptr, log); }),
            "Error in TDareDataset.ImportTable - dataSet 0 pointer.");

  // Export to a fresh table made by the creation procedure.
  auto target = NewDataset("Exported");
  TDataSource targetLink;
  targetLink.SetDataSet(target.get());
  framework::TIndexDefs exportedIndexes;
  source->Close();
  EXPECT_TRUE(source->ExportTable(&targetLink, &exportedIndexes, true, log, [&](TDataSet& t) {
    auto& table = dynamic_cast<TZureVuzoz&>(t);
    std::vector<engine::TaaIndexDef> defs;
    for (const auto& def : t.IndexDefs().Items()) defs.push_back({def.Name, def.Fields, def.Options, "", ""});
    for (const auto& def : exportedIndexes.Items())
      defs.push_back({def.Name, def.Fields, def.Options, "", ""});
    table.CreateTable(defs);
  })) << log;
  EXPECT_FALSE(source->Active());
  EXPECT_EQ(exportedIndexes.IndexOf("Name"), 1);  // ByName, a single-field index, named after its field
  EXPECT_EQ(exportedIndexes.IndexOf("Code"), 0);
  target->Close();
  auto rows = Rows("Exported");
  auto expected = Rows("Source");
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The target numbers its records itself.
    rows[i][0] = expected[i][0];
  }
  EXPECT_EQ(rows, expected);
}

TEST_P(MaintenanceTest, RestructureEncryptsAndKeepsEveryRecord) {
  const auto expected = [&] {
    auto ds = MakeItems("Items", {1, 4, 6, 10});
    ds->Last();
    ds->Delete();  // the counter stays at 10
    auto rows = allRows(*ds, kItemFields);
    ds->Close();
    return rows;
  }();
  MakeItems("Items_backup", {1})->Close();  // taken: the backup is Items_backup0
  auto ds = NewDataset("Items");
  std::vector<double> progress;
  ds->OnProgress = [&](TDareDataset&, double percent, TaaProgressProcess process) {
    EXPECT_EQ(process, aappRestructure);
    progress.push_back(percent);
  };
  ds->RestructureTable(true, "secret", 2, 64);
  EXPECT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
  EXPECT_FALSE(NewDataset("Items_backup0")->Exists());
  EXPECT_TRUE(NewDataset("Items_backup")->Exists());
  auto plain = NewDataset("Items");
  EXPECT_TRUE(plain->IsTableEncrypted());
  auto reopened = NewDataset("Items");
  reopened->SetPassword("secret");
  reopened->Open();
  EXPECT_EQ(allRows(*reopened, kItemFields), expected);
  EXPECT_EQ(reopened->BLOBBlockSize(), 64);
  EXPECT_EQ(reopened->BLOBCompression(), 2);
  EXPECT_EQ(reopened->GetLastAutoIncValue(), 10);
  EXPECT_EQ(reopened->UserIndexDefs().IndexOf("ByCode") >= 0, true);
  reopened->Close();
  // And back to plain.
  reopened->RestructureTable(false, "", 0, 512);
  EXPECT_FALSE(NewDataset("Items")->IsTableEncrypted());
  EXPECT_EQ(Rows("Items"), expected);
}

TEST_P(MaintenanceTest, RepairOfACleanTableDeletesTheBackup) {
  const auto expected = [&] {
    auto ds = MakeItems("Items", {2, 3, 7});
    auto rows = allRows(*ds, kItemFields);
    ds->Close();
    return rows;
  }();
  auto ds = NewDataset("Items");
  std::string log = "old";
  EXPECT_TRUE(ds->RepairTable(log));
  EXPECT_EQ(log, "");
  EXPECT_FALSE(NewDataset("Items_backup")->Exists());
  EXPECT_EQ(Rows("Items"), expected);
  auto missing = NewDataset("Nothing");
  EXPECT_EQ(errorOf([&] { missing->RepairTable(log); }),
            "Error in TDareDataset.InternalRepairTable - table \"Nothing\" does not exist.");
  ds->Open();
  EXPECT_EQ(errorOf([&] { ds->RepairTable(log); }),
            "Error in TDareDataset.InternalRepairTable - table is opened.");
}

INSTANTIATE_TEST_SUITE_P(Kinds, MaintenanceTest, testing::Values(DbKind::Container, DbKind::Folder),
                         [](const testing::TestParamInfo<DbKind>& row) { return kindName(row.param); });

}  // namespace
}  // namespace bidlark::dataset::test

namespace bidlark::dataset::test {
namespace {

TEST_P(MaintenanceTest, RepairKeepsTheBackupWhenRecordsCannotBeSaved) {
  auto ds = MakeItems("Items", {1, 2, 3});
  // Two records with one code, as a damaged index would have let in: the
  // engine takes them without the dataset's unique check.
  engine::TDareDataManager& dm = *ds->DataManager();
  std::vector<std::uint8_t> record(static_cast<std::size_t>(dm.GetRecordBufferSize()));
  std::memcpy(record.data(), dm.GetRecordData(1), static_cast<std::size_t>(dm.GetRecordSize()));
  (void)dm.aaAddRecord(record.data(), 0);
  ds->Close();
  std::string log;
  EXPECT_FALSE(NewDataset("Items")->RepairTable(log));
  EXPECT_EQ(log,
            "Error in TZureVuzoz.RepairTable - error while saving data. Invalid record #4\r\n"
            "Errors occured while repairing table. Original table is copied as \"Items_backup\"");
  EXPECT_EQ(Rows("Items").size(), 3u);
  EXPECT_EQ(Rows("Items_backup").size(), 4u);
}

TEST_P(MaintenanceTest, ImportReplacesUnsupportedFieldTypes) {
  auto source = std::make_unique<TaaTextDataset>();
  source->FieldDefs().Add("Name", engine::ftString, 10);
  source->FieldDefs().Add("Raw", engine::ftVarBytes, 6);
  source->OpenFromString("Name,Raw\nab,AQID\n");
  TDataSource link;
  link.SetDataSet(source.get());
  std::string log;
  auto ds = NewDataset("Imported");
  EXPECT_FALSE(ds->ImportTable(&link, nullptr, log));
  EXPECT_EQ(log, "Field type not supported! FieldName = Raw. Field type will be replaced to ftString.\r\n");
  ds->Open();
  EXPECT_EQ(ds->FieldByName("Raw").DataType(), engine::ftString);
  EXPECT_EQ(ds->FieldByName("Name").AsString(), "ab");
  // Without an auto-increment field the table gets an integer key ID0.
  EXPECT_EQ(ds->DataManager()->GetTableHeader().IDFieldName, "ID0");
}

}  // namespace
}  // namespace bidlark::dataset::test

namespace bidlark::dataset::test {
namespace {

TEST_P(MaintenanceTest, ImportStoresAPictureBlobAsAGraphic) {
  TaaTextDataset source;
  source.FieldDefs().Add("Name", engine::ftString, 10);
  source.FieldDefs().Add("Photo", engine::ftBlob);
  source.FieldDefs().Add("Data", engine::ftBlob);
  // Base64 of a PNG signature, and of three other bytes.
  source.OpenFromString("Name,Photo,Data\nab,iVBORw0KGgo=,AQID\n");
  TDataSource link;
  link.SetDataSet(&source);
  std::string log;
  auto ds = NewDataset("Pictures");
  ASSERT_TRUE(ds->ImportTable(&link, nullptr, log)) << log;
  ds->Open();
  EXPECT_EQ(ds->FieldByName("Photo").DataType(), engine::ftGraphic);
  EXPECT_EQ(ds->FieldByName("Data").DataType(), engine::ftBlob);
  EXPECT_EQ(ds->FieldByName("Data").AsString(), "\x01\x02\x03");
  EXPECT_EQ(ds->FieldByName("Photo").AsString(), "\x89PNG\r\n\x1A\n");
}

TEST_P(MaintenanceTest, SaveTableWritesAnInMemoryTableToTheDatabase) {
  auto ds = NewItems();
  ds->SetInMemory(true);
  ds->Open();
  ds->Append();
  ds->FieldByName("Code").SetAsString("M1");
  ds->Post();
  ds->SaveTable();
  ds->Close();
  EXPECT_EQ(Rows("Items").size(), 1u);
}

}  // namespace
}  // namespace bidlark::dataset::test

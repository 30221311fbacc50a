/*
 * Gives the parameterized table tests one database below dir_, which the parameter makes either a
 * container file or a folder. NewDataset points a closed dataset at it through the matching
 * property, and OpenSales opens that dataset, so the Sales table must already exist, as it does
 * after MakeSales.
 */
#include "DareDatasetTestSupport.h"

namespace bidlark::dataset::test {

std::filesystem::path DareDatasetTest::Database() {
  if (GetParam() == DbKind::Container) return dir_ / "sales.edb";
  const std::filesystem::path folder = dir_ / "salesdb";
  // Database() is called repeatedly in one test; create_directories accepts a folder that already
  // exists.
  std::filesystem::create_directories(folder);
  return folder;
}

void DareDatasetTest::MakeSales(std::int32_t count, std::uint64_t seed) {
  makeSalesTable(Database(), count, "", "", seed);
}

std::unique_ptr<TZureVuzoz> DareDatasetTest::NewDataset(const std::string& table) {
  auto ds = std::make_unique<TZureVuzoz>();
  if (GetParam() == DbKind::Container) {
    ds->SetDatabaseFileName(Database().string());
  } else {
    ds->SetDatabaseName(Database().string());
  }
  ds->SetTableName(table);
  return ds;
}

std::unique_ptr<TZureVuzoz> DareDatasetTest::OpenSales() {
  auto ds = NewDataset();
  ds->Open();
  return ds;
}

std::vector<std::string> rowTexts(framework::TDataSet& ds, const std::vector<std::string>& fields) {
  std::vector<std::string> out;
  for (const std::string& f : fields) out.push_back(ds.FieldByName(f).DisplayText());
  return out;
}

}  // namespace bidlark::dataset::test

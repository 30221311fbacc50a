#pragma once
// Helpers of the table dataset tests: a sales table in a container or a
// folder database, and a dataset open on it.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "DatasetTestSupport.h"
#include "dataset/DareDataset.h"
#include "dataset/framework/DataSet.h"

namespace bidlark::dataset::test {

enum class DbKind { Container, Folder };

inline std::string kindName(DbKind kind) {
  return kind == DbKind::Container ? "Container" : "Folder";
}

// A fresh engine per test and a database of the parameter's kind.
class DareDatasetTest : public EngineTest, public ::testing::WithParamInterface<DbKind> {
 protected:
  // The database path (created empty for a folder).
  std::filesystem::path Database();
  // Creates Sales with `count` generated sales.
  void MakeSales(std::int32_t count, std::uint64_t seed = 1);
  // A closed dataset on `table` of the database.
  std::unique_ptr<TZureVuzoz> NewDataset(const std::string& table = "Sales");
  // An open dataset on Sales.
  std::unique_ptr<TZureVuzoz> OpenSales();
};

// Every value of the current record's fields as display text (for
// comparing records).
std::vector<std::string> rowTexts(framework::TDataSet& ds, const std::vector<std::string>& fields);

// Records every notification a data link receives.
class RecordingLink : public framework::TDataLink {
 public:
  std::vector<std::string> events;

 protected:
  void ActiveChanged() override { events.push_back(Active() ? "active" : "inactive"); }
  void DataSetChanged() override { events.push_back("changed"); }
  void DataSetScrolled(std::int32_t distance) override {
    events.push_back("scrolled " + std::to_string(distance));
  }
  void RecordChanged(framework::TField* field) override {
    events.push_back(field == nullptr ? "record" : "field " + field->FieldName());
  }
  void EditingChanged() override { events.push_back(Editing() ? "editing" : "not editing"); }
  void UpdateData() override { events.push_back("update"); }
  void CheckBrowseMode() override { events.push_back("check"); }
};

}  // namespace bidlark::dataset::test

/*
 * Binds a closed table component to the Sales table of one database file, creates its persistent
 * fields and attaches the handler that works out the three calculated amounts. The created fields
 * are handed on as a struct of plain pointers, which the caller and the handler both use, so a
 * calculation reaches its fields without a lookup by name. The component has to be set up here
 * before it is opened.
 */
#include "app/SalesTable.h"

namespace bidlark::app {

TSalesFields ConfigureSalesTable(dataset::TZureVuzoz& table, const std::string& path) {
  table.SetTableName("Sales");
  table.SetIndexName("Index1");
  table.SetDatabaseFileName(path);
  table.SetFilterOptions(0);
  table.SetInMemory(false);

  TSalesFields f;
  fw::TFields& fields = table.Fields();
  // The order of these calls fixes the field order, which a grid without named columns follows.
  // The numbers are the string sizes.
  f.ItemNumber = &fields.Add<fw::TStringField>("ItemNumber", 10);
  f.AuctionTitle = &fields.Add<fw::TStringField>("AuctionTitle", 45);
  f.Date = &fields.Add<fw::TDateField>("Date");
  f.BuyersName = &fields.Add<fw::TStringField>("BuyersName", 35);
  f.Address = &fields.Add<fw::TStringField>("Address", 35);
  f.City = &fields.Add<fw::TStringField>("City", 35);
  f.State = &fields.Add<fw::TStringField>("State", 15);
  f.Zip = &fields.Add<fw::TStringField>("Zip", 10);
  f.Price = &fields.Add<fw::TCurrencyField>("Price");
  f.Shipping = &fields.Add<fw::TCurrencyField>("Shipping");
  f.Tax = &fields.Add<fw::TCurrencyField>("Tax");
  f.Shipped = &fields.Add<fw::TStringField>("Shipped", 35);
  f.Tracking = &fields.Add<fw::TStringField>("Tracking", 35);
  f.UserId = &fields.Add<fw::TStringField>("UserId", 35);
  f.email = &fields.Add<fw::TStringField>("email", 35);
  f.Total = &fields.AddCalculated<fw::TCurrencyField>("Total");
  f.Completed = &fields.Add<fw::TBooleanField>("Completed");
  // Declared without a size: the string field default.
  f.Country = &fields.Add<fw::TStringField>("Country", 20);
  f.Status = &fields.Add<fw::TStringField>("Status", 35);
  f.ID = &fields.Add<fw::TAutoIncField>("ID");
  f.AreaCode = &fields.Add<fw::TStringField>("AreaCode", 3);
  f.Phone = &fields.Add<fw::TStringField>("Phone", 8);
  f.Address2 = &fields.Add<fw::TStringField>("Address2", 35);
  f.Payment = &fields.Add<fw::TStringField>("Payment", 25);
  f.Consignor = &fields.Add<fw::TStringField>("Consignor", 35);
  f.ConsignAddress = &fields.Add<fw::TStringField>("ConsignAddress", 35);
  f.ConsignCity = &fields.Add<fw::TStringField>("ConsignCity", 35);
  f.ConsignState = &fields.Add<fw::TStringField>("ConsignState", 15);
  f.ConsignZip = &fields.Add<fw::TStringField>("ConsignZip", 10);
  f.ConsignPhone = &fields.Add<fw::TStringField>("ConsignPhone", 12);
  f.Consignment = &fields.AddCalculated<fw::TCurrencyField>("Consignment");
  f.Profit = &fields.AddCalculated<fw::TCurrencyField>("Profit");
  f.Investment = &fields.Add<fw::TCurrencyField>("Investment");
  f.Expenses = &fields.Add<fw::TCurrencyField>("Expenses");
  f.AuctionFees = &fields.Add<fw::TCurrencyField>("AuctionFees");
  f.BankingFees = &fields.Add<fw::TCurrencyField>("BankingFees");
  f.Commission = &fields.Add<fw::TFloatField>("Commission");

  // The struct is captured by value because the local one is gone after the return; the field
  // objects it points to must outlive the handler.
  table.OnCalcFields = [f](fw::TDataSet&) { SalesCalcFields(f); };
  return f;
}

void SalesCalcFields(const TSalesFields& f) {
  // Commission is a fraction: a Price of 200 with 0.15 gives 200 - 30 = 170. At zero or null
  // Consignment is not written, so it stays null and counts as 0 below.
  if (f.Commission->AsFloat() != 0) {
    f.Consignment->SetAsFloat(f.Price->AsFloat() - f.Commission->AsFloat() * f.Price->AsFloat());
  }
  // Needs Consignment from the step above: with fees of 5 and 3 and no investment, 200 - 170 - 0 -
  // 5 - 3 leaves 22.
  f.Profit->SetAsFloat(f.Price->AsFloat() - f.Consignment->AsFloat() - f.Investment->AsFloat() -
                       f.AuctionFees->AsFloat() - f.BankingFees->AsFloat());
  f.Total->SetAsFloat(f.Price->AsFloat() + f.Tax->AsFloat() + f.Shipping->AsFloat());
}

}  // namespace bidlark::app

#pragma once
// The sales table component of the program: the Sales table of the database
// file with its 37 persistent fields (34 stored, three calculated) and the
// calculation of Consignment, Profit and Total.

#include <string>

#include "dataset/DareDataset.h"

namespace bidlark::app {

namespace fw = dataset::framework;

// The persistent fields of ZureVuzoz1, in the dataset's field order.
struct TSalesFields {
  fw::TStringField* ItemNumber = nullptr;
  fw::TStringField* AuctionTitle = nullptr;
  fw::TDateField* Date = nullptr;
  fw::TStringField* BuyersName = nullptr;
  fw::TStringField* Address = nullptr;
  fw::TStringField* City = nullptr;
  fw::TStringField* State = nullptr;
  fw::TStringField* Zip = nullptr;
  fw::TCurrencyField* Price = nullptr;
  fw::TCurrencyField* Shipping = nullptr;
  fw::TCurrencyField* Tax = nullptr;
  fw::TStringField* Shipped = nullptr;
  fw::TStringField* Tracking = nullptr;
  fw::TStringField* UserId = nullptr;
  fw::TStringField* email = nullptr;
  fw::TCurrencyField* Total = nullptr;
  fw::TBooleanField* Completed = nullptr;
  fw::TStringField* Country = nullptr;
  fw::TStringField* Status = nullptr;
  fw::TAutoIncField* ID = nullptr;
  fw::TStringField* AreaCode = nullptr;
  fw::TStringField* Phone = nullptr;
  fw::TStringField* Address2 = nullptr;
  fw::TStringField* Payment = nullptr;
  fw::TStringField* Consignor = nullptr;
  fw::TStringField* ConsignAddress = nullptr;
  fw::TStringField* ConsignCity = nullptr;
  fw::TStringField* ConsignState = nullptr;
  fw::TStringField* ConsignZip = nullptr;
  fw::TStringField* ConsignPhone = nullptr;
  fw::TCurrencyField* Consignment = nullptr;
  fw::TCurrencyField* Profit = nullptr;
  fw::TCurrencyField* Investment = nullptr;
  fw::TCurrencyField* Expenses = nullptr;
  fw::TCurrencyField* AuctionFees = nullptr;
  fw::TCurrencyField* BankingFees = nullptr;
  fw::TFloatField* Commission = nullptr;
};

// Sets a closed table component up as the program's ZureVuzoz1 on the
// database file `path`: table name, index, filter options, the persistent
// fields and the calculation handler. Returns the fields.
TSalesFields ConfigureSalesTable(dataset::TZureVuzoz& table, const std::string& path);

// The calculation handler: with every calculated field null on entry,
//   Consignment := Price - Commission * Price      (only when Commission <> 0)
//   Profit      := Price - Consignment - Investment - AuctionFees - BankingFees
//   Total       := (Price + Tax) + Shipping
// in double precision, left to right, null reading as 0.
void SalesCalcFields(const TSalesFields& fields);

}  // namespace bidlark::app

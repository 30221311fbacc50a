#pragma once
// The application's sales table, Sales, and a generator of plausible sales.
//
// SalesFieldDefs() is the table definition: the record ID `ID` (AutoInc)
// and the 33 stored fields in field-header order. TSalesGenerator makes
// deterministic sales from a seed (the same seed gives the same records on
// every machine), as plain field values, so that the engine tests, the
// benchmarks (ours and the peer's) and the sample database all see the same
// data. TSalesRecordBuffer puts one record into an engine record buffer and
// reads one back.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/table/CalendarDate.h"
#include "engine/table/TableFormat.h"

namespace bidlark::engine {
class TDareDataManager;
}  // namespace bidlark::engine

namespace bidlark::sample {

using engine::TDareDataManager;

using TSalesDate = engine::TCalendarDate;
using engine::DateToDayNumber;
using engine::DayNumberToDate;
using engine::TaaFieldDef;
using engine::TaaIndexDef;
using engine::TFieldType;

// One sale. An empty text is an empty (null) field, as the table stores it.
struct TSalesRecord {
  std::int32_t ID = 0;  // the record ID; 0 until the engine assigns one
  std::string ItemNumber;
  std::string AuctionTitle;
  TSalesDate Date;
  std::string BuyersName;
  std::string Address;
  std::string City;
  std::string State;
  std::string Zip;
  double Price = 0;
  double Shipping = 0;
  double Tax = 0;
  std::string Shipped;
  std::string Tracking;
  std::string UserId;
  std::string email;
  bool Completed = false;
  std::string Country;
  std::string Status;
  std::string AreaCode;
  std::string Phone;
  std::string Address2;
  std::string Payment;
  std::string Consignor;
  std::string ConsignAddress;
  std::string ConsignCity;
  std::string ConsignState;
  std::string ConsignZip;
  std::string ConsignPhone;
  double Investment = 0;
  double Expenses = 0;
  double AuctionFees = 0;
  double BankingFees = 0;
  double Commission = 0;

  bool operator==(const TSalesRecord&) const = default;
};

constexpr std::int32_t kSalesStoredFieldCount = 33;

// The stored fields of Sales in field-header order (declared sizes).
struct TSalesField {
  const char* Name;
  TFieldType Type;
  std::int32_t Size;  // declared characters for strings, 0 otherwise
};
extern const std::array<TSalesField, kSalesStoredFieldCount> kSalesFields;

// The definitions CreateTable takes for Sales: ID (AutoInc) first, then the
// 33 stored fields.
[[nodiscard]] std::vector<TaaFieldDef> SalesFieldDefs();
// The application's index "Index1" on Date;ItemNumber.
[[nodiscard]] std::vector<TaaIndexDef> SalesIndexDefs();

// The seven statuses and nine payment methods the sales window offers.
extern const std::array<const char*, 7> kSalesStatuses;
extern const std::array<const char*, 9> kSalesPaymentMethods;
// The 50 state codes.
extern const std::array<const char*, 50> kSalesStates;

// Deterministic sales: dates 2020-2026, prices with cents, US names and
// cities (Dallas about 1 %), about 20 % consigned with a commission of
// 0.1-0.4, some optional fields empty.
class TSalesGenerator {
 public:
  explicit TSalesGenerator(std::uint64_t seed);
  // The next sale (its ID is 0).
  [[nodiscard]] TSalesRecord Next();

 private:
  std::uint64_t Random();
  std::int32_t Range(std::int32_t low, std::int32_t high);  // inclusive
  double Uniform();                                         // [0, 1)
  double Cents(double value);
  std::string Digits(std::int32_t count);
  template <std::size_t N>
  const char* Pick(const std::array<const char*, N>& list) {
    return list[static_cast<std::size_t>(Range(0, static_cast<std::int32_t>(N) - 1))];
  }
  std::string PersonName();
  std::string Street();
  std::string City();

  std::uint64_t state_;
  std::uint64_t itemCounter_ = 0;
};

// The text of field `field` (0..32, field-header order): dates YYYY-MM-DD,
// numbers in their shortest round-trip form, booleans true/false, an empty
// field as "".
[[nodiscard]] std::string SalesFieldText(const TSalesRecord& record, std::int32_t field);
// CSV: a header line of the 33 field names, then one line per record, text
// fields quoted where they hold a comma or a quote; lines end in "\n".
[[nodiscard]] std::string SalesCsvHeader();
[[nodiscard]] std::string SalesCsvLine(const TSalesRecord& record);
[[nodiscard]] std::string GenerateSalesCsv(std::uint64_t seed, std::int32_t count);

// Puts sales into, and reads them from, record buffers of an open Sales
// table (any field order: fields are found by name once). The data manager
// must outlive this object.
class TSalesRecordBuffer {
 public:
  explicit TSalesRecordBuffer(const TDareDataManager& dataManager);

  // Writes every stored field and the null flags; the record ID is written
  // as record.ID. The buffer holds at least RecordSize bytes.
  void Fill(const TSalesRecord& record, std::uint8_t* buffer) const;
  [[nodiscard]] TSalesRecord Read(const std::uint8_t* buffer) const;

 private:
  const TDareDataManager& dataManager_;
  std::array<std::int32_t, kSalesStoredFieldCount> fieldNo_{};
};

}  // namespace bidlark::sample

// The sales table definition and the sales generator.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include "EngineTestSupport.h"
#include "engine/EngineTestAccess.h"
#include "sample/SalesSample.h"

using namespace bidlark::sample;

namespace bidlark::engine::test {
namespace {

// Checks the day-number conversion, the seeded sales generator and the CSV text, then sends
// generated records through a real table. TSalesGenerator hands out TSalesRecord values one at a
// time. TSalesRecordBuffer packs them into the table's record layout and unpacks them again, and
// SalesCsvLine turns them into text. Seeds are fixed, so the sampled shares asserted here come out
// the same on each run.
TEST(SalesSampleTest, DayNumbersCountFromTheFirstOfJanuaryOfYearOne) {
  EXPECT_EQ(DateToDayNumber({1, 1, 1}), 1);
  EXPECT_EQ(DateToDayNumber({1899, 12, 30}), 693594);
  EXPECT_EQ(DateToDayNumber({2000, 3, 1}) - DateToDayNumber({2000, 2, 28}), 2) << "2000 is a leap year";
  EXPECT_EQ(DateToDayNumber({1900, 3, 1}) - DateToDayNumber({1900, 2, 28}), 1) << "1900 is not";
  // The range holds the leap days of 2020 and 2024 and several year ends, the places where a
  // conversion and its inverse are likeliest to disagree.
  for (std::int32_t day = DateToDayNumber({2019, 12, 25}); day < DateToDayNumber({2027, 1, 5}); ++day) {
    ASSERT_EQ(DateToDayNumber(DayNumberToDate(day)), day);
  }
}

TEST(SalesSampleTest, TheSameSeedGivesTheSameSales) {
  TSalesGenerator a(42), b(42), c(43);
  bool differs = false;
  for (int i = 0; i < 200; ++i) {
    const TSalesRecord ra = a.Next();
    EXPECT_EQ(ra, b.Next());
    // Once a difference is found the short circuit stops calling c.Next(), so c falls behind. That
    // does no harm, because one differing record is enough.
    differs = differs || !(ra == c.Next());
  }
  EXPECT_TRUE(differs);
}

TEST(SalesSampleTest, SalesArePlausibleAndFitTheirFields) {
  constexpr int kCount = 20000;
  TSalesGenerator generator(7);
  std::set<std::string> states, statuses, payments;
  int dallas = 0, consigned = 0, withAddress2 = 0, shipped = 0;
  for (int i = 0; i < kCount; ++i) {
    const TSalesRecord r = generator.Next();
    SCOPED_TRACE(SalesCsvLine(r));
    for (std::int32_t f = 0; f < kSalesStoredFieldCount; ++f) {
      const TSalesField& field = kSalesFields[static_cast<std::size_t>(f)];
      if (field.Type == ftString) {
        ASSERT_LE(SalesFieldText(r, f).size(), static_cast<std::size_t>(field.Size)) << field.Name;
      }
    }
    ASSERT_GE(r.Date.Year, 2020);
    ASSERT_LE(r.Date.Year, 2026);
    for (double money :
         {r.Price, r.Shipping, r.Tax, r.Investment, r.Expenses, r.AuctionFees, r.BankingFees}) {
      ASSERT_GE(money, 0);
      // An exact comparison works because the nearest double to a whole number of cents survives
      // the trip: 12.34 becomes 1234 and then 12.34 again.
      ASSERT_EQ(std::round(money * 100) / 100, money) << "whole cents";
    }
    ASSERT_GE(r.Price, 1.0);
    ASSERT_FALSE(r.BuyersName.empty());
    ASSERT_EQ(r.Country, "USA");
    states.insert(r.State);
    statuses.insert(r.Status);
    payments.insert(r.Payment);
    dallas += r.City == "Dallas";
    withAddress2 += !r.Address2.empty();
    shipped += !r.Tracking.empty();
    if (!r.Consignor.empty()) {
      ++consigned;
      ASSERT_GE(r.Commission, 0.1);
      ASSERT_LE(r.Commission, 0.4);
      ASSERT_FALSE(r.ConsignCity.empty());
    } else {
      ASSERT_EQ(r.Commission, 0.0);
      ASSERT_TRUE(r.ConsignAddress.empty());
    }
  }
  // Set equality works both ways: each listed state has to turn up within the sample, and no
  // unlisted one may.
  EXPECT_EQ(states, std::set<std::string>(kSalesStates.begin(), kSalesStates.end()));
  EXPECT_EQ(statuses, std::set<std::string>(kSalesStatuses.begin(), kSalesStatuses.end()));
  EXPECT_EQ(payments, std::set<std::string>(kSalesPaymentMethods.begin(), kSalesPaymentMethods.end()));
  // With 20000 records this accepts 120 to 280 sales in Dallas; the next line accepts 3600 to 4400
  // consigned ones.
  EXPECT_NEAR(dallas / double(kCount), 0.01, 0.004);
  EXPECT_NEAR(consigned / double(kCount), 0.20, 0.02);
  EXPECT_GT(withAddress2, 0);
  EXPECT_LT(withAddress2, kCount / 2);
  EXPECT_GT(shipped, 0);
  EXPECT_LT(shipped, kCount);
}

TEST(SalesSampleTest, RecordsRoundTripThroughTheTable) {
  TEngineTestTable t(SalesFieldDefs(), SalesIndexDefs());
  TDareDataManager& dm = t.dm();
  const TSalesRecordBuffer buffers(dm);
  TSalesGenerator generator(3);
  std::vector<TSalesRecord> sales;
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(dm.GetRecordBufferSize()));
  for (int i = 0; i < 50; ++i) {
    sales.push_back(generator.Next());
    buffers.Fill(sales.back(), buffer.data());
    (void)dm.aaAddRecord(buffer.data(), 0);
    sales.back().ID = dm.GetRecordID(buffer.data());
  }
  t.Reopen();
  for (std::int32_t r = 0; r < 50; ++r) {
    const std::uint8_t* record = engine::TEngineTestAccess::RecordsArray(dm)->GetRecordDataPtr(r);
    EXPECT_EQ(buffers.Read(record), sales[static_cast<std::size_t>(r)]);
    // Empty texts are stored as null fields.
    EXPECT_EQ(dm.IsFieldNull(record, dm.InternalGetFieldNo("Address2")),
              sales[static_cast<std::size_t>(r)].Address2.empty());
  }
}

TEST(SalesSampleTest, CsvHasAHeaderAndQuotesWhereNeeded) {
  const std::string csv = GenerateSalesCsv(5, 10);
  EXPECT_EQ(csv.substr(0, csv.find('\n')),
            "ItemNumber,AuctionTitle,Date,BuyersName,Address,City,State,Zip,Price,"
            "Shipping,Tax,Shipped,Tracking,UserId,email,Completed,Country,Status,"
            "AreaCode,Phone,Address2,Payment,Consignor,ConsignAddress,ConsignCity,"
            "ConsignState,ConsignZip,ConsignPhone,Investment,Expenses,AuctionFees,"
            "BankingFees,Commission");
  // Ten records and the header make eleven line ends, so the last line is terminated too.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 11);
  TSalesRecord r;
  r.AuctionTitle = "Lamp, \"brass\"";
  r.Date = {2021, 3, 4};
  r.Price = 12.5;
  const std::string line = SalesCsvLine(r);
  // The item number is empty, so the line opens with a comma. The title is quoted for its comma,
  // and its inner quotes are doubled.
  EXPECT_EQ(line.substr(0, line.find(",2021")), ",\"Lamp, \"\"brass\"\"\"");
  EXPECT_NE(line.find(",2021-03-04,"), std::string::npos);
  EXPECT_NE(line.find(",12.5,0.0,"), std::string::npos);
}

}  // namespace
}  // namespace bidlark::engine::test

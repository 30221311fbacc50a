/*
 * Defines the Sales table, makes pseudo-random sales and turns them into CSV text or engine record
 * buffers. The order of kSalesFields ties the code together: a field's position there is the index
 * that SalesFieldText, Fill, Read and the two pointer lookups work with, Date and Completed being
 * handled apart. For CSV, Next() supplies records that SalesFieldText turns into text one field at
 * a time. For the engine, TSalesRecordBuffer maps each position to the open table's own field
 * number before it copies bytes. The generator carries its state from record to record, so a sale
 * depends on the seed and on how many were made before it.
 */
#include "sample/SalesSample.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "engine/DataManager.h"
#include "engine/support/LittleEndian.h"

namespace bidlark::sample {

using namespace engine;

// ---- the table ----

const std::array<TSalesField, kSalesStoredFieldCount> kSalesFields = {{
    {"ItemNumber", ftString, 10},   {"AuctionTitle", ftString, 45}, {"Date", ftDate, 0},
    {"BuyersName", ftString, 35},   {"Address", ftString, 35},      {"City", ftString, 35},
    {"State", ftString, 15},        {"Zip", ftString, 10},          {"Price", ftCurrency, 0},
    {"Shipping", ftCurrency, 0},    {"Tax", ftCurrency, 0},         {"Shipped", ftString, 35},
    {"Tracking", ftString, 35},     {"UserId", ftString, 35},       {"email", ftString, 35},
    {"Completed", ftBoolean, 0},    {"Country", ftString, 20},      {"Status", ftString, 35},
    {"AreaCode", ftString, 3},      {"Phone", ftString, 8},         {"Address2", ftString, 35},
    {"Payment", ftString, 25},      {"Consignor", ftString, 35},    {"ConsignAddress", ftString, 35},
    {"ConsignCity", ftString, 35},  {"ConsignState", ftString, 15}, {"ConsignZip", ftString, 10},
    {"ConsignPhone", ftString, 12}, {"Investment", ftCurrency, 0},  {"Expenses", ftCurrency, 0},
    {"AuctionFees", ftCurrency, 0}, {"BankingFees", ftCurrency, 0}, {"Commission", ftFloat, 0},
}};

std::vector<TaaFieldDef> SalesFieldDefs() {
  std::vector<TaaFieldDef> defs;
  // ID is added by hand because kSalesFields leaves it out, so position i there is entry i + 1
  // here: Price is 8 in the table and 9 in this list.
  defs.push_back({"ID", ftAutoInc, 0, false});
  for (const TSalesField& f : kSalesFields) defs.push_back({f.Name, f.Type, f.Size, false});
  return defs;
}

std::vector<TaaIndexDef> SalesIndexDefs() {
  return {{"Index1", "Date;ItemNumber", 0, "", ""}};
}

// The order matters to Next(): entries 3 to 5 must line up with kCarriers, and everything from
// entry 3 on counts as shipped.
const std::array<const char*, 7> kSalesStatuses = {
    "HOLD FOR ADDRESS", "HOLD FOR PAYMENT", "PAID READY TO SHIP", "SHIPPED USPS",
    "SHIPPED UPS",      "SHIPPED FEDEX",    "COMPLETED"};

// Next() compares the card names and Paypal by their exact text to decide on a banking fee, so a
// changed spelling here has to be changed there too.
const std::array<const char*, 9> kSalesPaymentMethods = {
    "Cash", "Check", "Money Order", "Visa", "Master card", "Discover", "Paypal", "Bidpay", "Bill Pay"};

const std::array<const char*, 50> kSalesStates = {
    "AL", "AK", "AZ", "AR", "CA", "CO", "CT", "DE", "FL", "GA", "HI", "ID", "IL", "IN", "IA", "KS", "KY",
    "LA", "ME", "MD", "MA", "MI", "MN", "MS", "MO", "MT", "NE", "NV", "NH", "NJ", "NM", "NY", "NC", "ND",
    "OH", "OK", "OR", "PA", "RI", "SC", "SD", "TN", "TX", "UT", "VT", "VA", "WA", "WV", "WI", "WY"};

// ---- the generator ----

namespace {

const std::array<const char*, 60> kFirstNames = {
    "James",   "Mary",      "Robert",  "Patricia",  "John",        "Jennifer", "Michael", "Linda",
    "David",   "Elizabeth", "William", "Barbara",   "Richard",     "Susan",    "Joseph",  "Jessica",
    "Thomas",  "Sarah",     "Charles", "Karen",     "Christopher", "Lisa",     "Daniel",  "Nancy",
    "Matthew", "Betty",     "Anthony", "Margaret",  "Mark",        "Sandra",   "Donald",  "Ashley",
    "Steven",  "Kimberly",  "Paul",    "Emily",     "Andrew",      "Donna",    "Joshua",  "Michelle",
    "Kenneth", "Carol",     "Kevin",   "Amanda",    "Brian",       "Dorothy",  "George",  "Melissa",
    "Timothy", "Deborah",   "Ronald",  "Stephanie", "Edward",      "Rebecca",  "Jason",   "Sharon",
    "Jeffrey", "Laura",     "Gregory", "Cynthia"};

const std::array<const char*, 60> kLastNames = {
    "Smith",     "Johnson",  "Williams",  "Brown",    "Jones",    "Garcia",   "Miller",   "Davis",
    "Rodriguez", "Martinez", "Hernandez", "Lopez",    "Gonzalez", "Wilson",   "Anderson", "Thomas",
    "Taylor",    "Moore",    "Jackson",   "Martin",   "Lee",      "Perez",    "Thompson", "White",
    "Harris",    "Sanchez",  "Clark",     "Ramirez",  "Lewis",    "Robinson", "Walker",   "Young",
    "Allen",     "King",     "Wright",    "Scott",    "Torres",   "Nguyen",   "Hill",     "Flores",
    "Green",     "Adams",    "Nelson",    "Baker",    "Hall",     "Rivera",   "Campbell", "Mitchell",
    "Carter",    "Roberts",  "Gomez",     "Phillips", "Evans",    "Turner",   "Diaz",     "Parker",
    "Cruz",      "Edwards",  "Collins",   "Reyes"};

// Without Dallas, which is picked on its own about once in a hundred.
const std::array<const char*, 60> kCities = {
    "New York",       "Los Angeles", "Chicago",          "Houston",     "Phoenix",
    "Philadelphia",   "San Antonio", "San Diego",        "San Jose",    "Austin",
    "Jacksonville",   "Fort Worth",  "Columbus",         "Charlotte",   "Indianapolis",
    "San Francisco",  "Seattle",     "Denver",           "Nashville",   "Oklahoma City",
    "El Paso",        "Boston",      "Portland",         "Las Vegas",   "Detroit",
    "Memphis",        "Louisville",  "Baltimore",        "Milwaukee",   "Albuquerque",
    "Tucson",         "Fresno",      "Sacramento",       "Kansas City", "Mesa",
    "Atlanta",        "Omaha",       "Colorado Springs", "Raleigh",     "Long Beach",
    "Virginia Beach", "Miami",       "Oakland",          "Minneapolis", "Tulsa",
    "Bakersfield",    "Wichita",     "Arlington",        "Aurora",      "Tampa",
    "New Orleans",    "Cleveland",   "Honolulu",         "Anaheim",     "Lexington",
    "Stockton",       "Henderson",   "Saint Paul",       "Cincinnati",  "Syracuse"};

const std::array<const char*, 24> kStreetNames = {
    "Main",  "Oak",      "Pine",    "Maple",   "Cedar",  "Elm",    "Washington", "Lake",
    "Hill",  "Park",     "Walnut",  "Mill",    "Church", "Spring", "Ridge",      "Sunset",
    "River", "Highland", "Jackson", "Lincoln", "Meadow", "Forest", "Cherry",     "Willow"};
const std::array<const char*, 8> kStreetKinds = {"St", "Ave", "Rd", "Dr", "Ln", "Blvd", "Ct", "Pl"};
const std::array<const char*, 5> kUnitKinds = {"Apt", "Suite", "Unit", "Rm", "Lot"};

const std::array<const char*, 14> kAdjectives = {
    "Vintage",   "Antique", "Rare",      "Mint",     "Boxed",       "Signed",   "Old",
    "Primitive", "Estate",  "Victorian", "Art Deco", "Mid Century", "Handmade", "Original"};
const std::array<const char*, 12> kMaterials = {"Oak",       "Brass",     "Pewter",  "Silver",
                                                "Cast Iron", "Porcelain", "Glass",   "Tin",
                                                "Walnut",    "Copper",    "Leather", "Ceramic"};
const std::array<const char*, 20> kItems = {
    "Sewing Machine", "Clock",     "Sign",       "Lamp",    "Tea Set",   "Pocket Watch", "Radio",
    "Camera",         "Music Box", "Typewriter", "Mirror",  "Toy Truck", "Doll",         "Jewelry Box",
    "Candlesticks",   "Vase",      "Coin Bank",  "Lantern", "Globe",     "Fountain Pen"};
// The non-empty suffixes bring their own leading space, because Next() appends them without one.
// The longest title, "Mid Century Porcelain Sewing Machine w/ Box", has 43 characters and fits the
// 45 declared for AuctionTitle; longer words need that sum checked again.
const std::array<const char*, 6> kTitleSuffixes = {"", "", " NR", " LOT", " L@@K", " w/ Box"};

const std::array<const char*, 7> kDomains = {"gmail.com",   "yahoo.com", "aol.com", "hotmail.com",
                                             "outlook.com", "msn.com",   "att.net"};

struct TCarrier {
  const char* Status;
  const char* Services[3];
};
// Rows follow entries 3 to 5 of kSalesStatuses, since Next() picks the row as status - 3.
const std::array<TCarrier, 3> kCarriers = {{
    {"SHIPPED USPS", {"USPS Priority", "USPS First Class", "USPS Media Mail"}},
    {"SHIPPED UPS", {"UPS Ground", "UPS 2nd Day Air", "UPS Next Day Air"}},
    {"SHIPPED FEDEX", {"FedEx Ground", "FedEx Home Delivery", "FedEx Express"}},
}};

// Drops spaces, apostrophes and full stops and lowers only ASCII A to Z, so the result does not
// depend on the locale: "MarySmith" becomes "marysmith".
std::string lowerNoSpaces(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' || c == '\'' || c == '.') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  }
  return out;
}

std::string twoDigits(std::int32_t v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

}  // namespace

// XOR with a constant is reversible, so two different seeds can't start from the same state.
TSalesGenerator::TSalesGenerator(std::uint64_t seed) : state_(seed ^ 0x5DEECE66Dull) {}

// Each call moves state_ on by one step, and all the random choices draw from this one stream.
// Adding or removing a draw anywhere therefore changes the values that follow, in this record and
// in later ones.
std::uint64_t TSalesGenerator::Random() {
  // splitmix64: fixed arithmetic, the same sequence everywhere.
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  // The arithmetic relies on unsigned 64-bit wrap-around. Each shift-and-XOR and each odd
  // multiplier can be undone, so different states give different results.
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Needs low <= high; with high = low - 1 the span would be 0 and the remainder undefined. The span
// is worked out in 64 bits so that even the full 32-bit range doesn't overflow. For Range(1, 10)
// the span is 10, and a draw ending in 7 gives 1 + 7 = 8.
std::int32_t TSalesGenerator::Range(std::int32_t low, std::int32_t high) {
  const auto span = static_cast<std::uint64_t>(static_cast<std::int64_t>(high) - low + 1);
  return static_cast<std::int32_t>(low + static_cast<std::int64_t>(Random() % span));
}

double TSalesGenerator::Uniform() {
  // Keeps the top 53 bits, as many as a double holds exactly, so the largest result is 1 - 2^-53
  // and 1.0 is not reached.
  return static_cast<double>(Random() >> 11) * 0x1.0p-53;
}

double TSalesGenerator::Cents(double value) {
  // Rounds to the double nearest a whole number of cents: 7.128 becomes 712.8, then 713, then
  // 7.13. That lets numberText print "7.13" without a tail of digits.
  return std::round(value * 100.0) / 100.0;
}

// Builds text rather than a number so that leading zeros survive, as in the Zip "00412".
std::string TSalesGenerator::Digits(std::int32_t count) {
  std::string s;
  for (std::int32_t i = 0; i < count; ++i) s.push_back(static_cast<char>('0' + Range(0, 9)));
  return s;
}

std::string TSalesGenerator::PersonName() {
  return std::string(Pick(kFirstNames)) + " " + Pick(kLastNames);
}

std::string TSalesGenerator::Street() {
  return std::to_string(Range(100, 19999)) + " " + Pick(kStreetNames) + " " + Pick(kStreetKinds);
}

std::string TSalesGenerator::City() {
  return Range(0, 99) == 0 ? "Dallas" : Pick(kCities);
}

// Some draws happen only inside branches, so records use differing numbers of them. Record n can
// be reached only by generating the ones before it.
TSalesRecord TSalesGenerator::Next() {
  TSalesRecord r;
  // Item numbers rise by a prime step through the nine-digit range.
  r.ItemNumber = std::to_string(100000000 + (itemCounter_++ * 7919u) % 900000000u);
  r.AuctionTitle =
      std::string(Pick(kAdjectives)) + " " + Pick(kMaterials) + " " + Pick(kItems) + Pick(kTitleSuffixes);
  const std::int32_t first = DateToDayNumber({2020, 1, 1});
  const std::int32_t last = DateToDayNumber({2026, 12, 31});
  // Drawing a day number gives each of the 2557 days the same weight and needs no care for month
  // lengths. The number is kept because the shipping date is counted from it.
  const std::int32_t saleDay = Range(first, last);
  r.Date = DayNumberToDate(saleDay);

  // The two names are drawn separately, not through PersonName(), because UserId is built from the
  // same pair.
  const std::string firstName = Pick(kFirstNames);
  const std::string lastName = Pick(kLastNames);
  r.BuyersName = firstName + " " + lastName;
  r.Address = Street();
  r.City = City();
  r.State = Pick(kSalesStates);
  r.Zip = Digits(5);
  if (Range(0, 99) < 15) r.Address2 = std::string(Pick(kUnitKinds)) + " " + std::to_string(Range(1, 999));
  r.Country = "USA";
  r.AreaCode = std::to_string(Range(201, 989));
  r.Phone = Digits(3) + "-" + Digits(4);
  r.UserId = lowerNoSpaces(firstName + lastName) + std::to_string(Range(100, 999));
  // The longest case just fits the 35 characters declared for email: "christopher" and "rodriguez"
  // make 20, the number 3, the "@" 1 and "hotmail.com" 11. A longer name or domain in the lists
  // would break that limit.
  r.email = r.UserId + "@" + Pick(kDomains);

  // Prices spread over three decades, from a dollar to about two thousand.
  r.Price = Cents(std::max(1.0, std::exp(Uniform() * std::log(2000.0))));
  r.Shipping = Range(0, 3) == 0 ? 0.0 : Cents(3.5 + Uniform() * 26.5);
  // Three sales in ten have no tax; the rest get a random share of up to 8.25 % of the price, so
  // at most 16.50 on a price of 200.
  r.Tax = Range(0, 9) < 3 ? 0.0 : Cents(r.Price * Uniform() * 0.0825);
  r.Payment = Pick(kSalesPaymentMethods);

  // The index is kept, not just the text, because the shipping step below works from it.
  const std::int32_t status = Range(0, static_cast<std::int32_t>(kSalesStatuses.size()) - 1);
  r.Status = kSalesStatuses[static_cast<std::size_t>(status)];
  r.Completed = r.Status == std::string("COMPLETED");
  const bool shipped = status >= 3;
  if (shipped) {
    // Statuses 3 to 5 name their carrier, so 4, "SHIPPED UPS", takes row 1. Status 6, "COMPLETED",
    // names none and gets a random row.
    const TCarrier& carrier = status <= 5 ? kCarriers[static_cast<std::size_t>(status - 3)]
                                          : kCarriers[static_cast<std::size_t>(Range(0, 2))];
    // Adding to the day number carries over month and year ends: a sale of 2026-12-31 can ship as
    // late as 2027-01-10, past the last sale date.
    const TSalesDate shipDate = DayNumberToDate(saleDay + Range(1, 10));
    r.Shipped = std::string(carrier.Services[Range(0, 2)]) + " " + twoDigits(shipDate.Month) + "/" +
                twoDigits(shipDate.Day) + "/" + std::to_string(shipDate.Year);
    r.Tracking = Digits(Range(20, 22));
  }

  // A consigned sale gets a commission and any other may get an investment, never both. The second
  // test runs only for the 80 % not consigned, so about 48 % of all sales have an investment.
  if (Range(0, 99) < 20) {
    switch (Range(0, 3)) {
      case 0:
        r.Consignor = std::string(Pick(kLastNames)) + " Estate";
        break;
      case 1:
        r.Consignor = PersonName() + " Trust";
        break;
      case 2:
        r.Consignor = std::string(Pick(kLastNames)) + " & Sons";
        break;
      default:
        r.Consignor = PersonName();
        break;
    }
    r.ConsignAddress = Street();
    r.ConsignCity = City();
    r.ConsignState = Pick(kSalesStates);
    r.ConsignZip = Digits(5);
    r.ConsignPhone = Digits(3) + "-" + Digits(3) + "-" + Digits(4);
    // Rounded to thousandths rather than with Cents(), which would turn a rate of 0.237 into 0.24.
    r.Commission = std::round((0.1 + Uniform() * 0.3) * 1000.0) / 1000.0;
  } else if (Range(0, 9) < 6) {
    r.Investment = Cents(r.Price * (0.1 + Uniform() * 0.6));
  }
  r.Expenses = Range(0, 4) == 0 ? Cents(Uniform() * 10.0) : 0.0;
  r.AuctionFees = Cents(r.Price * (0.08 + Uniform() * 0.02));
  const bool card = r.Payment == std::string("Visa") || r.Payment == std::string("Master card") ||
                    r.Payment == std::string("Discover") || r.Payment == std::string("Paypal");
  // A price of 100.00 gives 2.90 + 0.30 = 3.20. The price was already rounded to cents, so the fee
  // matches the stored figure.
  r.BankingFees = card ? Cents(r.Price * 0.029 + 0.30) : 0.0;
  return r;
}

// ---- text and CSV ----

namespace {

std::string numberText(double v) {
  char buffer[64];
  // to_chars writes no terminating zero, so the string is cut at result.ptr.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
  std::string s(buffer, result.ptr);
  // Marks whole numbers as decimals: 12 becomes "12.0" and 0 becomes "0.0". The "e" is checked too
  // because the shortest form of 100000 is "1e+05", which must stay as it is.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// The member of a text field, or nullptr for the other fields; const-ness
// follows the record's.
template <typename R>
auto textField(R& r, std::int32_t field) -> decltype(&r.ItemNumber) {
  // Case numbers are positions in kSalesFields, so moving a field there means renumbering here and
  // in numberFieldPtr. A wrong number still compiles and silently swaps two fields.
  switch (field) {
    case 0:
      return &r.ItemNumber;
    case 1:
      return &r.AuctionTitle;
    case 3:
      return &r.BuyersName;
    case 4:
      return &r.Address;
    case 5:
      return &r.City;
    case 6:
      return &r.State;
    case 7:
      return &r.Zip;
    case 11:
      return &r.Shipped;
    case 12:
      return &r.Tracking;
    case 13:
      return &r.UserId;
    case 14:
      return &r.email;
    case 16:
      return &r.Country;
    case 17:
      return &r.Status;
    case 18:
      return &r.AreaCode;
    case 19:
      return &r.Phone;
    case 20:
      return &r.Address2;
    case 21:
      return &r.Payment;
    case 22:
      return &r.Consignor;
    case 23:
      return &r.ConsignAddress;
    case 24:
      return &r.ConsignCity;
    case 25:
      return &r.ConsignState;
    case 26:
      return &r.ConsignZip;
    case 27:
      return &r.ConsignPhone;
    default:
      return nullptr;
  }
}

// Serves the currency fields and Commission alike, as the record holds them all as double. Callers
// use nullptr as the sign to try textField next.
template <typename R>
auto numberFieldPtr(R& r, std::int32_t field) -> decltype(&r.Price) {
  switch (field) {
    case 8:
      return &r.Price;
    case 9:
      return &r.Shipping;
    case 10:
      return &r.Tax;
    case 28:
      return &r.Investment;
    case 29:
      return &r.Expenses;
    case 30:
      return &r.AuctionFees;
    case 31:
      return &r.BankingFees;
    case 32:
      return &r.Commission;
    default:
      return nullptr;
  }
}

// Neither lookup covers these two positions, so callers test for them first; otherwise both fields
// would fall through as unknown.
constexpr std::int32_t kDateField = 2;
constexpr std::int32_t kCompletedField = 15;

}  // namespace

std::string SalesFieldText(const TSalesRecord& record, std::int32_t field) {
  if (field == kDateField) {
    const TSalesDate& d = record.Date;
    return std::to_string(d.Year) + "-" + twoDigits(d.Month) + "-" + twoDigits(d.Day);
  }
  if (field == kCompletedField) return record.Completed ? "true" : "false";
  if (const double* v = numberFieldPtr(record, field)) return numberText(*v);
  if (const std::string* text = textField(record, field)) return *text;
  // Reached for an index outside 0 to 32.
  return "";
}

std::string SalesCsvHeader() {
  std::string line;
  for (std::size_t i = 0; i < kSalesFields.size(); ++i) {
    if (i > 0) line += ',';
    line += kSalesFields[i].Name;
  }
  return line + "\n";
}

std::string SalesCsvLine(const TSalesRecord& record) {
  std::string line;
  for (std::int32_t i = 0; i < kSalesStoredFieldCount; ++i) {
    if (i > 0) line += ',';
    const std::string text = SalesFieldText(record, i);
    // A line break also forces quotes, since it would otherwise end the record early. Inner quotes
    // are doubled: 5" Vase, Old is written as "5"" Vase, Old".
    if (text.find_first_of(",\"\n") != std::string::npos) {
      line += '"';
      for (char c : text) {
        if (c == '"') line += '"';
        line += c;
      }
      line += '"';
    } else {
      line += text;
    }
  }
  return line + "\n";
}

// Each call starts a new generator, so the first item number is 100000000 whatever the seed. A
// count of 0 or less gives the header alone.
std::string GenerateSalesCsv(std::uint64_t seed, std::int32_t count) {
  TSalesGenerator generator(seed);
  std::string csv = SalesCsvHeader();
  for (std::int32_t i = 0; i < count; ++i) csv += SalesCsvLine(generator.Next());
  return csv;
}

// ---- record buffers ----

TSalesRecordBuffer::TSalesRecordBuffer(const TDareDataManager& dataManager) : dataManager_(dataManager) {
  // The open table must have all 33 names, because Fill and Read use these numbers directly as
  // indexes.
  for (std::size_t i = 0; i < kSalesFields.size(); ++i)
    fieldNo_[i] = dataManager.InternalGetFieldNo(kSalesFields[i].Name);
}

void TSalesRecordBuffer::Fill(const TSalesRecord& record, std::uint8_t* buffer) const {
  const TDareDataManager& dm = dataManager_;
  // Clearing has to come first: the text copy below writes no terminator or padding and relies on
  // these zeros, and old bytes in a reused buffer would otherwise remain after a shorter text.
  std::memset(buffer, 0, static_cast<std::size_t>(dm.GetRecordSize()));
  for (std::int32_t i = 0; i < kSalesStoredFieldCount; ++i) {
    const std::int32_t f = fieldNo_[static_cast<std::size_t>(i)];
    const FieldHeaderType& header = dm.GetFields()[static_cast<std::size_t>(f)];
    std::uint8_t* p = buffer + dm.GetFieldOffset(f);
    if (i == kDateField) {
      le::StoreI32(p, DateToDayNumber(record.Date));
    } else if (i == kCompletedField) {
      le::Store<std::int16_t>(p, record.Completed ? 1 : 0);
    } else if (const double* v = numberFieldPtr(record, i)) {
      le::StoreF64(p, *v);
    } else if (const std::string* textPtr = textField(record, i)) {
      const std::string& text = *textPtr;
      // Only empty text is marked null; a price of 0.0 or a false Completed is stored as a real
      // value.
      if (text.empty()) {
        dm.SetFieldNull(buffer, f, true);
      } else {
        // Copies at most Size - 1 bytes, so the last one keeps its zero from the memset and longer
        // text is cut. With a Size of 11, ten characters fit.
        std::memcpy(p, text.data(), std::min(text.size(), static_cast<std::size_t>(header.Size - 1)));
      }
    }
  }
  dm.SetRecordID(buffer, record.ID);
}

// Nulls come back as the record's defaults: an unset date, false, 0.0 or empty text. A null number
// and a stored zero therefore can't be told apart afterwards.
TSalesRecord TSalesRecordBuffer::Read(const std::uint8_t* buffer) const {
  const TDareDataManager& dm = dataManager_;
  TSalesRecord r;
  r.ID = dm.GetRecordID(buffer);
  for (std::int32_t i = 0; i < kSalesStoredFieldCount; ++i) {
    const std::int32_t f = fieldNo_[static_cast<std::size_t>(i)];
    const std::uint8_t* p = buffer + dm.GetFieldOffset(f);
    const bool isNull = dm.IsFieldNull(buffer, f);
    if (i == kDateField) {
      if (!isNull) r.Date = DayNumberToDate(le::LoadI32(p));
    } else if (i == kCompletedField) {
      // Fill writes 1, but any value other than zero is read as true.
      r.Completed = !isNull && le::Load<std::int16_t>(p) != 0;
    } else if (double* v = numberFieldPtr(r, i)) {
      *v = isNull ? 0.0 : le::LoadF64(p);
    } else if (std::string* text = textField(r, i); text != nullptr && !isNull) {
      const auto size = static_cast<std::size_t>(dm.GetFields()[static_cast<std::size_t>(f)].Size);
      // The search stops at the field's Size, so a field filled to its last byte with no zero is
      // read whole without running into the next one. With Size 11, "Boston" and its padding give
      // a length of 6.
      const void* zero = std::memchr(p, 0, size);
      const std::size_t length =
          zero != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - p) : size;
      text->assign(reinterpret_cast<const char*>(p), length);
    }
  }
  return r;
}

}  // namespace bidlark::sample

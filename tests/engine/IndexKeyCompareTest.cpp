/*
 * Checks that three ways of ordering records by an index key agree: the direct comparison, the
 * short key images and the encoded sort keys. Layout builds raw records byte by byte and compiles
 * keys over them, so no table is needed. The parameterized cases state the expected sign for
 * single pairs, the plain tests cover key options, text limits and bad headers, and ForRandomKeys
 * hands random keys and records to two checks that take the comparison as their reference. Locale
 * settings outlive a single test, so ForRandomKeys puts the defaults back when it ends.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "codec/Exception.h"
#include "engine/collation/LocaleSettings.h"
#include "engine/index/IndexSortKeys.h"
#include "engine/index/KeyCompare.h"
#include "engine/index/KeyImages.h"

namespace bidlark::engine {
namespace {

// A record layout with one field of every key type.
enum Field : std::int32_t {
  // The values must follow the order of the defs table in Layout, because each one serves as an
  // index into fields, offsets and the null bits.
  kString,
  kSmallint,
  kInteger,
  kWord,
  kBoolean,
  kFloat,
  kCurrency,
  kDate,
  kTime,
  kDateTime,
  kWide,
  kLargeint,
  kBCD,
  // Being one past the last field, it is also the smallest field number that a header may not use.
  kFieldCount
};

// A record holds the packed fields, then a four-byte record ID at dataSize, then one null bit per
// field from dataSize + 4. The sizes add up to 89, so the ID starts at byte 89 and the null bits
// at byte 93.
struct Layout {
  std::vector<FieldHeaderType> fields;
  std::vector<std::int32_t> offsets;
  std::int32_t dataSize = 0;

  Layout() {
    const std::pair<std::uint8_t, std::int32_t> defs[kFieldCount] = {
        {ftString, 11},     {ftSmallint, 2}, {ftInteger, 4}, {ftWord, 2}, {ftBoolean, 2},
        {ftFloat, 8},       {ftCurrency, 8}, {ftDate, 8},    {ftTime, 8}, {ftDateTime, 8},
        {ftWideString, 12}, {ftLargeint, 8}, {ftBCD, 8}};
    for (const auto& [type, size] : defs) {
      FieldHeaderType f;
      f.Name = "F" + std::to_string(fields.size());
      f.FieldType = type;
      f.Size = size;
      // Stored before the size is added, so it is the field's start: 0 for the string, 11 for the
      // smallint, 13 for the integer. Fields are not aligned, which is why the setters copy with
      // memcpy.
      offsets.push_back(dataSize);
      dataSize += size;
      fields.push_back(f);
    }
  }

  // The 32 extra bytes leave room for the ID and the null bits; 13 fields need 4 + 2 of them.
  [[nodiscard]] std::vector<std::uint8_t> Blank() const {
    // Every field starts out null, as a blank record does.
    std::vector<std::uint8_t> r(static_cast<std::size_t>(dataSize + 32), 0);
    // A set bit means null. The setters clear it, so a field that no setter touched stays null.
    for (std::int32_t f = 0; f < kFieldCount; ++f) SetBit(r.data() + dataSize + 4, f, true);
    return r;
  }

  // Copies sizeof(T) bytes without looking at the field's size, so T must not be wider than the
  // field: a plain int written to the two-byte smallint would spill into the integer behind it. A
  // narrower T, such as an int32 date in its eight bytes, leaves the rest as it was.
  template <typename T>
  void Set(std::vector<std::uint8_t>& r, std::int32_t field, T value) const {
    std::memcpy(r.data() + offsets[static_cast<std::size_t>(field)], &value, sizeof(T));
    SetBit(r.data() + dataSize + 4, field, false);
  }
  // The terminating zero is copied too, so the 11-byte string field takes at most 10 characters.
  // Bytes behind the terminator keep their old content.
  void SetText(std::vector<std::uint8_t>& r, std::int32_t field, const std::string& s) const {
    std::memcpy(r.data() + offsets[static_cast<std::size_t>(field)], s.c_str(), s.size() + 1);
    SetBit(r.data() + dataSize + 4, field, false);
  }
  // Sizes are in two-byte units: the 12-byte field holds five units and the terminator, so
  // u"abcde" fills it exactly.
  void SetWide(std::vector<std::uint8_t>& r, std::int32_t field, const std::u16string& s) const {
    std::memcpy(r.data() + offsets[static_cast<std::size_t>(field)], s.c_str(), (s.size() + 1) * 2);
    SetBit(r.data() + dataSize + 4, field, false);
  }
  // The ID has no null bit, so there is none to clear here.
  void SetID(std::vector<std::uint8_t>& r, std::int32_t id) const {
    std::memcpy(r.data() + dataSize, &id, 4);
  }

  // Field number -1 stands for the record ID. The two lists give one flag per key field and may be
  // shorter than fieldNos, in which case the remaining fields stay ascending and case-sensitive;
  // allCi and allDesc set the flags for the whole index instead.
  [[nodiscard]] TaaIndexKey Key(std::vector<std::int32_t> fieldNos, std::vector<bool> ascending = {},
                                std::vector<bool> ci = {}, bool allCi = false, bool allDesc = false) const {
    IndexHeaderType h;
    h.Name = "ix";
    h.FieldCount = static_cast<std::int32_t>(fieldNos.size());
    h.FieldNumbers = fieldNos;
    // One bit per key field, rounded up to whole bytes: 1 to 8 fields take one byte, 9 take two.
    // The lists must not run past these bits.
    h.AscendingBits.assign((fieldNos.size() + 7) / 8, 0xFF);
    h.CaseInsensitiveBits.assign((fieldNos.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < ascending.size(); ++i)
      SetBit(h.AscendingBits.data(), static_cast<int>(i), ascending[i]);
    for (std::size_t i = 0; i < ci.size(); ++i)
      SetBit(h.CaseInsensitiveBits.data(), static_cast<int>(i), ci[i]);
    h.CaseInsensitive = allCi;
    h.Descending = allDesc;
    return CompileIndexKey(h, fields, offsets, dataSize);
  }
};

using Setter = std::function<void(const Layout&, std::vector<std::uint8_t>&)>;

// One pair of records with its result. The setters write to the records later, in SetUp, so a case
// holds no record bytes itself.
struct TypeCase {
  const char* name;
  Field field;
  Setter a, b;
  int expected;  // compare(A, B), ascending
};

// Captures by value, because the setter runs long after the arguments are gone. T decides how many
// bytes are written, so the cases for small integers name it explicitly instead of letting it be
// deduced as int.
template <typename T>
Setter Value(Field f, T v) {
  return [f, v](const Layout& l, std::vector<std::uint8_t>& r) { l.Set(r, f, v); };
}
Setter Text(Field f, std::string v) {
  return [f, v](const Layout& l, std::vector<std::uint8_t>& r) { l.SetText(r, f, v); };
}
Setter Wide(Field f, std::u16string v) {
  return [f, v](const Layout& l, std::vector<std::uint8_t>& r) { l.SetWide(r, f, v); };
}
// Does nothing, which is enough because a blank record has its null bits set already.
Setter Null() {
  return [](const Layout&, std::vector<std::uint8_t>&) {};
}
// Writes raw bytes for contents that a typed value would hide, such as a boolean whose second byte
// is not zero.
Setter Bytes(Field f, std::vector<std::uint8_t> bytes) {
  return [f, bytes](const Layout& l, std::vector<std::uint8_t>& r) {
    std::memcpy(r.data() + l.offsets[f], bytes.data(), bytes.size());
    SetBit(r.data() + l.dataSize + 4, f, false);
  };
}

// The case's two records, A and B.
class IndexKeyTypeTest : public testing::TestWithParam<TypeCase> {
 protected:
  void SetUp() override {
    // Comes before any comparison, since the text cases are stated for the default locale and an
    // earlier test may have set another.
    SetLocaleSettings(TaaLocaleSettings{});
    GetParam().a(l, a);
    GetParam().b(l, b);
  }

  // Must be declared before a and b: members are initialized in this order, and both records are
  // made by l.Blank().
  const Layout l;
  std::vector<std::uint8_t> a = l.Blank();
  std::vector<std::uint8_t> b = l.Blank();
};

// Swapping the records must flip the sign, and so must a cleared ascending bit or the index-wide
// descending flag. The results are compared as exact values, so the comparison has to return -1, 0
// or 1, not just any negative or positive number.
TEST_P(IndexKeyTypeTest, ComparesByTheFieldType) {
  const TypeCase& t = GetParam();
  const TaaIndexKey asc = l.Key({t.field});
  const TaaIndexKey desc = l.Key({t.field}, {false});
  const TaaIndexKey allDesc = l.Key({t.field}, {}, {}, false, true);
  EXPECT_EQ(CompareRecordKeys(asc, a.data(), b.data()), t.expected);
  EXPECT_EQ(CompareRecordKeys(asc, b.data(), a.data()), -t.expected);
  EXPECT_EQ(CompareRecordKeys(desc, a.data(), b.data()), -t.expected);
  EXPECT_EQ(CompareRecordKeys(allDesc, a.data(), b.data()), -t.expected);
}

// Whether the images of a and b under key agree with the comparison: a
// difference of images gives its sign, and equal images of a key that lies
// wholly in its image mean equal keys.
testing::AssertionResult ImagesAgree(const TaaIndexKey& key, const std::uint8_t* a, const std::uint8_t* b) {
  const TaaKeyImager imager(key);
  // Counts as a failure, so a key for which images are not supported cannot pass unnoticed.
  if (!imager.Supported()) return testing::AssertionFailure() << "no images";
  bool completeA = false;
  bool completeB = false;
  const std::uint64_t ia = imager.Image(a, completeA);
  const std::uint64_t ib = imager.Image(b, completeB);
  const int full = CompareRecordKeys(key, a, b);
  const int byImage = CompareKeyImages(ia, ib);
  // Also catches images that differ while the comparison says equal, as could happen with -0.0 and
  // 0.0.
  if (byImage != 0 && byImage != full) {
    return testing::AssertionFailure() << "images give " << byImage << ", the comparison " << full;
  }
  // One complete image is enough to demand equal keys. When both are incomplete, equal images
  // prove nothing and the pair passes whatever the comparison gives, for example two texts that
  // part only after their first bytes.
  if (byImage == 0 && (completeA || completeB) && full != 0) {
    return testing::AssertionFailure() << "equal complete images, the comparison gives " << full;
  }
  return testing::AssertionSuccess();
}

// The reference is the comparison under each key, not t.expected, since the case-insensitive key
// turns a pair such as "abc" and "ABC" into a tie. In the last key both record IDs are zero, so
// the descending field behind the ID still decides.
TEST_P(IndexKeyTypeTest, ImagesNeverContradictTheComparison) {
  const TypeCase& t = GetParam();
  for (const TaaIndexKey& key : {l.Key({t.field}), l.Key({t.field}, {false}), l.Key({t.field}, {}, {true}),
                                 l.Key({t.field, kInteger}), l.Key({-1, t.field}, {true, false})}) {
    EXPECT_TRUE(ImagesAgree(key, a.data(), b.data()));
    EXPECT_TRUE(ImagesAgree(key, b.data(), a.data()));
  }
}

// Each name becomes part of a test name, so it must be unique and use only letters, digits and
// underscores. The datetime pairs show the rounding: 1000.2 and 999.9 both become 1000 and tie,
// while 1000.6 becomes 1001 and follows 1000.4, which becomes 1000. The null cases use the
// smallest integer and the empty text, the lowest values there are, to show that null still comes
// first.
INSTANTIATE_TEST_SUITE_P(
    Cases, IndexKeyTypeTest,
    testing::Values(
        TypeCase{"string", kString, Text(kString, "Austin"), Text(kString, "Boston"), -1},
        TypeCase{"string_case", kString, Text(kString, "abc"), Text(kString, "ABC"), -1},
        TypeCase{"smallint_signed", kSmallint, Value<std::int16_t>(kSmallint, -5),
                 Value<std::int16_t>(kSmallint, 3), -1},
        TypeCase{"integer_signed", kInteger, Value<std::int32_t>(kInteger, -70000),
                 Value<std::int32_t>(kInteger, 2), -1},
        TypeCase{"word_unsigned", kWord, Value<std::uint16_t>(kWord, 65535), Value<std::uint16_t>(kWord, 1),
                 1},
        TypeCase{"boolean_false_first", kBoolean, Value<std::uint16_t>(kBoolean, 0),
                 Value<std::uint16_t>(kBoolean, 1), -1},
        // Only the first byte counts; any non-zero byte is true.
        TypeCase{"boolean_first_byte_only", kBoolean, Bytes(kBoolean, {1, 0}), Bytes(kBoolean, {1, 7}), 0},
        TypeCase{"boolean_true_values_equal", kBoolean, Bytes(kBoolean, {1, 0}), Bytes(kBoolean, {255, 0}),
                 0},
        TypeCase{"boolean_second_byte_ignored", kBoolean, Bytes(kBoolean, {0, 9}), Bytes(kBoolean, {1, 0}),
                 -1},
        TypeCase{"float", kFloat, Value(kFloat, 1.5), Value(kFloat, -2.25), 1},
        TypeCase{"currency", kCurrency, Value(kCurrency, 19.99), Value(kCurrency, 19.99), 0},
        TypeCase{"date_days", kDate, Value<std::int32_t>(kDate, 738000), Value<std::int32_t>(kDate, 738001),
                 -1},
        TypeCase{"time_ms", kTime, Value<std::int32_t>(kTime, 3600000), Value<std::int32_t>(kTime, 60000), 1},
        TypeCase{"datetime_rounds_to_ms", kDateTime, Value(kDateTime, 1000.2), Value(kDateTime, 999.9), 0},
        TypeCase{"datetime_ms_differ", kDateTime, Value(kDateTime, 1000.6), Value(kDateTime, 1000.4), 1},
        TypeCase{"wide", kWide, Wide(kWide, u"apple"), Wide(kWide, u"Apple"), -1},
        TypeCase{"largeint", kLargeint, Value<std::int64_t>(kLargeint, -(1LL << 40)),
                 Value<std::int64_t>(kLargeint, 1), -1},
        TypeCase{"bcd_has_no_order", kBCD, Value<std::int64_t>(kBCD, 5), Value<std::int64_t>(kBCD, 9), 0},
        TypeCase{"null_before_value", kInteger, Null(), Value<std::int32_t>(kInteger, -2147483647 - 1), -1},
        TypeCase{"null_before_empty_text", kString, Null(), Text(kString, ""), -1},
        TypeCase{"nulls_equal", kFloat, Null(), Null(), 0},
        // Values whose first key bytes agree, and the edges of the number
        // encodings: what an image must not decide wrongly.
        TypeCase{"string_beyond_eight_bytes", kString, Text(kString, "abcdefgh"), Text(kString, "abcdefgz"),
                 -1},
        TypeCase{"string_prefix_first", kString, Text(kString, "abc"), Text(kString, "abcd"), -1},
        TypeCase{"string_empty_before_any", kString, Text(kString, ""), Text(kString, "\x01"), -1},
        TypeCase{"wide_beyond_eight_bytes", kWide, Wide(kWide, u"abcde"), Wide(kWide, u"abcdf"), -1},
        TypeCase{"float_negatives", kFloat, Value(kFloat, -1.5), Value(kFloat, -0.5), -1},
        TypeCase{"float_signed_zeros_equal", kFloat, Value(kFloat, -0.0), Value(kFloat, 0.0), 0},
        TypeCase{"float_nan_first", kFloat, Value(kFloat, std::numeric_limits<double>::quiet_NaN()),
                 Value(kFloat, -std::numeric_limits<double>::infinity()), -1},
        TypeCase{"float_last_bit", kFloat, Value(kFloat, 1.0), Value(kFloat, std::nextafter(1.0, 2.0)), -1},
        TypeCase{"largeint_extremes", kLargeint, Value(kLargeint, std::numeric_limits<std::int64_t>::min()),
                 Value(kLargeint, std::numeric_limits<std::int64_t>::max()), -1},
        TypeCase{"smallint_extremes", kSmallint, Value<std::int16_t>(kSmallint, -32768),
                 Value<std::int16_t>(kSmallint, 32767), -1}),
    [](const testing::TestParamInfo<TypeCase>& c) { return std::string(c.param.name); });

TEST(IndexKeyCompareTest, CaseInsensitiveBitAndFlag) {
  SetLocaleSettings(TaaLocaleSettings{});
  const Layout l;
  auto a = l.Blank();
  auto b = l.Blank();
  l.SetText(a, kString, "abc");
  l.SetText(b, kString, "ABC");
  l.SetWide(a, kWide, u"xyz");
  l.SetWide(b, kWide, u"XYZ");
  EXPECT_EQ(CompareRecordKeys(l.Key({kString}, {}, {true}), a.data(), b.data()), 0);
  EXPECT_EQ(CompareRecordKeys(l.Key({kWide}, {}, {true}), a.data(), b.data()), 0);
  EXPECT_EQ(CompareRecordKeys(l.Key({kString, kWide}, {}, {}, true), a.data(), b.data()), 0);
  // The control: without any case rule the same records differ, and the string field decides with
  // lower case first.
  EXPECT_EQ(CompareRecordKeys(l.Key({kString, kWide}), a.data(), b.data()), -1);
  TaaKeyCompareOptions forced;
  forced.ForceCaseInsensitive = true;
  // The option overrides a key compiled as case-sensitive. The -1 before it sets no limit on the
  // number of key fields compared.
  EXPECT_EQ(CompareRecordKeys(l.Key({kString}), a.data(), b.data(), -1, forced), 0);
}

TEST(IndexKeyCompareTest, NextFieldDecidesAfterEqualOrNullFields) {
  const Layout l;
  auto a = l.Blank();
  auto b = l.Blank();
  // Writes the day number into the first four of the date's eight bytes; the others are zero in
  // both records.
  l.Set<std::int32_t>(a, kDate, 100);
  l.Set<std::int32_t>(b, kDate, 100);
  l.SetText(a, kString, "B");
  l.SetText(b, kString, "A");
  // Float is null in both: equal, so the string decides.
  const TaaIndexKey key = l.Key({kDate, kFloat, kString});
  EXPECT_EQ(CompareRecordKeys(key, a.data(), b.data()), 1);
  // The limit stops the comparison before the string, and the fields that remain are a tie.
  EXPECT_EQ(CompareRecordKeys(key, a.data(), b.data(), 2), 0);  // only the first two fields
  // A descending second field reverses only its own result.
  const TaaIndexKey mixed = l.Key({kDate, kString}, {true, false});
  // "B" against "A" gives 1 in ascending order; the cleared bit of the second field turns that
  // into -1.
  EXPECT_EQ(CompareRecordKeys(mixed, a.data(), b.data()), -1);
  // A null sorts after every value in a descending field.
  auto c = l.Blank();
  l.Set<std::int32_t>(c, kDate, 100);
  // Record c has no string. Null against "A" gives -1 in ascending order, and the descending bit
  // reverses null results as well.
  EXPECT_EQ(CompareRecordKeys(mixed, c.data(), b.data()), 1);
}

TEST(IndexKeyCompareTest, RecordIDIsAlwaysAscendingAndNeverNull) {
  const Layout l;
  auto a = l.Blank();
  auto b = l.Blank();
  l.SetID(a, -3);
  l.SetID(b, 7);
  // -3 comes before 7, so the ID is compared as a signed number; read as unsigned, -3 would be the
  // larger. The next two keys ask for descending order by bit and by flag, and neither changes the
  // result.
  EXPECT_EQ(CompareRecordKeys(l.Key({-1}), a.data(), b.data()), -1);
  EXPECT_EQ(CompareRecordKeys(l.Key({-1}, {false}), a.data(), b.data()), -1);
  EXPECT_EQ(CompareRecordKeys(l.Key({-1}, {}, {}, false, true), a.data(), b.data()), -1);
  // With equal IDs the next key field decides, in its own direction.
  l.SetID(b, -3);
  l.Set<std::int32_t>(a, kInteger, 1);
  l.Set<std::int32_t>(b, kInteger, 2);
  // 1 against 2 gives -1, which the index-wide flag reverses to 1, although the same flag leaves
  // the ID in front of it alone.
  EXPECT_EQ(CompareRecordKeys(l.Key({-1, kInteger}, {}, {}, false, true), a.data(), b.data()), 1);
}

TEST(IndexKeyCompareTest, PartialStringsCompareThePrefix) {
  const Layout l;
  auto key = l.Blank();
  auto rec = l.Blank();
  l.SetText(key, kString, "Sm");
  l.SetText(rec, kString, "Smith");
  l.SetWide(key, kWide, u"Sm");
  l.SetWide(rec, kWide, u"Smith");
  TaaKeyCompareOptions partial;
  partial.PartialStrings = true;
  // Without the option a shorter text is simply smaller than a longer one that starts with it.
  EXPECT_EQ(CompareRecordKeys(l.Key({kString}), key.data(), rec.data()), -1);
  EXPECT_EQ(CompareRecordKeys(l.Key({kString}), key.data(), rec.data(), -1, partial), 0);
  EXPECT_EQ(CompareRecordKeys(l.Key({kWide}), key.data(), rec.data(), -1, partial), 0);
  l.SetText(rec, kString, "Sa");
  // Partial matching still orders texts that are no prefix: "Sm" follows "Sa". The terminator
  // after "Sa" hides what is left of "Smith".
  EXPECT_EQ(CompareRecordKeys(l.Key({kString}), key.data(), rec.data(), -1, partial), 1);
}

TEST(IndexKeyCompareTest, UnterminatedTextStaysInsideTheField) {
  const Layout l;
  auto a = l.Blank();
  auto b = l.Blank();
  l.SetText(a, kString, "");
  l.SetText(b, kString, "");
  // Fill the whole field, no terminating zero; the next field holds
  // different bytes that must not take part.
  std::memset(a.data() + l.offsets[kString], 'x', 11);
  // The 11 bytes end exactly where the smallint begins. A comparison that looked for a zero byte
  // would run on into the values 1 and 2 set below and find a difference.
  std::memset(b.data() + l.offsets[kString], 'x', 11);
  l.Set<std::int16_t>(a, kSmallint, 1);
  l.Set<std::int16_t>(b, kSmallint, 2);
  EXPECT_EQ(CompareRecordKeys(l.Key({kString}), a.data(), b.data()), 0);
}

// Built-in comparisons with NaN are false in both directions, which would make it equal to every
// number and break the ordering that sorting relies on. Here NaN comes before 1.0 and equals
// itself.
TEST(IndexKeyCompareTest, NaNValuesKeepAConsistentOrder) {
  const Layout l;
  auto nan = l.Blank();
  auto one = l.Blank();
  l.Set(nan, kFloat, std::numeric_limits<double>::quiet_NaN());
  l.Set(one, kFloat, 1.0);
  const TaaIndexKey key = l.Key({kFloat});
  EXPECT_EQ(CompareRecordKeys(key, nan.data(), one.data()), -1);
  EXPECT_EQ(CompareRecordKeys(key, one.data(), nan.data()), 1);
  EXPECT_EQ(CompareRecordKeys(key, nan.data(), nan.data()), 0);
}

// Starts from a one-field header and changes its field numbers and count from case to case. Valid
// numbers run from -1, the record ID, to 12.
TEST(IndexKeyCompareTest, HeadersThatDoNotFitTheLayoutAreRefused) {
  const Layout l;
  IndexHeaderType h;
  h.Name = "bad";
  h.FieldCount = 1;
  h.FieldNumbers = {kFieldCount};  // no such field
  h.AscendingBits = {1};
  h.CaseInsensitiveBits = {0};
  EXPECT_FALSE(IsIndexHeaderUsable(h, kFieldCount));
  EXPECT_THROW((void)CompileIndexKey(h, l.fields, l.offsets, l.dataSize), Exception);
  h.FieldNumbers = {-2};
  EXPECT_FALSE(IsIndexHeaderUsable(h, kFieldCount));
  h.FieldNumbers = {0, 1};  // count says 1
  EXPECT_FALSE(IsIndexHeaderUsable(h, kFieldCount));
  // The count and the list agree here, but a key needs at least one field.
  h.FieldCount = 0;
  h.FieldNumbers = {};
  EXPECT_FALSE(IsIndexHeaderUsable(h, kFieldCount));
  h.FieldCount = 1;
  h.FieldNumbers = {-1};
  EXPECT_TRUE(IsIndexHeaderUsable(h, kFieldCount));
}

// Builds sort indexes by encoded keys: for every pair of records the keys
// must order exactly as the comparison does, equal ones included.
void RandomValue(const Layout& l, std::vector<std::uint8_t>& r, std::int32_t f, std::mt19937& rng) {
  // Short texts that often collide, differ only in case or accent, or contain a hyphen or a space.
  // The modulus used below must stay equal to the number of entries, 13.
  static const char* texts[] = {"",  "a",    "A",         "ab",  "aB",  "Ab", "abc",
                                "b", "\xE9", "\xC9t\xE9", "a-b", "a b", "zz"};
  // Leaves the field as it is and sets no null bit, so the record must come in blank. If a key
  // names the same field twice, this draw keeps the value of the first one.
  if (rng() % 6 == 0) return;  // null
  switch (l.fields[f].FieldType) {
    case ftString:
      if (rng() % 10 == 0) {
        // Drops the terminator so that the field's end has to stop the text.
        std::memset(r.data() + l.offsets[f], 'q', 11);  // no terminating zero
        SetBit(r.data() + l.dataSize + 4, f, false);
      } else {
        l.SetText(r, f, texts[rng() % 13]);
      }
      break;
    case ftWideString: {
      // No entry is longer than five units, the most the field can hold.
      static const std::u16string wide[] = {u"", u"a", u"A", u"ab", u"a-b", u"\u00E9", u"E", u"zz", u"co-op"};
      l.SetWide(r, f, wide[rng() % 9]);
      break;
    }
    case ftSmallint:
      // The cast to int comes before the subtraction: the generator's result is unsigned, and 0 -
      // 3 would wrap. The range is -3 to 3.
      l.Set<std::int16_t>(r, f, static_cast<std::int16_t>(static_cast<int>(rng() % 7) - 3));
      break;
    case ftWord:
      // One draw in three gives 65535, which would sort below zero if it were read as signed.
      l.Set<std::uint16_t>(r, f, static_cast<std::uint16_t>(rng() % 3 ? rng() % 5 : 65535));
      break;
    case ftBoolean:
      // Gives 0, 127 or 254; the last two are both true and have to tie.
      l.Set<std::uint16_t>(r, f, static_cast<std::uint16_t>(rng() % 3 * 127));
      break;
    case ftLargeint:
      // Half of the values are lowered by 2^40, which leaves the low 32 bits unchanged, so a
      // comparison of those bits alone would go wrong.
      l.Set<std::int64_t>(r, f, static_cast<std::int64_t>(rng() % 5) - 2 - (rng() % 2 ? (1LL << 40) : 0));
      break;
    case ftFloat:
    case ftCurrency:
    case ftDateTime: {
      // Shared by the float, currency and datetime fields: 1000.4 and 1000.6 differ as floats and
      // fall on different milliseconds as datetimes, and the signed zeros and NaNs have equal
      // partners with other bits.
      const double choices[] = {0.0,
                                -0.0,
                                1.5,
                                -1.5,
                                1000.4,
                                1000.6,
                                999.5,
                                1e300,
                                -1e300,
                                std::numeric_limits<double>::quiet_NaN(),
                                -std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::infinity()};
      l.Set(r, f, choices[rng() % 12]);
      break;
    }
    default:
      l.Set<std::int32_t>(r, f, static_cast<std::int32_t>(rng() % 5) - 2);
      break;
  }
}

// Calls check(what, key, records) for random keys of one to three fields
// (the record ID among them, any direction and case rule) over random
// records, in an 8-bit locale and in the Turkish one.
template <typename Check>
void ForRandomKeys(Check&& check) {
  for (const auto& [locale, cp] :
       std::vector<std::pair<const char*, int>>{{"en_US", 1252}, {"tr_TR", 1254}}) {
    TaaLocaleSettings settings;
    settings.LocaleName = locale;
    settings.AnsiCodePage = cp;
    SetLocaleSettings(settings);
    const Layout l;
    // Seeded anew for each locale, so both run through the same keys and records and failures can
    // be repeated.
    std::mt19937 rng(17);
    for (int trial = 0; trial < 200; ++trial) {
      std::vector<std::int32_t> fields;
      std::vector<bool> asc;
      std::vector<bool> ci;
      const int count = 1 + static_cast<int>(rng() % 3);
      for (int i = 0; i < count; ++i) {
        // Yields -1 to 12, the record ID included. A field can appear twice in one key.
        fields.push_back(static_cast<std::int32_t>(rng() % (kFieldCount + 1)) - 1);
        asc.push_back(rng() % 2);
        ci.push_back(rng() % 2);
      }
      const TaaIndexKey key = l.Key(fields, asc, ci, rng() % 4 == 0, rng() % 4 == 0);
      std::vector<std::vector<std::uint8_t>> records(40, l.Blank());
      for (auto& r : records) {
        // Four possible IDs among 40 records make ties certain, so the fields behind the ID get to
        // decide.
        l.SetID(r, static_cast<std::int32_t>(rng() % 4) - 2);
        for (std::int32_t f : fields) {
          // -1 is the record ID, set above, and would be an invalid index into the layout. Fields
          // outside the key stay null.
          if (f >= 0) RandomValue(l, r, f, rng);
        }
      }
      check(std::string(locale) + " trial " + std::to_string(trial), key, records);
      // A failed ASSERT in check returns from that function alone, so the loop has to ask for
      // itself whether to stop.
      if (testing::Test::HasFatalFailure()) break;
    }
  }
  SetLocaleSettings(TaaLocaleSettings{});
}

TEST(IndexSortKeysTest, KeysOrderExactlyAsTheComparison) {
  ForRandomKeys(
      [](const std::string& what, const TaaIndexKey& key, std::vector<std::vector<std::uint8_t>>& records) {
        const TaaSortKeyEncoder encoder(key);
        ASSERT_TRUE(encoder.Supported());
        // The least the table asks of its source: the record bytes for a number from 0 to 39.
        struct Source {
          std::vector<std::vector<std::uint8_t>>& r;
          const std::uint8_t* Get(std::int32_t i) { return r[i].data(); }
        } source{records};
        const TaaSortKeyTable table(encoder, source, 40);
        // Takes all 1600 ordered pairs, so each pair is tested both ways round and each record
        // against itself.
        for (std::int32_t a = 0; a < 40; ++a) {
          for (std::int32_t b = 0; b < 40; ++b) {
            ASSERT_EQ(table.Compare(table.Get(a), table.Get(b)),
                      CompareRecordKeys(key, records[a].data(), records[b].data()))
                << what << " records " << a << ", " << b;
          }
        }
      });
}

TEST(KeyImageTest, ImagesNeverContradictTheComparison) {
  ForRandomKeys(
      [](const std::string& what, const TaaIndexKey& key, std::vector<std::vector<std::uint8_t>>& records) {
        for (std::size_t a = 0; a < records.size(); ++a) {
          for (std::size_t b = 0; b < records.size(); ++b) {
            // ImagesAgree returns its own message, so a failure shows both results besides the
            // trial and the records.
            ASSERT_TRUE(ImagesAgree(key, records[a].data(), records[b].data()))
                << what << " records " << a << ", " << b;
          }
        }
      });
}

}  // namespace
}  // namespace bidlark::engine

// The filter language over arbitrary texts, against a small table with a
// field of most types, nulls and runs of equal and prefix-equal values. The
// first byte of the input chooses the filter options, the rest is the text.
// A text the parser refuses must fail with an engine exception; one it
// accepts is evaluated over the whole table and must select exactly the
// records the per-record test accepts, and each of its comparisons answered
// through an index must count what the per-record test counts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "codec/Exception.h"
#include "engine/DataManager.h"
#include "engine/host/EngineClock.h"
#include "engine/support/LittleEndian.h"
#include "engine/collation/LocaleSettings.h"
#include "engine/host/PlainDatabaseAccess.h"
#include "engine/filter/RecordMatching.h"
#include "engine/filter/SearchParser.h"
#include "files/MemoryPlainFileSystem.h"

namespace {

using namespace bidlark;
using namespace bidlark::engine;

constexpr std::size_t kMaxText = 2048;
constexpr std::int32_t kRecords = 60;

struct Table {
  files::TMemoryPlainFileSystem fs{"fuzz"};
  TaaPlainDatabaseAccess database{&fs, files::fsmInMemory};
  TDareDataManager dm{"T", &database};

  Table() {
    SetLocaleSettings(TaaLocaleSettings{});
    TEST_SetAvailableMemorySource([] { return std::uint64_t{64} << 20; });
    dm.CreateTable({{"ID", ftAutoInc, 0},
                    {"Name", ftString, 6},
                    {"Num", ftInteger, 0},
                    {"Small", ftSmallint, 0},
                    {"Price", ftFloat, 0},
                    {"Flag", ftBoolean, 0},
                    {"Day", ftDate, 0},
                    {"At", ftTime, 0},
                    {"Stamp", ftDateTime, 0},
                    {"Wide", ftWideString, 5},
                    {"Big", ftLargeint, 0},
                    {"Memo", ftMemo, 0}},
                   {});
    if (dm.OpenTable() != otrSuccess) std::abort();
    // Texts with shared prefixes, both cases and the pattern characters;
    // 16-bit texts in one case only (the locale's collation orders mixed
    // case there otherwise than their prefixes).
    static const char* const names[] = {"a", "ab", "Ab", "abc", "b", "B", "a%", "_", "ba", "Abd"};
    static const char* const wides[] = {"a", "ab", "abc", "b", "ba", "c_"};
    std::uint32_t seed = 99;
    auto next = [&seed](std::uint32_t n) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 16) % n;
    };
    for (std::int32_t i = 0; i < kRecords; ++i) {
      std::vector<std::uint8_t> r(static_cast<std::size_t>(dm.GetRecordBufferSize()), 0);
      for (std::int32_t f = 0; f < dm.GetFieldCount(); ++f) {
        const FieldHeaderType& h = dm.GetFields()[static_cast<std::size_t>(f)];
        std::uint8_t* p = r.data() + dm.GetFieldOffset(f);
        if (h.FieldType == ftMemo || next(6) == 0) {
          dm.SetFieldNull(r.data(), f, true);
          continue;
        }
        switch (h.FieldType) {
          case ftString: {
            const std::string s = names[next(std::size(names))];
            for (std::size_t k = 0; k < s.size(); ++k) p[k] = static_cast<std::uint8_t>(s[k]);
            break;
          }
          case ftWideString: {
            const std::string s = wides[next(std::size(wides))];
            for (std::size_t k = 0; k < s.size(); ++k) p[2 * k] = static_cast<std::uint8_t>(s[k]);
            break;
          }
          case ftInteger:
            le::StoreI32(p, static_cast<std::int32_t>(next(5)) - 2);
            break;
          case ftSmallint:
          case ftBoolean:
            le::Store<std::int16_t>(p, static_cast<std::int16_t>(next(3)));
            break;
          case ftFloat:
            le::StoreF64(p, static_cast<double>(next(6)) * 0.5 - 1);
            break;
          case ftDate:
            le::StoreI32(p, 737425 + static_cast<std::int32_t>(next(4)));
            break;
          case ftTime:
            le::StoreI32(p, static_cast<std::int32_t>(next(4)) * 1800000);
            break;
          case ftDateTime:
            le::StoreF64(p, (737425.0 + next(3)) * 86400000.0 + next(2) * 3600000.0);
            break;
          case ftLargeint:
            le::Store<std::int64_t>(p, static_cast<std::int64_t>(next(3)) << 33);
            break;
          default:
            break;
        }
      }
      (void)dm.aaAddRecord(r.data(), 0);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Table* table = new Table();
  if (size == 0 || size > kMaxText) return 0;
  TDareDataManager& dm = table->dm;
  TaaDataManagerSearchTarget target(&dm);
  TSearchParser parser(&target);
  parser.FilterOptions = data[0] & (foCaseInsensitive | foNoPartialCompare);
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    parser.PreParse(text);
  } catch (const bidlark::Exception&) {
    if (parser.OperationCount() != 0 || !parser.Text().empty()) std::abort();
    return 0;
  }
  if (parser.OperationCount() == 0) return 0;
  try {
    parser.Parse();
  } catch (const bidlark::Exception&) {
    return 0;  // a comparison on a field without an index
  }
  const std::int32_t n = dm.GetRecordCount();
  if (parser.Result().Size() != n) std::abort();
  for (std::int32_t r = 0; r < n; ++r) {
    const bool whole = parser.Result().GetBit(r) != 0;
    if (parser.IsRecordMatches(dm.GetRecordData(r)) != whole) std::abort();
  }
  for (std::int32_t i = 0; i < parser.OperationCount(); ++i) {
    const TSearchOperation& op = parser.Operation(i);
    if (op.Kind != boNone || op.Operator == soLike || op.Operator == soNotLike) continue;
    std::int32_t expected = 0;
    for (std::int32_t r = 0; r < n; ++r) {
      expected += IsRecordMatches(dm, op, parser.FilterOptions, dm.GetRecordData(r)) ? 1 : 0;
    }
    if (GetMatchedRecordsArray(dm, op, parser.FilterOptions, aagmrReturnCountOnly, nullptr) != expected)
      std::abort();
  }
  return 0;
}

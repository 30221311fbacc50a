// Index order over arbitrary record bytes, as a damaged table may hold them:
// unterminated and odd-length texts, NaN numbers, any null flags, any key
// definition. The input gives a record layout, an index definition and the
// records; the target sorts them, searches for each one and finds each one
// again, and checks what must hold for any bytes:
//  - the comparison is antisymmetric and the sort leaves every record once,
//    in an order where no record sorts before its predecessor;
//  - the halving search stays within 0 .. n and, with the outward scan,
//    finds every record where the sorted array holds it;
//  - encoded sort keys order every pair exactly as the comparison does.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/Exception.h"
#include "engine/index/IndexArray.h"
#include "engine/index/IndexSort.h"
#include "engine/index/IndexSortKeys.h"
#include "engine/support/IntArrays.h"
#include "engine/index/KeyCompare.h"
#include "engine/collation/LocaleSettings.h"

namespace {

using namespace bidlark::engine;

constexpr std::uint8_t kKeyTypes[] = {ftString,   ftSmallint,   ftInteger, ftWord, ftBoolean,
                                      ftFloat,    ftCurrency,   ftBCD,     ftDate, ftTime,
                                      ftDateTime, ftWideString, ftLargeint};
constexpr std::size_t kMaxRecords = 300;

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
  std::uint8_t Next() { return pos < size ? data[pos++] : 0; }
};

std::int32_t FixedSize(std::uint8_t type) {
  switch (type) {
    case ftSmallint:
    case ftWord:
    case ftBoolean:
      return 2;
    case ftInteger:
      return 4;
    default:
      return 8;
  }
}

struct Records {
  std::vector<std::uint8_t> bytes;
  std::size_t size;
  const std::uint8_t* Get(std::int32_t r) const { return bytes.data() + static_cast<std::size_t>(r) * size; }
  void Lock(std::int32_t) {}
  void Unlock(std::int32_t) {}
};

int Sign(int c) {
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool localeSet = [] {
    SetLocaleSettings(TaaLocaleSettings{});
    return true;
  }();
  (void)localeSet;
  Reader in{data, size};

  // The layout: 1 to 6 fields.
  const int fieldCount = 1 + in.Next() % 6;
  std::vector<FieldHeaderType> fields;
  std::vector<std::int32_t> offsets;
  std::int32_t dataSize = 0;
  for (int i = 0; i < fieldCount; ++i) {
    FieldHeaderType f;
    f.FieldType = kKeyTypes[in.Next() % sizeof(kKeyTypes)];
    const std::uint8_t s = in.Next();
    if (f.FieldType == ftString) {
      f.Size = 1 + s % 12;
    } else if (f.FieldType == ftWideString) {
      f.Size = 1 + s % 13;  // odd sizes included
    } else {
      f.Size = FixedSize(f.FieldType);
    }
    offsets.push_back(dataSize);
    dataSize += f.Size;
    fields.push_back(f);
  }

  // The index: 1 to 4 key fields, any of them the record ID.
  IndexHeaderType h;
  h.FieldCount = 1 + in.Next() % 4;
  for (std::int32_t i = 0; i < h.FieldCount; ++i) {
    h.FieldNumbers.push_back(static_cast<std::int32_t>(in.Next() % (fieldCount + 1)) - 1);
  }
  h.AscendingBits = {in.Next()};
  h.CaseInsensitiveBits = {in.Next()};
  const std::uint8_t flags = in.Next();
  h.CaseInsensitive = flags & 1;
  h.Descending = (flags >> 1) & 1;
  const TaaIndexKey key = CompileIndexKey(h, fields, offsets, dataSize);

  // The records: the rest of the input.
  const std::size_t nullBytes = static_cast<std::size_t>((fieldCount + 7) / 8);
  const std::size_t recordSize = static_cast<std::size_t>(dataSize) + 4 + nullBytes;
  const std::size_t n = std::min(kMaxRecords, (size - in.pos) / recordSize);
  if (n == 0) return 0;
  Records records{std::vector<std::uint8_t>(data + in.pos, data + in.pos + n * recordSize), recordSize};
  const auto count = static_cast<std::int32_t>(n);
  auto compare = [&key](const std::uint8_t* a, const std::uint8_t* b) {
    return CompareRecordKeys(key, a, b);
  };

  for (std::int32_t a = 0; a < count; ++a) {
    const std::int32_t b = (a * 7 + 3) % count;
    if (Sign(compare(records.Get(a), records.Get(b))) != -Sign(compare(records.Get(b), records.Get(a))))
      std::abort();
    if (compare(records.Get(a), records.Get(a)) != 0) std::abort();
  }

  const TaaSortKeyEncoder encoder(key);
  if (encoder.Supported()) {
    const TaaSortKeyTable table(encoder, records, count);
    for (std::int32_t a = 0; a < count; ++a) {
      for (std::int32_t b = a % 3; b < count; b += 3) {
        if (table.Compare(table.Get(a), table.Get(b)) != Sign(compare(records.Get(a), records.Get(b))))
          std::abort();
      }
    }
  }

  std::vector<std::int32_t> order(n);
  for (std::int32_t i = 0; i < count; ++i) order[static_cast<std::size_t>(i)] = i;
  QuickSortRecords(order.data(), 0, count - 1, records, compare);
  std::vector<std::uint8_t> seen(n, 0);
  for (std::int32_t r : order) {
    if (r < 0 || r >= count || seen[static_cast<std::size_t>(r)]) std::abort();
    seen[static_cast<std::size_t>(r)] = 1;
  }
  for (std::size_t k = 1; k < n; ++k) {
    if (compare(records.Get(order[k]), records.Get(order[k - 1])) < 0) std::abort();
  }

  TaaIndexArray index;
  index.Assign(order);
  for (std::int32_t r = 0; r < count; ++r) {
    const std::int32_t p = HalvingPositionSearch(
        count, [&](std::int32_t x) { return compare(records.Get(r), records.Get(index[x])); });
    if (p < 0 || p > count) std::abort();
    const std::int32_t at = index.FindValueAround(r, p, count);
    if (at < 0 || index[at] != r) std::abort();
  }
  return 0;
}

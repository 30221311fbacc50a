/*
 * Turns the key fields of a record into bytes that can be compared without knowing the field
 * types, and orders records by those bytes. The encoder appends one key to a buffer; the table
 * appends the keys of its records to one shared arena and keeps an offset, a length and an
 * eight-byte prefix for each. Comparisons try the prefixes first and go to the arena only on a
 * tie. The encoding has to agree with CompareRecordKeys case by case, so a change of order in one
 * needs the same change in the other.
 */
#include "engine/index/IndexSortKeys.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/collation/Collation.h"
#include "engine/support/LittleEndian.h"

namespace bidlark::engine {

namespace {

// Most significant byte first, so that byte order is numeric order: 258 in two bytes gives 01 02,
// which sorts after 255 as 00 FF.
void PutBigEndian(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void PutDouble(std::vector<std::uint8_t>& out, double d) {
  if (std::isnan(d)) {
    PutBigEndian(out, 0, 8);  // below every number, every NaN alike
    return;
  }
  if (d == 0) d = 0;  // -0 compares equal to +0
  std::uint64_t bits;
  std::memcpy(&bits, &d, 8);
  // Negative numbers have all bits inverted, since a larger magnitude must sort lower; the others
  // only get the top bit set, which puts them above. So 1.0 (3FF0...) becomes BFF0... and -1.0
  // (BFF0...) becomes 400F..., which is lower. Negative infinity becomes 000F..., still above the
  // zero used for NaN.
  bits = (bits >> 63) ? ~bits : (bits | (std::uint64_t{1} << 63));
  PutBigEndian(out, bits, 8);
}

}  // namespace

TaaSortKeyEncoder::TaaSortKeyEncoder(const TaaIndexKey& key) : key_(key), collation_(Collation()) {
  for (const TaaKeyField& f : key_.Fields) {
    // Only 8-bit text depends on the ranks, so a key without such a field stays supported under
    // any collation.
    if (f.FieldNo < 0 || f.FieldType != ftString) continue;
    // Text is encoded by rank: that needs distinct ranks with the
    // terminator ranked below every character.
    if (!collation_.RanksDistinct() || collation_.Ranks()[0] != 0) supported_ = false;
  }
}

void TaaSortKeyEncoder::Append(const std::uint8_t* record, std::vector<std::uint8_t>& out,
                               std::size_t limit) const {
  const std::uint8_t* nulls = record + key_.NullFlagsOffset;
  const std::size_t base = out.size();
  for (const TaaKeyField& f : key_.Fields) {
    // The limit counts from base, as out may already hold other keys. It is tested between fields
    // only, so the last field written can run past it.
    if (out.size() - base >= limit) break;
    if (f.FieldNo < 0) {
      // Flipping the sign bit makes signed order unsigned: -1 becomes 7FFFFFFF and 0 becomes
      // 80000000. The ID gets no null marker and is not inverted, since it is ascending in every
      // index.
      PutBigEndian(
          out, static_cast<std::uint32_t>(le::Load<std::int32_t>(record + key_.IDOffset)) ^ 0x80000000u, 4);
      continue;
    }
    const std::size_t start = out.size();
    // A null ends after its marker, so it sorts below every value and equals another null,
    // whatever bytes its field holds.
    if (GetBit(nulls, f.FieldNo)) {
      out.push_back(0);
    } else {
      out.push_back(1);
      const std::uint8_t* v = record + f.Offset;
      switch (f.FieldType) {
        case ftString: {
          const std::array<std::uint8_t, 256>& ranks = collation_.Ranks();
          // Written in place (room for the whole field and the end mark),
          // then cut to what the text took.
          const std::size_t at = out.size();
          out.resize(at + static_cast<std::size_t>(std::max(f.Size, 0)) + 1);
          std::uint8_t* to = out.data() + at;
          std::int32_t i = 0;
          if (f.CaseInsensitive) {
            for (; i < f.Size && v[i] != 0; ++i) to[i] = ranks[collation_.UpperCase(v[i])];
          } else {
            for (; i < f.Size && v[i] != 0; ++i) to[i] = ranks[v[i]];
          }
          // The end mark is below every character's rank, so "ab" sorts before "abc", and the
          // bytes of the next key field cannot be taken for more text.
          to[i] = 0;
          out.resize(at + static_cast<std::size_t>(i) + 1);
          break;
        }
        case ftSmallint:
          PutBigEndian(out, static_cast<std::uint16_t>(le::Load<std::int16_t>(v)) ^ 0x8000u, 2);
          break;
        case ftInteger:
        case ftAutoInc:
        case ftDate:
        case ftTime:
          PutBigEndian(out, static_cast<std::uint32_t>(le::Load<std::int32_t>(v)) ^ 0x80000000u, 4);
          break;
        case ftWord:
          PutBigEndian(out, le::Load<std::uint16_t>(v), 2);
          break;
        case ftBoolean:
          out.push_back(v[0] != 0 ? 1 : 0);
          break;
        case ftFloat:
        case ftCurrency:
          PutDouble(out, le::Load<double>(v));
          break;
        case ftDateTime:
          PutDouble(out, std::nearbyint(le::Load<double>(v)));
          break;
        case ftLargeint:
          PutBigEndian(out, static_cast<std::uint64_t>(le::Load<std::int64_t>(v)) ^ (std::uint64_t{1} << 63),
                       8);
          break;
        case ftWideString: {
          const std::size_t chars = static_cast<std::size_t>(f.Size) / 2;
          // The field is copied out because its bytes in the record need not be aligned for 16-bit
          // access.
          std::u16string text(chars, u'\0');
          std::memcpy(text.data(), v, chars * 2);
          collation_.AppendWideSortKey(text.data(), chars, f.CaseInsensitive, out);
          break;
        }
        default:
          break;  // no order: every value alike
      }
    }
    if (!f.Ascending) {
      // Inversion starts at the null marker, so nulls come last in a descending field, and it
      // covers the text's end mark, so longer text comes first.
      for (std::size_t i = start; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(~out[i]);
    }
  }
}

void TaaSortKeyTable::Add(const TaaSortKeyEncoder& encoder, const std::uint8_t* record, std::int32_t r) {
  const std::size_t offset = arena_.size();
  encoder.Append(record, arena_);
  const std::size_t length = arena_.size() - offset;
  // Offsets are 32 bits wide. Past that the arena's memory is released at once and ok_ goes false,
  // which ends the constructor's loop; the entries are then not usable.
  if (arena_.size() > std::numeric_limits<std::uint32_t>::max()) {
    ok_ = false;
    std::vector<std::uint8_t>().swap(arena_);
    return;
  }
  Entry& e = entries_[static_cast<std::size_t>(r)];
  e.offset = static_cast<std::uint32_t>(offset);
  e.length = static_cast<std::uint32_t>(length);
  e.prefix = KeyImageOf(arena_.data() + offset, length);
}

std::uint32_t TaaSortKeyTable::CommonPrefixLength() const {
  if (entries_.empty()) return 0;
  const std::uint8_t* first = arena_.data() + entries_[0].offset;
  std::uint32_t common = entries_[0].length;
  // Each key is compared with the first one only, and common can only shrink, so what remains is
  // shared by all of them.
  for (const Entry& e : entries_) {
    if (common == 0) break;
    const std::uint8_t* key = arena_.data() + e.offset;
    std::uint32_t i = 0;
    const std::uint32_t n = std::min(common, e.length);
    while (i < n && key[i] == first[i]) ++i;
    common = i;
  }
  return common;
}

// Both pointers must come from Get of this table: they address entries, not key bytes.
int TaaSortKeyTable::Compare(const std::uint8_t* a, const std::uint8_t* b) const {
  const auto* ea = reinterpret_cast<const Entry*>(a);
  const auto* eb = reinterpret_cast<const Entry*>(b);
  if (ea->prefix != eb->prefix) return ea->prefix < eb->prefix ? -1 : 1;
  // The zero padding of a short key may equal real bytes of a longer one:
  // the full comparison decides.
  const std::uint32_t n = ea->length < eb->length ? ea->length : eb->length;
  // Equal prefixes settle the first eight bytes, so the comparison resumes behind them. When the
  // shorter key has at most eight bytes, the lengths decide: 01 and 01 00 have the same prefix,
  // and the shorter one is first.
  if (n > 8) {
    const int c = std::memcmp(arena_.data() + ea->offset + 8, arena_.data() + eb->offset + 8, n - 8);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (ea->length == eb->length) return 0;
  return ea->length < eb->length ? -1 : 1;
}

}  // namespace bidlark::engine

#pragma once
// The indexes of one table: their definitions, arrays, validity and
// compiled keys, and the searches over them.
//
// Index i is Definitions[i] (its header as the index file stores it),
// Arrays[i] (the physical record numbers in key order, RecordCount entries
// while valid) and Valid[i] (1: complete and in key order; 0: stale, sorted
// afresh before it is next used). The three are always Count long. An array
// may still be in the index file, whole or in pieces (TaaIndexArrayList,
// TaaIndexArray::AttachStored).
//
// Records are read through a record reader the caller holds for the whole
// operation, anything with
//   const std::uint8_t* Get(std::int32_t recNo)   // the record's bytes, valid
//                                                  // until the next Get
// (the table's page cache through TaaRecordReader, or a vector of records in
// tests). The key of a search is a record (or record buffer) the caller keeps
// addressable for the call. A search may also be given the index's key
// images (KeyImages.h): whole-key comparisons are then decided by them where
// they can be, with the same results, hence the same positions.
//
// Owns the definitions, arrays, validity and compiled keys. Borrows, for the
// duration of a call only, the record layout a key is compiled against, the
// record reader and the key images; it holds no reference to the table or
// its owner.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/index/IndexArray.h"
#include "engine/index/IndexBounds.h"
#include "engine/index/KeyCompare.h"
#include "engine/index/KeyImages.h"
#include "engine/support/IntArrays.h"
#include "engine/table/TableFormat.h"

namespace bidlark::engine {

// The record layout a key is compiled against (borrowed for the call).
struct TaaIndexLayout {
  const std::vector<FieldHeaderType>& Fields;
  const std::vector<std::int32_t>& Offsets;
  std::uint16_t DataSize;
};

// A record reader that counts the records asked of it.
template <typename Reader>
struct TaaCountedReads {
  Reader& Records;
  std::int32_t Reads = 0;
  const std::uint8_t* Get(std::int32_t recNo) {
    ++Reads;
    return Records.Get(recNo);
  }
};

class TaaIndexSet {
 public:
  std::vector<IndexHeaderType> Definitions;
  TaaIndexArrayList Arrays;
  std::vector<std::uint8_t> Valid;
  std::int32_t Count = 0;

  // Drops every index.
  void Clear();
  // Appends one definition with an empty array and the given validity.
  void Append(IndexHeaderType header, bool valid);
  // Removes index i; the later ones move down by one.
  void RemoveAt(std::int32_t indexNo);

  // Index i's definition resolved against the layout, compiled again when
  // the definition or the layout changed since. i must exist.
  [[nodiscard]] const TaaIndexKey& Key(std::int32_t indexNo, const TaaIndexLayout& layout);

  // Whether a comparison of keyFieldCount fields with these options is over
  // the whole key as it stands (what key images can decide).
  [[nodiscard]] static bool WholeKey(const TaaIndexKey& k, std::int32_t keyFieldCount,
                                     const TaaKeyCompareOptions& options) {
    return (keyFieldCount < 0 || keyFieldCount >= static_cast<std::int32_t>(k.Fields.size())) &&
           !options.PartialStrings && !options.ForceCaseInsensitive;
  }
  // The search key with its image under the images' key.
  [[nodiscard]] static TaaImagedKey ImagedKey(const TaaIndexImages& images, const std::uint8_t* key) {
    TaaImagedKey imaged;
    imaged.Record = key;
    imaged.Image = images.Imager().Image(key, imaged.Complete);
    return imaged;
  }

  // The halving position search of the record `key` over the first n
  // entries of `array` (kept exactly: inserts depend on where it lands),
  // comparing the first keyFieldCount key fields (all when < 0). With images
  // (a whole-key search only) the comparisons are decided by them.
  template <typename Reader>
  [[nodiscard]] static std::int32_t Search(const TaaIndexKey& k, const TaaIndexArray& array, Reader& records,
                                           const std::uint8_t* key, std::int32_t n,
                                           std::int32_t keyFieldCount = -1,
                                           const TaaKeyCompareOptions& options = {},
                                           TaaIndexImages* images = nullptr) {
    if (images != nullptr && WholeKey(k, keyFieldCount, options)) {
      return SearchByImages(k, array, records, *images, ImagedKey(*images, key), n);
    }
    if (n > array.Count()) n = array.Count();
    if (n <= 0) return 0;
    return HalvingPositionSearch(n, [&](std::int32_t x) {
      return CompareRecordKeys(k, key, records.Get(array.Probe(x)), keyFieldCount, options);
    });
  }
  // The same whole-key search with the key's image taken already.
  template <typename Reader>
  [[nodiscard]] static std::int32_t SearchByImages(const TaaIndexKey& k, const TaaIndexArray& array,
                                                   Reader& records, TaaIndexImages& images,
                                                   const TaaImagedKey& key, std::int32_t n) {
    if (n > array.Count()) n = array.Count();
    if (n <= 0) return 0;
    return HalvingPositionSearch(
        n, [&](std::int32_t x) { return CompareWithImages(images, k, key, array.Probe(x), records); });
  }

  // Where physical record recNo (whose bytes `key` holds) stands among the
  // first n entries: the search for its key, then the outward scan over the
  // entries around the result. -1 when it is not there. Once the searches
  // of these look-ups have read as many records as a pass over the array
  // costs, the array's record-number map answers them instead
  // (TaaIndexArray::FindValueByMap), with the same result: a record number
  // occurs once in an index.
  template <typename Reader>
  [[nodiscard]] static std::int32_t FindRecord(const TaaIndexKey& k, const TaaIndexArray& array,
                                               Reader& records, const std::uint8_t* key, std::int32_t recNo,
                                               std::int32_t n, TaaIndexImages* images = nullptr) {
    n = n < array.Count() ? n : array.Count();
    if (n <= 0) return -1;
    const std::int32_t mapped = array.FindValueByMap(recNo, n);
    if (mapped >= 0) return mapped;
    TaaCountedReads<Reader> counted{records};
    const std::int32_t p = Search(k, array, counted, key, n, -1, {}, images);
    array.NoteSearchReads(counted.Reads);
    return array.FindValueAround(recNo, p, n);
  }

  // The positions [first, end) among the first n entries whose first
  // keyFieldCount key fields equal those of the record `key`; first == end
  // is where such an entry would stand when there is none. Two bound
  // searches, whatever the length of the run.
  template <typename Reader>
  [[nodiscard]] static std::pair<std::int32_t, std::int32_t> KeyRange(
      const TaaIndexKey& k, const TaaIndexArray& array, Reader& records, const std::uint8_t* key,
      std::int32_t n, std::int32_t keyFieldCount = -1, const TaaKeyCompareOptions& options = {}) {
    n = n < array.Count() ? n : array.Count();
    if (n <= 0) return {0, 0};
    auto compareAt = [&](std::int32_t x) {
      return CompareRecordKeys(k, key, records.Get(array.Probe(x)), keyFieldCount, options);
    };
    const std::int32_t first = LowerBoundPosition(n, compareAt);
    // The run starts at first; the upper bound is searched behind it only.
    if (first >= n || compareAt(first) != 0) return {first, first};
    const std::int32_t rest = n - first - 1;
    const std::int32_t end =
        first + 1 + UpperBoundPosition(rest, [&](std::int32_t x) { return compareAt(first + 1 + x); });
    return {first, end};
  }

 private:
  struct TaaCompiledIndexKey {
    IndexHeaderType Source;  // the definition it was compiled from
    std::uint16_t DataSize = 0;
    std::size_t FieldCount = 0;
    TaaIndexKey Key;
  };
  std::vector<TaaCompiledIndexKey> keys_;
};

}  // namespace bidlark::engine

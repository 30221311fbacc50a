#pragma once
// Searches over the index arrays of a data manager, reading records through
// a TaaRecordReader the caller holds for the whole operation (one record
// change touches every index; pinning the table's pages once serves them
// all).

#include <cstdint>

#include "engine/DataManager.h"
#include "engine/records/IndexRecordAccess.h"
#include "engine/index/KeyCompare.h"

namespace bidlark::engine {

// The halving position search of `key` over the first n entries of index i,
// comparing its first keyFieldCount key fields (all when < 0).
[[nodiscard]] std::int32_t SearchIndexWith(TDareDataManager& dm, TaaRecordReader& records,
                                           std::int32_t indexNo, const std::uint8_t* key, std::int32_t n,
                                           std::int32_t keyFieldCount, const TaaKeyCompareOptions& options);

// SearchIndexWith over the whole key with no options, for a change of the
// records: also gives index i's key images (nullptr when it has none) and
// the key's image in them, so that the change can keep the images.
[[nodiscard]] std::int32_t SearchIndexForChange(TDareDataManager& dm, TaaRecordReader& records,
                                                std::int32_t indexNo, const std::uint8_t* key, std::int32_t n,
                                                TaaIndexImages*& images, std::uint64_t& keyImage);

// Where physical record recNo (whose bytes `key` holds) stands among the
// first n entries of index i: the search for its key, then the outward scan
// over the entries around the result. -1 when it is not there.
[[nodiscard]] std::int32_t FindRecordWith(TDareDataManager& dm, TaaRecordReader& records,
                                          std::int32_t indexNo, const std::uint8_t* key, std::int32_t recNo,
                                          std::int32_t n);

}  // namespace bidlark::engine

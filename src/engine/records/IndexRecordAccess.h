#pragma once
// How the index code reads records: through the table's page cache, pinning
// a record's page while its bytes must stay addressable (the key of a search,
// the pivot of a sort partition) and other records are read.
//
// Sorts and searches read records by the million. When the cache holds the
// whole table (whole-table mode, every page of the table in a slot of its
// own), TaaRecordReader pins every page once and then addresses records
// directly, instead of asking the cache, and ticking its access clock, for
// every comparison (a record's chunk is still loaded on first touch, unless
// the pages had every record in memory already). Otherwise it reads through
// the cache record by record.

#include <cstdint>
#include <vector>

#include "engine/records/RecordPages.h"

namespace bidlark::engine {

// Pins a record's page for the lifetime of the object.
class TaaRecordPin {
 public:
  TaaRecordPin(TaaRecordsArray& records, std::int32_t recNo) : records_(records), recNo_(recNo) {
    records_.LockRecordPage(recNo_);
  }
  ~TaaRecordPin() { records_.UnlockRecordPage(recNo_); }
  TaaRecordPin(const TaaRecordPin&) = delete;
  TaaRecordPin& operator=(const TaaRecordPin&) = delete;

 private:
  TaaRecordsArray& records_;
  std::int32_t recNo_;
};

// Records 0 .. recordCount-1 of a table, for the duration of one sort or one
// record change. While it lives the cache must not drop records below
// recordCount (appending to the table is fine).
class TaaRecordReader {
 public:
  TaaRecordReader(TaaRecordsArray& records, std::int32_t recordCount, std::int32_t recordSize);
  ~TaaRecordReader();
  TaaRecordReader(const TaaRecordReader&) = delete;
  TaaRecordReader& operator=(const TaaRecordReader&) = delete;

  // Record r's bytes; valid until the next Get unless r is locked (or the
  // reader addresses pinned pages that hold every record in memory).
  const std::uint8_t* Get(std::int32_t r) {
    if (direct_) {
      const std::uint32_t page = static_cast<std::uint32_t>(r) / perPage_;
      const std::uint32_t index = static_cast<std::uint32_t>(r) - page * perPage_;
      if (loaded_) return bases_[page] + static_cast<std::size_t>(index) * recordSize_;
      return pages_[page]->RecordAt(static_cast<std::int32_t>(index));
    }
    return records_.GetRecordDataPtr(r);
  }
  // Keeps record r's bytes where Get gave them until Unlock(r). The pages a
  // direct reader pins keep their slots, not every block of theirs: a
  // record that must stay is pinned on its own.
  void Lock(std::int32_t r) {
    if (!loaded_) records_.LockRecordPage(r);
  }
  void Unlock(std::int32_t r) {
    if (!loaded_) records_.UnlockRecordPage(r);
  }
  [[nodiscard]] bool Direct() const { return direct_; }

 private:
  void UnpinAll();

  TaaRecordsArray& records_;
  std::uint32_t perPage_ = 1;
  bool direct_ = false;
  std::vector<TRecordsPage*> pages_;  // the pinned pages, by page number
  // When every pinned page had all its records in memory (they keep them
  // while pinned), records are addressed from the pages' memory directly.
  bool loaded_ = false;
  std::vector<const std::uint8_t*> bases_;  // first record of each pinned page
  std::size_t recordSize_ = 0;
  std::vector<std::int32_t> pinned_;  // a record of each pinned page
};

}  // namespace bidlark::engine

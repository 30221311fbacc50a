#include "engine/records/IndexRecordAccess.h"

#include <algorithm>

namespace bidlark::engine {

// The record size is the cache's own; the pages address their records.
TaaRecordReader::TaaRecordReader(TaaRecordsArray& records, std::int32_t recordCount, std::int32_t)
    : records_(records) {
  if (recordCount <= 0 || !records.WholeTableMode || records.RecordsPerPage <= 0 ||
      static_cast<std::int64_t>(records.PageCount) * records.RecordsPerPage < recordCount) {
    return;
  }
  const std::int32_t perPage = records.RecordsPerPage;
  const std::int32_t pages = (recordCount - 1) / perPage + 1;
  try {
    for (std::int32_t p = 0; p < pages; ++p) {
      const std::int32_t first = p * perPage;
      records.LockRecordPage(first);
      pinned_.push_back(first);
      pages_.push_back(records.Page(records.GetPageIndex(p)));
    }
  } catch (...) {
    // The cache could not hold every page at once: read record by record.
    UnpinAll();
    return;
  }
  if (!records.WholeTableMode || records.RecordsPerPage != perPage) {
    UnpinAll();
    return;
  }
  perPage_ = static_cast<std::uint32_t>(perPage);
  direct_ = true;
  loaded_ = std::all_of(pages_.begin(), pages_.end(), [](const TRecordsPage* p) { return p->AllLoaded(); });
  if (loaded_) {
    recordSize_ = static_cast<std::size_t>(records.Page(records.GetPageIndex(0))->RecordSize);
    for (const TRecordsPage* p : pages_) bases_.push_back(p->Data());
  }
}

TaaRecordReader::~TaaRecordReader() {
  UnpinAll();
}

void TaaRecordReader::UnpinAll() {
  for (std::int32_t r : pinned_) {
    try {
      records_.UnlockRecordPage(r);
    } catch (...) {
      // The page is gone already; nothing is left to unpin.
    }
  }
  pinned_.clear();
  pages_.clear();
  bases_.clear();
  loaded_ = false;
  direct_ = false;
}

}  // namespace bidlark::engine

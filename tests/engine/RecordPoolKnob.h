#pragma once
// BIDLARK_TEST_RECORD_POOL=n gives every record store a test binary makes a
// pool of n blocks for its scattered loads, so that a run of the suite with
// a tiny pool shows callers that keep a record's bytes longer than the
// store promises.

#include <cstdlib>

#include "engine/records/RecordPages.h"

namespace bidlark::engine::test {

inline bool ApplyRecordPoolKnob() {
  const char* blocks = std::getenv("BIDLARK_TEST_RECORD_POOL");
  if (blocks == nullptr || *blocks == '\0') return false;
  TaaRecordsArray::SetDefaultPoolBlocks(std::strtoul(blocks, nullptr, 10));
  return true;
}

}  // namespace bidlark::engine::test

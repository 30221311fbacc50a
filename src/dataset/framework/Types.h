#pragma once
// The small types of the dataset framework: dataset states, fetch modes and
// results, bookmark flags, data events, locate and filter options, and the
// framework's database error.
//
// The framework (DataSet.h, Fields.h) is the host a table dataset plugs into:
// it owns the record-buffer ring, the state machine, the field objects and
// the data sources and links through which controls see a dataset. It knows
// nothing about tables; a concrete dataset overrides its virtual operations.

#include <cstdint>
#include <string>
#include <vector>

#include "codec/Exception.h"

namespace bidlark::dataset::framework {

enum TDataSetState : std::uint8_t {
  dsInactive,
  dsBrowse,
  dsEdit,
  dsInsert,
  dsSetKey,
  dsCalcFields,
  dsFilter,
  dsNewValue,
};

// What GetRecord is asked to fetch, and what it answers.
enum TGetMode : std::uint8_t { gmCurrent, gmNext, gmPrior };
enum TGetResult : std::uint8_t { grOK, grBOF, grEOF, grError };

// The flag a record buffer carries: an ordinary fetched record, a blank
// record standing before the first / after the last, or an inserted one.
enum TBookmarkFlag : std::uint8_t { bfCurrent = 0, bfBOF = 1, bfEOF = 2, bfInserted = 3 };

// What a dataset tells its data sources (and they their links).
enum TDataEvent : std::uint8_t {
  deFieldChange,      // info: the field
  deRecordChange,     // info: the field, or none for the whole record
  deDataSetChange,    // everything may have changed
  deDataSetScroll,    // info: how far the buffer window moved
  deLayoutChange,     // fields were added, removed or changed
  deUpdateRecord,     // controls write their pending edits now
  deUpdateState,      // the state changed
  deCheckBrowseMode,  // the dataset is about to leave its record
  deFocusControl,     // info: the field whose control should take focus
};

// Resynchronisation of the buffer ring around the cursor.
enum TResyncModeFlag : std::uint8_t { rmExact = 1, rmCenter = 2 };
using TResyncMode = std::uint8_t;

// Locate options (bits).
enum TLocateOption : std::uint8_t { loCaseInsensitive = 1, loPartialKey = 2 };
using TLocateOptions = std::uint8_t;

// Filter options (bits).
enum TFilterOption : std::uint8_t { foCaseInsensitive = 1, foNoPartialCompare = 2 };
using TFilterOptions = std::uint8_t;

// A record buffer of the ring. The dataset decides its layout.
using TRecordBuffer = std::uint8_t*;
// A bookmark: BookmarkSize bytes the dataset wrote (empty: none).
using TBookmark = std::vector<std::uint8_t>;

// The framework's error: calls in a wrong state, fields not found, values
// that do not convert, key violations. what() is the message.
class EDatabaseError : public Exception {
 public:
  explicit EDatabaseError(const std::string& message) : Exception(message) {}
};

[[noreturn]] void DatabaseError(const std::string& message);

}  // namespace bidlark::dataset::framework

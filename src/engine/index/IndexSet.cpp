/*
 * Keeps the per-index lists in step as indexes are added and removed, and compiles index keys on
 * demand. Adding an index compiles nothing: the first request for its key grows the key cache and
 * resolves the definition against the record layout. Later requests return the cached key as long
 * as both the definition and the layout still match what it was compiled from.
 */
#include "engine/index/IndexSet.h"

namespace bidlark::engine {

namespace {

bool SameHeader(const IndexHeaderType& a, const IndexHeaderType& b) {
  return a.Name == b.Name && a.FieldCount == b.FieldCount && a.FieldNumbers == b.FieldNumbers &&
         a.AscendingBits == b.AscendingBits && a.CaseInsensitiveBits == b.CaseInsensitiveBits &&
         a.CaseInsensitive == b.CaseInsensitive && a.Descending == b.Descending &&
         a.IndexOptions == b.IndexOptions;
}

// Whether a compiled key still matches the record layout.
bool SameLayout(const TaaIndexKey& key, const TaaIndexLayout& layout) {
  for (const TaaKeyField& f : key.Fields) {
    // The record ID has no entry in the layout's field lists, so there is nothing to compare for
    // it.
    if (f.FieldNo < 0) continue;
    const auto at = static_cast<std::size_t>(f.FieldNo);
    if (at >= layout.Fields.size() || at >= layout.Offsets.size() || layout.Offsets[at] != f.Offset ||
        layout.Fields[at].FieldType != f.FieldType || layout.Fields[at].Size != f.Size) {
      return false;
    }
  }
  return true;
}

}  // namespace

void TaaIndexSet::Clear() {
  Definitions.clear();
  Arrays.clear();
  Valid.clear();
  keys_.clear();
  Count = 0;
}

void TaaIndexSet::Append(IndexHeaderType header, bool valid) {
  Definitions.push_back(std::move(header));
  Arrays.emplace_back();
  Valid.push_back(valid ? 1 : 0);
  Count = static_cast<std::int32_t>(Definitions.size());
}

void TaaIndexSet::RemoveAt(std::int32_t indexNo) {
  const auto at = static_cast<std::size_t>(indexNo);
  Definitions.erase(Definitions.begin() + static_cast<std::ptrdiff_t>(at));
  Arrays.Erase(at);
  Valid.erase(Valid.begin() + static_cast<std::ptrdiff_t>(at));
  // The cache grows only in Key, so it can be shorter than Definitions here. Erasing the same
  // position keeps the later compiled keys beside their definitions.
  if (at < keys_.size()) keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(at));
  Count = static_cast<std::int32_t>(Definitions.size());
}

// The reference points into keys_, so a later call that resizes or erases there can invalidate it.
const TaaIndexKey& TaaIndexSet::Key(std::int32_t indexNo, const TaaIndexLayout& layout) {
  const auto at = static_cast<std::size_t>(indexNo);
  if (keys_.size() != Definitions.size()) keys_.resize(Definitions.size());
  TaaCompiledIndexKey& compiled = keys_[at];
  const IndexHeaderType& header = Definitions[at];
  if (compiled.FieldCount != layout.Fields.size() || compiled.DataSize != layout.DataSize ||
      compiled.Key.Fields.empty() || !SameHeader(compiled.Source, header) ||
      !SameLayout(compiled.Key, layout)) {
    // If compiling throws, the lines below do not run and the entry keeps its old source, so the
    // next call tries again.
    compiled.Key = CompileIndexKey(header, layout.Fields, layout.Offsets, layout.DataSize);
    compiled.Source = header;
    compiled.DataSize = layout.DataSize;
    compiled.FieldCount = layout.Fields.size();
  }
  return compiled.Key;
}

}  // namespace bidlark::engine

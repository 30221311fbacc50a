#include "container/DirManager.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>

#include "codec/Exception.h"
#include "container/CaseFold.h"
#include "container/FreeSpaceManager.h"
#include "container/PageFileManager.h"

namespace bidlark::container {

namespace {

[[noreturn]] void raise(const std::string& message) {
  throw bidlark::Exception(message);
}

// Names count as equal when their first 259 folded bytes agree; bytes after that play no part in
// the order or in lookup.
constexpr std::size_t kComparedNameLength = 259;
constexpr std::int64_t kFileTimeUnixOffset = 11644473600LL;  // seconds from 1601 to 1970
constexpr std::int64_t kTicksPerSecond = 10000000LL;

// The result is the lookup key. Stored names and searched path parts must both go through here, or
// the binary searches would compare unlike strings.
std::string foldName(const std::string& name) {
  std::string folded = name.substr(0, std::min(name.size(), kComparedNameLength));
  for (char& c : folded) c = static_cast<char>(FoldCase(static_cast<std::uint8_t>(c)));
  return folded;
}

// The components of a path; a single trailing separator is ignored.
std::vector<std::string> splitPath(const std::string& path) {
  // A leading separator yields an empty first part, which FindFileByName reads as the root: "\a\b"
  // gives "", "a", "b". A doubled separator yields an empty part further on, which it rejects.
  std::vector<std::string> parts;
  std::string current;
  for (char c : path) {
    if (IsSeparator(c)) {
      parts.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // After "a\" the current part is empty and nothing is added, so the result is just "a". An empty
  // path still gives one empty part.
  if (!current.empty() || parts.empty()) parts.push_back(current);
  return parts;
}

// Names are told apart by their first 259 characters: a longer one could
// be taken for another and is refused, never cut.
bool nameFits(const std::string& name) {
  return name.size() <= kMaxStoredNameLength;
}

bool onlySeparators(const std::string& path) {
  return !path.empty() && std::all_of(path.begin(), path.end(), IsSeparator);
}

// At least one character stays, so a path of separators alone shrinks to a single one, not to an
// empty string.
std::string stripTrailingSeparators(std::string path) {
  while (path.size() > 1 && IsSeparator(path.back())) path.pop_back();
  return path;
}

// The offset is the one in force at t, daylight saving included, and is positive east of UTC.
std::int64_t localOffsetSeconds(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm.tm_gmtoff;
}

}  // namespace

// --- Helpers ------------------------------------------------------------------

void InitDirectoryElement(TDirectoryElement& entry) {
  entry = TDirectoryElement{};
  entry.FirstMapPageNo = 0;
  entry.ParentID = 0;
}

bool PathNamesFit(const std::string& path) {
  const std::vector<std::string> names = splitPath(path);
  return std::all_of(names.begin(), names.end(), nameFits);
}

void SetFileName(const std::string& name, TDirectoryElement& entry) {
  entry.FileName = name.size() > kMaxFileNameLength ? name.substr(0, kMaxFileNameLength - 1) : name;
}

// Gives the present time in 100 ns ticks since 1601, cut down to an even local second. A DOS time
// stores seconds halved, so a time made here loses nothing when it is converted to that form and
// back.
std::uint64_t SetCurrentTime() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t utc = std::chrono::system_clock::to_time_t(now);
  const std::int64_t offset = localOffsetSeconds(utc);
  std::int64_t local = static_cast<std::int64_t>(utc) + offset;
  // The double remainder also rounds negative values down: 1001 becomes 1000, and -3 becomes -4,
  // where a plain % would give -1 and move it up.
  local -= ((local % 2) + 2) % 2;
  const std::int64_t seconds = local - offset;
  return static_cast<std::uint64_t>((seconds + kFileTimeUnixOffset) * kTicksPerSecond);
}

// Packs local time into two 16-bit halves, date above time. For 5 March 2024, 14:30:10, the date
// is 44 << 9 | 3 << 5 | 5 = 22629 and the time 14 << 11 | 30 << 5 | 5 = 29637. On false
// dosDateTime is left as it was.
bool FileTimeToDosDateTime(std::uint64_t fileTime, std::int32_t& dosDateTime) {
  const std::int64_t seconds = static_cast<std::int64_t>(fileTime / kTicksPerSecond) - kFileTimeUnixOffset;
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return false;
  const int year = tm.tm_year + 1900;
  // The year has seven bits, 0 to 127 counted from 1980, so 2107 is the last that fits.
  if (year < 1980 || year > 2107) return false;
  const std::uint32_t date = static_cast<std::uint32_t>(year - 1980) << 9 |
                             static_cast<std::uint32_t>(tm.tm_mon + 1) << 5 |
                             static_cast<std::uint32_t>(tm.tm_mday);
  const std::uint32_t time = static_cast<std::uint32_t>(tm.tm_hour) << 11 |
                             static_cast<std::uint32_t>(tm.tm_min) << 5 |
                             static_cast<std::uint32_t>(tm.tm_sec / 2);
  // From 2044 on the year sets the top bit and the signed result is negative, so these values must
  // not be compared as signed numbers to order them by time.
  dosDateTime = static_cast<std::int32_t>(date << 16 | time);
  return true;
}

bool DosDateTimeToFileTime(std::int32_t dosDateTime, std::uint64_t& fileTime) {
  const auto v = static_cast<std::uint32_t>(dosDateTime);
  const int sec = static_cast<int>(v & 0x1F) * 2;
  const int min = static_cast<int>((v >> 5) & 0x3F);
  const int hour = static_cast<int>((v >> 11) & 0x1F);
  const int day = static_cast<int>((v >> 16) & 0x1F);
  const int month = static_cast<int>((v >> 21) & 0x0F);
  const int year = static_cast<int>((v >> 25) & 0x7F) + 1980;
  // The bit fields can hold more than a clock or calendar allows, such as 31 * 2 = 62 seconds. A
  // value of 0 has day 0 and month 0 and is refused here too.
  if (sec > 59 || min > 59 || hour > 23 || day < 1 || day > 31 || month < 1 || month > 12) return false;
  std::tm tm{};
  tm.tm_sec = sec;
  tm.tm_min = min;
  tm.tm_hour = hour;
  tm.tm_mday = day;
  tm.tm_mon = month - 1;
  tm.tm_year = year - 1900;
  // A negative value makes mktime itself work out whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  // mktime does not refuse a day past the month's end but carries it over: 31 April becomes 1 May,
  // and the changed tm_mday gives it away.
  if (t == static_cast<std::time_t>(-1) || tm.tm_mday != day) return false;  // no such day (31 April)
  fileTime =
      static_cast<std::uint64_t>((static_cast<std::int64_t>(t) + kFileTimeUnixOffset) * kTicksPerSecond);
  return true;
}

// Splits at the last separator that is not the final character: "\a\b\" gives path "\a" and
// pattern "b". For "\x" the path is empty, which FindFirst takes as the root. On false, as for a
// bare "x", both outputs are untouched.
bool ExtractPathAndPattern(const std::string& text, std::string& path, std::string& pattern) {
  if (text.size() < 2) return false;
  std::size_t pos = std::string::npos;
  for (std::size_t i = text.size() - 1; i-- > 0;) {
    if (IsSeparator(text[i])) {
      pos = i;
      break;
    }
  }
  if (pos == std::string::npos) return false;
  path = text.substr(0, pos);
  pattern = text.substr(pos + 1);
  if (!pattern.empty() && IsSeparator(pattern.back())) pattern.pop_back();
  return true;
}

// Matches the whole name against "*" and "?" by filling a table row for each pattern character.
// "*.*" matches every name, even one without a dot. "?" needs one character to stand for.
bool IsStrMatchPattern(const std::string& name, const std::string& pattern, bool ignoreCase) {
  if (pattern == "*.*") return true;
  const std::size_t n = name.size();
  const std::size_t m = pattern.size();
  // Case is ignored by the distance of 32 between byte values, as 65 for "A" and 97 for "a", not
  // by the FoldCase used for lookup.
  auto eq = [&](char a, char b) {
    const int ca = static_cast<std::uint8_t>(a);
    const int cb = static_cast<std::uint8_t>(b);
    return ca == cb || (ignoreCase && (ca - cb == 32 || cb - ca == 32));
  };
  // next[i]: whether the name from i matches the pattern from j + 1; row
  // j is made from it, from the pattern's end back to its start. The work is
  // n * m whatever the stars.
  std::vector<std::uint8_t> next(n + 1, 0);
  std::vector<std::uint8_t> row(n + 1, 0);
  for (std::size_t i = 0; i <= n; ++i) next[i] = i == n ? 1 : 0;  // the empty pattern
  for (std::size_t j = m; j-- > 0;) {
    const char p = pattern[j];
    // A "*" matches when the rest matches some non-empty rest of the name.
    bool anyLater = false;
    // Going from the name's end to its start lets anyLater gather the matches to the right. For
    // "ab" and "*b", the row for "b" is 0, 1, 0; the row for "*" then becomes 1, 1, 0, and next[0]
    // reports a match.
    for (std::size_t i = n + 1; i-- > 0;) {
      bool result;
      // Only a star that ends the pattern may also stand for nothing, so "a*" matches "a".
      if (m - j == 1 && p == '*') {
        result = true;
      } else if (i == n) {
        result = false;
      } else if (p == '?') {
        result = next[i + 1] != 0;
      } else if (p == '*') {
        anyLater = anyLater || next[i] != 0;
        result = anyLater;
      } else {
        result = eq(name[i], p) && next[i + 1] != 0;
      }
      row[i] = result ? 1 : 0;
    }
    // The old row can serve as the next output without clearing, since each pass writes all n + 1
    // cells.
    std::swap(row, next);
  }
  return next[0] != 0;
}

// --- TDIRArray ------------------------------------------------------------------

bool TDIRArray::nameLess(std::int32_t a, std::int32_t b) const {
  // Sorts by folded name, then parent, then index. The index makes the order total, so a binary
  // search can land on exactly one entry; the parent in second place is what FindFileByName relies
  // on.
  const int c = folded_[static_cast<std::size_t>(a)].compare(folded_[static_cast<std::size_t>(b)]);
  if (c != 0) return c < 0;
  const std::int32_t pa = Item(a).ParentID, pb = Item(b).ParentID;
  return pa != pb ? pa < pb : a < b;
}

bool TDIRArray::parentLess(std::int32_t a, std::int32_t b) const {
  const std::int32_t pa = Item(a).ParentID, pb = Item(b).ParentID;
  return pa != pb ? pa < pb : a < b;
}

// Searches with the name and parent now stored for i, so it must run before these are replaced.
// Returns -1 when i is not in the list, as for a free entry.
std::int32_t TDIRArray::namePosition(std::int32_t i) const {
  const auto& v = nameIndex_.Items();
  auto it =
      std::lower_bound(v.begin(), v.end(), i, [&](std::int32_t a, std::int32_t b) { return nameLess(a, b); });
  return it != v.end() && *it == i ? static_cast<std::int32_t>(it - v.begin()) : -1;
}

std::int32_t TDIRArray::parentPosition(std::int32_t i) const {
  const auto& v = parentIndex_.Items();
  auto it = std::lower_bound(v.begin(), v.end(), i,
                             [&](std::int32_t a, std::int32_t b) { return parentLess(a, b); });
  return it != v.end() && *it == i ? static_cast<std::int32_t>(it - v.begin()) : -1;
}

// The entry and its folded name must already be stored at i, because both comparisons read them
// from there.
void TDIRArray::insertIndexes(std::int32_t i) {
  auto& names = nameIndex_.Items();
  auto nameAt = std::lower_bound(names.begin(), names.end(), i,
                                 [&](std::int32_t a, std::int32_t b) { return nameLess(a, b); });
  nameIndex_.Insert(static_cast<std::int32_t>(nameAt - names.begin()), i);
  auto& parents = parentIndex_.Items();
  auto parentAt = std::lower_bound(parents.begin(), parents.end(), i,
                                   [&](std::int32_t a, std::int32_t b) { return parentLess(a, b); });
  parentIndex_.Insert(static_cast<std::int32_t>(parentAt - parents.begin()), i);
}

// Leaves both sorted lists behind. The caller must run BuildIndexes afterwards, as Load does,
// which sorts once instead of inserting entry by entry.
void TDIRArray::AppendItemUnindexed(const TDirectoryElement& entry) {
  items_.push_back(entry);
  folded_.push_back(foldName(entry.FileName));
}

// A deleted entry takes up an index but stays out of the sorted lists, which hold live entries
// only.
void TDIRArray::AppendItem(const TDirectoryElement& entry) {
  AppendItemUnindexed(entry);
  if (entry.Deleted == 0) insertIndexes(ItemCount() - 1);
}

TDirectoryElement TDIRArray::ReadItem(std::int32_t i) const {
  if (i < 0 || i >= ItemCount()) raise("TDIRArray.ReadItem - invalid itemNo = " + std::to_string(i));
  return Item(i);
}

// Takes the entry out of both lists under its old name and parent, stores the new one, then
// inserts it again. This covers freeing an entry and reusing a free one: a free entry has no place
// to remove and gets none.
void TDIRArray::UpdateItem(const TDirectoryElement& entry, std::int32_t i) {
  if (i < 0 || i >= ItemCount()) raise("TDIRArray.UpdateItem - invalid itemNo = " + std::to_string(i));
  const TDirectoryElement& old = Item(i);
  const bool oldFree = old.Deleted != 0;
  const bool newFree = entry.Deleted != 0;
  if (!oldFree) {
    // Both positions are found before either list changes, so a raise here leaves the two lists in
    // step with each other.
    const std::int32_t namePos = namePosition(i);
    if (namePos < 0)
      raise("TDIRArray.UpdateItem - old name position not found. Position = " + std::to_string(i) +
            ", ItemCount = " + std::to_string(ItemCount()) + ", FileName = \"" + old.FileName + "\"");
    const std::int32_t parentPos = parentPosition(i);
    if (parentPos < 0)
      raise("TDIRArray.UpdateItem - old parentID position not found. Position = " + std::to_string(i) +
            ", ItemCount = " + std::to_string(ItemCount()) + ", ParentID = " + std::to_string(old.ParentID));
    nameIndex_.Delete(namePos);
    parentIndex_.Delete(parentPos);
  }
  items_[static_cast<std::size_t>(i)] = entry;
  folded_[static_cast<std::size_t>(i)] = foldName(entry.FileName);
  if (!newFree) insertIndexes(i);
}

// Walks the path part by part from currentIndex. Returns the entry's index or -1 for the root. The
// result is -2 for a malformed path or a name no live entry has, and -3 when the name exists but
// not under the parent reached. For "\a\b" it starts at -1, finds "a" under -1, then "b" under the
// index of "a".
std::int32_t TDIRArray::FindFileByName(const std::string& path, std::int32_t currentIndex) const {
  if (path.empty() || currentIndex < -1 || currentIndex >= ItemCount()) return -2;
  if (path.size() == 1 && IsSeparator(path[0])) return -1;
  const std::vector<std::string> parts = splitPath(path);
  std::int32_t current = currentIndex;
  const auto& names = nameIndex_.Items();
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const std::string& part = parts[k];
    if (part.empty()) {
      if (k != 0) return -2;
      current = -1;
      continue;
    }
    if (part == "..") {
      // The root is its own parent, so "..", however often repeated, stays there.
      if (current == -1) continue;
      if (current < 0 || current >= ItemCount()) return -3;
      current = Item(current).ParentID;
      continue;
    }
    const std::string key = foldName(part);
    // The name list is sorted by folded name first, so searching by name alone is valid and finds
    // the start of the run of equal names.
    auto first = std::lower_bound(
        names.begin(), names.end(), key,
        [&](std::int32_t a, const std::string& k2) { return folded_[static_cast<std::size_t>(a)] < k2; });
    if (first == names.end() || folded_[static_cast<std::size_t>(*first)] != key) return -2;
    // Within the run of equal names the entries are ordered by parent.
    auto hit = std::lower_bound(first, names.end(), current, [&](std::int32_t a, std::int32_t parent) {
      // Entries past the run give false as well, so the range may reach to the end of the list and
      // still be ordered for the search.
      return folded_[static_cast<std::size_t>(a)] == key && Item(a).ParentID < parent;
    });
    if (hit == names.end() || folded_[static_cast<std::size_t>(*hit)] != key ||
        Item(*hit).ParentID != current)
      return -3;
    current = *hit;
  }
  return current;
}

std::string TDIRArray::GetFullFilePath(std::int32_t i) const {
  if (i < 0 || i >= ItemCount()) return "\\";
  std::vector<std::int32_t> chain;
  // A damaged directory may link parents in a circle: the walk ends at the
  // first entry it meets again.
  for (std::int32_t at = i; at >= 0 && at < ItemCount(); at = Item(at).ParentID) {
    if (std::find(chain.begin(), chain.end(), at) != chain.end()) break;
    chain.push_back(at);
  }
  std::string path;
  // The chain was gathered from the entry up to its topmost parent, so it is joined backwards: an
  // entry "b" in "a" gives "\a\b".
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) path += "\\" + Item(*it).FileName;
  return path;
}

// Live children form one run in the parent list, so one binary search finds them all, ordered by
// index. A parent of -1 lists the root. The result is a copy and stays unchanged when entries are
// added or freed later.
std::vector<std::int32_t> TDIRArray::Children(std::int32_t parent) const {
  const auto& v = parentIndex_.Items();
  auto first = std::lower_bound(v.begin(), v.end(), parent,
                                [&](std::int32_t a, std::int32_t p) { return Item(a).ParentID < p; });
  std::vector<std::int32_t> result;
  for (auto it = first; it != v.end() && Item(*it).ParentID == parent; ++it) result.push_back(*it);
  return result;
}

bool TDIRArray::HasChildren(std::int32_t parent) const {
  const auto& v = parentIndex_.Items();
  auto first = std::lower_bound(v.begin(), v.end(), parent,
                                [&](std::int32_t a, std::int32_t p) { return Item(a).ParentID < p; });
  return first != v.end() && Item(*first).ParentID == parent;
}

void TDIRArray::fillSearchRec(std::int32_t i, TSFSSearchRec& rec) const {
  const TDirectoryElement& e = Item(i);
  rec.Attr = e.Attributes;
  std::int32_t dos = 0;
  // A write time outside the years a DOS time can hold is shown as 0.
  rec.Time = FileTimeToDosDateTime(e.LastWriteTime, dos) ? dos : 0;
  // Only the low 32 bits are kept, as a signed number: 3000000000 shows as -1294967296. FullSize
  // carries the size uncut.
  rec.Size = static_cast<std::int32_t>(static_cast<std::uint32_t>(e.Size));
  rec.FullSize = e.Size;
  rec.Name = e.FileName;
  rec.DirIndex = i;
  rec.FindData.dwFileAttributes = e.Attributes;
  rec.FindData.ftCreationTime = e.CreationTime;
  rec.FindData.ftLastAccessTime = e.LastAccessTime;
  rec.FindData.ftLastWriteTime = e.LastWriteTime;
  rec.FindData.nFileSizeHigh = 0;
  rec.FindData.nFileSizeLow = static_cast<std::uint32_t>(e.Size);
  rec.FindData.cFileName = e.FileName;
}

// Collects all matches at once and hands out the first; FindNext goes through the rest. The handle
// is the position of a slot in searches_, and a vacated slot is taken again before the list grows.
// When nothing is found the slot is already released, so the caller need not close it.
std::int32_t TDIRArray::FindFirst(const std::string& path, std::int32_t attr, std::int32_t currentIndex,
                                  TSFSSearchRec& rec) {
  std::size_t slot = 0;
  while (slot < searches_.size() && searches_[slot].used) ++slot;
  if (slot == searches_.size()) searches_.emplace_back();
  // The reference is taken only after emplace_back, which may move the slots.
  SearchSlot& search = searches_[slot];
  search = SearchSlot{};
  search.used = true;
  rec.FindHandle = static_cast<std::int32_t>(slot);
  // Keeps those bits of 0x1E that the caller did not ask for; an entry with any of them is passed
  // over. For attr 0x10 the mask is 0x0E, for attr 0 it is 0x1E. Attribute bits outside 0x1E never
  // exclude an entry.
  rec.ExcludeAttr = (attr & 0x1E) ^ 0x1E;

  std::string dirPart, pattern;
  std::int32_t dir = currentIndex;
  if (ExtractPathAndPattern(path, dirPart, pattern)) {
    dir = dirPart.empty() ? -1 : FindFileByName(dirPart, currentIndex);
  } else {
    pattern = path;
  }
  if (dir < -1) {
    FindClose(rec);
    return sfsFindNoPath;
  }
  for (const std::int32_t i : Children(dir)) {
    const TDirectoryElement& e = Item(i);
    if ((e.Attributes & rec.ExcludeAttr) != 0) continue;
    if (IsStrMatchPattern(e.FileName, pattern, true)) search.results.push_back(i);
  }
  if (search.results.empty()) {
    FindClose(rec);
    return sfsFindNoMoreFiles;
  }
  fillSearchRec(search.results[0], rec);
  search.next = 1;
  return sfsFindOk;
}

std::int32_t TDIRArray::FindNext(TSFSSearchRec& rec) {
  if (rec.FindHandle < 0 || static_cast<std::size_t>(rec.FindHandle) >= searches_.size())
    return sfsFindNoMoreFiles;
  SearchSlot& search = searches_[static_cast<std::size_t>(rec.FindHandle)];
  if (!search.used) return sfsFindClosed;
  // An entry freed since the search began is passed over.
  while (search.next < search.results.size()) {
    const std::int32_t i = search.results[search.next++];
    if (i < ItemCount() && Item(i).Deleted == 0) {
      fillSearchRec(i, rec);
      return sfsFindOk;
    }
  }
  return sfsFindNoMoreFiles;
}

// The slot is emptied but not erased, since other open searches hold positions in the same list.
// With the handle at -1, closing the same record again does nothing.
void TDIRArray::FindClose(TSFSSearchRec& rec) {
  if (rec.FindHandle >= 0 && static_cast<std::size_t>(rec.FindHandle) < searches_.size())
    searches_[static_cast<std::size_t>(rec.FindHandle)] = SearchSlot{};
  rec.FindHandle = -1;
}

void TDIRArray::BuildIndexes() {
  auto& names = nameIndex_.Items();
  auto& parents = parentIndex_.Items();
  names.clear();
  parents.clear();
  for (std::int32_t i = 0; i < ItemCount(); ++i)
    if (Item(i).Deleted == 0) names.push_back(i);
  // The second list starts as a copy of the same live indexes, so the two differ in order only.
  parents = names;
  std::sort(names.begin(), names.end(), [&](std::int32_t a, std::int32_t b) { return nameLess(a, b); });
  std::sort(parents.begin(), parents.end(), [&](std::int32_t a, std::int32_t b) { return parentLess(a, b); });
}

// Zero or less empties everything, open searches included. A larger n only reserves memory; the
// number of entries does not change. A size below the present count raises.
void TDIRArray::SetSize(std::int32_t n) {
  if (n <= 0) {
    items_.clear();
    folded_.clear();
    nameIndex_.Clear();
    parentIndex_.Clear();
    searches_.clear();
    return;
  }
  if (n < ItemCount())
    raise("TDIRArray.SetSize - newSize < itemCount error.  newSize = " + std::to_string(n) +
          " itemCount = " + std::to_string(ItemCount()));
  items_.reserve(static_cast<std::size_t>(n));
  folded_.reserve(static_cast<std::size_t>(n));
}

// --- TDIRManager ------------------------------------------------------------------

bool PlausibleDirectoryEntry(const std::uint8_t* in, std::int32_t elementCount) {
  const std::int32_t parent = LoadI32(in + 40);
  return in[220] <= 1 && in[221] <= 1 && in[222] <= 1 && parent >= -1 && parent < elementCount;
}

TDIRManager::TDIRManager(TPageFileManager& pageFile, TFreeSpaceManager& freeSpace,
                         std::vector<std::string>& notes)
    : TDIRManager(pageFile, freeSpace, &notes) {}

TDIRManager::TDIRManager(TPageFileManager& pageFile, TFreeSpaceManager& freeSpace)
    : TDIRManager(pageFile, freeSpace, nullptr) {}

TDIRManager::TDIRManager(TPageFileManager& pageFile, TFreeSpaceManager& freeSpace,
                         std::vector<std::string>* notes)
    : pageFile_(pageFile), freeSpace_(freeSpace), notes_(notes) {
  elementsPerPage_ = pageFile_.GetPageDataSize() / static_cast<std::int32_t>(kDirElementSize);
  dirPageBytes_ = elementsPerPage_ * static_cast<std::int32_t>(kDirElementSize);
  Load();
}

bool TDIRManager::ReadOnly() const {
  return pageFile_.ReadOnly();
}

void TDIRManager::Load() {
  const TSFHeader& h = pageFile_.Header();
  dirPageMap_.Clear();
  pageHeaders_.clear();
  entries_.SetSize(0);
  openCounts_.Clear();
  freeSlots_ = 0;
  TFFPage page;
  pageFile_.AllocPageBuffer(page);
  std::set<std::int32_t> seen;
  std::int32_t pageNo = h.FirstDirPage;
  for (std::int32_t k = 0; k < h.DirPageCount; ++k) {
    bool damaged = false;
    const bool loops = !seen.insert(pageNo).second;
    if (loops || !pageFile_.ReadPage(page, pageNo, false, "", dirPageBytes_)) {
      if (notes_ == nullptr)
        raise("TDIRManager.Load - can not load page, pageNo = " + std::to_string(pageNo));
      if (loops) {
        notes_->push_back("The directory's pages lead back to page " + std::to_string(pageNo) + "; " +
                          std::to_string(h.DirElementCount - entries_.ItemCount()) +
                          " entries from there on are lost.");
        break;
      }
      // Salvaging: the bytes of a page failing its check are still the best
      // there is; a page that cannot be read at all ends the directory.
      if (pageFile_.ReadPageForSalvage(page, pageNo, false, "", dirPageBytes_) !=
          TPageFileManager::TSalvage::Damaged) {
        notes_->push_back("Directory page " + std::to_string(pageNo) + " cannot be read; " +
                          std::to_string(h.DirElementCount - entries_.ItemCount()) +
                          " entries from there on are lost.");
        break;
      }
      damaged = true;
    }
    dirPageMap_.Append(pageNo);
    pageHeaders_.push_back(page.Header);
    std::int32_t dropped = 0;
    for (std::int32_t slot = 0; slot < elementsPerPage_; ++slot) {
      if (entries_.ItemCount() >= h.DirElementCount) break;
      const std::uint8_t* bytes = page.Data.data() + static_cast<std::size_t>(slot) * kDirElementSize;
      TDirectoryElement entry;
      entry.Decode(bytes);
      if (damaged && !PlausibleDirectoryEntry(bytes, h.DirElementCount)) {
        entry = TDirectoryElement{};
        entry.Deleted = 1;
        ++dropped;
      }
      if (entry.Deleted != 0) ++freeSlots_;
      entries_.AppendItemUnindexed(entry);
    }
    if (damaged)
      notes_->push_back(
          "Directory page " + std::to_string(pageNo) +
          " failed the page check; its entries are taken as read" +
          (dropped > 0 ? " (" + std::to_string(dropped) + " that make no sense are lost)." : "."));
    pageNo = page.Header.NextPageNo;
  }
  entries_.BuildIndexes();
  openCounts_.SetSize(entries_.ItemCount());
}

// Builds the whole page from memory, so entries_ must already hold the change. With 6 entries a
// page and 14 in all, page index 2 covers entries 12 and 13 and the rest stays zero.
void TDIRManager::writeDirPage(std::int32_t pageIndex, const char* saveMessage) {
  const std::int32_t pageNo = dirPageMap_[pageIndex];
  TFFPage page;
  page.Header = pageHeaders_[static_cast<std::size_t>(pageIndex)];
  page.Data.assign(static_cast<std::size_t>(dirPageBytes_), 0);
  const std::int32_t first = pageIndex * elementsPerPage_;
  const std::int32_t last = std::min(entries_.ItemCount(), first + elementsPerPage_);
  for (std::int32_t i = first; i < last; ++i)
    entries_.Item(i).Encode(page.Data.data() + static_cast<std::size_t>(i - first) * kDirElementSize);
  if (!pageFile_.WritePage(page, pageNo, "", dirPageBytes_)) raise(saveMessage + std::to_string(pageNo));
  // WritePage may have changed the header, so the copy is refreshed for the next write of this
  // page to start from.
  pageHeaders_[static_cast<std::size_t>(pageIndex)] = page.Header;
}

// The one way to change an existing entry: it keeps the sorted lists, the free count, the open
// count and the page in step. On a read-only container only memory changes.
void TDIRManager::WriteItem(std::int32_t i, const TDirectoryElement& entry) {
  std::uint8_t before[kDirElementSize];
  std::uint8_t after[kDirElementSize];
  // This must be a copy, since UpdateItem overwrites the stored entry and the old Deleted flag is
  // still needed after it.
  const TDirectoryElement old = entries_.ReadItem(i);
  old.Encode(before);
  entry.Encode(after);
  entries_.UpdateItem(entry, i);
  if (old.Deleted == 0 && entry.Deleted != 0) ++freeSlots_;
  if (old.Deleted != 0 && entry.Deleted == 0) --freeSlots_;
  if (entry.Deleted != 0) openCounts_[i] = 0;
  // The page on disk already holds these bytes when the entry did not change
  // (a write within the same two seconds, an open that changed nothing).
  if (std::memcmp(before, after, kDirElementSize) == 0 || ReadOnly()) return;
  writeDirPage(i / elementsPerPage_, "TDIRManager.WriteItem - can not save page, pageNo = ");
}

bool TDIRManager::AddItem(const TDirectoryElement& entry) {
  return AddItemAt(entry) >= 0;
}

// Stores the entry in the first free slot, or else at the end, adding a directory page when the
// last one is full. Returns its index, or -1 when the container is read-only or no page can be
// had.
std::int32_t TDIRManager::AddItemAt(const TDirectoryElement& entry) {
  if (ReadOnly()) return -1;
  if (freeSlots_ > 0) {
    for (std::int32_t i = 0; i < entries_.ItemCount(); ++i) {
      if (entries_.Item(i).Deleted != 0) {
        WriteItem(i, entry);
        return i;
      }
    }
  }
  TSFHeader& h = pageFile_.Header();
  // This also holds for an empty directory, 0 == 0, so the first entry brings the first page with
  // it.
  if (h.DirElementCount == h.DirPageCount * elementsPerPage_) {
    TIntegerArray pages;
    const std::int32_t nearPage = dirPageMap_.ItemCount() > 0 ? dirPageMap_.Last() : 0;
    if (!freeSpace_.GetPages(1, nearPage, h.DirPageCount > 16, pages)) return -1;
    const std::int32_t newPage = pages[0];
    if (dirPageMap_.ItemCount() > 0) {
      const std::int32_t lastPage = dirPageMap_.Last();
      TFFPage header;
      // Only the link in the old last page's header changes, so both calls pass a data length of
      // 0.
      if (!pageFile_.ReadPage(header, lastPage, true, "", 0))
        raise("TDIRManager.AddItem - can not load last page, pageNo = " + std::to_string(lastPage));
      header.Header.NextPageNo = newPage;
      if (!pageFile_.WritePage(header, lastPage, "", 0))
        raise("TDIRManager.AddItem - can not save last page, pageNo = " + std::to_string(lastPage));
      // Without this, the next writeDirPage for that page would put the old NextPageNo back and
      // cut the new page off the chain.
      pageHeaders_.back() = header.Header;
    } else {
      h.FirstDirPage = newPage;
    }
    dirPageMap_.Append(newPage);
    ++h.DirPageCount;
    // The new page's header is only set up in memory here; writeDirPage stores it below along with
    // the entry.
    TFFPageHeader fresh;
    fresh.NextPageNo = -1;
    fresh.PageType = ptDirectory;
    fresh.EncryptionType = h.Encrypted != 0 ? 1 : 0;
    fresh.CRCType = 0;
    pageHeaders_.push_back(fresh);
  }
  ++h.DirElementCount;
  entries_.AppendItem(entry);
  openCounts_.Append(0);
  if (entry.Deleted != 0) ++freeSlots_;
  writeDirPage(dirPageMap_.ItemCount() - 1, "TDIRManager.AddItem - can not save page, pageNo = ");
  // Saved after the entry's page is written, so the counts that cover the entry go out last.
  pageFile_.SaveSFHeader();
  return entries_.ItemCount() - 1;
}

// Splits a path for an entry that need not exist yet. parent becomes -1 for the root and less than
// -1 when the directory is not found. A trailing separator leaves name empty, which the callers
// refuse.
void TDIRManager::splitNewPath(const std::string& path, std::int32_t& parent, std::string& name) const {
  std::size_t sep = std::string::npos;
  for (std::size_t i = path.size(); i-- > 0;) {
    if (IsSeparator(path[i])) {
      sep = i;
      break;
    }
  }
  if (sep == std::string::npos) {
    parent = currentDirIndex_;
    name = path;
    return;
  }
  const std::string dir = path.substr(0, sep);
  parent = dir.empty() ? -1 : entries_.FindFileByName(dir, currentDirIndex_);
  // Entries live in directories; a file cannot hold any.
  if (parent >= 0 && entries_.Item(parent).IsDirectory == 0) parent = -2;
  name = path.substr(sep + 1);
}

std::int32_t TDIRManager::FileCreate(const std::string& fileName, const std::string& password,
                                     const std::string& question, const std::string& answer) {
  if (fileName.empty() || onlySeparators(fileName) || ReadOnly()) return -1;
  TDirectoryElement entry;
  std::int32_t parent = -1;
  std::string name;
  splitNewPath(fileName, parent, name);
  // ".." always means the parent, so an entry of that name could never be found.
  if (parent < -1 || name.empty() || name == ".." || !nameFits(name)) return -1;
  SetFileName(name, entry);
  entry.ParentID = parent;
  if (!password.empty()) {
    entry.Encrypted = 1;
    CreatePasswordHeader(entry.PasswordHeader, password, question, answer);
  }
  entry.FirstMapPageNo = -1;
  entry.Size = 0;
  entry.CreationTime = SetCurrentTime();
  entry.LastWriteTime = entry.CreationTime;
  entry.LastAccessTime = entry.CreationTime;
  entry.Attributes = 0;
  entry.IsDirectory = 0;
  return AddItemAt(entry);
}

// Returns the entry's index, or -1. With checkPassword false a failed check does not stop the
// opening. fileKey is empty for a file that is not encrypted.
std::int32_t TDIRManager::FileOpen(const std::string& fileName, const std::string& password,
                                   std::string& fileKey, bool checkPassword) {
  const std::int32_t i = FindByName(fileName);
  if (i < 0 || entries_.Item(i).IsDirectory != 0) return -1;
  fileKey.clear();
  TDirectoryElement entry = entries_.Item(i);
  if (entry.Encrypted != 0) {
    const bool valid = CheckPassword(entry.PasswordHeader, password, fileKey);
    if (checkPassword && !valid) {
      fileKey.clear();
      return -1;
    }
  }
  ++openCounts_[i];
  if (!ReadOnly()) {
    entry.LastAccessTime = SetCurrentTime();
    WriteItem(i, entry);
  }
  return i;
}

void TDIRManager::OpenByIndex(std::int32_t i) {
  if (i >= 0 && i < openCounts_.ItemCount()) ++openCounts_[i];
}

// Further closes leave the count at 0, so it never turns negative.
void TDIRManager::FileClose(std::int32_t i) {
  if (i >= 0 && i < openCounts_.ItemCount() && openCounts_[i] > 0) --openCounts_[i];
}

std::int32_t TDIRManager::GetOpenFiles(std::int32_t i) const {
  if (i < 0 || i >= openCounts_.ItemCount()) return -1;
  return openCounts_[i];
}

// Climbs from candidate through its parents; candidate itself counts as inside. With parents 7 to
// 5 to 3, entry 7 is in the subtree of 3. The step limit ends the walk if damaged parents form a
// circle.
bool TDIRManager::isInSubtree(std::int32_t candidate, std::int32_t root) const {
  std::int32_t steps = 0;
  for (std::int32_t at = candidate; at >= 0 && at < entries_.ItemCount() && steps <= entries_.ItemCount();
       at = entries_.Item(at).ParentID, ++steps)
    if (at == root) return true;
  return false;
}

bool TDIRManager::RenameFile(const std::string& oldName, const std::string& newName) {
  if (ReadOnly()) return false;
  const std::int32_t i = FindByName(oldName);
  const std::int32_t existing = FindByName(newName);
  if (existing >= 0 && existing != i) return false;
  if (i < 0 || GetOpenFiles(i) > 0) return false;
  std::int32_t parent = currentDirIndex_;
  std::string name = newName;
  const bool hasSeparator = std::any_of(newName.begin(), newName.end(), IsSeparator);
  if (hasSeparator) {
    splitNewPath(newName, parent, name);
    if (parent < -1) {
      const std::string dir = newName.substr(0, newName.size() - name.size() - 1);
      if (!ForceDirectories(dir)) return false;
      splitNewPath(newName, parent, name);
      if (parent < -1) return false;
    }
  }
  if (name.empty() || name == ".." || !nameFits(name)) return false;
  // A directory moved into its own subtree would leave it and its content
  // unreachable, its parent chain a circle.
  if (parent >= 0 && isInSubtree(parent, i)) return false;
  TDirectoryElement entry = entries_.Item(i);
  entry.ParentID = parent;
  entry.Deleted = 0;
  SetFileName(name, entry);
  entry.LastWriteTime = SetCurrentTime();
  entry.LastAccessTime = entry.LastWriteTime;
  WriteItem(i, entry);
  return true;
}

bool TDIRManager::CreateDir(const std::string& path) {
  if (path.empty() || onlySeparators(path) || ReadOnly() || DirectoryExists(path)) return false;
  std::int32_t parent = -1;
  std::string name;
  splitNewPath(stripTrailingSeparators(path), parent, name);
  if (parent < -1 || name.empty() || name == ".." || !nameFits(name)) return false;
  TDirectoryElement entry;
  SetFileName(name, entry);
  entry.ParentID = parent;
  entry.FirstMapPageNo = -1;
  entry.CreationTime = SetCurrentTime();
  entry.LastWriteTime = entry.CreationTime;
  entry.LastAccessTime = entry.CreationTime;
  entry.Attributes = faDirectory;
  entry.IsDirectory = 1;
  // The directory exists only when it could be stored.
  return AddItem(entry);
}

// Creates missing levels from the top down by calling itself on the part before the last
// separator: "\a\b\c" handles "\a", then "\a\b", then itself. Failure at an upper level raises;
// only the last level returns false.
bool TDIRManager::ForceDirectories(const std::string& rawPath) {
  if (rawPath.empty()) return false;
  if (onlySeparators(rawPath)) return true;
  const std::string path = stripTrailingSeparators(rawPath);
  std::size_t sep = std::string::npos;
  for (std::size_t i = path.size(); i-- > 0;) {
    if (IsSeparator(path[i])) {
      sep = i;
      break;
    }
  }
  if (sep == std::string::npos || sep == 0) return DirectoryExists(path) || CreateDir(path);
  const std::string before = path.substr(0, sep);
  if (!ForceDirectories(before)) raise("TDIRManager.ForceDirectories - ForceDirectories error!");
  const std::string full = before + "\\" + path.substr(sep + 1);
  return DirectoryExists(full) || CreateDir(full);
}

bool TDIRManager::DirectoryExists(const std::string& rawPath) {
  if (rawPath == "\\" || rawPath == "/" || rawPath == ".") return true;
  if (rawPath.empty()) return false;
  if (onlySeparators(rawPath)) return true;
  const std::string path = stripTrailingSeparators(rawPath);
  TSFSSearchRec rec;
  const std::int32_t from = IsSeparator(path[0]) ? -1 : currentDirIndex_;
  const bool found = entries_.FindFirst(path, faDirectory, from, rec) == sfsFindOk;
  // Gives the search slot back. After a failed search the handle is already -1 and this does
  // nothing.
  entries_.FindClose(rec);
  return found;
}

// Refuses the root, files and directories that still have entries. The slot is only marked free
// and AddItemAt may reuse it, so other indexes do not shift.
bool TDIRManager::RemoveDir(const std::string& path) {
  if (ReadOnly()) return false;
  const std::int32_t i = FindByName(path);
  if (i < 0) return false;
  if (entries_.HasChildren(i)) return false;
  TDirectoryElement entry = entries_.Item(i);
  if (entry.IsDirectory == 0) return false;
  entry.Deleted = 1;
  entry.LastWriteTime = SetCurrentTime();
  entry.LastAccessTime = entry.LastWriteTime;
  WriteItem(i, entry);
  return true;
}

bool TDIRManager::SetCurrentDir(const std::string& path) {
  const std::int32_t i = FindByName(path);
  // -1 is the root and a valid choice; only lower values mean the path was not found.
  if (i < -1) return false;
  currentDirIndex_ = i;
  currentDir_ = entries_.GetFullFilePath(i);
  return true;
}

std::int32_t TDIRManager::FindFirst(const std::string& path, std::int32_t attr, TSFSSearchRec& rec) {
  const std::int32_t from = !path.empty() && IsSeparator(path[0]) ? -1 : currentDirIndex_;
  return entries_.FindFirst(path, attr, from, rec);
}

bool TDIRManager::IsPasswordValid(const std::string& fileName, const std::string& password) {
  const std::int32_t i = FindByName(fileName);
  if (i < 0) return false;
  const TDirectoryElement& entry = entries_.Item(i);
  // A file without encryption accepts any password.
  if (entry.Encrypted == 0) return true;
  std::string key;
  return CheckPassword(entry.PasswordHeader, password, key);
}

// For a file that is not encrypted this returns true and leaves password as it was.
bool TDIRManager::RestorePasswordByControlAnswer(const std::string& fileName, const std::string& answer,
                                                 std::string& password) {
  const std::int32_t i = FindByName(fileName);
  if (i < 0) return false;
  const TDirectoryElement& entry = entries_.Item(i);
  if (entry.Encrypted == 0) return true;
  return CheckAnswer(entry.PasswordHeader, answer, password);
}

void TDIRManager::GetControlQuestion(const std::string& fileName, std::string& question) {
  question.clear();
  const std::int32_t i = FindByName(fileName);
  if (i >= 0 && entries_.Item(i).Encrypted != 0) DecryptQuestion(entries_.Item(i).PasswordHeader, question);
}

bool TDIRManager::GetPasswordHeader(const std::string& fileName, TPasswordHeader& header) {
  const std::int32_t i = FindByName(fileName);
  if (i < 0) return false;
  header = entries_.Item(i).PasswordHeader;
  return true;
}

// Does nothing, without telling the caller, when the file is missing or the container read-only.
// The Encrypted flag is not touched.
void TDIRManager::SetPasswordHeader(const std::string& fileName, const TPasswordHeader& header) {
  const std::int32_t i = FindByName(fileName);
  if (i < 0 || ReadOnly()) return;
  TDirectoryElement entry = entries_.Item(i);
  entry.PasswordHeader = header;
  WriteItem(i, entry);
}

// False stands for a missing file as well as for one that is not encrypted.
bool TDIRManager::IsFileEncrypted(const std::string& fileName) {
  const std::int32_t i = FindByName(fileName);
  return i >= 0 && entries_.Item(i).Encrypted != 0;
}

}  // namespace bidlark::container

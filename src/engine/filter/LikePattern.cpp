#include "engine/filter/LikePattern.h"

#include "engine/collation/Collation.h"

namespace bidlark::engine {

namespace {

constexpr char16_t kAnyRun = u'%';
constexpr char16_t kAnyOne = u'_';

// The matching rules as a table over (value position i, pattern position k),
// filled one pattern position at a time from the end: `next` holds the
// answers for pattern position k + 1, `column` receives those for k.
// isRun(k), isOne(k) and same(i, k) describe the pattern.
template <typename IsRun, typename IsOne, typename Same>
bool MatchTable(std::size_t n, std::size_t m, IsRun&& isRun, IsOne&& isOne, Same&& same,
                std::vector<std::uint8_t>& column, std::vector<std::uint8_t>& next) {
  if (m == 1 && isRun(0)) return true;
  column.assign(n + 1, 0);
  next.assign(n + 1, 0);
  next[n] = 1;  // both used up
  for (std::size_t k = m; k-- > 0;) {
    bool any = false;
    if (k == m - 1 && isRun(k)) {
      // The rest of the pattern is exactly "%".
      for (std::size_t i = 0; i <= n; ++i) column[i] = 1;
      any = true;
    } else if (isRun(k)) {
      // Tried at each remaining character, never on an empty remainder.
      column[n] = 0;
      for (std::size_t i = n; i-- > 0;) {
        column[i] = (next[i] != 0 || column[i + 1] != 0) ? 1 : 0;
        any = any || column[i] != 0;
      }
    } else {
      column[n] = 0;  // the value is used up before the pattern
      const bool one = isOne(k);
      for (std::size_t i = 0; i < n; ++i) {
        column[i] = (next[i + 1] != 0 && (one || same(i, k))) ? 1 : 0;
        any = any || column[i] != 0;
      }
    }
    if (!any) return false;
    column.swap(next);
  }
  return next[0] != 0;
}

}  // namespace

TaaAnsiLikePattern::TaaAnsiLikePattern(std::string_view pattern, bool caseInsensitive) {
  const TaaCollation& collation = Collation();
  // One class per distinct pattern character.
  std::array<std::int32_t, 256> classOf{};
  classOf.fill(-1);
  for (const char ch : pattern) {
    const auto c = static_cast<std::uint8_t>(ch);
    if (c == '%') {
      tokens_.push_back({2, 0});
      continue;
    }
    if (c == '_') {
      tokens_.push_back({1, 0});
      continue;
    }
    if (classOf[c] < 0) {
      classOf[c] = static_cast<std::int32_t>(classes_.size());
      std::array<bool, 256>& members = classes_.emplace_back();
      for (int b = 0; b < 256; ++b) {
        members[static_cast<std::size_t>(b)] =
            b != 0 && collation.SameAnsiChar(static_cast<std::uint8_t>(b), c, caseInsensitive);
      }
    }
    tokens_.push_back({0, static_cast<std::uint16_t>(classOf[c])});
  }
  std::size_t runs = 0;
  for (const Token& t : tokens_) runs += t.Kind == 2 ? 1 : 0;
  const std::size_t m = tokens_.size();
  const bool lead = m > 0 && tokens_[0].Kind == 2;
  const bool trail = m > 1 && tokens_[m - 1].Kind == 2;
  if (runs == 0) {
    shape_ = Shape::Literal;
  } else if (m >= 2 && runs == 1 && lead) {
    shape_ = Shape::Suffix;
  } else if (m >= 2 && runs == 1 && trail) {
    shape_ = Shape::Prefix;
  } else if (m >= 3 && runs == 2 && lead && trail) {
    shape_ = Shape::Contains;
  }
}

bool TaaAnsiLikePattern::LiteralAt(const std::uint8_t* v, std::size_t at, std::size_t first,
                                   std::size_t count) const {
  for (std::size_t k = 0; k < count; ++k) {
    if (!TokenMatches(tokens_[first + k], v[at + k])) return false;
  }
  return true;
}

bool TaaAnsiLikePattern::Matches(std::string_view value) const {
  const std::size_t n = value.size();
  const std::size_t m = tokens_.size();
  const auto* v = reinterpret_cast<const std::uint8_t*>(value.data());
  // The rules give these shapes directly: "lit" the whole value; "lit%" a
  // value beginning with lit; "%lit" one ending with it (tried from each
  // character, so a value of lit alone is one); "%lit%" one holding it.
  switch (shape_) {
    case Shape::Literal:
      return n == m && LiteralAt(v, 0, 0, m);
    case Shape::Prefix:
      return n >= m - 1 && LiteralAt(v, 0, 0, m - 1);
    case Shape::Suffix:
      return n >= m - 1 && LiteralAt(v, n - (m - 1), 1, m - 1);
    case Shape::Contains:
      for (std::size_t at = 0; at + (m - 2) <= n; ++at) {
        if (LiteralAt(v, at, 1, m - 2)) return true;
      }
      return false;
    case Shape::General:
      break;
  }
  return MatchTable(
      n, m, [this](std::size_t k) { return tokens_[k].Kind == 2; },
      [this](std::size_t k) { return tokens_[k].Kind == 1; },
      [this, v](std::size_t i, std::size_t k) { return classes_[tokens_[k].Class][v[i]]; }, column_, next_);
}

TaaWideLikePattern::TaaWideLikePattern(std::u16string_view pattern, bool caseInsensitive)
    : pattern_(pattern), caseInsensitive_(caseInsensitive), seen_(pattern.size()) {}

bool TaaWideLikePattern::Same(std::size_t k, char16_t c) const {
  auto& seen = seen_[k];
  const auto it = seen.find(c);
  if (it != seen.end()) return it->second;
  const bool same = c != 0 && Collation().SameWideChar(c, pattern_[k], caseInsensitive_);
  seen.emplace(c, same);
  return same;
}

bool TaaWideLikePattern::Matches(std::u16string_view value) const {
  const std::size_t n = value.size();
  const std::size_t m = pattern_.size();
  if (pattern_.find(kAnyRun) == std::u16string::npos) {
    if (n != m) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (pattern_[i] != kAnyOne && !Same(i, value[i])) return false;
    }
    return true;
  }
  return MatchTable(
      n, m, [this](std::size_t k) { return pattern_[k] == kAnyRun; },
      [this](std::size_t k) { return pattern_[k] == kAnyOne; },
      [this, &value](std::size_t i, std::size_t k) { return Same(k, value[i]); }, column_, next_);
}

bool IsStrMatchPattern(std::string_view value, std::string_view pattern, bool caseInsensitive) {
  return TaaAnsiLikePattern(pattern, caseInsensitive).Matches(value);
}

bool IsWideStrMatchPattern(std::u16string_view value, std::u16string_view pattern, bool caseInsensitive) {
  return TaaWideLikePattern(pattern, caseInsensitive).Matches(value);
}

}  // namespace bidlark::engine

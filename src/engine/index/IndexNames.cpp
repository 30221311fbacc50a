/*
 * Splits a name list in one pass, cutting an item at the first separator of each run and trimming
 * it as it is stored.
 */
#include "engine/index/IndexNames.h"

namespace bidlark::engine {

namespace {

bool IsSeparator(char c) {
  return c == ',' || c == ';';
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string Trim(std::string_view s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

std::vector<std::string> GetStringParams(std::string_view text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  bool afterSeparator = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!IsSeparator(text[i])) {
      afterSeparator = false;
      continue;
    }
    // Only directly adjacent separators form a run. A blank between them clears the flag, so "a;
    // ;b" gives "a", "" and "b".
    if (!afterSeparator) items.push_back(Trim(text.substr(start, i - start)));
    afterSeparator = true;
    start = i + 1;
  }
  std::string last = Trim(text.substr(start));
  // An empty tail is dropped, so a closing separator adds no item.
  if (!last.empty()) items.push_back(std::move(last));
  return items;
}

}  // namespace bidlark::engine

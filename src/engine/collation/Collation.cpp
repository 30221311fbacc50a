/*
 * Builds the byte tables and ICU collators for one locale and code page, and answers text
 * comparisons from them. The constructor fills the byte-to-character map, then its sorted reverse,
 * then opens the collators; ranks and case tables derived from ICU read all of these, so they come
 * last. 8-bit text is compared through the ranks, or through the word-sort collator when two bytes
 * tie. 16-bit text goes to the string-sort collators, upper-cased one character for one when case
 * is to be ignored. The contraction starts are the one part gathered later, on first use, under a
 * once flag.
 */
#include "engine/collation/Collation.h"

#include <unicode/ucnv.h>
#include <unicode/ucol.h>
#include <unicode/uset.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "codec/Exception.h"

namespace bidlark::engine {

namespace {

// Characters standing in for bytes a code page leaves undefined: one
// private-use character per byte value, so that no two bytes share one.
constexpr char16_t kUndefinedByteBase = 0xF700;

// Strings up to this many characters are compared from buffers on the stack.
constexpr std::size_t kStackChars = 256;

// memchr stops at the limit, so a field without a terminating zero is read within its size and
// counts as full.
std::size_t AnsiLength(const char* s, std::size_t limit) {
  const void* zero = std::memchr(s, 0, limit);
  return zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - s) : limit;
}

// The bound is tested before the character, so s[limit] is not read.
std::size_t WideLength(const char16_t* s, std::size_t limit) {
  std::size_t n = 0;
  while (n < limit && s[n] != 0) ++n;
  return n;
}

// Room for n UTF-16 characters: on the stack for short strings.
class CharBuffer {
 public:
  // 256 characters still fit on the stack; 257 go to the heap. The stack part is left
  // uninitialised, so the caller must write each position before it is read.
  explicit CharBuffer(std::size_t n) {
    if (n > kStackChars) heap_.resize(n);
  }
  // data() may point into the object itself, so a pointer taken from one buffer would not follow a
  // copy.
  CharBuffer(const CharBuffer&) = delete;
  CharBuffer& operator=(const CharBuffer&) = delete;
  // An empty heap_ is the mark for stack storage; a zero-length buffer therefore still yields a
  // usable pointer.
  UChar* data() { return heap_.empty() ? stack_ : reinterpret_cast<UChar*>(heap_.data()); }

 private:
  UChar stack_[kStackChars];
  std::u16string heap_;
};

int Sign(UCollationResult r) {
  return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0);
}

struct CollatorCloser {
  void operator()(UCollator* c) const { ucol_close(c); }
};
using CollatorPtr = std::unique_ptr<UCollator, CollatorCloser>;

// Opens a collator with the given treatment of punctuation and number of comparison levels. The
// smart pointer owns it from the start, so the second throw closes it too.
CollatorPtr OpenCollator(const std::string& localeName, UColAttributeValue alternate,
                         UColAttributeValue strength) {
  UErrorCode status = U_ZERO_ERROR;
  CollatorPtr c(ucol_open(localeName.c_str(), &status));
  // U_FAILURE ignores ICU's warnings, so a collator that ICU supplies by falling back to a parent
  // locale is accepted.
  if (U_FAILURE(status) || !c) {
    throw Exception("Error in TaaCollation - the collation of locale \"" + localeName +
                    "\" is not available.");
  }
  // ICU calls do nothing when status already holds a failure, so one check after the three
  // settings catches a failure in any of them.
  ucol_setAttribute(c.get(), UCOL_ALTERNATE_HANDLING, alternate, &status);
  ucol_setAttribute(c.get(), UCOL_STRENGTH, strength, &status);
  // With normalization on, an accented letter and its base letter plus combining accent compare as
  // equivalent.
  ucol_setAttribute(c.get(), UCOL_NORMALIZATION_MODE, UCOL_ON, &status);
  if (U_FAILURE(status)) {
    throw Exception("Error in TaaCollation - cannot set up the collation of locale \"" + localeName + "\".");
  }
  return c;
}

// Upper- or lower-case form of one character under the locale's case
// mapping; the character itself when the mapping is not one character.
char16_t MapCase(char16_t c, const std::string& localeName, bool upper) {
  UChar out[4];
  UErrorCode status = U_ZERO_ERROR;
  const UChar in[1] = {c};
  const int32_t n = upper ? u_strToUpper(out, 4, in, 1, localeName.c_str(), &status)
                          : u_strToLower(out, 4, in, 1, localeName.c_str(), &status);
  // A byte table has room for one result per entry. The sharp s becomes "SS" in upper case, so n
  // is 2 and the letter is returned unchanged.
  if (U_FAILURE(status) || n != 1) return c;
  return out[0];
}

}  // namespace

// The collators of one locale. Word sort (8-bit text): variable characters
// (spaces, punctuation) are shifted below every letter and digit, and the
// identical level breaks every remaining tie, so that the one-character
// strings of distinct characters never compare equal and the byte ranks
// stay distinct. String sort (16-bit text): punctuation is an ordinary
// character at the primary level.
// Letters (16-bit text, primary strength): the string sort without its
// case and accent levels, for bounding prefix selections.
struct TaaCollation::Collators {
  CollatorPtr word;
  // CompareWide, the sort keys and the contraction starts all read this collator; keys taken from
  // another one would not order as CompareWide does.
  CollatorPtr string;
  CollatorPtr letters;
};

TaaCollation::TaaCollation(const TaaLocaleSettings& settings, bool useBuiltInTables)
    : collators_(std::make_unique<Collators>()) {
  converterName_ = "windows-" + std::to_string(settings.AnsiCodePage);
  UErrorCode status = U_ZERO_ERROR;
  // Held as a raw pointer until ucnv_close below: an early return or a throw in between would leak
  // it.
  UConverter* conv = ucnv_open(converterName_.c_str(), &status);
  if (U_FAILURE(status) || !conv) {
    throw Exception("Error in TaaCollation - code page " + std::to_string(settings.AnsiCodePage) +
                    " is not available.");
  }
  // For a multi-byte code page the tables are still built, but a lone lead byte is an incomplete
  // sequence there and gets a private-use character.
  singleByte_ = ucnv_getMaxCharSize(conv) == 1;
  for (int b = 0; b < 256; ++b) {
    const char in[1] = {static_cast<char>(b)};
    UChar out[4];
    status = U_ZERO_ERROR;
    ucnv_reset(conv);
    // Undefined bytes must not turn into a shared substitution character.
    ucnv_setToUCallBack(conv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    const int32_t n = ucnv_toUChars(conv, out, 4, in, 1, &status);
    // A result of 0x1A counts as a substitution unless the byte is 0x1A itself. An undefined byte
    // 0x81 would be stored as U+F781.
    if (U_FAILURE(status) || n != 1 || out[0] == 0xFFFD || (out[0] == 0x1A && b != 0x1A)) {
      toUnicode_[static_cast<std::size_t>(b)] = static_cast<char16_t>(kUndefinedByteBase + b);
    } else {
      toUnicode_[static_cast<std::size_t>(b)] = static_cast<char16_t>(out[0]);
    }
  }
  ucnv_close(conv);
  // The character sits above the byte, so sorting orders by character first: byte 0x41 for "A"
  // gives 0x4141. Should two bytes share a character, the lower byte comes first.
  for (int b = 0; b < 256; ++b) {
    fromUnicode_[static_cast<std::size_t>(b)] =
        static_cast<std::uint32_t>(toUnicode_[static_cast<std::size_t>(b)]) << 8 |
        static_cast<std::uint32_t>(b);
  }
  std::sort(fromUnicode_.begin(), fromUnicode_.end());

  collators_->word = OpenCollator(settings.LocaleName, UCOL_SHIFTED, UCOL_IDENTICAL);
  collators_->string = OpenCollator(settings.LocaleName, UCOL_NON_IGNORABLE, UCOL_TERTIARY);
  collators_->letters = OpenCollator(settings.LocaleName, UCOL_NON_IGNORABLE, UCOL_PRIMARY);

  // WideUpper reads turkish_ as well, so it is set whether or not the built-in tables are taken.
  turkish_ = settings.LocaleId() == kTurkishLocaleId;
  if (turkish_ && useBuiltInTables) {
    UseTurkishTables();
  } else {
    DeriveRanks();
    DeriveCaseTables(settings.LocaleName);
  }
  // Needs both rank_ and upper_ finished. Folding the case step into the ranks lets the
  // case-insensitive comparison cost one lookup per byte, like the plain one.
  for (int b = 0; b < 256; ++b)
    ciRank_[static_cast<std::size_t>(b)] = rank_[upper_[static_cast<std::size_t>(b)]];
}

TaaCollation::~TaaCollation() = default;

// Sorts all 256 byte values by their one-character strings and turns positions into ranks. If
// positions 5 and 6 tie, both get rank 5 and position 7 gets rank 7. One tie anywhere clears
// ranksDistinct_, which sends CompareAnsi to the collator.
void TaaCollation::DeriveRanks() {
  std::array<int, 256> order;
  std::iota(order.begin(), order.end(), 0);
  UCollator* coll = collators_->word.get();
  auto cmp = [&](int x, int y) {
    const UChar a = toUnicode_[static_cast<std::size_t>(x)];
    const UChar b = toUnicode_[static_cast<std::size_t>(y)];
    return Sign(ucol_strcoll(coll, &a, 1, &b, 1));
  };
  std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return cmp(x, y) < 0; });
  // Rank = number of bytes sorting strictly before: equal ones share the
  // rank of the first of them.
  ranksDistinct_ = true;
  int rank = 0;
  for (int i = 0; i < 256; ++i) {
    // The order is sorted, so equal bytes are neighbours and comparing each with the one before it
    // finds every tie.
    if (i > 0 && cmp(order[static_cast<std::size_t>(i - 1)], order[static_cast<std::size_t>(i)]) == 0) {
      ranksDistinct_ = false;
    } else {
      rank = i;
    }
    rank_[static_cast<std::size_t>(order[static_cast<std::size_t>(i)])] = static_cast<std::uint8_t>(rank);
  }
}

// Goes from byte to character, changes the case, and looks for a byte again. In windows-1252 the
// micro sign 0xB5 has a Greek capital as its upper-case form, which has no byte there, so 0xB5
// stays as it is.
void TaaCollation::DeriveCaseTables(const std::string& localeName) {
  for (int b = 0; b < 256; ++b) {
    const char16_t u = toUnicode_[static_cast<std::size_t>(b)];
    const int up = UnicodeToByte(MapCase(u, localeName, true));
    const int low = UnicodeToByte(MapCase(u, localeName, false));
    // Zero is a valid byte; only a negative result means that the code page lacks the form.
    upper_[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(up >= 0 ? up : b);
    lower_[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(low >= 0 ? low : b);
  }
}

void TaaCollation::UseTurkishTables() {
  rank_ = kTurkishRanks;
  upper_ = kTurkishUpperCase;
  lower_ = kTurkishLowerCase;
  // The built-in ranks are checked for repeats here rather than assumed distinct, since
  // CompareAnsi relies on the flag.
  std::array<bool, 256> seen{};
  ranksDistinct_ = true;
  for (auto r : rank_) {
    if (seen[r]) ranksDistinct_ = false;
    seen[r] = true;
  }
}

int TaaCollation::UnicodeToByte(char16_t c) const {
  const std::uint32_t key = static_cast<std::uint32_t>(c) << 8;
  // The key has a zero low byte, so the search lands on the first entry of the character if there
  // is one: "A" searches for 0x4100 and finds 0x4141, giving 0x41. For a missing character it
  // lands on a later one or at the end, and the result is -1.
  const auto it = std::lower_bound(fromUnicode_.begin(), fromUnicode_.end(), key);
  if (it != fromUnicode_.end() && (*it >> 8) == c) return static_cast<int>(*it & 0xFF);
  return -1;
}

// The path for tied ranks. Each byte becomes exactly one character, so the byte lengths also size
// the buffers; upper-casing is done by the byte table, as it is for ciRank_.
int TaaCollation::CompareAnsiByCollator(const char* a, std::size_t aLength, const char* b,
                                        std::size_t bLength, bool caseInsensitive) const {
  const std::size_t la = AnsiLength(a, aLength);
  const std::size_t lb = AnsiLength(b, bLength);
  CharBuffer bufA(la);
  CharBuffer bufB(lb);
  UChar* ua = bufA.data();
  UChar* ub = bufB.data();
  const auto* pa = reinterpret_cast<const std::uint8_t*>(a);
  const auto* pb = reinterpret_cast<const std::uint8_t*>(b);
  for (std::size_t i = 0; i < la; ++i) ua[i] = toUnicode_[caseInsensitive ? upper_[pa[i]] : pa[i]];
  for (std::size_t i = 0; i < lb; ++i) ub[i] = toUnicode_[caseInsensitive ? upper_[pb[i]] : pb[i]];
  return Sign(
      ucol_strcoll(collators_->word.get(), ua, static_cast<int32_t>(la), ub, static_cast<int32_t>(lb)));
}

int TaaCollation::CompareWideBy(UCollator* coll, const char16_t* a, std::size_t aLength, const char16_t* b,
                                std::size_t bLength, bool caseInsensitive) const {
  const std::size_t la = WideLength(a, aLength);
  const std::size_t lb = WideLength(b, bLength);
  // The case-sensitive form passes the caller's text straight to ICU, without a copy.
  if (!caseInsensitive) {
    return Sign(ucol_strcoll(coll, reinterpret_cast<const UChar*>(a), static_cast<int32_t>(la),
                             reinterpret_cast<const UChar*>(b), static_cast<int32_t>(lb)));
  }
  // Without regard to case: compare the upper-case forms (one character for
  // one, so that the comparison stays consistent with SameWideChar).
  CharBuffer bufA(la);
  CharBuffer bufB(lb);
  UChar* ua = bufA.data();
  UChar* ub = bufB.data();
  for (std::size_t i = 0; i < la; ++i) ua[i] = WideUpper(a[i]);
  for (std::size_t i = 0; i < lb; ++i) ub[i] = WideUpper(b[i]);
  return Sign(ucol_strcoll(coll, ua, static_cast<int32_t>(la), ub, static_cast<int32_t>(lb)));
}

int TaaCollation::CompareWide(const char16_t* a, std::size_t aLength, const char16_t* b, std::size_t bLength,
                              bool caseInsensitive) const {
  return CompareWideBy(collators_->string.get(), a, aLength, b, bLength, caseInsensitive);
}

// Differs from CompareWide only in the collator's strength; punctuation handling and upper-casing
// must stay the same in both, or CompareWide's order would no longer refine this one.
int TaaCollation::CompareWidePrimary(const char16_t* a, std::size_t aLength, const char16_t* b,
                                     std::size_t bLength, bool caseInsensitive) const {
  return CompareWideBy(collators_->letters.get(), a, aLength, b, bLength, caseInsensitive);
}

// Runs inside call_once: if it throws, the flag stays unset and the next caller tries again.
void TaaCollation::CollectContractionStarts() const {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<USet, void (*)(USet*)> set(uset_openEmpty(), uset_close);
  ucol_getContractionsAndExpansions(collators_->string.get(), set.get(), nullptr, false, &status);
  if (U_FAILURE(status)) {
    throw Exception("Error in TaaCollation - cannot read the contractions of the collation.");
  }
  std::u16string item;
  const int32_t count = uset_getItemCount(set.get());
  for (int32_t i = 0; i < count; ++i) {
    UChar32 start = 0;
    UChar32 end = 0;
    status = U_ZERO_ERROR;
    // Called without a buffer just to learn the length. A string item reports an overflow here,
    // which is why status is cleared before the second call.
    const int32_t length = uset_getItem(set.get(), i, &start, &end, nullptr, 0, &status);
    if (length <= 1) continue;  // a range of code points, or one character
    item.resize(static_cast<std::size_t>(length));
    status = U_ZERO_ERROR;
    uset_getItem(set.get(), i, &start, &end, reinterpret_cast<UChar*>(item.data()), length, &status);
    if (U_FAILURE(status)) continue;
    // A contraction of three characters xyz stores x and xy, and the longest start becomes 2. The
    // whole contraction is left out, since it is no longer waiting for more characters.
    for (std::size_t k = 1; k < item.size(); ++k) contractionStarts_.insert(item.substr(0, k));
    longestContractionStart_ = std::max(longestContractionStart_, item.size() - 1);
  }
}

bool TaaCollation::EndsWithContractionStart(const char16_t* s, std::size_t length,
                                            bool caseInsensitive) const {
  std::call_once(contractionStartsOnce_, [this] { CollectContractionStarts(); });
  const std::size_t n = WideLength(s, length);
  std::u16string text(s, n);
  // The set is matched against the characters the comparison would see, so the text is upper-cased
  // just as CompareWideBy does it.
  if (caseInsensitive) {
    for (auto& c : text) c = WideUpper(c);
  }
  // Capping at n keeps n - k from wrapping below zero for short text; longer endings cannot be in
  // the set.
  const std::size_t longest = std::min(n, longestContractionStart_);
  for (std::size_t k = 1; k <= longest; ++k) {
    if (contractionStarts_.count(text.substr(n - k)) != 0) return true;
  }
  return false;
}

void TaaCollation::AppendWideSortKey(const char16_t* s, std::size_t length, bool caseInsensitive,
                                     std::vector<std::uint8_t>& out) const {
  const std::size_t n = WideLength(s, length);
  // Declared outside the branch because text may point into it until the last ucol_getSortKey
  // call.
  std::u16string upper;
  const UChar* text = reinterpret_cast<const UChar*>(s);
  if (caseInsensitive) {
    upper.resize(n);
    for (std::size_t i = 0; i < n; ++i) upper[i] = WideUpper(s[i]);
    text = reinterpret_cast<const UChar*>(upper.data());
  }
  const std::size_t at = out.size();
  // A first guess, 144 bytes for 10 characters. When it is too small, ICU returns the size needed
  // and the key is made a second time.
  out.resize(at + 64 + 8 * n);
  int32_t size = ucol_getSortKey(collators_->string.get(), text, static_cast<int32_t>(n), out.data() + at,
                                 static_cast<int32_t>(out.size() - at));
  if (size > static_cast<int32_t>(out.size() - at)) {
    out.resize(at + static_cast<std::size_t>(size));
    size = ucol_getSortKey(collators_->string.get(), text, static_cast<int32_t>(n), out.data() + at, size);
  }
  // Cuts the unused tail. The size includes the closing zero byte, and whatever out held before
  // stays in front of the key.
  out.resize(at + static_cast<std::size_t>(size));
}

// u_toupper knows no locale and would turn i into a plain I, so the Turkish pair is handled first.
// Halves of a surrogate pair come back unchanged.
char16_t TaaCollation::WideUpper(char16_t c) const {
  if (turkish_) {
    if (c == u'i') return u'\u0130';  // dotted capital I
    if (c == u'\u0131') return u'I';  // dotless small i
  }
  return static_cast<char16_t>(u_toupper(c));
}

bool TaaCollation::SameAnsiChar(std::uint8_t a, std::uint8_t b, bool caseInsensitive) const {
  const char ca = static_cast<char>(a);
  const char cb = static_cast<char>(b);
  return CompareAnsi(&ca, 1, &cb, 1, caseInsensitive) == 0;
}

// Equality here is the collator's, not that of the code units: two control characters that the
// collation ignores completely compare equal.
bool TaaCollation::SameWideChar(char16_t a, char16_t b, bool caseInsensitive) const {
  return CompareWide(&a, 1, &b, 1, caseInsensitive) == 0;
}

std::string TaaCollation::AnsiUpperCase(std::string_view s) const {
  std::string out(s);
  // The cast matters where char is signed: 0xE4 would otherwise be a negative index. Unlike the
  // comparisons, this does not stop at a zero byte.
  for (auto& c : out) c = static_cast<char>(upper_[static_cast<std::uint8_t>(c)]);
  return out;
}

std::string TaaCollation::AnsiLowerCase(std::string_view s) const {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(lower_[static_cast<std::uint8_t>(c)]);
  return out;
}

}  // namespace bidlark::engine

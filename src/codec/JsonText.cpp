#include "codec/JsonText.h"

#include <charconv>
#include <cstdio>

namespace bidlark::codec {

// Linear scan in source order. The reader keeps duplicate keys, so {"a":1,"a":2} yields 1 here.
// The pointer refers into Members and dies when that vector changes.
const TJsonValue* TJsonValue::Find(std::string_view key) const {
  for (const auto& [k, v] : Members)
    if (k == key) return &v;
  return nullptr;
}

namespace {

// Values nest at most this deep (a deeper text is refused, not a stack
// overflow).
constexpr int kMaxDepth = 200;

// Single-use cursor over the text: every method starts at p_ and leaves it just past what it
// consumed.
class TJsonReader {
 public:
  explicit TJsonReader(std::string_view text) : t_(text) {}

  TJsonValue Whole() {
    TJsonValue v = Value(0);
    Skip();
    if (p_ != t_.size()) Fail("text after the value");
    return v;
  }

 private:
  [[noreturn]] void Fail(const std::string& what) const { throw TJsonSyntaxError(what, p_); }
  void Skip() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\r' || t_[p_] == '\n')) ++p_;
  }
  // Skips white space even when it then returns false, so callers may try one character after
  // another.
  bool Eat(char c) {
    Skip();
    if (p_ < t_.size() && t_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  // Does not skip white space, and leaves p_ alone on a mismatch so that the next alternative can
  // be tried. It checks no word boundary: in "nullx" the x is left for the caller to refuse.
  bool Literal(std::string_view word) {
    if (t_.substr(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }
  // Folds in four digits, highest first, 4 bits each: "20AC" gives 0x20AC.
  std::uint32_t Hex4() {
    if (p_ + 4 > t_.size()) Fail("a bad \\u escape");
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = t_[p_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        Fail("a bad \\u escape");
      }
    }
    return v;
  }
  std::string String() {
    if (!Eat('"')) Fail("a string expected");
    std::string out;
    for (;;) {
      if (p_ >= t_.size()) Fail("the string is not closed");
      const char c = t_[p_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (p_ >= t_.size()) Fail("the string is not closed");
      const char e = t_[p_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t cp = Hex4();
          if (cp >= 0xD800 && cp < 0xDC00) {
            if (!Literal("\\u")) Fail("a bad \\u escape");
            const std::uint32_t low = Hex4();
            if (low < 0xDC00 || low > 0xDFFF) Fail("a bad \\u escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(out, cp);
          break;
        }
        default:
          Fail("a bad escape");
      }
    }
  }
  TJsonValue Value(int depth) {
    // The outermost value has depth 0, so 201 nested arrays pass and the 202nd is refused.
    if (depth > kMaxDepth) Fail("the value is nested too deeply");
    Skip();
    if (p_ >= t_.size()) Fail("a value expected");
    TJsonValue v;
    const char c = t_[p_];
    if (c == '{') {
      ++p_;
      v.Kind = TJsonValue::jkObject;
      if (Eat('}')) return v;
      for (;;) {
        std::string key = String();
        if (!Eat(':')) Fail("':' expected after a key");
        TJsonValue member = Value(depth + 1);
        v.Members.push_back({std::move(key), std::move(member)});
        // After a comma the loop demands another key, so {"a":1,} fails with "a string expected".
        if (Eat(',')) continue;
        if (Eat('}')) return v;
        Fail("',' or '}' expected");
      }
    }
    if (c == '[') {
      ++p_;
      v.Kind = TJsonValue::jkArray;
      if (Eat(']')) return v;
      for (;;) {
        v.Items.push_back(Value(depth + 1));
        if (Eat(',')) continue;
        if (Eat(']')) return v;
        Fail("',' or ']' expected");
      }
    }
    if (c == '"') {
      v.Kind = TJsonValue::jkString;
      v.Text = String();
      return v;
    }
    // A fresh value is already jkNull, so nothing needs setting.
    if (Literal("null")) return v;
    for (const bool b : {true, false}) {
      if (!Literal(b ? "true" : "false")) continue;
      v.Kind = TJsonValue::jkBool;
      v.Boolean = b;
      v.Text = b ? "true" : "false";
      return v;
    }
    const std::size_t start = p_;
    while (p_ < t_.size() && std::string_view("+-0123456789.eE").find(t_[p_]) != std::string_view::npos) ++p_;
    const std::string_view literal = t_.substr(start, p_ - start);
    const char* first = literal.data();
    const char* last = first + literal.size();
    // from_chars accepts no leading plus. Text still keeps it, because literal is unchanged.
    if (first != last && *first == '+') ++first;
    const auto [end, error] = std::from_chars(first, last, v.Number);
    if (literal.empty() || error != std::errc() || end != last) {
      // Moves back so that the reported offset is where the literal begins, not where it ends.
      p_ = start;
      Fail("a value expected");
    }
    v.Kind = TJsonValue::jkNumber;
    v.Text = std::string(literal);
    return v;
  }

  // A view, not a copy: the text must outlive the reader. Parsed values own their strings.
  std::string_view t_;
  std::size_t p_ = 0;
};

}  // namespace

TJsonValue ParseJson(std::string_view text) {
  return TJsonReader(text).Whole();
}

std::size_t JsonLineOf(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i)
    if (text[i] == '\n') ++line;
  return line;
}

std::string JsonQuoted(std::string_view utf8) {
  std::string out = "\"";
  for (const char ch : utf8) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and fall under the < 0x20
    // test below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// The lead byte's high bits tell the sequence length, and each later byte carries 6 bits: 0x20AC
// becomes E2 82 AC, 0x1F600 becomes F0 9F 98 80.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string Utf16ToUtf8(std::u16string_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    std::uint32_t c = wide[i];
    // The bounds test comes before wide[i + 1] is read; a high surrogate at the very end therefore
    // falls to the replacement branch.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
      // ++i consumes the low half, so the loop does not meet it again as a lone surrogate.
      c = 0x10000 + ((c - 0xD800) << 10) + (wide[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

}  // namespace bidlark::codec

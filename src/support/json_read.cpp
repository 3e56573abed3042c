// The JSON reader. It is written out here rather than taken from a JSON library because the
// program needs three things the libraries at hand decide for themselves: every number keeps the
// text it was written with (so "-0" stays "-0" and 1e400 is not an overflow), an escaped lone
// surrogate ("\ud800", what a service sends when it cuts text inside an emoji) reads as U+FFFD,
// and raw invalid UTF-8 inside a string is repaired instead of spoiling the whole answer.
// Everything else follows RFC 8259 strictly. The strict mode repairs nothing: what a client sends
// a service is stored as sent or refused, never stored altered.
#include <string>

#include "support/json.h"
#include "support/utf8.h"

namespace support {

namespace {

class Reader {
 public:
  Reader(std::string_view text, std::size_t maxDepth, bool strict = false)
      : s_(text), maxDepth_(maxDepth), strict_(strict) {}

  std::expected<Json, std::string> document(bool wholeText) {
    // A byte order mark is not JSON, but some writers put one first; it carries no data.
    if (s_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    skipSpace();
    Json root;
    if (!value(root, 0)) return std::unexpected(error_);
    if (wholeText) {
      skipSpace();
      if (pos_ != s_.size()) return std::unexpected(at("unexpected text after the value"));
    }
    return root;
  }

 private:
  bool value(Json& out, std::size_t depth) {
    if (pos_ == s_.size()) return failAt("unexpected end of input");
    switch (s_[pos_]) {
      case '{': return object(out, depth);
      case '[': return array(out, depth);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = Json(std::move(text));
        return true;
      }
      case 't': return literal("true", Json(true), out);
      case 'f': return literal("false", Json(false), out);
      case 'n': return literal("null", Json(nullptr), out);
      default: return number(out);
    }
  }

  bool object(Json& out, std::size_t depth) {
    if (depth >= maxDepth_) return failAt("nesting too deep");
    ++pos_;
    out = Json(Object{});
    Object& members = out.asObject();
    skipSpace();
    if (take('}')) return true;
    for (;;) {
      skipSpace();
      if (peek() != '"') return failAt("expected a member name");
      std::string key;
      if (!string(key)) return false;
      skipSpace();
      if (!take(':')) return failAt("expected ':'");
      skipSpace();
      Json member;
      if (!value(member, depth + 1)) return false;
      // A repeated name keeps its last value.
      members.insert_or_assign(std::move(key), std::move(member));
      skipSpace();
      if (take('}')) return true;
      if (!take(',')) return failAt("expected ',' or '}'");
    }
  }

  bool array(Json& out, std::size_t depth) {
    if (depth >= maxDepth_) return failAt("nesting too deep");
    ++pos_;
    out = Json(Array{});
    Array& elements = out.asArray();
    skipSpace();
    if (take(']')) return true;
    for (;;) {
      skipSpace();
      elements.emplace_back();
      if (!value(elements.back(), depth + 1)) return false;
      skipSpace();
      if (take(']')) return true;
      if (!take(',')) return failAt("expected ',' or ']'");
    }
  }

  bool literal(std::string_view word, Json v, Json& out) {
    if (s_.substr(pos_, word.size()) != word) return failAt("invalid literal");
    pos_ += word.size();
    out = std::move(v);
    return true;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, kept as written.
  bool number(Json& out) {
    const std::size_t start = pos_;
    take('-');
    if (take('0')) {
      // A leading zero stands alone.
    } else if (!digits()) {
      return failAt("invalid value");
    }
    if (take('.') && !digits()) return failAt("expected digits after '.'");
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!digits()) return failAt("expected digits in the exponent");
    }
    // "01", "1x" and "1.5.2" are not a number followed by something else.
    char next = peek();
    if ((next >= '0' && next <= '9') || (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') ||
        next == '.' || next == '+' || next == '-')
      return failAt("invalid number");
    out = Json(Number{std::string(s_.substr(start, pos_ - start))});
    return true;
  }

  bool digits() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool string(std::string& out) {
    ++pos_;  // the opening quote
    for (;;) {
      // Copy each run of plain ASCII in one go; answers are mostly that.
      std::size_t run = pos_;
      while (run < s_.size()) {
        auto b = static_cast<unsigned char>(s_[run]);
        if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
        ++run;
      }
      out.append(s_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ == s_.size()) return failAt("unterminated string");
      auto b = static_cast<unsigned char>(s_[pos_]);
      if (b == '"') {
        ++pos_;
        return true;
      }
      if (b < 0x20) return failAt("control character in a string");
      if (b == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      Rune r = decodeRune(s_.substr(pos_));
      if (r.valid) {
        out.append(s_.data() + pos_, r.size);
        pos_ += r.size;
      } else if (strict_) {
        return failAt("invalid UTF-8");
      } else {
        appendUtf8(out, kReplacement);
        pos_ += maximalSubpart(s_.substr(pos_));
      }
    }
  }

  bool escape(std::string& out) {
    ++pos_;  // the backslash
    if (pos_ == s_.size()) return failAt("unterminated string");
    char c = s_[pos_++];
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return failAt("invalid escape");
    }
    char32_t cp = 0;
    if (!hex4(cp)) return failAt("invalid \\u escape");
    if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
      // Join a pair; a high half followed by anything else stands alone.
      std::size_t mark = pos_;
      pos_ += 2;
      char32_t low = 0;
      if (!hex4(low)) return failAt("invalid \\u escape");
      if (low >= 0xDC00 && low <= 0xDFFF) {
        appendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
        return true;
      }
      pos_ = mark;
    }
    const bool lone = cp >= 0xD800 && cp <= 0xDFFF;
    if (lone && strict_) return failAt("unpaired surrogate escape");
    appendUtf8(out, lone ? kReplacement : cp);
    return true;
  }

  bool hex4(char32_t& cp) {
    if (s_.size() - pos_ < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      int v = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (v < 0) return false;
      cp = cp * 16 + static_cast<char32_t>(v);
    }
    return true;
  }

  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool take(char c) {
    if (peek() != c || pos_ == s_.size()) return false;
    ++pos_;
    return true;
  }

  std::string at(std::string_view what) const {
    return std::string(what) + " at byte " + std::to_string(pos_ + 1);
  }
  bool failAt(std::string_view what) {
    error_ = at(what);
    return false;
  }

  std::string_view s_;
  std::size_t maxDepth_;
  bool strict_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace

std::expected<Json, std::string> parseJson(std::string_view text, std::size_t maxDepth) {
  return Reader(text, maxDepth).document(false);
}

std::expected<Json, std::string> parseJsonDocument(std::string_view text, std::size_t maxDepth) {
  return Reader(text, maxDepth).document(true);
}

std::expected<Json, std::string> parseJsonStrict(std::string_view text, std::size_t maxDepth) {
  return Reader(text, maxDepth, true).document(true);
}

}  // namespace support

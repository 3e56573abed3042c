#include "support/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <utility>

#include <fmt/format.h>

#include "support/byte_scan.h"
#include "support/utf8.h"

namespace support {

const Json* member(const Object& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

const Json* Json::find(std::string_view key) const {
  return isObject() ? member(asObject(), key) : nullptr;
}

std::string Json::numberText() const {
  if (isInt()) return std::to_string(asInt());
  if (isUint()) return std::to_string(asUint());
  if (isDouble()) return formatDouble(asDouble());
  if (isNumberText()) return asNumberText().text;
  return {};
}

namespace {

// The shortest digits that read back as `a` (finite, above zero), without leading or trailing
// zeros, and the power of ten of the first of them. {fmt} writes them either in exponent form
// ("1.4e-07") or as a plain decimal ("0.000125", "100"). (The standard library's own shortest
// form is not used: its conversion code needs the maths library, which vmr otherwise does without
// and which costs every start of the program a library to load.)
std::pair<std::string, int> shortestDigits(double a) {
  const std::string text = fmt::format("{}", a);
  const std::size_t e = text.find('e');
  const std::string_view mantissa = std::string_view(text).substr(0, e);
  int exp = 0;
  if (e != std::string::npos) {
    const char* from = text.data() + e + 1;
    if (*from == '+') ++from;
    std::from_chars(from, text.data() + text.size(), exp);
  }
  const std::size_t point = mantissa.find('.');
  const std::size_t intDigits = point == std::string_view::npos ? mantissa.size() : point;
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  const std::size_t leading = digits.find_first_not_of('0');
  digits.erase(0, leading);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return {std::move(digits), exp + static_cast<int>(intDigits) - 1 - static_cast<int>(leading)};
}

}  // namespace

std::string formatDouble(double d) {
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  const bool negative = std::signbit(d);
  const auto [digits, exp] = shortestDigits(std::fabs(d));

  std::string out = negative ? "-" : "";
  double a = std::fabs(d);
  if (a < 1e-6 || a >= 1e21) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    out += std::to_string(exp < 0 ? -exp : exp);
    return out;
  }
  // Plain decimal: the point goes after digit number exp+1.
  int point = exp + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

double readDecimal(std::string_view text) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
  const std::string buf(text);
  return strtod_l(buf.c_str(), nullptr, cLocale);
}

namespace {

// Bytes that stand for themselves inside a JSON string, for each escaping mode.
struct PlainBytes {
  bool plain[2][256] = {};
  constexpr PlainBytes() {
    for (int html = 0; html < 2; ++html)
      for (int b = 0x20; b < 0x80; ++b)
        plain[html][b] = b != '"' && b != '\\' && !(html && (b == '<' || b == '>' || b == '&'));
  }
};
constexpr PlainBytes kPlain;

// Where the encoder writes: the text itself, or only how long it is (to measure an encoding
// without making it).
struct TextSink {
  std::string out;
  void put(char c) { out += c; }
  void put(std::string_view s) { out.append(s); }
  void put(std::size_t n, char c) { out.append(n, c); }
};

struct SizeSink {
  std::size_t size = 0;
  void put(char) { ++size; }
  void put(std::string_view s) { size += s.size(); }
  void put(std::size_t n, char) { size += n; }
};

template <class Sink>
void encodeString(Sink& out, std::string_view s, bool escapeHtml) {
  static const char* hex = "0123456789abcdef";
  const bool* plain = kPlain.plain[escapeHtml ? 1 : 0];
  out.put('"');
  for (std::size_t i = 0; i < s.size();) {
    // Long texts (worker code, manifests) are mostly plain: find each run of plain bytes sixteen
    // at a time and copy it in one go.
    std::size_t run = support::firstMarked(s, i, [&](ByteBlock v) {
      ByteBlock marked = (v < 0x20) | (v == '"') | (v == '\\');
      if (escapeHtml) marked |= (v == '<') | (v == '>') | (v == '&');
      return marked;
    });
    while (run < s.size() && plain[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out.put(s.substr(i, run - i));
      i = run;
      if (i == s.size()) break;
    }
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '"': out.put("\\\""); break;
        case '\\': out.put("\\\\"); break;
        case '\n': out.put("\\n"); break;
        case '\r': out.put("\\r"); break;
        case '\t': out.put("\\t"); break;
        case '\b': out.put("\\b"); break;
        case '\f': out.put("\\f"); break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', hex[b >> 4], hex[b & 0xF]};
          out.put(std::string_view(esc, 6));
        }
      }
      continue;
    }
    Rune r = decodeRune(s.substr(i));
    if (!r.valid) {
      out.put("\\ufffd");
    } else if (r.cp == 0x2028) {
      out.put("\\u2028");
    } else if (r.cp == 0x2029) {
      out.put("\\u2029");
    } else {
      out.put(s.substr(i, r.size));
    }
    i += r.size;
  }
  out.put('"');
}

// A close upper estimate of the encoded size, so that a body of megabytes is written into one
// allocation instead of being copied each time the buffer doubles.
std::size_t sizeHint(const Json& v) {
  if (v.isString()) return v.asString().size() + v.asString().size() / 16 + 2;
  if (v.isArray()) {
    std::size_t n = 2;
    for (const auto& e : v.asArray()) n += sizeHint(e) + 1;
    return n;
  }
  if (v.isObject()) {
    std::size_t n = 2;
    for (const auto& [k, e] : v.asObject()) n += k.size() + 4 + sizeHint(e);
    return n;
  }
  if (v.isNumberText()) return v.asNumberText().text.size();
  return 24;
}

template <class Sink>
struct Encoder {
  EncodeOptions opt;
  Sink out;

  bool object(const Object& x, int depth) {
    if (x.empty()) {
      out.put("{}");
      return true;
    }
    out.put('{');
    bool first = true;
    for (const auto& [k, e] : x) {
      if (!first) out.put(',');
      first = false;
      if (opt.indent) newline(depth + 1);
      encodeString(out, k, opt.escapeHtml);
      out.put(opt.indent ? ": " : ":");
      if (!value(e, depth + 1)) return false;
    }
    if (opt.indent) newline(depth);
    out.put('}');
    return true;
  }

  void newline(int depth) {
    out.put('\n');
    out.put(static_cast<std::size_t>(depth) * 2, ' ');
  }

  bool value(const Json& v, int depth) {
    return std::visit(
        [&](const auto& x) -> bool {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            out.put("null");
          } else if constexpr (std::is_same_v<T, bool>) {
            out.put(x ? "true" : "false");
          } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
            out.put(std::to_string(x));
          } else if constexpr (std::is_same_v<T, double>) {
            if (!std::isfinite(x)) return false;
            out.put(formatDouble(x));
          } else if constexpr (std::is_same_v<T, Number>) {
            out.put(x.text);
          } else if constexpr (std::is_same_v<T, std::string>) {
            encodeString(out, x, opt.escapeHtml);
          } else if constexpr (std::is_same_v<T, Array>) {
            if (x.empty()) {
              out.put("[]");
              return true;
            }
            out.put('[');
            bool first = true;
            for (const auto& e : x) {
              if (!first) out.put(',');
              first = false;
              if (opt.indent) newline(depth + 1);
              if (!value(e, depth + 1)) return false;
            }
            if (opt.indent) newline(depth);
            out.put(']');
          } else {
            return object(x, depth);
          }
          return true;
        },
        v.value());
  }
};

}  // namespace

std::expected<std::string, std::string> encode(const Json& value, EncodeOptions options) {
  Encoder<TextSink> enc{options, {}};
  // Indentation adds a little per line; the hint only has to avoid most regrowth.
  enc.out.out.reserve(sizeHint(value) + (options.indent ? 4096 : 0));
  if (!enc.value(value, 0)) return std::unexpected("a number is not finite");
  if (options.indent) enc.out.put('\n');
  return std::move(enc.out.out);
}

std::expected<std::string, std::string> encode(const Object& value, EncodeOptions options) {
  Encoder<TextSink> enc{options, {}};
  std::size_t hint = 2;
  for (const auto& [k, e] : value) hint += k.size() + 4 + sizeHint(e);
  enc.out.out.reserve(hint + (options.indent ? 4096 : 0));
  if (!enc.object(value, 0)) return std::unexpected("a number is not finite");
  if (options.indent) enc.out.put('\n');
  return std::move(enc.out.out);
}

std::expected<std::size_t, std::string> encodedSize(const Object& value, EncodeOptions options) {
  Encoder<SizeSink> enc{options, {}};
  if (!enc.object(value, 0)) return std::unexpected("a number is not finite");
  return enc.out.size + (options.indent ? 1 : 0);
}

}  // namespace support

/*
 * Turns YAML text into typed values and then into the JSON object the manifest checks work on. A
 * Reader yields one Tree per document; the Decoder walks it, resolves plain scalars by the core
 * schema, expands aliases and merge keys, and rejects repeated keys. Aliases reachable from the
 * root are counted before decoding, while nesting depth and the total decoded size are limited
 * during it. The JSON step then refuses what JSON cannot hold, such as timestamps and keys that
 * are not text. Decoder errors travel as plain text and are wrapped as "manifest_invalid" errors
 * on the way out.
 */
#include "manifest/yaml.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "manifest/yaml_detail.h"
#include "support/utf8.h"

namespace manifest {
namespace yaml {

// The limit counts runes, not bytes, so a long text is not cut inside a multi-byte character. The
// dots go after the closing quote, which shows that they are not part of the text.
std::string shortQuote(std::string_view s) {
  constexpr std::size_t kMax = 64;
  if (support::runeLen(s) <= kMax) return support::quote(s);
  return support::quote(support::prefixRunes(s, kMax)) + "...";
}

std::string tooDeepText(int line) {
  return fmt::format("line {}: the document is nested more than {} levels deep", line, kMaxDepth);
}

namespace {

constexpr std::string_view kYamlTagPrefix = "tag:yaml.org,2002:";

// ---- scalar resolution ----

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// False for an empty text, which is what keeps a lone "-" or "+" from passing as an integer in
// coreInt.
bool allOf(std::string_view s, bool (*pred)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}

bool isNullText(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// No value means "not a boolean", which callers must keep apart from false. Other spellings, such
// as yes or tRUE, stay text.
std::optional<bool> boolText(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}


// Prefers the signed type whenever the number fits, so one number has one type however it was
// written: 16 and 0x10 both become the signed 16 and count as the same mapping key.
// 9223372036854775808 is the first to stay unsigned.
Value unsignedValue(std::uint64_t u) {
  if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return Value{static_cast<std::int64_t>(u)};
  return Value{u};
}

// Integers of the core schema: decimal with an optional sign, 0o octal, 0x hexadecimal. A decimal
// beyond 64 bits becomes a double; octal or hexadecimal beyond 64 bits is not an integer.
std::optional<Value> coreInt(std::string_view s) {
  // Gives nothing on overflow or leftover characters. The callers read that differently: octal and
  // hexadecimal stop being integers, while decimal goes on to a double.
  auto based = [&](std::string_view digits, int base) -> std::optional<Value> {
    std::uint64_t u = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return unsignedValue(u);
  };
  // The size test ensures at least one digit after the prefix. A signed form such as -0x10 does
  // not match here and fails in the decimal part at the x, so it ends as text.
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o') {
    auto d = s.substr(2);
    if (!allOf(d, [](char c) { return c >= '0' && c <= '7'; })) return std::nullopt;
    return based(d, 8);
  }
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x') {
    auto d = s.substr(2);
    if (!allOf(d, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
      return std::nullopt;
    return based(d, 16);
  }
  const bool negative = !s.empty() && s[0] == '-';
  const auto digits = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? s.substr(1) : s;
  if (!allOf(digits, isDigit)) return std::nullopt;
  if (negative) {
    std::int64_t i = 0;
    // from_chars takes the minus sign itself, so the whole text is passed and -9223372036854775808
    // is read without negating a number that has no positive counterpart. It does not take a plus,
    // which is why the other path uses `digits`.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
    if (ec == std::errc() && end == s.data() + s.size()) return Value{i};
    return Value{support::readDecimal(s)};
  }
  if (auto v = based(digits, 10)) return v;
  return Value{support::readDecimal(digits)};
}

// Floats of the core schema: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? and the
// spelled-out infinities and not-a-number.
std::optional<double> coreFloat(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF")
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  // Compared with the full text, not with `body`: a signed -.nan is not a number here and fails
  // below for want of digits.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0;
  std::size_t intDigits = 0, fracDigits = 0;
  while (i < body.size() && isDigit(body[i])) ++i, ++intDigits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && isDigit(body[i])) ++i, ++fracDigits;
    // "." alone, and "5." is fine, ".5" too; "." needs digits on at least one side, and a
    // leading dot needs digits after it.
    if (intDigits == 0 && fracDigits == 0) return std::nullopt;
  } else if (intDigits == 0) {
    return std::nullopt;
  }
  // An exponent needs digits after its optional sign: 1e+3 gives 1000, while 1e and 1e+ are not
  // floats.
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    std::size_t expDigits = 0;
    while (i < body.size() && isDigit(body[i])) ++i, ++expDigits;
    if (expDigits == 0) return std::nullopt;
  }
  // Anything left over makes the whole text something else: 1.2.3 stops at the second dot, and
  // 2024-01-02 at the first dash, which leaves it for the timestamp test.
  if (i != body.size()) return std::nullopt;
  const double d = support::readDecimal(body);
  return negative ? -d : d;
}

// Reads 1 or 2 digits at `i`.
bool number12(std::string_view s, std::size_t& i, int& out) {
  // Moves `i` past what it read and leaves it alone on failure. A second digit is taken when there
  // is one, so callers must check the separator that follows themselves.
  if (i >= s.size() || !isDigit(s[i])) return false;
  out = s[i++] - '0';
  if (i < s.size() && isDigit(s[i])) out = out * 10 + (s[i++] - '0');
  return true;
}

bool exactly2(std::string_view s, std::size_t& i, int& out) {
  if (i + 2 > s.size() || !isDigit(s[i]) || !isDigit(s[i + 1])) return false;
  out = (s[i] - '0') * 10 + (s[i + 1] - '0');
  i += 2;
  return true;
}

// `month` must be 1 to 12, or the index leaves the table; isTimestamp tests that first in the same
// condition. By the leap rule 2000 and 2024 give February 29 days, and 1900 gives 28.
int daysIn(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// The returned value is a placeholder. Decoder::decode recognises the failure by the text left in
// `err`.
Value scalarError(const Node& n, std::string_view tag, std::string& err) {
  err = fmt::format("line {}: cannot read {} as {}", n.line, shortQuote(n.text), tag);
  return Value{};
}

}  // namespace

// Accepts a date alone, a date and time after a space without a zone, or a date and time after T
// or t with a zone. Month, day and hour may have one digit, so 2024-1-5 passes, but 2024-02-30
// fails on the length of the month. `i` marks the next unread character throughout.
bool isTimestamp(std::string_view s) {
  // Eight characters is the shortest date, as in 2024-1-5. The size is tested first because the
  // lines below index the year and the dash directly.
  if (s.size() < 8 || !allOf(s.substr(0, 4), isDigit) || s[4] != '-') return false;
  const int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  std::size_t i = 5;
  int month = 0, day = 0;
  if (!number12(s, i, month) || i >= s.size() || s[i] != '-') return false;
  ++i;
  if (!number12(s, i, day)) return false;
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month)) return false;
  if (i == s.size()) return true;
  const char sep = s[i++];
  if (sep != 'T' && sep != 't' && sep != ' ') return false;
  int hour = 0, minute = 0, second = 0;
  if (!number12(s, i, hour) || i >= s.size() || s[i++] != ':') return false;
  if (!number12(s, i, minute) || i >= s.size() || s[i++] != ':') return false;
  if (!number12(s, i, second)) return false;
  if (hour > 23 || minute > 59 || second > 59) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == start) return false;
  }
  // The separator decides about the zone: "2024-01-02 03:04:05" is complete here, and the same
  // text with T in the middle is not a timestamp until Z or an offset such as +02:00 follows.
  if (sep == ' ') return i == s.size();
  if (i == s.size()) return false;
  if (s[i] == 'Z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  ++i;
  int zh = 0, zm = 0;
  if (!exactly2(s, i, zh) || i >= s.size() || s[i++] != ':' || !exactly2(s, i, zm)) return false;
  return i == s.size() && zh < 24 && zm < 60;
}

// A quick test that may answer false for a text but must not answer true for anything resolvePlain
// would turn into another type, since the Decoder then skips resolvePlain. "nginx" gives true;
// "-x" gives false, though it resolves to text in the end. A new spelling of null, a boolean or a
// number has to be reflected in both.
bool plainIsText(std::string_view s) {
  if (s.empty()) return false;
  switch (s[0]) {
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8':
    case '9': case '-': case '+': case '.':
      return false;
    // The first letters of null, ~ and the booleans.
    case 'n': case 'N': case '~': case 't': case 'T': case 'f': case 'F':
      return !isNullText(s) && !boolText(s);
    default:
      return true;
  }
}

// The order matters. The null test takes the empty text, so s[0] exists afterwards; integers go
// before floats because coreFloat would accept 12 as well; timestamps come last, for what neither
// number form could read.
Value resolvePlain(std::string_view s) {
  if (isNullText(s)) return Value{nullptr};
  if (auto b = boolText(s)) return Value{*b};
  const char c = s[0];
  // Every number starts with a digit, a sign or a dot; everything else is text.
  if (isDigit(c) || c == '-' || c == '+' || c == '.') {
    if (auto i = coreInt(s)) return *i;
    if (auto d = coreFloat(s)) return Value{*d};
    if (isTimestamp(s)) return Value{Timestamp{std::string(s)}};
  }
  return Value{std::string(s)};
}

namespace {

// A node's value for a scalar: untagged plain scalars by the core schema, quoted and block
// scalars as text, the standard tags honoured, other tags read as text.
Value resolveScalar(const Node& n, std::string& err) {
  const std::string_view tag = n.tag;
  if (tag.empty()) return n.plain ? resolvePlain(n.text) : Value{n.text};
  // A tag outside the standard prefix keeps the text as it is, so a plain 12 under such a tag
  // stays the text "12".
  if (!tag.starts_with(kYamlTagPrefix)) return Value{n.text};
  const std::string_view name = tag.substr(kYamlTagPrefix.size());
  if (name == "null") {
    if (isNullText(n.text)) return Value{nullptr};
    return scalarError(n, "!!null", err);
  }
  if (name == "bool") {
    if (auto b = boolText(n.text)) return Value{*b};
    return scalarError(n, "!!bool", err);
  }
  if (name == "int") {
    // coreInt turns a decimal beyond 64 bits into a double; an explicit !!int refuses that instead
    // of losing digits.
    if (auto i = coreInt(n.text); i && !std::holds_alternative<double>(i->v)) return *i;
    return scalarError(n, "!!int", err);
  }
  if (name == "float") {
    // Whole numbers are accepted too: !!float 3 becomes 3.0, and !!float 0x10 becomes 16.0. The
    // second return in the visitor is there for the types coreInt does not produce.
    if (auto i = coreInt(n.text)) {
      return std::visit(
          [](auto x) -> Value {
            if constexpr (std::is_arithmetic_v<decltype(x)>) return Value{static_cast<double>(x)};
            return Value{};
          },
          i->v);
    }
    if (auto d = coreFloat(n.text)) return Value{*d};
    return scalarError(n, "!!float", err);
  }
  if (name == "timestamp") {
    if (isTimestamp(n.text)) return Value{Timestamp{n.text}};
    return scalarError(n, "!!timestamp", err);
  }
  // !!str, !!binary (kept as written), !!merge and the rest.
  return Value{n.text};
}

// A quoted "<<" without a tag is an ordinary key, while the merge tag makes a merge key of any
// scalar.
bool isMergeKey(const Node& n) {
  if (n.kind != NodeKind::Scalar) return false;
  if (n.tag == "tag:yaml.org,2002:merge") return true;
  return n.tag.empty() && n.plain && n.text == "<<";
}

// A text that equal keys share and different keys do not, for finding repeated keys in one pass.
void fingerprint(const Value& v, std::string& out) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // A type letter opens each part, and lengths or end marks close it, so neighbours cannot
        // run together: ["ab", "c"] gives [2:s2:abs1:c and ["a", "bc"] gives [2:s1:as2:bc. The
        // integer 1 and the float 1.0 differ by their letter.
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += 'n';
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "b1" : "b0";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += fmt::format("i{};", x);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          out += fmt::format("u{};", x);
        } else if constexpr (std::is_same_v<T, double>) {
          // The bits are exact where printed decimals might round. Negative zero is turned into
          // zero first, because the two compare equal but have different bits.
          out += fmt::format("d{};", std::bit_cast<std::uint64_t>(x == 0 ? 0.0 : x));
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += fmt::format("s{}:", x.size());
          out += x;
        } else if constexpr (std::is_same_v<T, Timestamp>) {
          out += fmt::format("t{}:", x.text.size());
          out += x.text;
        } else if constexpr (std::is_same_v<T, Value::Sequence>) {
          out += fmt::format("[{}:", x.size());
          for (const auto& e : x) fingerprint(e, out);
        } else {
          // Entries are added in stored order, so two map keys with the same entries in another
          // order count as different.
          out += fmt::format("{{{}:", x.size());
          for (const auto& e : x) {
            fingerprint(e.key, out);
            fingerprint(e.value, out);
          }
        }
      },
      v.v);
}

std::string keyFingerprint(const Value& v) {
  // The common case, a text key, needs no length because nothing follows it. Other types start
  // with "#", so the number 1 cannot meet the text "1".
  if (const auto* s = std::get_if<std::string>(&v.v)) return "s" + *s;
  std::string out = "#";
  fingerprint(v, out);
  return out;
}

// The keys met in one mapping, to find one written twice, each by its fingerprint with the line
// it was met at. Most mappings have a handful of keys: those are compared one by one, without a
// table to allocate; the keys of a longer mapping move into a hash table.
class KeySet {
 public:
  // Records `key` met at `line`; or, when an equal key was recorded before, returns its line.
  std::optional<int> insert(std::string key, int line) {
    // An empty table means the short list is still in use. The thirteenth distinct key finds the
    // list full, moves its twelve entries into the table and is then added there itself. From then
    // on the list, whose texts were moved out, is not read again.
    if (table_.empty()) {
      for (std::size_t i = 0; i < listed_; ++i)
        if (list_[i].first == key) return list_[i].second;
      if (listed_ < list_.size()) {
        list_[listed_++] = {std::move(key), line};
        return std::nullopt;
      }
      for (auto& entry : list_) table_.emplace(std::move(entry));
    }
    auto [it, inserted] = table_.emplace(std::move(key), line);
    if (inserted) return std::nullopt;
    return it->second;
  }

 private:
  std::array<std::pair<std::string, int>, 12> list_;
  std::size_t listed_ = 0;
  std::unordered_map<std::string, int> table_;
};

class Decoder {
 public:
  explicit Decoder(const Tree& tree) : tree_(tree) {}
  // A decoder that may take the texts out of nodes that no alias can reach (nodes outside every
  // anchored subtree are decoded exactly once), instead of copying them.
  explicit Decoder(Tree& tree, bool take) : tree_(tree), owned_(take ? &tree : nullptr) {}

  // Aliases and the document node pass `depth` on unchanged; sequences and mappings add one. An
  // alias leading back into its own container therefore gets one level deeper on each round, until
  // the depth test ends it.
  std::expected<Value, std::string> decode(NodeId id, std::size_t depth) {
    const Node& n = tree_.nodes[id];
    if (depth > kMaxDepth) return std::unexpected(tooDeepText(n.line));
    // Everything below an anchor may be decoded again through an alias: it is only copied.
    struct Shared {
      // Lowers the count again on every way out of decode, including the error returns, so
      // `shared_` covers just the nodes between the start and the current one.
      int& count;
      bool on;
      ~Shared() { count -= on ? 1 : 0; }
    } shared{shared_, !n.anchor.empty()};
    shared_ += shared.on ? 1 : 0;
    switch (n.kind) {
      case NodeKind::Alias:
        return decode(n.target, depth);
      case NodeKind::Document:
        if (n.children.empty()) return Value{nullptr};
        return decode(n.children.front(), depth);
      case NodeKind::Scalar: {
        // Charged before the text is copied, and again for every visit through an alias: 100
        // aliases to one scalar of 1000 bytes cost 100 times kNodeCost + 1000.
        if (!charge(kNodeCost + n.text.size(), n.line)) return std::unexpected(err_);
        // Moves the text only if no node on the path has an anchor, and only if it would become
        // text anyway. plainIsText rules out numbers, booleans and null, which resolveScalar must
        // read. The node's text is spent afterwards.
        if (owned_ && shared_ == 0 && n.tag.empty() && (!n.plain || plainIsText(n.text)))
          return Value{std::move(owned_->nodes[id].text)};
        Value v = resolveScalar(n, err_);
        if (!err_.empty()) return std::unexpected(err_);
        return v;
      }
      case NodeKind::Sequence: {
        if (!charge(kNodeCost, n.line)) return std::unexpected(err_);
        Value::Sequence out;
        out.reserve(n.children.size());
        for (NodeId c : n.children) {
          auto v = decode(c, depth + 1);
          if (!v) return v;
          out.push_back(std::move(*v));
        }
        return Value{std::move(out)};
      }
      case NodeKind::Mapping:
        if (!charge(kNodeCost, n.line)) return std::unexpected(err_);
        return decodeMapping(n, depth);
    }
    return Value{};
  }

 private:
  bool charge(std::size_t cost, int line) {
    used_ += cost;
    if (used_ <= kMaxDecodedBytes) return true;
    err_ = fmt::format("line {}: the document expands to too much data through its aliases", line);
    return false;
  }

  int lineOf(NodeId id) const { return tree_.nodes[id].line; }

  // Children alternate between key and value. Written entries go to `out` at once, while merged
  // maps wait until the end, so a written key wins even if it stands after the merge key. Merge
  // keys are not recorded in `seen`, so a mapping may have several.
  std::expected<Value, std::string> decodeMapping(const Node& n, std::size_t depth) {
    Value::Mapping out;
    out.reserve(n.children.size() / 2);
    KeySet seen;
    std::vector<Value::Mapping> merged;
    for (std::size_t i = 0; i + 1 < n.children.size(); i += 2) {
      const NodeId keyId = n.children[i];
      const NodeId valueId = n.children[i + 1];
      if (isMergeKey(tree_.nodes[keyId])) {
        auto v = decode(valueId, depth + 1);
        if (!v) return v;
        if (auto* m = std::get_if<Value::Mapping>(&v->v)) {
          merged.push_back(std::move(*m));
          continue;
        }
        // Neither a map nor a list leaves `seq` null; `ok` is then false from the start, and the
        // loop does not touch the pointer.
        auto* seq = std::get_if<Value::Sequence>(&v->v);
        bool ok = seq != nullptr;
        for (std::size_t k = 0; ok && k < seq->size(); ++k)
          ok = std::holds_alternative<Value::Mapping>((*seq)[k].v);
        if (!ok) {
          return std::unexpected(fmt::format(
              "line {}: a merge key (<<) needs a map or a list of maps as its value",
              lineOf(keyId)));
        }
        for (auto& e : *seq) merged.push_back(std::move(std::get<Value::Mapping>(e.v)));
        continue;
      }
      auto key = decode(keyId, depth + 1);
      if (!key) return key;
      const int keyLine = lineOf(keyId);
      // Compares decoded keys, not their spelling, so 1 and 0x1 in one mapping are a repeat.
      if (const auto before = seen.insert(keyFingerprint(*key), keyLine)) {
        const auto* text = std::get_if<std::string>(&key->v);
        return std::unexpected(
            text ? fmt::format("line {}: mapping key {} already defined at line {}", keyLine,
                               shortQuote(*text), *before)
                 : fmt::format("line {}: mapping key already defined at line {}", keyLine,
                               *before));
      }
      auto value = decode(valueId, depth + 1);
      if (!value) return value;
      out.push_back(MapEntry{std::move(*key), std::move(*value)});
    }
    // Keys written in the mapping win over merged ones; among merged maps the earlier wins.
    for (auto& m : merged) {
      for (auto& e : m) {
        if (!seen.insert(keyFingerprint(e.key), 0)) out.push_back(std::move(e));
      }
    }
    return Value{std::move(out)};
  }

  const Tree& tree_;
  Tree* owned_ = nullptr;
  int shared_ = 0;  // anchored nodes on the path being decoded
  // Grows over the whole life of the decoder, so each separate decode needs a fresh one, as
  // decodeNode and decodeConsuming make.
  std::size_t used_ = 0;
  std::string err_;
};

}  // namespace

bool Value::operator==(const Value& other) const { return v == other.v; }

// The first node stands for the document and its first child is the root. kNoNode tells callers
// that there is no content.
NodeId Tree::root() const {
  if (nodes.empty() || nodes.front().children.empty()) return kNoNode;
  return nodes.front().children.front();
}

std::expected<Value, std::string> decodeNode(const Tree& tree, NodeId node) {
  Decoder decoder(tree);
  return decoder.decode(node, 0);
}

namespace {

// As decodeNode, for a tree that is thrown away afterwards: its texts are moved, not copied.
std::expected<Value, std::string> decodeConsuming(Tree& tree, NodeId node) {
  Decoder decoder(tree, true);
  return decoder.decode(node, 0);
}

// `firstVisit(id)` is true the first time a node is reached.
template <class FirstVisit>
std::size_t countAliasesWith(const yaml::Tree& tree, yaml::NodeId node, FirstVisit&& firstVisit) {
  // An explicit stack instead of recursion: alias targets can chain far deeper than the nesting.
  std::size_t count = 0;
  std::vector<yaml::NodeId> pending{node};
  while (!pending.empty()) {
    const yaml::NodeId id = pending.back();
    pending.pop_back();
    // The bounds are tested before firstVisit, which may use the id as an index. Counting a node
    // once also ends the walk when aliases form a loop.
    if (id == yaml::kNoNode || id >= tree.nodes.size() || !firstVisit(id)) continue;
    const yaml::Node& n = tree.nodes[id];
    if (n.kind == yaml::NodeKind::Alias) {
      ++count;
      pending.push_back(n.target);
    }
    // Pushed in reverse, so that the first child is taken off the stack first.
    pending.insert(pending.end(), n.children.rbegin(), n.children.rend());
  }
  return count;
}

// The same over a whole tree, with a flag per node instead of a hash set.
std::size_t countAliasesInTree(const yaml::Tree& tree, yaml::NodeId node) {
  std::vector<char> seen(tree.nodes.size(), 0);
  return countAliasesWith(tree, node, [&](yaml::NodeId id) { return !std::exchange(seen[id], 1); });
}

// More alias nodes reachable from `root` than the limit allows. A document with no more alias
// nodes than that in all (every manifest as a rule) needs no walk to tell.
bool tooManyAliases(const yaml::Tree& tree, yaml::NodeId root) {
  return tree.aliasNodes > kMaxAliases && countAliasesInTree(tree, root) > kMaxAliases;
}

Error tooManyAliasesError() {
  return Error{"manifest_invalid", "",
               "Invalid YAML: The manifest uses too many YAML aliases; write the values out.", {}};
}

// The value of one document read from the stream, with the alias limit applied first.
std::expected<Value, Error> documentValue(const Tree& tree) {
  const NodeId root = tree.root();
  if (root == kNoNode) return Value{nullptr};
  if (tooManyAliases(tree, root)) return std::unexpected(tooManyAliasesError());
  auto v = decodeNode(tree, root);
  if (!v) return std::unexpected(invalidYAMLError(v.error()));
  return std::move(*v);
}

}  // namespace

// One document that fails discards the values read before it. A document without content still
// adds a null to the list.
std::expected<std::vector<Value>, Error> decodeDocuments(std::string_view content) {
  Reader reader(content);
  std::vector<Value> out;
  for (;;) {
    auto doc = reader.next();
    if (!doc) return std::unexpected(invalidYAMLError(doc.error()));
    if (!*doc) return out;
    auto v = documentValue(**doc);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
}

}  // namespace yaml

// `visited` belongs to the caller and is added to, so a node reached in an earlier call with the
// same set is not counted again.
std::size_t countAliases(const yaml::Tree& tree, yaml::NodeId node,
                         std::unordered_set<yaml::NodeId>& visited) {
  return yaml::countAliasesWith(tree, node,
                                [&](yaml::NodeId id) { return visited.insert(id).second; });
}

Error invalidYAMLError(std::string_view parserText) {
  if (parserText.starts_with("yaml: ")) parserText.remove_prefix(6);
  return Error{"manifest_invalid", "", "Invalid YAML: " + std::string(parserText), {}};
}

Error nonJSONError() {
  return Error{"manifest_invalid", "",
               "Quote dates and other non-text values in the manifest as strings.", {}};
}

// Gives an empty optional, not an error, when the stream has no document or the first one has no
// root.
std::expected<std::optional<yaml::Value>, Error> decodeYAMLValue(std::string_view content) {
  yaml::Reader reader(content);
  auto first = reader.next();
  if (!first) return std::unexpected(invalidYAMLError(first.error()));
  if (!*first) return std::optional<yaml::Value>{};
  yaml::Tree& tree = **first;
  const yaml::NodeId root = tree.root();
  if (root == yaml::kNoNode) return std::optional<yaml::Value>{};
  if (yaml::tooManyAliases(tree, root))
    return std::unexpected(yaml::tooManyAliasesError());
  // Reading on proves that nothing follows, and brings up syntax errors after the first document,
  // before any time goes into decoding.
  auto second = reader.next();
  if (!second) return std::unexpected(invalidYAMLError(second.error()));
  if (*second) {
    return std::unexpected(Error{
        "manifest_invalid", "", "Invalid YAML: expected a single document in the stream.", {}});
  }
  // The tree is not used after this line, which is what allows its texts to be moved out.
  auto value = yaml::decodeConsuming(tree, root);
  if (!value) return std::unexpected(invalidYAMLError(value.error()));
  return std::optional<yaml::Value>{std::move(*value)};
}

namespace {

// One walk for both overloads: a value passed as an rvalue gives up its texts instead of copying.
template <class V>
Result<support::Json> toJson(V&& value) {
  using yaml::Value;
  // V is deduced as a reference for an lvalue and as a plain type for an rvalue. `take` carries
  // that choice down to each element, since the visited members are themselves lvalues.
  constexpr bool kMove = !std::is_lvalue_reference_v<V>;
  auto take = [](auto& x) -> decltype(auto) {
    if constexpr (kMove) return std::move(x);
    else return static_cast<const std::decay_t<decltype(x)>&>(x);
  };
  return std::visit(
      [&](auto& x) -> Result<support::Json> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, double>) {
          // JSON has no form for infinity or not-a-number.
          if (!std::isfinite(x)) return std::unexpected(nonJSONError());
          return support::Json(x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return support::Json(static_cast<long long>(x));
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return support::Json(static_cast<unsigned long long>(x));
        } else if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, bool>) {
          return support::Json(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return support::Json(std::string(take(x)));
        } else if constexpr (std::is_same_v<T, yaml::Timestamp>) {
          return std::unexpected(nonJSONError());
        } else if constexpr (std::is_same_v<T, Value::Sequence>) {
          support::Array out;
          out.reserve(x.size());
          for (auto& e : x) {
            auto j = toJson(take(e));
            if (!j) return j;
            out.push_back(std::move(*j));
          }
          return support::Json(std::move(out));
        } else {
          support::Object out;
          for (auto& e : x) {
            auto* key = std::get_if<std::string>(&e.key.v);
            // A key such as 1 or null is refused, not turned into text; quoting it in the manifest
            // makes it acceptable.
            if (!key) return std::unexpected(nonJSONError());
            auto j = toJson(take(e.value));
            if (!j) return j;
            // The hint affects speed only: it saves the search when keys arrive in sorted order.
            // The key is taken after its value has been converted.
            out.emplace_hint(out.end(), std::string(take(*key)), std::move(*j));
          }
          return support::Json(std::move(out));
        }
      },
      value.v);
}

}  // namespace

Result<support::Json> jsonSafe(const yaml::Value& value) { return toJson(value); }

Result<support::Json> jsonSafe(yaml::Value&& value) { return toJson(std::move(value)); }

Result<support::Object> decodeManifestYAML(std::string_view content) {
  // The direct route for documents decodePlainObject can handle. Without a result from it the full
  // route below runs, and its errors are the ones reported.
  if (auto plain = yaml::decodePlainObject(content)) return std::move(*plain);
  auto decoded = decodeYAMLValue(content);
  if (!decoded) return std::unexpected(decoded.error());
  support::Json value;
  if (*decoded) {
    auto safe = jsonSafe(std::move(**decoded));
    if (!safe) return std::unexpected(safe.error());
    value = std::move(*safe);
  }
  // Also meets an empty stream, for which `value` keeps its default. A list at the top, such as "-
  // a", ends here.
  if (!value.isObject())
    return std::unexpected(Error{"manifest_invalid", "", "The manifest must be a map.", {}});
  return std::move(value.asObject());
}

}  // namespace manifest

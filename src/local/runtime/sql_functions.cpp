#include "local/runtime/sql_functions.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace local::runtime {
namespace {

using u8 = unsigned char;
using u32 = std::uint32_t;

// Work between two looks at the clock (bytes stepped over or compared): well under a millisecond.
constexpr std::uint64_t kWorkBetweenLooks = 1u << 18;

// What a function registered here is given: the deadline, and which of its variants it is.
struct FunctionData {
  std::shared_ptr<Deadline> deadline;
  int variant = 0;
};

const FunctionData& dataOf(sqlite3_context* ctx) { return *static_cast<FunctionData*>(sqlite3_user_data(ctx)); }

// Counts work and looks at the deadline now and then.
class Meter {
 public:
  explicit Meter(Deadline& deadline) : deadline_(deadline) {}
  // True once the deadline has passed.
  bool spend(std::uint64_t work) {
    work_ += work;
    if (work_ < kWorkBetweenLooks) return false;
    work_ = 0;
    return deadline_.passed();
  }

 private:
  Deadline& deadline_;
  std::uint64_t work_ = 0;
};

void interrupted(sqlite3_context* ctx) { sqlite3_result_error_code(ctx, SQLITE_INTERRUPT); }

// ---- UTF-8 as SQLite reads it ----------------------------------------------------------------

// A lead byte and the continuation bytes after it: one character, however long.
void skipUtf8(const u8*& z) {
  if (*(z++) >= 0xc0)
    while ((*z & 0xc0) == 0x80) ++z;
}

// The first bits of a character from its lead byte (0xc0 and up).
u32 leadBits(u8 c) {
  if (c < 0xe0) return c - 0xc0u;
  if (c < 0xf0) return c - 0xe0u;
  if (c < 0xf8) return c - 0xf0u;
  if (c < 0xfc) return c - 0xf8u;
  if (c < 0xfe) return c - 0xfcu;
  return 0;
}

// The next character, any malformed one (an overlong form, a surrogate, U+FFFE or U+FFFF) as
// U+FFFD; a zero at the end of the text.
u32 readUtf8(const u8*& z) {
  u32 c = *(z++);
  if (c >= 0xc0) {
    c = leadBits(static_cast<u8>(c));
    while ((*z & 0xc0) == 0x80) c = (c << 6) + (0x3f & *(z++));
    if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
  }
  return c;
}

int characters(const u8* z) {
  int n = 0;
  while (*z) {
    skipUtf8(z);
    ++n;
  }
  return n;
}

u32 asciiLower(u32 c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
u32 asciiUpper(u32 c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }

// ---- instr ------------------------------------------------------------------------------------

struct ValueCopy {
  sqlite3_value* v = nullptr;
  ~ValueCopy() { sqlite3_value_free(v); }
};

// The 1-based position of the first Y in X, in characters (in bytes when both are BLOBs); 0 when
// there is none; NULL when either is NULL. Found with memmem, which takes linear time, where
// SQLite compares at every position.
void instrFunc(sqlite3_context* ctx, int, sqlite3_value** argv) {
  int typeHaystack = sqlite3_value_type(argv[0]);
  int typeNeedle = sqlite3_value_type(argv[1]);
  if (typeHaystack == SQLITE_NULL || typeNeedle == SQLITE_NULL) return;
  int nHaystack = sqlite3_value_bytes(argv[0]);
  int nNeedle = sqlite3_value_bytes(argv[1]);
  if (nNeedle <= 0) return sqlite3_result_int(ctx, 1);
  const u8* haystack = nullptr;
  const u8* needle = nullptr;
  bool isText = true;
  ValueCopy c1, c2;
  if (typeHaystack == SQLITE_BLOB && typeNeedle == SQLITE_BLOB) {
    haystack = static_cast<const u8*>(sqlite3_value_blob(argv[0]));
    needle = static_cast<const u8*>(sqlite3_value_blob(argv[1]));
    isText = false;
  } else if (typeHaystack != SQLITE_BLOB && typeNeedle != SQLITE_BLOB) {
    haystack = sqlite3_value_text(argv[0]);
    needle = sqlite3_value_text(argv[1]);
  } else {
    // Text and a BLOB: both as text, from copies, so that the arguments keep their types.
    c1.v = sqlite3_value_dup(argv[0]);
    haystack = c1.v ? sqlite3_value_text(c1.v) : nullptr;
    if (!haystack) return sqlite3_result_error_nomem(ctx);
    nHaystack = sqlite3_value_bytes(c1.v);
    c2.v = sqlite3_value_dup(argv[1]);
    needle = c2.v ? sqlite3_value_text(c2.v) : nullptr;
    if (!needle) return sqlite3_result_error_nomem(ctx);
    nNeedle = sqlite3_value_bytes(c2.v);
  }
  if (!needle || (nHaystack && !haystack)) return sqlite3_result_error_nomem(ctx);
  if (nNeedle > nHaystack) return sqlite3_result_int(ctx, 0);
  // In text the search steps a character at a time, so a match can only start a character (any
  // byte but a continuation byte) or be at the very start.
  if (isText && (needle[0] & 0xc0) == 0x80)
    return sqlite3_result_int(ctx, std::memcmp(haystack, needle, static_cast<std::size_t>(nNeedle)) == 0 ? 1 : 0);
  const void* at = memmem(haystack, static_cast<std::size_t>(nHaystack), needle, static_cast<std::size_t>(nNeedle));
  if (!at) return sqlite3_result_int(ctx, 0);
  auto offset = static_cast<const u8*>(at) - haystack;
  if (!isText) return sqlite3_result_int64(ctx, offset + 1);
  sqlite3_int64 position = 1;
  for (std::ptrdiff_t i = 1; i <= offset; ++i)
    if ((haystack[i] & 0xc0) != 0x80) ++position;
  sqlite3_result_int64(ctx, position);
}

// ---- replace ----------------------------------------------------------------------------------

// X with every Y in it, from the left and not overlapping, replaced by Z, as text; X itself when
// Y is empty; NULL when any is NULL. Found with memmem, in linear time.
void replaceFunc(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const u8* str = sqlite3_value_text(argv[0]);
  if (!str) return;
  const std::size_t nStr = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
  const u8* pattern = sqlite3_value_text(argv[1]);
  if (!pattern) return;
  if (pattern[0] == 0) return sqlite3_result_value(ctx, argv[0]);
  const std::size_t nPattern = static_cast<std::size_t>(sqlite3_value_bytes(argv[1]));
  const u8* rep = sqlite3_value_text(argv[2]);
  if (!rep) return;
  const std::size_t nRep = static_cast<std::size_t>(sqlite3_value_bytes(argv[2]));

  std::vector<std::size_t> hits;
  for (std::size_t i = 0; i + nPattern <= nStr;) {
    const void* at = memmem(str + i, nStr - i, pattern, nPattern);
    if (!at) break;
    hits.push_back(static_cast<std::size_t>(static_cast<const u8*>(at) - str));
    i = hits.back() + nPattern;
  }
  const sqlite3_int64 nOut = static_cast<sqlite3_int64>(nStr) +
                             static_cast<sqlite3_int64>(hits.size()) *
                                 (static_cast<sqlite3_int64>(nRep) - static_cast<sqlite3_int64>(nPattern));
  if (nOut > sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LENGTH, -1))
    return sqlite3_result_error_toobig(ctx);
  auto* out = static_cast<u8*>(sqlite3_malloc64(static_cast<sqlite3_uint64>(nOut) + 1));
  if (!out) return sqlite3_result_error_nomem(ctx);
  std::size_t from = 0, to = 0;
  for (std::size_t hit : hits) {
    std::memcpy(out + to, str + from, hit - from);
    to += hit - from;
    std::memcpy(out + to, rep, nRep);
    to += nRep;
    from = hit + nPattern;
  }
  std::memcpy(out + to, str + from, nStr - from);
  to += nStr - from;
  out[to] = 0;
  sqlite3_result_text64(ctx, reinterpret_cast<const char*>(out), to, sqlite3_free, SQLITE_UTF8);
}

// ---- trim, ltrim, rtrim -----------------------------------------------------------------------

// The characters of a set, found by length: a character matches at a place when the bytes there
// are one of them, and of several that match, the first in the set wins, as in SQLite's loop.
class CharacterSet {
 public:
  explicit CharacterSet(const std::vector<std::string_view>& chars) {
    for (std::size_t i = 0; i < chars.size(); ++i) {
      auto& byText = byLength_[chars[i].size()];
      byText.emplace(chars[i], i);  // keeps the first of equal ones
    }
    for (const auto& [length, byText] : byLength_) {
      lengths_.push_back(length);
      work_ += length;
    }
    std::sort(lengths_.begin(), lengths_.end());
  }
  bool empty() const { return lengths_.empty(); }
  // The work of one look: the bytes it reads.
  std::uint64_t work() const { return work_; }

  // The length of the character at the start (or, `atEnd`, at the end) of `text`; 0 for none.
  std::size_t match(std::string_view text, bool atEnd) const {
    std::size_t best = SIZE_MAX, length = 0;
    for (std::size_t l : lengths_) {
      if (l > text.size()) break;
      std::string_view part = atEnd ? text.substr(text.size() - l) : text.substr(0, l);
      const auto& byText = byLength_.at(l);
      if (auto it = byText.find(part); it != byText.end() && it->second < best) {
        best = it->second;
        length = l;
      }
    }
    return length;
  }

 private:
  std::unordered_map<std::size_t, std::unordered_map<std::string_view, std::size_t>> byLength_;
  std::vector<std::size_t> lengths_;
  std::uint64_t work_ = 0;
};

// Takes the characters of Y (a blank without Y) off the start (variant 1), the end (2) or both
// (3) of X, as text; NULL when either is NULL.
void trimFunc(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
  const u8* in = sqlite3_value_text(argv[0]);
  if (!in) return;
  std::size_t nIn = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
  std::vector<std::string_view> chars;
  if (argc == 1) {
    chars.emplace_back(" ");
  } else {
    const u8* set = sqlite3_value_text(argv[1]);
    if (!set) return;
    // To the set's first zero byte, as SQLite reads it.
    for (const u8* z = set; *z;) {
      const u8* start = z;
      skipUtf8(z);
      chars.emplace_back(reinterpret_cast<const char*>(start), static_cast<std::size_t>(z - start));
    }
  }
  const CharacterSet set(chars);
  const int variant = dataOf(ctx).variant;
  Meter meter(*dataOf(ctx).deadline);
  if (!set.empty()) {
    if (variant & 1) {
      while (nIn > 0) {
        if (meter.spend(set.work())) return interrupted(ctx);
        std::size_t len = set.match({reinterpret_cast<const char*>(in), nIn}, false);
        if (len == 0) break;
        in += len;
        nIn -= len;
      }
    }
    if (variant & 2) {
      while (nIn > 0) {
        if (meter.spend(set.work())) return interrupted(ctx);
        std::size_t len = set.match({reinterpret_cast<const char*>(in), nIn}, true);
        if (len == 0) break;
        nIn -= len;
      }
    }
  }
  sqlite3_result_text64(ctx, reinterpret_cast<const char*>(in), nIn, SQLITE_TRANSIENT, SQLITE_UTF8);
}

// ---- like and glob ----------------------------------------------------------------------------

struct CompareInfo {
  u32 matchAll;  // '*' or '%'
  u32 matchOne;  // '?' or '_'
  u32 matchSet;  // '[' or 0
  bool noCase;   // ASCII letters match either case
};

constexpr CompareInfo kGlob = {'*', '?', '[', false};
constexpr CompareInfo kLike = {'%', '_', 0, true};

enum Compared { kMatch, kNoMatch, kNoWildcardMatch, kStopped };

// The next character of a pattern or string: ASCII at once, the rest decoded.
u32 next(const u8*& z) { return *z < 0x80 ? *(z++) : readUtf8(z); }

// Whether `string` matches `pattern` as SQLite's LIKE and GLOB match: a wildcard for any text,
// one for one character, for GLOB a set in brackets, `matchOther` the escape character (LIKE)
// or '[' (GLOB). A wildcard that cannot match anywhere later ends the whole comparison at once
// (kNoWildcardMatch). kStopped when the deadline passed.
Compared patternCompare(const u8* pattern, const u8* string, const CompareInfo& info, u32 matchOther,
                        Meter& meter) {
  u32 c, c2;
  const u32 matchOne = info.matchOne;
  const u32 matchAll = info.matchAll;
  const bool noCase = info.noCase;
  const u8* escaped = nullptr;  // one past the last escaped pattern character
  while ((c = next(pattern)) != 0) {
    if (meter.spend(1)) return kStopped;
    if (c == matchAll) {
      // Several wildcards in a row are one; each one-character wildcard among them takes one.
      while ((c = next(pattern)) == matchAll || (c == matchOne && matchOne != 0)) {
        if (c == matchOne && readUtf8(string) == 0) return kNoWildcardMatch;
      }
      if (c == 0) return kMatch;
      if (c == matchOther) {
        if (info.matchSet == 0) {
          c = readUtf8(pattern);
          if (c == 0) return kNoWildcardMatch;
        } else {
          // A set right after the wildcard: tried at every character.
          while (*string) {
            Compared m = patternCompare(pattern - 1, string, info, matchOther, meter);
            if (m != kNoMatch) return m;
            skipUtf8(string);
          }
          return kNoWildcardMatch;
        }
      }
      // `c` is the first character past the wildcard: the rest is tried after each place it occurs.
      if (c < 0x80) {
        char stop[3] = {0, 0, 0};
        if (noCase) {
          stop[0] = static_cast<char>(asciiUpper(c));
          stop[1] = static_cast<char>(asciiLower(c));
        } else {
          stop[0] = static_cast<char>(c);
        }
        for (;;) {
          std::size_t skipped = std::strcspn(reinterpret_cast<const char*>(string), stop);
          if (meter.spend(skipped + 1)) return kStopped;
          string += skipped;
          if (string[0] == 0) break;
          ++string;
          Compared m = patternCompare(pattern, string, info, matchOther, meter);
          if (m != kNoMatch) return m;
        }
      } else {
        while ((c2 = next(string)) != 0) {
          if (meter.spend(1)) return kStopped;
          if (c2 != c) continue;
          Compared m = patternCompare(pattern, string, info, matchOther, meter);
          if (m != kNoMatch) return m;
        }
      }
      return kNoWildcardMatch;
    }
    if (c == matchOther) {
      if (info.matchSet == 0) {
        c = readUtf8(pattern);
        if (c == 0) return kNoMatch;
        escaped = pattern;
      } else {
        u32 prior = 0;
        bool seen = false, invert = false;
        c = readUtf8(string);
        if (c == 0) return kNoMatch;
        c2 = readUtf8(pattern);
        if (c2 == '^') {
          invert = true;
          c2 = readUtf8(pattern);
        }
        if (c2 == ']') {
          if (c == ']') seen = true;
          c2 = readUtf8(pattern);
        }
        while (c2 && c2 != ']') {
          if (meter.spend(1)) return kStopped;
          if (c2 == '-' && pattern[0] != ']' && pattern[0] != 0 && prior > 0) {
            c2 = readUtf8(pattern);
            if (c >= prior && c <= c2) seen = true;
            prior = 0;
          } else {
            if (c == c2) seen = true;
            prior = c2;
          }
          c2 = readUtf8(pattern);
        }
        if (c2 == 0 || (seen ^ invert) == 0) return kNoMatch;
        continue;
      }
    }
    c2 = next(string);
    if (c == c2) continue;
    if (noCase && c < 0x80 && c2 < 0x80 && asciiLower(c) == asciiLower(c2)) continue;
    if (c == matchOne && pattern != escaped && c2 != 0) continue;
    return kNoMatch;
  }
  return *string == 0 ? kMatch : kNoMatch;
}

// like(PATTERN, X[, ESCAPE]) and glob(PATTERN, X): 1 or 0; NULL when any is NULL.
void likeFunc(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  // SQLite built so (as Debian's is) matches no BLOB, whatever the pattern.
  static const bool blobsNeverMatch = sqlite3_compileoption_used("LIKE_DOESNT_MATCH_BLOBS") != 0;
  if (blobsNeverMatch &&
      (sqlite3_value_type(argv[0]) == SQLITE_BLOB || sqlite3_value_type(argv[1]) == SQLITE_BLOB))
    return sqlite3_result_int(ctx, 0);
  CompareInfo info = dataOf(ctx).variant == 0 ? kGlob : kLike;
  const u8* pattern = sqlite3_value_text(argv[0]);
  const u8* string = sqlite3_value_text(argv[1]);
  // As SQLite does: a longer pattern is refused, however the rest is bounded.
  int nPattern = sqlite3_value_bytes(argv[0]);
  if (nPattern > sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1))
    return sqlite3_result_error(ctx, "LIKE or GLOB pattern too complex", -1);
  u32 escape = info.matchSet;
  if (argc == 3) {
    const u8* esc = sqlite3_value_text(argv[2]);
    if (!esc) return;
    if (characters(esc) != 1) return sqlite3_result_error(ctx, "ESCAPE expression must be a single character", -1);
    escape = readUtf8(esc);
    // An escape character that is a wildcard is a wildcard no more.
    if (escape == info.matchAll) info.matchAll = 0;
    if (escape == info.matchOne) info.matchOne = 0;
  }
  if (!pattern || !string) return;
  Meter meter(*dataOf(ctx).deadline);
  Compared m = patternCompare(pattern, string, info, escape, meter);
  if (m == kStopped) return interrupted(ctx);
  sqlite3_result_int(ctx, m == kMatch ? 1 : 0);
}

void registerOne(sqlite3* db, const char* name, int args, void (*f)(sqlite3_context*, int, sqlite3_value**),
                 const std::shared_ptr<Deadline>& deadline, int variant) {
  auto* data = new FunctionData{deadline, variant};
  // SQLite owns `data` from here: it deletes it when the function is replaced, or with the
  // connection (and at once should registering fail).
  sqlite3_create_function_v2(db, name, args, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, data, f,
                             nullptr, nullptr, [](void* p) { delete static_cast<FunctionData*>(p); });
}

}  // namespace

bool Deadline::passed() {
  if (!reached && std::chrono::steady_clock::now() >= at) reached = true;
  return reached;
}

void registerBoundedFunctions(sqlite3* db, std::shared_ptr<Deadline> deadline) {
  registerOne(db, "instr", 2, instrFunc, deadline, 0);
  registerOne(db, "replace", 3, replaceFunc, deadline, 0);
  registerOne(db, "ltrim", 1, trimFunc, deadline, 1);
  registerOne(db, "ltrim", 2, trimFunc, deadline, 1);
  registerOne(db, "rtrim", 1, trimFunc, deadline, 2);
  registerOne(db, "rtrim", 2, trimFunc, deadline, 2);
  registerOne(db, "trim", 1, trimFunc, deadline, 3);
  registerOne(db, "trim", 2, trimFunc, deadline, 3);
  registerOne(db, "glob", 2, likeFunc, deadline, 0);
  registerOne(db, "like", 2, likeFunc, deadline, 1);
  registerOne(db, "like", 3, likeFunc, deadline, 1);
}

}  // namespace local::runtime

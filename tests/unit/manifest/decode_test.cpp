// YAML decoding of manifests: scalar resolution, tags, merge keys, repeated keys, the alias and
// single-document rules, the JSON-safety pass, and hostile inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "manifest/yaml.h"
#include "support/json.h"

namespace {

using manifest::decodeManifestYAML;
using manifest::decodeYAMLValue;
using support::Json;

// The JSON-safe value of `yaml`'s single document, or the error text.
std::string decodeText(const std::string& yaml) {
  // Two layers are unwrapped: the outer result fails on bad YAML, and the inner one is empty when
  // the stream holds no document. The tree is dereferenced once both are known to be there.
  auto v = decodeYAMLValue(yaml);
  if (!v) return "error: " + v.error().message;
  if (!*v) return "nothing";
  auto j = manifest::jsonSafe(**v);
  if (!j) return "error: " + j.error().message;
  auto text = support::encode(*j);
  return text ? *text : "unencodable";
}

Json decodeScalar(const std::string& yaml) {
  auto v = decodeYAMLValue("v: " + yaml);
  // Several rows expect null, which is also what this helper returns on failure. Recording the
  // failure first keeps a failed decode from passing as a null.
  EXPECT_TRUE(v && *v) << yaml;
  if (!v || !*v) return Json();
  auto j = manifest::jsonSafe(**v);
  EXPECT_TRUE(j) << yaml;
  if (!j) return Json();
  return *j->find("v");
}

// One message covers every kind of value jsonSafe refuses in these tests: timestamps, numbers that
// are not finite, and keys that are not text.
const std::string kNonJson = "error: Quote dates and other non-text values in the manifest as strings.";

TEST(Decode, PlainScalarsResolveByTheCoreSchema) {
  struct Case {
    std::string yaml;
    Json want;
  };
  // Integers take the narrowest fit: 9223372036854775807 is signed, one more is unsigned, and
  // 18446744073709551616 (2^64) no longer fits 64 bits and becomes a double. A leading zero stays
  // decimal, so 007 is 7, while 0o17 is 1 * 8 + 7 = 15. Text that misses the schema, such as nULL,
  // 1_000 or -0x1, stays a string, as do 2001-13-01 and 2001-02-29, which are not real dates.
  const Case cases[] = {
      {"", Json()},
      {"~", Json()},
      {"null", Json()},
      {"NULL", Json()},
      {"Null", Json()},
      {"nULL", Json("nULL")},
      {"true", Json(true)},
      {"True", Json(true)},
      {"FALSE", Json(false)},
      {"yes", Json("yes")},
      {"on", Json("on")},
      {"0", Json(0)},
      {"-0", Json(0)},
      {"+12", Json(12)},
      {"007", Json(7)},
      {"-42", Json(-42)},
      {"0o17", Json(15)},
      {"0x1F", Json(31)},
      {"0xff", Json(255)},
      {"-0x1", Json("-0x1")},
      {"0b101", Json("0b101")},
      {"1_000", Json("1_000")},
      {"9223372036854775807", Json(9223372036854775807LL)},
      {"-9223372036854775808", Json(std::numeric_limits<long long>::min())},
      {"9223372036854775808", Json(9223372036854775808ULL)},
      {"18446744073709551615", Json(18446744073709551615ULL)},
      {"18446744073709551616", Json(18446744073709551616.0)},
      {"0xFFFFFFFFFFFFFFFF", Json(18446744073709551615ULL)},
      {"1.5", Json(1.5)},
      {"1.", Json(1.0)},
      {".5", Json(0.5)},
      {"-.5", Json(-0.5)},
      {"1e3", Json(1000.0)},
      {"1.4e-7", Json(1.4e-7)},
      {"+1E+2", Json(100.0)},
      {"1e", Json("1e")},
      {".", Json(".")},
      {"1.2.3", Json("1.2.3")},
      {"0.1.2", Json("0.1.2")},
      {"2001-13-01", Json("2001-13-01")},
      {"2001-02-29", Json("2001-02-29")},
      {"20010101", Json(20010101)},
      {"'123'", Json("123")},
      {"\"true\"", Json("true")},
      {"!!str 123", Json("123")},
      {"!!str", Json("")},
      {"!!int 0x10", Json(16)},
      {"!!float 3", Json(3.0)},
      {"!!bool true", Json(true)},
      {"!!null ''", Json()},
      {"!local 12", Json("12")},
      {"! 12", Json("12")},
      {"|\n  12\n", Json("12\n")},
      {"<<", Json("<<")},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeScalar(c.yaml), c.want) << c.yaml;
}

TEST(Decode, ExplicitTagsThatDoNotFitTheTextFail) {
  // A tag demands its own type even where the plain text would resolve to another: 1.5 is a number
  // but no integer, 0 is no null, and yes is plain text under the core schema, so it is no bool.
  for (const char* yaml : {"v: !!int abc", "v: !!int 1.5", "v: !!float x", "v: !!bool yes",
                           "v: !!null 0", "v: !!timestamp soon"}) {
    auto v = decodeYAMLValue(yaml);
    ASSERT_FALSE(v) << yaml;
    EXPECT_TRUE(v.error().message.starts_with("Invalid YAML: line 1: cannot read")) << v.error().message;
  }
}

TEST(Decode, UnquotedDatesAreTimestampsThatManifestsRefuse) {
  // Month and day may have one digit, a fraction of a second is allowed, and 2024-02-29 counts
  // because 2024 is a leap year. Each text is tried bare and quoted, since quoting is what the
  // error message tells the user to do.
  for (const char* text : {"2001-12-14", "2001-1-2", "2001-12-14t21:59:43.10-05:00",
                           "2001-12-14T21:59:43Z", "2001-12-14 21:59:43.10", "2024-02-29"}) {
    EXPECT_TRUE(manifest::yaml::isTimestamp(text)) << text;
    EXPECT_EQ(decodeText(std::string("v: ") + text), kNonJson) << text;
    EXPECT_EQ(decodeText(std::string("v: '") + text + "'"),
              std::string("{\"v\":\"") + text + "\"}");
  }
  // These miss the form by one detail each, such as a two-digit year, trailing text, hour 25 or
  // month 00. A time after T without a zone is refused, though the time after a space above is
  // accepted without one.
  for (const char* text : {"2001-12-14 21:59:43.10 -5", "2001-12-14T21:59:43", "01-12-14",
                           "2001-12-14x", "2001-12-14T25:00:00Z", "2001-12-14T1:2:3+5:00",
                           "2001-00-10"}) {
    EXPECT_FALSE(manifest::yaml::isTimestamp(text)) << text;
  }
}

TEST(Decode, JsonSafetyRefusesNonFiniteNumbersAndNonTextKeys) {
  EXPECT_EQ(decodeText("v: .nan"), kNonJson);
  EXPECT_EQ(decodeText("v: .inf"), kNonJson);
  EXPECT_EQ(decodeText("v: -.Inf"), kNonJson);
  // This has the syntax of a number but is beyond the range of a double, so it becomes infinity
  // and is refused like .inf.
  EXPECT_EQ(decodeText("v: 1e999"), kNonJson);
  EXPECT_EQ(decodeText("1: one"), kNonJson);
  EXPECT_EQ(decodeText("a: {true: x}"), kNonJson);
  // The check goes down through sequences and maps, so a null key deep inside is found as well as
  // one at the top.
  EXPECT_EQ(decodeText("a: [{~: x}]"), kNonJson);
  EXPECT_EQ(decodeText("? [a]\n: x\n"), kNonJson);
  // The same texts quoted are fine.
  EXPECT_EQ(decodeText("'1': one\nv: '.nan'"), R"({"1":"one","v":".nan"})");
}

TEST(Decode, MergeKeysExpandWithWrittenKeysWinning) {
  const std::string yaml =
      "base: &base {a: 1, b: 2}\n"
      "other: &other {b: 20, c: 30}\n"
      "one:\n  b: 9\n  <<: *base\n"
      "two:\n  <<: [*other, *base]\n  d: 4\n"
      "quoted:\n  '<<': *base\n";
  // In one, the written b: 9 wins although it could also come from the merge. In two, the earlier
  // map of the list wins: b is 20 from other, and base only adds a: 1. A quoted << is an ordinary
  // key and merges nothing. The encoded text has its keys sorted, so other comes after one.
  EXPECT_EQ(decodeText(yaml),
            R"({"base":{"a":1,"b":2},"one":{"a":1,"b":9},"other":{"b":20,"c":30},)"
            R"("quoted":{"<<":{"a":1,"b":2}},"two":{"a":1,"b":20,"c":30,"d":4}})");
  EXPECT_EQ(decodeText("a: &a [1]\nb:\n  <<: *a\n"),
            "error: Invalid YAML: line 3: a merge key (<<) needs a map or a list of maps as its value");
}

TEST(Decode, RepeatedKeysFailNamingBothLines) {
  // Keys are compared by their resolved value, not by how they are written: k and 'k' are the same
  // text, and 1 and 01 are the same integer. The message quotes a text key but leaves out a
  // number.
  EXPECT_EQ(decodeText("a: 1\nb: 2\na: 3\n"),
            "error: Invalid YAML: line 3: mapping key \"a\" already defined at line 1");
  EXPECT_EQ(decodeText("x:\n  k: 1\n  'k': 2\n"),
            "error: Invalid YAML: line 3: mapping key \"k\" already defined at line 2");
  EXPECT_EQ(decodeText("{1: a, 01: b}"),
            "error: Invalid YAML: line 1: mapping key already defined at line 1");
  // Keys of different kinds are different keys.
  EXPECT_EQ(decodeText("{1: a, '1': b}"), kNonJson);
}

std::string aliasUses(int n) {
  std::string yaml = "anchor: &a x\nuses:\n";
  // Writes n alias nodes that all point at one anchor, so the number of aliases is exactly n.
  for (int i = 0; i < n; ++i) yaml += "  - *a\n";
  return yaml;
}

TEST(Decode, TwentyAliasesAreAcceptedAndTwentyOneRefused) {
  EXPECT_TRUE(decodeManifestYAML(aliasUses(20)));
  // One alias past the limit. The message has the usual prefix but no line, because the rule is
  // about the document as a whole.
  auto refused = decodeManifestYAML(aliasUses(21));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Invalid YAML: The manifest uses too many YAML aliases; write the values out.");
  EXPECT_EQ(refused.error().code, "manifest_invalid");
  EXPECT_TRUE(refused.error().path.empty());
  EXPECT_TRUE(refused.error().details.empty());
}

TEST(Decode, EachAliasNodeCountsOnceHoweverOftenItIsReached) {
  // *a is written once but reached through each of the 19 uses of *b: 1 + 19 = 20 alias nodes.
  std::string yaml = "a: &a x\nb: &b [*a]\nuses:\n";
  for (int i = 0; i < 19; ++i) yaml += "  - *b\n";
  // A refused document would start with "error:" here, so these six characters are enough to show
  // that the decode succeeded.
  EXPECT_EQ(decodeText(yaml).substr(0, 6), "{\"a\":\"");
  manifest::yaml::Reader reader(yaml);
  auto tree = reader.next();
  ASSERT_TRUE(tree && *tree);
  // The set remembers nodes already reached. Without it the *a inside b would count again for each
  // use of *b, giving 1 + 19 * 2 = 39, and the document would be refused.
  std::unordered_set<manifest::yaml::NodeId> visited;
  EXPECT_EQ(manifest::countAliases(**tree, (*tree)->root(), visited), 20u);
}

TEST(Decode, StreamShapes) {
  const std::string notMap = "The manifest must be a map.";
  // None of these has a syntax error. What they share is that the root is not a map: there is no
  // document, a null, a sequence or plain text.
  for (const char* yaml : {"", "# only a comment\n", "---\n", "- a\n- b\n", "just text", "~"}) {
    auto r = decodeManifestYAML(yaml);
    ASSERT_FALSE(r) << yaml;
    EXPECT_EQ(r.error().message, notMap) << yaml;
  }
  EXPECT_EQ(decodeText(""), "nothing");
  EXPECT_EQ(decodeText("a: 1\n---\nb: 2\n"),
            "error: Invalid YAML: expected a single document in the stream.");
  // The end marker closes the document without opening another, so the single-document rule still
  // holds.
  EXPECT_EQ(decodeText("a: 1\n...\n"), R"({"a":1})");
  EXPECT_EQ(decodeText("--- \na: 1\n"), R"({"a":1})");
  EXPECT_TRUE(decodeText("a: 1\n---\nb: [\n").starts_with("error: Invalid YAML: line 4: "));
  EXPECT_EQ(decodeText("a: *nope\n"), "error: Invalid YAML: line 1: unknown anchor \"nope\" referenced");
  // An anchor names a finished node only, so a node cannot contain itself.
  EXPECT_EQ(decodeText("a: &x [*x]\n"), "error: Invalid YAML: line 1: unknown anchor \"x\" referenced");
}

TEST(Decode, SyntaxErrorsCarryTheirLine) {
  // An unclosed flow sequence is reported where the input ends, one line past the last text, while
  // an unclosed quote is reported on the line where the scalar starts.
  const struct {
    const char* yaml;
    const char* message;
  } cases[] = {
      {"stack: web\nenvironments:\n  production: [\n",
       "Invalid YAML: line 4: flow sequence without a closing bracket"},
      {"a: 1\n- b\n", "Invalid YAML: line 2: did not find expected key"},
      {"a:\n  - x\n  y: 1\n", "Invalid YAML: line 3: invalid scalar at the end of block sequence"},
      {"a: 1\nb: \"x\n", "Invalid YAML: line 2: double-quoted scalar without closing quote"},
      // Bytes the parser would pass through are refused before it runs.
      {"a: 1\nb: x\x01y\n", "Invalid YAML: line 2: control character U+0001 is not allowed"},
      {"a: 1\n\nb: \xc2\x80\n", "Invalid YAML: line 3: control character U+0080 is not allowed"},
      {"a: 1\nb: \xff\n", "Invalid YAML: line 2: invalid UTF-8"},
      // A second document's syntax error is reported, not the single-document rule.
      {"a: 1\n---\nb: [\n", "Invalid YAML: line 4: flow sequence without a closing bracket"},
  };
  for (const auto& c : cases) {
    auto r = decodeManifestYAML(c.yaml);
    ASSERT_FALSE(r) << c.yaml;
    EXPECT_EQ(r.error().message, c.message) << c.yaml;
  }
}

// The stream check reads eight bytes at a time: every ASCII byte, at every place in a word and
// after a character beyond ASCII in the same word, is refused exactly when it is a control
// character other than tab and the line breaks, or DEL.
TEST(Decode, EveryAsciiControlIsFoundWhereverItFallsInAWord) {
  // The second prefix is one character of two bytes, which puts bytes with the high bit set into
  // the word being checked.
  for (const std::string before : {"", "\xc3\xbc"}) {
    for (int b = 0; b < 0x80; ++b) {
      const bool refused = (b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F;
      // Sixteen places span two whole words of eight bytes, so the byte falls on each offset in a
      // word, however the text is aligned.
      for (std::size_t at = 0; at < 16; ++at) {
        std::string yaml = "a: 1\n# " + before + std::string(16, 'c') + "\n";
        // 7 is the length of what comes before the prefix: five bytes for "a: 1\n" and two for "#
        // ".
        yaml[7 + before.size() + at] = static_cast<char>(b);
        auto r = decodeYAMLValue(yaml);
        // Just the control-character message counts. A line break put into the comment leaves the
        // rest of it as content on a new line, which can fail for another reason.
        const bool control =
            !r && r.error().message.find("control character U+00") != std::string::npos;
        // Stops at the first mismatch, since the loops make 2 * 128 * 16 = 4096 checks that could
        // all fail together.
        ASSERT_EQ(control, refused) << "byte " << b << " at " << at << " after " << before.size();
      }
    }
  }
}

TEST(Decode, InvalidYamlErrorDropsTheParserPrefix) {
  // A text that starts with "yaml: " loses that part and one without it is kept whole, so both
  // forms end in the same message.
  EXPECT_EQ(manifest::invalidYAMLError("yaml: line 2: bad").message, "Invalid YAML: line 2: bad");
  EXPECT_EQ(manifest::invalidYAMLError("line 2: bad").message, "Invalid YAML: line 2: bad");
}

// Decoding never crashes, hangs or grows without bound; each input is refused with a message or
// decoded.
TEST(Decode, HostileInputsFailCleanly) {
  // 262144 bytes, the largest manifest that loading accepts, so these are the worst inputs a file
  // within the limit can hold.
  const std::size_t cap = 256 * 1024;
  struct Case {
    std::string name;
    std::string yaml;
    std::string wantPrefix;  // empty: any outcome but a crash
  };
  std::vector<Case> cases;
  cases.push_back({"flow sequences", std::string(cap, '['), "Invalid YAML: line 1: the document is nested more than 512 levels deep"});
  cases.push_back({"flow mappings", std::string(cap, '{'), "Invalid YAML: line 1: "});
  // The inputs that need a loop are built by lambdas called on the spot. Each loop stops short of
  // the cap by enough room for its last piece: here five bytes go onto at most cap - 5.
  cases.push_back({"mixed flow", [&] {
                     std::string s;
                     while (s.size() < cap - 4) s += "{a: [";
                     return s;
                   }(), "Invalid YAML: line 1: the document is nested"});
  cases.push_back({"block sequences", [&] {
                     std::string s;
                     while (s.size() < cap - 4) s += "- ";
                     return s + "x\n";
                   }(), "Invalid YAML: line 1: the document is nested"});
  cases.push_back({"indented mappings", [&] {
                     std::string s;
                     // Each level is indented by one more space, so the size grows with the square
                     // of the depth. About 720 levels fit, and the last line is shorter than the
                     // 1024 bytes kept free.
                     for (int depth = 0; s.size() < cap - 1024; ++depth)
                       s += std::string(depth, ' ') + "k:\n";
                     return s;
                   }(), ""});
  cases.push_back({"long plain scalar", "v: " + std::string(cap - 4, 'a'), ""});
  cases.push_back({"long quoted scalar", "v: \"" + std::string(cap - 6, 'a') + "\"", ""});
  cases.push_back({"unterminated quote", "v: \"" + std::string(cap - 5, 'a'), "Invalid YAML: line 1: "});
  cases.push_back({"invalid UTF-8", "v: \xff\xfe\n", "Invalid YAML: line 1: "});
  cases.push_back({"truncated UTF-8", "v: a\xe2\x82", "Invalid YAML: line 1: "});
  // The length is given because a NUL would otherwise end the string at nine bytes and hide the
  // byte under test.
  cases.push_back({"NUL byte", std::string("a: 1\nv: x\0y\n", 12), "Invalid YAML: line 2: "});
  // The literal is split so that the escapes end where they should: \xfe followed by a would be
  // read as one longer hex escape, and \0 followed by 1 as an octal one.
  cases.push_back({"UTF-16 byte-order mark", std::string("\xff\xfe" "a\0:\0 \0" "1\0", 10), "Invalid YAML: line 1: "});
  cases.push_back({"many anchors", [&] {
                     std::string s;
                     for (int i = 0; s.size() < cap - 64; ++i) s += "k" + std::to_string(i) + ": &a" + std::to_string(i) + " x\n";
                     return s;
                   }(), ""});
  cases.push_back({"many aliases", [&] {
                     std::string s = "a: &a x\nb: [";
                     while (s.size() < cap - 8) s += "*a, ";
                     return s + "*a]\n";
                   }(), "Invalid YAML: The manifest uses too many YAML aliases"});
  // Each entry holds a single alias to the entry before it, so no node looks large by itself. The
  // count over the whole document is what refuses it.
  cases.push_back({"alias chain", [&] {
                     std::string s = "- &a0 [x]\n";
                     for (int i = 1; s.size() < cap - 64; ++i)
                       s += "- &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + "]\n";
                     return s;
                   }(), "Invalid YAML: The manifest uses too many YAML aliases"});
  cases.push_back({"alias bomb", [&] {
                     // Five levels of four uses each: 20 aliases, 4^5 copies of a 100 KB text.
                     std::string s = "l0: &l0 " + std::string(100000, 'x') + "\n";
                     // Twenty aliases are just within the count limit, so the limit on expanded
                     // data has to stop this one: l5 alone stands for 1024 * 100000 bytes, about
                     // 100 MB.
                     for (int level = 1; level <= 5; ++level)
                       s += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [" +
                            "*l" + std::to_string(level - 1) + ", *l" + std::to_string(level - 1) +
                            ", *l" + std::to_string(level - 1) + ", *l" + std::to_string(level - 1) + "]\n";
                     return s;
                   }(), "Invalid YAML: line 1: the document expands to too much data through its aliases"});
  cases.push_back({"depth through aliases", [&] {
                     // 400 levels written once, then reached through aliases nested 400 deep.
                     std::string s = "a: &a " + std::string(400, '[') + std::string(400, ']') + "\n";
                     // Neither part is deeper than 512 levels when written, but 300 brackets
                     // around an alias to 400 more make 700, so depth has to be counted through
                     // the alias.
                     s += "b: " + std::string(300, '[') + "*a" + std::string(300, ']') + "\n";
                     return s;
                   }(), "Invalid YAML: line 1: the document is nested"});
  // About 30000 different keys in one map, which would make a repeated-key check that compares
  // every pair very slow.
  cases.push_back({"many keys", [&] {
                     std::string s;
                     for (int i = 0; s.size() < cap - 32; ++i) s += std::to_string(i) + ": x\n";
                     return s;
                   }(), ""});
  cases.push_back({"many sequence keys", [&] {
                     std::string s = "{";
                     for (int i = 0; s.size() < cap - 32; ++i) s += "[" + std::to_string(i) + "]: x, ";
                     return s + "}";
                   }(), ""});
  cases.push_back({"control characters", "v: \x01\x02\x1b[31m\n", "Invalid YAML: line 1: "});
  // The parser library once freed memory twice after this error.
  cases.push_back({"tab before a block entry after two keys", "? e:\t-",
                   "Invalid YAML: line 1: cannot use tab for indentation of block entry"});
  cases.push_back({"the same, twice", "? e: \t- x\n", "Invalid YAML: line 1: cannot use tab"});

  for (const auto& c : cases) {
    // Guards the generators above: an input over the cap would no longer stand for a manifest that
    // can be loaded.
    ASSERT_LE(c.yaml.size(), cap) << c.name;
    auto r = decodeManifestYAML(c.yaml);
    // With no prefix given, coming back from the decode is the whole test.
    if (c.wantPrefix.empty()) continue;
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message.starts_with(c.wantPrefix)) << c.name << ": " << r.error().message;
  }
}

}  // namespace

/*
 * Checks the small building blocks of manifest validation: turning values into integers, ordering
 * keys, checking single fields, cleaning names, matching text patterns and collecting problems.
 * The field checks do not return errors but add issues to a ProblemList, which the helper run
 * creates anew for each call and hands back as a plain list. Most tests are tables of inputs and
 * wanted results. The hand-written matchers are tested twice, first on chosen edge cases and then
 * against RE2 on random texts.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <unordered_map>

#include "manifest/checks.h"
#include "manifest/patterns.h"

#include <re2/re2.h>

using manifest::Issue;
using manifest::ProblemList;
using support::Json;
using support::Object;

namespace {

TEST(CoerceInt, AcceptsIntegersAndShortDecimalTexts) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    Json value;
    std::optional<std::int64_t> want;
  };
  // Text may hold at most 18 characters, sign included. Eighteen digits always fit in a signed
  // 64-bit integer, whose maximum has nineteen, so accepted text cannot overflow. An unsigned
  // value passes up to 2^63 - 1 and gives nothing from 2^63 on. Doubles are refused even when
  // whole, as 30.0 shows, and so is a leading plus.
  const Case cases[] = {
      {Json(42), 42},
      {Json(max), max},
      {Json(std::uint64_t{(std::uint64_t{1} << 63) - 1}), max},
      {Json(std::uint64_t{1} << 63), std::nullopt},
      {Json(" 42 "), 42},
      {Json("\u00a042\u2003"), 42},  // white space is Unicode's
      {Json("-7"), -7},
      {Json("007"), 7},
      {Json("123456789012345678"), 123456789012345678},   // 18 characters
      {Json("-12345678901234567"), -12345678901234567},   // 18 with the sign
      {Json("1234567890123456789"), std::nullopt},        // 19 characters
      {Json("+7"), std::nullopt},
      {Json("4.0"), std::nullopt},
      {Json("1e3"), std::nullopt},
      {Json("4 2"), std::nullopt},
      {Json("42\n"), 42},
      {Json(""), std::nullopt},
      {Json("   "), std::nullopt},
      {Json(30.0), std::nullopt},
      {Json(true), std::nullopt},
      {Json(), std::nullopt},
      {Json(support::Array{Json(1)}), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(manifest::coerceInt(c.value), c.want) << *support::encode(c.value);
}

TEST(VersionIsOne, NumbersEqualToOneOnly) {
  EXPECT_TRUE(manifest::versionIsOne(Json(1)));
  // This check differs from coerceInt in both directions: a double equal to one is accepted here,
  // while the text "1" is not.
  EXPECT_TRUE(manifest::versionIsOne(Json(1.0)));
  EXPECT_TRUE(manifest::versionIsOne(Json(std::uint64_t{1})));
  EXPECT_FALSE(manifest::versionIsOne(Json("1")));
  EXPECT_FALSE(manifest::versionIsOne(Json(2)));
  EXPECT_FALSE(manifest::versionIsOne(Json(1.5)));
  EXPECT_FALSE(manifest::versionIsOne(Json()));
  EXPECT_FALSE(manifest::versionIsOne(Json(true)));
}

TEST(SortedKeys, ByteOrderForAnyMap) {
  // An unordered_map has no order of its own, so the result shows that the function sorts. The
  // underscore (0x5f) lies between the upper-case and lower-case letters.
  std::unordered_map<std::string, int> unordered{{"b", 1}, {"B", 2}, {"a", 3}, {"_", 4}, {"é", 5}};
  EXPECT_EQ(manifest::sortedKeys(unordered),
            (std::vector<std::string>{"B", "_", "a", "b", "é"}));
  Object object{{"max_bytes", 1}, {"name", 2}, {"max_attempts", 3}, {"Zed", 4}};
  EXPECT_EQ(manifest::sortedKeys(object),
            (std::vector<std::string>{"Zed", "max_attempts", "max_bytes", "name"}));
  std::map<std::string, std::set<std::string>> graph{{"api2", {}}, {"api-2", {}}, {"b", {}}, {"ba", {}}};
  // The hyphen (0x2d) sorts before the digit 2 (0x32), and a key that is a prefix of another comes
  // first, as "b" before "ba".
  EXPECT_EQ(manifest::sortedKeys(graph), (std::vector<std::string>{"api-2", "api2", "b", "ba"}));
}

// Each check gets its own list, so issues from an earlier call cannot show up in a later
// comparison. They are returned as issues() gives them, not through sorted().
std::vector<Issue> run(const std::function<void(ProblemList&)>& check) {
  ProblemList problems;
  check(problems);
  return problems.issues();
}

Issue invalid(std::string path, std::string message) {
  return Issue{"manifest_invalid", std::move(path), std::move(message)};
}

TEST(FieldChecks, IntegerChecksNameTheKeyAndSkipAbsentKeys) {
  // Each key names its case and also appears in the expected message, because messages start with
  // the key while the path is passed in separately. The value of "big" is 2^63, one more than a
  // signed 64-bit integer can hold.
  const Object m{{"low", 0},       {"high", 43200},  {"over", 43201}, {"text", "soon"},
                 {"digits", "128"}, {"float", 128.0}, {"null", nullptr}, {"big", std::uint64_t{1} << 63}};
  auto bounded = [&](const char* key) {
    return run([&](ProblemList& p) { manifest::validateBoundedInt(m, key, "r.x", 0, 43200, p); });
  };
  EXPECT_TRUE(bounded("low").empty());
  EXPECT_TRUE(bounded("high").empty());
  // An absent key is skipped, but a key that is present with null is reported, as the "null" case
  // below shows.
  EXPECT_TRUE(bounded("absent").empty());
  EXPECT_EQ(bounded("over"), std::vector{invalid("r.x", "over must be between 0 and 43200.")});
  EXPECT_EQ(bounded("text"), std::vector{invalid("r.x", "text must be a number.")});
  EXPECT_EQ(bounded("null"), std::vector{invalid("r.x", "null must be a number.")});
  // A number too large for the signed type is reported as not being a number, not as out of range.
  EXPECT_EQ(bounded("big"), std::vector{invalid("r.x", "big must be a number.")});

  auto atLeast = [&](const char* key) {
    return run([&](ProblemList& p) { manifest::validateMinInt(m, key, "r.x", 1, p); });
  };
  EXPECT_EQ(atLeast("low"), std::vector{invalid("r.x", "low must be at least 1.")});
  EXPECT_EQ(atLeast("float"), std::vector{invalid("r.x", "float must be a number.")});
  // There is no upper bound here, so 43200 passes.
  EXPECT_TRUE(atLeast("high").empty());

  auto oneOf = [&](const char* key) {
    return run([&](ProblemList& p) {
      manifest::validateEnumInt(m, key, "r.memory_mb", {64, 128, 256, 512}, p);
    });
  };
  // The value is the text "128", which counts as the integer 128 and is therefore in the list.
  EXPECT_TRUE(oneOf("digits").empty());
  EXPECT_TRUE(oneOf("absent").empty());
  // A value of the wrong type and an integer outside the list get the same message, unlike the
  // bounded check, which has one for each.
  EXPECT_EQ(oneOf("float"), std::vector{invalid("r.memory_mb", "float must be one of 64, 128, 256, 512.")});
  EXPECT_EQ(oneOf("text"), std::vector{invalid("r.memory_mb", "text must be one of 64, 128, 256, 512.")});
  EXPECT_EQ(oneOf("low"), std::vector{invalid("r.memory_mb", "low must be one of 64, 128, 256, 512.")});
}

TEST(FieldChecks, BoolAcceptsOnlyBooleans) {
  // Nothing is converted to a boolean: the text "true", the number 1 and null are all refused.
  const Object m{{"yes", true}, {"no", false}, {"text", "true"}, {"null", nullptr}, {"one", 1}};
  for (const char* key : {"yes", "no", "absent"})
    EXPECT_TRUE(run([&](ProblemList& p) { manifest::validateBool(m, key, "p", p); }).empty()) << key;
  for (const char* key : {"text", "null", "one"})
    EXPECT_EQ(run([&](ProblemList& p) { manifest::validateBool(m, key, "p", p); }),
              std::vector{invalid("p", std::string(key) + " must be true or false.")});
}

TEST(CleanName, CollapsesWhiteSpaceAndLimitsLength) {
  // An empty optional stands for a key that is absent, as opposed to one that holds null.
  struct Case {
    std::optional<Json> value;
    Json want;
    std::vector<Issue> issues;
  };
  const std::string seventy(70, 'n');
  // A loop is needed because the filling constructor of std::string repeats a single char and this
  // character takes four bytes. The result is 64 characters in 256 bytes.
  const std::string emoji64 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "\xF0\x9F\x98\x80";
    return s;
  }();
  // Blank input gives null without an issue, whereas a number gives null with one. A name that is
  // too long is reported and still returned, cut to 63 characters; for the emoji text that means
  // 63 * 4 = 252 bytes.
  const Case cases[] = {
      {std::nullopt, nullptr, {}},
      {Json(), nullptr, {}},
      {Json(""), nullptr, {}},
      {Json(" \t\n\u3000"), nullptr, {}},
      {Json("  Shop \t\n  API  "), "Shop API", {}},
      {Json(std::string(63, 'a')), std::string(63, 'a'), {}},
      {Json(seventy), std::string(63, 'n'),
       {{"size_limit", "resources.a.name", "Name must be 63 characters or fewer."}}},
      // Characters, not bytes: 64 four-byte characters keep 63 of them.
      {Json(emoji64), emoji64.substr(0, 63 * 4),
       {{"size_limit", "resources.a.name", "Name must be 63 characters or fewer."}}},
      {Json(12), nullptr, {invalid("resources.a.name", "Name must be a string.")}},
  };
  for (const auto& c : cases) {
    ProblemList p;
    // An absent key is passed as a null pointer.
    Json got = manifest::cleanName(c.value ? &*c.value : nullptr, "resources.a.name", p);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(p.issues(), c.issues);
  }
}

TEST(Patterns, MatchWholeTextWithoutTrailingNewline) {
  EXPECT_TRUE(manifest::isSlug("a"));
  // One letter and 31 more characters make 32, the longest slug; the next line has 33 and fails. A
  // slug may end in hyphens.
  EXPECT_TRUE(manifest::isSlug("a" + std::string(31, '-')));
  EXPECT_FALSE(manifest::isSlug("a" + std::string(32, 'b')));
  // In some regular expression dialects $ also matches just before a final newline. The matchers
  // must refuse such text.
  EXPECT_FALSE(manifest::isSlug("shop\n"));
  EXPECT_FALSE(manifest::isSlug("1shop"));
  EXPECT_FALSE(manifest::isSlug("Shop"));
  EXPECT_FALSE(manifest::isSlug(""));

  // Variable names may have 64 characters and aliases 32, and the first character of an alias must
  // be a letter.
  EXPECT_TRUE(manifest::isVariableName("A" + std::string(63, '_')));
  EXPECT_FALSE(manifest::isVariableName("A" + std::string(64, '_')));
  EXPECT_TRUE(manifest::isAlias("A" + std::string(31, '1')));
  EXPECT_FALSE(manifest::isAlias("A" + std::string(32, '1')));
  EXPECT_FALSE(manifest::isAlias("_A"));

  EXPECT_TRUE(manifest::startsWithDrive("C:/x.js"));
  EXPECT_TRUE(manifest::startsWithDrive("c:"));
  // Only the start of the text counts, so a colon after a later letter is no drive.
  EXPECT_FALSE(manifest::startsWithDrive("src/C:x"));

  EXPECT_TRUE(manifest::isHostname("a.b"));
  EXPECT_TRUE(manifest::isHostname("x"));
  // A host name must begin and end with a lower-case letter or digit, which rules out the trailing
  // dot here and the leading hyphen below.
  EXPECT_FALSE(manifest::isHostname("a.b."));
  EXPECT_FALSE(manifest::isHostname("-a.b"));
  EXPECT_FALSE(manifest::isHostname("Ab.c"));
  EXPECT_FALSE(manifest::isHostname("*.a.b"));
  EXPECT_FALSE(manifest::isHostname("a.b:80"));

  EXPECT_TRUE(manifest::isTimeZone("America/Argentina/Buenos_Aires"));
  EXPECT_TRUE(manifest::isTimeZone("Etc/GMT+5"));
  EXPECT_FALSE(manifest::isTimeZone("New York"));
  EXPECT_FALSE(manifest::isTimeZone(std::string(65, 'a')));

  EXPECT_TRUE(manifest::isIntegerText("-0012"));
  EXPECT_FALSE(manifest::isIntegerText("١٢"));  // only ASCII digits count
  EXPECT_TRUE(manifest::isCronFieldText("*/15,1-5"));
  EXPECT_FALSE(manifest::isCronFieldText("JAN"));
}

// The matchers are written by hand; each must accept exactly what its regular expression does.
// Texts are drawn mostly from the characters a pattern allows (the ends of each range), now and
// then one it does not, at lengths on both sides of its bound.
TEST(Patterns, AgreeWithTheRegularExpressionsTheyStandFor) {
  // Many characters in the second set are direct neighbours of an allowed range, such as @ before
  // A and [ after Z, where a comparison that is off by one would show.
  const struct {
    const char* regex;
    bool (*matcher)(std::string_view);
    std::string allowed, other;
    bool partial;  // the expression tests the start only
  } cases[] = {
      {"^[a-z][a-z0-9-]{0,31}$", manifest::isSlug, "az09-", "AZ_.\n\xc3", false},
      {"^-?\\d+$", manifest::isIntegerText, "09-", "a +\n", false},
      {"^[A-Za-z]:", manifest::startsWithDrive, "aAzZ:", "/\\0@[`{", true},
      {"^[A-Z][A-Z0-9_]{0,63}$", manifest::isVariableName, "AZ09_", "az-@[", false},
      {"^[A-Z][A-Z0-9_]{0,31}$", manifest::isAlias, "AZ09_", "az-@[", false},
      {"^[a-z0-9]([a-z0-9.-]*[a-z0-9])?$", manifest::isHostname, "az09.-", "A_:/", false},
      {"^[A-Za-z0-9_+\\-/]{1,64}$", manifest::isTimeZone, "aAzZ09_+-/", " .:,", false},
      {"^[0-9*/,\\-]+$", manifest::isCronFieldText, "09*/,-", "aJ .+", false},
  };
  // The fixed seed makes the generator give the same numbers on every run, so a mismatch can be
  // reproduced.
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    const RE2 re(c.regex);
    ASSERT_TRUE(re.ok()) << c.regex;
    // Lengths from 0 to 70 include the empty text and cross the bounds of 32 and 64. About one
    // character in 40 comes from the other set, so many texts stay free of forbidden characters.
    std::uniform_int_distribution<std::size_t> length(0, 70), odds(0, 39);
    auto from = [&](const std::string& set) {
      return set[std::uniform_int_distribution<std::size_t>(0, set.size() - 1)(rng)];
    };
    std::size_t accepted = 0;
    for (int i = 0; i < 20000; ++i) {
      std::string text;
      for (std::size_t n = length(rng); n > 0; --n)
        text += odds(rng) == 0 ? from(c.other) : from(c.allowed);
      const bool want = c.partial ? RE2::PartialMatch(text, re) : RE2::FullMatch(text, re);
      // The first mismatch ends the test and prints both the expression and the text.
      ASSERT_EQ(c.matcher(text), want) << c.regex << " on \"" << text << "\"";
      accepted += want ? 1 : 0;
    }
    // If nearly all texts were refused, a matcher that always says no would almost agree. This
    // makes sure that enough matching texts were tried.
    EXPECT_GT(accepted, 100u) << c.regex;
  }
}

TEST(ProblemListOrder, PathThenMessageThenCode) {
  // Issues are added out of order on purpose. "resources.a" sorts before the longer
  // "resources.a.main", then "a" before "z" by message. The two issues with message "z" differ
  // only in their code, so manifest_invalid comes before size_limit.
  ProblemList p;
  p.add("b_code", "resources.b", "m");
  p.add("manifest_invalid", "resources.a.main", "m");
  p.add("size_limit", "resources.a", "z");
  p.add("manifest_invalid", "resources.a", "z");
  p.add("manifest_invalid", "resources.a", "a");
  p.add("manifest_invalid", "resources.a", "a");  // recorded once
  EXPECT_EQ(p.sorted(), (std::vector<Issue>{{"manifest_invalid", "resources.a", "a"},
                                            {"manifest_invalid", "resources.a", "z"},
                                            {"size_limit", "resources.a", "z"},
                                            {"manifest_invalid", "resources.a.main", "m"},
                                            {"b_code", "resources.b", "m"}}));
}

}  // namespace

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "support/json.h"
#include "support/test_util.h"

using support::Json;

namespace {

std::string compact(const Json& v) { return *support::encode(v); }

TEST(JsonNumbers, KeepDecimalTextAsReceived) {
  // Sizes no integer or double holds, negative zero and exponents all survive a round trip.
  const char* text =
      R"({"big":12345678901234567890,"e":2.5e-3,"f":1.50,"huge":123456789012345678901234567890,)"
      R"("inf":1E400,"n":-7,"tiny":-1e-400,"z":-0})";
  auto v = support::parseJson(text);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(compact(*v), text);
  EXPECT_EQ(v->find("z")->numberText(), "-0");
}

TEST(JsonParse, FirstValueOnlyAndErrors) {
  EXPECT_EQ(compact(*support::parseJson("[1] trailing")), "[1]");
  EXPECT_EQ(compact(*support::parseJson("  \"x\"y")), "\"x\"");
  EXPECT_EQ(compact(*support::parseJson("{\"a\":1,\"a\":2}")), "{\"a\":2}");
  for (const char* bad : {"", " ", "{\"a\":", "[01]", "-", "1.", "1e", "[1,]", "{\"a\" 1}", "\"a\tb\"",
                          "\"\\x\"", "\"\\u12\"", "tru", "nul", "[1 2]"})
    EXPECT_FALSE(support::parseJson(bad).has_value()) << bad;
  EXPECT_FALSE(support::parseJson(std::string(600, '[')).has_value());
  EXPECT_TRUE(support::parseJson(std::string(100, '[') + std::string(100, ']')).has_value());
}

TEST(JsonParse, WholeDocumentAllowsOnlyTrailingSpace) {
  EXPECT_TRUE(support::parseJsonDocument("{\"token\": \"t\"}\n \t\r\n").has_value());
  for (const char* bad : {"{\"token\": \"t\"} junk", "{} {}", "[1]]", "1 2"})
    EXPECT_FALSE(support::parseJsonDocument(bad).has_value()) << bad;
}

// Text a service cut or mangled reads as U+FFFD where it is damaged and as itself elsewhere.
TEST(JsonParse, RepairsDamagedText) {
#define FFFD "\xEF\xBF\xBD"
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"("\ud800")", FFFD},
      {R"("a\ud83d")", "a" FFFD},                          // emoji cut after its first half
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},          // a pair joins
      {R"("\ude00\ud83d")", FFFD FFFD},                   // halves in the wrong order
      {R"("\ud83d\n")", FFFD "\n"},                        // the next escape survives
      {"\"\xff\"", FFFD},                                  // a byte that starts nothing
      {"\"\xE2\x82" "a\"", FFFD "a"},                       // a character cut short: one
      {"\"\xF0\x9F\x98\"", FFFD},                          // replacement, next byte kept
      {"\"\xC0\xAF\"", FFFD FFFD},                          // overlong: each byte
      {"\"\xED\xA0\x80\"", FFFD FFFD FFFD},                 // encoded surrogate
  };
#undef FFFD
  for (const auto& c : cases) {
    auto v = support::parseJson(c.json);
    ASSERT_TRUE(v.has_value()) << c.json << ": " << v.error();
    ASSERT_TRUE(v->isString()) << c.json;
    EXPECT_EQ(v->asString(), c.want) << c.json;
  }
  // Member names are repaired the same way.
  auto o = support::parseJson(R"({"\udfaa": 1})");
  ASSERT_TRUE(o.has_value());
  EXPECT_NE(o->find("\xEF\xBF\xBD"), nullptr);
}

TEST(JsonEncode, EscapingRules) {
  Json s(std::string("<a&b>\t\x1b\xe2\x80\xa8\xff\x7f"));
  EXPECT_EQ(compact(s), "\"<a&b>\\t\\u001b\\u2028\\ufffd\x7f\"");
  EXPECT_EQ(*support::encode(s, {.escapeHtml = true}),
            "\"\\u003ca\\u0026b\\u003e\\t\\u001b\\u2028\\ufffd\x7f\"");
}

// Plain bytes are skipped sixteen at a time: a byte that needs an escape is found wherever it
// stands in the text, and the encoded length is measured exactly without writing the text.
TEST(JsonEncode, EscapesAtEveryPositionAndMeasuredLength) {
  struct Special {
    std::string raw;
    std::string written;
    bool html;
  } specials[] = {
      {"\"", "\\\"", false},
      {"\\", "\\\\", false},
      {"\n", "\\n", false},
      {std::string(1, '\x01'), "\\u0001", false},
      {"\x1f", "\\u001f", false},
      {" ", " ", false},
      {"\x7f", "\x7f", false},
      {"\xc3\xa9", "\xc3\xa9", false},
      {"\xe2\x80\xa8", "\\u2028", false},
      {"\xff", "\\ufffd", false},
      {"<", "\\u003c", true},
      {"&", "\\u0026", true},
      {">", "\\u003e", true},
  };
  for (const auto& sp : specials) {
    for (std::size_t at = 0; at <= 20; ++at) {
      const std::string before(at, 'a'), after(20 - at, 'z');
      const support::EncodeOptions options{.escapeHtml = sp.html};
      const support::Object o{{"k", Json(before + sp.raw + after)}};
      const std::string want = "{\"k\":\"" + before + sp.written + after + "\"}";
      EXPECT_EQ(*support::encode(o, options), want) << sp.written << " at " << at;
      EXPECT_EQ(*support::encodedSize(o, options), want.size()) << sp.written << " at " << at;
    }
  }
  const support::Object nested{{"a", Json(support::Array{Json(1.5), Json(nullptr), Json("x<y")})},
                               {"b", Json(support::Object{{"c", Json(true)}})}};
  for (const support::EncodeOptions options :
       {support::EncodeOptions{}, {.escapeHtml = true}, {.indent = true}})
    EXPECT_EQ(*support::encodedSize(nested, options), support::encode(nested, options)->size());
}

TEST(JsonEncode, IndentedSortedKeys) {
  support::Object o{{"b", Json(support::Array{Json(1), Json(nullptr)})}, {"a", Json(support::Object{})}};
  EXPECT_EQ(*support::encode(Json(o), {.indent = true}),
            "{\n  \"a\": {},\n  \"b\": [\n    1,\n    null\n  ]\n}\n");
  EXPECT_EQ(*support::encode(Json(support::Array{}), {.indent = true}), "[]\n");
}

TEST(JsonEncode, DoublesShortestWithExponentRule) {
  struct Case {
    double d;
    const char* want;
  } cases[] = {{1e21, "1e+21"},   {1e20, "100000000000000000000"}, {1.4e-7, "1.4e-7"},
               {-0.0, "-0"},      {1.0, "1"},                      {0.5, "0.5"},
               {1e-6, "0.000001"}, {123.456, "123.456"},           {-2.5e-9, "-2.5e-9"},
               {1.5e300, "1.5e+300"}};
  for (const auto& c : cases) EXPECT_EQ(support::formatDouble(c.d), c.want) << c.want;
  EXPECT_FALSE(support::encode(Json(std::numeric_limits<double>::infinity())).has_value());
}

}  // namespace

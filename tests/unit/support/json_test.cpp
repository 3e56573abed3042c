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
  auto v = support::parseJson(
      R"({"big":12345678901234567890,"huge":123456789012345678901234567890,"f":1.50,"n":-7,"e":2.5e-3})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(compact(*v),
            R"({"big":12345678901234567890,"e":2.5e-3,"f":1.50,"huge":123456789012345678901234567890,"n":-7})");
  // A number beyond the range of a double is refused rather than kept.
  EXPECT_FALSE(support::parseJson("1E400").has_value());
}

TEST(JsonParse, FirstValueOnlyAndErrors) {
  EXPECT_EQ(compact(*support::parseJson("[1] trailing")), "[1]");
  EXPECT_EQ(compact(*support::parseJson("  \"x\"y")), "\"x\"");
  EXPECT_FALSE(support::parseJson("").has_value());
  EXPECT_FALSE(support::parseJson("{\"a\":").has_value());
  EXPECT_FALSE(support::parseJson("\"\xff\"").has_value());
  EXPECT_FALSE(support::parseJson(std::string(600, '[')).has_value());
  EXPECT_TRUE(support::parseJson(std::string(100, '[') + std::string(100, ']')).has_value());
}

TEST(JsonEncode, EscapingRules) {
  Json s(std::string("<a&b>\t\x1b\xe2\x80\xa8\xff\x7f"));
  EXPECT_EQ(compact(s), "\"<a&b>\\t\\u001b\\u2028\\ufffd\x7f\"");
  EXPECT_EQ(*support::encode(s, {.escapeHtml = true}),
            "\"\\u003ca\\u0026b\\u003e\\t\\u001b\\u2028\\ufffd\x7f\"");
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

// parseJson over the public JSONTestSuite parsing cases.
//
// y_ files must be accepted (and survive encode -> parse unchanged); n_ files must be refused,
// except those whose first value is complete: parseJson reads the first value and ignores what
// follows, so those are accepted and must yield exactly that first value (table below). i_ files
// may go either way; where this parser's choice is deliberate it is pinned here:
//
// - Numbers beyond the range of a double (1e400, -1e+9999, 123123e100000, ...) are refused. The
//   underlying parser converts every number while reading it and reports the overflow, although
//   the value would otherwise be kept as text. No service sends such numbers; refusing them
//   makes the whole answer invalid rather than silently different.
// - Numbers that underflow (123e-10000000) are accepted and keep their text.
// - Integers beyond 64 bits keep their digits exactly (they never become doubles).
// - "-0" written as an integer comes back as the text "0" (integers are re-rendered from their
//   value; "-0.0" keeps its text). Both mean zero.
// - Escaped lone surrogates (\uD800 without its pair) are refused: strings are UTF-8 and a lone
//   surrogate has no UTF-8 form. Raw invalid UTF-8 inside strings is refused too.
// - A UTF-8 byte order mark before the value is skipped.
// - Nesting up to 512 levels is accepted (500 nested arrays pass); deeper is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "support/json.h"
#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;

const fs::path suiteDir = fs::path(VMR_TESTDATA_DIR) / "JSONTestSuite" / "test_parsing";

// n_ files whose first value is complete, and that value in compact form.
const std::map<std::string, std::string> completeFirstValue = {
    {"n_array_comma_after_close.json", R"([""])"},
    {"n_array_extra_close.json", R"(["x"])"},
    {"n_multidigit_number_then_00.json", "123"},
    {"n_object_trailing_comment.json", R"({"a":"b"})"},
    {"n_object_trailing_comment_open.json", R"({"a":"b"})"},
    {"n_object_trailing_comment_slash_open.json", R"({"a":"b"})"},
    {"n_object_trailing_comment_slash_open_incomplete.json", R"({"a":"b"})"},
    {"n_object_with_trailing_garbage.json", R"({"a":"b"})"},
    {"n_string_with_trailing_garbage.json", R"("")"},
    {"n_structure_array_trailing_garbage.json", "[1]"},
    {"n_structure_array_with_extra_array_close.json", "[1]"},
    {"n_structure_close_unopened_array.json", "1"},
    {"n_structure_double_array.json", "[]"},
    {"n_structure_number_with_trailing_garbage.json", "2"},
    {"n_structure_object_followed_by_closing_object.json", "{}"},
    {"n_structure_object_with_trailing_garbage.json", R"({"a":true})"},
    {"n_structure_trailing_#.json", R"({"a":"b"})"},
};

// The implementation-defined cases whose outcome is a choice documented above.
const std::map<std::string, std::string> pinned = {
    {"i_number_huge_exp.json", ""},
    {"i_number_neg_int_huge_exp.json", ""},
    {"i_number_pos_double_huge_exp.json", ""},
    {"i_number_real_neg_overflow.json", ""},
    {"i_number_real_pos_overflow.json", ""},
    {"i_number_real_underflow.json", "[123e-10000000]"},
    {"i_number_double_huge_neg_exp.json", "[123.456e-789]"},
    {"i_number_too_big_neg_int.json", "[-123123123123123123123123123123]"},
    {"i_number_very_big_negative_int.json", "[-237462374673276894279832749832423479823246327846]"},
    {"i_string_invalid_lonely_surrogate.json", ""},
    {"i_string_UTF-8_invalid_sequence.json", ""},
    {"i_structure_UTF-8_BOM_empty_object.json", "{}"},
};

std::vector<fs::path> cases(char kind) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(suiteDir)) {
    auto name = e.path().filename().string();
    if (name.size() > 2 && name[0] == kind && name[1] == '_') out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string compact(const support::Json& v) { return *support::encode(v); }

TEST(JsonSuite, AcceptsEveryValidText) {
  auto files = cases('y');
  ASSERT_GT(files.size(), 90u) << suiteDir;
  for (const auto& f : files) {
    auto v = support::parseJson(testutil::readFile(f));
    ASSERT_TRUE(v.has_value()) << f.filename() << ": " << v.error();
    auto again = support::parseJson(compact(*v));
    ASSERT_TRUE(again.has_value()) << f.filename();
    EXPECT_EQ(*again, *v) << f.filename();
  }
}

TEST(JsonSuite, RefusesInvalidTextUnlessItsFirstValueIsComplete) {
  auto files = cases('n');
  ASSERT_GT(files.size(), 150u);
  std::size_t accepted = 0;
  for (const auto& f : files) {
    auto name = f.filename().string();
    auto v = support::parseJson(testutil::readFile(f));
    auto want = completeFirstValue.find(name);
    if (want == completeFirstValue.end()) {
      EXPECT_FALSE(v.has_value()) << name << " gave " << compact(*v);
      continue;
    }
    ASSERT_TRUE(v.has_value()) << name << ": " << v.error();
    EXPECT_EQ(compact(*v), want->second) << name;
    ++accepted;
  }
  EXPECT_EQ(accepted, completeFirstValue.size());
}

TEST(JsonSuite, ImplementationDefinedCases) {
  for (const auto& f : cases('i')) {
    auto name = f.filename().string();
    auto v = support::parseJson(testutil::readFile(f));  // either outcome, but no crash
    auto pin = pinned.find(name);
    if (pin == pinned.end()) continue;
    if (pin->second.empty()) {
      EXPECT_FALSE(v.has_value()) << name;
    } else {
      ASSERT_TRUE(v.has_value()) << name;
      EXPECT_EQ(compact(*v), pin->second) << name;
    }
  }
  EXPECT_EQ(compact(*support::parseJson("[-0, -0.0, 0e0]")), "[0,-0.0,0e0]");
}

}  // namespace

// parseJson over the public JSONTestSuite parsing cases.
//
// y_ files must be accepted (and survive encode -> parse unchanged); n_ files must be refused,
// except those whose first value is complete: parseJson reads the first value and ignores what
// follows, so those are accepted and must yield exactly that first value (table below). i_ files
// may go either way; where this parser's choice is deliberate it is pinned here:
//
// - Every number keeps the text it was written with, whatever its size: 1e400, -1e+9999 and
//   integers beyond 64 bits come back digit for digit, and "-0" stays "-0".
// - Escaped lone surrogates (\uD800 without its pair, a low half alone, halves in the wrong
//   order) read as U+FFFD; a following escape or character is kept.
// - Raw invalid UTF-8 inside strings is replaced by U+FFFD, one for each maximal subpart (a
//   character cut short is one replacement; a byte that can start nothing is one each).
// - A UTF-8 byte order mark before the value is skipped.
// - Nesting up to 512 levels is accepted (500 nested arrays pass); deeper is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "support/json.h"
#include "support/utf8.h"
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

#define FFFD "\xEF\xBF\xBD"

// The implementation-defined cases whose outcome is a choice documented above: "=" means
// accepted with the file's own text as the compact form.
const std::map<std::string, std::string> pinned = {
    {"i_number_double_huge_neg_exp.json", "="},
    {"i_number_huge_exp.json", "="},
    {"i_number_neg_int_huge_exp.json", "="},
    {"i_number_pos_double_huge_exp.json", "="},
    {"i_number_real_neg_overflow.json", "="},
    {"i_number_real_pos_overflow.json", "="},
    {"i_number_real_underflow.json", "="},
    {"i_number_too_big_neg_int.json", "="},
    {"i_number_too_big_pos_int.json", "="},
    {"i_number_very_big_negative_int.json", "="},
    {"i_object_key_lone_2nd_surrogate.json", R"({")" FFFD R"(":0})"},
    {"i_string_1st_surrogate_but_2nd_missing.json", R"([")" FFFD R"("])"},
    {"i_string_1st_valid_surrogate_2nd_invalid.json", R"([")" FFFD "\xE1\x88\xB4" R"("])"},
    {"i_string_incomplete_surrogate_and_escape_valid.json", R"([")" FFFD R"(\n"])"},
    {"i_string_incomplete_surrogate_pair.json", R"([")" FFFD R"(a"])"},
    {"i_string_incomplete_surrogates_escape_valid.json", R"([")" FFFD FFFD R"(\n"])"},
    {"i_string_invalid_lonely_surrogate.json", R"([")" FFFD R"("])"},
    {"i_string_invalid_surrogate.json", R"([")" FFFD R"(abc"])"},
    {"i_string_inverted_surrogates_U+1D11E.json", R"([")" FFFD FFFD R"("])"},
    {"i_string_lone_second_surrogate.json", R"([")" FFFD R"("])"},
    {"i_string_UTF-8_invalid_sequence.json", "[\"\xE6\x97\xA5\xD1\x88" FFFD "\"]"},
    {"i_string_UTF8_surrogate_U+D800.json", R"([")" FFFD FFFD FFFD R"("])"},
    {"i_string_invalid_utf-8.json", R"([")" FFFD R"("])"},
    {"i_string_iso_latin_1.json", R"([")" FFFD R"("])"},
    {"i_string_lone_utf8_continuation_byte.json", R"([")" FFFD R"("])"},
    {"i_string_not_in_unicode_range.json", R"([")" FFFD FFFD FFFD FFFD R"("])"},
    {"i_string_overlong_sequence_2_bytes.json", R"([")" FFFD FFFD R"("])"},
    {"i_string_overlong_sequence_6_bytes.json", R"([")" FFFD FFFD FFFD FFFD FFFD FFFD R"("])"},
    {"i_string_truncated-utf-8.json", R"([")" FFFD FFFD R"("])"},
    {"i_structure_500_nested_arrays.json", "="},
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
    ASSERT_TRUE(v.has_value()) << name << ": " << v.error();
    std::string want = pin->second;
    if (want == "=") want = std::string(support::trimSpace(testutil::readFile(f)));
    EXPECT_EQ(compact(*v), want) << name;
  }
  EXPECT_EQ(compact(*support::parseJson("[-0, -0.0, 0e0]")), "[-0,-0.0,0e0]");
}

// The strict reader, for what clients send vmr-local, takes exactly RFC 8259 text: every y_
// file, no n_ file (text after the value included) and none of the i_ files that hold invalid
// UTF-8 or an escaped lone surrogate, which the lenient reader repairs. Whatever it takes reads
// as the lenient reader reads it.
TEST(JsonSuite, StrictReaderTakesOnlyRfc8259Text) {
  for (const auto& f : cases('y')) {
    const auto text = testutil::readFile(f);
    auto v = support::parseJsonStrict(text);
    ASSERT_TRUE(v.has_value()) << f.filename() << ": " << v.error();
    EXPECT_EQ(*v, *support::parseJson(text)) << f.filename();
  }
  for (const auto& f : cases('n'))
    EXPECT_FALSE(support::parseJsonStrict(testutil::readFile(f)).has_value()) << f.filename();
  std::size_t repaired = 0;
  for (const auto& f : cases('i')) {
    const auto text = testutil::readFile(f);
    auto strict = support::parseJsonStrict(text);
    auto pin = pinned.find(f.filename().string());
    if (pin != pinned.end() && pin->second.find(FFFD) != std::string::npos) {
      EXPECT_FALSE(strict.has_value()) << f.filename() << " gave " << compact(*strict);
      ++repaired;
    } else if (strict) {
      auto lenient = support::parseJson(text);
      ASSERT_TRUE(lenient.has_value()) << f.filename();
      EXPECT_EQ(*strict, *lenient) << f.filename();
    }
  }
  EXPECT_GT(repaired, 15u);
}

}  // namespace

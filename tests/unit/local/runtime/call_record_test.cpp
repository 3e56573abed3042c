// What a record keeps of a call: counts read from a database answer's text, a request's target
// and a fetched URL without what may be secret, and the first bytes of a value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local/runtime/call_record.h"
#include "local/runtime/recorded_text.h"
#include "local/runtime/wire_values.h"
#include "support/json.h"

namespace {

using namespace local::runtime;

TEST(CallRecord, CountsRowsAndChangesInADatabaseAnswer) {
  struct Case {
    std::string text;
    std::int64_t rows, changes;
  };
  const std::vector<Case> cases = {
      {R"({"value":{"results":[],"success":true,"meta":{"changes":0,"last_row_id":0}}})", 0, 0},
      {R"({"value":{"results":[{"a":1},{"a":2}],"success":true,"meta":{"changes":0,"last_row_id":0}}})", 2, 0},
      // Braces and quotes inside values, and a nested array, are not rows.
      {R"({"value":{"results":[{"t":"}{\"{"},{"b":{"base64":"AA=="}},{"c":[{"x":1}]}],"success":true,"meta":{"changes":3,"last_row_id":9}}})",
       3, 3},
      {R"({"value":{"success":true,"meta":{"changes":5,"last_row_id":7}}})", -1, 5},
      {R"({"value":{"success":true}})", -1, -1},
  };
  for (const auto& c : cases) {
    DbCounts n = dbCounts(c.text);
    EXPECT_EQ(n.rows, c.rows) << c.text;
    EXPECT_EQ(n.changes, c.changes) << c.text;
  }
}

TEST(CallRecord, KeepsTargetsAndUrlsWithoutQueryValuesOrCredentials) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/users/42", "/users/42"},
      {"/s?q=tea&page=2", "/s?q=\u2026&page=\u2026"},
      {"/s?flag&&x=", "/s?flag&x=\u2026"},
      {"https://user:pw@api.test:8443/v1?key=abc#frag", "https://api.test:8443/v1?key=\u2026"},
      {"http://a.test/p@q", "http://a.test/p@q"},
      {"http://a@b.test?x=1", "http://b.test?x=\u2026"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(urlWithoutSecrets(in), out) << in;
}

TEST(CallRecord, ShowsAValueByItsSizeAndFirstBytes) {
  support::Json text = shownValue(wireBytes(std::string(3000, 'v')));
  EXPECT_EQ(text.find("bytes")->asInt(), 3000);
  EXPECT_EQ(text.find("text")->asString().size(), kShownBytes);
  // Bytes that are not UTF-8 go by their size alone; a cut never splits a character.
  support::Json binary = shownValue(wireBytes(std::string("\xff\xfe", 2)));
  EXPECT_EQ(binary.find("bytes")->asInt(), 2);
  EXPECT_EQ(binary.find("text"), nullptr);
  bool cut = false;
  EXPECT_EQ(cutAt("ab\xc3\xa9", 3, cut), "ab");
  EXPECT_TRUE(cut);
}

TEST(CallRecord, ReadsWhatADatabaseCallTouched) {
  auto call = support::parseJson(
      R"({"id":1,"op":"db/all","alias":"DB","request":7,"args":{"sql":"SELECT ?","params":[1,{"bigint":"9007199254740993"},{"base64":"AAE="}]}})");
  ASSERT_TRUE(call);
  RecordedCall c = recordedCall("db/all", *call, 200, support::Json(),
                                R"({"value":{"results":[{"x":1}],"success":true,"meta":{"changes":0,"last_row_id":0}}})");
  EXPECT_EQ(c.kind, "database");
  EXPECT_EQ(c.op, "all");
  EXPECT_EQ(*support::encode(support::Json(c.detail)),
            R"({"changes":0,"params":[1,"9007199254740993",{"bytes":2,"text":"\u0000\u0001"}],"rows":1,"sql":"SELECT ?"})");
  EXPECT_EQ(requestOf(*call), 7u);
}

}  // namespace

/*
 * Checks the text and time rules behind deploy tokens: reading scopes and expiry options, and
 * finding the status and secret text in a service reply. The current time is passed in as an
 * argument, so results at the edge of a second, a leap day or the year 9999 do not depend on the
 * clock. Times are compared in UTC with microsecond precision, while expiry text is written in
 * whole seconds. The JSON tests parse small literals and hand the resulting object to the function
 * under test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cli/commands/tokens.h"
#include "support/json.h"

namespace cli {
namespace {

using namespace std::chrono;
using support::Json;
using support::Object;
using support::SysMicros;

// Fits option errors alone; a failure of another kind makes std::get throw.
std::string errorText(const Failure& f) { return std::get<CliError>(f).message; }

// Builds a UTC time from a day, a time of day and a fraction. Milliseconds convert to microseconds
// without loss, so exact comparison works.
SysMicros at(sys_days day, seconds time, milliseconds frac = milliseconds{0}) {
  return SysMicros{day} + time + frac;
}

// Entries are split at commas, trimmed and lowercased; empty ones vanish and repeats keep their
// first position. So " Deploy , read,deploy,,PLAN" gives deploy, read, plan. Unknown scopes are
// collected the same way and reported together, so "Admin,admin,read" names admin once. A
// semicolon does not separate entries, which makes "read;plan" a single unknown scope.
TEST(ParseScopes, NormalisesAndRefuses) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
    std::string err;
  };
  const std::vector<Case> cases = {
      {" Deploy , read,deploy,,PLAN", {"deploy", "read", "plan"}, ""},
      {"secrets", {"secrets"}, ""},
      {"read,READ, read ,", {"read"}, ""},
      {"", {}, "--scopes needs at least one scope."},
      {" , ,,", {}, "--scopes needs at least one scope."},
      {"deploy,admin,root", {}, "Unknown scope: admin, root. Use read, plan, deploy, secrets."},
      {"Admin,admin,read", {}, "Unknown scope: admin. Use read, plan, deploy, secrets."},
      {"read;plan", {}, "Unknown scope: read;plan. Use read, plan, deploy, secrets."},
  };
  for (const auto& c : cases) {
    auto got = parseScopes(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(std::get<CliError>(got.error()), (CliError{c.err, 2})) << c.in;
    }
  }
}

// An offset is subtracted to reach UTC: 10:00 at +02:00 is 08:00, and 10:00 at -01:30 is 11:30. A
// time without a zone counts as UTC, and a date alone means its midnight. Input is not trimmed,
// and a day that does not exist, such as 30 February, is refused.
TEST(ParseISOTime, ThreeFormsInUtc) {
  struct Case {
    std::string in;
    std::optional<SysMicros> want;
  };
  const sys_days may1 = year{2031} / May / 1;
  const std::vector<Case> cases = {
      {"2031-05-01T10:00:00Z", at(may1, hours{10})},
      {"2031-05-01T10:00:00+02:00", at(may1, hours{8})},
      {"2031-05-01T10:00:00.250-01:30", at(may1, hours{11} + minutes{30}, milliseconds{250})},
      {"2031-05-01T10:00:00", at(may1, hours{10})},
      {"2031-05-01T10:00:00.5", at(may1, hours{10}, milliseconds{500})},
      {"2031-05-01", at(may1, seconds{0})},
      {"2031-05-01 10:00:00", std::nullopt},
      {"2031-05-01T10:00", std::nullopt},
      {"2031-02-30", std::nullopt},
      {"31-05-01", std::nullopt},
      {" 2031-05-01", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseISOTime(c.in), c.want) << c.in;
}

TEST(ParseExpires, DurationsAndDates) {
  // Late on the last day of February in a leap year, with a fraction of a second.
  const SysMicros now = at(year{2028} / February / 28, hours{23} + minutes{59} + seconds{30},
                          milliseconds{400});
  // When want and err are both empty, the call must succeed with empty text, which is the result
  // for a blank option.
  struct Case {
    std::string in;
    std::string want;
    std::string err;
  };
  const std::string bad = "Use a duration such as 30d or an ISO 8601 date.";
  const std::string past = "--expires must be in the future.";
  // Durations are added to now and the fraction is then dropped. From 28 February 23:59:30, "1d"
  // lands on the leap day and "30d" on 29 March. "90M" is ninety minutes, not months, because
  // units ignore case; it gives 01:29:30 on the 29th. The separators in a date do not ignore case,
  // so a lowercase "t" is refused.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"   ", "", ""},
      {"1d", "2028-02-29T23:59:30+00:00", ""},
      {"2d", "2028-03-01T23:59:30+00:00", ""},
      {"30d", "2028-03-29T23:59:30+00:00", ""},
      {"2w", "2028-03-13T23:59:30+00:00", ""},
      {" 2W ", "2028-03-13T23:59:30+00:00", ""},
      {"90M", "2028-02-29T01:29:30+00:00", ""},
      {"90m", "2028-02-29T01:29:30+00:00", ""},
      {"1h", "2028-02-29T00:59:30+00:00", ""},
      {"1s", "2028-02-28T23:59:31+00:00", ""},
      {"0030s", "2028-02-29T00:00:00+00:00", ""},
      {"0s", "", past},
      {"0d", "", past},
      {"2031-05-01", "2031-05-01T00:00:00+00:00", ""},
      {"2031-05-01T10:00:00+02:00", "2031-05-01T08:00:00+00:00", ""},
      {"2031-05-01T10:00:00.999Z", "2031-05-01T10:00:00+00:00", ""},
      // The same second as now, once the fraction is dropped, is not in the future.
      {"2028-02-28T23:59:30.900Z", "", past},
      {"2028-02-28T23:59:31Z", "2028-02-28T23:59:31+00:00", ""},
      {"2028-02-28", "", past},
      {"2020-01-01", "", past},
      {"1.4h", "", bad},
      {"10 days", "", bad},
      {"30", "", bad},
      {"d", "", bad},
      {"-5d", "", bad},
      {"5y", "", bad},
      {"2031-05-01t10:00:00z", "", bad},
      {"2031-13-01", "", bad},
      // Counts that would overflow or leave four-digit years.
      {"99999999999999999999999d", "", bad},
      {"3000000d", "", bad},
      {"999999999999w", "", bad},
  };
  for (const auto& c : cases) {
    auto got = parseExpires(c.in, now);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << errorText(got.error());
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
      EXPECT_EQ(std::get<CliError>(got.error()), (CliError{c.err, 2})) << c.in;
    }
  }
}

TEST(ParseExpires, LatestFourDigitYear) {
  // Midnight makes the sum exact: adding the days counted below gives the start of 31 December
  // 9999, and one more day would need a five-digit year.
  const SysMicros now = at(year{2030} / January / 1, seconds{0});
  auto days = (sys_days{year{9999} / December / 31} - sys_days{year{2030} / January / 1}).count();
  auto got = parseExpires(std::to_string(days) + "d", now);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "9999-12-31T00:00:00+00:00");
  EXPECT_FALSE(parseExpires(std::to_string(days + 1) + "d", now).has_value());
  // Dates reach exactly as far as durations: the last second of 9999, and not past it.
  EXPECT_EQ(parseExpires("9999-12-31", now).value_or("refused"), "9999-12-31T00:00:00+00:00");
  EXPECT_EQ(parseExpires("9999-12-31T23:59:59Z", now).value_or("refused"), "9999-12-31T23:59:59+00:00");
  EXPECT_EQ(parseExpires("9999-12-31T23:59:59.9+00:00", now).value_or("refused"),
            "9999-12-31T23:59:59+00:00");
  // The offset pushes this past the limit: 23:59:59 at -00:01 is 00:00:59 UTC on 1 January of the
  // year 10000. The message is the one for bad input, not the one for past times.
  auto beyond = parseExpires("9999-12-31T23:59:59-00:01", now);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(std::get<CliError>(beyond.error()),
            (CliError{"Use a duration such as 30d or an ISO 8601 date.", 2}));
}

// Any non-empty text in revoked_at means revoked, even "yesterday", and it wins over a later
// expiry. Expiry includes the exact moment: 14:00 at +02:00 equals now, 12:00 UTC, and counts as
// expired, while one second later is active. An expiry that is not text or can't be read leaves
// the token active.
TEST(TokenStatus, RevokedThenExpiredThenActive) {
  const SysMicros now = at(year{2030} / June / 1, hours{12});
  struct Case {
    std::string json;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"revoked_at":"2030-01-01T00:00:00Z","expires_at":"2099-01-01T00:00:00Z"})", "revoked"},
      {R"({"revoked_at":"yesterday"})", "revoked"},
      {R"({"revoked_at":"","expires_at":"2030-06-01T11:59:59Z"})", "expired"},
      {R"({"expires_at":"2030-06-01T12:00:00Z"})", "expired"},
      {R"({"expires_at":"2030-06-01T14:00:00+02:00"})", "expired"},
      {R"({"expires_at":"2030-06-01"})", "expired"},
      {R"({"expires_at":"2030-06-01T12:00:01Z"})", "active"},
      // Far ends of the calendar, the zero time included.
      {R"({"expires_at":"0001-01-01T00:00:00Z"})", "expired"},
      {R"({"expires_at":"1600-02-29"})", "expired"},
      {R"({"expires_at":"9999-12-31T23:59:59Z"})", "active"},
      {R"({"expires_at":"not a date"})", "active"},
      {R"({"revoked_at":true,"expires_at":5})", "active"},
      {R"({})", "active"},
  };
  for (const auto& c : cases) {
    auto j = support::parseJson(c.json);
    // The check must stop the test here, because the next line uses the value as an object.
    ASSERT_TRUE(j && j->isObject()) << c.json;
    EXPECT_EQ(tokenStatus(j->asObject(), now), c.want) << c.json;
  }
}

// Top-level texts are tried before the token object. There "token" wins over "raw_token" and "raw"
// over "secret"; inside the object, "token" and "secret" both win over "value". Empty texts and
// values of other types are passed over, so a number under "value" gives an empty result rather
// than an error. Key names must match exactly, which is why "token_info" is not searched.
TEST(RawToken, FirstNonEmptyText) {
  struct Case {
    std::string json;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"token":"vmr_a","raw_token":"vmr_b"})", "vmr_a"},
      {R"({"token":"","raw_token":"vmr_b"})", "vmr_b"},
      {R"({"raw":"vmr_c","secret":"vmr_d"})", "vmr_c"},
      {R"({"secret":"vmr_d"})", "vmr_d"},
      // A top-level text wins over the token object.
      {R"({"token":{"raw":"inner"},"secret":"outer"})", "outer"},
      {R"({"token":{"raw":"","token":"vmr_t","value":"vmr_v"}})", "vmr_t"},
      {R"({"token":{"secret":"vmr_s","value":"vmr_v"}})", "vmr_s"},
      {R"({"token":{"value":"vmr_v"}})", "vmr_v"},
      {R"({"token":{"name":"ci","value":7}})", ""},
      {R"({"token":42,"raw":null})", ""},
      {R"({"token_info":{"raw":"vmr_x"}})", ""},
      {R"({})", ""},
  };
  for (const auto& c : cases) {
    auto j = support::parseJson(c.json);
    ASSERT_TRUE(j && j->isObject()) << c.json;
    EXPECT_EQ(rawToken(j->asObject()), c.want) << c.json;
  }
}

}  // namespace
}  // namespace cli

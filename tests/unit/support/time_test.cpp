/*
 * Pins down which texts the date parsers in support accept and which instant each one stands for,
 * with formatUtc checked in the other direction. A parser answers with an optional instant, so a
 * refusal is std::nullopt and is compared as such. Expected values are built with the chrono
 * calendar types rather than with the parsers, so a parser is not checked against itself. The
 * cases share one constant and run in any order.
 */
#include <gtest/gtest.h>

#include "support/time.h"

using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

const support::SysSeconds nov6 = sys_days{year{1994} / 11 / 6} + 8h + 49min + 37s;

TEST(HttpDate, ThreeFormsReadAsUtc) {
  EXPECT_EQ(support::parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), nov6);
  EXPECT_EQ(support::parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), nov6);
  EXPECT_EQ(support::parseHttpDate("Sunday, 06-Nov-94 08:49:37 PST"), nov6);  // zone name ignored
  // This form pads the day with a space to two columns, so a one-digit day has two spaces before
  // it. With a single space the text is refused, as the next test shows.
  EXPECT_EQ(support::parseHttpDate("Sun Nov  6 08:49:37 1994"), nov6);
  EXPECT_EQ(support::parseHttpDate("Sun Nov 16 08:49:37 1994"), nov6 + days{10});
  EXPECT_EQ(support::parseHttpDate("sun, 06 NOV 1994 08:49:37 GMT"), nov6);
  // Two-digit years: 69..99 are 19xx, the rest 20xx.
  EXPECT_EQ(support::parseHttpDate("Thursday, 01-Jan-70 00:00:00 GMT"), sys_seconds{0s});
  // 1 January 2030 is a Tuesday, so this also shows that the weekday name need not agree with the
  // date.
  EXPECT_EQ(support::parseHttpDate("Saturday, 01-Jan-30 00:00:00 GMT"),
            sys_days{year{2030} / 1 / 1});
}

TEST(HttpDate, RefusesEverythingElse) {
  for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 6 Nov 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Feb 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 24:00:00 GMT", " Sun, 06 Nov 1994 08:49:37 GMT",
                          "Sunday, 06 Nov 1994 08:49:37 GMT", "Sun, 06-Nov-94 08:49:37 GMT",
                          "Sun Nov 6 08:49:37 1994", "Sun Nov  6 08:49:37 1994 GMT",
                          "Mon, 06 Foo 1994 08:49:37 GMT", "1994-11-06T08:49:37Z"})
    EXPECT_EQ(support::parseHttpDate(bad), std::nullopt) << bad;
}

TEST(Rfc3339, ZonesFractionsAndForms) {
  const auto t = sys_days{year{2031} / 5 / 1} + 8h;
  EXPECT_EQ(support::parseRfc3339("2031-05-01T08:00:00Z"), t);
  EXPECT_EQ(support::parseRfc3339("2031-05-01T10:00:00+02:00"), t);
  // A negative offset is added to reach UTC: 23:30 plus 8:30 is 08:00 on the next day, here across
  // the end of a month.
  EXPECT_EQ(support::parseRfc3339("2031-04-30T23:30:00-08:30"), t);
  EXPECT_EQ(support::parseRfc3339("2031-05-01T08:00:00.5Z"), t + 500ms);
  EXPECT_EQ(support::parseRfc3339("2031-05-01T08:00:00.1234567891Z"), t + 123456us);  // digits past microseconds dropped
  // Among these, 2031 is no leap year, second 60 is refused even though leap seconds exist, and T
  // and Z must be capitals.
  for (const char* bad : {"2031-05-01T08:00:00", "2031-05-01 08:00:00Z", "2031-02-29T08:00:00Z",
                          "2031-05-01T08:00:00.Z", "2031-05-01T08:00:00+0200", "2031-5-01T08:00:00Z",
                          "2031-05-01T08:00:60Z", "2031-05-01T08:00:00Zx", "2031-05-01t08:00:00z"})
    EXPECT_EQ(support::parseRfc3339(bad), std::nullopt) << bad;

  EXPECT_EQ(support::parseRfc3339NoZone("2031-05-01T08:00:00"), t);
  EXPECT_EQ(support::parseRfc3339NoZone("2031-05-01T08:00:00Z"), std::nullopt);
  EXPECT_EQ(support::parseIsoDate("2032-02-29"), sys_days{year{2032} / 2 / 29});
  EXPECT_EQ(support::parseIsoDate("2031-02-29"), std::nullopt);
  EXPECT_EQ(support::parseIsoDate("2031-05-01T00:00:00"), std::nullopt);
}

TEST(FormatUtc, FixedOffsetSuffix) {
  EXPECT_EQ(support::formatUtc(sys_days{year{2030} / 1 / 31} + 8h), "2030-01-31T08:00:00+00:00");
  EXPECT_EQ(support::formatUtc(nov6), "1994-11-06T08:49:37+00:00");
}

}  // namespace

namespace {

// Every date the texts can write reads as itself: a count that ends in 1677 or 2262 would
// refuse these or wrap them around into another century.
TEST(TimeTexts, WholeCalendarReadsInOrder) {
  const sys_days first = year{1} / 1 / 1;
  const auto last = sys_days{year{9999} / 12 / 31} + 23h + 59min + 59s;
  EXPECT_EQ(support::parseRfc3339("0001-01-01T00:00:00Z"), first);
  EXPECT_EQ(support::parseRfc3339("9999-12-31T23:59:59Z"), last);
  EXPECT_EQ(support::parseRfc3339("9999-12-31T23:59:59.999999Z"), last + 999999us);
  EXPECT_EQ(support::parseRfc3339NoZone("9999-12-31T23:59:59"), last);
  EXPECT_EQ(support::parseIsoDate("0001-01-01"), first);
  EXPECT_EQ(support::parseIsoDate("9999-12-31"), sys_days{year{9999} / 12 / 31});
  // An offset may carry the instant just past either end; it is still that instant.
  EXPECT_EQ(support::parseRfc3339("0001-01-01T00:00:00+01:00"), first - 1h);
  // The result lies in year 10000: the four-digit limit applies to the year as written, not to the
  // instant after the offset.
  EXPECT_EQ(support::parseRfc3339("9999-12-31T23:59:59-01:00"), last + 1h);
  // A count that wrapped around could put year 1 after 1970, so the order is checked besides the
  // values.
  EXPECT_LT(*support::parseRfc3339("0001-01-01T00:00:00Z"), *support::parseRfc3339("1970-01-01T00:00:00Z"));
  EXPECT_EQ(support::parseHttpDate("Fri, 31 Dec 9999 23:59:59 GMT"), last);
  EXPECT_EQ(support::parseHttpDate("Mon, 01 Jan 0001 00:00:00 GMT"), first);
  EXPECT_EQ(support::parseHttpDate("Mon Jan  1 00:00:00 0001"), first);
  // The calendar has no year 0.
  EXPECT_EQ(support::parseIsoDate("0000-01-01"), std::nullopt);
  EXPECT_EQ(support::parseRfc3339("0000-12-31T23:59:59Z"), std::nullopt);
  EXPECT_EQ(support::formatUtc(last), "9999-12-31T23:59:59+00:00");
  // The year is padded to four digits, which keeps the output readable by the parsers above.
  EXPECT_EQ(support::formatUtc(first), "0001-01-01T00:00:00+00:00");
}

}  // namespace

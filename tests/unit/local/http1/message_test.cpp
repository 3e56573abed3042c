// HTTP/1.1 heads are read as sent (nothing decoded or dropped), and a message whose length could
// be read two ways is refused rather than guessed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "local/http1/message.h"

namespace {

using local::http1::Framing;
using Kind = Framing::Kind;

// Compares the parsed head with the sent text piece by piece, so that decoding, reordering,
// merging or dropping a header line would show up as a difference.
TEST(Http1Message, RequestHeadsKeepEveryLineAsSent) {
  // The text stops at a lone CR, with neither the final LF nor the blank line. The wanted value "v
  // w" for X-Spaces shows that the outer spaces and that CR are trimmed, while the two inner
  // spaces stay.
  auto head = local::http1::parseRequestHead(
      "PROPFIND /dav/a%20b?x=%2F HTTP/1.1\r\nHost: api.example.test\r\nX-Pct: a%20b%C3%BC\r\n"
      "X-Empty:\r\nCookie: a=1; b=\"two\"\r\nX-Twice: one\r\nx-twice: two\r\nX-Spaces:   v  w  \r");
  // The test reads through head from here on, so this has to be an ASSERT. The streamed message is
  // evaluated only on failure, which is when error() exists.
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_EQ(head->method, "PROPFIND");
  EXPECT_EQ(head->target, "/dav/a%20b?x=%2F");
  EXPECT_EQ(head->minorVersion, 1);
  // A list of pairs makes the comparison cover order, the case of names and repeated lines; a map
  // would hide all but one of a repeated name.
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& h : head->headers) lines.emplace_back(h.name, h.value);
  std::vector<std::pair<std::string, std::string>> want = {
      {"Host", "api.example.test"}, {"X-Pct", "a%20b%C3%BC"}, {"X-Empty", ""},
      {"Cookie", "a=1; b=\"two\""}, {"X-Twice", "one"},       {"x-twice", "two"},
      {"X-Spaces", "v  w"}};
  EXPECT_EQ(lines, want);
  // The name asked for is spelled exactly like the second line, yet the first one's value is
  // wanted: lookup ignores case and the earliest match wins.
  EXPECT_EQ(local::http1::headerValue(head->headers, "x-twice"), "one");
}

TEST(Http1Message, MalformedRequestHeadsAreRefusedWithTheirStatus) {
  using namespace std::string_literals;
  // Texts are complete heads without their closing blank line. Each refusal names its exact
  // status, so a case refused for a different reason, such as 400 in place of 505, fails as well.
  struct Case {
    const char* what;
    std::string text;
    int status;  // 0: taken
  };
  // The NUL case needs the s suffix: from a plain literal the std::string would end at the NUL,
  // leaving the well-formed value "o", and nothing would be refused.
  const Case cases[] = {
      {"HTTP/1.0", "GET / HTTP/1.0\r\nHost: a", 0},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: a", 0},
      {"an absolute target", "GET http://a/b HTTP/1.1\r\nHost: a", 0},
      {"HTTP/2 in text", "GET / HTTP/2.0\r\nHost: a", 505},
      {"no version", "GET /", 400},
      {"two spaces", "GET  / HTTP/1.1", 400},
      {"a space in the target", "GET /a b HTTP/1.1", 400},
      {"a control byte in the target", std::string("GET /a\x01 HTTP/1.1"), 400},
      {"a method that is not a token", "G(T / HTTP/1.1", 400},
      {"a folded line", "GET / HTTP/1.1\r\nX-A: one\r\n two", 400},
      {"a space before the colon", "GET / HTTP/1.1\r\nX-A : one", 400},
      {"no colon", "GET / HTTP/1.1\r\nX-A one", 400},
      {"a NUL in a value", "GET / HTTP/1.1\r\nX-A: o\0e"s, 400},
      {"a lone CR in a value", "GET / HTTP/1.1\r\nX-A: o\rX-B: e", 400},
  };
  for (const auto& c : cases) {
    auto head = local::http1::parseRequestHead(c.text);
    if (c.status == 0) {
      EXPECT_TRUE(head.has_value()) << c.what << ": " << head.error().message;
    } else {
      // An ASSERT in the loop ends the whole test, so cases after a wrongly accepted one do not
      // run; error() may not be read from a head that parsed.
      ASSERT_FALSE(head.has_value()) << c.what;
      EXPECT_EQ(head.error().status, c.status) << c.what;
    }
  }
}

// Separates the two steps: every head here must parse, and only requestFraming decides whether its
// body length is clear.
TEST(Http1Message, RequestFramingTakesOneReadingOnly) {
  struct Case {
    const char* what;
    std::string headers;
    int status;  // 0: taken with `kind` and `length`
    // Rows that are refused leave kind and length at these defaults, which are never compared for
    // them.
    Kind kind = Kind::none;
    std::uint64_t length = 0;
  };
  // Lengths that conflict or are not plain digits give 400, while transfer codings other than a
  // single "chunked" give 501. The twenty nines exceed the largest 64-bit value,
  // 18446744073709551615, so wrapping round instead of refusing would be caught.
  const Case cases[] = {
      {"nothing announced", "Host: a", 0, Kind::none},
      {"an empty body", "Content-Length: 0", 0, Kind::length, 0},
      {"a length", "Content-Length: 20971520", 0, Kind::length, 20971520},
      {"the same length twice", "Content-Length: 5\r\nContent-Length: 5", 0, Kind::length, 5},
      {"a list of the same length", "Content-Length: 5, 5", 0, Kind::length, 5},
      {"chunks", "Transfer-Encoding: chunked", 0, Kind::chunked},
      {"chunks in any case", "transfer-encoding: Chunked", 0, Kind::chunked},
      {"lengths that differ", "Content-Length: 5\r\nContent-Length: 6", 400},
      {"a list of lengths that differ", "Content-Length: 5, 6", 400},
      {"a signed length", "Content-Length: +5", 400},
      {"a negative length", "Content-Length: -1", 400},
      {"a length that is not a number", "Content-Length: five", 400},
      {"an empty length", "Content-Length:", 400},
      {"a length past 64 bits", "Content-Length: 99999999999999999999", 400},
      {"a length and chunks", "Content-Length: 5\r\nTransfer-Encoding: chunked", 400},
      {"chunks not last", "Transfer-Encoding: chunked, gzip", 501},
      {"another coding", "Transfer-Encoding: gzip", 501},
      {"a coding before chunks", "Transfer-Encoding: gzip, chunked", 501},
  };
  for (const auto& c : cases) {
    // The case's header lines follow the request line directly, with no CRLF after the last one.
    auto head = local::http1::parseRequestHead("POST / HTTP/1.1\r\n" + c.headers);
    ASSERT_TRUE(head.has_value()) << c.what;
    auto framing = local::http1::requestFraming(*head);
    if (c.status == 0) {
      ASSERT_TRUE(framing.has_value()) << c.what << ": " << framing.error().message;
      EXPECT_EQ(framing->kind, c.kind) << c.what;
      // The length is compared for bodiless and chunked messages too, so it has to be 0 there.
      EXPECT_EQ(framing->length, c.length) << c.what;
    } else {
      ASSERT_FALSE(framing.has_value()) << c.what;
      EXPECT_EQ(framing.error().status, c.status) << c.what;
    }
  }
  // The same header line gives Kind::chunked under HTTP/1.1 in the table above, so it is the
  // head's version that makes the difference here.
  auto old = local::http1::parseRequestHead("POST / HTTP/1.0\r\nTransfer-Encoding: chunked");
  EXPECT_FALSE(local::http1::requestFraming(*old).has_value()) << "HTTP/1.0 has no chunks";
}

// A response head does not say which request it answers, so the method is passed in beside it and
// can change the result for identical bytes.
TEST(Http1Message, ResponseFramingFollowsTheStatusAndTheMethod) {
  struct Case {
    const char* what;
    std::string text;
    std::string method;
    Kind kind;
    std::uint64_t length = 0;
  };
  // Where HEAD or a status such as 304 rules out a body, the row's length stays 0: the announced
  // 26 or 9 must not leak into the framing. The same chunked head gives Kind::chunked for GET and
  // Kind::none for HEAD.
  const Case cases[] = {
      {"a length", "HTTP/1.1 200 OK\r\nContent-Length: 6", "GET", Kind::length, 6},
      {"chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", "GET", Kind::chunked},
      {"neither: until the connection ends", "HTTP/1.1 200 OK", "GET", Kind::untilClose},
      {"HEAD, whatever the length says", "HTTP/1.1 200 OK\r\nContent-Length: 26", "HEAD", Kind::none},
      {"HEAD of chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", "HEAD", Kind::none},
      {"204", "HTTP/1.1 204 No Content", "GET", Kind::none},
      {"304 with the length of what it stands for", "HTTP/1.1 304 Not Modified\r\nContent-Length: 9", "GET",
       Kind::none},
      {"103", "HTTP/1.1 103 Early Hints\r\nLink: </a.css>", "GET", Kind::none},
      {"no reason phrase", "HTTP/1.1 599\r\nContent-Length: 0", "GET", Kind::length, 0},
  };
  for (const auto& c : cases) {
    auto head = local::http1::parseResponseHead(c.text);
    ASSERT_TRUE(head.has_value()) << c.what << ": " << head.error().message;
    auto framing = local::http1::responseFraming(*head, c.method);
    ASSERT_TRUE(framing.has_value()) << c.what;
    EXPECT_EQ(framing->kind, c.kind) << c.what;
    EXPECT_EQ(framing->length, c.length) << c.what;
  }
  // The first four have a malformed status line: two digits, four digits, no space after the
  // status, and a different protocol name. The last has a well-formed status line but two lengths
  // that disagree.
  for (std::string bad : {"HTTP/1.1 20 OK", "HTTP/1.1 2000 OK", "HTTP/1.1 200OK", "ICY 200 OK",
                          "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2"}) {
    auto head = local::http1::parseResponseHead(bad);
    // Either step may refuse the text. The && keeps responseFraming from being called when there
    // is no head to dereference.
    EXPECT_FALSE(head && local::http1::responseFraming(*head, "GET")) << bad;
  }
}

// The first argument of keepsAlive is the minor version: 1 stays open by default and 0 closes by
// default, and a Connection token in any case overrides either.
TEST(Http1Message, ConnectionsStayOpenAsTheVersionAndHeadersSay) {
  using local::http1::Headers;
  EXPECT_TRUE(local::http1::keepsAlive(1, {}));
  EXPECT_FALSE(local::http1::keepsAlive(1, Headers{{"Connection", "Close"}}));
  // The token counts wherever it stands in the list, not just when it is the whole value.
  EXPECT_FALSE(local::http1::keepsAlive(1, Headers{{"Connection", "upgrade, close"}}));
  EXPECT_FALSE(local::http1::keepsAlive(0, {}));
  EXPECT_TRUE(local::http1::keepsAlive(0, Headers{{"Connection", "Keep-Alive"}}));
  // The match is on the second line, under a differently cased name and with a differently cased
  // value, so stopping at the first Upgrade line would fail.
  EXPECT_TRUE(local::http1::hasToken(Headers{{"Upgrade", "h2c"}, {"upgrade", "WebSocket"}}, "upgrade", "websocket"));
  // Tokens are compared whole; a longer word that begins with the wanted one does not match.
  EXPECT_FALSE(local::http1::hasToken(Headers{{"Upgrade", "websockets"}}, "upgrade", "websocket"));
}

TEST(Http1Message, ListsAreReadOverEveryLineOfTheirHeader) {
  using local::http1::Headers;
  // Spaces, a tab, empty items between commas and an unrelated header between the two Connection
  // lines all have to vanish, leaving three items in the order sent.
  const Headers h{{"Connection", " keep-alive ,\tX-Trace,, "}, {"X-Other", "a, b"}, {"connection", "close"}};
  EXPECT_THAT(local::http1::listItems(h, "CONNECTION"), ::testing::ElementsAre("keep-alive", "X-Trace", "close"));
  EXPECT_TRUE(local::http1::listItems(h, "upgrade").empty());
  // A header that is present but holds only separators reads the same as one that is absent.
  EXPECT_TRUE(local::http1::listItems(Headers{{"Upgrade", " , \t"}}, "upgrade").empty());
}

TEST(Http1Message, HeadsAreWrittenAsGiven) {
  // An empty reason is filled in from the status, so 201 is written with "Created". The two
  // Set-Cookie lines stay separate and the empty value still gets its line.
  local::http1::ResponseHead r{201, "", 1, {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"X-Empty", ""}}};
  EXPECT_EQ(local::http1::writeHead(r),
            "HTTP/1.1 201 Created\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nX-Empty: \r\n\r\n");
  // A reason that was given is written as it stands.
  r.status = 299;
  r.reason = "Fine By Me";
  EXPECT_TRUE(local::http1::writeHead(r).starts_with("HTTP/1.1 299 Fine By Me\r\n"));
  // Unlike the parser's input in the tests above, a written head includes the blank line that ends
  // it.
  local::http1::RequestHead q{"OPTIONS", "*", 1, {{"Host", "a"}}};
  EXPECT_EQ(local::http1::writeHead(q), "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n");
}

}  // namespace

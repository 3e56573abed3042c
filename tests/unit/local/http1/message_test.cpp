// HTTP/1.1 heads are read as sent (nothing decoded or dropped), and a message whose length could
// be read two ways is refused rather than guessed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "local/http1/message.h"

namespace {

using local::http1::Framing;
using Kind = Framing::Kind;

// The text stops before the blank line that would end it on the wire, and its last line still
// carries a bare CR. The parser therefore has to cope with a caller that cut the head just before
// the final line feed, without letting that CR into the last value.
TEST(Http1Message, RequestHeadsKeepEveryLineAsSent) {
  auto head = local::http1::parseRequestHead(
      "PROPFIND /dav/a%20b?x=%2F HTTP/1.1\r\nHost: api.example.test\r\nX-Pct: a%20b%C3%BC\r\n"
      "X-Empty:\r\nCookie: a=1; b=\"two\"\r\nX-Twice: one\r\nx-twice: two\r\nX-Spaces:   v  w  \r");
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_EQ(head->method, "PROPFIND");
  EXPECT_EQ(head->target, "/dav/a%20b?x=%2F");
  EXPECT_EQ(head->minorVersion, 1);
  std::vector<std::pair<std::string, std::string>> lines;
  // Copying names and values into plain pairs lets one comparison check order, letter case and
  // repeats together. X-Twice and x-twice must stay two entries, neither merged nor renamed.
  for (const auto& h : head->headers) lines.emplace_back(h.name, h.value);
  // Only the blanks around a value go: "   v  w  \r" becomes "v  w", with its two inner spaces
  // kept. The percent escapes stay as sent, and X-Empty is present with an empty value rather than
  // missing.
  std::vector<std::pair<std::string, std::string>> want = {
      {"Host", "api.example.test"}, {"X-Pct", "a%20b%C3%BC"}, {"X-Empty", ""},
      {"Cookie", "a=1; b=\"two\""}, {"X-Twice", "one"},       {"x-twice", "two"},
      {"X-Spaces", "v  w"}};
  EXPECT_EQ(lines, want);
  // The lookup ignores case and the first match wins. It gives "one" from X-Twice, although the
  // line spelled exactly x-twice holds "two".
  EXPECT_EQ(local::http1::headerValue(head->headers, "x-twice"), "one");
}

// Refusals carry the status a client would be told: 505 for a version that is well formed but not
// spoken, 400 for text that cannot be read as a head.
TEST(Http1Message, MalformedRequestHeadsAreRefusedWithTheirStatus) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string text;
    int status;  // 0: taken
  };
  // The NUL case needs the s suffix: a plain literal turned into a std::string would end at the
  // NUL, leaving the acceptable value "o". The lone CR must not act as a line end, or X-B would
  // become a header of its own.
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
      // The streamed operands are evaluated only when the check fails, so error() is not asked of
      // a head that parsed.
      EXPECT_TRUE(head.has_value()) << c.what << ": " << head.error().message;
    } else {
      // ASSERT rather than EXPECT: the next line reads error(), which exists only when parsing
      // failed.
      ASSERT_FALSE(head.has_value()) << c.what;
      EXPECT_EQ(head.error().status, c.status) << c.what;
    }
  }
}

// One authority names the host, and only a request that names it one way is taken.
TEST(Http1Message, RequestsNameTheirHostOneWayOnly) {
  struct Case {
    const char* what;
    std::string text;
    int status;             // 0: taken, naming `authority`
    std::string authority;
  };
  const Case cases[] = {
      {"Host with a port", "GET /c HTTP/1.1\r\nHost: Echo.localhost:8788", 0, "Echo.localhost:8788"},
      {"an absolute target over the Host", "GET http://other.localhost:8788/c HTTP/1.1\r\nHost: echo.localhost", 0,
       "other.localhost:8788"},
      {"an absolute target with a query and no path", "GET HTTP://other?q=1 HTTP/1.1\r\nHost: echo", 0, "other"},
      {"an absolute target without a Host", "GET https://other/ HTTP/1.1", 0, "other"},
      {"a path that looks like an authority", "GET //other/c HTTP/1.1\r\nHost: echo", 0, "echo"},
      {"three slashes", "GET ///other/c HTTP/1.1\r\nHost: echo", 0, "echo"},
      {"a backslash", "GET /\\other/c HTTP/1.1\r\nHost: echo", 0, "echo"},
      {"a path holding a scheme", "GET /http://other/c HTTP/1.1\r\nHost: echo", 0, "echo"},
      {"an IPv6 literal", "GET / HTTP/1.1\r\nHost: [::1]:8788", 0, "[::1]:8788"},
      {"an empty Host", "GET / HTTP/1.1\r\nHost:", 0, ""},
      {"no Host at all", "GET / HTTP/1.0", 0, ""},
      {"the asterisk of OPTIONS", "OPTIONS * HTTP/1.1\r\nHost: echo", 0, "echo"},
      {"two Host lines", "GET / HTTP/1.1\r\nHost: echo\r\nHost: echo", 400, ""},
      {"two Host lines that differ", "GET / HTTP/1.1\r\nHost: echo\r\nhost: other", 400, ""},
      {"two Host lines beside an absolute target", "GET http://echo/ HTTP/1.1\r\nHost: echo\r\nHost: echo", 400, ""},
      {"a Host list", "GET / HTTP/1.1\r\nHost: echo, other", 400, ""},
      {"userinfo in the Host", "GET / HTTP/1.1\r\nHost: echo.localhost:8788@other", 400, ""},
      {"a path in the Host", "GET / HTTP/1.1\r\nHost: echo/x", 400, ""},
      {"a port that is not a number", "GET / HTTP/1.1\r\nHost: echo:80a", 400, ""},
      {"two colons", "GET / HTTP/1.1\r\nHost: echo:80:81", 400, ""},
      {"a broken percent escape", "GET / HTTP/1.1\r\nHost: ec%2", 400, ""},
      {"userinfo in an absolute target", "GET http://echo@other/c HTTP/1.1\r\nHost: echo", 400, ""},
      {"an absolute target without a host", "GET http:///c HTTP/1.1\r\nHost: echo", 400, ""},
      {"a target that is neither a path nor a URL", "GET other/c HTTP/1.1\r\nHost: echo", 400, ""},
      {"a URL without an authority", "GET mailto:a@b HTTP/1.1\r\nHost: echo", 400, ""},
      {"the asterisk of another method", "GET * HTTP/1.1\r\nHost: echo", 400, ""},
  };
  for (const auto& c : cases) {
    auto head = local::http1::parseRequestHead(c.text);
    if (c.status == 0) {
      ASSERT_TRUE(head.has_value()) << c.what << ": " << head.error().message;
      // The authority comes back as written, with its port and letter case: Echo.localhost:8788 is
      // not lowered. An empty Host and a missing one both give an empty string, so a head that
      // parsed does not promise that a host was named.
      EXPECT_EQ(local::http1::requestAuthority(*head), c.authority) << c.what;
    } else {
      ASSERT_FALSE(head.has_value()) << c.what;
      EXPECT_EQ(head.error().status, c.status) << c.what;
    }
  }
}

TEST(Http1Message, ExpectationsOtherThanContinueAreRefused) {
  // A single unknown expectation refuses the head, even next to a known one on the same line or an
  // earlier line. An empty Expect asks for nothing and is taken.
  const std::pair<const char*, int> cases[] = {
      {"Expect: 100-continue", 0},
      {"Expect: 100-Continue", 0},
      {"Expect:", 0},
      {"Expect: 100-continue, 100-continue", 0},
      {"Expect: foo", 417},
      {"Expect: 100-continue, foo", 417},
      {"Expect: 100-continue\r\nExpect: 200-ok", 417},
      {"Expect: 100-continue=1", 417},
  };
  for (const auto& [line, status] : cases) {
    // The case goes last, without a line end after it. One holding its own CRLF becomes two Expect
    // lines, which have to be judged together.
    auto head = local::http1::parseRequestHead(std::string("POST / HTTP/1.1\r\nHost: a\r\n") + line);
    if (status == 0) {
      EXPECT_TRUE(head.has_value()) << line;
    } else {
      ASSERT_FALSE(head.has_value()) << line;
      EXPECT_EQ(head.error().status, status) << line;
    }
  }
}

TEST(Http1Message, HeadsWithMoreHeaderLinesThanAWorkerKeepsAreRefused) {
  // Builds a request head with exactly n header lines, X-0 to X-(n-1). The request line is not
  // counted, and the distinct names mean the result depends on the number of lines, not on
  // repeats.
  auto withLines = [](std::size_t n) {
    std::string text = "GET / HTTP/1.1";
    for (std::size_t i = 0; i < n; ++i) text += "\r\nX-" + std::to_string(i) + ": v";
    return text;
  };
  constexpr std::size_t most = local::http1::kMaxRequestHeaderLines;
  // Raising the limit past 991 stops the build here: 991 + 8 is 999, still under the 1,000 pairs,
  // while 992 + 8 is not.
  static_assert(most + 8 < 1000, "the engine keeps 1,000 header pairs, vmr-local's own among them");
  // Both sides of the boundary are tried: the limit itself is taken whole, and one line more gives
  // 431 with the limit named in the message.
  auto full = local::http1::parseRequestHead(withLines(most));
  ASSERT_TRUE(full.has_value()) << full.error().message;
  EXPECT_EQ(full->headers.size(), most);
  auto over = local::http1::parseRequestHead(withLines(most + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().status, 431);
  EXPECT_THAT(over.error().message, ::testing::HasSubstr(std::to_string(most) + " header lines"));
  // An answer is the worker's own: it is not held to what a worker is given.
  std::string answer = "HTTP/1.1 200 OK" + withLines(most + 100).substr(std::string("GET / HTTP/1.1").size());
  // The response text reuses the generated lines after the request line is cut off. With 100 lines
  // over the request limit, it would fail if both parsers shared that limit.
  EXPECT_TRUE(local::http1::parseResponseHead(answer).has_value());
}

TEST(Http1Message, RequestFramingTakesOneReadingOnly) {
  struct Case {
    const char* what;
    std::string headers;
    int status;  // 0: taken with `kind` and `length`
    // The defaults let refused cases leave out kind and length, and give chunked cases the length
    // 0 that is checked for them too.
    Kind kind = Kind::none;
    std::uint64_t length = 0;
  };
  // Repeated lengths pass only when they agree, so "5, 5" is 5 and "5, 6" is refused. For codings,
  // the last one decides: "gzip, chunked" has a findable end but an unsupported coding, hence 501,
  // while "chunked, gzip" has no known end, hence 400. The 20-digit length is above
  // 18446744073709551615, the largest 64-bit value, and must be refused rather than wrapped.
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
      {"chunks with an empty list item", "Transfer-Encoding: chunked, ", 0, Kind::chunked},
      // A Transfer-Encoding that does not end in chunked leaves the body's end unknown, whatever
      // else the head says: refused, never framed by a length beside it or read as bodiless.
      {"an empty coding", "Transfer-Encoding: ", 400},
      {"an empty coding beside a length", "Content-Length: 3\r\nTransfer-Encoding: ", 400},
      {"only a comma", "Transfer-Encoding: ,", 400},
      {"only a comma beside a length", "Transfer-Encoding: ,\r\nContent-Length: 67", 400},
      {"a parameter without a coding", "Transfer-Encoding: ;chunked", 400},
      {"a parameter without a coding beside a length", "Content-Length: 5\r\nTransfer-Encoding: ;chunked", 400},
      {"chunks not last", "Transfer-Encoding: chunked, gzip", 400},
      {"another coding", "Transfer-Encoding: gzip", 400},
      {"another coding beside a length", "Transfer-Encoding: gzip\r\nContent-Length: 3", 400},
      {"chunks twice", "Transfer-Encoding: chunked, chunked", 400},
      {"chunks on two lines", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked", 400},
      {"chunks with a parameter", "Transfer-Encoding: chunked;x=1", 400},
      {"a coding that is not a token", "Transfer-Encoding: chunked x", 400},
      {"a coding before chunks", "Transfer-Encoding: gzip, chunked", 501},
      {"a coding before chunks on two lines", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked", 501},
  };
  for (const auto& c : cases) {
    auto head = local::http1::parseRequestHead("POST / HTTP/1.1\r\n" + c.headers);
    // Parsing has to succeed even for the refused cases: framing is judged in a separate step, so
    // a caller that only parses the head has not yet learned whether its body can be read.
    ASSERT_TRUE(head.has_value()) << c.what;
    auto framing = local::http1::requestFraming(*head);
    if (c.status == 0) {
      ASSERT_TRUE(framing.has_value()) << c.what << ": " << framing.error().message;
      EXPECT_EQ(framing->kind, c.kind) << c.what;
      EXPECT_EQ(framing->length, c.length) << c.what;
    } else {
      ASSERT_FALSE(framing.has_value()) << c.what;
      EXPECT_EQ(framing.error().status, c.status) << c.what;
    }
  }
  auto old = local::http1::parseRequestHead("POST / HTTP/1.0\r\nTransfer-Encoding: chunked");
  // The same header is taken in the HTTP/1.1 cases above, so the minor version alone makes the
  // difference here.
  EXPECT_FALSE(local::http1::requestFraming(*old).has_value()) << "HTTP/1.0 has no chunks";
}

// An answer cannot be framed from its head alone: the method of the request is needed too, since
// the answer to HEAD has the headers of a body that does not follow.
TEST(Http1Message, ResponseFramingFollowsTheStatusAndTheMethod) {
  struct Case {
    const char* what;
    std::string text;
    std::string method;
    Kind kind;
    std::uint64_t length = 0;
  };
  // A status or method that rules out a body comes before any length or coding in the head. With
  // neither to go by, an answer runs until the connection closes, a reading that requests do not
  // have.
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
    // Where no body follows, the length is reported as 0 and not as announced: 26 for the HEAD
    // case and 9 for the 304 are ignored. A reader that waited for those bytes would hang or eat
    // the next answer.
    EXPECT_EQ(framing->length, c.length) << c.what;
  }
  for (std::string bad : {"HTTP/1.1 20 OK", "HTTP/1.1 2000 OK", "HTTP/1.1 200OK", "ICY 200 OK",
                          "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2",
                          "HTTP/1.1 200 OK\r\nTransfer-Encoding: ,\r\nContent-Length: 2"}) {
    auto head = local::http1::parseResponseHead(bad);
    // Either step may refuse: a broken status line or contradictory framing both count. The &&
    // keeps responseFraming from being given a head that did not parse.
    EXPECT_FALSE(head && local::http1::responseFraming(*head, "GET")) << bad;
  }
}

TEST(Http1Message, ConnectionsStayOpenAsTheVersionAndHeadersSay) {
  using local::http1::Headers;
  // The first argument is the minor version. HTTP/1.1 stays open unless told to close, and
  // HTTP/1.0 closes unless told to keep alive.
  EXPECT_TRUE(local::http1::keepsAlive(1, {}));
  EXPECT_FALSE(local::http1::keepsAlive(1, Headers{{"Connection", "Close"}}));
  // The word close counts wherever it stands in the list, and in any case.
  EXPECT_FALSE(local::http1::keepsAlive(1, Headers{{"Connection", "upgrade, close"}}));
  EXPECT_FALSE(local::http1::keepsAlive(0, {}));
  EXPECT_TRUE(local::http1::keepsAlive(0, Headers{{"Connection", "Keep-Alive"}}));
  // The match is in the second line and differs in case, so a search that stopped at the first
  // Upgrade line or compared exactly would miss it.
  EXPECT_TRUE(local::http1::hasToken(Headers{{"Upgrade", "h2c"}, {"upgrade", "WebSocket"}}, "upgrade", "websocket"));
  // Items are compared whole: "websocket" is a prefix of "websockets" but not a match.
  EXPECT_FALSE(local::http1::hasToken(Headers{{"Upgrade", "websockets"}}, "upgrade", "websocket"));
}

TEST(Http1Message, ListsAreReadOverEveryLineOfTheirHeader) {
  using local::http1::Headers;
  const Headers h{{"Connection", " keep-alive ,\tX-Trace,, "}, {"X-Other", "a, b"}, {"connection", "close"}};
  // Items come in the order sent, across both Connection lines, with spaces and tabs trimmed and
  // empty items between commas dropped. They keep their own case; only the header name is matched
  // without it.
  EXPECT_THAT(local::http1::listItems(h, "CONNECTION"), ::testing::ElementsAre("keep-alive", "X-Trace", "close"));
  EXPECT_TRUE(local::http1::listItems(h, "upgrade").empty());
  // A header holding nothing but separators gives the same empty list as a missing header, so
  // callers cannot tell the two apart by this.
  EXPECT_TRUE(local::http1::listItems(Headers{{"Upgrade", " , \t"}}, "upgrade").empty());
}

TEST(Http1Message, HeadsAreWrittenAsGiven) {
  // With an empty reason the writer fills in the usual phrase, here Created for 201. The two
  // Set-Cookie lines must stay separate, because cookies joined by a comma cannot be split
  // reliably again.
  local::http1::ResponseHead r{201, "", 1, {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"X-Empty", ""}}};
  EXPECT_EQ(local::http1::writeHead(r),
            "HTTP/1.1 201 Created\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nX-Empty: \r\n\r\n");
  r.status = 299;
  // A reason that is given is written unchanged, so an upstream's own wording can be passed on.
  r.reason = "Fine By Me";
  EXPECT_TRUE(local::http1::writeHead(r).starts_with("HTTP/1.1 299 Fine By Me\r\n"));
  local::http1::RequestHead q{"OPTIONS", "*", 1, {{"Host", "a"}}};
  // The writer adds the blank line that ends the head, but no headers of its own: a length or
  // coding has to be among the headers before this call.
  EXPECT_EQ(local::http1::writeHead(q), "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n");
}

}  // namespace

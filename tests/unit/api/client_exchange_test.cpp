// What one exchange sends and how its answer is read: headers, bodies, URLs and escaping, the
// answer table, the size cap, and the pure helpers behind them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api/client.h"
#include "api/transport.h"
#include "support/time.h"
#include "test_server.h"

using namespace std::chrono_literals;
using apitest::RawServer;
using apitest::TestServer;
using support::Json;

namespace {

// The fixed version is what the User-Agent check below expects after the slash.
api::Client clientFor(const std::string& origin, std::string token = "tok") {
  return api::Client(origin, std::move(token), "1.0.5");
}

// Records a failure and returns a default Error when the call succeeded or failed in another way,
// so the test goes on to its own checks instead of throwing from std::get.
api::Error errorOf(const api::Result<Json>& r) {
  if (r.has_value() || !std::holds_alternative<api::Error>(r.error())) {
    ADD_FAILURE() << "expected an api::Error";
    return {};
  }
  return std::get<api::Error>(r.error());
}

// Dereferences the encoder's result unchecked, so pass values that can be encoded. Members come
// out in name order, which the expected texts below rely on.
std::string compact(const Json& v) { return *support::encode(v); }

TEST(ClientHeaders, BodilessGet) {
  TestServer server;
  support::Context ctx;
  auto c = clientFor(server.origin(), "secret-token");
  ASSERT_TRUE(c.Get(ctx, "s").has_value());
  auto r = server.requests().at(0);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.header("Authorization"), "Bearer secret-token");
  EXPECT_EQ(r.header("Accept"), "application/json");
  EXPECT_EQ(r.header("User-Agent"), "velmora-deploy/1.0.5");
  // With no body there is no type to announce, and with no key passed the idempotency header must
  // be absent rather than empty.
  EXPECT_FALSE(r.has("Content-Type"));
  EXPECT_FALSE(r.has("Idempotency-Key"));
  EXPECT_FALSE(r.has("Expect"));
  EXPECT_EQ(r.body, "");
}

TEST(ClientHeaders, BodyIsCompactEscapedJson) {
  TestServer server;
  support::Context ctx;
  auto c = clientFor(server.origin());
  // The members are given as b, a and must arrive as a, b. The text holds the UTF-8 bytes of
  // U+2028 and U+2029, expected as escapes, and a lone 0xff byte, which is not valid UTF-8 and is
  // expected as the replacement character.
  Json body(support::Object{{"b", Json("<a&b>\xe2\x80\xa8\xe2\x80\xa9\xff")},
                            {"a", Json(support::Array{Json(1), Json(nullptr), Json(2.5)})}});
  ASSERT_TRUE(c.Send(ctx, "POST", "s/deployments", &body, "key-123").has_value());
  auto r = server.requests().at(0);
  EXPECT_EQ(r.body,
            R"({"a":[1,null,2.5],"b":"\u003ca\u0026b\u003e\u2028\u2029\ufffd"})");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Idempotency-Key"), "key-123");
  // The length must count the escaped bytes actually sent, not those of the original text.
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
}

TEST(ClientHeaders, BodilessPostAnnouncesLengthZero) {
  TestServer server;
  support::Context ctx;
  auto c = clientFor(server.origin(), "");
  ASSERT_TRUE(c.Send(ctx, "POST", "s/deployments/1/rollback", nullptr).has_value());
  auto r = server.requests().at(0);
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_FALSE(r.has("Content-Type"));
  // An empty token still sends the scheme word.
  ASSERT_TRUE(r.has("Authorization"));
  // Searching backwards from position 0 is a prefix test, so it does not matter whether a space
  // after the word survives.
  EXPECT_EQ(r.header("Authorization").rfind("Bearer", 0), 0u);
}

TEST(ClientRequest, FailuresBeforeAnythingIsSent) {
  TestServer server;
  support::Context ctx;
  // JSON has no way to write infinity, which makes this body fail at encoding.
  Json infinite(std::numeric_limits<double>::infinity());
  struct Case {
    const char* name;
    std::string origin;
    std::string token;
    std::string key;
    const Json* body;
    std::string code;
    std::string message;
  };
  // Several rows point at the running server on purpose: their requests could be delivered, so the
  // zero count at the end shows that the client itself refused them.
  const std::vector<Case> cases = {
      {"body cannot be encoded", server.origin(), "tok", "", &infinite, "invalid_json",
       "Could not encode the request."},
      {"malformed origin", "http://[::1", "tok", "", nullptr, "network_error",
       "Could not build the request."},
      {"origin without scheme", "127.0.0.1:1", "tok", "", nullptr, "network_error",
       "Could not build the request."},
      {"line break in the token", server.origin(), "tok\r\nX-Evil: 1", "", nullptr,
       "network_error", "Could not build the request."},
      {"line break in the key", server.origin(), "tok", "k\nX: 1", nullptr, "network_error",
       "Could not build the request."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = clientFor(tc.origin, tc.token);
    const auto e = errorOf(c.Send(ctx, "PUT", "s", tc.body, tc.key));
    // Status 0 marks a failure without an HTTP answer; the code tells an encoding failure from a
    // request that could not be built.
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.code, tc.code);
    EXPECT_EQ(e.message, tc.message);
    EXPECT_TRUE(e.payload.empty());
  }
  EXPECT_EQ(server.count(), 0u);
}

TEST(ClientRequest, UrlsAndEscaping) {
  TestServer server;
  support::Context ctx;
  // Slashes at the end of the origin and at the start of a path are both trimmed, so joining them
  // never doubles a separator.
  auto c = clientFor(server.origin() + "///");
  EXPECT_EQ(c.baseURL(), server.origin());
  EXPECT_EQ(c.url(""), server.origin() + "/api/v1/stacks");
  EXPECT_EQ(c.url("//s/x"), server.origin() + "/api/v1/stacks/s/x");

  // Names are sorted, repeated values keep their order, and a name with an empty list adds
  // nothing. A space becomes %20 in the path segment but a plus sign in the query, so the two
  // escapers are not interchangeable.
  api::Query q{{"z", {"last"}}, {"after", {"a b&c=d/é"}}, {"limit", {"1", "2"}}, {"empty", {}}};
  ASSERT_TRUE(c.Get(ctx, api::Segment("my stack/x") + "/deployments", q).has_value());
  EXPECT_EQ(server.requests().at(0).target,
            "/api/v1/stacks/my%20stack%2Fx/deployments?after=a+b%26c%3Dd%2F%C3%A9&limit=1&limit=2&z=last");
}

// The scheme matches in either case while the host keeps its spelling. User info is dropped, an
// explicit port stays even when it is the default 443, and IPv6 brackets are kept.
TEST(RequestHost, HostAndPortOfHttpUrlsOnly) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"http://127.0.0.1:8080/api/v1/stacks", "127.0.0.1:8080"},
      {"HTTPS://Api.Example.test/base/api/v1/stacks?x=1", "Api.Example.test"},
      {"http://[::1]:9/x", "[::1]:9"},
      {"https://user:pw@host.test:443/", "host.test:443"},
      {"ftp://host.test/x", std::nullopt},
      {"host.test/x", std::nullopt},
      {"http://", std::nullopt},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(api::requestHost(url), host) << url;
}

TEST(Segment, EscapesEverythingButUnreservedBytes) {
  EXPECT_EQ(api::Segment("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(api::Segment("a/b c%d"), "a%2Fb%20c%25d");
  EXPECT_EQ(api::Segment("ü?#+"), "%C3%BC%3F%23%2B");
  // Whole dot segments cannot climb out of the path.
  EXPECT_EQ(api::Segment("."), "%2E");
  // Only the exact segments "." and ".." have their dots escaped; three dots are an ordinary name
  // and stay as they are.
  EXPECT_EQ(api::Segment(".."), "%2E%2E");
  EXPECT_EQ(api::Segment("..."), "...");
  EXPECT_EQ(api::Segment(""), "");
}

TEST(EncodeQuery, FormEncodingInNameOrder) {
  EXPECT_EQ(api::encodeQuery({}), "");
  EXPECT_EQ(api::encodeQuery({{"limit", {"200"}}, {"after_seq", {"57"}}}), "after_seq=57&limit=200");
  // Form encoding differs from segment escaping: a space turns into a plus, so a literal plus must
  // become %2B, and the asterisk passes through neither of them unescaped in spirit but is checked
  // here as %2A.
  EXPECT_EQ(api::encodeQuery({{"a b", {"~x y+z*"}}}), "a+b=~x+y%2Bz%2A");
}

// The answer table, each case served by a real server.
TEST(ClientParse, AnswersBecomeValuesOrErrors) {
  // An empty value means that an error is expected, and an empty payload means that the payload is
  // not compared, as in the invalid 200 row.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string value;         // compact JSON of the result, when it succeeds
    std::string code = {};     // else the error's code ...
    std::string message = {};
    std::string payload = {};
  };
  // The long integer does not fit in 64 bits and 1.50 would lose its zero as a double, so numbers
  // must keep their source text. For errors, a body that is JSON but not an object is wrapped
  // under "response", while null or unparsable text leaves the payload empty.
  const std::vector<Case> cases = {
      {"204", 204, "", "{}"},
      {"empty 200", 200, "", "{}"},
      {"blank 200", 200, " \r\n\t ", "{}"},
      {"null 200", 200, "null", "{}"},
      {"list 200", 200, "[1,\"a\"]", "[1,\"a\"]"},
      {"text 200", 201, "\"done\"", "\"done\""},
      {"numbers keep their text", 200, R"({"seq":12345678901234567890123,"f":1.50})",
       R"({"f":1.50,"seq":12345678901234567890123})"},
      {"what follows the first value", 200, "{\"a\":1} {oops", R"({"a":1})"},
      {"invalid 200", 200, "{\"a\":", "", "invalid_response", "The API returned an invalid response."},
      {"500 not JSON", 500, "<html>oops</html>", "", "http_error", "The API returned HTTP 500.", "{}"},
      {"404 code and error object", 404,
       R"({"code":"stack_not_found","error":{"message":"  Stack not found.  "}})", "",
       "stack_not_found", "Stack not found.",
       R"({"code":"stack_not_found","error":{"message":"  Stack not found.  "}})"},
      {"400 list", 400, "[1,2]", "", "http_error", "The API returned HTTP 400.",
       R"({"response":[1,2]})"},
      {"422 null body", 422, "null", "", "http_error", "The API returned HTTP 422.", "{}"},
      {"409 message after blank error", 409, R"({"error":" ","message":"Busy.","code":""})", "",
       "http_error", "Busy.", R"({"code":"","error":" ","message":"Busy."})"},
      {"403 detail, code not text", 403, R"({"code":7,"error":5,"detail":"No."})", "", "http_error",
       "No.", R"({"code":7,"detail":"No.","error":5})"},
      {"418 with a text body", 418, R"("teapot")", "", "http_error", "The API returned HTTP 418.",
       R"({"response":"teapot"})"},
  };
  TestServer server;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Replaces the handler for this row; the captured row lives in the table, which outlasts the
    // request made below.
    server.handle([&tc](const httplib::Request&, httplib::Response& res, int) {
      res.status = tc.status;
      res.set_content(tc.body, "application/json");
    });
    support::Context ctx;
    auto c = clientFor(server.origin());
    auto r = c.Get(ctx, "s");
    if (!tc.value.empty()) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(compact(*r), tc.value);
      continue;
    }
    const auto e = errorOf(r);
    EXPECT_EQ(e.status, tc.status);
    EXPECT_EQ(e.code, tc.code);
    EXPECT_EQ(e.message, tc.message);
    if (!tc.payload.empty()) {
      EXPECT_EQ(compact(Json(e.payload)), tc.payload);
    }
  }
}

// The target would answer 200 with an empty object, so following the redirect would turn this
// error into a success and raise the request count to 2.
TEST(ClientParse, RedirectIsNotFollowed) {
  TestServer server;
  server.handle([&server](const httplib::Request& req, httplib::Response& res, int) {
    if (req.path.find("elsewhere") != std::string::npos) return res.set_content("{}", "application/json");
    res.status = 302;
    res.set_header("Location", server.origin() + "/elsewhere");
  });
  support::Context ctx;
  auto c = clientFor(server.origin());
  const auto e = errorOf(c.Get(ctx, "s"));
  EXPECT_EQ(e.status, 302);
  EXPECT_EQ(e.code, "http_error");
  EXPECT_EQ(e.message, "The API returned HTTP 302.");
  EXPECT_EQ(server.count(), 1u);
}

TEST(ClientParse, BrokenBodyIsAReadFailure) {
  TestServer server;
  server.handle([](const httplib::Request&, httplib::Response& res, int) {
    // Announces 100 bytes and delivers 10, so the headers arrive intact and the failure falls in
    // the middle of the body.
    res.set_content_provider(100, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("{\"partial\"", 10);
      return false;  // drop the connection with 90 bytes owed
    });
  });
  support::Context ctx;
  auto c = clientFor(server.origin());
  const auto e = errorOf(c.Get(ctx, "s"));
  // The status line did arrive, so the error keeps 200 although its code reports a network
  // failure.
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(e.code, "network_error");
  EXPECT_EQ(e.message, "Could not read the response from " + server.hostPort() + ".");
}

TEST(ClientParse, GarbageInsteadOfHttpIsNoAnswer) {
  RawServer server(0, "this is not HTTP\r\n\r\n");
  support::Context ctx;
  auto c = clientFor(server.origin());
  const auto e = errorOf(c.Send(ctx, "POST", "s/plan", nullptr));
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.message, "Could not reach " + server.origin() + ".");
  EXPECT_EQ(e.detail, "the server's answer is not HTTP (is another program listening on this port?)");
  // One accepted connection shows that the POST was not tried again after the unreadable answer.
  EXPECT_EQ(server.accepted(), 1);
}

TEST(ClientParse, AnswersAreCappedAtSixteenMiB) {
  // 16 * 1024 * 1024 is 16777216 bytes, counted over the raw body including the quotes.
  const std::size_t cap = 16 * 1024 * 1024;
  // A JSON text of exactly the cap is read whole; one byte more and its end is never read.
  struct Case {
    std::size_t size;
    bool ok;
  };
  TestServer server;
  for (auto [size, ok] : {Case{cap, true}, Case{cap + 1, false}}) {
    SCOPED_TRACE(size);
    server.handle([size](const httplib::Request&, httplib::Response& res, int) {
      // The two quotes count towards the size, so a body of exactly the cap carries cap - 2
      // letters. At cap + 1 the closing quote lies past the limit, which leaves an unterminated
      // string and hence an invalid response.
      res.set_content("\"" + std::string(size - 2, 'x') + "\"", "application/json");
    });
    support::Context ctx;
    auto c = clientFor(server.origin());
    auto r = c.Get(ctx, "s");
    if (ok) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->asString().size(), cap - 2);
    } else {
      EXPECT_EQ(errorOf(r).code, "invalid_response");
    }
  }
}

TEST(ClientParse, EndlessAnswerStopsAtTheCap) {
  TestServer server;
  server.handle([&server](const httplib::Request&, httplib::Response& res, int) {
    res.status = 500;
    // Sends blanks in chunks of 65536 bytes, so 256 of them reach the cap. The provider goes on
    // until the server is released, so it is the client that must stop reading.
    res.set_chunked_content_provider("application/json", [&server](size_t, httplib::DataSink& sink) {
      std::string chunk(1 << 16, ' ');
      sink.write(chunk.data(), chunk.size());
      return !server.waitReleased(0ms);
    });
  });
  support::Context ctx;
  auto c = clientFor(server.origin());
  const auto e = errorOf(c.Get(ctx, "s"));
  EXPECT_EQ(e.status, 500);
  // Blanks hold no JSON and so no message, which leaves the text built from the status.
  EXPECT_EQ(e.message, "The API returned HTTP 500.");
}

TEST(ErrorMessage, FirstUsableOfErrorMessageDetail) {
  // The input must be a JSON object, since the parse result is dereferenced without a check.
  auto msg = [](const char* json) { return api::errorMessage(support::parseJson(json)->asObject()); };
  EXPECT_EQ(msg(R"({"error":"E","message":"M","detail":"D"})"), "E");
  EXPECT_EQ(msg(R"({"error":{"message":" inner "},"message":"M"})"), "inner");
  EXPECT_EQ(msg(R"({"error":{"message":""},"message":"M"})"), "M");
  // A list and a number are passed over as unusable, and trimming removes the no-break space as
  // well as the newline.
  EXPECT_EQ(msg(R"({"error":["x"],"message":7,"detail":"\u00a0D\n"})"), "D");
  // Inside an error object only its message counts, not its detail; with nothing usable the result
  // is empty, and the caller can fall back to the status text.
  EXPECT_EQ(msg(R"({"error":{"detail":"x"},"code":"c"})"), "");
  EXPECT_EQ(msg("{}"), "");
}

TEST(Backoff, DoublesToEightSecondsWithAQuarterJitter) {
  const double base[] = {0.5, 1, 2, 4, 8, 8, 8};
  for (int attempt = 1; attempt <= 7; ++attempt) {
    // Attempts count from 1 and the bounds are in nanoseconds. Attempt 3 has a base of 2 s, so its
    // delay lies from 2 s up to but not including 2.5 s.
    double lo = base[attempt - 1] * 1e9, hi = lo * 1.25;
    // The jitter varies between calls, so each attempt is sampled 200 times to test the range
    // rather than a single value.
    for (int i = 0; i < 200; ++i) {
      auto d = static_cast<double>(api::backoff(attempt).count());
      ASSERT_GE(d, lo) << attempt;
      ASSERT_LT(d, hi) << attempt;
    }
  }
}

TEST(RetryAfter, SecondsAndDatesClampedToTwoMinutes) {
  using std::chrono::nanoseconds;
  // The clock is fixed at noon UTC on 10 March 2024, so a date at 12:00:30 means 30 s and one at
  // 13:00:00, 3600 s ahead, is cut to 120 s.
  const auto now = std::chrono::sys_days{std::chrono::year{2024} / 3 / 10} + 12h;
  // Tells a value that cannot be read from a valid zero, which means retry at once.
  const std::optional<nanoseconds> none;
  struct Case {
    std::string value;
    std::optional<nanoseconds> want;
  };
  // Fractions below a nanosecond are cut off: 0.0000000019 s is 1.9 ns and gives 1. Signed 64-bit
  // nanoseconds span about 292 years, so 2300 does not fit when counted from 1970, and 1694 does
  // fit but lies 330 years before the fixed clock, too far for the difference.
  const std::vector<Case> cases = {
      {"3", 3s},
      {"0.5", 500ms},
      {" 2 ", 2s},
      {"1e1", 10s},
      {"+1.5E0", 1500ms},
      {"0.0000000019", nanoseconds{1}},
      {"600", 120s},
      {"1e400", 120s},
      {"-1", 0s},
      {"-0", 0s},
      {"0", 0s},
      {"", none},
      {"  ", none},
      {"soon", none},
      {"0x10", none},
      {"inf", none},
      {"1.", 1s},
      {".5", 500ms},
      {"Sun, 10 Mar 2024 12:00:30 GMT", 30s},
      {"Sunday, 10-Mar-24 12:01:00 GMT", 60s},
      {"Sun Mar 10 12:00:05 2024", 5s},
      {"Sun Mar  1 12:00:05 2024", 0s},
      {"Sun, 10 Mar 2024 11:00:00 GMT", 0s},
      {"Sun, 10 Mar 2024 13:00:00 GMT", 120s},
      {"Sun, 10 Mar 2024 12:00:30 UTC", none},
      // Dates centuries away, to the ends of the calendar, are dates: far past retries at once,
      // far future waits the longest (and no arithmetic wraps around on the way).
      {"Fri, 31 Dec 9999 23:59:59 GMT", 120s},
      {"Mon, 01 Jan 0001 00:00:00 GMT", 0s},
      {"Sun Nov  9 08:49:37 1694", 0s},
      {"Fri, 31 Dec 2260 23:59:59 GMT", 120s},
      {"Fri, 31 Dec 2300 23:59:59 GMT", 120s},
  };
  for (const auto& tc : cases) {
    // The quotes in the failure text make empty and blank values visible.
    EXPECT_EQ(api::retryAfter(tc.value, now), tc.want) << '"' << tc.value << '"';
  }
}

}  // namespace

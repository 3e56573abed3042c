// Attempts, retries, waits, connection reuse and cancellation of the client against real
// servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <thread>

#include "api/client.h"
#include "test_server.h"

using namespace std::chrono_literals;
using apitest::RawServer;
using apitest::TestServer;
using support::Json;

namespace {

using Clock = std::chrono::steady_clock;

// The declared length must equal the body: {"ok":true} is 11 bytes, so changing the body means
// changing the number. "Connection: close" is there because RawServer closes the socket after one
// reply and the client must not count on using it again.
const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
                   "Connection: close\r\n\r\n{\"ok\":true}";

api::Client clientFor(const std::string& origin) { return api::Client(origin, "tok", "1.0.5"); }

// Reports a wrong outcome as a test failure and hands back an empty error instead of letting
// std::get throw. The caller then runs on, and its own comparisons fail with their values printed.
api::Error errorOf(const api::Result<Json>& r) {
  if (r.has_value() || !std::holds_alternative<api::Error>(r.error())) {
    ADD_FAILURE() << "expected an api::Error";
    return {};
  }
  return std::get<api::Error>(r.error());
}

// Cancellation is its own alternative in the error variant, so a test using this cannot mistake a
// network failure for an interrupted call.
bool interrupted(const api::Result<Json>& r) {
  return !r.has_value() && std::holds_alternative<support::Interrupted>(r.error());
}

// Answers `status` with Retry-After `after` to the first `times` requests, then 200.
TestServer::Handler failThenOk(int times, int status, std::string after = "0") {
  // Captures by copy because the server keeps and calls the handler long after this function has
  // returned. The index counts from 0, so `times` = 2 fails requests 0 and 1 and answers request
  // 2.
  return [=](const httplib::Request&, httplib::Response& res, int i) {
    if (i < times) {
      res.status = status;
      // An empty `after` leaves the header out altogether, which is not the same as sending "0".
      if (!after.empty()) res.set_header("Retry-After", after);
      res.set_content(R"({"code":"busy","error":"Try later."})", "application/json");
    } else {
      res.set_content(R"({"ok":true})", "application/json");
    }
  };
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Cancels `ctx` after `delay` from another thread, as the signal watcher would.
std::jthread cancelAfter(support::Context& ctx, std::chrono::milliseconds delay) {
  // The context is captured by reference and must outlive the thread. Callers declare the jthread
  // after the context, so its destructor joins before the context goes. They must also keep the
  // returned object: a discarded one would join on the spot and cancel before the request starts.
  return std::jthread([&ctx, delay] {
    std::this_thread::sleep_for(delay);
    ctx.cancel();
  });
}

TEST(ClientRetry, KeylessPostIsNotRepeatedAfterTransportFailure) {
  // 100 is more drops than any client here makes attempts, so this server never answers.
  RawServer server(100);
  support::Context ctx;
  // The extra slash checks that the origin is normalised: the message expected below names it
  // without one.
  auto c = clientFor(server.origin() + "/");
  auto r = c.Send(ctx, "POST", "s/plan", nullptr);
  const auto e = errorOf(r);
  // Status 0 marks an error that came without any HTTP answer.
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.code, "network_error");
  EXPECT_EQ(e.message, "Could not reach " + server.origin() + ".");
  // The server counts a connection before closing it, so the number is already right when the
  // client notices the drop.
  EXPECT_EQ(server.accepted(), 1);
}

TEST(ClientRetry, EligibleRequestsAreRepeatedAfterTransportFailure) {
  // One dropped connection, then an answer: every method but a keyless POST tries again.
  struct Case {
    std::string method;
    std::string key;
  };
  for (const auto& [method, key] : std::vector<Case>{{"POST", "k-1"}, {"PUT", ""}, {"DELETE", ""}}) {
    SCOPED_TRACE(method);
    // Connection 1 is closed unanswered and connection 2 gets kOk, so success needs exactly two
    // attempts.
    RawServer server(1, kOk);
    support::Context ctx;
    auto c = clientFor(server.origin());
    Json body(support::Object{{"a", Json(1)}});
    // The body goes in by pointer and null means none, which is how DELETE is sent here.
    auto r = c.Send(ctx, method, "s/x", method == "DELETE" ? nullptr : &body, key);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*support::encode(*r), R"({"ok":true})");
    EXPECT_EQ(server.accepted(), 2);
    auto t = server.times();
    EXPECT_GE(t[1] - t[0], 500ms);  // the first back-off step
  }
}

// The only test that walks the whole back-off schedule (about 8 seconds).
TEST(ClientRetry, GetMakesFiveAttemptsWithGrowingWaits) {
  RawServer server(100);
  support::Context ctx;
  auto c = clientFor(server.origin());
  auto r = c.Get(ctx, "s");
  EXPECT_EQ(errorOf(r).message, "Could not reach " + server.origin() + ".");
  // Stops the test on a wrong count, because the loop below reads t[0] to t[4].
  ASSERT_EQ(server.accepted(), 5);
  auto t = server.times();
  // Five attempts have four waits between them, which add up to at least 7.5 seconds.
  const double base[] = {0.5, 1, 2, 4};
  for (int i = 0; i < 4; ++i) {
    double gap = seconds(t[i + 1] - t[i]);
    EXPECT_GE(gap, base[i]) << "wait " << i + 1;
    // A wait may exceed its base by a quarter, plus half a second for a slow machine: wait 1 must
    // lie in [0.5, 1.125) and wait 4 in [4, 5.5).
    EXPECT_LT(gap, base[i] * 1.25 + 0.5) << "wait " << i + 1;
  }
}

TEST(ClientRetry, StatusesAskingToComeBackAreRetried) {
  struct Case {
    const char* name;
    std::string method;
    std::string key;
    int status;
    int failures;        // answers with `status` before a 200
    std::size_t requests;  // attempts the client makes
    bool ok;
  };
  // Five attempts is the limit, so four failures still end in success and five do not. A keyless
  // POST is repeated after 429 but not after 503, while a key makes 503 retryable for POST as
  // well.
  const std::vector<Case> cases = {
      {"GET through four 503", "GET", "", 503, 4, 5, true},
      {"GET five 503: the last is the service's error", "GET", "", 503, 5, 5, false},
      {"keyless POST: 503 is final", "POST", "", 503, 1, 1, false},
      {"keyless POST: 429 is retried", "POST", "", 429, 1, 2, true},
      {"POST with key: 503 is retried", "POST", "key", 503, 2, 3, true},
      {"DELETE five 429", "DELETE", "", 429, 9, 5, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestServer server;
    // The default Retry-After of "0" removes the waits, so even the five-attempt rows run quickly.
    server.handle(failThenOk(tc.failures, tc.status));
    support::Context ctx;
    auto c = clientFor(server.origin());
    auto r = c.Send(ctx, tc.method, "s/x", nullptr, tc.key);
    // In the last row the server would fail nine times, so a count of 5 shows that the client
    // stopped by itself.
    EXPECT_EQ(server.count(), tc.requests);
    if (tc.ok) {
      EXPECT_TRUE(r.has_value());
    } else {
      const auto e = errorOf(r);
      EXPECT_EQ(e.status, tc.status);
      // Code and message come from the JSON body of the last failed answer, not from text made up
      // by the client.
      EXPECT_EQ(e.code, "busy");
      EXPECT_EQ(e.message, "Try later.");
    }
  }
}

TEST(ClientRetry, RetryAfterDecidesTheWait) {
  struct Case {
    std::string header;
    double atLeast;
    double below;
  };
  // The limit of 0.45 sits just under the first back-off step of 0.5 seconds. A gap below it
  // therefore proves that the header set the wait and that back-off did not.
  const std::vector<Case> cases = {
      {"0.3", 0.3, 5},                           // fractions of seconds
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0, 0.45},  // a date in the past: at once
      {"-4", 0, 0.45},                           // negative: at once
      {"soon", 0.5, 5},                          // unreadable: first back-off step
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.header);
    TestServer server;
    server.handle(failThenOk(1, 429, tc.header));
    support::Context ctx;
    auto c = clientFor(server.origin());
    ASSERT_TRUE(c.Get(ctx, "s").has_value());
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    // The gap is taken between arrivals at the server, so it covers the client's wait plus the
    // time to answer and send again.
    double gap = seconds(seen[1].at - seen[0].at);
    EXPECT_GE(gap, tc.atLeast);
    EXPECT_LT(gap, tc.below);
  }
}

TEST(ClientRetry, RetriedAnswerIsDrainedAndItsConnectionKept) {
  TestServer server;
  server.handle([](const httplib::Request&, httplib::Response& res, int i) {
    if (i == 0) {
      res.status = 503;
      res.set_header("Retry-After", "0");
      // The body has to be read to its end before the next request can use the same connection,
      // otherwise leftover blanks would be taken for the next answer.
      res.set_content(std::string(10000, ' '), "text/plain");
    } else {
      res.set_content("[]", "application/json");
    }
  });
  support::Context ctx;
  auto c = clientFor(server.origin());
  ASSERT_TRUE(c.Get(ctx, "s").has_value());
  EXPECT_EQ(server.count(), 2u);
  // Connections are told apart by client port, so a client that dropped the first one and dialled
  // again would give 2 here.
  EXPECT_EQ(server.connections(), 1u);
}

TEST(ClientRetry, EndlessRetriedAnswerIsReadOnlyInPart) {
  // A 503 whose body never ends: the client reads 64 KiB, gives up on the body and moves on.
  TestServer server;
  server.handle([&server](const httplib::Request&, httplib::Response& res, int i) {
    if (i > 0) return res.set_content("{}", "application/json");
    res.status = 503;
    res.set_header("Retry-After", "0");
    res.set_chunked_content_provider("text/plain", [&server](size_t, httplib::DataSink& sink) {
      std::string chunk(16384, 'x');
      sink.write(chunk.data(), chunk.size());
      // While the test runs the wait times out after 1 ms and the provider returns true, so
      // another 16 KiB follows; four chunks make the 64 KiB. Once the server's destructor releases
      // it, the provider returns false and the server thread can be joined.
      return !server.waitReleased(1ms);
    });
  });
  support::Context ctx;
  auto c = clientFor(server.origin());
  EXPECT_TRUE(c.Get(ctx, "s").has_value());
  EXPECT_EQ(server.count(), 2u);
}

TEST(ClientConnections, OneConnectionServesManyRequests) {
  TestServer server;
  server.handle([](const httplib::Request& req, httplib::Response& res, int) {
    // The 404 has a body too, so this also checks that an error answer leaves the connection
    // usable. The other methods carry the same "error" field but count as success, because the
    // status decides.
    if (req.method == "DELETE") res.status = 404;
    res.set_content(R"({"error":"x"})", "application/json");
  });
  support::Context ctx;
  auto c = clientFor(server.origin());
  Json body(support::Object{{"v", Json("1")}});
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(c.Get(ctx, "s").has_value());
    EXPECT_TRUE(c.Send(ctx, "PUT", "s/x", &body).has_value());
    EXPECT_TRUE(c.Send(ctx, "POST", "s/y", nullptr).has_value());
    EXPECT_EQ(errorOf(c.Send(ctx, "DELETE", "s/z", nullptr)).status, 404);
  }
  // Three rounds of four requests, none of them repeated.
  EXPECT_EQ(server.count(), 12u);
  EXPECT_EQ(server.connections(), 1u);
}

TEST(ClientCancel, CancelledContextSendsNothing) {
  TestServer server;
  support::Context ctx;
  ctx.cancel();
  auto c = clientFor(server.origin());
  EXPECT_TRUE(interrupted(c.Get(ctx, "s")));
  EXPECT_EQ(server.count(), 0u);
}

TEST(ClientCancel, EndsRetryAfterWait) {
  TestServer server;
  // The server asks for a wait of 100 seconds, so returning within 10 is possible only if
  // cancelling wakes the sleeping client.
  server.handle(failThenOk(1, 503, "100"));
  support::Context ctx;
  auto c = clientFor(server.origin());
  auto start = Clock::now();
  auto canceller = cancelAfter(ctx, 200ms);
  EXPECT_TRUE(interrupted(c.Get(ctx, "s")));
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(server.count(), 1u);
}

TEST(ClientCancel, EndsBackoffWait) {
  RawServer server(100);
  support::Context ctx;
  auto c = clientFor(server.origin());
  auto start = Clock::now();
  // The first attempt fails at once and the second follows after at least 0.5 s. Left alone, the
  // second wait would last until 1.5 s or later, which is why the limit below is 1500 ms.
  auto canceller = cancelAfter(ctx, 700ms);  // during the second wait (1 s)
  EXPECT_TRUE(interrupted(c.Get(ctx, "s")));
  EXPECT_LT(Clock::now() - start, 1500ms);
  EXPECT_EQ(server.acceptedAtLeast(2), 2);
}

TEST(ClientCancel, AbortsRequestInFlight) {
  struct Case {
    const char* name;
    bool headersFirst;  // the answer's headers arrive, then its body stalls
  };
  for (const auto& tc : {Case{"no answer yet", false}, Case{"body stalls", true}}) {
    SCOPED_TRACE(tc.name);
    TestServer server;
    // Holding `tc` by reference is fine because the server is destroyed at the end of the same
    // loop pass.
    server.handle([&server, &tc](const httplib::Request&, httplib::Response& res, int) {
      if (!tc.headersFirst) {
        // Stalls for up to 20 seconds, but the server's destructor releases it early, so a passing
        // test does not sit out the full time.
        server.waitReleased(20s);
        return res.set_content("{}", "application/json");
      }
      res.set_chunked_content_provider("application/json", [&server](size_t, httplib::DataSink& sink) {
        // Sending one byte gets the headers out and leaves the client in the middle of reading a
        // JSON array.
        sink.write("[", 1);
        server.waitReleased(20s);
        return false;
      });
    });
    support::Context ctx;
    auto c = clientFor(server.origin());
    auto start = Clock::now();
    auto canceller = cancelAfter(ctx, 200ms);
    EXPECT_TRUE(interrupted(c.Get(ctx, "s")));
    // Well below the 20 second stall, so the call cannot have returned because the handler
    // finished.
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(server.count(), 1u);
  }
}

}  // namespace

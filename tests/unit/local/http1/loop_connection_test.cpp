// Requests the server's event loop carries itself: a front server whose router sends requests
// without a body to an upstream HTTP server on 127.0.0.1. Whole answers come back from the loop
// with the upstream connection kept; streams, large or late answers and failures are finished on
// a thread where the loop left them; the client sees the same either way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "local/http1/proxy.h"
#include "local/http1/server.h"
#include "support/raw_http.h"

namespace {

using namespace std::chrono_literals;
using local::http1::BodyLength;
using local::http1::Connection;
using local::http1::Exchange;
using local::http1::ProxyOutcome;

void upstreamAnswers(Exchange& ex) {
  const std::string& t = ex.request().target;
  if (t == "/whole") return ex.start(200, {}, {{"X-Up", "1"}, {"Keep-Alive", "timeout=9"}}, BodyLength{13}),
                            (void)ex.write("whole answer\n");
  if (t == "/nocontent") return ex.start(204, {}, {{"ETag", "\"v\""}}, BodyLength{0});
  if (t == "/split") {  // the head, then the body a little later
    ex.start(200, {}, {}, BodyLength{5});
    ex.flush();
    std::this_thread::sleep_for(50ms);
    (void)ex.write("later");
    return;
  }
  if (t == "/stream") {
    ex.start(200, {}, {}, BodyLength{});
    (void)ex.write("a");
    std::this_thread::sleep_for(50ms);
    (void)ex.write("b");
    return;
  }
  if (t == "/big") return ex.reply(200, std::string(300 * 1024, 'x'));
  if (t == "/late") std::this_thread::sleep_for(600ms);
  if (t == "/close") ex.closeAfter();
  ex.reply(200, "upstream " + t + "\n");
}

class LoopExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    auto up = local::http1::Server::listen({}, upstreamAnswers);
    ASSERT_TRUE(up.has_value()) << up.error();
    upstream_ = std::move(*up);
    upstream_->start();
    auto front = local::http1::Server::listen(
        {}, [this](Exchange& ex) { ++handled_, ex.reply(200, "handler\n"); },
        [this](const local::http1::RequestHead& r) { return route(r); });
    ASSERT_TRUE(front.has_value()) << front.error();
    front_ = std::move(*front);
    front_->start();
  }

  std::optional<local::http1::Route> route(const local::http1::RequestHead& r) {
    if (r.target == "/handler") return std::nullopt;
    auto c = pool_.take();
    if (!c) {
      auto connected = Connection::connectLoopback(upstream_->port(), front_->stopSignal());
      if (!connected) return std::nullopt;
      c = std::make_unique<Connection>(std::move(*connected));
    }
    local::http1::Route route;
    route.upstream = std::move(c);
    route.head = local::http1::forwardedRequest(r);
    route.timeLimit = 300ms;
    route.keep = [this](std::unique_ptr<Connection> c) { ++kept_, pool_.give(std::move(c)); };
    route.finish = [this](Exchange& ex, std::unique_ptr<Connection> c, local::http1::Deadline headBy) {
      ++finished_;
      auto r = local::http1::passAnswer(ex, *c, headBy);
      if (r.outcome == ProxyOutcome::noHead) ex.reply(504, "late\n");
      else if (r.outcome == ProxyOutcome::stopped) ex.reply(503, "stopping\n");
      else if (r.outcome != ProxyOutcome::answered && !ex.started()) ex.reply(502, "bad\n");
      else if (r.upstreamReusable) ++kept_, pool_.give(std::move(c));
    };
    return route;
  }

  local::http1::ConnectionPool pool_{64, std::chrono::milliseconds(20000)};
  std::unique_ptr<local::http1::Server> upstream_;
  std::unique_ptr<local::http1::Server> front_;
  std::atomic<int> handled_{0}, finished_{0}, kept_{0};
};

TEST_F(LoopExchange, WholeAnswersComeFromTheLoopAndTheRestFromAThread) {
  struct Case {
    const char* request;
    int status;
    std::string body;
    bool onThread;      // finished on a thread rather than in the loop
    bool upstreamKept;  // the upstream connection went back to the pool
    bool bodyless = false;
  };
  const Case cases[] = {
      {"GET /whole HTTP/1.1\r\n\r\n", 200, "whole answer\n", false, true},
      {"HEAD /whole HTTP/1.1\r\n\r\n", 200, "", false, true, true},
      {"GET /nocontent HTTP/1.1\r\n\r\n", 204, "", false, true},
      {"GET /split HTTP/1.1\r\n\r\n", 200, "later", false, true},
      {"GET /close HTTP/1.1\r\n\r\n", 200, "upstream /close\n", false, false},
      {"GET /stream HTTP/1.1\r\n\r\n", 200, "ab", true, true},
      {"GET /big HTTP/1.1\r\n\r\n", 200, std::string(300 * 1024, 'x'), true, true},
      {"GET /late HTTP/1.1\r\n\r\n", 504, "late\n", true, false},
      {"GET /handler HTTP/1.1\r\n\r\n", 200, "handler\n", false, false},
      {"POST /whole HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", 200, "handler\n", false, false},
      {"GET /whole HTTP/1.1\r\nConnection: close\r\n\r\n", 200, "handler\n", false, false},
  };
  for (const auto& c : cases) {
    int finished = finished_, kept = kept_;
    rawhttp::Connection conn(front_->port());
    ASSERT_TRUE(conn.send(c.request)) << c.request;
    auto a = conn.read(c.bodyless, 5000);
    EXPECT_EQ(a.status, c.status) << c.request;
    EXPECT_EQ(a.body, c.body) << c.request;
    EXPECT_TRUE(a.complete) << c.request;
    // The loop and the thread finish on the same terms, so the counts are read after the answer.
    for (int i = 0; i < 100 && kept_ == kept && c.upstreamKept; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(finished_ - finished, c.onThread ? 1 : 0) << c.request;
    EXPECT_EQ(kept_ - kept, c.upstreamKept ? 1 : 0) << c.request;
    if (std::string(c.request).starts_with("GET /whole HTTP/1.1\r\n\r\n")) {
      EXPECT_EQ(a.header("x-up"), "1");
      EXPECT_FALSE(a.header("keep-alive")) << "a hop-by-hop header of the upstream's connection";
      EXPECT_EQ(a.header("content-length"), "13");
    }
    if (c.bodyless) {
      EXPECT_EQ(a.header("content-length"), "13") << "HEAD tells the length of GET";
    }
    if (c.status == 204) {
      EXPECT_FALSE(a.header("content-length"));
    }
  }
  EXPECT_EQ(handled_, 3);
}

TEST_F(LoopExchange, RequestsSentTogetherAreAnsweredInOrderAcrossLoopAndThreads) {
  rawhttp::Connection c(front_->port());
  ASSERT_TRUE(c.send("GET /whole HTTP/1.1\r\n\r\nGET /handler HTTP/1.1\r\n\r\nGET /stream HTTP/1.1\r\n\r\n"
                     "GET /nocontent HTTP/1.1\r\n\r\nGET /one HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(c.read().body, "whole answer\n");
  EXPECT_EQ(c.read().body, "handler\n");
  EXPECT_EQ(c.read().body, "ab");
  EXPECT_EQ(c.read().status, 204);
  auto last = c.read();
  EXPECT_EQ(last.body, "upstream /one\n");
  EXPECT_FALSE(last.closed);
  // And the connection goes on after the loop has waited for it again.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(c.send("GET /two HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(c.read().body, "upstream /two\n");

  // More requests at once than one read takes, all there while the loop waits for an answer: no
  // new event tells of those left in the socket after the first read.
  // (Long heads, so that few answers come back: the client reads them only once it has sent all.)
  constexpr int kMany = 300;
  ASSERT_TRUE(c.send("GET /split HTTP/1.1\r\n\r\n"));
  std::this_thread::sleep_for(10ms);
  std::string many;
  for (int i = 0; i < kMany; ++i) many += "GET /whole HTTP/1.1\r\nX-Pad: " + std::string(220, 'p') + "\r\n\r\n";
  ASSERT_GT(many.size(), 64u * 1024);
  ASSERT_TRUE(c.send(many));
  EXPECT_EQ(c.read().body, "later");
  int answered = 0;
  while (answered < kMany && c.read(false, 5000).body == "whole answer\n") ++answered;
  EXPECT_EQ(answered, kMany);
}

TEST_F(LoopExchange, AClientThatLeavesOrAStopEndsNothingElse) {
  {
    rawhttp::Connection gone(front_->port());
    ASSERT_TRUE(gone.send("GET /split HTTP/1.1\r\n\r\n"));
  }  // closed while the loop waits for the answer, which then has nowhere to go
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rawhttp::exchange(front_->port(), "GET /whole HTTP/1.1\r\n\r\n", false, 5000).body, "whole answer\n");

  // A stop ends the connections the loop holds; an exchange under way among them is answered.
  rawhttp::Connection waiting(front_->port());
  ASSERT_TRUE(waiting.send("GET /late HTTP/1.1\r\n\r\n"));
  rawhttp::Connection idle(front_->port());
  std::this_thread::sleep_for(10ms);
  auto started = std::chrono::steady_clock::now();
  front_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  auto told = waiting.read(false, 2000);
  EXPECT_EQ(told.status, 503);
  EXPECT_EQ(told.body, "stopping\n");
  EXPECT_TRUE(told.closed || waiting.closedWithin(2000));
  EXPECT_TRUE(idle.closedWithin(2000));
}

}  // namespace

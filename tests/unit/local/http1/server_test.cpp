// The apps port's HTTP/1.1 server, driven with raw bytes on 127.0.0.1: bodies of every framing
// arrive as sent, answers go out as they are written, connections stay open as HTTP says, and
// idle connections, oversized messages or a stop never hold up anything else.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "local/http1/server.h"
#include "support/raw_http.h"

namespace {

using local::http1::BodyLength;
using local::http1::Exchange;

std::string drainBody(Exchange& ex, std::string* error = nullptr) {
  std::string body;
  for (;;) {
    auto piece = ex.readBody();
    if (!piece) {
      if (error) *error = piece.error() == local::http1::BodyError::tooLarge ? "too large" : "broken";
      return body;
    }
    if (piece->empty()) return body;
    body += *piece;
  }
}

// Echoes what it was sent: method, target, header lines and body.
void echo(Exchange& ex) {
  std::string error;
  std::string body = drainBody(ex, &error);
  if (!error.empty()) return ex.reply(error == "too large" ? 413 : 400, error);
  std::string out = ex.request().method + " " + ex.request().target + "\n";
  for (const auto& h : ex.request().headers) out += h.name + "=" + h.value + "\n";
  ex.reply(200, out + "body=" + body);
}

class Http1Server : public ::testing::Test {
 protected:
  void serve(local::http1::Handler handler, local::http1::ServerOptions options = {}) {
    auto s = local::http1::Server::listen(options, std::move(handler));
    ASSERT_TRUE(s.has_value()) << s.error();
    server_ = std::move(*s);
    server_->start();
  }
  int port() const { return server_->port(); }
  std::unique_ptr<local::http1::Server> server_;
};

TEST_F(Http1Server, KeptAliveAndPipelinedRequestsAreAnsweredInOrder) {
  serve(echo);
  rawhttp::Connection c(port());
  ASSERT_TRUE(c.send("GET /one HTTP/1.1\r\nHost: a\r\nX-Pct: a%20b\r\nX-Empty:\r\n\r\n"
                     "POST /two HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"
                     "\r\nPUT /three HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "2;ext=1\r\nde\r\n1\r\nf\r\n0\r\nX-Trailer: t\r\n\r\n"));
  auto one = c.read();
  EXPECT_EQ(one.body, "GET /one\nHost=a\nX-Pct=a%20b\nX-Empty=\nbody=");
  auto two = c.read();
  EXPECT_EQ(two.body, "POST /two\nHost=a\nContent-Length=3\nbody=abc");
  auto three = c.read();
  EXPECT_EQ(three.body, "PUT /three\nHost=a\nTransfer-Encoding=chunked\nbody=def");
  EXPECT_FALSE(three.closed);

  // HTTP/1.0 closes unless asked not to; "close" closes after the answer.
  rawhttp::Connection old(port());
  ASSERT_TRUE(old.send("GET / HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE(old.read().closed);
  rawhttp::Connection closing(port());
  ASSERT_TRUE(closing.send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(closing.read().header("connection"), "close");
  EXPECT_TRUE(closing.closedWithin(2000));
}

TEST_F(Http1Server, ABodySentInPiecesArrivesWhole) {
  serve(echo);
  rawhttp::Connection c(port());
  std::string request =
      "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n";
  // Every split point of the chunk framing, one byte at a time.
  for (char ch : request) {
    ASSERT_TRUE(c.send(std::string(1, ch)));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  auto a = c.read();
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.body.ends_with("body=helloabcdefghijklmnopqrstuvwxyz")) << a.body;
}

TEST_F(Http1Server, AnswersGoOutAsTheyAreWritten) {
  // Shared with the handler, whose thread may still look at it after this test body has returned.
  auto firstSeen = std::make_shared<std::atomic<bool>>(false);
  serve([firstSeen](Exchange& ex) {
    if (ex.request().target == "/stream") {
      ex.start(200, {}, {{"Content-Type", "text/plain"}}, BodyLength{});
      ex.write("first\n");
      // The second part is written only once the client has the first one.
      for (int i = 0; i < 1000 && !*firstSeen; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ex.write("second\n");
    } else if (ex.request().target == "/short") {
      ex.start(200, {}, {}, BodyLength{10});
      ex.write("12345");
    } else {
      int status = std::stoi(ex.request().target.substr(1));
      ex.start(status, {}, {{"ETag", "\"v1\""}}, BodyLength{26});
      ex.write("abcdefghijklmnopqrstuvwxyz");
    }
  });
  {
    rawhttp::Connection c(port());
    ASSERT_TRUE(c.send("GET /stream HTTP/1.1\r\n\r\n"));
    // The handler writes its second part only after the client has the first one.
    auto a = c.read(false, 1000);
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.chunked);
    EXPECT_EQ(a.body, "first\n");
    EXPECT_FALSE(a.complete);
    *firstSeen = true;
  }
  rawhttp::Connection c(port());
  ASSERT_TRUE(c.send("HEAD /200 HTTP/1.1\r\n\r\n"));
  auto head = c.read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "26") << "the length of the GET answer";
  EXPECT_FALSE(head.closed);

  // Statuses without a body send none, and the connection goes on.
  for (const char* status : {"204", "304"}) {
    ASSERT_TRUE(c.send(std::string("GET /") + status + " HTTP/1.1\r\n\r\n"));
    auto a = c.read();
    EXPECT_EQ(a.status, std::stoi(status));
    EXPECT_TRUE(a.body.empty());
    EXPECT_FALSE(a.header("content-length"));
    EXPECT_FALSE(a.header("transfer-encoding"));
    EXPECT_EQ(a.header("etag"), "\"v1\"");
  }
  ASSERT_TRUE(c.send("GET /200 HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(c.read().body, "abcdefghijklmnopqrstuvwxyz");

  // An answer that ends short of its length is cut: the client sees it incomplete.
  ASSERT_TRUE(c.send("GET /short HTTP/1.1\r\n\r\n"));
  auto cut = c.read(false, 5000);
  EXPECT_FALSE(cut.complete);
}

TEST_F(Http1Server, ContinueIsSentOnlyWhenTheBodyIsWanted) {
  serve([](Exchange& ex) {
    if (ex.request().target == "/refuse") return ex.reply(403, "no\n");
    echo(ex);
  });
  rawhttp::Connection c(port());
  ASSERT_TRUE(c.send("PUT /take HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(c.read(false, 5000, true).status, 100);
  ASSERT_TRUE(c.send("ok"));
  EXPECT_TRUE(c.read().body.ends_with("body=ok"));

  // Refused before the body: no 100, and the connection closes as the body may still come.
  rawhttp::Connection r(port());
  ASSERT_TRUE(r.send("PUT /refuse HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  auto refused = r.read(false, 5000, true);
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(refused.closed);
}

TEST_F(Http1Server, OversizedOrAmbiguousRequestsAreRefused) {
  local::http1::ServerOptions options;
  options.maxBody = 1000;
  options.maxHead = 2000;
  serve(echo, options);
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"a length past the limit", "POST / HTTP/1.1\r\nContent-Length: 1001\r\n\r\n", 413},
      {"chunks past the limit", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" + std::string(1001, 'x') + "\r\n0\r\n\r\n", 413},
      {"a length and chunks", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"a chunk size that is not hex", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"a head past the limit", "GET / HTTP/1.1\r\nX-Big: " + std::string(3000, 'b') + "\r\n\r\n", 431},
      {"HTTP/2 as text", "GET / HTTP/2.0\r\n\r\n", 505},
  };
  for (const auto& c : cases) {
    rawhttp::Connection conn(port());
    ASSERT_TRUE(conn.send(c.request)) << c.what;
    auto a = conn.read(false, 5000);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    EXPECT_TRUE(a.closed || conn.closedWithin(2000)) << c.what;
  }
}

TEST_F(Http1Server, IdleConnectionsDoNotHoldUpOthersAndStopEndsEverything) {
  std::atomic<int> reading{0};
  serve([&](Exchange& ex) {
    if (ex.request().target == "/upload") {
      ++reading;
      drainBody(ex);  // the client never ends its body: only the stop ends this
      return ex.reply(200, "ended\n");
    }
    ex.reply(200, "hi\n");
  });
  // Far more kept-alive, idle connections than threads a fixed pool would have.
  std::vector<std::unique_ptr<rawhttp::Connection>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<rawhttp::Connection>(port()));
    ASSERT_TRUE(idle.back()->send("GET / HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(idle.back()->read(false, 5000).status, 200) << i;
  }
  EXPECT_EQ(rawhttp::exchange(port(), "GET / HTTP/1.1\r\n\r\n", false, 5000).status, 200);

  rawhttp::Connection upload(port());
  ASSERT_TRUE(upload.send("POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n"));
  for (int i = 0; i < 200 && reading == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto started = std::chrono::steady_clock::now();
  server_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_TRUE(upload.closedWithin(2000));
  EXPECT_TRUE(idle.front()->closedWithin(2000));
}

}  // namespace

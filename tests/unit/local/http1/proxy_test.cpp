// One exchange passed through: a front server forwards each request to an upstream that answers
// with raw bytes of its choosing, and the test reads what the client gets and what the proxy
// reports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "local/http1/proxy.h"
#include "local/http1/server.h"
#include "support/raw_http.h"

namespace {

using local::http1::ProxyOutcome;

// An upstream that reads one request head (and the body its test expects) per connection and
// answers with the bytes it is given; it remembers what it read.
class ScriptedUpstream {
 public:
  explicit ScriptedUpstream(std::string answer, int closeAfterMs = -1)
      : answer_(std::move(answer)), closeAfterMs_(closeAfterMs) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedUpstream() {
    done_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  bool sawClose() const { return sawClose_; }

 private:
  void run() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0 || done_) return;
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string got;
    char buf[4096];
    // Everything that arrives within a moment of the head is taken as the request.
    for (;;) {
      pollfd q{c, POLLIN, 0};
      int wait = got.find("\r\n\r\n") == std::string::npos ? 5000 : 100;
      if (::poll(&q, 1, wait) <= 0) break;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      received_ = got;
    }
    (void)!::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    if (closeAfterMs_ >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(closeAfterMs_));
    } else {
      // Keeps the connection until the proxy closes it (a client that left), at most 10 s.
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 10000) > 0 && ::recv(c, buf, sizeof buf, 0) <= 0) sawClose_ = true;
    }
    ::close(c);
  }

  std::string answer_;
  int closeAfterMs_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::atomic<bool> sawClose_{false};
  std::mutex mu_;
  std::string received_;
};

class Http1Proxy : public ::testing::Test {
 protected:
  // A front server that forwards every request to `upstream` with a time limit of `limitMs`.
  void front(int upstreamPort, int limitMs = 2000) {
    auto s = local::http1::Server::listen({}, [this, upstreamPort, limitMs](local::http1::Exchange& ex) {
      auto c = local::http1::Connection::connectLoopback(upstreamPort, ex.stopSignal());
      ASSERT_TRUE(c.has_value());
      auto head = local::http1::forwardedRequest(ex.request());
      auto r = local::http1::forward(ex, *c, std::move(head), std::chrono::milliseconds(limitMs));
      outcome_ = r.outcome;
      reusable_ = r.upstreamReusable;
      if (!ex.started()) ex.reply(599, "reported\n");
    });
    ASSERT_TRUE(s.has_value());
    server_ = std::move(*s);
    server_->start();
  }
  std::unique_ptr<local::http1::Server> server_;
  std::atomic<ProxyOutcome> outcome_{ProxyOutcome::answered};
  std::atomic<bool> reusable_{false};
};

TEST_F(Http1Proxy, HeadersOfEachConnectionStayBehindAndFramingIsRedone) {
  // The upstream answers until it closes, with hop-by-hop headers of its own.
  ScriptedUpstream up("HTTP/1.1 200 OK\r\nConnection: close, X-Conn-Only\r\nX-Conn-Only: 1\r\n"
                      "Keep-Alive: timeout=5\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\nuntil the end",
                      0);
  front(up.port());
  auto a = rawhttp::exchange(server_->port(),
                             "POST /p?q=1 HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, X-Private\r\n"
                             "X-Private: p\r\nTE: trailers\r\nExpect: 100-continue\r\nX-Pct: a%20b\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "until the end");
  EXPECT_TRUE(a.chunked) << "an answer that ends with its connection is chunked on the client's";
  EXPECT_EQ(a.all("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_FALSE(a.header("x-conn-only"));
  EXPECT_FALSE(a.header("keep-alive"));
  EXPECT_EQ(outcome_, ProxyOutcome::answered);
  EXPECT_FALSE(reusable_);
  std::string got = up.received();
  EXPECT_TRUE(got.starts_with("POST /p?q=1 HTTP/1.1\r\nHost: h\r\nX-Pct: a%20b\r\nTransfer-Encoding: chunked\r\n\r\n"))
      << got;
  EXPECT_TRUE(got.ends_with("3\r\nabc\r\n0\r\n\r\n")) << got;
  for (const char* gone : {"X-Private", "TE:", "Expect", "Connection"}) EXPECT_EQ(got.find(gone), std::string::npos) << gone;
}

TEST_F(Http1Proxy, FailuresBeforeTheHeadAreReportedNotAnswered) {
  struct Case {
    const char* what;
    std::string answer;
    int closeAfterMs;
    ProxyOutcome outcome;
  };
  const Case cases[] = {
      {"closed without a byte", "", 0, ProxyOutcome::upstreamClosed},
      {"no head in time", "", 3000, ProxyOutcome::noHead},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", 0, ProxyOutcome::badHead},
      {"a body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0, ProxyOutcome::upstreamCut},
      {"chunks cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", 0,
       ProxyOutcome::upstreamCut},
  };
  for (const auto& c : cases) {
    ScriptedUpstream up(c.answer, c.closeAfterMs);
    front(up.port(), 500);
    auto a = rawhttp::exchange(server_->port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n", false, 5000);
    EXPECT_EQ(outcome_, c.outcome) << c.what;
    if (c.outcome == ProxyOutcome::upstreamCut) {
      EXPECT_EQ(a.status, 200) << c.what;
      EXPECT_FALSE(a.complete) << c.what << ": the client must see the answer cut";
    } else {
      EXPECT_EQ(a.status, 599) << c.what << ": nothing was sent before the caller's answer";
    }
    server_->stop();
  }
}

TEST_F(Http1Proxy, AClientThatLeavesClosesTheUpstreamOfASilentStream) {
  // The upstream sends a head and one chunk, then nothing: only the client's leaving ends it.
  ScriptedUpstream up("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
  front(up.port());
  {
    rawhttp::Connection c(server_->port());
    ASSERT_TRUE(c.send("GET /events HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto a = c.read(false, 500);
    EXPECT_EQ(a.body, "first");
  }
  for (int i = 0; i < 300 && !up.sawClose(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(up.sawClose());
  EXPECT_EQ(outcome_, ProxyOutcome::clientGone);
}

}  // namespace

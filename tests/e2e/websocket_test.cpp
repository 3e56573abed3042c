// WebSockets through the apps port: a worker accepts an upgrade with ctx.upgradeWebSocket, and
// vmr-local passes the connection through by the request's Host until either side closes. The
// engine's own WebSocket client checks what a real client sees; a client that writes frames as
// bytes checks fragmentation, control frames, refusals, a client that vanishes and back-pressure.
#ifdef VMR_LOCAL_BINARY

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "e2e/runtime_fixture.h"
#include "e2e/websocket_wire.h"
#include "support/raw_http.h"
#include "support/test_util.h"

namespace {

using ::testing::HasSubstr;

const std::string kFixtures = std::string(VMR_FIXTURES_DIR) + "/websocket";

class WebSocketTest : public e2e::RuntimeService {
 protected:
  void SetUp() override {
    e2e::RuntimeService::SetUp();
    ASSERT_NO_FATAL_FAILURE(createStack());
    ASSERT_NO_FATAL_FAILURE(deployEcho());
  }

  // The echo worker, with a time limit of one second: a connection that outlived it shows that
  // the limit stops at the 101.
  void deployEcho(const std::string& code = testutil::readFile(kFixtures + "/echo_worker.mjs")) {
    ASSERT_GT(deploy(R"({"version": 1, "stack": "demo", "environments": {"production": {}},
      "resources": {"ws": {"kind": "worker", "main": "ws.mjs", "timeout_ms": 1000}}})",
                     {{"ws", code}}),
              0);
    ASSERT_TRUE(eventually([&] { return call(host(), "/up").status == 200; }));
  }

  std::string host() { return builtinHost("ws"); }
  int apps() { return service().appsPort(); }

  // The engine's WebSocket client running `scenario` against `path`: the JSON line it printed.
  std::string engineClient(const std::string& scenario, const std::string& path) {
    auto r = testutil::runProcess({VMR_TEST_ENGINE, kFixtures + "/client.mjs", "ws://" + host() + path, scenario});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return r.out;
  }

  // What the worker saw of the socket opened with ?name=NAME, once it has closed (or after 10 s).
  std::string eventsOf(const std::string& name) {
    e2e::Answer a;
    eventually([&] {
      a = call(host(), "/events?name=" + name);
      return a.body.find("\"close\"") != std::string::npos;
    }, 10);
    return a.body;
  }

  std::unique_ptr<wswire::Client> open(const std::string& target, const std::string& extra = "") {
    auto c = std::make_unique<wswire::Client>(apps(), host(), target, extra);
    EXPECT_EQ(c->status, 101) << c->head;
    return c;
  }
};

TEST_F(WebSocketTest, TheEnginesClientGetsEachKindOfMessageBack) {
  std::string out = engineClient("echo", "/echo?name=echo");
  // The subprotocol the worker chose, each message back as sent (text, empty, bytes, no bytes,
  // 1 MiB of bytes, 1 MiB of UTF-8), and a close the worker answered with the client's code.
  EXPECT_EQ(out,
            R"({"protocol":"chat","echoes":[{"kind":"text","size":14,"same":true},{"kind":"text","size":0,"same":true},)"
            R"({"kind":"binary","size":3,"same":true},{"kind":"binary","size":0,"same":true},)"
            R"({"kind":"binary","size":1048576,"same":true},{"kind":"text","size":524288,"same":true}],)"
            R"("close":{"code":1000,"reason":"bye","wasClean":true}})"
            "\n");
  EXPECT_EQ(eventsOf("echo"), R"([{"type":"open","protocol":"chat"},{"type":"close","code":1000,"reason":"bye","wasClean":true}])");
}

TEST_F(WebSocketTest, EitherSideClosesWithItsCodeAndReason) {
  EXPECT_EQ(engineClient("client-closes", "/?name=client"),
            R"({"close":{"code":4001,"reason":"client done","wasClean":true}})" "\n");
  EXPECT_EQ(eventsOf("client"),
            R"([{"type":"open","protocol":""},{"type":"close","code":4001,"reason":"client done","wasClean":true}])");

  EXPECT_EQ(engineClient("worker-closes", "/?name=worker"),
            R"({"close":{"code":4002,"reason":"worker done","wasClean":true}})" "\n");
  // The worker's close event has the code the client answered with.
  EXPECT_THAT(eventsOf("worker"), HasSubstr(R"({"type":"close","code":4002,"reason":"","wasClean":true})"));
}

TEST_F(WebSocketTest, FragmentsJoinAndPingsBetweenThemArePongedAtOnce) {
  auto c = open("/?name=fragments");
  // "wörld" is split inside the two bytes of its "ö": only the whole message is UTF-8.
  std::string text = "Hello, w\xc3\xb6rld";
  ASSERT_TRUE(c->send(wswire::frame(wswire::kText, text.substr(0, 9), false)));
  ASSERT_TRUE(c->send(wswire::frame(wswire::kPing, "p1")));
  ASSERT_TRUE(c->send(wswire::frame(wswire::kContinuation, text.substr(9, 1), false)));
  ASSERT_TRUE(c->send(wswire::frame(wswire::kContinuation, text.substr(10))));
  ASSERT_TRUE(c->send(wswire::frame(wswire::kBinary, std::string("\x00\x01", 2), false)));
  ASSERT_TRUE(c->send(wswire::frame(wswire::kContinuation, std::string(70000, '\x02'))));

  auto pong = c->next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->op, wswire::kPong);
  EXPECT_EQ(pong->payload, "p1");
  auto joined = c->next();
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->op, wswire::kText);
  EXPECT_TRUE(joined->fin);
  EXPECT_FALSE(joined->masked);  // a server never masks
  EXPECT_EQ(joined->payload, text);
  auto bytes = c->next();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->op, wswire::kBinary);
  EXPECT_EQ(bytes->payload, std::string("\x00\x01", 2) + std::string(70000, '\x02'));

  // A close from the client is answered with its code, and the server ends the connection.
  ASSERT_TRUE(c->send(wswire::frame(wswire::kClose, wswire::closeBody(1000, "done"))));
  auto close = c->next();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->op, wswire::kClose);
  EXPECT_EQ(close->closeCode(), 1000);
  EXPECT_TRUE(c->closedWithin(5000));
  EXPECT_THAT(eventsOf("fragments"), HasSubstr(R"({"type":"close","code":1000,"reason":"done","wasClean":true})"));
}

TEST_F(WebSocketTest, WhatAClientMayNotSendClosesWithItsCode) {
  struct Refusal {
    std::string name;
    std::string bytes;
    int code;
  };
  const std::vector<Refusal> refusals = {
      {"unmasked", wswire::frame(wswire::kText, "hi", true, false), 1002},
      {"not-utf8", wswire::frame(wswire::kText, "ok \xff\xfe"), 1007},
      {"overlong-utf8", wswire::frame(wswire::kText, "\xc0\xaf"), 1007},
      {"close-reason-not-utf8", wswire::frame(wswire::kClose, wswire::closeBody(1000, "\xff")), 1007},
      // Refused from its head alone: the 16 MiB and one byte it announces never come.
      {"frame-too-large", wswire::frame(wswire::kBinary, "", true, true, 0, 16 * 1024 * 1024 + 1), 1009},
      {"message-too-large", wswire::frame(wswire::kBinary, std::string(9 * 1024 * 1024, 'x'), false) +
                                wswire::frame(wswire::kContinuation, "", true, true, 0, 8 * 1024 * 1024),
       1009},
      {"reserved-bit", wswire::frame(wswire::kText, "hi", true, true, 4), 1002},
      {"unknown-opcode", wswire::frame(3, "hi"), 1002},
      {"long-ping", wswire::frame(wswire::kPing, std::string(126, 'p')), 1002},
      {"fragmented-ping", wswire::frame(wswire::kPing, "p", false), 1002},
      {"lone-continuation", wswire::frame(wswire::kContinuation, "hi"), 1002},
      {"message-inside-message", wswire::frame(wswire::kText, "a", false) + wswire::frame(wswire::kText, "b"), 1002},
      {"close-code-1005", wswire::frame(wswire::kClose, wswire::closeBody(1005)), 1002},
      {"close-one-byte", wswire::frame(wswire::kClose, "\x03"), 1002},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto c = open("/?name=" + r.name);
    ASSERT_TRUE(c->send(r.bytes));
    auto close = c->next();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->op, wswire::kClose);
    EXPECT_EQ(close->closeCode(), r.code);
    EXPECT_TRUE(c->closedWithin(5000));
    // The worker hears of it: an error, then a close with the same code.
    EXPECT_THAT(eventsOf(r.name), HasSubstr(R"({"type":"error"},{"type":"close","code":)" + std::to_string(r.code)));
  }
  // None of it troubled the worker.
  EXPECT_EQ(call(host(), "/up").status, 200);
}

TEST_F(WebSocketTest, EndingOneSideEndsTheOther) {
  // A client that vanishes without a close frame: the worker's socket closes, uncleanly.
  {
    auto c = open("/?name=vanished");
    ASSERT_TRUE(c->send(wswire::frame(wswire::kText, "still here?")));
    ASSERT_TRUE(c->next());
    c->closeNow();
    EXPECT_EQ(eventsOf("vanished"),
              R"([{"type":"open","protocol":""},{"type":"close","code":1006,"reason":"","wasClean":false}])");
  }
  // A version replaced by a deployment closes its sockets as a server going away (1001), so
  // that clients reconnect to the new one; the connection ends once the client answers.
  {
    auto c = open("/?name=replaced");
    ASSERT_TRUE(c->send(wswire::frame(wswire::kText, "ping")));
    ASSERT_TRUE(c->next());
    ASSERT_NO_FATAL_FAILURE(deployEcho(testutil::readFile(kFixtures + "/echo_worker.mjs") + "\n// v2\n"));
    auto close = c->next();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->op, wswire::kClose);
    EXPECT_EQ(close->closeCode(), 1001);
    ASSERT_TRUE(c->send(wswire::frame(wswire::kClose, wswire::closeBody(1001))));
    EXPECT_TRUE(c->closedWithin(5000));
  }
  // A worker's process that ends (past its memory, say) ends its clients' connections at once.
  auto c = open("/?name=killed");
  ASSERT_TRUE(c->send(wswire::frame(wswire::kText, "exit")));
  EXPECT_TRUE(c->closedWithin(5000));
  EXPECT_EQ(call(host(), "/up").status, 200);
}

TEST_F(WebSocketTest, StoppingEndsOpenSocketsAndVmrLocalWithThem) {
  std::vector<std::unique_ptr<wswire::Client>> open;
  for (int i = 0; i < 3; ++i) open.push_back(this->open("/?name=stop" + std::to_string(i)));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(stopService(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  for (auto& c : open) EXPECT_TRUE(c->closedWithin(2000));
}

TEST_F(WebSocketTest, AnOpenSocketOutlivesTheTimeLimitAndTheKeepAlive) {
  auto c = open("/?name=idle");
  // Past the worker's time limit (1 s) and the apps port's idle keep-alive (5 s).
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));
  ASSERT_TRUE(c->send(wswire::frame(wswire::kText, "after a while")));
  auto back = c->next();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload, "after a while");
  EXPECT_EQ(testutil::readFile(logFile()).find("ran past the time limit"), std::string::npos);
}

TEST_F(WebSocketTest, AClientThatStopsReadingFillsTheWorkersBuffer) {
  auto c = open("/?name=flood");
  ASSERT_TRUE(c->send(wswire::frame(wswire::kText, "flood")));
  // The worker sends 1 MiB messages while nothing is read, until 8 MiB wait in its socket: what
  // vmr-local and the kernel hold between them is bounded, the rest stays with the worker.
  e2e::Answer state;
  ASSERT_TRUE(eventually([&] {
    state = call(host(), "/flood");
    return state.body.find("\"done\":true") != std::string::npos;
  })) << state.body;
  auto flood = e2e::parseJson(state.body);
  std::int64_t sent = e2e::num(e2e::required(flood, {"sent"}));
  EXPECT_GE(e2e::num(e2e::required(flood, {"maxBuffered"})), 8 * 1024 * 1024) << state.body;
  EXPECT_LT(sent, 96) << "nothing held the worker back: " << state.body;

  // Read again, every message comes whole and in order, and the worker's buffer empties.
  for (std::int64_t i = 0; i < sent; ++i) {
    auto f = c->next();
    ASSERT_TRUE(f) << "message " << i << " of " << sent;
    ASSERT_EQ(f->op, wswire::kBinary);
    ASSERT_EQ(f->payload.size(), 1024u * 1024u);
    ASSERT_EQ(f->payload.find_first_not_of('\x5a'), std::string::npos);
  }
  EXPECT_TRUE(eventually([&] { return call(host(), "/flood").body.find("\"buffered\":0,") != std::string::npos; }, 10));
}

TEST_F(WebSocketTest, AnUpgradeTheWorkerDoesNotAcceptIsAnsweredAsUsual) {
  // The worker's own answer, passed on; the connection goes on as HTTP.
  wswire::Client refused(apps(), host(), "/refuse");
  EXPECT_EQ(refused.status, 403) << refused.head;
  EXPECT_THAT(refused.head, HasSubstr("x-refused: yes"));
  ASSERT_TRUE(refused.send("GET /up HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n"));
  std::string rest = refused.rest();
  EXPECT_TRUE(rest.starts_with("no sockets here\nHTTP/1.1 200 OK\r\n")) << rest;
  EXPECT_TRUE(rest.ends_with("\r\n\r\nup")) << rest;

  // A handshake the worker cannot accept (no Sec-WebSocket-Version): upgradeWebSocket throws,
  // which is the worker's error like any other.
  rawhttp::Connection raw(apps());
  ASSERT_TRUE(raw.send("GET /?name=bad HTTP/1.1\r\nHost: " + host() +
                       "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"));
  auto bad = raw.read();
  EXPECT_EQ(bad.status, 500) << bad.body;
  EXPECT_TRUE(eventually([&] {
    return testutil::readFile(logFile()).find("not a WebSocket handshake") != std::string::npos;
  }, 5));

  // Another protocol is still refused by vmr-local, and the engine's client sees a failure.
  rawhttp::Connection other(apps());
  ASSERT_TRUE(other.send("GET / HTTP/1.1\r\nHost: " + host() + "\r\nConnection: Upgrade\r\nUpgrade: irc/6.9\r\n\r\n"));
  auto notImplemented = other.read();
  EXPECT_EQ(notImplemented.status, 501);
  EXPECT_THAT(notImplemented.body, HasSubstr("irc/6.9"));
  EXPECT_EQ(engineClient("refused", "/refuse"),
            R"({"opened":false,"close":{"code":1006,"reason":"","wasClean":false}})" "\n");
}

TEST_F(WebSocketTest, AWorkerHoldsAtMost256Sockets) {
  std::vector<std::unique_ptr<wswire::Client>> held;
  for (int i = 0; i < 256; ++i) {
    held.push_back(std::make_unique<wswire::Client>(apps(), host(), "/"));
    ASSERT_EQ(held.back()->status, 101) << "socket " << i << ": " << held.back()->head;
  }
  wswire::Client oneTooMany(apps(), host(), "/");
  EXPECT_EQ(oneTooMany.status, 503) << oneTooMany.head;
  EXPECT_THAT(oneTooMany.rest(), HasSubstr("256 WebSocket connections"));
  // Ordinary requests still pass, and a socket that closes makes room.
  EXPECT_EQ(call(host(), "/up").status, 200);
  held.front()->closeNow();
  std::unique_ptr<wswire::Client> again;
  EXPECT_TRUE(eventually([&] {
    again = std::make_unique<wswire::Client>(apps(), host(), "/");
    return again->status == 101;
  }, 10));
}

}  // namespace

#endif  // VMR_LOCAL_BINARY

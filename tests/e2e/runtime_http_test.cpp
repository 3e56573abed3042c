// The apps port speaks HTTP as the worker does: the same requests, sent as bytes to vmr-local and
// to the same worker module on node's own HTTP server, come back with the same status, headers
// and body; streams pass as they are written, statuses without a body go out at once, uploads of
// every framing reach the worker, and the failures the docs name answer what they promise.
#ifdef VMR_LOCAL_BINARY

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "e2e/direct_server.h"
#include "e2e/json_member.h"
#include "e2e/runtime_fixture.h"
#include "support/raw_http.h"
#include "support/test_util.h"

namespace {

using ::testing::HasSubstr;

const std::string kWorkerFile = std::string(VMR_FIXTURES_DIR) + "/runtime/shapes_worker.mjs";
constexpr const char* kHost = "shapes.production.demo.localhost";

// The request's bytes: its line, the Host and `headers` (each ending in CRLF), then `body` as
// given (framed by the headers the case chose).
std::string request(const std::string& method, const std::string& target,
                    const std::string& headers = "", const std::string& body = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: " + kHost + "\r\n" + headers + "\r\n" + body;
}

std::string chunked(const std::vector<std::string>& pieces) {
  std::string out;
  char size[32];
  for (const auto& p : pieces) {
    std::snprintf(size, sizeof size, "%zx\r\n", p.size());
    out += size + p + "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::string patternBytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + (i >> 12)) & 0xff);
  return s;
}

class RuntimeHttpTest : public e2e::RuntimeService {
 protected:
  // Deploys the shapes worker with `limits` (JSON members of the worker) and waits until it answers.
  void deployShapes(const std::string& limits = R"("timeout_ms": 5000)") {
    ASSERT_NO_FATAL_FAILURE(createStack());
    ASSERT_GT(deploy(R"({"version": 1, "stack": "demo", "environments": {"production": {}},
      "resources": {"shapes": {"kind": "worker", "main": "shapes.mjs", )" + limits + "}}}",
                     {{"shapes", testutil::readFile(kWorkerFile)}}),
              0);
    rawhttp::Answer a;
    ASSERT_TRUE(eventually([&] {
      return (a = rawhttp::exchange(service().appsPort(), request("GET", "/status/200"))).status == 200;
    })) << a.status << " " << a.body;
  }

  bool outputHas(const std::string& text) {
    return testutil::readFile(logFile()).find("[demo/production/shapes] " + text) != std::string::npos;
  }
};

// One exchange of the table: what is sent, and what of the answer must hold besides being the
// same on both servers.
struct Case {
  std::string name;
  std::string method;
  std::string bytes;  // the whole request
  bool stream = false;  // the answer is written in parts: chunked, first part well before the end
  bool whole = false;   // a small body made whole: it goes out with its length, not in chunks
};

// The headers whose values a worker chose and a client relies on; framing, Date and Keep-Alive
// belong to each connection.
const std::vector<std::string> kCompared = {
    "content-type",  "location",  "set-cookie",    "etag",     "cache-control", "vary",
    "link",          "x-status",  "x-multi",       "x-unicode", "x-method",     "content-range",
    "accept-ranges", "content-encoding"};

TEST_F(RuntimeHttpTest, EveryShapeComesBackAsNodeItselfAnswersIt) {
  ASSERT_NO_FATAL_FAILURE(deployShapes());
  e2e::DirectServer direct(kWorkerFile);
  ASSERT_GT(direct.port(), 0) << VMR_TEST_ENGINE << " could not serve " << kWorkerFile;

  const std::string big = patternBytes(20 * 1024 * 1024);
  std::vector<std::string> bigPieces;
  for (std::size_t off = 0; off < big.size(); off += 1024 * 1024) bigPieces.push_back(big.substr(off, 1024 * 1024));
  const std::string length = "Content-Length: ";
  const std::vector<Case> cases = {
      {"get with repeated and unusual headers", "GET",
       request("GET", "/echo?q=a%20b&x=1", "X-Custom: one\r\nX-Custom: two\r\nAccept: */*\r\n"
               "Cookie: a=1; b=2\r\nUser-Agent: raw-test/1.0\r\nX-Empty:\r\nAccept-Language: de, en;q=0.5\r\n")},
      {"head", "HEAD", request("HEAD", "/echo")},
      {"post with an empty body", "POST", request("POST", "/echo", length + "0\r\n")},
      {"post with neither length nor chunks", "POST", request("POST", "/echo")},
      {"put with an empty body", "PUT", request("PUT", "/echo", length + "0\r\nContent-Type: text/plain\r\n")},
      {"patch with JSON", "PATCH",
       request("PATCH", "/echo", length + "13\r\nContent-Type: application/json\r\n", R"({"a":[1,2,3]})")},
      {"delete without a body", "DELETE", request("DELETE", "/echo/7")},
      {"delete with a body", "DELETE", request("DELETE", "/echo", length + "4\r\n", "gone")},
      {"options", "OPTIONS", request("OPTIONS", "/echo", "Origin: http://example.test\r\n")},
      {"chunked upload", "POST",
       request("POST", "/echo", "Transfer-Encoding: chunked\r\nContent-Type: text/plain\r\n",
               chunked({"first part, ", "second part, ", std::string(70000, 'x')}))},
      {"20 MiB upload with a length", "POST",
       request("POST", "/echo", length + std::to_string(big.size()) + "\r\n", big)},
      {"20 MiB chunked upload", "PUT", request("PUT", "/echo", "Transfer-Encoding: chunked\r\n", chunked(bigPieces))},
      {"204", "GET", request("GET", "/status/204")},
      {"304 to a conditional request", "GET", request("GET", "/status/304", "If-None-Match: \"v1\"\r\n")},
      {"200 without a body", "GET", request("GET", "/status/200?empty")},
      {"201", "POST", request("POST", "/status/201", length + "2\r\n", "{}")},
      {"404", "GET", request("GET", "/status/404"), false, true},
      {"500", "GET", request("GET", "/status/500")},
      {"503", "GET", request("GET", "/status/503")},
      {"599", "GET", request("GET", "/status/599")},
      {"head of a status", "HEAD", request("HEAD", "/status/200")},
      {"301", "GET", request("GET", "/redirect/301")},
      {"302", "GET", request("GET", "/redirect/302")},
      {"303 after a post", "POST", request("POST", "/redirect/303", length + "0\r\n")},
      {"307", "GET", request("GET", "/redirect/307")},
      {"308", "GET", request("GET", "/redirect/308")},
      {"set-cookie lines", "GET", request("GET", "/cookies"), false, true},
      {"multi-valued and unusual headers", "GET", request("GET", "/headers")},
      {"bytes without a content type", "GET", request("GET", "/binary")},
      {"html to a client that takes compression", "GET",
       request("GET", "/html", "Accept-Encoding: gzip, deflate, br\r\n")},
      {"a range the worker answers", "GET", request("GET", "/range", "Range: bytes=2-5\r\n"), false, true},
      {"no range", "GET", request("GET", "/range")},
      {"length of a head", "HEAD", request("HEAD", "/length")},
      {"the body of that head", "GET", request("GET", "/length")},
      {"20 MiB download", "GET", request("GET", "/big/20")},
      {"streamed download of known length", "GET", request("GET", "/sized")},
      {"16 MiB generated as it is read", "GET", request("GET", "/generated/16")},
      {"stream", "GET", request("GET", "/stream/500"), true},
      {"server-sent events to a client that takes compression", "GET",
       request("GET", "/events/500", "Accept: text/event-stream\r\nAccept-Encoding: gzip, br\r\n"), true},
      {"head of a stream", "HEAD", request("HEAD", "/stream/10")},
      {"a stream that breaks", "GET", request("GET", "/broken")},
      {"no such route", "GET", request("GET", "/nothing")},
  };

  // Each side keeps one connection while it lasts, so that an answer framed wrongly shows in the
  // next one too.
  std::unique_ptr<rawhttp::Connection> viaApps, viaNode;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto exchange = [&](std::unique_ptr<rawhttp::Connection>& conn, int port) {
      if (!conn) conn = std::make_unique<rawhttp::Connection>(port);
      rawhttp::Answer a;
      if (conn->send(c.bytes)) a = conn->read(c.method == "HEAD", 20000);
      if (a.status == 0 || a.closed) conn.reset();
      return a;
    };
    rawhttp::Answer want = exchange(viaNode, direct.port());
    rawhttp::Answer got = exchange(viaApps, service().appsPort());
    ASSERT_NE(want.status, 0);
    EXPECT_EQ(got.status, want.status) << got.body.substr(0, 300);
    for (const auto& name : kCompared) EXPECT_EQ(got.all(name), want.all(name)) << name;
    EXPECT_EQ(got.body.size(), want.body.size());
    EXPECT_TRUE(got.body == want.body) << got.body.substr(0, 300) << "\n--- node:\n" << want.body.substr(0, 300);
    EXPECT_EQ(got.complete, want.complete);
    // Statuses without a body, and answers to HEAD, carry no framing of a body they do not have.
    if (want.status == 204 || want.status == 304) {
      EXPECT_FALSE(got.header("content-length")) << *got.header("content-length");
      EXPECT_FALSE(got.header("transfer-encoding"));
    }
    if (c.method == "HEAD") {
      EXPECT_EQ(got.header("content-length"), want.header("content-length"));
    }
    if (c.whole) {
      EXPECT_FALSE(got.chunked);
      EXPECT_EQ(got.header("content-length"), std::to_string(got.body.size()));
    }
    if (c.stream) {
      EXPECT_TRUE(got.chunked);
      EXPECT_FALSE(got.header("content-length"));
      // The first part is written at once and the last one about a second later: the first must
      // arrive well before the end, as it does from node itself.
      EXPECT_LT(got.firstByteMs + 400, got.endMs) << "first byte " << got.firstByteMs << " ms, end " << got.endMs;
      EXPECT_LT(want.firstByteMs + 400, want.endMs);
    }
  }
}

TEST_F(RuntimeHttpTest, UploadsWaitForContinueAndStopAtTheLimit) {
  ASSERT_NO_FATAL_FAILURE(deployShapes());
  int apps = service().appsPort();

  // A client that asks before it sends (curl does for large bodies) is told to go on.
  rawhttp::Connection c(apps);
  ASSERT_TRUE(c.send(request("POST", "/echo", "Content-Length: 5\r\nExpect: 100-continue\r\n")));
  auto goOn = c.read(false, 10000, true);
  EXPECT_EQ(goOn.status, 100);
  ASSERT_TRUE(c.send("hello"));
  auto echoed = c.read();
  ASSERT_EQ(echoed.status, 200) << echoed.body;
  auto v = e2e::parseJson(echoed.body);
  EXPECT_EQ(e2e::num(e2e::required(v, {"body", "length"})), 5);
  EXPECT_EQ(e2e::requiredText(v, {"body", "start"}), "hello");

  // Past 100 MiB, in either framing, the caller gets 413 and the connection is closed.
  const std::size_t limit = 100 * 1024 * 1024;
  const std::string mib(1024 * 1024, 'z');
  {
    rawhttp::Connection big(apps);
    ASSERT_TRUE(big.send(request("POST", "/wait/0", "Content-Length: " + std::to_string(limit + 1) + "\r\n")));
    for (std::size_t sent = 0; sent < limit && big.send(mib); sent += mib.size()) {
    }
    (void)big.send("z");
    auto a = big.read();
    EXPECT_EQ(a.status, 413) << a.body;
  }
  {
    rawhttp::Connection big(apps);
    ASSERT_TRUE(big.send(request("POST", "/wait/0", "Transfer-Encoding: chunked\r\n")));
    std::string piece = "100000\r\n" + mib + "\r\n";
    bool open = true;
    for (std::size_t sent = 0; sent <= limit && open; sent += mib.size()) open = big.send(piece);
    auto a = big.read();
    EXPECT_EQ(a.status, 413) << a.body;
    EXPECT_TRUE(a.closed || big.closedWithin(5000));
  }
  // The worker is none the worse for it.
  EXPECT_EQ(rawhttp::exchange(apps, request("GET", "/status/200")).status, 200);
}

TEST_F(RuntimeHttpTest, UpgradesAreRefusedClearlyAndH2cIsIgnored) {
  ASSERT_NO_FATAL_FAILURE(deployShapes());
  int apps = service().appsPort();
  rawhttp::Connection c(apps);
  // A WebSocket goes to the worker (websocket_test.cpp); any other protocol is refused.
  ASSERT_TRUE(c.send(request("GET", "/socket", "Connection: Upgrade\r\nUpgrade: irc/6.9\r\n")));
  auto refused = c.read();
  EXPECT_EQ(refused.status, 501);
  EXPECT_THAT(refused.body, HasSubstr("does not support"));
  EXPECT_THAT(refused.body, HasSubstr("irc/6.9"));
  EXPECT_FALSE(refused.header("upgrade"));

  // An offer of HTTP/2 over cleartext (curl --http2) is declined by answering over HTTP/1.1.
  auto plain = rawhttp::exchange(apps, request("GET", "/echo", "Connection: Upgrade, HTTP2-Settings\r\n"
                                                              "Upgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQAAP__\r\n"));
  EXPECT_EQ(plain.status, 200) << plain.body;
  auto echoed = e2e::parseJson(plain.body);
  auto headers = *support::encode(e2e::required(echoed, {"headers"}));
  EXPECT_THAT(headers, Not(HasSubstr("upgrade")));
}

TEST_F(RuntimeHttpTest, PastItsMemoryTheCallerGets502AtOnce) {
  // With a long time limit, a 504 could only come after it: 502 means the end was seen at once.
  ASSERT_NO_FATAL_FAILURE(deployShapes(R"("timeout_ms": 30000, "memory_mb": 64)"));
  auto hog = rawhttp::exchange(service().appsPort(), request("GET", "/hog"), false, 50000);
  EXPECT_EQ(hog.status, 502) << hog.body;
  EXPECT_THAT(hog.body, Not(HasSubstr("in time")));
  EXPECT_TRUE(eventually([&] { return outputHas("The worker's process ended while answering"); }));
  auto next = rawhttp::exchange(service().appsPort(), request("GET", "/status/200"));
  EXPECT_EQ(next.status, 200);
}

TEST_F(RuntimeHttpTest, KeptAliveClientsDoNotStarveOthers) {
  ASSERT_NO_FATAL_FAILURE(deployShapes());
  int apps = service().appsPort();
  // Many clients each keep their connection open between requests, taking turns: every one is
  // answered on its own connection, however many others are open and idle.
  constexpr int kClients = 96;
  std::vector<std::unique_ptr<rawhttp::Connection>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<rawhttp::Connection>(apps));
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < kClients; ++i) {
      ASSERT_TRUE(clients[i]->send(request("GET", "/status/200"))) << "client " << i << " round " << round;
      auto a = clients[i]->read(false, 10000);
      ASSERT_EQ(a.status, 200) << "client " << i << " round " << round;
      ASSERT_FALSE(a.closed) << "client " << i << " round " << round;
    }

  // And many at the same time, each waiting on the worker.
  constexpr int kConcurrent = 50;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kConcurrent; ++i)
    threads.emplace_back([&] {
      if (rawhttp::exchange(apps, request("GET", "/wait/300")).body == "waited 300\n") ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kConcurrent);
}

TEST_F(RuntimeHttpTest, ACallerThatLeavesEndsTheWorkersStream) {
  ASSERT_NO_FATAL_FAILURE(deployShapes());
  {
    rawhttp::Connection c(service().appsPort());
    ASSERT_TRUE(c.send(request("GET", "/endless?left")));
    auto a = c.read(false, 300);  // the head and the first parts, then the caller goes away
    EXPECT_EQ(a.status, 200);
    EXPECT_THAT(a.body, HasSubstr("tick 0\n"));
  }
  EXPECT_TRUE(eventually([&] { return outputHas("endless stream cancelled at ?left"); }, 10));

  // A stream still running when vmr-local stops does not hold it up.
  rawhttp::Connection c(service().appsPort());
  ASSERT_TRUE(c.send(request("GET", "/endless?stop")));
  EXPECT_EQ(c.read(false, 300).status, 200);
  EXPECT_EQ(stopService(), 0);
}

}  // namespace

#endif  // VMR_LOCAL_BINARY

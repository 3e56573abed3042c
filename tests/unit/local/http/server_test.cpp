// The service's HTTP server in-process on 127.0.0.1: routes and their decoded captures, the
// transport's own answers, and the bounds that keep slow, idle or handshaking clients from
// holding threads or descriptors, with TLS as without.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "local/http/server.h"
#include "support/raw_http.h"
#include "support/test_util.h"

namespace {

using local::http::Request;
using local::http::Response;
using local::http::Server;
using local::http::ServerSettings;

std::unique_ptr<Server> serve(ServerSettings settings) {
  auto s = Server::listen(settings);
  if (!s) {
    ADD_FAILURE() << s.error();
    return nullptr;
  }
  auto& server = **s;
  server.get("/things/([^/]+)", [](const Request& req, Response& res) {
    std::string out = "thing=" + req.matches[1] + "\n";
    for (const auto& [k, v] : req.params) out += k + "=" + v + "\n";
    res.setContent(out, "text/plain");
  });
  server.post("/echo", [](const Request& req, Response& res) { res.setContent(req.body, "text/plain"); });
  server.get("/fails", [](const Request&, Response&) { throw std::runtime_error("boom"); });
  server.setDefaultHeaders({{"X-Everywhere", "yes"}});
  server.start();
  return std::move(*s);
}

TEST(HttpServer, RoutesSeeDecodedPathsAndQueriesAndTheTransportAnswersTheRest) {
  auto server = serve({.requestLog = false});
  ASSERT_TRUE(server);
  struct Case {
    std::string request;
    int status;
    std::string body;  // "" when not checked
  } cases[] = {
      {"GET /things/a%3Fb%20c?x=1+2&y=%26&flag HTTP/1.1\r\nHost: h\r\n\r\n", 200, "thing=a?b c\nx=1 2\ny=&\nflag=\n"},
      // A slash stays a slash however it was written.
      {"GET /things/a%2Fb HTTP/1.1\r\nHost: h\r\n\r\n", 404, ""},
      {"HEAD /things/a HTTP/1.1\r\nHost: h\r\n\r\n", 200, ""},
      {"POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
      {"POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200, "abc"},
      {"GET /nothing HTTP/1.1\r\nHost: h\r\n\r\n", 404, R"({"code":"not_found","message":"No such endpoint."})"},
      {"DELETE /echo HTTP/1.1\r\nHost: h\r\n\r\n", 404, ""},
      {"GET /fails HTTP/1.1\r\nHost: h\r\n\r\n", 500, ""},
      {"POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 999999999999\r\n\r\n", 413,
       R"({"code":"size_limit","message":"The request body is too large."})"},
  };
  for (const auto& c : cases) {
    rawhttp::Connection conn(server->port());
    ASSERT_TRUE(conn.send(c.request));
    auto a = conn.read(c.request.starts_with("HEAD"));
    EXPECT_EQ(a.status, c.status) << c.request;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.request;
    }
    EXPECT_EQ(a.header("x-everywhere"), "yes") << c.request;
  }
}

TEST(HttpServer, ABodyThatComesTooSlowlyIsAnswered408) {
  auto server = serve({.bodyTime = std::chrono::milliseconds(300), .requestLog = false});
  ASSERT_TRUE(server);
  rawhttp::Connection conn(server->port());
  ASSERT_TRUE(conn.send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 40\r\n\r\n"));
  int status = 0;
  // A byte every 100 ms would take 4 s; the answer comes once the deadline has passed.
  for (int i = 0; i < 40 && status == 0; ++i) {
    if (!conn.send("x")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (i == 10) status = conn.read(false, 5000).status;
  }
  EXPECT_EQ(status, 408);
}

// Many clients that hold a connection without finishing anything (a partial head, or nothing)
// cost no thread: with two threads, a whole request still gets its answer at once.
TEST(HttpServer, HalfSentHeadsAndSilentConnectionsHoldNoThread) {
  auto server = serve({.threads = 2, .requestLog = false});
  ASSERT_TRUE(server);
  std::vector<std::unique_ptr<rawhttp::Connection>> stalled;
  for (int i = 0; i < 60; ++i) {
    stalled.push_back(std::make_unique<rawhttp::Connection>(server->port()));
    if (i % 2 == 0) {
      ASSERT_TRUE(stalled.back()->send("GET /things/x HTTP/1.1\r\nX-Slow: "));
    }
  }
  for (int round = 0; round < 3; ++round) {
    rawhttp::Connection conn(server->port());
    ASSERT_TRUE(conn.send("GET /things/ok HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto a = conn.read(false, 5000);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "thing=ok\n");
  }
}

// Past the bound on idle connections, the one that waited longest is closed for the newcomer.
TEST(HttpServer, IdleConnectionsPastTheBoundMakeRoomOldestFirst) {
  auto server = serve({.maxIdle = 8, .requestLog = false});
  ASSERT_TRUE(server);
  std::vector<std::unique_ptr<rawhttp::Connection>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<rawhttp::Connection>(server->port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  rawhttp::Connection late(server->port());
  ASSERT_TRUE(late.send("GET /things/late HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(late.read(false, 5000).status, 200);
  EXPECT_TRUE(idle.front()->closedWithin(3000));
  // The newest idle one is still there, and served.
  ASSERT_TRUE(idle.back()->send("GET /things/still HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(idle.back()->read(false, 5000).status, 200);
  for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<rawhttp::Connection>(server->port()));
  rawhttp::Connection another(server->port());
  ASSERT_TRUE(another.send("GET /things/another HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(another.read(false, 5000).status, 200);
}

// A self-signed certificate for 127.0.0.1, made in-process.
struct TestCertificate {
  std::filesystem::path cert, key;
};
TestCertificate makeCertificate(const std::filesystem::path& dir) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  TestCertificate out{dir / "cert.pem", dir / "key.pem"};
  FILE* f = std::fopen(out.cert.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(out.key.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// One request over TLS with OpenSSL as the client; the status line, or "" when it failed.
std::string statusLineOverTls(int port, const std::string& request) {
  rawhttp::Connection tcp(port);
  if (!tcp.open()) return "";
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, tcp.fd());
  std::string got;
  if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
    char buf[4096];
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) got.assign(buf, static_cast<std::size_t>(n));
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return got.substr(0, got.find("\r\n"));
}

TEST(HttpServer, TlsHandshakesWaitInTheLoopAndBadCertificatesAreRefusedAtStart) {
  testutil::TempDir dir;
  auto files = makeCertificate(dir.path());
  auto context = local::http1::TlsContext::load(files.cert, files.key);
  ASSERT_TRUE(context.has_value()) << context.error();
  auto server = serve({.tls = *context, .threads = 2, .requestLog = false});
  ASSERT_TRUE(server);
  // Clients that connect and never shake hands, or send half a hello, hold no thread.
  std::vector<std::unique_ptr<rawhttp::Connection>> stalled;
  for (int i = 0; i < 40; ++i) {
    stalled.push_back(std::make_unique<rawhttp::Connection>(server->port()));
    if (i % 2 == 0) {
      ASSERT_TRUE(stalled.back()->send(std::string("\x16\x03\x01\x02\x00\x01", 6)));
    }
  }
  EXPECT_EQ(statusLineOverTls(server->port(), "GET /things/tls?a=b HTTP/1.1\r\nHost: h\r\n\r\n"), "HTTP/1.1 200 OK");
  // Plain text to a TLS port gets nothing.
  rawhttp::Connection plain(server->port());
  ASSERT_TRUE(plain.send("GET /things/x HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(plain.read(false, 3000).status, 0);

  // A key that is not the certificate's is refused with what to fix.
  testutil::TempDir other;
  auto second = makeCertificate(other.path());
  auto mismatched = local::http1::TlsContext::load(files.cert, second.key);
  ASSERT_FALSE(mismatched.has_value());
  EXPECT_NE(mismatched.error().find("the key must belong to the certificate"), std::string::npos);
}

}  // namespace

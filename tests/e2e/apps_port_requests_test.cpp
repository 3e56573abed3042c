// Raw requests on the apps port, each read one way only: framing, targets, Host lines, header
// counts and expectations, with what the worker is given (the worker that answers, its
// request.url, its headers and body) and what the client gets. node's own HTTP server, on the
// pinned engine, is beside it where it is the reference. A refusal ends the connection: what
// follows it on the same connection is never read as a request, and a fresh one is served.
#ifdef VMR_LOCAL_BINARY

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/direct_server.h"
#include "e2e/json_member.h"
#include "e2e/runtime_fixture.h"
#include "support/raw_http.h"
#include "support/test_util.h"

namespace {

using ::testing::HasSubstr;

const std::string kWorkerFile = std::string(VMR_FIXTURES_DIR) + "/runtime/request_echo_worker.mjs";

class AppsPortRequestsTest : public e2e::RuntimeService {
 protected:
  // Workers "echo" and "other" of stack demo, each the echo fixture under its own name.
  void deployEchoes() {
    ASSERT_NO_FATAL_FAILURE(createStack());
    const std::string code = testutil::readFile(kWorkerFile);
    auto named = [&](const std::string& who) {
      std::string c = code;
      return c.replace(c.find("'direct'"), 8, "'" + who + "'");
    };
    ASSERT_GT(deploy(R"({"version": 1, "stack": "demo", "environments": {"production": {}},
      "resources": {"echo": {"kind": "worker", "main": "echo.mjs"},
                    "other": {"kind": "worker", "main": "other.mjs"}}})",
                     {{"echo", named("echo")}, {"other", named("other")}}),
              0);
    ASSERT_TRUE(eventually([&] { return call(echo(), "/up").status == 200 && call(other(), "/up").status == 200; }));
  }
  std::string echo() { return builtinHost("echo"); }
  std::string other() { return builtinHost("other"); }
};

// What the worker was given, from the fixture's answer.
struct Given {
  std::string who, url, method, body;
  std::size_t headers = 0;
  bool hasBody = false;
};

Given given(const std::string& answer) {
  Given g;
  auto v = e2e::parseJson(answer);
  g.who = e2e::requiredText(v, {"who"});
  g.url = e2e::requiredText(v, {"url"});
  g.method = e2e::requiredText(v, {"method"});
  const support::Json& body = e2e::required(v, {"body"});
  g.hasBody = body.isString();
  if (g.hasBody) g.body = body.asString();
  const support::Json& headers = e2e::required(v, {"headers"});
  if (headers.isArray()) g.headers = headers.asArray().size();
  return g;
}

std::string lines(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "X-Line-" + std::to_string(i) + ": v\r\n";
  return out;
}

struct Case {
  std::string name;
  std::string bytes;  // the whole request
  int status;         // what the client gets
  std::string who;    // for a 200: the worker that answers
  std::string url;    // and its request.url
  std::string body;   // and its body ("-": none)
  bool likeNode;      // node's own server answers with the same status
  std::string says;   // for a refusal: its text holds this
  std::size_t headers = 0;  // for a 200, when not 0: how many headers the worker sees
};

TEST_F(AppsPortRequestsTest, EachRequestIsReadOneWayOnly) {
  ASSERT_NO_FATAL_FAILURE(deployEchoes());
  e2e::DirectServer direct(kWorkerFile);
  ASSERT_GT(direct.port(), 0) << VMR_TEST_ENGINE << " could not serve " << kWorkerFile;
  const int apps = service().appsPort();
  const std::string port = std::to_string(apps);
  const std::string E = echo(), O = other();
  const std::string hostE = "Host: " + E + "\r\n";
  const std::string abc = "3\r\nabc\r\n0\r\n\r\n";
  // Sent right after each request on the same connection: answered after an accepted one, never
  // after a refusal.
  const std::string probe = "GET /probe HTTP/1.1\r\n" + hostE + "\r\n";

  const std::vector<Case> cases = {
      // Framing: a Transfer-Encoding must end in chunked, and nothing else may frame the body.
      {"chunks", "POST /c HTTP/1.1\r\n" + hostE + "Transfer-Encoding: chunked\r\n\r\n" + abc, 200, "echo",
       "http://" + E + "/c", "abc", true, ""},
      {"a length", "POST /c HTTP/1.1\r\n" + hostE + "Content-Length: 3\r\n\r\nabc", 200, "echo", "http://" + E + "/c",
       "abc", true, ""},
      {"no body announced", "POST /c HTTP/1.1\r\n" + hostE + "\r\n", 200, "echo", "http://" + E + "/c", "-", true, ""},
      {"an empty Transfer-Encoding beside a length",
       "POST /c HTTP/1.1\r\n" + hostE + "Content-Length: 3\r\nTransfer-Encoding: \r\n\r\nabc", 400, "", "", "", true,
       "Transfer-Encoding"},
      {"a comma for a coding, then chunks", "POST /c HTTP/1.1\r\n" + hostE + "Transfer-Encoding: ,\r\n\r\n" + abc, 400,
       "", "", "", true, "Transfer-Encoding"},
      {"a comma for a coding beside a length",
       "POST /c HTTP/1.1\r\n" + hostE + "Transfer-Encoding: ,\r\nContent-Length: 3\r\n\r\nabc", 400, "", "", "", true,
       "Transfer-Encoding"},
      {"a parameter without a coding", "POST /c HTTP/1.1\r\n" + hostE + "Transfer-Encoding: ;chunked\r\n\r\n" + abc,
       400, "", "", "", true, "Transfer-Encoding"},
      {"gzip alone", "POST /c HTTP/1.1\r\n" + hostE + "Transfer-Encoding: gzip\r\n\r\nabc", 400, "", "", "", true,
       "Transfer-Encoding"},
      {"chunks twice", "POST /c HTTP/1.1\r\n" + hostE + "Transfer-Encoding: chunked, chunked\r\n\r\n" + abc, 400, "",
       "", "", true, "Transfer-Encoding"},
      {"a length and chunks",
       "POST /c HTTP/1.1\r\n" + hostE + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" + abc, 400, "", "",
       "", true, "Content-Length"},
      {"chunks under another coding", "POST /c HTTP/1.1\r\n" + hostE + "Transfer-Encoding: gzip, chunked\r\n\r\n" + abc,
       501, "", "", "", false, "chunked"},
      // Targets: an absolute target names the worker and its URL; a path is a path of the Host's.
      {"an absolute target over the Host", "GET http://" + O + "/c?q=1 HTTP/1.1\r\n" + hostE + "\r\n", 200, "other",
       "http://" + O + "/c?q=1", "-", true, ""},
      {"an absolute target in capitals",
       "GET HTTP://OTHER.production.demo.localhost:" + port + "/c HTTP/1.1\r\n" + hostE + "\r\n", 200, "other",
       "http://" + O + "/c", "-", true, ""},
      {"an absolute target without a Host", "GET http://" + O + "/c HTTP/1.1\r\n\r\n", 200, "other",
       "http://" + O + "/c", "-", false, ""},
      {"a path that looks like an authority", "GET //" + O + "/c HTTP/1.1\r\n" + hostE + "\r\n", 200, "echo",
       "http://" + E + "//" + O + "/c", "-", true, ""},
      {"three slashes", "GET ///" + O + "/c HTTP/1.1\r\n" + hostE + "\r\n", 200, "echo", "http://" + E + "///" + O + "/c",
       "-", true, ""},
      {"a backslash", "GET /\\" + O + "/c HTTP/1.1\r\n" + hostE + "\r\n", 200, "echo", "http://" + E + "//" + O + "/c",
       "-", true, ""},
      {"userinfo in an absolute target", "GET http://" + E + "@" + O + "/c HTTP/1.1\r\n" + hostE + "\r\n", 400, "", "",
       "", false, "host"},
      {"a target that is neither a path nor a URL", "GET " + O + "/c HTTP/1.1\r\n" + hostE + "\r\n", 400, "", "", "",
       true, "target"},
      // Host lines.
      {"userinfo in the Host", "GET /c HTTP/1.1\r\nHost: " + E + "@" + O + "\r\n\r\n", 400, "", "", "", false, "Host"},
      {"two Host lines", "GET /c HTTP/1.1\r\n" + hostE + hostE + "\r\n", 400, "", "", "", false, "Host"},
      {"two Host lines naming two workers", "GET /c HTTP/1.1\r\n" + hostE + "Host: " + O + "\r\n\r\n", 400, "", "", "",
       false, "Host"},
      // Header counts: refused before the worker is asked, with the reason.
      {"as many header lines as are taken", "GET /c HTTP/1.1\r\n" + hostE + lines(899) + "\r\n", 200, "echo",
       "http://" + E + "/c", "-", true, "", 900},
      {"one header line more", "GET /c HTTP/1.1\r\n" + hostE + lines(900) + "\r\n", 431, "", "", "", false,
       "more than 900 header lines"},
      {"999 header lines more", "GET /c HTTP/1.1\r\n" + hostE + lines(999) + "\r\n", 431, "", "", "", false,
       "more than 900 header lines"},
      // Expectations.
      {"100-continue in capitals, the body sent at once",
       "POST /c HTTP/1.1\r\n" + hostE + "Expect: 100-Continue\r\nContent-Length: 3\r\n\r\nabc", 200, "echo",
       "http://" + E + "/c", "abc", true, ""},
      {"another expectation", "GET /c HTTP/1.1\r\n" + hostE + "Expect: 200-ok\r\n\r\n", 417, "", "", "", true,
       "100-continue"},
      {"another expectation after 100-continue",
       "POST /c HTTP/1.1\r\n" + hostE + "Expect: 100-continue, 200-ok\r\nContent-Length: 3\r\n\r\nabc", 417, "", "", "",
       false, "100-continue"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rawhttp::Connection conn(apps);
    ASSERT_TRUE(conn.send(c.bytes + probe));
    rawhttp::Answer a = conn.read(false, 10000);
    ASSERT_EQ(a.status, c.status) << a.body.substr(0, 300);
    if (c.status == 200) {
      Given g = given(a.body);
      EXPECT_EQ(g.who, c.who);
      EXPECT_EQ(g.url, c.url);
      EXPECT_EQ(g.hasBody ? g.body : "-", c.body);
      if (c.headers) {
        EXPECT_EQ(g.headers, c.headers);
      }
      // The next request on the connection is read where this one ended.
      rawhttp::Answer next = conn.read(false, 10000);
      ASSERT_EQ(next.status, 200) << next.body;
      EXPECT_EQ(given(next.body).url, "http://" + E + "/probe");
    } else {
      EXPECT_THAT(a.body, HasSubstr(c.says));
      EXPECT_EQ(a.header("connection"), "close");
      EXPECT_EQ(conn.read(false, 1000).status, 0) << "what followed a refusal was answered";
      EXPECT_TRUE(conn.closedWithin(2000));
    }
    if (c.likeNode) {
      EXPECT_EQ(rawhttp::exchange(direct.port(), c.bytes, false, 10000).status, c.status) << "node";
    }
    rawhttp::Answer fresh = rawhttp::exchange(apps, probe, false, 10000);
    EXPECT_EQ(fresh.status, 200) << "a fresh connection after it";
  }
}

// Requests of every framing and target form, one after the other in one write, are answered in
// order, each by the worker it names and with its own body.
TEST_F(AppsPortRequestsTest, APipelineOfMixedRequestsStaysInStep) {
  ASSERT_NO_FATAL_FAILURE(deployEchoes());
  const std::string E = echo(), O = other();
  const std::string hostE = "Host: " + E + "\r\n";
  std::string bytes = "POST /1 HTTP/1.1\r\n" + hostE + "Content-Length: 5\r\n\r\nfirst" +
                      "PUT /2 HTTP/1.1\r\n" + hostE + "Transfer-Encoding: chunked\r\n\r\n6\r\nsecond\r\n0\r\n\r\n" +
                      "GET http://" + O + "/3 HTTP/1.1\r\n" + hostE + "\r\n" +
                      "GET //" + O + "/4 HTTP/1.1\r\n" + hostE + "\r\n" +
                      "DELETE /5 HTTP/1.1\r\nHost: " + O + "\r\nContent-Length: 0\r\n\r\n";
  struct Want {
    std::string who, url, body;
  };
  const std::vector<Want> wants = {
      {"echo", "http://" + E + "/1", "first"},  {"echo", "http://" + E + "/2", "second"},
      {"other", "http://" + O + "/3", "-"},     {"echo", "http://" + E + "//" + O + "/4", "-"},
      {"other", "http://" + O + "/5", ""},
  };
  rawhttp::Connection conn(service().appsPort());
  ASSERT_TRUE(conn.send(bytes));
  for (const auto& w : wants) {
    SCOPED_TRACE(w.url);
    rawhttp::Answer a = conn.read(false, 10000);
    ASSERT_EQ(a.status, 200) << a.body;
    Given g = given(a.body);
    EXPECT_EQ(g.who, w.who);
    EXPECT_EQ(g.url, w.url);
    EXPECT_EQ(g.hasBody ? g.body : "-", w.body);
    EXPECT_FALSE(a.closed);
  }
}

}  // namespace

#endif  // VMR_LOCAL_BINARY

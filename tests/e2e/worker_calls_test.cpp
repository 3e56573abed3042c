// One worker calls another the way a person would: by the URL of its builtin route (a name under
// localhost, which reaches 127.0.0.1 as browsers and curl send it there) or of its hostname route
// (a name this vmr-local serves). The callee sees the Host of that URL and answers through the
// apps port's usual routing; other names are left to the system's resolver.
#ifdef VMR_LOCAL_BINARY

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "e2e/runtime_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Answers with the Host it was sent and the URL it sees.
constexpr const char* kCallee = R"js(
export default {
  fetch(request) {
    const { pathname } = new URL(request.url);
    if (pathname === '/up') return new Response('up');
    return new Response(`host=${request.headers.get('host')} url=${request.url}`);
  },
};
)js";

// /call?url=U: fetches U and answers "STATUS BODY", or "failed: WHY".
constexpr const char* kCaller = R"js(
export default {
  async fetch(request) {
    const url = new URL(request.url);
    if (url.pathname === '/up') return new Response('up');
    try {
      const r = await fetch(url.searchParams.get('url'));
      return new Response(`${r.status} ${await r.text()}`);
    } catch (e) {
      return new Response(`failed: ${e.cause?.code ?? e.message}`);
    }
  },
};
)js";

class WorkerCalls : public e2e::RuntimeService {};

TEST_F(WorkerCalls, AWorkerReachesAnotherByItsBuiltinAndItsHostnameRoute) {
  ASSERT_NO_FATAL_FAILURE(deployStack(
      "eco", R"("itty": {"kind": "worker", "main": "itty.js", "routes": [{"builtin": true}, {"hostname": "itty.example.test"}]})",
      {{"itty", kCallee}}));
  ASSERT_NO_FATAL_FAILURE(deployStack("shop", R"("caller": {"kind": "worker", "main": "caller.js"})", {{"caller", kCaller}}));
  const std::string port = std::to_string(service().appsPort());
  struct Case {
    std::string url, answer;
  } cases[] = {
      {"http://itty.production.eco.localhost:" + port + "/whoami?x=1",
       "200 host=itty.production.eco.localhost:" + port + " url=http://itty.production.eco.localhost:" + port +
           "/whoami?x=1"},
      {"http://ITTY.example.test.:" + port + "/c", "200 host=itty.example.test.:" + port + " url=http://itty.example.test.:" +
                                                     port + "/c"},
      // Under localhost but served by nobody: the apps port's own answer.
      {"http://nobody.production.eco.localhost:" + port + "/", "404 No worker answers at nobody.production.eco.localhost"},
  };
  for (const auto& c : cases) {
    auto r = call(hostIn("caller", "shop"), "/call?url=" + c.url);
    EXPECT_EQ(r.status, 200) << c.url;
    EXPECT_THAT(r.body, StartsWith(c.answer)) << c.url;
  }
}

}  // namespace

#endif  // VMR_LOCAL_BINARY

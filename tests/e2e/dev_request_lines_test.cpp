// `vmr-local dev` prints one line for each request a worker answers, "api | GET /users/42 200 3 ms",
// with the query's values left out, and one for a request vmr-local answers for the worker (504).
#ifdef VMR_LOCAL_BINARY

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "e2e/dev_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using DevRequests = e2e::DevProject;

TEST_F(DevRequests, PrintsALinePerRequestWithStatusAndDuration) {
  write("velmora.yaml",
        "version: 1\nstack: shop\nenvironments:\n  production: {}\nresources:\n  api:\n    kind: worker\n"
        "    main: api.js\n    timeout_ms: 1000\n");
  write("api.js",
        "export default {\n"
        "  async fetch(request) {\n"
        "    const url = new URL(request.url);\n"
        "    if (url.pathname === '/slow') await new Promise((r) => setTimeout(r, 4000));\n"
        "    if (url.pathname === '/missing') return new Response('no', { status: 404 });\n"
        "    console.log('served', url.pathname);\n"
        "    return new Response('ok');\n"
        "  },\n"
        "};\n");
  start();
  ASSERT_TRUE(printed("Deployment 1 of local succeeded")) << output();
  ASSERT_TRUE(e2e::eventually([&] { return get("/users/42?token=abc") == "200 ok"; }));
  EXPECT_EQ(get("/missing").substr(0, 3), "404");
  EXPECT_EQ(get("/slow").substr(0, 3), "504");

  // Not a terminal: no colours, and the lines as a reader greps them.
  for (const char* line : {R"(api \| GET /users/42\?token=… 200 \d+ ms)", R"(api \| GET /missing 404 \d+ ms)",
                           R"(api \| GET /slow 504 \d+ ms)"}) {
    EXPECT_TRUE(e2e::eventually([&] { return std::regex_search(output(), std::regex(line)); })) << line << "\n"
                                                                                                << output();
  }
  // The worker's own line comes before the request's.
  std::string text = output();
  EXPECT_LT(text.find("api | served /users/42"), text.find("api | GET /users/42"));
  EXPECT_THAT(text, Not(HasSubstr("abc")));
  EXPECT_THAT(text, Not(HasSubstr("\x1b[")));
}

}  // namespace

#endif

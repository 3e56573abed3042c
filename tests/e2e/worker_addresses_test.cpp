// Where each worker answers, told in the events of a deployment that succeeds: `vmr deploy --wait`
// and `vmr logs` print them, and each address answers on the apps port.
#ifdef VMR_LOCAL_BINARY

#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/local_project.h"

namespace e2e {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;

const std::string kManifest = shopManifest(R"(  api:
    kind: worker
    main: dist/api.js
    routes:
      - builtin: true
      - hostname: api.shop.test
      - hostname: hooks.shop.test
        mode: webhook
  jobs:
    kind: worker
    main: dist/jobs.js
    routes: []
    triggers:
      - interval_minutes: 15
  web:
    kind: worker
    main: dist/web.js
)");

std::string answering(const std::string& text) {
  return "export default { fetch() { return new Response('" + text + "'); } };\n";
}

class WorkerAddresses : public LocalProject {
 protected:
  std::string port() const { return std::to_string(service().appsPort()); }

  // The address events of the manifest's workers, in the order the deployment tells them.
  std::vector<std::string> expectedEvents() const {
    return {"Worker api answers at http://api.production.shop.localhost:" + port() + "/.",
            "Worker api answers at http://api.shop.test:" + port() + "/.",
            "Worker api answers at http://hooks.shop.test:" + port() + "/.",
            "Worker web answers at http://web.production.shop.localhost:" + port() + "/."};
  }

  static std::vector<std::string> addressEvents(const std::vector<std::string>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.starts_with("Worker ") && e.find(" answers at ") != std::string::npos) out.push_back(e);
    return out;
  }

  // GET / on the apps port with the Host of `url` ("http://HOST:PORT/"), once: a deployment that
  // succeeded has made its workers live. "STATUS BODY".
  std::string fetch(const std::string& url) {
    const std::string prefix = "http://";
    std::string host = url.substr(prefix.size(), url.size() - prefix.size() - 1);
    httplib::Client c("127.0.0.1", service().appsPort());
    c.set_read_timeout(std::chrono::seconds(10));
    auto r = c.Get("/", {{"Host", host}});
    return r ? std::to_string(r->status) + " " + r->body : "no answer";
  }
};

TEST_F(WorkerAddresses, EachRouteOfEachWorkerIsAnEventAndAnswers) {
  commitFiles({{"velmora.yaml", kManifest},
               {"dist/api.js", answering("api v1")},
               {"dist/jobs.js", "export default { async scheduled() {} };\n"},
               {"dist/web.js", answering("web v1")}});

  WaitedDeploy first = deployAndWait();
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  // Told last, just before the deployment succeeds; a worker without routes has no address.
  EXPECT_THAT(addressEvents(first.events), ElementsAreArray(expectedEvents())) << first.out;
  ASSERT_GE(first.events.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(first.events.end() - 5, first.events.end() - 1), expectedEvents());

  const std::string api = "http://api.production.shop.localhost:" + port() + "/";
  EXPECT_EQ(fetch(api), "200 api v1");
  EXPECT_EQ(fetch("http://api.shop.test:" + port() + "/"), "200 api v1");
  EXPECT_EQ(fetch("http://hooks.shop.test:" + port() + "/"), "200 api v1");
  EXPECT_EQ(fetch("http://web.production.shop.localhost:" + port() + "/"), "200 web v1");

  // vmr logs prints them as it prints every event.
  ASSERT_TRUE(first.out.starts_with("Deployment ")) << first.out;
  std::string id = first.out.substr(std::string("Deployment ").size());
  id = id.substr(0, id.find(' '));
  auto logs = vmr({"logs", id});
  ASSERT_EQ(logs.exitCode, 0) << logs.err;
  EXPECT_THAT(eventMessages(logs.out), IsSupersetOf(expectedEvents())) << logs.out;

  // A worker that the next deployment keeps is still live, so it is told again.
  commitFiles({{"dist/web.js", answering("web v2")}}, "New web");
  WaitedDeploy second = deployAndWait();
  ASSERT_EQ(second.exitCode, 0) << second.out << second.err;
  EXPECT_THAT(second.events, ::testing::Contains("Kept worker api (unchanged)."));
  EXPECT_THAT(addressEvents(second.events), ElementsAreArray(expectedEvents())) << second.out;
  EXPECT_EQ(fetch("http://web.production.shop.localhost:" + port() + "/"), "200 web v2");
}

}  // namespace
}  // namespace e2e

#endif  // VMR_LOCAL_BINARY

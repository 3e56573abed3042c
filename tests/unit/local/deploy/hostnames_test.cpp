// Who may route a hostname: the table of holders against one claimant, and the names no worker
// may have (addresses, localhost, what the console answers at).
#include "local/deploy/hostnames.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "local/console/request_guard.h"

namespace {

using local::deploy::Claimant;
using local::deploy::hostnameConflicts;
using local::deploy::refusedHostname;
using local::store::HostnameClaim;

// A manifest's resources: each worker with one builtin and one hostname route.
support::Object workers(const std::vector<std::pair<std::string, std::string>>& routes) {
  support::Object out;
  for (const auto& [worker, host] : routes) {
    support::Object builtin, named, resource;
    // The builtin route goes first, so the hostname always sits at index 1; that is why the
    // expected paths in these tests say routes[1].
    builtin["type"] = "builtin";
    named["type"] = "hostname";
    named["hostname"] = host;
    resource["kind"] = "worker";
    resource["routes"] = support::Array{support::Json(builtin), support::Json(named)};
    out[worker] = std::move(resource);
  }
  // A resource without routes, present in every manifest built here, so the check has to pass over
  // it without an issue.
  support::Object kv;
  kv["kind"] = "kv";
  out["cache"] = std::move(kv);
  return out;
}

// "path: message" of each issue.
std::vector<std::string> lines(const support::Array& issues) {
  std::vector<std::string> out;
  for (const auto& i : issues) {
    // Holds each issue to name_conflict, so this helper does not suit refused names, which carry
    // hostname_reserved.
    EXPECT_EQ(i.find("code")->asString(), "name_conflict");
    out.push_back(i.find("path")->asString() + ": " + i.find("message")->asString());
  }
  return out;
}

TEST(Hostnames, ANameHeldElsewhereIsRefusedAndOnesOwnIsKept) {
  // The last number is the deployment asking. 0 means a plan, which has no deployment of its own.
  const Claimant plan{1, "production", 0};
  // Deployment 7 gives way to running deployments with a lower number and ignores higher ones: a
  // claim by 5 is a conflict, one by 9 is not, and one by 7 is its own.
  const Claimant running{1, "production", 7};
  const std::string path = "resources.web.routes[1].hostname: ";
  struct Case {
    const char* name;
    HostnameClaim claim;
    Claimant who;
    std::vector<std::string> want;
  };
  // In a claim, a final 0 means that the worker already serves the name, any other number that
  // this deployment is about to take it. Stack, environment and worker must all match for a served
  // name to count as one's own, so even a worker of the same environment blocks it once the
  // manifest has dropped that worker. An empty list of lines means no conflict.
  const std::vector<Case> cases = {
      {"another stack serves it", {"shop.test", 2, "beta", "production", "front", 0}, plan,
       {path + "shop.test is already served by worker 'front' of stack 'beta', environment 'production'."}},
      {"another environment serves it", {"shop.test", 1, "alpha", "staging", "web", 0}, plan,
       {path + "shop.test is already served by worker 'web' of stack 'alpha', environment 'staging'."}},
      {"the same worker serves it", {"shop.test", 1, "alpha", "production", "web", 0}, plan, {}},
      {"a worker the manifest dropped serves it", {"shop.test", 1, "alpha", "production", "old", 0}, plan,
       {path + "shop.test is still served by worker 'old' of stack 'alpha', environment 'production', "
               "which is no longer in the manifest; destroy it to free the name."}},
      {"a running deployment claims it", {"shop.test", 2, "beta", "production", "front", 5}, plan,
       {path + "shop.test is being deployed for worker 'front' of stack 'beta', environment "
               "'production' (deployment 5)."}},
      {"an earlier running deployment claims it", {"shop.test", 2, "beta", "production", "front", 5}, running,
       {path + "shop.test is being deployed for worker 'front' of stack 'beta', environment "
               "'production' (deployment 5)."}},
      {"a later running deployment claims it", {"shop.test", 2, "beta", "production", "front", 9}, running, {}},
      {"it claims it itself", {"shop.test", 1, "alpha", "production", "web", 7}, running, {}},
      {"another name", {"other.test", 2, "beta", "production", "front", 0}, plan, {}},
  };
  // The manifest is the same in every case, web routing shop.test, so only the claim and the
  // claimant decide the result.
  for (const auto& c : cases)
    EXPECT_EQ(lines(hostnameConflicts(workers({{"web", "shop.test"}}), c.who, {c.claim})), c.want) << c.name;
}

TEST(Hostnames, TwoWorkersOfOneManifestCannotShareAName) {
  // There are no outside claims here, so the conflict comes from the manifest alone. Both workers
  // are reported, each message naming the other, while api with a name of its own stays out of it.
  EXPECT_THAT(lines(hostnameConflicts(workers({{"admin", "shop.test"}, {"web", "shop.test"}, {"api", "api.test"}}),
                                      {1, "production", 0}, {})),
              testing::ElementsAre(
                  "resources.admin.routes[1].hostname: shop.test is also routed to worker 'web' of this manifest.",
                  "resources.web.routes[1].hostname: shop.test is also routed to worker 'admin' of this manifest."));
}

// Every form a resolver or a browser reads as an address, and this machine's own names, are
// refused; names that only look like them are not.
TEST(Hostnames, AddressesAndLocalhostAreRefusedAndNamesAreNot) {
  const char* const ipv4[] = {"127.0.0.1", "10.0.0.1",   "0.0.0.0",    "127.1",     "0x7f.1",
                              "0X7F.0.0.1", "2130706433", "0x7f000001", "0177.0.0.1", "127.0.0.1.",
                              "1.2.3.4.5",  "foo.123",    "foo.0x",     "999.1.1.1"};
  const char* const ipv6[] = {"[::1]", "::1", "[::ffff:127.0.0.1]", "::ffff:7f00:1", "[fe80::1%25lo]"};
  // Case and trailing dots make no difference, and everything below localhost is refused along
  // with it.
  const char* const local[] = {"localhost", "LOCALHOST.", "LocalHost", "localhost..", "api.localhost",
                               "web.production.demo.localhost", "API.LOCALHOST."};
  // The near misses: digits or 0x7f in front are fine when the last label is not a number, and
  // localhost counts only as the whole last label, not as a prefix or as part of a longer word.
  const char* const names[] = {"shop.example.com", "localhost.example.com", "1.2.3.4.example", "mylocalhost",
                               "localhost-shop.test", "123.example", "3com", "0x7f.example", "a.b"};
  for (const char* h : ipv4) {
    auto why = refusedHostname(h);
    ASSERT_TRUE(why) << h;
    // The message repeats the name as it was written, not the address it stands for.
    EXPECT_THAT(*why, testing::StartsWith(std::string(h) + " reads as an IPv4 address;")) << h;
  }
  for (const char* h : ipv6) {
    auto why = refusedHostname(h);
    ASSERT_TRUE(why) << h;
    EXPECT_THAT(*why, testing::StartsWith(std::string(h) + " is an IPv6 address;")) << h;
  }
  for (const char* h : local) EXPECT_TRUE(refusedHostname(h)) << h;
  EXPECT_EQ(refusedHostname("localhost"), "localhost is where the console answers; a hostname route takes a name of "
                                          "its own.");
  // If the name were accepted, value_or would turn the missing reason into an empty string, and
  // the match would fail without reading an empty optional.
  EXPECT_THAT(refusedHostname("api.localhost").value_or(""), testing::StartsWith("api.localhost is under localhost"));
  for (const char* h : names) EXPECT_EQ(refusedHostname(h), std::nullopt) << h;
}

// Whatever host the console takes as its own is a name no worker may route, so a browser never
// sends a worker the cookies it keeps for the console.
TEST(Hostnames, NoNameTheConsoleAnswersAtCanBeRouted) {
  const local::console::Site site{false, 8787};
  int own = 0;
  for (const char* h : {"127.0.0.1", "localhost", "LOCALHOST", "LocalHost", "127.1", "[::1]", "::1",
                        "vmr.localhost", "shop.example.com", "0.0.0.0", "localhost.", "127.0.0.1."}) {
    // The list mixes hosts that may or may not be the console's. Those it does not take as its own
    // are skipped, since this test makes no claim about them.
    if (!local::console::ownHost(std::string(h) + ":8787", site)) continue;
    ++own;
    EXPECT_TRUE(refusedHostname(h)) << h << " is the console's, yet a worker may route it";
  }
  // Guards against an empty pass: if ownHost turned every candidate down, the loop would check
  // nothing and still succeed.
  EXPECT_GE(own, 3);
}

TEST(Hostnames, ARefusedNameIsAProblemAtItsRouteInPlanAndDeploymentAlike) {
  // admin and web also share one name, which would otherwise be a conflict between the two.
  auto resources = workers({{"admin", "127.0.0.1"}, {"api", "api.localhost"}, {"web", "127.0.0.1"}});
  // Held by another stack as well: the refusal is all that is said of it.
  const std::vector<HostnameClaim> claims = {{"127.0.0.1", 2, "beta", "production", "front", 0}};
  // A plan and a running deployment must get the same answer, so what a plan reports is what a
  // deployment will refuse.
  for (const Claimant& who : {Claimant{1, "production", 0}, Claimant{1, "production", 7}}) {
    std::vector<std::string> got;
    for (const auto& i : hostnameConflicts(resources, who, claims)) {
      EXPECT_EQ(i.find("code")->asString(), "hostname_reserved");
      got.push_back(i.find("path")->asString());
    }
    EXPECT_THAT(got, testing::ElementsAre("resources.admin.routes[1].hostname", "resources.api.routes[1].hostname",
                                          "resources.web.routes[1].hostname"))
        << who.deploymentId;
  }
}

}  // namespace

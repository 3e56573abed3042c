// Which worker answers on the apps port, and what a request for no worker is told.
#include <gtest/gtest.h>

#include "local/runtime/host_routing.h"

namespace {

using namespace local::runtime;

// Checks how a Host header is turned into a worker and how the addresses are reported back. hostOf
// normalises the header, hostTable maps each normalised name to a stack/environment/worker path,
// and noWorkerAt and liveLine print those names as URLs with the apps port. The workers built here
// share one stack and environment, so the tests vary only the name, the built-in flag and the
// claimed hostnames.
DeployedWorker worker(std::string name, bool builtin, std::vector<std::string> hostnames) {
  DeployedWorker w;
  w.stack = "shop";
  w.environment = "production";
  w.name = std::move(name);
  w.builtin = builtin;
  w.hostnames = std::move(hostnames);
  return w;
}

TEST(HostRouting, HostHeaderLosesPortCaseAndFinalDot) {
  struct Case {
    std::string header, host;
  };
  // The port goes first and the final dot after it, so "example.com.:80" loses both. A bracketed
  // IPv6 address is kept whole, port included.
  Case cases[] = {
      {"api.production.shop.localhost:8788", "api.production.shop.localhost"},
      {"API.Production.Shop.LOCALHOST.", "api.production.shop.localhost"},
      {"example.com.:80", "example.com"},
      {"[::1]:8788", "[::1]:8788"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hostOf(c.header), c.host) << c.header;
}

TEST(HostRouting, BuiltInHostsAndClaimedNamesPointAtWorkers) {
  DeployedWorker api = worker("api", true, {"api.example.com", "shared.example.com"});
  DeployedWorker web = worker("web", false, {"shared.example.com", "www.example.com"});
  // Both workers claim shared.example.com, and api, first in the list, keeps it. Only api has the
  // built-in flag, so web gets no name under localhost.
  HostTable hosts = hostTable({&api, &web});
  EXPECT_EQ(hosts, (HostTable{{"api.production.shop.localhost", "shop/production/api"},
                              {"api.example.com", "shop/production/api"},
                              {"shared.example.com", "shop/production/api"},
                              {"www.example.com", "shop/production/web"}}));

  // The listing is sorted by host name, not grouped by worker.
  EXPECT_EQ(noWorkerAt("nope.localhost", hosts, 8788),
            "No worker answers at nope.localhost.\nDeployed:\n"
            "  http://api.example.com:8788/  (shop/production/api)\n"
            "  http://api.production.shop.localhost:8788/  (shop/production/api)\n"
            "  http://shared.example.com:8788/  (shop/production/api)\n"
            "  http://www.example.com:8788/  (shop/production/web)\n");
  EXPECT_EQ(noWorkerAt("", {}, 8788), "No worker answers at (no host).\nNothing is deployed.\n");
}

TEST(HostRouting, LiveLinesNameEveryAddressOfAWorker) {
  EXPECT_EQ(liveLine(worker("api", true, {"api.example.com"}), 8788),
            "live: shop/production/api at http://api.production.shop.localhost:8788/ "
            "http://api.example.com:8788/");
  // Without the built-in flag only claimed names are printed, with the port passed in.
  EXPECT_EQ(liveLine(worker("web", false, {"www.example.com"}), 9000),
            "live: shop/production/web at http://www.example.com:9000/");
  EXPECT_EQ(liveLine(worker("jobs", false, {}), 8788),
            "live: shop/production/jobs (no routes; it answers its triggers only)");
}

}  // namespace

// Which requests the console lets through: its own host names on its own port only, and data
// only for requests its own pages make.
#include <gtest/gtest.h>

#include "local/console/request_guard.h"

namespace {

using local::console::Access;
using local::console::RequestHeaders;
using local::console::Site;
using local::console::Verdict;

TEST(ConsoleRequestGuard, AnswersOnlyItsOwnNamesAndPort) {
  // A site is the TLS flag followed by the port.
  const Site site{false, 8787};
  struct Case {
    const char* host;
    bool own;
  };
  // The name is compared without regard to case, but the port has to be written exactly: 08787 is
  // refused although it is the same number. A trailing dot, a trailing space or a second port is
  // refused too.
  const Case cases[] = {
      {"127.0.0.1:8787", true},
      {"localhost:8787", true},
      {"LocalHost:8787", true},
      {"127.0.0.1", false},            // port 80 is not ours
      {"127.0.0.1:8788", false},
      {"127.0.0.1:08787", false},
      {"127.0.0.1:8787:8787", false},
      {"127.0.0.1:", false},
      {"evil.example:8787", false},    // a rebinding name resolves here, but is not ours
      {"vmr.localhost:8787", false},
      {"localhost.:8787", false},
      {"[::1]:8787", false},           // the service listens on 127.0.0.1 only
      {"127.0.0.1:8787 ", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(local::console::ownHost(c.host, site), c.own) << c.host;

  // The port may be left out when it is the default of the scheme, 80 for HTTP and 443 for HTTPS.
  // Port 80 with TLS is not a default, so the last case is refused.
  EXPECT_TRUE(local::console::ownHost("localhost", Site{false, 80}));
  EXPECT_TRUE(local::console::ownHost("127.0.0.1", Site{true, 443}));
  EXPECT_FALSE(local::console::ownHost("127.0.0.1", Site{true, 80}));
}

TEST(ConsoleRequestGuard, OriginsMustBeTheConsolesOwn) {
  const Site plain{false, 8787};
  const Site tls{true, 8787};
  EXPECT_TRUE(local::console::ownOrigin("http://127.0.0.1:8787", plain));
  EXPECT_TRUE(local::console::ownOrigin("http://localhost:8787", plain));
  // The scheme has to fit the site as well: the same address is accepted with https once the site
  // uses TLS.
  EXPECT_FALSE(local::console::ownOrigin("https://127.0.0.1:8787", plain));
  EXPECT_TRUE(local::console::ownOrigin("https://127.0.0.1:8787", tls));
  EXPECT_FALSE(local::console::ownOrigin("http://127.0.0.1:8787", tls));
  // An Origin header carries no path, so even a trailing slash makes it a different text.
  EXPECT_FALSE(local::console::ownOrigin("http://127.0.0.1:8787/", plain));
  // Browsers send the literal text "null" when they withhold the origin. On its own it never
  // counts as the console's; check() accepts it for a post just when the fetch metadata says
  // same-origin.
  EXPECT_FALSE(local::console::ownOrigin("null", plain));
  EXPECT_FALSE(local::console::ownOrigin("http://api.production.demo.localhost:8788", plain));
}

// The bar rises with the kind of access. A page needs the right Host, the code must also not come
// from another or a sibling site, data is refused even when typed into the address bar, and a post
// has to show where it came from.
TEST(ConsoleRequestGuard, EachKindOfRequestHasItsOwnBar) {
  const Site site{false, 8787};
  const std::string host = "127.0.0.1:8787";
  const std::string own = "http://127.0.0.1:8787";
  using O = std::optional<std::string>;
  struct Case {
    const char* what;
    // The headers are Host, Origin and Sec-Fetch-Site, in that order; an empty optional means that
    // the header was not sent.
    RequestHeaders headers;
    Access access;
    Verdict verdict;
  };
  // The host is judged before the origin: the rebinding row has the console's own Origin and
  // same-origin metadata and still ends as ForeignHost. Missing fetch metadata is accepted for the
  // code and for data, so that command-line tools work, but a foreign Origin is refused even
  // without it. A post without an Origin is refused although its metadata says same-origin.
  const Case cases[] = {
      {"page from anywhere", {host, O{}, "cross-site"}, Access::Page, Verdict::Allowed},
      {"page for a foreign name", {"evil.example:8787", O{}, "none"}, Access::Page, Verdict::ForeignHost},
      {"no Host at all", {O{}, O{}, O{}}, Access::Page, Verdict::ForeignHost},
      {"code opened from the terminal", {host, O{}, "none"}, Access::Code, Verdict::Allowed},
      {"code without fetch metadata", {host, O{}, O{}}, Access::Code, Verdict::Allowed},
      {"code sent by another site", {host, O{}, "cross-site"}, Access::Code, Verdict::CrossSite},
      {"code sent by a sibling site", {host, O{}, "same-site"}, Access::Code, Verdict::CrossSite},
      {"data for our page", {host, O{}, "same-origin"}, Access::Read, Verdict::Allowed},
      {"data for a tool without fetch metadata", {host, O{}, O{}}, Access::Read, Verdict::Allowed},
      {"data for a worker's page", {host, "http://api.production.demo.localhost:8788", "same-site"}, Access::Read,
       Verdict::CrossSite},
      {"data for another site", {host, O{}, "cross-site"}, Access::Read, Verdict::CrossSite},
      {"data typed into the address bar", {host, O{}, "none"}, Access::Read, Verdict::CrossSite},
      {"data with a foreign Origin", {host, "http://evil.example", O{}}, Access::Read, Verdict::CrossSite},
      {"data for a rebinding name", {"evil.example:8787", own, "same-origin"}, Access::Read, Verdict::ForeignHost},
      {"post from our page", {host, own, "same-origin"}, Access::Post, Verdict::Allowed},
      {"post from localhost", {"localhost:8787", "http://localhost:8787", "same-origin"}, Access::Post,
       Verdict::Allowed},
      {"post without an Origin", {host, O{}, "same-origin"}, Access::Post, Verdict::CrossSite},
      {"post from another site", {host, "http://evil.example", "cross-site"}, Access::Post, Verdict::CrossSite},
      {"post with a null Origin", {host, "null", O{}}, Access::Post, Verdict::CrossSite},
      // What Chromium sends for a form posted from a page whose referrer policy is no-referrer.
      {"form post from our page", {host, "null", "same-origin"}, Access::Post, Verdict::Allowed},
      {"null Origin from another site", {host, "null", "cross-site"}, Access::Post, Verdict::CrossSite},
  };
  // The table has one verdict per row, and the description is printed on a mismatch because the
  // header values alone would be hard to tell apart.
  for (const Case& c : cases) EXPECT_EQ(local::console::check(c.headers, site, c.access), c.verdict) << c.what;
}

}  // namespace

#include "local/console/request_guard.h"

#include <charconv>

#include "support/utf8.h"

namespace local::console {
namespace {

constexpr std::string_view kNames[] = {"127.0.0.1", "localhost"};

bool ownName(std::string_view name) {
  std::string lower = support::toLowerAscii(name);
  for (std::string_view n : kNames)
    if (lower == n) return true;
  return false;
}

// "NAME" or "NAME:PORT" with the port the site listens on.
bool ownAuthority(std::string_view authority, const Site& site) {
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return ownName(authority) && site.port == (site.tls ? 443 : 80);
  std::string_view digits = authority.substr(colon + 1);
  int port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || digits[0] == '0')
    return false;
  return port == site.port && ownName(authority.substr(0, colon));
}

}  // namespace

bool ownHost(std::string_view host, const Site& site) { return ownAuthority(host, site); }

bool ownOrigin(std::string_view origin, const Site& site) {
  std::string_view scheme = site.tls ? "https://" : "http://";
  if (!origin.starts_with(scheme)) return false;
  return ownAuthority(origin.substr(scheme.size()), site);
}

Verdict check(const RequestHeaders& headers, const Site& site, Access access) {
  if (!headers.host || !ownHost(*headers.host, site)) return Verdict::ForeignHost;
  if (access == Access::Page) return Verdict::Allowed;
  const std::optional<std::string>& fetchSite = headers.fetchSite;
  // Browsers mark every request with where it comes from; "none" is an address typed or opened
  // from outside a page (the terminal), which is how the one-time code arrives.
  if (access == Access::Code)
    return !fetchSite || *fetchSite == "none" || *fetchSite == "same-origin" ? Verdict::Allowed
                                                                             : Verdict::CrossSite;
  if (fetchSite && *fetchSite != "same-origin") return Verdict::CrossSite;
  // A form posted from a page whose referrer policy is no-referrer (the console's own pages)
  // carries the Origin "null"; Sec-Fetch-Site, which no page can set, then says where it came from.
  if (headers.origin && *headers.origin == "null" && fetchSite) return Verdict::Allowed;
  if (headers.origin && !ownOrigin(*headers.origin, site)) return Verdict::CrossSite;
  // Every browser sends Origin with a POST; a POST without one did not come from our pages.
  if (access == Access::Post && !headers.origin) return Verdict::CrossSite;
  return Verdict::Allowed;
}

}  // namespace local::console

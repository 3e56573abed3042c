/*
 * Checks the hostname routes of a manifest and returns the problems as issue objects, deciding
 * nothing about the deployment itself. hostnameConflicts collects the routes first, then puts each
 * name through refusedHostname; a name that passes is compared with the claims given by the
 * caller, where holder decides whether a claim counts, and with the manifest's other routes. The
 * store is not read here, so the answer is as fresh as the claims passed in.
 */
#include "local/deploy/hostnames.h"

#include <optional>

#include <fmt/format.h>

#include "local/error.h"
#include "support/utf8.h"

namespace local::deploy {
namespace {

std::string text(const support::Json* v) { return v && v->isString() ? v->asString() : std::string(); }

struct Route {
  std::string worker;
  std::size_t index = 0;
  std::string hostname;
};

std::vector<Route> hostnameRoutes(const support::Object& resources) {
  std::vector<Route> out;
  for (const auto& [name, resource] : resources) {
    if (text(resource.find("kind")) != "worker") continue;
    const support::Json* routes = resource.find("routes");
    if (!routes || !routes->isArray()) continue;
    for (std::size_t i = 0; i < routes->asArray().size(); ++i) {
      const support::Json& route = routes->asArray()[i];
      // `i` counts the routes of other types too, so the issue path points at the right entry: a
      // hostname route after one of another type is routes[1].
      if (text(route.find("type")) == "hostname") out.push_back({name, i, text(route.find("hostname"))});
    }
  }
  return out;
}

// Why `claim` keeps `who` from the name, or nothing when it does not.
std::optional<std::string> holder(const store::HostnameClaim& claim, const Claimant& who,
                                  const support::Object& resources) {
  bool sameEnvironment = claim.stackId == who.stackId && claim.environment == who.environment;
  std::string named = fmt::format("worker '{}' of stack '{}', environment '{}'", claim.worker,
                                  claim.stack, claim.environment);
  if (claim.deploymentId != 0) {
    // A non-zero id marks the claim of a running deployment. Deployment 7 gives way to claim 5
    // from elsewhere but not to claim 9; a plan has id 0, so both count against it.
    if (sameEnvironment || (who.deploymentId != 0 && claim.deploymentId >= who.deploymentId))
      return std::nullopt;
    return fmt::format("{} is being deployed for {} (deployment {}).", claim.hostname, named,
                       claim.deploymentId);
  }
  if (!sameEnvironment) return fmt::format("{} is already served by {}.", claim.hostname, named);
  // This deployment replaces the routes of the workers it holds.
  if (resources.contains(claim.worker)) return std::nullopt;
  return fmt::format("{} is still served by {}, which is no longer in the manifest; destroy it "
                     "to free the name.",
                     claim.hostname, named);
}

bool allOf(std::string_view s, bool (*pred)(char)) {
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

bool decimalDigit(char c) { return c >= '0' && c <= '9'; }
// Lower case is enough: refusedHostname lowers the name before it gets here.
bool hexDigit(char c) { return decimalDigit(c) || (c >= 'a' && c <= 'f'); }

// A label a resolver or browser reads as a part of an IPv4 address: decimal, octal (a leading
// 0, digits only) or hexadecimal ("0x", then hex digits or none: "0x" is 0 to a browser).
bool numberLabel(std::string_view label) {
  // allOf is true for an empty text, so a bare "0x" counts as a number; the decimal case must
  // therefore rule out the empty label itself.
  if (label.starts_with("0x")) return allOf(label.substr(2), hexDigit);
  return !label.empty() && allOf(label, decimalDigit);
}

}  // namespace

std::optional<std::string> refusedHostname(std::string_view hostname) {
  std::string name = support::toLowerAscii(hostname);
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return std::nullopt;
  if (name.front() == '[' || name.find(':') != std::string::npos)
    return fmt::format("{} is an IPv6 address; a hostname route takes a name, so that no worker is "
                       "sent the cookies a browser keeps for an address, the console's session "
                       "among them.",
                       hostname);
  auto dot = name.rfind('.');
  // Only the last label decides: "127.1" gives "1" and is refused, "1.example.com" gives "com" and
  // passes this test, and "2130706433" has no dot, so all of it is tested.
  if (numberLabel(dot == std::string::npos ? std::string_view(name) : std::string_view(name).substr(dot + 1)))
    return fmt::format("{} reads as an IPv4 address; a hostname route takes a name, so that no "
                       "worker is sent the cookies a browser keeps for an address, the console's "
                       "session among them.",
                       hostname);
  if (name == "localhost")
    return fmt::format("{} is where the console answers; a hostname route takes a name of its own.",
                       hostname);
  // The dot in the suffix matters: "a.localhost" is refused, "mylocalhost" is not.
  if (name.ends_with(".localhost"))
    return fmt::format("{} is under localhost, kept for the console and for builtin routes "
                       "(<worker>.<environment>.<stack>.localhost); a hostname route takes a name "
                       "of its own.",
                       hostname);
  return std::nullopt;
}

support::Array hostnameConflicts(const support::Object& resources, const Claimant& who,
                                 const std::vector<store::HostnameClaim>& claims) {
  support::Array out;
  std::vector<Route> routes = hostnameRoutes(resources);
  for (const Route& r : routes) {
    std::string path = fmt::format("resources.{}.routes[{}].hostname", r.worker, r.index);
    if (auto why = refusedHostname(r.hostname)) {
      out.push_back(issue("hostname_reserved", path, *why));
      // A reserved name gets this one issue; who else holds it no longer matters.
      continue;
    }
    for (const auto& claim : claims) {
      if (claim.hostname != r.hostname) continue;
      if (auto why = holder(claim, who, resources)) out.push_back(issue("name_conflict", path, *why));
    }
    // Two workers sharing a name each get an issue at their own route; a name repeated within one
    // worker gets none here.
    for (const Route& other : routes)
      if (other.hostname == r.hostname && other.worker != r.worker)
        out.push_back(issue("name_conflict", path,
                            fmt::format("{} is also routed to worker '{}' of this manifest.",
                                        r.hostname, other.worker)));
  }
  return out;
}

}  // namespace local::deploy

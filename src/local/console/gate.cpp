/*
 * Turns the header checks of request_guard.h and the session table into one decision per request,
 * handed back as an error for the caller to send.
 */
#include "local/console/gate.h"

#include <fmt/format.h>

#include "local/console/cookies.h"

namespace local::console {
std::string Gate::cookieName() const { return sessionCookieName(site_.port); }

std::string Gate::origin() const { return fmt::format("{}://127.0.0.1:{}", site_.tls ? "https" : "http", site_.port); }

std::string Gate::session(const http::Request& req) const {
  auto header = req.header("Cookie");
  if (!header) return {};
  auto value = cookieValue(*header, cookieName());
  // An absent cookie and one whose session is no longer valid both give empty text, so callers
  // need only test for empty.
  return value && sessions_.valid(*value) ? *value : std::string();
}

Expected<void> Gate::admit(const http::Request& req, Access access, bool signedIn) const {
  RequestHeaders headers{req.header("Host"), req.header("Origin"), req.header("Sec-Fetch-Site")};
  // Host and origin are judged before the session, so a foreign request gets 403 whether or not it
  // is signed in.
  switch (check(headers, site_, access)) {
    case Verdict::ForeignHost:
      return std::unexpected(ServiceError{
          403, "foreign_host",
          fmt::format("The console answers only at {0}/ and at the same port of localhost.", origin()), {}});
    case Verdict::CrossSite:
      return std::unexpected(ServiceError{403, "cross_site", "The console answers only its own pages.", {}});
    case Verdict::Allowed:
      break;
  }
  if (signedIn && session(req).empty())
    return std::unexpected(ServiceError{401, "not_signed_in", "Sign in to the console first.", {}});
  return {};
}

}  // namespace local::console

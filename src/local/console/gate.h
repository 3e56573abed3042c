// The door of the console: every page, file and endpoint asks it first. It applies the checks of
// request_guard.h to the request's headers and, for data, wants a session cookie.
#pragma once

#include <string>

#include "local/console/request_guard.h"
#include "local/console/sessions.h"
#include "local/error.h"
#include "local/http/server.h"


namespace local::console {

class Gate {
 public:
  Gate(Site site, Sessions& sessions) : site_(site), sessions_(sessions) {}

  // 403 "foreign_host" or "cross_site" when the request may not come in for `access`; with
  // `signedIn` also 401 "not_signed_in" unless it carries a live session.
  Expected<void> admit(const http::Request& req, Access access, bool signedIn) const;
  // The live session the request carries; empty when there is none.
  std::string session(const http::Request& req) const;

  const Site& site() const { return site_; }
  Sessions& sessions() const { return sessions_; }
  std::string cookieName() const;
  // "http://127.0.0.1:PORT" (https with TLS)
  std::string origin() const;

 private:
  Site site_;
  Sessions& sessions_;
};

}  // namespace local::console

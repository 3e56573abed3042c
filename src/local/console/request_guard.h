// The console's defences against other sites, as plain functions of a request's headers: a page
// of another site must not reach the console through a name of its own that resolves to this
// machine (DNS rebinding), nor make the browser send requests that carry the session.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace local::console {

// Where the console is served: http or https on 127.0.0.1 at `port`.
struct Site {
  bool tls = false;
  int port = 0;
};

// The headers the checks read; nullopt when a header is absent.
struct RequestHeaders {
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> fetchSite;  // Sec-Fetch-Site
};

// What a request asks for, from the least to the most guarded.
enum class Access {
  Page,  // the pages and their files: nothing in them but code
  Code,  // trading the one-time code: a navigation that no other site started
  Read,  // the JSON endpoints
  Post,  // forms and the query box: the browser must say that our own page sent it
};

enum class Verdict { Allowed, ForeignHost, CrossSite };

// "127.0.0.1:PORT" or "localhost:PORT", the name in any case; without ":PORT" only when PORT is
// the scheme's default.
bool ownHost(std::string_view host, const Site& site);
// "http://127.0.0.1:PORT" or "http://localhost:PORT" (https with TLS), as browsers write origins.
bool ownOrigin(std::string_view origin, const Site& site);

Verdict check(const RequestHeaders& headers, const Site& site, Access access);

}  // namespace local::console

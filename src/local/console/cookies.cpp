/*
 * Picks one cookie out of a Cookie header and one field out of a form body, and writes the
 * Set-Cookie text. It keeps no state; where a name is repeated the first match wins.
 */
#include "local/console/cookies.h"

#include <fmt/format.h>

#include "local/http/server.h"
#include "local/net/console_cookie.h"

namespace local::console {
namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string sessionCookieName(int port) { return net::consoleCookieName(port); }

std::optional<std::string> cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    // Without a further semicolon `semi` is npos, and substr then takes all that is left.
    std::string_view pair = trimBlanks(header.substr(0, semi));
    auto eq = pair.find('=');
    // The pair splits at its first equals sign, so "a=b=c" has the value "b=c". A piece without
    // one is skipped.
    if (eq != std::string_view::npos && trimBlanks(pair.substr(0, eq)) == name)
      return std::string(trimBlanks(pair.substr(eq + 1)));
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

// Name and value are written as they are, so the caller must pass text without semicolons or line
// breaks.
std::string sessionCookie(std::string_view name, std::string_view value, std::chrono::seconds maxAge,
                          bool secure) {
  return fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; SameSite=Strict{}", name, value, maxAge.count(),
                     secure ? "; Secure" : "");
}

std::optional<std::string> formField(std::string_view body, std::string_view name) {
  for (auto& [field, value] : http::formFields(body))
    if (field == name) return std::move(value);
  return std::nullopt;
}

}  // namespace local::console

/*
 * Matches the scheme by its first six letters and returns the trimmed rest, so "bearer  abc" gives
 * "abc".
 */
#include "local/net/bearer.h"

#include "support/utf8.h"

namespace local::net {

std::string bearerToken(std::string_view header) {
  std::string_view h = support::trimSpace(header);
  if (h.size() < 6 || support::toLowerAscii(h.substr(0, 6)) != "bearer") return {};
  h.remove_prefix(6);
  // A blank must end the scheme: "Bearerabc" holds no token.
  if (!h.empty() && h.front() != ' ' && h.front() != '\t') return {};
  return std::string(support::trimSpace(h));
}

}  // namespace local::net

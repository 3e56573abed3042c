/*
 * Builds request log lines out of parts that callers control, letting through only what is fit to
 * log. The path and query are reduced first, and the error code is picked from the response body;
 * the line builder then joins them as given. It escapes nothing itself, so the path must have been
 * through the reduction before.
 */
#include "local/http/access_log.h"

#include <set>

#include <fmt/format.h>

#include "support/json.h"

namespace local::http {

std::string errorCodeOf(std::string_view body) {
  auto json = support::parseJson(body, 4);
  if (!json || !json->isObject()) return "-";
  const support::Json* code = support::member(json->asObject(), "code");
  if (!code || !code->isString() || code->asString().empty() || code->asString().size() > 64) return "-";
  // The code goes into the line unescaped, so a character outside this set, such as a space or
  // newline, discards it whole.
  for (char c : code->asString())
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-')) return "-";
  return code->asString();
}

std::string accessLogLine(support::SysSeconds now, std::string_view method, std::string_view path,
                          int status, std::string_view duration, std::string_view code) {
  std::string line = fmt::format("{} {} {} {} {}", support::formatUtc(now), method, path, status, duration);
  if (status >= 400) {
    line += ' ';
    line += code.empty() ? "-" : code;
  }
  line += '\n';
  return line;
}

std::string escapedForLog(std::string_view text) {
  std::string out;
  // Unsigned, so that bytes from 0x80 up compare and print as two hex digits. Escaping '%' too
  // keeps a sent "%20" ("%2520" here) distinct from a real space.
  for (unsigned char c : text) {
    if (c > 0x20 && c < 0x7f && c != '%')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string loggablePath(std::string_view path, std::string_view target) {
  // Only the query names the service reads are shown; anything else (and every value) could be
  // data a caller did not mean to have logged.
  static const std::set<std::string, std::less<>> known = {"after", "after_seq", "environment", "limit"};
  std::string out = escapedForLog(path);
  auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  // The set sorts and merges names: "?limit=5&x=1&y=2" is logged as "?_&limit".
  std::set<std::string> names;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    std::string_view name = piece.substr(0, piece.find('='));
    if (!name.empty()) names.insert(known.contains(name) ? std::string(name) : std::string("_"));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  char sep = '?';
  for (const auto& k : names) {
    out += sep;
    out += k;
    sep = '&';
  }
  return out;
}

}  // namespace local::http

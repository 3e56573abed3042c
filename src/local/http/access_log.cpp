#include "local/http/access_log.h"

#include <fmt/format.h>

#include "support/json.h"

namespace local::http {

namespace {

// The body's "code" when it is a short word of the service's own vocabulary; nothing else from a
// body goes into the log.
std::string errorCode(std::string_view body) {
  auto json = support::parseJson(body, 4);
  if (!json || !json->isObject()) return "-";
  const support::Json* code = support::member(json->asObject(), "code");
  if (!code || !code->isString() || code->asString().empty() || code->asString().size() > 64) return "-";
  for (char c : code->asString())
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-')) return "-";
  return code->asString();
}

}  // namespace

std::string accessLogLine(support::SysSeconds now, std::string_view method, std::string_view path,
                          int status, std::string_view duration, std::string_view body) {
  std::string line = fmt::format("{} {} {} {} {}", support::formatUtc(now), method, path, status, duration);
  if (status >= 400) {
    line += ' ';
    line += errorCode(body);
  }
  line += '\n';
  return line;
}

}  // namespace local::http

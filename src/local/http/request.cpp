/*
 * Checks what a request carries and converts it to typed values, giving back either the value or
 * the error to answer with. Handlers read the body into an object first and then take members from
 * it by key. Path ids and slugs differ: their checks only say yes or no, and the caller picks the
 * error.
 */
#include "local/http/request.h"


#include <charconv>

#include <fmt/format.h>

namespace local::http {

Expected<support::Object> bodyObject(const Call& call) {
  std::string_view body = call.req.body;
  bool blank = body.find_first_not_of(" \t\r\n") == std::string_view::npos;
  if (blank) return support::Object{};
  auto parsed = support::parseJsonStrict(body);
  if (!parsed)
    return std::unexpected(
        ServiceError{400, "invalid_json", "The request body is not valid JSON.", {}});
  if (!parsed->isObject())
    return std::unexpected(
        ServiceError{400, "invalid_json", "The request body must be a JSON object.", {}});
  return std::move(parsed->asObject());
}

std::optional<std::int64_t> parseId(std::string_view text) {
  // Eighteen digits at most stay below the 64-bit limit of about 9.2e18, so no accepted id can
  // overflow.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

Expected<std::int64_t> queryInt(const Call& call, std::string_view name, std::int64_t min,
                                std::int64_t max, std::int64_t fallback) {
  auto raw = call.query(name);
  if (!raw) return fallback;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), v);
  // The number must fill the whole parameter: "10x", an empty value and one too big for 64 bits
  // are refused like one out of range.
  if (ec != std::errc() || end != raw->data() + raw->size() || v < min || v > max)
    return std::unexpected(invalidField(
        std::string(name), fmt::format("{} must be a whole number from {} to {}.", name, min, max)));
  return v;
}

Expected<std::optional<std::string>> optionalText(const support::Object& o, std::string_view key) {
  auto it = o.find(key);
  // An explicit null is treated as absent, so callers cannot tell the two apart.
  if (it == o.end() || it->second.isNull()) return std::optional<std::string>{};
  if (!it->second.isString())
    return std::unexpected(invalidField(std::string(key), fmt::format("{} must be a string.", key)));
  return std::optional<std::string>{it->second.asString()};
}

Expected<std::string> requiredText(const support::Object& o, std::string_view key) {
  auto v = optionalText(o, key);
  if (!v) return std::unexpected(v.error());
  // The outer test above was for a wrong type; this one catches absent, null and empty text alike.
  if (!*v || (*v)->empty())
    return std::unexpected(invalidField(std::string(key), fmt::format("{} is required.", key)));
  return std::move(**v);
}

bool validSlug(std::string_view s) {
  // The first character must be a letter, so "a-1" passes while "1a" and "-a" do not.
  if (s.empty() || s.size() > 32 || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace local::http

/*
 * Turns names and parameters into URL text, works out how long to pause between attempts, and maps
 * a received Answer to JSON or an Error. Before sending, Segment and encodeQuery share one test
 * for bytes that may stay as they are. Afterwards retryableStatus, retryAfter and backoff supply
 * what a retry decision needs, and parse handles the final answer through decode and errorMessage.
 * Nothing is shared between calls except a random generator kept per thread.
 */
#include "api/exchange.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "support/time.h"
#include "support/utf8.h"

namespace api {

namespace {

// Explicit ASCII ranges keep the answer independent of the locale, and bytes from 0x80 up fail it,
// so UTF-8 text is escaped byte by byte.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The byte must be unsigned: a negative char would index outside `hex`. "/" is 0x2F and gives
// "%2F".
void percent(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 0xF];
}

// A literal plus goes through percent, which keeps it distinct from an encoded space: "a b+c"
// becomes "a+b%2Bc".
std::string formEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c)) out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else percent(out, c);
  }
  return out;
}

double randomFraction() {
  // One generator per thread, seeded on first use, needs no lock.
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  double r = std::uniform_real_distribution<double>(0.0, 1.0)(gen);
  // Rounding can make the distribution return its upper bound; folding that to 0 keeps the result
  // below 1.
  return r < 1.0 ? r : 0.0;
}

// A plain decimal number: optional sign, digits with an optional fraction, optional exponent.
bool decimalSyntax(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Counts digits on both sides of the point, so "5." and ".5" pass while "." and a lone sign do
  // not.
  std::size_t mantissa = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa;
  }
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  // Trailing text disqualifies the value: "10s" is not a number, and retryAfter then tries it as a
  // date.
  return i == s.size();
}

std::chrono::nanoseconds clampWait(double seconds) {
  // Written as a negation so that NaN also ends up as zero.
  if (!(seconds > 0)) return std::chrono::nanoseconds{0};
  // Must come before the cast, since converting an infinity or a huge double to int64 is
  // undefined. 1.5 passes and becomes 1500000000 ns.
  if (seconds >= static_cast<double>(maxRetryAfter.count())) return maxRetryAfter;
  return std::chrono::nanoseconds{static_cast<std::int64_t>(seconds * 1e9)};
}

}  // namespace

bool retryableStatus(int status) { return status == 429 || status == 503; }

std::string Segment(std::string_view text) {
  // "." and ".." would be dot segments that climb out of the intended path; written as %2E
  // they stay one literal segment.
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c)) out += static_cast<char>(c);
    else percent(out, c);
  }
  return out;
}

std::string encodeQuery(const Query& query) {
  std::string out;
  for (const auto& [name, values] : query) {
    // A name is repeated for each of its values, so {"a": {"1", "2"}} gives "a=1&a=2"; a name with
    // no values adds nothing.
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += formEscape(name);
      out += '=';
      out += formEscape(v);
    }
  }
  return out;
}

std::chrono::nanoseconds backoff(int attempt) {
  // Clamping keeps the shift within 0 to 4, even for attempt 0 or 50. Attempt 3 gives two
  // doublings: a base of 2 s and a delay below 2.5 s.
  int doublings = std::clamp(attempt, 1, 5) - 1;  // 0.5 s * 2^4 = 8 s, the cap
  double base = 0.5e9 * static_cast<double>(1 << doublings);
  double delay = base + randomFraction() * base * 0.25;
  return std::chrono::nanoseconds{static_cast<std::int64_t>(delay)};
}

std::optional<std::chrono::nanoseconds> retryAfter(std::string_view value,
                                                   std::chrono::system_clock::time_point now) {
  auto v = support::trimSpace(value);
  if (v.empty()) return std::nullopt;
  // Numbers are tried before dates. "-5" is valid syntax, so it means no wait, not an unreadable
  // value.
  if (decimalSyntax(v)) {
    // Too large to hold reads as an infinity, "wait the longest"; too small as zero, "now".
    return clampWait(support::readDecimal(v));
  }
  auto when = support::parseHttpDate(v);
  if (!when) return std::nullopt;
  // Two instants centuries apart are further apart than nanoseconds can count: compare in
  // seconds first, and only take the exact difference when it is short.
  auto ahead = *when - std::chrono::floor<std::chrono::seconds>(now);
  if (ahead <= std::chrono::seconds{0}) return std::chrono::nanoseconds{0};
  if (ahead > maxRetryAfter) return std::chrono::nanoseconds{maxRetryAfter};
  // The exact difference restores the fraction that floor removed: at 10.4 s, a date of 11 s is 1
  // s ahead but gives a wait of 0.6 s.
  auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(*when - now);
  if (wait.count() <= 0) return std::chrono::nanoseconds{0};
  return std::min<std::chrono::nanoseconds>(wait, maxRetryAfter);
}

std::expected<support::Json, std::string> decode(std::string_view body) {
  return support::parseJson(body);
}

std::string errorMessage(const support::Object& payload) {
  // The first key with usable text wins; a blank "error" falls through to "message".
  for (std::string_view key : {"error", "message", "detail"}) {
    auto it = payload.find(key);
    if (it == payload.end()) continue;
    const support::Json* text = &it->second;
    // find yields null when the object has no "message", hence the pointer test below.
    if (text->isObject()) text = text->find("message");
    if (text && text->isString()) {
      auto t = support::trimSpace(text->asString());
      if (!t.empty()) return std::string(t);
    }
  }
  return {};
}

std::expected<support::Json, Error> parse(const Answer& answer, std::string_view host) {
  const int status = answer.status;
  // Checked first, even for a 2xx: a body cut short must not be decoded as if whole.
  if (answer.readFailed)
    return std::unexpected(Error{status, "network_error",
                                 fmt::format("Could not read the response from {}.", host), {}});

  if (status >= 200 && status <= 299) {
    // Success without content becomes an empty object, as does a JSON null below, so callers need
    // no special case.
    if (status == 204 || support::trimSpace(answer.body).empty()) return support::Json(support::Object{});
    auto value = decode(answer.body);
    if (!value)
      return std::unexpected(
          Error{status, "invalid_response", "The API returned an invalid response.", {}});
    if (value->isNull()) return support::Json(support::Object{});
    return std::move(*value);
  }

  support::Object payload;
  // An undecodable error body is not an error of its own: the payload stays empty and the message
  // falls back to the status. A bare "busy" string is kept under "response".
  if (auto value = decode(answer.body)) {
    if (value->isObject()) payload = std::move(value->asObject());
    else if (!value->isNull()) payload.emplace("response", std::move(*value));
  }
  std::string code = "http_error";
  if (auto it = payload.find("code");
      it != payload.end() && it->second.isString() && !it->second.asString().empty())
    code = it->second.asString();
  std::string message = errorMessage(payload);
  if (message.empty()) message = fmt::format("The API returned HTTP {}.", status);
  return std::unexpected(Error{status, std::move(code), std::move(message), std::move(payload)});
}

}  // namespace api

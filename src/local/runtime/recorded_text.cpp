/*
 * Turns raw text into the form a record may keep. EnvMask swaps env values for their names, cutAt
 * shortens the result without splitting a character, and the two URL functions strip query values,
 * with urlWithoutSecrets doing the scheme and host part itself and leaving the rest to
 * targetWithoutQueryValues.
 */
#include "local/runtime/recorded_text.h"

#include <algorithm>

namespace local::runtime {

EnvMask::EnvMask(const support::Object& env) {
  for (const auto& [name, value] : env)
    if (value.isString() && !value.asString().empty()) values_.emplace_back(value.asString(), name);
  // A value that holds another is replaced whole, before the one it holds.
  std::stable_sort(values_.begin(), values_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

std::string EnvMask::operator()(std::string_view text) const {
  for (const auto& [value, name] : values_)
    if (text == value) return "[env " + name + "]";
  std::string out(text);
  for (const auto& [value, name] : values_) {
    if (value.size() < kMinMaskedBytes) continue;
    const std::string mark = "[env " + name + "]";
    // The search resumes behind the inserted mark, so a value that also occurs in its own mark is
    // not replaced again without end.
    for (std::size_t at = out.find(value); at != std::string::npos; at = out.find(value, at + mark.size()))
      out.replace(at, value.size(), mark);
  }
  return out;
}

std::string cutAt(std::string_view text, std::size_t limit, bool& cut) {
  cut = text.size() > limit;
  if (!cut) return std::string(text);
  // With "aé" (bytes 61 C3 A9) and limit 2, text[2] is a continuation byte, so end steps back to 1
  // and "a" is kept.
  std::size_t end = limit;
  // Back over continuation bytes to the start of the character the limit falls in.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

std::string targetWithoutQueryValues(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q));
  std::string_view query = target.substr(q + 1);
  char sep = '?';
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pieces vanish: "/a?x=1&&y" gives "/a?x=…&y", and "/a?" gives "/a".
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    out += sep;
    out += piece.substr(0, eq);
    if (eq != std::string_view::npos) out += "=\u2026";
    sep = '&';
  }
  return out;
}

std::string urlWithoutSecrets(std::string_view url) {
  url = url.substr(0, url.find('#'));
  std::string out;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    std::size_t host = scheme + 3;
    std::size_t end = url.find_first_of("/?", host);
    std::string_view authority = url.substr(host, end == std::string_view::npos ? url.npos : end - host);
    // The authority stops at the first "/" or "?", so an "@" in the path is not taken for a login;
    // the last "@" counts, since a password may hold one.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      out = std::string(url.substr(0, host));
      out += authority.substr(at + 1);
      url = end == std::string_view::npos ? std::string_view() : url.substr(end);
    }
  }
  return out + targetWithoutQueryValues(url);
}

}  // namespace local::runtime

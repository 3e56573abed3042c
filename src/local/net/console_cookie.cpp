/*
 * Names the console's cookie after a port and removes cookies so named from a Cookie header. The
 * header is cut at each ";", a pair is dropped if its trimmed name is the prefix plus digits,
 * whatever the port, and the others are joined again as they stood.
 */
#include "local/net/console_cookie.h"

#include <fmt/format.h>

namespace local::net {
namespace {

constexpr std::string_view kPrefix = "vmr_console_";

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool consolePair(std::string_view pair) {
  auto eq = pair.find('=');
  return eq != std::string_view::npos && isConsoleCookieName(trimBlanks(pair.substr(0, eq)));
}

}  // namespace

std::string consoleCookieName(int port) { return fmt::format("{}{}", kPrefix, port); }

bool isConsoleCookieName(std::string_view name) {
  if (!name.starts_with(kPrefix) || name.size() == kPrefix.size()) return false;
  for (char c : name.substr(kPrefix.size()))
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::string> withoutConsoleCookies(std::string_view header) {
  const std::string_view whole = header;
  std::string out;
  bool removed = false;
  bool first = true;
  while (true) {
    auto semi = header.find(';');
    std::string_view pair = header.substr(0, semi);
    if (consolePair(pair)) {
      removed = true;
    } else {
      // `first` marks the first pair kept, not the first seen, so a removed leading cookie leaves
      // no stray ";": "vmr_console_80=t; a=1" gives " a=1", trimmed below to "a=1".
      if (!first) out += ';';
      out += pair;
      first = false;
    }
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  if (!removed) return std::string(whole);
  // What followed a removed first cookie starts with the blank after its ";".
  std::string_view kept = out;
  while (!kept.empty() && (kept.front() == ' ' || kept.front() == '\t')) kept.remove_prefix(1);
  // Separators alone do not count as a cookie: "vmr_console_80=t; " leaves one blank and yields
  // nullopt.
  bool anyCookie = false;
  for (char c : kept)
    if (c != ' ' && c != '\t' && c != ';') anyCookie = true;
  if (!anyCookie) return std::nullopt;
  return std::string(kept);
}

}  // namespace local::net

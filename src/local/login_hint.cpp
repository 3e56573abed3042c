#include "local/login_hint.h"

#include <fmt/format.h>

namespace local {

namespace {

// Unquoted when every character is safe in a shell word, else in single quotes (a single quote
// inside written as '\'').
std::string shellWord(std::string_view s) {
  bool plain = !s.empty();
  for (char c : s)
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '@');
  if (plain) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

std::string loginCommand(int port, std::string_view tokenFile) {
  return fmt::format("vmr login --base-url http://127.0.0.1:{} < {}", port, shellWord(tokenFile));
}

}  // namespace local

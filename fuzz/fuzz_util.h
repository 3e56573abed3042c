// Shared pieces of the fuzz targets: a check that ends the run (so the engine keeps the input),
// splitting one input into several fields, and the property every text bound for the terminal
// must hold.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/utf8.h"

#define FUZZ_CHECK(cond)                                                                  \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);       \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

namespace fuzz {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every `separator` byte; a trailing separator yields a last empty field.
inline std::vector<std::string> fields(std::string_view text, char separator) {
  std::vector<std::string> out;
  for (;;) {
    auto at = text.find(separator);
    out.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// Valid UTF-8 without control characters other than tab, line feed and carriage return.
inline bool terminalSafe(std::string_view text) {
  if (!support::validUtf8(text)) return false;
  while (!text.empty()) {
    support::Rune r = support::decodeRune(text);
    char32_t c = r.cp;
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || (c >= 0x7F && c <= 0x9F)) return false;
    text.remove_prefix(r.size);
  }
  return true;
}

}  // namespace fuzz

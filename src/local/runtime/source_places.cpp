/*
 * Replaces positions in the running code with positions in its sources, wherever a text mentions
 * them. rewrite scans left to right for a known name of the module followed by a line number, asks
 * the map built in the constructor about it, and copies the rest of the text unchanged.
 */
#include "local/runtime/source_places.h"

#include <charconv>

#include <fmt/format.h>

namespace local::runtime {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A character that may continue a file name leftwards: "xdist/api.js" is not "dist/api.js".
bool inName(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '/' || c == '.' || c == '_' ||
         c == '-' || c == '@' || c == '~';
}

// ":DIGITS" at `at`: the number and where it ends.
std::optional<std::pair<int, std::size_t>> numberAfterColon(std::string_view text, std::size_t at) {
  // The digit test comes first because from_chars would also take a minus sign. A number too large
  // for int counts as no match.
  if (at >= text.size() || text[at] != ':' || at + 1 >= text.size() || !isDigit(text[at + 1])) return std::nullopt;
  int n = 0;
  auto [end, ec] = std::from_chars(text.data() + at + 1, text.data() + text.size(), n);
  if (ec != std::errc()) return std::nullopt;
  return std::pair{n, static_cast<std::size_t>(end - text.data())};
}

}  // namespace

// Members initialise in the order the class declares them: url_ has to precede module_, which
// moves the string away, and main_ has to precede map_, which reads it.
SourcePlaces::SourcePlaces(std::string module, std::string main, std::string_view code)
    : url_("file://" + module), module_(std::move(module)), main_(main.empty() ? "worker.mjs" : std::move(main)),
      map_(SourceMap::fromCode(code, main_)) {}

std::string SourcePlaces::rewrite(std::string_view text) const {
  // Without a map only the runtime's names change.
  const std::string_view names[] = {url_, module_, map_ ? std::string_view(main_) : std::string_view()};
  std::string out;
  std::size_t done = 0;
  while (done < text.size()) {
    std::size_t best = std::string_view::npos, length = 0;
    for (std::string_view name : names) {
      if (name.empty()) continue;
      for (std::size_t at = text.find(name, done); at != std::string_view::npos; at = text.find(name, at + 1)) {
        if (at > 0 && inName(text[at - 1])) continue;
        if (!numberAfterColon(text, at + name.size())) continue;
        // The earliest match wins, and at the same place the longer name.
        if (at < best || (at == best && name.size() > length)) best = at, length = name.size();
        break;
      }
    }
    if (best == std::string_view::npos) break;
    // This has a value, since the search accepted only names followed by a number; the column may
    // be missing.
    auto line = numberAfterColon(text, best + length);
    auto column = numberAfterColon(text, line->second);
    std::size_t end = column ? column->second : line->second;
    out.append(text.substr(done, best - done));
    std::optional<SourcePlace> place;
    // Without a column the lookup uses 1, and the output then leaves the column out as well.
    if (map_) place = map_->find(line->first, column ? column->first : 1);
    if (place && column)
      out += fmt::format("{}:{}:{}", place->file, place->line, place->column);
    else if (place)
      out += fmt::format("{}:{}", place->file, place->line);
    else
      out += fmt::format("{}{}", main_, text.substr(best + length, end - best - length));
    done = end;
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace local::runtime

/*
 * Turns the source map a worker's code carries inline into tables that answer where a generated
 * position came from. fromCode takes the last mapping comment's URL, unpacks its JSON and hands it
 * to fromJson, which resolves the source names and adds up the encoded differences into one list
 * of segments per generated line. Mappings that don't decode reject the whole map. find depends on
 * what fromJson leaves behind: segments sorted by column, with source indexes that fit sources_.
 */
#include "local/runtime/source_map.h"

#include <algorithm>

#include "support/base64.h"
#include "support/json.h"
#include "support/percent.h"

namespace local::runtime {
namespace {

// Big enough for the maps of bundles of the largest worker file (1 MiB of code).
constexpr std::size_t kMaxMapBytes = 64u << 20;

// The -1 also covers '=' padding. readVlq has to test for it before masking, since -1 & 31 would
// pass as 31.
int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// One base64 VLQ number of `text` from `at`, moving `at` past it; false when it is not one.
bool readVlq(std::string_view text, std::size_t& at, int& out) {
  long long value = 0;
  int shift = 0;
  while (at < text.size()) {
    int digit = base64Digit(text[at++]);
    // Seven digits are the most accepted, at shifts 0 to 30; an eighth would arrive at shift 35.
    // The seventh can reach past 32 bits, hence the long long.
    if (digit < 0 || shift > 30) return false;
    value |= static_cast<long long>(digit & 31) << shift;
    shift += 5;
    if (!(digit & 32)) {
      // The lowest bit is the sign: "D" is 3, so -1, while "gB" is 0 plus 1 << 5, so 32 and then
      // 16.
      long long magnitude = value >> 1;
      out = static_cast<int>((value & 1) ? -magnitude : magnitude);
      return true;
    }
  }
  return false;
}

// The URL of the code's last sourceMappingURL comment (also in the old `//@` form), which must
// be a line of its own; empty without one.
std::string_view mappingUrl(std::string_view code) {
  std::string_view url;
  for (std::string_view marker : {"//# sourceMappingURL=", "//@ sourceMappingURL="}) {
    std::size_t at = code.rfind(marker);
    // Steps back past matches in the middle of a line; at > 0 keeps at - 1 from wrapping.
    while (at != std::string_view::npos && at > 0 && code[at - 1] != '\n')
      at = code.rfind(marker, at - 1);
    if (at == std::string_view::npos) continue;
    std::string_view rest = code.substr(at + marker.size());
    rest = rest.substr(0, rest.find_first_of("\r\n"));
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
    // Both views point into `code`, so comparing their addresses finds the later comment whichever
    // marker it uses.
    if (url.empty() || rest.data() > url.data()) url = rest;
  }
  return url;
}

// The JSON of a `data:` URL of JSON; nullopt for any other URL.
std::optional<std::string> dataUrlJson(std::string_view url) {
  if (!url.starts_with("data:")) return std::nullopt;
  std::size_t comma = url.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view meta = url.substr(5, comma - 5), payload = url.substr(comma + 1);
  if (!meta.starts_with("application/json")) return std::nullopt;
  if (meta.ends_with(";base64")) return support::base64Decode(payload);
  return support::percentDecode(payload);
}

}  // namespace

std::string repositoryPath(std::string_view base, std::string_view path) {
  if (path.starts_with("file://")) return std::string(path.substr(7));
  if (path.starts_with("/") || path.find("://") != std::string_view::npos) return std::string(path);
  std::vector<std::string> parts;
  auto add = [&](std::string_view text) {
    while (!text.empty()) {
      std::size_t slash = text.find('/');
      std::string_view piece = text.substr(0, slash);
      text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
      if (piece.empty() || piece == ".") continue;
      // A ".." with no folder left to remove is kept: "dist/" with "../../x.ts" gives "../x.ts".
      if (piece == ".." && !parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      parts.emplace_back(piece);
    }
  };
  add(base);
  add(path);
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

bool SourceMap::hasMappingComment(std::string_view code) { return !mappingUrl(code).empty(); }

std::optional<SourceMap> SourceMap::fromCode(std::string_view code, std::string_view main) {
  auto json = dataUrlJson(mappingUrl(code));
  if (!json || json->size() > kMaxMapBytes) return std::nullopt;
  return fromJson(*json, main);
}

std::optional<SourceMap> SourceMap::fromJson(std::string_view json, std::string_view main) {
  auto doc = support::parseJson(json);
  if (!doc || !doc->isObject()) return std::nullopt;
  const support::Json* version = doc->find("version");
  const support::Json* sources = doc->find("sources");
  const support::Json* mappings = doc->find("mappings");
  const bool three = version && ((version->isInt() && version->asInt() == 3) ||
                                  (version->isUint() && version->asUint() == 3) ||
                                  (version->isNumberText() && version->asNumberText().text == "3"));
  if (!three || !sources || !sources->isArray() || !mappings ||
      !mappings->isString())
    return std::nullopt;
  std::string root;
  if (const support::Json* r = doc->find("sourceRoot"); r && r->isString()) root = r->asString();
  if (!root.empty() && !root.ends_with('/')) root += '/';
  std::string_view folder = main.substr(0, main.rfind('/') == std::string_view::npos ? 0 : main.rfind('/') + 1);

  SourceMap map;
  // A source that is not a string still takes its slot, because the mappings refer to sources by
  // index.
  for (const auto& s : sources->asArray()) map.sources_.push_back(repositoryPath(folder, root + (s.isString() ? s.asString() : "")));

  std::string_view text = mappings->asString();
  map.lines_.emplace_back();
  // Fields are differences from the segment before. These three totals run on across lines, while
  // `generated` restarts at each ';'.
  int source = 0, line = 0, column = 0;
  std::size_t at = 0;
  int generated = 0;
  while (at < text.size()) {
    char c = text[at];
    if (c == ';') {
      map.lines_.emplace_back();
      generated = 0;
      ++at;
      continue;
    }
    if (c == ',') {
      ++at;
      continue;
    }
    int fields[5] = {0, 0, 0, 0, 0};
    int n = 0;
    while (at < text.size() && text[at] != ',' && text[at] != ';') {
      if (n == 5 || !readVlq(text, at, fields[n])) return std::nullopt;
      ++n;
    }
    generated += fields[0];
    // `generated` has already moved by now, so the next segment's difference still counts from
    // this one.
    if (n < 4) continue;  // a column that maps to no source
    source += fields[1];
    line += fields[2];
    column += fields[3];
    // find indexes sources_ without a check of its own, relying on this one.
    if (source < 0 || source >= static_cast<int>(map.sources_.size()) || line < 0 || column < 0 || generated < 0)
      return std::nullopt;
    map.lines_.back().push_back({generated, source, line, column});
  }
  // Differences can be negative, so segments may arrive out of column order, and the binary search
  // in find needs them sorted.
  for (auto& segments : map.lines_)
    std::stable_sort(segments.begin(), segments.end(), [](const Segment& a, const Segment& b) { return a.column < b.column; });
  return map;
}

std::optional<SourcePlace> SourceMap::find(int line, int column) const {
  if (line < 1 || line > static_cast<int>(lines_.size())) return std::nullopt;
  const auto& segments = lines_[line - 1];
  if (segments.empty()) return std::nullopt;
  // Columns count from 1 outside and from 0 here. With segments at 0 and 10, column 10 looks up 9
  // and takes the first, while column 11 looks up 10 and takes the second.
  auto after = std::upper_bound(segments.begin(), segments.end(), column - 1,
                                [](int c, const Segment& s) { return c < s.column; });
  const Segment& s = after == segments.begin() ? *after : *(after - 1);
  return SourcePlace{sources_[s.source], s.line + 1, s.sourceColumn + 1};
}

}  // namespace local::runtime

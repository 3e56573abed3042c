#include "manifest/block_scalar.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

namespace manifest {
namespace yaml {

namespace {

enum class Chomping { strip, clip, keep };

struct Header {
  bool folded = false;
  Chomping chomping = Chomping::clip;
  int indentation = 0;  // 1-9 as given; 0 when it is detected from the lines
};

Header readHeader(std::string_view h) {
  Header out;
  out.folded = h.starts_with('>');
  for (std::size_t i = 1; i < h.size() && i <= 2; ++i) {
    const char c = h[i];
    if (c >= '1' && c <= '9') out.indentation = c - '0';
    else if (c == '-') out.chomping = Chomping::strip;
    else if (c == '+') out.chomping = Chomping::keep;
    else break;
  }
  return out;
}

// The body's lines without their line breaks (LF, CR LF or CR).
std::vector<std::string_view> splitLines(std::string_view body, bool endsStream) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\n' && body[i] != '\r') continue;
    lines.push_back(body.substr(start, i - start));
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (endsStream && start < body.size()) lines.push_back(body.substr(start));
  return lines;
}

std::size_t leadingSpaces(std::string_view line) {
  const std::size_t n = line.find_first_not_of(' ');
  return n == std::string_view::npos ? line.size() : n;
}

constexpr std::size_t kNoContent = std::numeric_limits<std::size_t>::max();

// The content indentation: the parent's and the indicator's, or else the leading spaces of the
// first line that holds more than spaces. With no such line every line is empty. At the root of
// a document the parser counts an indicator from column 0 (as libyaml does), not from YAML's -1;
// the text follows the lines the parser took.
std::size_t contentIndentation(const Header& h, int parentIndent,
                               const std::vector<std::string_view>& lines) {
  if (h.indentation > 0) return static_cast<std::size_t>(std::max(0, parentIndent) + h.indentation);
  for (std::string_view line : lines)
    if (const std::size_t spaces = leadingSpaces(line); spaces < line.size()) return spaces;
  return kNoContent;
}

// A line's text after the content indentation; nothing for an empty line (spaces up to the
// indentation and no more).
std::optional<std::string_view> contentOf(std::string_view line, std::size_t indentation) {
  const std::size_t spaces = std::min(leadingSpaces(line), indentation);
  const std::string_view rest = line.substr(spaces);
  if (rest.empty()) return std::nullopt;
  // The parser ends a block at a less indented line with content, so what is left of one here
  // can only be white space.
  if (spaces < indentation && rest.find_first_not_of(" \t") == std::string_view::npos)
    return std::nullopt;
  return rest;
}

}  // namespace

std::expected<std::string, StrayLine> blockScalarText(const BlockSource& source) {
  const Header h = readHeader(source.header);
  const std::vector<std::string_view> lines = splitLines(source.body, source.endsStream);
  const std::size_t indentation = contentIndentation(h, source.parentIndent, lines);
  if (h.indentation == 0 && indentation != kNoContent &&
      static_cast<long>(indentation) <= source.parentIndent) {
    std::size_t first = 0;
    while (leadingSpaces(lines[first]) == lines[first].size()) ++first;
    return std::unexpected(StrayLine{first});
  }

  std::string out;
  bool haveContent = false;
  bool lastSpaced = false;   // the last content line starts with white space (folded: kept as is)
  std::size_t empties = 0;   // empty lines since the last content line, or since the start
  for (std::string_view line : lines) {
    const auto text = contentOf(line, indentation);
    if (!text) {
      ++empties;
      continue;
    }
    const bool spaced = text->front() == ' ' || text->front() == '\t';
    if (!haveContent) {
      out.append(empties, '\n');
    } else if (h.folded && !spaced && !lastSpaced) {
      // Folding: one line break between two text lines becomes a space; after empty lines,
      // only the empty lines count.
      if (empties == 0) out += ' ';
      else out.append(empties, '\n');
    } else {
      out.append(empties + 1, '\n');
    }
    out += *text;
    haveContent = true;
    lastSpaced = spaced;
    empties = 0;
  }

  switch (h.chomping) {
    case Chomping::strip:
      break;
    case Chomping::clip:
      if (haveContent) out += '\n';
      break;
    case Chomping::keep:
      if (haveContent) out += '\n';
      out.append(empties, '\n');
      break;
  }
  return out;
}

}  // namespace yaml
}  // namespace manifest

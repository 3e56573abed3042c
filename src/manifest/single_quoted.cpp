#include "manifest/single_quoted.h"

#include <algorithm>
#include <cstddef>

namespace manifest {
namespace yaml {

namespace {

constexpr std::string_view kWhite = " \t";

void appendUnescaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '\'' && i + 1 < text.size() && text[i + 1] == '\'') ++i;
  }
}

}  // namespace

std::string singleQuotedText(std::string_view inside) {
  std::string out;
  std::size_t emptyLines = 0;  // since the last line with text
  for (std::size_t pos = 0, lineNo = 0;; ++lineNo) {
    const std::size_t end = inside.find_first_of("\r\n", pos);
    const bool last = end == std::string_view::npos;
    std::string_view line = inside.substr(pos, last ? std::string_view::npos : end - pos);
    // White space around a line break belongs to the break; the text's own ends keep theirs.
    if (lineNo > 0) line.remove_prefix(std::min(line.size(), line.find_first_not_of(kWhite)));
    if (!last) line.remove_suffix(line.size() - (line.find_last_not_of(kWhite) + 1));
    if (lineNo == 0) {
      appendUnescaped(out, line);
    } else if (line.empty() && !last) {
      ++emptyLines;
    } else {
      // A line break folds into a space; followed by empty lines, into one line feed for each.
      if (emptyLines == 0) out += ' ';
      else out.append(emptyLines, '\n');
      emptyLines = 0;
      appendUnescaped(out, line);
    }
    if (last) break;
    pos = end + (inside.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  return out;
}

}  // namespace yaml
}  // namespace manifest

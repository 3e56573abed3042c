// The text of a block scalar (literal "|" or folded ">"), composed from its source lines by the
// YAML 1.2 rules. libfyaml finds where a block scalar begins and ends, but the text it makes of
// it cannot be trusted: the length it reports may count a byte it never wrote (a block at the
// very end of a stream came out as one NUL), and folding drops the line break between a line and
// a more indented one that follows it after empty lines. The reader composes the text here.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace manifest {
namespace yaml {

struct BlockSource {
  // From the indicator ("|" or ">") to the end of the header's line; the chomping and
  // indentation indicators follow it in either order.
  std::string_view header;
  // The lines after the header, up to where the parser ended the scalar. A last piece without a
  // line break is the next line's indentation, unless the stream ends there.
  std::string_view body;
  // Indentation of the collection that holds the scalar; -1 at the root of a document.
  int parentIndent = -1;
  // The body runs to the end of the stream: a last line without a line break is a line, as if
  // the stream ended with one.
  bool endsStream = false;
};

// A block without an indentation indicator whose first line with text is not indented under the
// collection that holds it. YAML makes such a block empty and the line the collection's next
// entry; libfyaml, after an empty block in an indented collection, takes the line and those
// after it as the block's text instead. Nothing can mend that here, so the document is refused.
struct StrayLine {
  std::size_t line;  // counted from the body's first line, from 0
};

std::expected<std::string, StrayLine> blockScalarText(const BlockSource& source);

}  // namespace yaml
}  // namespace manifest

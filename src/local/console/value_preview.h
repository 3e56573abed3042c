// How the console shows a stored value where it lists many (kv keys, table rows, query results):
// its size and its first kPreviewBytes, so a page of large values stays small and quick to draw.
// The whole value comes on demand, one at a time.
#pragma once

#include <cstddef>
#include <string_view>

#include "support/json.h"

namespace local::console {

inline constexpr std::size_t kPreviewBytes = 1024;

// The first kPreviewBytes of `text` at most, cut before a UTF-8 character that would not fit.
std::string_view previewOf(std::string_view text);

// A text cell as a list shows it: the text itself when it fits the preview, else
// {"text": its first bytes, "size": its length in bytes}.
support::Json textCell(std::string_view text);

// One whole value: {"size", "text"} for UTF-8 text, {"size", "base64"} for other bytes.
support::Json wholeValue(std::string_view bytes);

}  // namespace local::console

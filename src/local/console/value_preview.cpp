/*
 * Shapes stored bytes for the console's JSON: previewOf finds where to cut, textCell adds the full
 * size when a text had to be cut, and wholeValue carries everything, as text or base64 by a UTF-8
 * check.
 */
#include "local/console/value_preview.h"

#include <string>

#include "support/base64.h"
#include "support/utf8.h"

namespace local::console {

std::string_view previewOf(std::string_view text) {
  if (text.size() <= kPreviewBytes) return text;
  // text[n] exists, as the text is longer than n. A three-byte character starting at byte 1023
  // moves n from 1024 to 1023.
  std::size_t n = kPreviewBytes;
  // Back to the first byte of the character that the cut would split.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

support::Json textCell(std::string_view text) {
  if (text.size() <= kPreviewBytes) return support::Json(std::string(text));
  support::Object o;
  o["text"] = std::string(previewOf(text));
  o["size"] = static_cast<std::int64_t>(text.size());
  return support::Json(std::move(o));
}

support::Json wholeValue(std::string_view bytes) {
  support::Object o;
  o["size"] = static_cast<std::int64_t>(bytes.size());
  if (support::validUtf8(bytes)) o["text"] = std::string(bytes);
  else o["base64"] = support::base64Encode(bytes);
  return support::Json(std::move(o));
}

}  // namespace local::console

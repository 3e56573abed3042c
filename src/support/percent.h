// Percent-decoding (RFC 3986) of the texts that come in URLs: paths, queries, form bodies, data URLs.
#pragma once

#include <string>
#include <string_view>

namespace support {

// "%41b" -> "Ab"; with `plusIsSpace` (a query's or a form's names and values) "+" is a space. A
// "%" without two hex digits after it stays as written.
std::string percentDecode(std::string_view text, bool plusIsSpace = false);

}  // namespace support

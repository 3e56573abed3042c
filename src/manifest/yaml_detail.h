// Pieces shared by the YAML stream reader and the decoder, kept out of the public header.
#pragma once

#include <string>
#include <string_view>

namespace manifest {
namespace yaml {

// A short, quoted, control-free rendering of a text for error messages.
std::string shortQuote(std::string_view s);

// The error text for a document nested deeper than kMaxDepth at `line`.
std::string tooDeepText(int line);

}  // namespace yaml
}  // namespace manifest

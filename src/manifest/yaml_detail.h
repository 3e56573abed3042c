// Pieces shared by the YAML stream reader and the decoder, kept out of the public header.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace manifest {
namespace yaml {

// Rough memory cost of one decoded value besides its text, for the decoding budget.
inline constexpr std::size_t kNodeCost = 48;

// True when a plain, untagged scalar resolves to text under the core schema, decided without
// copying it.
bool plainIsText(std::string_view s);

// A short, quoted, control-free rendering of a text for error messages.
std::string shortQuote(std::string_view s);

// The error text for a document nested deeper than kMaxDepth at `line`.
std::string tooDeepText(int line);

}  // namespace yaml
}  // namespace manifest

// Manual pages made from the project's Markdown documents.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace docgen {

// The section-5 page for a document whose title line reads "# name - description"; `source`
// names the document in the page's comment and in errors.
std::expected<std::string, std::string> manualFromMarkdown(std::string_view markdown,
                                                           std::string_view source);

}  // namespace docgen

// The manual page vmr-local(1).
#pragma once

#include <expected>
#include <string>

namespace docgen {

// The page, its synopsis and options read from vmr-local's own usage text, so an option added
// there appears here by itself; fails when that text no longer has the expected shape.
std::expected<std::string, std::string> localManualPage();

}  // namespace docgen

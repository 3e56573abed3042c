// The user's home directory, as the environment names it.
#pragma once

#include <optional>
#include <string>

namespace support {

// $HOME when it is set and not empty. No fallback to the password database: a CI job or a test
// that points HOME somewhere expects every file the program touches to follow it.
std::optional<std::string> homeDirectory();

}  // namespace support

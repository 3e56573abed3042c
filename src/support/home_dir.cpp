/*
 * Reads HOME afresh on each call, treating an empty value as unset.
 */
#include "support/home_dir.h"

#include <cstdlib>

namespace support {

std::optional<std::string> homeDirectory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::string(home);
}

}  // namespace support

// Internals of manifest loading shared with tests: home expansion, the repository root and the
// size cap.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "manifest/error.h"

namespace manifest {

// The cap on a manifest: on the file's size, on the bytes read and on the content decoded.
inline constexpr std::size_t kMaxManifestBytes = 262144;

// "~" alone, or "~/" and a rest, with the user's home directory put in (joined and cleaned);
// every other path, and every path when the home directory is unknown, unchanged.
std::string expandHome(std::string_view path);

// The repository root: the proposed root, or else the directory of the home-expanded path, made
// absolute with its links resolved (keeping what could be worked out when a step fails); empty
// when both are empty.
std::string resolveRoot(std::string_view path, std::string_view proposedRoot);

// "Could not read <path>." for the home-expanded path.
Error readManifestError(std::string_view expandedPath);

}  // namespace manifest

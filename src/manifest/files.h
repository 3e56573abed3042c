// Path helpers of the manifest library: Go-style lexical path cleaning, absolute paths and link
// resolution.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace manifest::files {

// Lexical cleaning: single separators, no "." pieces, ".." folded where it can be, no trailing
// separator (except for "/"); the empty path becomes ".".
std::string cleanPath(std::string_view path);

// Everything but the last piece, cleaned ("." for a bare name).
std::string dirName(std::string_view path);

// `a` and `b` joined with "/" and cleaned; an empty piece is skipped.
std::string joinPath(std::string_view a, std::string_view b);

// The cleaned absolute form of `path` (joined to the working directory when relative), or
// std::nullopt when the working directory cannot be found.
std::optional<std::string> absPath(std::string_view path);

// `path` with every symbolic link resolved, or std::nullopt when that fails.
std::optional<std::string> resolveLinks(const std::string& path);

}  // namespace manifest::files

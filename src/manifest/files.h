// File-system helpers of the manifest library: Go-style lexical path cleaning, absolute paths,
// link resolution, and reading a regular file through a byte cap.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <expected>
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

enum class ReadFailure { Unreadable, TooLarge };

struct FileContent {
  std::string bytes;
  struct stat info {};
};

struct ReadOptions {
  std::size_t limit = 0;       // the file's size may be at most this; limit + 1 bytes are read
  bool noFollow = false;       // refuse a symbolic link as the last piece
  const struct stat* expect = nullptr;  // when set, the opened file must be this one (device, inode)
};

// Opens `path` without blocking on special files, requires a regular file no larger than the
// limit by its size, reads at most limit + 1 bytes (so growth after the size check shows), and
// closes it. TooLarge only for the size check; a read longer than the limit is returned as read.
std::expected<FileContent, ReadFailure> readCapped(const std::string& path, const ReadOptions& options);

}  // namespace manifest::files

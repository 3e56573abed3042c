// Files read and written through raw descriptors, where the caller needs a say in how a file is
// opened: never through a link, never blocking on a special file, never replacing what exists.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace support {

// Owns a file descriptor and closes it when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { (void)close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release();
  // Closes now and reports whether closing worked; nothing open counts as success.
  bool close();

 private:
  int fd_ = -1;
};

// Writes all of `data`, resuming after interruptions by signals.
bool writeAll(int fd, std::string_view data);

// Why writeNewFile failed. `created`: the file had been made and was removed again; otherwise
// nothing was touched. `error` is the errno of the step that failed.
struct WriteFailure {
  bool created = false;
  int error = 0;
};

// Creates a new file holding `bytes`, flushed to disk. It never opens an existing file and never
// follows a link, so a file or link that appeared since the caller checked is left alone. A file
// that could not be written completely is removed: it is ours, and a half-written one would stand
// in the way of the next attempt.
std::expected<void, WriteFailure> writeNewFile(const std::string& path, std::string_view bytes,
                                               mode_t mode);

struct FileContent {
  std::string bytes;
  struct stat info {};
};

struct ReadFailure {
  enum Kind { Unreadable, TooLarge };
  Kind kind = Unreadable;
  // errno of a failed open or read; 0 when the file was not a regular file or not the one expected.
  int error = 0;
};

struct ReadOptions {
  std::size_t limit = 0;                // the file's size may be at most this; limit + 1 bytes are read
  bool noFollow = false;                // refuse a symbolic link as the last piece
  const struct stat* expect = nullptr;  // when set, the opened file must be this one (device, inode)
};

// Opens `path` without blocking on special files, requires a regular file no larger than the
// limit by its size, reads at most limit + 1 bytes (so growth after the size check shows), and
// closes it. TooLarge only for the size check; a read longer than the limit is returned as read.
std::expected<FileContent, ReadFailure> readFileCapped(const std::string& path,
                                                       const ReadOptions& options);

}  // namespace support

/*
 * Whole-file reads and writes on a descriptor that closes itself. UniqueFd gives up its number
 * before closing, so a second close does nothing and reports success. writeNewFile() leans on that
 * in its failure path, and both file functions lean on the destructor for early returns.
 */
#include "support/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace support {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

bool UniqueFd::close() {
  const int fd = release();
  // Linux releases the descriptor even when close is interrupted; closing it again could close
  // one that another thread has opened since.
  return fd < 0 || ::close(fd) == 0 || errno == EINTR;
}

// A write may take only part of the data, so the rest is offered again. On false, some bytes may
// already be written.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const auto n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::expected<void, WriteFailure> writeNewFile(const std::string& path, std::string_view bytes,
                                               mode_t mode) {
  // O_EXCL makes an existing path fail here, before the unlink below could remove somebody else's
  // file.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return std::unexpected(WriteFailure{false, errno});
  // The order matters: fsync needs the open descriptor, and a close error still counts as a failed
  // write.
  if (writeAll(fd.get(), bytes) && ::fsync(fd.get()) == 0 && fd.close()) return {};
  // Saved first, since close and unlink may overwrite errno.
  const int error = errno;
  (void)fd.close();
  ::unlink(path.c_str());
  return std::unexpected(WriteFailure{true, error});
}

std::expected<FileContent, ReadFailure> readFileCapped(const std::string& path,
                                                       const ReadOptions& options) {
  // O_NONBLOCK keeps a FIFO swapped in after a check from blocking the open.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (options.noFollow) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) return std::unexpected(ReadFailure{ReadFailure::Unreadable, errno});
  FileContent out;
  // The checks use the open descriptor, not the path, so they describe the very file that is read.
  if (::fstat(fd.get(), &out.info) != 0 || !S_ISREG(out.info.st_mode))
    return std::unexpected(ReadFailure{ReadFailure::Unreadable, 0});
  if (options.expect &&
      (options.expect->st_dev != out.info.st_dev || options.expect->st_ino != out.info.st_ino))
    return std::unexpected(ReadFailure{ReadFailure::Unreadable, 0});
  if (out.info.st_size < 0 || static_cast<std::uint64_t>(out.info.st_size) > options.limit)
    return std::unexpected(ReadFailure{ReadFailure::TooLarge, 0});

  // One byte over the limit is the most that is read. With a limit of 100, a file that grew after
  // fstat can yield 101 bytes, which tells the caller it is too large.
  const std::size_t want = options.limit + 1;
  // The spare byte lets an unchanged file reach its end without growing the buffer: 10 bytes go
  // into 11, and the next read returns 0.
  out.bytes.resize(std::min<std::size_t>(want, static_cast<std::size_t>(out.info.st_size) + 1));
  std::size_t got = 0;
  for (;;) {
    if (got == out.bytes.size()) {
      if (got >= want) break;
      // Serves files longer than their reported size: from a size of 0 the buffer goes from 1 byte
      // to 4098, within the cap.
      out.bytes.resize(std::min(want, got * 2 + 4096));
    }
    const ssize_t n = ::read(fd.get(), out.bytes.data() + got, out.bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadFailure{ReadFailure::Unreadable, errno});
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.bytes.resize(got);
  if (!fd.close()) return std::unexpected(ReadFailure{ReadFailure::Unreadable, errno});
  return out;
}

}  // namespace support

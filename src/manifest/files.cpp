#include "manifest/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

namespace manifest::files {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const auto piece = p.substr(i, j - i);
    i = j + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(piece);
      }
      continue;
    }
    parts.push_back(piece);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string dirName(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return cleanPath(joined);
}

std::optional<std::string> absPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return cleanPath(path);
  std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
  if (!cwd) return std::nullopt;
  return joinPath(cwd.get(), path);
}

std::optional<std::string> resolveLinks(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports whether closing worked.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 || errno == EINTR;
  }

 private:
  int fd_;
};

}  // namespace

std::expected<FileContent, ReadFailure> readCapped(const std::string& path,
                                                   const ReadOptions& options) {
  // O_NONBLOCK keeps a FIFO swapped in after a check from blocking the open.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (options.noFollow) flags |= O_NOFOLLOW;
  Fd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) return std::unexpected(ReadFailure::Unreadable);
  FileContent out;
  if (::fstat(fd.get(), &out.info) != 0 || !S_ISREG(out.info.st_mode))
    return std::unexpected(ReadFailure::Unreadable);
  if (options.expect &&
      (options.expect->st_dev != out.info.st_dev || options.expect->st_ino != out.info.st_ino))
    return std::unexpected(ReadFailure::Unreadable);
  if (out.info.st_size < 0 || static_cast<std::uint64_t>(out.info.st_size) > options.limit)
    return std::unexpected(ReadFailure::TooLarge);

  const std::size_t want = options.limit + 1;
  out.bytes.resize(std::min<std::size_t>(want, static_cast<std::size_t>(out.info.st_size) + 1));
  std::size_t got = 0;
  for (;;) {
    if (got == out.bytes.size()) {
      if (got >= want) break;
      out.bytes.resize(std::min(want, got * 2 + 4096));
    }
    const ssize_t n = ::read(fd.get(), out.bytes.data() + got, out.bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadFailure::Unreadable);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.bytes.resize(got);
  if (!fd.close()) return std::unexpected(ReadFailure::Unreadable);
  return out;
}

}  // namespace manifest::files

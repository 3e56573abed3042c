/*
 * Gives a data folder its personal token: a file holds the token itself, the database only its
 * shown prefix and its digest. ensurePersonalToken() works inside one write transaction. If the
 * store already has a token, it returns the file's path without opening the file. Otherwise it
 * adopts a token file that is already there or creates one, then inserts the digest and commits.
 * The file comes before the commit, so a start cut short between the two leaves a file that the
 * next start adopts.
 */
#include "local/personal_token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "local/secrets_crypto.h"
#include "local/tokens_store.h"
#include "support/utf8.h"

namespace local {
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
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::expected<std::string, std::string> readExisting(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
  // The checks use the open descriptor, not the path, so they hold for the very file that is read.
  // The size limit also bounds the buffer allocated from st_size.
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 4096)
    return std::unexpected(fmt::format("{} is not a token file", path));
  std::string content(static_cast<std::size_t>(st.st_size), '\0');
  ssize_t n = ::read(fd.get(), content.data(), content.size());
  if (n < 0) return std::unexpected(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
  content.resize(static_cast<std::size_t>(n));
  // Trimming takes off the newline that writeExclusive() puts after the token.
  return std::string(support::trimSpace(content));
}

std::expected<void, std::string> writeExclusive(const std::string& path, const std::string& token) {
  // O_EXCL refuses a path that exists, so no other file is overwritten. The mode is given at
  // creation, so the file is at no moment open to other users.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(fmt::format("cannot create {}: {}", path, std::strerror(errno)));
  std::string line = token + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd.get(), line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::unlink(path.c_str());
      return std::unexpected(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
    }
    // A write may take only part: if 20 of 50 bytes went out, the next round sends the remaining
    // 30.
    done += static_cast<std::size_t>(n);
  }
  // release() hands the descriptor over so that the result of close() can be checked and ~Fd()
  // does not close the same number again.
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
    ::unlink(path.c_str());
    return std::unexpected(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> ensurePersonalToken(Db& db, const std::string& dataDir) {
  std::string path = dataDir + "/" + kPersonalTokenFile;
  auto tx = Transaction::begin(db, Transaction::Mode::Write);
  if (!tx) return std::unexpected(tx.error().message);
  auto has = hasPersonalToken(db);
  if (!has) return std::unexpected(has.error().message);
  if (*has) return path;

  std::string token;
  bool created = false;
  struct stat st{};
  // lstat() also sees a dangling link, which readExisting() then refuses.
  if (::lstat(path.c_str(), &st) == 0) {
    auto existing = readExisting(path);
    if (!existing) return std::unexpected(existing.error());
    if (!wellFormedToken(*existing, kPersonalTokenPrefix))
      return std::unexpected(fmt::format(
          "{} exists but holds no token of this store; move it away and start again", path));
    token = std::move(*existing);
  } else {
    auto fresh = newToken(kPersonalTokenPrefix);
    if (!fresh) return std::unexpected("the system's random generator failed");
    token = std::move(*fresh);
    if (auto w = writeExclusive(path, token); !w) return std::unexpected(w.error());
    // Only a file made by this call may be removed below; an adopted one stays when the commit
    // fails.
    created = true;
  }

  auto stored = insertPersonalToken(db, token.substr(0, kShownPrefixLength), tokenDigest(token));
  auto committed = stored ? tx->commit() : DbResult<void>(std::unexpected(stored.error()));
  if (!committed) {
    // Without its digest in the store the file would hold a token nobody accepts.
    if (created) ::unlink(path.c_str());
    return std::unexpected(committed.error().message);
  }
  return path;
}

}  // namespace local

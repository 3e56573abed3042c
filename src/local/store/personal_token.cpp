/*
 * Sets up the personal token inside one write transaction: when the store has none, the token
 * comes from an existing file or is freshly generated and written, and then its digest is inserted
 * and committed. The file is written before the commit, so an interruption between the two leaves
 * a file that the next start adopts.
 */
#include "local/store/personal_token.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "local/crypto/credentials.h"
#include "local/store/tokens.h"
#include "support/file.h"
#include "support/utf8.h"

namespace local::store {
namespace {

constexpr std::size_t kMaxTokenFileBytes = 4096;

// Trimming removes the newline that `writeExclusive` adds, so the token read back gives the same
// digest as the one written. Symbolic links are not followed.
std::expected<std::string, std::string> readExisting(const std::string& path) {
  auto content = support::readFileCapped(path, {.limit = kMaxTokenFileBytes, .noFollow = true});
  if (!content) {
    // With an error number of 0, `strerror` would have no cause to report, so this case shares the
    // message for an oversized file.
    if (content.error().error == 0 || content.error().kind == support::ReadFailure::TooLarge)
      return std::unexpected(fmt::format("{} is not a token file", path));
    return std::unexpected(
        fmt::format("cannot read {}: {}", path, std::strerror(content.error().error)));
  }
  return std::string(support::trimSpace(content->bytes));
}

std::expected<void, std::string> writeExclusive(const std::string& path, const std::string& token) {
  auto written = support::writeNewFile(path, token + "\n", 0600);
  if (!written)
    return std::unexpected(fmt::format("cannot {} {}: {}", written.error().created ? "write" : "create",
                                       path, std::strerror(written.error().error)));
  return {};
}

}  // namespace

std::expected<std::string, std::string> ensurePersonalToken(Db& db, const std::string& dataDir) {
  std::string path = dataDir + "/" + kPersonalTokenFile;
  // The transaction opens before the check so that the check and the insert see the same state.
  auto tx = Transaction::begin(db, Transaction::Mode::Write);
  if (!tx) return std::unexpected(tx.error().message);
  auto has = hasPersonalToken(db);
  if (!has) return std::unexpected(has.error().message);
  if (*has) return path;

  std::string token;
  bool created = false;
  struct stat st{};
  // `lstat` looks at the link itself, so even a dangling symbolic link counts as existing and goes
  // to `readExisting`, not to the creation of a new file.
  if (::lstat(path.c_str(), &st) == 0) {
    auto existing = readExisting(path);
    if (!existing) return std::unexpected(existing.error());
    if (!crypto::wellFormedToken(*existing, crypto::kPersonalTokenPrefix))
      return std::unexpected(fmt::format(
          "{} exists but holds no token of this store; move it away and start again", path));
    token = std::move(*existing);
  } else {
    auto fresh = crypto::newToken(crypto::kPersonalTokenPrefix);
    if (!fresh) return std::unexpected("the system's random generator failed");
    token = std::move(*fresh);
    if (auto w = writeExclusive(path, token); !w) return std::unexpected(w.error());
    created = true;
  }

  auto stored = insertPersonalToken(db, token.substr(0, crypto::kShownPrefixLength), crypto::tokenDigest(token));
  // The commit is tried only after a successful insert; either failure ends up in `committed`, so
  // one branch cleans up for both. A file that was adopted, not created here, is left in place.
  auto committed = stored ? tx->commit() : DbResult<void>(std::unexpected(stored.error()));
  if (!committed) {
    // Without its digest in the store the file would hold a token nobody accepts.
    if (created) ::unlink(path.c_str());
    return std::unexpected(committed.error().message);
  }
  return path;
}

}  // namespace local::store

/*
 * Encrypts and decrypts secret values under one key that openOrCreate loads or makes. seal and
 * open mirror each other: both feed the context to the cipher before the text, and open cuts apart
 * the layout that seal joins. The context from secretContext is not stored in the sealed value, so
 * the caller must give the same environment and name on both sides. Cipher state is local to each
 * call; the key is all that calls share.
 */
#include "local/crypto/secret_box.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <openssl/evp.h>

#include <fmt/format.h>

#include "local/crypto/credentials.h"
#include "support/file.h"

namespace local::crypto {
namespace {

constexpr std::size_t kKeyBytes = 32;
// The length OpenSSL's GCM uses by default, which is why no call below sets one.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::string_view kVersion = "v1";

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

// Environment 7 and name DB give "secret/7/DB". The number holds no slash, so two different pairs
// cannot give the same text even when a name contains slashes.
std::string secretContext(std::int64_t environmentId, std::string_view name) {
  return fmt::format("secret/{}/{}", environmentId, name);
}

std::expected<SecretBox, std::string> SecretBox::openOrCreate(const std::string& dataDir) {
  std::string path = dataDir + "/secrets.key";
  auto read = support::readFileCapped(path, {.limit = kKeyBytes, .noFollow = true});
  // A missing file alone leads to a new key. Any other failure is reported, because values sealed
  // under the existing key would not open with a fresh one.
  if (!read && read.error().kind == support::ReadFailure::Unreadable && read.error().error == ENOENT) {
    auto key = randomBytes(kKeyBytes);
    if (!key) return std::unexpected("cannot make a secrets key: no randomness");
    // The key is on file before the box is returned, so nothing gets sealed under a key that could
    // not be written.
    if (auto w = support::writeNewFile(path, *key, 0600); !w)
      return std::unexpected(
          fmt::format("cannot write {}: {}", path, std::strerror(w.error().error)));
    return SecretBox(std::move(*key));
  }
  if (!read) return std::unexpected(fmt::format("cannot read {}", path));
  if (read->bytes.size() != kKeyBytes) return std::unexpected(fmt::format("{} is damaged", path));
  // The mask picks the group and other bits: 0600 leaves 0 and passes, 0640 leaves 040 and is
  // refused.
  if (read->info.st_uid != ::geteuid() || (read->info.st_mode & 077))
    return std::unexpected(fmt::format("{} must belong to you with mode 0600", path));
  return SecretBox(std::move(read->bytes));
}

std::optional<std::string> SecretBox::seal(std::string_view plain, std::string_view context) const {
  // Each call needs a fresh nonce, since GCM loses its protection when one repeats under the same
  // key. It also makes equal values seal to different bytes.
  auto nonce = randomBytes(kNonceBytes);
  if (!nonce) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key_), bytes(*nonce)) != 1)
    return std::nullopt;
  int n = 0;
  // A null output buffer marks these bytes as associated data, authenticated but not encrypted.
  // They must go in before the text.
  if (EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytes(context), static_cast<int>(context.size())) != 1)
    return std::nullopt;
  std::string out = std::string(kVersion) + *nonce;
  // GCM does not pad, so the ciphertext is as long as the text. The spare 16 bytes are cut off by
  // the resize below.
  std::string cipher(plain.size() + 16, '\0');
  auto* c = reinterpret_cast<unsigned char*>(cipher.data());
  if (EVP_EncryptUpdate(ctx.get(), c, &n, bytes(plain), static_cast<int>(plain.size())) != 1)
    return std::nullopt;
  int total = n;
  if (EVP_EncryptFinal_ex(ctx.get(), c + total, &n) != 1) return std::nullopt;
  total += n;
  cipher.resize(static_cast<std::size_t>(total));
  std::string tag(kTagBytes, '\0');
  // The tag exists only once the final call has run.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag.data()) != 1)
    return std::nullopt;
  // A 5-byte value gives 2 + 12 + 5 + 16 = 35 bytes.
  return out + cipher + tag;
}

std::optional<std::string> SecretBox::open(std::string_view sealed, std::string_view context) const {
  // At least 30 bytes, the size of a sealed empty value; anything shorter would make the
  // subtraction below wrap around.
  if (sealed.size() < kVersion.size() + kNonceBytes + kTagBytes || !sealed.starts_with(kVersion))
    return std::nullopt;
  sealed.remove_prefix(kVersion.size());
  std::string_view nonce = sealed.substr(0, kNonceBytes);
  std::string_view cipher = sealed.substr(kNonceBytes, sealed.size() - kNonceBytes - kTagBytes);
  // A copy, because the control call takes a pointer to non-const data.
  std::string tag(sealed.substr(sealed.size() - kTagBytes));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key_), bytes(nonce)) != 1)
    return std::nullopt;
  int n = 0;
  if (EVP_DecryptUpdate(ctx.get(), nullptr, &n, bytes(context), static_cast<int>(context.size())) != 1)
    return std::nullopt;
  std::string plain(cipher.size() + 16, '\0');
  auto* p = reinterpret_cast<unsigned char*>(plain.data());
  if (EVP_DecryptUpdate(ctx.get(), p, &n, bytes(cipher), static_cast<int>(cipher.size())) != 1)
    return std::nullopt;
  int total = n;
  // The expected tag has to be set before the final call, which does the comparison. Until that
  // succeeds the text in plain is unverified, so no earlier return hands it out.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1)
    return std::nullopt;
  if (EVP_DecryptFinal_ex(ctx.get(), p + total, &n) != 1) return std::nullopt;
  total += n;
  plain.resize(static_cast<std::size_t>(total));
  return plain;
}

}  // namespace local::crypto

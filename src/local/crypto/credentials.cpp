/*
 * Makes random tokens and computes digests of tokens and secret values. newToken draws 32 bytes
 * through randomBytes and writes them as hex behind the prefix, and wellFormedToken tests for that
 * same shape, so the two have to change together. Failures are returned, not thrown: nullopt from
 * the random functions, empty text from secretDigest.
 */
#include "local/crypto/credentials.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "support/sha256.h"

namespace local::crypto {

std::optional<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return std::nullopt;
  return out;
}

std::string hexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps the shift within 0 to 15: byte 0xaf gives 'a', then 'f'. A negative
  // char would index outside the table.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

std::optional<std::string> newToken(std::string_view prefix) {
  auto bytes = randomBytes(32);
  if (!bytes) return std::nullopt;
  return std::string(prefix) + hexEncode(*bytes);
}

bool wellFormedToken(std::string_view token, std::string_view prefix) {
  // With the prefix "vmr_" the whole token has to be 4 + 64 = 68 characters long.
  if (!token.starts_with(prefix) || token.size() != prefix.size() + 64) return false;
  for (char c : token.substr(prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string tokenDigest(std::string_view token) { return support::sha256Hex(token); }

std::string secretDigest(std::string_view salt, std::string_view value) {
  constexpr int kIterations = 100000;
  unsigned char out[32];
  if (PKCS5_PBKDF2_HMAC(value.data(), static_cast<int>(value.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), kIterations, EVP_sha256(), sizeof out,
                        out) != 1)
    return {};
  // The salt is not part of this text, so a caller has to keep it to compute the same digest
  // again.
  return fmt::format("pbkdf2-sha256${}${}", kIterations,
                     hexEncode(std::string_view(reinterpret_cast<const char*>(out), sizeof out)));
}

}  // namespace local::crypto

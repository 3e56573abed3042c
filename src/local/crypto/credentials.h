// Random credentials and the one-way digests under which they are stored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace local::crypto {

// Deploy tokens start with this text; the client tells them from personal tokens by it.
inline constexpr std::string_view kDeployTokenPrefix = "vmr_";
// Personal tokens must never start with the deploy-token prefix.
inline constexpr std::string_view kPersonalTokenPrefix = "vmrpat_";
// Characters of a token shown in listings so that a user can recognise it.
inline constexpr std::size_t kShownPrefixLength = 12;

// `n` bytes from the system's cryptographic generator; nullopt when it fails.
std::optional<std::string> randomBytes(std::size_t n);

// A fresh token: the prefix followed by 64 hexadecimal characters of randomness.
std::optional<std::string> newToken(std::string_view prefix);

// True when `token` has the shape that `newToken` gives for `prefix`.
bool wellFormedToken(std::string_view token, std::string_view prefix);

// The stored form of a token. Tokens carry 256 random bits, so a plain SHA-256 suffices.
std::string tokenDigest(std::string_view token);

// The stored form of a secret value: a salted, deliberately slow digest (PBKDF2-HMAC-SHA256),
// since values may be guessable passwords. Written as "pbkdf2-sha256$ITERATIONS$HEX" so that the
// cost can change later; empty when the digest cannot be computed.
std::string secretDigest(std::string_view salt, std::string_view value);

std::string hexEncode(std::string_view bytes);

}  // namespace local::crypto

// Secret values sealed at rest with AES-256-GCM under a key kept in the data folder (mode 0600,
// made on first start). The environment and name are bound in as associated data, so a sealed
// value copied onto another secret's row does not open.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace local::crypto {

// The associated data of one secret: its environment's row and its name.
std::string secretContext(std::int64_t environmentId, std::string_view name);

class SecretBox {
 public:
  // Reads DIR/secrets.key, creating it when missing. A key file that others may read, that is
  // not a plain file or has the wrong size is refused rather than used or replaced.
  static std::expected<SecretBox, std::string> openOrCreate(const std::string& dataDir);

  // "v1" + 12-byte nonce + ciphertext + 16-byte tag; nullopt when the cipher fails.
  std::optional<std::string> seal(std::string_view plain, std::string_view context) const;
  // nullopt when the value was tampered with, sealed for another context or with another key.
  std::optional<std::string> open(std::string_view sealed, std::string_view context) const;

 private:
  explicit SecretBox(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

}  // namespace local::crypto

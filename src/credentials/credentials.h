// The stored login: origin, bearer token and default stack, in one small JSON file under the
// user's configuration folder. Errors are fixed texts that name the path, never the token.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace credentials {

struct Credentials {
  std::string BaseURL;               // "base_url"
  std::optional<std::string> Stack;  // "stack"; absent when missing or null
  std::string Token;                 // "token"; a secret, never printed
  bool operator==(const Credentials&) const = default;
};

struct Stored {
  Credentials creds;
  bool found = false;  // false when there is no credentials file
};

// $HOME/.config/velmora/credentials.json
std::expected<std::string, std::string> Path();

// A missing file is not an error: empty record, found false.
std::expected<Stored, std::string> Read();

// Replaces the file atomically; a failed write leaves the previous file as it was.
std::expected<void, std::string> Write(std::string_view origin, std::optional<std::string_view> stack,
                                       std::string_view token);

}  // namespace credentials

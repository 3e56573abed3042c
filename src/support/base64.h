// Standard base64 (RFC 4648, with padding), the form in which bytes travel inside JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace support {

std::string base64Encode(std::string_view bytes);
// nullopt for text that is not padded standard base64.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace support

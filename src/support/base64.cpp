#include "support/base64.h"

#include <openssl/evp.h>

#include <climits>

namespace support {
namespace {

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

// OpenSSL's block functions take an int length; values here are at most a few tens of MiB, so
// one call each way suffices.
std::string base64Encode(std::string_view bytes) {
  if (bytes.size() > INT_MAX / 4 * 3) return {};
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytesOf(bytes),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0 || text.size() > INT_MAX) return std::nullopt;
  // EVP_DecodeBlock would pass over blanks at either end and padding in the middle.
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  for (std::size_t i = 0; i + padding < text.size(); ++i) {
    char c = text[i];
    bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/';
    if (!alphabet) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytesOf(text),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // It writes the padding as zero bytes; they are not part of the value.
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

}  // namespace support

#include "local/runtime/wire_values.h"

#include <cmath>

#include <fmt/format.h>

#include "support/base64.h"

namespace local::runtime {
namespace {

// The largest integer that a JavaScript number holds exactly, and all below it.
constexpr std::int64_t kMaxSafeInteger = (std::int64_t{1} << 53) - 1;

support::Json tagged(std::string_view tag, std::string text) {
  support::Object o;
  o[std::string(tag)] = std::move(text);
  return support::Json(std::move(o));
}

}  // namespace

support::Json wireBytes(std::string_view bytes) { return tagged("base64", support::base64Encode(bytes)); }

support::Json wireInteger(std::int64_t value) {
  // 9007199254740991 is still a plain number; 9007199254740992 becomes {"bigint":
  // "9007199254740992"}.
  if (value >= -kMaxSafeInteger && value <= kMaxSafeInteger) return support::Json(value);
  return tagged("bigint", std::to_string(value));
}

support::Json wireReal(double value) {
  if (std::isfinite(value)) return support::Json(value);
  return tagged("real", value > 0 ? "Infinity" : "-Infinity");
}

std::size_t wireBytesSize(std::size_t size) { return (size + 2) / 3 * 4 + sizeof(R"({"base64":""})") - 1; }

void appendWireBytes(std::string& out, std::string_view bytes) {
  // Made room for at once, so that one large value is not copied again as the text grows.
  if (out.capacity() < out.size() + wireBytesSize(bytes.size())) out.reserve(out.size() + wireBytesSize(bytes.size()));
  out += R"({"base64":")";
  // In slices of a multiple of three bytes, which encode without padding but for the last.
  constexpr std::size_t kSlice = 3 * 64 * 1024;
  for (std::size_t at = 0; at < bytes.size(); at += kSlice) out += support::base64Encode(bytes.substr(at, kSlice));
  out += "\"}";
}

void appendWireInteger(std::string& out, std::int64_t value) {
  if (value >= -kMaxSafeInteger && value <= kMaxSafeInteger) out += std::to_string(value);
  else out += fmt::format(R"({{"bigint":"{}"}})", value);
}

void appendWireReal(std::string& out, double value) {
  if (std::isfinite(value)) out += support::formatDouble(value);
  else out += value > 0 ? R"({"real":"Infinity"})" : R"({"real":"-Infinity"})";
}

void appendJsonString(std::string& out, std::string_view text) {
  // The encoder's own escaping and repair of invalid UTF-8; a JSON string always encodes.
  auto encoded = support::encode(support::Json(std::string(text)));
  out += encoded ? *encoded : std::string(R"("")");
}

std::expected<std::string, std::string> bytesFrom(const support::Json& value, std::string_view what) {
  // Exactly one member is required, so an object with "base64" and anything else is refused rather
  // than half read. Null and plain strings fail the same way.
  const support::Json* text = value.isObject() && value.asObject().size() == 1 ? value.find("base64") : nullptr;
  if (!text || !text->isString()) return std::unexpected(fmt::format("{} must be bytes", what));
  auto bytes = support::base64Decode(text->asString());
  if (!bytes) return std::unexpected(fmt::format("{} is not valid base64", what));
  return std::move(*bytes);
}

}  // namespace local::runtime

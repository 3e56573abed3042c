#include "manifest/manifest.h"

#include "support/sha256.h"

namespace manifest {

std::expected<std::string, std::string> CanonicalJSON(const support::Json& value) {
  // The shared encoder already writes this form when HTML escaping and indentation are off:
  // byte-ordered keys, shortest round-trip numbers, \ufffd per invalid byte, U+2028/U+2029 escaped.
  return support::encode(value, support::EncodeOptions{.escapeHtml = false, .indent = false});
}

std::string ManifestHash(const support::Object& normalized) {
  auto bytes = CanonicalJSON(support::Json(normalized));
  if (!bytes) return "";
  return support::sha256Hex(*bytes);
}

}  // namespace manifest

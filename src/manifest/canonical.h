// The one byte form of a manifest value (compact JSON, keys in byte order, no HTML escaping) and
// the hash of the normalised manifest built on it.
#pragma once

#include <expected>
#include <string>

#include "support/json.h"

namespace manifest {

// Compact JSON without a trailing newline; fails (with the encoder's text) only for a number that
// is not finite.
std::expected<std::string, std::string> CanonicalJSON(const support::Json& value);

// SHA-256 of the canonical JSON of the normalised map as 64 lower-case hexadecimal characters;
// empty when the map cannot be encoded.
std::string ManifestHash(const support::Object& normalized);

}  // namespace manifest

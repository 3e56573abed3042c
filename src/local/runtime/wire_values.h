// How values cross the binding channel, which is JSON both ways. What JSON would not carry
// exactly travels as a one-member object, the same shapes the harness reads and writes:
// {"base64": ...} for bytes, {"bigint": "DIGITS"} for an integer beyond ±(2^53 - 1), which a
// JavaScript number would round, and {"real": "Infinity"} or "-Infinity".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "support/json.h"

namespace local::runtime {

support::Json wireBytes(std::string_view bytes);
support::Json wireInteger(std::int64_t value);
// A finite double as a JSON number, an infinity as {"real": ...}.
support::Json wireReal(double value);

// The same shapes appended to a JSON text being built, for answers too large to hold twice (a
// database result): bytes, integers, reals, and text as a JSON string.
void appendWireBytes(std::string& out, std::string_view bytes);
void appendWireInteger(std::string& out, std::int64_t value);
void appendWireReal(std::string& out, double value);
void appendJsonString(std::string& out, std::string_view text);
// The length appendWireBytes adds for `size` bytes.
std::size_t wireBytesSize(std::size_t size);

// The bytes of {"base64": ...}; an error that names `what` for anything else.
std::expected<std::string, std::string> bytesFrom(const support::Json& value, std::string_view what);

}  // namespace local::runtime

// The JSON value shared by the whole program: service answers, request bodies, manifest values.
//
// Numbers come in four forms. Manifest values carry signed/unsigned 64-bit integers and finite
// doubles; service answers keep every number as the decimal text the service wrote (`Number`),
// so ids and sequence numbers never pass through floating point and print exactly as received.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace support {

class Json;
using Array = std::vector<Json>;
// std::string compares bytes as unsigned chars, so iteration is ascending byte order.
using Object = std::map<std::string, Json, std::less<>>;

// A number kept as the decimal text it was written with.
struct Number {
  std::string text;
  bool operator==(const Number&) const = default;
};

class Json {
 public:
  using Value = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, Number,
                             std::string, Array, Object>;

  Json() : v_(nullptr) {}
  Json(std::nullptr_t) : v_(nullptr) {}
  Json(bool b) : v_(b) {}
  Json(int i) : v_(static_cast<std::int64_t>(i)) {}
  Json(long i) : v_(static_cast<std::int64_t>(i)) {}
  Json(long long i) : v_(static_cast<std::int64_t>(i)) {}
  Json(unsigned long u) : v_(static_cast<std::uint64_t>(u)) {}
  Json(unsigned long long u) : v_(static_cast<std::uint64_t>(u)) {}
  Json(double d) : v_(d) {}
  Json(Number n) : v_(std::move(n)) {}
  Json(std::string s) : v_(std::move(s)) {}
  Json(std::string_view s) : v_(std::string(s)) {}
  Json(const char* s) : v_(std::string(s)) {}
  Json(Array a) : v_(std::move(a)) {}
  Json(Object o) : v_(std::move(o)) {}

  const Value& value() const { return v_; }
  Value& value() { return v_; }

  bool isNull() const { return std::holds_alternative<std::nullptr_t>(v_); }
  bool isBool() const { return std::holds_alternative<bool>(v_); }
  bool isInt() const { return std::holds_alternative<std::int64_t>(v_); }
  bool isUint() const { return std::holds_alternative<std::uint64_t>(v_); }
  bool isDouble() const { return std::holds_alternative<double>(v_); }
  bool isNumberText() const { return std::holds_alternative<Number>(v_); }
  // Any of the four number forms.
  bool isNumber() const { return isInt() || isUint() || isDouble() || isNumberText(); }
  bool isString() const { return std::holds_alternative<std::string>(v_); }
  bool isArray() const { return std::holds_alternative<Array>(v_); }
  bool isObject() const { return std::holds_alternative<Object>(v_); }

  bool asBool() const { return std::get<bool>(v_); }
  std::int64_t asInt() const { return std::get<std::int64_t>(v_); }
  std::uint64_t asUint() const { return std::get<std::uint64_t>(v_); }
  double asDouble() const { return std::get<double>(v_); }
  const Number& asNumberText() const { return std::get<Number>(v_); }
  const std::string& asString() const { return std::get<std::string>(v_); }
  const Array& asArray() const { return std::get<Array>(v_); }
  Array& asArray() { return std::get<Array>(v_); }
  const Object& asObject() const { return std::get<Object>(v_); }
  Object& asObject() { return std::get<Object>(v_); }

  // Member lookup on an object; nullptr when this is not an object or the key is missing.
  const Json* find(std::string_view key) const;

  // The decimal text of any number form (shortest round-trip text for doubles); empty otherwise.
  std::string numberText() const;

  bool operator==(const Json&) const = default;

 private:
  Value v_;
};

// Member lookup on an object; nullptr when the key is missing.
const Json* member(const Object& object, std::string_view key);

// How `encode` writes a value.
struct EncodeOptions {
  // Write "<", ">" and "&" as \u003c, \u003e, \u0026 (request bodies, the credentials file).
  bool escapeHtml = false;
  // Two blanks per level, one member or element per line, and a final newline.
  bool indent = false;
};

// Encodes a value. Object keys come out in ascending byte order (the map's order); control
// characters, U+2028 and U+2029 are escaped and invalid UTF-8 becomes \ufffd, one per bad byte.
// Fails only for a double that is not finite.
std::expected<std::string, std::string> encode(const Json& value, EncodeOptions options = {});
// The same for an object held outside a Json value, without copying it into one.
std::expected<std::string, std::string> encode(const Object& value, EncodeOptions options = {});
// The length of the text `encode` writes for `value`, measured without writing it; fails as
// `encode` does.
std::expected<std::size_t, std::string> encodedSize(const Object& value, EncodeOptions options = {});

// Shortest text that reads back as the same double; exponent form ("1e+21", "1.4e-07" written as
// "1.4e-7") below 1e-6 and from 1e21 on, plain decimal otherwise.
std::string formatDouble(double d);

// The value of a decimal number text whose syntax the caller has checked (JSON's, YAML's or a
// header's), read in the C locale whatever the process's locale: beyond the largest double it is
// an infinity, below the smallest a zero.
double readDecimal(std::string_view text);

// Decodes the first JSON value in `text`; whatever follows it is ignored (answers may carry a
// trailing newline or more). Numbers keep their decimal text, whatever their size. Inside
// strings an escaped lone surrogate reads as U+FFFD, and each maximal invalid UTF-8 subpart is
// replaced by U+FFFD: text that a service cut or mangled stays readable. Empty input, malformed
// JSON and nesting deeper than `maxDepth` are errors.
std::expected<Json, std::string> parseJson(std::string_view text, std::size_t maxDepth = 512);

// The same, for a text that must be one JSON value and nothing else: only white space may
// follow it (stored files, where trailing text means the file is damaged).
std::expected<Json, std::string> parseJsonDocument(std::string_view text, std::size_t maxDepth = 512);

// The same, for a text that must be RFC 8259 JSON text with nothing repaired: invalid UTF-8 and
// escaped lone surrogates are errors too. For what a client sends a service, which is stored as
// sent or refused.
std::expected<Json, std::string> parseJsonStrict(std::string_view text, std::size_t maxDepth = 512);

}  // namespace support

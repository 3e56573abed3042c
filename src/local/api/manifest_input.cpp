/*
 * Converts a received manifest, has the manifest library normalize it, and checks the result
 * against the stack and environment of the request. validateManifest runs these steps in order:
 * toManifestValue rewrites the number texts, parseManifest normalizes, then the stack name, the
 * environment and the variable references are compared. Later checks read the normalized form, so
 * they depend on the parse having succeeded. Failures become service errors with a list of issues
 * that point into the manifest.
 */
#include "local/api/manifest_input.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "local/deploy/planner.h"
#include "manifest/pipeline.h"
#include "support/sha256.h"

namespace local::api {
namespace {

// Accepts an optional minus sign followed by at least one digit. Empty text and a lone "-" both
// leave i equal to the size and are refused, while "1.0" and "1e3" fail on a character and are
// left to the double branch.
bool integerText(std::string_view s) {
  std::size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Tries signed, then unsigned, then double, and takes the first that fits. "42" becomes signed;
// "9223372036854775808", one past the signed maximum, becomes unsigned; "1.5" becomes a double.
// "1e400" fits none and gives nullopt. Comparing p with last rejects text that is only partly a
// number.
std::optional<support::Json> numberValue(const std::string& text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (integerText(text)) {
    std::int64_t i = 0;
    if (auto [p, ec] = std::from_chars(first, last, i); ec == std::errc() && p == last)
      return support::Json(static_cast<long long>(i));
    std::uint64_t u = 0;
    if (auto [p, ec] = std::from_chars(first, last, u); ec == std::errc() && p == last)
      return support::Json(static_cast<unsigned long long>(u));
  }
  // Integers too large for 64 bits also arrive here: "18446744073709551616" is one past the
  // unsigned maximum and is held as a double.
  double d = 0;
  if (auto [p, ec] = std::from_chars(first, last, d); ec == std::errc() && p == last &&
                                                      std::isfinite(d))
    return support::Json(d);
  return std::nullopt;
}

// Guarantees at least one issue and a non-empty code. When the library gives no details, its own
// path and message become the single issue.
ServiceError fromManifestError(const manifest::Error& e) {
  ServiceError out{422, e.code.empty() ? "manifest_invalid" : e.code, e.text(), {}};
  for (const auto& d : e.details) out.details.push_back(issue(d.code, d.path, d.message));
  if (out.details.empty()) out.details.push_back(issue(out.code, e.path, e.message));
  return out;
}

// Gives null both for a missing key and for a value that is not an object, so callers handle the
// two alike. The pointer refers into o and lasts no longer than it.
const support::Object* objectAt(const support::Object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->second.isObject() ? &it->second.asObject() : nullptr;
}

}  // namespace

// Rebuilds arrays and objects recursively and stops at the first number that does not fit.
// Strings, booleans and null fall through to the last return unchanged. The input is not modified,
// which lets validateManifest keep it as the raw copy.
Expected<support::Json> toManifestValue(const support::Json& v) {
  if (v.isNumberText()) {
    auto n = numberValue(v.asNumberText().text);
    if (!n)
      return std::unexpected(invalidField(
          "manifest", fmt::format("The manifest holds a number out of range: {}.", v.asNumberText().text)));
    return *n;
  }
  if (v.isArray()) {
    support::Array out;
    out.reserve(v.asArray().size());
    for (const auto& e : v.asArray()) {
      auto c = toManifestValue(e);
      if (!c) return std::unexpected(c.error());
      out.push_back(std::move(*c));
    }
    return support::Json(std::move(out));
  }
  if (v.isObject()) {
    support::Object out;
    for (const auto& [k, e] : v.asObject()) {
      auto c = toManifestValue(e);
      if (!c) return std::unexpected(c.error());
      out.emplace(k, std::move(*c));
    }
    return support::Json(std::move(out));
  }
  return v;
}

Expected<ValidManifest> validateManifest(const support::Json* member, std::string_view stack,
                                         std::string_view environment) {
  if (!member || !member->isObject())
    return std::unexpected(invalidField("manifest", "manifest must be an object."));
  auto converted = toManifestValue(*member);
  if (!converted) return std::unexpected(converted.error());
  // asObject relies on the check at the top: member is an object, and the conversion of an object
  // is again an object.
  auto normalized = manifest::parseManifest(converted->asObject());
  if (!normalized) return std::unexpected(fromManifestError(normalized.error()));

  auto stackIt = normalized->find("stack");
  // A missing or non-text name becomes empty, so it is reported by the mismatch below instead of
  // needing an error of its own.
  std::string named = stackIt != normalized->end() && stackIt->second.isString()
                          ? stackIt->second.asString()
                          : std::string();
  if (named != stack) {
    std::string msg = fmt::format("This stack is '{}', but the manifest names '{}'.", stack, named);
    ServiceError e{422, "manifest_invalid", "stack: " + msg, {}};
    e.details.push_back(issue("manifest_invalid", "stack", msg));
    return std::unexpected(e);
  }

  const support::Object* environments = objectAt(*normalized, "environments");
  const support::Object* env = environments ? objectAt(*environments, environment) : nullptr;
  if (!env) {
    std::string msg =
        fmt::format("The manifest does not define the '{}' environment.", environment);
    ServiceError e{422, "environment_not_found", "environments: " + msg, {}};
    e.details.push_back(issue("environment_not_found", "environments", msg));
    return std::unexpected(e);
  }

  // Every variable a worker reads must exist in the chosen environment.
  const support::Object* variables = objectAt(*env, "variables");
  // Collected over all workers, so one reply names every missing variable rather than the first
  // one found.
  support::Array missing;
  if (const support::Object* resources = objectAt(*normalized, "resources")) {
    for (const auto& [name, res] : *resources) {
      const support::Json* kind = res.find("kind");
      if (!kind || !kind->isString() || kind->asString() != "worker") continue;
      const support::Json* entries = res.find("env");
      if (!entries || !entries->isObject()) continue;
      for (const auto& [key, entry] : entries->asObject()) {
        const support::Json* type = entry.find("type");
        const support::Json* ref = entry.find("ref");
        if (!type || !type->isString() || type->asString() != "variable" || !ref || !ref->isString())
          continue;
        // Without a variables object, every variable reference counts as missing. If worker api
        // has an entry DB_URL that refers to an undefined db_url, the issue's path is
        // resources.api.env.DB_URL.
        if (variables && variables->contains(ref->asString())) continue;
        missing.push_back(issue("invalid_reference", fmt::format("resources.{}.env.{}", name, key),
                                fmt::format("Variable '{}' is not defined for environment '{}'.",
                                            ref->asString(), environment)));
      }
    }
  }
  if (!missing.empty()) {
    ServiceError e{422, "invalid_reference", "The manifest references missing variables.",
                   std::move(missing)};
    return std::unexpected(e);
  }

  ValidManifest out;
  out.raw = *member;
  // The hash must be taken before the next line moves normalized away. It covers the normalized
  // form, so two requests that normalize to the same values share a hash even if their raw text
  // differs.
  out.hash = support::sha256Hex(deploy::canonical(support::Json(*normalized)));
  out.normalized = std::move(*normalized);
  return out;
}

}  // namespace local::api

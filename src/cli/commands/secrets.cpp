// secrets set / list / delete: one environment's secrets. A value travels only in the request
// body: it is never printed, logged or kept anywhere else.
#include <array>

#include <re2/re2.h>

#include "api/answers.h"
#include "cli/commands/commands.h"
#include "cli/settings.h"
#include "support/utf8.h"

namespace cli {

namespace {

using support::Array;
using support::Json;
using support::Object;

// Checked before anything else so a mistyped key never costs a settings lookup or a request.
Result<std::string> secretKey(const Parsed& p) {
  static const RE2 kKey("[A-Z][A-Z0-9_]{0,63}");
  std::string key(support::trimSpace(p.args.empty() ? std::string_view() : p.args[0]));
  if (!RE2::FullMatch(key, kKey))
    return fail(2,
                "Secret keys start with an uppercase letter and use uppercase letters, numbers, "
                "and underscores.");
  return key;
}

// Everything left on the input, as piped or redirected.
std::expected<std::string, std::string> readAll(Reader& in) {
  std::string all;
  std::array<char, 4096> buf;
  for (;;) {
    long n = in.read(buf.data(), buf.size());
    if (n < 0) return std::unexpected(std::string(kNoInput));
    if (n == 0) return all;
    all.append(buf.data(), static_cast<std::size_t>(n));
  }
}

// Only line endings go: a value's own spaces and inner lines are part of it.
void dropLineEnds(std::string& s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
}

// What set and delete print: the record of the change with `flag` true, or one line from
// `format` with the key, stack and environment.
Status reportChange(const Output& out, const std::string& stack, const std::string& env,
                    const std::string& key, const char* flag, const char* format) {
  if (out.json)
    return out.printJSON(Json(Object{{"stack", Json(stack)},
                                     {"environment", Json(env)},
                                     {"key", Json(key)},
                                     {flag, Json(true)}}));
  out.printf(format, key, stack, env);
  return {};
}

}  // namespace

Status cmdSecretSet(support::Context& ctx, Output& out, const Parsed& p) {
  auto key = secretKey(p);
  if (!key) return std::unexpected(key.error());
  auto target = lookup(out, p);
  if (!target) return std::unexpected(target.error());
  const std::string env = environmentName(p, "production");

  std::expected<std::string, std::string> raw;
  if (p.isSet("value")) {
    raw = p.value("value");
  } else if (out.interactive) {
    raw = readSecret(out.in, out.err, fmt::sprintf("Value for %s: ", *key));
  } else {
    raw = readAll(out.in);
  }
  if (!raw) return fail(2, "%s", std::string(kNoInput));
  std::string value = std::move(*raw);
  dropLineEnds(value);
  if (value.empty()) return fail(2, "The secret value must not be empty.");

  auto answer = target->settings.client().SetSecret(ctx, target->stack, env, *key, value);
  if (!answer) return failed(std::move(answer.error()));
  return reportChange(out, target->stack, env, *key, "updated", "Set %s for %s/%s.");
}

Status cmdSecretList(support::Context& ctx, Output& out, const Parsed& p) {
  auto target = lookup(out, p);
  if (!target) return std::unexpected(target.error());
  const std::string env = environmentName(p, "production");

  auto answer = target->settings.client().ListSecrets(ctx, target->stack, env);
  if (!answer) return failed(std::move(answer.error()));

  Array listed;
  std::vector<std::vector<Json>> rows;
  for (const auto& item : api::List(*answer, "secrets")) {
    if (!item.isObject()) continue;
    std::string name = api::String(item, "name");
    if (name.empty()) name = api::String(item, "key");
    std::string updated = api::String(item, "updated_at");
    if (updated.empty()) updated = api::String(item, "created_at");
    listed.push_back(Json(Object{{"key", Json(name)}, {"updated_at", Json(updated)}}));
    rows.push_back({Json(std::move(name)), Json(std::move(updated))});
  }

  if (out.json) return out.printJSON(Json(std::move(listed)));
  if (rows.empty()) {
    out.info("No secrets set.");
    return {};
  }
  out.printf("%s", table({"KEY", "UPDATED"}, rows));
  return {};
}

Status cmdSecretDelete(support::Context& ctx, Output& out, const Parsed& p) {
  auto key = secretKey(p);
  if (!key) return std::unexpected(key.error());
  auto target = lookup(out, p);
  if (!target) return std::unexpected(target.error());
  const std::string env = environmentName(p, "production");

  auto answer = target->settings.client().DeleteSecret(ctx, target->stack, env, *key);
  if (!answer) return failed(std::move(answer.error()));
  return reportChange(out, target->stack, env, *key, "deleted", "Deleted %s from %s/%s.");
}

}  // namespace cli

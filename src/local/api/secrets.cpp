// Secrets of one environment: list names, set, delete. Values are kept as a salted digest and,
// for the workers that read them, sealed with the data folder's key; never returned or logged.
#include <fmt/format.h>

#include "local/api/endpoints.h"
#include "local/crypto/credentials.h"
#include "local/crypto/secret_box.h"
#include "local/http/auth.h"
#include "local/http/request.h"
#include "local/store/environments.h"
#include "local/store/stacks.h"

namespace local::api {
namespace {

// The limit is inclusive and counts bytes: a value of 65,536 bytes passes and one of 65,537 is
// refused.
constexpr std::size_t kMaxSecretBytes = 64 * 1024;

// Takes 1 to 64 characters. The empty test stands first because k[0] is read in the same
// condition. DB_URL and A1 pass; _KEY, 1A and db_url do not.
bool validKey(std::string_view k) {
  if (k.empty() || k.size() > 64 || k[0] < 'A' || k[0] > 'Z') return false;
  for (char c : k)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// What the three endpoints share once the path has been checked. The environment is a plain name
// here and may have no row yet; each endpoint decides what that means.
struct Target {
  store::StackRow stack;
  std::string environment;
};

// Stack and environment of the path, checked against the caller's token.
Expected<Target> target(Call& c, std::initializer_list<std::string_view> scopes) {
  // The token's rights to the stack and then to the environment are checked before the stack is
  // looked up, so a caller without them is refused without learning whether it exists.
  auto p = http::authenticate(c);
  if (!p) return std::unexpected(p.error());
  std::string slug = c.param(1);
  if (auto r = http::allowStack(*p, slug, scopes); !r) return std::unexpected(r.error());
  std::string environment = c.param(2);
  if (!http::validSlug(environment))
    return std::unexpected(invalidField(
        "environment", "Environment names start with a lowercase letter and use only lowercase "
                       "letters, numbers, and hyphens."));
  if (auto r = http::allowEnvironment(*p, environment); !r) return std::unexpected(r.error());
  auto stack = store::requireStack(c.db, slug);
  if (!stack) return std::unexpected(stack.error());
  return Target{std::move(*stack), std::move(environment)};
}

// Reads the third path group, which the list route does not have, so only the set and delete
// endpoints call it.
Expected<std::string> pathKey(Call& c) {
  std::string key = c.param(3);
  if (!validKey(key))
    return std::unexpected(invalidField(
        "key", "Secret keys start with an uppercase letter and use uppercase letters, numbers, "
               "and underscores."));
  return key;
}

}  // namespace

Expected<Reply> listSecrets(Call& c) {
  auto t = target(c, {"read", "secrets"});
  if (!t) return std::unexpected(t.error());
  support::Array list;
  auto env = store::findEnvironment(c.db, t->stack.id, t->environment);
  if (!env) return std::unexpected(env.error());
  // An environment that has no row yet gives an empty list, not an error, because a secret may be
  // set before the first deployment.
  if (*env) {
    auto secrets = store::listSecrets(c.db, (*env)->id);
    if (!secrets) return std::unexpected(secrets.error());
    for (const auto& s : *secrets) list.emplace_back(store::secretJson(s));
  }
  support::Object out;
  out["secrets"] = std::move(list);
  return Reply{200, std::move(out)};
}

// Checks the key and value, derives the digest, makes sure the environment exists, then seals and
// stores. Input is checked before ensureEnvironment, so a rejected key or value does not bring an
// environment into being.
Expected<Reply> setSecret(Call& c, const crypto::SecretBox& box) {
  auto t = target(c, {"secrets"});
  if (!t) return std::unexpected(t.error());
  auto key = pathKey(c);
  if (!key) return std::unexpected(key.error());
  auto body = http::bodyObject(c);
  if (!body) return std::unexpected(body.error());
  auto value = http::optionalText(*body, "value");
  if (!value) return std::unexpected(value.error());
  // The value is taken as sent, without trimming, so spaces and line ends stay part of the secret.
  // Absent and empty values get the same error.
  if (!*value || (*value)->empty())
    return std::unexpected(invalidField("value", "The secret value must not be empty."));
  if ((*value)->size() > kMaxSecretBytes)
    return std::unexpected(invalidField("value", "The secret value must be 64 KiB or smaller."));

  auto salt = crypto::randomBytes(16);
  // An empty digest stands for failure of either step, the random salt or the digest, so one test
  // covers both. The salt is stored beside the digest because the digest cannot be recomputed
  // without it.
  std::string digest = salt ? crypto::secretDigest(*salt, **value) : std::string();
  if (digest.empty()) return std::unexpected(internalError());
  auto env = store::ensureEnvironment(c.db, t->stack.id, t->environment);
  if (!env) return std::unexpected(env.error());
  // The sealing context is built from the environment's id and the key, which is why the
  // environment must exist first. Opening the value later needs the same pair.
  auto sealed = box.seal(**value, crypto::secretContext(env->id, *key));
  if (!sealed) return std::unexpected(internalError());
  auto stored = store::putSecret(c.db, env->id, *key, *salt, digest, *sealed);
  if (!stored) return std::unexpected(stored.error());
  support::Object out;
  out["secret"] = store::secretJson(*stored);
  return Reply{200, std::move(out)};
}

Expected<Reply> deleteSecret(Call& c) {
  auto t = target(c, {"secrets"});
  if (!t) return std::unexpected(t.error());
  auto key = pathKey(c);
  if (!key) return std::unexpected(key.error());
  // One message serves both cases below, an unknown environment and an unknown key: for the caller
  // the secret is unset either way. The lookup does not create the environment, unlike setSecret.
  std::string missing = fmt::format("Secret '{}' is not set for {}/{}.", *key, t->stack.slug,
                                    t->environment);
  auto env = store::findEnvironment(c.db, t->stack.id, t->environment);
  if (!env) return std::unexpected(env.error());
  if (!*env) return std::unexpected(notFound(missing));
  auto removed = store::removeSecret(c.db, (*env)->id, *key);
  if (!removed) return std::unexpected(removed.error());
  if (!*removed) return std::unexpected(notFound(missing));
  support::Object out;
  out["name"] = *key;
  out["deleted"] = true;
  return Reply{200, std::move(out)};
}

}  // namespace local::api

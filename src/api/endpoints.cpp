// One method per endpoint of the service. Each escapes the variable parts of its path, builds the
// query and body, and returns what `send` returns.
#include <string>

#include "api/client.h"

namespace api {

namespace {

using support::Json;
using support::Object;

// Returned without a leading slash: callers append "/plan", "/tokens" and so on, while ListStacks
// and CreateStack pass an empty path for the collection itself.
std::string stackPath(std::string_view stack) { return Segment(stack); }

// Each part is escaped on its own before joining, so only the literal slashes here separate
// segments: stack "a/b" and id "7" give "a%2Fb/deployments/7".
std::string deploymentPath(std::string_view stack, std::string_view id) {
  return Segment(stack) + "/deployments/" + Segment(id);
}

// Ends without a slash; SetSecret and DeleteSecret add "/" and the escaped key to reach one entry.
std::string secretsPath(std::string_view stack, std::string_view environment) {
  return Segment(stack) + "/environments/" + Segment(environment) + "/secrets";
}

std::string intString(std::int64_t n) { return std::to_string(n); }

}  // namespace

Result<Json> Client::ListStacks(const support::Context& ctx, std::int64_t limit,
                                std::string_view after) {
  // The limit is sent whatever its value, zero and negatives included; an empty `after` leaves its
  // parameter out instead of sending a blank one.
  Query q{{"limit", {intString(limit)}}};
  if (!after.empty()) q["after"] = {std::string(after)};
  return Get(ctx, "", q);
}

Result<Json> Client::CreateStack(const support::Context& ctx, std::string_view name,
                                 std::string_view repoURL, std::string_view defaultBranch) {
  // The name is sent even when empty, while an empty URL or branch leaves its key out of the body,
  // so the service sees an absent field and not a blank string.
  Object body{{"name", Json(name)}};
  if (!repoURL.empty()) body["repo_url"] = Json(repoURL);
  if (!defaultBranch.empty()) body["default_branch"] = Json(defaultBranch);
  // Send takes the body by address, so it needs a named Json that lives until the call returns;
  // `body` is moved from and must not be read after this.
  Json b(std::move(body));
  return Send(ctx, "POST", "", &b);
}

Result<Json> Client::GetStack(const support::Context& ctx, std::string_view stack) {
  return Get(ctx, stackPath(stack));
}

Result<Json> Client::Plan(const support::Context& ctx, std::string_view stack,
                          std::string_view environment, const Object& manifest,
                          const std::map<std::string, std::string>& workerDigests) {
  // Map keys are unique, so emplace cannot drop a digest; with no workers the body still carries
  // "worker_digests" as an empty object.
  Object digests;
  for (const auto& [name, digest] : workerDigests) digests.emplace(name, Json(digest));
  Json b(Object{{"environment", Json(environment)},
                {"manifest", Json(manifest)},
                {"worker_digests", Json(std::move(digests))}});
  return Send(ctx, "POST", stackPath(stack) + "/plan", &b);
}

// The one POST here that hands Send an idempotency key. The body is taken by value, so a caller
// that is done with its object can move it in.
Result<Json> Client::Deploy(const support::Context& ctx, std::string_view stack, Object body,
                            std::string_view idempotencyKey) {
  Json b(std::move(body));
  return Send(ctx, "POST", stackPath(stack) + "/deployments", &b, idempotencyKey);
}

Result<Json> Client::GetDeployment(const support::Context& ctx, std::string_view stack,
                                   std::string_view id) {
  return Get(ctx, deploymentPath(stack, id));
}

Result<Json> Client::ListDeployments(const support::Context& ctx, std::string_view stack,
                                     std::string_view environment, std::int64_t limit) {
  // As in ListStacks, the limit is sent unconditionally; an empty environment drops the filter
  // from the query.
  Query q{{"limit", {intString(limit)}}};
  if (!environment.empty()) q["environment"] = {std::string(environment)};
  return Get(ctx, stackPath(stack) + "/deployments", q);
}

Result<Json> Client::DeploymentEvents(const support::Context& ctx, std::string_view stack,
                                      std::string_view id, std::int64_t afterSeq,
                                      std::int64_t limit) {
  Query q{{"limit", {intString(limit)}}};
  // Zero or a negative number means "from the start" and sends no parameter. With afterSeq 41 and
  // limit 100 the map's ordering gives after_seq=41&limit=100.
  if (afterSeq > 0) q["after_seq"] = {intString(afterSeq)};
  return Get(ctx, deploymentPath(stack, id) + "/events", q);
}

Result<Json> Client::Rollback(const support::Context& ctx, std::string_view stack,
                              std::string_view id) {
  // The path alone names the deployment, so the body is null; Transport::perform sends a POST
  // without a body as one of length zero.
  return Send(ctx, "POST", deploymentPath(stack, id) + "/rollback", nullptr);
}

// A POST to a sub-path and not a DELETE on the stack, with the body's fields left to the caller.
Result<Json> Client::Destroy(const support::Context& ctx, std::string_view stack, Object body) {
  Json b(std::move(body));
  return Send(ctx, "POST", stackPath(stack) + "/destroy", &b);
}

Result<Json> Client::ListSecrets(const support::Context& ctx, std::string_view stack,
                                 std::string_view environment) {
  return Get(ctx, secretsPath(stack, environment));
}

Result<Json> Client::SetSecret(const support::Context& ctx, std::string_view stack,
                               std::string_view environment, std::string_view key,
                               std::string_view value) {
  // The value travels in the body and the key in the path, which keeps the value out of the URL. A
  // key such as "db/url" becomes the single segment "db%2Furl".
  Json b(Object{{"value", Json(value)}});
  return Send(ctx, "PUT", secretsPath(stack, environment) + "/" + Segment(key), &b);
}

Result<Json> Client::DeleteSecret(const support::Context& ctx, std::string_view stack,
                                  std::string_view environment, std::string_view key) {
  // Must build the same path as SetSecret, or the two would address different entries for one key.
  return Send(ctx, "DELETE", secretsPath(stack, environment) + "/" + Segment(key), nullptr);
}

Result<Json> Client::ListTokens(const support::Context& ctx, std::string_view stack) {
  return Get(ctx, stackPath(stack) + "/tokens");
}

Result<Json> Client::CreateToken(const support::Context& ctx, std::string_view stack, Object body) {
  Json b(std::move(body));
  return Send(ctx, "POST", stackPath(stack) + "/tokens", &b);
}

Result<Json> Client::RevokeToken(const support::Context& ctx, std::string_view stack,
                                 std::string_view id) {
  return Send(ctx, "DELETE", stackPath(stack) + "/tokens/" + Segment(id), nullptr);
}

// Makes no request: it gives the URL of the resource DeploymentEvents reads, without limit or
// after_seq, so a caller can open it by other means.
std::string Client::EventsURL(std::string_view stack, std::string_view id) const {
  return url(deploymentPath(stack, id) + "/events");
}

}  // namespace api

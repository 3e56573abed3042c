// Deployments: create (idempotent), list, show, events, rollback.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "local/api/endpoints.h"
#include "local/api/environment_request.h"
#include "local/api/manifest_input.h"
#include "local/deploy/planner.h"
#include "local/http/auth.h"
#include "local/http/request.h"
#include "local/store/deployments.h"
#include "local/store/stacks.h"
#include "support/sha256.h"
#include "support/utf8.h"

namespace local::api {
namespace {

// Both code limits count bytes and are compared with a strict greater-than, so a worker of exactly
// 1048576 bytes passes. The error texts in workerCode spell the sizes out as "1 MiB" and "10 MiB"
// and have to change together with these values.
constexpr std::size_t kMaxWorkerBytes = 1024 * 1024;
constexpr std::size_t kMaxCodeBytes = 10 * 1024 * 1024;
// Applies to the key from either source: shortText enforces it for the body member, and
// createDeployment checks it again for the header.
constexpr std::size_t kMaxKeyBytes = 512;
constexpr std::int64_t kDefaultDeploymentPage = 20;
constexpr std::int64_t kMaxDeploymentPage = 100;
constexpr std::int64_t kDefaultEventPage = 100;
constexpr std::int64_t kMaxEventPage = 1000;

// Create, show and rollback all answer through this, so the shape stays the same and only the
// status differs: 201 for a new row, 200 for one that already existed.
Reply deploymentReply(int status, const store::DeploymentRow& d) {
  support::Object out;
  out["deployment"] = store::deploymentJson(d);
  return Reply{status, std::move(out)};
}

// Used for event texts only; the row keeps the full commit. A shorter value comes back whole, so
// the placeholder "local" stays "local".
std::string shortCommit(const std::string& commit) { return commit.substr(0, 12); }

// Makes "refs/heads/main" and "main" equal for the branch check. Other prefixes stay, so
// "refs/tags/v1" does not match a branch called "v1". The result is a view into the argument and
// must not outlive it.
std::string_view branchOf(std::string_view ref) {
  constexpr std::string_view heads = "refs/heads/";
  if (ref.starts_with(heads)) ref.remove_prefix(heads.size());
  return ref;
}

// Trimmed optional text of at most `max` bytes; nullopt when absent or blank.
Expected<std::optional<std::string>> shortText(const support::Object& body, std::string_view key,
                                               std::size_t max) {
  auto v = http::optionalText(body, key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return v;
  std::string trimmed(support::trimSpace(**v));
  // Blank text counts as absent so that the caller's default applies: a commit of two spaces ends
  // up as "local", not as an empty commit.
  if (trimmed.empty()) return std::optional<std::string>{};
  // The limit counts bytes after trimming, so surrounding spaces cost nothing and a multi-byte
  // character counts more than once.
  if (trimmed.size() > max)
    return std::unexpected(invalidField(std::string(key), fmt::format("{} is too long.", key)));
  return std::optional<std::string>{trimmed};
}

// Both maps hold the same worker names, because workerCode fills them in pairs. createDeployment
// relies on this when it looks up the digest for each content.
struct WorkerCode {
  std::map<std::string, std::string> code;     // worker -> content
  std::map<std::string, std::string> digests;  // worker -> SHA-256 hex
};

// The code of every worker the manifest defines, from the request's "workers" member.
Expected<WorkerCode> workerCode(const support::Object& body, const support::Object& normalized) {
  WorkerCode out;
  const support::Json* workers = support::member(body, "workers");
  // A missing or null member passes here because a manifest without workers needs no code. If the
  // manifest does define a worker, the loop below refuses the request and names that worker.
  if (workers && !workers->isNull() && !workers->isObject())
    return std::unexpected(invalidField("workers", "workers must be an object."));
  auto resources = normalized.find("resources");
  if (resources == normalized.end() || !resources->second.isObject()) return out;

  std::size_t total = 0;
  for (const auto& [name, res] : resources->second.asObject()) {
    const support::Json* kind = res.find("kind");
    // The loop follows the manifest, not the request, so code sent for a name the manifest does
    // not define as a worker is ignored.
    if (!kind || !kind->isString() || kind->asString() != "worker") continue;
    const support::Json* entry = workers && workers->isObject() ? workers->find(name) : nullptr;
    const support::Json* code = entry ? entry->find("code") : nullptr;
    // Only absent or non-string code is refused; an empty string is accepted as content.
    if (!code || !code->isString())
      return std::unexpected(
          invalidField("workers." + name, fmt::format("Send the code of worker '{}'.", name)));
    const std::string& text = code->asString();
    if (text.size() > kMaxWorkerBytes) {
      // invalidField supplies the field and message; the status and code are then replaced so that
      // both size limits report 413 "size_limit".
      ServiceError e = invalidField("workers." + name,
                                    fmt::format("Worker '{}' is larger than 1 MiB.", name));
      e.status = 413;
      e.code = "size_limit";
      return std::unexpected(e);
    }
    // Since each worker was checked first, the sum passes the total limit by at most 1 MiB before
    // the request is refused. Ten workers of exactly 1 MiB pass; one more byte in an eleventh does
    // not.
    total += text.size();
    if (total > kMaxCodeBytes)
      return std::unexpected(
          ServiceError{413, "size_limit", "Worker code is larger than 10 MiB in total.", {}});
    out.digests[name] = support::sha256Hex(text);
    out.code[name] = text;
  }
  return out;
}

// Falls back to "main" when the manifest has no environments, lacks this one, or gives it no
// branch as a string.
std::string environmentBranch(const support::Object& normalized, const std::string& environment) {
  auto envs = normalized.find("environments");
  if (envs == normalized.end()) return "main";
  const support::Json* env = envs->second.find(environment);
  const support::Json* branch = env ? env->find("branch") : nullptr;
  return branch && branch->isString() ? branch->asString() : std::string("main");
}

// Turns the planner's error list into one reply: the first entry supplies the code and headline,
// and the whole list goes into the details. A path "resources.api" with the message "is taken"
// gives "resources.api: is taken"; without a path the message stands alone. An empty list keeps
// the general text.
ServiceError planErrors(support::Array errors) {
  ServiceError e{422, "manifest_invalid", "The deployment cannot start.", {}};
  if (!errors.empty()) {
    const support::Json& first = errors.front();
    const support::Json* code = first.find("code");
    const support::Json* path = first.find("path");
    const support::Json* message = first.find("message");
    if (code && code->isString()) e.code = code->asString();
    if (message && message->isString())
      e.message = path && path->isString() && !path->asString().empty()
                      ? path->asString() + ": " + message->asString()
                      : message->asString();
  }
  // The list may be moved only now, because `first` and the pointers taken from it refer into it.
  e.details = std::move(errors);
  return e;
}

ServiceError keyReused(std::int64_t firstId) {
  return ServiceError{
      422, "idempotency_key_reused",
      fmt::format("This Idempotency-Key was already used for deployment {} with a different "
                  "request (environment, manifest, worker code, commit or ref). Send a new key "
                  "to start a new deployment, for example with `vmr deploy --retry`.",
                  firstId),
      {}};
}

// What a used idempotency key still stands for. A repeated request is answered with the
// deployment that holds its key while that deployment will make the content live (queued or
// running) or is what the environment serves now (its current deployment). Once it failed, was
// cancelled, or a later deployment or a rollback replaced it, the key is spent: "deploy" means
// "make this live", so the same request queues a new deployment of the same content.
enum class KeyStanding { unfinished, live, spent };

// The store is asked for the current deployment only when the first one succeeded. If deployment 7
// succeeded and 8 is now current, the ids differ and the key of 7 is spent; it is also spent when
// the environment has no current deployment.
Expected<KeyStanding> keyStanding(store::Db& db, const store::DeploymentRow& first) {
  if (first.status == "queued" || first.status == "running") return KeyStanding::unfinished;
  if (first.status != "succeeded") return KeyStanding::spent;
  auto current = store::currentDeployment(db, first.stackId, first.environment);
  if (!current) return std::unexpected(current.error());
  return *current && (*current)->id == first.id ? KeyStanding::live : KeyStanding::spent;
}

// The deployment named by the path, visible to the caller with one of `scopes`.
Expected<store::DeploymentRow> pathDeployment(Call& c, const http::Principal& p,
                                       std::initializer_list<std::string_view> scopes) {
  std::string slug = c.param(1);
  // The right to the stack is checked before the stack is looked up, so a caller without it gets
  // the same refusal whether or not the stack exists.
  if (auto r = http::allowStack(p, slug, scopes); !r) return std::unexpected(r.error());
  auto stack = store::requireStack(c.db, slug);
  if (!stack) return std::unexpected(stack.error());
  std::string idText = c.param(2);
  auto id = http::parseId(idText);
  // A malformed id and an unknown one get the same answer, which quotes the id as it stood in the
  // path.
  std::string missing = fmt::format("Deployment {} does not exist in stack '{}'.", idText, slug);
  if (!id) return std::unexpected(notFound(missing));
  auto d = store::findDeployment(c.db, stack->id, *id);
  if (!d) return std::unexpected(d.error());
  if (!*d) return std::unexpected(notFound(missing));
  // The path does not name an environment, so a token's environment limit can be checked only once
  // the row is loaded.
  if (auto r = http::allowEnvironment(p, (*d)->environment); !r) return std::unexpected(r.error());
  return std::move(**d);
}

}  // namespace

// Runs in three stages: check the whole request, settle what its idempotency key means, then
// store. The refusals for bad input, a wrong branch, a reused key or plan errors all come before
// the first write made here.
Expected<Reply> createDeployment(Call& c, deploy::Runner& runner) {
  auto req = environmentRequest(c, "deploy");
  if (!req) return std::unexpected(req.error());
  const http::Principal& p = req->principal;
  const support::Object& body = req->body;
  const std::string& environment = req->environment;
  const store::StackRow& stack = req->stack;

  // The key makes a repeated request (a retry after a lost answer, or a second CI run of the same
  // commit) return the deployment already made. The write transaction this runs in keeps two
  // concurrent requests with one key from both inserting.
  std::optional<std::string> key;
  if (auto h = c.header("Idempotency-Key")) {
    std::string trimmed(support::trimSpace(*h));
    if (!trimmed.empty()) key = trimmed;
  }
  auto bodyKey = shortText(body, "idempotency_key", kMaxKeyBytes);
  if (!bodyKey) return std::unexpected(bodyKey.error());
  // Both values are already trimmed, so they may differ in surrounding spaces. A blank header
  // counts as no header and leaves the body's key in force.
  if (key && *bodyKey && *key != **bodyKey)
    return std::unexpected(invalidField(
        "idempotency_key", "The Idempotency-Key header and idempotency_key must be equal."));
  if (!key) key = *bodyKey;
  // Only a key from the header can still be too long at this point.
  if (key && key->size() > kMaxKeyBytes)
    return std::unexpected(invalidField("idempotency_key", "idempotency_key is too long."));
  auto manifest = validateManifest(support::member(body, "manifest"), stack.slug, environment);
  if (!manifest) return std::unexpected(manifest.error());
  auto commit = shortText(body, "commit", 200);
  auto ref = shortText(body, "ref", 255);
  auto repoUrl = shortText(body, "repo_url", 2048);
  if (!commit) return std::unexpected(commit.error());
  if (!ref) return std::unexpected(ref.error());
  if (!repoUrl) return std::unexpected(repoUrl.error());
  bool force = false;
  // Absent or null means false; any other non-boolean, such as the string "true", is refused
  // rather than interpreted.
  if (auto f = body.find("force"); f != body.end() && !f->second.isNull()) {
    if (!f->second.isBool()) return std::unexpected(invalidField("force", "force must be true or false."));
    force = f->second.asBool();
  }
  auto code = workerCode(body, manifest->normalized);
  if (!code) return std::unexpected(code.error());

  std::string branch = environmentBranch(manifest->normalized, environment);
  // Without a ref the environment's own branch is assumed, so such a request passes the branch
  // check below.
  std::string refText = ref->value_or(branch);

  // The branch check comes first: a request the branch rules refuse is refused whatever its key.
  if (branchOf(refText) != branch && !force)
    return std::unexpected(conflict(
        "conflict", fmt::format("Environment '{}' deploys from branch '{}', not '{}'; force the "
                                "deployment to use another branch.",
                                environment, branch, refText)));

  deploy::PlanInput in;
  // The plan input keeps a pointer, so `manifest` must stay alive and unchanged until makePlan has
  // run.
  in.normalized = &manifest->normalized;
  in.environment = environment;
  in.codeDigests = code->digests;
  if (auto r = loadRequestedEnvironment(c.db, stack.id, environment, in); !r)
    return std::unexpected(r.error());
  // Made before the key is looked up because a live key is judged by the plan's actions. Its
  // errors are held back until after that, so repeating a request whose deployment is still queued
  // or running returns that deployment even if planning now fails.
  deploy::Plan plan = deploy::makePlan(in);

  if (key) {
    auto existing = store::findDeploymentByKey(c.db, stack.id, *key);
    if (!existing) return std::unexpected(existing.error());
    if (*existing) {
      const store::DeploymentRow& first = **existing;
      // The key is looked up per stack, not per environment, so the row found may belong to an
      // environment this token is not allowed to see. This check comes before any answer that
      // reveals its id.
      if (auto r = http::allowEnvironment(p, first.environment); !r) return std::unexpected(r.error());
      auto standing = keyStanding(c.db, first);
      if (!standing) return std::unexpected(standing.error());
      // A spent key is not compared with the request at all: control falls through to a new
      // deployment, even if the content differs from the first.
      if (*standing != KeyStanding::spent) {
        auto workers = store::deploymentWorkers(c.db, first.id);
        if (!workers) return std::unexpected(workers.error());
        // Answering a different request with the first deployment would tell the caller that
        // what it sent is deployed when it is not.
        const bool same = first.environment == environment && first.manifestHash == manifest->hash &&
                          first.commitSha == commit->value_or("local") && first.ref == refText &&
                          first.repoUrl == *repoUrl && *workers == code->digests;
        // The comparison uses the same defaults as the insert below, so a request without a commit
        // matches a stored "local". The ref is compared as text: "refs/heads/main" and "main" both
        // pass the branch check but count as different requests here.
        if (!same) return std::unexpected(keyReused(first.id));
        // A live deployment answers only while the environment still runs all of it: after a
        // resource or the environment was destroyed, the same request deploys it again.
        const bool intact = std::ranges::all_of(
            plan.actions, [](const deploy::PlannedAction& a) { return a.op == "noop"; });
        // An unfinished deployment is returned whatever the plan says, since its changes may not
        // be in place yet. A live one with any action other than "noop" falls through and is
        // deployed again.
        if (*standing == KeyStanding::unfinished || intact) return deploymentReply(200, first);
      }
    }
  }
  if (!plan.errors.empty()) return std::unexpected(planErrors(std::move(plan.errors)));

  // The code is stored under its digest and the row below records only digests per worker, which
  // is what lets a rollback reuse the code without a new upload.
  for (const auto& [name, text] : code->code)
    if (auto r = store::storeBlob(c.db, code->digests[name], text); !r) return std::unexpected(r.error());
  // Comes after the plan errors are handled, so a refused deployment does not get as far as
  // creating its environment.
  if (auto env = store::ensureEnvironment(c.db, stack.id, environment); !env)
    return std::unexpected(env.error());

  store::NewDeployment d;
  d.stackId = stack.id;
  d.environment = environment;
  // The manifest is kept both as received and normalized; a rollback copies both texts from the
  // row instead of validating again.
  d.manifest = deploy::canonical(manifest->raw);
  d.normalized = deploy::canonical(support::Json(manifest->normalized));
  d.manifestHash = manifest->hash;
  d.commitSha = commit->value_or("local");
  d.ref = refText;
  d.repoUrl = *repoUrl;
  d.idempotencyKey = key;
  d.tokenId = p.tokenId;
  d.workers = code->digests;
  d.firstEvent = fmt::format("Deployment queued for {} (commit {}, ref {}).", environment,
                             shortCommit(d.commitSha), d.ref);
  auto row = store::insertDeployment(c.db, d);
  if (!row) return std::unexpected(row.error());
  // The runner is woken only after the commit, because before that it could look for work and not
  // see the new row. The callback holds a reference, so the runner must outlive it.
  c.afterCommit.push_back([&runner] { runner.notify(); });
  return deploymentReply(201, *row);
}

Expected<Reply> showDeployment(Call& c) {
  auto p = http::authenticate(c);
  if (!p) return std::unexpected(p.error());
  auto d = pathDeployment(c, *p, {"read", "deploy"});
  if (!d) return std::unexpected(d.error());
  return deploymentReply(200, *d);
}

Expected<Reply> deploymentEvents(Call& c) {
  auto p = http::authenticate(c);
  if (!p) return std::unexpected(p.error());
  auto d = pathDeployment(c, *p, {"read", "deploy"});
  if (!d) return std::unexpected(d.error());
  // The caller pages forward by sending the last sequence number it has seen; the default of 0
  // starts at the beginning.
  auto after = http::queryInt(c, "after_seq", 0, std::numeric_limits<std::int64_t>::max(), 0);
  if (!after) return std::unexpected(after.error());
  auto limit = http::queryInt(c, "limit", 1, kMaxEventPage, kDefaultEventPage);
  if (!limit) return std::unexpected(limit.error());
  auto events = store::listEvents(c.db, d->id, *after, *limit);
  if (!events) return std::unexpected(events.error());
  support::Array list;
  for (const auto& e : *events) list.emplace_back(store::eventJson(e));
  support::Object out;
  out["deployment_id"] = d->id;
  // Sent with each page so that a caller following the events can see the deployment's state
  // without a second request.
  out["status"] = d->status;
  out["events"] = std::move(list);
  return Reply{200, std::move(out)};
}

Expected<Reply> listDeployments(Call& c) {
  auto p = http::authenticate(c);
  if (!p) return std::unexpected(p.error());
  std::string slug = c.param(1);
  if (auto r = http::allowStack(*p, slug, {"read", "deploy"}); !r) return std::unexpected(r.error());
  auto stack = store::requireStack(c.db, slug);
  if (!stack) return std::unexpected(stack.error());
  auto limit = http::queryInt(c, "limit", 1, kMaxDeploymentPage, kDefaultDeploymentPage);
  if (!limit) return std::unexpected(limit.error());
  // A token limited to one environment sees only that one.
  std::string environment = c.query("environment").value_or("");
  // A filter the token does not cover is refused, not silently replaced. Only a missing or empty
  // filter falls back to the token's own environment; a personal token has no such fallback.
  if (!environment.empty()) {
    if (auto r = http::allowEnvironment(*p, environment); !r) return std::unexpected(r.error());
  } else if (!p->personal && p->environment) {
    environment = *p->environment;
  }
  auto rows = store::listDeployments(c.db, stack->id, environment, *limit);
  if (!rows) return std::unexpected(rows.error());
  support::Array list;
  for (const auto& d : *rows) list.emplace_back(store::deploymentJson(d));
  support::Object out;
  out["deployments"] = std::move(list);
  return Reply{200, std::move(out)};
}

// Queues a new deployment with the content of an earlier one instead of changing that row.
// Everything comes from the stored row and its worker digests, so no manifest, code or branch is
// read from the request or checked again here.
Expected<Reply> rollback(Call& c, deploy::Runner& runner) {
  auto p = http::authenticate(c);
  if (!p) return std::unexpected(p.error());
  auto target = pathDeployment(c, *p, {"deploy"});
  if (!target) return std::unexpected(target.error());
  // Queued, running, failed and cancelled deployments are all refused: only content that once went
  // live can be returned to.
  if (target->status != "succeeded")
    return std::unexpected(conflict(
        "conflict", fmt::format("Deployment {} did not succeed ({}); roll back to one that did.",
                                target->id, target->status)));
  auto workers = store::deploymentWorkers(c.db, target->id);
  if (!workers) return std::unexpected(workers.error());

  store::NewDeployment d;
  d.stackId = target->stackId;
  d.environment = target->environment;
  d.manifest = target->manifest;
  d.normalized = target->normalized;
  d.manifestHash = target->manifestHash;
  d.commitSha = target->commitSha;
  d.ref = target->ref;
  d.repoUrl = target->repoUrl;
  // Links the new row to its source. No idempotency key is set, so nothing here matches a repeated
  // rollback request to the first.
  d.rollbackOf = target->id;
  d.tokenId = p->tokenId;
  d.workers = std::move(*workers);
  d.firstEvent = fmt::format("Rollback to deployment {} queued for {} (commit {}).", target->id,
                             target->environment, shortCommit(target->commitSha));
  auto row = store::insertDeployment(c.db, d);
  if (!row) return std::unexpected(row.error());
  c.afterCommit.push_back([&runner] { runner.notify(); });
  return deploymentReply(201, *row);
}

}  // namespace local::api

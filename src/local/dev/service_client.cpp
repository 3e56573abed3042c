/*
 * Talks to the service on the loopback address over one kept HTTP client, with the bearer token
 * set once for all requests. Each call turns the statuses it expects into a value and hands any
 * other answer, or none at all, to one function that makes printable lines of it. Deploying takes
 * several requests in order: post the deployment, read its id, poll until its status is final,
 * then fetch its events. The stack named in the later calls is the one that the first call creates
 * or finds.
 */
#include "local/dev/service_client.h"

#include <httplib.h>

#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "support/json.h"

namespace local::dev {
namespace {

using support::Json;

// Accepts null, so the result of a find can be passed on unchecked; a missing member and one of
// another type both read as empty.
std::string text(const Json* v) { return v && v->isString() ? v->asString() : std::string(); }

// Zero stands for "no usable number", which deploy relies on to notice a missing id. A number kept
// as text is read up to its first non-digit, so "42.0" gives 42.
std::int64_t integer(const Json* v) {
  if (v && v->isInt()) return v->asInt();
  std::int64_t n = 0;
  if (v && v->isNumberText()) {
    const std::string& t = v->asNumberText().text;
    std::from_chars(t.data(), t.data() + t.size(), n);
  }
  return n;
}

// The lines of an error answer, as `vmr` prints them: the message with its code, then each
// detail at its path.
Refusal refusal(const httplib::Result& r) {
  // Without a response there is no status or body to read, so the transport's error is the only
  // line.
  if (!r) return {{fmt::format("the service did not answer: {}", httplib::to_string(r.error()))}};
  auto body = support::parseJson(r->body);
  const Json* message = body ? body->find("message") : nullptr;
  Refusal out;
  // A body that is not JSON, or has no message, still leaves the caller one line with the status.
  if (!message || !message->isString()) {
    out.lines.push_back(fmt::format("the service answered {}", r->status));
    return out;
  }
  out.lines.push_back(fmt::format("{} ({})", message->asString(), text(body->find("code"))));
  if (const Json* details = body->find("details"); details && details->isArray())
    for (const auto& d : details->asArray()) {
      std::string path = text(d.find("path")), line = text(d.find("message"));
      // A detail at path "name" with message "is required" becomes "name: is required"; one
      // without a message is left out below.
      if (!path.empty()) line = path + ": " + line;
      // A single problem is often the message itself.
      if (!text(d.find("message")).empty() && line != message->asString()) out.lines.push_back(line);
    }
  return out;
}

}  // namespace

ServiceClient::ServiceClient(int port, std::string token)
    : client_(std::make_unique<httplib::Client>("127.0.0.1", port)), token_(std::move(token)) {
  // The polling in deploy sends many small requests, which can then share a connection.
  client_->set_keep_alive(true);
  client_->set_read_timeout(std::chrono::seconds(60));
  client_->set_bearer_token_auth(token_);
}

// Defined here because the header only declares httplib::Client, and unique_ptr needs the complete
// type to delete it.
ServiceClient::~ServiceClient() = default;

std::expected<bool, Refusal> ServiceClient::ensureStack(const std::string& slug) {
  support::Object body;
  body["name"] = slug;
  auto r = client_->Post("/api/v1/stacks", *support::encode(Json(std::move(body))), "application/json");
  if (r && r->status == 201) return true;
  // A conflict means the stack is there already, which is success for the caller, only not a new
  // one.
  if (r && r->status == 409) return false;
  return std::unexpected(refusal(r));
}

std::expected<void, Refusal> ServiceClient::setSecret(const std::string& stack, const std::string& environment,
                                                      const std::string& name, const std::string& value) {
  support::Object body;
  body["value"] = value;
  auto r = client_->Put(fmt::format("/api/v1/stacks/{}/environments/{}/secrets/{}", stack, environment, name),
                        *support::encode(Json(std::move(body))), "application/json");
  if (r && r->status / 100 == 2) return {};
  return std::unexpected(refusal(r));
}

std::expected<void, Refusal> ServiceClient::deleteSecret(const std::string& stack, const std::string& environment,
                                                         const std::string& name) {
  auto r = client_->Delete(fmt::format("/api/v1/stacks/{}/environments/{}/secrets/{}", stack, environment, name));
  // 404 counts as done: the aim is that the secret is not set.
  if (r && (r->status / 100 == 2 || r->status == 404)) return {};
  return std::unexpected(refusal(r));
}

// A deployment that ends as "failed" or "cancelled" is still returned as a value, so callers must
// look at its status; a Refusal means that it could not be sent or followed.
std::expected<FinishedDeployment, Refusal> ServiceClient::deploy(const std::string& stack,
                                                                  manifest::DeployRequest request,
                                                                  std::chrono::milliseconds limit) {
  auto encoded = support::encode(Json(std::move(request.body)));
  if (!encoded) return std::unexpected(Refusal{{"cannot encode the deployment: " + encoded.error()}});
  const std::string base = fmt::format("/api/v1/stacks/{}/deployments", stack);
  auto created = client_->Post(base, {{"Idempotency-Key", request.key}}, *encoded, "application/json");
  if (!created || (created->status != 201 && created->status != 200)) return std::unexpected(refusal(created));
  auto answer = support::parseJson(created->body);
  const Json* deployment = answer ? answer->find("deployment") : nullptr;
  FinishedDeployment out;
  out.id = integer(deployment ? deployment->find("id") : nullptr);
  if (out.id == 0) return std::unexpected(Refusal{{"the service did not return a deployment"}});

  // The service runs deployments in the background; on this machine it takes a fraction of a
  // second, so it is asked often.
  const std::string path = fmt::format("{}/{}", base, out.id);
  // A steady clock keeps the limit unaffected by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto r = client_->Get(path);
    if (!r || r->status != 200) return std::unexpected(refusal(r));
    auto v = support::parseJson(r->body);
    const Json* d = v ? v->find("deployment") : nullptr;
    out.status = text(d ? d->find("status") : nullptr);
    if (out.status == "succeeded" || out.status == "failed" || out.status == "cancelled") break;
    // Checked after the status, so a deployment found finished is reported even past the limit,
    // and at least one poll is made whatever the limit.
    if (std::chrono::steady_clock::now() > deadline)
      return std::unexpected(Refusal{{fmt::format("deployment {} did not end in time", out.id)}});
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto events = client_->Get(path + "/events?limit=1000");
  if (!events || events->status != 200) return std::unexpected(refusal(events));
  auto v = support::parseJson(events->body);
  // An events body that cannot be read leaves the list empty and does not undo the result.
  if (const Json* list = v ? v->find("events") : nullptr; list && list->isArray())
    for (const auto& e : list->asArray()) out.events.push_back({text(e.find("level")), text(e.find("message"))});
  return out;
}

}  // namespace local::dev

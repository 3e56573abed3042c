// Commands that look at deployments after they were started: status, logs and rollback.
#include "api/answers.h"
#include "cli/commands/commands.h"
#include "cli/commands/wait.h"
#include "cli/settings.h"
#include "support/utf8.h"

namespace cli {

using support::Json;
using support::member;
using support::Object;

namespace {

// Sends a field through the same format call that cmdStatus uses for the id and the commit, so all
// those lines treat their values alike.
std::string text(const Object& object, std::string_view key) {
  return format(Json(api::String(object, key)));
}

// The id as a JSON number: its digits without leading zeros, kept as text so that no size limit
// applies.
Json idNumber(std::string_view id) {
  // "007" becomes "7". Text made up only of zeros, or empty text, has no first non-zero digit and
  // becomes "0", so the number is never left without digits.
  auto first = id.find_first_not_of('0');
  return Json(support::Number{first == std::string_view::npos ? "0" : std::string(id.substr(first))});
}

// What logs and rollback act on: the stack, a client for it, and the deployment the argument
// names.
struct DeploymentRef {
  // cmdLogs and cmdRollback unpack these fields by position, so a change in their order must be
  // made there too.
  std::string stack;
  api::Client client;
  std::string id;
};

// Settings and stack are resolved before the id is parsed, so a problem with them is reported
// first. No request for the deployment is made here; the id is only checked as text.
Result<DeploymentRef> deploymentRef(Output& out, const Parsed& p) {
  auto target = lookup(out, p);
  if (!target) return std::unexpected(target.error());
  auto id = parseID(p.args.empty() ? "" : p.args[0], "deployment");
  if (!id) return std::unexpected(id.error());
  api::Client client = target->settings.client();
  return DeploymentRef{std::move(target->stack), std::move(client), std::move(*id)};
}

}  // namespace

// Tries the shapes in which an answer may carry the environment: a plain string, an object with a
// name or slug, then the flat fields. An `environment` that is neither string nor object falls
// through to the flat fields.
std::string environmentOf(const Object& deployment) {
  if (const Json* env = member(deployment, "environment"); env) {
    if (env->isString()) return env->asString();
    if (env->isObject()) {
      if (std::string name = api::String(*env, "name"); !name.empty()) return name;
      // An object ends the search here even when it has no slug; the flat fields are not consulted
      // then.
      return api::String(*env, "slug");
    }
  }
  if (std::string name = api::String(deployment, "environment_name"); !name.empty()) return name;
  return api::String(deployment, "env");
}

// With an argument it fetches that deployment, otherwise it takes the first one listed for the
// environment. Both paths fill `deployment`, so the printing below is shared.
Status cmdStatus(support::Context& ctx, Output& out, const Parsed& p) {
  auto target = lookup(out, p);
  if (!target) return std::unexpected(target.error());
  const std::string& stack = target->stack;
  api::Client client = target->settings.client();

  Object deployment;
  if (!p.args.empty()) {
    auto id = parseID(p.args[0], "deployment");
    if (!id) return std::unexpected(id.error());
    auto answer = client.GetDeployment(ctx, stack, *id);
    if (!answer) return failed(std::move(answer.error()));
    deployment = deploymentOf(*answer);
  } else {
    std::string env(support::trimSpace(p.value("env")));
    auto answer = client.ListDeployments(ctx, stack, env, 1);
    if (!answer) return failed(std::move(answer.error()));
    support::Array list = api::List(*answer, "deployments");
    // Having no deployment is a success, not a failure. The return also protects list.front()
    // below, which needs a non-empty list.
    if (list.empty()) {
      if (out.json) return out.printJSON(Json(Object{{"deployment", Json()}}));
      out.info("No deployments yet.");
      return {};
    }
    deployment = api::Map(list.front());
  }

  // JSON output leaves here, so the fallbacks below, such as `commit` for an empty `commit_sha`,
  // affect only the text form.
  if (out.json) return out.printJSON(Json(deployment));

  // The id is kept unformatted because EventsURL needs the bare value; format is applied only
  // where it is printed.
  const std::string id = scalarString(member(deployment, "id"));
  std::string commit = api::String(deployment, "commit_sha");
  if (commit.empty()) commit = api::String(deployment, "commit");
  out.printf("Deployment %s: %s", format(Json(id)), text(deployment, "status"));
  out.printf("Environment: %s", format(Json(environmentOf(deployment))));
  out.printf("Commit: %s", format(Json(commit)));
  out.printf("Ref: %s", text(deployment, "ref"));
  out.printf("Created: %s", text(deployment, "created_at"));
  out.printf("Started: %s", text(deployment, "started_at"));
  out.printf("Finished: %s", text(deployment, "finished_at"));
  if (std::string error = api::String(deployment, "error"); !error.empty())
    out.printf("Error: %s", error);
  if (!id.empty()) out.printf("Events: %s", client.EventsURL(stack, id));
  return {};
}

// Fetches the events once and, with --follow, keeps fetching until the deployment reaches a
// terminal status. `log` lives across the rounds, so each round asks from the highest event seen
// so far.
Status cmdLogs(support::Context& ctx, Output& out, const Parsed& p) {
  auto ref = deploymentRef(out, p);
  if (!ref) return std::unexpected(ref.error());
  auto& [stack, client, id] = *ref;

  EventLog log;
  support::Array collected;
  auto handleNew = [&]() -> Status {
    auto events = eventsSince(ctx, client, stack, id, log.highest());
    if (!events) return failed(std::move(events.error()));
    for (auto& event : *events) {
      // An event that the log turns down is neither printed nor collected. The add must come
      // before the move below, which gives the event's content away.
      if (!log.add(event.asObject())) continue;
      // JSON events are held back because the output is one document printed at the end; text
      // lines go out as they arrive.
      if (out.json)
        collected.push_back(std::move(event));
      else
        printEvent(out, event.asObject());
    }
    // Following is pointless once nobody receives the lines.
    return out.resultStatus();
  };

  if (auto ok = handleNew(); !ok) return ok;
  if (p.has("follow")) {
    std::size_t interval = 0;
    for (;;) {
      // The status is read before sleeping, so following a deployment that has already finished
      // ends without a wait.
      auto answer = client.GetDeployment(ctx, stack, id);
      if (!answer) return failed(std::move(answer.error()));
      if (isTerminalStatus(api::String(deploymentOf(*answer), "status"))) break;
      // An interrupted wait returns at once, so in JSON mode the events collected so far are not
      // printed.
      if (!sleepCtx(ctx, pollIntervals[interval]))
        return std::unexpected(Failure(support::Interrupted{}));
      // The index stops at the last interval, which is then repeated: with three intervals the
      // rounds use 0, 1, 2, 2 and so on.
      if (interval + 1 < pollIntervals.size()) ++interval;
      if (auto ok = handleNew(); !ok) return ok;
    }
    // Events written just before the deployment ended.
    if (auto ok = handleNew(); !ok) return ok;
  }

  if (out.json)
    return out.printJSON(
        Json(Object{{"deployment", idNumber(id)}, {"events", Json(std::move(collected))}}));
  return {};
}

// Two ids are in play: `id` names the deployment given by the user, `found->id` the one in the
// answer. The events link and the wait must use the second.
Status cmdRollback(support::Context& ctx, Output& out, const Parsed& p) {
  auto ref = deploymentRef(out, p);
  if (!ref) return std::unexpected(ref.error());
  auto& [stack, client, id] = *ref;

  auto answer = client.Rollback(ctx, stack, id);
  if (!answer) return failed(std::move(answer.error()));
  auto found = deploymentFromPayload(*answer);
  // The request has already been accepted at this point, so an error from here on does not mean
  // that no rollback was started.
  if (!found) return std::unexpected(found.error());

  if (!out.json && !found->id.empty()) {
    std::string status = api::String(found->deployment, "status");
    out.printf("Deployment %s %s.", found->id, status.empty() ? "queued" : status);
    out.printf("Events: %s", client.EventsURL(stack, found->id));
  }
  if (p.has("wait")) {
    // A missing id matters only for waiting; without --wait the command still succeeds and just
    // leaves out the text lines.
    if (found->id.empty())
      return std::unexpected(Failure(
          api::Error{0, "invalid_response", "The API did not return a deployment id.", {}}));
    // The result of waitFor is returned directly, so with --wait the rollback answer itself is not
    // printed as JSON here.
    return waitFor(ctx, out, client, stack, found->id);
  }
  if (out.json) return out.printJSON(*answer);
  return {};
}

}  // namespace cli

// plan previews a deployment; deploy starts one and can follow it to the end.
#include "cli/commands/plan_deploy.h"

#include <array>
#include <chrono>
#include <map>

#include "api/answers.h"
#include "cli/commands/commands.h"
#include "cli/commands/wait.h"
#include "gitmeta/gitmeta.h"
#include "support/sha256.h"
#include "support/time.h"
#include "support/utf8.h"

namespace cli {

using support::Json;
using support::member;
using support::Object;

namespace {

// The elements of a list member that are objects, in order; nothing when it is not a list.
std::vector<const Object*> objectsIn(const Object& object, std::string_view key) {
  std::vector<const Object*> out;
  // The pointers borrow from `object`, so the caller must keep it alive and unchanged for as long
  // as the result is in use.
  if (const Json* list = member(object, key); list && list->isArray())
    for (const auto& e : list->asArray())
      if (e.isObject()) out.push_back(&e.asObject());
  return out;
}

// Gives an answer that arrived but lacks what the command needs the same Failure form as an API
// error, so callers can return it directly.
std::unexpected<Failure> invalidResponse(const char* message) {
  return std::unexpected(Failure(api::Error{0, "invalid_response", message, {}}));
}

// The plan inside a plan answer: its "plan" object, or the answer itself when that carries the
// actions directly. Null when neither holds any actions.
const Object* findPlan(const Object& answer) {
  static const Object none;
  const Object* plan = &none;
  if (const Json* inner = member(answer, "plan"); inner && inner->isObject())
    plan = &inner->asObject();
  if (plan->empty()) {
    if (const Json* actions = member(answer, "actions"); actions && !actions->isNull())
      plan = &answer;
  }
  // An empty actions list still counts as a plan: {"plan": {}, "actions": []} yields the answer
  // itself, while a missing or null "actions" yields nullptr. A non-empty "plan" without actions
  // is not rescued by actions beside it.
  const Json* actions = member(*plan, "actions");
  return actions && !actions->isNull() ? plan : nullptr;
}

// Builds one table from two sources, the plan's actions and then its orphan warnings, and counts
// both by operation for the summary line.
void printPlanText(const Output& out, const Object& plan, const std::vector<const Object*>& warnings) {
  out.printf("Environment: %s", format(Json(api::String(plan, "environment"))));
  if (std::string hash = api::String(plan, "manifest_hash"); !hash.empty())
    out.printf("Manifest: %s", std::string(support::prefixRunes(hash, 12)));

  std::vector<std::vector<Json>> rows;
  std::map<std::string, int, std::less<>> counts;
  for (const Object* action : objectsIn(plan, "actions")) {
    std::string op = api::String(*action, "op");
    std::string name = api::String(*action, "name");
    if (name.empty()) name = api::String(*action, "action_id");
    // An action without an op still gets its row but is not counted.
    if (!op.empty()) ++counts[op];
    rows.push_back({Json(op), Json(api::String(*action, "kind")), Json(std::move(name)),
                    Json(api::String(*action, "reason"))});
  }
  // Only orphans become rows here. cmdPlan sends the other warnings through warnf, so in text mode
  // no warning is shown twice.
  for (const Object* warning : warnings) {
    if (api::String(*warning, "code") != "orphan") continue;
    ++counts["orphan"];
    rows.push_back({Json("orphan"), Json(api::String(*warning, "kind")),
                    Json(api::String(*warning, "name")), Json(api::String(*warning, "message"))});
  }

  // This needs both sources to be empty: a plan holding just noop actions still prints its table
  // and a summary.
  if (rows.empty()) {
    out.printf("No changes.");
    return;
  }
  out.printf("%s", table({"OP", "KIND", "NAME", "DETAIL"}, rows));
  std::string summary;
  // The fixed list sets the order and leaves out zero counts, so two creates, five noops and one
  // orphan give "2 create, 5 noop, 1 orphan". An op outside the list shows in the table alone.
  for (std::string_view op : {"create", "update", "noop", "orphan"}) {
    auto it = counts.find(op);
    if (it == counts.end() || it->second == 0) continue;
    if (!summary.empty()) summary += ", ";
    summary += fmt::sprintf("%d %s", it->second, op);
  }
  out.printf("Summary: %s", summary);
}

}  // namespace

// Each step returns its own failure at once, so the first problem found is the one reported and no
// later step runs.
Result<Prepared> prepare(Output& out, const Parsed& p) {
  auto path = manifestPath(p);
  if (!path) return std::unexpected(path.error());
  auto doc = manifest::Load(*path);
  if (!doc) return std::unexpected(Failure(std::move(doc.error())));

  std::string env = environmentName(p, "production");
  auto selected = manifest::DeployableEnvironment(*doc, env);
  if (!selected) return std::unexpected(Failure(std::move(selected.error())));

  auto settings = loadSettings(out, p);
  if (!settings) return std::unexpected(settings.error());
  auto stack = resolveStack(p, *settings, doc->stack);
  if (!stack) return std::unexpected(stack.error());
  // A stack resolved from elsewhere must agree with the manifest. Refusing here keeps one stack's
  // manifest from being sent to another, and is what makes Prepared::stack equal the manifest's
  // own.
  if (*stack != doc->stack)
    return std::unexpected(Failure(manifest::Error{
        "manifest_invalid", "stack",
        fmt::sprintf("This stack is '%s', but the manifest names '%s'.", *stack, doc->stack), {}}));
  if (auto ok = requireToken(*settings); !ok) return std::unexpected(ok.error());

  return Prepared{std::move(*settings), std::move(*doc), std::move(env), std::move(*stack),
                  std::move(selected->branch)};
}

std::string timestamp() {
  return support::formatUtc(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

DeployRequest deployRequest(Prepared& prep, manifest::WorkerCode bundles, gitmeta::Metadata meta,
                            DeploySwitches switches) {
  // With neither switch the suffix stays empty. With both, the retry part comes first:
  // ":retry:<time>:redeploy:<time>". Times have whole seconds, so two retries within the same
  // second get the same suffix.
  std::string suffix;
  if (switches.retry) suffix += ":retry:" + timestamp();
  if (switches.redeploy) suffix += ":redeploy:" + timestamp();
  // Leaves `prep.doc` without its raw text, so anything that needs that text has to read it before
  // this call.
  return manifest::BuildDeployRequest(
      prep.doc, prep.env, prep.branch, std::move(bundles),
      {std::move(meta.commit), std::move(meta.branch), std::move(meta.repoURL)}, suffix, switches.force);
}

Status cmdPlan(support::Context& ctx, Output& out, const Parsed& p) {
  auto prep = prepare(out, p);
  if (!prep) return std::unexpected(prep.error());

  api::Client client = prep->settings.client();
  // Planning passes along what CodeDigests returns, whereas cmdDeploy loads the bundles
  // themselves.
  manifest::WorkerCode digests = manifest::CodeDigests(&prep->doc, prep->doc.root);
  auto answer = client.Plan(ctx, prep->stack, prep->env, prep->doc.raw,
                            std::map<std::string, std::string>(digests.begin(), digests.end()));
  if (!answer) return failed(std::move(answer.error()));

  // `plan` and `warnings` point into this copy, so it has to stay in scope until the last warning
  // and error are printed.
  const Object whole = api::Map(*answer);
  const Object* plan = findPlan(whole);
  if (!plan) return invalidResponse("The API did not return a plan.");
  const std::vector<const Object*> warnings = objectsIn(*plan, "warnings");

  // JSON mode prints the whole answer, not just the plan found in it. Warnings and errors are
  // still reported below in both modes.
  if (out.json) {
    if (auto printed = out.printJSON(*answer); !printed) return printed;
  } else {
    printPlanText(out, *plan, warnings);
  }

  for (const Object* warning : warnings)
    if (api::String(*warning, "code") != "orphan") out.warnf("%s", issueText(*warning));
  for (const Object* error : objectsIn(*plan, "errors")) out.errorf("%s", issueText(*error));
  // Looks at the raw list rather than objectsIn's result, so an entry that is not an object also
  // makes the command fail. The message is empty because the errors have been reported above; only
  // the code 2 is left to pass on.
  if (const Json* errors = member(*plan, "errors");
      errors && errors->isArray() && !errors->asArray().empty())
    return std::unexpected(Failure(CliError{"", 2}));
  return {};
}

Status cmdDeploy(support::Context& ctx, Output& out, const Parsed& p) {
  auto prep = prepare(out, p);
  if (!prep) return std::unexpected(prep.error());

  // The bundles are loaded before the client is made, so a worker whose code cannot be loaded
  // stops the command with nothing sent.
  auto bundles = manifest::WorkerBundles(&prep->doc, prep->doc.root);
  if (!bundles) return std::unexpected(Failure(std::move(bundles.error())));
  DeployRequest request =
      deployRequest(*prep, std::move(*bundles), gitmeta::Read(prep->doc.root),
                    {.retry = p.has("retry"), .redeploy = p.has("redeploy"), .force = p.has("force")});

  api::Client client = prep->settings.client();
  auto answer = client.Deploy(ctx, prep->stack, std::move(request.body), request.key);
  if (!answer) return failed(std::move(answer.error()));
  auto found = deploymentFromPayload(*answer);
  if (!found) return std::unexpected(found.error());
  // Both the events URL and the wait are built on the id, so an answer without one cannot be
  // followed.
  if (found->id.empty()) return invalidResponse("The API did not return a deployment id.");

  // With --json these lines are held back, and if --wait is also given the deploy answer is not
  // printed here either: output is then left to waitFor.
  if (!out.json) {
    std::string status = api::String(found->deployment, "status");
    out.printf("Deployment %s %s.", found->id, status.empty() ? "queued" : status);
    out.printf("Events: %s", client.EventsURL(prep->stack, found->id));
  }
  // The wait goes on with the same client, so its polls reuse the deploy's connection.
  if (p.has("wait")) return waitFor(ctx, out, client, prep->stack, found->id);
  if (out.json) return out.printJSON(*answer);
  return {};
}

}  // namespace cli

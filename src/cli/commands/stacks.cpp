// `vmr stack list|create|show`: the stacks visible to the token. These commands name any stack
// explicitly, so they never resolve a current one.
#include <string>
#include <vector>

#include "api/answers.h"
#include "cli/commands/commands.h"
#include "cli/settings.h"
#include "support/json.h"
#include "support/utf8.h"

namespace cli {

namespace {

using support::Json;

Result<api::Client> authorisedClient(Output& out, const Parsed& p) {
  auto settings = loadSettings(out, p);
  if (!settings) return std::unexpected(settings.error());
  if (auto ok = requireToken(*settings); !ok) return std::unexpected(ok.error());
  return settings->client();
}

std::string branchOf(const support::Object& stack) {
  std::string branch = api::String(stack, "default_branch");
  return branch.empty() ? api::String(stack, "branch") : branch;
}

// The stack of a create or show answer: under "stack" when that holds anything, else the answer.
support::Object stackOf(const Json& answer) {
  const Json* nested = answer.find("stack");
  support::Object stack = nested ? api::Map(*nested) : support::Object{};
  return stack.empty() ? api::Map(answer) : stack;
}

}  // namespace

Status cmdStackList(support::Context& ctx, Output& out, const Parsed& p) {
  auto client = authorisedClient(out, p);
  if (!client) return std::unexpected(client.error());
  // One page only: the first 50 stacks are what a terminal listing can usefully show.
  auto answer = client->ListStacks(ctx, 50, "");
  if (!answer) return failed(std::move(answer.error()));

  support::Array stacks = api::List(*answer, "stacks");
  if (out.json) return out.printJSON(Json(stacks));
  if (stacks.empty()) {
    out.info("No stacks yet.");
    return {};
  }
  std::vector<std::vector<Json>> rows;
  for (const auto& item : stacks) {
    if (!item.isObject()) continue;
    const auto& s = item.asObject();
    rows.push_back({Json(api::String(s, "slug")), Json(api::String(s, "name")), Json(branchOf(s)),
                    Json(api::String(s, "repo_url"))});
  }
  out.printf("%s", table({"SLUG", "NAME", "BRANCH", "REPOSITORY"}, rows));
  return {};
}

Status cmdStackCreate(support::Context& ctx, Output& out, const Parsed& p) {
  auto client = authorisedClient(out, p);
  if (!client) return std::unexpected(client.error());
  // The service is the judge of names, URLs and branches; they go out as typed.
  auto answer = client->CreateStack(ctx, p.args.at(0), p.value("repo-url"), p.value("branch"));
  if (!answer) return failed(std::move(answer.error()));

  if (out.json) return out.printJSON(*answer);
  support::Object stack = stackOf(*answer);
  std::string label = api::String(stack, "slug");
  if (label.empty()) label = api::String(stack, "name");
  out.printf("Created stack %s.", format(Json(label)));
  return {};
}

Status cmdStackShow(support::Context& ctx, Output& out, const Parsed& p) {
  auto client = authorisedClient(out, p);
  if (!client) return std::unexpected(client.error());
  // The slug goes out as typed and the service judges it, but a blank one would make the path
  // name the list of all stacks, whose answer would then be shown as if it were one stack.
  const std::string& slug = p.args.at(0);
  if (support::trimSpace(slug).empty()) return fail(2, "%s", kSlugMessage);
  auto answer = client->GetStack(ctx, slug);
  if (!answer) return failed(std::move(answer.error()));

  if (out.json) return out.printJSON(*answer);
  support::Object stack = stackOf(*answer);
  // Environments sit beside the stack in the answer, not inside it.
  std::string environments;
  for (const auto& item : api::List(*answer, "environments")) {
    if (!item.isObject()) continue;
    std::string name = api::String(item, "name");
    if (name.empty()) name = api::String(item, "slug");
    if (name.empty()) continue;
    if (!environments.empty()) environments += ", ";
    environments += name;
  }
  out.printf("Name: %s", format(Json(api::String(stack, "name"))));
  out.printf("Slug: %s", format(Json(api::String(stack, "slug"))));
  out.printf("Repository: %s", format(Json(api::String(stack, "repo_url"))));
  out.printf("Branch: %s", format(Json(branchOf(stack))));
  out.printf("Environments: %s", format(Json(environments)));
  return {};
}

}  // namespace cli

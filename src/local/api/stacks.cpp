// Stacks: list, create, show.
#include <fmt/format.h>

#include "local/api/endpoints.h"
#include "local/http/auth.h"
#include "local/http/request.h"
#include "local/store/deployments.h"
#include "local/store/stacks.h"
#include "support/utf8.h"

namespace local::api {
namespace {

// Page size when the caller gives no limit, and the largest it may ask for.
constexpr std::int64_t kDefaultStackPage = 50;
constexpr std::int64_t kMaxStackPage = 100;

}  // namespace

// Pages by name: after is the last slug already seen, and empty text starts from the beginning. A
// personal token lists through the store, a deploy token through a lookup of its one stack, and
// both feed the same reply code.
Expected<Reply> listStacks(Call& c) {
  auto p = http::authenticate(c);
  if (!p) return std::unexpected(p.error());
  auto limit = http::queryInt(c, "limit", 1, kMaxStackPage, kDefaultStackPage);
  if (!limit) return std::unexpected(limit.error());
  std::string after = c.query("after").value_or("");

  std::vector<store::StackRow> stacks;
  if (p->personal) {
    auto all = store::listStacks(c.db, after, *limit);
    if (!all) return std::unexpected(all.error());
    // For a deploy token on stack shop, after "" or "alpha" lists it, while after "shop" gives an
    // empty page. The comparison keeps a client that follows next_after from receiving the same
    // stack again.
    stacks = std::move(*all);
  } else if (p->stackSlug > after) {
    // A deploy token sees only its own stack.
    auto own = store::findStack(c.db, p->stackSlug);
    if (!own) return std::unexpected(own.error());
    if (*own) stacks.push_back(std::move(**own));
  }

  support::Array list;
  for (const auto& s : stacks) list.emplace_back(store::stackJson(s));
  support::Object body;
  body["stacks"] = std::move(list);
  // A full page is taken as a sign that more may follow. With limit 50, exactly 50 rows give the
  // last slug even if nothing comes after it, and the next page is then empty with a null
  // next_after, which ends the loop.
  body["next_after"] = static_cast<std::int64_t>(stacks.size()) == *limit && !stacks.empty()
                           ? support::Json(stacks.back().slug)
                           : support::Json(nullptr);
  return Reply{200, std::move(body)};
}

// Requires a personal token, since a deploy token belongs to a stack that already exists. Optional
// fields are brought to their stored form before the store is touched.
Expected<Reply> createStack(Call& c) {
  auto p = http::authenticate(c);
  if (!p) return std::unexpected(p.error());
  if (auto r = http::requirePersonal(*p, "Creating a stack requires a personal API token."); !r)
    return std::unexpected(r.error());
  auto body = http::bodyObject(c);
  if (!body) return std::unexpected(body.error());

  auto name = http::requiredText(*body, "name");
  if (!name) return std::unexpected(name.error());
  if (!http::validSlug(*name))
    return std::unexpected(invalidField(
        "name", "Stack names start with a lowercase letter and use only lowercase letters, "
                "numbers, and hyphens (at most 32 characters)."));

  auto repo = http::optionalText(*body, "repo_url");
  if (!repo) return std::unexpected(repo.error());
  // The outer value holds success or failure and the inner one whether a URL was given. Blank text
  // resets the inner one, so it is stored like an absent URL and not as an empty string.
  if (*repo) {
    std::string trimmed(support::trimSpace(**repo));
    if (trimmed.empty()) {
      repo->reset();
    } else if (trimmed.size() > 2048) {
      return std::unexpected(invalidField("repo_url", "repo_url must be 2048 characters or fewer."));
    } else {
      *repo = trimmed;
    }
  }

  auto branchIn = http::optionalText(*body, "default_branch");
  if (!branchIn) return std::unexpected(branchIn.error());
  std::string branch = *branchIn ? std::string(support::trimSpace(**branchIn)) : std::string();
  // Absent and blank branches both become main, so insertStack always receives a branch name.
  if (branch.empty()) branch = "main";
  if (support::runeLen(branch) > 120)
    return std::unexpected(
        invalidField("default_branch", "Set a branch name of 120 characters or fewer."));

  // Looked up before the insert so that a duplicate name gets a clear conflict reply rather than
  // whatever error the insert would return.
  auto existing = store::findStack(c.db, *name);
  if (!existing) return std::unexpected(existing.error());
  if (*existing)
    return std::unexpected(
        conflict("name_conflict", fmt::format("A stack named '{}' already exists.", *name)));

  auto stack = store::insertStack(c.db, *name, *repo, branch);
  if (!stack) return std::unexpected(stack.error());
  support::Object out;
  out["stack"] = store::stackJson(*stack);
  return Reply{201, std::move(out)};
}

Expected<Reply> showStack(Call& c) {
  auto p = http::authenticate(c);
  if (!p) return std::unexpected(p.error());
  std::string slug = c.param(1);
  // Checked before the lookup, so a token without access to this stack is refused whether or not
  // it exists.
  if (auto r = http::allowStack(*p, slug, {"read"}); !r) return std::unexpected(r.error());
  auto stack = store::requireStack(c.db, slug);
  if (!stack) return std::unexpected(stack.error());
  auto envs = store::listEnvironments(c.db, stack->id);
  if (!envs) return std::unexpected(envs.error());

  support::Array environments;
  for (const auto& e : *envs) {
    support::Object o;
    o["name"] = e.name;
    o["branch"] = e.branch ? support::Json(*e.branch) : support::Json(nullptr);
    // Asks for one row per environment, so the number of queries grows with the number of
    // environments. A failure in one of them fails the whole reply.
    auto latest = store::listDeployments(c.db, stack->id, e.name, 1);
    if (!latest) return std::unexpected(latest.error());
    // front may be read only when the list has a row. An environment can exist without
    // deployments, for instance when a secret was set first, and then reports null.
    if (latest->empty()) {
      o["latest_deployment"] = nullptr;
    } else {
      support::Object d;
      d["id"] = latest->front().id;
      d["status"] = latest->front().status;
      o["latest_deployment"] = std::move(d);
    }
    environments.emplace_back(std::move(o));
  }
  support::Object out;
  out["stack"] = store::stackJson(*stack);
  out["environments"] = std::move(environments);
  return Reply{200, std::move(out)};
}

}  // namespace local::api

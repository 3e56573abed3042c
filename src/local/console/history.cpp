// The deployments of an environment, one deployment with its events, and a stack's deploy
// tokens: as the API answers them, with the token that started each deployment by name.
#include <map>

#include "local/console/endpoints.h"
#include "local/http/request.h"
#include "local/store/deployments.h"
#include "local/store/stacks.h"
#include "local/store/tokens.h"

namespace local::console {
namespace {

constexpr std::int64_t kMaxDeployments = 200;
// A longer history takes several requests, each passing the last answer's "next_after" as "after".
constexpr std::int64_t kEventsPerAnswer = 500;

// Token rows by id, each read once per request.
class TokenNames {
 public:
  explicit TokenNames(store::Db& db) : db_(db) {}
  // Looks a token up on first use and answers later deployments with the same token from seen_. A
  // failed read is returned without being remembered.
  Expected<support::Json> of(const store::DeploymentRow& d) {
    // A deployment without a token id shows null, just as one whose token row is not found.
    if (!d.tokenId) return support::Json(nullptr);
    auto it = seen_.find(*d.tokenId);
    if (it == seen_.end()) {
      auto t = store::findTokenById(db_, *d.tokenId);
      if (!t) return std::unexpected(t.error());
      support::Json shown(nullptr);
      if (*t) {
        support::Object o;
        o["name"] = (*t)->name;
        o["prefix"] = (*t)->prefix;
        o["personal"] = (*t)->personal;
        shown = support::Json(std::move(o));
      }
      // The null for a row that was not found is stored too, so a missing id is not looked up
      // again for each deployment that names it.
      it = seen_.emplace(*d.tokenId, std::move(shown)).first;
    }
    // Returns a copy: withToken moves its result into the answer, while the stored one must stay
    // whole for the next deployment.
    return it->second;
  }

 private:
  store::Db& db_;
  std::map<std::int64_t, support::Json> seen_;
};

Expected<support::Object> withToken(TokenNames& tokens, const store::DeploymentRow& d) {
  auto token = tokens.of(d);
  if (!token) return std::unexpected(token.error());
  support::Object o = store::deploymentJson(d);
  o["token"] = std::move(*token);
  return o;
}

}  // namespace

Expected<Reply> deployments(Call& c) {
  auto stack = store::requireStack(c.db, c.param(1));
  if (!stack) return std::unexpected(stack.error());
  auto limit = http::queryInt(c, "limit", 1, kMaxDeployments, 50);
  if (!limit) return std::unexpected(limit.error());
  // Without an "environment" parameter the filter is passed as empty text.
  auto rows = store::listDeployments(c.db, stack->id, c.query("environment").value_or(""), *limit);
  if (!rows) return std::unexpected(rows.error());
  // Lives for this one request, so a list of 50 deployments started by two tokens reads two token
  // rows.
  TokenNames tokens(c.db);
  support::Array list;
  for (const auto& d : *rows) {
    auto o = withToken(tokens, d);
    if (!o) return std::unexpected(o.error());
    list.emplace_back(std::move(*o));
  }
  support::Object out;
  out["deployments"] = std::move(list);
  return Reply{200, std::move(out)};
}

Expected<Reply> deployment(Call& c) {
  auto stack = store::requireStack(c.db, c.param(1));
  if (!stack) return std::unexpected(stack.error());
  auto id = http::parseId(c.param(2));
  // An id that does not parse skips the query: the default Expected holds an empty optional, so it
  // ends in the same 404 as an id not found. The lookup takes the stack's id as well as the
  // deployment's.
  auto d = id ? store::findDeployment(c.db, stack->id, *id) : Expected<std::optional<store::DeploymentRow>>{};
  if (!d) return std::unexpected(d.error());
  if (!*d) return std::unexpected(notFound("No such deployment."));
  auto after = http::queryInt(c, "after", 0, INT64_MAX, 0);
  if (!after) return std::unexpected(after.error());
  auto events = store::listEvents(c.db, (*d)->id, *after, kEventsPerAnswer);
  if (!events) return std::unexpected(events.error());
  TokenNames tokens(c.db);
  auto shown = withToken(tokens, **d);
  if (!shown) return std::unexpected(shown.error());
  support::Array list;
  // Starts at the caller's own cursor, so an answer without events hands back the same value and
  // the caller can ask again from there.
  std::int64_t last = *after;
  for (const auto& e : *events) {
    list.emplace_back(store::eventJson(e));
    // The cursor ends on the last event listed, which relies on listEvents giving them in
    // ascending seq. With after=10 and events 11, 12 and 13, "next_after" is 13.
    last = e.seq;
  }
  support::Object out;
  out["deployment"] = std::move(*shown);
  out["events"] = std::move(list);
  out["next_after"] = last;
  return Reply{200, std::move(out)};
}

Expected<Reply> tokens(Call& c) {
  auto stack = store::requireStack(c.db, c.param(1));
  if (!stack) return std::unexpected(stack.error());
  auto rows = store::listDeployTokens(c.db, stack->id);
  if (!rows) return std::unexpected(rows.error());
  return Reply{200, store::tokenListJson(*rows)};
}

}  // namespace local::console

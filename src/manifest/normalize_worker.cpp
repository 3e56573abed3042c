// Normal form of a worker: its main path, env entries, bindings, triggers and routes, with
// defaults filled in.
#include <set>

#include "manifest/checks.h"
#include "manifest/patterns.h"
#include "manifest/pipeline.h"
#include "manifest/schema.h"
#include "support/utf8.h"

namespace manifest {

using support::Array;
using support::Json;
using support::member;
using support::Object;

namespace {

// The error leaves its path blank because normalizeMainPath does not know where its value sits in
// the manifest. normalizeWorker takes the code and message from it and adds the path of the
// worker's main field.
std::unexpected<Error> mainError(const char* code, const char* message) {
  return std::unexpected(Error{code, "", message, {}});
}

// A path piece that would name something other than a plain entry below its parent, or that
// some file systems silently rewrite (trailing blanks and dots).
bool badPiece(std::string_view piece) {
  // The empty test has to come first, since back() on an empty view is undefined. The last two
  // tests also catch names such as "a." and "...", which the comparisons with "." and ".." let
  // through.
  return piece.empty() || piece == "." || piece == ".." || piece.back() == ' ' ||
         piece.back() == '.';
}

// An entry {secret: API_KEY} comes out as {type: secret, ref: API_KEY}. A bad entry is reported
// and left out while the loop goes on, so one run reports the bad entries together.
Object normalizeEnvEntries(const Object& env, const std::string& path, ProblemList& problems) {
  Object out;
  // The map walks in byte order already; an entry's path is only built for an issue.
  for (const auto& [name, entry] : env) {
    auto entryPath = [&] { return path + "." + name; };
    const Json* secret = entry.isObject() ? entry.find("secret") : nullptr;
    const Json* variable = entry.isObject() ? entry.find("variable") : nullptr;
    // The two null tests are equal when both keys are present and also when neither is, so one
    // comparison rejects both mistakes.
    if (!entry.isObject() || (secret != nullptr) == (variable != nullptr)) {
      problems.invalid(entryPath(), "Use exactly one of {secret: NAME} or {variable: NAME}.");
      continue;
    }
    // Past the check above exactly one of the two pointers is set, so ref cannot be null.
    const Json* ref = secret ? secret : variable;
    if (!ref->isString() || !isVariableName(ref->asString())) {
      problems.invalid(entryPath(), "Reference a name written in uppercase letters.");
      continue;
    }
    // The walk is in key order, so each new key belongs at the end of out; the hint spares a
    // search per insertion.
    out.emplace_hint(out.end(), name,
                     Object{{"type", secret ? "secret" : "variable"}, {"ref", *ref}});
  }
  return out;
}

// A bad queue or alias leaves nothing worth keeping, so the trigger is dropped. A bad mode is
// reported but the trigger stays, with mode consume, so that validateReferences still checks its
// queue.
std::optional<Object> normalizeQueueTrigger(const Object& t, const std::string& path,
                                            ProblemList& problems) {
  const Json* queue = member(t, "queue");
  // Only the form of the name is tested here. Whether a queue of that name exists can be told only
  // once the resources are normalised, which is the work of validateReferences.
  if (!isStringValue(queue) || !isSlug(queue->asString())) {
    problems.add("invalid_reference", path + ".queue", "Reference a queue.");
    return std::nullopt;
  }
  const Json* alias = member(t, "alias");
  if (!isStringValue(alias) || !isAlias(alias->asString())) {
    problems.invalid(path + ".alias", "Use uppercase letters, numbers, and underscores for the alias.");
    return std::nullopt;
  }
  std::string mode = "consume";
  if (const Json* m = member(t, "mode")) {
    if (containsString({"send", "consume", "both"}, m))
      mode = m->asString();
    else
      problems.invalid(path + ".mode", "mode must be send, consume, or both.");
  }
  // The queue name is stored under ref, as the bucket of an event trigger is, so
  // validateReferences reads both kinds from one key.
  return Object{{"type", "queue"},
                {"ref", *queue},
                {"alias", *alias},
                {"mode", mode},
                {"batch_size", intOr(member(t, "batch_size"), 10)},
                {"max_wait_seconds", intOr(member(t, "max_wait_seconds"), 5)}};
}

std::optional<Object> normalizeScheduleTrigger(const Object& t, const std::string& path,
                                               ProblemList& problems) {
  // The collapsed text is what is measured, tested and stored, so the limit of 120 characters
  // applies to the normal form and not to the text as written.
  std::string schedule = collapseSpace(asString(member(t, "schedule")));
  if (support::runeLen(schedule) > 120 || !validCron(schedule)) {
    problems.invalid(path + ".schedule", "Enter a five-field cron expression, for example 0 * * * *.");
    return std::nullopt;
  }
  std::string timezone(support::trimSpace(asString(member(t, "timezone"))));
  if (timezone.empty()) timezone = "UTC";
  // The trigger is kept after this problem: the recorded problem alone makes parseManifest refuse
  // the manifest. The test looks at characters and length and consults no list of zones.
  if (!isTimeZone(timezone)) problems.invalid(path + ".timezone", "Use a time zone name.");
  return Object{{"type", "schedule"}, {"schedule", schedule}, {"timezone", timezone}};
}

// These are the accepted names and also the default: an event trigger without an events key gets
// all five, in this order. The message in chooseFrom spells the names out again and has to change
// with the list.
constexpr std::string_view kObjectEvents[] = {"created", "updated", "deleted", "renamed",
                                              "restored"};

// The bucket becomes ref, and events and prefix move up beside it, so the result is flat like the
// other triggers. A bad bucket or an empty event list drops the trigger; an unknown event name or
// an overlong prefix is reported without dropping it.
std::optional<Object> normalizeEventTrigger(const Object& t, const std::string& path,
                                            ProblemList& problems) {
  const Json* event = member(t, "event");
  if (!event->isObject()) {
    problems.invalid(path + ".event", "event must be a map.");
    return std::nullopt;
  }
  const Object& e = event->asObject();
  const Json* bucket = member(e, "bucket");
  if (!isStringValue(bucket) || !isSlug(bucket->asString())) {
    problems.add("invalid_reference", path + ".event.bucket", "Reference a bucket.");
    return std::nullopt;
  }
  const std::string eventsPath = path + ".event.events";
  const char* const chooseFrom = "Choose from created, updated, deleted, renamed, and restored.";
  Array events;
  if (const Json* list = member(e, "events")) {
    if (!list->isArray()) {
      problems.invalid(eventsPath, chooseFrom);
    } else {
      // Order of first appearance is kept and repeats are dropped without a problem: [updated,
      // created, updated] becomes [updated, created].
      for (const auto& item : list->asArray()) {
        bool known = item.isString() && std::find(std::begin(kObjectEvents), std::end(kObjectEvents),
                                                  std::string_view(item.asString())) !=
                                            std::end(kObjectEvents);
        if (!known)
          problems.invalid(eventsPath, chooseFrom);
        else if (std::find(events.begin(), events.end(), item) == events.end())
          events.push_back(item);
      }
    }
  } else {
    for (auto name : kObjectEvents) events.emplace_back(name);
  }
  // The list can be empty here because it was written empty, held only unknown names, or was not a
  // list. In the last two cases this adds a second problem at the same path.
  if (events.empty()) {
    problems.invalid(eventsPath, "Choose at least one object event.");
    return std::nullopt;
  }
  // prefix is a view into this string, so the string needs a name that lives as long as the view.
  // Trimming a temporary would leave the view dangling.
  const std::string written = asString(member(e, "prefix"));
  // Blanks go first and leading slashes after them, so " /img/" ends as "img/". The limit of 200
  // is counted on what is left.
  std::string_view prefix = support::trimSpace(written);
  while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
  if (support::runeLen(prefix) > 200)
    problems.add("size_limit", path + ".event.prefix", "That prefix is too long.");
  return Object{{"type", "event"}, {"ref", *bucket}, {"events", events}, {"prefix", prefix}};
}

}  // namespace

// "./src/app.js" gives "src/app.js", while "src/../app.js" is refused and not resolved. The first
// rule broken decides the single error returned. The steps work on views into value, and a new
// string is made only for the result.
Result<std::string> normalizeMainPath(const Json& value) {
  if (!value.isString()) return mainError("manifest_invalid", "main must be a file path.");
  std::string_view path = support::trimSpace(value.asString());
  if (path.empty()) return mainError("manifest_invalid", "main must be a file path.");
  // The length is counted after trimming, whereas validateWorker applies the same limit of 255 to
  // the text as written.
  if (support::runeLen(path) >= 256)
    return mainError("size_limit", "main must be 255 characters or fewer.");
  // Backslashes must be refused before the split below, which knows only '/': "..\app.js" would
  // count there as one ordinary piece.
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos)
    return mainError("manifest_invalid", "main must use forward slashes.");
  // front() is valid because the empty path has already been refused. The drive test also catches
  // "C:app.js", which has no slash at all.
  if (path.front() == '/' || startsWithDrive(path))
    return mainError("manifest_invalid", "main must be relative to the manifest.");
  while (path.starts_with("./")) path.remove_prefix(2);
  // Tests the pieces between slashes one by one. When no slash is left, substr(0, npos) takes the
  // whole rest, so the last piece is tested before the loop ends. An empty rest counts as a piece,
  // so "a/", "a//b" and a path that was only "./" fail.
  for (std::string_view rest = path;;) {
    auto slash = rest.find('/');
    if (badPiece(rest.substr(0, slash)))
      return mainError("manifest_invalid", "main must stay inside the repository.");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return std::string(path);
}

// Under the alias DB, {database: main-db} becomes {type: database, ref: main-db, alias: DB, scope:
// read}. The kv and bucket kinds get no scope. Each empty result comes with a recorded problem, so
// the caller drops the binding without reporting it again.
std::optional<Object> normalizeBinding(const std::string& alias, const Json& value,
                                       const std::string& path, ProblemList& problems) {
  const char* const bindOne = "Bind exactly one of database, kv, or bucket.";
  if (!value.isObject()) {
    problems.invalid(path, bindOne);
    return std::nullopt;
  }
  const Object& b = value.asObject();
  std::string kind;
  // The kinds are tried in this fixed order and the first one present is taken, whatever the order
  // of the map.
  for (const char* k : {"database", "kv", "bucket"}) {
    if (b.contains(k)) {
      kind = k;
      break;
    }
  }
  if (kind.empty()) {
    problems.invalid(path, bindOne);
    return std::nullopt;
  }
  // kind was set from a key the map contains, so find cannot return end() here.
  const Json& ref = b.find(kind)->second;
  if (!ref.isString()) {
    problems.add("invalid_reference", path + "." + kind, "Reference a resource name.");
    return std::nullopt;
  }
  // type holds the same word as the kind of the resource it needs; validateReferences compares the
  // two directly.
  Object out{{"type", kind}, {"ref", ref}, {"alias", alias}};
  if (kind == "database") {
    // A bad scope is reported and the binding kept with read, so its reference is still checked
    // later.
    std::string scope = "read";
    if (const Json* s = member(b, "scope")) {
      if (containsString({"read", "write"}, s))
        scope = s->asString();
      else
        problems.invalid(path + ".scope", "scope must be read or write.");
    }
    out.emplace("scope", scope);
  }
  return out;
}

// Whenever the result is empty a problem has been recorded, here or in the function called, so
// normalizeWorker can skip the trigger silently.
std::optional<Object> normalizeTrigger(const Json& value, const std::string& path,
                                       ProblemList& problems) {
  if (value.isObject()) {
    const Object& t = value.asObject();
    // The first kind present decides; a trigger holding several was reported by the schema.
    if (t.contains("queue")) return normalizeQueueTrigger(t, path, problems);
    if (t.contains("schedule")) return normalizeScheduleTrigger(t, path, problems);
    // An interval names no resource and so has no ref; validateReferences passes over it.
    if (const Json* minutes = member(t, "interval_minutes"))
      return Object{{"type", "interval"}, {"interval_minutes", intOr(minutes, 60)}};
    if (t.contains("event")) return normalizeEventTrigger(t, path, problems);
  }
  // A value that is not a map ends here too, with the same message as a map that has none of the
  // four keys.
  problems.invalid(path, "Use exactly one of queue, schedule, interval_minutes, or event.");
  return std::nullopt;
}

// Both sorts of route come out with the keys type, hostname and mode, null where they do not
// apply, in the order written.
Array normalizeRoutes(const Object& worker, const std::string& path, ProblemList& problems) {
  // This default stays when routes is absent or is not a list. An empty list replaces it, which
  // leaves the worker without routes.
  Array written{Object{{"builtin", true}}};
  if (const Json* routes = member(worker, "routes")) {
    if (routes->isArray())
      written = routes->asArray();
    else
      problems.invalid(path + ".routes", "routes must be a list.");
  }
  Array out;
  std::set<std::string> hostnames;
  bool builtinSeen = false;
  for (std::size_t i = 0; i < written.size(); ++i) {
    // The index is the position as written, so a problem names the right route even after earlier
    // ones were dropped.
    const std::string routePath = bracketIndex(path + ".routes", i);
    const Json& route = written[i];
    if (!route.isObject()) {
      problems.invalid(routePath, "Each route must be a map.");
      continue;
    }
    const Object& r = route.asObject();
    // Only a good builtin route sets builtinSeen. After {builtin: false}, a later {builtin: true}
    // is therefore still accepted, and the first is the only one reported.
    if (const Json* builtin = member(r, "builtin")) {
      if (builtinSeen) {
        problems.invalid(routePath, "Only one builtin route is allowed.");
      } else if (builtin->isBool() && builtin->asBool()) {
        out.emplace_back(Object{{"type", "builtin"}, {"hostname", nullptr}, {"mode", nullptr}});
        builtinSeen = true;
      } else {
        problems.invalid(routePath, "A builtin route is written as {builtin: true}.");
      }
    } else if (const Json* host = member(r, "hostname")) {
      // Trimming and lowercasing come before the repeat test, so "Example.com" and "example.com"
      // count as one host name.
      std::string name = support::toLowerAscii(support::trimSpace(asString(host)));
      auto len = support::runeLen(name);
      // isHostname allows dots anywhere between the ends, so "a..b" needs its own test. The insert
      // in the next condition runs only for a name that passed, so a refused name cannot make a
      // later one look repeated.
      if (len < 3 || len > 253 || !isHostname(name) || name.find("..") != std::string::npos) {
        problems.invalid(routePath + ".hostname", "Enter a valid hostname.");
      } else if (!hostnames.insert(name).second) {
        problems.invalid(routePath + ".hostname", "That hostname is repeated.");
      } else {
        std::string mode = asString(member(r, "mode"));
        if (mode.empty()) mode = "http";
        out.emplace_back(Object{{"type", "hostname"}, {"hostname", name}, {"mode", mode}});
      }
    } else {
      problems.invalid(routePath, "Use {builtin: true} or {hostname: ...}.");
    }
  }
  return out;
}

// No step returns early, so one run gathers the problems of all parts of the worker. After a
// problem the returned map may lack entries or hold an empty main; parseManifest throws it away in
// that case.
Object normalizeWorker(const Object& worker, const std::string& path, ProblemList& problems,
                       std::vector<std::size_t>* positions) {
  // An absent main is handed on as a default Json, so normalizeMainPath alone words the errors for
  // this field.
  const Json* mainValue = member(worker, "main");
  std::string main;
  if (auto m = normalizeMainPath(mainValue ? *mainValue : Json()); m)
    main = std::move(*m);
  else
    problems.add(m.error().code, path + ".main", m.error().message);

  Object env;
  if (const Json* e = member(worker, "env"); e && e->isObject())
    env = normalizeEnvEntries(e->asObject(), path + ".env", problems);

  Object bindings;
  if (const Json* b = member(worker, "bindings"); b && b->isObject()) {
    const Object& written = b->asObject();
    for (const auto& alias : sortedKeys(written)) {
      if (auto binding = normalizeBinding(alias, written.find(alias)->second,
                                          path + ".bindings." + alias, problems))
        bindings.emplace(alias, std::move(*binding));
    }
  }

  Array triggers;
  if (const Json* t = member(worker, "triggers"); t && t->isArray()) {
    const Array& written = t->asArray();
    for (std::size_t i = 0; i < written.size(); ++i) {
      // A position is pushed exactly when a trigger is kept, so the two lists stay in step. With a
      // bad trigger at 0 and a good one at 1, triggers has one element and positions is {1};
      // validateReferences uses that to name trigger 1.
      if (auto trigger = normalizeTrigger(written[i], bracketIndex(path + ".triggers", i), problems)) {
        triggers.emplace_back(std::move(*trigger));
        if (positions) positions->push_back(i);
      }
    }
  }

  Array routes = normalizeRoutes(worker, path, problems);

  // Member by member: a braced list would copy the maps and lists out of its elements.
  Object out;
  out.emplace("kind", "worker");
  out.emplace("name", cleanName(member(worker, "name"), path + ".name", problems));
  out.emplace("main", main);
  // The defaults 128 and 10000 are members of the sets that validateWorker allows for these
  // fields; a new default has to be in its set as well.
  out.emplace("memory_mb", intOr(member(worker, "memory_mb"), 128));
  out.emplace("timeout_ms", intOr(member(worker, "timeout_ms"), 10000));
  out.emplace("cache_enabled", boolOr(member(worker, "cache_enabled"), false));
  out.emplace("logs_enabled", boolOr(member(worker, "logs_enabled"), true));
  out.emplace("metrics_enabled", boolOr(member(worker, "metrics_enabled"), true));
  out.emplace("env", std::move(env));
  out.emplace("bindings", std::move(bindings));
  out.emplace("triggers", std::move(triggers));
  out.emplace("routes", std::move(routes));
  return out;
}

}  // namespace manifest

// Schema checks of a worker's env entries, bindings, triggers and routes as written.
#include "manifest/checks.h"
#include "manifest/patterns.h"
#include "manifest/schema.h"
#include "support/utf8.h"

namespace manifest {

using support::Array;
using support::Json;
using support::member;
using support::Object;

namespace {

const char* const kExactlyOneEnv = "Use exactly one of {secret: NAME} or {variable: NAME}.";
const char* const kBindOne = "Bind exactly one of database, kv, or bucket.";
const char* const kChooseEvents = "Choose from created, updated, deleted, renamed, and restored.";

// validateTriggers calls this once it has found queue to be the entry's single kind key, so queue
// is present here. Each check reports and goes on, so one call can yield an issue for every wrong
// field.
void validateQueueTrigger(const Object& t, const std::string& path, ProblemList& problems) {
  validateTriggerKeys(t, path, {"queue", "alias", "mode", "batch_size", "max_wait_seconds"},
                      problems);
  const Json* queue = member(t, "queue");
  if (!(isStringValue(queue) && isSlug(queue->asString())))
    problems.invalid(path + ".queue", "Reference a queue.");
  // alias is required. member gives a null pointer for an absent key, and isStringValue has to
  // turn that away before the right side of the && dereferences it.
  const Json* alias = member(t, "alias");
  if (!(isStringValue(alias) && isAlias(alias->asString())))
    problems.invalid(path + ".alias", "Use uppercase letters, numbers, and underscores for the alias.");
  if (const Json* mode = member(t, "mode"); mode && !containsString({"send", "consume", "both"}, mode))
    problems.invalid(path + ".mode", "mode must be send, consume, or both.");
  validateBoundedInt(t, "batch_size", path + ".batch_size", 1, 100, problems);
  validateBoundedInt(t, "max_wait_seconds", path + ".max_wait_seconds", 0, 20, problems);
}

void validateScheduleTrigger(const Object& t, const std::string& path, ProblemList& problems) {
  validateTriggerKeys(t, path, {"schedule", "timezone"}, problems);
  const Json* schedule = member(t, "schedule");
  // This step looks at type and length, not at the fields themselves. Nine is the length of the
  // shortest five-field expression, "* * * * *": five characters and four spaces.
  if (!isStringValue(schedule) || support::runeLen(schedule->asString()) < 9 ||
      support::runeLen(schedule->asString()) > 120)
    problems.invalid(path + ".schedule", "Enter a five-field cron expression, for example 0 * * * *.");
  if (const Json* tz = member(t, "timezone")) {
    // A name of blanks alone is refused, yet the limit of 64 counts the text as written, with any
    // blanks around it.
    if (!tz->isString() || support::trimSpace(tz->asString()).empty() ||
        support::runeLen(tz->asString()) > 64)
      problems.invalid(path + ".timezone", "Use a time zone name.");
  }
}

}  // namespace

// Walks the map once and reports issues under path.name. Unknown fields do not end an entry's
// checks: {secret: A, extra: 1} gets an issue for extra, and its reference is still examined.
void validateEnvReferences(const Json& value, const std::string& path, ProblemList& problems) {
  if (!value.isObject()) {
    problems.invalid(path, "env must be a map.");
    return;
  }
  const Object& env = value.asObject();
  // Too many entries do not end the method: 51 entries give this issue and are still checked one
  // by one.
  if (env.size() > 50) problems.invalid(path, "A worker can have at most 50 environment entries.");
  // The maps walk in byte order already; an entry's path is only built for an issue.
  for (const auto& [name, entry] : env) {
    auto entryPath = [&] { return path + "." + name; };
    if (!isVariableName(name))
      problems.invalid(entryPath(), "Use uppercase letters, numbers, and underscores for names.");
    if (!entry.isObject()) {
      problems.invalid(entryPath(), kExactlyOneEnv);
      continue;
    }
    const Object& e = entry.asObject();
    for (const auto& [key, unused] : e)
      if (key != "secret" && key != "variable")
        problems.invalid(entryPath() + "." + key, "Unknown field " + key + ".");
    const Json* secret = member(e, "secret");
    const Json* variable = member(e, "variable");
    // Equal answers mean both or neither: {} compares false with false, and {secret: A, variable:
    // B} true with true. Past this test exactly one pointer is set, which the choice of ref below
    // relies on.
    if ((secret != nullptr) == (variable != nullptr)) {
      problems.invalid(entryPath(), kExactlyOneEnv);
      continue;
    }
    const Json* ref = secret ? secret : variable;
    if (!(ref->isString() && isVariableName(ref->asString())))
      problems.invalid(entryPath(), "Reference a name written in uppercase letters.");
  }
}

// Works out which resource kinds a binding names, uses that to decide which other keys may stand
// beside them, and checks the values last, when the kind is known.
void validateBindings(const Json& value, const std::string& path, ProblemList& problems) {
  if (!value.isObject()) {
    problems.invalid(path, "bindings must be a map.");
    return;
  }
  const Object& bindings = value.asObject();
  if (bindings.size() > 32) problems.invalid(path, "A worker can have at most 32 bindings.");
  for (const auto& alias : sortedKeys(bindings)) {
    const std::string bindingPath = path + "." + alias;
    if (!isAlias(alias))
      problems.invalid(bindingPath,
                       "Use uppercase letters, numbers, and underscores for binding aliases.");
    const Json& binding = bindings.find(alias)->second;
    if (!binding.isObject()) {
      problems.invalid(bindingPath, kBindOne);
      continue;
    }
    const Object& b = binding.asObject();
    std::vector<std::string> kinds;
    for (const char* k : {"database", "kv", "bucket"})
      if (b.contains(k)) kinds.emplace_back(k);
    std::vector<std::string> allowed;
    // scope belongs to database alone, so {kv: x, scope: read} has scope reported as unknown. With
    // no kind or several, all four known keys are allowed: {database: d, kv: k, scope: read}
    // yields just the bind-one issue, without a further one about scope.
    if (kinds.size() == 1) {
      allowed = kinds;
      if (kinds[0] == "database") allowed.emplace_back("scope");
    } else {
      allowed = {"database", "kv", "bucket", "scope"};
    }
    for (const auto& key : sortedKeys(b))
      if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
        problems.invalid(bindingPath + "." + key, "Unknown field " + key + ".");
    // Has to come after the unknown-key loop, so that stray keys are still reported, and before
    // kinds[0], which does not exist when no kind was found.
    if (kinds.size() != 1) {
      problems.invalid(bindingPath, kBindOne);
      continue;
    }
    const std::string& kind = kinds[0];
    if (!isStringValue(member(b, kind)))
      problems.invalid(bindingPath + "." + kind, "Reference a resource name.");
    if (kind == "database") {
      if (const Json* scope = member(b, "scope"); scope && !containsString({"read", "write"}, scope))
        problems.invalid(bindingPath + ".scope", "scope must be read or write.");
    }
  }
}

// Picks the checks for each entry by the one kind key it holds. An entry that is not a map
// collects no kinds, so it gets the same message as a map with none or several.
void validateTriggers(const Json& value, const std::string& path, ProblemList& problems) {
  if (!value.isArray()) {
    problems.invalid(path, "triggers must be a list.");
    return;
  }
  const Array& triggers = value.asArray();
  if (triggers.size() > 20) problems.invalid(path, "A worker can have at most 20 triggers.");
  for (std::size_t i = 0; i < triggers.size(); ++i) {
    const std::string triggerPath = dotIndex(path, i);
    std::vector<std::string> kinds;
    if (triggers[i].isObject())
      for (const char* k : {"queue", "schedule", "interval_minutes", "event"})
        if (triggers[i].asObject().contains(k)) kinds.emplace_back(k);
    if (kinds.size() != 1) {
      problems.invalid(triggerPath, "Use exactly one of queue, schedule, interval_minutes, or event.");
      // The keys of such an entry are not examined further, since the kind decides which ones are
      // allowed.
      continue;
    }
    const Object& t = triggers[i].asObject();
    const std::string& kind = kinds[0];
    if (kind == "queue") {
      validateQueueTrigger(t, triggerPath, problems);
    } else if (kind == "schedule") {
      validateScheduleTrigger(t, triggerPath, problems);
    } else if (kind == "interval_minutes") {
      validateTriggerKeys(t, triggerPath, {"interval_minutes"}, problems);
      validateBoundedInt(t, "interval_minutes", triggerPath + ".interval_minutes", 5, 1440,
                         problems);
    } else {
      validateTriggerKeys(t, triggerPath, {"event"}, problems);
      // Of the four kinds just event is left here, and contains has already found the key, so find
      // gives a valid entry.
      validateEventTrigger(t.find("event")->second, triggerPath + ".event", problems);
    }
  }
}

// `allowed` must include the kind key itself, since every key of the trigger is compared with it.
// {interval_minutes: 5, alias: A} is reported at alias, a key that belongs to queue triggers.
void validateTriggerKeys(const Object& trigger, const std::string& path,
                         const std::vector<std::string_view>& allowed, ProblemList& problems) {
  for (const auto& key : sortedKeys(trigger))
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
      problems.invalid(path + "." + key, "Unknown field " + key + ".");
}

void validateEventTrigger(const Json& value, const std::string& path, ProblemList& problems) {
  if (!value.isObject()) {
    problems.invalid(path, "event must be a map.");
    return;
  }
  const Object& e = value.asObject();
  for (const auto& key : sortedKeys(e))
    if (key != "bucket" && key != "events" && key != "prefix")
      problems.invalid(path + "." + key, "Unknown field " + key + ".");
  if (!isStringValue(member(e, "bucket"))) problems.invalid(path + ".bucket", "Reference a bucket.");
  if (const Json* events = member(e, "events")) {
    const std::string eventsPath = path + ".events";
    if (!events->isArray()) {
      problems.invalid(eventsPath, kChooseEvents);
      return;
    }
    const Array& list = events->asArray();
    // Leaving events out passes, while writing an empty list does not. The limit of five equals
    // the number of names accepted below.
    if (list.empty()) problems.invalid(eventsPath, "Choose at least one object event.");
    if (list.size() > 5) problems.invalid(eventsPath, kChooseEvents);
    for (const auto& item : list)
      if (!containsString({"created", "updated", "deleted", "renamed", "restored"}, &item))
        problems.invalid(eventsPath, kChooseEvents);
  }
  if (const Json* prefix = member(e, "prefix")) {
    if (!prefix->isString())
      problems.invalid(path + ".prefix", "prefix must be a string.");
    else if (support::runeLen(prefix->asString()) > 256)
      problems.invalid(path + ".prefix", "That prefix is too long.");
  }
}

// Tells the two route forms apart by which keys are present, before looking at any value.
// {builtin: false, hostname: h} is therefore refused for using both.
void validateRoutes(const Json& value, const std::string& path, ProblemList& problems) {
  if (!value.isArray()) {
    problems.invalid(path, "routes must be a list.");
    return;
  }
  const Array& routes = value.asArray();
  if (routes.size() > 5) problems.invalid(path, "A worker can have at most 5 routes.");
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const std::string routePath = dotIndex(path, i);
    if (!routes[i].isObject()) {
      problems.invalid(routePath, "Each route must be a map.");
      continue;
    }
    const Object& r = routes[i].asObject();
    const Json* builtin = member(r, "builtin");
    const Json* hostname = member(r, "hostname");
    if (builtin && hostname) {
      problems.invalid(routePath, "Use {builtin: true} or {hostname: ...}, not both.");
    } else if (builtin) {
      // The size test makes builtin stand alone: {builtin: true, mode: http} has two keys and is
      // refused, as is {builtin: false}.
      if (r.size() != 1 || !builtin->isBool() || !builtin->asBool())
        problems.invalid(routePath, "A builtin route is written as {builtin: true}.");
    } else if (!hostname) {
      problems.invalid(routePath, "Use {builtin: true} or {hostname: ...}.");
    } else {
      for (const auto& key : sortedKeys(r))
        if (key != "hostname" && key != "mode")
          problems.invalid(routePath + "." + key, "Unknown field " + key + ".");
      // Starts false so that a hostname that is not a string ends in the same issue. The search
      // for ".." turns away empty labels, as in a..b, on top of what isHostname tests.
      bool valid = false;
      if (hostname->isString()) {
        const std::string& h = hostname->asString();
        auto len = support::runeLen(h);
        valid = len >= 3 && len <= 253 && isHostname(h) && h.find("..") == std::string::npos;
      }
      if (!valid) problems.invalid(routePath + ".hostname", "Enter a valid hostname.");
      if (const Json* mode = member(r, "mode"); mode && !containsString({"http", "webhook"}, mode))
        problems.invalid(routePath + ".mode", "mode must be http or webhook.");
    }
  }
}

}  // namespace manifest

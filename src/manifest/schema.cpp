// Schema validation of the document, its environments and its resources, and the cron test.
#include "manifest/schema.h"

#include <charconv>

#include "manifest/checks.h"
#include "manifest/patterns.h"
#include "support/utf8.h"

namespace manifest {

using support::Json;
using support::member;
using support::Object;

namespace {

bool inList(std::initializer_list<std::string_view> list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

// A field added to a resource or environment must also be put in the list its caller passes, or it
// is refused here.
void unknownKeys(const Object& map, const std::string& path,
                 std::initializer_list<std::string_view> allowed, ProblemList& problems) {
  for (const auto& key : sortedKeys(map))
    if (!inList(allowed, key)) problems.invalid(path + "." + key, "Unknown field " + key + ".");
}

// parseManifest holds the same sentence for its own test of stack, so a change of wording belongs
// in both places.
const char* const kSlugMessage =
    "Set a stack slug that starts with a lowercase letter and uses lowercase letters, numbers, "
    "and hyphens.";

void validateQueue(const Object& r, const std::string& path, ProblemList& problems) {
  validateBoundedInt(r, "visibility_seconds", path + ".visibility_seconds", 0, 43200, problems);
  validateBoundedInt(r, "max_attempts", path + ".max_attempts", 1, 100, problems);
  validateMinInt(r, "max_bytes", path + ".max_bytes", 1, problems);
  if (const Json* tier = member(r, "payload_tier")) {
    // A tier of blanks only is refused, yet the limit of 32 counts the text untrimmed, so
    // surrounding blanks use it up.
    if (!tier->isString() || support::trimSpace(tier->asString()).empty() ||
        support::runeLen(tier->asString()) > 32)
      problems.invalid(path + ".payload_tier", "Choose a payload size.");
  }
}

void validateBucket(const Object& r, const std::string& path, ProblemList& problems) {
  validateBool(r, "public", path + ".public", problems);
  validateBool(r, "versioning", path + ".versioning", problems);
  const Json* mode = member(r, "billing_mode");
  if (mode && !containsString({"payg", "plan"}, mode))
    problems.invalid(path + ".billing_mode", "billing_mode must be payg or plan.");
  validateBoundedInt(r, "quota_gb", path + ".quota_gb", 1, 100000, problems);
  const Json* quota = member(r, "quota_gb");
  // This rule ties two fields together and so comes on top of the range check above. A null
  // quota_gb counts as missing.
  if (containsString({"plan"}, mode) && (!quota || quota->isNull()))
    problems.invalid(path + ".quota_gb", "A plan-billed bucket needs a quota_gb.");
}

// main is tested here only as text of 1 to 255 characters. That it is a relative path inside the
// repository is settled by normalizeMainPath.
void validateWorker(const Object& r, const std::string& path, ProblemList& problems) {
  const Json* main = member(r, "main");
  if (!isStringValue(main) || main->asString().empty())
    problems.invalid(path + ".main", "main must be a file path.");
  else if (support::runeLen(main->asString()) > 255)
    problems.invalid(path + ".main", "main must be 255 characters or fewer.");
  validateEnumInt(r, "memory_mb", path + ".memory_mb", {64, 128, 256, 512}, problems);
  validateEnumInt(r, "timeout_ms", path + ".timeout_ms", {1000, 5000, 10000, 30000}, problems);
  validateBool(r, "cache_enabled", path + ".cache_enabled", problems);
  validateBool(r, "logs_enabled", path + ".logs_enabled", problems);
  validateBool(r, "metrics_enabled", path + ".metrics_enabled", problems);
  if (const Json* v = member(r, "env")) validateEnvReferences(*v, path + ".env", problems);
  if (const Json* v = member(r, "bindings")) validateBindings(*v, path + ".bindings", problems);
  if (const Json* v = member(r, "triggers")) validateTriggers(*v, path + ".triggers", problems);
  if (const Json* v = member(r, "routes")) validateRoutes(*v, path + ".routes", problems);
}

// Only digits are accepted, so a sign or blank gives nothing. from_chars alone would take "-5" and
// would stop quietly at the x of "5x". Leading zeros pass: "05" is 5.
std::optional<int> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  int v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  // A text of digits alone can still be too large for an int; from_chars reports that as an error
  // and the result is empty.
  if (res.ec != std::errc()) return std::nullopt;
  return v;
}

// Both ends are inclusive. max also bounds the step of a field.
struct CronRange {
  int min, max;
};
// In the order of a cron line: minute, hour, day of month, month, day of week. validCronField
// indexes this by position, so the order must stay. The last range reaches 7 because cron counts
// both 0 and 7 as Sunday.
constexpr CronRange kCronRanges[] = {{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 7}};

// Handles one piece between commas: a base, which is a star, a number or a range, with an optional
// step. For minutes, "10-30/5" has step 5, within 1 to 59, and base "10-30", whose ends lie within
// 0 to 59 in rising order, so it passes.
bool validCronPart(std::string_view part, CronRange range) {
  // An empty optional fails here, so text that decimal refuses counts as out of range and is never
  // dereferenced.
  auto within = [&](std::optional<int> v) { return v && *v >= range.min && *v <= range.max; };
  std::string_view base = part;
  if (auto slash = part.find('/'); slash != std::string_view::npos) {
    base = part.substr(0, slash);
    std::string_view step = part.substr(slash + 1);
    if (!step.empty()) {
      auto n = decimal(step);
      if (!n || *n < 1 || *n > range.max) return false;
    }
  }
  if (base == "*") return true;
  // Only the first dash splits. In "1-2-3" the upper end is "2-3", which decimal refuses, and "-5"
  // fails on its empty lower end.
  if (auto dash = base.find('-'); dash != std::string_view::npos) {
    auto low = decimal(base.substr(0, dash));
    auto high = decimal(base.substr(dash + 1));
    // The order of the tests matters: low and high are dereferenced only after both are known to
    // hold a value. A range that runs backwards, such as "30-10", is refused and does not wrap
    // round.
    return within(low) && within(high) && *low <= *high;
  }
  // The base may also be empty, as in "/5"; decimal gives nothing for it and the part fails.
  return within(decimal(base));
}

}  // namespace

// Every check appends to one list and none ends the run, so the caller gets the problems of the
// whole document at once, or an empty list when there are none.
std::vector<Issue> validateSchema(const Object& document) {
  ProblemList problems;
  const std::pair<const char*, const char*> required[] = {
      {"version", "Use version: 1."},
      {"stack", "Set a stack slug."},
      {"environments", "Add an environments map with a production environment."},
      {"resources", "Add a resources map (it may be empty)."},
  };
  // Presence is tested apart from the values. The checks below skip an absent key, so a missing
  // one is reported once, with a hint on what to add.
  for (const auto& [key, message] : required)
    if (!document.contains(key)) problems.invalid(key, message);
  for (const auto& key : sortedKeys(document))
    if (!inList({"version", "stack", "environments", "resources"}, key))
      problems.invalid(key, "Unknown field " + key + ".");
  if (const Json* version = member(document, "version"); version && !versionIsOne(*version))
    problems.invalid("version", "Use version: 1.");
  if (const Json* stack = member(document, "stack");
      stack && !(stack->isString() && isSlug(stack->asString())))
    problems.invalid("stack", kSlugMessage);
  if (const Json* envs = member(document, "environments")) validateEnvironments(*envs, problems);
  if (const Json* resources = member(document, "resources")) validateResources(*resources, problems);
  return problems.sorted();
}

void validateEnvironments(const Json& value, ProblemList& problems) {
  if (!value.isObject()) {
    problems.invalid("environments", "environments must be a map.");
    return;
  }
  const Object& envs = value.asObject();
  // An empty map draws this problem and the next one, since it lacks production as well.
  if (envs.empty()) problems.invalid("environments", "Provide at least a production environment.");
  if (!envs.contains("production"))
    problems.invalid("environments", "The manifest must define a production environment.");
  for (const auto& name : sortedKeys(envs)) {
    const std::string path = "environments." + name;
    // A bad name does not end the work on the entry; its contents are still judged below. Only a
    // value that is not a map is skipped.
    if (!isSlug(name))
      problems.invalid(path,
                       "Environment names start with a lowercase letter and use lowercase "
                       "letters, numbers, and hyphens.");
    const Json& env = envs.find(name)->second;
    if (!env.isObject()) {
      problems.invalid(path, path + " must be a map.");
      continue;
    }
    const Object& e = env.asObject();
    unknownKeys(e, path, {"branch", "variables"}, problems);
    if (const Json* branch = member(e, "branch")) {
      if (!branch->isString()) {
        problems.invalid(path + ".branch", "branch must be a string.");
      } else {
        auto len = support::runeLen(branch->asString());
        if (len == 0 || len > 120)
          problems.invalid(path + ".branch", "Set a branch name of 120 characters or fewer.");
      }
    }
    if (const Json* vars = member(e, "variables")) validateVariables(*vars, path + ".variables", problems);
  }
}

// Name and value are judged separately, so one variable can draw two problems.
void validateVariables(const Json& value, const std::string& path, ProblemList& problems) {
  if (!value.isObject()) {
    problems.invalid(path, "variables must be a map.");
    return;
  }
  // The map walks in byte order already; a variable's path is only built for an issue.
  for (const auto& [name, v] : value.asObject()) {
    auto varPath = [&] { return path + "." + name; };
    if (!isVariableName(name))
      problems.invalid(varPath(), "Use uppercase letters, numbers, and underscores for variable names.");
    // The byte count in the last test is a cheap filter. A text never has more characters than
    // bytes, so runeLen has to walk only values over 4096 bytes. A value of 3000 two-byte letters
    // is 6000 bytes long, is counted, and passes.
    if (!v.isString())
      problems.invalid(varPath(), varPath() + " must be a string.");
    else if (v.asString().size() > 4096 && support::runeLen(v.asString()) > 4096)
      problems.invalid(varPath(), varPath() + " must be 4096 characters or fewer.");
  }
}

void validateResources(const Json& value, ProblemList& problems) {
  if (!value.isObject()) {
    problems.invalid("resources", "resources must be a map.");
    return;
  }
  const Object& resources = value.asObject();
  // Going over the limit is reported, but the resources are still checked one by one.
  if (resources.size() > 50)
    problems.invalid("resources", "An environment can have at most 50 resources.");
  for (const auto& name : sortedKeys(resources)) {
    const std::string path = "resources." + name;
    if (!isSlug(name))
      problems.invalid(path,
                       "Resource names start with a lowercase letter and use lowercase letters, "
                       "numbers, and hyphens.");
    const Json& r = resources.find(name)->second;
    if (r.isObject())
      validateResource(r.asObject(), path, problems);
    else
      problems.invalid(path, path + " must be a map.");
  }
}

// The fields shared by all kinds are judged first, then those of the kind itself. Unknown fields
// come last, against a list that repeats the shared keys in each branch.
void validateResource(const Object& resource, const std::string& path, ProblemList& problems) {
  const Json* kind = member(resource, "kind");
  if (!containsString({"worker", "database", "kv", "queue", "bucket"}, kind)) {
    // Without a known kind the allowed keys are unknown, so nothing else can be judged.
    problems.invalid(path + ".kind", "kind must be worker, database, kv, queue, or bucket.");
    return;
  }
  // A null name counts as not given and is accepted.
  if (const Json* name = member(resource, "name"); name && !name->isNull()) {
    if (!name->isString())
      problems.invalid(path + ".name", "Name must be a string.");
    else if (support::runeLen(name->asString()) > 63)
      problems.invalid(path + ".name", "Name must be 63 characters or fewer.");
  }
  if (const Json* deps = member(resource, "depends_on")) {
    if (!deps->isArray()) {
      problems.invalid(path + ".depends_on", "depends_on must be a list.");
    } else {
      const auto& list = deps->asArray();
      if (list.size() > 50)
        problems.invalid(path + ".depends_on", "depends_on can have at most 50 entries.");
      // Each bad entry is reported under its own index. Only the form of the name is tested; the
      // set of existing names goes to normalizeDependsOn.
      for (std::size_t i = 0; i < list.size(); ++i)
        if (!(list[i].isString() && isSlug(list[i].asString())))
          problems.invalid(dotIndex(path + ".depends_on", i),
                           "depends_on entries must be logical resource names.");
    }
  }
  // Past the kind check above, kind is known to be one of the five strings, so it can be read
  // without another test. The last branch serves database and kv, which have no fields of their
  // own.
  const std::string& k = kind->asString();
  if (k == "queue") {
    validateQueue(resource, path, problems);
    unknownKeys(resource, path,
                {"kind", "name", "depends_on", "visibility_seconds", "max_attempts", "payload_tier",
                 "max_bytes"},
                problems);
  } else if (k == "bucket") {
    validateBucket(resource, path, problems);
    unknownKeys(resource, path,
                {"kind", "name", "depends_on", "public", "billing_mode", "quota_gb", "versioning"},
                problems);
  } else if (k == "worker") {
    validateWorker(resource, path, problems);
    unknownKeys(resource, path,
                {"kind", "name", "depends_on", "main", "memory_mb", "timeout_ms", "cache_enabled",
                 "logs_enabled", "metrics_enabled", "env", "bindings", "triggers", "routes"},
                problems);
  } else {
    unknownKeys(resource, path, {"kind", "name", "depends_on"}, problems);
  }
}

// There must be exactly five fields, so a line with a leading seconds field fails. "0 9 * * 1-5"
// passes. normalizeScheduleTrigger relies on this test as well.
bool validCron(std::string_view expression) {
  auto parts = support::fields(expression);
  if (parts.size() != 5) return false;
  for (int i = 0; i < 5; ++i)
    if (!validCronField(parts[static_cast<std::size_t>(i)], i)) return false;
  return true;
}

// The position is checked first because it indexes kCronRanges. The character test then rules out
// names such as MON before any part is parsed.
bool validCronField(std::string_view field, int position) {
  if (position < 0 || position > 4) return false;
  if (field.empty() || !isCronFieldText(field)) return false;
  const CronRange range = kCronRanges[position];
  // Takes the comma-separated parts in turn, and all must pass: "0,15,30" is tested three times.
  // After a trailing comma, as in "5,", the rest is empty and the empty part is refused.
  for (std::string_view rest = field;;) {
    auto comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    if (part.empty() || !validCronPart(part, range)) return false;
    if (comma == std::string_view::npos) return true;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace manifest

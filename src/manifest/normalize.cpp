// Normal form of environments and of the database, kv, queue and bucket resources.
#include <fmt/format.h>

#include "manifest/checks.h"
#include "manifest/patterns.h"
#include "manifest/pipeline.h"
#include "support/utf8.h"

namespace manifest {

using support::Array;
using support::Json;
using support::member;
using support::Object;

namespace {

// An absent value and a value that coerceInt refuses both become null.
Json optionalInt(const Json* value) {
  // Null keeps the key in the output, so the normal form has the same members whether or not the
  // number was given.
  if (!value) return nullptr;
  if (auto n = coerceInt(*value)) return *n;
  return nullptr;
}

}  // namespace

// A null `env` gives the defaults: branch "main" and no variables. After a branch problem the
// default stays in place too, so the result has both members in every case and the caller must
// look at `problems` to learn of the failure.
Object normalizeEnvironment(const std::string& name, const Object* env, ProblemList& problems) {
  std::string branch = "main";
  Object variables;
  if (env) {
    const std::string path = "environments." + name + ".branch";
    if (const Json* b = member(*env, "branch")) {
      if (!b->isString()) {
        problems.invalid(path, "branch must be a string.");
      } else {
        // The limit applies to the trimmed text, counted in characters and not bytes, and the
        // trimmed text is what gets stored.
        std::string_view trimmed = support::trimSpace(b->asString());
        auto len = support::runeLen(trimmed);
        if (len == 0 || len > 120)
          problems.invalid(path, "Set a branch name of 120 characters or fewer.");
        else
          branch = trimmed;
      }
    }
    if (const Json* vars = member(*env, "variables"); vars && vars->isObject()) {
      // Copied whole, the map keeps its shape without a key compared; values other than text
      // (which the schema has refused already) are then dropped.
      variables = vars->asObject();
      std::erase_if(variables, [](const auto& entry) { return !entry.second.isString(); });
    }
  }
  // Member by member: a braced list would copy the variables out of its elements.
  Object out;
  out.emplace("branch", std::move(branch));
  out.emplace("variables", std::move(variables));
  return out;
}

// Keeps the valid entries in the order written; a bad entry is recorded and skipped while the rest
// are still checked. An absent or null value simply means no dependencies.
Array normalizeDependsOn(const Json* value, const std::string& path,
                         const std::set<std::string>& names, ProblemList& problems) {
  Array out;
  if (!value || value->isNull()) return out;
  if (!value->isArray()) {
    problems.invalid(path + ".depends_on", "depends_on must be a list.");
    return out;
  }
  const Array& list = value->asArray();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string entryPath = bracketIndex(path + ".depends_on", i);
    const Json& entry = list[i];
    // The slug test comes first, so a malformed name is reported once, as an invalid reference,
    // and not as an unknown resource too.
    if (!entry.isString() || !isSlug(entry.asString())) {
      problems.add("invalid_reference", entryPath,
                   "depends_on entries must be logical resource names.");
    } else if (!names.contains(entry.asString())) {
      problems.add("unknown_resource", entryPath,
                   fmt::format("depends_on refers to unknown resource '{}'.", entry.asString()));
    } else if (std::find(out.begin(), out.end(), entry) == out.end()) {
      // Later repeats vanish without an issue: a, b, a becomes a, b.
      out.push_back(entry);
    }
  }
  return out;
}

// Fills in the queue's defaults without checking ranges or whether the tier is a known one. An
// absent tier is "standard"; " Large " becomes "large".
Object normalizeQueue(const Object& resource, const std::string& path, ProblemList& problems) {
  std::string tier = "standard";
  if (const Json* t = member(resource, "payload_tier")) {
    // A value that is not text is treated as blank, so both get the same issue and leave the
    // default tier in place.
    std::string_view trimmed = t->isString() ? support::trimSpace(t->asString()) : std::string_view();
    if (trimmed.empty())
      problems.invalid(path + ".payload_tier", "Choose a payload size.");
    else
      tier = support::toLowerAscii(trimmed);
  }
  return Object{{"kind", "queue"},
                {"name", cleanName(member(resource, "name"), path + ".name", problems)},
                {"visibility_seconds", intOr(member(resource, "visibility_seconds"), 30)},
                {"max_attempts", intOr(member(resource, "max_attempts"), 5)},
                {"payload_tier", tier},
                {"max_bytes", optionalInt(member(resource, "max_bytes"))}};
}

Object normalizeBucket(const Object& resource, const std::string& path, ProblemList& problems) {
  const Json* mode = member(resource, "billing_mode");
  // The mode is taken exactly as written, without trimming or lower-casing, so only the precise
  // text "plan" triggers the quota rule below.
  std::string billing = isStringValue(mode) ? mode->asString() : "payg";
  Json quota = optionalInt(member(resource, "quota_gb"));
  // Quota is null both when absent and when coerceInt refuses it, so a plan bucket with quota
  // "ten" is reported, while the text "10" counts as 10.
  if (billing == "plan" && quota.isNull())
    problems.invalid(path + ".quota_gb", "A plan-billed bucket needs a quota_gb.");
  return Object{{"kind", "bucket"},
                {"name", cleanName(member(resource, "name"), path + ".name", problems)},
                {"public", boolOr(member(resource, "public"), false)},
                {"billing_mode", billing},
                {"quota_gb", quota},
                {"versioning", boolOr(member(resource, "versioning"), false)}};
}

// Picks the normaliser by kind and then adds the dependencies, which are handled alike for every
// kind. `names` is the set that depends_on entries are looked up in; `positions` is only passed on
// for workers.
std::optional<Object> normalizeResource(const std::string& name, const Object& resource,
                                        const std::set<std::string>& names, ProblemList& problems,
                                        std::vector<std::size_t>* positions) {
  const std::string path = "resources." + name;
  // A missing kind or one that is not text reads as empty and ends in the last branch.
  const std::string kind = asString(member(resource, "kind"));
  Object out;
  if (kind == "kv" || kind == "database") {
    out = Object{{"kind", kind}, {"name", cleanName(member(resource, "name"), path + ".name", problems)}};
  } else if (kind == "queue") {
    out = normalizeQueue(resource, path, problems);
  } else if (kind == "bucket") {
    out = normalizeBucket(resource, path, problems);
  } else if (kind == "worker") {
    out = normalizeWorker(resource, path, problems, positions);
  } else {
    problems.invalid(path + ".kind", "kind must be worker, database, kv, queue, or bucket.");
    // Returning here skips depends_on, so a resource of unknown kind yields no dependency issues
    // from this function.
    return std::nullopt;
  }
  // Sets the member whether or not the chosen normaliser has already put one there.
  out.insert_or_assign("depends_on", normalizeDependsOn(member(resource, "depends_on"), path, names, problems));
  return out;
}

}  // namespace manifest

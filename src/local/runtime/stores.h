// The data behind kv and database bindings: one SQLite file per resource of an environment,
// under DATA/runtime/data. Operations take and give JSON, as the binding channel carries them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "support/json.h"

namespace local::runtime {

// A failed operation, with a message the worker may see.
using StoreResult = std::expected<support::Json, std::string>;

class Stores {
 public:
  explicit Stores(std::string folder) : folder_(std::move(folder)) {}

  // kv: {key} -> value or null; {key, value, expiration_ttl, expiration}; {key};
  // {prefix, cursor, limit} -> {keys: [{name, expiration}], list_complete, cursor}.
  StoreResult kvGet(std::int64_t env, const std::string& name, const support::Json& args);
  StoreResult kvPut(std::int64_t env, const std::string& name, const support::Json& args);
  StoreResult kvDelete(std::int64_t env, const std::string& name, const support::Json& args);
  StoreResult kvList(std::int64_t env, const std::string& name, const support::Json& args);

  // database: {sql, params} -> {results, success, meta}; `write` false refuses any change.
  StoreResult dbAll(std::int64_t env, const std::string& name, bool write, const support::Json& args);
  StoreResult dbRun(std::int64_t env, const std::string& name, bool write, const support::Json& args);
  StoreResult dbExec(std::int64_t env, const std::string& name, bool write, const support::Json& args);

  // Removes the files of a resource that is no longer deployed.
  void remove(std::int64_t env, const std::string& kind, const std::string& name);
  // "DATA/runtime/data/ENV/KIND-NAME.sqlite"
  std::string path(std::int64_t env, const std::string& kind, const std::string& name) const;

 private:
  std::string folder_;
};

}  // namespace local::runtime

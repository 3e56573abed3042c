// What the runtime should run, read from the store: every worker each environment runs now with
// its code, limits, env values (variables and opened secrets), bindings, triggers and routes, and
// every other resource (the stores that bindings and triggers name).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "local/crypto/secret_box.h"
#include "local/runtime/triggers.h"
#include "local/error.h"
#include "local/store/db.h"
#include "support/json.h"

namespace local::runtime {

struct Binding {
  std::string type;   // "database", "kv" or "bucket"
  std::string ref;    // resource name
  std::string alias;
  std::string scope;  // databases: "read" or "write"
};

struct DeployedWorker {
  std::int64_t environmentId = 0;
  std::string stack, environment, name;
  std::string main;  // the code's file as the repository names it ("dist/api.js")
  std::string code;
  int memoryMb = 128;
  int timeoutMs = 10000;
  support::Object env;             // name -> text value
  std::vector<Binding> bindings;
  Triggers triggers;
  std::vector<std::string> hostnames;
  bool builtin = false;
  // Changes whenever anything the process was started with changes.
  std::string fingerprint;

  // "stack/environment/name", the worker's key in logs and tables.
  std::string key() const { return stack + "/" + environment + "/" + name; }
  std::string builtinHost() const;
};

// "<name>.<environment>.<stack>.localhost": where a worker's built-in route answers.
std::string builtinHost(const std::string& name, const std::string& environment, const std::string& stack);

// What a normalised worker resource says about its process: main, limits, bindings, triggers and
// routes. What names the worker, its environment, code and env values is left to the caller.
DeployedWorker workerFromResource(const support::Json& resource);

struct DeployedResource {
  std::int64_t environmentId = 0;
  std::string name, kind;
  support::Json config;  // the normalised resource
};

struct DeployedState {
  std::vector<DeployedWorker> workers;
  std::vector<DeployedResource> resources;  // every kind but workers
  // Environments with a deployment running: what they run is half-way between two versions, so
  // the runtime keeps what it had until the deployment ends.
  std::set<std::int64_t> settling;
};

// Reads everything in one read transaction, so that a deployment step committed meanwhile cannot
// make a half-applied environment look settled.
Expected<DeployedState> readDeployed(store::Db& db, const crypto::SecretBox& box);

}  // namespace local::runtime

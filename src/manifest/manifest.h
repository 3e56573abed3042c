// The manifest library's public face: loading a manifest into a Document, peeking at its stack,
// canonical JSON and hashes, environments and worker code.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/error.h"
#include "support/json.h"

namespace manifest {

// A loaded, valid manifest.
struct Document {
  support::Object raw;         // decoded as written (after the JSON-safety pass); sent to the service
  support::Object normalized;  // canonical form; hashed and read locally
  std::string stack;
  std::string path;            // the manifest path exactly as the caller passed it
  std::string root;            // absolute directory holding the manifest, links resolved; may be empty
};

// ---- Loading ----

// Reads the manifest at `path` (which may begin with "~") and loads it.
Result<Document> Load(std::string_view path);

// Loads manifest content; `path` is recorded as given, `proposedRoot` may be empty.
Result<Document> LoadBytes(std::string_view content, std::string_view path,
                           std::string_view proposedRoot);

// The top-level "stack" text of the manifest at `path` when it can be read cheaply, else "".
// Never fails and never validates.
std::string PeekStack(std::string_view path);

// ---- Environments ----

struct SelectedEnvironment {
  std::string branch;
  std::map<std::string, std::string, std::less<>> variables;
};

// The branch and plain variables of environment `name` in the normalised document; the
// "environment_not_found" error (path "environments", one matching detail) when the document is
// absent or lacks it.
Result<SelectedEnvironment> Environment(const Document* doc, std::string_view name);

// One "invalid_reference" issue per worker env entry of type variable whose variable environment
// `name` does not define, workers and entries in name order; empty when the environment is missing.
std::vector<Issue> MissingVariableReferences(const Document* doc, std::string_view name);

// ---- Canonical JSON and hashes ----

// Compact JSON with keys in byte order and no trailing newline; "<", ">", "&" are not escaped.
// Fails (with the encoder's text) only for a number that is not finite.
std::expected<std::string, std::string> CanonicalJSON(const support::Json& value);

// SHA-256 of the canonical JSON of the normalised map as 64 lower-case hexadecimal characters;
// empty when the map cannot be encoded.
std::string ManifestHash(const support::Object& normalized);

// ---- Worker code ----

// Worker name to its code (WorkerBundles) or to its code's SHA-256 in hexadecimal (CodeDigests);
// names in byte order.
using WorkerCode = std::map<std::string, std::string, std::less<>>;

// Every worker's code file under `root` (normally the document's root), read whole. The first
// worker in name order whose file cannot be used ends the walk with its error.
Result<WorkerCode> WorkerBundles(const Document* doc, std::string_view root);

// The digest of every worker's code file that can be found and read; never fails, and leaves out
// workers whose file cannot be used.
WorkerCode CodeDigests(const Document* doc, std::string_view root);

// SHA-256 over one "name:digest\n" line per worker in name order.
std::string WorkerCodeHash(const WorkerCode& bundles);

}  // namespace manifest

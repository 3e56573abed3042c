// The manifest library's public face: loading a manifest into a Document, peeking at its stack,
// canonical JSON and hashes, environments and worker code.
#pragma once

#include <map>
#include <string>
#include <string_view>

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

// Reads the manifest at `path` (which may begin with "~") and loads it.
Result<Document> Load(std::string_view path);

// Loads manifest content; `path` is recorded as given, `proposedRoot` may be empty.
Result<Document> LoadBytes(std::string_view content, std::string_view path,
                           std::string_view proposedRoot);

// The top-level "stack" text of the manifest at `path` when it can be read cheaply, else "".
// Never fails and never validates.
std::string PeekStack(std::string_view path);

}  // namespace manifest

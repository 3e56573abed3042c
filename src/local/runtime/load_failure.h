// Why a worker's module could not start, from the harness's failure line: where (the
// repository's file, and its line and column when known), what the engine said, and what to do.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "local/runtime/source_places.h"

namespace local::runtime {

struct LoadFailure {
  std::string at;     // "dist/api.js:3:9", or the file alone
  std::string error;  // "SyntaxError: Unexpected token ')'"
  std::string hint;   // may be empty

  // "dist/api.js:3:9: SyntaxError: Unexpected token ')'", then the hint as a sentence of its own.
  std::string text() const;
};

// Reads the JSON of the harness's failure line. A syntax error has no stack to place it: the
// engine's own report of it, which follows on standard error (`stderrLines`), begins with the
// module's path (or the repository's file) and the line ("file:///…/worker.mjs:3"), then that line
// of code and a caret under the column; `modulePath` is the module's path in the runtime's folder.
// With `places`, the place and the message name the repository's files (through the code's
// source map when it has one), and TypeScript syntax that cannot be erased gets a hint of its own.
LoadFailure readLoadFailure(std::string_view json, const std::vector<std::string>& stderrLines,
                            std::string_view modulePath, const SourcePlaces* places = nullptr);

// What to write instead of TypeScript syntax that the engine cannot erase, from its message
// ("TypeScript enum is not supported in strip-only mode"); empty for any other message.
std::string erasureHint(std::string_view error);

}  // namespace local::runtime

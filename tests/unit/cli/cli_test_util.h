// Helpers shared by the command-line tests.
#pragma once

#include "cli/output.h"

namespace cli {

// An Output over in-memory streams: nothing to read, everything written kept.
struct Streams {
  StringReader in;
  StringWriter out;
  StringWriter err;
  Output o{in, out, err};
};

}  // namespace cli

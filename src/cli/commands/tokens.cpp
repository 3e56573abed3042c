#include "cli/commands/commands.h"

namespace cli {

Status cmdTokenCreate(support::Context&, Output&, const Parsed& p) {
  return fail(1, "The %s command is not implemented yet.", p.commandPath);
}

Status cmdTokenList(support::Context&, Output&, const Parsed& p) {
  return fail(1, "The %s command is not implemented yet.", p.commandPath);
}

Status cmdTokenRevoke(support::Context&, Output&, const Parsed& p) {
  return fail(1, "The %s command is not implemented yet.", p.commandPath);
}

}  // namespace cli

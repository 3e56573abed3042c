#include "cli/commands/commands.h"

namespace cli {

Status cmdStatus(support::Context&, Output&, const Parsed& p) {
  return fail(1, "The %s command is not implemented yet.", p.commandPath);
}

Status cmdLogs(support::Context&, Output&, const Parsed& p) {
  return fail(1, "The %s command is not implemented yet.", p.commandPath);
}

Status cmdRollback(support::Context&, Output&, const Parsed& p) {
  return fail(1, "The %s command is not implemented yet.", p.commandPath);
}

}  // namespace cli

#include "cli/commands/commands.h"

namespace cli {

Status cmdPlan(support::Context&, Output&, const Parsed& p) {
  return fail(1, "The %s command is not implemented yet.", p.commandPath);
}

Status cmdDeploy(support::Context&, Output&, const Parsed& p) {
  return fail(1, "The %s command is not implemented yet.", p.commandPath);
}

}  // namespace cli

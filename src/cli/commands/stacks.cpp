#include "cli/commands/commands.h"

namespace cli {

Status cmdStackList(support::Context&, Output&, const Parsed& p) {
  return fail(1, "The %s command is not implemented yet.", p.commandPath);
}

Status cmdStackCreate(support::Context&, Output&, const Parsed& p) {
  return fail(1, "The %s command is not implemented yet.", p.commandPath);
}

Status cmdStackShow(support::Context&, Output&, const Parsed& p) {
  return fail(1, "The %s command is not implemented yet.", p.commandPath);
}

}  // namespace cli

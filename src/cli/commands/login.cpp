#include "cli/commands/commands.h"

namespace cli {

Status cmdLogin(Output&, const Parsed& p) {
  return fail(1, "The %s command is not implemented yet.", p.commandPath);
}

}  // namespace cli

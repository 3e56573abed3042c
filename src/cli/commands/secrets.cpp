#include "cli/commands/commands.h"

namespace cli {

Status cmdSecretSet(support::Context&, Output&, const Parsed& p) {
  return fail(1, "The %s command is not implemented yet.", p.commandPath);
}

Status cmdSecretList(support::Context&, Output&, const Parsed& p) {
  return fail(1, "The %s command is not implemented yet.", p.commandPath);
}

Status cmdSecretDelete(support::Context&, Output&, const Parsed& p) {
  return fail(1, "The %s command is not implemented yet.", p.commandPath);
}

}  // namespace cli

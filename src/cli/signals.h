// Ties the interrupt and termination signals to a command's context for as long as it runs.
#pragma once

#include <signal.h>

#include "support/context.h"

namespace cli {

// While alive, SIGINT and SIGTERM cancel `ctx` instead of killing the process; every wait in the
// program watches the context and unwinds, so the command ends with "Interrupted.". Each signal's
// handler runs once: a second Ctrl-C kills the process outright, for the case where something
// does not respond. The previous dispositions come back when the scope ends.
class SignalScope {
 public:
  explicit SignalScope(support::Context& ctx);
  ~SignalScope();
  SignalScope(const SignalScope&) = delete;
  SignalScope& operator=(const SignalScope&) = delete;

 private:
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
};

}  // namespace cli

// Entry point: wires the interrupt and termination signals to the command's context.
#include <string>
#include <vector>

#include "cli/run.h"
#include "cli/signals.h"
#include "cli/streams.h"
#include "support/context.h"

int main(int argc, char** argv) {
  support::Context ctx;
  std::vector<std::string> args(argv + 1, argv + argc);
  cli::FdReader in(0);
  cli::FdWriter out(1);
  cli::FdWriter err(2);
  int code;
  {
    cli::SignalScope signals(ctx);
    code = cli::Run(ctx, args, in, out, err);
  }
  return code;
}

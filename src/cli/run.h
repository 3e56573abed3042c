// One command line in, one exit code out: parsing, dispatch to a handler, and the single place
// where an error becomes text on standard error and an exit code.
#pragma once

#include <span>
#include <string>

#include "api/error.h"
#include "cli/args.h"
#include "cli/errors.h"
#include "cli/output.h"
#include "cli/streams.h"
#include "manifest/error.h"
#include "support/context.h"

namespace cli {

// Runs one command. `args` excludes the program name. Standard input counts as interactive only
// when `in` wraps a terminal descriptor.
int Run(support::Context& ctx, std::span<const std::string> args, Reader& in, Writer& out,
        Writer& err);

// Calls the handler of `p.commandPath`.
Status dispatch(support::Context& ctx, Output& out, const Parsed& p);

// Prints the error (if any) and returns the exit code.
int handle(Output& out, const Status& status);
int handle(Output& out, const Failure& failure);

void reportManifestError(Output& out, const manifest::Error& e);
void reportAPIError(Output& out, const api::Error& e);
int apiExitCode(const api::Error& e);

}  // namespace cli

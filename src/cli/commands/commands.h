// One handler per command path. Each reads options only through `Parsed`, prints only through
// `Output`, and ends with a Status that `handle` turns into text and an exit code.
#pragma once

#include "cli/args.h"
#include "cli/errors.h"
#include "cli/output.h"
#include "support/context.h"

namespace cli {

// init.cpp
Status cmdInit(Output& out, const Parsed& p);
// login.cpp
Status cmdLogin(Output& out, const Parsed& p);
// stacks.cpp
Status cmdStackList(support::Context& ctx, Output& out, const Parsed& p);
Status cmdStackCreate(support::Context& ctx, Output& out, const Parsed& p);
Status cmdStackShow(support::Context& ctx, Output& out, const Parsed& p);
// plan_deploy.cpp
Status cmdPlan(support::Context& ctx, Output& out, const Parsed& p);
Status cmdDeploy(support::Context& ctx, Output& out, const Parsed& p);
// follow.cpp
Status cmdStatus(support::Context& ctx, Output& out, const Parsed& p);
Status cmdLogs(support::Context& ctx, Output& out, const Parsed& p);
Status cmdRollback(support::Context& ctx, Output& out, const Parsed& p);
// destroy.cpp
Status cmdDestroy(support::Context& ctx, Output& out, const Parsed& p);
// secrets.cpp
Status cmdSecretSet(support::Context& ctx, Output& out, const Parsed& p);
Status cmdSecretList(support::Context& ctx, Output& out, const Parsed& p);
Status cmdSecretDelete(support::Context& ctx, Output& out, const Parsed& p);
// tokens.cpp
Status cmdTokenCreate(support::Context& ctx, Output& out, const Parsed& p);
Status cmdTokenList(support::Context& ctx, Output& out, const Parsed& p);
Status cmdTokenRevoke(support::Context& ctx, Output& out, const Parsed& p);

}  // namespace cli

// The endpoints below /api/v1/stacks, one family per file; routes.cpp maps methods and paths to
// them. Each runs inside the request's transaction (http/router.h) and answers with a reply or
// the error the caller is sent.
#pragma once

#include "local/crypto/secret_box.h"
#include "local/deploy/runner.h"
#include "local/http/router.h"
#include "local/runtime/output_log.h"

namespace local::api {

// The vocabulary of every endpoint.
using http::Call;
using http::Reply;

// stacks.cpp
Expected<Reply> listStacks(Call& c);
Expected<Reply> createStack(Call& c);
Expected<Reply> showStack(Call& c);

// plan.cpp: what a deployment of the manifest would change, without changing anything.
Expected<Reply> plan(Call& c);

// deployments.cpp; a new deployment wakes the runner once the request has committed.
Expected<Reply> createDeployment(Call& c, deploy::Runner& runner);
Expected<Reply> listDeployments(Call& c);
Expected<Reply> showDeployment(Call& c);
Expected<Reply> deploymentEvents(Call& c);
Expected<Reply> rollback(Call& c, deploy::Runner& runner);

// destroy.cpp
Expected<Reply> destroy(Call& c);

// secrets.cpp
Expected<Reply> listSecrets(Call& c);
Expected<Reply> setSecret(Call& c, const crypto::SecretBox& box);
Expected<Reply> deleteSecret(Call& c);

// tokens.cpp
Expected<Reply> createToken(Call& c);
Expected<Reply> listTokens(Call& c);
Expected<Reply> revokeToken(Call& c);

// worker_output.cpp
Expected<Reply> workerOutput(Call& c, const runtime::OutputLog& log);

}  // namespace local::api

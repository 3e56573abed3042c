// The console's JSON endpoints below /console/api (docs/console.md), one family per file;
// routes.cpp puts each behind the gate. They only read: each runs in a read transaction.
#pragma once

#include "local/http/router.h"
#include "local/runtime/output_log.h"
#include "local/runtime/worker_data.h"

namespace local::console {

using http::Call;
using http::Reply;

// overview.cpp: every stack and environment with what it runs. `appsPort` 0: no workers run.
Expected<Reply> overview(Call& c, int appsPort);

// history.cpp: deployments, one deployment with its events, and deploy tokens.
Expected<Reply> deployments(Call& c);
Expected<Reply> deployment(Call& c);
Expected<Reply> tokens(Call& c);

// output.cpp: the lines of all workers of an environment.
Expected<Reply> output(Call& c, const runtime::OutputLog& log);

// stores.cpp: kv, buckets and queues, through the runtime's own reading of them.
Expected<Reply> kvKeys(Call& c, runtime::WorkerData& data);
Expected<Reply> bucketObjects(Call& c, runtime::WorkerData& data);
Expected<Reply> queue(Call& c, runtime::WorkerData& data);

// databases.cpp: tables, rows and the read-only query box.
Expected<Reply> tables(Call& c, const runtime::WorkerData& data);
Expected<Reply> tableRows(Call& c, const runtime::WorkerData& data);
Expected<Reply> query(Call& c, const runtime::WorkerData& data);

}  // namespace local::console

// The console's pages and files, and signing in and out: the one-time code of the printed
// address, the sign-in form that takes the personal token (its tries bounded per client:
// sign_in_limit.h), and signing out.
#pragma once

#include "local/console/gate.h"
#include "local/console/static_files.h"
#include "local/http/server.h"
#include "local/store/db.h"


namespace local::console {

void registerPages(http::Server& server, const Gate& gate, const StaticFiles& files, store::DbPool& pool);

}  // namespace local::console

// The database layout and its versioned migrations.
#pragma once

#include "local/store/db.h"

namespace local::store {

// The schema version this build writes.
inline constexpr int kSchemaVersion = 3;

// Brings the database up to `kSchemaVersion`, each step in its own transaction. A database written
// by a newer build is refused rather than guessed at.
DbResult<void> migrate(Db& db);

}  // namespace local::store

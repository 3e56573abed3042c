// The personal token of this data directory, made on first start.
#pragma once

#include <expected>
#include <string>

#include "local/store/db.h"

namespace local::store {

inline constexpr const char* kPersonalTokenFile = "personal-token";

// Makes sure the store knows a personal token. On first start a random token is created, its
// digest stored, and the token itself written once to `dataDir`/personal-token (mode 0600,
// created exclusively, never overwritten). A token file left by an interrupted first start is
// adopted. Returns the path of the token file.
std::expected<std::string, std::string> ensurePersonalToken(Db& db, const std::string& dataDir);

}  // namespace local::store

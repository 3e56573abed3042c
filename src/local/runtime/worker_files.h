// What the kv, database, queue and bucket halves of WorkerData share: opening a resource's
// file, and reading the arguments a worker sent.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "local/store/db.h"
#include "support/json.h"

namespace local::runtime {

// Opens a resource's file, creating it (and its folder) on first use; a read-only connection to
// a file nobody wrote yet sees an empty database.
std::expected<std::unique_ptr<store::Db>, std::string> openResource(const std::string& folder,
                                                                    const std::string& path,
                                                                    store::Db::Access access);

// Opens a resource's file for writing with its table created.
std::expected<std::unique_ptr<store::Db>, std::string> openTable(const std::string& folder,
                                                                 const std::string& path,
                                                                 const std::string& createTable);

// The text member `key` of the arguments; empty when absent or not text.
std::string textArg(const support::Json& args, std::string_view key);

// A number member as a whole number (a fraction is dropped, a value beyond 64 bits is clamped);
// nothing when it is absent or not a number.
std::optional<std::int64_t> wholeNumber(const support::Json* v);

}  // namespace local::runtime
